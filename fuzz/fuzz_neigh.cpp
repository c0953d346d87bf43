// Fuzz target of the linux kernel's reading of the neighbour table: the
// input is one read of a neighbour dump's answer (netlink messages as the
// socket delivers them), read as the dump reads it; each message is also
// read as a notice of the table's changes. Nothing may read past the
// input, whatever the messages' lengths say.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_common.h"
#include "kernel/linux/neigh_nl.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_setup();
    fuzz_exits_abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The socket's buffer is aligned; so is the copy, and exactly as long as
    // the input, so that a read past it is seen.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[size ? size : 1]);
    if (size)
        memcpy(buf.get(), data, size);
    std::vector<NeighRaw> entries;
    (void)nl_neigh_dump_read(buf.get(), size, &entries);

    // The same read as notices of the table's changes.
    (void)nl_cb_run(
        buf.get(), size, 0, 0,
        [](const nlmsghdr *m, void *) {
            NeighRaw raw;
            bool gone;
            (void)nl_neigh_notice(m, &raw, &gone);
            return MNL_CB_OK;
        },
        nullptr);
    return 0;
}

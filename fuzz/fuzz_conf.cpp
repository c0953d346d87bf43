// Fuzz target of the configuration file reader: the input is the whole file,
// read with conf_read from a file of its own and applied to settings that
// start from their defaults.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "conf.h"
#include "fuzz_common.h"

namespace {

char g_path[64];

// Settings the reader must keep within their rules whatever the file says.
void check_settings()
{
    if (cfgServerPort <= 0 || cfgMaxUsers <= 0 || cfgFwQueueStart <= 0 ||
        cfgFwQueuePipeStart <= 0 || cfgFwStart <= 0)
        abort();
    if ((cfgRunMode != 1 && cfgRunMode != 2) || (cfgSecureMode != 0 && cfgSecureMode != 1) ||
        (cfgAggregationType != 1 && cfgAggregationType != 2) ||
        (cfgStaticArp != 0 && cfgStaticArp != 1) || (cfgOpenStart != 0 && cfgOpenStart != 1))
        abort();
    if (cfgArray.count < 0 || cfgArray.count > CONF_MAX_ITEMS)
        abort();
    for (int i = 0; i < cfgArray.count; i++)
        if (strlen(cfgArray.item[i].variable) >= CONF_LINE_SIZE ||
            strlen(cfgArray.item[i].value) >= CONF_LINE_SIZE)
            abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_setup();
    fuzz_exits_abort(); // reading a configuration never ends the daemon
    const char *dir = getenv("TMPDIR");
    snprintf(g_path, sizeof g_path, "%s/kolvd-fuzz-conf.%d", dir && strlen(dir) < 32 ? dir : "/tmp",
             static_cast<int>(getpid()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = open(g_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return 0;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    conf_reset_defaults();
    conf_read(g_path);
    check_settings();
    // A second read, as at a reload: the pairs of the first are discarded.
    conf_read(g_path);
    check_settings();
    unlink(g_path);
    return 0;
}

// Firewall ids of the clients: the lowest even id that no slot uses.
//
// The ids in use are kept in a set of free ids (entry k for id 2k), marked
// and released by the client table whenever it writes a slot's firewall id,
// so that an add or modify finds its id without a look at the table.
#include "numberbits.h"
#include "plan.h"
#include "usertable.h"

namespace {
NumberBits g_ids;
}

void fwid_reset(int maxusers)
{
    g_ids.reset(maxusers > 0 ? static_cast<size_t>(maxusers) : 0);
}

// An id of 2 * MaxUsers or more lies outside the marks, as does -1.
void fwid_use(uint32_t id)
{
    if (id != UINT32_MAX)
        g_ids.mark(id / 2, true);
}

void fwid_release(uint32_t id)
{
    if (id != UINT32_MAX)
        g_ids.mark(id / 2, false);
}

int genFwId()
{
    // The caller holds LockUTable.
    return 2 * static_cast<int>(g_ids.lowest_clear());
}

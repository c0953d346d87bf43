// Firewall ids of the clients: the lowest even id that no slot uses.
#include <vector>

#include "plan.h"
#include "usertable.h"

int genFwId()
{
    // The caller holds LockUTable.
    std::vector<char> rules(MaxUsers > 0 ? MaxUsers : 0, 0);
    for (int i = 0; i < MaxUsers; i++) {
        uint32_t id = utable[i].firewall_id;
        if (id == UINT32_MAX)
            continue;
        // An id of 2 * MaxUsers or more lies outside the marks.
        if (id / 2 < static_cast<uint32_t>(MaxUsers))
            rules[id / 2] = 1;
    }
    for (int k = 0; k < MaxUsers; k++) {
        if (!rules[k])
            return 2 * k;
    }
    return 2 * MaxUsers;
}

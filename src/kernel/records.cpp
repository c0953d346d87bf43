// Names and classes of the firewall opcodes.
#include "kernel/records.h"

namespace {

const char *const opcode_names[] = {
#define KOLVD_OPCODE_NAME(name) #name,
    KOLVD_IPFW_OPCODES(KOLVD_OPCODE_NAME)
#undef KOLVD_OPCODE_NAME
};
static_assert(sizeof opcode_names / sizeof opcode_names[0] == O_LAST_OPCODE);

}  // namespace

const char *ipfw_opcode_name(int opcode)
{
    if (opcode < 0 || opcode >= O_LAST_OPCODE)
        return nullptr;
    return opcode_names[opcode];
}

bool ipfw_opcode_is_action(int opcode)
{
    switch (opcode) {
    case O_CHECK_STATE:
    case O_ACCEPT:
    case O_DENY:
    case O_REJECT:
    case O_COUNT:
    case O_SKIPTO:
    case O_PIPE:
    case O_QUEUE:
    case O_DIVERT:
    case O_TEE:
    case O_FORWARD_IP:
    case O_NETGRAPH:
    case O_NGTEE:
    case O_UNREACH6:
    case O_NAT:
#if KOLVD_FW_ABI >= 73
    case O_SETFIB:
#endif
        return true;
    default:
        return false;
    }
}

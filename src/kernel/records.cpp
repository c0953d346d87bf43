// Names and classes of the firewall opcodes.
#include "kernel/records.h"

#include <cstring>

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

// ---------------------------------------------------------------------------
// The instruction walk.

InsnWalk::InsnWalk(const ip_fw *rule)
    : cmd_(reinterpret_cast<const uint8_t *>(rule->cmd)), words_(rule->cmd_len),
      act_ofs_(rule->act_ofs)
{
}

InsnWalk::InsnWalk(const void *cmd, size_t words, int act_ofs)
    : cmd_(static_cast<const uint8_t *>(cmd)), words_(words), act_ofs_(act_ofs)
{
}

InsnWalk::iterator::iterator(const InsnWalk *w, bool done) : w_(w), done_(done)
{
    if (!done_)
        load();
}

void InsnWalk::iterator::load()
{
    const uint8_t *at = w_->cmd_ + static_cast<size_t>(step_.pos) * 4;
    memcpy(&step_.head, at, sizeof step_.head);
    step_.insn = reinterpret_cast<const ipfw_insn *>(at);
    step_.len = step_.head.len & F_LEN_MASK;
    step_.fits = static_cast<size_t>(step_.pos) + static_cast<size_t>(step_.len) <= w_->words_;
    step_.action = step_.pos >= w_->act_ofs_;
}

InsnWalk::iterator &InsnWalk::iterator::operator++()
{
    if (step_.len == 0 || static_cast<size_t>(step_.pos + step_.len) >= w_->words_) {
        done_ = true;
        return *this;
    }
    step_.pos += step_.len;
    load();
    return *this;
}

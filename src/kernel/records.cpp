// The firewall opcodes' facts, the kernel options' names and the walk over a
// rule's instructions.
#include "kernel/records.h"

#include <cstring>

namespace {

// Built from the same list as the opcode enum, so an opcode's value is its index here.
const ipfw_opcode_info opcodes[] = {
#define KOLVD_OPCODE_INFO(name, words, rule, cls) {#name, words, OPR_##rule, OPC_##cls},
    KOLVD_IPFW_OPCODES(KOLVD_OPCODE_INFO)
#undef KOLVD_OPCODE_INFO
};
static_assert(sizeof opcodes / sizeof opcodes[0] == O_LAST_OPCODE);

struct OptName {
    int number;
    const char *name;
};
const OptName opt_names[] = {
    {IP_FW_TABLE_ADD, "IP_FW_TABLE_ADD"},
    {IP_FW_TABLE_DEL, "IP_FW_TABLE_DEL"},
    {IP_FW_TABLE_FLUSH, "IP_FW_TABLE_FLUSH"},
    {IP_FW_TABLE_GETSIZE, "IP_FW_TABLE_GETSIZE"},
    {IP_FW_TABLE_LIST, "IP_FW_TABLE_LIST"},
    {IP_FW_ADD, "IP_FW_ADD"},
    {IP_FW_DEL, "IP_FW_DEL"},
    {IP_FW_FLUSH, "IP_FW_FLUSH"},
    {IP_FW_ZERO, "IP_FW_ZERO"},
    {IP_FW_GET, "IP_FW_GET"},
    {IP_FW_RESETLOG, "IP_FW_RESETLOG"},
    {IP_FW_NAT_CFG, "IP_FW_NAT_CFG"},
    {IP_FW_NAT_DEL, "IP_FW_NAT_DEL"},
    {IP_FW_NAT_GET_CONFIG, "IP_FW_NAT_GET_CONFIG"},
    {IP_FW_NAT_GET_LOG, "IP_FW_NAT_GET_LOG"},
    {IP_DUMMYNET_CONFIGURE, "IP_DUMMYNET_CONFIGURE"},
    {IP_DUMMYNET_DEL, "IP_DUMMYNET_DEL"},
    {IP_DUMMYNET_FLUSH, "IP_DUMMYNET_FLUSH"},
    {IP_DUMMYNET_GET, "IP_DUMMYNET_GET"},
    {IP_FW_COUNTERS_TAKE, "IP_FW_COUNTERS_TAKE"},
    {IP_DUMMYNET_DROPS_TAKE, "IP_DUMMYNET_DROPS_TAKE"},
};

}  // namespace

const ipfw_opcode_info *ipfw_opcode(int opcode)
{
    // O_LAST_OPCODE is the count, not an opcode, so it is refused along with negative values.
    if (opcode < 0 || opcode >= O_LAST_OPCODE)
        return nullptr;
    return &opcodes[opcode];
}

const char *ipfw_opcode_name(int opcode)
{
    const ipfw_opcode_info *o = ipfw_opcode(opcode);
    return o ? o->name : nullptr;
}

const char *kern_option_name(int name)
{
    for (const auto &o : opt_names)
        if (o.number == name)
            return o.name;
    return nullptr;
}

// The match is exact and case-sensitive, and strcmp needs a non-null name.
int kern_option_number(const char *name)
{
    for (const auto &o : opt_names)
        if (strcmp(o.name, name) == 0)
            return o.number;
    return -1;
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

// An end iterator, or the begin of an empty walk, starts done and loads nothing, so no header is
// read from zero words. The iterator keeps a pointer to the walk, which must outlive it.
InsnWalk::iterator::iterator(const InsnWalk *w, bool done) : w_(w), done_(done)
{
    if (!done_)
        load();
}

void InsnWalk::iterator::load()
{
    // Positions count 32-bit words: pos 3 is byte 12.
    const uint8_t *at = w_->cmd_ + static_cast<size_t>(step_.pos) * 4;
    memcpy(&step_.head, at, sizeof step_.head);
    step_.insn = reinterpret_cast<const ipfw_insn *>(at);
    // The mask drops F_NOT and F_OR, so a length byte of 0x82 gives 2.
    step_.len = step_.head.len & F_LEN_MASK;
    // An overrunning instruction is still handed out: pos 4 with len 3 in 6 words gives 7 > 6, so
    // fits is false and only its header is known to be within the words.
    step_.fits = static_cast<size_t>(step_.pos) + static_cast<size_t>(step_.len) <= w_->words_;
    step_.action = step_.pos >= w_->act_ofs_;
}

InsnWalk::iterator &InsnWalk::iterator::operator++()
{
    // Length 0 would never advance. Stopping at words_ or beyond keeps load() from reading a
    // header past the end.
    if (step_.len == 0 || static_cast<size_t>(step_.pos + step_.len) >= w_->words_) {
        done_ = true;
        return *this;
    }
    step_.pos += step_.len;
    load();
    return *this;
}

// The trace form of one rule record, as a tool or a test prints what the
// kernel receives with IP_FW_ADD.
#include "ipfw/trace.h"

#include <cstdio>
#include <cstring>

#include "kernel/records.h"

// Copies the fixed head out of the raw request and prints it, then walks the instructions by their
// own lengths, bounded by both size and cmd_len; a request shorter than the head yields one line
// with its size alone.
std::string ipfw_trace_rule(const void *rule, size_t size, const char *refused)
{
    std::string out;
    char line[256];
    const size_t head = offsetof(struct ip_fw, cmd);
    if (size < head) {
        snprintf(line, sizeof line, "IP_FW_ADD size=%zu%s%s\n", size, refused ? " -> " : "",
                 refused ? refused : "");
        return line;
    }
    struct ip_fw r;
    // Only the head is copied, so no field of r from cmd on may be read.
    memcpy(&r, rule, head);
    snprintf(line, sizeof line, "IP_FW_ADD rule=%u set=%u act_ofs=%u cmd_len=%u pad=%u size=%zu%s%s\n",
             r.rulenum, r.set, r.act_ofs, r.cmd_len, r._pad, size, refused ? " -> " : "",
             refused ? refused : "");
    out += line;

    const uint8_t *base = (const uint8_t *)rule + head;
    size_t words = (size - head) / 4;
    // The smaller count wins: 10 bytes after the head make 2 words, even if cmd_len says 5.
    if (words > r.cmd_len)
        words = r.cmd_len;
    size_t at = 0;
    while (at < words) {
        ipfw_insn insn;
        memcpy(&insn, base + at * 4, sizeof insn);
        const char *name = ipfw_opcode_name(insn.opcode);
        char unknown[24];
        if (name == nullptr) {
            snprintf(unknown, sizeof unknown, "O_#%u", insn.opcode);
            name = unknown;
        }
        // The length shares its field with the F_NOT and F_OR flags, so it is masked out first.
        unsigned len = insn.len & F_LEN_MASK;
        snprintf(line, sizeof line, "  %s len=%u%s%s arg1=%u", name, len,
                 (insn.len & F_NOT) ? " not" : "", (insn.len & F_OR) ? " or" : "", insn.arg1);
        out += line;
        // Word 0 is the instruction itself. With len 4 at word 3 of 5, one data word is printed.
        for (unsigned k = 1; k < len && at + k < words; k++) {
            const uint8_t *b = base + (at + k) * 4;
            snprintf(line, sizeof line, "%s%02x%02x%02x%02x", k == 1 ? " data=" : ",", b[0], b[1],
                     b[2], b[3]);
            out += line;
        }
        out += '\n';
        // A zero length would leave at unchanged and loop forever.
        if (len == 0)
            break; // a record that cannot be walked further
        at += len;
    }
    return out;
}

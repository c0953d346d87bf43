// The trace form of the IP_FW_ADD request: one line for the record's head,
// then one line per instruction.
#pragma once

#include <cstddef>
#include <string>

// "IP_FW_ADD rule=%u set=%u act_ofs=%u cmd_len=%u pad=%u size=%u", with
// " -> NAME" appended when refused is given (the errno's name), then a line
// "  O_NAME len=%u [not] [or] arg1=%u [data=w,w,...]" per instruction, each
// data word as its four bytes in memory order in hex. Every line ends with a
// newline. size is the request's length in bytes; instructions beyond it
// are not read.
std::string ipfw_trace_rule(const void *rule, size_t size, const char *refused = nullptr);

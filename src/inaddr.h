// IPv4 address helpers shared by the interpreter, the kernels and their
// traces.
#pragma once

#include <cstdint>
#include <string>

// The host-order mask of a prefix of width bits (0 .. 32): 0 for 0,
// 0xffffff00 for 24.
uint32_t prefix_mask(unsigned width);

// The dotted text of an address in network order ("10.0.0.1").
std::string ip4_text(uint32_t net_order);

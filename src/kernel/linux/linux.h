// The linux kernel: the provider that shapes, counts and pins ARP entries on
// a Linux router. Rules, pipes, queues, lookup tables and sysctl variables
// are kept as records by the same store as the simulated kernel's, so every
// request answers alike; each change is then carried into the kernel: a BPF
// classifier on the ingress of every shaped interface, HTB classes on IFB
// devices (two HTB trees per CPU), permanent neighbour entries.
#pragma once

#include <string>

#include "kernel/provider.h"

// Brings the linux kernel up: resets what an earlier run left, sets up the
// IFB devices and the classifier on the interfaces named in interfaces
// (blank-separated; empty: every interface that is up, loopback excluded).
// nullptr with a message in *err when that cannot be done.
KernelProvider *linux_kernel_start(const char *interfaces, std::string *err);

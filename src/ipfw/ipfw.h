// Entry points of the firewall command interpreter.
#pragma once

#include <cstdint>

// Runs one firewall command line ("ipfw -q add ..."). The line's buffer is
// cut in place. Serialised by LockFw.
int ipfw_exec(char *line);

// Runs "ipfw show N" and stores the byte counter of rule N into *counter;
// leaves it untouched when there is no such rule. Serialised by LockFw.
int ipfw_counter(int id, uint64_t *data);

// Takes the counters of rule N out of the kernel in one request: adds the
// bytes that passed the rule to *data and zeroes the rule's counters, so no
// byte can pass between the read and the zeroing. Leaves *data untouched when
// there is no such rule. Serialised by LockFw.
int ipfw_counter_take(int id, uint64_t *data);

// Forgets the service, protocol and host names looked up so far: the next
// line that names one reads the system's databases again. Called at every
// reload.
void ipfw_names_refresh();

// Test seam: when set, every line is handed to the hook just before it runs
// (ipfw_counter's "ipfw show N" as well), under LockFw.
using ipfw_line_hook_fn = void (*)(const char *line);
void ipfw_set_line_hook(ipfw_line_hook_fn hook);

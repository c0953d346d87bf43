// The rule printer: a rule record back in the command language, the exact
// inverse of the rule compiler (compiling the printed text gives the same
// record, byte for byte).
#pragma once

#include <string>

struct ip_fw;

// The rule from its action on: "pipe 1 ip from 10.0.0.5 to any". A match
// probability comes first ("prob 0.5 count ip from any to any"). The rule
// number and set are not part of it.
std::string ipfw_rule_text(const struct ip_fw *rule);

// The words of an "add" command for the rule, after the command word: the
// number (when not 0), "set S" (when not 0) and the text.
std::string ipfw_rule_command(const struct ip_fw *rule);

// Registers the printer with the simulated kernel's console (idempotent;
// done once at start-up by the rule compiler).
void ipfw_printer_register();

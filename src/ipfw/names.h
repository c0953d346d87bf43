// The system's name databases as the interpreter reads them: services,
// protocols, host names, users and groups. Each name is looked up once; its answer, found
// or not, is kept until ipfw_names_refresh (ipfw.h), which the daemon calls
// at every reload. Literal numbers and addresses are the callers' to read
// and never come here. Safe to call from any thread.
#pragma once

#include <netinet/in.h>
#include <string>
#include <vector>

// The port (host order) of the service named name for the protocol named
// proto (nullptr: any protocol); false when the services database has none.
bool names_service(const char *name, const char *proto, int *port);

// A protocol of the protocols database.
struct NamedProtocol {
    int number = 0;
    std::string name;
    std::vector<std::string> aliases;
};
// The protocol with that number, or with that name (or alias); false when
// there is none.
bool names_protocol_number(int number, NamedProtocol *out);
bool names_protocol_name(const char *name, int *number);

// The first IPv4 (IPv6) address of a host name; false when it does not
// resolve.
bool names_host4(const char *name, struct in_addr *out);
bool names_host6(const char *name, struct in6_addr *out);

// The id of the user (group) with that name, or of the one with the id
// given (the id is cut to the database's id type, as the lookup takes it);
// false when there is none.
bool names_user(const char *name, unsigned long *id);
bool names_user_id(unsigned long given, unsigned long *id);
bool names_group(const char *name, unsigned long *id);
bool names_group_id(unsigned long given, unsigned long *id);

// How many lookups went to the system's databases so far (tests).
unsigned long names_database_reads();

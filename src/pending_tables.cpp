// Placeholder until the client and queue-group tables land: every change is
// refused and the table is empty. Removed by the tables work.
#include "usertable.h"

utableuser *utable = nullptr;
int MaxUsers = 0;
int CurrentUsers = 0;
int QueueStart = 0;
int QueuePipeStart = 0;

void create_user_table(int) {}
void ut_init(int) {}
void destroy_user_table() {}
int ut_add(int, const char *, const char *, int, int, int, int, int, int, int, int, int) { return 0; }
int ut_del(int, int) { return 0; }
int ut_mod(int, int, int, int, int, int) { return 0; }
int ut_is_in_table(int, int, const char *) { return 0; }

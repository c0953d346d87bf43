// The mutex layer of the tables, and the locks that serialise the reload and
// the firewall interpreter.
#include "lock.h"

#include "fw_abi.h"
#include "misc.h"

// Every lock is initialised statically, once, and is ready before any
// thread runs.
pthread_mutex_t LockUTable = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t LockQTable = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t LockFw = PTHREAD_MUTEX_INITIALIZER;

// Writers first: a pending reload is not starved by a steady stream of
// requests.
#ifdef PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP
pthread_rwlock_t LockReload = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
#else
pthread_rwlock_t LockReload = PTHREAD_RWLOCK_INITIALIZER;
#endif

// The start-up step of the lock layer. The locks are ready already, and
// initialising LockUTable again would reset it under a thread that holds it.
void lock_init() {}

// The older build logs every lock and unlock of the two table locks (the
// interpreter's lock, an addition of ours, is not logged).
static bool logged(pthread_mutex_t *mutex) { return mutex == &LockUTable || mutex == &LockQTable; }

void lock_lock(pthread_mutex_t *mutex)
{
    if (fw_abi::kVerboseLog && logged(mutex))
        fw_abi::verbose_log(LOG_T_DEBUG, "Locking user table");
    pthread_mutex_lock(mutex);
}

void lock_unlock(pthread_mutex_t *mutex)
{
    pthread_mutex_unlock(mutex);
    if (fw_abi::kVerboseLog && logged(mutex))
        fw_abi::verbose_log(LOG_T_DEBUG, "Unlocking user table");
}

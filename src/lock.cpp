// The mutex layer of the tables, and the locks that serialise the reload and
// the firewall interpreter.
#include "lock.h"

#include "fw_abi.h"
#include "misc.h"

// LockUTable is initialised by lock_init at start-up; it is also statically
// initialised so that tests and tools that never run the start-up can use it.
pthread_mutex_t LockUTable = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t LockQTable = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t LockFw = PTHREAD_MUTEX_INITIALIZER;

// Writers first: a pending reload is not starved by a steady stream of
// requests.
static pthread_rwlock_t make_reload_lock()
{
    pthread_rwlock_t l;
    pthread_rwlockattr_t a;
    pthread_rwlockattr_init(&a);
    pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&l, &a);
    pthread_rwlockattr_destroy(&a);
    return l;
}
pthread_rwlock_t LockReload = make_reload_lock();

void lock_init() { pthread_mutex_init(&LockUTable, nullptr); }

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

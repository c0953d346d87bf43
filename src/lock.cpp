// The mutex layer of the tables, and the locks that serialise the reload and
// the firewall interpreter.
#include "lock.h"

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

void lock_lock(pthread_mutex_t *mutex) { pthread_mutex_lock(mutex); }

void lock_unlock(pthread_mutex_t *mutex) { pthread_mutex_unlock(mutex); }

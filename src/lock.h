// The daemon's locks.
//
// Order, outermost first: LockReload (shared by every request and every
// accounting pass, exclusive for the reload), LockUTable, LockQTable,
// LockFw (the firewall interpreter, which is not re-entrant). The ARP
// operations take a mutex of their own (arp module), innermost.
#pragma once

#include <pthread.h>

extern pthread_mutex_t LockUTable;
extern pthread_mutex_t LockQTable;
extern pthread_mutex_t LockFw;
extern pthread_rwlock_t LockReload;

// The locks are initialised statically; lock_init changes nothing.
void lock_init();
void lock_lock(pthread_mutex_t *mutex);
void lock_unlock(pthread_mutex_t *mutex);

// RAII holders for the C++ side.
class ReloadShared {
public:
    ReloadShared() { pthread_rwlock_rdlock(&LockReload); }
    ~ReloadShared() { pthread_rwlock_unlock(&LockReload); }
    ReloadShared(const ReloadShared &) = delete;
    ReloadShared &operator=(const ReloadShared &) = delete;
};

class ReloadExclusive {
public:
    ReloadExclusive() { pthread_rwlock_wrlock(&LockReload); }
    ~ReloadExclusive() { pthread_rwlock_unlock(&LockReload); }
    ReloadExclusive(const ReloadExclusive &) = delete;
    ReloadExclusive &operator=(const ReloadExclusive &) = delete;
};

class MutexHold {
public:
    explicit MutexHold(pthread_mutex_t *m) : m_(m) { lock_lock(m_); }
    ~MutexHold() { lock_unlock(m_); }
    MutexHold(const MutexHold &) = delete;
    MutexHold &operator=(const MutexHold &) = delete;

private:
    pthread_mutex_t *m_;
};

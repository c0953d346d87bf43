// The lock layer: the table locks are ready before any thread and stay what
// they are through the start-up's lock_init; the reload lock lets a waiting
// reload go before new requests.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <pthread.h>
#include <thread>

#include "lock.h"

namespace kolvd_test_lock {

TEST(LockInit, LeavesAHeldTableLockHeld)
{
    lock_lock(&LockUTable);
    lock_init();
    EXPECT_EQ(pthread_mutex_trylock(&LockUTable), EBUSY);
    lock_unlock(&LockUTable);
    EXPECT_EQ(pthread_mutex_trylock(&LockUTable), 0);
    lock_unlock(&LockUTable);
}

TEST(LockReload, AWaitingReloadGoesBeforeNewRequests)
{
    std::atomic<bool> reloaded{false};
    std::thread reload;
    {
        ReloadShared request;
        reload = std::thread([&] {
            ReloadExclusive r;
            reloaded = true;
        });
        // give the reload time to queue behind the request
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(reloaded);
        // a new request does not slip in before the waiting reload
        EXPECT_EQ(pthread_rwlock_tryrdlock(&LockReload), EBUSY);
    }
    reload.join();
    EXPECT_TRUE(reloaded);
}

} // namespace kolvd_test_lock

#include "common/thread_annotations.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace ov {
namespace {

// A Mutex at namespace scope (the log's) is ready before any dynamic initialization runs.
constinit Mutex constantInitialized;

// Whether another thread can take the lock right now (it gives it back at once).
template <class M>
bool freeForOthers(M& mu) {
  bool taken = false;
  std::thread([&] {
    taken = mu.try_lock();
    if (taken) mu.unlock();
  }).join();
  return taken;
}

TEST(ThreadAnnotations, ScopedLocksHoldTheMutexUntilTheyLetGo) {
  Mutex mu;
  {
    MutexLock l(mu);
    EXPECT_FALSE(freeForOthers(mu));
  }
  EXPECT_TRUE(freeForOthers(mu));

  ASSERT_TRUE(mu.try_lock());
  {
    MutexLock adopted(mu, std::adopt_lock);
    EXPECT_FALSE(freeForOthers(mu));
  }
  EXPECT_TRUE(freeForOthers(mu));

  {
    UniqueLock l(mu);
    EXPECT_FALSE(freeForOthers(mu));
    l.unlock();
    EXPECT_TRUE(freeForOthers(mu));
    l.lock();
    EXPECT_FALSE(freeForOthers(mu));
    l.unlock();
  }
  // Left unlocked, the guard's end releases nothing more.
  EXPECT_TRUE(freeForOthers(mu));

  SharedMutex gate;
  gate.lock_shared();
  EXPECT_FALSE(freeForOthers(gate));
  EXPECT_TRUE(gate.try_lock_shared());
  gate.unlock_shared();
  gate.unlock_shared();
  EXPECT_TRUE(freeForOthers(gate));
}

TEST(ThreadAnnotations, ConditionVariableWaitsWithUniqueLock) {
  Mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  std::thread producer([&] {
    MutexLock l(mu);
    ready = true;
    cv.notify_all();
  });
  {
    UniqueLock l(mu);
    cv.wait(l, [&] { return ready; });
    EXPECT_TRUE(ready);
    EXPECT_FALSE(freeForOthers(mu));
  }
  producer.join();
}

TEST(ThreadAnnotations, AssertHeldChecksTheCallingThreadInDebugBuilds) {
  Mutex local;
  for (Mutex* mu : {&constantInitialized, &local}) {
    {
      MutexLock l(*mu);
      mu->assertHeld();
    }
    EXPECT_DEBUG_DEATH(mu->assertHeld(), "");
  }
}

}  // namespace
}  // namespace ov

// Lock annotations and the program's lock types. Clang checks the annotations when built
// with -Wthread-safety (scripts/check-thread-safety.sh, in CI): a field marked GUARDED_BY(mu)
// touched without mu held, a function marked REQUIRES(mu) called without it, or one marked
// EXCLUDES(mu) called with it, is a compile error there. Other compilers see empty macros.
//
// The lock types wrap the standard ones and carry the annotations that the standard library's
// types lack: Mutex and SharedMutex are the capabilities, MutexLock holds one for a scope,
// UniqueLock may also let go and take it again (and is what a condition variable waits with:
// std::condition_variable_any, since std::condition_variable takes only
// std::unique_lock<std::mutex>).
#pragma once

#include <atomic>
#include <cassert>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define OV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OV_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks ("mutex" in clang's messages).
#define CAPABILITY(name) OV_THREAD_ANNOTATION(capability(name))
// On a class: its objects hold a lock for their lifetime (constructor acquires, destructor
// releases).
#define SCOPED_CAPABILITY OV_THREAD_ANNOTATION(scoped_lockable)
// On a field: read or written only with the lock held (written only with it held
// exclusively).
#define GUARDED_BY(mu) OV_THREAD_ANNOTATION(guarded_by(mu))
// On a pointer field: what it points to is guarded by the lock (the pointer itself is not).
#define PT_GUARDED_BY(mu) OV_THREAD_ANNOTATION(pt_guarded_by(mu))
// On a lock: the order in which locks nest (checked with -Wthread-safety-beta).
#define ACQUIRED_BEFORE(...) OV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) OV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// On a function: the caller holds the lock (exclusively, or at least shared).
#define REQUIRES(...) OV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) OV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: it takes the lock and returns with it held.
#define ACQUIRE(...) OV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) OV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// On a function: it lets go of a lock the caller held.
#define RELEASE(...) OV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) OV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) OV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// On a function: it tries to take the lock; holds it when it returns the first argument.
#define TRY_ACQUIRE(...) OV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) OV_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// On a function: the caller must not hold the lock (the function takes it itself).
#define EXCLUDES(...) OV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it checks that the lock is held, and the analysis believes it afterwards.
#define ASSERT_CAPABILITY(mu) OV_THREAD_ANNOTATION(assert_capability(mu))
// On a function: it returns a reference to the given lock.
#define RETURN_CAPABILITY(mu) OV_THREAD_ANNOTATION(lock_returned(mu))
// On a function: its body is not checked. Used only where the analysis cannot follow a
// pattern, with a comment saying why.
#define NO_THREAD_SAFETY_ANALYSIS OV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace ov {

// std::mutex as a capability. It is Lockable, so std::lock_guard and std::unique_lock take
// it too, but only MutexLock and UniqueLock tell the analysis that it is held.
class CAPABILITY("mutex") Mutex {
 public:
  // Constant-initialized wherever std::mutex is, so that a Mutex at namespace scope is
  // ready before any code runs.
  Mutex() noexcept = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    owner_.store(currentThread(), std::memory_order_relaxed);
  }
  void unlock() RELEASE() {
    owner_.store(nullptr, std::memory_order_relaxed);
    mu_.unlock();
  }
  bool try_lock() TRY_ACQUIRE(true) {
    if (!mu_.try_lock()) return false;
    owner_.store(currentThread(), std::memory_order_relaxed);
    return true;
  }

  // Tells the analysis that the calling thread holds this Mutex. For a caller that holds
  // it under another name: the analysis compares lock expressions, not objects, and two
  // references to one service are two names for its lock. Debug builds check the claim.
  void assertHeld() const ASSERT_CAPABILITY(this) {
    assert(owner_.load(std::memory_order_relaxed) == currentThread());
  }

 private:
  // The calling thread, named by the address of a thread-local object of its own (unlike
  // std::thread::id, this allows a constant-initialized Mutex).
  static const void* currentThread() noexcept {
    static thread_local const char tag = 0;
    return &tag;
  }

  std::mutex mu_;
  // The thread holding mu_, for assertHeld; only ever compared with the calling thread,
  // which alone can have stored itself there.
  std::atomic<const void*> owner_{nullptr};
};

// std::shared_mutex as a capability: exclusive and shared sides.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex from construction to the end of the scope. With std::adopt_lock it takes
// over a lock the caller already holds (after a successful try_lock).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  MutexLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A MutexLock that may let go and take the Mutex again within its scope; it releases the
// Mutex at the end of the scope only if it holds it. A condition variable
// (std::condition_variable_any) waits with it: the wait lets go and takes the lock again
// inside, and to the analysis the lock stays held across the call, as it is when the wait
// returns.
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) {
    mu_.lock();
    held_ = true;
  }
  ~UniqueLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  Mutex& mu_;
  bool held_ = false;
};

}  // namespace ov

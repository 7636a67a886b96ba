// Platform primitives under the names the rest of the library uses:
// critical sections over pthread mutexes, the library's one mutex type with
// its scoped lock and condition variable (annotated for clang's thread-safety
// analysis), a no-op event, a thread starter and two clocks. All are thin
// and thread-safe as POSIX is.
#pragma once

#include "service/thread_annotations.h"

#include <pthread.h>
#include <chrono>
#include <cstdint>

int InitializeCriticalSection(pthread_mutex_t *cs);
int DeleteCriticalSection(pthread_mutex_t *cs);
int EnterCriticalSection(pthread_mutex_t *cs);
// 0 when the lock was taken, non-zero (busy) otherwise; never blocks.
int TryEnterCriticalSection(pthread_mutex_t *cs);
int LeaveCriticalSection(pthread_mutex_t *cs);

// The library's mutex: non-recursive, a capability for clang's analysis.
// Constructible before any static constructor has run (constant-initialised),
// so module-level instances are safe in load hooks. Also BasicLockable, for
// the standard library's scoped locks where an annotated one is not needed.
class RYN_CAPABILITY("mutex") Mutex {
public:
    constexpr Mutex() noexcept = default;
    virtual ~Mutex();
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;
    void lock() RYN_ACQUIRE() { EnterCriticalSection(&cs_); }
    void unlock() RYN_RELEASE() { LeaveCriticalSection(&cs_); }
    bool try_lock() RYN_TRY_ACQUIRE(true) { return TryEnterCriticalSection(&cs_) == 0; }
    // Tells the analysis the caller holds it (where it cannot see that).
    void assertHeld() const RYN_ASSERT_CAPABILITY(this) {}
    pthread_mutex_t *native() { return &cs_; }

private:
    pthread_mutex_t cs_ = PTHREAD_MUTEX_INITIALIZER;
};

// A module-level Mutex that is never destroyed, for locks that threads or
// the unload hook may still take after this library's static destructors
// have run (a destroyed pthread mutex no longer locks). Constant-initialised
// like Mutex; the lock is `m`.
union ImmortalMutex {
    constexpr ImmortalMutex() : m() {}
    ~ImmortalMutex() {}
    Mutex m;
};

// Scope guard: locks in the constructor, unlocks on every exit path.
class RYN_SCOPED_CAPABILITY AutoLock {
public:
    explicit AutoLock(Mutex &m) RYN_ACQUIRE(m) : m_(&m) { m_->lock(); }
    explicit AutoLock(Mutex *m) RYN_ACQUIRE(m) : m_(m) { m_->lock(); }
    virtual ~AutoLock() RYN_RELEASE() { m_->unlock(); }
    AutoLock(const AutoLock &) = delete;
    AutoLock &operator=(const AutoLock &) = delete;

private:
    Mutex *m_;
};

// A point on the monotonic clock, the end of a timed wait.
class Deadline {
public:
    explicit Deadline(int ms) : at_(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
    // Milliseconds left, rounded up; 0 once the deadline has passed.
    int leftMs() const {
        const auto left = at_ - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return 0;
        return int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }

private:
    std::chrono::steady_clock::time_point at_;
};

// Condition variable over Mutex (monotonic clock for timed waits).
class CondVar {
public:
    CondVar();
    ~CondVar();
    CondVar(const CondVar &) = delete;
    CondVar &operator=(const CondVar &) = delete;
    void wait(Mutex &m) RYN_REQUIRES(m);
    // False when ms milliseconds passed without a notification.
    bool waitFor(Mutex &m, int ms) RYN_REQUIRES(m);
    // Waits until done() holds (it is asked with m held) or ms milliseconds
    // have passed: neither a notification nor a spurious wake-up moves that
    // end. done()'s last answer.
    template <class Done>
    bool waitFor(Mutex &m, int ms, Done done) RYN_REQUIRES(m) {
        const Deadline deadline(ms);
        while (!done()) {
            const int left = deadline.leftMs();
            if (left == 0) return false;
            waitFor(m, left);
        }
        return true;
    }
    void notifyOne();
    void notifyAll();

private:
    pthread_cond_t cond_;
};

// Kept for the mailbox's calls: it holds no state and never blocks; readers
// poll their queue instead.
class Event {
public:
    Event() = default;
    virtual ~Event() = default;
    void set() {}
    void reset() {}
    int wait(unsigned long /*timeoutMs*/) { return 0; }
};

// pthread_attr_init(attr) then pthread_create; 0 on success. The thread is
// joinable: whoever starts it joins it.
int CreateThread(pthread_t *thread, pthread_attr_t *attr, void *(*start)(void *), void *arg);

// Monotonic milliseconds (fractional); 0.0 if the clock cannot be read.
double GetTickCount();
// Wall-clock milliseconds since the epoch.
int64_t ToolsGetTickCount64();

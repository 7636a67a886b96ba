/*
 * Thin POSIX wrappers: the critical-section functions return pthread's codes, CondVar uses a
 * monotonic-clock attribute so timed waits ignore wall-clock changes, and two millisecond clocks
 * read CLOCK_MONOTONIC and CLOCK_REALTIME.
 */
#include "service/primitives.h"

#include <ctime>

int InitializeCriticalSection(pthread_mutex_t *cs) { return pthread_mutex_init(cs, nullptr); }
int DeleteCriticalSection(pthread_mutex_t *cs) { return pthread_mutex_destroy(cs); }
int EnterCriticalSection(pthread_mutex_t *cs) { return pthread_mutex_lock(cs); }
int TryEnterCriticalSection(pthread_mutex_t *cs) { return pthread_mutex_trylock(cs); }
int LeaveCriticalSection(pthread_mutex_t *cs) { return pthread_mutex_unlock(cs); }

Mutex::~Mutex() { DeleteCriticalSection(&cs_); }

CondVar::CondVar() {
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&cond_, &a);
    pthread_condattr_destroy(&a);
}
CondVar::~CondVar() { pthread_cond_destroy(&cond_); }
void CondVar::wait(Mutex &m) { pthread_cond_wait(&cond_, m.native()); }
bool CondVar::waitFor(Mutex &m, int ms) {
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    // Builds an absolute monotonic deadline: 1500 ms adds 1 s and 500000000 ns, and a nanosecond
    // sum of a second or more carries into tv_sec.
    until.tv_sec += ms / 1000;
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    // False on time-out or any other timedwait error; a spurious wake-up returns true, which the
    // predicate overload re-checks.
    return pthread_cond_timedwait(&cond_, m.native(), &until) == 0;
}
void CondVar::notifyOne() { pthread_cond_signal(&cond_); }
void CondVar::notifyAll() { pthread_cond_broadcast(&cond_); }

int CreateThread(pthread_t *thread, pthread_attr_t *attr, void *(*start)(void *), void *arg) {
    // attr is initialised here with default attributes, so callers supply only its storage.
    pthread_attr_init(attr);
    return pthread_create(thread, attr, start, arg);
}

double GetTickCount() {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0.0;
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1000000.0;
}

int64_t ToolsGetTickCount64() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Event descriptors for threads that block until something really happens.
//
// EventFd is a Linux eventfd: readable from signal() until drain(). It can
// sit in one poll() beside sockets and the serial line, so a thread waits
// on its real events and its wake-up in one call, with no periodic tick.
// It is created on first use and closed only by close(): objects that live
// for the whole process have nothing to destroy when the library unloads
// (the unload hook closes them once every thread of the library is gone).
//
// Waiter is one thread's wake-up, with a handshake that makes signals cheap
// and never lost: the waiting thread arm()s before it checks the condition
// it waits for, and wait()s only when the condition does not hold; a
// signalling thread makes the condition true first and then signal()s,
// which writes the descriptor only when the waiter is armed (one system
// call per wait at most, none while the waiter is busy). A signal that
// arrives between arm() and wait() makes wait() return at once.
//
// Threads: arm/disarm/wait belong to the owning thread; signal() may come
// from any thread. The object must outlive every signaller (owners
// unpublish it under the lock the signallers hold before closing it).
#pragma once

#include <poll.h>

#include <atomic>
#include <cstddef>

namespace ryn {

class EventFd {
public:
    constexpr EventFd() noexcept = default;
    EventFd(const EventFd &) = delete;
    EventFd &operator=(const EventFd &) = delete;
    // -1 when the descriptor cannot be created (waits then see only their
    // other descriptors and their timeout).
    int fd() const;
    void signal();
    void drain();
    void close();

private:
    mutable std::atomic<int> fd_{-1};
};

class Waiter {
public:
    constexpr Waiter() noexcept = default;
    void arm() { armed_.store(true); }
    // The condition held: no wait. Consumes a signal that raced in.
    void disarm();
    // After arm(): blocks until signalled, one of `extra` is ready, or
    // timeoutMs passed (-1: no limit). Returns poll's result (0: timed out).
    int wait(pollfd *extra, size_t count, int timeoutMs);
    int wait(int timeoutMs) { return wait(nullptr, 0, timeoutMs); }
    void signal();
    int fd() const { return event_.fd(); }
    void close() { event_.close(); }

private:
    EventFd event_;
    std::atomic<bool> armed_{false};
};

// A Waiter closed when its owner (a thread, a scope) ends.
class OwnedWaiter : public Waiter {
public:
    OwnedWaiter() = default;
    ~OwnedWaiter() { close(); }
};

}  // namespace ryn

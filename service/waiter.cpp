/*
 * Pairs a lazily created eventfd with an armed flag: the owner arms, polls the eventfd beside its
 * extra descriptors, then disarms; signal() writes only when it wins the flag, so one arm costs at
 * most one write.
 */
#include "service/waiter.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace ryn {

int EventFd::fd() const {
    int fd = fd_.load();
    if (fd >= 0) return fd;
    int made = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (made < 0) return -1;
    // Concurrent first callers race here; the loser closes its own descriptor and returns the
    // winner's, which the failed compare-exchange loaded into fd.
    if (fd_.compare_exchange_strong(fd, made)) return made;
    ::close(made);  // another thread was first
    return fd;
}

void EventFd::signal() {
    int fd = this->fd();
    if (fd < 0) return;
    uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void EventFd::drain() {
    int fd = fd_.load();
    if (fd < 0) return;
    uint64_t count;
    while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

void EventFd::close() {
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

void Waiter::disarm() {
    // Already disarmed: a signaller took the handshake and wrote (or is
    // about to write) the descriptor.
    if (!armed_.exchange(false)) event_.drain();
}

int Waiter::wait(pollfd *extra, size_t count, int timeoutMs) {
    constexpr size_t kMax = 8;
    pollfd fds[kMax];
    size_t n = 0;
    fds[n++] = pollfd{fd(), POLLIN, 0};
    // At most seven extra descriptors fit beside the eventfd; any beyond that are not polled and
    // keep their revents.
    for (size_t i = 0; i < count && n < kMax; ++i) fds[n++] = extra[i];
    int r;
    do {
        r = poll(fds, n, timeoutMs);
    } while (r < 0 && errno == EINTR);
    for (size_t i = 0; i < count && i + 1 < n; ++i) extra[i].revents = fds[i + 1].revents;
    disarm();
    return r;
}

void Waiter::signal() {
    if (armed_.exchange(false)) event_.signal();
}

}  // namespace ryn

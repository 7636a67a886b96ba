/*
 * Wraps a socket descriptor, switched to non-blocking on construction and closed on destruction,
 * with plain send and receive on it. waitFor polls the socket together with an optional wake
 * descriptor, so another thread can cut a wait short. sendAll loops over partial and would-block
 * sends against one deadline, and waitReadable maps a wait to 1, 0 or -1. interrupt shuts the
 * socket down in both directions so that blocked peers of the call return.
 */
#include "services/transport.h"

#include "service/primitives.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace ryn::services {

Transport::Transport(int fd) : fd_(fd) {
    if (fd_ >= 0) {
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    }
}

Transport::~Transport() {
    if (fd_ >= 0) ::close(fd_);
}

void Transport::interrupt() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool peerClosed(const Transport &t) {
    pollfd pfd{t.fd(), POLLRDHUP, 0};
    // A zero-timeout poll: true only when a hang-up or error is pending, not merely because data
    // is waiting.
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

ssize_t PlainTransport::receiveSome(void *buffer, size_t size) { return ::recv(fd(), buffer, size, 0); }

ssize_t PlainTransport::sendSome(const void *data, size_t size) {
    return ::send(fd(), data, size, MSG_NOSIGNAL);
}

Wait waitFor(Transport &t, short usual, int wakeFd, int timeoutMs) {
    // Data already held inside the transport counts as readable without polling.
    if (usual == POLLIN && t.hasBuffered()) return Wait::Ready;
    const double deadline = timeoutMs < 0 ? 0 : GetTickCount() + timeoutMs;
    for (;;) {
        int waitMs = -1;
        if (timeoutMs >= 0) {
            const double left = deadline - GetTickCount();
            // Adds one millisecond so poll does not wake just before the deadline, and clamps the
            // value below INT_MAX.
            waitMs = left <= 0 ? 0 : left >= double(INT_MAX - 1) ? INT_MAX - 1 : int(left) + 1;
        }
        pollfd pfd[2] = {{t.fd(), t.retryEvents(usual), 0}, {wakeFd, POLLIN, 0}};
        const int r = ::poll(pfd, wakeFd >= 0 ? 2 : 1, waitMs);
        if (r < 0 && errno == EINTR) continue;  // a signal is not a socket error
        if (r < 0) return Wait::Error;
        // A wake takes priority over socket readiness reported in the same poll.
        if (wakeFd >= 0 && pfd[1].revents) return Wait::Woken;
        if (r == 0) return Wait::Timeout;
        // POLLHUP/POLLERR: the next receive or send reports it.
        return Wait::Ready;
    }
}

ssize_t sendAll(Transport &t, const void *data, size_t size, int timeoutMs, int wakeFd) {
    const auto *p = static_cast<const unsigned char *>(data);
    size_t done = 0;
    // timeoutMs is the budget for the whole send, not for each chunk.
    const double deadline = GetTickCount() + timeoutMs;
    while (done < size) {
        ssize_t n = t.sendSome(p + done, size - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const double left = deadline - GetTickCount();
            if (left <= 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            switch (waitFor(t, POLLOUT, wakeFd, int(left) + 1)) {
                case Wait::Ready:
                case Wait::Timeout: continue;  // the deadline is checked above
                case Wait::Woken: errno = ECANCELED; return -1;
                case Wait::Error: return -1;
            }
        }
        // A send that returns 0 is reported as a broken pipe.
        if (n == 0) errno = EPIPE;
        return -1;
    }
    return ssize_t(done);
}

int waitReadable(Transport &t, int wakeFd, int timeoutMs) {
    switch (waitFor(t, POLLIN, wakeFd, timeoutMs)) {
        case Wait::Ready: return 1;
        case Wait::Timeout:
        case Wait::Woken: return 0;
        case Wait::Error: break;
    }
    return -1;
}

}  // namespace ryn::services

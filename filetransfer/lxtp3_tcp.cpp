// The TCP transport of the LXTP3 server.
#include "filetransfer/lxtp3_tcp.h"

#include "filetransfer/lxtp3.h"
#include "service/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace ryn::lxtp3 {

namespace {

constexpr int kLoopbackSendBuffer = 32768;

int systemError(int e) { return e > 0 ? -e : LXTP3_ERR_SERVER; }

uint64_t nowMs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

bool interrupted(const T_LXTP3_TRANSPORT_CONTEXT *ctx) {
    const uint64_t active = ctx->activeOperation.load();
    return active != 0 && ctx->interruptedOperation.load() == active;
}

void drainWake(int fd) {
    char buf[64];
    while (fd >= 0 && ::read(fd, buf, sizeof buf) > 0) {
    }
}

// Waits until fd shows `events` or timeoutMs passes: 1 ready, 0 timed
// out, LXTP3_ERR_INTERRUPTED, or a negated system error.
int waitFor(T_LXTP3_TRANSPORT_CONTEXT *ctx, int fd, short events, uint32_t timeoutMs) {
    const uint64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        if (interrupted(ctx)) return LXTP3_ERR_INTERRUPTED;
        const uint64_t now = nowMs();
        const int left = now >= deadline ? 0 : int(std::min<uint64_t>(deadline - now, 1000));
        pollfd fds[2] = {{fd, events, 0}, {ctx->wake[0], POLLIN, 0}};
        const int n = ::poll(fds, ctx->wake[0] >= 0 ? 2 : 1, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return systemError(errno);
        }
        if (n > 0 && fds[1].revents) {
            drainWake(ctx->wake[0]);
            continue;  // an interrupt for this operation is seen at the top
        }
        if (n > 0 && fds[0].revents) return 1;
        if (left == 0) return 0;
    }
}

void closeConnection(T_LXTP3_TRANSPORT_CONTEXT *ctx) {
    if (ctx->connectionSocket >= 0) {
        // Bytes the terminal never took (it stopped reading, or the session
        // was cut short): a reset tells it at once, where an orderly close
        // would wait behind them.
        int unsent = 0;
        if (::ioctl(ctx->connectionSocket, SIOCOUTQ, &unsent) == 0 && unsent > 0) {
            const linger reset{1, 0};
            ::setsockopt(ctx->connectionSocket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        ::shutdown(ctx->connectionSocket, SHUT_RDWR);
        ::close(ctx->connectionSocket);
        ctx->connectionSocket = -1;
    }
}

}  // namespace

void LXTP3ServerResetTransport(T_LXTP3_TRANSPORT_CONTEXT *ctx, uint16_t port, bool loopbackOnly,
                               in_addr_t allowedPeer) {
    AutoLock lock(ctx->mutex);
    closeConnection(ctx);
    if (ctx->listenSocket >= 0) ::close(ctx->listenSocket);
    ctx->listenSocket = -1;
    ctx->port = port;
    ctx->acceptPollMs = 1000;
    ctx->loopbackOnly = loopbackOnly;
    ctx->allowedPeer = allowedPeer;
    ctx->boundPort = 0;
    if (ctx->wake[0] < 0 && ::pipe2(ctx->wake, O_CLOEXEC | O_NONBLOCK) != 0) ctx->wake[0] = ctx->wake[1] = -1;
    // A pending interrupt stays: operations are numbered once, so it can
    // only ever match the operation it was meant for.
    drainWake(ctx->wake[0]);
}

int LXTP3ServerListenTCP(T_LXTP3_TRANSPORT_CONTEXT *ctx) {
    AutoLock lock(ctx->mutex);
    if (ctx->listenSocket >= 0) return LXTP3_OK;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return systemError(errno);
    const int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ctx->port);
    addr.sin_addr.s_addr = htonl(ctx->loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    socklen_t len = sizeof addr;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        const int e = errno;
        ::close(fd);
        RYN_LOG(OBJ_FILESHARING, LOG_ERROR, "LXTP3 listen on port %u failed: %s", unsigned(ctx->port), strerror(e));
        return systemError(e);
    }
    ctx->listenSocket = fd;
    ctx->boundPort = ntohs(addr.sin_port);
    return LXTP3_OK;
}

int LXTP3ServerAcceptTCP(T_LXTP3_TRANSPORT_CONTEXT *ctx) {
    for (;;) {
        int listenFd;
        {
            AutoLock lock(ctx->mutex);
            if (ctx->connectionSocket >= 0) return LXTP3_OK;
            listenFd = ctx->listenSocket;
        }
        if (listenFd < 0) return LXTP3_ERR_INTERRUPTED;
        const int ready = waitFor(ctx, listenFd, POLLIN, ctx->acceptPollMs);
        if (ready < 0) return ready;
        if (ready == 0) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
            return systemError(errno);
        }
        if (ctx->allowedPeer != INADDR_ANY && peer.sin_addr.s_addr != ctx->allowedPeer) {
            char text[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            RYN_LOG(OBJ_FILESHARING, LOG_ERROR, "LXTP3 connection from %s refused: not the activated terminal", text);
            ::close(fd);
            continue;
        }
        // Frames are written whole; small ones (acknowledgements, the end
        // of a file) must not wait for the previous segment's ACK.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (ctx->loopbackOnly) {
            // The bridge behind loopback drains at the serial line's pace:
            // a small send buffer keeps what waits ahead of the terminal to
            // seconds of line time, so the terminal's answer to the end of
            // an upload comes within the receive time-out.
            const int size = kLoopbackSendBuffer;
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        }
        AutoLock lock(ctx->mutex);
        ctx->connectionSocket = fd;
        return LXTP3_OK;
    }
}

int LXTP3ServerConnect(void *user) {
    auto *ctx = static_cast<T_LXTP3_TRANSPORT_CONTEXT *>(user);
    const int r = LXTP3ServerListenTCP(ctx);
    if (r != LXTP3_OK) return r;
    return LXTP3ServerAcceptTCP(ctx);
}

int LXTP3ServerSend(void *user, const uint8_t *data, uint32_t length, uint32_t timeoutMs) {
    auto *ctx = static_cast<T_LXTP3_TRANSPORT_CONTEXT *>(user);
    const int fd = ctx->connectionSocket;  // only this thread changes it
    if (fd < 0) return systemError(ENOTCONN);
    for (;;) {
        const int ready = waitFor(ctx, fd, POLLOUT, timeoutMs);
        if (ready < 0) return ready;
        if (ready == 0) return systemError(ETIMEDOUT);
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) return int(n);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        return systemError(n == 0 ? EPIPE : errno);
    }
}

int LXTP3ServerReceive(void *user, uint8_t *buffer, uint32_t capacity, uint32_t timeoutMs) {
    auto *ctx = static_cast<T_LXTP3_TRANSPORT_CONTEXT *>(user);
    const int fd = ctx->connectionSocket;
    if (fd < 0) return systemError(ENOTCONN);
    for (;;) {
        const int ready = waitFor(ctx, fd, POLLIN, timeoutMs);
        if (ready <= 0) return ready;
        const ssize_t n = ::recv(fd, buffer, capacity, MSG_DONTWAIT);
        if (n > 0) return int(n);
        // The peer closed: a failure now, not a time-out later.
        if (n == 0) return systemError(ECONNRESET);
        if (errno == EAGAIN || errno == EINTR) {
            if (timeoutMs == 0) return 0;
            continue;
        }
        return systemError(errno);
    }
}

T_LXTP3_TRANSPORT_CONTEXT::~T_LXTP3_TRANSPORT_CONTEXT() {
    LXTP3ServerDisconnect(this);
    for (int &fd : wake) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void LXTP3ServerDisconnect(void *user) {
    auto *ctx = static_cast<T_LXTP3_TRANSPORT_CONTEXT *>(user);
    AutoLock lock(ctx->mutex);
    closeConnection(ctx);
    if (ctx->listenSocket >= 0) ::close(ctx->listenSocket);
    ctx->listenSocket = -1;
}

void LXTP3ServerStatus(void * /*user*/, int *code, char *text, size_t size) {
    std::printf("%s - errorMessage [%s] - messageSize [%d]\n", "LXTP3ServerStatus", text ? text : "",
                int(size));
    if (code) *code = 0;
}

void LXTP3ServerSetActiveOperation(T_LXTP3_TRANSPORT_CONTEXT *ctx, uint64_t operation) {
    ctx->activeOperation = operation;
}

void LXTP3ServerInterrupt(T_LXTP3_TRANSPORT_CONTEXT *ctx, uint64_t operation) {
    AutoLock lock(ctx->mutex);
    ctx->interruptedOperation = operation;
    if (ctx->wake[1] >= 0) [[maybe_unused]] ssize_t n = ::write(ctx->wake[1], "x", 1);
}

}  // namespace ryn::lxtp3

// The host-to-terminal channel half of Com: one TCP connection shared by
// counting users, opened lazily, reopened once when found dead, and one
// request/answer exchange at a time under csSendRcv. Every wait of an
// exchange has a deadline and ends at once when the service stops.
#include "service/log.h"
#include "services/com.h"
#include "services/envelope.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

using namespace ryn::services;

Mutex csSendRcv;
Mutex csCnx;
std::atomic<uint64_t> g_ulLastTickCounter{0};

namespace {

constexpr int kConnectAttempts = 3;
constexpr int kConnectRetryMs = 200;
constexpr size_t kFlushChunk = 512;
constexpr uint32_t kStringExchangeCapacity = 1024;
constexpr int kConnectTimeoutMs = 3000;  // the bridge listens on loopback: at once or never
constexpr size_t kHeaderLen = ryn::wire::envelope::kHeaderLen;

// The root tag of an enveloped request, for the log; 0 when unreadable.
uint32_t requestTag(const unsigned char *request, uint32_t length) {
    ryn::wire::ByteReader in(request, length);
    const unsigned char *skip;
    uint8_t marker = 0;
    uint32_t tag = 0;
    if (!in.readSpan(kHeaderLen + ryn::wire::tlv::kHeaderLen, skip) || !in.readU8(marker) ||
        marker != ryn::wire::tlv::kNode || !in.readLe32(tag))
        return 0;
    return tag;
}

}  // namespace

namespace ryn::services {

int readAnswer(Transport &t, int wakeFd, uint32_t timeoutMs, unsigned char *buffer, uint32_t capacity) {
    if (!buffer || capacity < kHeaderLen) return kExchangeFailed;
    const double deadline = GetTickCount() + double(timeoutMs);
    uint64_t expected = 0;  // whole envelope, known once 4 bytes are in
    uint32_t received = 0;
    bool stalled = false;  // the last receive had nothing to give
    for (;;) {
        const double left = deadline - GetTickCount();
        const int waitMs = left <= 0 ? 0 : left >= double(INT_MAX - 1) ? INT_MAX - 1 : int(left) + 1;
        Wait ready = waitFor(t, POLLIN, wakeFd, waitMs);
        // Readable yet nothing to hand out until the deadline (a TLS record
        // that never completes): that is a time-out too.
        if (ready == Wait::Ready && stalled && GetTickCount() >= deadline) ready = Wait::Timeout;
        stalled = false;
        if (ready == Wait::Woken) return kExchangeInterrupted;
        if (ready == Wait::Error || ready == Wait::Timeout) {
            RYN_LOG(OBJ_COM, LOG_ERROR, "Select failed on reception because of %s",
                    ready == Wait::Error ? "Socket Error" : "Timeout");
            // Half an answer, even one inside a TLS record, leaves the
            // stream out of step.
            if (ready == Wait::Timeout && received == 0 && !t.holdsPartialInput()) return kExchangeNoAnswer;
            return kExchangeBroken;
        }
        // The header first, then exactly the rest: never read into the
        // bytes of whatever the terminal sends next.
        const uint64_t want = expected ? expected - received : kHeaderLen - received;
        const ssize_t n = t.receiveSome(buffer + received, size_t(want));
        if (n == 0) {
            RYN_LOG(OBJ_COM, LOG_ERROR, "ReceiveData: Connection closed");
            return kExchangeBroken;
        }
        if (n < 0) {
            // EAGAIN: readable, but not a whole TLS record yet; the wait
            // above goes on until the deadline.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                stalled = true;
                continue;
            }
            RYN_LOG(OBJ_COM, LOG_ERROR, "recv failed: %d", errno);
            return kExchangeBroken;
        }
        received += uint32_t(n);
        if (!expected && received >= 4) {
            expected = EnvelopeView(buffer, received).totalLength();
            RYN_LOG(OBJ_COM, LOG_DEBUG, "Expected Length: %llu", (unsigned long long)expected);
            if (expected > capacity) {
                RYN_LOG(OBJ_COM, LOG_ERROR, "Answer of %llu bytes exceeds the %u-byte buffer",
                        (unsigned long long)expected, capacity);
                return kExchangeMalformed;
            }
        }
        if (expected && received == expected) {
            RYN_LOG(OBJ_COM, LOG_DEBUG, "Complete message");
            return int(received);
        }
        if (expected)
            RYN_LOG(OBJ_COM, LOG_DEBUG, "Uncomplete message: wait for more data (%llu  left data)",
                    (unsigned long long)(expected - received));
    }
}

}  // namespace ryn::services

void Com::Stop() {
    if (stop.exchange(true)) return;
    RYN_LOG(OBJ_COM, LOG_INFO, "Com: stop, waking every wait on the terminal");
    if (wake_[1] >= 0) {
        const char b = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
    }
    // An operation waiting for a new channel: taken and released so that
    // no waiter is between its check of `stop` and its wait.
    { AutoLock lock(csCnx); }
    channelChanged_.notifyAll();
}

Com::TransportPtr Com::channel() {
    AutoLock lock(csCnx);
    return channel_;
}

void Com::installChannel(int fd, TransportPtr transport) {
    channel_ = std::move(transport);
    socketConnect.store(fd);
    channelChanged_.notifyAll();
}

void Com::dropChannel() {
    if (!channel_) return;
    RYN_LOG(OBJ_COM, LOG_INFO, "Closing socket %d", channel_->fd());
    // A terminal that closed its channel is expected back soon (a restart);
    // one that merely fell silent is not.
    if (options_.ipMode && peerClosed(*channel_)) channelLostAt_ = GetTickCount();
    // An exchange may still hold a reference: wake it; the descriptor is
    // closed when the last reference goes.
    channel_->interrupt();
    channel_.reset();
    socketConnect.store(-1);
    if (openSockets > 0) --openSockets;
    channelChanged_.notifyAll();
}

bool Com::replacementExpected(double now) {
    if (arriving(true) || arriving(false)) return true;
    // The terminal closed its channel, now or a moment ago: a terminal
    // that restarts dials again at once.
    if (channel_ && peerClosed(*channel_)) return true;
    if (channelLostAt_ != 0 && now - channelLostAt_ < options_.replacementWaitMs) return true;
    // Its services connection came back first.
    const TransportPtr services = servicesHeld_.lock();
    return services && servicesPartner_ == 0 && !peerClosed(*services);
}

bool Com::GetConnection(uint32_t *slot) { return takeChannel(slot, options_.ipMode); }

bool Com::takeChannel(uint32_t *slot, bool awaitReplacement) {
    if (!slot) return false;
    *slot = kNoSlot;
    bool ok = false;
    RYN_LOG(OBJ_COM, LOG_DEBUG, "GetConnection: EnterCriticalSection");
    {
        AutoLock lock(csCnx);
        // IP mode: never hand out a channel the terminal has closed while
        // its new one is on the way. The 100 ms steps re-check what sends
        // no notification (the listener's queue, a peer's close).
        const double start = GetTickCount();
        bool waited = false;
        while (awaitReplacement && !stop.load()) {
            const bool live = channel_ && !peerClosed(*channel_);
            if (live && !channelBeingReplaced()) break;
            const double now = GetTickCount();
            if (now - start >= options_.replacementWaitMs || (!live && !replacementExpected(now))) break;
            if (!waited)
                RYN_LOG(OBJ_COM, LOG_INFO, "GetConnection: waiting up to %d ms for the terminal's new channel",
                        options_.replacementWaitMs);
            waited = true;
            channelChanged_.waitFor(csCnx, 100);
        }
        if (waited)
            RYN_LOG(OBJ_COM, LOG_INFO, "GetConnection: %s after %d ms",
                    channel_ && !peerClosed(*channel_) ? "the new channel is in" : "no new channel",
                    int(GetTickCount() - start));
        if (connectionOpen && channel_) {
            *slot = currentConnection;
            ok = true;
        } else {
            connectionOpen = false;
            uint32_t opened;
            if (OpenConnection(&opened)) {
                connectionOpen = true;
                currentConnection = opened;
                *slot = opened;
                ok = true;
            }
        }
        if (ok) connectionUsers.fetch_add(1);
    }
    RYN_LOG(OBJ_COM, LOG_DEBUG, "GetConnection: LeaveCriticalSection");
    return ok;
}

int Com::ReleaseConnectionUserID() {
    AutoLock lock(csCnx);
    if (connectionUsers.load() > 0) connectionUsers.fetch_sub(1);
    return connectionUsers.load();
}

bool Com::OpenConnection(uint32_t *slot) {
    RYN_LOG(OBJ_COM, LOG_INFO, "OpenConnection");
    *slot = kNoSlot;
    if (openSockets != 0) {
        RYN_LOG(OBJ_COM, LOG_ERROR, "Max opened sockets reached");
        return false;
    }
    if (options_.ipMode) {
        // The terminal dials in; nothing to open here.
        if (!channel_) return false;
        *slot = kChannelSlot;
        return true;
    }
    if (channel_ || stop.load()) return false;

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options_.channelPort);
    addr.sin_addr.s_addr = terminalAddress;
    for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
        const int fd = connectTerminal(addr);
        if (fd >= 0) {
            ++openSockets;
            installChannel(fd, std::make_shared<PlainTransport>(fd));
            *slot = kChannelSlot;
            RYN_LOG(OBJ_COM, LOG_INFO,
                    "Connect successfull OpenSockets=%d  SocketId=%u  FreeSocket=%d (socket=0x%x)",
                    openSockets, kChannelSlot, 1 - openSockets, unsigned(fd));
            return true;
        }
        RYN_LOG(OBJ_COM, LOG_ERROR, "Connect to terminal failed, GetLastError = %d", errno);
        if (stop.load() || (attempt < kConnectAttempts && waitStop(kConnectRetryMs))) break;
    }
    return false;
}

int Com::connectTerminal(const sockaddr_in &to) {
    // A socket whose connect failed is not reused: its state is unspecified.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0) return fd;
    int err = errno;
    if (err == EINPROGRESS) {
        // Not blocking: a stop must not wait behind a connect.
        pollfd pfd[2] = {{fd, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
        int r;
        do r = ::poll(pfd, wake_[0] >= 0 ? 2 : 1, kConnectTimeoutMs);
        while (r < 0 && errno == EINTR);
        socklen_t len = sizeof err;
        if (r > 0 && pfd[0].revents && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
            return fd;
        if (r == 0) err = ETIMEDOUT;
        else if (r > 0 && !pfd[0].revents) err = ECANCELED;
    }
    ::close(fd);
    errno = err;
    return -1;
}

bool Com::CloseConnection(uint32_t slot) {
    // Only the channel slot is ours to close here; the services connection
    // belongs to its receive thread's lifecycle.
    if (slot == kChannelSlot) dropChannel();
    return true;
}

bool Com::CloseAllConnection() {
    RYN_LOG(OBJ_COM, LOG_INFO, "CloseAllConnection");
    {
        AutoLock lock(csCnx);
        CloseConnection(kChannelSlot);
        connectionOpen = false;
        channelConnected.store(false);
        // Each session ends with its transport's last reference.
        channelTlsUp_.store(false);
        g_isSSLCom.store(false);
    }
    RYN_LOG(OBJ_COM, LOG_INFO, "CloseAllConnection END");
    return true;
}

void Com::reopenChannel(const TransportPtr &dead) {
    AutoLock lock(csCnx);
    if (channel_ != dead) return;  // already replaced (IP mode: the terminal dialled again)
    CloseConnection(kChannelSlot);
    uint32_t opened;
    if (OpenConnection(&opened)) {
        connectionOpen = true;
        currentConnection = opened;
    } else {
        connectionOpen = false;
    }
}

void Com::FlushData(uint32_t /*slot: the one channel*/) {
    TransportPtr t = channel();
    if (!t) return;
    unsigned char scratch[kFlushChunk];
    size_t discarded = 0;
    for (;;) {
        if (waitReadable(*t, -1, 0) <= 0) break;
        const ssize_t n = t->receiveSome(scratch, sizeof scratch);
        if (n > 0) {
            discarded += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        RYN_LOG(OBJ_COM, LOG_WARNING, "FlushData: Connection closed");
        reopenChannel(t);
        return;
    }
    if (discarded) RYN_LOG(OBJ_COM, LOG_WARNING, "FlushData: %zu stale bytes discarded", discarded);
}

int Com::SendData(uint32_t slot, const unsigned char *data, uint32_t length) {
    return sendRequest(slot, data, length, kSendTimeoutMs);
}

int Com::sendRequest(uint32_t /*slot*/, const unsigned char *data, uint32_t length, int timeoutMs) {
    TransportPtr t = channel();
    if (!t) {
        RYN_LOG(OBJ_COM, LOG_ERROR, "Can't open data connection");
        return -1;
    }
    if (sendAll(*t, data, length, timeoutMs, wake_[0]) == ssize_t(length)) {
        RYN_LOG(OBJ_COM, LOG_DEBUG, "Send data: size=%u", length);
        return int(length);
    }
    RYN_LOG(OBJ_COM, LOG_ERROR, "Can't send data : socket=0x%x, error=%d", unsigned(t->fd()), errno);
    if (stop.load()) return -1;  // a stop, not a dead terminal
    // A request cut short (a terminal that stopped reading) leaves the
    // stream out of step: this connection is done.
    reopenChannel(t);
    t = channel();
    if (!t) return -1;
    if (sendAll(*t, data, length, timeoutMs, wake_[0]) == ssize_t(length)) {
        RYN_LOG(OBJ_COM, LOG_INFO, "send retry succeed");
        return int(length);
    }
    RYN_LOG(OBJ_COM, LOG_ERROR, "Can't send data again : socket=0x%x, error=%d", unsigned(t->fd()), errno);
    if (!stop.load()) reopenChannel(t);
    return -1;
}

int Com::ReceiveData(uint32_t /*slot*/, uint32_t timeoutMs, unsigned char *buffer, uint32_t capacity) {
    if (!buffer || capacity < kHeaderLen) return kExchangeFailed;
    TransportPtr t = channel();
    if (!t) return kExchangeFailed;
    const int r = readAnswer(*t, wake_[0], timeoutMs, buffer, capacity);
    if ((r == kExchangeBroken || r == kExchangeMalformed) && !stop.load()) {
        // The rest of that answer would be taken for the next one's.
        reopenChannel(t);
    }
    return r;
}

int Com::ExchangeMsg(uint32_t slot, uint32_t timeoutMs, const unsigned char *request, uint32_t length,
                     unsigned char *response, uint32_t capacity) {
    AutoLock lock(csSendRcv);
    if (!request || length == 0 || !response || capacity < kHeaderLen || slot != kChannelSlot) {
        RYN_LOG(OBJ_COM, LOG_ERROR, "SEND INVALID PARAMETERS !!!");
        return kExchangeFailed;
    }
    if (stop.load()) {
        RYN_LOG(OBJ_COM, LOG_ERROR, "ExchangeMsg: the service is stopping, request 0x%08X not sent",
                requestTag(request, length));
        return kExchangeInterrupted;
    }
    FlushData(slot);
    // Never longer for the send than the whole exchange may take.
    const int sendTimeout = timeoutMs < uint32_t(kSendTimeoutMs) ? int(timeoutMs) : kSendTimeoutMs;
    if (sendRequest(slot, request, length, sendTimeout) < 0) {
        RYN_LOG(OBJ_COM, LOG_ERROR, "SendData error %d", errno);
        return stop.load() ? kExchangeInterrupted : kExchangeFailed;
    }
    g_ulLastTickCounter.store(uint64_t(GetTickCount()));
    const int r = ReceiveData(slot, timeoutMs, response, capacity);
    if (r == kExchangeInterrupted)
        RYN_LOG(OBJ_COM, LOG_WARNING,
                "ExchangeMsg: stopped while waiting for the answer to request 0x%08X: its outcome at the "
                "terminal is unknown",
                requestTag(request, length));
    return r;
}

int Com::ExchangeMsg(uint32_t slot, uint32_t timeoutMs, const std::string &request, std::string &response) {
    response.clear();
    unsigned char buffer[kStringExchangeCapacity];
    const int r = ExchangeMsg(slot, timeoutMs, reinterpret_cast<const unsigned char *>(request.data()),
                              uint32_t(request.size()), buffer, sizeof buffer);
    if (r > 0) response.assign(reinterpret_cast<const char *>(buffer), size_t(r));
    return r;
}

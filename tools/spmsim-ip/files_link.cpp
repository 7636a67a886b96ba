/*
 * Drives the file transfer connection as a state machine advanced by pump(): idle until dialAt_,
 * then a non-blocking connect in progress, then a StreamPeer serving the store until the session
 * ends, after which a redial is scheduled with backoff. The pending faults are shared by reference
 * with the owner and used up by the connection that comes up next.
 */
#include "tools/spmsim-ip/files_link.h"

#include "tools/spmsim-ip/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace spmsimip {

namespace {
// Matches the initial retryMs_; used again after each ended session.
constexpr uint32_t kFirstRetryMs = 500;
constexpr uint32_t kMaxRetryMs = 2000;
constexpr uint32_t kConnectTimeoutMs = 5000;
}  // namespace

FilesLink::FilesLink(lxtp3sim::Terminal &terminal, lxtp3sim::Faults &pending, uint32_t host, uint16_t port,
                     Sink events, Sink notes)
    : terminal_(terminal), host_(host), port_(port), events_(std::move(events)), notes_(std::move(notes)),
      faults_(pending) {}

FilesLink::~FilesLink() { closeConnection(false); }

// peer_ goes first because it refers to stream_. With reset, a zero SO_LINGER makes the close send
// a reset.
void FilesLink::closeConnection(bool reset) {
    peer_.reset();
    if (stream_ && reset) {
        // A pulled cable: the host sees a reset, not an orderly end.
        const linger hard{1, 0};
        ::setsockopt(stream_->pollFd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    stream_.reset();
    if (connecting_ >= 0) ::close(connecting_);
    connecting_ = -1;
}

// Backoff: successive calls wait 500, 1000, 2000, 2000 ms, as the doubled value is capped at
// kMaxRetryMs.
void FilesLink::retryLater(uint64_t now) {
    dialAt_ = now + retryMs_;
    retryMs_ = std::min(retryMs_ * 2, kMaxRetryMs);
}

void FilesLink::dial(uint64_t now) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // A socket or immediate connect failure is retried after the backoff; EINPROGRESS is the
    // normal non-blocking case and completes in pump().
    if (fd < 0) return retryLater(now);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = host_;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return retryLater(now);
    }
    connecting_ = fd;
    connectDeadline_ = now + kConnectTimeoutMs;
}

void FilesLink::addPoll(std::vector<pollfd> &fds) const {
    if (connecting_ >= 0) fds.push_back({connecting_, POLLOUT, 0});
    if (stream_ && peer_) fds.push_back({stream_->pollFd(), peer_->pollEvents(), 0});
}

// Timed work in priority order: the peer's own timer, the connect deadline, none while waiting for
// an update, then the next dial; a past time gives 0.
int FilesLink::timeout(uint64_t now) const {
    auto until = [now](uint64_t at) { return at > now ? int(std::min<uint64_t>(at - now, 60000)) : 0; };
    if (peer_) return peer_->pollTimeout(now);
    if (connecting_ >= 0) return until(connectDeadline_);
    if (onUpdate_ && !armed_) return -1;
    return until(dialAt_);
}

void FilesLink::pump(uint64_t now) {
    // The main poll's results are not passed in, so a zero-timeout poll checks whether the connect
    // finished; without readiness it waits until the deadline, then counts as ETIMEDOUT.
    if (connecting_ >= 0) {
        pollfd p{connecting_, POLLOUT, 0};
        const bool ready = ::poll(&p, 1, 0) > 0;
        if (!ready && now < connectDeadline_) return;
        int error = ready ? 0 : ETIMEDOUT;
        socklen_t len = sizeof error;
        if (ready) ::getsockopt(connecting_, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) {
            ::close(connecting_);
            connecting_ = -1;
            return retryLater(now);
        }
        const int one = 1;
        ::setsockopt(connecting_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        stream_ = std::make_unique<TcpStream>(connecting_);
        connecting_ = -1;
        peer_ = std::make_unique<lxtp3sim::StreamPeer>(*stream_, terminal_, events_, faults_);
        // The faults belong to this connection; the next one starts without any unless armed
        // again.
        faults_ = {};
        peer_->start(now);
    }
    if (peer_) {
        if (peer_->pump(now)) return;
        notes_("file transfer connection ended: " + peer_->reason());
        // After a session, armed_ clears so on-update mode waits for the next update, and the
        // backoff restarts at 500 ms.
        closeConnection(peer_->dropRequested());
        armed_ = false;
        retryMs_ = kFirstRetryMs;
        return retryLater(now);
    }
    if ((!onUpdate_ || armed_) && now >= dialAt_) dial(now);
}

void FilesLink::updateTo(uint32_t address, uint16_t port) {
    // Ignored unless on update only and idle, so an update during a session does not redirect it.
    if (!onUpdate_ || stream_ || connecting_ >= 0) return;
    if (address != 0) host_ = address;  // a named server: the host we know
    port_ = port;
    armed_ = true;
    // A dialAt_ of 0 makes the next pump() dial at once.
    dialAt_ = 0;
    retryMs_ = kFirstRetryMs;
}

// With a live peer the fault is handed to it, otherwise it waits in the shared pending faults.
bool FilesLink::command(const std::string &args, std::string *error) {
    return lxtp3sim::armFault(args, peer_.get(), faults_, error);
}

}  // namespace spmsimip

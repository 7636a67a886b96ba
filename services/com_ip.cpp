// The IP half of Com: the channel server that accepts an IP terminal's
// channel connection, its echo keep-alive, and the answer to the terminal's
// own echo.
#include "service/log.h"
#include "service/service_thread.h"
#include "services/com.h"
#include "services/envelope.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

using namespace ryn::services;

std::atomic<bool> g_isSSLCom{false};
char g_CurrentAddrPC[16] = "";

namespace {

constexpr uint32_t kEchoRequest = 0x60010040;
constexpr uint32_t kEchoAnswer = 0x61010040;
constexpr uint32_t kTerminalEchoAnswer = 0x61020040;
constexpr uint32_t kEchoTimeoutMs = 1000;
constexpr uint32_t kEchoAnswerCapacity = 256;
constexpr int kAcceptPollMs = 100;

// The envelope of a tree that is a single root with `tag`.
std::string echoEnvelope(uint32_t tag) {
    sTLV_TREE_NODE *root = TlvTree_New(tag);
    if (!root) {
        RYN_LOG(OBJ_COM, LOG_ERROR, "TLVTree_EncodeEchoRequest : Error in encode tag %d", int(tag));
        return {};
    }
    std::string out = serializeTlv(root);
    TlvTree_Release(root);
    return out;
}

}  // namespace

Com::TransportPtr Com::secureAccepted(int fd, const char *what) {
    if (!options_.tls) {
        g_isSSLCom.store(false);
        return std::make_shared<PlainTransport>(fd);
    }
    TransportPtr t = options_.secure ? options_.secure(fd, wake_[0]) : nullptr;
    if (!t) {
        g_isSSLCom.store(false);
        ::close(fd);
        RYN_LOG(OBJ_COM, LOG_ERROR, "SSL_accept() error use no ssl connection");
        return nullptr;
    }
    RYN_LOG(OBJ_COM, LOG_INFO, "SSL_accept() ok use ssl connection (%s)", what);
    return t;
}

bool Com::openIpListener(int &fd) {
    for (int attempt = 0; attempt < 3 && !stop.load(); ++attempt) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) break;
        RYN_LOG(OBJ_COM, LOG_ERROR, "IpComServer: Retry open socket");
        waitStop(1000);
    }
    if (fd < 0) {
        RYN_LOG(OBJ_COM, LOG_ERROR, "IpComServer:  SOCKET ERROR");
        waitStop(10);
        return false;
    }
    RYN_LOG(OBJ_COM, LOG_INFO, "IpComServer: Socket opened socketIpListen %d", fd);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options_.channelPort);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);  // the terminal comes from the LAN
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
        RYN_LOG(OBJ_COM, LOG_ERROR, "IpComServer: bind/listen error %d", errno);
        ::close(fd);
        fd = -1;
        waitStop(1000);
        return false;
    }
    socketIpListen.store(fd);  // before the port, as for the services listener
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len) == 0) ipBoundPort_.store(ntohs(bound.sin_port));
    return true;
}

void *Com::IpComServer(void *self) {
    auto *com = static_cast<Com *>(self);
    ryn::ServiceThreadScope scope;
    RYN_LOG(OBJ_COM, LOG_INFO, "IpComServer: Start");
    while (!com->stop.load()) {
        int fd = -1;
        if (!com->openIpListener(fd)) continue;
        com->serveIpListening(fd);
        RYN_LOG(OBJ_COM, LOG_INFO, "IpComServer: Exit accept loop");
        const int open = com->socketIpListen.exchange(-1);
        if (open >= 0) {
            RYN_LOG(OBJ_COM, LOG_INFO, "IpComServer: socketIpListen %d", open);
            ::close(open);
        }
    }
    com->retireEcho();
    RYN_LOG(OBJ_COM, LOG_INFO, "IpComServer: Exit");
    return nullptr;
}

void Com::serveIpListening(int listenFd) {
    while (!stop.load()) {
        pollfd pfd[2] = {{listenFd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int r = ::poll(pfd, wake_[0] >= 0 ? 2 : 1, kAcceptPollMs);
        if (stop.load()) return;
        if (r <= 0 || !(pfd[0].revents & POLLIN)) continue;
        acceptChannel(listenFd);
    }
}

namespace {

std::string dotted(uint32_t address) {
    char text[INET_ADDRSTRLEN] = "?";
    in_addr a{};
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

}  // namespace

bool Com::admitPeer(const sockaddr_in &from, const char *what) {
    const uint32_t peer = from.sin_addr.s_addr;
    if (options_.terminalPeer != 0 && peer != options_.terminalPeer) {
        RYN_LOG(OBJ_COM, LOG_WARNING, "%s: refused a connection from %s: not the activated terminal %s", what,
                dotted(peer).c_str(), dotted(options_.terminalPeer).c_str());
        return false;
    }
    // Whoever holds a live connection keeps both ports: a newer connection
    // from the same host replaces its own (a terminal that restarted), one
    // from another host retires nothing.
    uint32_t holder = 0;
    {
        AutoLock lock(csCnx);
        if (channel_ && channelPeer_ != peer && !peerClosed(*channel_)) holder = channelPeer_;
    }
    if (holder == 0) {
        AutoLock lock(servicesLock_);
        if (services_ && servicesConnected.load() && servicesPeer_ != peer && !peerClosed(*services_))
            holder = servicesPeer_;
    }
    if (holder != 0) {
        RYN_LOG(OBJ_COM, LOG_WARNING, "%s: refused a connection from %s: the terminal at %s is connected", what,
                dotted(peer).c_str(), dotted(holder).c_str());
        return false;
    }
    return true;
}

void Com::retireChannel() {
    echoGeneration_.fetch_add(1);
    dropChannel();
    channelConnected.store(false);
    connectionOpen = false;
    channelTlsUp_.store(false);
    channelPartner_ = 0;
}

bool Com::arriving(bool channel) const {
    if ((channel ? channelArriving_ : servicesArriving_).load()) return true;
    const int listenFd = (channel ? socketIpListen : socketListen).load();
    pollfd pending{listenFd, POLLIN, 0};
    return listenFd >= 0 && ::poll(&pending, 1, 0) > 0 && (pending.revents & POLLIN);
}

bool Com::channelBeingReplaced() const { return arriving(true) || (channelPartner_ != 0 && arriving(false)); }

void Com::pairServices(const TransportPtr &services) {
    AutoLock lock(csCnx);
    const uint64_t seq = ++acceptSeq_;
    uint64_t partner = 0;
    if (channel_ && channelPartner_ == 0 && !peerClosed(*channel_)) {
        channelPartner_ = seq;
        partner = channelSeq_;
    } else if (channel_) {
        // The channel of the terminal's previous pair, or one it closed: the
        // terminal started over and dials its new channel next.
        RYN_LOG(OBJ_COM, LOG_INFO, "ServicesServer: the terminal started over, closing its previous channel %d",
                channel_->fd());
        retireChannel();
    }
    servicesHeld_ = services;
    servicesSeq_ = seq;
    servicesPartner_ = partner;
    channelChanged_.notifyAll();  // an operation waiting to see how this ends
}

void Com::acceptChannel(int listenFd) {
    // Operations wait for this channel rather than take the old one.
    ArrivalMark arrival(channelArriving_);
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr *>(&from), &fromLen, SOCK_CLOEXEC);
    RYN_LOG(OBJ_COM, LOG_INFO, "IpComServer: accept... %d", fd);
    if (fd < 0) {
        RYN_LOG(OBJ_COM, LOG_ERROR, "IpComServer: accept error %d", errno);
        waitStop(100);
        return;
    }
    // Before any handshake: a stranger gets nothing, not even our time.
    if (!admitPeer(from, "IpComServer")) {
        ::close(fd);
        return;
    }
    TransportPtr t = secureAccepted(fd, "channel");
    if (!t) return;

    // The terminal dialled again: its old channel is dead. Close it first,
    // which wakes an exchange still waiting on it (a payment may wait for
    // minutes) and, behind that exchange, the old echo task; then join that
    // task before the new channel is stored: it must never act on a
    // connection that is not its own.
    {
        AutoLock lock(csCnx);
        retireChannel();
    }
    retireEcho();
    sockaddr_in local{};
    socklen_t len = sizeof local;
    uint64_t seq;
    uint32_t generation;
    {
        AutoLock lock(csCnx);
        seq = ++acceptSeq_;
        const TransportPtr services = servicesHeld_.lock();
        if (services && servicesPartner_ == 0 && !peerClosed(*services)) {
            servicesPartner_ = seq;
            channelPartner_ = servicesSeq_;
        } else if (services && !peerClosed(*services)) {
            // The services connection of the terminal's previous pair: it
            // dials its new one next.
            RYN_LOG(OBJ_COM, LOG_INFO, "IpComServer: the terminal started over, closing its previous services "
                                       "connection %d", services->fd());
            services->interrupt();
        }
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) == 0)
            inet_ntop(AF_INET, &local.sin_addr, g_CurrentAddrPC, sizeof g_CurrentAddrPC);
        channelSeq_ = seq;
        installChannel(fd, t);
        channelPeer_ = from.sin_addr.s_addr;
        channelConnected.store(true);
        connectionOpen = true;
        currentConnection = kChannelSlot;
        channelTlsUp_.store(options_.tls);
        if (options_.tls && servicesTlsUp_.load()) g_isSSLCom.store(true);
        generation = echoGeneration_.load();
    }
    RYN_LOG(OBJ_COM, LOG_INFO, "IpComServer: connected %d (terminal %s)", fd, dotted(from.sin_addr.s_addr).c_str());
    auto *args = new EchoArgs{this, t, generation, seq};
    if (CreateThread(&hEchoThread_, &hEchoThreadAttr_, &Com::EchoThread, args) == 0) {
        hasEchoThread_ = true;
    } else {
        delete args;
        RYN_LOG(OBJ_COM, LOG_ERROR, "IpComServer: cannot start EchoThread");
    }
}

void Com::retireEcho() {
    if (!hasEchoThread_) return;
    echoGeneration_.fetch_add(1);
    RYN_LOG(OBJ_COM, LOG_INFO, "Wait hEchoThread...");
    pthread_join(hEchoThread_, nullptr);
    pthread_attr_destroy(&hEchoThreadAttr_);
    hasEchoThread_ = false;
}

void *Com::EchoThread(void *arg) {
    std::unique_ptr<EchoArgs> args(static_cast<EchoArgs *>(arg));
    ryn::ServiceThreadScope scope;
    args->com->echoLoop(args->channel, args->generation, args->seq);
    return nullptr;
}

void Com::echoLoop(const TransportPtr &mine, uint32_t generation, uint64_t seq) {
    RYN_LOG(OBJ_COM, LOG_INFO, "EchoTask: Start");
    g_ulLastTickCounter.store(uint64_t(GetTickCount()));
    const std::string request = echoEnvelope(kEchoRequest);
    uint32_t idleLimit = options_.echoIdleMs;
    int failures = 0;
    bool dead = false;
    auto current = [&] { return !stop.load() && echoGeneration_.load() == generation; };
    while (current() && !request.empty()) {
        if (waitStop(int(options_.echoPeriodMs)) || !current()) break;
        if (channel() != mine) {
            dead = true;  // closed under us (a broken exchange drops it)
            break;
        }
        // Closed by the terminal: drop it now rather than at the next
        // echo, unless an exchange is using it (it finds the end itself,
        // after the answer the terminal may have sent before closing).
        if (peerClosed(*mine) && csSendRcv.try_lock()) {
            csSendRcv.unlock();
            RYN_LOG(OBJ_COM, LOG_INFO, "EchoTask: the terminal closed the channel");
            dead = true;
            break;
        }
        const uint64_t now = uint64_t(GetTickCount());
        if (now - g_ulLastTickCounter.load() <= idleLimit) continue;
        uint32_t slot;
        if (!takeChannel(&slot, false)) {
            dead = true;
            break;
        }
        unsigned char answer[kEchoAnswerCapacity];
        const int n = ExchangeMsg(slot, kEchoTimeoutMs, reinterpret_cast<const unsigned char *>(request.data()),
                                  uint32_t(request.size()), answer, sizeof answer);
        ReleaseConnectionUserID();
        sTLV_TREE_NODE *tree = nullptr;
        const bool ok = n > 0 && TLVTree_DecodeServiceMsg(answer, size_t(n), &tree) == DecodeStatus::Ok &&
                        TlvTree_GetTag(tree) == kEchoAnswer;
        TlvTree_Release(tree);
        if (ok) {
            RYN_LOG(OBJ_COM, LOG_DEBUG, "EchoTask: OK");
            idleLimit = options_.echoIdleMs;
            failures = 0;
            continue;
        }
        ++failures;
        RYN_LOG(OBJ_COM, LOG_WARNING, "EchoTask: error=%d", n);
        if (failures > options_.echoMaxFailures) {
            dead = true;
            break;
        }
        idleLimit = options_.echoRetryMs;
    }
    if (dead) {
        // Our channel is gone or silent: close it (only if it is still ours)
        // and the services connection paired with it, so discovery starts
        // over. A services connection of the terminal's next pair stays.
        AutoLock lock(csCnx);
        if (echoGeneration_.load() == generation) {
            channelConnected.store(false);
            RYN_LOG(OBJ_COM, LOG_INFO, "EchoTask: close connection ");
            if (channel_ == mine) {
                RYN_LOG(OBJ_COM, LOG_INFO, "Close asocket = %d", mine->fd());
                dropChannel();
            }
            connectionOpen = false;
            channelTlsUp_.store(false);
            g_isSSLCom.store(false);
            const TransportPtr services = servicesHeld_.lock();
            if (services && servicesPartner_ == seq) services->interrupt();
        }
    }
    RYN_LOG(OBJ_COM, LOG_INFO, "EchoTask: Exit");
}

int Com::treatEchoRuvaloRequest(ServiceConnection &connection, const unsigned char *, uint32_t) {
    const std::string answer = echoEnvelope(kTerminalEchoAnswer);
    const int written = answer.empty() ? -1 : int(sendAll(connection, answer.data(), answer.size()));
    RYN_LOG(OBJ_COM, LOG_INFO, "treatEchoRuvaloRequest response = %d", written);
    return written;
}

// The SOCKS 5 servers on link port 1080: one thread per entry (2..6), each
// serving one terminal connection at a time: greeting, CONNECT request,
// outbound connection (proxy.cpp), then the two copy loops. A failed step
// keeps the terminal connection and waits for a new greeting on it.
//
// Each thread owns its entry's connection event and an 8192-byte request
// buffer, reused for the reply. The saved resolution (placeholder address)
// is shared with the services thread through ResolutionStore.
#include "bridge/proxy.h"
#include "bridge/socks_dialogue.h"
#include "bridge/socks_wire.h"
#include "link/rynsock.h"
#include "service/log.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

namespace socks = ryn::socks;
using ryn::bridge::AddrInfoList;


constexpr int kGreetingIdlePolls = 1000;  // 10 s of silence
constexpr int kCompletionIdlePolls = 100;
constexpr int kSendIdleTries = 100;
// A terminal connection must have completed its request this soon after it
// was accepted, or it is closed: a silent client would otherwise hold one
// of the five entries for ever.
constexpr int64_t kRequestDeadlineMs = 10000;
constexpr int kIdlePollMs = 10;

bool sendToTerminal(tagCTX_FSM *ctx, const uint8_t *data, size_t length) {
    return NetWriteIpBlock(ctx, data, static_cast<int>(length), kSendIdleTries) == static_cast<int>(length);
}

// Reads at least `minimum` bytes into buf (at most `size`); the count read,
// 0 when none counted (idle, stop), traced like every read of the dialogue.
size_t readFromTerminal(tagCTX_FSM *ctx, uint8_t *buf, size_t size, size_t minimum, int idlePolls) {
    int n = NetReadIpBlock(ctx, buf, static_cast<int>(size), static_cast<int>(minimum), idlePolls);
    CtxTracef(ctx, "Rx data from terminal (len=%d)", n);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// Connects to an IPv4 destination, through the saved list when it is the
// placeholder address of an IPv6-only name. Host socket or -1.
int connectIpv4(tagCTX_FSM *ctx, const socks::Destination &d, uint8_t *buf) {
    uint32_t addr;
    std::memcpy(&addr, d.ipv4, 4);
    AddrInfoList saved;
    if (ryn::bridge::resolutionStore().takeForPlaceholder(addr, &saved)) {
        if (!saved) {
            CtxTrace(ctx, "No host to check");
            buf[socks::request::REP] = socks::kRepGeneralFailure;
            sendToTerminal(ctx, buf, socks::request::kIpv4Length);
            return -1;
        }
        return proxy_host_connection(ctx, saved.get(), d.port, buf, socks::request::kIpv4Length);
    }
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = addr;
    addrinfo one{};
    one.ai_family = AF_INET;
    one.ai_socktype = SOCK_STREAM;
    one.ai_protocol = IPPROTO_TCP;
    one.ai_addrlen = sizeof in;
    one.ai_addr = reinterpret_cast<sockaddr *>(&in);
    return proxy_host_connection(ctx, &one, d.port, buf, socks::request::kIpv4Length);
}

int connectName(tagCTX_FSM *ctx, const socks::Destination &d, uint8_t *buf, size_t requestLength) {
    char port[8];
    snprintf(port, sizeof port, "%u", d.port);
    CtxTracef(ctx, "Obtaining IP address for hostname=%s port=%s", d.name.c_str(), port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(d.name.c_str(), port, &hints, &found);
    if (rc != 0) {
        CtxTracef(ctx, "getaddrinfo error: %s\n", gai_strerror(rc));
        buf[socks::request::REP] = socks::kRepGeneralFailure;
        sendToTerminal(ctx, buf, requestLength);
        return -1;
    }
    AddrInfoList list(found);
    return proxy_host_connection(ctx, list.get(), d.port, buf, static_cast<int>(requestLength));
}

// The dialogue's port over a connection context; every read ends by the
// connection's request deadline.
class ContextPort final : public socks::DialoguePort {
public:
    ContextPort(tagCTX_FSM *ctx, int64_t deadline) : ctx_(ctx), deadline_(deadline) {}
    size_t read(uint8_t *buf, size_t size, size_t minimum, bool completing) override {
        const int64_t left = deadline_ - ryn::bridge::monotonicMs();
        if (left <= 0) return 0;
        int polls = completing ? kCompletionIdlePolls : kGreetingIdlePolls;
        polls = static_cast<int>(std::min<int64_t>(polls, (left + kIdlePollMs - 1) / kIdlePollMs));
        return readFromTerminal(ctx_, buf, size, minimum, polls);
    }
    bool send(const uint8_t *data, size_t length) override { return sendToTerminal(ctx_, data, length); }
    void trace(const char *text) override { CtxTrace(ctx_, text); }
    int connect(const socks::Destination &d, uint8_t *buf, size_t requestLength) override {
        return d.atyp == socks::kAtypIpv4 ? connectIpv4(ctx_, d, buf) : connectName(ctx_, d, buf, requestLength);
    }

private:
    tagCTX_FSM *ctx_;
    int64_t deadline_;
};

bool terminalEnded(tagCTX_FSM *ctx) {
    AutoLock lock(ctx->lock);
    return NetPeerEnded(ctx) == 1;
}

// Dialogues on a connected terminal (greeting, request, connect) until one
// reaches a host, then the relay. A failed dialogue keeps the connection
// for a new greeting, but only until the request deadline: then, or when
// the terminal ended its stream, the connection is closed.
void serveTerminal(tagCTX_FSM *ctx, uint8_t *buf, size_t bufSize) {
    CtxTrace(ctx, "Connection from terminal succeeded");
    const int64_t deadline = ryn::bridge::monotonicMs() + kRequestDeadlineMs;
    ContextPort port(ctx, deadline);
    while (GlobalExit.load() == 0 && ctx->state.load() == TCP_CONNECTED) {
        const int hostSocket = socks::serveDialogue(port, buf, bufSize);
        if (hostSocket >= 0) {
            ryn::bridge::relayAndClose(ctx, hostSocket);
            return;
        }
        if (terminalEnded(ctx)) {
            CtxTrace(ctx, "Terminal ended the connection without a request");
            break;
        }
        if (ryn::bridge::monotonicMs() >= deadline) {
            CtxTrace(ctx, "No complete request within 10 s: connection closed");
            break;
        }
    }
    closeSockets(-1, ctx);
}

}  // namespace

void *SocksServer(void *entry) {
    ryn::bridge::ThreadWaiter waiter;
    auto *ctx = static_cast<tagCTX_FSM *>(entry);
    CtxTrace(ctx, "Start thread");
    {
        ryn::bridge::CtxWait wait(ctx, kWakeState);
        std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kBridgeBufferSize]);
        while (buf && GlobalExit.load() == 0) {
            wait.until([&] { return GlobalExit.load() != 0 || ctx->state.load() == TCP_CONNECTED; });
            if (GlobalExit.load() != 0) break;
            serveTerminal(ctx, buf.get(), kBridgeBufferSize);
        }
    }
    CtxTrace(ctx, "Stop thread");
    return nullptr;
}

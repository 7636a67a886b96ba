/*
 * Carries UDP datagrams between the embedded stack and one owner thread. open picks a port, claims
 * a socket record, enters it in a fixed registry and opens it with onDatagram as callback. A tick
 * calls onDatagram, which finds the socket's exchange under the registry lock and queues a copy in
 * its inbox. The owner takes from the inbox and calls wait, which ticks and sleeps briefly.
 */
#include "macos/udp_exchange.h"

#include "stack/inet_wire.h"
#include "stack/udp.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <random>

namespace ryn::macos {

namespace {

// Which exchange each open socket feeds. The lock is never destroyed: a
// tick may still deliver while the process exits.
constinit ImmortalMutex g_registryMu;
// Eight slots, so at most eight exchanges are open at once; a null socket marks a free slot.
std::array<std::pair<sock_type *, UdpExchange *>, 8> g_registry RYN_GUARDED_BY(g_registryMu.m){};

bool enlist(sock_type *s, UdpExchange *x) {
    AutoLock g(g_registryMu.m);
    for (auto &e : g_registry) {
        if (!e.first) {
            e = {s, x};
            return true;
        }
    }
    // A full registry makes open fail.
    return false;
}

void delist(sock_type *s) {
    AutoLock g(g_registryMu.m);
    for (auto &e : g_registry)
        if (e.first == s) e = {nullptr, nullptr};
}

constexpr uint16_t kFirstDynamicPort = 49152;
// Poll slice of `wait`: short enough for a caller that is the stack's only
// ticker, long enough not to spin.
constexpr uint32_t kWaitSliceMs = 5;

}  // namespace

uint32_t unpredictable(uint32_t lo, uint32_t hi) {
    if (lo > hi) std::swap(lo, hi);
    // Example: lo 49152 and hi 65535 give span 16384.
    const uint64_t span = uint64_t{hi} - lo + 1;
    for (;;) {
        uint32_t v;
        // When getentropy fails, std::random_device supplies the draw.
        if (getentropy(&v, sizeof v) != 0) v = std::random_device{}();
        // Rejection keeps the draw uniform.
        const uint64_t limit = (uint64_t{1} << 32) - ((uint64_t{1} << 32) % span);
        if (v < limit) return lo + static_cast<uint32_t>(v % span);
    }
}

bool UdpExchange::open(uint16_t localPort, uint32_t peer, uint16_t peerPort) {
    close();
    ryn::inet::NetStack *st = ryn::inet::theStack();
    if (!st) return false;
    uint16_t port = localPort;
    // Up to 64 random draws for a free port; if all are taken, port stays 0 and open fails.
    for (int i = 0; port == 0 && i < 64; ++i) {
        const auto cand = static_cast<uint16_t>(unpredictable(kFirstDynamicPort, 65535));
        if (!st->udp().portInUse(cand)) port = cand;
    }
    if (port == 0) return false;
    sock_type *s = sock_find_free();
    if (!s) return false;
    // The socket is enlisted before udp_open, so a datagram arriving at once already finds its
    // exchange.
    if (!enlist(s, this)) {
        sock_close(s);
        return false;
    }
    if (!udp_open(s, port, peer, peerPort, &UdpExchange::onDatagram)) {
        delist(s);
        sock_close(s);
        return false;
    }
    s_ = s;
    peer_ = peer;
    localPort_ = port;
    AutoLock l(mu_);
    inbox_.clear();
    return true;
}

void UdpExchange::close() {
    if (!s_) return;
    delist(s_);
    sock_close(s_);
    s_ = nullptr;
    peer_ = 0;
    localPort_ = 0;
    AutoLock l(mu_);
    inbox_.clear();
}

bool UdpExchange::send(const uint8_t *data, size_t len) {
    if (!s_ || gone() || len > 0xFFFF) return false;
    return udp_write(s_, data, static_cast<int>(len)) == static_cast<int>(len);
}

std::optional<Datagram> UdpExchange::take() {
    AutoLock l(mu_);
    if (inbox_.empty()) return std::nullopt;
    Datagram d = std::move(inbox_.front());
    inbox_.pop_front();
    return d;
}

void UdpExchange::wait(uint32_t maxWaitMs) {
    // Ticking here keeps the stack moving when the caller is its only ticker; each call waits at
    // most kWaitSliceMs, so callers loop until their own deadline.
    if (s_) tcp_tick(s_);
    AutoLock l(mu_);
    arrived_.waitFor(mu_, int(std::min(maxWaitMs, kWaitSliceMs)), [this] {
        mu_.assertHeld();  // the predicate runs under the wait's lock
        return !inbox_.empty();
    });
}

// A socket whose protocol no longer reads as UDP was closed by the stack.
bool UdpExchange::gone() const { return s_ && s_->ip_type.load() != ryn::inet::ip::kProtoUdp; }

int32_t UdpExchange::error() const {
    if (!s_) return 0;
    AutoLock l(s_->lock);
    return s_->error;
}

// Runs on the ticking thread. The registry lock is held across deliver, so close cannot delist and
// drop the exchange in mid-delivery.
int UdpExchange::onDatagram(sock_type *s, const uint8_t *data, int len, const uint8_t *pseudo, const uint8_t *udp) {
    AutoLock g(g_registryMu.m);
    for (auto &e : g_registry) {
        if (e.first != s) continue;
        Datagram d;
        d.source = ryn::inet::get32(pseudo);
        d.sourcePort = ryn::inet::get16(udp + ryn::inet::udp::kSrcPort);
        if (len > 0) d.data.assign(data, data + len);
        e.second->deliver(std::move(d));
        break;
    }
    return 0;
}

void UdpExchange::deliver(Datagram d) {
    {
        AutoLock l(mu_);
        // A full inbox drops the new datagram and keeps the sixteen older ones.
        if (inbox_.size() >= kInboxLimit) return;
        inbox_.push_back(std::move(d));
    }
    // Notified after the lock is released, so the woken waiter does not block on it at once.
    arrived_.notifyOne();
}

}  // namespace ryn::macos

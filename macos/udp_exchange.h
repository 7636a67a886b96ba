// One UDP socket of the embedded stack (stack/socket.h) with an inbox: each
// datagram that reaches the socket is queued with its sender, so two
// answers arriving in one tick are both seen (the socket itself holds only
// the last one). The DHCP client and the resolver talk through it.
//
// Threads: the owner opens, sends, takes and closes from one thread; the
// stack's tick delivers into the inbox from whichever thread ticks (the
// owner's own `wait`, or the network thread). The registry that routes a
// socket's datagrams to its inbox is locked, and an exchange leaves it
// before its socket is given back, so no delivery reaches a closed one.
#pragma once

#include "service/primitives.h"
#include "stack/socket.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace ryn::macos {

struct Datagram {
    uint32_t source = 0;  // host order
    uint16_t sourcePort = 0;
    std::vector<uint8_t> data;
};

class UdpExchange {
public:
    // Datagrams held beyond this are dropped (a flood cannot grow memory).
    static constexpr size_t kInboxLimit = 16;

    UdpExchange() = default;
    ~UdpExchange() { close(); }
    UdpExchange(const UdpExchange &) = delete;
    UdpExchange &operator=(const UdpExchange &) = delete;

    // A socket from localPort (0: a random port above 49151) to
    // peer:peerPort. False when the stack is not running, no record is
    // free or no port. Closes a socket held before.
    bool open(uint16_t localPort, uint32_t peer, uint16_t peerPort) RYN_EXCLUDES(mu_);
    void close() RYN_EXCLUDES(mu_);
    bool isOpen() const { return s_ != nullptr; }
    uint32_t peer() const { return peer_; }
    uint16_t localPort() const { return localPort_; }

    // One datagram; false when the socket is closed or gone.
    bool send(const uint8_t *data, size_t len);
    // The oldest datagram received, if any; never waits.
    std::optional<Datagram> take() RYN_EXCLUDES(mu_);
    // Ticks the stack once, then waits until a datagram is queued or
    // maxWaitMs passed (at most a few milliseconds per call, so that a
    // caller who is the only one ticking keeps the stack moving).
    void wait(uint32_t maxWaitMs) RYN_EXCLUDES(mu_);
    // The socket was closed under us (an ICMP notice, the stack stopped):
    // nothing more will arrive. Its error code tells why.
    bool gone() const;
    int32_t error() const;

private:
    static int onDatagram(sock_type *s, const uint8_t *data, int len, const uint8_t *pseudo, const uint8_t *udp);
    void deliver(Datagram d) RYN_EXCLUDES(mu_);

    sock_type *s_ = nullptr;
    uint32_t peer_ = 0;
    uint16_t localPort_ = 0;
    // The inbox is shared with whichever thread ticks the stack.
    mutable Mutex mu_;
    CondVar arrived_;  // a datagram was queued
    std::deque<Datagram> inbox_ RYN_GUARDED_BY(mu_);
};

}  // namespace ryn::macos

namespace ryn::macos {
// Uniform in [lo, hi] from the kernel's entropy: query identifiers,
// transaction identifiers and source ports an outsider must not guess.
uint32_t unpredictable(uint32_t lo, uint32_t hi);
}  // namespace ryn::macos

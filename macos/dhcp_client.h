// The DHCP client's exchanges as a state machine on explicit time: the
// discovery (DISCOVER, OFFER, REQUEST, ACK or NAK, up to three attempts),
// then renewal at T1 (to the server), rebinding at T2 (broadcast) and the
// end of the lease. Messages leave and settings reach the stack through
// DhcpIo; received datagrams are pushed in with `receive`, and `poll`
// moves the timers. Times are 64-bit milliseconds, so leases of any length
// (up to the infinite lease, which never renews) cannot wrap.
//
// The stack's address is set only on an ACK: an offer alone changes
// nothing. Not thread-safe: its owner serialises every call.
#pragma once

#include "macos/dhcp_wire.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ryn::macos {

// What a lease gives the stack (addresses host order, times in seconds).
struct DhcpLease {
    uint32_t address = 0, server = 0, mask = 0, router = 0, dns = 0;
    uint32_t lease = 0, t1 = 0, t2 = 0;
    std::optional<uint8_t> ttl;
    std::optional<uint16_t> mtu;
    std::optional<uint32_t> arpTimeout, keepalive;
    std::string hostName, domainName;
};

// Lease, T1 and T2 of a reply with the defaults applied: lease 3600 s when
// none; T1 = lease / 2 and T2 = lease * 7 / 8 when not given (an infinite
// lease has infinite T1 and T2); T1 <= T2 <= lease.
struct LeaseTimes {
    uint32_t lease = 0, t1 = 0, t2 = 0;
};
LeaseTimes leaseTimes(const dhcp::Reply &reply);

struct DhcpTimings {
    uint32_t offerWaitMs = 4000;
    uint32_t requestDelayMinMs = 1000, requestDelayMaxMs = 2000;
    uint32_t ackWaitMs = 10000;
    uint32_t renewWaitMs = 4000;
    int attempts = 3;
};

class DhcpIo {
public:
    virtual ~DhcpIo() = default;
    // One message to the server port of dst (0xFFFFFFFF: broadcast).
    virtual void send(uint32_t dst, const uint8_t *msg, size_t len) = 0;
    // No answer is awaited until the next send.
    virtual void idle() = 0;
    virtual void configure(const DhcpLease &lease) = 0;
    // The address is no longer ours (NAK, lease over, release).
    virtual void unconfigure() = 0;
    // Uniform in [lo, hi].
    virtual uint32_t random(uint32_t lo, uint32_t hi) = 0;
};

class DhcpClient {
public:
    enum class State { Idle, Selecting, Requesting, Bound, Renewing, Rebinding, Failed };
    static constexpr uint32_t kBroadcast = 0xFFFFFFFFu;

    explicit DhcpClient(DhcpIo &io, DhcpTimings timings = {}) : io_(io), timings_(timings) {}

    void setIdentity(const dhcp::ClientIdentity &who) { who_ = who; }
    void setHostName(std::string name) { hostName_ = std::move(name); }
    void setTimings(const DhcpTimings &t) { timings_ = t; }

    // A discovery from scratch (a lease held is forgotten first).
    void start(uint64_t now);
    void receive(const uint8_t *msg, size_t len, uint64_t now);
    void poll(uint64_t now);
    // Gives a held lease back to its server; every state is cleared.
    void release(uint64_t now);

    State state() const { return state_; }
    // An exchange in progress that `poll` must drive.
    bool exchanging() const;
    bool bound() const { return state_ == State::Bound || state_ == State::Renewing || state_ == State::Rebinding; }
    const DhcpLease &lease() const { return lease_; }
    // When renewal, rebinding and the lease's end fall (0: never).
    uint64_t renewAt() const { return renewAt_; }
    uint64_t rebindAt() const { return rebindAt_; }
    uint64_t expireAt() const { return expireAt_; }

private:
    void beginAttempt(uint64_t now);
    void nextAttempt(uint64_t now);
    void sendRequest(uint64_t now, uint32_t dst, bool selecting);
    void bind(const dhcp::Reply &ack, uint64_t now);
    void beginRenewal(uint64_t now, bool rebinding);
    void clear();
    dhcp::RequestFields fields(uint64_t now) const;

    DhcpIo &io_;
    DhcpTimings timings_;
    dhcp::ClientIdentity who_;
    std::string hostName_;
    State state_ = State::Idle;
    int attempt_ = 0;
    uint32_t xid_ = 0;
    uint64_t exchangeStart_ = 0;
    uint64_t deadline_ = 0;    // the wait in progress ends
    uint64_t requestAt_ = 0;   // Requesting: when the REQUEST goes out (0: sent)
    std::optional<dhcp::Reply> offer_;
    uint32_t gateway_ = 0;          // giaddr of the last reply
    uint32_t suggestedLease_ = 0;
    DhcpLease lease_;
    uint64_t renewAt_ = 0, rebindAt_ = 0, expireAt_ = 0;
    bool renewTried_ = false, rebindTried_ = false;
};

}  // namespace ryn::macos

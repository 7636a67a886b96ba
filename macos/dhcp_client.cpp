/*
 * Runs a DHCP client through discovery, binding, renewal, rebinding and expiry, driven only by
 * receive and poll with millisecond times. start clears everything and broadcasts a DISCOVER;
 * receive keeps the first usable OFFER and schedules the REQUEST after a random delay, which poll
 * sends. An ACK reaches bind, which fills gaps from the offer, computes the timers and configures
 * the stack through DhcpIo. Each discovery attempt and each renewal draws a new xid_, and replies
 * with any other xid are ignored.
 */
#include "macos/dhcp_client.h"

#include <algorithm>

namespace ryn::macos {

using namespace ryn::macos::dhcp;

namespace {
constexpr uint32_t kDefaultLease = 3600;
// Rebinding comes this much later when a server gives T2 equal to T1.
constexpr uint32_t kRebindAfterRenewal = 10;

// 0 stands for never, as renewAt() and the others report it. Example: now 5000 ms, 60 s gives
// 65000.
uint64_t secondsLater(uint64_t now, uint32_t seconds) {
    return seconds == kInfiniteLease ? 0 : now + uint64_t{seconds} * 1000u;
}
}  // namespace

// Example: lease 3600 with no T1 or T2 gives T2 3150 and T1 1800. A T2 above the lease is lowered
// to it, and a T1 above T2 to T2; lease * 7 is taken in 64 bits so long leases cannot overflow.
LeaseTimes leaseTimes(const Reply &r) {
    LeaseTimes t;
    t.lease = r.lease.value_or(kDefaultLease);
    if (t.lease == kInfiniteLease) {
        t.t1 = t.t2 = kInfiniteLease;
        return t;
    }
    const uint64_t lease = t.lease;
    t.t2 = std::min<uint64_t>(r.t2.value_or(static_cast<uint32_t>(lease * 7 / 8)), lease);
    t.t1 = std::min<uint32_t>(r.t1.value_or(static_cast<uint32_t>(lease / 2)), t.t2);
    return t;
}

bool DhcpClient::exchanging() const {
    return state_ == State::Selecting || state_ == State::Requesting || state_ == State::Renewing ||
           state_ == State::Rebinding;
}

RequestFields DhcpClient::fields(uint64_t now) const {
    RequestFields f;
    f.xid = xid_;
    // Seconds since the exchange began (RFC 2131), saturated.
    f.secs = static_cast<uint16_t>(std::min<uint64_t>((now - exchangeStart_) / 1000u, 0xFFFF));
    f.ownAddress = bound() ? lease_.address : 0;
    f.gateway = gateway_;
    f.hostName = hostName_;
    f.suggestedLease = suggestedLease_;
    return f;
}

void DhcpClient::clear() {
    state_ = State::Idle;
    attempt_ = 0;
    offer_.reset();
    gateway_ = 0;
    suggestedLease_ = 0;
    lease_ = DhcpLease{};
    renewAt_ = rebindAt_ = expireAt_ = 0;
    renewTried_ = rebindTried_ = false;
    requestAt_ = 0;
}

void DhcpClient::start(uint64_t now) {
    const bool held = bound();
    const uint32_t suggested = suggestedLease_;
    // The suggested lease survives the clear, so the new discovery still asks for the length last
    // granted.
    clear();
    if (held) io_.unconfigure();
    suggestedLease_ = suggested;
    attempt_ = 1;
    beginAttempt(now);
}

void DhcpClient::beginAttempt(uint64_t now) {
    state_ = State::Selecting;
    offer_.reset();
    requestAt_ = 0;
    // Drawn from 1 upward, never 0.
    xid_ = io_.random(1, 0xFFFFFFFFu);
    exchangeStart_ = now;
    uint8_t msg[kMessageSize];
    const size_t n = writeDiscover(who_, fields(now), msg, sizeof msg);
    if (n) io_.send(kBroadcast, msg, n);
    deadline_ = now + timings_.offerWaitMs;
}

void DhcpClient::nextAttempt(uint64_t now) {
    // After timings_.attempts discoveries (3 by default) with no lease the client stops in Failed;
    // only start begins again.
    if (++attempt_ > timings_.attempts) {
        state_ = State::Failed;
        io_.idle();
        return;
    }
    beginAttempt(now);
}

void DhcpClient::sendRequest(uint64_t now, uint32_t dst, bool selecting) {
    RequestFields f = fields(now);
    if (selecting) {
        f.requestedAddress = offer_->yiaddr;
        f.serverId = offer_->serverId.value_or(0);
    }
    uint8_t msg[kMessageSize];
    const size_t n = writeRequest(who_, f, msg, sizeof msg);
    if (n) io_.send(dst, msg, n);
}

void DhcpClient::receive(const uint8_t *msg, size_t len, uint64_t now) {
    if (!exchanging()) return;
    auto r = readReply(msg, len);
    if (!r || r->xid != xid_ || !r->type) return;
    // Taken from every reply of this exchange, before its type is checked.
    gateway_ = r->giaddr;
    if (state_ == State::Selecting) {
        // Only the first OFFER with an address is kept; later ones with the same xid are dropped
        // while the REQUEST waits, and once it is sent they are neither ACK nor NAK.
        if (*r->type != kOffer || r->yiaddr == 0) return;
        offer_ = *r;
        state_ = State::Requesting;
        requestAt_ = now + io_.random(timings_.requestDelayMinMs, timings_.requestDelayMaxMs);
        return;
    }
    if (state_ == State::Requesting && requestAt_ != 0) return;  // our REQUEST has not left yet
    // The server we asked, when it names itself (any server may answer a
    // rebinding).
    const uint32_t server = state_ == State::Requesting ? offer_->serverId.value_or(0)
                            : state_ == State::Renewing ? lease_.server
                                                        : 0;
    // A reply naming another server is ignored; one that names none is accepted.
    if (server && r->serverId && *r->serverId != server) return;
    if (*r->type == kAck) {
        if (r->yiaddr == 0) return;
        bind(*r, now);
    } else if (*r->type == kNak) {
        // A NAK drops the lease and every timer and ends in Failed.
        const bool held = bound();
        clear();
        state_ = State::Failed;
        if (held) io_.unconfigure();
        io_.idle();
    }
}

void DhcpClient::bind(const Reply &ack, uint64_t now) {
    // The ACK's parameters, those it leaves out as the offer gave them.
    const Reply *offer = offer_ ? &*offer_ : nullptr;
    // Example: an ACK without a router after an offer that had one keeps the offer's router.
    // During renewal there is no offer, so only the ACK's values count.
    auto pick = [&](auto member) {
        auto v = ack.*member;
        if (!v && offer) v = offer->*member;
        return v;
    };
    Reply merged = ack;
    merged.mask = pick(&Reply::mask);
    merged.router = pick(&Reply::router);
    merged.dns = pick(&Reply::dns);
    merged.serverId = pick(&Reply::serverId);
    merged.ttl = pick(&Reply::ttl);
    merged.mtu = pick(&Reply::mtu);
    merged.arpTimeout = pick(&Reply::arpTimeout);
    merged.keepalive = pick(&Reply::keepalive);
    merged.hostName = pick(&Reply::hostName);
    merged.domainName = pick(&Reply::domainName);

    const LeaseTimes t = leaseTimes(merged);
    DhcpLease l;
    l.address = ack.yiaddr;
    // Without a server id the previous lease's server stays, so renewal keeps a target.
    l.server = merged.serverId.value_or(lease_.server);
    l.mask = merged.mask.value_or(0);
    l.router = merged.router.value_or(0);
    l.dns = merged.dns.value_or(0);
    l.lease = t.lease;
    l.t1 = t.t1;
    l.t2 = t.t2;
    l.ttl = merged.ttl;
    l.mtu = merged.mtu;
    l.arpTimeout = merged.arpTimeout;
    l.keepalive = merged.keepalive;
    l.hostName = merged.hostName.value_or("");
    l.domainName = merged.domainName.value_or("");
    lease_ = l;
    suggestedLease_ = t.lease;
    offer_.reset();
    state_ = State::Bound;
    renewTried_ = rebindTried_ = false;
    renewAt_ = secondsLater(now, t.t1);
    // Example: T1 = T2 = 1800 s puts rebinding at 1810 s, after the renewal has had its chance.
    rebindAt_ = secondsLater(now, t.t2 == t.t1 && t.t2 != kInfiniteLease ? t.t2 + kRebindAfterRenewal : t.t2);
    expireAt_ = secondsLater(now, t.lease);
    if (expireAt_) {
        // A later rebinding than the lease's end would never happen.
        rebindAt_ = std::min(rebindAt_, expireAt_);
        renewAt_ = std::min(renewAt_, rebindAt_);
    }
    io_.configure(lease_);
    io_.idle();
}

void DhcpClient::beginRenewal(uint64_t now, bool rebinding) {
    state_ = rebinding ? State::Rebinding : State::Renewing;
    attempt_ = 1;
    xid_ = io_.random(1, 0xFFFFFFFFu);
    exchangeStart_ = now;
    // Renewal asks the lease's server directly; rebinding broadcasts to any server.
    sendRequest(now, rebinding ? kBroadcast : lease_.server, false);
    deadline_ = now + timings_.renewWaitMs;
}

void DhcpClient::poll(uint64_t now) {
    switch (state_) {
    case State::Selecting:
        if (now >= deadline_) nextAttempt(now);
        return;
    case State::Requesting:
        if (requestAt_ != 0) {
            if (now < requestAt_) return;
            requestAt_ = 0;
            sendRequest(now, kBroadcast, true);
            deadline_ = now + timings_.ackWaitMs;
            return;
        }
        if (now >= deadline_) nextAttempt(now);
        return;
    case State::Renewing:
    case State::Rebinding:
        if (now < deadline_) return;
        // With the defaults a step sends three requests 4 s apart and gives up 12 s after the
        // first.
        if (++attempt_ <= timings_.attempts) {
            sendRequest(now, state_ == State::Rebinding ? kBroadcast : lease_.server, false);
            deadline_ = now + timings_.renewWaitMs;
            return;
        }
        // Given up for this step: the next one (rebinding, the lease's end)
        // comes when its time does.
        (state_ == State::Rebinding ? rebindTried_ : renewTried_) = true;
        state_ = State::Bound;
        io_.idle();
        [[fallthrough]];
    case State::Bound:
        // Expiry is tested first, then rebinding, then renewal, so a late poll runs only the
        // latest step due.
        if (expireAt_ && now >= expireAt_) {
            clear();
            io_.unconfigure();
            io_.idle();
        } else if (rebindAt_ && now >= rebindAt_ && !rebindTried_) {
            beginRenewal(now, true);
        } else if (renewAt_ && now >= renewAt_ && !renewTried_ && !rebindTried_) {
            beginRenewal(now, false);
        }
        return;
    case State::Idle:
    case State::Failed:
        return;
    }
}

void DhcpClient::release(uint64_t now) {
    if (bound()) {
        RequestFields f = fields(now);
        // A new xid and zero seconds: no exchange is running.
        f.xid = io_.random(1, 0xFFFFFFFFu);
        f.secs = 0;
        f.serverId = lease_.server;
        uint8_t msg[kMessageSize];
        const size_t n = writeRelease(who_, f, msg, sizeof msg);
        // Sent to the lease's server, or broadcast when none is known; clear then also forgets the
        // suggested lease length.
        if (n) io_.send(lease_.server ? lease_.server : kBroadcast, msg, n);
        clear();
        io_.unconfigure();
    } else {
        clear();
    }
    io_.idle();
}

}  // namespace ryn::macos

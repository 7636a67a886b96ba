#include "macos/dhcp_service.h"

#include "macos/udp_exchange.h"
#include "service/log.h"
#include "stack/background.h"
#include "stack/pkt_driver.h"
#include "stack/socket.h"
#include "stack/timers.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace ryn::macos {

namespace {

// Between the state machine and the stack.
class StackDhcpIo final : public DhcpIo {
public:
    void send(uint32_t dst, const uint8_t *msg, size_t len) override {
        if (!x_.isOpen() || x_.peer() != dst) {
            if (!x_.open(dhcp::kClientPort, dst, dhcp::kServerPort)) {
                RYN_LOG(OBJ_NETWORK, LOG_ERROR, "DHCP: no UDP socket");
                return;
            }
        }
        x_.send(msg, len);
    }
    void idle() override { x_.close(); }
    void configure(const DhcpLease &l) override {
        ryn::inet::NetStack *st = ryn::inet::theStack();
        if (!st) return;
        auto &a = st->addressing();
        if (l.mask) a.sin_mask = l.mask;
        a.my_ip_addr = l.address;
        if (l.ttl) a.default_ttl = *l.ttl;
        if (l.dns) ryn::inet::setNameServer(l.dns);
        // The stack's own setting: the host's domain name is not ours to change.
        if (!l.domainName.empty())
            ryn::inet::setdomainname(l.domainName.c_str(), static_cast<int>(l.domainName.size()));
        RYN_LOG(OBJ_NETWORK, LOG_INFO, "DHCP: address %u.%u.%u.%u lease %u s", l.address >> 24,
                (l.address >> 16) & 255, (l.address >> 8) & 255, l.address & 255, l.lease);
    }
    void unconfigure() override {
        if (ryn::inet::NetStack *st = ryn::inet::theStack()) st->addressing().my_ip_addr = 0;
        RYN_LOG(OBJ_NETWORK, LOG_INFO, "DHCP: address given up");
    }
    uint32_t random(uint32_t lo, uint32_t hi) override { return unpredictable(lo, hi); }

    // Hands what arrived to the client.
    void drain(DhcpClient &client, uint64_t now) {
        while (auto d = x_.take())
            if (d->sourcePort == dhcp::kServerPort) client.receive(d->data.data(), d->data.size(), now);
    }
    void wait(uint32_t ms) {
        if (x_.isOpen()) {
            x_.wait(ms);
        } else {
            // Nothing to hear (the REQUEST's delay has its socket open, so
            // this is a pause between steps): keep the stack moving.
            tcp_tick(nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(ms, 5)));
        }
    }

private:
    UdpExchange x_;
};

struct Service {
    Mutex mu;
    StackDhcpIo io RYN_GUARDED_BY(mu);
    DhcpClient client RYN_GUARDED_BY(mu){io};
    dhcp::ClientIdentity identity RYN_GUARDED_BY(mu);
    bool identitySet RYN_GUARDED_BY(mu) = false;
    uint64_t nextCheck RYN_GUARDED_BY(mu) = 0;
    bool registered RYN_GUARDED_BY(mu) = false;  // dhcpBackground is in the background list
};

// Releases a lock its owner took with try_lock, on every way out.
class RYN_SCOPED_CAPABILITY Taken {
public:
    explicit Taken(Mutex &m) RYN_REQUIRES(m) : m_(m) {}
    ~Taken() RYN_RELEASE() { m_.unlock(); }
    Taken(const Taken &) = delete;
    Taken &operator=(const Taken &) = delete;

private:
    Mutex &m_;
};

Service &service() {
    static Service s;
    return s;
}

// Keeps the background pass registered exactly while a lease is held.
void followLease(Service &s) RYN_REQUIRES(s.mu) {
    const bool want = s.client.bound();
    if (want == s.registered) return;
    if (want) {
        s.registered = addwattcpd(dhcpBackground) == 0;
    } else {
        delwattcpd(dhcpBackground);
        s.registered = false;
    }
}

}  // namespace

bool dhcpDiscover() {
    ryn::inet::NetStack *st = ryn::inet::theStack();
    if (!st) return false;
    if (st->usesLink() || _pktdevclass.load() == kPppDeviceClass) {
        RYN_LOG(OBJ_NETWORK, LOG_ERROR, "DHCP refused: the link's PPP gives the addresses");
        return false;
    }
    Service &s = service();
    AutoLock g(s.mu);
    dhcp::ClientIdentity who = s.identity;
    if (!s.identitySet) who.deviceClass = _pktdevclass.load();
    s.client.setIdentity(who);
    s.client.start(GetTickCount64());
    while (s.client.exchanging()) {
        const uint64_t now = GetTickCount64();
        s.io.drain(s.client, now);
        s.client.poll(now);
        if (s.client.exchanging()) s.io.wait(10);
    }
    followLease(s);
    return s.client.bound() && st->addressing().my_ip_addr.load() != 0;
}

void dhcpRelease() {
    Service &s = service();
    AutoLock g(s.mu);
    s.client.release(GetTickCount64());
    followLease(s);
}

void dhcpBackground() {
    Service &s = service();
    // Skips the pass rather than wait: this runs on the thread that drives
    // the stack, and dhcpDiscover holds the lock for a whole exchange.
    if (!s.mu.try_lock()) return;
    Taken g(s.mu);
    const uint64_t now = GetTickCount64();
    // Once a second unless an exchange waits for its answer.
    if (!s.client.exchanging() && now < s.nextCheck) return;
    s.nextCheck = now + 1000;
    s.io.drain(s.client, now);
    s.client.poll(now);
    followLease(s);
}

void setDhcpTimingsForTesting(const DhcpTimings &timings) {
    Service &s = service();
    AutoLock g(s.mu);
    s.client.setTimings(timings);
}

void setDhcpIdentityForTesting(const dhcp::ClientIdentity &who) {
    Service &s = service();
    AutoLock g(s.mu);
    s.identity = who;
    s.identitySet = true;
}

DhcpLease dhcpLease() {
    Service &s = service();
    AutoLock g(s.mu);
    return s.client.bound() ? s.client.lease() : DhcpLease{};
}

DhcpClient::State dhcpState() {
    Service &s = service();
    AutoLock g(s.mu);
    return s.client.state();
}

}  // namespace ryn::macos

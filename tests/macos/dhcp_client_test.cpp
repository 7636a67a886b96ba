// The DHCP client's wire format and state machine, without a network:
// replies built here byte by byte (options, overloaded fields, lengths
// that lie), and the exchanges driven with explicit time through a
// recording DhcpIo. dnsmasq plays the server in dhcp_dns_netns_test.
#include "macos/dhcp_client.h"
#include "stack/inet_wire.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace ryn::macos;
using namespace ryn::macos::dhcp;
using Bytes = std::vector<uint8_t>;
using ryn::inet::get16;
using ryn::inet::get32;
using ryn::inet::put32;

// Addresses are host-order numbers read most significant byte first: router bytes 10, 7, 0, 1 come
// back as 0x0A070001.
constexpr uint32_t kServer = 0x0A070001, kOffered = 0x0A070032;

// A server's reply: header, cookie, the given option bytes (an end option
// is not added: a case may want none).
Bytes reply(uint32_t xid, const Bytes &options, uint32_t yiaddr = kOffered) {
    // The fixed header and cookie fill the first kOptions bytes; the options are appended after
    // them.
    Bytes m(kOptions, 0);
    m[kOp] = kOpReply;
    put32(m.data() + kXid, xid);
    put32(m.data() + kYiaddr, yiaddr);
    put32(m.data() + kCookie, kMagicCookie);
    m.insert(m.end(), options.begin(), options.end());
    // A short option list is zero-filled up to kMessageSize, and a longer one is kept whole, so a
    // case that leaves out the end option still has bytes after its options.
    if (m.size() < kMessageSize) m.resize(kMessageSize, 0);
    return m;
}

// For example, u32(opt::kLeaseTime, 600) gives the code, 4, 0, 0, 2, 88.
Bytes u32(uint8_t code, uint32_t v) {
    return {code, 4, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
// Braced byte lists convert to Bytes, so options and raw fragments can be joined in order.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The text gets no terminator; the length byte is its size, which fits for the lengths used here
// (8, 60, 70).
Bytes text(uint8_t code, const std::string &t) {
    Bytes b(2 + t.size());
    b[0] = code;
    b[1] = uint8_t(t.size());
    std::copy(t.begin(), t.end(), b.begin() + 2);
    return b;
}
const Bytes kEnd{opt::kEnd};

// An empty optional means readReply rejected the message.
std::optional<Reply> read(const Bytes &m) { return readReply(m.data(), m.size()); }

TEST(DhcpReply, OptionsAreTakenWithTheirExactLengths) {
    // Both routers are given but only the first is kept; 0x05 0x78 is an MTU of 1400; the 70-byte
    // host name comes back cut to 64 and the 60-byte domain name to 50.
    auto r = read(reply(7, cat({{opt::kMessageType, 1, kOffer}, u32(opt::kSubnetMask, 0xFFFFFF00),
                                {opt::kRouter, 8, 10, 7, 0, 1, 10, 7, 0, 2}, {opt::kDnsServer, 4, 10, 7, 0, 3},
                                text(opt::kHostName, std::string(70, 'h')), text(opt::kDomainName, std::string(60, 'd')),
                                {opt::kInterfaceMtu, 2, 0x05, 0x78}, {opt::kDefaultTtl, 1, 64},
                                u32(opt::kLeaseTime, 600), u32(opt::kServerId, kServer), kEnd})));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->xid, 7u);
    EXPECT_EQ(r->type, kOffer);
    EXPECT_EQ(r->mask, 0xFFFFFF00u);
    EXPECT_EQ(r->router, 0x0A070001u) << "the first router";
    EXPECT_EQ(r->dns, 0x0A070003u);
    EXPECT_EQ(r->hostName, std::string(64, 'h'));
    EXPECT_EQ(r->domainName, std::string(50, 'd'));
    EXPECT_EQ(r->mtu, 1400);
    EXPECT_EQ(r->ttl, 64);
    EXPECT_EQ(r->lease, 600u);
    EXPECT_EQ(r->serverId, kServer);

    // Each case is a reply that stays readable while its one bad option is dropped, so none of
    // mask, router, MTU or TTL may be set; the first is 308 pad bytes with no end option at all.
    struct Case {
        const char *what;
        Bytes options;
        bool readable;
    } cases[] = {
        {"a code without its length", Bytes(308, opt::kPad), true},
        {"a mask of 3 bytes", {opt::kSubnetMask, 3, 255, 255, 255, opt::kEnd}, true},
        {"a router list of 6 bytes", {opt::kRouter, 6, 1, 2, 3, 4, 5, 6, opt::kEnd}, true},
        {"an MTU of 3 bytes", {opt::kInterfaceMtu, 3, 5, 0x78, 0, opt::kEnd}, true},
        {"a TTL of 0", {opt::kDefaultTtl, 1, 0, opt::kEnd}, true},
    };
    for (const Case &c : cases) {
        auto got = read(reply(1, c.options));
        EXPECT_EQ(got.has_value(), c.readable) << c.what;
        if (got) {
            EXPECT_FALSE(got->mask || got->router || got->mtu || got->ttl) << c.what;
        }
    }
    // The mask option claims 200 bytes; cut to kOptions + 6, only its code, length and four bytes
    // remain, and at kOptions + 1 only the code byte is left.
    Bytes cut = reply(1, {opt::kSubnetMask, 200, 1, 2, 3, 4});
    cut.resize(kOptions + 6);
    EXPECT_FALSE(read(cut)) << "a length past the message";
    cut.resize(kOptions + 1);
    EXPECT_FALSE(read(cut)) << "a code at the very end";
}

// Each pair is the value on the wire and the value kept: 20 is raised to 68, the IPv4 minimum;
// 9000 is lowered to 1500; values in between are kept.
TEST(DhcpReply, MtuIsClampedToWhatIPv4Allows) {
    for (auto [wire, taken] : std::map<uint16_t, uint16_t>{{20, 68}, {68, 68}, {1400, 1400}, {1500, 1500}, {9000, 1500}}) {
        auto r = read(reply(1, {opt::kInterfaceMtu, 2, uint8_t(wire >> 8), uint8_t(wire), opt::kEnd}));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->mtu, taken) << wire;
    }
}

// Overload value 3 makes both the file and the sname fields carry options, and the copy of the
// overload option found inside the file field is not acted on again.
TEST(DhcpReply, OverloadedFieldsAreReadOnceAndNeverNest) {
    Bytes m = reply(1, {opt::kOverload, 1, 3, opt::kMessageType, 1, kAck, opt::kEnd});
    // file: the name server, and an overload option that must not count;
    // sname: the domain name.
    const Bytes file = cat({{opt::kPad, opt::kPad}, u32(opt::kDnsServer, 0x0A070009), {opt::kOverload, 1, 3}, kEnd});
    const Bytes sname = cat({text(opt::kDomainName, "lan.test"), kEnd});
    std::copy(file.begin(), file.end(), m.begin() + kFile);
    std::copy(sname.begin(), sname.end(), m.begin() + kSname);
    auto r = read(m);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dns, 0x0A070009u);
    EXPECT_EQ(r->domainName, "lan.test");
    // Without the overload option the same fields are a server name and a
    // boot file, not options.
    m[kOptions + 2] = 0;
    r = read(m);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->dns);
    // An option that runs past the end of the file field spoils the reply.
    m[kOptions + 2] = 1;
    m[kFile + kFileLen - 2] = opt::kHostName;
    m[kFile + kFileLen - 1] = 10;
    m[kFile + 2] = opt::kPad;  // the dns option no longer ends the walk early
    // Pads fill the file field up to a host-name option in its last two bytes, so the walk reaches
    // that option, and its length of 10 runs past the field.
    std::fill(m.begin() + kFile, m.begin() + kFile + kFileLen - 2, opt::kPad);
    EXPECT_FALSE(read(m));
}

// The message is rejected three ways: an op that is not a reply, a cookie with its first byte
// zeroed, and a message one byte short of the option area.
TEST(DhcpReply, OnlyServerRepliesWithTheCookie) {
    Bytes m = reply(1, kEnd);
    m[kOp] = kOpRequest;
    EXPECT_FALSE(read(m));
    m = reply(1, kEnd);
    m[kCookie] = 0;
    EXPECT_FALSE(read(m));
    m.resize(kOptions - 1);
    EXPECT_FALSE(read(m));
}

// The helper sets only the lease, T1 and T2 of an otherwise empty Reply.
TEST(LeaseTimes, DefaultsAnd64BitArithmetic) {
    auto times = [](std::optional<uint32_t> lease, std::optional<uint32_t> t1 = {}, std::optional<uint32_t> t2 = {}) {
        Reply r;
        r.lease = lease;
        r.t1 = t1;
        r.t2 = t2;
        return leaseTimes(r);
    };
    // With no lease, 3600 s is used: T1 is half of it (1800) and T2 seven eighths (3150).
    LeaseTimes t = times(std::nullopt);
    EXPECT_EQ(t.lease, 3600u);
    EXPECT_EQ(t.t1, 1800u);
    EXPECT_EQ(t.t2, 3150u);
    // The product with 7 needs 64 bits before the division by 8.
    t = times(0xFFFFFFF0u);  // lease * 7 overflows 32 bits
    EXPECT_EQ(t.t2, uint32_t(uint64_t{0xFFFFFFF0u} * 7 / 8));
    EXPECT_EQ(t.t1, 0xFFFFFFF0u / 2);
    t = times(kInfiniteLease, 100, 200);
    EXPECT_EQ(t.t1, kInfiniteLease);
    EXPECT_EQ(t.t2, kInfiniteLease);
    // Only the order is asserted when the server's T1 and T2 lie beyond the lease.
    t = times(100, 300, 500);  // a server's times beyond the lease
    EXPECT_LE(t.t1, t.t2);
    EXPECT_LE(t.t2, t.lease);
}

// --- The state machine ---------------------------------------------------------

struct Sent {
    uint32_t dst;
    Bytes msg;
};

// RecordingIo stands in for the network and the interface, keeping each call for the test to
// inspect.
class RecordingIo : public DhcpIo {
public:
    void send(uint32_t dst, const uint8_t *msg, size_t len) override { sent.push_back({dst, Bytes(msg, msg + len)}); }
    void idle() override { ++idles; }
    void configure(const DhcpLease &l) override { configured.push_back(l); }
    void unconfigure() override { ++unconfigured; }
    // Identifiers differ from draw to draw; delays are the shortest.
    uint32_t random(uint32_t lo, uint32_t) override { return lo == 1 ? nextXid++ : lo; }

    std::vector<Sent> sent;
    std::vector<DhcpLease> configured;
    int unconfigured = 0, idles = 0;
    // Each transaction-id draw returns this value and then advances it, giving 0x100, 0x101 and so
    // on.
    uint32_t nextXid = 0x100;
};

// Option code -> value of a message the client sent.
std::map<uint8_t, Bytes> optionsOf(const Bytes &m) {
    std::map<uint8_t, Bytes> out;
    // The walk skips pad bytes and stops at an end option or when fewer than two bytes remain; a
    // repeated code keeps its last value.
    for (size_t i = kOptions; i + 1 < m.size() && m[i] != opt::kEnd;) {
        if (m[i] == opt::kPad) {
            ++i;
            continue;
        }
        out[m[i]] = Bytes(m.begin() + long(i) + 2, m.begin() + long(i) + 2 + m[i + 1]);
        i += 2 + m[i + 1];
    }
    return out;
}
// operator[] inserts an empty value for a missing type option, and at(0) then throws.
uint8_t typeOf(const Sent &s) { return optionsOf(s.msg)[opt::kMessageType].at(0); }
uint32_t xidOf(const Sent &s) { return get32(s.msg.data() + kXid); }

class Client : public ::testing::Test {
protected:
    // io is declared before client, so it is constructed before client is handed it.
    Client() : client(io) {}
    // Through discovery to the point where the REQUEST is out.
    void offerAccepted(const Bytes &offerOptions = {}) {
        // Discovery runs start to REQUEST: the DISCOVER is broadcast, the offer comes 100 ms
        // later, and the REQUEST waits out a 1000 ms delay, so it is not sent at 999 ms and is
        // sent at 1000 ms.
        client.start(now);
        ASSERT_EQ(io.sent.size(), 1u);
        ASSERT_EQ(typeOf(io.sent[0]), kDiscover);
        EXPECT_EQ(io.sent[0].dst, DhcpClient::kBroadcast);
        const uint32_t xid = xidOf(io.sent[0]);
        receive(offer(xid, offerOptions), now += 100);
        EXPECT_TRUE(io.configured.empty()) << "an offer configures nothing";
        EXPECT_EQ(client.state(), DhcpClient::State::Requesting);
        client.poll(now += 999);  // the random delay (the first draw is 1000 ms here)
        ASSERT_EQ(io.sent.size(), 1u);
        client.poll(now += 1);
        ASSERT_EQ(io.sent.size(), 2u);
        ASSERT_EQ(typeOf(io.sent[1]), kRequest);
    }
    // This overload uses the current time; the other first moves now to the given time.
    void receive(const Bytes &m) { client.receive(m.data(), m.size(), now); }
    void receive(const Bytes &m, uint64_t at) {
        now = at;
        receive(m);
    }
    Bytes offer(uint32_t xid, const Bytes &extra = {}) {
        return reply(xid, cat({{opt::kMessageType, 1, kOffer}, u32(opt::kServerId, kServer),
                               u32(opt::kSubnetMask, 0xFFFFFF00), extra, kEnd}));
    }
    // The server id can be changed so a test can send an ACK from a different server.
    Bytes ack(uint32_t xid, const Bytes &extra = {}, uint32_t server = kServer) {
        return reply(xid, cat({{opt::kMessageType, 1, kAck}, u32(opt::kServerId, server), extra, kEnd}));
    }

    RecordingIo io;
    DhcpClient client;
    // Times are in milliseconds.
    uint64_t now = 5'000'000;
};

// The REQUEST names the offered address and server, leaves ciaddr 0, and reports secs 1 after 1000
// ms; the MTU comes from the offer.
TEST_F(Client, AddressTakenOnlyFromTheAck) {
    offerAccepted({opt::kInterfaceMtu, 2, 0x05, 0x78});
    const auto req = optionsOf(io.sent[1].msg);
    EXPECT_EQ(get32(req.at(opt::kRequestedAddress).data()), kOffered);
    EXPECT_EQ(get32(req.at(opt::kServerId).data()), kServer);
    EXPECT_EQ(get32(io.sent[1].msg.data() + kCiaddr), 0u);
    EXPECT_EQ(get16(io.sent[1].msg.data() + kSecs), 1) << "seconds since the exchange began";

    // Another server's ACK, or one for another exchange, is not ours.
    receive(ack(xidOf(io.sent[1]), {}, kServer + 1));
    receive(ack(xidOf(io.sent[1]) + 1));
    EXPECT_TRUE(io.configured.empty());
    receive(ack(xidOf(io.sent[1]), cat({u32(opt::kLeaseTime, 600), {opt::kDnsServer, 4, 10, 7, 0, 1}})));
    ASSERT_EQ(io.configured.size(), 1u);
    const DhcpLease &l = io.configured[0];
    EXPECT_EQ(l.address, kOffered);
    EXPECT_EQ(l.mask, 0xFFFFFF00u) << "the offer's, since the ACK left it out";
    EXPECT_EQ(l.dns, 0x0A070001u);
    EXPECT_EQ(l.mtu, 1400);
    EXPECT_EQ(l.lease, 600u);
    // A 600 s lease gives renewal at 300 s (half), rebinding at 525 s (seven eighths) and expiry
    // at 600 s.
    EXPECT_EQ(client.renewAt(), now + 300'000);
    EXPECT_EQ(client.rebindAt(), now + 525'000);
    EXPECT_EQ(client.expireAt(), now + 600'000);
}

// Each attempt waits 10 s for an ACK, then starts again with a fresh DISCOVER and offer; three
// attempts give six messages, and the third wait's end gives up.
TEST_F(Client, AServerThatNeverAcksIsAFailureAfterThreeAttempts) {
    offerAccepted();
    for (int attempt = 2; attempt <= 3; ++attempt) {
        client.poll(now += 10'000);  // the ACK's wait is over: a new DISCOVER
        ASSERT_EQ(typeOf(io.sent.back()), kDiscover) << attempt;
        receive(offer(xidOf(io.sent.back())), now += 10);
        client.poll(now += 2000);
        ASSERT_EQ(typeOf(io.sent.back()), kRequest);
    }
    EXPECT_EQ(client.state(), DhcpClient::State::Requesting);
    client.poll(now += 10'000);
    EXPECT_EQ(client.state(), DhcpClient::State::Failed);
    EXPECT_TRUE(io.configured.empty());
    EXPECT_EQ(io.sent.size(), 6u);
    EXPECT_FALSE(client.exchanging());
}

// DISCOVERs are sent at 0, 4000 and 8000 ms; the third one's wait ends at 12000 ms, so the client
// is still selecting at 11999 ms.
TEST_F(Client, SilenceGivesUpAfterThreeDiscovers) {
    client.start(now);
    client.poll(now += 4000);
    client.poll(now += 4000);
    client.poll(now += 3999);
    EXPECT_EQ(client.state(), DhcpClient::State::Selecting);
    client.poll(now += 1);
    EXPECT_EQ(client.state(), DhcpClient::State::Failed);
    EXPECT_EQ(io.sent.size(), 3u);
    EXPECT_NE(xidOf(io.sent[0]), xidOf(io.sent[1])) << "each attempt is a new exchange";
}

// The NAK carries a yiaddr of 0.
TEST_F(Client, NakEndsTheDiscovery) {
    offerAccepted();
    receive(reply(xidOf(io.sent[1]), {opt::kMessageType, 1, kNak, opt::kEnd}, 0));
    EXPECT_EQ(client.state(), DhcpClient::State::Failed);
    EXPECT_TRUE(io.configured.empty());
    EXPECT_EQ(io.unconfigured, 0) << "nothing was held";
}

// With a lease of 100 s and T1 = T2 = 50 s, renewal is at 50 s and rebinding at 60 s.
TEST_F(Client, RenewsAtT1RebindsAtT2AndLetsGoAtTheEnd) {
    offerAccepted();
    receive(ack(xidOf(io.sent[1]), cat({u32(opt::kLeaseTime, 100), u32(opt::kRenewalTime, 50),
                                        u32(opt::kRebindTime, 50)})));
    const uint64_t bound = now;
    EXPECT_EQ(client.renewAt(), bound + 50'000);
    EXPECT_EQ(client.rebindAt(), bound + 60'000) << "T2 equal to T1 comes 10 s later";
    client.poll(bound + 49'999);
    EXPECT_EQ(io.sent.size(), 2u);

    // T1: three REQUESTs to the server itself, 4 s apart, unanswered.
    client.poll(now = bound + 50'000);
    ASSERT_EQ(io.sent.size(), 3u);
    EXPECT_EQ(io.sent[2].dst, kServer);
    const auto renew = optionsOf(io.sent[2].msg);
    EXPECT_EQ(renew.count(opt::kRequestedAddress), 0u);
    EXPECT_EQ(renew.count(opt::kServerId), 0u);
    EXPECT_EQ(get32(io.sent[2].msg.data() + kCiaddr), kOffered);
    client.poll(now += 4000);
    client.poll(now += 4000);
    EXPECT_EQ(io.sent.size(), 5u);
    EXPECT_EQ(client.state(), DhcpClient::State::Renewing);

    // T2 passed meanwhile: the renewal's end starts the rebinding, a
    // broadcast, which another server answers.
    client.poll(now += 4000);
    EXPECT_EQ(client.state(), DhcpClient::State::Rebinding);
    ASSERT_EQ(io.sent.size(), 6u);
    EXPECT_EQ(io.sent[5].dst, DhcpClient::kBroadcast);
    receive(ack(xidOf(io.sent[5]), u32(opt::kLeaseTime, 100), kServer + 1));
    ASSERT_EQ(io.configured.size(), 2u);
    EXPECT_EQ(client.lease().server, kServer + 1);
    EXPECT_EQ(client.expireAt(), now + 100'000);

    // Nobody answers any more: the address goes when the lease ends.
    for (uint64_t t = now; t <= now + 100'000; t += 1000) client.poll(t);
    EXPECT_EQ(io.unconfigured, 1);
    EXPECT_FALSE(client.bound());
}

TEST_F(Client, AnInfiniteLeaseNeverRenews) {
    offerAccepted();
    receive(ack(xidOf(io.sent[1]), u32(opt::kLeaseTime, kInfiniteLease)));
    // A value of 0 here means no renewal or expiry is scheduled, so a poll 2^40 ms later sends
    // nothing.
    EXPECT_EQ(client.renewAt(), 0u);
    EXPECT_EQ(client.expireAt(), 0u);
    client.poll(now + (uint64_t{1} << 40));
    EXPECT_EQ(io.sent.size(), 2u);
    EXPECT_TRUE(client.bound());
}

TEST_F(Client, ReleaseTellsTheServerAndGivesTheAddressUp) {
    offerAccepted();
    receive(ack(xidOf(io.sent[1])));
    // The release goes to the server itself, with message type, server id and a 7-byte client id,
    // and the address is given up at once.
    client.release(now += 10);
    ASSERT_EQ(io.sent.size(), 3u);
    EXPECT_EQ(io.sent[2].dst, kServer);
    const auto rel = optionsOf(io.sent[2].msg);
    EXPECT_EQ(rel.at(opt::kMessageType).at(0), kRelease);
    EXPECT_EQ(get32(rel.at(opt::kServerId).data()), kServer);
    EXPECT_EQ(rel.at(opt::kClientId).size(), 7u);
    EXPECT_EQ(io.unconfigured, 1);
    EXPECT_EQ(client.state(), DhcpClient::State::Idle);
    client.release(now += 10);
    EXPECT_EQ(io.sent.size(), 3u) << "nothing held, nothing sent";
}

}  // namespace

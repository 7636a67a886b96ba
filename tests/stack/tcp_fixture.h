// The TCP engine's test fixture: a simulated peer (1.1.1.2:80) sends
// literal segments, time is explicit, and what the engine sends is decoded
// from a recording device. No threads, no sleeps.
#pragma once

#include "packet_util.h"
#include "stack/tcp_engine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ryn::inet::tcptest {

using testing::Bytes;

// kUs is the engine's own address, set as my_ip_addr in the constructor; kPeer is the simulated
// peer and the source of every segment the fixture builds.
constexpr uint32_t kUs = 0x01010101, kPeer = 0x01010102;
constexpr uint16_t kPeerPort = 80;
constexpr uint8_t F = tcp::kFin, S = tcp::kSyn, R = tcp::kRst, P = tcp::kPsh, A = tcp::kAck_;

// One outgoing segment as sent() decodes it; mss stays empty when the segment carries no MSS
// option.
struct Sent {
    uint8_t flags;
    uint32_t seq, ack;
    uint16_t window;
    std::string data;
    std::optional<uint16_t> mss;
};

// Records each transmitted frame. With accept false, transmit reports failure and keeps nothing,
// which lets a test model a device that refuses frames for a while.
struct Device : IpDevice {
    std::vector<Bytes> frames;
    bool accept = true;
    bool transmit(uint8_t *d, size_t n) override {
        if (!accept) return false;
        frames.emplace_back(d, d + n);
        return true;
    }
};

// Hands what the IP layer passes up back to the engine at the fixture's current time and ignores
// UDP. The constructor sets both pointers.
struct Upper : IpUpper {
    TcpEngine *tcp = nullptr;
    uint32_t *now = nullptr;
    void tcpInput(const Ipv4View &ip) override { tcp->input(ip, *now); }
    void udpInput(const Ipv4View &, bool) override {}
    void tcpCancel(const Ipv4View &q, int k, int c, uint32_t g) override { tcp->tcp_cancel(q, k, c, g, *now); }
    void udpCancel(const Ipv4View &, int, int, uint32_t) override {}
};

class Tcp : public ::testing::Test {
protected:
    Tcp() {
        addr.my_ip_addr = kUs;
        addr.sin_mask = 0xFFFFFF00;
        upper.tcp = &tcp;
        upper.now = &now;
    }

    // A segment from the peer; options as hex; sums fixed unless told not to.
    Bytes segment(uint8_t flags, uint32_t seq, uint32_t ack, const std::string &data = "", uint16_t window = 8192,
                  const std::string &optsHex = "", uint16_t dport = 0) {
        Bytes opts = testing::hex(optsHex);
        // The TCP header is 20 bytes plus the options, and the datagram is a 20-byte IPv4 header,
        // that header, then the data. For example, "020405b4" adds 4 option bytes, so th is 24.
        size_t th = 20 + opts.size();
        Bytes d(20 + th + data.size());
        writeIpv4Header(d.data(), 0, static_cast<uint16_t>(d.size()), 1, 64, 6, kPeer, kUs);
        uint8_t *t = d.data() + 20;
        put16(t, kPeerPort);
        put16(t + 2, dport ? dport : port);
        put32(t + 4, seq);
        put32(t + 8, ack);
        // The data offset counts 32-bit words in the high nibble: th 24 gives 6, so the byte is
        // 0x60.
        t[12] = static_cast<uint8_t>((th / 4) << 4);
        t[13] = flags;
        put16(t + 14, window);
        std::copy(opts.begin(), opts.end(), t + 20);
        std::copy(data.begin(), data.end(), t + th);
        // Checksums are filled last, after every field. Tests that alter a byte afterwards must
        // call fixSums again, unless they mean to break the sum.
        return testing::fixSums(d);
    }
    void deliver(const Bytes &d) { ipl.input(d.data(), d.size(), false, now); }
    void from(uint8_t flags, uint32_t seq, uint32_t ack, const std::string &data = "", uint16_t window = 8192,
              const std::string &opts = "") {
        deliver(segment(flags, seq, ack, data, window, opts));
    }

    // Everything sent since the last call, decoded (and checked).
    std::vector<Sent> sent() {
        std::vector<Sent> out;
        for (const Bytes &f : dev.frames) {
            auto ip = Ipv4View::parse(f.data(), f.size());
            EXPECT_TRUE(ip && ip->headerChecksumOk());
            auto t = TcpView::parse(ip->payload(), ip->payloadLen());
            EXPECT_TRUE(t && t->checksumOk(ip->source(), ip->destination()));
            out.push_back({t->flags(), t->seq(), t->ack(), t->window(),
                           std::string(reinterpret_cast<const char *>(t->data()), t->dataLen()),
                           findMssOption(t->options(), t->optionsLen())});
        }
        // Clearing the frames makes each call return only what was sent since the previous call,
        // so tests call sent() just to discard.
        dev.frames.clear();
        return out;
    }
    void tick(uint32_t ms) {
        // The pass runs at most every 50 ms: step through the interval.
        for (uint32_t t = 0; t < ms; t += 50) {
            // Time moves in 50 ms passes, so tick(120) runs three passes and advances now by 150.
            now += 50;
            tcp.timers(now);
        }
    }

    // ESTABLISHED by a passive open; peer ISN 1000, returns our ISN.
    uint32_t establishPassive(const std::string &synOpts = "020405b4") {
        tcp.tcp_listen(s, port, 0, 0, 0, now);
        from(S, 1000, 0, "", 8192, synOpts);
        auto out = sent();
        EXPECT_EQ(out.size(), 1u);
        uint32_t iss = out.empty() ? 0 : out[0].seq;
        from(A, 1001, iss + 1);
        EXPECT_EQ(s->state, TCP_ESTABLISHED);
        // The SYN-ACK used iss, so our first data byte is at iss + 1, the value tests use as
        // snd_una.
        return iss + 1;
    }

    uint32_t now = 100000;
    uint16_t port = 23;
    IpAddressing addr;
    Device dev;
    Upper upper;
    // Members are built in declaration order: ipl needs addr, dev and upper, and tcp needs ipl.
    IpLayer ipl{addr, dev, upper};
    TcpEngine tcp{ipl};
    TcpSocket *s = &tcp.pool(0);
};

}  // namespace ryn::inet::tcptest

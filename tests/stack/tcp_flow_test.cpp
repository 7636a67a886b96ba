// What the TCP engine sends and when, with explicit time: window probes on
// a closed window, retransmission time-outs while the peer's data flows,
// ACKs owed and not owed while unread data waits, and the checks that keep
// stray resets, SYNs and ACKs from hurting a connection.
#include "tcp_fixture.h"

#include <algorithm>
#include <string>
#include <vector>

namespace ryn::inet {
namespace {

using namespace tcptest;
using namespace tcpconst;

const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// The peer's window closes with data queued. We send nothing but one-byte
// probes, their intervals doubling up to the cap; a peer that answers keeps
// the connection alive past the data time-out, a silent one does not; and
// when the peer's window update is lost, the answer to the next probe
// resumes the transfer.
TEST_F(Tcp, ClosedWindowIsProbedWithBackOff) {
    const struct {
        const char *name;
        bool answers;
    } cases[] = {{"terminal answers the probes", true}, {"terminal silent", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t una = establishPassive();
        tcp.tcp_write(s, bytes("abcdef"), 6, now);
        ASSERT_EQ(sent().size(), 1u);
        from(A, 1001, una + 6, "", 0);  // all taken, window closed
        tcp.tcp_write(s, bytes("ghij"), 4, now);
        EXPECT_TRUE(sent().empty()) << "nothing to say while the window is closed";

        std::vector<uint32_t> probes;
        const uint32_t start = now;
        for (int i = 0; i < 180000 / 50 && s->state == TCP_ESTABLISHED; ++i) {  // three minutes
            tick(50);
            // The socket layer's per-pump calls must not add segments.
            uint8_t none[1];
            tcp.tcp_read(s, none, 0, now);
            tcp.tcp_flush(s, now);
            for (auto &x : sent()) {
                if (x.flags & R) continue;
                EXPECT_EQ(x.data, "g") << "only probes while the window is closed";
                EXPECT_EQ(x.seq, una + 6);
                probes.push_back(now - start);
                if (c.answers) from(A, 1001, una + 6, "", 0);  // still closed
            }
        }
        ASSERT_GE(probes.size(), 3u);
        EXPECT_LE(probes[0], kMinRto + 50);
        for (size_t i = 2; i < probes.size(); ++i) {
            const uint32_t gap = probes[i] - probes[i - 1], prev = probes[i - 1] - probes[i - 2];
            EXPECT_GE(gap + 50, std::min(2 * prev, kMaxPersist)) << "probe " << i;
            EXPECT_LE(gap, kMaxPersist + 50) << "probe " << i;
        }
        if (!c.answers) {
            EXPECT_EQ(s->state, TCP_CLOSED);
            EXPECT_EQ(s->error, tcperr::kDataTimeout);
            EXPECT_LE(probes.size(), 12u);
            now += 1000;
            continue;
        }
        EXPECT_EQ(s->state, TCP_ESTABLISHED) << "alive while the probes are answered";
        EXPECT_LE(probes.size(), 12u);  // about 10 in three minutes

        // The peer opens its window, but that update is lost. The next
        // probe's answer carries it, and the data goes at once.
        std::vector<Sent> after;
        for (int i = 0; i < 70000 / 50 && after.empty(); ++i) {
            tick(50);
            after = sent();
        }
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0].data, "g");
        from(A, 1001, una + 6, "", 4096);
        auto out = sent();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].seq, una + 6);
        EXPECT_EQ(out[0].data, "ghij");
        from(A, 1001, una + 10, "", 4096);
        EXPECT_EQ(s->tx_len, 0);
        tcp.tcp_abort(s, now);
        sent();
        now += 1000;
    }
}

// After a time-out the first unacknowledged segment is resent once per
// expiry, the time-out doubling, however many segments the peer sends
// meanwhile; the time-out stays backed off until a segment that was not
// resent gives a fresh sample (RFC 6298).
TEST_F(Tcp, RetransmissionOncePerExpiryWhileThePeersDataFlows) {
    const uint32_t una = establishPassive();
    tcp.tcp_write(s, bytes("hello"), 5, now);
    ASSERT_EQ(sent().size(), 1u);
    now += 120;
    from(A, 1001, una + 5);
    const uint32_t rto0 = s->rto;
    EXPECT_EQ(rto0, std::clamp(s->srtt8 / 8 + std::max<uint32_t>(TcpEngine::kPassPeriod, s->rttvar4), kMinRto, kMaxRto));

    tcp.tcp_write(s, bytes("lost!"), 5, now);
    ASSERT_EQ(sent().size(), 1u);
    std::vector<uint32_t> resent;
    uint32_t peerSeq = 1001;
    const uint32_t start = now;
    while (resent.size() < 4) {
        ASSERT_LT(now - start, 60000u);
        // The terminal keeps sending, acknowledging only "hello".
        from(A | P, peerSeq, una + 5, "0123456789");
        peerSeq += 10;
        tick(50);
        for (auto &x : sent()) {
            if (x.data.empty()) continue;  // ACKs of the terminal's data
            EXPECT_EQ(x.data, "lost!");
            EXPECT_EQ(x.seq, una + 5);
            resent.push_back(now - start);
        }
    }
    // One resend per expiry, each time-out twice the last.
    EXPECT_NEAR(resent[0], rto0, 50);
    for (size_t i = 1; i < resent.size(); ++i)
        EXPECT_NEAR(resent[i] - resent[i - 1], rto0 << i, 50) << "resend " << i;
    EXPECT_EQ(s->rto, rto0 << resent.size());
    EXPECT_EQ(s->rcv_next, peerSeq) << "the terminal's data all taken";

    // The ACK of the resent segment is no sample: the time-out stays.
    const uint32_t backedOff = s->rto;
    now += 30;
    from(A, peerSeq, una + 10);
    EXPECT_EQ(s->rto, backedOff);
    // A fresh segment's sample brings it back from the estimator.
    tcp.tcp_write(s, bytes("fresh"), 5, now);
    sent();
    now += 100;
    from(A, peerSeq, una + 15);
    EXPECT_EQ(s->rto, std::clamp(s->srtt8 / 8 + std::max<uint32_t>(TcpEngine::kPassPeriod, s->rttvar4), kMinRto, kMaxRto));
    EXPECT_LT(s->rto, backedOff);
}

// The time-out doubles up to its cap and no further.
TEST_F(Tcp, RetransmissionTimeoutIsCapped) {
    establishPassive();
    tcp.tcp_write(s, bytes("x"), 1, now);
    sent();
    std::vector<uint32_t> at;
    const uint32_t start = now;
    for (int i = 0; i < 119000 / 50; ++i) {
        tick(50);
        for (auto &x : sent())
            if (x.data == "x") at.push_back(now - start);
    }
    ASSERT_GE(at.size(), 3u);
    EXPECT_EQ(s->rto, kMaxRto);
    EXPECT_LE(at.back() - at[at.size() - 2], kMaxRto + 50);
}

// Three duplicate ACKs resend the hole at once (the first two each let one
// new segment out, so that a small flight still draws a third); while
// recovering, an ACK that covers only part of the flight resends the next
// hole; nothing waits for the time-out.
TEST_F(Tcp, FastRetransmissionRepairsHolesWithoutTheTimeout) {
    const uint32_t una = establishPassive("020400c8");  // MSS 200
    std::string data(2000, ' ');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(tcp.tcp_write(s, bytes(data), 2000, now), 2000);
    auto out = sent();
    ASSERT_EQ(out.size(), 4u);  // the initial window
    // Segments 1 and 3 are lost; 2, 4 and the two sent on duplicate ACKs
    // draw duplicate ACKs.
    const struct {
        uint32_t ack;
        int sends;  // offset of the one segment sent, -1 none
    } steps[] = {
        {una, 800},        // first duplicate: one new segment
        {una, 1000},       // second: one more
        {una, 0},          // the third: the first hole, resent
        {una, -1},         // a fourth: nothing
        {una + 400, 400},  // partial ACK: the next hole
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(::testing::Message() << "ack +" << st.ack - una);
        from(A, 1001, st.ack);
        out = sent();
        if (st.sends < 0) {
            EXPECT_TRUE(out.empty());
        } else {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].seq, una + static_cast<uint32_t>(st.sends));
            EXPECT_EQ(out[0].data, data.substr(static_cast<size_t>(st.sends), 200));
        }
    }
    // Everything in flight acknowledged: new data follows.
    from(A, 1001, una + 1200);
    out = sent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].seq, una + 1200);
    EXPECT_EQ(s->rto, tcpconst::kMinRto) << "no time-out fired";
}

// An ACK for data never sent is answered with an ACK and the segment is
// dropped, its data included; queued bytes stay queued.
TEST_F(Tcp, AckOfDataNeverSentIsAnsweredAndDropped) {
    const uint32_t una = establishPassive();
    tcp.tcp_write(s, bytes("0123456789"), 10, now);
    ASSERT_EQ(sent().size(), 1u);
    const struct {
        const char *name;
        uint32_t ack;
        bool accepted;
    } cases[] = {
        {"one beyond what was sent", una + 11, false},
        {"far beyond", una + 100000, false},
        {"half of what was sent", una + 5, true},
        {"all that was sent", una + 10, true},
    };
    uint32_t seq = 1001;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        now += kChallengeInterval;
        const int txBefore = s->tx_len, rxBefore = s->rx_len;
        from(A, seq, c.ack, "xy");
        auto out = sent();
        if (c.accepted) {
            EXPECT_EQ(s->tx_len, static_cast<int>(una + 10 - c.ack));
            EXPECT_EQ(s->rx_len, rxBefore + 2);
            seq += 2;
        } else {
            EXPECT_EQ(s->tx_len, txBefore) << "queued bytes kept";
            EXPECT_EQ(s->rx_len, rxBefore) << "the segment's data dropped";
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].flags, A);
            EXPECT_EQ(out[0].ack, seq);
            EXPECT_TRUE(out[0].data.empty());
        }
    }
}

// RFC 5961: a reset ends the connection only at exactly rcv_next; a reset
// elsewhere in the window and any SYN draw a challenge ACK (at most one per
// interval), anything else is ignored.
TEST_F(Tcp, ResetsAndSynsInAndOutOfTheWindow) {
    const uint32_t una = establishPassive();
    const struct {
        const char *name;
        uint8_t flags;
        uint32_t seq;
        bool breakSum;
        bool challenged;
    } cases[] = {
        {"reset with a bad checksum", R, 1001, true, false},
        {"reset beyond the window", R, 1001 + 40000, false, false},
        {"reset behind rcv_next", R, 1000, false, false},
        {"reset in the window, not exact", R, 1001 + 100, false, true},
        {"reset at the window's last byte", R, 1001 + kTcpBufferSize - 1, false, true},
        {"SYN in the window", S, 1001 + 100, false, true},
        {"SYN at rcv_next", S, 1001, false, true},
        {"SYN beyond the window", S, 1001 + 50000, false, true},
        {"SYN-ACK repeated by the peer", S | A, 1000, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        now += kChallengeInterval;
        Bytes d = segment(c.flags, c.seq, (c.flags & A) ? una : 0);
        if (c.breakSum) d[20 + 16] ^= 0x55;
        deliver(d);
        EXPECT_EQ(s->state, TCP_ESTABLISHED);
        auto out = sent();
        if (c.challenged) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].flags, A);
            EXPECT_EQ(out[0].seq, una);
            EXPECT_EQ(out[0].ack, 1001u);
        } else {
            EXPECT_TRUE(out.empty());
        }
    }
    // Rate limit: a burst of stray resets draws one challenge ACK.
    now += kChallengeInterval;
    for (int i = 0; i < 5; ++i) from(R, 1001 + 10 + static_cast<uint32_t>(i), 0);
    EXPECT_EQ(sent().size(), 1u);
    now += kChallengeInterval;
    from(R, 1001 + 20, 0);
    EXPECT_EQ(sent().size(), 1u);

    // The peer's answer to the challenge: a reset at exactly rcv_next.
    from(R, 1001, 0);
    EXPECT_EQ(s->state, TCP_CLOSED);
    EXPECT_EQ(s->error, tcperr::kReset);
    EXPECT_FALSE(tcp.tcp_checkfor(s));
}

// While received data waits for a slow reader, the engine acknowledges
// each arrival once and answers probes, and stays silent otherwise: no
// ACK for a zero-length read, a flush or a timer pass, and a window update
// only once the room grew by a segment's worth.
TEST_F(Tcp, AcksWhileUnreadDataWaits) {
    const uint32_t una = establishPassive();
    // A small segment: acknowledged after the delay, not at once.
    from(A | P, 1001, una, std::string(100, 'a'));
    EXPECT_TRUE(sent().empty());
    tick(100);
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, 1101u);
    // ... unless an answer carries it.
    from(A | P, 1101, una, std::string(100, 'b'));
    tcp.tcp_write(s, bytes("answer"), 6, now);
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, "answer");
    EXPECT_EQ(out[0].ack, 1201u);
    from(A, 1201, una + 6);
    tick(100);
    EXPECT_TRUE(sent().empty());

    // The terminal fills the buffer; nobody reads.
    uint32_t seq = 1201;
    int acks = 0;
    while (s->rx_len < s->rx_capacity) {
        const int n = std::min(1000, s->rx_capacity - s->rx_len);
        from(A | P, seq, una + 6, std::string(static_cast<size_t>(n), 'c'));
        seq += static_cast<uint32_t>(n);
        tick(50);
        acks += static_cast<int>(sent().size());
    }
    EXPECT_GE(acks, 8);  // at least every second segment
    EXPECT_LE(acks, 17);

    // Two seconds of the pump's calls with nothing new: silence.
    for (int i = 0; i < 200; ++i) {
        now += 10;
        uint8_t none[1];
        EXPECT_EQ(tcp.tcp_read(s, none, 0, now), 0);
        tcp.tcp_flush(s, now);
        tcp.timers(now);
    }
    EXPECT_TRUE(sent().empty());

    // The terminal's window probes are answered (window 0), every time: one
    // byte at the edge (lwIP), or no byte one below it (the Linux kernel's
    // probe and keep-alive). A bare ACK at the edge is not answered.
    const struct {
        const char *name;
        uint32_t seq;
        const char *data;
        bool answered;
    } probes[] = {{"byte at the edge", seq, "p", true},
                  {"byte at the edge again", seq, "p", true},
                  {"no byte, one below the edge", seq - 1, "", true},
                  {"bare ACK at the edge", seq, "", false}};
    for (const auto &p : probes) {
        SCOPED_TRACE(p.name);
        from(A, p.seq, una + 6, p.data);
        out = sent();
        ASSERT_EQ(out.size(), p.answered ? 1u : 0u);
        if (!p.answered) continue;
        EXPECT_EQ(out[0].ack, seq);
        EXPECT_EQ(out[0].window, 0);
    }

    // The reader drains slowly: the window is announced only once it grew
    // by a segment (the peer's MSS here).
    const struct {
        int read;
        bool update;
        uint16_t window;
    } reads[] = {{100, false, 0}, {1000, false, 0}, {400, true, 1500}, {0, false, 0}, {100, false, 0}, {1400, true, 3000}};
    for (const auto &r : reads) {
        SCOPED_TRACE(r.read);
        std::vector<uint8_t> buf(static_cast<size_t>(std::max(r.read, 1)));
        EXPECT_EQ(tcp.tcp_read(s, buf.data(), r.read, now), r.read);
        tick(100);
        out = sent();
        if (r.update) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].window, r.window);
            EXPECT_EQ(out[0].ack, seq);
        } else {
            EXPECT_TRUE(out.empty());
        }
    }
    // The last update lost: the kernel's next probe learns the window.
    from(A, seq - 1, una + 6);
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, seq);
    EXPECT_EQ(out[0].window, 3000);
}

// An echo's hard case: both windows shut at once (our data waits on the
// peer's closed window while our own buffer is full of its data), and every
// window update in either direction is lost. Draining our buffer still
// announces our window although nothing of ours can go; the peer's probe
// learns it again; our own probes carry it too; and the first answer that
// opens the peer's window sends our data at once.
TEST_F(Tcp, BothWindowsShutAndEveryUpdateLostTheTransferResumes) {
    const uint32_t una = establishPassive();
    const std::string ours(kTcpBufferSize, 'o');
    ASSERT_EQ(tcp.tcp_write(s, bytes(ours), kTcpBufferSize, now), kTcpBufferSize);
    const size_t flight = sent().size();
    ASSERT_GE(flight, 2u);
    const uint32_t taken = s->tx_sent;
    from(A, 1001, una + taken, "", 0);  // what flew is taken, the window closes
    EXPECT_EQ(s->tx_len, kTcpBufferSize - static_cast<int32_t>(taken));
    // The peer fills our buffer; nobody reads yet.
    uint32_t seq = 1001;
    while (s->rx_len < s->rx_capacity) {
        const int n = std::min(1460, s->rx_capacity - s->rx_len);
        from(A | P, seq, una + taken, std::string(static_cast<size_t>(n), 'p'), 0);
        seq += static_cast<uint32_t>(n);
    }
    tick(100);
    auto out = sent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().window, 0);
    EXPECT_EQ(out.back().ack, seq);

    // The reader drains everything: the update goes at once, data-less (the
    // peer's window is shut), and is lost.
    std::vector<uint8_t> buf(kTcpBufferSize);
    ASSERT_EQ(tcp.tcp_read(s, buf.data(), kTcpBufferSize, now), kTcpBufferSize);
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, "");
    EXPECT_EQ(out[0].window, kTcpBufferSize);

    // The peer's probe (no byte, one below the edge) is answered with the
    // open window, and still nothing of ours goes into the shut window.
    from(A, seq - 1, una + taken, "", 0);
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, "");
    EXPECT_EQ(out[0].window, kTcpBufferSize);
    EXPECT_EQ(out[0].ack, seq);

    // Our persist timer probes the peer's window; the probe announces ours.
    std::vector<Sent> probe;
    for (int i = 0; i < 2 * static_cast<int>(kMaxPersist) / 50 && probe.empty(); ++i) {
        tick(50);
        probe = sent();
    }
    ASSERT_EQ(probe.size(), 1u);
    EXPECT_EQ(probe[0].data, "o");
    EXPECT_EQ(probe[0].seq, una + taken);
    EXPECT_EQ(probe[0].window, kTcpBufferSize);

    // The peer's answer opens its window: our data goes at once.
    from(A, seq, una + taken, "", 8192);
    out = sent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].seq, una + taken);
    EXPECT_FALSE(out[0].data.empty());
    EXPECT_EQ(s->persist_ms, 0u);
}

// The network thread sleeps until nextTimerDeadline: woken only then, the
// engine still sends the delayed ACK and every window probe on time, and an
// idle connection asks for no wake-up at all.
TEST_F(Tcp, NextTimerDeadlineDrivesAcksAndProbes) {
    const uint32_t una = establishPassive();
    EXPECT_EQ(tcp.nextTimerDeadline(now), 0u) << "idle: nothing to wake for";
    auto wakeUp = [&] {
        const uint32_t d = tcp.nextTimerDeadline(now);
        if (d == 0) return false;
        if (seqGt(d, now)) now = d;
        tcp.timers(now);
        return true;
    };
    const uint32_t start = now;
    from(A | P, 1001, una, "ping");
    ASSERT_TRUE(wakeUp());
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, 1005u);
    EXPECT_LE(now - start, kAckDelay + TcpEngine::kPassPeriod);
    EXPECT_EQ(tcp.nextTimerDeadline(now), 0u);

    tcp.tcp_write(s, bytes("abc"), 3, now);
    from(A, 1005, una + 3, "", 0);
    tcp.tcp_write(s, bytes("def"), 3, now);
    sent();
    int probes = 0, wakeups = 0;
    const uint32_t stall = now;
    while (now - stall < 120000 && wakeUp()) {
        ++wakeups;
        for (auto &x : sent()) {
            EXPECT_EQ(x.data, "d");
            ++probes;
            from(A, 1005, una + 3, "", 0);
        }
    }
    EXPECT_GE(probes, 5);
    EXPECT_LE(wakeups, probes + 2) << "woken without work";
}

}  // namespace
}  // namespace ryn::inet

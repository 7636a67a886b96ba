// The TCP engine driven by literal segments from a simulated peer
// (1.1.1.2:80) and explicit time: opening, data, closing, time-outs.
#include "tcp_fixture.h"

#include <string>
#include <vector>

namespace ryn::inet {
namespace {

using namespace tcptest;

TEST_F(Tcp, PassiveOpenTakesMssFromTheSyn) {
    const struct {
        const char *opts;
        uint16_t mss;
    } cases[] = {{"", 536}, {"020405b4", 1460}, {"02040000", 64}, {"02042328", 1460}, {"0101 0800 020405b4", 536}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.opts);
        tcp.tcp_listen(s, port, 0, 0, 0, now);
        from(S, 1000, 0, "", 8192, c.opts);
        auto out = sent();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].flags, S | A);
        EXPECT_EQ(out[0].ack, 1001u);
        EXPECT_EQ(out[0].mss, 1460);
        EXPECT_EQ(s->state, TCP_SYN_RECEIVED);
        EXPECT_EQ(s->mss, c.mss);
        tcp.tcp_abort(s, now);
        sent();
        now += 1000;  // past the reset rate limit
    }
}

TEST_F(Tcp, ActiveOpenAndLostSynBacksOff) {
    ASSERT_EQ(tcp.tcp_open(s, 0, kPeer, kPeerPort, now), 1);
    port = s->local_port;
    EXPECT_GE(port, 49152);
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, S);
    const uint32_t iss = out[0].seq;

    // Nothing answers: the SYN is resent, at growing intervals.
    std::vector<uint32_t> resentAt;
    uint32_t start = now;
    for (int i = 0; i < 200 && s->state == TCP_SYN_SENT; ++i) {
        tick(50);
        for (auto &x : sent()) {
            if (x.flags & S) {
                EXPECT_EQ(x.seq, iss);
                resentAt.push_back(now - start);
            }
        }
    }
    ASSERT_GE(resentAt.size(), 3u);
    EXPECT_GT(resentAt[2] - resentAt[1], resentAt[1] - resentAt[0]);
    // The SYN-ACK finally arrives, with a smaller MSS.
    from(S | A, 5000, iss + 1, "", 4096, "020403e8");
    out = sent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().flags, A);
    EXPECT_EQ(out.back().ack, 5001u);
    EXPECT_EQ(s->state, TCP_ESTABLISHED);
    EXPECT_EQ(s->mss, 1000);
}

TEST_F(Tcp, UnansweredOpenTimesOut) {
    ASSERT_EQ(tcp.tcp_open(s, 0, kPeer, kPeerPort, now), 1);
    tick(31000);
    EXPECT_EQ(s->state, TCP_CLOSED);
    EXPECT_EQ(s->error, tcperr::kStateTimeout);
    EXPECT_FALSE(tcp.tcp_checkfor(s));
}

TEST_F(Tcp, LostSynAckIsResent) {
    tcp.tcp_listen(s, port, 0, 0, 0, now);
    from(S, 1000, 0);
    auto first = sent();
    ASSERT_EQ(first.size(), 1u);
    tick(1500);
    auto again = sent();
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again[0].flags, S | A);
    EXPECT_EQ(again[0].seq, first[0].seq);
    // The peer repeats its SYN too: answered with the SYN-ACK.
    from(S, 1000, 0);
    again = sent();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].flags, S | A);
}

TEST_F(Tcp, SynToClosedPortIsResetOncePer100ms) {
    port = 99;
    from(S, 7000, 0);
    from(S, 7000, 0);
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, R | A);
    EXPECT_EQ(out[0].seq, 0u);
    EXPECT_EQ(out[0].ack, 7001u);
    now += 100;
    from(A, 7001, 1234);
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, R);
    EXPECT_EQ(out[0].seq, 1234u);
    now += 100;
    from(R, 7001, 0);
    EXPECT_TRUE(sent().empty());  // never answer a reset
}

TEST_F(Tcp, OutOfOrderBlockAndDuplicates) {
    establishPassive();
    // Table: segment seq and bytes, then in-order bytes expected so far.
    const struct {
        uint32_t seq;
        const char *data;
        int rxLen;
    } steps[] = {
        {1006, "fghij", 0},   // ahead: held
        {1011, "klm", 0},     // extends the block
        {1004, "def", 0},     // reaches back to the block
        {1001, "abc", 13},    // fills the gap: all in order
        {1001, "abc", 13},    // duplicate adds nothing
        {1010, "jk", 13},     // old overlap adds nothing
        {1014, "nop", 16},    // in order
    };
    for (const auto &st : steps) {
        from(A, st.seq, s->snd_una, st.data);
        EXPECT_EQ(s->rx_len, st.rxLen) << st.data;
    }
    uint8_t buf[64];
    int n = tcp.tcp_read(s, buf, sizeof buf, now);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(n)), "abcdefghijklmnop");
    EXPECT_EQ(s->rcv_next, 1017u);
}

TEST_F(Tcp, SequenceWrapsInsideData) {
    tcp.tcp_listen(s, port, 0, 0, 0, now);
    from(S, 0xFFFFFFFDu, 0);
    uint32_t iss = sent().at(0).seq;
    from(A, 0xFFFFFFFEu, iss + 1);
    from(A, 0x00000002u, iss + 1, "ef");     // after the wrap, ahead
    from(A, 0xFFFFFFFEu, iss + 1, "abcd");  // crosses the wrap
    EXPECT_EQ(s->rx_len, 6);
    EXPECT_EQ(s->rcv_next, 4u);
}

TEST_F(Tcp, FinOnDataSegmentThenReadAndClose) {
    uint32_t una = establishPassive();
    from(A | F | P, 1001, una, "bye");
    EXPECT_EQ(s->state, TCP_CLOSE_WAIT);
    EXPECT_EQ(s->error, tcperr::kClosedByPeer);
    EXPECT_EQ(s->rcv_next, 1005u);
    auto out = sent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().ack, 1005u);

    uint8_t buf[16];
    EXPECT_EQ(tcp.tcp_read(s, buf, sizeof buf, now), 3);
    sent();
    // Reading at the end sends our FIN.
    EXPECT_EQ(tcp.tcp_read(s, buf, sizeof buf, now), 0);
    EXPECT_EQ(s->state, TCP_LAST_ACK);
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags & F, F);
    EXPECT_EQ(out[0].seq, una);
    from(A, 1005, una + 1);
    EXPECT_EQ(s->state, TCP_CLOSED);
    EXPECT_FALSE(tcp.tcp_checkfor(s));
}

TEST_F(Tcp, HalfCloseKeepsWritingAndFinGoesLast) {
    uint32_t una = establishPassive("020400c8");  // MSS 200
    from(A | F, 1001, una);
    ASSERT_EQ(s->state, TCP_CLOSE_WAIT);
    sent();
    std::string payload(500, 'x');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(tcp.tcp_write(s, reinterpret_cast<const uint8_t *>(payload.data()), 500, now), 500);
    tcp.tcp_close(s, now);
    EXPECT_EQ(s->state, TCP_LAST_ACK);
    // Collect until everything is out (the congestion window opens as ACKs come).
    std::string got;
    bool finSeen = false;
    for (int round = 0; round < 20 && !finSeen; ++round) {
        tick(1000);
        for (auto &x : sent()) {
            if (x.seq == una + got.size() && !x.data.empty()) got += x.data;
            if (x.flags & F) {
                EXPECT_EQ(x.seq + x.data.size(), una + 500u);  // FIN after the last byte only
                finSeen = true;
            }
        }
        from(A, 1002, una + static_cast<uint32_t>(got.size()));
        EXPECT_EQ(s->state, TCP_LAST_ACK);  // data acknowledged, the FIN not yet
    }
    EXPECT_EQ(got, payload);
    ASSERT_TRUE(finSeen);
    from(A, 1002, una + 501);
    EXPECT_EQ(s->state, TCP_CLOSED);
}

TEST_F(Tcp, CloseWithQueuedDataWaitsForTheAck) {
    uint32_t una = establishPassive();
    std::string data(5000, 'q');
    EXPECT_EQ(tcp.tcp_write(s, reinterpret_cast<const uint8_t *>(data.data()), 5000, now), 5000);
    tcp.tcp_close(s, now);
    EXPECT_EQ(s->state, TCP_ESTABLISHED_CLOSING);
    for (auto &x : sent()) EXPECT_EQ(x.flags & F, 0);
    from(A, 1001, una + 4000);
    EXPECT_EQ(s->state, TCP_ESTABLISHED_CLOSING);
    for (auto &x : sent()) EXPECT_EQ(x.flags & F, 0);
    from(A, 1001, una + 5000);
    EXPECT_EQ(s->state, TCP_FIN_WAIT_1);
    auto out = sent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().flags & F, F);
    EXPECT_EQ(out.back().seq, una + 5000);
    // Peer's ACK, then its FIN: FIN-WAIT-2, TIME-WAIT, closed after 2 s.
    from(A, 1001, una + 5001);
    EXPECT_EQ(s->state, TCP_FIN_WAIT_2);
    from(A | F, 1001, una + 5001);
    EXPECT_EQ(s->state, TCP_TIME_WAIT);
    tick(2100);
    EXPECT_EQ(s->state, TCP_CLOSED);
    EXPECT_FALSE(tcp.tcp_checkfor(s));
}

TEST_F(Tcp, SimultaneousCloseAndFinAckTogether) {
    const struct {
        const char *name;
        uint8_t flags;
        bool ackOurFin;
        uint16_t state;
    } cases[] = {
        {"FIN crossing ours", A | F, false, TCP_CLOSING},
        {"FIN with the ACK of ours", A | F, true, TCP_TIME_WAIT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t una = establishPassive();
        tcp.tcp_close(s, now);
        ASSERT_EQ(s->state, TCP_FIN_WAIT_1);
        from(c.flags, 1001, c.ackOurFin ? una + 1 : una);
        EXPECT_EQ(s->state, c.state);
        if (c.state == TCP_CLOSING) {
            from(A, 1002, una + 1);
            EXPECT_EQ(s->state, TCP_TIME_WAIT);
        }
        tcp.tcp_abort(s, now);
        sent();
        now += 1000;
    }
}

TEST_F(Tcp, LostFinIsRetransmitted) {
    uint32_t una = establishPassive();
    tcp.tcp_close(s, now);
    sent();
    tick(2000);
    auto out = sent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].flags & F, F);
    EXPECT_EQ(out[0].seq, una);
}

TEST_F(Tcp, TransientTransmitFailureKeepsTheBytes) {
    uint32_t una = establishPassive();
    dev.accept = false;
    EXPECT_EQ(tcp.tcp_write(s, reinterpret_cast<const uint8_t *>("0123456789"), 10, now), 10);
    EXPECT_EQ(s->tx_len, 10);
    dev.accept = true;
    tick(1500);
    auto out = sent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].seq, una);
    EXPECT_EQ(out[0].data, "0123456789");
}

TEST_F(Tcp, RefusedOpen) {
    ASSERT_EQ(tcp.tcp_open(s, 0, kPeer, kPeerPort, now), 1);
    port = s->local_port;
    uint32_t iss = sent().at(0).seq;
    from(R | A, 0, iss + 7);  // wrong ack: ignored
    EXPECT_EQ(s->state, TCP_SYN_SENT);
    from(R | A, 0, iss + 1);
    EXPECT_EQ(s->state, TCP_CLOSED);
    EXPECT_EQ(s->error, tcperr::kRefused);
}

TEST_F(Tcp, DeadlinesAcrossTheTickWrap) {
    EXPECT_TRUE(deadlinePassed(0x00000010u, 0x00000010u));
    EXPECT_TRUE(deadlinePassed(0xFFFFFFF0u, 0x00000005u));
    EXPECT_FALSE(deadlinePassed(0x00000005u, 0xFFFFFFF0u));
    EXPECT_FALSE(deadlinePassed(0, 12345));
    EXPECT_NE(deadlineAfter(0xFFFFFFFFu, 1), 0u);

    // A retransmission scheduled across the wrap fires just after it, not at once.
    now = 0xFFFFFE00u;
    uint32_t una = establishPassive();
    tcp.tcp_write(s, reinterpret_cast<const uint8_t *>("w"), 1, now);
    sent();
    ASSERT_EQ(s->rto, 1000u);
    tick(400);
    EXPECT_TRUE(sent().empty());
    tick(1000);
    auto out = sent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].seq, una);
    EXPECT_LT(now, 0x1000u);
}

TEST_F(Tcp, MalformedSegmentsAreDropped) {
    uint32_t una = establishPassive();
    const struct {
        const char *name;
        size_t offsetByte;  // index into the datagram
        uint8_t value;
    } cases[] = {
        {"data offset 4", 20 + 12, 0x40},
        {"data offset 15", 20 + 12, 0xF0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes d = segment(A, 1001, una, "zz");
        d[c.offsetByte] = c.value;
        d = testing::fixSums(d);
        deliver(d);
        EXPECT_EQ(s->rx_len, 0);
    }
    // Total length shorter than the TCP header it claims.
    Bytes d = segment(A, 1001, una, "zz");
    d[3] = 30;
    deliver(testing::fixSums(d));
    EXPECT_EQ(s->rx_len, 0);
    EXPECT_EQ(s->state, TCP_ESTABLISHED);
}

TEST_F(Tcp, SegmentsFitTheLinkMtu) {
    uint32_t una = establishPassive();  // the peer offers MSS 1460
    tcp.setLinkMtu(576);
    EXPECT_EQ(tcp.mtu(), 576);
    std::string data(3000, 'm');
    ASSERT_EQ(tcp.tcp_write(s, reinterpret_cast<const uint8_t *>(data.data()), 3000, now), 3000);
    std::string got;
    for (int round = 0; round < 20 && got.size() < data.size(); ++round) {
        for (const Bytes &f : dev.frames) EXPECT_LE(f.size(), 576u);
        for (auto &x : sent()) {
            EXPECT_LE(x.data.size(), 536u);
            if (x.seq == una + got.size()) got += x.data;
        }
        from(A, 1001, una + static_cast<uint32_t>(got.size()));
    }
    EXPECT_EQ(got, data);
    // What we can receive does not depend on the peer's MRU.
    tcp.tcp_abort(s, now);
    sent();
    now += 1000;
    port = 24;
    tcp.tcp_listen(s, port, 0, 0, 0, now);
    from(S, 5000, 0, "", 8192, "020405b4");
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].mss, 1460);
    // Out-of-range MTUs are clamped.
    tcp.setLinkMtu(20);
    EXPECT_EQ(tcp.mtu(), TcpEngine::kMinLinkMtu);
    tcp.setLinkMtu(9000);
    EXPECT_EQ(tcp.mtu(), 1500);
}

// Driving the engine only at the ticks nextTimerDeadline names does all its
// timed work: the SYN is resent and the open times out on time, with a
// handful of wake-ups instead of one per pass.
TEST_F(Tcp, NextTimerDeadlineNamesEveryTimedStep) {
    EXPECT_EQ(tcp.nextTimerDeadline(now), 0u);
    ASSERT_EQ(tcp.tcp_open(s, 0, kPeer, kPeerPort, now), 1);
    sent();
    const uint32_t start = now;
    int wakeups = 0, syns = 0;
    while (uint32_t d = tcp.nextTimerDeadline(now)) {
        ASSERT_LT(++wakeups, 100);
        if (seqGt(d, now)) now = d;
        tcp.timers(now);
        for (auto &x : sent()) syns += (x.flags & S) ? 1 : 0;
    }
    EXPECT_EQ(s->state, TCP_CLOSED);
    EXPECT_EQ(s->error, tcperr::kStateTimeout);
    EXPECT_GE(syns, 3);
    EXPECT_GE(now - start, 30000u);
    EXPECT_LT(now - start, 31000u);
    EXPECT_FALSE(tcp.tcp_checkfor(s));
}

TEST_F(Tcp, IcmpUnreachableBeyondToleranceAborts) {
    uint32_t una = establishPassive();
    (void)una;
    // Quoted: our segment 1.1.1.1:23 -> 1.1.1.2:80.
    std::string quote = "4500 0028 0001 0000 fe06 0000 01010101 01010102 0017 0050 00000001";
    Bytes icmp = testing::hex("4500 0038 0001 0000 4001 0000 01010102 01010101 0303 0000 00000000 " + quote);
    icmp = testing::fixSums(icmp);
    deliver(icmp);
    EXPECT_EQ(s->state, TCP_ESTABLISHED);  // first notice: backs off
    deliver(icmp);
    EXPECT_EQ(s->state, TCP_CLOSED);
    EXPECT_EQ(s->error, 53);
}

}  // namespace
}  // namespace ryn::inet

namespace ryn::inet {
namespace {

using namespace tcptest;

class TcpTimeouts : public Tcp {};

TEST_F(TcpTimeouts, UnacknowledgedDataAbortsAfterTheDataTimeout) {
    establishPassive();
    tcp.tcp_write(s, reinterpret_cast<const uint8_t *>("lost"), 4, now);
    tick(119000);
    EXPECT_EQ(s->state, TCP_ESTABLISHED);  // still retransmitting
    tick(2000);
    EXPECT_EQ(s->state, TCP_CLOSED);
    EXPECT_EQ(s->error, tcperr::kDataTimeout);
    auto out = sent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().flags & R, R);
}

TEST_F(TcpTimeouts, StateTimeoutsPerState) {
    // FIN-WAIT-2 without the peer's FIN, LAST-ACK without the ACK.
    uint32_t una = establishPassive();
    tcp.tcp_close(s, now);
    from(A, 1001, una + 1);
    ASSERT_EQ(s->state, TCP_FIN_WAIT_2);
    tick(13100);
    EXPECT_EQ(s->state, TCP_CLOSED);
    EXPECT_EQ(s->error, tcperr::kStateTimeout);  // a time-out overwrites the reason

    sent();
    now += 1000;
    una = establishPassive();
    from(A | F, 1001, una);
    tcp.tcp_close(s, now);
    ASSERT_EQ(s->state, TCP_LAST_ACK);
    tick(10100);
    EXPECT_EQ(s->state, TCP_CLOSED);
}

// A half-close by an owner that still reads: the peer may answer long
// after our FIN, and its stream ends with its own FIN. Once the owner gives
// the record back, FIN-WAIT-2 is limited again; an unacknowledged FIN is
// still given up after the data time-out.
TEST_F(TcpTimeouts, HalfClosedSocketWaitsForThePeersAnswer) {
    uint32_t una = establishPassive();
    tcp.tcp_shutdown_write(s, now);
    ASSERT_EQ(s->state, TCP_FIN_WAIT_1);
    auto out = sent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().flags & F, F);
    from(A, 1001, una + 1);
    ASSERT_EQ(s->state, TCP_FIN_WAIT_2);
    tick(60000);  // the peer thinks for a minute
    EXPECT_EQ(s->state, TCP_FIN_WAIT_2);
    from(A | P, 1001, una + 1, "answer");
    tick(60000);
    from(A | F, 1007, una + 1);
    EXPECT_EQ(s->state, TCP_TIME_WAIT);
    EXPECT_TRUE(s->fin_received);
    uint8_t buf[16];
    EXPECT_EQ(tcp.tcp_read(s, buf, sizeof buf, now), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 6), "answer");

    sent();
    now += 1000;
    una = establishPassive();
    tcp.tcp_shutdown_write(s, now);
    from(A, 1001, una + 1);
    ASSERT_EQ(s->state, TCP_FIN_WAIT_2);
    tick(20000);
    EXPECT_EQ(s->state, TCP_FIN_WAIT_2);
    tcp.tcp_close(s, now);  // the owner gives it back: nobody reads any more
    tick(13100);
    EXPECT_EQ(s->state, TCP_CLOSED);
    EXPECT_EQ(s->error, tcperr::kStateTimeout);

    sent();
    now += 1000;
    una = establishPassive();
    tcp.tcp_shutdown_write(s, now);  // the FIN is never acknowledged
    tick(119000);
    EXPECT_EQ(s->state, TCP_FIN_WAIT_1);
    tick(2000);
    EXPECT_EQ(s->state, TCP_CLOSED);
    EXPECT_EQ(s->error, tcperr::kDataTimeout);
}

}  // namespace
}  // namespace ryn::inet

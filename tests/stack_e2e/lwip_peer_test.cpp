// Our stack end to end against lwIP's TCP in the serial terminal simulator:
// the network thread brings the link up over a pty, the test drives the
// TCP engine, and the simulator's sink, source, echo and connect
// applications are the terminal's side. Each transfer is checked by size
// and CRC-32 at the receiving end.
#include "stack_e2e/lwip_peer.h"
#include "link/ppp.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>

namespace stacke2e {
namespace {

using namespace ryn::inet;

struct LossCase {
    const char *name;
    std::vector<std::string> simArgs;
    size_t upBytes, downBytes;
};
// Several MB where nothing is lost; less where every 7th datagram is (a
// loss lwIP does not repair by fast retransmission costs its coarse
// retransmission time-out, a second or more).
const LossCase kLossCases[] = {
    {"clean line", {}, 4u << 20, 4u << 20},
    {"every 7th datagram lost each way", {"--drop-every", "7"}, 192u << 10, 48u << 10},
};

// Host to terminal: bulk data, then close while data is still queued (the
// FIN follows the last byte once the buffer drains).
TEST_F(LwipPeer, UploadThenCloseWithDataQueued) {
    for (const auto &c : kLossCases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start(c.simArgs));
        TcpSocket *s = host_->socket(0);
        ASSERT_TRUE(host_->connect(s, kSinkPort));
        auto data = pattern(c.upBytes, 11);
        auto begin = std::chrono::steady_clock::now();
        ASSERT_TRUE(host_->sendAll(s, data));
        report(c.name, data.size(), begin);
        // Usually data is still queued when we close; a fast line may have
        // drained it already, which the close must handle as well.
        if (view(s).tx_len == 0) std::printf("[ info ] everything was sent before the close\n");
        host_->close(s);
        EXPECT_EQ(events_->next("SINK "), expectedSink(c.upBytes, 11)) << events_->transcript();
        EXPECT_TRUE(host_->waitRetired(s)) << stateName(view(s).state);
        EXPECT_EQ(view(s).error, tcperr::kClosedLocally);
        TearDown();
    }
}

// Terminal to host: bulk data; lwIP closes right after its last write, so
// its FIN rides on the last data segment. We close after the peer.
TEST_F(LwipPeer, DownloadThenPeerClosesFirst) {
    for (const auto &c : kLossCases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start(c.simArgs));
        TcpSocket *s = host_->socket(1);
        ASSERT_TRUE(host_->connect(s, kSourcePort));
        ASSERT_TRUE(request(s, c.downBytes, "fin", 21));
        std::vector<uint8_t> got;
        auto begin = std::chrono::steady_clock::now();
        ASSERT_TRUE(host_->receiveUntilFin(s, &got)) << got.size() << " bytes, " << stateName(view(s).state);
        report(c.name, got.size(), begin);
        EXPECT_EQ(got.size(), c.downBytes);
        EXPECT_TRUE(got == pattern(c.downBytes, 21)) << "data differs";
        EXPECT_EQ(view(s).state, TCP_CLOSE_WAIT);
        host_->close(s);  // LAST-ACK until our FIN is acknowledged
        EXPECT_TRUE(host_->waitFor([&] { return !view(s).linked; })) << stateName(view(s).state);
        EXPECT_EQ(view(s).error, tcperr::kClosedByPeer);
        TearDown();
    }
}

// Half-close in both directions: after the peer's FIN we keep sending
// (CLOSE-WAIT), and after our FIN we keep receiving (FIN-WAIT).
TEST_F(LwipPeer, HalfCloseEachWay) {
    ASSERT_NO_FATAL_FAILURE(start());
    {
        SCOPED_TRACE("the terminal half-closes, the host goes on sending");
        TcpSocket *s = host_->socket(2);
        ASSERT_TRUE(host_->connect(s, kSourcePort));
        ASSERT_TRUE(request(s, 100000, "half", 31));
        std::vector<uint8_t> got;
        ASSERT_TRUE(host_->receiveUntilFin(s, &got));
        EXPECT_TRUE(got == pattern(100000, 31));
        ASSERT_EQ(view(s).state, TCP_CLOSE_WAIT);
        auto back = pattern(300000, 32);
        ASSERT_TRUE(host_->sendAll(s, back));
        host_->close(s);
        EXPECT_EQ(events_->next("SOURCE 19 GOT"), "SOURCE 19 GOT 300000 " + crcHex(back)) << events_->transcript();
        EXPECT_TRUE(host_->waitFor([&] { return !view(s).linked; })) << stateName(view(s).state);
    }
    {
        SCOPED_TRACE("the host half-closes, the terminal goes on sending");
        TcpSocket *s = host_->socket(3);
        ASSERT_TRUE(host_->connect(s, kEchoPort));
        // Read while writing: the echo stops reading when we do.
        auto data = pattern(200000, 33);
        std::vector<uint8_t> echoed;
        ASSERT_TRUE(host_->sendCloseWhileReading(s, data, s, &echoed)) << echoed.size() << " " << stateName(view(s).state);
        EXPECT_EQ(echoed.size(), data.size());
        EXPECT_TRUE(echoed == data);
        EXPECT_TRUE(host_->waitRetired(s));
    }
}

// A reset from either side ends the connection at once.
TEST_F(LwipPeer, ResetEachWay) {
    ASSERT_NO_FATAL_FAILURE(start());
    {
        SCOPED_TRACE("the terminal resets after its data was acknowledged");
        TcpSocket *s = host_->socket(4);
        ASSERT_TRUE(host_->connect(s, kSourcePort));
        ASSERT_TRUE(request(s, 50000, "rst", 41));
        std::vector<uint8_t> got;
        ASSERT_TRUE(host_->receiveUntilFin(s, &got, kLong, 50000));
        // The reset discards what we had not read yet (the peer may reset as
        // soon as our ACK shows the bytes buffered): what was read is intact,
        // and no more than one receive buffer of it can be lost.
        const auto sent = pattern(50000, 41);
        ASSERT_LE(got.size(), sent.size());
        EXPECT_GE(got.size(), sent.size() - kTcpBufferSize);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin())) << got.size();
        EXPECT_FALSE(events_->next("SOURCE 19 RESET-SENT").empty()) << events_->transcript();
        EXPECT_TRUE(host_->waitFor([&] { return view(s).state == TCP_CLOSED; }));
        EXPECT_EQ(view(s).error, tcperr::kReset);
        EXPECT_EQ(host_->tcp().tcp_write(s, got.data(), 10, TIME_READ_MS()), -1);
    }
    {
        SCOPED_TRACE("the host aborts while sending");
        TcpSocket *s = host_->socket(5);
        ASSERT_TRUE(host_->connect(s, kSinkPort));
        ASSERT_TRUE(host_->sendAll(s, pattern(60000, 42)));
        host_->abort(s);
        EXPECT_FALSE(events_->next("SINK-RESET 9").empty()) << events_->transcript();
        EXPECT_FALSE(view(s).linked);
    }
}

// We stop reading: our window closes, lwIP probes it; we resume and every
// byte arrives.
TEST_F(LwipPeer, HostStopsReadingThenResumes) {
    ASSERT_NO_FATAL_FAILURE(start());
    TcpSocket *s = host_->socket(6);
    ASSERT_TRUE(host_->connect(s, kSourcePort));
    ASSERT_TRUE(request(s, 300000, "fin", 51));
    ASSERT_TRUE(host_->waitFor([&] {
        auto v = view(s);
        return v.rx_len == v.rx_capacity;
    })) << view(s).rx_len;
    // Hold the window shut across several of lwIP's persist probes.
    ASSERT_TRUE(host_->waitTicks(1500));
    std::vector<uint8_t> got;
    ASSERT_TRUE(host_->receiveUntilFin(s, &got));
    EXPECT_EQ(got.size(), 300000u);
    EXPECT_TRUE(got == pattern(300000, 51));
    host_->close(s);
}

// lwIP stops reading: its window closes; we probe it (persist timer, backing
// off, not a bare segment every pump period) and resume when it opens.
TEST_F(LwipPeer, TerminalStopsReadingThenResumes) {
    ASSERT_NO_FATAL_FAILURE(start());
    command("hold");
    TcpSocket *s = host_->socket(7);
    ASSERT_TRUE(host_->connect(s, kSinkPort));
    const size_t total = 200000;
    auto data = pattern(total, 61);
    size_t written = 0;
    ASSERT_TRUE(host_->fillUntilWindowShut(s, data, &written)) << "window " << view(s).peer_window << " queued " << view(s).tx_len;
    // Count what we send while the window stays shut (about three seconds
    // of pump ticks): probes back off, so a handful, not one per tick.
    command("stats");
    std::string before = events_->next("STATS");
    ASSERT_TRUE(host_->waitTicks(3000));
    command("stats");
    std::string after = events_->next("STATS");
    unsigned long rx0 = 0, rx1 = 0;
    ASSERT_EQ(std::sscanf(before.c_str(), "STATS rx %lu", &rx0), 1) << before;
    ASSERT_EQ(std::sscanf(after.c_str(), "STATS rx %lu", &rx1), 1) << after;
    EXPECT_GE(rx1 - rx0, 1u) << "no zero-window probe";
    EXPECT_LE(rx1 - rx0, 30u) << "segments sent while the window was shut";
    command("release");
    ASSERT_TRUE(host_->sendAll(s, data.data() + written, total - written));
    host_->close(s);
    EXPECT_EQ(events_->next("SINK "), expectedSink(total, 61)) << events_->transcript();
}

// A lost control segment is retransmitted: SYN-ACK either way, FIN either way.
TEST_F(LwipPeer, LostControlSegments) {
    {
        SCOPED_TRACE("the terminal's SYN-ACK is lost");
        ASSERT_NO_FATAL_FAILURE(start({"--drop-next", "tx:syn-ack"}));
        TcpSocket *s = host_->socket(8);
        ASSERT_TRUE(host_->connect(s, kEchoPort));
        EXPECT_FALSE(events_->next("DROPPED tx TCP SYN-ACK").empty());
        auto data = pattern(20000, 71);
        ASSERT_TRUE(host_->sendAll(s, data));
        std::vector<uint8_t> echoed;
        ASSERT_TRUE(host_->waitFor([&] {
            host_->readAvailable(s, &echoed);
            return echoed.size() >= data.size();
        }));
        EXPECT_TRUE(echoed == data);
        host_->close(s);
        TearDown();
    }
    {
        SCOPED_TRACE("our SYN-ACK is lost (the terminal connects to us)");
        ASSERT_NO_FATAL_FAILURE(start({"--drop-next", "rx:syn-ack"}));
        TcpSocket *s = host_->socket(9);
        host_->tcp().tcp_listen(s, 5001, 0, 0, 0, TIME_READ_MS());
        command("connect 5001 150000 72");
        ASSERT_TRUE(host_->accept(s));
        std::vector<uint8_t> got;
        ASSERT_TRUE(host_->receiveUntilFin(s, &got));
        EXPECT_FALSE(events_->next("DROPPED rx TCP SYN-ACK").empty());
        EXPECT_EQ(events_->next("CONNECT 5001"), "CONNECT 5001 SENT 150000");
        EXPECT_TRUE(got == pattern(150000, 72)) << got.size();
        host_->close(s);
        EXPECT_TRUE(host_->waitFor([&] { return !view(s).linked; }));
        TearDown();
    }
    {
        SCOPED_TRACE("the terminal's FIN, on its last data segment, is lost");
        ASSERT_NO_FATAL_FAILURE(start({"--drop-next", "tx:fin"}));
        TcpSocket *s = host_->socket(10);
        ASSERT_TRUE(host_->connect(s, kSourcePort));
        ASSERT_TRUE(request(s, 3000, "fin", 73));
        std::vector<uint8_t> got;
        ASSERT_TRUE(host_->receiveUntilFin(s, &got));
        EXPECT_TRUE(got == pattern(3000, 73)) << got.size();
        // The source closes with its data still unsent, so lwIP puts the
        // FIN on the last data segment: that whole segment was lost.
        EXPECT_EQ(events_->next("DROPPED tx TCP FIN"), "DROPPED tx TCP FIN-ACK+DATA") << events_->transcript();
        host_->close(s);
        EXPECT_TRUE(host_->waitFor([&] { return !view(s).linked; }));
        TearDown();
    }
    {
        SCOPED_TRACE("our FIN is lost");
        ASSERT_NO_FATAL_FAILURE(start({"--drop-next", "rx:fin"}));
        TcpSocket *s = host_->socket(11);
        ASSERT_TRUE(host_->connect(s, kSinkPort));
        ASSERT_TRUE(host_->sendAll(s, pattern(5000, 74)));
        host_->close(s);
        EXPECT_FALSE(events_->next("DROPPED rx TCP FIN").empty()) << events_->transcript();
        EXPECT_EQ(events_->next("SINK "), expectedSink(5000, 74)) << events_->transcript();
        EXPECT_TRUE(host_->waitRetired(s)) << stateName(view(s).state);
    }
}

// Several connections at once in both directions share the link.
TEST_F(LwipPeer, ConcurrentConnectionsBothWays) {
    ASSERT_NO_FATAL_FAILURE(start());
    bothWaysAtOnce(host_->socket(12), host_->socket(13), 1u << 20, 81);
}

// A terminal that asks for an MRU of 576: our segments shrink to fit the
// link (nothing is refused by PPP for its size), both ways at once.
TEST_F(LwipPeer, SmallMruTerminal) {
    ASSERT_NO_FATAL_FAILURE(start({"--mru", "576"}));
    EXPECT_EQ(host_->tcp().mtu(), 576);
    bothWaysAtOnce(host_->socket(14), host_->socket(15), 256u << 10, 91);
    EXPECT_EQ(host_->logText().find("refused, mtu"), std::string::npos) << "datagrams above the MTU were sent";
}


// The async control character map, both ways against lwIP's PPP: the host
// asks the terminal to escape nothing; a terminal that needs XON/XOFF
// escaped Naks them in; one that rejects the option keeps escaping every
// control character; and with the request switched off the host sends the
// request without it. Every byte value crosses intact each way, and the
// escapes the terminal puts on the line follow what was agreed.
TEST_F(LwipPeer, AsyncMapNegotiatedEachWay) {
    struct Case {
        const char *name;
        std::vector<std::string> simArgs;
        bool ask;
        const char *escapes;   // in the log at LCP up
        double maxEscaped;     // escapes per byte the terminal sent
        double minEscaped;
    } cases[] = {
        // The test stream holds every byte value: 0x7D and 0x7E are 2/256
        // of it, XON and XOFF another 2/256, control characters 32/256.
        {"nothing escaped", {}, true, "terminal escapes 00000000", 0.010, 0.0},
        {"XON and XOFF Nak'd in", {"--escape", "000a0000"}, true, "terminal escapes 000a0000", 0.020, 0.011},
        {"the terminal rejects the map", {"--no-accm"}, true, "terminal escapes ffffffff", 1.0, 0.10},
        {"the host does not ask", {}, false, "terminal escapes ffffffff", 1.0, 0.10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        setLinkAccmRequest(c.ask ? 1 : 0);
        ASSERT_NO_FATAL_FAILURE(start(c.simArgs));
        EXPECT_NE(host_->logText().find(c.escapes), std::string::npos);
        TcpSocket *down = host_->socket(14), *up = host_->socket(15);
        ASSERT_TRUE(host_->connect(down, kSourcePort));
        ASSERT_TRUE(host_->connect(up, kSinkPort));
        auto counts = [] {
            AutoLock lock(ryn::ppp::pppLock());
            ryn::ppp::ppp *d = ppp_dev(0);
            return d ? std::make_pair(d->decoder.bytesFed(), d->decoder.escapesFed()) : std::make_pair(uint64_t{0}, uint64_t{0});
        };
        auto before = counts();
        ASSERT_TRUE(request(down, 64u << 10, "fin", 91));
        auto data = pattern(64u << 10, 92);
        std::vector<uint8_t> got;
        ASSERT_TRUE(host_->sendCloseWhileReading(up, data, down, &got));
        EXPECT_TRUE(got == pattern(64u << 10, 91)) << got.size();
        EXPECT_EQ(events_->next("SINK "), expectedSink(64u << 10, 92));
        auto after = counts();
        double ratio = static_cast<double>(after.second - before.second) /
                       static_cast<double>(std::max<uint64_t>(1, after.first - before.first));
        std::printf("[ info ] %s: %.4f escapes per byte\n", c.name, ratio);
        EXPECT_LE(ratio, c.maxEscaped);
        EXPECT_GE(ratio, c.minEscaped);
        host_->close(down);
    }
    setLinkAccmRequest(1);
}

}  // namespace
}  // namespace stacke2e

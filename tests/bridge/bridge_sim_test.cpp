// Host-to-terminal bridges end to end: the real network thread (hooks of
// the bridge table, the pump, PPP) over a pty to the serial terminal
// simulator (the fixture: bridge/bridge_sim_fixture.h). Skipped when the
// simulator was not built.
#include "bridge/bridge_sim_fixture.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <climits>

namespace {
using namespace ryn::test;
using namespace ryn::test::bridgesim;
using bridgetest::closedByPeer;
using bridgetest::connectLoopback;
using bridgetest::echoThrough;

// A host client that streams pattern bytes one way and reads whatever comes
// back, until the bridge closes it; for link drops and stops under load.
class Stream {
public:
    explicit Stream(int fd) : fd_(fd) {
        writer_ = std::thread([this] {
            std::vector<uint8_t> buf(4096, 0x5A);
            while (!stop_) {
                pollfd p{fd_, POLLOUT, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                ssize_t n = send(fd_, buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                // A reset is reported once, to whichever call comes first.
                if (n < 0 && errno == ECONNRESET) reset_ = true;
                if (n <= 0) return;
            }
        });
        reader_ = std::thread([this] {
            std::vector<uint8_t> buf(65536);
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (n < 0) reset_ = true;
                if (n <= 0) break;
                received_ += static_cast<size_t>(n);
            }
            ended_ = true;
        });
    }
    ~Stream() {
        stop_ = true;
        writer_.join();
        reader_.join();
        close(fd_);
    }
    size_t received() const { return received_; }
    bool ended() const { return ended_; }
    // The stream ended with an error (a reset), not a clean end.
    bool reset() const { return reset_; }

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> reset_{false};
    std::atomic<size_t> received_{0};
    std::thread writer_, reader_;
};

TEST_F(BridgeSim, HostClientOnTheChannelPortGetsEveryByteBack) {
    int fd = connectLoopback(kChannelPort);
    ASSERT_GE(fd, 0);
    // Several MB each way; the writer starts before the terminal connection
    // is up, so the first bytes are the ones held while dialling.
    auto r = echoThrough(fd, 3u << 20, 11);
    EXPECT_TRUE(r.ok) << r.error;
    close(fd);
    EXPECT_GE(log_->count(tracePrefix(0, "OUT", kChannelPort, TCP_CONNECTED) + "Connection to terminal succeeded"), 1u);
    // The fixed bridge serves one client at a time and listens again after.
    ASSERT_TRUE(waitUntil([&] { return log_->count("Close sockets: sock=") >= 1; }));
    fd = connectLoopback(kChannelPort);
    ASSERT_GE(fd, 0);
    echoOk(fd, 100000, 12);
    close(fd);
}

// The terminal's restart text as payload, both ways through the echo
// bridge: alone in a segment (the six bytes sit in one frame, between our
// headers), repeated, and scattered through a larger transfer. It is data
// there: everything comes back intact and neither side starts over.
TEST_F(BridgeSim, RestartTextAsPayloadIsOnlyData) {
    const size_t upsBefore = log_->count("IPCP up: local");
    int fd = connectLoopback(kChannelPort);
    ASSERT_GE(fd, 0);
    std::string large;
    for (size_t i = 0; large.size() < 60000; ++i)
        large += "CLIENT" + std::string(1 + i % 57, static_cast<char>('a' + i % 26));
    const std::string payloads[] = {"CLIENT", "CLIENT", "CLIENTCLIENTCLIENT", "\x7e" "CLIENT\x7e", "CLIENTSERVER", large};
    for (const std::string &sent : payloads) {
        ASSERT_TRUE(bridgetest::sendAll(fd, reinterpret_cast<const uint8_t *>(sent.data()), sent.size(),
                                        bridgetest::Clock::now() + std::chrono::seconds(30)));
        std::string back;
        EXPECT_TRUE(waitUntil([&] {
            char buf[8192];
            ssize_t n;
            while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) back.append(buf, static_cast<size_t>(n));
            return back.size() >= sent.size() || n == 0;
        }));
        EXPECT_TRUE(back == sent) << back.size() << " of " << sent.size() << " bytes";
    }
    close(fd);
    EXPECT_EQ(is_ppp_connected(), 1);
    EXPECT_EQ(log_->count("PPP: the terminal restarted its handshake"), 0u);
    EXPECT_EQ(log_->count("IPCP up: local"), upsBefore);
    // And the link still carries (the fixed bridge listens again once the
    // first client is closed).
    ASSERT_TRUE(waitUntil([&] { return log_->count("Close sockets: sock=") >= 1; }));
    fd = connectLoopback(kChannelPort);
    ASSERT_GE(fd, 0);
    echoOk(fd, 10000, 13);
    close(fd);
}

TEST_F(BridgeSim, AdditionResults) {
    // The exported calls need a running service.
    EXPECT_EQ(addDynamicBridge(7000, 0), -5);
    EXPECT_EQ(addDynamicBridgeLocal(7000, 0), -5);
    EXPECT_NE(log_->text().find("ERROR_SERVICE_NOT_ACTIVE"), std::string::npos);

    auto added = [](int r) { return r == 0 || r == -4; };  // -4: still getting ready
    EXPECT_PRED1(added, AddDynamicBridgeLocal(7000, 1));
    EXPECT_EQ(AddDynamicBridgeLocal(7000, 1), -2);
    EXPECT_EQ(log_->count("Bridge already exists!!!!"), 1u);
    EXPECT_PRED1(added, AddDynamicBridgeLocal(7000, 0));  // the other direction is another bridge
    EXPECT_EQ(AddDynamicBridgeLocal(7001, 2), -4);        // neither direction: no entry used
    EXPECT_EQ(nbDynamicCtx.load(), 2);
    EXPECT_PRED1(added, AddDynamicBridgeAny(7002, 0));
    EXPECT_TRUE(waitUntil([] { return listenerAddress(7002) == "00000000"; }));
    EXPECT_TRUE(waitUntil([] { return listenerAddress(7000) == "0100007F"; }));
    for (uint16_t port = 7003; nbDynamicCtx.load() < kMaxDynamicBridges; ++port)
        ASSERT_PRED1(added, AddDynamicBridgeLocal(port, port % 2));
    EXPECT_EQ(AddDynamicBridgeLocal(7099, 0), -1);
    EXPECT_EQ(log_->count("Too many bridges!!!!"), 1u);
    EXPECT_EQ(AddDynamicBridgeLocal(7000, 0), -2);  // a duplicate is reported before a full table
    EXPECT_EQ(nbDynamicCtx.load(), kMaxDynamicBridges);
    EXPECT_EQ(log_->count("AddDynamicBridge port:7002 dir:0 ANY nbDynamicCtx=2"), 1u);

    // The network thread ends every bridge, resets the count and refuses
    // additions until it runs again.
    stop_rynsock();
    started_ = false;
    EXPECT_EQ(nbDynamicCtx.load(), 0);
    for (int i = 0; i < kStaticContexts; ++i) EXPECT_FALSE(SrvCtx[i].has_thread) << i;
    EXPECT_EQ(listenerAddress(7000), "");
    EXPECT_EQ(AddDynamicBridgeLocal(7000, 0), -3);
    EXPECT_EQ(nbDynamicCtx.load(), 0);
}


TEST_F(ServiceBridgeSim, ExportedCallsAddBridgesWhileTheServiceRuns) {
    ryn::createManager();
    EXPECT_EQ(addDynamicBridgeLocal(kDynamicPort, 0), -5);
    ASSERT_EQ(startRynService(), 1);
    ASSERT_TRUE(linkUp());
    int r = addDynamicBridgeLocal(kDynamicPort, 0);
    ASSERT_TRUE(r == 0 || r == -4) << r;
    EXPECT_EQ(addDynamicBridgeLocal(kDynamicPort, 0), -2);
    EXPECT_EQ(addDynamicBridge(kDynamicPort, 2), -4);
    EXPECT_EQ(addDynamicBridge(70000, 0), -4);  // no such port
    EXPECT_EQ(nbDynamicCtx.load(), 1);
    int fd = connectLoopback(kDynamicPort);
    ASSERT_GE(fd, 0);
    echoOk(fd, 200000, 3);
    close(fd);
    ASSERT_EQ(stopRynService(), 1);
    EXPECT_EQ(nbDynamicCtx.load(), 0);
    EXPECT_EQ(listenerAddress(kDynamicPort), "");
    EXPECT_EQ(addDynamicBridgeLocal(kDynamicPort, 0), -5);
}

// An IP terminal reaches the host directly: the calls succeed doing nothing.
TEST(ServiceBridgeIp, ExportedCallsDoNothingForAnIpTerminal) {
    TempDir home;
    setenv("RYN_HOME", home.path().c_str(), 1);
    PrivateLog log;
    ryn::createManager();
    writeFile(ryn::config::activationFilePath(), "Type=3;AddrIP=127.0.0.1;Name=test");
    ASSERT_EQ(startRynService(), 1);
    EXPECT_EQ(addDynamicBridge(7300, 0), 0);
    EXPECT_EQ(addDynamicBridgeLocal(7300, 1), 0);
    EXPECT_EQ(nbDynamicCtx.load(), 0);
    EXPECT_EQ(listenerAddress(7300), "");
    EXPECT_EQ(stopRynService(), 1);
    ryn::destroyManager();
    unsetenv("RYN_HOME");
}

TEST_F(BridgeSim, TerminalClosingDeliversWhatItSentThenClosesTheHostSide) {
    int r = AddDynamicBridgeLocal(kSourcePort, 0);
    ASSERT_TRUE(r == 0 || r == -4) << r;
    ASSERT_TRUE(waitUntil([] { return listenerAddress(kSourcePort) == "0100007F"; }));
    struct Case {
        const char *mode;
        bool everything;  // a reset may cut what was still on its way
    };
    for (const Case &c : {Case{"fin", true}, Case{"rst", false}}) {
        SCOPED_TRACE(c.mode);
        int fd = connectLoopback(kSourcePort);
        ASSERT_GE(fd, 0);
        constexpr long kBytes = 300000;
        std::string ask = std::to_string(kBytes) + " " + c.mode + " 9\n";
        ASSERT_TRUE(bridgetest::sendAll(fd, reinterpret_cast<const uint8_t *>(ask.data()), ask.size(),
                                        bridgetest::Clock::now() + std::chrono::seconds(10)));
        bool reset = false;
        long got = readToEnd(fd, 9, &reset);
        if (c.everything) {
            EXPECT_EQ(got, kBytes);
            EXPECT_FALSE(reset);
        } else {
            // A reset may discard what the host had not read yet, but the
            // host never sees a clean end of a stream that was cut.
            EXPECT_GE(got, 0);
            EXPECT_LE(got, kBytes);
            EXPECT_TRUE(reset);
        }
        close(fd);
        EXPECT_TRUE(waitUntil([] { return poolInUse() == 0; }));
    }
    EXPECT_GE(log_->count("CONNECTED => CLOSE (Connection closed by terminal)"), 1u);
}

// Each direction ends only with its own FIN, passed on as a FIN; the
// other direction flows on until it ends too. The host's socket ends
// cleanly only once both have ended.
TEST_F(BridgeSim, HalfCloseInEitherDirectionLosesNothing) {
    addDynamic();
    int r = AddDynamicBridgeLocal(kSourcePort, 0);
    ASSERT_TRUE(r == 0 || r == -4) << r;
    ASSERT_TRUE(waitUntil([] { return listenerAddress(kSourcePort) == "0100007F"; }));
    constexpr size_t kAnswer = 20000;
    std::vector<uint8_t> data(kAnswer);
    spmsim::fillPattern(data.data(), data.size(), 0, 21);
    auto deadline = [] { return bridgetest::Clock::now() + std::chrono::seconds(30); };

    // The host sends its request and ends its side at once (as `nc -N` and
    // HTTP/1.0 clients do): the terminal's echo of all of it still arrives,
    // then the end of the stream. During the dial: the terminal drops our
    // first SYN, so the dial takes a retransmission, and 5,000 bytes fit the
    // bridge's dial buffer: the host's end is seen while still dialling.
    struct HostEnds {
        const char *what;
        uint16_t port;
        size_t bytes;
        bool slowDial;
    };
    for (const HostEnds &c : {HostEnds{"fixed bridge", kChannelPort, kAnswer, false},
                              HostEnds{"dynamic bridge", kDynamicPort, kAnswer, false},
                              HostEnds{"during the dial", kDynamicPort, 5000, true}}) {
        SCOPED_TRACE(c.what);
        if (c.slowDial) {
            sim_->command("drop rx syn");
            sim_->command("stats");  // answered once the rule is armed
            ASSERT_TRUE(sim_->event("STATS "));
        }
        int fd = connectLoopback(c.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(bridgetest::sendAll(fd, data.data(), c.bytes, deadline()));
        ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
        bool reset = false;
        EXPECT_EQ(readToEnd(fd, 21, &reset), static_cast<long>(c.bytes));
        EXPECT_FALSE(reset);
        close(fd);
    }
    EXPECT_GE(log_->count("STATE=3 Rx data from host: Socket closed"), 1u);

    // The terminal sends its answer and ends its side; the host's answer
    // to that, sent after the end, still reaches it; then the host ends.
    int fd = connectLoopback(kSourcePort);
    ASSERT_GE(fd, 0);
    const std::string ask = std::to_string(kAnswer) + " half 22\n";
    ASSERT_TRUE(bridgetest::sendAll(fd, reinterpret_cast<const uint8_t *>(ask.data()), ask.size(), deadline()));
    bool reset = false;
    EXPECT_EQ(readToEnd(fd, 22, &reset), static_cast<long>(kAnswer));
    EXPECT_FALSE(reset);
    ASSERT_TRUE(bridgetest::sendAll(fd, data.data(), data.size(), deadline()));
    ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
    spmsim::Crc32 crc;
    crc.update(data.data(), data.size());
    char got[64];
    std::snprintf(got, sizeof got, "SOURCE %u GOT %zu %08x", kSourcePort, kAnswer, crc.value());
    EXPECT_TRUE(sim_->event(got, 60));
    EXPECT_TRUE(waitUntil([] { return poolInUse() == 0; }));
    uint8_t byte;
    EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), 0) << "a clean end, not a reset";
    close(fd);
}

// A host that resets its connection resets the terminal's in turn (the
// terminal's application must not take a cut upload for a whole one).
TEST_F(BridgeSim, HostResetResetsTheTerminalSide) {
    int r = AddDynamicBridgeLocal(kSinkPort, 0);
    ASSERT_TRUE(r == 0 || r == -4) << r;
    int fd = connectLoopback(kSinkPort);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> data(10000, 0x42);
    ASSERT_TRUE(bridgetest::sendAll(fd, data.data(), data.size(), bridgetest::Clock::now() + std::chrono::seconds(30)));
    ASSERT_TRUE(waitUntil([&] { return log_->count("Tx data to terminal (len=") >= 1; }));
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
    char reset[32];
    std::snprintf(reset, sizeof reset, "SINK-RESET %u", kSinkPort);
    EXPECT_TRUE(sim_->event(reset, 30));
    EXPECT_TRUE(waitUntil([] { return poolInUse() == 0; }));
}

TEST_F(BridgeSim, TerminalRefusingTheConnectionIsDialledTenTimesThenTheHostIsClosed) {
    constexpr uint16_t kNobody = 7400;  // no server on the terminal: each dial is reset
    int r = AddDynamicBridgeLocal(kNobody, 0);
    ASSERT_TRUE(r == 0 || r == -4) << r;
    int fd = connectLoopback(kNobody);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(closedByPeer(fd, 60));
    close(fd);
    EXPECT_EQ(log_->count("Connection to terminal failed"), 10u);
    EXPECT_EQ(log_->count("cnx_try="), 10u);
    EXPECT_EQ(log_->count("cnx_try=10 "), 1u);
    EXPECT_TRUE(waitUntil([] { return poolInUse() == 0; }));
}

TEST_F(BridgeSim, HostThatVanishesLosesItsConnectionOnlyAndOneThatPausesLosesNothing) {
    int r = AddDynamicBridgeLocal(kSourcePort, 0);
    ASSERT_TRUE(r == 0 || r == -4) << r;
    auto ask = [](int fd, const std::string &text) {
        return bridgetest::sendAll(fd, reinterpret_cast<const uint8_t *>(text.data()), text.size(),
                                   bridgetest::Clock::now() + std::chrono::seconds(10));
    };
    // Vanishes: closes after the first bytes of a long stream.
    int fd = connectLoopback(kSourcePort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(ask(fd, "50000000 fin 4\n"));
    uint8_t buf[1000];
    ASSERT_TRUE(waitUntil([&] { return recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0; }));
    close(fd);
    EXPECT_TRUE(waitUntil([] { return poolInUse() == 0; }));

    // Stops reading for longer than any time-out the bridge ever had.
    pausingReaderLosesNothing(kSourcePort, 400000, std::chrono::seconds(8), *log_, *sim_, 5);

    // The bridge itself goes on.
    fd = connectLoopback(kSourcePort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(ask(fd, "1000 fin 6\n"));
    bool reset = false;
    EXPECT_EQ(readToEnd(fd, 6, &reset), 1000);
    close(fd);
}

TEST_F(BridgeSim, AdditionsRacingAStopAreEitherJoinedOrRefused) {
    std::atomic<bool> stopped{false};
    std::atomic<int> added{0}, refused{0}, other{0};
    std::thread adder([&] {
        for (uint16_t port = 7500; !stopped.load(); port = port == 7511 ? 7500 : port + 1) {
            int r = AddDynamicBridgeLocal(port, port % 2);
            if (r == 0 || r == -4)
                ++added;
            else if (r == -3)
                ++refused;
            else if (r != -1 && r != -2)
                ++other;
            std::this_thread::yield();  // a full table answers at once
        }
    });
    ASSERT_TRUE(waitUntil([&] { return added.load() >= 3; }));
    stop_rynsock();
    started_ = false;
    stopped = true;
    adder.join();
    EXPECT_EQ(other.load(), 0);
    EXPECT_GE(refused.load(), 1);  // the adder's last call came after the stop
    EXPECT_EQ(nbDynamicCtx.load(), 0);
    for (int i = 0; i < kStaticContexts; ++i) EXPECT_FALSE(SrvCtx[i].has_thread) << i;
    for (uint16_t port = 7500; port <= 7511; ++port) EXPECT_EQ(listenerAddress(port), "") << port;
    EXPECT_TRUE(waitUntil([&] { return threadCount() == threadsBefore_; }, 10))
        << threadCount() << " threads, " << threadsBefore_ << " before the start";
}

TEST_F(BridgeSim, DynamicBridgeServes32ClientsAtOnceAndClosesThe33rd) {
    addDynamic();
    std::vector<int> fds;
    // One after the other: the listen backlog is a single connection, and a
    // burst of clients would wait for their SYN retransmissions.
    for (int i = 0; i < kPoolContexts; ++i) {
        int fd = connectLoopback(kDynamicPort);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        echoOk(fd, 100, 500 + i);
    }
    // All 32 at once, each with its own pool context and threads.
    {
        std::vector<std::thread> ts;
        for (int i = 0; i < kPoolContexts; ++i) ts.emplace_back(echoOk, fds[i], 65536, 100 + i);
        for (auto &t : ts) t.join();
    }
    EXPECT_EQ(poolInUse(), kPoolContexts);

    int extra = connectLoopback(kDynamicPort);
    ASSERT_GE(extra, 0);
    EXPECT_TRUE(closedByPeer(extra));
    close(extra);
    // The refusal is logged after the socket is closed: wait for the line.
    EXPECT_TRUE(waitUntil([&] { return log_->count("accept() failed: no more context free") >= 1; }));
    EXPECT_EQ(log_->count("accept() failed: no more context free"), 1u);

    // One client leaves: its context is freed once its worker ended, and a
    // new client is served with it.
    close(fds.back());
    fds.pop_back();
    ASSERT_TRUE(waitUntil([] { return poolInUse() == kPoolContexts - 1; }));
    int next = connectLoopback(kDynamicPort);
    ASSERT_GE(next, 0);
    echoOk(next, 20000, 7);
    fds.push_back(next);
    for (int fd : fds) close(fd);
    EXPECT_TRUE(waitUntil([] { return poolInUse() == 0; }));
}

TEST_F(BridgeSim, LinkDropClosesEveryBridgedConnectionAndNewOnesWorkAfter) {
    addDynamic();
    std::vector<std::unique_ptr<Stream>> streams;
    for (uint16_t port : {kChannelPort, kDynamicPort, kDynamicPort, kDynamicPort}) {
        int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        streams.push_back(std::make_unique<Stream>(fd));
    }
    ASSERT_TRUE(waitUntil([&] {
        for (auto &s : streams)
            if (s->received() < 50000) return false;
        return true;
    }, 60));
    sim_->command("unplug");
    ASSERT_TRUE(sim_->event("UNPLUGGED"));
    EXPECT_TRUE(waitUntil([&] {
        for (auto &s : streams)
            if (!s->ended()) return false;
        return true;
    }, 60));
    // A cut stream must not look complete: each host socket was reset.
    for (auto &s : streams) EXPECT_TRUE(s->reset());
    streams.clear();
    // Until the line is open again nobody listens: host clients are refused.
    EXPECT_TRUE(waitUntil([] { return listenerAddress(kChannelPort).empty() && listenerAddress(kDynamicPort).empty(); }));
    EXPECT_TRUE(waitUntil([] { return poolInUse() == 0; }));
    EXPECT_TRUE(waitUntil([] { return is_ppp_connected() == 0; }));

    sim_->command("plug");
    ASSERT_TRUE(sim_->event("READY"));
    ASSERT_TRUE(linkUp());
    for (uint16_t port : {kChannelPort, kDynamicPort}) {
        int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        echoOk(fd, 200000, port);
        close(fd);
    }
}

TEST_F(BridgeSim, StopUnderTrafficJoinsEveryThread) {
    addDynamic();
    std::vector<std::unique_ptr<Stream>> streams;
    for (uint16_t port : {kChannelPort, kDynamicPort, kDynamicPort, kDynamicPort, kDynamicPort}) {
        int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        streams.push_back(std::make_unique<Stream>(fd));
    }
    ASSERT_TRUE(waitUntil([&] {
        for (auto &s : streams)
            if (s->received() < 50000) return false;
        return true;
    }, 60));
    stop_rynsock();
    started_ = false;
    // Every bridge thread was joined: the host sides are closed, no entry
    // or pool context keeps a thread.
    EXPECT_TRUE(waitUntil([&] {
        for (auto &s : streams)
            if (!s->ended()) return false;
        return true;
    }, 10));
    streams.clear();
    EXPECT_EQ(nbDynamicCtx.load(), 0);
    EXPECT_EQ(poolInUse(), 0);
    for (int i = 0; i < kStaticContexts; ++i) EXPECT_FALSE(SrvCtx[i].has_thread) << i;
    for (auto &e : OpenCtxPool) EXPECT_FALSE(e.ctx.has_thread);
    EXPECT_TRUE(waitUntil([&] { return threadCount() == threadsBefore_; }, 10))
        << threadCount() << " threads, " << threadsBefore_ << " before the start";
    EXPECT_EQ(listenerAddress(kChannelPort), "");
    EXPECT_EQ(listenerAddress(kDynamicPort), "");
}

}  // namespace

namespace {

// With the link up and idle, nothing wakes on a beat: the network thread
// runs for the keepalive (an Echo-Request a second, its reply) and little
// else, and the bridge threads (listeners, SOCKS servers) sleep. Counted over
// two seconds, the quietest of a few tries (the link may still be settling).
TEST_F(BridgeSim, AnIdleLinkWakesAlmostNothing) {
    uint64_t fewestPasses = UINT64_MAX;
    long fewestSwitches = LONG_MAX;
    for (int attempt = 0; attempt < 5; ++attempt) {
        rusage before{}, after{};
        uint64_t passes = ryn::link::networkPasses();
        getrusage(RUSAGE_SELF, &before);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        getrusage(RUSAGE_SELF, &after);
        fewestPasses = std::min(fewestPasses, ryn::link::networkPasses() - passes);
        fewestSwitches = std::min(fewestSwitches, after.ru_nvcsw - before.ru_nvcsw);
    }
    // Paced by a 10 ms timer, as before, it was 200 passes and about 3000
    // wake-ups of the process's threads.
    EXPECT_LE(fewestPasses, 12u);
    EXPECT_LE(fewestSwitches, 40);
}


TEST_F(PacedBridgeSim, ATerminalThatStopsReadingDelaysNothingElse) {
    for (uint16_t port : {kSourcePort, kSinkPort}) {
        int r = AddDynamicBridgeLocal(port, 0);
        ASSERT_TRUE(r == 0 || r == -4) << r;
    }
    int source = connectLoopback(kSourcePort);
    ASSERT_GE(source, 0);
    constexpr size_t kDownload = 30000;
    const std::string ask = std::to_string(kDownload) + " fin 9\n";
    ASSERT_TRUE(bridgetest::sendAll(source, reinterpret_cast<const uint8_t *>(ask.data()), ask.size(),
                                    bridgetest::Clock::now() + std::chrono::seconds(30)));
    std::vector<uint8_t> got;
    auto readSome = [&] {
        uint8_t buf[4096];
        ssize_t n;
        while ((n = recv(source, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.insert(got.end(), buf, buf + n);
        return n == 0;  // the end of the stream
    };
    ASSERT_TRUE(waitUntil([&] {
        readSome();
        return got.size() >= 2000;
    }));

    // Host clients connected to the terminal's sink upload toward a
    // terminal that no longer reads the line: more than the pty holds, so
    // frames wait in the line's queue.
    constexpr int kClients = 10;
    constexpr size_t kUpload = 8192;
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
        int fd = connectLoopback(kSinkPort);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
    }
    ASSERT_TRUE(waitUntil([&] {
        int connected = 0;
        for (MngOpenCtx &e : OpenCtxPool) {
            AutoLock lock(e.ctx.lock);
            connected += e.ctx.terminal_port == kSinkPort && e.ctx.state.load() == TCP_CONNECTED ? 1 : 0;
        }
        return connected == kClients;
    }));
    sim_->command("deaf");
    std::vector<uint8_t> upload(kUpload);
    spmsim::fillPattern(upload.data(), upload.size(), 0, 3);
    for (int fd : clients) {
        ASSERT_TRUE(bridgetest::sendAll(fd, upload.data(), upload.size(), bridgetest::Clock::now() + std::chrono::seconds(30)));
        shutdown(fd, SHUT_WR);  // the bridge passes the end on once the bytes went
    }
    EXPECT_TRUE(waitUntil([] { return ryn::link::lineQueued() > 0; }));
    // The terminal's data still arrive (as far as its window lets it send
    // without our acknowledgements, which wait in the queue).
    const size_t deafAt = got.size();
    EXPECT_TRUE(waitUntil([&] {
        readSome();
        return got.size() >= deafAt + 4000;
    })) << got.size() - deafAt << " bytes while the terminal did not read";

    // Once it reads again, everything queued arrives whole.
    sim_->command("hear");
    EXPECT_TRUE(waitUntil([&] { return readSome(); }, 120));
    std::vector<uint8_t> want(kDownload);
    spmsim::fillPattern(want.data(), want.size(), 0, 9);
    EXPECT_TRUE(got == want) << got.size();
    spmsim::Crc32 crc;
    crc.update(upload.data(), upload.size());
    char sink[64];
    std::snprintf(sink, sizeof sink, "SINK %u %zu %08x", kSinkPort, kUpload, crc.value());
    for (int i = 0; i < kClients; ++i) EXPECT_TRUE(sim_->event(sink, 60)) << "upload " << i;
    for (int fd : clients) close(fd);
    close(source);
}

}  // namespace

namespace {

// An uploading host that ends its side sees the end of the stream only once
// the terminal has had everything (the terminal ends its own side after
// reading the last byte), never as soon as the bridge has taken the bytes.
// The terminal holds off reading, so the last bytes wait in our stack.
TEST_F(PacedBridgeSim, UploadingHostSeesTheEndOnlyOnceTheTerminalHasEverything) {
    int r = AddDynamicBridgeLocal(kSinkPort, 0);
    ASSERT_TRUE(r == 0 || r == -4) << r;
    int fd = connectLoopback(kSinkPort);
    ASSERT_GE(fd, 0);
    sim_->command("hold");
    // More than the terminal's window (8 segments) takes, less than that and
    // our send buffer together: the bridge reads the host's end meanwhile.
    constexpr size_t kUpload = 22000;
    std::vector<uint8_t> upload(kUpload);
    spmsim::fillPattern(upload.data(), upload.size(), 0, 8);
    ASSERT_TRUE(bridgetest::sendAll(fd, upload.data(), upload.size(), bridgetest::Clock::now() + std::chrono::seconds(60)));
    ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
    // The bridge has read the host's end (after the last byte) ...
    ASSERT_TRUE(waitUntil([&] { return log_->count("Rx data from host: Socket closed") >= 1; }, 60));
    // ... yet while the terminal holds its bytes the host sees no end.
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 1500), 0) << "the host saw the end before the terminal had the data";
    sim_->command("release");
    bool reset = false;
    EXPECT_EQ(readToEnd(fd, 8, &reset), 0);
    EXPECT_FALSE(reset);
    // The terminal's report was written before its end reached us.
    spmsim::Crc32 crc;
    crc.update(upload.data(), upload.size());
    char sink[64];
    std::snprintf(sink, sizeof sink, "SINK %u %zu %08x", kSinkPort, kUpload, crc.value());
    EXPECT_TRUE(sim_->event(sink, 1));
    close(fd);
}

}  // namespace

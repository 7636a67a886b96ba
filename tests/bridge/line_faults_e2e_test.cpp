// Bulk transfers over a noisy serial line arrive byte-exact: the simulator
// corrupts one byte in 100,000 or loses 1% of the frames in both directions
// (its line faults), the Linux kernel in a namespace is the terminal, and
// the real network thread with every bridge runs here. An echo through the
// channel bridge (both directions of one connection at once), entry 1 (a
// host sink) and SOCKS (a download from a host web server, an upload to a
// host sink), each checked whole.
//
// A cable pulled and a terminal restarted in the middle of a transfer: the
// transfer's connection ends or finishes (never hangs, never corrupts), the
// link comes back, and a new transfer through the same bridge is byte-exact.
//
// The terminal's echo is the namespace tool's, never socat's PIPE: socat
// writes what it reads into its own pipe with a blocking write, and once
// the pipe is full while its TCP send side waits for the host, it blocks on
// that write for good (the echo then stalls with the terminal's receive
// queue full and nothing in flight, whatever our TCP does).
//
// Needs root, /dev/net/tun and iproute2 (skipped otherwise); see
// proxy_fixture.h for the private host network.
#include "proxy_fixture.h"

#include "bridge/bridge_peer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <future>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace proxytest;
using namespace std::chrono_literals;
using ryn::test::waitUntil;

const auto *const kHostNet = ::testing::AddGlobalTestEnvironment(new PrivateHostNet);

constexpr uint16_t kChannelPort = 5188;
constexpr uint16_t kHttpPort = 18080;
constexpr uint16_t kSinkPort = 18090;
constexpr size_t kBytes = 1u << 20;
constexpr size_t kUpBytes = 256u << 10;

std::string hostOutput(const std::string &command) {
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::string sha256Of(const std::string &path) { return hostOutput("sha256sum '" + path + "' | cut -c1-64 | tr -d '\\n'"); }

struct LineFault {
    const char *name;
    std::vector<std::string> args;
};
// Test names and failure messages show the fault by name.
void PrintTo(const LineFault &fault, std::ostream *os) { *os << fault.name; }

// The link with the simulator's extra arguments.
class LinkFixture : public ::testing::Test {
protected:
    void startLink(std::vector<std::string> args) {
        // A failed run prints its seed; RYN_FAULT_SEED replays it.
        if (const char *seed = getenv("RYN_FAULT_SEED")) args.insert(args.end(), {"--fault-seed", seed});
        // Entry 1 (the terminal's 1.1.1.1:5186) reaches the host's sink.
        link_ = std::make_unique<ProxyLink>(args, kSinkPort);
        std::string why;
        ASSERT_TRUE(link_->start(&why)) << why;
    }
    void TearDown() override {
        servers_.clear();
        link_.reset();
    }

    // The terminal's echo server on the channel port.
    void terminalEcho() {
        servers_.push_back(link_->term().spawn(netnstest::pythonTool("echo-server " + std::to_string(kChannelPort))));
        ASSERT_TRUE(servers_.back() && servers_.back()->waitOutput("LISTENING", 30s));
    }

    // The channel bridge carries bytes out and back (the terminal echoes),
    // every byte checked. A failure shows both ends' view of the connection.
    void echoThroughChannel(uint32_t seed, size_t bytes) {
        int fd = bridgetest::connectLoopback(kChannelPort);
        ASSERT_GE(fd, 0);
        auto r = bridgetest::echoThrough(fd, bytes, seed, 300);
        const std::string ours = r.ok ? "" : channelSocket();
        close(fd);
        EXPECT_TRUE(r.ok) << r.error << "\n" << link_->term().sim().transcript() << "\nour socket: " << ours
                          << "\nterminal's sockets:\n" << link_->terminal("ss -tinoe").output;
    }

    // The channel bridge's terminal connection as our TCP sees it.
    static std::string channelSocket() {
        tagCTX_FSM *ctx = &SrvCtx[0];
        AutoLock lock(ctx->lock);
        if (ctx->sock == nullptr) return "none (context state " + std::to_string(ctx->state.load()) + ")";
        AutoLock l(ctx->sock->lock);
        const sock_type &s = *ctx->sock;
        char text[512];
        std::snprintf(text, sizeof text,
                      "state %u snd_una %u tx_len %d tx_sent %d peer_window %d cwindow %u rto %u rtt_time %u "
                      "persist %u | rcv_next %u rx_len %d rcv_adv %u ack_owed %d frag %d",
                      s.state, s.snd_una, s.tx_len, s.tx_sent, s.peer_window, s.cwindow, s.rto, s.rtt_time,
                      s.persist_ms, s.rcv_next, s.rx_len, s.rcv_adv, s.ack_owed, s.frag);
        return text;
    }

    // The simulator's fault counters of one direction ("rx" or "tx").
    std::string faults(const char *dir) {
        link_->term().sim().command("stats");
        std::string line;
        if (!link_->term().sim().waitEvent(std::string("FAULTS ") + dir, &line)) return "";
        return line;
    }

    // IP datagrams the terminal has received from the host so far.
    unsigned long received() {
        link_->term().sim().command("stats");
        std::string line;
        unsigned long rx = 0;
        if (link_->term().sim().waitEvent("STATS ", &line)) std::sscanf(line.c_str(), "STATS rx %lu", &rx);
        return rx;
    }

    std::unique_ptr<ProxyLink> link_;
    std::vector<std::unique_ptr<netnstest::Background>> servers_;
    ryn::test::TempDir dir_;
};

class LineFaultsE2E : public LinkFixture, public ::testing::WithParamInterface<LineFault> {
protected:
    void SetUp() override {
        PROXYTEST_REQUIRE_HOST_NET();
        startLink(GetParam().args);
    }
};

// The line itself fails: on an otherwise clean line, so that what is
// measured is the loss, not the slow recovery of many lost segments.
class LineLossE2E : public LinkFixture {
protected:
    void SetUp() override {
        PROXYTEST_REQUIRE_HOST_NET();
        startLink({});
    }
};

// An echo of 1 MiB through the channel bridge (our TCP sends and receives
// on one connection at once: both windows, both send buffers and the
// bridge's two copy loops meet), host to terminal through SOCKS (1 MiB),
// terminal to host through entry 1 and through SOCKS (256 KiB each, as our
// loss recovery of what we receive is coarse: see docs/stack.md). The echo
// is checked byte by byte, the rest by SHA-256.
TEST_P(LineFaultsE2E, BulkThroughTheBridgesAndSocksArrivesWhole) {
    const std::string file = dir_.file("www/payload");
    std::string body(kBytes, '\0');
    uint32_t x = 77;
    for (char &c : body) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 23);
    ryn::test::writeFile(file, body);
    ryn::test::writeFile(dir_.file("www/upload"), body.substr(0, kUpBytes));
    const std::string sha = sha256Of(file), upSha = sha256Of(dir_.file("www/upload"));
    ASSERT_EQ(sha.size(), 64u);

    // The channel bridge, out and back at once.
    terminalEcho();
    echoThroughChannel(5, kBytes);

    // Entry 1, terminal to host.
    auto sink = startHostProgram("exec " + netnstest::pythonTool("sink-server " + std::to_string(kSinkPort)));
    ASSERT_TRUE(sink && sink->waitOutput("LISTENING", 30s));
    auto direct = link_->terminal("python3 -c 'import socket,sys; s=socket.create_connection((\"1.1.1.1\", 5186)); "
                                  "s.sendall(open(sys.argv[1],\"rb\").read()); s.shutdown(1); s.recv(1)' '" +
                                      dir_.file("www/upload") + "'",
                                  310s);
    EXPECT_EQ(direct.status, 0) << direct.output;
    EXPECT_TRUE(sink->waitOutput("RECEIVED " + std::to_string(kUpBytes) + " " + upSha, 60s)) << sink->output();

    // SOCKS, host to terminal: a download from a web server of the host.
    auto web = startHostProgram("cd '" + dir_.file("www") + "' && exec python3 -u -m http.server --bind 127.0.0.1 " +
                                std::to_string(kHttpPort));
    ASSERT_TRUE(web && web->waitOutput("Serving HTTP", 30s));
    auto down = link_->terminal("curl -sS --max-time 300 --socks5-basic --socks5 1.1.1.1:1080 http://127.0.0.1:" +
                                    std::to_string(kHttpPort) + "/payload | sha256sum | cut -c1-64",
                                310s);
    EXPECT_EQ(down.output, sha + "\n");

    // SOCKS, terminal to host: an upload to the host's sink.
    auto up = link_->terminal("ncat --send-only --proxy 1.1.1.1:1080 --proxy-type socks5 127.0.0.1 " +
                                  std::to_string(kSinkPort) + " < '" + dir_.file("www/upload") + "'",
                              310s);
    EXPECT_EQ(up.status, 0) << up.output;
    EXPECT_TRUE(sink->waitOutput("RECEIVED " + std::to_string(kUpBytes) + " " + upSha, 60s)) << sink->output();

    // The faults did happen, in both directions.
    for (const char *dir : {"rx", "tx"}) {
        const std::string line = faults(dir);
        SCOPED_TRACE(line);
        unsigned long long frames = 0, corrupted = 0, dropped = 0;
        ASSERT_EQ(std::sscanf(line.c_str() + 10, "frames %llu corrupted %llu dropped %llu", &frames, &corrupted, &dropped),
                  3);
        EXPECT_GT(corrupted + dropped, 0u);
    }
}

TEST_F(LineLossE2E, CablePullAndTerminalRestartMidTransferEndOrFinishTheTransferAndTheLinkRecovers) {
    struct Loss {
        const char *what;
        std::vector<std::string> commands;
    } losses[] = {{"terminal restart", {"restart"}}, {"cable pulled", {"unplug", "plug"}}};
    terminalEcho();
    const int descriptorsBefore = openDescriptors();
    for (const Loss &loss : losses) {
        SCOPED_TRACE(loss.what);
        int fd = bridgetest::connectLoopback(kChannelPort);
        ASSERT_GE(fd, 0);
        // A transfer far longer than the test waits for before the loss.
        auto transfer = std::async(std::launch::async, [fd] { return bridgetest::echoThrough(fd, 4u << 20, 3, 300); });
        const unsigned long before = received();
        ASSERT_TRUE(waitUntil([&] { return received() > before + 100; }, 60)) << link_->term().sim().transcript();
        for (const std::string &c : loss.commands) link_->term().sim().command(c);
        // Finished or ended, every byte that came back right, within the
        // deadline: never hung, never corrupted.
        ASSERT_EQ(transfer.wait_for(300s), std::future_status::ready);
        auto r = transfer.get();
        EXPECT_TRUE(r.ok || r.error.rfind("connection ended", 0) == 0) << r.error;
        std::printf("%s: the transfer %s\n", loss.what, r.ok ? "finished" : r.error.c_str());
        close(fd);
        ASSERT_TRUE(waitUntil([] { return is_ppp_connected() == 1; }, 120)) << link_->log().text();
        echoThroughChannel(9, 64u << 10);
    }
    // Nothing left open by the lost connections.
    EXPECT_TRUE(waitUntil([&] { return openDescriptors() <= descriptorsBefore; }, 30))
        << openDescriptors() << " descriptors, " << descriptorsBefore << " before";
}

INSTANTIATE_TEST_SUITE_P(
    Line, LineFaultsE2E,
    ::testing::Values(LineFault{"Corrupt1In100000", {"--corrupt", "100000"}},
                      LineFault{"FrameLoss1Percent", {"--frame-drop", "1"}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

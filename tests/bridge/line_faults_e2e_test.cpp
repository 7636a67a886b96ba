// Bulk transfers over a noisy serial line arrive byte-exact: the simulator
// corrupts one byte in 100,000 or loses 1% of the frames in both directions
// (its line faults), the Linux kernel in a namespace is the terminal, and
// the real network thread with every bridge runs here. Through the channel
// bridge (host to terminal and back, an echo) and through SOCKS (a download
// from a host web server, an upload to a host sink), each checked whole.
//
// A cable pulled and a terminal restarted in the middle of a transfer: the
// transfer's connection ends (closed, not hung), the link comes back, and a
// new transfer through the same bridge is byte-exact again.
//
// Needs root, /dev/net/tun and iproute2 (skipped otherwise); see
// proxy_fixture.h for the private host network.
#include "proxy_fixture.h"

#include "bridge/bridge_peer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <future>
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

class LineFaultsE2E : public ::testing::TestWithParam<LineFault> {
protected:
    void SetUp() override {
        PROXYTEST_REQUIRE_HOST_NET();
        std::vector<std::string> args = GetParam().args;
        // A failed run prints its seed; RYN_FAULT_SEED replays it.
        if (const char *seed = getenv("RYN_FAULT_SEED")) args.insert(args.end(), {"--fault-seed", seed});
        link_ = std::make_unique<ProxyLink>(args);
        std::string why;
        ASSERT_TRUE(link_->start(&why)) << why;
        echo_ = link_->term().spawn("exec socat TCP-LISTEN:" + std::to_string(kChannelPort) +
                                    ",bind=1.1.1.2,reuseaddr,fork PIPE");
        ASSERT_TRUE(link_->term().waitListening(kChannelPort));
    }
    void TearDown() override {
        echo_.reset();
        link_.reset();
    }

    // The channel bridge carries bytes out and back (the terminal echoes).
    void echoThroughChannel(uint32_t seed) {
        int fd = bridgetest::connectLoopback(kChannelPort);
        ASSERT_GE(fd, 0);
        auto r = bridgetest::echoThrough(fd, kBytes, seed, 120);
        const std::string log = link_->log().text();
        if (!r.ok && getenv("RYN_KEEP_LOG")) ryn::test::writeFile(getenv("RYN_KEEP_LOG"), log);
        // The terminal's view of a stuck transfer: its socket's windows,
        // retransmissions and back-off.
        if (!r.ok) {
            ADD_FAILURE() << "terminal's sockets:\n" << link_->terminal("ss -tinoe").output;
            for (const char *dir : {"rx", "tx"}) ADD_FAILURE() << faults(dir);
        }
        EXPECT_TRUE(r.ok) << r.error << "\n" << link_->term().sim().transcript() << "\nlog (end):\n"
                          << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
        close(fd);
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
    std::unique_ptr<netnstest::Background> echo_;
    ryn::test::TempDir dir_;
};

TEST_P(LineFaultsE2E, BulkThroughTheChannelBridgeAndSocksArrivesWhole) {
    echoThroughChannel(5);

    // SOCKS, host to terminal: a download from a web server of the host.
    const std::string file = dir_.file("www/payload");
    std::string body(kBytes, '\0');
    uint32_t x = 77;
    for (char &c : body) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 23);
    ryn::test::writeFile(file, body);
    const std::string sha = sha256Of(file);
    ASSERT_EQ(sha.size(), 64u);
    auto web = startHostProgram("cd '" + dir_.file("www") + "' && exec python3 -u -m http.server --bind 127.0.0.1 " +
                                std::to_string(kHttpPort));
    ASSERT_TRUE(web && web->waitOutput("Serving HTTP", 30s));
    auto down = link_->terminal("curl -sS --max-time 300 --socks5-basic --socks5 1.1.1.1:1080 http://127.0.0.1:" +
                                    std::to_string(kHttpPort) + "/payload | sha256sum | cut -c1-64",
                                310s);
    EXPECT_EQ(down.output, sha + "\n");

    // SOCKS, terminal to host: an upload to a sink of the host.
    auto sink = startHostProgram("exec " + netnstest::pythonTool("sink-server " + std::to_string(kSinkPort)));
    ASSERT_TRUE(sink && sink->waitOutput("LISTENING", 30s));
    auto up = link_->terminal("ncat --send-only --proxy 1.1.1.1:1080 --proxy-type socks5 127.0.0.1 " +
                                  std::to_string(kSinkPort) + " < '" + file + "'",
                              310s);
    EXPECT_EQ(up.status, 0) << up.output;
    EXPECT_TRUE(sink->waitOutput("RECEIVED " + std::to_string(kBytes) + " " + sha.substr(0, 64), 60s))
        << sink->output();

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

TEST_P(LineFaultsE2E, CablePullAndTerminalRestartMidTransferEndTheConnectionAndTheLinkRecovers) {
    struct Loss {
        const char *what;
        std::vector<std::string> commands;
    } losses[] = {{"terminal restart", {"restart"}}, {"cable pulled", {"unplug", "plug"}}};
    const int descriptorsBefore = openDescriptors();
    for (const Loss &loss : losses) {
        SCOPED_TRACE(loss.what);
        int fd = bridgetest::connectLoopback(kChannelPort);
        ASSERT_GE(fd, 0);
        // A transfer far longer than the test waits for before the loss.
        auto transfer = std::async(std::launch::async, [fd] { return bridgetest::echoThrough(fd, 32u << 20, 3, 300); });
        ASSERT_TRUE(waitUntil([&] { return received() > 200; }, 60)) << link_->term().sim().transcript();
        for (const std::string &c : loss.commands) link_->term().sim().command(c);
        // Finished or ended, every byte that came back right, within the
        // deadline: never hung, never corrupted.
        ASSERT_EQ(transfer.wait_for(300s), std::future_status::ready);
        auto r = transfer.get();
        EXPECT_TRUE(r.ok || r.error.rfind("connection ended", 0) == 0) << r.error;
        close(fd);
        ASSERT_TRUE(waitUntil([] { return is_ppp_connected() == 1; }, 120)) << link_->log().text();
        echoThroughChannel(9);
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

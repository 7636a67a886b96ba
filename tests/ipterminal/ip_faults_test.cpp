// IP mode holds its time-outs against the real terminal simulator, in clear
// and under TLS: an answer cut inside its record (a payment's, an echo's)
// and a terminal that stops reading make the exchange fail at its time-out,
// drop the channel and let the terminal connect again; a stop ends at once
// an exchange that would otherwise wait 15 minutes. Com runs on ephemeral
// ports with the real TLS handshake; the terminal is spmsim-ip.
#include "ipterminal/tls.h"
#include "ryn_tls.h"
#include "service/log.h"
#include "services/com.h"
#include "services/peers.h"
#include "tests/ipterminal/tls_certs.h"
#include "tests/tools/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ryn::services;
using namespace ryn::test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kTransactionReq = 0x60010000;
constexpr uint32_t kTransactionRsp = 0x61010000;
constexpr uint32_t kTimeoutMs = 1500;

class IpFaults : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() { files_ = new TlsFiles(); }
    static void TearDownTestSuite() { delete files_; }

    void SetUp() override {
        logDestroy();
        ASSERT_TRUE(files_->ok());
        ryn::ip::resetTlsSettingsForTesting();
        if (!tls()) return;
        const std::string cert = files_->path("host.pem"), dh = files_->path("dh.pem"), key = files_->path("host.key");
        ASSERT_EQ(setClientCertificate(cert.c_str(), int(cert.size())), 1);
        ASSERT_EQ(setDHFile(dh.c_str(), int(dh.size())), 1);
        ASSERT_EQ(setClientKey(key.c_str(), int(key.size()), "secret-pw", 9), 1);
    }
    void TearDown() override {
        sim_.reset();
        com_.reset();
        ryn::ip::resetTlsSettingsForTesting();
    }
    bool tls() const { return GetParam(); }

    void start(std::vector<std::string> faults, uint32_t echoIdleMs = 3600000) {
        ComOptions o;
        o.ipMode = true;
        o.servicesPort = 0;
        o.channelPort = 0;
        o.tls = tls();
        o.secure = &ryn::ip::secureTransport;
        o.echoIdleMs = echoIdleMs;
        o.echoRetryMs = 100;
        o.echoPeriodMs = 20;
        com_ = std::make_unique<Com>(o);
        ASSERT_TRUE(waitFor([&] { return com_->channelListenPort() != 0 && com_->servicesPort() != 0; }));
        std::vector<std::string> args{RYN_SPMSIM_IP,   "--host",          "127.0.0.1",
                                      "--channel-port", std::to_string(com_->channelListenPort()),
                                      "--services-port", std::to_string(com_->servicesPort()),
                                      "--retry-max",    "500",
                                      "--echo-interval", "0",
                                      "--no-receipt"};
        if (tls()) args.push_back("--tls");
        args.insert(args.end(), faults.begin(), faults.end());
        sim_ = std::make_unique<simtest::ChildProcess>(args);
        ASSERT_TRUE(sim_->started());
        ASSERT_TRUE(waitFor(up)) << sim_->errText();
    }
    std::function<bool()> up = [this] { return com_ && com_->GetStatusCom(); };

    // One exchange: the answer's root tag, or the (non-positive) result.
    int64_t exchange(const std::string &request, uint32_t timeoutMs) {
        uint32_t slot;
        if (!com_->GetConnection(&slot)) return -100;
        std::vector<unsigned char> answer(16584);
        const int n = com_->ExchangeMsg(slot, timeoutMs, reinterpret_cast<const unsigned char *>(request.data()),
                                        uint32_t(request.size()), answer.data(), uint32_t(answer.size()));
        com_->ReleaseConnectionUserID();
        return n > 0 ? int64_t(rootTagOf(std::string(reinterpret_cast<char *>(answer.data()), size_t(n)))) : n;
    }
    static std::string payment() { return envelopeOf(kTransactionReq, {{0x40002001, "00002500"}}); }

    // The host dropped the channel and the terminal came back, and is
    // served again.
    void expectTheTerminalBackAfter(int connectedBefore) {
        EXPECT_GE(sim_->waitLine("DISCONNECTED"), 0);
        EXPECT_TRUE(waitFor([&] { return countLines("CONNECTED channel") > connectedBefore; }));
        EXPECT_TRUE(waitFor(up));
        EXPECT_EQ(exchange(payment(), 20000), int64_t(kTransactionRsp));
    }
    int countLines(const std::string &line) {
        int n = 0;
        for (const auto &l : sim_->lines()) n += l == line;
        return n;
    }

    static TlsFiles *files_;
    std::unique_ptr<Com> com_;
    std::unique_ptr<simtest::ChildProcess> sim_;
};
TlsFiles *IpFaults::files_ = nullptr;

TEST_P(IpFaults, APaymentAnswerCutShortFailsAtItsTimeOut) {
    start({"--cut-answer", "transaction"});
    const auto begin = Clock::now();
    EXPECT_EQ(exchange(payment(), kTimeoutMs), kExchangeBroken);
    const auto took = Clock::now() - begin;
    EXPECT_GE(took, milliseconds(kTimeoutMs - 50));
    EXPECT_LT(took, milliseconds(kTimeoutMs + 20000));
    EXPECT_GE(sim_->waitLine("CUT"), 0);
    expectTheTerminalBackAfter(1);
}

TEST_P(IpFaults, AnEchoAnswerCutShortDropsTheChannel) {
    start({"--cut-answer", "echo"}, 200);
    EXPECT_GE(sim_->waitLine("CUT"), 0);
    // Before, the channel stayed open with the echo task stuck in the record.
    EXPECT_TRUE(waitFor([&] { return !com_->channelConnected.load(); }));
    expectTheTerminalBackAfter(1);
}

TEST_P(IpFaults, ATerminalThatStopsReadingFailsTheSendAtItsTimeOut) {
    start({"--stop-reading"});
    // Far more than the socket buffers between the two take.
    const std::string large = envelopeOf(0x60010099, {{0x40000001, std::string(16 << 20, 'x')}});
    const auto begin = Clock::now();
    EXPECT_EQ(exchange(large, kTimeoutMs), kExchangeFailed);
    const auto took = Clock::now() - begin;
    EXPECT_GE(took, milliseconds(kTimeoutMs - 50));
    EXPECT_LT(took, milliseconds(kTimeoutMs + 20000));
    EXPECT_TRUE(waitFor([&] { return !com_->channelConnected.load(); }));
    EXPECT_GE(sim_->waitLine("DISCONNECTED"), 0);
    EXPECT_TRUE(waitFor([&] { return countLines("CONNECTED channel") > 1; }));
}

TEST_P(IpFaults, AStopEndsAnExchangeWaitingForTheTerminal) {
    start({"--cut-answer", "transaction"});
    auto pending = std::async(std::launch::async, [&] { return exchange(payment(), 900000); });
    ASSERT_GE(sim_->waitLine("CUT"), 0);
    com_->Stop();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(pending.get(), kExchangeInterrupted);
    // Later exchanges are refused at once.
    EXPECT_EQ(exchange(payment(), 900000), kExchangeInterrupted);
}

INSTANTIATE_TEST_SUITE_P(Transport, IpFaults, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Tls" : "Plain"; });

}  // namespace

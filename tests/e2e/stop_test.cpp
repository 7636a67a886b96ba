// A stop is prompt whatever the terminal is doing: with a payment waiting
// for an IP terminal that is still deciding, that stopped inside its
// answer's TLS record or that stopped reading, and with a payment waiting
// for a serial terminal through bridge entry 0, stopRynService returns
// within 2 s, the payment fails, and the log says its outcome at the
// terminal is unknown; a result the terminal pushes once the service is
// back is stored for ReadTransactionResult. Links the library's code (the
// stored result has no export) and runs in private namespaces
// (tests/run_private.sh): fixed ports, private /tmp, log and home.
#include "RYNService.h"
#include "service/log.h"
#include "service/manager.h"
#include "terminal/transaction.h"
#include "tests/ipterminal/tls_certs.h"
#include "tests/tools/child_process.h"
#include "e2e_app.h"
#include "e2e_pay.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ryn::test::connected;
using ryn::test::eventually;
using ryn::test::pay;
using simtest::ChildProcess;

// The goal for a stop; sanitizer builds run several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kStopLimit = 6s;
#else
constexpr auto kStopLimit = 2s;
#endif

constexpr const char *kUnknown = "its outcome at the terminal is unknown";

class Stop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        files_ = new ryn::test::TlsFiles();
        logs_ = new ryn::test::TempDir();
        ryn::log::setPathForTesting(logs_->file("RYNLog.txt"));
        logCreate();
        ryn::createManager();
    }
    static void TearDownTestSuite() {
        ryn::destroyManager();
        logDestroy();
        ryn::log::setPathForTesting("");
        delete logs_;
        delete files_;
    }
    static std::string log() { return ryn::test::readFile(logs_->file("RYNLog.txt")); }
    void SetUp() override {
        ASSERT_TRUE(files_->ok());
        setenv("RYN_HOME", home_.path().c_str(), 1);
    }
    void TearDown() override {
        stopRynService();
        sim_.reset();
        unsetenv("RYN_HOME");
    }

    void activate(const std::string &record) {
        ryn::test::writeFile(home_.file(".CalvorinKestova/KestovaLinux.txt"), record);
    }
    void ipTerminal(bool tls, std::vector<std::string> args) {
        activate(std::string("Type=3;AddrIP=127.0.0.1;Name=LANE 1;UseSsl=") + (tls ? "1" : "0"));
        if (tls) {
            auto set = [](int (*setter)(const char *, int), const std::string &p) {
                ASSERT_EQ(setter(p.c_str(), int(p.size())), 1);
            };
            set(setClientCertificate, files_->path("host.pem"));
            set(setDHFile, files_->path("dh.pem"));
            set(setRootCA, "");
            const std::string key = files_->path("host.key");
            ASSERT_EQ(setClientKey(key.c_str(), int(key.size()), "secret-pw", 9), 1);
            args.push_back("--tls");
        }
        args.insert(args.begin(), {RYN_SPMSIM_IP, "--host", "127.0.0.1", "--retry-max", "500", "--no-receipt"});
        sim_ = std::make_unique<ChildProcess>(args);
        ASSERT_TRUE(sim_->started());
    }
    void serialTerminal(std::vector<std::string> args) {
        const std::string link = home_.file("terminal");
        activate("Name=" + link + ";Type=0");
        args.insert(args.begin(), {RYN_SPMSIM, "--link", link, "--terminal", "--echo-interval", "0"});
        sim_ = std::make_unique<ChildProcess>(args);
        ASSERT_TRUE(sim_->started());
        ASSERT_GE(sim_->waitLine("READY ", true), 0) << sim_->errText();
    }

    // Starts a payment, waits until its request has gone and it waits for
    // the answer (and for the terminal's `event`, when given), stops, and
    // checks the stop's time and the payment's end.
    void payThenStop(const char *event) {
        ASSERT_EQ(startRynService(), 1);
        ASSERT_TRUE(eventually(connected)) << sim_->errText() << "\n" << log();
        const size_t logged = log().size();
        auto payment = std::async(std::launch::async, [] { return pay("2500"); });
        ASSERT_TRUE(eventually([&] {
            const std::string now = log();
            const size_t at = now.find("Do Transaction (timeout", logged);
            return at != std::string::npos && now.find("Send data: size=", at) != std::string::npos;
        }));
        if (event) {
            ASSERT_GE(sim_->waitLine(event, true, 0, 30000), 0) << sim_->errText();
        }
        const auto begin = Clock::now();
        EXPECT_EQ(stopRynService(), 1);
        const auto took = Clock::now() - begin;
        EXPECT_LT(took, kStopLimit) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        // The payment was done before the stop returned (it waited for it).
        ASSERT_EQ(payment.wait_for(0s), std::future_status::ready);
        EXPECT_EQ(payment.get(), "failed");
    }

    static ryn::test::TlsFiles *files_;
    static ryn::test::TempDir *logs_;
    ryn::test::TempDir home_;
    std::unique_ptr<ChildProcess> sim_;
};
ryn::test::TlsFiles *Stop::files_ = nullptr;
ryn::test::TempDir *Stop::logs_ = nullptr;

TEST_F(Stop, WhileAnIpTerminalStillDecidesAndItsPushedResultIsKeptAfterwards) {
    ipTerminal(false, {"--delay", "600000", "--push-result"});
    payThenStop(nullptr);
    EXPECT_NE(log().find(kUnknown), std::string::npos);
    // The terminal finished the payment on its side: back with the
    // service, it pushes the result, which the host keeps.
    EXPECT_GE(sim_->waitLine("UNANSWERED 00002500 APPROVED"), 0);
    ASSERT_EQ(startRynService(), 1);
    ASSERT_GE(sim_->waitLine("PUSHED 1", false, 0, 30000), 0) << sim_->errText();
    char record[ryn::terminal::kOutputRecordSize];
    ASSERT_EQ(ryn::terminal::ReadTransactionResult(gpPDA_Manager.load(), record), 1);
    EXPECT_EQ(std::string(record + 34, 4), "0000");
    EXPECT_EQ(std::string(record, 12), "000000002500");
}

TEST_F(Stop, WhileAnIpTerminalIsStuckInsideItsAnswersRecordOrHasStoppedReading) {
    struct Case {
        const char *what;
        std::vector<std::string> fault;
        const char *event;  // the terminal has the request
    } cases[] = {
        {"answer cut inside its TLS record", {"--cut-answer", "transaction"}, "CUT"},
        {"terminal no longer reading", {"--stop-reading"}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ipTerminal(true, c.fault);
        payThenStop(c.event);
        EXPECT_NE(log().find(kUnknown), std::string::npos);
        sim_.reset();
    }
}

TEST_F(Stop, WhileASerialTerminalStillDecides) {
    serialTerminal({"--delay", "600000"});
    payThenStop(nullptr);
    EXPECT_NE(log().find(kUnknown), std::string::npos);
}

}  // namespace

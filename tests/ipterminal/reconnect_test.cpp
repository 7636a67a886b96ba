// A LAN terminal that comes back: the real libRYNService.so against
// spmsim-ip, which restarts (its connections end with FIN), vanishes
// without a word (stopped: its old connections look alive) and comes back
// from the same address, or is reset through the library. It returns on
// one port first and on the other only when the test says so, in either
// order, in clear and under TLS (where each connection is admitted only
// after its handshake). Whatever the way, the status does not say
// connected while one connection is still the old one, an operation
// started as the terminal comes back waits for the new channel instead of
// failing on the old, and once both connections are back the first
// operation and a payment succeed.
// Runs in private namespaces (tests/run_private.sh): fixed ports, private
// /tmp and home.
#include "RYNService.h"
#include "ryn_log.h"
#include "tests/ipterminal/tls_certs.h"
#include "tests/tools/child_process.h"
#include "e2e_app.h"
#include "e2e_pay.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ryn::test::connected;
using ryn::test::eventually;
using ryn::test::pay;
using ryn::test::ReceiptRecorder;
using simtest::ChildProcess;

size_t logCount(const std::string &line) {
    const std::string log = ryn::test::rynLog();
    size_t n = 0;
    for (size_t at = 0; (at = log.find(line, at)) != std::string::npos; ++at) ++n;
    return n;
}

bool batteryLevel() {
    unsigned char level = 0xFF;
    return getBatteryLevel(&level) == 1 && level <= 100;
}

class Reconnect : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("RYN_HOME", home_.path().c_str(), 1);
        ReceiptRecorder::install();
    }
    void activate(bool tls) {
        ryn::test::writeFile(home_.file(".CalvorinKestova/KestovaLinux.txt"),
                             std::string("Type=3;AddrIP=127.0.0.1;Name=LANE 1;UseSsl=") + (tls ? "1" : "0"));
        if (!tls) return;
        if (!files_) files_ = std::make_unique<ryn::test::TlsFiles>();
        ASSERT_TRUE(files_->ok());
        const std::string cert = files_->path("host.pem"), dh = files_->path("dh.pem"),
                          key = files_->path("host.key");
        ASSERT_EQ(setClientCertificate(cert.c_str(), int(cert.size())), 1);
        ASSERT_EQ(setDHFile(dh.c_str(), int(dh.size())), 1);
        ASSERT_EQ(setClientKey(key.c_str(), int(key.size()), "secret-pw", 9), 1);
        ASSERT_EQ(setRootCA("", 0), 1);
    }
    void TearDown() override {
        showWhatHappened();
        stopRynService();
        for (auto &s : sims_) s.reset();
        ReceiptRecorder::uninstall();
        unsetenv("RYN_HOME");
    }
    ChildProcess &simulator(bool servicesFirst, bool tls) {
        std::vector<std::string> args = {RYN_SPMSIM_IP, "--host", "127.0.0.1", "--retry-max", "500",
                                         "--hold-second"};
        if (servicesFirst) args.push_back("--services-first");
        if (tls) args.push_back("--tls");
        sims_.push_back(std::make_unique<ChildProcess>(args));
        return *sims_.back();
    }

    // Each case starts a log of its own: the log is a ring of 1 MiB, which
    // the whole table would wrap, and the counts of lines below would then
    // lose lines overwritten under them. (The test has a /tmp of its own.)
    static void freshLog() {
        enableDebugLog(0);
        ::unlink("/tmp/RYNLog.txt");
        enableDebugLog(1);
    }
    // After a failure: the end of the case's log and what the simulators
    // said, once, so that a failure seen only on a busy machine can be read
    // afterwards.
    void showWhatHappened() {
        if (!HasFailure() || shown_) return;
        shown_ = true;
        std::string log = ryn::test::rynLog();
        constexpr size_t kTail = 60000;
        if (log.size() > kTail) log = "[...]" + log.substr(log.size() - kTail);
        std::string sims;
        for (auto &s : sims_) {
            if (!s) continue;
            for (const std::string &line : s->lines()) sims += "  " + line + "\n";
            sims += s->errText() + "--\n";
        }
        ADD_FAILURE() << "the end of the library's log:\n" << log << "\nwhat the simulators said:\n" << sims;
    }

    ryn::test::TempDir home_;
    std::unique_ptr<ryn::test::TlsFiles> files_;
    bool shown_ = false;
    std::vector<std::unique_ptr<ChildProcess>> sims_;
};

enum class Way { Restart, Vanish, Reset };

TEST_F(Reconnect, TheTerminalComesBackOnOnePortFirst) {
    struct Case {
        const char *what;
        Way way;
        bool servicesFirst;
        bool tls;
    } cases[] = {
        {"restart, channel first", Way::Restart, false, false},
        {"restart, services first", Way::Restart, true, false},
        {"vanish, channel first", Way::Vanish, false, false},
        {"vanish, services first", Way::Vanish, true, false},
        {"reset, channel first", Way::Reset, false, false},
        {"reset, services first", Way::Reset, true, false},
        {"TLS: restart, services first", Way::Restart, true, true},
        {"TLS: vanish, channel first", Way::Vanish, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        freshLog();
        const char *first = c.servicesFirst ? "CONNECTED services" : "CONNECTED channel";
        const char *second = c.servicesFirst ? "CONNECTED channel" : "CONNECTED services";
        const char *hostAccepts = c.servicesFirst ? "ServicesServer: connected" : "IpComServer: connected";
        activate(c.tls);
        ChildProcess *sim = &simulator(c.servicesFirst, c.tls);
        ASSERT_TRUE(sim->started());
        sim->write("connect\n");  // the first time, both at once
        ASSERT_EQ(startRynService(), 1);
        ASSERT_TRUE(eventually(connected));
        ASSERT_TRUE(batteryLevel());

        size_t from = sim->lineCount();
        const size_t accepted = logCount(hostAccepts);
        std::future<bool> early;  // an operation started the moment the terminal goes
        switch (c.way) {
            case Way::Restart:
                sim->signal(SIGKILL);
                // Gone for good: its two connections close one after the
                // other, and an operation that starts between the two may
                // still find the channel open and fail on it, as any
                // operation in flight does.
                ASSERT_NE(sim->waitExit(), -1);
                ASSERT_TRUE(eventually([] { return !connected(); }));
                // (Services first, it would wait for a channel that the
                // test holds back longer than the operation's time-out.)
                if (!c.servicesFirst) early = std::async(std::launch::async, batteryLevel);
                sim = &simulator(c.servicesFirst, c.tls);
                from = 0;
                break;
            case Way::Vanish:
                sim->signal(SIGSTOP);  // killed with the others at the end
                sim = &simulator(c.servicesFirst, c.tls);
                from = 0;
                break;
            case Way::Reset:
                ASSERT_EQ(resetTerminal(0), 1);
                break;
        }
        // The first connection is back and the host has taken it (before,
        // it cannot know); the second is held back. The status must not
        // say connected, and an operation started now is served once the
        // second connection is in.
        ASSERT_GE(sim->waitLine(first, false, from), 0);
        ASSERT_TRUE(eventually([&] { return logCount(hostAccepts) > accepted; }));
        bool lied = false;
        for (int i = 0; i < 25; ++i) {
            lied |= connected();
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_FALSE(lied) << "connected while one connection was still the old one";
        const size_t waits = logCount("waiting up to");
        auto during = std::async(std::launch::async, batteryLevel);
        if (c.servicesFirst) {
            EXPECT_TRUE(eventually([&] { return logCount("waiting up to") > waits; }, 20s))
                << "the operation waits for the new channel";
        }
        sim->write("connect\n");
        EXPECT_GE(sim->waitLine(second, false, from), 0);
        EXPECT_TRUE(during.get()) << "an operation started while the channel was being replaced";
        if (early.valid()) {
            EXPECT_TRUE(early.get()) << "an operation started as the terminal restarted";
        }

        ASSERT_TRUE(eventually(connected));
        EXPECT_TRUE(batteryLevel()) << "the first operation once connected";
        EXPECT_EQ(pay("1234"), "0000");
        if (c.way == Way::Vanish) {
            // The vanished terminal's connections end at last: the new ones stay.
            sims_.front()->signal(SIGKILL);
            EXPECT_TRUE(batteryLevel());
            EXPECT_TRUE(connected());
        }
        if (HasFailure()) return;  // TearDown shows this case's log
        stopRynService();
        for (auto &s : sims_) s.reset();
        sims_.clear();
    }
}

}  // namespace

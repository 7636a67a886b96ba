// The service started and stopped 100 times in a row with payments running,
// against a serially attached terminal (spmsim --terminal) and an IP one
// (spmsim-ip), through the real libRYNService.so: every round connects and
// stops, no stop hangs, and afterwards the process has the descriptors and
// threads it had after the first round. Each stop's time is printed (median
// and worst); the assertion on it is only a hang guard, since the 2 s goal is
// checked state by state in stop_e2e and a loaded machine would make a tight
// bound flaky. Private namespaces (tests/run_private.sh). Long: "slow".
#include "RYNService.h"
#include "tests/tools/child_process.h"
#include "e2e_app.h"
#include "e2e_pay.h"
#include "test_util.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ryn::test::connected;
using ryn::test::eventually;
using ryn::test::pay;
using ryn::test::rynLog;
using simtest::ChildProcess;

constexpr int kRounds = 100;

int entries(const char *dir) {
    int n = 0;
    if (DIR *d = opendir(dir)) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

struct Case {
    const char *name;
    bool serial;
};

class StartStop : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        setenv("RYN_HOME", home_.path().c_str(), 1);
        std::vector<std::string> args;
        if (GetParam().serial) {
            const std::string link = home_.file("terminal");
            ryn::test::writeFile(home_.file(".CalvorinKestova/KestovaLinux.txt"), "Name=" + link + ";Type=0");
            args = {RYN_SPMSIM, "--link", link, "--terminal", "--echo-interval", "500"};
        } else {
            ryn::test::writeFile(home_.file(".CalvorinKestova/KestovaLinux.txt"),
                                 "Type=3;AddrIP=127.0.0.1;Name=LANE 1;UseSsl=0");
            args = {RYN_SPMSIM_IP, "--host", "127.0.0.1", "--retry-max", "200", "--no-receipt"};
        }
        sim_ = std::make_unique<ChildProcess>(args);
        ASSERT_TRUE(sim_->started());
        if (GetParam().serial) {
            ASSERT_GE(sim_->waitLine("READY ", true), 0) << sim_->errText();
        }
    }
    void TearDown() override {
        stopRynService();
        sim_.reset();
        unsetenv("RYN_HOME");
    }

    ryn::test::TempDir home_;
    std::unique_ptr<ChildProcess> sim_;
};

TEST_P(StartStop, HundredRoundsWithPaymentsLeaveNothingBehind) {
    std::atomic<bool> running{true};
    std::atomic<int> approved{0}, attempts{0};
    // Payments all along: some land while the service runs, some while it
    // starts or stops (they fail then, promptly).
    std::thread payer([&] {
        while (running) {
            ++attempts;
            if (pay("1500") == "0000") ++approved;
            if (!connected()) std::this_thread::sleep_for(5ms);
        }
    });
    std::vector<double> stops;
    int fdsAfterFirst = 0, threadsAfterFirst = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(startRynService(), 1);
        ASSERT_TRUE(eventually(connected, 60s)) << sim_->errText() << "\nlog:\n" << rynLog().substr(0, 20000);
        // Let a payment start in this round before stopping.
        const int before = attempts.load();
        ASSERT_TRUE(eventually([&] { return attempts.load() > before + 1 || approved.load() > round; }, 60s));
        const auto t0 = Clock::now();
        EXPECT_EQ(stopRynService(), 1);
        stops.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        ASSERT_LT(stops.back(), 30.0) << "a stop hung";
        if (round == 0) {
            fdsAfterFirst = entries("/proc/self/fd");
            threadsAfterFirst = entries("/proc/self/task");
        }
    }
    running = false;
    payer.join();
    EXPECT_GT(approved.load(), kRounds / 2) << attempts.load() << " attempts";
    // Nothing accumulates: the same descriptors and threads as after the
    // first round (a little slack for the test's own payer having exited).
    EXPECT_TRUE(eventually([&] { return entries("/proc/self/fd") <= fdsAfterFirst; }, 30s))
        << entries("/proc/self/fd") << " descriptors, " << fdsAfterFirst << " after round 1";
    EXPECT_TRUE(eventually([&] { return entries("/proc/self/task") <= threadsAfterFirst; }, 30s))
        << entries("/proc/self/task") << " threads, " << threadsAfterFirst << " after round 1";
    std::sort(stops.begin(), stops.end());
    std::printf("%s: %d rounds, %d of %d payments approved; stop median %.3f s, 90th %.3f s, worst %.3f s\n",
                GetParam().name, kRounds, approved.load(), attempts.load(), stops[stops.size() / 2],
                stops[stops.size() * 9 / 10], stops.back());
}

INSTANTIATE_TEST_SUITE_P(Terminal, StartStop, ::testing::Values(Case{"Serial", true}, Case{"Ip", false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

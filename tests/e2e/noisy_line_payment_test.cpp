// Payments on a noisy serial line, end to end through the real
// libRYNService.so: the serial simulator (spmsim --terminal) corrupts one
// byte in 100,000 and loses 1% of the frames in both directions. PPP drops
// the damaged frames, TCP retransmits, and every payment is still answered
// with its whole receipt. Runs in private namespaces (tests/run_private.sh).
#include "RYNService.h"
#include "tests/tools/child_process.h"
#include "e2e_app.h"
#include "e2e_pay.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using ryn::test::connected;
using ryn::test::eventually;
using ryn::test::pay;
using ryn::test::ReceiptRecorder;
using ryn::test::rynLog;
using simtest::ChildProcess;

TEST(NoisyLine, PaymentsSucceedWithTheirReceipts) {
    ryn::test::TempDir home;
    setenv("RYN_HOME", home.path().c_str(), 1);
    const std::string link = home.file("terminal");
    ryn::test::writeFile(home.file(".CalvorinKestova/KestovaLinux.txt"), "Name=" + link + ";Type=0");
    ReceiptRecorder::install();
    ChildProcess sim({RYN_SPMSIM, "--link", link, "--terminal", "--echo-interval", "0", "--corrupt", "100000",
                      "--frame-drop", "1"});
    ASSERT_TRUE(sim.started());
    ASSERT_GE(sim.waitLine("READY ", true), 0) << sim.errText();
    ASSERT_EQ(startRynService(), 1);
    ASSERT_TRUE(eventually(connected)) << sim.errText() << "\nlog:\n" << rynLog();

    for (int i = 1; i <= 25; ++i) {
        const std::string amount = std::to_string(100 * i + 1000);
        SCOPED_TRACE(amount);
        ASSERT_TRUE(eventually(connected)) << sim.errText() << "\nlog:\n" << rynLog();
        EXPECT_EQ(pay(amount.c_str()), "0000") << sim.errText();
        const std::vector<std::string> printed = ReceiptRecorder::take();
        ASSERT_GE(printed.size(), 6u);
        EXPECT_EQ(printed.front(), "start");
        EXPECT_EQ(printed.back(), "end");
        EXPECT_NE(std::find(printed.begin(), printed.end(), "text APPROVED"), printed.end());
    }
    // What the faults did (a short run may see few).
    sim.write("stats\n");
    const int at = sim.waitLine("FAULTS tx", true);
    ASSERT_GE(at, 0) << sim.errText();
    std::printf("%s\n%s\n", sim.lines()[size_t(at) - 1].c_str(), sim.lines()[size_t(at)].c_str());
    stopRynService();
    sim.write("quit\n");
    EXPECT_EQ(sim.waitExit(10000), 0) << sim.errText();
    ReceiptRecorder::uninstall();
    unsetenv("RYN_HOME");
}

}  // namespace

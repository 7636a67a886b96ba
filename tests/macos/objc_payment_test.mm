// A payment through the macOS framework's Objective-C classes, end to end:
// TransactionIn / TransactionOut and the framework's doTransaction (GNUstep
// Base here) over RynMacOS, against the spmsim-ip terminal simulator;
// approved and declined, the receipt printed through the callbacks, a nil
// object refused. Runs in private namespaces (tests/run_private.sh), so the
// fixed ports, /tmp/RYNLog.txt and the home directory are its own.
#import "TransactionIn.h"

#include "RynMacOS.h"
#include "ryn_terminal.h"
#include "e2e_app.h"
#include "test_util.h"
#include "tests/tools/child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using ryn::test::connected;
using ryn::test::eventually;
using ryn::test::ReceiptRecorder;
using ryn::test::rynLog;

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

class ObjcPayment : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("RYN_HOME", home_.path().c_str(), 1);
        ryn::test::writeFile(home_.file(".CalvorinKestova/KestovaLinux.txt"),
                             "Type=3;AddrIP=127.0.0.1;Name=LANE 1;UseSsl=0");
        ReceiptRecorder::install(registerCallbacks);
        sim_ = std::make_unique<simtest::ChildProcess>(
            std::vector<std::string>{RYN_SPMSIM_IP, "--host", "127.0.0.1", "--retry-max", "500"});
        ASSERT_TRUE(sim_->started());
        ASSERT_EQ(startRynService(), 1);
        ASSERT_TRUE(eventually(connected));
    }
    void TearDown() override {
        stopRynService();
        sim_.reset();
        ReceiptRecorder::uninstall(registerCallbacks);
        unsetenv("RYN_HOME");
    }
    // One payment through the Objective-C objects; the Kx error, or "failed".
    static std::string pay(const char *amount) {
        TransactionIn *in = [[TransactionIn alloc] init];
        TransactionOut *out = [[TransactionOut alloc] init];
        EXPECT_EQ([in setAmount:amount], 1);
        EXPECT_EQ([in setCurrencyCode:"978"], 1);
        EXPECT_EQ([in setOperation:"C"], 1);
        EXPECT_EQ([in setTermNum:"1"], 1);
        std::string result = doTransaction(in, out) == 1 ? std::string([out kxError]) : "failed";
        if (result == "0000") {
            EXPECT_EQ(std::string([out currencyCode]), "978");
        }
        [in release];
        [out release];
        return result;
    }

    ryn::test::TempDir home_;
    std::unique_ptr<simtest::ChildProcess> sim_;
};

TEST_F(ObjcPayment, ApprovedAndDeclinedWithTheReceiptThroughTheCallbacks) {
    EXPECT_EQ(pay("2500"), "0000");
    std::vector<std::string> printed = ReceiptRecorder::take();
    ASSERT_GE(printed.size(), 5u);
    EXPECT_EQ(printed.front(), "start");
    EXPECT_EQ(printed.back(), "end");
    EXPECT_NE(std::find(printed.begin(), printed.end(), "text AMOUNT 25.00 978"), printed.end());
    EXPECT_NE(std::find(printed.begin(), printed.end(), "text APPROVED"), printed.end());

    // The simulator declines amounts ending in 13.
    EXPECT_EQ(pay("25013"), "0001");
    printed = ReceiptRecorder::take();
    EXPECT_NE(std::find(printed.begin(), printed.end(), "text AMOUNT 250.13 978"), printed.end());
}

TEST_F(ObjcPayment, NilObjectsAndRefusedTextChangeNothing) {
    TransactionIn *in = [[TransactionIn alloc] init];
    TransactionOut *out = [[TransactionOut alloc] init];
    ASSERT_TRUE(in != nil && out != nil && [in internal] != nullptr);
    EXPECT_EQ([in setAmount:"1234"], 1);
    EXPECT_EQ(std::string([in amount], 12), "000000001234");
    EXPECT_EQ([in setAmount:"1234567890123"], 0);
    EXPECT_EQ([in setAmount:nullptr], 0);
    EXPECT_EQ(std::string([in amount], 12), "000000001234");
    EXPECT_EQ([in setCtrlCheque:""], 1);
    EXPECT_EQ(*[in ctrlCheque], '0');

    const size_t before = count(rynLog(), "ERROR_INVALID_USER_BUFFER");
    EXPECT_EQ(doTransaction(nil, out), 0);
    EXPECT_EQ(doTransaction(in, nil), 0);
    EXPECT_EQ(doTransactionEx(nil, nil, 0, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(count(rynLog(), "ERROR_INVALID_USER_BUFFER"), before + 3);
    EXPECT_STREQ([out kxError], "");

    // A nil receiver answers null and 0: nothing to dereference.
    TransactionIn *none = nil;
    EXPECT_EQ([none setAmount:"1"], 0);
    EXPECT_TRUE([none amount] == nullptr);
    [in release];
    [out release];
}

// The framework's names for service calls reach the same operations.
TEST_F(ObjcPayment, RenamedCallsOfTheFramework) {
    unsigned char status = 0xEE;
    const size_t before = count(rynLog(), "ERROR_INVALID_USER_BUFFER");
    EXPECT_EQ(setLockBacklight(0, &status), 0);
    EXPECT_EQ(count(rynLog(), "ERROR_INVALID_USER_BUFFER"), before + 1);
    EXPECT_EQ(status, 0xEE);
    EXPECT_EQ(setLockBacklight(1, &status), 1);
    EXPECT_EQ(status, 1) << "the simulator's status byte, passed on unchanged";
    EXPECT_GE(sim_->waitLine("BACKLIGHT 1"), 0);

    char version[5] = "????";
    EXPECT_EQ(getSPMCIVersion(version, sizeof version), 1);
    EXPECT_EQ(std::string(version), "0310");

    status = 0xEE;
    EXPECT_EQ(openBarcodeWithInactivityTo(5000, &status), 1);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(closeBarcode(&status), 1);
}

}  // namespace

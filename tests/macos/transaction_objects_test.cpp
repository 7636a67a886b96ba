// The macOS framework's transaction backing objects and the exports behind
// its Objective-C doTransaction: the setter rules as a table, and a payment
// through privateDoTransaction against a TCP peer playing the terminal
// (the Objective-C classes' own test runs it against the IP simulator).
#include "RynMacOS.h"
#include "macos/transaction_objects.h"
#include "services/peers.h"
#include "terminal/request_children.h"
#include "terminal/running_container.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using ryn::macos::CTransactionIn;
using ryn::macos::CTransactionOut;
using ryn::macos::ITransactionIn;
using ryn::macos::ITransactionOut;

// Each case makes a fresh input object, calls the setter through its member pointer and reads the
// field back as exactly width bytes. Accepted text is padded with zeros on the left: "1234" in the
// 12-wide amount becomes "000000001234", and an empty currency becomes "000". Text that is too
// long, or null, returns 0.
TEST(CTransactionIn, SettersStoreRightAlignedOrRefuseAndLeaveTheField) {
    using Setter = int (ITransactionIn::*)(const char *);
    using Getter = const char *(ITransactionIn::*)();
    struct Case {
        const char *what;
        Setter set;
        Getter get;
        size_t width;
        const char *value;
        int result;
        const char *field;  // afterwards; null: unchanged (still spaces)
    } cases[] = {
        {"amount of four digits", &ITransactionIn::setAmount, &ITransactionIn::getAmount, 12, "1234", 1, "000000001234"},
        {"amount of twelve", &ITransactionIn::setAmount, &ITransactionIn::getAmount, 12, "123456789012", 1, "123456789012"},
        {"amount of thirteen", &ITransactionIn::setAmount, &ITransactionIn::getAmount, 12, "1234567890123", 0, nullptr},
        {"null amount", &ITransactionIn::setAmount, &ITransactionIn::getAmount, 12, nullptr, 0, nullptr},
        {"empty currency", &ITransactionIn::setCurrencyCode, &ITransactionIn::getCurrencyCode, 3, "", 1, "000"},
        {"currency of four", &ITransactionIn::setCurrencyCode, &ITransactionIn::getCurrencyCode, 3, "9781", 0, nullptr},
        {"terminal number", &ITransactionIn::setTermNum, &ITransactionIn::getTermNum, 8, "42", 1, "00000042"},
        {"operation", &ITransactionIn::setOperation, &ITransactionIn::getOperation, 1, "C", 1, "C"},
        {"two-letter operation", &ITransactionIn::setOperation, &ITransactionIn::getOperation, 1, "CD", 0, nullptr},
        {"empty cheque control", &ITransactionIn::setCtrlCheque, &ITransactionIn::getCtrlCheque, 1, "", 1, "0"},
        {"null cheque control", &ITransactionIn::setCtrlCheque, &ITransactionIn::getCtrlCheque, 1, nullptr, 0, nullptr},
        {"authorization type", &ITransactionIn::setAuthorizationType, &ITransactionIn::getAuthorizationType, 1, "2", 1,
         "2"},
        {"user data", &ITransactionIn::setUserData1, &ITransactionIn::getUserData1, 32, "ABC", 1,
         "00000000000000000000000000000ABC"},
        {"user data of 33", &ITransactionIn::setUserData1, &ITransactionIn::getUserData1, 32,
         "123456789012345678901234567890123", 0, nullptr},
    };
    for (const Case &c : cases) {
        std::unique_ptr<ITransactionIn> in(create_itransactionin());
        ASSERT_TRUE(in);
        EXPECT_EQ(((*in).*c.set)(c.value), c.result) << c.what;
        // A refused value must leave the field as width spaces, its state when the object is
        // created.
        const std::string expected = c.field ? c.field : std::string(c.width, ' ');
        // The getter's result is read as exactly width bytes, so the check never depends on what
        // follows the field in memory.
        EXPECT_EQ(std::string(((*in).*c.get)(), c.width), expected) << c.what;
    }
}

// A refusal does not clear the field: both the thirteen-digit amount and the null are refused, and
// the earlier "2500" stays as "000000002500".
TEST(CTransactionIn, RefusedTextLeavesTheEarlierValue) {
    CTransactionIn in;
    ASSERT_EQ(in.setAmount("2500"), 1);
    EXPECT_EQ(in.setAmount("9999999999999"), 0);
    EXPECT_EQ(in.setAmount(nullptr), 0);
    EXPECT_EQ(std::string(in.getAmount(), 12), "000000002500");
}

// run() has not been called, so the call returns 0 for real objects and for nulls alike. The
// output's KxError is still empty afterwards.
TEST(PrivateDoTransaction, RefusedWhileTheServiceIsNotRunning) {
    std::unique_ptr<ITransactionIn> in(create_itransactionin());
    std::unique_ptr<ITransactionOut> out(create_itransactionout());
    EXPECT_EQ(privateDoTransaction(in.get(), out.get()), 0);
    EXPECT_EQ(privateDoTransaction(nullptr, nullptr), 0);
    EXPECT_STREQ(out->getKxError(), "");
}

using MacPayment = RunningContainer;

// The fixture's run() points the service at the peer. Until run() is called, privateDoTransaction
// returns 0, as the test above shows.
TEST_F(MacPayment, ApprovedDeclinedAndMissingObjects) {
    using namespace ryn::test;
    // The peer approves unless child 0x40002001 of the request is "00000013". Its reply carries
    // "0" or "7" and echoes children 0x40002000, 0x40002001 and 0x40002005 under new tags.
    TerminalPeer terminal([](int fd, const std::string &request, int) {
        Children c = childrenOf(request);
        const bool approve = c[0x40002001] != "00000013";
        writeAll(fd, envelopeOf(0x61010000, {{0x40002020, c[0x40002000]},
                                             {0x40002021, approve ? "0" : "7"},
                                             {0x40002022, c[0x40002001]},
                                             {0x40002024, c[0x40002005]}}));
        return true;
    });
    run(terminal.port());
    std::unique_ptr<ITransactionIn> in(create_itransactionin());
    std::unique_ptr<ITransactionOut> out(create_itransactionout());
    in->setAmount("2500");
    in->setCurrencyCode("978");
    in->setOperation("C");
    in->setTermNum("7");
    // The output comes back with the input's padding: amount "000000002500", terminal number
    // "00000007".
    ASSERT_EQ(privateDoTransaction(in.get(), out.get()), 1);
    EXPECT_STREQ(out->getKxError(), "0000");
    EXPECT_STREQ(out->getAmount(), "000000002500");
    EXPECT_STREQ(out->getCurrencyCode(), "978");
    EXPECT_STREQ(out->getTerminalNumber(), "00000007");

    // The amount becomes "000000000013", and this transaction is expected to be declined with
    // KxError "0001".
    in->setAmount("13");
    unsigned int size = 64;
    unsigned char ext[64];
    // size goes in as the 64-byte capacity of ext and is expected back as 0.
    ASSERT_EQ(privateDoTransactionEx(in.get(), out.get(), 3, nullptr, 0, ext, &size), 1);
    EXPECT_STREQ(out->getKxError(), "0001");
    EXPECT_EQ(size, 0u);

    // A nil Objective-C object reaches here as null.
    EXPECT_EQ(privateDoTransaction(nullptr, out.get()), 0);
    // Neither null call reaches the peer. Its count stays 2, one request for each call that
    // returned 1.
    EXPECT_EQ(privateDoTransaction(in.get(), nullptr), 0);
    EXPECT_EQ(terminal.requests(), 2);
}

}  // namespace

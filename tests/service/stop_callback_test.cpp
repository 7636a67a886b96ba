// stopRynService while an application callback runs on the services
// receive thread: the stop returns without waiting for the callback, the
// service the handler uses is deleted only after the handler returns (under
// ASan a use after free would end the test), the busy thread is joined
// afterwards, and a restart meanwhile keeps handlers one at a time.
//
// The whole container in process, IP mode, a plain TCP client playing the
// terminal's services connection on the fixed port 5186: run inside private
// namespaces (tests/run_private.sh).
#include "ryn_callbacks.h"
#include "ryn_service.h"
#include "service/adopted_threads.h"
#include "service/config.h"
#include "service/log.h"
#include "service/manager.h"
#include "services/peers.h"
#include "services/wire.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace {

using namespace std::chrono_literals;
using namespace ryn::test;

// A callback that blocks until the test releases it; the safety deadline
// turns a stop that waits for it into a failure instead of a hang.
struct Blocker {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false, timedOut = false;
    int entered = 0, returned = 0;

    void block() {
        std::unique_lock<std::mutex> l(mu);
        ++entered;
        cv.notify_all();
        if (!cv.wait_for(l, 60s, [&] { return released; })) timedOut = true;
    }
    void done() {
        std::lock_guard<std::mutex> l(mu);
        ++returned;
        cv.notify_all();
    }
    void release() {
        std::lock_guard<std::mutex> l(mu);
        released = true;
        cv.notify_all();
    }
    bool waitEntered(int n) {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, 30s, [&] { return entered >= n; });
    }
    bool waitReturned(int n) {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, 30s, [&] { return returned >= n; });
    }
    int returnedNow() {
        std::lock_guard<std::mutex> l(mu);
        return returned;
    }
};
Blocker *g_blocker = nullptr;

void blockingCut() {
    g_blocker->block();
    g_blocker->done();
}

int blockingSignature(unsigned short, unsigned short, unsigned int, unsigned char *buffer, unsigned int *length) {
    g_blocker->block();
    // Draws only now, after the stop: into a buffer that must still exist.
    const unsigned n = *length < 4096 ? *length : 4096;
    for (unsigned i = 0; i < n; ++i) buffer[i] = 0xA5;
    *length = n;
    g_blocker->done();
    return 0;
}

// The application ends the process from a callback: the unload hook then
// runs on the service's own receive thread, where the stop is refused.
std::atomic<int> g_unloadResult{-1};
void unloadingCut() {
    g_unloadResult = ryn::destroyManager() ? 1 : 0;
    g_blocker->done();
}

void blockingBarcode(const char *, unsigned int) {
    g_blocker->block();
    g_blocker->done();
}

std::string printerCommand(uint32_t code, uint32_t job) {
    unsigned char header[16] = {};
    ryn::wire::storeLe32(header, code);
    ryn::wire::storeLe32(header + 4, job);
    sTLV_TREE_NODE *root = TlvTree_New(0x60010006);
    TlvTree_SetData(root, header, sizeof header);
    std::string out = ryn::services::serializeTlv(root);
    TlvTree_Release(root);
    return out;
}

class StopDuringCallback : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("RYN_HOME", home_.path().c_str(), 1);
        logDestroy();
        ryn::log::setPathForTesting(home_.file("RYNLog.txt"));
        logCreate();
        ryn::createManager();
        writeFile(ryn::config::activationFilePath(), "Type=3;AddrIP=127.0.0.1;Name=test");
        g_blocker = &blocker_;
    }
    void TearDown() override {
        blocker_.release();
        for (int fd : clients_) ::close(fd);
        ryn::destroyManager();  // joins an adopted thread still running
        EXPECT_EQ(ryn::adoptedThreadCount(), 0u);
        registerCallback(RynCallbacks{});
        logDestroy();
        ryn::log::setPathForTesting("");
        unsetenv("RYN_HOME");
        g_blocker = nullptr;
    }
    // The terminal's services connection (the server may still be binding).
    int terminal() {
        int fd = -1;
        EXPECT_TRUE(waitFor([&] { return (fd = connectLoopback(5186)) >= 0; }));
        clients_.push_back(fd);
        return fd;
    }
    std::string log() const { return readFile(home_.file("RYNLog.txt")); }
    // Starts the service with `cut` as the cut-paper callback, opens a
    // print job and asks for a cut: the callback runs. The terminal's socket.
    int startAndCut(RynCutPaperCallback cut) {
        RynCallbacks cb{};
        cb.cutPaper = cut;
        registerCallback(cb);
        EXPECT_EQ(startRynService(), 1);
        const int fd = terminal();
        writeAll(fd, printerCommand(0x40003500, 0));  // open: job 1
        EXPECT_FALSE(readEnvelope(fd).empty());
        writeAll(fd, printerCommand(0x4000350B, 1));  // cut
        return fd;
    }

    TempDir home_;
    Blocker blocker_;
    std::vector<int> clients_;
};

TEST_F(StopDuringCallback, ReceiptPrinterInsideCutPaper) {
    startAndCut(blockingCut);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(blocker_.waitEntered(1));

    EXPECT_EQ(stopRynService(), 1);
    EXPECT_EQ(blocker_.returnedNow(), 0) << "the stop waited for the application's callback";
    EXPECT_NE(log().find("still busy"), std::string::npos);

    blocker_.release();  // the handler now finishes on a printer it must still have
    ASSERT_TRUE(blocker_.waitReturned(1));
    EXPECT_TRUE(waitFor([] {
        ryn::reapAdoptedThreads();
        return ryn::adoptedThreadCount() == 0;
    }));
    EXPECT_FALSE(blocker_.timedOut);
}

// The manager the service's threads run on survives an unload on one of
// them (under ASan a use after free would end the test): the cut is still
// answered, and a stop from the application's thread works as usual.
TEST_F(StopDuringCallback, UnloadOnAServiceThreadKeepsTheRunningService) {
    const int fd = startAndCut(unloadingCut);  // the callback unloads
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(blocker_.waitReturned(1));
    EXPECT_EQ(g_unloadResult.load(), 0) << "the unload claimed the service had stopped";
    EXPECT_FALSE(readEnvelope(fd).empty()) << "the cut was not answered after the unload";
    EXPECT_NE(log().find("still running at unload, kept"), std::string::npos);
    EXPECT_EQ(stopRynService(), 1);
}

TEST_F(StopDuringCallback, SignatureDrawnAfterTheStop) {
    registerSignCapCallback(blockingSignature);
    ASSERT_EQ(startRynService(), 1);
    const int fd = terminal();
    writeAll(fd, envelopeOf(0x60020002, {{0x40002142, std::string("\x2C\x01", 2)}}));
    ASSERT_TRUE(blocker_.waitEntered(1));

    EXPECT_EQ(stopRynService(), 1);
    EXPECT_EQ(blocker_.returnedNow(), 0);
    blocker_.release();
    ASSERT_TRUE(blocker_.waitReturned(1));
    EXPECT_FALSE(blocker_.timedOut);
}

// The barcode event is served like the other requests: registered by the
// start, run inside the gate, its reader kept until the handler returns.
TEST_F(StopDuringCallback, BarcodeDeliveredAfterTheStop) {
    RynCallbacks cb{};
    cb.barcodeEvent = blockingBarcode;
    registerCallback(cb);
    ASSERT_EQ(startRynService(), 1);
    const int fd = terminal();
    writeAll(fd, envelopeOf(0x60020006, {{0x40002B00, "4006381333931"}}));
    ASSERT_TRUE(blocker_.waitEntered(1));

    EXPECT_EQ(stopRynService(), 1);
    EXPECT_EQ(blocker_.returnedNow(), 0) << "the stop waited for the application's callback";
    blocker_.release();
    ASSERT_TRUE(blocker_.waitReturned(1));
    EXPECT_TRUE(waitFor([] {
        ryn::reapAdoptedThreads();
        return ryn::adoptedThreadCount() == 0;
    }));
    EXPECT_FALSE(blocker_.timedOut);
}

TEST_F(StopDuringCallback, RestartServesTheTerminalOnceTheOldCallbackReturns) {
    registerSignCapCallback(blockingSignature);
    ASSERT_EQ(startRynService(), 1);
    writeAll(terminal(), envelopeOf(0x60020002, {{0x40002142, std::string("\x2C\x01", 2)}}));
    ASSERT_TRUE(blocker_.waitEntered(1));
    EXPECT_EQ(stopRynService(), 1);

    ASSERT_EQ(startRynService(), 1);  // the old callback still runs
    const int fd = terminal();
    writeAll(fd, envelopeOf(0x6001000C));  // power: waits for the old handler
    blocker_.release();
    const std::string answer = readEnvelope(fd);
    EXPECT_EQ(rootTagOf(answer), 0x6101000Cu);
    EXPECT_EQ(blocker_.returnedNow(), 1);
    EXPECT_EQ(stopRynService(), 1);
    EXPECT_TRUE(waitFor([] {
        ryn::reapAdoptedThreads();
        return ryn::adoptedThreadCount() == 0;
    }));
}

}  // namespace

// A stop while a terminal request's handler is inside an application
// callback: the services the handler uses outlive it (handler gate), the
// stop does not wait for the application (the busy receive thread is
// adopted and joined once it is done), and handlers stay one at a time
// when the terminal reconnects meanwhile.
#include "service/adopted_threads.h"
#include "service/log.h"
#include "services/com.h"
#include "services/handler_gate.h"

#include "peers.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace ryn::services;
using namespace ryn::test;
using namespace std::chrono_literals;

constexpr uint32_t kSlowTag = 0x60020002;

// The "application callback" the handler is inside: blocks until released
// (or a generous safety deadline, so a broken stop fails instead of hanging).
struct SlowCallback {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    int inside = 0, maxInside = 0, entered = 0, left = 0;
    bool timedOut = false;
    std::vector<std::string> order;
    std::function<void()> afterRun;  // on the handler thread, still inside the gate

    void run(bool block) {
        std::unique_lock<std::mutex> l(mu);
        ++entered;
        maxInside = std::max(maxInside, ++inside);
        order.push_back("enter " + std::to_string(entered));
        if (block && !cv.wait_for(l, 60s, [&] { return released; })) timedOut = true;
        --inside;
        ++left;
        order.push_back("leave " + std::to_string(left));
    }
    void release() {
        std::lock_guard<std::mutex> l(mu);
        released = true;
        cv.notify_all();
    }
    template <typename F>
    auto with(F f) {
        std::lock_guard<std::mutex> l(mu);
        return f();
    }
};
SlowCallback *g_slow = nullptr;

int slowHandler(ServiceConnection &connection, const unsigned char *message, uint32_t length) {
    g_slow->run(g_slow->with([&] { return !g_slow->released; }));
    if (auto after = g_slow->with([&] { return g_slow->afterRun; })) after();
    const std::string answer = envelopeOf(0x61020002);
    (void)message;
    (void)length;
    return int(sendAll(connection, answer.data(), answer.size()));
}

ServiceEntry kEntries[] = {{kSlowTag, "SIGNATURE_CAPTURE_REQ", slowHandler}};
const ServiceTable kTable{kEntries, 1};

TEST(HandlerGate, RetiredServicesOutliveTheRunningHandler) {
    HandlerGate gate;
    std::atomic<int> deleted{0};
    gate.retire([&] { ++deleted; });  // nothing runs: at once
    EXPECT_EQ(deleted.load(), 1);

    std::atomic<bool> inside{false}, leave{false};
    std::thread handler([&] {
        HandlerGate::Scope scope(gate);
        inside = true;
        while (!leave) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(waitFor([&] { return inside.load(); }));
    gate.retire([&] { ++deleted; });
    gate.retire([&] { ++deleted; });
    EXPECT_EQ(deleted.load(), 1) << "deleted under a running handler";
    leave = true;
    handler.join();
    EXPECT_EQ(deleted.load(), 3);
}

class SlowHandlerStop : public ::testing::Test {
protected:
    void SetUp() override {
        logDestroy();
        threadsBefore_ = threadCount();
        g_slow = &slow_;
        ComOptions o;
        o.servicesPort = 0;
        o.channelPort = terminal_.port();
        o.table = &kTable;
        com_ = std::make_unique<Com>(o);
        ASSERT_TRUE(waitFor([&] { return com_->servicesPort() != 0; }));
    }
    void TearDown() override {
        slow_.release();
        com_.reset();
        ryn::joinAdoptedThreads();
        for (int fd : clients_) ::close(fd);
        EXPECT_EQ(threadCount(), threadsBefore_);
        g_slow = nullptr;
    }
    int request() {
        const int fd = connectLoopback(com_->servicesPort());
        EXPECT_GE(fd, 0);
        clients_.push_back(fd);
        writeAll(fd, envelopeOf(kSlowTag));
        return fd;
    }

    SlowCallback slow_;
    TerminalPeer terminal_{[](int, const std::string &, int) { return true; }};
    std::unique_ptr<Com> com_;
    std::vector<int> clients_;
    int threadsBefore_ = 0;
};

TEST_F(SlowHandlerStop, DeletingComDoesNotWaitForTheCallback) {
    request();
    ASSERT_TRUE(waitFor([&] { return slow_.with([&] { return slow_.inside == 1; }); }));

    com_.reset();  // the stop: returns although the callback still blocks
    EXPECT_EQ(slow_.with([&] { return slow_.left; }), 0);
    EXPECT_FALSE(slow_.with([&] { return slow_.timedOut; }));
    EXPECT_EQ(ryn::adoptedThreadCount(), 1u);

    slow_.release();
    ASSERT_TRUE(waitFor([&] {
        ryn::reapAdoptedThreads();
        return ryn::adoptedThreadCount() == 0;
    }));
    EXPECT_EQ(slow_.with([&] { return slow_.left; }), 1);
}

TEST_F(SlowHandlerStop, AReconnectingTerminalWaitsForTheRunningHandler) {
    request();
    ASSERT_TRUE(waitFor([&] { return slow_.with([&] { return slow_.inside == 1; }); }));
    const int second = request();  // retires the first connection, which is busy
    // The second request is not dispatched while the first handler runs: give
    // a wrong design ample time to show it.
    std::this_thread::sleep_for(std::chrono::milliseconds(Com::kHandlerGraceMs * 2));
    EXPECT_EQ(slow_.with([&] { return slow_.entered; }), 1);
    slow_.release();
    EXPECT_FALSE(readEnvelope(second).empty()) << "the second request is served after the first";
    EXPECT_EQ(slow_.with([&] { return slow_.maxInside; }), 1);
    EXPECT_EQ(slow_.with([&] { return slow_.order; }),
              (std::vector<std::string>{"enter 1", "leave 1", "enter 2", "leave 2"}));
    EXPECT_EQ(ryn::adoptedThreadCount(), 0u);
}

// The library's unload run from inside the callback, on the adopted thread:
// it cannot join itself, and must not free the gate the handler is still in
// (ASan sees the handler leave a freed gate) nor the list of adopted threads.
TEST_F(SlowHandlerStop, AnUnloadFromInsideTheCallbackKeepsWhatTheHandlerUses) {
    std::atomic<int> joinedAll{-1};
    slow_.with([&] {
        slow_.afterRun = [&] {
            joinedAll = ryn::joinAdoptedThreads() ? 1 : 0;
            ryn::services::releaseHandlerGate();
            ryn::releaseAdoptedThreadList();
        };
    });
    request();
    ASSERT_TRUE(waitFor([&] { return slow_.with([&] { return slow_.inside == 1; }); }));
    com_.reset();
    ASSERT_EQ(ryn::adoptedThreadCount(), 1u);
    ryn::releaseAdoptedThreadList();  // still adopted: kept
    EXPECT_EQ(ryn::adoptedThreadCount(), 1u);

    slow_.release();
    ASSERT_TRUE(waitFor([&] { return joinedAll.load() != -1; }));
    EXPECT_EQ(joinedAll.load(), 0) << "a thread cannot join itself";
    // Detached, it leaves the gate and ends by itself.
    ASSERT_TRUE(waitFor([&] { return threadCount() == threadsBefore_; }));
    EXPECT_TRUE(handlerGate().idle());
    EXPECT_EQ(ryn::adoptedThreadCount(), 0u);
    EXPECT_TRUE(ryn::joinAdoptedThreads());
}

}  // namespace

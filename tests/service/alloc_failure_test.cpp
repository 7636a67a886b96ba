// The exported lifecycle when memory runs out: an allocation that fails at
// any point of startRynService makes it return 0 with nothing left running
// (no bad_alloc reaches the C caller), and the next start works. The
// allocation count of this test's thread is the fault injector; other
// threads allocate as usual.
#include "ryn_service.h"
#include "service/config.h"
#include "service/log.h"
#include "service/manager.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

namespace {
thread_local long t_failAfter = -1;  // allocations left before one fails; -1: never

void *allocate(std::size_t n) {
    if (t_failAfter == 0) {
        t_failAfter = -1;  // one failure per run: the cleanup may allocate
        return nullptr;
    }
    if (t_failAfter > 0) --t_failAfter;
    return std::malloc(n ? n : 1);
}
}  // namespace

void *operator new(std::size_t n) {
    if (void *p = allocate(n)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t n) { return operator new(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return allocate(n); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return allocate(n); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(AllocationFailure, EveryFailedStartReturnsZeroAndLeavesNothingRunning) {
    ryn::test::TempDir home;
    setenv("RYN_HOME", home.path().c_str(), 1);
    logDestroy();  // the log allocates on every line: off, so the count is the service's
    // Serial mode on a device that is not there: the network thread runs and
    // must be stopped again when the services cannot be made.
    ryn::test::writeFile(ryn::config::activationFilePath(), "Name=" + home.file("no-device") + ";Type=0");
    ryn::createManager();
    std::thread([] {}).join();  // a sanitizer's helper thread exists before counting
    const int threads = ryn::test::threadCount();
    int failures = 0;
    bool started = false;
    for (long n = 0; n < 5000 && !started; ++n) {
        t_failAfter = n;
        int r = startRynService();
        bool failed = t_failAfter == -1 && r == 0;
        t_failAfter = -1;
        if (r == 1) {
            started = true;
            break;
        }
        ASSERT_TRUE(failed) << "start refused without an allocation failure at " << n;
        ++failures;
        char status = 9;
        EXPECT_EQ(serverStatus(&status), 0) << n;
        EXPECT_EQ(gpPDA_Manager.load()->state.load(), 0) << n;
        EXPECT_EQ(stopRynService(), 0) << n;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (ryn::test::threadCount() != threads && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(ryn::test::threadCount(), threads) << n;
    }
    EXPECT_TRUE(started);
    EXPECT_GT(failures, 10);  // every allocation of the start, one after another
    std::printf("[ info ] %d starts failed on an allocation before one succeeded\n", failures);
    EXPECT_EQ(stopRynService(), 1);
    ryn::destroyManager();
    unsetenv("RYN_HOME");
}

}  // namespace

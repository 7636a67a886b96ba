// Bulk transfers between two of our stacks over an in-memory wire, with
// and without loss, and with a writer thread racing the pump.
#include "loopback_pair.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace ryn::inet {
namespace {

using testing::LoopbackPair;

// Deterministic byte stream: a linear congruential step from the fixed seed 12345, keeping bits 16
// to 23 of each state, so two calls with the same n give identical bytes to compare against.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t x = 12345;
    for (auto &b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

// One loss setting and payload size per instantiation; dropEvery is copied into both directions'
// wires.
struct Transfer {
    unsigned dropEvery;
    size_t bytes;
};

class Bulk : public ::testing::TestWithParam<Transfer> {};

TEST_P(Bulk, ArrivesIntactThenBothClose) {
    LoopbackPair p;
    p.a.out.dropEvery = GetParam().dropEvery;
    p.b.out.dropEvery = GetParam().dropEvery;
    // Slot 0 of each side's pool: b listens on 7000 and a actively opens to 0x01010102:7000, where
    // tcp_open returns 1 on success.
    TcpSocket *srv = &p.b.tcp.pool(0), *cli = &p.a.tcp.pool(0);
    p.b.tcp.tcp_listen(srv, 7000, 0, 0, 0, p.b.now);
    ASSERT_EQ(p.a.tcp.tcp_open(cli, 0, 0x01010102, 7000, p.a.now), 1);

    const std::vector<uint8_t> data = pattern(GetParam().bytes);
    std::vector<uint8_t> got;
    size_t written = 0;
    bool closed = false;
    uint8_t buf[4096];
    // Simulated time only: at most ~3 hours of it.
    for (int step = 0; step < 1000000 && !(closed && srv->state >= TCP_LAST_ACK); ++step) {
        // Writes only once established, at most 3000 bytes per step; tcp_write may take fewer
        // bytes, so written advances by what it returned.
        if (cli->state == TCP_ESTABLISHED && written < data.size()) {
            int n = p.a.tcp.tcp_write(cli, data.data() + written, static_cast<int>(std::min<size_t>(data.size() - written, 3000)), p.a.now);
            ASSERT_GE(n, 0);
            written += static_cast<size_t>(n);
        }
        // The FIN goes out only after every byte was taken and the send buffer drained.
        if (written == data.size() && !closed && cli->tx_len == 0) {
            p.a.tcp.tcp_close(cli, p.a.now);
            closed = true;
        }
        // Delivering before and after the reads lets the server see new segments and then returns
        // its acknowledgements and window updates within the same 10 ms step.
        p.deliver();
        int r;
        while ((r = p.b.tcp.tcp_read(srv, buf, sizeof buf, p.b.now)) > 0) got.insert(got.end(), buf, buf + r);
        p.deliver();
        p.advance(10);
        // Reaching CLOSED before the loop ends means the connection failed; the engine's error
        // code is printed.
        ASSERT_NE(cli->state, TCP_CLOSED) << "client error " << cli->error;
    }
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    RecordProperty("simulated_ms", static_cast<int>(p.a.now.load()));
    RecordProperty("datagrams", static_cast<int>(p.a.out.count));
    // The server read the end: it closed too.
    for (int i = 0; i < 2000 && (srv->state != TCP_CLOSED || cli->state != TCP_CLOSED); ++i) {
        p.deliver();
        p.b.tcp.tcp_read(srv, buf, sizeof buf, p.b.now);
        p.advance(10);
    }
    EXPECT_EQ(srv->state, TCP_CLOSED);
    EXPECT_EQ(cli->state, TCP_CLOSED);
    // The client called tcp_close first, so its error is the local-close code.
    EXPECT_EQ(cli->error, tcperr::kClosedLocally);
}

// Up to every 4th datagram lost each way: beyond that, the time-out's
// back-off (doubled for each lost resend, and kept until a segment that was
// not resent is acknowledged) outgrows the 13 s the close may take.
INSTANTIATE_TEST_SUITE_P(Loss, Bulk,
                         ::testing::Values(Transfer{0, 3u << 20}, Transfer{7, 1u << 20}, Transfer{4, 256u << 10}));

// The writer thread's tcp_write runs concurrently with the main thread's deliver, read and
// advance, with no loss on the wire; each side is bounded by 120 s of real time.
TEST(BulkThreaded, WriterThreadRacesThePump) {
    LoopbackPair p;
    TcpSocket *srv = &p.b.tcp.pool(0), *cli = &p.a.tcp.pool(0);
    p.b.tcp.tcp_listen(srv, 7000, 0, 0, 0, p.b.now);
    ASSERT_EQ(p.a.tcp.tcp_open(cli, 0, 0x01010102, 7000, p.a.now), 1);
    const std::vector<uint8_t> data = pattern(1u << 20);
    std::atomic<bool> done{false};
    std::atomic<size_t> written{0};

    std::thread writer([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (written < data.size() && std::chrono::steady_clock::now() < deadline) {
            int n = p.a.tcp.tcp_write(cli, data.data() + written.load(),
                                      static_cast<int>(std::min<size_t>(data.size() - written, 5000)), p.a.now);
            // A zero or negative return means no room yet, so the writer yields instead of
            // spinning.
            if (n > 0) written += static_cast<size_t>(n);
            else std::this_thread::yield();
        }
        done = true;
    });
    std::vector<uint8_t> got;
    uint8_t buf[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (got.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
        p.deliver();
        int r;
        while ((r = p.b.tcp.tcp_read(srv, buf, sizeof buf, p.b.now)) > 0) got.insert(got.end(), buf, buf + r);
        p.advance(5);
    }
    // Joined before checking, so done and written are final.
    writer.join();
    EXPECT_TRUE(done);
    EXPECT_TRUE(got == data);
}

}  // namespace
}  // namespace ryn::inet

// A terminal application that stops reading for three minutes and then
// reads everything, on the paced line, against lwIP and against the Linux
// kernel: while the terminal's window is shut we send only window probes,
// backing off (so at most a few frames a minute), the connection stays up
// as long as the terminal answers them (no reset, no data time-out), and
// every byte arrives (SHA-256 at the terminal). Each run takes over three
// minutes: labelled slow.
#include "stack_e2e/kernel_peer.h"
#include "stack_e2e/lwip_peer.h"
#include "tools/spmsim/sha256.h"

namespace stacke2e {
namespace {

using namespace ryn::inet;

constexpr std::chrono::minutes kStall{3};
constexpr size_t kTotal = 100u << 10;
// Probes back off from the time-out to a minute: about ten in three
// minutes. Far more would mean segments sent with nothing to say.
constexpr unsigned long kMaxFramesInStall = 30;
const char *const kPaced[] = {"--pace", "11520"};

// Lets the stall last, checking that the connection stays established.
bool connectionSurvives(HostStack &host, TcpSocket *s) {
    return !host.waitFor([&] { return view(s).state != TCP_ESTABLISHED; }, kStall);
}

std::string sha256(const std::vector<uint8_t> &v) { return spmsim::Sha256::of(v.data(), v.size()); }

void expectFewFrames(unsigned long frames) {
    std::printf("[ info ] %lu datagrams from the host in %d s of stall\n", frames,
                static_cast<int>(std::chrono::seconds(kStall).count()));
    EXPECT_GE(frames, 3u) << "no window probes";
    EXPECT_LE(frames, kMaxFramesInStall) << "datagrams sent while the window was shut";
}

class LwipStall : public LwipPeer {
protected:
    unsigned long received() {
        command("stats");
        std::string line = events_->next("STATS");
        unsigned long rx = 0;
        EXPECT_EQ(std::sscanf(line.c_str(), "STATS rx %lu", &rx), 1) << line;
        return rx;
    }
};

TEST_F(LwipStall, TerminalStopsReadingForThreeMinutes) {
    ASSERT_NO_FATAL_FAILURE(start({kPaced[0], kPaced[1]}));
    command("hold");
    TcpSocket *s = host_->socket(7);
    ASSERT_TRUE(host_->connect(s, kSinkPort));
    auto data = pattern(kTotal, 101);
    size_t written = 0;
    ASSERT_TRUE(host_->fillUntilWindowShut(s, data, &written)) << "window " << view(s).peer_window;
    const unsigned long before = received();
    EXPECT_TRUE(connectionSurvives(*host_, s)) << stateName(view(s).state) << " error " << view(s).error;
    expectFewFrames(received() - before);
    command("release");
    ASSERT_TRUE(host_->sendAll(s, data.data() + written, kTotal - written));
    host_->close(s);
    EXPECT_EQ(events_->next("SINK "), expectedSink(kTotal, 101)) << events_->transcript();
    EXPECT_EQ(events_->next("SINK-SHA256 "), "SINK-SHA256 " + std::to_string(kSinkPort) + " " + sha256(data));
    EXPECT_TRUE(host_->waitRetired(s));
    EXPECT_EQ(view(s).error, tcperr::kClosedLocally);
}

TEST_F(KernelPeer, TerminalStopsReadingForThreeMinutes) {
    ASSERT_NO_FATAL_FAILURE(start({kPaced[0], kPaced[1]}));
    TcpSocket *s = host_->socket(7);
    auto data = pattern(kTotal, 102);
    size_t written = 0;
    Background &sink = shutSink(s, data, &written);
    ASSERT_FALSE(HasFailure());
    const unsigned long before = simReceived();
    EXPECT_TRUE(connectionSurvives(*host_, s)) << stateName(view(s).state) << " error " << view(s).error;
    expectFewFrames(simReceived() - before);
    releaseSink();
    ASSERT_TRUE(host_->sendAll(s, data.data() + written, kTotal - written));
    host_->close(s);
    EXPECT_EQ(lineOf(sink, "SINK "), "SINK " + std::to_string(kTotal) + " " + crcHex(data)) << sink.output();
    EXPECT_EQ(lineOf(sink, "SINK-SHA256 "), "SINK-SHA256 " + sha256(data)) << sink.output();
    EXPECT_TRUE(host_->waitRetired(s));
    EXPECT_EQ(view(s).error, tcperr::kClosedLocally);
}

}  // namespace
}  // namespace stacke2e

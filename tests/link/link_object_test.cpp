// The PPP link as an object: bytes pushed in with the time, frames out
// through its output, no line, no thread and nothing shared between links.
// Two of our links face each other through their outputs and bring LCP up;
// a second pair beside them is untouched by the first.
#include "link/lcp_link.h"
#include "link/link_config.h"
#include "link/ppp.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
using namespace ryn::ppp;

// Keeps what a link sends until the test hands it to the other side.
class Wire final : public LinkOutput {
public:
    bool write(const uint8_t *bytes, size_t len) override {
        pending.insert(pending.end(), bytes, bytes + len);
        ++frames;
        return true;
    }
    std::vector<uint8_t> pending;
    int frames = 0;
};

struct Pair {
    Wire toB, toA;
    Mutex txA, txB;
    Link a{toB, txA}, b{toA, txB};
    uint32_t now = 5000;
    // Moves what each side sent to the other, a few rounds.
    void exchange(int rounds = 10) {
        for (int i = 0; i < rounds; ++i) {
            std::vector<uint8_t> ab, ba;
            ab.swap(toB.pending);
            ba.swap(toA.pending);
            if (ab.empty() && ba.empty()) return;
            if (!ab.empty()) b.input(ab.data(), ab.size(), now);
            if (!ba.empty()) a.input(ba.data(), ba.size(), now);
        }
    }
};

TEST(LinkObject, TwoLinksBringLcpUpThroughTheirOutputsAlone) {
    LcpEchoActivate(true);
    Pair p, q;
    p.a.start(0, "user", "secret", p.now);
    p.b.start(0, "user", "secret", p.now);
    ASSERT_GT(p.toB.frames, 0);  // each sent its Configure-Request
    ASSERT_GT(p.toA.frames, 0);
    p.exchange();
    EXPECT_EQ(p.a.lcp_fsm.state, OPENED);
    EXPECT_EQ(p.b.lcp_fsm.state, OPENED);
    EXPECT_NE(p.a.lcp_gotoptions.magic, p.b.lcp_gotoptions.magic);
    // The async map both asked for was agreed: each escapes nothing now.
    EXPECT_EQ(p.a.dev.decoder.recvMap(), 0u);
    EXPECT_FALSE(p.a.dev.encoder.escapes(0x11));
    // The keepalive runs on the link's own clock: a second later each sends
    // an Echo-Request, the other answers, nobody is left unanswered.
    const int before = p.toB.frames;
    p.now += 1001;
    p.a.timers(p.now);
    p.b.timers(p.now);
    EXPECT_GT(p.toB.frames, before);
    p.exchange();
    EXPECT_EQ(p.a.lcp_echos_pending.load(), 0);
    EXPECT_EQ(p.b.lcp_echos_pending.load(), 0);
    EXPECT_GT(p.a.nextDeadline(), 0u);

    // The other pair never started: nothing of the first reached it.
    EXPECT_EQ(q.a.lcp_fsm.state, INITIAL);
    EXPECT_EQ(q.toB.frames, 0);
    EXPECT_EQ(q.a.nextDeadline(), 0u);
    EXPECT_EQ(activeLink(), nullptr);  // and none of them is the process's link
    LcpEchoActivate(false);
}

// A link without its peer gives up after its Configure-Requests, on the
// time it is given: three requests a second apart, then the dead phase.
TEST(LinkObject, UnansweredRequestsEndTheLinkOnItsOwnClock) {
    Wire out;
    Mutex tx;
    Link link(out, tx);
    uint32_t now = 123;
    link.start(0, "", "", now);
    EXPECT_EQ(out.frames, 1);
    for (int i = 0; i < 3; ++i) link.timers(now += 1001);
    EXPECT_EQ(out.frames, 3);
    EXPECT_EQ(link.phase.load(), PHASE_DEAD);
    EXPECT_EQ(link.nextDeadline(), 0u);
}

}  // namespace

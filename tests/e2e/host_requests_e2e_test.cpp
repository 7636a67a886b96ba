// The terminal's requests for the host's own services, end to end over
// both links: the real libRYNService.so (public headers only) against the
// IP simulator (spmsim-ip, on loopback) and the serial simulator (spmsim
// --terminal, PPP and lwIP's TCP on a pseudo-terminal, through bridge
// entry 1). One table of requests for both: each is answered and the
// simulator checks the answer; malformed requests are dropped and the
// connection serves the next one; the signature the application draws
// reaches the terminal's file intact; a message reaches receiveMessage.
// Runs inside private namespaces (tests/run_private.sh): the fixed ports,
// /tmp/RYNLog.txt and the home directory are private to it, and the only
// interface is the loopback.
#include "RYNService.h"
#include "tests/tools/bitmap_maker.h"
#include "tests/tools/child_process.h"
#include "e2e_app.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ryn::test::connected;
using ryn::test::eventually;
using ryn::test::rynLog;
using simtest::ChildProcess;

std::mutex g_drawnMu;
std::string g_drawn;

// The application's signature pad: a diagonal stroke of the asked size.
int drawSignature(unsigned short width, unsigned short height, unsigned int, unsigned char *buffer,
                  unsigned int *length) {
    const std::string bitmap =
        ryn::test::monochromeBitmap(width, height, [&](int x, int y) { return y == (x * height) / width; });
    if (bitmap.size() > *length) return 1;
    std::memcpy(buffer, bitmap.data(), bitmap.size());
    *length = unsigned(bitmap.size());
    std::lock_guard<std::mutex> l(g_drawnMu);
    g_drawn = bitmap;
    return 0;
}

enum class Link { Ip, Serial };

class HostRequests : public ::testing::TestWithParam<Link> {
protected:
    void SetUp() override {
        if (GetParam() == Link::Serial && std::string(RYN_SPMSIM).empty()) {
            GTEST_SKIP() << "the serial simulator was not built (no lwIP source)";
        }
        setenv("RYN_HOME", home_.path().c_str(), 1);
        registerSignCapCallback(drawSignature);
        std::vector<std::string> args;
        if (GetParam() == Link::Ip) {
            ryn::test::writeFile(home_.file(".CalvorinKestova/KestovaLinux.txt"),
                                 "Type=3;AddrIP=127.0.0.1;Name=LANE 1;UseSsl=0");
            args = {RYN_SPMSIM_IP, "--host", "127.0.0.1", "--retry-max", "500", "--echo-interval", "0"};
        } else {
            ryn::test::writeFile(home_.file(".CalvorinKestova/KestovaLinux.txt"),
                                 "Name=" + home_.file("terminal") + ";Type=0");
            args = {RYN_SPMSIM, "--link", home_.file("terminal"), "--terminal", "--echo-interval", "0"};
        }
        args.insert(args.end(), {"--signature-out", signatureFile()});
        sim_ = std::make_unique<ChildProcess>(args);
        ASSERT_TRUE(sim_->started());
        if (GetParam() == Link::Serial) {
            ASSERT_GE(sim_->waitLine("READY ", true), 0) << sim_->errText();
        }
        ASSERT_EQ(startRynService(), 1);
        ASSERT_TRUE(eventually(connected)) << sim_->errText() << "\nlog:\n" << rynLog();
        // The terminal serves its requests once its session is up.
        ASSERT_TRUE(eventually([&] { return ask("power").rfind("POWER ac=", 0) == 0; }, 60s)) << sim_->errText();
    }
    void TearDown() override {
        stopRynService();
        if (sim_) {
            EXPECT_EQ(sim_->quit(), 0) << sim_->errText();
            sim_.reset();
        }
        registerSignCapCallback(nullptr);
        unsetenv("RYN_HOME");
    }
    std::string signatureFile() const { return home_.file("signature.bmp"); }

    // Sends "ask <words>" and returns the event it produced.
    std::string ask(const std::string &words) {
        const size_t from = sim_->lineCount();
        sim_->write("ask " + words + "\n");
        const std::string kind = words.substr(0, words.find(' '));
        std::string event = kind == "raw" ? "RAW" : kind == "message-hex" ? "MESSAGE" : kind;
        for (char &c : event) c = char(std::toupper(static_cast<unsigned char>(c)));
        const int at = sim_->waitLine(event + " ", true, from, 30000);
        return at < 0 ? "(no event)" : sim_->lines()[size_t(at)];
    }

    ryn::test::TempDir home_;
    std::unique_ptr<ChildProcess> sim_;
};

TEST_P(HostRequests, EachRequestAnsweredMalformedOnesDropped) {
    const std::string off = "off/00:00:00:00:00:00";
    struct Case {
        std::string words;
        std::string event;  // exact; a trailing '*' matches any rest
    } cases[] = {
        {"power", "POWER ac=0 flag=0 percent=0 voltage=0 current=0 temperature=0 status=0"},
        {"pda-info", "PDA-INFO serial=\"\""},
        {"addon-info", "ADDON-INFO type=5 version=99.99.00"},
        // Only the loopback here: every peripheral off.
        {"com-state", "COM-STATE WLAN=" + off + " LAN=" + off + " BT=" + off + " GPRS=" + off},
        {"set-channel 0", "SET-CHANNEL status=1"},
        {"set-channel 1", "SET-CHANNEL status=1"},
        {"host-by-name localhost", "HOST-BY-NAME localhost 127.0.0.1"},
        {"host-by-name nowhere.invalid", "HOST-BY-NAME nowhere.invalid -"},
        {"domain-name 127.0.0.1", "DOMAIN-NAME 127.0.0.1 localhost"},
        {"domain-name 127.000.000.001.0000", "DOMAIN-NAME 127.000.000.001.0000 -"},
        {"message hello from the terminal", "MESSAGE accepted"},
        {"signature 481x80", "SIGNATURE refused"},
        {"signature 200x80 30 noimage", "SIGNATURE empty"},
        {"signature 200x80 30", "SIGNATURE captured 200x80 2302 bytes 200 ink saved " + signatureFile()},
        // Malformed: each is dropped without an answer, and the connection
        // serves the request after it.
        {"raw 0e0000000100" "00010000810c00016000000000ff", "RAW sent 20 bytes"},  // protocol field 0x0001
        {"raw 000000000001", "RAW sent 6 bytes"},                                   // empty payload
        {"raw 0300000000010001ff", "RAW sent 9 bytes"},                             // payload not a tree
        {"raw 0e0000000001" "0001000081ffff026000000000ff", "RAW sent 20 bytes"},  // tag not served
        {"power", "POWER ac=0 flag=0 percent=0 voltage=0 current=0 temperature=0 status=0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words);
        EXPECT_EQ(ask(c.words), c.event) << sim_->errText();
    }
    // Nothing was answered that the terminal did not wait for.
    EXPECT_EQ(sim_->errText().find("unexpected message"), std::string::npos) << sim_->errText();
    EXPECT_NE(rynLog().find("TAG 0x6002FFFF"), std::string::npos);

    {
        std::lock_guard<std::mutex> l(g_drawnMu);
        EXPECT_EQ(ryn::test::readFile(signatureFile()), g_drawn);
    }
    unsigned char buffer[64];
    unsigned int length = 0;
    ASSERT_EQ(receiveMessage(buffer, 5, &length), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), length), "hello");
    ASSERT_EQ(receiveMessage(buffer, sizeof buffer, &length), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), length), " from the terminal");
    ASSERT_EQ(receiveMessage(buffer, sizeof buffer, &length), 1);
    EXPECT_EQ(length, 0u);
}

// The application's signature pad is slow: a stop meanwhile returns
// without waiting for it, and the pad may still draw into its buffer.
std::mutex g_padMu;
std::condition_variable g_padCv;
bool g_padInside = false, g_padRelease = false, g_padDone = false;

int slowSignature(unsigned short width, unsigned short height, unsigned int timeoutMs, unsigned char *buffer,
                  unsigned int *length) {
    std::unique_lock<std::mutex> l(g_padMu);
    g_padInside = true;
    g_padCv.notify_all();
    g_padCv.wait_for(l, 60s, [] { return g_padRelease; });
    l.unlock();
    const int rc = drawSignature(width, height, timeoutMs, buffer, length);
    l.lock();
    g_padDone = true;
    g_padCv.notify_all();
    return rc;
}

TEST_P(HostRequests, StopWhileTheSignatureCallbackRuns) {
    {
        std::lock_guard<std::mutex> l(g_padMu);
        g_padInside = g_padRelease = g_padDone = false;
    }
    registerSignCapCallback(slowSignature);
    sim_->write("ask signature 200x80 30\n");
    {
        std::unique_lock<std::mutex> l(g_padMu);
        ASSERT_TRUE(g_padCv.wait_for(l, 30s, [] { return g_padInside; }));
    }
    EXPECT_EQ(stopRynService(), 1);
    {
        std::unique_lock<std::mutex> l(g_padMu);
        EXPECT_FALSE(g_padDone) << "the stop waited for the application's callback";
        g_padRelease = true;
        g_padCv.notify_all();
        EXPECT_TRUE(g_padCv.wait_for(l, 30s, [] { return g_padDone; }));
    }
    // Served again after a restart.
    ASSERT_EQ(startRynService(), 1);
    ASSERT_TRUE(eventually(connected)) << sim_->errText() << "\nlog:\n" << rynLog();
    EXPECT_TRUE(eventually([&] { return ask("power").rfind("POWER ac=", 0) == 0; }, 60s)) << sim_->errText();
}

INSTANTIATE_TEST_SUITE_P(Links, HostRequests, ::testing::Values(Link::Ip, Link::Serial),
                         [](const auto &info) { return info.param == Link::Ip ? std::string("Ip") : std::string("Serial"); });

}  // namespace

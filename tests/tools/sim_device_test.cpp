// The simulated terminal's devices driven with byte arrays and explicit
// time through the terminal logic: what a host that is not the library
// could send (values out of range, impossible dates), what they keep across
// sessions, the faults tests ask for, and the control commands.
#include "tools/terminal/device.h"
#include "tools/terminal/protocol.h"
#include "tools/terminal/terminal.h"

#include "services/wire.h"

#include <gtest/gtest.h>

#include <map>

namespace simterm {
namespace {

// Terminal output sink for the fixture; each connection has its own assembler, so bytes sent on
// one never join a message from the other, and whole messages are stored per connection.
struct Recorder : Terminal::Output {
    std::vector<std::string> channel, services, events;
    std::string failure;
    EnvelopeAssembler channelAsm{1u << 20}, servicesAsm{1u << 20};
    void send(Conn conn, const std::string &bytes) override {
        auto &a = conn == Conn::Channel ? channelAsm : servicesAsm;
        a.push(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
        std::string m;
        while (a.next(m) == EnvelopeAssembler::Status::Message)
            (conn == Conn::Channel ? channel : services).push_back(m);
        // Bytes left over after the whole messages are drained are logged on the channel list as
        // "partial N". The drop fault test finds half an answer through this entry.
        if (conn == Conn::Channel && a.pending()) channel.push_back("partial " + std::to_string(a.pending()));
    }
    void event(const std::string &line) override { events.push_back(line); }
    void note(const std::string &) override {}
    // Only the last reason is kept; tests compare it with "" to check that no failure has been
    // reported.
    void fail(const std::string &reason) override { failure = reason; }
};

// Four-byte string filled by wire::storeLe32, the form these tests send for numeric children such
// as the TMS port or the printer argument.
std::string le32(uint32_t v) {
    std::string s(4, '\0');
    ryn::wire::storeLe32(reinterpret_cast<unsigned char *>(s.data()), v);
    return s;
}

// Root and children of an answer.
std::pair<uint32_t, std::multimap<uint32_t, std::string>> read(const std::string &message) {
    // The decode result is ignored, so a message that fails to decode yields whatever the tree
    // holds.
    Tree t;
    decodeMessage(message, t);
    std::multimap<uint32_t, std::string> children;
    // Only direct children are walked. A multimap keeps repeated tags, which lets the caller count
    // them. Data is copied by length, so embedded NULs survive.
    for (sTLV_TREE_NODE *c = TlvTree_GetFirstChild(t.get()); c; c = TlvTree_GetNext(c))
        children.emplace(TlvTree_GetTag(c), std::string(static_cast<const char *>(TlvTree_GetData(c)),
                                                          TlvTree_GetLength(c)));
    return {t.tag(), children};
}

// The Device is a member that lives for the whole test, while start() can build a new Terminal on
// it. That is how state kept by the device is tested across sessions.
class DeviceTest : public ::testing::Test {
protected:
    DeviceTest() { start(); }
    void start() {
        Terminal::Config c;
        c.receipt = false;
        c.echoIntervalMs = 0;
        c.device = &device;
        // A fresh Recorder, with empty lists and assemblers, is made before the new terminal, so a
        // restarted session's output starts empty.
        out = Recorder();
        terminal = std::make_unique<Terminal>(c, out);
        // The terminal is connected at once, so requests from ask() reach the device without a
        // separate step.
        terminal->connected(now);
    }
    // Sends a request; its answer's root and children (root 0: none came).
    std::pair<uint32_t, std::multimap<uint32_t, std::string>> ask(
        uint32_t root, const std::vector<std::pair<uint32_t, std::string>> &children) {
        // An answer is detected by the channel list growing; a request that gets no answer leaves
        // it unchanged and returns root 0.
        const size_t before = out.channel.size();
        const std::string m = encodeMessage(root, children);
        terminal->received(Conn::Channel, reinterpret_cast<const unsigned char *>(m.data()), m.size(), now);
        if (out.channel.size() == before) return {0, {}};
        return read(out.channel.back());
    }
    std::string command(const std::string &line) {
        std::string error;
        auto done = device.command(line, now, &error);
        // Device replies come back unchanged; failures get an "error: " prefix, which is the form
        // the CommandsAndScans table expects.
        return done ? *done : "error: " + error;
    }

    static Device::Config config() {
        Device::Config c;
        // A fixed wall clock keeps time-dependent answers independent of the machine's clock.
        c.wallClock = [] { return std::time_t(1765411200); };
        // CommandsAndScans relies on this delay: a started scan is due 100 ms after the request.
        c.scanDelayMs = 100;
        return c;
    }
    // Members are built in declaration order and destroyed in reverse, so the terminal goes before
    // the recorder and the device it was given.
    Device device{config()};
    Recorder out;
    std::unique_ptr<Terminal> terminal;
    // Tests advance time only by changing this value and passing it in.
    uint64_t now = 1000;
};

TEST_F(DeviceTest, WhatTheTerminalKeepsOutlivesTheSession) {
    // The printer is opened before the logo is stored.
    ask(device::kPrinterOpen, {{0x40002400, le32(0)}});
    EXPECT_EQ(ask(device::kStoreLogo, {{0x40002600, "L1"}, {0x40002601, std::string(8, '\0')}, {0x40002602, "xy"}})
                  .second.find(0x40002610)->second,
              std::string(1, '\0'));
    // A new Terminal is built on the same Device; only what the device keeps can explain the next
    // answer.
    terminal->disconnected();
    start();
    EXPECT_EQ(ask(device::kPrintLogo, {{0x40002700, "L1"}}).second.find(0x40002710)->second, std::string(1, '\0'));
    // "L2" was never stored, so status 3 comes back instead of 0.
    EXPECT_EQ(ask(device::kPrintLogo, {{0x40002700, "L2"}}).second.find(0x40002710)->second, std::string(1, '\3'));
}

TEST_F(DeviceTest, RequestsOutOfRangeAreRefused) {
    struct Case {
        const char *what;
        uint32_t root;
        std::vector<std::pair<uint32_t, std::string>> children;
        uint32_t statusTag;
        uint8_t status;
    } cases[] = {
        {"TMS port above 65535", device::kTmsWrite, {{0x40003121, le32(65536)}}, 0x61010032, 1},
        {"TMS identifier of 11", device::kTmsWrite, {{0x40003122, "ABCDEFGHIJK"}}, 0x61010032, 1},
        {"TMS address not 4 bytes", device::kTmsWrite, {{0x40003120, "abc"}}, 0x61010032, 1},
        {"31 February", device::kSetTime,
         {{0x40002050, "10"}, {0x40002051, "00"}, {0x40002052, "00"}, {0x40002053, "31"}, {0x40002054, "02"},
          {0x40002055, "30"}},
         0x40002060, 1},
        {"hour 24", device::kSetTime,
         {{0x40002050, "24"}, {0x40002051, "00"}, {0x40002052, "00"}, {0x40002053, "01"}, {0x40002054, "02"},
          {0x40002055, "30"}},
         0x40002060, 1},
        {"a time without its year", device::kSetTime,
         {{0x40002050, "10"}, {0x40002051, "00"}, {0x40002052, "00"}, {0x40002053, "01"}, {0x40002054, "02"}},
         0x40002060, 1},
        {"unknown font", device::kSetFont, {{0x40003600, "/SYSTEM/ISO4.SGN"}}, 0x40003610, 4},
        {"logo without data", device::kStoreLogo, {{0x40002600, "L"}, {0x40002601, std::string(8, '\0')}},
         0x40002610, 5},
        {"scan with the reader closed", device::kBarcodeWrite, {{device::kSettingScan, "\1"}}, 0x6101002D, 2},
        {"unknown reader setting", device::kBarcodeWrite, {{0x40003200, "\1"}}, 0x6101002D, 1},
        {"key outside the set", device::kInput, {{0x40002240, "1a"}}, 0x40002241, 1},
        {"shortcut not a number", device::kShortcut, {{0x40002231, "x"}}, 0x40002230, 1},
    };
    // Each refusal must still be a proper answer: the answer root, exactly one status child, and
    // that one status byte.
    for (const Case &c : cases) {
        const auto [root, children] = ask(c.root, c.children);
        EXPECT_EQ(root, answerTag(c.root)) << c.what;
        ASSERT_EQ(children.count(c.statusTag), 1u) << c.what;
        EXPECT_EQ(children.find(c.statusTag)->second, std::string(1, char(c.status))) << c.what;
    }
    // None of the refused set-time requests moved the device clock.
    EXPECT_EQ(device.clockOffset(), 0);
}

TEST_F(DeviceTest, FaultsHappenOnceAndOnlyToTheirRequest) {
    EXPECT_EQ(command("fault 0x60010025 status 9"), "FAULT set 0x60010025 status");
    // The fault applies only to its tag, so this other request is answered normally.
    EXPECT_EQ(ask(device::kGetInfo, {}).first, answerTag(device::kGetInfo));  // another request: untouched
    // The first barcode-open answer carries the injected status 9; the next one is back to 0, so a
    // fault fires once.
    EXPECT_EQ(ask(device::kBarcodeOpen, {}).second.find(0x40002910)->second, std::string(1, '\x09'));
    EXPECT_EQ(ask(device::kBarcodeOpen, {}).second.find(0x40002910)->second, std::string(1, '\0'));

    command("fault any silent");
    // A silent fault sends nothing, so ask() returns root 0.
    EXPECT_EQ(ask(device::kBattery, {}).first, 0u);
    command("fault 0x60010009 wrong-root");
    // The answer arrives with a root one above the expected answer tag.
    EXPECT_EQ(ask(device::kBattery, {}).first, answerTag(device::kBattery) + 1);
    command("fault 0x60010009 drop");
    const size_t before = out.channel.size();
    ask(device::kBattery, {});
    ASSERT_EQ(out.channel.size(), before + 1);
    // rfind with position 0 checks for a prefix: only part of the answer went out.
    EXPECT_EQ(out.channel.back().rfind("partial ", 0), 0u);  // half an answer
    // Dropping does not fail at once; the failure appears only after time passes and the terminal
    // ticks.
    EXPECT_EQ(out.failure, "");
    now += 100;
    terminal->tick(now);
    EXPECT_EQ(out.failure, "the terminal dropped the connection");
    EXPECT_FALSE(terminal->isConnected());
}

TEST_F(DeviceTest, CommandsAndScans) {
    struct Case {
        const char *line;
        const char *reply;
    } cases[] = {
        {"scan", "error: scan needs a code: scan CODE [SYMBOLOGY]"},
        {"fault 0x60010000 silent", "error: fault needs a device request tag (0x6001....) or any"},
        {"fault 0x6001zz silent", "error: fault needs a device request tag (0x6001....) or any"},
        {"fault any status 256", "error: fault TAG status N needs N from 0 to 255"},
        {"fault any explode", "error: fault kinds: status N, silent, wrong-root, drop"},
        {"fault clear", "FAULT cleared"},
        {"dance", "error: not a device command"},
        {"scan 123 B3", "SCAN queued 123"},
    };
    for (const Case &c : cases) EXPECT_EQ(command(c.line), c.reply) << c.line;
    // The queued scan goes out at the next tick; a started one after its delay.
    terminal->tick(now);
    ASSERT_EQ(out.services.size(), 1u);
    EXPECT_EQ(read(out.services[0]).second,
              (std::multimap<uint32_t, std::string>{{device::kEventCode, "123"}, {device::kEventSymbology, "B3"}}));
    // The temporary from encodeMessage lives until the end of the whole call, so its data pointer
    // stays valid; the second encoding only supplies the size.
    terminal->received(Conn::Services,
                       reinterpret_cast<const unsigned char *>(
                           encodeMessage(device::kBarcodeEventAnswer, {{device::kEventStatus, std::string(1, '\0')}})
                               .data()),
                       encodeMessage(device::kBarcodeEventAnswer, {{device::kEventStatus, std::string(1, '\0')}}).size(),
                       now);
    EXPECT_EQ(out.events.back(), "BARCODE delivered");
    // Opening the reader and then writing the scan setting starts a scan, which sets the next
    // deadline to now plus scanDelayMs.
    ask(device::kBarcodeOpen, {});
    ask(device::kBarcodeWrite, {{device::kSettingScan, "\1"}});
    EXPECT_EQ(terminal->nextDeadline(), now + 100);
    // One millisecond early nothing is sent; at the deadline the second event goes out.
    terminal->tick(now + 99);
    EXPECT_EQ(out.services.size(), 1u);
    terminal->tick(now + 100);
    ASSERT_EQ(out.services.size(), 2u);
    EXPECT_EQ(read(out.services[1]).second.find(device::kEventCode)->second, "4006381333931");
    // At most 64 events wait.
    for (int i = 0; i < 100; ++i) device.queueScan("x", "");
    // UINT64_MAX makes every queued event due, so the count shows the cap: 100 scans queued,
    // kMaxQueuedEvents kept.
    EXPECT_EQ(device.dueEvents(UINT64_MAX).size(), Device::kMaxQueuedEvents);
}

}  // namespace
}  // namespace simterm

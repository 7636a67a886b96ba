// The terminal operations end to end: the whole service (started with
// startRynService from an activation file) against the terminal simulators
// as separate processes, over IP (spmsim-ip on loopback) and over the
// serial link (spmsim --terminal: PPP on a pseudo-terminal, lwIP's TCP).
//
// One table per family of operations. Every operation must succeed and
// leave its trace in the simulator; then the simulator is told to
// misbehave once per request (its "fault" command): a status other than 0
// (passed through to the caller unchanged), no answer (the operation's
// time-out, shortened for that call), an answer under another root, and the
// connection dropped half-way through the answer (the operation fails, the
// connection comes back, the same operation succeeds again).
//
// The process moves into a network namespace of its own before any thread
// exists (fixed ports 5186/5188); the log and the activation file are
// private. Skipped without root.
#include "bridge/bridge_peer.h"
#include "link/link_peer.h"
#include "tools/child_process.h"

#include "RYNService.h"
#include "service/manager.h"
#include "services/operation.h"
#include "services/power.h"
#include "terminal/terminal_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace ryn::test;

const bool g_privateNetwork = bridgetest::enterPrivateNetwork();

// The operations' time-out in the no-answer cases (only there: every other
// call keeps its own, so a slow machine never turns an answer into a
// time-out).
constexpr uint32_t kTimeoutLimitMs = 1000;

enum class Link { Ip, Serial };

std::string hexTag(uint32_t tag) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", tag);
    return buf;
}

// What an exported call gave: its result and the status it wrote (-1 when
// it has none, -2 when it is not looked at).
struct Outcome {
    int result;
    int status;
    bool operator==(const Outcome &o) const { return result == o.result && (status == -2 || o.status == -2 || status == o.status); }
};
std::ostream &operator<<(std::ostream &os, const Outcome &o) {
    return os << "{result " << o.result << ", status " << o.status << "}";
}

struct Case {
    const char *name;
    uint32_t tag;                      // root tag of its request
    std::function<Outcome()> call;
    Outcome ok;                        // when the terminal does it
    std::optional<Outcome> onStatus7;  // when it reports status 7 (nullopt: its answer has no status)
    const char *event = nullptr;       // the simulator's event line (prefix) on success
    Outcome failed{0, -2};             // no answer, wrong root, dropped
};

// Records what the barcode callbacks receive (on the service thread).
struct BarcodeRecorder {
    static std::mutex mu;
    static std::vector<std::string> seen;
    static void code(const char *c, unsigned n) { add("code " + std::string(c, n)); }
    static void ext(const char *c, unsigned n, const char *s, unsigned sn) {
        add("ext " + std::string(c, n) + " " + std::string(s, sn));
    }
    static void closed() { add("closed"); }
    static void add(const std::string &s) {
        std::lock_guard<std::mutex> l(mu);
        seen.push_back(s);
    }
    static std::vector<std::string> take() {
        std::lock_guard<std::mutex> l(mu);
        std::vector<std::string> out;
        out.swap(seen);
        return out;
    }
};
std::mutex BarcodeRecorder::mu;
std::vector<std::string> BarcodeRecorder::seen;

bool connected() {
    char status = 0;
    return serverStatus(&status) == 1 && status == 1;
}

class TerminalOps : public ::testing::TestWithParam<Link> {
protected:
    void SetUp() override {
        const std::string exe = GetParam() == Link::Ip ? RYN_SPMSIM_IP : RYN_SPMSIM_PATH;
        if (exe.empty() || access(exe.c_str(), X_OK) != 0) GTEST_SKIP() << "simulator not built";
        if (!g_privateNetwork) GTEST_SKIP() << "needs a private network namespace (root) for the fixed ports";
        log_ = std::make_unique<PrivateLog>();
        setenv("RYN_HOME", home_.path().c_str(), 1);
        const std::string link = home_.file("terminal");
        writeFile(home_.file(".CalvorinKestova/KestovaLinux.txt"),
                  GetParam() == Link::Ip ? "Type=3;AddrIP=127.0.0.1;Name=LANE 1;UseSsl=0" : "Name=" + link + ";Type=0");
        RynCallbacks cb{};
        cb.barcodeEvent = BarcodeRecorder::code;
        cb.barcodeEventExt = BarcodeRecorder::ext;
        cb.barcodeClosed = BarcodeRecorder::closed;
        registerCallback(cb);
        BarcodeRecorder::take();
        ryn::createManager();
        std::vector<std::string> args{exe, "--echo-interval", "0", "--scan-delay", "50"};
        if (GetParam() == Link::Ip) {
            args.insert(args.end(), {"--host", "127.0.0.1", "--retry-max", "500"});
        } else {
            args.insert(args.end(), {"--link", link, "--terminal"});
        }
        sim_ = std::make_unique<simtest::ChildProcess>(args);
        ASSERT_TRUE(sim_->started());
        if (GetParam() == Link::Serial) {
            ASSERT_GE(sim_->waitLine("READY ", true), 0) << sim_->errText();
        }
        ASSERT_EQ(startRynService(), 1);
        ASSERT_TRUE(waitUntil([&] { return settled(); }, 60)) << sim_->errText() << log_->text();
    }
    void TearDown() override {
        ryn::services::setOperationTimeoutLimitForTesting(0);
        if (!sim_) return;
        stopRynService();
        ryn::destroyManager();
        sim_->write("quit\n");
        EXPECT_EQ(sim_->waitExit(10000), 0) << sim_->errText();
        sim_.reset();
        registerCallback(RynCallbacks{});
        unsetenv("RYN_HOME");
        log_.reset();
    }

    // Index of the simulator's next line starting with prefix (from `from`
    // on), or -1.
    int waitEvent(const std::string &prefix, size_t from, int ms = 20000) {
        return sim_->waitLine(prefix, true, from, ms);
    }
    void fault(uint32_t tag, const std::string &kind) {
        const size_t from = sim_->lineCount();
        sim_->write("fault " + hexTag(tag) + " " + kind + "\n");
        ASSERT_GE(waitEvent("FAULT set " + hexTag(tag) + " " + kind.substr(0, kind.find(' ')), from), 0)
            << sim_->errText();
    }
    // The host has taken every connection the terminal opened (an IP
    // terminal that retries leaves a channel behind that the host drops only
    // when it accepts the next one), and reports the terminal connected.
    bool settled() {
        size_t channels = 0, services = 0;
        for (const std::string &l : sim_->lines()) {
            channels += l == "CONNECTED channel";
            services += l == "CONNECTED services";
        }
        return services > 0 && log_->count("ServicesServer: connected") >= services &&
               (GetParam() == Link::Serial || log_->count("IpComServer: connected") >= channels) && connected();
    }
    // After a drop: the terminal is back and served.
    void reconnected(size_t fromLine) {
        ASSERT_GE(waitEvent("DISCONNECTED", fromLine, 30000), 0) << sim_->errText();
        ASSERT_GE(waitEvent("CONNECTED services", fromLine, 30000), 0) << sim_->errText();
        ASSERT_TRUE(waitUntil([&] { return settled(); }, 60)) << log_->text();
    }
    // The library's last lines, for failures.
    std::string logTail() {
        const std::string t = log_->text();
        return t.substr(t.size() > 6000 ? t.size() - 6000 : 0);
    }

    // Every case succeeds, then each fault kind on the family's cases.
    void runFamily(const std::vector<Case> &cases) {
        for (const Case &c : cases) {
            const size_t from = sim_->lineCount();
            EXPECT_EQ(c.call(), c.ok) << c.name << "\n" << logTail();
            if (c.event) {
                EXPECT_GE(waitEvent(c.event, from), 0) << c.name << " left no " << c.event;
            }
        }
        for (const Case &c : cases) {
            if (!c.onStatus7) continue;
            fault(c.tag, "status 7");
            EXPECT_EQ(c.call(), *c.onStatus7) << c.name << " with status 7";
        }
        // The other faults on different members of the family.
        const char *kinds[] = {"silent", "wrong-root", "drop"};
        for (size_t k = 0; k < 3; ++k) {
            const Case &c = cases[(k + 1) % cases.size()];
            const size_t before = sim_->lineCount();
            fault(c.tag, kinds[k]);
            const bool silent = std::string(kinds[k]) == "silent";
            if (silent) ryn::services::setOperationTimeoutLimitForTesting(kTimeoutLimitMs);
            EXPECT_EQ(c.call(), c.failed) << c.name << " " << kinds[k];
            ryn::services::setOperationTimeoutLimitForTesting(0);
            if (std::string(kinds[k]) == "drop") reconnected(before);
            EXPECT_EQ(c.call(), c.ok) << c.name << " again after " << kinds[k];
        }
    }

    ryn::test::TempDir home_;
    std::unique_ptr<PrivateLog> log_;
    std::unique_ptr<simtest::ChildProcess> sim_;
};

// A call that writes a status byte.
template <typename F>
std::function<Outcome()> withStatus(F f) {
    return [f] {
        unsigned char status = 0xEE;
        const int r = f(&status);
        return Outcome{r, r ? int(status) : -2};
    };
}

TEST_P(TerminalOps, Printer) {
    static const unsigned char logo[] = {0x00, 0xFF, 0x81, 0x81, 0xFF, 0x00, 0x7E, 0x42};
    std::vector<Case> cases = {
        {"openPrinter", 0x60010020, withStatus(openPrinter), {1, 0}, Outcome{1, 7}, "PRINTER open"},
        {"setPrinterFont", 0x60010027, withStatus([](unsigned char *s) { return setPrinterFont(15, s); }), {1, 0},
         Outcome{1, 7}, "PRINTER font /SYSTEM/ISO15.SGN"},
        {"getPrinterStatus", 0x60010024, withStatus(getPrinterStatus), {1, 0}, Outcome{1, 7}},
        {"printText", 0x60020001, withStatus([](unsigned char *s) { return printText("HELLO FROM THE HOST", s); }),
         {1, 0}, Outcome{1, 7}, "PRINT text HELLO FROM THE HOST"},
        {"storeLogo", 0x60010022,
         withStatus([](unsigned char *s) { return storeLogo("SHOP", 3, logo, sizeof logo, s); }), {1, 0},
         Outcome{1, 7}, "LOGO stored SHOP 8"},
        {"printLogo", 0x60010023, withStatus([](unsigned char *s) { return printLogo("SHOP", s); }), {1, 0},
         Outcome{1, 7}, "PRINT logo SHOP"},
        {"printBitmap", 0x6001000A, withStatus([](unsigned char *s) { return printBitmap(logo, sizeof logo, s); }),
         {1, 0}, Outcome{1, 7}, "PRINT bitmap 8"},
    };
    // Closed first: the family leaves the printer open for the faults.
    cases.insert(cases.begin(),
                 {"closePrinter", 0x60010021, withStatus(closePrinter), {1, 0}, Outcome{1, 7}, "PRINTER closed"});
    runFamily(cases);

    // The terminal's own refusals come back as they are.
    unsigned char status = 0;
    ASSERT_EQ(closePrinter(&status), 1);
    EXPECT_EQ(printText("NOT OPEN", &status), 1);
    EXPECT_EQ(status, 2);
    ASSERT_EQ(openPrinter(&status), 1);
    EXPECT_EQ(printLogo("NO SUCH LOGO", &status), 1);
    EXPECT_EQ(status, 3);
    // The longest text that fits its 600-byte request, and one more byte.
    const size_t from = sim_->lineCount();
    EXPECT_EQ(printText(std::string(568, 'x').c_str(), &status), 1);
    EXPECT_EQ(status, 0);
    EXPECT_GE(waitEvent("PRINT text xxxx", from), 0);
    status = 0xEE;
    EXPECT_EQ(printText(std::string(569, 'y').c_str(), &status), 0);
    EXPECT_EQ(status, 0xEE);
    EXPECT_NE(log_->text().find("PrintText: the request does not fit its 600-byte buffer"), std::string::npos);
}

TEST_P(TerminalOps, BarcodeReader) {
    static const int symbologies[] = {1, 2, 13};
    static const unsigned char version[] = {3, 4};
    std::vector<Case> cases = {
        {"openBarcode", 0x60010025, withStatus(openBarcode), {1, 0}, Outcome{1, 7}, "BARCODE open 60000"},
        {"bcrSetReaderMode", 0x6001002A, withStatus([](unsigned char *s) { return bcrSetReaderMode(1, s); }),
         {1, 0}, Outcome{1, 7}, "BARCODE setting 0x40003100 1"},
        {"bcrSetImagerMode", 0x6001002A, withStatus([](unsigned char *s) { return bcrSetImagerMode(2, s); }),
         {1, 0}, Outcome{1, 7}, "BARCODE setting 0x40003101 1"},
        {"bcrEnableTrigger", 0x6001002A, withStatus([](unsigned char *s) { return bcrEnableTrigger(1, s); }),
         {1, 0}, Outcome{1, 7}, "BARCODE setting 0x40003102 1"},
        {"bcrSetGoodScanBeep", 0x6001002A, withStatus([](unsigned char *s) { return bcrSetGoodScanBeep(1, s); }),
         {1, 0}, Outcome{1, 7}, "BARCODE setting 0x40003103 1"},
        {"bcrSetIlluminationLevel", 0x6001002A,
         withStatus([](unsigned char *s) { return bcrSetIlluminationLevel(255, s); }), {1, 0}, Outcome{1, 7},
         "BARCODE setting 0x40003104 1"},
        {"bcrSetLightingGoal", 0x6001002A, withStatus([](unsigned char *s) { return bcrSetLightingGoal(9, s); }),
         {1, 0}, Outcome{1, 7}, "BARCODE setting 0x40003105 1"},
        {"bcrSetLightingMode", 0x6001002A, withStatus([](unsigned char *s) { return bcrSetLightingMode(0, s); }),
         {1, 0}, Outcome{1, 7}, "BARCODE setting 0x40003106 1"},
        {"bcrSetIlluminationMode", 0x6001002A,
         withStatus([](unsigned char *s) { return bcrSetIlluminationMode(2, s); }), {1, 0}, Outcome{1, 7},
         "BARCODE setting 0x4000310B 1"},
        {"bcrSoftReset", 0x6001002A, withStatus(bcrSoftReset), {1, 0}, Outcome{1, 7}, "BARCODE setting 0x4000310C 0"},
        {"bcrSetNonVolatileMode", 0x6001002A, withStatus([](unsigned char *s) { return bcrSetNonVolatileMode(1, s); }),
         {1, 0}, Outcome{1, 7}, "BARCODE setting 0x4000310F 0"},
        {"bcrEnableSymbologies", 0x6001002A,
         withStatus([](unsigned char *s) { return bcrEnableSymbologies(symbologies, 3, s); }), {1, 0},
         Outcome{1, 7}, "BARCODE symbologies 3"},
        {"bcrDisableSymbologies", 0x6001002A,
         withStatus([](unsigned char *s) { return bcrDisableSymbologies(symbologies + 1, 1, s); }), {1, 0},
         Outcome{1, 7}, "BARCODE symbologies 2"},
        {"bcrSetBeep", 0x6001002A, withStatus([](unsigned char *s) { return bcrSetBeep(2700, 120, s); }), {1, 0},
         Outcome{1, 7}, "BARCODE beep duration 120 frequency 2700"},
        {"bcrSetSettingsVersion", 0x6001002A,
         withStatus([](unsigned char *s) { return bcrSetSettingsVersion(version, 2, s); }), {1, 0}, Outcome{1, 7},
         "BARCODE setting 0x40003111 2"},
        {"bcrGetSettingsVersion", 0x6001002B,
         [] {
             unsigned short v = 0;
             const int r = bcrGetSettingsVersion(&v, 2);
             // The two bytes come back as they were written.
             return Outcome{r, r && std::memcmp(&v, version, 2) == 0 ? 0 : 99};
         },
         {1, 0}, std::nullopt, "BARCODE read 0x40003111"},
        {"bcrGetFirmwareVersion", 0x6001002B,
         [] {
             char text[32];
             const int r = bcrGetFirmwareVersion(text, sizeof text);
             return Outcome{r, r && std::string(text) == "SIMBCR 2.1.0" ? 0 : 99};
         },
         {1, 0}, std::nullopt, "BARCODE read 0x4000310D"},
        {"closeBarcode", 0x60010026, withStatus(closeBarcode), {1, 0}, Outcome{1, 7}, "BARCODE closed"},
    };
    runFamily(cases);
}

// Scans reach the application: a scan the host starts (code and symbology:
// both callbacks), a plain scan, and the reader closing itself.
TEST_P(TerminalOps, ScansReachTheCallbacks) {
    unsigned char status = 0xEE;
    ASSERT_EQ(openBarcode(&status), 1);
    ASSERT_EQ(status, 0);
    size_t from = sim_->lineCount();
    ASSERT_EQ(bcrStartScan(&status), 1);
    EXPECT_EQ(status, 0);
    EXPECT_GE(waitEvent("BARCODE delivered", from), 0) << sim_->errText();
    EXPECT_EQ(BarcodeRecorder::take(),
              (std::vector<std::string>{"code 4006381333931", "ext 4006381333931 F"}));
    EXPECT_EQ(bcrCodeUDSIToSymbology("F"), 1);

    from = sim_->lineCount();
    sim_->write("scan 9781234567897\n");
    EXPECT_GE(waitEvent("BARCODE delivered", from), 0) << sim_->errText();
    from = sim_->lineCount();
    sim_->write("scan-closed\n");
    EXPECT_GE(waitEvent("BARCODE delivered", from), 0) << sim_->errText();
    EXPECT_EQ(BarcodeRecorder::take(), (std::vector<std::string>{"code 9781234567897", "closed"}));

    // Without callbacks the terminal learns the code was not delivered.
    registerCallback(RynCallbacks{});
    from = sim_->lineCount();
    sim_->write("scan 123 B3\n");
    EXPECT_GE(waitEvent("BARCODE not-delivered", from), 0) << sim_->errText();
    // A reader the terminal has not opened does not scan.
    ASSERT_EQ(closeBarcode(&status), 1);
    EXPECT_EQ(bcrStartScan(&status), 1);
    EXPECT_EQ(status, 2);
}

TEST_P(TerminalOps, UpdateAndManagementParameters) {
    auto readBack = [](std::string *address, std::string *port, std::string *id, RynTmsProfiles *profiles) {
        char a[300], p[8], i[16];
        unsigned char status = 0xEE;
        const int r = tmsReadParam(a, sizeof a, p, sizeof p, i, sizeof i, profiles, &status);
        if (r) {
            *address = a;
            *port = p;
            *id = i;
        }
        return Outcome{r, r ? int(status) : -2};
    };
    std::vector<Case> cases = {
        {"doUpdate", 0x60010004,
         [] {
             uint64_t status = 99;
             const int r = doUpdate(&status);
             return Outcome{r, int(status)};
         },
         {1, 0}, Outcome{1, 1}, "UPDATE done"},
        {"tmsWriteParam", 0x60010030,
         withStatus([](unsigned char *s) { return tmsWriteParam("10.1.2.3", "8444", "TERM000042", "TLS_BACKUP", s); }),
         {1, 0}, Outcome{1, 1}, "TMS write 10.1.2.3:8444 TERM000042 TLS_BACKUP"},
        {"tmsReadParam", 0x60010031,
         [readBack] {
             std::string a, p, i;
             RynTmsProfiles profiles;
             Outcome o = readBack(&a, &p, &i, &profiles);
             // A 10-character identifier reads back whole.
             if (o.result && (a != "10.1.2.3" || p != "8444" || i != "TERM000042" || profiles.count != 2 ||
                              std::string(profiles.names[1]) != "TLS_BACKUP" ||
                              std::string(profiles.current) != "TLS_BACKUP"))
                 o.status = 99;
             return o;
         },
         {1, 0}, Outcome{1, 1}, "TMS read"},
    };
    runFamily(cases);

    // A host name replaces the address; an empty port is left out.
    unsigned char status = 0xEE;
    ASSERT_EQ(tmsWriteParam("tms.example.com", "", nullptr, nullptr, &status), 1);
    EXPECT_EQ(status, 0);
    std::string a, p, i;
    RynTmsProfiles profiles;
    EXPECT_EQ(readBack(&a, &p, &i, &profiles), (Outcome{1, 0}));
    EXPECT_EQ(a, "tms.example.com");
    EXPECT_EQ(p, "8444");
}

TEST_P(TerminalOps, InformationStateAndBacklight) {
    const std::string components = home_.file("running.lst");
    std::vector<Case> cases = {
        {"getTerminalInfo", 0x60010003,
         [] {
             RynTerminalInfo info{};
             const int r = getTerminalInfo(&info);
             return Outcome{r, r && info.serialNumber == 1234567 && info.productNumber == 0x0A51 ? 0 : 99};
         },
         {1, 0}, std::nullopt, "INFO numbers"},
        {"getFullSerialNumber", 0x60010029,
         [] {
             char sn[32];
             const int r = getFullSerialNumber(sn, sizeof sn);
             return Outcome{r, r && std::string(sn) == "SPMSIM-0001234567" ? 0 : 99};
         },
         {1, 0}, std::nullopt, "INFO full serial number"},
        {"getBatteryLevel", 0x60010009,
         [] {
             unsigned char level = 0;
             const int r = getBatteryLevel(&level);
             return Outcome{r, r ? int(level) : -2};
         },
         {1, 87}, std::nullopt, "INFO battery"},
        {"getTerminalComponents", 0x60010015,
         [components] {
             const int r = getTerminalComponents(components.c_str());
             return Outcome{r, r && readFile(components).find("8137000310 SPMCI") != std::string::npos ? 0 : 99};
         },
         {1, 0}, Outcome{0, -2}, "INFO components"},
        {"getSpmciVersion", 0x60010015,
         [] {
             char v[5] = "????";
             const int r = getSpmciVersion(v, sizeof v);
             return Outcome{r, r && std::string(v) == "0310" ? 0 : 99};
         },
         {1, 0}, Outcome{0, -2}, "INFO components"},
        {"setBacklightLock", 0x60010033, withStatus([](unsigned char *s) { return setBacklightLock(1, s); }), {1, 1},
         Outcome{1, 7}, "BACKLIGHT 1"},
    };
    runFamily(cases);

    // A serial number longer than the buffer: nothing, and a zeroed buffer.
    char small[8];
    std::memset(small, 'z', sizeof small);
    EXPECT_EQ(getFullSerialNumber(small, sizeof small), 0);
    EXPECT_EQ(std::string(small, sizeof small), std::string(sizeof small, '\0'));

    // The state: idle without asking while nothing runs; asked while an
    // operation holds the terminal.
    PDA_Manager *m = gpPDA_Manager.load();
    size_t from = sim_->lineCount();
    EXPECT_EQ(ryn::terminal::GetSPMState(m), 1);
    EXPECT_EQ(ryn::terminal::GetSPMState_Extended(m), 4);
    m->power.load()->enter();
    EXPECT_EQ(ryn::terminal::GetSPMState(m), 1);
    fault(0x60010002, "status 2");
    EXPECT_EQ(ryn::terminal::GetSPMState_Extended(m), 2);
    m->power.load()->leave();
    EXPECT_EQ(m->power.load()->state.load(), Power::kReleased);
    EXPECT_GE(waitEvent("STATE 1", from), 0);

    // A reset is sent without waiting; the terminal restarts and its
    // connections drop, then come back.
    const size_t before = sim_->lineCount();
    EXPECT_EQ(resetTerminal(0x10), 1);
    EXPECT_GE(waitEvent("RESET 0x00000010", before), 0);
    reconnected(before);
    unsigned char level = 0;
    EXPECT_EQ(getBatteryLevel(&level), 1);
}

TEST_P(TerminalOps, MessagesShortcutsAndKeys) {
    std::vector<Case> cases = {
        {"sendMessage", 0x60010005,
         [] {
             const std::string text = "hello terminal";
             unsigned int sent = 0;
             const int r = sendMessage(reinterpret_cast<const unsigned char *>(text.data()), unsigned(text.size()), &sent);
             return Outcome{r, int(sent)};
         },
         {1, 14}, Outcome{0, 0}, "MESSAGE 14 hello terminal"},
        {"launchVornShortcut", 0x60010012, [] { return Outcome{launchVornShortcut("12"), -1}; }, {1, -1},
         Outcome{0, -1}, "SHORTCUT 12"},
        {"inputSimul", 0x60010013, [] { return Outcome{inputSimul("123.\x07"), -1}; }, {1, -1}, Outcome{0, -1},
         "KEYS 123.."},
    };
    runFamily(cases);
    // Keys outside the allowed set never reach the terminal.
    EXPECT_EQ(inputSimul("12a"), 0);
    EXPECT_EQ(launchVornShortcut("nope"), 0);  // the terminal refuses it
    EXPECT_NE(log_->text().find("Invalid string parameter 12a"), std::string::npos);
    for (const std::string &l : sim_->lines()) EXPECT_NE(l, "KEYS 12a");
}

TEST_P(TerminalOps, Clock) {
    std::vector<Case> cases = {
        {"setTerminalTime", 0x60010001,
         [] {
             uint64_t result = 99;
             const int r = setTerminalTime(&result);
             return Outcome{r, int(result)};
         },
         {1, 0}, Outcome{1, 7}, "TIME set ", Outcome{1, 1}},
        {"getTerminalTime", 0x6001000D,
         [] {
             _SYSTEMTIME t;
             const int r = getTerminalTime(&t);
             if (!r) return Outcome{0, -2};
             // The terminal's clock was set from ours: within a few seconds.
             std::tm tm{};
             tm.tm_year = t.wYear - 1900;
             tm.tm_mon = t.wMonth - 1;
             tm.tm_mday = t.wDay;
             tm.tm_hour = t.wHour;
             tm.tm_min = t.wMinute;
             tm.tm_sec = t.wSecond;
             tm.tm_isdst = -1;
             const double apart = std::difftime(std::mktime(&tm), std::time(nullptr));
             return Outcome{1, apart > -10 && apart < 10 && t.wDayOfWeek == 0xFFFF ? 0 : 99};
         },
         {1, 0}, Outcome{0, -2}, "TIME read"},
    };
    runFamily(cases);
}

INSTANTIATE_TEST_SUITE_P(Links, TerminalOps, ::testing::Values(Link::Ip, Link::Serial),
                         [](const ::testing::TestParamInfo<Link> &i) {
                             return std::string(i.param == Link::Ip ? "Ip" : "Serial");
                         });

}  // namespace

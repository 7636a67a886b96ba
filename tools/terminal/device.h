// The simulated terminal's devices and settings, as the host drives them
// over the channel: its printer (open state, fonts, a logo store), its
// barcode reader (settings, symbologies, scans pushed to the host), its
// management (TMS) parameters and software update, information (numbers,
// full serial number, battery, a component list with the service component
// "813700"), state (1 idle, 2 busy), reset, backlight, clock, and the
// messages, shortcuts and keys the host sends.
//
// A Device outlives the sessions (what a terminal stores survives a
// reconnection); the terminal logic (terminal.h) hands it each channel
// request and takes from it the barcode events due. For tests it can be
// told to misbehave once per request kind (fault()): answer another
// status, stay silent, answer with another root, or drop the connection
// half-way through its answer.
//
// No I/O, no threads: time is passed in, the wall clock comes from the
// Config. One thread uses a Device.
#pragma once

#include "tools/terminal/message.h"

#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace simterm {

// Root tags of the host's device requests and what their answers carry.
namespace device {
inline constexpr uint32_t kSetTime = 0x60010001;
inline constexpr uint32_t kGetState = 0x60010002;
inline constexpr uint32_t kGetInfo = 0x60010003;
inline constexpr uint32_t kUpdate = 0x60010004;
inline constexpr uint32_t kMessage = 0x60010005;
inline constexpr uint32_t kBattery = 0x60010009;
inline constexpr uint32_t kPrintBitmap = 0x6001000A;
inline constexpr uint32_t kGetTime = 0x6001000D;
inline constexpr uint32_t kShortcut = 0x60010012;
inline constexpr uint32_t kInput = 0x60010013;
inline constexpr uint32_t kReset = 0x60010014;
inline constexpr uint32_t kComponents = 0x60010015;
inline constexpr uint32_t kPrinterOpen = 0x60010020;
inline constexpr uint32_t kPrinterClose = 0x60010021;
inline constexpr uint32_t kStoreLogo = 0x60010022;
inline constexpr uint32_t kPrintLogo = 0x60010023;
inline constexpr uint32_t kPrinterStatus = 0x60010024;
inline constexpr uint32_t kBarcodeOpen = 0x60010025;
inline constexpr uint32_t kBarcodeClose = 0x60010026;
inline constexpr uint32_t kSetFont = 0x60010027;
inline constexpr uint32_t kFullSerial = 0x60010029;
inline constexpr uint32_t kBarcodeWrite = 0x6001002A;
inline constexpr uint32_t kBarcodeRead = 0x6001002B;
inline constexpr uint32_t kTmsWrite = 0x60010030;
inline constexpr uint32_t kTmsRead = 0x60010031;
inline constexpr uint32_t kBacklight = 0x60010033;
inline constexpr uint32_t kPrintText = 0x60020001;

// Terminal -> host on the services connection: a scan, or the reader closed.
inline constexpr uint32_t kBarcodeEvent = 0x60020006;
inline constexpr uint32_t kBarcodeEventAnswer = 0x61021006;
inline constexpr uint32_t kEventCode = 0x40002B00;
inline constexpr uint32_t kEventClosed = 0x40002B01;
inline constexpr uint32_t kEventSymbology = 0x40002B02;
inline constexpr uint32_t kEventStatus = 0x40002B10;

// Barcode reader settings.
inline constexpr uint32_t kSettingScan = 0x4000310E;
inline constexpr uint32_t kSettingFirmware = 0x4000310D;
inline constexpr uint32_t kSettingsVersion = 0x40003111;
inline constexpr uint32_t kSettingEnable = 0x40003109;
inline constexpr uint32_t kSettingDisable = 0x4000310A;
inline constexpr uint32_t kSettingFirst = 0x40003100;
inline constexpr uint32_t kSettingLast = 0x40003111;
}  // namespace device

class Device {
public:
    struct Config {
        uint32_t serialNumber = 1234567;
        uint32_t productNumber = 0x0A51;
        std::string fullSerialNumber = "SPMSIM-0001234567";
        uint8_t batteryLevel = 87;
        std::string serviceVersion = "0310";      // after "813700" in the component list
        std::string scanCode = "4006381333931";   // what a started scan reads
        std::string scanSymbology = "F";          // its identifier text (EAN-13)
        uint32_t scanDelayMs = 500;               // from the start of a scan to the code
        std::function<std::time_t()> wallClock;   // null: time()
    };

    // How a request goes wrong once (tests).
    struct Fault {
        enum class Kind { Status, Silent, WrongRoot, Drop } kind = Kind::Status;
        uint8_t status = 0;  // Kind::Status: the status reported instead
    };

    // What the terminal does with one request.
    struct Reply {
        std::string answer;               // envelope to send; empty: none
        bool dropAfter = false;           // end the session once the answer has gone
        std::vector<std::string> events;  // event lines
    };

    explicit Device(Config config);

    // True for the requests a Device serves.
    static bool serves(uint32_t tag);
    // Serves one channel request. busy: a payment is in progress.
    Reply serve(const Tree &request, uint64_t now, bool busy);

    // The next request with this root tag (0: any device request) goes
    // wrong once.
    void fault(uint32_t tag, Fault f);
    void clearFaults() { faults_.clear(); }

    // A scan (code and symbology; empty symbology: plain event) or a
    // reader-closed event to send to the host.
    void queueScan(const std::string &code, const std::string &symbology);
    void queueReaderClosed();
    // Barcode event envelopes due by now, in order.
    std::vector<std::string> dueEvents(uint64_t now);
    std::optional<uint64_t> nextDeadline() const;

    // Control lines (the simulators' stdin): "scan CODE [SYMBOLOGY]",
    // "scan-closed", "fault TAG|any status N|silent|wrong-root|drop",
    // "fault clear". An event line to print, or nullopt with *error set
    // for a line that is not a device command or is wrong.
    std::optional<std::string> command(const std::string &line, uint64_t now, std::string *error);

    // Read by tests.
    bool printerOpen() const { return printerOpen_; }
    bool readerOpen() const { return readerOpen_; }
    const std::map<std::string, std::string> &logos() const { return logos_; }
    const std::vector<std::string> &messages() const { return messages_; }
    int64_t clockOffset() const { return clockOffset_; }
    // Where a software update goes: the management server's IPv4 address
    // (host order; 0 when it is named) and port.
    uint32_t tmsAddress() const { return tmsAddress_; }
    uint32_t tmsPort() const { return tmsPort_; }

    static constexpr size_t kMaxLogos = 16;
    static constexpr size_t kMaxQueuedEvents = 64;

private:
    Tree answerTo(const Tree &request, uint64_t now, bool busy, std::optional<uint8_t> status,
                  std::vector<std::string> &events, bool &reset);
    Tree printer(const Tree &request, uint32_t tag, std::optional<uint8_t> forced, std::vector<std::string> &events);
    Tree barcode(const Tree &request, uint32_t tag, uint64_t now, std::optional<uint8_t> forced,
                 std::vector<std::string> &events);
    Tree tms(const Tree &request, uint32_t tag, std::optional<uint8_t> forced, std::vector<std::string> &events);
    Tree clock(const Tree &request, uint32_t tag, std::optional<uint8_t> forced, std::vector<std::string> &events);
    std::time_t wallNow() const;
    std::string componentList() const;

    Config config_;
    std::map<uint32_t, Fault> faults_;  // 0: any

    bool printerOpen_ = false;
    std::string font_ = "/SYSTEM/ISO1.SGN";
    std::map<std::string, std::string> logos_;

    bool readerOpen_ = false;
    std::map<uint32_t, std::string> settings_;
    std::set<int32_t> symbologies_;
    std::deque<std::pair<uint64_t, std::string>> events_;  // (due, envelope)

    // Management parameters.
    uint32_t tmsAddress_ = 0;
    uint32_t tmsPort_ = 8443;
    std::string tmsIdentifier_ = "SPMSIM0001";
    std::string tmsHostName_ = "tms.spmsim.invalid";
    std::vector<std::string> tmsProfiles_ = {"TLS_DEFAULT", "TLS_BACKUP"};
    std::string tmsCurrentProfile_ = "TLS_DEFAULT";

    uint8_t backlight_ = 0;
    int64_t clockOffset_ = 0;  // seconds added to the wall clock
    std::vector<std::string> messages_;
};

}  // namespace simterm

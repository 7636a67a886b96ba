/*
 * Simulates the terminal's device side. serve() takes one decoded request tree and applies any
 * one-shot fault armed for its tag or for every tag. answerTo() then sends it to the printer,
 * barcode, TMS or clock handler or answers it inline, and serve() returns the encoded answer with
 * event lines. State kept between requests (printer and reader flags, logos, font, barcode
 * settings and symbologies, TMS values, clock offset, stored messages) changes only when no status
 * is forced. Scans queue unsolicited events with a due time, which the owner collects with
 * dueEvents() and schedules from nextDeadline(). command() lets an operator queue scans and arm
 * faults from text lines.
 */
#include "tools/terminal/device.h"

#include "services/wire.h"
#include "tools/terminal/protocol.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace simterm {

namespace {

// Children of the requests and answers (host library's names in brackets
// where it helps).
namespace tag {
constexpr uint32_t kPrinterOpenStatus = 0x40002410, kPrinterCloseStatus = 0x40002510,
                   kPrinterStatusStatus = 0x40002810, kLogoName = 0x40002600, kLogoType = 0x40002601,
                   kLogoData = 0x40002602, kStoreLogoStatus = 0x40002610, kPrintLogoName = 0x40002700,
                   kPrintLogoStatus = 0x40002710, kText = 0x40002110, kTextStatus = 0x40002120,
                   kBitmapData = 0x40002301, kBitmapStatus = 0x40002310, kFontFile = 0x40003600,
                   kFontStatus = 0x40003610;
constexpr uint32_t kInactivity = 0x40002900, kBarcodeOpenStatus = 0x40002910, kBarcodeCloseStatus = 0x40002A10,
                   kBarcodeResult = 0x6101002D, kBeepDuration = 0x40003107, kBeepFrequency = 0x40003108;
constexpr uint32_t kUpdateStatus = 0x40002090, kTmsStatus = 0x61010032, kTmsAddress = 0x40003120,
                   kTmsPort = 0x40003121, kTmsIdentifier = 0x40003122, kTmsProfiles = 0x40003123,
                   kTmsHostName = 0x40003124, kTmsCurrentProfile = 0x40003125;
constexpr uint32_t kSerial = 0x40002080, kProduct = 0x40002081, kFullSerial = 0x40002E10, kBattery = 0x400020B2,
                   kComponentData = 0x40002260, kComponentStatus = 0x40002261, kState = 0x40002070,
                   kResetInfo = 0x40002250, kBacklightValue = 0x40003700, kBacklightState = 0x40003710;
constexpr uint32_t kMessageStatus = 0x40002500, kShortcutNumber = 0x40002231, kShortcutStatus = 0x40002230,
                   kKeys = 0x40002240, kKeysStatus = 0x40002241;
constexpr uint32_t kHour = 0x40002050, kMinute = 0x40002051, kSecond = 0x40002052, kDay = 0x40002053,
                   kMonth = 0x40002054, kYear = 0x40002055, kTimeResult = 0x40002060;
}  // namespace tag

// Terminal status values the simulator reports (its own meanings).
constexpr uint8_t kDone = 0, kFailed = 1, kNotOpen = 2, kUnknownLogo = 3, kUnknownFont = 4, kBadData = 5,
                  kStoreFull = 6;
// Bytes of the component list per data child: answerTo cuts the list at this size, so a 200-byte
// list becomes children of 96, 96 and 8 bytes.
constexpr size_t kComponentChunk = 96;  // the list comes in several children
// Once this many messages are stored, the oldest is dropped before a new one is added.
constexpr size_t kMaxMessages = 100;
// Width of one profile slot in a TMS read answer, and also the longest current profile a TMS write
// accepts.
constexpr size_t kProfileWire = 11;
// Most characters shown() keeps from any text.
constexpr size_t kEventTextMax = 80;

// The tag as 0x and eight upper-case hex digits, for event lines and error text.
std::string hexTag(uint32_t t) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", t);
    return buf;
}

// A four-byte little-endian value as a string, built with the wire helpers.
std::string le32(uint32_t v) {
    std::string s(4, '\0');
    ryn::wire::storeLe32(reinterpret_cast<unsigned char *>(s.data()), v);
    return s;
}

// Value of a child that is exactly four bytes long; an absent child or any other size gives
// nullopt, which callers treat as bad or missing.
std::optional<uint32_t> readLe32(const std::optional<std::string> &v) {
    if (!v || v->size() != 4) return std::nullopt;
    return ryn::wire::loadLe32(reinterpret_cast<const unsigned char *>(v->data()));
}

std::string byte(uint8_t b) { return std::string(1, char(b)); }

// A text as sent (the host may include the NUL).
std::string textOf(const std::optional<std::string> &v) {
    // An absent value gives an empty text; otherwise everything before the first NUL is kept, so
    // "AB\0junk" gives "AB".
    if (!v) return {};
    const size_t nul = v->find('\0');
    return nul == std::string::npos ? *v : v->substr(0, nul);
}

// Appends the NUL that text children in answers carry.
std::string withNul(const std::string &s) { return s + std::string(1, '\0'); }

// Printable, bounded, for event lines.
std::string shown(const std::string &s) {
    std::string out;
    // Stops once kEventTextMax characters are out; every byte outside printable ASCII becomes a
    // dot, so control bytes never reach an event line.
    for (size_t i = 0; i < s.size() && out.size() < kEventTextMax; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        out += (c >= 0x20 && c < 0x7F) ? char(c) : '.';
    }
    return out;
}

// Bytes the input request accepts: digits, the dot and a fixed set of other codes; one byte
// outside this set fails the whole request.
bool allowedKey(unsigned char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 0x07 || (c >= 0x16 && c <= 0x19) || (c >= 0x20 && c <= 0x26) ||
           c == 0x28;
}

// Two decimal digits at the start of a value.
std::optional<int> twoDigits(const std::optional<std::string> &v) {
    // Only the first two bytes are checked and the rest is ignored, so "07x" gives 7 while "7"
    // gives nullopt.
    if (!v || v->size() < 2 || !std::isdigit(static_cast<unsigned char>((*v)[0])) ||
        !std::isdigit(static_cast<unsigned char>((*v)[1])))
        return std::nullopt;
    return ((*v)[0] - '0') * 10 + ((*v)[1] - '0');
}

std::string twoDigitText(int v) {
    // Keeps the last two decimal digits of a non-negative value: 5 gives "05", 124 gives "24".
    // Callers pass struct tm fields.
    const char s[2] = {char('0' + (v / 10) % 10), char('0' + v % 10)};
    return std::string(s, 2);
}

// An answer under the request's answer tag, with the children added in the given order.
Tree answerWith(uint32_t request, const std::vector<std::pair<uint32_t, std::string>> &children) {
    Tree t(answerTag(request));
    for (const auto &[t2, v] : children) t.add(t2, v);
    return t;
}

}  // namespace

// The settings map starts with its version entry, so a barcode read of it finds a value before any
// write.
Device::Device(Config config) : config_(std::move(config)) { settings_[device::kSettingsVersion] = std::string("\x01\x00", 2); }

// Request tags this device answers; command() uses it to refuse a fault for any other tag.
bool Device::serves(uint32_t t) {
    switch (t) {
        case device::kSetTime: case device::kGetState: case device::kGetInfo: case device::kUpdate:
        case device::kMessage: case device::kBattery: case device::kPrintBitmap: case device::kGetTime:
        case device::kShortcut: case device::kInput: case device::kReset: case device::kComponents:
        case device::kPrinterOpen: case device::kPrinterClose: case device::kStoreLogo: case device::kPrintLogo:
        case device::kPrinterStatus: case device::kBarcodeOpen: case device::kBarcodeClose: case device::kSetFont:
        case device::kFullSerial: case device::kBarcodeWrite: case device::kBarcodeRead: case device::kTmsWrite:
        case device::kTmsRead: case device::kBacklight: case device::kPrintText: return true;
        default: return false;
    }
}

// The configured wall clock when one is set, else the system time; the clock handler adds its
// offset to this.
std::time_t Device::wallNow() const { return config_.wallClock ? config_.wallClock() : std::time(nullptr); }

// One fault per key: arming the same tag again replaces the earlier fault; key 0 stands for any
// request.
void Device::fault(uint32_t t, Fault f) { faults_[t] = f; }

Device::Reply Device::serve(const Tree &request, uint64_t now, bool busy) {
    Reply r;
    const uint32_t t = request.tag();
    std::optional<Fault> f;
    // A fault for the exact tag wins over one armed for any (0). Whichever is found is erased, so
    // each armed fault fires on one request only.
    for (uint32_t key : {t, 0u}) {
        if (auto it = faults_.find(key); it != faults_.end()) {
            f = it->second;
            faults_.erase(it);
            break;
        }
    }
    // Silent sends no answer and changes no state, since answerTo is never reached.
    if (f && f->kind == Fault::Kind::Silent) {
        r.events.push_back("FAULT silent " + hexTag(t));
        return r;
    }
    std::optional<uint8_t> forced;
    // Status still handles the request, but the forced value goes into the answer and the handlers
    // skip their state changes and most of their events.
    if (f && f->kind == Fault::Kind::Status) {
        forced = f->status;
        r.events.push_back("FAULT status " + hexTag(t) + " " + std::to_string(f->status));
    }
    bool reset = false;
    Tree answer = answerTo(request, now, busy, forced, r.events, reset);
    // A reset request produces no answer; dropAfter tells the caller to close the connection
    // instead.
    if (reset) {
        r.dropAfter = true;  // the terminal restarts without answering
        return r;
    }
    // Wrong-root encodes the answer under a root tag one above the expected answer tag.
    if (f && f->kind == Fault::Kind::WrongRoot) {
        TlvTree_SetTag(answer.get(), answerTag(t) + 1);
        r.events.push_back("FAULT wrong-root " + hexTag(t));
    }
    r.answer = encodeMessage(answer);
    // Drop keeps only the first half of the encoded answer (11 of 23 bytes, say), then asks for
    // the connection to be dropped.
    if (f && f->kind == Fault::Kind::Drop) {
        r.answer.resize(r.answer.size() / 2);
        r.dropAfter = true;
        r.events.push_back("FAULT drop " + hexTag(t));
    }
    return r;
}

// Fixed component lines, with the configured service version spliced into one of them.
std::string Device::componentList() const {
    return "0101APPLI SPMSIM MANAGER\n"
           "0250APPLI PAYMENT CONCERT\n"
           "813700" +
           config_.serviceVersion +
           " SPMCI SERVICE\n"
           "9009SYSTEM KERNEL\n"
           "0777DRIVER BARCODE READER\n";
}

Tree Device::answerTo(const Tree &q, uint64_t now, bool busy, std::optional<uint8_t> forced,
                      std::vector<std::string> &events, bool &reset) {
    const uint32_t t = q.tag();
    // Every status computed inline passes through here, so a forced fault status replaces it.
    const auto status = [&](uint8_t computed) { return forced.value_or(computed); };
    switch (t) {
        case device::kPrinterOpen: case device::kPrinterClose: case device::kPrinterStatus:
        case device::kStoreLogo: case device::kPrintLogo: case device::kPrintText: case device::kPrintBitmap:
        case device::kSetFont: return printer(q, t, forced, events);
        case device::kBarcodeOpen: case device::kBarcodeClose: case device::kBarcodeWrite:
        case device::kBarcodeRead: return barcode(q, t, now, forced, events);
        case device::kUpdate: case device::kTmsWrite: case device::kTmsRead: return tms(q, t, forced, events);
        case device::kSetTime: case device::kGetTime: return clock(q, t, forced, events);
        case device::kGetInfo:
            events.push_back("INFO numbers");
            return answerWith(t, {{tag::kSerial, le32(config_.serialNumber)}, {tag::kProduct, le32(config_.productNumber)}});
        case device::kFullSerial:
            events.push_back("INFO full serial number");
            return answerWith(t, {{tag::kFullSerial, withNul(config_.fullSerialNumber)}});
        case device::kBattery:
            events.push_back("INFO battery");
            return answerWith(t, {{tag::kBattery, byte(config_.batteryLevel)}});
        case device::kComponents: {
            Tree a(answerTag(t));
            const std::string list = componentList();
            for (size_t at = 0; at < list.size(); at += kComponentChunk) a.add(tag::kComponentData, list.substr(at, kComponentChunk));
            a.add(tag::kComponentStatus, byte(status(kDone)));
            events.push_back("INFO components");
            return a;
        }
        case device::kGetState: {
            // State 2 while the caller reports busy, else 1, unless a status is forced.
            const uint8_t state = status(busy ? 2 : 1);
            events.push_back("STATE " + std::to_string(state));
            return answerWith(t, {{tag::kState, byte(state)}});
        }
        case device::kReset: {
            const auto info = readLe32(q.child(tag::kResetInfo));
            char text[16];
            // A missing or wrongly sized reset info child is shown as 0x00000000.
            std::snprintf(text, sizeof text, "0x%08X", info.value_or(0));
            events.push_back(std::string("RESET ") + text);
            reset = true;
            return Tree();
        }
        case device::kBacklight: {
            const auto value = readLe32(q.child(tag::kBacklightValue));
            uint8_t s = backlight_;
            // Any nonzero value turns the backlight on and zero turns it off. With a forced status
            // the stored state is kept and the forced value is answered; the event shows the
            // stored state either way.
            if (value && !forced) backlight_ = s = *value ? 1 : 0;
            events.push_back("BACKLIGHT " + std::to_string(backlight_));
            return answerWith(t, {{tag::kBacklightState, byte(forced.value_or(s))}});
        }
        case device::kMessage: {
            const std::string m = q.value();
            // The whole request value is the message text, and an empty one fails.
            uint8_t s = m.empty() ? kFailed : kDone;
            if (!forced && s == kDone) {
                if (messages_.size() >= kMaxMessages) messages_.erase(messages_.begin());
                messages_.push_back(m);
                events.push_back("MESSAGE " + std::to_string(m.size()) + " " + shown(m));
            }
            // This status goes out as four bytes, where the other handlers send one.
            return answerWith(t, {{tag::kMessageStatus, le32(status(s))}});
        }
        case device::kShortcut: {
            const std::string number = textOf(q.child(tag::kShortcutNumber));
            // A shortcut number is one to three decimal digits: "12a" and "1234" both fail.
            bool ok = !number.empty() && number.size() <= 3;
            for (char c : number) ok = ok && std::isdigit(static_cast<unsigned char>(c));
            if (ok && !forced) events.push_back("SHORTCUT " + number);
            return answerWith(t, {{tag::kShortcutStatus, byte(status(ok ? kDone : kFailed))}});
        }
        case device::kInput: {
            const std::string keys = textOf(q.child(tag::kKeys));
            // Empty keys fail, and so does any single byte that allowedKey refuses.
            bool ok = !keys.empty();
            for (char c : keys) ok = ok && allowedKey(static_cast<unsigned char>(c));
            if (ok && !forced) events.push_back("KEYS " + shown(keys));
            return answerWith(t, {{tag::kKeysStatus, byte(status(ok ? kDone : kFailed))}});
        }
        // A tag with no case gets an answer without children.
        default: return answerWith(t, {});
    }
}

// Status starts as done. Each case picks the status child's tag, may change printer state and sets
// at most one event, which is emitted only when no status is forced.
Tree Device::printer(const Tree &q, uint32_t t, std::optional<uint8_t> forced, std::vector<std::string> &events) {
    uint8_t s = kDone;
    uint32_t statusTag = 0;
    std::string event;
    switch (t) {
        case device::kPrinterOpen:
            statusTag = tag::kPrinterOpenStatus;
            if (!forced) printerOpen_ = true;
            event = "PRINTER open";
            break;
        case device::kPrinterClose:
            statusTag = tag::kPrinterCloseStatus;
            if (!forced) printerOpen_ = false;
            event = "PRINTER closed";
            break;
        case device::kPrinterStatus:
            statusTag = tag::kPrinterStatusStatus;
            // Reports failed while the printer is closed and done while it is open.
            s = printerOpen_ ? kDone : kFailed;
            break;
        case device::kStoreLogo: {
            statusTag = tag::kStoreLogoStatus;
            const std::string name = textOf(q.child(tag::kLogoName));
            const auto data = q.child(tag::kLogoData);
            const auto type = q.child(tag::kLogoType);
            // A logo needs a name, non-empty data and an eight-byte type. A new name is refused
            // once kMaxLogos logos are stored, but replacing an existing name is not limited.
            if (name.empty() || !data || data->empty() || !type || type->size() != 8)
                s = kBadData;
            else if (!logos_.count(name) && logos_.size() >= kMaxLogos)
                s = kStoreFull;
            else if (!forced) {
                logos_[name] = *data;
                event = "LOGO stored " + shown(name) + " " + std::to_string(data->size());
            }
            break;
        }
        case device::kPrintLogo: {
            statusTag = tag::kPrintLogoStatus;
            const std::string name = textOf(q.child(tag::kPrintLogoName));
            // A closed printer is checked first, so not open is reported even for a logo that was
            // never stored.
            s = !printerOpen_ ? kNotOpen : logos_.count(name) ? kDone : kUnknownLogo;
            if (s == kDone) event = "PRINT logo " + shown(name);
            break;
        }
        case device::kPrintText: {
            statusTag = tag::kTextStatus;
            const std::string text = textOf(q.child(tag::kText));
            s = printerOpen_ ? kDone : kNotOpen;
            if (s == kDone) event = "PRINT text " + shown(text);
            break;
        }
        case device::kPrintBitmap: {
            statusTag = tag::kBitmapStatus;
            const auto data = q.child(tag::kBitmapData);
            // A closed printer is reported before missing or empty bitmap data.
            s = !printerOpen_ ? kNotOpen : (!data || data->empty()) ? kBadData : kDone;
            if (s == kDone) event = "PRINT bitmap " + std::to_string(data->size());
            break;
        }
        case device::kSetFont: {
            statusTag = tag::kFontStatus;
            const std::string file = textOf(q.child(tag::kFontFile));
            // Only these font files are known; any other path gives unknown font and leaves the
            // current font unchanged.
            static const std::set<std::string> kFonts = {"/SYSTEM/ISO1.SGN", "/SYSTEM/ISO2.SGN", "/SYSTEM/ISO3.SGN",
                                                         "/SYSTEM/ISO5.SGN", "/SYSTEM/ISO6.SGN", "/SYSTEM/ISO7.SGN",
                                                         "/SYSTEM/ISO15.SGN"};
            s = kFonts.count(file) ? kDone : kUnknownFont;
            if (s == kDone && !forced) {
                font_ = file;
                event = "PRINTER font " + file;
            }
            break;
        }
    }
    if (!event.empty() && !forced) events.push_back(event);
    return answerWith(t, {{statusTag, byte(forced.value_or(s))}});
}

Tree Device::barcode(const Tree &q, uint32_t t, uint64_t now, std::optional<uint8_t> forced,
                     std::vector<std::string> &events) {
    // Open and close set the reader flag, read returns one setting, and every other tag is a
    // settings write whose children are applied one by one.
    if (t == device::kBarcodeOpen) {
        if (!forced) {
            readerOpen_ = true;
            events.push_back("BARCODE open " + std::to_string(readLe32(q.child(tag::kInactivity)).value_or(0)));
        }
        return answerWith(t, {{tag::kBarcodeOpenStatus, byte(forced.value_or(kDone))}});
    }
    if (t == device::kBarcodeClose) {
        if (!forced) {
            readerOpen_ = false;
            events.push_back("BARCODE closed");
        }
        return answerWith(t, {{tag::kBarcodeCloseStatus, byte(forced.value_or(kDone))}});
    }
    if (t == device::kBarcodeRead) {
        // Only the first child of a read names the setting; a setting with no stored value is
        // answered with an empty value.
        sTLV_TREE_NODE *c = TlvTree_GetFirstChild(q.get());
        const uint32_t setting = c ? TlvTree_GetTag(c) : 0;
        std::string value;
        // The firmware setting always answers a fixed text and never comes from the map.
        if (setting == device::kSettingFirmware)
            value = "SIMBCR 2.1.0";
        else if (auto it = settings_.find(setting); it != settings_.end())
            value = it->second;
        events.push_back("BARCODE read " + hexTag(setting));
        return answerWith(t, {{tag::kBarcodeResult, value}});
    }
    // Settings: one setting, a symbology list, or the beep.
    uint8_t s = kDone;
    std::string event;
    // Children are handled in order and a bad one does not stop the rest, so the status left is
    // whichever child set it last; a later started scan can turn bad data back into done.
    for (sTLV_TREE_NODE *c = TlvTree_GetFirstChild(q.get()); c; c = TlvTree_GetNext(c)) {
        const uint32_t setting = TlvTree_GetTag(c);
        const auto *data = static_cast<const char *>(TlvTree_GetData(c));
        const std::string value = data ? std::string(data, TlvTree_GetLength(c)) : std::string();
        if (setting == device::kSettingEnable || setting == device::kSettingDisable) {
            // Enable and disable carry a four-byte symbology number; any other size marks bad data
            // and skips that child.
            const auto n = readLe32(value);
            if (!n) {
                s = kBadData;
                continue;
            }
            if (!forced) {
                if (setting == device::kSettingEnable)
                    symbologies_.insert(int32_t(*n));
                else
                    symbologies_.erase(int32_t(*n));
            }
            // The event shows the count after the change and replaces any earlier event text.
            event = "BARCODE symbologies " + std::to_string(symbologies_.size());
        } else if (setting == tag::kBeepDuration || setting == tag::kBeepFrequency) {
            if (value.size() != 2) s = kBadData;
            // A beep value is two bytes, high byte first: 0x01 0xF4 gives 500. Any other size
            // marks bad data and shows 0.
            const unsigned v = value.size() == 2 ? unsigned(uint8_t(value[0])) << 8 | uint8_t(value[1]) : 0;
            // Duration and frequency sent alone join into one event, for example "BARCODE beep
            // duration 100 frequency 2000".
            event += (event.empty() ? "BARCODE beep" : "") +
                     std::string(setting == tag::kBeepDuration ? " duration " : " frequency ") + std::to_string(v);
        } else if (setting == device::kSettingScan) {
            // The scan setting is one byte: 1 starts a scan, which needs an open reader; any other
            // byte stops it without checking the reader.
            if (value.size() != 1) {
                s = kBadData;
            } else if (value[0] == 1) {
                s = readerOpen_ ? kDone : kNotOpen;
                if (s == kDone && !forced) {
                    event = "BARCODE scan started";
                    Tree e(device::kBarcodeEvent);
                    e.add(device::kEventCode, config_.scanCode);
                    if (!config_.scanSymbology.empty()) e.add(device::kEventSymbology, config_.scanSymbology);
                    // A started scan queues the configured code as an event due scanDelayMs after
                    // now, unless kMaxQueuedEvents are already queued; the answer is done either
                    // way.
                    if (events_.size() < kMaxQueuedEvents) events_.emplace_back(now + config_.scanDelayMs, encodeMessage(e));
                }
            } else {
                event = "BARCODE scan stopped";
            }
        } else if (setting >= device::kSettingFirst && setting <= device::kSettingLast) {
            if (!forced) settings_[setting] = value;
            event = "BARCODE setting " + hexTag(setting) + " " + std::to_string(value.size());
        } else {
            s = kFailed;
        }
    }
    if (!event.empty() && !forced) events.push_back(event);
    return answerWith(t, {{tag::kBarcodeResult, byte(forced.value_or(s))}});
}

Tree Device::tms(const Tree &q, uint32_t t, std::optional<uint8_t> forced, std::vector<std::string> &events) {
    // Update answers done unless forced; a write checks every given child and then stores them;
    // any other tag is treated as a read of the stored values.
    if (t == device::kUpdate) {
        if (!forced) events.push_back("UPDATE done");
        return answerWith(t, {{tag::kUpdateStatus, byte(forced.value_or(kDone))}});
    }
    if (t == device::kTmsWrite) {
        uint8_t s = kDone;
        const auto host = q.child(tag::kTmsHostName);
        const auto address = readLe32(q.child(tag::kTmsAddress));
        const auto port = readLe32(q.child(tag::kTmsPort));
        const auto id = q.child(tag::kTmsIdentifier);
        const auto profile = q.child(tag::kTmsCurrentProfile);
        // Limits are a host name of up to 257 characters, a port up to 65535, an identifier up to
        // 10 and a profile up to kProfileWire. An address child that is not four bytes also fails,
        // and on failure nothing is stored.
        if ((host && textOf(host).size() > 257) || (port && *port > 65535) || (id && textOf(id).size() > 10) ||
            (profile && textOf(profile).size() > kProfileWire) || (q.child(tag::kTmsAddress) && !address))
            s = kFailed;
        if (s == kDone && !forced) {
            // A new server is either a name or an address, never both.
            if (host) {
                tmsHostName_ = textOf(host);
                tmsAddress_ = 0;
            } else if (address) {
                tmsAddress_ = *address;
                tmsHostName_.clear();
            }
            if (port) tmsPort_ = *port;
            if (id) tmsIdentifier_ = textOf(id);
            if (profile) tmsCurrentProfile_ = textOf(profile);
            char addr[16];
            // The address is shown most significant byte first: 0x0A000001 gives 10.0.0.1.
            std::snprintf(addr, sizeof addr, "%u.%u.%u.%u", tmsAddress_ >> 24, (tmsAddress_ >> 16) & 255,
                          (tmsAddress_ >> 8) & 255, tmsAddress_ & 255);
            events.push_back("TMS write " + (tmsHostName_.empty() ? std::string(addr) : shown(tmsHostName_)) + ":" +
                             std::to_string(tmsPort_) + " " + shown(tmsIdentifier_) + " " + shown(tmsCurrentProfile_));
        }
        return answerWith(t, {{tag::kTmsStatus, byte(forced.value_or(s))}});
    }
    Tree a(answerTag(t));
    // Address 0 means none, so it is left out of the answer.
    if (tmsAddress_) a.add(tag::kTmsAddress, le32(tmsAddress_));
    a.add(tag::kTmsPort, le32(tmsPort_));
    a.add(tag::kTmsIdentifier, withNul(tmsIdentifier_));
    std::string profiles;
    for (const std::string &p : tmsProfiles_) {
        // Each profile fills one fixed slot: longer names are cut and shorter ones padded with
        // NULs, so two profiles give 22 bytes.
        std::string slot = p.substr(0, kProfileWire);
        slot.resize(kProfileWire, '\0');
        profiles += slot;
    }
    a.add(tag::kTmsProfiles, profiles);
    if (!tmsHostName_.empty()) a.add(tag::kTmsHostName, withNul(tmsHostName_));
    a.add(tag::kTmsCurrentProfile, withNul(tmsCurrentProfile_));
    a.add(tag::kTmsStatus, byte(forced.value_or(kDone)));
    events.push_back("TMS read");
    return a;
}

Tree Device::clock(const Tree &q, uint32_t t, std::optional<uint8_t> forced, std::vector<std::string> &events) {
    if (t == device::kSetTime) {
        const auto hour = twoDigits(q.child(tag::kHour)), minute = twoDigits(q.child(tag::kMinute)),
                   second = twoDigits(q.child(tag::kSecond)), day = twoDigits(q.child(tag::kDay)),
                   month = twoDigits(q.child(tag::kMonth)), year = twoDigits(q.child(tag::kYear));
        uint8_t s = kFailed;
        // These range checks reject fields that are out of bounds on their own; a day that is too
        // large for its month is caught after mktime.
        if (hour && minute && second && day && month && year && *hour < 24 && *minute < 60 && *second < 60 &&
            *day >= 1 && *day <= 31 && *month >= 1 && *month <= 12) {
            std::tm tm{};
            // Two-digit years map to 2000 through 2099: year 24 becomes tm_year 124.
            tm.tm_year = 100 + *year;
            tm.tm_mon = *month - 1;
            tm.tm_mday = *day;
            tm.tm_hour = *hour;
            tm.tm_min = *minute;
            tm.tm_sec = *second;
            // Lets mktime work out daylight saving for the local time zone.
            tm.tm_isdst = -1;
            const std::time_t target = std::mktime(&tm);
            // mktime normalises impossible dates (31 February): refuse those.
            if (target != std::time_t(-1) && tm.tm_mday == *day && tm.tm_mon == *month - 1) {
                s = kDone;
                if (!forced) {
                    // The device clock is stored as an offset from the wall clock, so it keeps
                    // running: set to 10:00 while the wall says 09:00, a read an hour later gives
                    // 11:00.
                    clockOffset_ = int64_t(target) - int64_t(wallNow());
                    char text[96];
                    std::snprintf(text, sizeof text, "TIME set 20%02d-%02d-%02d %02d:%02d:%02d", *year, *month, *day,
                                  *hour, *minute, *second);
                    events.push_back(text);
                }
            }
        }
        return answerWith(t, {{tag::kTimeResult, byte(forced.value_or(s))}});
    }
    // A read adds the offset back and converts the result to local time.
    const std::time_t now = std::time_t(int64_t(wallNow()) + clockOffset_);
    std::tm tm{};
    localtime_r(&now, &tm);
    events.push_back("TIME read");
    return answerWith(t, {{tag::kHour, twoDigitText(tm.tm_hour)},
                          {tag::kMinute, twoDigitText(tm.tm_min)},
                          {tag::kSecond, twoDigitText(tm.tm_sec)},
                          {tag::kMonth, twoDigitText(tm.tm_mon + 1)},
                          {tag::kDay, twoDigitText(tm.tm_mday)},
                          {tag::kYear, twoDigitText(tm.tm_year % 100)},
                          {tag::kTimeResult, byte(forced.value_or(kDone))}});
}

// Operator scans are due at 0, so the next dueEvents call hands them out; when kMaxQueuedEvents
// are queued the scan is not added.
void Device::queueScan(const std::string &code, const std::string &symbology) {
    if (events_.size() >= kMaxQueuedEvents) return;
    Tree e(device::kBarcodeEvent);
    e.add(device::kEventCode, code);
    if (!symbology.empty()) e.add(device::kEventSymbology, symbology);
    events_.emplace_back(0, encodeMessage(e));
}

// The reader is marked closed only when the event actually fits in the queue.
void Device::queueReaderClosed() {
    if (events_.size() >= kMaxQueuedEvents) return;
    readerOpen_ = false;
    Tree e(device::kBarcodeEvent);
    e.add(device::kEventClosed, std::string());
    events_.emplace_back(0, encodeMessage(e));
}

// Removes and returns every event due at or before now, in queue order; later events stay queued.
std::vector<std::string> Device::dueEvents(uint64_t now) {
    std::vector<std::string> out;
    for (auto it = events_.begin(); it != events_.end();) {
        if (it->first <= now) {
            out.push_back(std::move(it->second));
            it = events_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

// Earliest due time among the queued events, or nullopt when none are queued, for the owner's
// wait.
std::optional<uint64_t> Device::nextDeadline() const {
    std::optional<uint64_t> next;
    for (const auto &e : events_)
        if (!next || e.first < *next) next = e.first;
    return next;
}

// Operator commands are scan, scan-closed and fault. Each returns its confirmation line, or
// nullopt with the reason written to error when error is given.
std::optional<std::string> Device::command(const std::string &line, uint64_t, std::string *error) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    auto fail = [error](const std::string &why) -> std::optional<std::string> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (verb == "scan") {
        std::string code, symbology;
        in >> code >> symbology;
        if (code.empty()) return fail("scan needs a code: scan CODE [SYMBOLOGY]");
        queueScan(code, symbology);
        return "SCAN queued " + code;
    }
    if (verb == "scan-closed") {
        queueReaderClosed();
        return std::string("SCAN queued closed");
    }
    if (verb == "fault") {
        std::string which, kind;
        in >> which >> kind;
        if (which == "clear") {
            clearFaults();
            return std::string("FAULT cleared");
        }
        uint32_t t = 0;
        if (which != "any") {
            char *end = nullptr;
            // The tag is parsed as hex, with or without 0x, and must parse to the end and be a
            // served tag; a trailing non-hex character fails.
            const unsigned long v = std::strtoul(which.c_str(), &end, 16);
            if (which.empty() || *end != '\0' || !serves(uint32_t(v)))
                return fail("fault needs a device request tag (0x6001....) or any");
            t = uint32_t(v);
        }
        Fault f;
        if (kind == "status") {
            unsigned n = 256;
            // A missing or non-numeric N fails the stream check, and a value above 255 is refused
            // as well.
            if (!(in >> n) || n > 255) return fail("fault TAG status N needs N from 0 to 255");
            f.kind = Fault::Kind::Status;
            f.status = uint8_t(n);
        } else if (kind == "silent") {
            f.kind = Fault::Kind::Silent;
        } else if (kind == "wrong-root") {
            f.kind = Fault::Kind::WrongRoot;
        } else if (kind == "drop") {
            f.kind = Fault::Kind::Drop;
        } else {
            return fail("fault kinds: status N, silent, wrong-root, drop");
        }
        fault(t, f);
        return "FAULT set " + (t ? hexTag(t) : std::string("any")) + " " + kind;
    }
    return fail("not a device command");
}

}  // namespace simterm

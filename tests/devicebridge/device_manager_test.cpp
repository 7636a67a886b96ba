// The device manager over scripted device utilities: what it makes of each
// answer of the listing and activation calls, including answers our sysfs
// layer never gives (a count beyond the buffer, a failed call), and the
// device string rules (Split, type strings, fields).
#include "devicebridge/device_manager.h"
#include "devicebridge/device_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using RynBridge::DeviceManager;
namespace record = RynBridge::record;

// Answers each listing with scripted results; records every call.
class ScriptedUtilities : public RynBridge::DeviceUtilities {
public:
    // One scripted device class. The odd (size) call answers with sizeResult and size, and the
    // even (fill) call answers with fillResult and count. The calls counter lets a test see
    // whether the manager went on to fetch after the size query.
    struct Listing {
        int sizeResult = RynBridge::kListSizeOnly;
        uint32_t size = 0;
        int fillResult = RynBridge::kListFilled;
        uint32_t count = 0;  // reported by the second call, true or not
        std::vector<std::vector<uint8_t>> records;
        int calls = 0;
    };
    // One listing per device class. activateResult answers both activation calls, and the
    // activated* fields script getActivatedDevice.
    Listing usb, rs232;
    int activateResult = RynBridge::kActivated;
    // Each activation is recorded as "USB <port>" or "COM <port>", so a test sees which utility
    // was called with which port, or that none was.
    std::vector<std::string> activations;
    int activatedResult = 0;
    std::string activatedName;
    int32_t activatedType = 0;

    int getUSBDevices(void *r, uint32_t *size, uint32_t *count) override { return list(usb, r, size, count); }
    int getRS232Devices(void *r, uint32_t *size, uint32_t *count) override { return list(rs232, r, size, count); }
    int activateUSBDevice(const char *port) override {
        activations.push_back(std::string("USB ") + port);
        return activateResult;
    }
    int activateRS232Device(const char *port) override {
        activations.push_back(std::string("COM ") + port);
        return activateResult;
    }
    int getActivatedDevice(char *name, uint32_t capacity, int32_t *type) override {
        // Any result but 1 returns before name or type are touched, so the manager has only the
        // code to go on.
        if (activatedResult != 1) return activatedResult;
        memcpy(name, activatedName.data(), std::min<size_t>(activatedName.size(), capacity));  // may leave no NUL
        *type = activatedType;
        return 1;
    }

private:
    // The call count's parity picks the answer, so each size query must be followed by exactly one
    // fill call for the script to stay in step.
    static int list(Listing &l, void *records, uint32_t *size, uint32_t *count) {
        ++l.calls;
        if (l.calls % 2 == 1) {  // each listing asks for the size first
            *size = l.size;
            *count = static_cast<uint32_t>(l.records.size());
            return l.sizeResult;
        }
        // Room is the number of whole records that fit in the size the caller passes back, and a
        // null buffer gets none. For example, size 2 * kSize gives room 2, so the copy never
        // writes past what the caller declared.
        const size_t room = records ? *size / record::kSize : 0;
        for (size_t i = 0; i < l.records.size() && i < room; ++i)
            memcpy(static_cast<uint8_t *>(records) + i * record::kSize, l.records[i].data(), record::kSize);
        *count = l.count;
        return l.fillResult;
    }
};

// Builds one record with record::write, the same layout the manager reads back.
std::vector<uint8_t> makeRecord(const std::string &port, bool activated, const std::string &description) {
    std::vector<uint8_t> r(record::kSize);
    record::write(r.data(), port, activated, description);
    return r;
}

// GetDevice starts a new listing and GetNextDevice walks it; the first empty string ends the loop.
std::vector<std::string> listAll(DeviceManager &m) {
    std::vector<std::string> out;
    for (std::string d = m.GetDevice(); !d.empty(); d = m.GetNextDevice()) out.push_back(d);
    return out;
}

// The USB fill claims 1000 records in a one-record buffer, yet one USB entry is expected, so the
// manager bounds the count by size / kSize. USB entries come before COM entries, and an activated
// record reads YES in the fourth field.
TEST(DeviceManager, ListsBothClassesAndBoundsTheCountByTheBuffer) {
    ScriptedUtilities u;
    u.usb.size = record::kSize;
    u.usb.records = {makeRecord("/dev/ttyACM0", true, "SPM-7")};
    u.usb.count = 1000;  // says more than the one record the buffer holds
    u.rs232.size = 2 * record::kSize;
    u.rs232.records = {makeRecord("/dev/ttyS0", false, "RS232"), makeRecord("/dev/ttyS1", false, "RS232")};
    u.rs232.count = 2;
    DeviceManager m(u);
    EXPECT_EQ(listAll(m), (std::vector<std::string>{"USB:/dev/ttyACM0:SPM-7:YES:NO", "COM:/dev/ttyS0:RS232:NO:NO",
                                                     "COM:/dev/ttyS1:RS232:NO:NO"}));
}

// Every byte but the activated field is 'A', so neither port nor description has a NUL. The
// expected string shows each is read only up to its own field width, never running into the next
// field.
TEST(DeviceManager, FixedWidthFieldsWithoutTheirNulStayInTheirField) {
    ScriptedUtilities u;
    std::vector<uint8_t> full(record::kSize, 'A');
    // A zeroed activated field reads as NO.
    memset(full.data() + record::kActivatedOffset, 0, record::kActivatedSize);
    u.usb.size = record::kSize;
    u.usb.records = {full};
    u.usb.count = 1;
    DeviceManager m(u);
    EXPECT_EQ(m.GetDevice(), "USB:" + std::string(record::kPortSize, 'A') + ":" +
                                 std::string(record::kDescriptionSize, 'A') + ":NO:NO");
}

// Each case breaks one USB answer. USB must drop out while COM is still listed, and one expected
// call means the manager did not go on to fetch after the size query. A size query answering
// kListFilled, or asking for size 0, counts as nothing to fetch.
TEST(DeviceManager, FailedCallsLeaveTheirClassOut) {
    struct Case {
        const char *what;
        int usbSizeResult, usbFillResult;
        uint32_t usbSize;
        int expectedUsbCalls;
    } cases[] = {
        {"size query failed", RynBridge::kListFailed, RynBridge::kListFilled, record::kSize, 1},
        {"size query said nothing is needed", RynBridge::kListSizeOnly, RynBridge::kListFilled, 0, 1},
        {"size query answered 1", RynBridge::kListFilled, RynBridge::kListFilled, record::kSize, 1},
        {"filling failed", RynBridge::kListSizeOnly, RynBridge::kListFailed, record::kSize, 2},
        {"filling asked for a bigger buffer", RynBridge::kListSizeOnly, RynBridge::kListSizeOnly, record::kSize, 2},
    };
    for (const auto &c : cases) {
        ScriptedUtilities u;
        // Aggregate order: sizeResult, size, fillResult, count 1, then the one record.
        u.usb = {c.usbSizeResult, c.usbSize, c.usbFillResult, 1, {makeRecord("/dev/ttyACM0", false, "x")}};
        u.rs232.size = record::kSize;
        u.rs232.records = {makeRecord("/dev/ttyS0", false, "RS232")};
        u.rs232.count = 1;
        DeviceManager m(u);
        EXPECT_EQ(listAll(m), std::vector<std::string>{"COM:/dev/ttyS0:RS232:NO:NO"}) << c.what;
        EXPECT_EQ(u.usb.calls, c.expectedUsbCalls) << c.what;
    }
}

// The RS232 size query fails, yet the manager still makes the fill call. That call passes the size
// of 0 the query wrote, so no record fits and the reported count of 1 yields nothing.
TEST(DeviceManager, Rs232RecordsAreAskedForWhateverTheSizeQuerySaid) {
    ScriptedUtilities u;
    u.usb.sizeResult = RynBridge::kListFailed;
    u.rs232.sizeResult = RynBridge::kListFailed;
    u.rs232.records = {makeRecord("/dev/ttyS0", false, "RS232")};
    u.rs232.count = 1;  // a count for a buffer of size 0
    DeviceManager m(u);
    EXPECT_EQ(m.GetDevice(), "");
    EXPECT_EQ(u.usb.calls, 1);
    EXPECT_EQ(u.rs232.calls, 2);
}

// GetNextDevice yields nothing before any GetDevice and keeps yielding nothing past the end. A
// second GetDevice lists afresh from the first device.
TEST(DeviceManager, CursorBeforeAndPastTheList) {
    ScriptedUtilities u;
    u.usb.size = record::kSize;
    u.usb.records = {makeRecord("/dev/ttyACM0", false, "x")};
    u.usb.count = 1;
    DeviceManager m(u);
    EXPECT_EQ(m.GetNextDevice(), "") << "nothing listed yet";
    EXPECT_EQ(m.GetDevice(), "USB:/dev/ttyACM0:x:NO:NO");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(m.GetNextDevice(), "");
    EXPECT_EQ(m.GetDevice(), "USB:/dev/ttyACM0:x:NO:NO") << "a new listing starts over";
}

// A device string needs five ':'-terminated pieces. "USB:::::" gives five with an empty port,
// while "USB::::" and "...:NO:" give only four, since a trailing ':' adds no piece. Only "USB" and
// "COM" reach the utilities, matched case-sensitively. kActivated maps to Success,
// kActivationFailed to ErrorUnknown, and any other result passes through unchanged (5 stays 5).
TEST(DeviceManager, ActivationResults) {
    struct Case {
        const char *device;
        int utilityResult;
        int32_t expected;
        std::vector<std::string> calls;
    } cases[] = {
        {"USB:/dev/ttyACM0:SPM-7:NO:NO", RynBridge::kActivated, RynBridge::Success, {"USB /dev/ttyACM0"}},
        {"COM:/dev/ttyS0:RS232:YES:NO", RynBridge::kActivated, RynBridge::Success, {"COM /dev/ttyS0"}},
        // A failure of the utilities (0) must not read as Success (also 0).
        {"USB:/dev/ttyACM0:SPM-7:NO:NO", RynBridge::kActivationFailed, RynBridge::ErrorUnknown, {"USB /dev/ttyACM0"}},
        {"USB:/dev/ttyACM0:SPM-7:NO:NO", 5, 5, {"USB /dev/ttyACM0"}},
        {"USB:::::", RynBridge::kActivated, RynBridge::Success, {"USB "}},
        {"USB::::", RynBridge::kActivated, RynBridge::kActivationTooFewFields, {}},
        {"USB:/dev/ttyACM0:SPM-7:NO", RynBridge::kActivated, RynBridge::kActivationTooFewFields, {}},
        {"USB:/dev/ttyACM0:SPM-7:NO:", RynBridge::kActivated, RynBridge::kActivationTooFewFields, {}},
        {"", RynBridge::kActivated, RynBridge::kActivationTooFewFields, {}},
        {"BT:00-11-22:Pen:NO:NO", RynBridge::kActivated, RynBridge::kActivationUnsupportedType, {}},
        {"IP:lane 3:10.0.0.20:NO:NO", RynBridge::kActivated, RynBridge::kActivationUnsupportedType, {}},
        {"usb:/dev/ttyACM0:SPM-7:NO:NO", RynBridge::kActivated, RynBridge::kActivationUnsupportedType, {}},
    };
    for (const auto &c : cases) {
        ScriptedUtilities u;
        u.activateResult = c.utilityResult;
        DeviceManager m(u);
        EXPECT_EQ(m.ActivateDevice(c.device), c.expected) << c.device;
        EXPECT_EQ(u.activations, c.calls) << c.device;
    }
}

// The result reads TYPE:name:name:YES. Type 7 has no type text, so the string starts with ':'. Any
// result but 1 gives an empty string. The 248 characters in the last case are what the manager's
// buffer holds.
TEST(DeviceManager, ActivatedDeviceString) {
    struct Case {
        int result;
        std::string name;
        int32_t type;
        std::string expected;
    } cases[] = {
        {1, "/dev/ttyACM0", 0, "USB:/dev/ttyACM0:/dev/ttyACM0:YES"},
        {1, "lane 3", 3, "IP:lane 3:lane 3:YES"},
        {1, "x", 7, ":x:x:YES"},
        {0, "x", 0, ""},
        {2, "x", 0, ""},
        // A name filling the whole buffer without its NUL is cut at the buffer.
        {1, std::string(400, 'n'), 2, "COM:" + std::string(248, 'n') + ":" + std::string(248, 'n') + ":YES"},
    };
    for (const auto &c : cases) {
        ScriptedUtilities u;
        u.activatedResult = c.result;
        u.activatedName = c.name;
        u.activatedType = c.type;
        DeviceManager m(u);
        EXPECT_EQ(m.GetActivatedDevice(), c.expected) << c.name;
    }
}

// ':' ends a piece the way a newline ends a line. An empty text has no pieces, a final ':' adds no
// empty piece, and a leading ':' gives an empty first piece.
TEST(DeviceStrings, SplitReadsPiecesLikeLines) {
    using V = std::vector<std::string>;
    const struct {
        std::string text;
        V pieces;
    } cases[] = {
        {"", {}},
        {":", {""}},
        {"a", {"a"}},
        {"a:", {"a"}},
        {"a::", {"a", ""}},
        {"a::b", {"a", "", "b"}},
        {":a", {"", "a"}},
        {"USB:/dev/ttyACM0:SPM-7:NO:NO", {"USB", "/dev/ttyACM0", "SPM-7", "NO", "NO"}},
    };
    for (const auto &c : cases) EXPECT_EQ(DeviceManager::Split(c.text, ':'), c.pieces) << c.text;
}

// Types 0 to 3 map to USB, BT, COM and IP both ways, and any other number maps to "". Matching
// from text is exact, so a change of case, added spaces or a suffix gives UNKNOWN.
TEST(DeviceStrings, TypeStringsBothWays) {
    const struct {
        int32_t type;
        const char *text;
    } known[] = {{0, "USB"}, {1, "BT"}, {2, "COM"}, {3, "IP"}};
    for (const auto &k : known) {
        EXPECT_EQ(DeviceManager::DeviceTypeToString(k.type), k.text);
        EXPECT_EQ(DeviceManager::DeviceTypeFromString(k.text), k.type);
    }
    for (int32_t t : {4, -1, 99, INT32_MIN}) EXPECT_EQ(DeviceManager::DeviceTypeToString(t), "") << t;
    for (const char *s : {"", "usb", "USB ", " USB", "USBX", "Com"})
        EXPECT_EQ(DeviceManager::DeviceTypeFromString(s), DeviceManager::UNKNOWN) << s;
}

}  // namespace

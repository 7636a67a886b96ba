/*
 * Builds and walks the manager's list of device strings over a DeviceUtilities. GetDevice clears
 * the list, resets the cursor, and fills the list with USB then RS232 entries through
 * appendDevices' two-call query. GetNextDevice advances the cursor through that same list, which
 * only GetDevice rebuilds. ActivateDevice splits a device string, hands its port field to the
 * matching activation call and maps the result to a status code. GetActivatedDevice formats the
 * utilities' answer.
 */
#include "devicebridge/device_manager.h"

#include "devicebridge/device_record.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace RynBridge {

// Function-local statics are built once, on first call. sysfs is declared first, so it is
// destroyed after the manager that refers to it.
DeviceManager &DeviceManager::GetInstance() {
    static SysfsDeviceUtilities sysfs;
    static DeviceManager manager(sysfs);
    return manager;
}

void DeviceManager::appendDevices(ListCall call, DeviceType type, bool secondCallAlways) {
    uint32_t size = 0;
    uint32_t count = 0;
    const int first = (utilities_.*call)(nullptr, &size, &count);
    // Without secondCallAlways, the fill is skipped unless the size query gave kListSizeOnly with
    // a non-zero size. kListFilled with 0 (no devices) and kListFailed both end here.
    if (!secondCallAlways && !(first == kListSizeOnly && size != 0)) return;
    std::vector<uint8_t> buffer;
    try {
        // For RS232 the size may be 0; the buffer is then empty and a null pointer is passed, as
        // in the size query.
        buffer.assign(size, 0);
    } catch (const std::bad_alloc &) {
        return;  // this class of devices is left out
    }
    const uint32_t capacity = size;
    count = 0;
    if ((utilities_.*call)(buffer.empty() ? nullptr : buffer.data(), &size, &count) != kListFilled) return;
    // Never trust the count beyond what the buffer holds.
    const size_t n = std::min<size_t>(count, capacity / record::kSize);
    const std::string typeText = DeviceTypeToString(type);
    for (size_t i = 0; i < n; ++i) {
        const record::View r(buffer.data() + i * record::kSize);
        // Each entry reads "type:port:description:YES|NO:NO", for example
        // "USB:/dev/ttyACM0:Terminal:YES:NO".
        devices.push_back(typeText + ":" + std::string(r.port()) + ":" + std::string(r.description()) + ":" +
                          (r.activated() ? "YES" : "NO") + ":NO");
    }
}

std::string DeviceManager::entryAtCursor() const { return cursor < devices.size() ? devices[cursor] : std::string(); }

std::string DeviceManager::GetDevice() {
    devices.clear();
    cursor = 0;
    appendDevices(&DeviceUtilities::getUSBDevices, USB, false);
    // RS232 ports are asked for their records whatever the size query said.
    appendDevices(&DeviceUtilities::getRS232Devices, COM, true);
    return entryAtCursor();
}

std::string DeviceManager::GetNextDevice() {
    // Stopping at UINT32_MAX keeps the cursor past the end for good, so entryAtCursor keeps
    // returning "".
    if (cursor != UINT32_MAX) ++cursor;  // past the end it keeps counting, without wrapping to the start
    return entryAtCursor();
}

int32_t DeviceManager::ActivateDevice(const std::string &device) {
    const std::vector<std::string> fields = Split(device, ':');
    // At least five fields are required, though only the type (field 0) and the port (field 1) are
    // used.
    if (fields.size() < 5) return kActivationTooFewFields;
    int result;
    switch (DeviceTypeFromString(fields[0])) {
    case USB:
        result = utilities_.activateUSBDevice(fields[1].c_str());
        break;
    case COM:
        result = utilities_.activateRS232Device(fields[1].c_str());
        break;
    default:
        return kActivationUnsupportedType;
    }
    if (result == kActivated) return Success;
    // A failed activation must not read as Success (its code is 0).
    if (result == kActivationFailed) return ErrorUnknown;
    return result;
}

std::string DeviceManager::GetActivatedDevice() {
    char name[kActivatedNameCapacity] = {};
    int32_t type = 0;
    // Anything but 1 from the utilities means no activated device, returned as an empty string.
    if (utilities_.getActivatedDevice(name, sizeof name, &type) != 1) return {};
    // strnlen bounds the name even when the utilities left no NUL.
    const std::string n(name, strnlen(name, sizeof name));
    return DeviceTypeToString(type) + ":" + n + ":" + n + ":YES";
}

std::vector<std::string> DeviceManager::Split(const std::string &text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // Splitting "a::b:" gives "a", "", "b": after the last separator start equals the size, so the
    // loop ends without an empty piece.
    while (start < text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::string DeviceManager::DeviceTypeToString(int32_t type) {
    switch (type) {
    case USB: return "USB";
    case BT: return "BT";
    case COM: return "COM";
    case IP: return "IP";
    default: return "";
    }
}

DeviceManager::DeviceType DeviceManager::DeviceTypeFromString(const std::string &text) {
    // Compares against DeviceTypeToString's own strings, so the two stay inverse for the four
    // known types.
    for (DeviceType t : {USB, BT, COM, IP})
        if (text == DeviceTypeToString(t)) return t;
    return UNKNOWN;
}

}  // namespace RynBridge

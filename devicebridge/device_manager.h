// The device manager of the device bridge: lists the terminals attached to
// this computer as device strings, activates one, and reads back the
// activated one. Device strings are fields separated by ":" (type, port,
// description, "YES"/"NO" activated, "NO").
//
// One instance per process (GetInstance); tests build their own over other
// DeviceUtilities. Not thread-safe: the exported functions serialise their
// calls (exports.cpp).
#pragma once

#include "devicebridge/device_utilities.h"

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace RynBridge {

// Status codes (32-bit signed).
inline constexpr int32_t Success = 0;
inline constexpr int32_t ErrorUnknown = INT32_MIN;
inline constexpr int32_t ErrorBridgeInitializationFailed = -4;
inline constexpr int32_t ErrroRYNserviceIsNotStarted = -5;
inline constexpr int32_t StatusCompanionConnected = 1;
inline constexpr int32_t StatusCompanionNotConnected = 0;
inline constexpr int32_t StatusUnknown = INT32_MIN;
// ActivateDevice's own refusals.
inline constexpr int32_t kActivationTooFewFields = -1;
inline constexpr int32_t kActivationUnsupportedType = 8;

class DeviceManager {
public:
    enum DeviceType : int32_t { USB = 0, BT = 1, COM = 2, IP = 3, UNKNOWN = 4 };

    // The process's manager, over sysfs at "/sys"; created on first use.
    static DeviceManager &GetInstance();

    explicit DeviceManager(DeviceUtilities &utilities) : utilities_(utilities) {}

    // Lists afresh; the first device string, or "".
    std::string GetDevice();
    // The device string after the last one returned, or "" past the end.
    std::string GetNextDevice();
    // Success; kActivationTooFewFields; kActivationUnsupportedType (BT, IP,
    // anything but USB and COM); ErrorUnknown when the activation failed;
    // any other result of the utilities as it is.
    int32_t ActivateDevice(const std::string &device);
    // "type:name:name:YES", or "" when nothing is activated.
    std::string GetActivatedDevice();

    // The pieces between separators, read like lines with `separator` as
    // line end: empty pieces count, a trailing separator gives no empty last
    // piece, an empty text gives none.
    static std::vector<std::string> Split(const std::string &text, char separator);
    // "USB", "BT", "COM", "IP"; "" for anything else.
    static std::string DeviceTypeToString(int32_t type);
    // Exact, case-sensitive match of a whole string; UNKNOWN otherwise.
    static DeviceType DeviceTypeFromString(const std::string &text);

private:
    using ListCall = int (DeviceUtilities::*)(void *, uint32_t *, uint32_t *);
    void appendDevices(ListCall call, DeviceType type, bool secondCallAlways);
    std::string entryAtCursor() const;

    std::vector<std::string> devices;
    uint32_t cursor = 0;
    DeviceUtilities &utilities_;
};

}  // namespace RynBridge

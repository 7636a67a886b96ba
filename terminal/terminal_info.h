// The terminal as a device: its numbers, full serial number, battery level,
// software components (and from them the version of its service
// component), busy/idle state and display backlight. Each function is one
// operation over the channel (services/operation.h) on the caller's
// thread; the container is the first argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class PDA_Manager;

namespace ryn::terminal {

namespace info {
inline constexpr uint32_t kSerialNumber = 0x40002080;
inline constexpr uint32_t kProductNumber = 0x40002081;
inline constexpr uint32_t kFullSerialNumber = 0x40002E10;
inline constexpr uint32_t kBatteryLevel = 0x400020B2;
inline constexpr uint32_t kComponents = 0x40002260;
inline constexpr uint32_t kComponentsStatus = 0x40002261;
inline constexpr uint32_t kState = 0x40002070;
inline constexpr uint32_t kBacklightValue = 0x40003700;
inline constexpr uint32_t kBacklightState = 0x40003710;
// The service component's entry in the components list; its version is
// the 4 characters that follow.
inline constexpr char kServiceComponent[] = "813700";
inline constexpr size_t kVersionLength = 4;
}  // namespace info

struct TerminalNumbers {
    uint32_t serialNumber = 0;
    uint32_t productNumber = 0;
};

// True when either number arrived.
bool GetSPMInfo(PDA_Manager *manager, TerminalNumbers *numbers);
// Zeroes the destination, then copies the text with its NUL; true when it
// fitted (its length below size).
bool GetFullSerialNumber(PDA_Manager *manager, char *destination, size_t size);
bool GetBatteryLevel(PDA_Manager *manager, uint8_t *level);
// The component list, in memory; true when the terminal's status was 0.
bool ReadComponents(PDA_Manager *manager, std::string &list);
// The same, written to the file at path.
bool GetComponentsInfo(PDA_Manager *manager, const char *path);
// The 4 characters after "813700" in the list, NUL-terminated in out[5];
// out is left untouched when the component is not listed. The result is
// the component query's.
bool GetSpmciVersion(PDA_Manager *manager, char out[info::kVersionLength + 1]);
// Finds the service component's version in a list; false when not there.
bool findServiceVersion(const std::string &list, char out[info::kVersionLength + 1]);
// 1 idle, 2 busy, other values as received. 1 without asking the terminal
// when no operation is in progress.
int GetSPMState(PDA_Manager *manager);
// 4 when no operation is in progress, otherwise GetSPMState.
int GetSPMState_Extended(PDA_Manager *manager);
bool LockBacklight(PDA_Manager *manager, uint32_t value, uint8_t *state);
// Gives one channel user back; prints the users that remain; returns 0.
int RYNConnectionStatus(PDA_Manager *manager, int unused);

}  // namespace ryn::terminal

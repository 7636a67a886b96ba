// The serial ports of this computer, read from sysfs (the kernel's device
// tree): USB serial adapters and RS232 ports. The sysfs root is a
// parameter so tests can hand in a fake tree; production reads "/sys".
//
// A tty of <root>/class/tty counts when it has a device behind it (virtual
// consoles and pseudo-terminals have none):
//  - USB: the device's path has an ancestor of the "usb" subsystem (ttyUSB*
//    from usb-serial drivers, ttyACM* from the modem class driver). The
//    description is the USB device's "manufacturer" and "product".
//  - RS232: a ttyS* without USB ancestor whose "type" (the UART type) is
//    not 0: the kernel registers ttyS0..ttyS31 whether or not a UART sits
//    behind them, and gives those without one the type 0.
// Descriptions are printable ASCII without ":" (the device strings'
// separator); other bytes are replaced by "?". Ports are "/dev/" + name.
//
// Stateless; callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace RynBridge {

enum class PortKind { Usb, Rs232 };

struct SerialPort {
    PortKind kind;
    std::string port;         // "/dev/ttyUSB0"
    std::string description;  // "Calvorin SPM-7"

    bool operator==(const SerialPort &) const = default;
};

// Attribute texts longer than this are cut (sysfs attributes are at most a
// page; a description field holds far less).
inline constexpr size_t kMaxAttribute = 4096;

// Every USB and RS232 port, in natural name order (ttyACM2 before
// ttyACM10); nothing when <root>/class/tty cannot be read.
std::optional<std::vector<SerialPort>> scanSerialPorts(const std::string &sysfsRoot);

// Printable ASCII without ':', every other byte replaced by '?', cut to
// `limit` bytes.
std::string cleanDescription(std::string_view text, size_t limit);

}  // namespace RynBridge

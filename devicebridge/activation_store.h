// The activated terminal as the device bridge keeps it on Linux: the
// service's own file, home + "/.CalvorinKestova/KestovaLinux.txt" (the home
// of ryn::config::homeDirectory(), RYN_HOME in tests), holding
// "Name=<device path>;Type=<n>" (type 0 USB, 2 RS232). The service reads the
// pairs at each start, and its serial line opener takes the first pair's
// value as the device, so the Name pair comes first.
//
// Writing is atomic: a temporary file in the same folder, then a rename, so
// a reader sees the old file or the new one, never half of one. The folder
// is created with mode 0700 and the file with 0600; neither a folder nor a
// file that is a symbolic link is followed.
//
// Stateless; concurrent writers end with one of their files, whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace RynBridge {

// Device paths longer than this do not fit the serial line opener's
// 100-byte read of "Name=<path>;".
inline constexpr size_t kMaxActivatedPort = 100 - (sizeof "Name=" - 1) - 1;
static_assert(kMaxActivatedPort == 94);

// An absolute path without ";" or "=" (they would end the pair or the key)
// or control characters, of at most kMaxActivatedPort bytes.
bool isActivatablePort(std::string_view port);

// Writes the file naming `port` with `type`; false when the port is
// refused, there is no home or the file cannot be written (the old file
// then stays).
bool writeActivation(std::string_view port, int32_t type);

struct Activation {
    std::string name;
    int32_t type = 0;
};

// The activated terminal from the file: its Name (an IP
// terminal without one is named by its AddrIP) and Type (0 when missing).
// Nothing when there is no file, no name, or a value the service's reader
// would refuse.
std::optional<Activation> readActivation();

}  // namespace RynBridge

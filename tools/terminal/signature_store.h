// Where the simulators keep the signature bitmaps the host sends: one file,
// replaced by each new signature. The one piece of file I/O of the
// terminal's logic library; call it from the simulator's own thread.
#pragma once

#include <cstdint>
#include <string>

namespace simterm {

// Writes the bitmap to path (created or replaced, mode 0644, never through
// a symbolic link): "saved <path>", or "not-saved <reason>".
std::string storeSignatureFile(const std::string &path, const std::string &bitmap);

// "WxH" as two numbers of 1 to 65535; false when malformed.
bool parseArea(const std::string &text, uint16_t &width, uint16_t &height);

}  // namespace simterm

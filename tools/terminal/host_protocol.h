// Tags of the host services the simulated terminal asks for (besides
// receipts), and the layout of the monochrome bitmap file a signature comes
// in, named once. Pure constants; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace simterm {

namespace host_services {

namespace sig {
inline constexpr uint32_t kRequest = 0x60020002;
inline constexpr uint32_t kX = 0x40002140;        // LE16 each
inline constexpr uint32_t kY = 0x40002141;
inline constexpr uint32_t kWidth = 0x40002142;
inline constexpr uint32_t kHeight = 0x40002143;
inline constexpr uint32_t kTimeout = 0x40002144;  // seconds
inline constexpr uint32_t kNoImage = 0x40002145;  // presence only
inline constexpr uint32_t kStatus = 0x40002150;   // answer: 1 byte
inline constexpr uint32_t kImage = 0x40002151;    // answer: the bitmap file
}  // namespace sig

namespace message {
inline constexpr uint32_t kRequest = 0x60010005;  // the root's value is the message
inline constexpr uint32_t kStatus = 0x40002500;   // answer: LE32, 0 accepted
}  // namespace message

namespace power {
inline constexpr uint32_t kRequest = 0x6001000C;
inline constexpr uint32_t kStatus = 0x40002190;       // 1
inline constexpr uint32_t kAcLine = 0x40002191;       // 1
inline constexpr uint32_t kBatteryFlag = 0x40002192;  // 1
inline constexpr uint32_t kLifePercent = 0x40002193;  // 1
inline constexpr uint32_t kVoltage = 0x40002194;      // 4
inline constexpr uint32_t kCurrent = 0x40002195;      // 4
inline constexpr uint32_t kTemperature = 0x40002196;  // 4
}  // namespace power

namespace info {
inline constexpr uint32_t kPdaInfoRequest = 0x60020009;
inline constexpr uint32_t kSerialNumber = 0x40002080;
inline constexpr uint32_t kAddonRequest = 0x6002000E;
inline constexpr uint32_t kAddonType = 0x40002F10;     // 1
inline constexpr uint32_t kAddonVersion = 0x40002F11;  // text with its NUL
inline constexpr uint32_t kHostByNameRequest = 0x6002000F;
inline constexpr uint32_t kDomainNameRequest = 0x60020010;
inline constexpr uint32_t kHostName = 0x40003000;  // text with its NUL
inline constexpr uint32_t kAddress = 0x40003010;   // dotted IPv4 text with its NUL
}  // namespace info

namespace com {
inline constexpr uint32_t kStateRequest = 0x60020003;
inline constexpr uint32_t kWlan = 0x40002171;  // containers, in the answer's order
inline constexpr uint32_t kLan = 0x40002173;
inline constexpr uint32_t kBt = 0x40002172;
inline constexpr uint32_t kGprs = 0x40002170;
inline constexpr uint32_t kState = 0x40002270;    // 1 byte: 0 on, 1 off
inline constexpr uint32_t kAddress = 0x40002271;  // 6 bytes
inline constexpr uint32_t kSetChannelRequest = 0x60020004;
inline constexpr uint32_t kChannel = 0x40002180;  // 1 byte
inline constexpr uint32_t kStatus = 0x40002190;   // answer: 1 byte
}  // namespace com

}  // namespace host_services

// Bitmap file: 14-byte file header, 40-byte info header, two-entry palette,
// rows of 1-bit pixels padded to 4 bytes; all little-endian.
namespace bmp {
inline constexpr size_t kFileSize = 2;
inline constexpr size_t kPixelOffset = 10;
inline constexpr size_t kFileHeaderLen = 14;
inline constexpr size_t kInfoSize = 14;
inline constexpr size_t kWidth = 18;
inline constexpr size_t kHeight = 22;
inline constexpr size_t kPlanes = 26;
inline constexpr size_t kBitCount = 28;
inline constexpr size_t kCompression = 30;
inline constexpr size_t kInfoLen = 40;
inline constexpr size_t kPalette = 54;
inline constexpr size_t kPaletteLen = 8;
}  // namespace bmp

}  // namespace simterm

// The fixed-width record of one serial device, as the listing calls hand
// them over (a buffer of records, sizes in bytes):
//   port         16 bytes, NUL-terminated device path
//   activated     4 bytes, 32-bit, non-zero when it is the activated device
//   description 264 bytes, NUL-terminated
// Readers go through RecordView, which never reads past a field even when a
// writer forgot the terminating NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace RynBridge::record {

inline constexpr size_t kPortOffset = 0;
inline constexpr size_t kPortSize = 16;
inline constexpr size_t kActivatedOffset = kPortOffset + kPortSize;
inline constexpr size_t kActivatedSize = 4;
inline constexpr size_t kDescriptionOffset = kActivatedOffset + kActivatedSize;
inline constexpr size_t kDescriptionSize = 264;
inline constexpr size_t kSize = kDescriptionOffset + kDescriptionSize;
static_assert(kSize == 284);

// Longest texts a record holds (room is kept for the NUL).
inline constexpr size_t kMaxPort = kPortSize - 1;
inline constexpr size_t kMaxDescription = kDescriptionSize - 1;

// REQUIRES: `at` points to kSize readable bytes.
class View {
public:
    explicit View(const uint8_t *at) : at_(at) {}
    std::string_view port() const { return field(kPortOffset, kPortSize); }
    bool activated() const {
        int32_t flag;
        memcpy(&flag, at_ + kActivatedOffset, sizeof flag);
        return flag != 0;
    }
    std::string_view description() const { return field(kDescriptionOffset, kDescriptionSize); }

private:
    std::string_view field(size_t offset, size_t size) const {
        const char *p = reinterpret_cast<const char *>(at_ + offset);
        return {p, strnlen(p, size)};
    }
    const uint8_t *at_;
};

// Writes one record; texts longer than their field are cut.
// REQUIRES: `at` points to kSize writable bytes.
inline void write(uint8_t *at, std::string_view port, bool activated, std::string_view description) {
    memset(at, 0, kSize);
    memcpy(at + kPortOffset, port.data(), port.size() < kMaxPort ? port.size() : kMaxPort);
    const int32_t flag = activated ? 1 : 0;
    memcpy(at + kActivatedOffset, &flag, sizeof flag);
    memcpy(at + kDescriptionOffset, description.data(),
           description.size() < kMaxDescription ? description.size() : kMaxDescription);
}

}  // namespace RynBridge::record

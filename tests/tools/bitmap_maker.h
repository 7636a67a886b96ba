// Monochrome bitmap files for the signature tests: 1 bit per pixel, bottom
// row first, palette entry 0 black (ink) and 1 white, rows padded to 4
// bytes, as a signature pad application would write them.
#pragma once

#include "services/wire.h"

#include <cstdint>
#include <functional>
#include <string>

namespace ryn::test {

inline std::string monochromeBitmap(int width, int height, const std::function<bool(int x, int y)> &ink) {
    const uint32_t stride = ((uint32_t(width) + 31) / 32) * 4;
    const uint32_t pixels = stride * uint32_t(height);
    const uint32_t offset = 14 + 40 + 8;
    std::string b(offset + pixels, '\0');
    auto *p = reinterpret_cast<unsigned char *>(b.data());
    p[0] = 'B';
    p[1] = 'M';
    wire::storeLe32(p + 2, uint32_t(b.size()));
    wire::storeLe32(p + 10, offset);
    wire::storeLe32(p + 14, 40);
    wire::storeLe32(p + 18, uint32_t(width));
    wire::storeLe32(p + 22, uint32_t(height));
    wire::storeLe16(p + 26, 1);
    wire::storeLe16(p + 28, 1);
    wire::storeLe32(p + 34, pixels);
    // Palette: 0 black, 1 white.
    p[58] = p[59] = p[60] = 0xFF;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (!ink(x, y)) p[offset + uint32_t(height - 1 - y) * stride + uint32_t(x) / 8] |= uint8_t(0x80 >> (x % 8));
    return b;
}

}  // namespace ryn::test

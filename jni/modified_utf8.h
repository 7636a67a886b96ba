// Texts for the JVM: NewStringUTF takes "modified UTF-8" (U+0000 as C0 80,
// supplementary characters as two 3-byte surrogates, no 4-byte forms) and
// may abort the JVM on anything else. The bridge's texts come from files and
// sysfs, so they may hold any bytes: toModifiedUtf8 keeps what is already
// modified UTF-8 (so a Java string written by GetStringUTFChars comes back
// unchanged), re-encodes 4-byte UTF-8 as surrogate pairs, and turns every
// byte that starts no such sequence into U+FFFD. Pure function; no JNI
// needed to test it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ryn::jni {

inline void appendThreeBytes(std::string &out, uint32_t c) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
}

// The code point of the sequence at text[i] and its length, or length 0
// when there is none (stray continuation byte, truncated or overlong
// sequence, beyond U+10FFFF). Surrogates in 3-byte form are taken: Java
// strings hold them, paired or not.
inline uint32_t decodeUtf8(std::string_view text, size_t i, size_t &length) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t b0 = byte(i);
    length = 0;
    size_t n;
    uint32_t c, min;
    if (b0 < 0x80) {
        length = 1;
        return b0;
    } else if ((b0 & 0xe0) == 0xc0) {
        n = 2, c = b0 & 0x1f, min = 0x80;
    } else if ((b0 & 0xf0) == 0xe0) {
        n = 3, c = b0 & 0x0f, min = 0x800;
    } else if ((b0 & 0xf8) == 0xf0) {
        n = 4, c = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (text.size() - i < n) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
        c = (c << 6) | (byte(i + k) & 0x3f);
    }
    if (c < min || c > 0x10ffff) return 0;
    length = n;
    return c;
}

inline std::string toModifiedUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text.substr(i, 2) == "\xc0\x80") {  // the JVM's own U+0000
            out += text.substr(i, 2);
            i += 2;
            continue;
        }
        size_t length;
        const uint32_t c = decodeUtf8(text, i, length);
        if (length == 0) {
            appendThreeBytes(out, 0xfffd);
            ++i;
            continue;
        }
        if (c == 0) {
            out += "\xc0\x80";
        } else if (c < 0x10000) {
            out.append(text.substr(i, length));
        } else {
            const uint32_t v = c - 0x10000;
            appendThreeBytes(out, 0xd800 | (v >> 10));
            appendThreeBytes(out, 0xdc00 | (v & 0x3ff));
        }
        i += length;
    }
    return out;
}

}  // namespace ryn::jni

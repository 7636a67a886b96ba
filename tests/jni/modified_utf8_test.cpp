// Texts handed to the JVM: whatever bytes come in, what goes to
// NewStringUTF is modified UTF-8, and what already was comes through as it
// is.
#include "jni/modified_utf8.h"

#include <gtest/gtest.h>

namespace {

using ryn::jni::toModifiedUtf8;

const std::string kReplacement = "\xef\xbf\xbd";

TEST(ModifiedUtf8, KeepsWhatTheJvmAcceptsAndReplacesTheRest) {
    const struct {
        const char *what;
        std::string in, out;
    } cases[] = {
        {"ASCII", "USB:/dev/ttyACM0:SPM-7:NO:NO", "USB:/dev/ttyACM0:SPM-7:NO:NO"},
        {"2- and 3-byte characters", "M\xc3\xbcller \xe2\x82\xac", "M\xc3\xbcller \xe2\x82\xac"},
        {"4-byte character becomes a surrogate pair", "\xf0\x9f\x98\x80", "\xed\xa0\xbd\xed\xb8\x80"},
        {"surrogates in 3-byte form (from GetStringUTFChars) stay", "\xed\xa0\xbd\xed\xb8\x80",
         "\xed\xa0\xbd\xed\xb8\x80"},
        {"the JVM's U+0000 stays", "a\xc0\x80z", "a\xc0\x80z"},
        {"bytes of another encoding", "caf\xe9", "caf" + kReplacement},
        {"stray continuation bytes", "\x80\xbf", kReplacement + kReplacement},
        {"truncated sequence at the end", "ab\xe2\x82", "ab" + kReplacement + kReplacement},
        {"truncated sequence before ASCII", "\xe2\x82x", kReplacement + kReplacement + "x"},
        {"overlong '/'", "\xc0\xaf", kReplacement + kReplacement},
        {"overlong 3-byte", "\xe0\x80\xaf", kReplacement + kReplacement + kReplacement},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},
        {"bytes F8-FF start nothing", "\xf8\xff", kReplacement + kReplacement},
        {"empty", "", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(toModifiedUtf8(c.in), c.out) << c.what;
}

// Every output byte sequence is modified UTF-8: only 1-byte ASCII (no NUL),
// 2-byte and 3-byte forms, for any input of two bytes.
TEST(ModifiedUtf8, EveryPairOfBytesGivesModifiedUtf8) {
    auto valid = [](const std::string &s) {
        for (size_t i = 0; i < s.size();) {
            const auto b = static_cast<uint8_t>(s[i]);
            size_t n = b == 0 ? 0 : b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : 0;
            if (n == 0 || i + n > s.size()) return false;
            for (size_t k = 1; k < n; ++k)
                if ((static_cast<uint8_t>(s[i + k]) & 0xc0) != 0x80) return false;
            i += n;
        }
        return true;
    };
    for (int a = 1; a < 256; ++a)
        for (int b = 1; b < 256; ++b) {
            const std::string in{static_cast<char>(a), static_cast<char>(b)};
            ASSERT_TRUE(valid(toModifiedUtf8(in))) << a << " " << b;
        }
}

}  // namespace

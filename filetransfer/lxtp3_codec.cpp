// LXTP3 encoding helpers, result texts and the trace hook.
#include "filetransfer/lxtp3.h"
#include "filetransfer/lxtp3_wire.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ryn::lxtp3 {

namespace {

// Atomic so that LXTP3_Debug_Init may swap the hook while other threads are tracing; each trace
// loads it once and uses that copy.
std::atomic<TraceFunction> g_trace{nullptr};

// Indexed by LXTP3_ERR_INTERNAL_RESOURCE - code, so the names must follow the error codes in order
// from INTERNAL_RESOURCE down to FILE_SYSTEM, one step apart. The static_assert pins the count at
// 21.
constexpr const char *kErrorNames[] = {
    "INTERNAL_RESOURCE", "INVALID_PARAMETER", "INVALID_HANDLE",     "INVALID_RIGHTS",       "ABORTED",
    "COMMUNICATION",     "TIMEOUT",           "PROTOCOL",           "INTERRUPTED",          "COMPRESSION",
    "INVALID_PACKAGE",   "IDENTIFICATION",    "INJECTION",          "NOTHING_TO_INSTALL",   "INSTALLATION",
    "INVALID_PACKAGE_LIST", "INVALID_CALL",   "CONNECTION",         "POSTPONED_JOB",        "SERVER",
    "FILE_SYSTEM",
};
static_assert(sizeof kErrorNames / sizeof kErrorNames[0] == 21);

// Both string readers share this: it reads a length-prefixed string, with `filtered` rejects the
// first byte wire::firstForbidden flags, and returns a malloc'd NUL-terminated copy. The outputs
// are untouched on any failure.
int getString(const uint8_t *in, size_t available, char **text, size_t *consumed, bool filtered, const char *who) {
    if (!in || !text || !consumed) return LXTP3_ERR_INVALID_PARAMETER;
    wire::Reader r(in, available);
    std::string_view s;
    if (!r.varBytes(s)) return LXTP3_ERR_INVALID_PARAMETER;
    if (filtered) {
        const size_t bad = wire::firstForbidden(s);
        if (bad != std::string_view::npos) {
            LXTP3_Debug_Trace(1, "%s - Bad character found [0x%02X]", who, unsigned(uint8_t(s[bad])));
            return LXTP3_ERR_INVALID_PARAMETER;
        }
    }
    char *copy = static_cast<char *>(std::malloc(s.size() + 1));
    if (!copy) return LXTP3_ERR_INTERNAL_RESOURCE;
    std::memcpy(copy, s.data(), s.size());
    copy[s.size()] = '\0';
    *text = copy;
    *consumed = available - r.remaining();
    return LXTP3_OK;
}

}  // namespace

const char *LXTP3_Debug_GetErrorString(int code) {
    if (code == 0) return "OK";
    // The range check keeps the index between 0 and 20. For example, INTERNAL_RESOURCE - 1 gives
    // index 1, "INVALID_PARAMETER".
    if (code <= LXTP3_ERR_INTERNAL_RESOURCE && code >= LXTP3_ERR_FILE_SYSTEM)
        return kErrorNames[LXTP3_ERR_INTERNAL_RESOURCE - code];
    // Other negative codes are taken as negated system errors, as hostRemove returns them.
    if (code < 0 && code > -10000) return strerror(-code);  // glibc's table: no shared buffer
    return "???";
}

void LXTP3_Debug_Init(TraceFunction function) { g_trace.store(function); }

void LXTP3_Debug_Trace(int level, const char *format, ...) {
    const TraceFunction f = g_trace.load();
    if (!f) return;
    char text[256];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf reports the length it would have written, so a long message is clamped to the 255
    // bytes actually stored.
    if (size_t(n) >= sizeof text) n = sizeof text - 1;
    // The library's levels 0 to 2 reach the hook as 1 to 3, and anything else as -1.
    f(level >= 0 && level <= 2 ? level + 1 : -1, text, size_t(n));
}

void LXTP3_Debug_TraceBuffer(int level, const char *title, const void *data, size_t size) {
    const TraceFunction f = g_trace.load();
    if (!f || !data) return;
    // Each byte adds three characters. Once the next one would pass kLine - 3, "..." is appended
    // instead and the dump stops, so the text stays within about 1 KiB.
    constexpr size_t kLine = 1024;
    std::string line = title ? title : "";
    const auto *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < size; ++i) {
        // Only dumps longer than 32 bytes are broken into rows of 32, and the first row starts on
        // a new line after the title.
        if (size > 32 && i % 32 == 0) line += '\n';
        if (line.size() + 3 > kLine - 3) {
            line += "...";
            break;
        }
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", p[i]);
        line += hex;
    }
    f(level >= 0 && level <= 2 ? level + 1 : -1, line.c_str(), line.size());
}

size_t LXTP3_Variable_GetLengthSize(uint32_t value) { return wire::lengthSize(value); }

size_t LXTP3_Variable_EncodeLength(uint32_t value, uint8_t *out) { return out ? wire::encodeLength(value, out) : 0; }

size_t LXTP3_Variable_DecodeLength(const uint8_t *in, uint32_t *value, size_t available) {
    if (!in || !value) return 0;
    return wire::decodeLength(in, available, *value);
}

size_t LXTP3_Variable_EncodeInteger(uint64_t value, uint8_t *out, size_t capacity) {
    // Counts the bytes the value needs, at least 1 (so 0 encodes as one zero byte) and at most 8.
    // For example, 0x1234 gives count 2 and writes 02 34 12: the count, then the value
    // little-endian.
    size_t count = 1;
    while (count < 8 && (value >> (8 * count)) != 0) ++count;
    if (!out || capacity < count + 1) return 0;
    out[0] = uint8_t(count);
    for (size_t i = 0; i < count; ++i) out[1 + i] = uint8_t(value >> (8 * i));
    return count + 1;
}

int LXTP3_String_AppendVariable(uint8_t *out, size_t capacity, const char *text, size_t *written) {
    if (!out || !written) return LXTP3_ERR_INVALID_PARAMETER;
    const size_t n = text ? std::strlen(text) : 0;
    const size_t prefix = wire::lengthSize(n);
    // The `>=` keeps one byte spare, so a text that would exactly fill `capacity` is refused. A
    // prefix size of 0 means the length cannot be encoded.
    if (prefix == 0 || prefix + n >= capacity) return LXTP3_ERR_INVALID_PARAMETER;
    wire::encodeLength(n, out);
    if (n) std::memcpy(out + prefix, text, n);
    *written = prefix + n;
    return LXTP3_OK;
}

// Rejects forbidden bytes, unlike the Utf8 variant below, which copies every byte.
int LXTP3_String_GetVariable(const uint8_t *in, size_t available, char **text, size_t *consumed) {
    return getString(in, available, text, consumed, true, "LXTP3_String_GetVariable");
}

int LXTP3_String_GetVariableUtf8(const uint8_t *in, size_t available, char **text, size_t *consumed) {
    return getString(in, available, text, consumed, false, "LXTP3_String_GetVariableUtf8");
}

// Copies exactly `length` raw bytes with no prefix; an embedded NUL ends the C string early but is
// still copied.
int LXTP3_String_Get(const uint8_t *in, size_t available, size_t length, char **text, size_t *lengthOut) {
    if (!in || !text || length > available) return LXTP3_ERR_INVALID_PARAMETER;
    char *copy = static_cast<char *>(std::malloc(length + 1));
    if (!copy) return LXTP3_ERR_INTERNAL_RESOURCE;
    std::memcpy(copy, in, length);
    copy[length] = '\0';
    *text = copy;
    if (lengthOut) *lengthOut = length;
    return LXTP3_OK;
}

int LXTP3_Integer_Get(const uint8_t *in, size_t available, size_t size, uint32_t *value, size_t *consumed) {
    if (!in || !value || size == 0 || size > 4 || size > available) return LXTP3_ERR_INVALID_PARAMETER;
    uint32_t v = 0;
    // Little-endian: bytes 01 02 with size 2 give 0x0201.
    for (size_t i = 0; i < size; ++i) v |= uint32_t(in[i]) << (8 * i);
    *value = v;
    if (consumed) *consumed = size;
    return LXTP3_OK;
}

char *LXTP3_String_Duplicate(const char *text) { return text ? strdup(text) : nullptr; }

}  // namespace ryn::lxtp3

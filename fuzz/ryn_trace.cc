// The ryn tool's trace reader on arbitrary files (`ryn log --file` reads
// traces sent by others, and a trace holds terminals' raw texts): the
// oldest-first order, the lines between two marker positions, the fields
// of each line, and what is printed of it. The text form never holds a
// control character but a tab or the colour codes; the JSON string is
// valid UTF-8 without raw control characters.
#include "tools/ryn/json.h"
#include "tools/ryn/trace.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

void check(bool ok) {
    if (!ok) abort();
}

void examine(const std::string &line) {
    const ryncli::TraceRecord r = ryncli::parseTraceLine(line);
    check(r.raw == line);
    const std::string plain = ryncli::renderTraceLine(r, false);
    for (unsigned char c : plain) check(c >= 0x20 ? c != 0x7f : c == '\t');
    const std::string quoted = ryncli::jsonQuote(r.level.empty() ? r.raw : r.message);
    for (unsigned char c : quoted) check(c >= 0x20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    // Two marker positions from the first bytes, the file from the rest.
    uint16_t oldPos, newPos;
    std::memcpy(&oldPos, data, 2);
    std::memcpy(&newPos, data + 2, 2);
    const std::string content(reinterpret_cast<const char *>(data) + 4, size - 4);
    for (const auto &line : ryncli::chronologicalLines(content)) examine(line);
    if (oldPos <= content.size() && newPos <= content.size())
        for (const auto &line : ryncli::linesBetween(content, oldPos, newPos)) examine(line);
    return 0;
}

/*
 * Serialises Json values to compact JSON text. jsonQuote escapes a string byte by byte: it passes
 * whole UTF-8 sequences through as utf8Length finds them and replaces any other byte with U+FFFD,
 * so the text it writes is always valid UTF-8. set and push first turn a value of another kind
 * into an empty object or array. dump walks arrays and objects recursively through dumpTo, and
 * every level appends to one shared buffer.
 */
#include "tools/ryn/json.h"

#include <cstdio>

namespace ryncli {

namespace {

// Length of the well-formed UTF-8 sequence at s[0], or 0 when it is not one
// (overlong forms, surrogates and values above U+10FFFF are refused).
size_t utf8Length(std::string_view s) {
    // Bytes are read as unsigned so that the range tests below see 0x80 to 0xff as large values
    // rather than negative chars.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = byte(0);
    size_t n;
    uint32_t cp;
    if (c < 0x80) return 1;
    // Lead bytes 0xc0 and 0xc1 fall to the last branch and are refused, since they could only
    // start an overlong two-byte form.
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut by the end of the text, such as a lone 0xe2 as the last byte, counts as not
    // UTF-8.
    if (s.size() < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((byte(i) & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i) & 0x3f);
    }
    // Example: 0xe0 0x80 0x80 decodes to 0, below 0x800, and is refused as overlong; 0xed 0xa0
    // 0x80 decodes to 0xd800, a surrogate, and is refused too.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n;
}

}  // namespace

std::string jsonQuote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    while (!text.empty()) {
        const unsigned char c = static_cast<unsigned char>(text[0]);
        size_t n = 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char esc[8];
                    snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else if ((n = utf8Length(text)) == 0) {
                    out += "\xef\xbf\xbd";  // U+FFFD for a byte that is not UTF-8
                    n = 1;
                } else {
                    out.append(text.data(), n);
                }
        }
        text.remove_prefix(n);
    }
    out += '"';
    return out;
}

Json Json::object() {
    Json j;
    j.kind_ = Kind::Object;
    return j;
}

Json Json::array() {
    Json j;
    j.kind_ = Kind::Array;
    return j;
}

Json &Json::set(const std::string &key, Json value) {
    // A value of any other kind, null included, is replaced by an empty object, and its old
    // content is dropped.
    if (kind_ != Kind::Object) *this = object();
    // A linear search: setting a key again keeps the member where it was first set, so the output
    // follows the order of first insertion.
    for (auto &m : members_)
        if (m.first == key) {
            m.second = std::move(value);
            return *this;
        }
    members_.emplace_back(key, std::move(value));
    return *this;
}

Json &Json::push(Json value) {
    // As in set, a value that is not an array is first replaced by an empty one.
    if (kind_ != Kind::Array) *this = array();
    items_.push_back(std::move(value));
    return *this;
}

const Json *Json::find(const std::string &key) const {
    // members_ is only filled while the value is an object, so a value of any other kind gives
    // null here.
    for (const auto &m : members_)
        if (m.first == key) return &m.second;
    return nullptr;
}

std::string Json::dump() const {
    std::string out;
    dumpTo(out);
    return out;
}

void Json::dumpTo(std::string &out) const {
    switch (kind_) {
        case Kind::Null: out += "null"; break;
        case Kind::Bool: out += bool_ ? "true" : "false"; break;
        case Kind::Int: out += std::to_string(int_); break;
        case Kind::String: out += jsonQuote(string_); break;
        case Kind::Array: {
            out += '[';
            for (size_t i = 0; i < items_.size(); ++i) {
                // A comma goes before each element but the first, and no spaces are written
                // anywhere.
                if (i) out += ',';
                items_[i].dumpTo(out);
            }
            out += ']';
            break;
        }
        case Kind::Object: {
            out += '{';
            for (size_t i = 0; i < members_.size(); ++i) {
                if (i) out += ',';
                out += jsonQuote(members_[i].first);
                out += ':';
                members_[i].second.dumpTo(out);
            }
            out += '}';
            break;
        }
    }
}

}  // namespace ryncli

/*
 * Turns a host-services command line into a wire envelope and reads the host's answer back into
 * one event line. parseHostRequest parses a kind word and its arguments into a HostRequest,
 * encodeHostRequest builds the envelope, and answerTagOf gives the root tag the answer must carry.
 * describeAnswer then turns that answer, or its absence, into a Verdict whose event begins with
 * eventName's word. A signature's bitmap is validated by BitmapView::check before its pixels are
 * counted and the file is kept in the Verdict. Raw requests go out as given and have answer tag 0.
 */
#include "tools/terminal/host_requests.h"

#include "services/wire.h"
#include "tools/terminal/host_protocol.h"
#include "tools/terminal/protocol.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace simterm {

namespace {

using namespace host_services;

// Odd lengths fail. The character check rejects pairs that strtol alone would take, such as " f"
// or "+f". "0aFF" gives the bytes 0x0A and 0xFF; an empty string gives an empty result, which the
// callers reject.
std::optional<std::string> fromHex(const std::string &hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        char *end = nullptr;
        const std::string pair = hex.substr(i, 2);
        const long v = std::strtol(pair.c_str(), &end, 16);
        if (*end != '\0' || pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return std::nullopt;
        out += char(v);
    }
    return out;
}

// Only digits, and at most six of them, so strtoul cannot overflow. With max 65535, "070" gives 70
// and "65536" fails.
bool parseNumber(const std::string &text, unsigned long max, unsigned long &out) {
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::strtoul(text.c_str(), nullptr, 10);
    return out <= max;
}

// Low byte first: 300 gives 0x2C then 0x01.
std::string le16(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }

// Reads six bytes; the com-state case checks the size before calling.
std::string macText(const std::string &mac) {
    char buf[24];
    const auto *m = reinterpret_cast<const unsigned char *>(mac.data());
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

// A text child: its characters up to the NUL it must end with.
std::optional<std::string> textChild(const Tree &answer, uint32_t tag, std::string *why) {
    // The value must hold exactly one NUL, at its end. "ab\0" gives "ab" and "\0" gives an empty
    // text, which the callers print as "-".
    const auto value = answer.child(tag);
    if (!value) {
        *why = "no text child";
        return std::nullopt;
    }
    if (value->empty() || value->back() != '\0' || value->find('\0') != value->size() - 1) {
        *why = "text without its NUL";
        return std::nullopt;
    }
    return value->substr(0, value->size() - 1);
}

// Little-endian over exactly size bytes (at most 4): the bytes 01 02 00 00 give 513. An absent
// child or a wrong size sets *why to a text naming the tag.
std::optional<uint32_t> fixedChild(const Tree &answer, uint32_t tag, size_t size, std::string *why) {
    const auto value = answer.child(tag);
    if (!value || value->size() != size) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "child 0x%08X missing or not %zu bytes", tag, size);
        *why = buf;
        return std::nullopt;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < size; ++i) v |= uint32_t(uint8_t((*value)[i])) << (8 * i);
    return v;
}

// The first child of a container child, by tag.
std::optional<std::string> grandChild(const Tree &answer, uint32_t container, uint32_t tag) {
    // Only the first container with that tag is searched. If it lacks the child, the result is
    // nullopt even when a later container with the same tag has it.
    for (sTLV_TREE_NODE *c = TlvTree_GetFirstChild(answer.get()); c; c = TlvTree_GetNext(c)) {
        if (TlvTree_GetTag(c) != container) continue;
        for (sTLV_TREE_NODE *g = TlvTree_GetFirstChild(c); g; g = TlvTree_GetNext(g))
            if (TlvTree_GetTag(g) == tag)
                return std::string(static_cast<const char *>(TlvTree_GetData(g)), TlvTree_GetLength(g));
        return std::nullopt;
    }
    return std::nullopt;
}

// Checked in order. A nonzero status with an image is a bad answer and without one is "refused".
// Status 0 without an image is "empty", and an image after noimage is a bad answer. The image is
// set only on "captured".
std::string describeSignature(const HostRequest &r, const Tree &answer, std::string &image) {
    std::string why;
    const auto status = fixedChild(answer, sig::kStatus, 1, &why);
    if (!status) return "bad-answer " + why;
    const auto bitmap = answer.child(sig::kImage);
    if (*status != 0) return bitmap ? "bad-answer an image with status " + std::to_string(*status) : "refused";
    if (!bitmap) return "empty";
    if (r.noImage) return "bad-answer an image although none was asked for";
    BitmapView view(*bitmap);
    if (!view.check(&why)) return "bad-answer image: " + why;
    // A requested width or height of 0 accepts any size in that dimension.
    if ((r.width && view.width() != r.width) || (r.height && view.height() != r.height))
        return "bad-answer image of " + std::to_string(view.width()) + "x" + std::to_string(view.height()) +
               " for an area of " + std::to_string(r.width) + "x" + std::to_string(r.height);
    // Dark pixels are counted one by one, which check must have allowed first, since ink reads
    // without bounds checks.
    size_t inked = 0;
    for (int32_t y = 0; y < view.height(); ++y)
        for (int32_t x = 0; x < view.width(); ++x) inked += view.ink(x, y) ? 1 : 0;
    image = *bitmap;
    return "captured " + std::to_string(view.width()) + "x" + std::to_string(view.height()) + " " +
           std::to_string(bitmap->size()) + " bytes " + std::to_string(inked) + " ink";
}

// Builds the text after the event name for an answer that arrived; Raw never gets here from
// describeAnswer and falls through to "sent".
std::string describe(const HostRequest &r, const Tree &answer, std::string &image) {
    std::string why;
    switch (r.kind) {
        case Ask::Signature: return describeSignature(r, answer, image);
        case Ask::Message: {
            const auto status = fixedChild(answer, message::kStatus, 4, &why);
            if (!status) return "bad-answer " + why;
            return *status == 0 ? "accepted" : "refused " + std::to_string(*status);
        }
        case Ask::Power: {
            struct Field {
                const char *name;
                uint32_t tag;
                size_t size;
            };
            // Each field must be present with exactly its size, and the first one failing ends the
            // line. The output follows this table's order, e.g. "ac=1 flag=0 ... status=0".
            const Field fields[] = {{"ac", power::kAcLine, 1},        {"flag", power::kBatteryFlag, 1},
                                    {"percent", power::kLifePercent, 1}, {"voltage", power::kVoltage, 4},
                                    {"current", power::kCurrent, 4},    {"temperature", power::kTemperature, 4},
                                    {"status", power::kStatus, 1}};
            std::string out;
            for (const Field &f : fields) {
                const auto v = fixedChild(answer, f.tag, f.size, &why);
                if (!v) return "bad-answer " + why;
                out += std::string(out.empty() ? "" : " ") + f.name + "=" + std::to_string(*v);
            }
            return out;
        }
        case Ask::PdaInfo: {
            // The serial is cut at its first NUL but, unlike textChild, needs none.
            const auto serial = answer.child(info::kSerialNumber);
            if (!serial) return "bad-answer no serial number child";
            return "serial=\"" + serial->substr(0, serial->find('\0')) + "\"";
        }
        case Ask::AddonInfo: {
            const auto type = fixedChild(answer, info::kAddonType, 1, &why);
            if (!type) return "bad-answer " + why;
            const auto version = textChild(answer, info::kAddonVersion, &why);
            if (!version) return "bad-answer version " + why;
            return "type=" + std::to_string(*type) + " version=" + *version;
        }
        case Ask::ComState: {
            struct Entry {
                const char *name;
                uint32_t tag;
            };
            const Entry entries[] = {{"WLAN", com::kWlan}, {"LAN", com::kLan}, {"BT", com::kBt}, {"GPRS", com::kGprs}};
            // The containers in their order, each with its two children.
            std::vector<uint32_t> order;
            // The root's children must be exactly these four tags in this order; an extra or
            // repeated child fails.
            for (sTLV_TREE_NODE *c = TlvTree_GetFirstChild(answer.get()); c; c = TlvTree_GetNext(c))
                order.push_back(TlvTree_GetTag(c));
            if (order != std::vector<uint32_t>{com::kWlan, com::kLan, com::kBt, com::kGprs})
                return "bad-answer peripherals missing or out of order";
            std::string out;
            for (const Entry &e : entries) {
                const auto state = grandChild(answer, e.tag, com::kState);
                const auto mac = grandChild(answer, e.tag, com::kAddress);
                // State must be 1 byte and the address 6 bytes; state 0 prints "on", any other
                // value "off".
                if (!state || state->size() != 1 || !mac || mac->size() != 6)
                    return std::string("bad-answer ") + e.name + " entry";
                out += std::string(out.empty() ? "" : " ") + e.name + "=" + ((*state)[0] == 0 ? "on/" : "off/") +
                       macText(*mac);
            }
            return out;
        }
        case Ask::SetChannel: {
            const auto status = fixedChild(answer, com::kStatus, 1, &why);
            if (!status) return "bad-answer " + why;
            return "status=" + std::to_string(*status);
        }
        case Ask::HostByName: {
            const auto address = textChild(answer, info::kAddress, &why);
            if (!address) return "bad-answer " + why;
            // The name asked for, then the address answered, each shown as "-" when empty.
            return (r.bytes.empty() ? "-" : r.bytes) + " " + (address->empty() ? "-" : *address);
        }
        case Ask::DomainName: {
            const auto name = textChild(answer, info::kHostName, &why);
            if (!name) return "bad-answer " + why;
            return (r.bytes.empty() ? "-" : r.bytes) + " " + (name->empty() ? "-" : *name);
        }
        case Ask::Raw: break;
    }
    return "sent";
}

}  // namespace

// "?" only for a value outside the enum.
const char *eventName(Ask kind) {
    switch (kind) {
        case Ask::Signature: return "SIGNATURE";
        case Ask::Message: return "MESSAGE";
        case Ask::Power: return "POWER";
        case Ask::PdaInfo: return "PDA-INFO";
        case Ask::AddonInfo: return "ADDON-INFO";
        case Ask::ComState: return "COM-STATE";
        case Ask::SetChannel: return "SET-CHANNEL";
        case Ask::HostByName: return "HOST-BY-NAME";
        case Ask::DomainName: return "DOMAIN-NAME";
        case Ask::Raw: return "RAW";
    }
    return "?";
}

// The first word picks the kind, and the rest of the line after leading whitespace is its argument
// text, inner spaces kept. error may be null.
std::optional<HostRequest> parseHostRequest(const std::string &words, std::string *error) {
    auto fail = [error](const std::string &why) {
        if (error) *error = why;
        return std::nullopt;
    };
    std::istringstream in(words);
    std::string kind;
    in >> kind;
    std::string rest;
    std::getline(in >> std::ws, rest);
    HostRequest r;
    if (kind == "signature") {
        r.kind = Ask::Signature;
        // Defaults when no size or timeout is given: 300x100 and 30 seconds.
        r.width = 300;
        r.height = 100;
        r.timeoutSeconds = 30;
        std::istringstream args(rest);
        std::string a;
        // The size may come only first and the timeout only after the size or alone, each at most
        // once; noimage may appear anywhere. "640x200 15 noimage" sets all three, while "15
        // 640x200" or "20 30" fail.
        int position = 0;
        while (args >> a) {
            unsigned long w = 0, h = 0, t = 0;
            if (a == "noimage") {
                r.noImage = true;
            } else if (position == 0 && a.find('x') != std::string::npos &&
                       parseNumber(a.substr(0, a.find('x')), 65535, w) &&
                       parseNumber(a.substr(a.find('x') + 1), 65535, h)) {
                r.width = uint16_t(w);
                r.height = uint16_t(h);
                position = 1;
            } else if (position <= 1 && parseNumber(a, 65535, t)) {
                r.timeoutSeconds = uint16_t(t);
                position = 2;
            } else {
                return fail("signature wants [WIDTHxHEIGHT] [TIMEOUT_SECONDS] [noimage]");
            }
        }
    } else if (kind == "message" || kind == "message-hex") {
        r.kind = Ask::Message;
        if (kind == "message") {
            r.bytes = rest;
        } else {
            const auto bytes = fromHex(rest);
            if (!bytes) return fail("message-hex wants hexadecimal bytes");
            r.bytes = *bytes;
        }
        // Checked after decoding, so "message-hex" with nothing after it fails here as well.
        if (r.bytes.empty()) return fail("message wants some text (an empty message is never acknowledged)");
    } else if (kind == "power" || kind == "pda-info" || kind == "addon-info" || kind == "com-state") {
        if (!rest.empty()) return fail(kind + " takes no argument");
        r.kind = kind == "power" ? Ask::Power : kind == "pda-info" ? Ask::PdaInfo
                 : kind == "addon-info" ? Ask::AddonInfo : Ask::ComState;
    } else if (kind == "set-channel") {
        unsigned long c = 0;
        // Any value 0..255 is accepted; the number is not checked against known channels.
        if (!parseNumber(rest, 255, c)) return fail("set-channel wants a channel number (0 GPRS, 1 WLAN)");
        r.kind = Ask::SetChannel;
        r.channel = uint8_t(c);
    } else if (kind == "host-by-name" || kind == "domain-name") {
        r.kind = kind == "host-by-name" ? Ask::HostByName : Ask::DomainName;
        // An empty name is accepted and sent as just its NUL.
        r.bytes = rest;
    } else if (kind == "raw") {
        const auto bytes = fromHex(rest);
        // Unlike host-by-name, raw needs at least one byte.
        if (!bytes || bytes->empty()) return fail("raw wants hexadecimal bytes");
        r.kind = Ask::Raw;
        r.bytes = *bytes;
    } else {
        return fail("unknown request '" + kind +
                    "' (signature, message, message-hex, power, pda-info, addon-info, com-state, set-channel, "
                    "host-by-name, domain-name, raw)");
    }
    return r;
}

// The parser never sets x and y, so they stay at the HostRequest's own values. Signature children
// go in a fixed order, with the noimage flag child (one byte 1) added only when asked for.
std::string encodeHostRequest(const HostRequest &r) {
    switch (r.kind) {
        case Ask::Signature: {
            std::vector<std::pair<uint32_t, std::string>> children = {
                {sig::kX, le16(r.x)},         {sig::kY, le16(r.y)},
                {sig::kWidth, le16(r.width)}, {sig::kHeight, le16(r.height)},
                {sig::kTimeout, le16(r.timeoutSeconds)}};
            if (r.noImage) children.push_back({sig::kNoImage, std::string(1, '\1')});
            return encodeMessage(sig::kRequest, children);
        }
        // The message bytes are the root's own value, with no children.
        case Ask::Message: return encodeMessage(message::kRequest, {}, r.bytes);
        case Ask::Power: return encodeMessage(power::kRequest, {});
        case Ask::PdaInfo: return encodeMessage(info::kPdaInfoRequest, {});
        case Ask::AddonInfo: return encodeMessage(info::kAddonRequest, {});
        case Ask::ComState: return encodeMessage(com::kStateRequest, {});
        case Ask::SetChannel: return encodeMessage(com::kSetChannelRequest, {{com::kChannel, std::string(1, char(r.channel))}});
        case Ask::HostByName:
            // Host-by-name sends the text under the host-name tag and domain-name under the
            // address tag, each with a trailing NUL.
            return encodeMessage(info::kHostByNameRequest, {{info::kHostName, r.bytes + std::string(1, '\0')}});
        case Ask::DomainName:
            return encodeMessage(info::kDomainNameRequest, {{info::kAddress, r.bytes + std::string(1, '\0')}});
        // Raw bytes are sent unwrapped, exactly as decoded.
        case Ask::Raw: return r.bytes;
    }
    return {};
}

// The answer's root is answerTag of the request's root; 0 for raw, whose replies are not matched.
uint32_t answerTagOf(const HostRequest &r) {
    switch (r.kind) {
        case Ask::Signature: return answerTag(sig::kRequest);
        case Ask::Message: return answerTag(message::kRequest);
        case Ask::Power: return answerTag(power::kRequest);
        case Ask::PdaInfo: return answerTag(info::kPdaInfoRequest);
        case Ask::AddonInfo: return answerTag(info::kAddonRequest);
        case Ask::ComState: return answerTag(com::kStateRequest);
        case Ask::SetChannel: return answerTag(com::kSetChannelRequest);
        case Ask::HostByName: return answerTag(info::kHostByNameRequest);
        case Ask::DomainName: return answerTag(info::kDomainNameRequest);
        case Ask::Raw: return 0;
    }
    return 0;
}

// Raw always reports its byte count, answer or not; no answer otherwise means "timeout". image is
// filled only for a captured signature.
Verdict describeAnswer(const HostRequest &r, const Tree *answer) {
    Verdict v;
    std::string text;
    if (r.kind == Ask::Raw)
        text = "sent " + std::to_string(r.bytes.size()) + " bytes";
    else if (!answer)
        text = "timeout";
    else
        text = describe(r, *answer, v.image);
    v.event = std::string(eventName(r.kind)) + " " + text;
    return v;
}

// ---- bitmap ----------------------------------------------------------------

uint32_t BitmapView::le32(size_t at) const {
    // Reads at a fixed offset with no bounds check; check first demands 62 bytes, which covers
    // every header field read here.
    return ryn::wire::loadLe32(reinterpret_cast<const unsigned char *>(b_.data()) + at);
}
uint16_t BitmapView::le16(size_t at) const {
    return ryn::wire::loadLe16(reinterpret_cast<const unsigned char *>(b_.data()) + at);
}

int32_t BitmapView::width() const { return int32_t(le32(bmp::kWidth)); }
// A negative height marks top-down rows, so the magnitude is returned.
int32_t BitmapView::height() const {
    const int32_t h = int32_t(le32(bmp::kHeight));
    return h < 0 ? -h : h;
}

bool BitmapView::check(std::string *why) const {
    auto fail = [why](const char *text) {
        *why = text;
        return false;
    };
    // 54 header bytes plus the 8-byte palette: at least 62 bytes.
    if (b_.size() < bmp::kPalette + bmp::kPaletteLen) return fail("shorter than its headers");
    if (b_[0] != 'B' || b_[1] != 'M') return fail("not a bitmap file");
    if (le32(bmp::kFileSize) != b_.size()) return fail("file size field does not match");
    if (le32(bmp::kInfoSize) < bmp::kInfoLen) return fail("unknown info header");
    if (le16(bmp::kPlanes) != 1 || le16(bmp::kBitCount) != 1) return fail("not 1 bit per pixel");
    if (le32(bmp::kCompression) != 0) return fail("compressed");
    const int32_t w = int32_t(le32(bmp::kWidth));
    const int32_t h = int32_t(le32(bmp::kHeight));
    // INT32_MIN is excluded because negating it would overflow.
    if (w <= 0 || h == 0 || h == INT32_MIN || w > 65535 || h > 65535 || h < -65535) return fail("bad dimensions");
    // Rows are padded to 32 bits: width 300 gives 10 words, 40 bytes per row.
    const uint64_t stride = ((uint64_t(w) + 31) / 32) * 4;
    const uint64_t offset = le32(bmp::kPixelOffset);
    // The pixels must start after both headers, at the info size stated, and the palette; with
    // info size 40 the offset must be at least 62.
    if (offset < bmp::kFileHeaderLen + uint64_t(le32(bmp::kInfoSize)) + bmp::kPaletteLen)
        return fail("pixels overlap the headers");
    // 64-bit sums keep a huge offset from wrapping. A 300x100 image at offset 62 needs 62 + 40*100
    // = 4062 bytes.
    if (offset + stride * uint64_t(h < 0 ? -h : h) > b_.size()) return fail("pixels beyond the end");
    return true;
}

// Expects check to have passed and x, y to lie within the image. Bit 7 of each byte is the
// leftmost of its eight pixels.
bool BitmapView::ink(int32_t x, int32_t y) const {
    const int32_t h = int32_t(le32(bmp::kHeight));
    const uint32_t stride = ((uint32_t(width()) + 31) / 32) * 4;
    // Positive heights store the bottom row first.
    const uint32_t row = h > 0 ? uint32_t(h - 1 - y) : uint32_t(y);
    const size_t at = le32(bmp::kPixelOffset) + size_t(row) * stride + size_t(x) / 8;
    const unsigned index = (uint8_t(b_[at]) >> (7 - x % 8)) & 1;
    // Palette entries follow the info header at its stated size, 4 bytes each, and their first
    // three bytes are summed.
    const size_t entry = bmp::kFileHeaderLen + le32(bmp::kInfoSize) + index * 4;
    const unsigned light = unsigned(uint8_t(b_[entry])) + uint8_t(b_[entry + 1]) + uint8_t(b_[entry + 2]);
    // Dark when the three colour bytes sum below 384: a black entry (0,0,0) is ink and a white one
    // (765) is not.
    return light < 384;
}

}  // namespace simterm

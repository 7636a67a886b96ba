// Software update and the management (TMS) parameters.
#include "terminal/update.h"

#include "service/log.h"
#include "services/wire.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace ryn::terminal {

namespace {

using ryn::services::Answer;
using ryn::services::AnswerChild;
using ryn::services::OperationKind;
using ryn::services::OperationStatus;
using ryn::services::TreePtr;

// Timeouts in milliseconds, read back through timeoutMs for the logs: 3600000 is one hour for an
// update and 5000 is five seconds for each parameter call. The other fields go to the services
// layer as they are.
constexpr OperationKind kUpdate{"DoSPMUpdate", tms::kUpdateReq, 3600000, 1024, 1024, false};
constexpr OperationKind kWrite{"WriteTMSParam", tms::kWriteReq, 5000, 1024, 1024, true};
constexpr OperationKind kRead{"ReadTMSParam", tms::kReadReq, 5000, 1024, 1024, true};

// Length up to the first NUL, bounded by the array. A field with no NUL gives N instead of a read
// past its end, and the parsers below then refuse it: a full six-character port field yields 6,
// and portValue allows at most 5.
template <size_t N>
size_t fieldLength(const char (&field)[N]) {
    return strnlen(field, N);
}

// A text value into a field of maxChars characters plus NUL. The terminal
// may send the text with or without its NUL; a longer value leaves the
// field empty.
template <size_t N>
void takeText(const AnswerChild &child, char (&field)[N]) {
    // At least one character plus the NUL, so N - 1 below never wraps.
    static_assert(N >= 2);
    // Cleared first, so every refusal below leaves an empty, NUL-terminated field.
    memset(field, 0, N);
    uint32_t length = child.length();
    // One trailing NUL is not counted. For identifier[11], an 11-byte child ending in NUL counts
    // as 10 and fits, while 11 characters without a NUL exceed 10 and leave the field empty.
    if (length > 0 && child.data()[length - 1] == 0) --length;
    if (length > N - 1) return;
    const std::string text = child.text();
    // The copy takes no more than both the counted length and the text's own size. Since length is
    // at most N - 1, the field's last byte stays zero.
    memcpy(field, text.data(), text.size() < length ? text.size() : length);
}

// Dotted text -> the number that travels (first byte most significant).
bool addressValue(const char *text, size_t length, uint32_t &value) {
    char copy[17] = {};
    if (length == 0 || length >= sizeof copy) return false;
    memcpy(copy, text, length);
    in_addr a{};
    if (inet_pton(AF_INET, copy, &a) != 1) return false;
    value = ntohl(a.s_addr);
    return true;
}

bool portValue(const char *text, size_t length, uint32_t &value) {
    // At most five digits, so v stays below 100000 and cannot overflow. "65536" parses but is
    // refused by the bound below; "8080" gives 8080.
    if (length == 0 || length > 5) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < length; ++i) {
        // Signs, spaces or any other character refuse the whole text.
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + uint32_t(text[i] - '0');
    }
    if (v > tms::kMaxPort) return false;
    value = v;
    return true;
}

// A text child with its NUL.
bool addTextWithNul(sTLV_TREE_NODE *root, uint32_t tag, const char *text, size_t length) {
    // The NUL is part of the value: "abc" goes out as four bytes, and an empty text as one zero
    // byte.
    std::string value(text, length);
    value.push_back('\0');
    return ryn::services::addBytes(root, tag, value.data(), value.size());
}

}  // namespace

// Builds the request one child at a time. The first child that fails to parse or to be added stops
// the rest, and the result is then null, so a bad port or address fails the write just as
// out-of-memory does.
sTLV_TREE_NODE *encodeTmsWrite(const TmsParameters &r, bool withProfile) {
    TreePtr root(TlvTree_New(tms::kWriteReq));
    if (!root) return nullptr;
    bool ok = true;
    // A host name wins: the address is sent only when the host name field is empty.
    if (const size_t n = fieldLength(r.hostName); n != 0) {
        ok = addTextWithNul(root.get(), tms::kHostName, r.hostName, n);
    } else if (const size_t a = fieldLength(r.address); a != 0) {
        uint32_t value = 0;
        ok = addressValue(r.address, a, value) && ryn::services::addLe32(root.get(), tms::kAddress, value);
    }
    // Each later step runs only while ok is still true, so no child follows a failed one.
    if (const size_t n = fieldLength(r.port); ok && n != 0) {
        uint32_t value = 0;
        ok = portValue(r.port, n, value) && ryn::services::addLe32(root.get(), tms::kPort, value);
    }
    if (const size_t n = fieldLength(r.identifier); ok && n != 0)
        ok = addTextWithNul(root.get(), tms::kIdentifier, r.identifier, n);
    // Sent even when the current profile is empty, as a single zero byte.
    if (ok && withProfile)
        ok = addTextWithNul(root.get(), tms::kCurrentProfile, r.currentProfile, fieldLength(r.currentProfile));
    // release() hands the tree to the caller; on failure it stays with root.
    return ok ? root.release() : nullptr;
}

bool decodeTmsRead(const Answer &answer, TmsParameters &r, uint8_t *status) {
    // Zeroed first, so any tag missing from the answer, or refused below, leaves its field empty.
    memset(&r, 0, sizeof r);
    bool haveStatus = false;
    // Declared outside the callback, so it counts profile slots across every profiles child of the
    // answer, with at most 20 in all.
    size_t slot = 0;
    answer.forEachChild([&](const AnswerChild &c) {
        uint32_t v = 0;
        switch (c.tag()) {
            case tms::kAddress:
                if (c.le32(v))
                    snprintf(r.address, sizeof r.address, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF,
                             v & 0xFF);
                break;
            case tms::kPort:
                // A value over 65535, or one that le32 cannot read, is logged and leaves the port
                // empty.
                if (c.le32(v) && v <= tms::kMaxPort) {
                    snprintf(r.port, sizeof r.port, "%u", v);
                    RYN_LOG(OBJ_UPDATE, LOG_INFO, "PDA_TAG_TMS_PORT %s", r.port);
                } else {
                    RYN_LOG(OBJ_UPDATE, LOG_ERROR, "PDA_TAG_TMS_PORT refused (%u bytes)", c.length());
                }
                break;
            case tms::kIdentifier: takeText(c, r.identifier); break;
            case tms::kProfiles:
                memset(r.profiles, 0, sizeof r.profiles);
                // Each 11-byte name goes into a 12-byte slot whose last byte stays zero from the
                // memset. A short last piece copies only what remains, so a 25-byte child fills
                // slots with 11, 11 and 3 bytes. Data past the twentieth slot is dropped.
                for (uint32_t at = 0; at < c.length() && slot < 20; at += tms::kProfileWireLen, ++slot) {
                    const uint32_t n = c.length() - at < tms::kProfileWireLen ? c.length() - at
                                                                              : uint32_t(tms::kProfileWireLen);
                    memcpy(r.profiles[slot], c.data() + at, n);
                }
                break;
            case tms::kHostName: takeText(c, r.hostName); break;
            case tms::kCurrentProfile:
                takeText(c, r.currentProfile);
                RYN_LOG(OBJ_UPDATE, LOG_INFO, "current_ssl_profile=%s", r.currentProfile);
                break;
            case tms::kStatus: {
                uint8_t b = 0;
                if (c.byte(b)) {
                    haveStatus = true;
                    // The status pointer may be null; haveStatus still records that the answer
                    // carried a status.
                    if (status) *status = b;
                }
                break;
            }
            // Unknown tags are logged and skipped; they do not fail the decode.
            default: RYN_LOG(OBJ_UPDATE, LOG_WARNING, "Unknown tag (0x%x)", c.tag()); break;
        }
    });
    // The result depends only on the status child, so an answer whose other children were all
    // refused still returns true.
    return haveStatus;
}

// Sends an empty update request and waits up to an hour for the status child. Returns false when
// the tree cannot be made or no status comes back; otherwise any nonzero status byte becomes 1.
bool DoSPMUpdate(PDA_Manager *manager, uint64_t *status) {
    RYN_LOG(OBJ_UPDATE, LOG_INFO, "Get connection ");
    TreePtr request(TlvTree_New(tms::kUpdateReq));
    RYN_LOG(OBJ_UPDATE, LOG_INFO, "Do Update (timeout = %d) ", int(kUpdate.timeoutMs));
    uint8_t b = 0;
    if (!request || !ryn::services::runStatusOperation(manager, kUpdate, request.get(), tms::kUpdateStatus, b))
        return false;
    RYN_LOG(OBJ_UPDATE, b ? LOG_ERROR : LOG_INFO, b ? "Update failed " : "Update successful ");
    if (status) *status = b ? 1 : 0;
    return true;
}

bool WriteTMSParam(PDA_Manager *manager, const TmsParameters *record, bool withProfile, uint8_t *status) {
    if (!record) return false;
    RYN_LOG(OBJ_UPDATE, LOG_INFO, "Get connection%s", "");
    TreePtr request(encodeTmsWrite(*record, withProfile));
    RYN_LOG(OBJ_UPDATE, LOG_INFO, "WriteTMSParam (encode ret = %d) ", request ? 0 : -1);
    if (!request) return false;
    RYN_LOG(OBJ_UPDATE, LOG_INFO, "WriteTMSParam (timeout = %d) ", int(kWrite.timeoutMs));
    uint8_t b = 0;
    if (!ryn::services::runStatusOperation(manager, kWrite, request.get(), tms::kStatus, b)) return false;
    RYN_LOG(OBJ_UPDATE, LOG_INFO, "WriteTMSParam (decode ret = %d) ", 0);
    RYN_LOG(OBJ_UPDATE, b ? LOG_ERROR : LOG_INFO, b ? "WriteTMSParam failed%s" : "WriteTMSParam successful%s", "");
    if (status) *status = b ? 1 : 0;
    return true;
}

// Decodes into a local record, so the caller's record changes only when the answer carries a
// status. A failed operation or an answer without a status returns false and leaves the record as
// it was.
bool ReadTMSParam(PDA_Manager *manager, TmsParameters *record, uint8_t *status) {
    if (!record) return false;
    RYN_LOG(OBJ_UPDATE, LOG_INFO, "Get connection ");
    TreePtr request(TlvTree_New(tms::kReadReq));
    RYN_LOG(OBJ_UPDATE, LOG_INFO, "ReadTMSParam (timeout = %d) ", int(kRead.timeoutMs));
    Answer answer;
    if (!request || ryn::services::runOperation(manager, kRead, request.get(), answer) != OperationStatus::Done)
        return false;
    uint8_t b = 0;
    TmsParameters decoded;
    if (!decodeTmsRead(answer, decoded, &b)) return false;
    *record = decoded;
    RYN_LOG(OBJ_UPDATE, b ? LOG_ERROR : LOG_INFO, b ? "ReadTMSParam failed " : "ReadTMSParam successful ");
    if (status) *status = b ? 1 : 0;
    return true;
}

}  // namespace ryn::terminal

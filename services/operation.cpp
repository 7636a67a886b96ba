/*
 * Runs one host-to-terminal request from start to finish, and also holds the helpers that build
 * requests and read answers. exchange does the shared work: it opens the channel through
 * ChannelUse, which also holds the Power mark when the kind asks for it. It then serialises the
 * request into an envelope sized from the tree, calls Com::ExchangeMsg and maps the result to an
 * OperationStatus. runOperationRaw returns those bytes as received, while runOperation decodes
 * them and checks the root tag; runStatusOperation and runLoggedStatusOperation build on
 * runOperation to take one status byte and log around it. The only shared state is the test cap on
 * time-outs, which every exchange reads.
 */
#include "services/operation.h"

#include "service/log.h"
#include "service/manager.h"
#include "services/channel_use.h"
#include "services/com.h"
#include "services/envelope.h"
#include "services/power.h"
#include "services/wire.h"

#include <atomic>
#include <cstring>

namespace ryn::services {

namespace {

// 0 means no cap. It is atomic because setOperationTimeoutLimitForTesting may store while
// exchanges on other threads read it.
std::atomic<uint32_t> g_timeoutLimitMs{0};

uint32_t effectiveTimeout(uint32_t ms) {
    const uint32_t limit = g_timeoutLimitMs.load();
    // With a limit of 200, a 5000 ms kind waits 200 ms. A kind with time-out 0 stays at 0, so
    // no-wait requests are never turned into waiting ones.
    return limit != 0 && ms > limit ? limit : ms;
}

OperationStatus exchange(PDA_Manager *manager, const OperationKind &kind, const sTLV_TREE_NODE *request,
                         std::vector<unsigned char> &answer) {
    // A null manager or an unset Com gives NoService before any channel or mark is taken.
    Com *com = manager ? manager->com.load() : nullptr;
    if (!com || !request) return OperationStatus::NoService;
    ChannelUse channel(*com, kind.markInUse ? manager->power.load() : nullptr);
    if (!channel) {
        RYN_LOG(OBJ_COM, LOG_ERROR, "Unable to open connection ");
        return OperationStatus::NoChannel;
    }
    // The whole envelope must stay below the operation's buffer size (and
    // within what any peer of this protocol reads); the buffer is sized
    // from the request, never from a caller's length.
    const int size = TlvTree_GetSerializationSize(request, TLV_TREE_SERIALIZER_DEFAULT);
    // Summed in 64 bits so a huge serialization size cannot wrap. A size of 0 or below leaves
    // length at -1 and ends as RequestTooLarge.
    const uint64_t total = uint64_t(size > 0 ? size : 0) + wire::envelope::kHeaderLen;
    std::vector<unsigned char> buffer;
    int length = -1;
    if (size > 0 && total < kind.requestCapacity && uint64_t(size) <= wire::envelope::kMaxPayload) {
        buffer.resize(size_t(total));
        length = encodeEnvelope(request, buffer.data(), buffer.size());
    }
    if (length <= 0) {
        RYN_LOG(OBJ_COM, LOG_ERROR, "%s: the request does not fit its %u-byte buffer, not sent", kind.name,
                kind.requestCapacity);
        return OperationStatus::RequestTooLarge;
    }
    // The receive buffer has the kind's answerCapacity bytes. A positive result is the number of
    // bytes received, and the vector is cut to it.
    answer.assign(kind.answerCapacity, 0);
    const int r = com->ExchangeMsg(channel.slot(), effectiveTimeout(kind.timeoutMs), buffer.data(),
                                   uint32_t(length), answer.data(), uint32_t(answer.size()));
    if (r > 0) {
        answer.resize(size_t(r));
        return OperationStatus::Done;
    }
    answer.clear();
    switch (r) {
        case kExchangeNoAnswer: return OperationStatus::NoAnswer;
        case kExchangeBroken: return OperationStatus::Broken;
        case kExchangeMalformed: return OperationStatus::BadAnswer;
        case kExchangeInterrupted: return OperationStatus::Interrupted;
        // Any other non-positive result, including codes this switch does not name, counts as a
        // send failure; answer is already empty at this point.
        default: return OperationStatus::SendFailed;
    }
}

}  // namespace

const char *operationStatusText(OperationStatus status) {
    switch (status) {
        case OperationStatus::Done: return "done";
        case OperationStatus::NoService: return "service not running";
        case OperationStatus::NoChannel: return "no channel";
        case OperationStatus::RequestTooLarge: return "request too large";
        case OperationStatus::SendFailed: return "send failed";
        case OperationStatus::NoAnswer: return "no answer";
        case OperationStatus::Broken: return "connection lost";
        case OperationStatus::BadAnswer: return "malformed answer";
        case OperationStatus::WrongRoot: return "answer to another request";
        case OperationStatus::Interrupted: return "interrupted by the stop";
    }
    return "?";
}

bool AnswerChild::byte(uint8_t &out) const {
    // Only emptiness is checked, so a longer value gives its first byte.
    if (length_ < 1) return false;
    out = data_[0];
    return true;
}

bool AnswerChild::le32(uint32_t &out) const {
    if (length_ != 4) return false;
    out = wire::loadLe32(data_);
    return true;
}

std::string AnswerChild::text() const {
    if (!data_) return {};
    const void *nul = std::memchr(data_, 0, length_);
    // For bytes 'a','b',0,'c' the text is "ab"; without a NUL, all length bytes are taken.
    const size_t n = nul ? size_t(static_cast<const unsigned char *>(nul) - data_) : length_;
    return std::string(reinterpret_cast<const char *>(data_), n);
}

OperationStatus runOperationRaw(PDA_Manager *manager, const OperationKind &kind, const sTLV_TREE_NODE *request,
                                std::vector<unsigned char> &answerBytes) {
    const OperationStatus s = exchange(manager, kind, request, answerBytes);
    // An operation that waits for nothing (time-out 0) expects no answer.
    if (s != OperationStatus::Done && !(s == OperationStatus::NoAnswer && kind.timeoutMs == 0))
        RYN_LOG(OBJ_COM, LOG_ERROR, "%s failed: %s", kind.name, operationStatusText(s));
    return s;
}

OperationStatus runOperation(PDA_Manager *manager, const OperationKind &kind, const sTLV_TREE_NODE *request,
                             Answer &answer) {
    // Cleared first, so a failed call never leaves an earlier tree in the caller's Answer.
    answer.reset(nullptr);
    std::vector<unsigned char> bytes;
    OperationStatus s = exchange(manager, kind, request, bytes);
    if (s == OperationStatus::Done) {
        sTLV_TREE_NODE *tree = nullptr;
        if (TLVTree_DecodeServiceMsg(bytes.data(), bytes.size(), &tree) != DecodeStatus::Ok) {
            s = OperationStatus::BadAnswer;
        } else {
            // Owned by answer before the root check, so the reset on a wrong root releases it.
            answer.reset(tree);
            // With the header's offset, a request tagged 0x60010005 expects an answer root of
            // 0x61010005.
            const uint32_t expected = kind.requestTag + wire::envelope::kAnswerTagOffset;
            if (TlvTree_GetTag(tree) != expected) {
                RYN_LOG(OBJ_COM, LOG_ERROR, "%s: answer root 0x%08X instead of 0x%08X", kind.name,
                        TlvTree_GetTag(tree), expected);
                answer.reset(nullptr);
                s = OperationStatus::WrongRoot;
            }
        }
    }
    if (s != OperationStatus::Done)
        RYN_LOG(OBJ_COM, LOG_ERROR, "%s failed: %s", kind.name, operationStatusText(s));
    return s;
}

bool runStatusOperation(PDA_Manager *manager, const OperationKind &kind, const sTLV_TREE_NODE *request,
                        uint32_t statusTag, uint8_t &status) {
    Answer answer;
    if (runOperation(manager, kind, request, answer) != OperationStatus::Done) return false;
    bool found = false;
    answer.forEachChild([&](const AnswerChild &c) {
        // byte fills status only for a non-empty child. With several status children the last one
        // wins, and an empty status child is neither found nor reported as unknown.
        if (c.tag() == statusTag && c.byte(status))
            found = true;
        else if (c.tag() != statusTag)
            RYN_LOG(OBJ_COM, LOG_WARNING, "Unknown tag (0x%x)", c.tag());
    });
    if (!found) RYN_LOG(OBJ_COM, LOG_ERROR, "%s: no status in the answer", kind.name);
    return found;
}

bool runLoggedStatusOperation(PDA_Manager *manager, const OperationKind &kind, const sTLV_TREE_NODE *request,
                              uint32_t statusTag, uint8_t *status, const StatusLogs &logs, std::atomic<bool> *flag,
                              bool flagValue) {
    const auto object = LogObject(logs.object);
    if (logs.timeout) RYN_LOG(object, LOG_INFO, logs.timeout, int(kind.timeoutMs));
    // Passed to the caller only when the status arrived, so *status and *flag keep their values on
    // failure.
    uint8_t received = 0xFF;
    // A null request ends as false without contacting the terminal, and the end line is still
    // logged.
    const bool ok = request && runStatusOperation(manager, kind, request, statusTag, received);
    if (ok) {
        if (logs.status) RYN_LOG(object, LOG_INFO, logs.status, int(received));
        if (flag && received == 0) flag->store(flagValue);
        if (status) *status = received;
    }
    if (logs.end) RYN_LOG(object, LOG_INFO, logs.end, ok ? "TRUE" : "FALSE");
    return ok;
}

void setOperationTimeoutLimitForTesting(uint32_t ms) { g_timeoutLimitMs.store(ms); }

bool addBytes(sTLV_TREE_NODE *parent, uint32_t tag, const void *data, size_t length) {
    // Lengths above UINT32_MAX are refused because the value is passed on as a uint32_t. An empty
    // value passes a null data pointer.
    if (!parent || length > UINT32_MAX) return false;
    return TlvTree_AddChild(parent, tag, length ? data : nullptr, uint32_t(length)) != nullptr;
}

bool addText(sTLV_TREE_NODE *parent, uint32_t tag, const char *text) {
    return text && addBytes(parent, tag, text, std::strlen(text));
}

bool addLe32(sTLV_TREE_NODE *parent, uint32_t tag, uint32_t value) {
    unsigned char b[4];
    wire::storeLe32(b, value);
    return addBytes(parent, tag, b, sizeof b);
}

bool addLe64(sTLV_TREE_NODE *parent, uint32_t tag, uint64_t value) {
    unsigned char b[8];
    // The low word goes first, so 0x0000000100000002 becomes the bytes 02 00 00 00 01 00 00 00.
    wire::storeLe32(b, uint32_t(value));
    wire::storeLe32(b + 4, uint32_t(value >> 32));
    return addBytes(parent, tag, b, sizeof b);
}

bool addByte(sTLV_TREE_NODE *parent, uint32_t tag, uint8_t value) { return addBytes(parent, tag, &value, 1); }

}  // namespace ryn::services

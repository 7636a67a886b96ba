// Messages, shortcuts and key input from the host to the terminal.
#include "services/message_to_spm.h"

#include "service/log.h"
#include "services/operation.h"

#include <cstring>

namespace {

using ryn::services::Answer;
using ryn::services::AnswerChild;
using ryn::services::OperationKind;
using ryn::services::OperationStatus;
using ryn::services::TreePtr;

// The fields follow OperationKind: name, request tag, time-out in ms, request capacity, answer
// capacity and mark. The request capacity of 0 is never used as it stands, because send copies
// this kind and sets the capacity for each message.
constexpr OperationKind kMessage{"Send message", MessageToSpm::kMessageReq, 5000, 0, 1024, true};
constexpr OperationKind kShortcut{"Launch Shortcut", MessageToSpm::kShortcutReq, 5000, 100, 100, true};
constexpr OperationKind kInput{"Input Sim", MessageToSpm::kInputReq, 5000, 100, 100, true};
constexpr int kLoggedText = 64;  // characters of a text shown in the log

// The shortcut and the key input: one text child, one status byte back;
// true when the terminal reported 0.
bool runTextCommand(PDA_Manager *manager, const OperationKind &kind, uint32_t childTag, const char *text,
                    uint32_t statusTag) {
    // A failed allocation and a failed child add both leave request null, so the one check in the
    // return covers both and nothing is sent.
    TreePtr request(TlvTree_New(kind.requestTag));
    if (request && !ryn::services::addText(request.get(), childTag, text)) request.reset();
    // Starts nonzero, so only a status byte actually received as 0 gives true.
    uint8_t status = 1;
    return request && ryn::services::runStatusOperation(manager, kind, request.get(), statusTag, status) &&
           status == 0;
}

}  // namespace

// For example, '5' (0x35) and 0x20 pass, while 'A' (0x41) and 0x27 are refused.
bool MessageToSpm::isAllowedKey(unsigned char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 0x07 || (c >= 0x16 && c <= 0x19) || (c >= 0x20 && c <= 0x26) ||
           c == 0x28;
}

bool MessageToSpm::send(PDA_Manager *manager, const unsigned char *data, uint32_t length, uint32_t *sentLength) {
    if (!data || length == 0) {
        RYN_LOG(OBJ_MESSAGE, LOG_ERROR, "Empty message ");
        return false;
    }
    // This bound also keeps length + 100 far from wrapping a uint32_t.
    if (length > kMaxMessage) {
        RYN_LOG(OBJ_MESSAGE, LOG_ERROR, "Message of %u bytes refused (at most %u)", length, kMaxMessage);
        return false;
    }
    TreePtr request(TlvTree_New(kMessageReq));
    if (request && TlvTree_SetData(request.get(), data, length) != TLV_TREE_OK) request.reset();
    if (!request) return false;
    RYN_LOG_DATA(OBJ_MESSAGE, LOG_BINARY, data, length, "PDA->SPM %u bytes", length);
    RYN_LOG(OBJ_MESSAGE, LOG_INFO, "Send message (timeout = %d) ", int(kMessage.timeoutMs));
    // A copy, so the shared constant stays untouched. A 1000-byte message gets a capacity of 1100,
    // and exchange refuses it as RequestTooLarge unless the whole envelope stays under that.
    OperationKind kind = kMessage;
    kind.requestCapacity = length + 100;
    Answer answer;
    if (ryn::services::runOperation(manager, kind, request.get(), answer) != OperationStatus::Done) {
        RYN_LOG(OBJ_MESSAGE, LOG_ERROR, "Send message failed ");
        return false;
    }
    bool accepted = false;
    // Only a non-empty status child decides, and with several of them the last one wins. An empty
    // status child is neither counted nor logged as unknown.
    answer.forEachChild([&](const AnswerChild &c) {
        uint8_t first = 1;
        if (c.tag() == kMessageStatus && c.byte(first))
            accepted = first == 0;
        else if (c.tag() != kMessageStatus)
            RYN_LOG(OBJ_MESSAGE, LOG_WARNING, "Unknown tag (0x%x)", c.tag());
    });
    RYN_LOG(OBJ_MESSAGE, LOG_INFO, "PDA<-SPM message %s", accepted ? "accepted" : "refused");
    // sentLength is optional and is left untouched on refusal or failure.
    if (accepted && sentLength) *sentLength = length;
    return accepted;
}

bool MessageToSpm::LaunchVornShortcut(PDA_Manager *manager, const char *number) {
    if (!number) return false;
    RYN_LOG(OBJ_MESSAGE, LOG_INFO, "Start Launch Vorn Shortcut (Nb = %.*s) ", kLoggedText, number);
    RYN_LOG(OBJ_MESSAGE, LOG_INFO, "Launch Shortcut (timeout = %d) ", int(kShortcut.timeoutMs));
    const bool ok = runTextCommand(manager, kShortcut, kShortcutNumber, number, kShortcutStatus);
    RYN_LOG(OBJ_MESSAGE, LOG_INFO, "End Launch Vorn Shortcut (result = %s) ", ok ? "TRUE" : "FALSE");
    return ok;
}

bool MessageToSpm::InputSim(PDA_Manager *manager, const char *keys) {
    if (!keys) return false;
    // Every key is checked before anything is logged or sent, so one bad key refuses the whole
    // string. An empty string passes and goes on to runTextCommand with no keys.
    for (const char *p = keys; *p; ++p) {
        if (!isAllowedKey(static_cast<unsigned char>(*p))) {
            RYN_LOG(OBJ_MESSAGE, LOG_ERROR, "Invalid string parameter %.*s", kLoggedText, keys);
            return false;
        }
    }
    RYN_LOG(OBJ_MESSAGE, LOG_INFO, "Start Input Simulation (String = %.*s)", kLoggedText, keys);
    RYN_LOG(OBJ_MESSAGE, LOG_INFO, "Input Sim (timeout = %d) ", int(kInput.timeoutMs));
    const bool ok = runTextCommand(manager, kInput, kInputKeys, keys, kInputStatus);
    RYN_LOG(OBJ_MESSAGE, LOG_INFO, "End Input Simulation (result = %s)", ok ? "TRUE" : "FALSE");
    return ok;
}

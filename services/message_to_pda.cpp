// Messages from the terminal: acknowledged, queued, fetched by the
// application.
#include "services/message_to_pda.h"

#include "service/log.h"
#include "service/manager.h"
#include "services/envelope.h"
#include "services/host_services.h"

#include <cerrno>
#include <cstring>

using namespace ryn::services;

namespace ryn::services {

std::string printableForLog(const unsigned char *data, size_t size, int maxChars) {
    // With size 100 and maxChars 64, the text is 64 characters plus "...". That is why three extra
    // bytes are reserved.
    const size_t shown = size < size_t(maxChars) ? size : size_t(maxChars);
    std::string out;
    out.reserve(shown + 3);
    // Any byte outside 0x20..0x7E is shown as '.', including NUL and each byte of a multi-byte
    // UTF-8 character.
    for (size_t i = 0; i < shown; ++i) out += (data[i] >= 0x20 && data[i] < 0x7F) ? char(data[i]) : '.';
    if (shown < size) out += "...";
    return out;
}

}  // namespace ryn::services

std::string MessageToPda::decodeRequest(const unsigned char *message, uint32_t length) {
    sTLV_TREE_NODE *tree = nullptr;
    if (TLVTree_DecodeServiceMsg(message, length, &tree) != DecodeStatus::Ok) return {};
    std::string value;
    // The message is the root's own value, not a child's. A root with no data gives empty text,
    // the same as a decode failure.
    if (const auto *data = static_cast<const char *>(TlvTree_GetData(tree)))
        value.assign(data, TlvTree_GetLength(tree));
    TlvTree_Release(tree);
    return value;
}

void MessageToPda::push(std::string message) {
    const size_t size = message.size();
    // The mailbox returns how many old messages it dropped to stay within its caps; a line is
    // logged only when that count is not zero.
    if (const size_t dropped = mailbox_.push(std::move(message)))
        RYN_LOG(OBJ_MESSAGE, LOG_WARNING, "MailBox full (%zu messages or %zu bytes): %zu oldest dropped for one of %zu bytes",
                kMaxMessages, kMaxBytes, dropped, size);
}

bool MessageToPda::pop(std::string &message) { return mailbox_.pop(message); }

void MessageToPda::flush() { mailbox_.flush(); }

int MessageToPda::receive(PDA_Manager *, unsigned char *buffer, uint32_t size, uint32_t *length) {
    RYN_LOG(OBJ_MESSAGE, LOG_INFO, "MessageToPda::receive ");
    *length = 0;
    std::string message;
    size_t left = 0;
    // An empty mailbox also returns 1, so callers must check *length. For example, a 300-byte
    // message read with size 100 gives 100 bytes now and leaves 200 at the front for the next
    // read.
    if (!mailbox_.popUpTo(size, message, &left)) return 1;
    *length = uint32_t(message.size());
    const auto *bytes = reinterpret_cast<const unsigned char *>(message.data());
    RYN_LOG(OBJ_MESSAGE, LOG_INFO, "Message received %d, \"%s\" ", int(*length),
            printableForLog(bytes, message.size(), kLoggedChars).c_str());
    // popUpTo never returns more than size bytes, so buffer needs room for size bytes.
    if (!message.empty()) std::memcpy(buffer, message.data(), message.size());
    if (left) RYN_LOG(OBJ_MESSAGE, LOG_INFO, "Message continues: %zu bytes left for the next read", left);
    return 1;
}

int MessageToPda::treatRequest(ServiceConnection &connection, const unsigned char *message, uint32_t length) {
    std::string text = decodeRequest(message, length);
    // An empty value cannot be told apart from a decode failure; neither is queued nor
    // acknowledged.
    if (text.empty()) return 1;  // nothing to deliver, nothing to acknowledge
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    RYN_LOG_DATA(OBJ_MESSAGE, LOG_BINARY, bytes, text.size(), "SPM->PDA %zu bytes \"%s\"", text.size(),
                 printableForLog(bytes, text.size(), kLoggedChars).c_str());
    PDA_Manager *manager = gpPDA_Manager.load();
    // The service pointer is loaded once here, inside the handler. A missing container or a
    // stopped service drops the message and returns -1 without sending an answer.
    MessageToPda *self = manager ? manager->messageToPda.load() : nullptr;
    if (!self) {
        RYN_LOG(OBJ_MESSAGE, LOG_ERROR, "MessageToPda: service stopped, message dropped");
        return -1;
    }
    // The message is queued before the acknowledgement is built, so it stays queued even if the
    // acknowledgement cannot be built or written.
    self->push(std::move(text));

    sTLV_TREE_NODE *answer = TlvTree_New(kAnswerTag);
    // The status is encoded as a 4-byte integer with value 0, meaning the message was accepted.
    if (!answer || !TlvTree_AddChildInteger(answer, kTagStatus, 0, 4)) {
        TlvTree_Release(answer);
        return -1;
    }
    RYN_LOG(OBJ_MESSAGE, LOG_BINARY, "SPM<-PDA");
    const int written = answerTree(connection, answer);
    TlvTree_Release(answer);
    RYN_LOG(OBJ_MESSAGE, LOG_INFO, "MessageToPda::treatRequest send ok ret=%d %s ", written, std::strerror(errno));
    return written;
}

// Exported mailbox calls: receiveMessage and flushMessages. Thin wrappers:
// each holds an operation guard (a stop waits for it), checks its
// arguments and calls the mailbox. No exception leaves them.
#include "service/log.h"
#include "service/manager.h"
#include "services/message_to_pda.h"

#include "ryn_messages.h"

namespace {

// The mailbox of the running service, or null (refusal logged).
MessageToPda *activeMailbox(const ryn::OperationGuard &op) {
    MessageToPda *mailbox = op ? op.manager()->messageToPda.load() : nullptr;
    if (!mailbox) RYN_LOG(OBJ_SERVICE, LOG_ERROR, "ERROR_SERVICE_NOT_ACTIVE");
    return mailbox;
}

}  // namespace

extern "C" int receiveMessage(unsigned char *buffer, unsigned int capacity, unsigned int *length) {
    try {
        ryn::OperationGuard op;
        MessageToPda *mailbox = activeMailbox(op);
        if (!mailbox) return 0;
        if (!buffer || capacity == 0 || !length) {
            RYN_LOG(OBJ_SERVICE, LOG_ERROR, "ERROR_INVALID_USER_BUFFER");
            return 0;
        }
        uint32_t got = 0;
        const int result = mailbox->receive(op.manager(), buffer, capacity, &got);
        *length = got;
        return result;
    } catch (...) {
        return 0;
    }
}

extern "C" int flushMessages(void) {
    try {
        ryn::OperationGuard op;
        MessageToPda *mailbox = activeMailbox(op);
        if (!mailbox) return 0;
        mailbox->flush();
        return 1;
    } catch (...) {
        return 0;
    }
}

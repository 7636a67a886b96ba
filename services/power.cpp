/*
 * Counts the operations holding the terminal's in-use mark and keeps state in step. Under
 * powerOffCS, enter raises the count and sets kInUse, and leave lowers it and sets kReleased only
 * at 0. PowerOffRequest sets kReleased under the same lock without changing the count.
 * ResetTerminal sends without waiting for an answer.
 */
#include "services/power.h"

#include "service/log.h"
#include "services/operation.h"

#include <vector>

Mutex powerOffCS;

void Power::PowerOnSPM() {
    state.store(kInUse);
    RYN_LOG(OBJ_POWER, LOG_INFO, "***** Power::PowerOnSPM ");
}

void Power::PowerOffRequest() {
    AutoLock lock(powerOffCS);
    PowerOffSPM();
}

void Power::PowerOffSPM() {
    state.store(kReleased);
    RYN_LOG(OBJ_POWER, LOG_INFO, "***** Power::PowerOffSPM ");
}

void Power::enter() {
    AutoLock lock(powerOffCS);
    ++holders_;
    PowerOnSPM();
}

void Power::leave() {
    AutoLock lock(powerOffCS);
    // A leave without a matching enter does not drive the count below 0, and it still releases.
    if (holders_ > 0) --holders_;
    if (holders_ == 0) {
        PowerOffSPM();
        return;
    }
    RYN_LOG(OBJ_POWER, LOG_INFO, "Another User is connected : don't call PowerOffRequest");
}

bool Power::ResetTerminal(PDA_Manager *manager, uint32_t resetInfo) {
    // The terminal restarts at once and never answers: the request is sent
    // without waiting.
    static constexpr ryn::services::OperationKind kReset{"ResetTerminal", 0x60010014, 0, 100, 100, true};
    RYN_LOG(OBJ_POWER, LOG_INFO, "Start Reset Terminal (Reset Info = 0x%x) ", resetInfo);
    ryn::services::TreePtr request(TlvTree_New(kReset.requestTag));
    if (request && !ryn::services::addLe32(request.get(), 0x40002250, resetInfo)) request.reset();
    std::vector<unsigned char> ignored;
    bool sent = false;
    if (request) {
        switch (ryn::services::runOperationRaw(manager, kReset, request.get(), ignored)) {
            case ryn::services::OperationStatus::Done:
            case ryn::services::OperationStatus::NoAnswer:
            case ryn::services::OperationStatus::Broken:
            // These results count as sent. NoService, NoChannel, RequestTooLarge, SendFailed,
            // WrongRoot and Interrupted return false.
            case ryn::services::OperationStatus::BadAnswer: sent = true; break;
            default: break;
        }
    }
    RYN_LOG(OBJ_POWER, LOG_INFO, "End Reset Terminal (result = %s) ", sent ? "TRUE" : "FALSE");
    return sent;
}

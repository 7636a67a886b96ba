#include "services/power.h"

#include "service/log.h"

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
    if (holders_ > 0) --holders_;
    if (holders_ == 0) {
        PowerOffSPM();
        return;
    }
    RYN_LOG(OBJ_POWER, LOG_INFO, "Another User is connected : don't call PowerOffRequest");
}

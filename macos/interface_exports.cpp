// Service library calls that the macOS framework exports under other
// names (its older interface); each runs the service library's own call.
#include "RynMacOS.h"
#include "service/log.h"

#include "ryn_terminal.h"

extern "C" {

void registerCallbacks(RynCallbacks table) { registerCallback(table); }

int setLockBacklight(int lock, unsigned char *status) {
    // The framework has always refused a lock of 0.
    if (lock == 0) {
        RYN_LOG(OBJ_SERVICE, LOG_ERROR, "ERROR_INVALID_USER_BUFFER");
        return 0;
    }
    return setBacklightLock(lock, status);
}

int getSPMCIVersion(char *buffer, unsigned int capacity) { return getSpmciVersion(buffer, capacity) & 0xFF; }

int openBarcodeWithInactivityTo(unsigned int inactivity, unsigned char *status) {
    return openBarcodeWithInactivity(inactivity, status);
}

}  // extern "C"

/*
 * RynBridge.h compiles as C99 and every export has the type an application
 * expects: each is taken by address into a pointer of that exact type (a
 * mismatch fails to compile). Run, it checks the two refusals that need no
 * service: a null device string and a bad bridge direction.
 */
#include "RynBridge.h"

int main(void) {
    const char *(*p_get)(void) = GetRynDevice;
    const char *(*p_next)(void) = GetRynNextDevice;
    int (*p_activate)(const char *) = ActivateRynDevice;
    int (*p_activate_elevated)(const char *) = ActivateDeviceWithElevatedPrivileges;
    const char *(*p_activated)(void) = GetActivatedRynDevice;
    int (*p_start)(void) = StartRyn;
    int (*p_stop)(void) = StopRyn;
    int (*p_add)(int, int) = AddRynPPPchannel;
    int (*p_status)(void) = ServerStatus;
    void (*p_log)(int) = EnableRynLog;
    if (!p_get || !p_next || !p_activated || !p_start || !p_stop || !p_status || !p_log) return 1;
    if (p_activate(0) != RYNBRIDGE_ERROR_UNKNOWN || p_activate_elevated(0) != RYNBRIDGE_ERROR_UNKNOWN) return 1;
    if (p_add(5188, 2) != RYNBRIDGE_ERROR_BRIDGE_INITIALIZATION_FAILED) return 1;
    return 0;
}

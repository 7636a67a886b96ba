// The device bridge's exported functions: thin wrappers over the device
// manager and over the service library's exported interface (start, stop,
// status, bridge addition, log switch), which this library links like any
// application. No exception leaves them.
//
// Each text result lives in a static buffer of its function, cleared before
// the call and overwritten by the next one. The device functions also share
// one lock, so two threads calling at once cannot corrupt the manager's
// list; the texts they return are still one per function, for one caller
// at a time.
#include "RynBridge.h"
#include "RYNService.h"
#include "devicebridge/device_manager.h"
#include "service/primitives.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

using RynBridge::DeviceManager;

constexpr size_t kTextBuffer = 519;

// Guards the device manager. Never destroyed: a call that comes while the
// process exits still locks it.
constinit ImmortalMutex g_devicesLock;

template <typename Produce>
const char *textResult(char (&buffer)[kTextBuffer], Produce produce) {
    try {
        AutoLock lock(g_devicesLock.m);
        memset(buffer, 0, sizeof buffer);
        const std::string text = produce(DeviceManager::GetInstance());
        memcpy(buffer, text.data(), std::min(text.size(), sizeof buffer - 1));
    } catch (...) {
        buffer[0] = '\0';  // an empty text, never the previous one
    }
    return buffer;
}

int activate(const char *device) {
    if (!device) return RynBridge::ErrorUnknown;
    try {
        AutoLock lock(g_devicesLock.m);
        return DeviceManager::GetInstance().ActivateDevice(device);
    } catch (...) {
        return RynBridge::ErrorUnknown;
    }
}

}  // namespace

extern "C" const char *GetRynDevice(void) {
    static char buffer[kTextBuffer];
    return textResult(buffer, [](DeviceManager &m) { return m.GetDevice(); });
}

extern "C" const char *GetRynNextDevice(void) {
    static char buffer[kTextBuffer];
    return textResult(buffer, [](DeviceManager &m) { return m.GetNextDevice(); });
}

extern "C" const char *GetActivatedRynDevice(void) {
    static char buffer[kTextBuffer];
    return textResult(buffer, [](DeviceManager &m) { return m.GetActivatedDevice(); });
}

extern "C" int ActivateRynDevice(const char *device) { return activate(device); }

extern "C" int ActivateDeviceWithElevatedPrivileges(const char *device) { return activate(device); }

extern "C" int StartRyn(void) {
    return startRynService() == 1 ? RynBridge::Success : RynBridge::ErrroRYNserviceIsNotStarted;
}

extern "C" int StopRyn(void) { return stopRynService() == 1 ? RynBridge::Success : RynBridge::ErrorUnknown; }

extern "C" int AddRynPPPchannel(int port, int direction) {
    if (direction != 0 && direction != 1) return RynBridge::ErrorBridgeInitializationFailed;
    return addDynamicBridge(port, direction);
}

extern "C" int ServerStatus(void) {
    char status = 0;
    if (serverStatus(&status) != 1) return RynBridge::StatusUnknown;
    return status != 0 ? RynBridge::StatusCompanionConnected : RynBridge::StatusCompanionNotConnected;
}

extern "C" void EnableRynLog(int enable) { enableDebugLog(static_cast<unsigned char>(enable)); }

static_assert(RYNBRIDGE_SUCCESS == RynBridge::Success);
static_assert(RYNBRIDGE_ERROR_UNKNOWN == RynBridge::ErrorUnknown);
static_assert(RYNBRIDGE_ERROR_BRIDGE_INITIALIZATION_FAILED == RynBridge::ErrorBridgeInitializationFailed);
static_assert(RYNBRIDGE_ERROR_SERVICE_NOT_STARTED == RynBridge::ErrroRYNserviceIsNotStarted);
static_assert(RYNBRIDGE_STATUS_COMPANION_CONNECTED == RynBridge::StatusCompanionConnected);
static_assert(RYNBRIDGE_STATUS_COMPANION_NOT_CONNECTED == RynBridge::StatusCompanionNotConnected);
static_assert(RYNBRIDGE_STATUS_UNKNOWN == RynBridge::StatusUnknown);
static_assert(RYNBRIDGE_ACTIVATION_TOO_FEW_FIELDS == RynBridge::kActivationTooFewFields);
static_assert(RYNBRIDGE_ACTIVATION_UNSUPPORTED_TYPE == RynBridge::kActivationUnsupportedType);

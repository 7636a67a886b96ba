// The update session's management parameter operations: the service's
// exported TMS wrappers, once the terminal operations provide them.
#include "filetransfer/tms.h"

#include "ryn_service.h"

namespace ryn::filesharing {

namespace {
bool serviceConnected() {
    char connected = 0;
    return serverStatus(&connected) == 1 && connected == 1;
}
}  // namespace

TmsAccess terminalTmsAccess() {
    TmsAccess access;
    access.terminalConnected = serviceConnected;
    return access;
}

}  // namespace ryn::filesharing

// The update session's management parameter operations: the service's
// exported TMS calls (ryn_terminal.h), each a request to the terminal over
// the channel.
#include "filetransfer/tms.h"

#include "ryn_service.h"
#include "ryn_terminal.h"

namespace ryn::filesharing {

namespace {

bool serviceConnected() {
    char connected = 0;
    return serverStatus(&connected) == 1 && connected == 1;
}

bool readParameters(TmsParameters &out) {
    char address[300] = {}, port[20] = {}, identifier[20] = {};
    RynTmsProfiles profiles{};
    unsigned char status = 1;
    if (tmsReadParam(address, sizeof address, port, sizeof port, identifier, sizeof identifier, &profiles,
                     &status) != 1 ||
        status != 0)
        return false;
    out = {address, port, identifier, profiles.current};
    return true;
}

bool writeParameters(const TmsParameters &p) {
    unsigned char status = 1;
    return tmsWriteParam(p.address.c_str(), p.port.c_str(), p.identifier.c_str(), p.profile.c_str(), &status) == 1 &&
           status == 0;
}

void launchUpdate() {
    uint64_t status = 1;
    doUpdate(&status);  // its answer comes once the terminal is done; the session reports for itself
}

}  // namespace

TmsAccess terminalTmsAccess() {
    TmsAccess access;
    access.terminalConnected = serviceConnected;
    access.read = readParameters;
    access.write = writeParameters;
    access.update = launchUpdate;
    return access;
}

}  // namespace ryn::filesharing

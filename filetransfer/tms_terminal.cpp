// The update session's management parameter operations: the service's
// exported TMS wrappers, once the terminal operations provide them.
#include "filetransfer/tms.h"

namespace ryn::filesharing {

TmsAccess terminalTmsAccess() { return TmsAccess{}; }

}  // namespace ryn::filesharing

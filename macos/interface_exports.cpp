// Service library calls that the macOS framework exports under other
// names (its older interface); each is the service library's own call.
#include "RynMacOS.h"

extern "C" {

void registerCallbacks(RynCallbacks table) { registerCallback(table); }

}  // extern "C"

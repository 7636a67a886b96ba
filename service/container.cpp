// The container's pointer. It lives in the core library, below every
// service, so that a service's handler (services/, terminal/) reaches its
// own object through it without linking the lifecycle above it; the
// container itself and its lifecycle are in manager.cpp.
#include "service/manager.h"

std::atomic<PDA_Manager *> gpPDA_Manager{nullptr};

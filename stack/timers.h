// The millisecond tick, deadlines and random numbers live with the platform
// primitives (the link uses them too); the stack's files include them here.
#pragma once

#include "service/timers.h"

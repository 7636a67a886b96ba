// The host's files as the LXTP3 server reads and writes them: plain
// descriptors, whole writes (a short write is a failure the caller sees at
// once, not at close), and a remove that really removes (it is called for
// the temporary file of a failed download). Thread-safe as POSIX is.
#pragma once

#include "ryn_filesharing.h"

namespace ryn::filesharing {

// open modes as fopen's: "r", "w", "a", with "+" and "x" (exclusive
// create: an existing name, or a symbolic link, is refused).
const T_LXTP3_FILE_SYSTEM_LAYER &hostFileSystem();

}  // namespace ryn::filesharing

// Files the library writes in places others can write too (/tmp, a path
// from the environment): opened without following a symbolic link in the
// last component, used only when they are regular files of our own user,
// created 0600. Any thread; no state.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace ryn {

struct OwnFile {
    int fd = -1;           // -1 when refused or not opened
    bool created = false;  // made by this call (empty)
    int error = 0;         // errno of the failure; EPERM: not a regular file of ours
};

// Opens path read-write, or creates it (O_EXCL, 0600) when it does not exist.
OwnFile openOwnFile(const char *path);

// Writes all n bytes at offset at (retries short writes and EINTR); false
// on any other failure, with errno set.
bool writeAllAt(int fd, const void *bytes, size_t n, off_t at);

}  // namespace ryn

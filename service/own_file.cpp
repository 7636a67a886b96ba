/*
 * Opens or creates a file and keeps it only when fstat shows a regular file owned by the effective
 * user; writeAllAt loops pwrite until every byte is at its offset.
 */
#include "service/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ryn {

OwnFile openOwnFile(const char *path) {
    OwnFile f;
    f.fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (f.fd < 0 && errno == ENOENT) {
        // O_EXCL makes creation fail if the path appeared since the first open, instead of opening
        // that file.
        f.fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        f.created = f.fd >= 0;
    }
    if (f.fd < 0) {
        f.error = errno;
        return f;
    }
    struct stat st {};
    if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(f.fd);
        f = OwnFile{};
        f.error = EPERM;
    }
    return f;
}

bool writeAllAt(int fd, const void *bytes, size_t n, off_t at) {
    const char *p = static_cast<const char *>(bytes);
    while (n > 0) {
        ssize_t w = pwrite(fd, p, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        // A zero-byte write would repeat forever, so it ends the loop as ENOSPC.
        if (w == 0) {
            errno = ENOSPC;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
        at += w;
    }
    return true;
}

}  // namespace ryn

// The host file-system layer of the LXTP3 server.
#include "filetransfer/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace ryn::filesharing {

namespace {

// The handle the file-system layer hands out as void *: one heap object per open file, freed with
// its descriptor by hostClose.
struct HostFile {
    int fd;
};

// The first mode character picks the access and creation flags, and later characters only add '+'
// (read and write) or 'x' (fail if the name exists). For example, "w+x" gives O_RDWR | O_CREAT |
// O_TRUNC | O_EXCL, and new files get 0666 less the umask.
void *hostOpen(const char *path, const char *mode) {
    if (!path || !mode) return nullptr;
    int flags = O_CLOEXEC;
    switch (mode[0]) {
        case 'r': flags |= O_RDONLY; break;
        case 'w': flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
        case 'a': flags |= O_WRONLY | O_CREAT | O_APPEND; break;
        default: return nullptr;
    }
    for (const char *m = mode + 1; *m; ++m) {
        // The access mode is a two-bit field, not independent flags, so the old value is cleared
        // before O_RDWR is set.
        if (*m == '+') flags = (flags & ~(O_RDONLY | O_WRONLY)) | O_RDWR;
        if (*m == 'x') flags |= O_EXCL;
    }
    const int fd = ::open(path, flags, 0666);
    if (fd < 0) return nullptr;
    auto *file = new (std::nothrow) HostFile{fd};
    // Without memory for the handle, the descriptor is closed and the caller sees null, just as
    // for a failed open.
    if (!file) ::close(fd);
    return file;
}

int hostRead(void *handle, void *buffer, unsigned int size) {
    auto *file = static_cast<HostFile *>(handle);
    if (!file || !buffer) return -1;
    for (;;) {
        const ssize_t n = ::read(file->fd, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return int(n);
    }
}

int hostWrite(void *handle, const void *data, unsigned int size) {
    auto *file = static_cast<HostFile *>(handle);
    if (!file || !data) return -1;
    unsigned int done = 0;
    // Partial writes are resumed where they stopped, so the result equals size unless a write
    // fails or returns 0.
    while (done < size) {
        const ssize_t n = ::write(file->fd, static_cast<const char *>(data) + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // ENOSPC, EIO ...: the caller sees a short count
        done += unsigned(n);
    }
    return int(done);
}

void hostClose(void *handle) {
    auto *file = static_cast<HostFile *>(handle);
    if (!file) return;
    ::close(file->fd);
    delete file;
}

// 0 covers a missing or unreadable path and anything that is not a regular file, as well as an
// empty file, and callers cannot tell these apart.
long long hostGetSize(const char *path) {
    if (!path) return 0;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st {};
    const long long size = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
    ::close(fd);
    return size;
}

int hostRemove(const char *path) {
    if (!path) return -EINVAL;
    // Failures come back as a negated errno, e.g. -ENOENT for a missing name.
    return ::unlink(path) == 0 ? 0 : -errno;
}

const T_LXTP3_FILE_SYSTEM_LAYER kHostFiles = {hostOpen, hostRead, hostWrite, hostClose, hostGetSize, hostRemove};

}  // namespace

const T_LXTP3_FILE_SYSTEM_LAYER &hostFileSystem() { return kHostFiles; }

}  // namespace ryn::filesharing

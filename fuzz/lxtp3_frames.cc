// The host's LXTP3 session reading what a terminal sends: the input is the
// terminal's byte stream, handed out in pieces of a size the first byte
// chooses; the second byte chooses which commands the host runs after the
// handshake. Files live in memory: reads give zeros, writes are counted
// against what the session promised to accept.
#include "filetransfer/lxtp3.h"
#include "filetransfer/lxtp3_wire.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using namespace ryn::lxtp3;

struct Stream {
    const uint8_t *data;
    size_t size;
    size_t piece;
};
Stream g_in;
uint64_t g_written;

int receive(void *, uint8_t *buffer, uint32_t capacity, uint32_t) {
    if (g_in.size == 0) return 0;
    size_t n = g_in.piece < capacity ? g_in.piece : capacity;
    if (n > g_in.size) n = g_in.size;
    std::memcpy(buffer, g_in.data, n);
    g_in.data += n;
    g_in.size -= n;
    return int(n);
}
int send(void *, const uint8_t *, uint32_t length, uint32_t) { return int(length); }
int connect(void *) { return 0; }
void disconnect(void *) {}

int handle;
void *fsOpen(const char *, const char *) { return &handle; }
int fsRead(void *, void *buffer, unsigned size) {
    std::memset(buffer, 0, size);
    return int(size);
}
int fsWrite(void *, const void *, unsigned size) {
    g_written += size;
    return int(size);
}
void fsClose(void *) {}
long long fsSize(const char *) { return 40000; }
int fsRemove(const char *) { return 0; }
int fsRename(const char *, const char *) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    // Copied, so a read past the input lands outside an allocation.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
    std::memcpy(copy.get(), data, size);
    g_in = {copy.get() + 2, size - 2, size_t(copy[0]) * 97 + 1};
    const uint8_t commands = copy[1];
    g_written = 0;

    T_LXTP3_SERVER_CONTEXT *ctx = nullptr;
    if (LXTP3_Server_Create(&ctx) != LXTP3_OK) return 0;
    LXTP3_Server_SetTransportLayer(ctx, connect, send, receive, disconnect, nullptr, nullptr);
    LXTP3_Server_SetFileSystemLayer(ctx, {fsOpen, fsRead, fsWrite, fsClose, fsSize, fsRemove});
    LXTP3_Server_SetFileRename(ctx, fsRename);
    if (LXTP3_Server_Connect(ctx) == LXTP3_OK) {
        if (commands & 1) {
            T_LXTP3_LIST *list = nullptr;
            uint32_t count = 0;
            if (LXTP3_Server_GetFileList(ctx, "/d", &list, &count) == LXTP3_OK) {
                for (uint32_t i = 0; i < count; ++i) {
                    const char *name, *path;
                    int isFile;
                    uint32_t bytes;
                    if (LXTP3_Server_GetFileInformation(list, i, &name, &path, &isFile, &bytes) != LXTP3_OK) abort();
                    if (std::strlen(path) < std::strlen(name)) abort();
                }
                LXTP3_Server_DestroyFileList(list);
            }
        }
        if (commands & 2) {
            // Never more than the listing promised.
            if (LXTP3_Server_ReceiveFile(ctx, "/d/f", "/nonexistent", nullptr, commands & 0x80 ? 1 : 0) == LXTP3_OK &&
                !(commands & 0x80) && g_written > UINT32_MAX)
                abort();
        }
        if (commands & 4) LXTP3_Server_KeepAlive(ctx);
        if (commands & 8) LXTP3_Server_SendFile(ctx, "/x/up.bin", "/d", nullptr, 0);
        if (commands & 16) LXTP3_Server_DeleteFile(ctx, "/d/e/f");
        if (commands & 32) LXTP3_Server_DeletePackage(ctx, "pkg");
    }
    LXTP3_Server_Disconnect(ctx, commands & 64 ? 1 : 0);
    LXTP3_Server_Destroy(ctx);
    return 0;
}

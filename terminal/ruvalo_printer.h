// RuvaloPrinter: the terminal's own printer, driven by the host. One
// instance, owned by the service container. Each method is one operation
// over the channel on the caller's thread (see services/operation.h):
// it marks the terminal in use, sends its request and reads the one-byte
// status of the answer into *status. Methods return true when that status
// arrived; the status itself (0 done, anything else the terminal's) is
// passed through unchanged.
//
// Threads: any application thread; the open flag is atomic.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

class PDA_Manager;

class RuvaloPrinter {
public:
    // Font numbers of setPrinterFont -> the terminal's font file; null for
    // any other number.
    static const char *fontFile(int font);
    // Longest text of one PrintText (its request stays below 600 bytes).
    static constexpr size_t kMaxText = 568;

    RuvaloPrinter() = default;
    virtual ~RuvaloPrinter() = default;
    RuvaloPrinter(const RuvaloPrinter &) = delete;
    RuvaloPrinter &operator=(const RuvaloPrinter &) = delete;

    bool Open(PDA_Manager *manager, uint8_t *status);
    bool Close(PDA_Manager *manager, uint8_t *status);
    bool GetStatus(PDA_Manager *manager, uint8_t *status);
    bool StoreLogo(PDA_Manager *manager, const char *name, uint64_t type, const unsigned char *data, uint32_t size,
                   uint8_t *status);
    bool PrintLogo(PDA_Manager *manager, const char *name, uint8_t *status);
    bool PrintText(PDA_Manager *manager, const char *text, uint8_t *status);
    bool PrintBitmap(PDA_Manager *manager, const unsigned char *data, uint32_t size, uint8_t *status);
    bool SetFont(PDA_Manager *manager, const char *fontFile, uint8_t *status);

    // Set by an open answered with status 0, cleared by such a close.
    std::atomic<bool> open{false};
};

// Link capture: every PPP frame of the serial link, both directions, with
// its time, in a pcap file of link type 50 (PPP in HDLC-like framing) that
// a technician opens with Wireshark or tshark.
//
// A frame is recorded as PPP sees it after the framing layer: address,
// control and the 2-byte protocol always present (rebuilt when the line
// compressed them), then the payload; no flags, escapes or FCS. Frames the
// framing layer drops (bad FCS, too long) are not recorded. The password of
// a PAP Authenticate-Request is overwritten with '*' before it reaches the
// file.
//
// FrameTap is the link's one branch on its frame path: a Link with no tap
// pays a null test per frame and nothing else. PcapWriter is a tap that
// writes records through an injected sink and clock, so tests drive it
// without files; it may be called from any thread (the network thread for
// received frames, any sender for transmitted ones) and serialises records
// under its own lock, taken inside the PPP and transmit locks.
//
// The process's capture: when the service starts the network thread,
// RYN_CAPTURE in the environment names the file; the capture stays open
// until the thread has ended. The file is appended to (a restart of the
// service or of the application keeps what an earlier run recorded), never
// grows past kCaptureLimit, and is refused when it is not a capture of ours.
#pragma once

#include "link/ppp_defs.h"
#include "service/primitives.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ryn::ppp {

// pcap's file format (microsecond timestamps, written little-endian).
inline constexpr uint32_t kPcapMagic = 0xA1B2C3D4;
inline constexpr uint16_t kPcapVersionMajor = 2;
inline constexpr uint16_t kPcapVersionMinor = 4;
inline constexpr uint32_t kPcapSnapLen = 65535;
inline constexpr uint32_t kLinkTypePppHdlc = 50;
inline constexpr size_t kPcapFileHeaderLen = 24;
inline constexpr size_t kPcapRecordHeaderLen = 16;
// Record header fields.
inline constexpr size_t kPcapTsSec = 0, kPcapTsUsec = 4, kPcapCapLen = 8, kPcapOrigLen = 12;

// The largest file a capture writes: 48 minutes or more of a line busy in
// both directions at 115200 baud (11,520 bytes a second each way).
inline constexpr uint64_t kCaptureLimit = 64ull << 20;

// The file header this library writes; an existing file that starts
// otherwise is not appended to.
std::array<uint8_t, kPcapFileHeaderLen> pcapFileHeader();

// Overwrites the password of a PAP Authenticate-Request with '*'. frame
// starts with the 4-byte header (FF 03 proto-hi proto-lo). When the
// request's lengths do not add up, everything after its peer-id (or after
// its header) is overwritten: nothing that may be the password survives.
void maskPapPassword(uint8_t *frame, size_t length);

enum class FrameDirection { kFromTerminal, kToTerminal };

// Where a link's frames go besides the line.
class FrameTap {
public:
    virtual ~FrameTap() = default;
    // frame starts with the 4-byte header. Never fails the link.
    virtual void frame(FrameDirection direction, const uint8_t *frame, size_t length) = 0;
};

// Destination of a capture's bytes.
class CaptureSink {
public:
    virtual ~CaptureSink() = default;
    // Writes all bytes at offset at; false when not all were written.
    virtual bool writeAt(uint64_t at, const uint8_t *bytes, size_t length) = 0;
    // Cuts the destination back to size (after a failed write).
    virtual void truncate(uint64_t size) = 0;
};

// Wall-clock time of a record.
struct CaptureTime {
    uint32_t seconds;       // since the epoch
    uint32_t microseconds;  // 0..999999
};
using CaptureClock = CaptureTime (*)();
CaptureTime realCaptureTime();

class PcapWriter final : public FrameTap {
public:
    enum class State { kRecording, kFull, kFailed };

    // existingSize: bytes already in the sink (0 for a new capture, which
    // then starts with the file header at begin()). `name` names the file
    // in the trace.
    PcapWriter(CaptureSink &sink, CaptureClock clock, uint64_t limit, uint64_t existingSize, std::string name);
    // Writes the file header into an empty sink. False (and kFailed) when
    // that failed or the limit leaves no room for it.
    bool begin();
    void frame(FrameDirection direction, const uint8_t *frame, size_t length) override;

    struct Counts {
        uint64_t fromTerminal = 0, toTerminal = 0;  // frames written
        uint64_t bytes = 0;                         // size of the file
        State state = State::kRecording;
    };
    Counts counts() const;

private:
    // Largest frame recorded whole; a longer one is cut (its record says so).
    static constexpr size_t kMaxRecorded = kHeaderLen + kRxCapacity;

    mutable Mutex mutex_;
    CaptureSink &sink_;
    const CaptureClock clock_;
    const uint64_t limit_;
    const std::string name_;
    Counts counts_ RYN_GUARDED_BY(mutex_);
    std::array<uint8_t, kPcapRecordHeaderLen + kMaxRecorded> record_ RYN_GUARDED_BY(mutex_){};
};

// The process's capture (RYN_CAPTURE). Called by the network thread's
// start and stop, with no link running.
void openProcessCapture();
void closeProcessCapture();
// The open capture, or null; a link made by ppp_enter taps into it.
FrameTap *processCapture();

}  // namespace ryn::ppp

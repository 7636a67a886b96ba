// Deliberate datagram loss for the simulator's loss tests: "drop every Nth
// IP datagram" per direction, and one-shot rules such as "drop the next
// SYN-ACK sent to the host" or "drop the host's next IPCP Configure-Request"
// (a PPP control frame, judged whole on the line before PPP sees it). Directions are seen from the terminal: rx is
// what the host sent, tx is what goes to the host.
//
// Pure logic: datagrams come in as bytes and are only classified (through
// the bounds-checked IpDatagramView), never changed. Owned and used by the
// simulator's single event-loop thread; no locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace spmsim {

enum class Direction { kRx = 0, kTx = 1 };

// IPv4 header fields we read, named once.
namespace ip4 {
inline constexpr size_t kMinHeader = 20;
inline constexpr size_t kVersionIhl = 0;
inline constexpr size_t kTotalLength = 2;
inline constexpr size_t kFragment = 6;  // flags + fragment offset
inline constexpr size_t kProtocol = 9;
inline constexpr uint16_t kOffsetMask = 0x1fff;
inline constexpr uint8_t kIcmp = 1;
inline constexpr uint8_t kTcp = 6;
inline constexpr uint8_t kUdp = 17;
}  // namespace ip4

namespace tcp {
inline constexpr size_t kMinHeader = 20;
inline constexpr size_t kDataOffset = 12;
inline constexpr size_t kFlags = 13;
inline constexpr uint8_t kFin = 0x01;
inline constexpr uint8_t kSyn = 0x02;
inline constexpr uint8_t kRst = 0x04;
inline constexpr uint8_t kAck = 0x10;
}  // namespace tcp

// What a datagram is, as far as drop rules care. valid is false for bytes
// that are no well-formed IPv4 datagram (they still count as datagrams).
struct DatagramKind {
  bool valid = false;
  uint8_t protocol = 0;
  bool tcp = false;        // a TCP segment with a complete header
  uint8_t tcpFlags = 0;
  size_t tcpPayload = 0;
};

// Reads an IPv4 datagram's header (and a TCP header behind it) from bytes,
// checking every length against what was received.
DatagramKind classifyDatagram(const uint8_t* data, size_t len);
// "TCP SYN-ACK", "TCP FIN-ACK+DATA", "ICMP", "UDP", "IP 47", "INVALID".
std::string describeDatagram(const DatagramKind& kind);

enum class Match { kAny, kSyn, kSynAck, kFin, kRst, kData, kIpcpRequest };
// Names: any, syn, syn-ack, fin, rst, data, ipcp-req. kIpcpRequest matches
// control frames only, the others IP datagrams only.
bool parseMatch(std::string_view name, Match* out);
bool parseDirection(std::string_view name, Direction* out);
const char* directionName(Direction d);
bool matches(Match m, const DatagramKind& kind);

// PPP framing on the line, named once.
namespace hdlc {
inline constexpr uint8_t kFlag = 0x7e;
inline constexpr uint8_t kEscape = 0x7d;
inline constexpr uint8_t kEscapeXor = 0x20;
inline constexpr uint8_t kAddress = 0xff;
inline constexpr uint8_t kControl = 0x03;
inline constexpr uint16_t kIpcp = 0x8021;
inline constexpr uint8_t kConfigureRequest = 1;
}  // namespace hdlc

// A PPP control frame as far as drop rules care: its protocol and code,
// read from the frame's unescaped bytes (without flags; address and control
// may be compressed away, the protocol to one byte).
struct ControlFrameKind {
  bool valid = false;
  uint16_t protocol = 0;
  uint8_t code = 0;
};
ControlFrameKind classifyControlFrame(const uint8_t* frame, size_t len);
// "IPCP ConfReq", "LCP 9", "PPP 0021".
std::string describeControlFrame(const ControlFrameKind& kind);
bool matches(Match m, const ControlFrameKind& kind);

class DropRules {
 public:
  // 0 switches the periodic drop off; otherwise datagrams N, 2N, ... of the
  // direction are dropped (counting from the moment this is set).
  void setEvery(Direction d, uint32_t n);
  // Drops the next datagram of direction d that matches m (rules of one
  // direction fire in the order armed).
  void armOnce(Direction d, Match m);

  struct Verdict {
    bool drop = false;
    bool oneShot = false;  // a one-shot rule fired (worth an event)
    DatagramKind kind;
  };
  Verdict decide(Direction d, const uint8_t* data, size_t len);
  // A one-shot control-frame rule armed for direction d.
  bool framesArmed(Direction d) const;
  // True (and the rule spent) when an armed rule drops this control frame.
  bool dropFrame(Direction d, const ControlFrameKind& kind);

  uint64_t seen(Direction d) const { return side(d).seen; }
  uint64_t dropped(Direction d) const { return side(d).dropped; }
  size_t armed(Direction d) const { return side(d).once.size(); }

 private:
  struct Side {
    uint32_t every = 0;
    uint64_t sinceSet = 0;
    uint64_t seen = 0;
    uint64_t dropped = 0;
    std::deque<Match> once;
  };
  Side& side(Direction d) { return sides_[static_cast<int>(d)]; }
  const Side& side(Direction d) const { return sides_[static_cast<int>(d)]; }

  Side sides_[2];
};

// Splits the line's byte stream into HDLC frames while control-frame rules
// are armed, so that a frame is judged whole before any of it goes on. A
// frame waits only for its own closing flag; bytes outside frames (the
// handshake texts) pass at once, and so does everything once no rule is
// armed.
class ControlFrameFilter {
 public:
  // A frame longer than this is no PPP frame: it goes on unjudged.
  static constexpr size_t kMaxFrame = 8192;

  // Bytes in; what goes on is appended to out, descriptions of dropped
  // frames to dropped.
  void feed(const uint8_t* data, size_t len, DropRules& rules, Direction d, std::vector<uint8_t>* out,
            std::vector<std::string>* dropped);
  // Nothing is being collected (the filter may be skipped).
  bool idle() const { return !inFrame_; }
  // A new session on the line: the next bytes are unframed again.
  void reset();

 private:
  bool inFrame_ = false;  // a flag went on; the frame's bytes are collected
  bool passing_ = false;  // an overlong frame: pass until its flag
  std::vector<uint8_t> frame_;
};

}  // namespace spmsim

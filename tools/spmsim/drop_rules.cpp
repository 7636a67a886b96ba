/*
 * Classifies raw IPv4 datagrams and the first bytes of HDLC-framed PPP control frames, and decides
 * per direction which of them to drop. DropRules keeps one Side per direction with two mechanisms:
 * a "drop every Nth datagram" counter, and one-shot matches that are each used up by their first
 * match. decide judges whole datagrams. ControlFrameFilter works on a raw byte stream: it buffers
 * the bytes between flag bytes only while an IPCP one-shot is armed, and leaves out the frames
 * that match. The describe functions turn classifications into short labels.
 */
#include "tools/spmsim/drop_rules.h"

#include <algorithm>
#include <cstdio>

namespace spmsim {

namespace {

// A received byte range; every read is checked against its size.
class IpDatagramView {
 public:
  IpDatagramView(const uint8_t* data, size_t len) : data_(data), len_(len) {}

  // Requires at least a minimal header with version 4, and a header length (IHL × 4) no larger
  // than the total length, which must fit in the buffer. Bytes past the total length are allowed.
  // Example: IHL 5 means a 20-byte header.
  bool checkIp() const {
    if (len_ < ip4::kMinHeader || (data_[ip4::kVersionIhl] >> 4) != 4) return false;
    size_t header = headerLength();
    size_t total = totalLength();
    return header >= ip4::kMinHeader && header <= total && total <= len_;
  }
  size_t headerLength() const { return static_cast<size_t>(data_[ip4::kVersionIhl] & 0x0f) * 4; }
  size_t totalLength() const { return u16(ip4::kTotalLength); }
  uint8_t protocol() const { return data_[ip4::kProtocol]; }
  // A fragment with a non-zero offset carries no TCP header, so it stays valid but not tcp.
  bool firstFragment() const { return (u16(ip4::kFragment) & ip4::kOffsetMask) == 0; }

 private:
  size_t u16(size_t at) const { return static_cast<size_t>(data_[at]) << 8 | data_[at + 1]; }

  const uint8_t* data_;
  size_t len_;
};

}  // namespace

DatagramKind classifyDatagram(const uint8_t* data, size_t len) {
  DatagramKind kind;
  IpDatagramView ip(data, len);
  // The null check comes first, so checkIp never reads a null buffer; on failure valid stays
  // false.
  if (data == nullptr || !ip.checkIp()) {
    return kind;
  }
  kind.valid = true;
  kind.protocol = ip.protocol();
  if (kind.protocol != ip4::kTcp || !ip.firstFragment()) {
    return kind;
  }
  size_t header = ip.headerLength();
  // No underflow, since checkIp ensured header <= total.
  size_t segment = ip.totalLength() - header;  // checkIp: header <= total
  if (segment < tcp::kMinHeader) {
    return kind;
  }
  const uint8_t* t = data + header;
  // The TCP data offset is the upper nibble, counted in 32-bit words. Example: a byte of 0x50
  // gives 20 bytes.
  size_t offset = static_cast<size_t>(t[tcp::kDataOffset] >> 4) * 4;
  if (offset < tcp::kMinHeader || offset > segment) {
    return kind;
  }
  kind.tcp = true;
  kind.tcpFlags = t[tcp::kFlags];
  kind.tcpPayload = segment - offset;
  return kind;
}

// Flags are listed in the order SYN, FIN, RST, ACK, joined by '-'. Payload adds "DATA" or "+DATA".
// Examples: "TCP SYN-ACK", "TCP ACK+DATA", and "TCP NONE" for no flags and no payload.
std::string describeDatagram(const DatagramKind& kind) {
  if (!kind.valid) return "INVALID";
  switch (kind.protocol) {
    case ip4::kIcmp:
      return "ICMP";
    case ip4::kUdp:
      return "UDP";
    case ip4::kTcp:
      break;
    default:
      return "IP " + std::to_string(kind.protocol);
  }
  if (!kind.tcp) return "TCP";
  std::string flags;
  auto add = [&](uint8_t bit, const char* name) {
    if (kind.tcpFlags & bit) {
      if (!flags.empty()) flags += '-';
      flags += name;
    }
  };
  add(tcp::kSyn, "SYN");
  add(tcp::kFin, "FIN");
  add(tcp::kRst, "RST");
  add(tcp::kAck, "ACK");
  if (kind.tcpPayload > 0) flags += flags.empty() ? "DATA" : "+DATA";
  return "TCP " + (flags.empty() ? std::string("NONE") : flags);
}

// Exact, case-sensitive names; on no match out is left untouched.
bool parseMatch(std::string_view name, Match* out) {
  struct Entry {
    std::string_view name;
    Match match;
  };
  static constexpr Entry kNames[] = {{"any", Match::kAny}, {"syn", Match::kSyn}, {"syn-ack", Match::kSynAck},
                                     {"fin", Match::kFin}, {"rst", Match::kRst}, {"data", Match::kData},
                                     {"ipcp-req", Match::kIpcpRequest}};
  for (const Entry& e : kNames) {
    if (e.name == name) {
      *out = e.match;
      return true;
    }
  }
  return false;
}

bool parseDirection(std::string_view name, Direction* out) {
  if (name == "rx") {
    *out = Direction::kRx;
  } else if (name == "tx") {
    *out = Direction::kTx;
  } else {
    return false;
  }
  return true;
}

const char* directionName(Direction d) { return d == Direction::kRx ? "rx" : "tx"; }

// Every TCP match needs a parsed TCP header, so non-TCP datagrams match only kAny. kIpcpRequest is
// for control frames and never matches a datagram.
bool matches(Match m, const DatagramKind& kind) {
  uint8_t f = kind.tcpFlags;
  switch (m) {
    case Match::kAny:
      return true;
    case Match::kSyn:
      return kind.tcp && (f & tcp::kSyn) && !(f & tcp::kAck);
    case Match::kSynAck:
      return kind.tcp && (f & tcp::kSyn) && (f & tcp::kAck);
    case Match::kFin:
      return kind.tcp && (f & tcp::kFin);
    case Match::kRst:
      return kind.tcp && (f & tcp::kRst);
    case Match::kData:
      return kind.tcp && kind.tcpPayload > 0;
    case Match::kIpcpRequest:
      return false;
  }
  return false;
}

// Unescapes at most five bytes. An escape byte as the last byte of the frame is skipped.
ControlFrameKind classifyControlFrame(const uint8_t* frame, size_t len) {
  ControlFrameKind kind;
  // Unescapes the first bytes only: address, control, protocol and code.
  uint8_t head[5];
  size_t n = 0;
  for (size_t i = 0; frame != nullptr && i < len && n < sizeof head; ++i) {
    if (frame[i] != hdlc::kEscape) {
      head[n++] = frame[i];
    } else if (i + 1 < len) {
      head[n++] = frame[++i] ^ hdlc::kEscapeXor;
    }
  }
  size_t at = 0;
  // Address and control are optional, since a frame may leave them out.
  if (n >= 2 && head[0] == hdlc::kAddress && head[1] == hdlc::kControl) at = 2;
  if (at >= n) return kind;
  // An odd first byte is a protocol compressed to one byte.
  if (head[at] & 1) {
    kind.protocol = head[at];
    at += 1;
  } else if (at + 1 < n) {
    kind.protocol = static_cast<uint16_t>(head[at] << 8 | head[at + 1]);
    at += 2;
  } else {
    return kind;
  }
  // A code byte must follow the protocol, or the frame stays invalid.
  if (at >= n) return kind;
  kind.code = head[at];
  kind.valid = true;
  return kind;
}

std::string describeControlFrame(const ControlFrameKind& kind) {
  if (!kind.valid) return "INVALID";
  if (kind.protocol == hdlc::kIpcp && kind.code == hdlc::kConfigureRequest) return "IPCP ConfReq";
  char buf[32];
  if (kind.protocol == hdlc::kIpcp) {
    std::snprintf(buf, sizeof buf, "IPCP %u", kind.code);
  } else {
    std::snprintf(buf, sizeof buf, "PPP %04x", kind.protocol);
  }
  return buf;
}

// Only an armed kIpcpRequest can match a frame, and only a valid IPCP Configure-Request.
bool matches(Match m, const ControlFrameKind& kind) {
  return m == Match::kIpcpRequest && kind.valid && kind.protocol == hdlc::kIpcp &&
         kind.code == hdlc::kConfigureRequest;
}

// Counting restarts from this call; n = 0 turns the rule off.
void DropRules::setEvery(Direction d, uint32_t n) {
  side(d).every = n;
  side(d).sinceSet = 0;
}

void DropRules::armOnce(Direction d, Match m) { side(d).once.push_back(m); }

// One-shots are checked in arming order, and only the first match is used up. The every-N count
// includes datagrams a one-shot dropped. Example: with every 3, the 3rd, 6th and later are
// dropped; if a one-shot already took the 3rd, nothing extra is dropped.
DropRules::Verdict DropRules::decide(Direction d, const uint8_t* data, size_t len) {
  Side& s = side(d);
  Verdict v;
  v.kind = classifyDatagram(data, len);
  ++s.seen;
  ++s.sinceSet;
  for (auto it = s.once.begin(); it != s.once.end(); ++it) {
    if (matches(*it, v.kind)) {
      s.once.erase(it);
      v.drop = true;
      v.oneShot = true;
      break;
    }
  }
  if (!v.drop && s.every != 0 && s.sinceSet % s.every == 0) {
    v.drop = true;
  }
  if (v.drop) ++s.dropped;
  return v;
}

// Whether the filter should buffer frames at all in this direction.
bool DropRules::framesArmed(Direction d) const {
  const auto& once = side(d).once;
  return std::find(once.begin(), once.end(), Match::kIpcpRequest) != once.end();
}

// Uses up the first one-shot that matches; only kIpcpRequest entries can.
bool DropRules::dropFrame(Direction d, const ControlFrameKind& kind) {
  auto& once = side(d).once;
  for (auto it = once.begin(); it != once.end(); ++it) {
    if (matches(*it, kind)) {
      once.erase(it);
      return true;
    }
  }
  return false;
}

// Outside a frame, bytes pass straight to out. A flag passes too, and starts buffering only while
// a frame rule is armed. A frame longer than kMaxFrame is flushed and the rest of it passes
// unchecked. At the closing flag the buffered frame is classified, then left out or forwarded.
// That flag also opens the next frame.
void ControlFrameFilter::feed(const uint8_t* data, size_t len, DropRules& rules, Direction d,
                              std::vector<uint8_t>* out, std::vector<std::string>* dropped) {
  for (size_t i = 0; i < len; ++i) {
    uint8_t b = data[i];
    if (!inFrame_) {
      out->push_back(b);
      inFrame_ = b == hdlc::kFlag && rules.framesArmed(d);
      continue;
    }
    if (b != hdlc::kFlag) {
      if (passing_) {
        out->push_back(b);
      } else if (frame_.size() < kMaxFrame) {
        frame_.push_back(b);
      } else {
        // The buffered bytes go out before b, so the order of the stream is kept.
        out->insert(out->end(), frame_.begin(), frame_.end());
        out->push_back(b);
        frame_.clear();
        passing_ = true;
      }
      continue;
    }
    // The closing flag: the frame goes on with it, or only the flag does
    // (an empty frame, which the receiver skips).
    if (!frame_.empty()) {
      ControlFrameKind kind = classifyControlFrame(frame_.data(), frame_.size());
      if (rules.dropFrame(d, kind)) {
        dropped->push_back(describeControlFrame(kind));
      } else {
        out->insert(out->end(), frame_.begin(), frame_.end());
      }
      frame_.clear();
    }
    passing_ = false;
    out->push_back(b);
    // Re-checked after each frame, so buffering stops once the one-shot is used up.
    inFrame_ = rules.framesArmed(d);
  }
}

// A partly buffered frame is discarded, not forwarded.
void ControlFrameFilter::reset() {
  inFrame_ = false;
  passing_ = false;
  frame_.clear();
}

}  // namespace spmsim

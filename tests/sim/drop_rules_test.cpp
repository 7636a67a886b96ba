// The simulator's deliberate loss: datagram classification from literal
// bytes (including impossible lengths) and the drop rules' decisions.
#include <gtest/gtest.h>

#include <vector>

#include "tools/spmsim/drop_rules.h"

namespace spmsim {
namespace {

using Bytes = std::vector<uint8_t>;

// IPv4 (20 bytes, no options) + TCP (20 bytes) + payload.
Bytes segment(uint8_t flags, size_t payload = 0) {
  size_t total = 40 + payload;
  // Byte 0 of 0x45 is IPv4 with a 5-word (20-byte) header, bytes 2 and 3 hold the total length
  // big-endian, byte 9 is protocol 6 (TCP), and in the TCP header byte 32 (data offset, 0x50 = 5
  // words) and byte 33 (flags) are what the tests below overwrite.
  Bytes d = {0x45, 0x00, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0, 1, 0x40, 0, 64, 6, 0, 0,
             1, 1, 1, 1, 1, 1, 1, 2,
             0x13, 0x88, 0xc0, 0x00, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, flags, 0x20, 0x00, 0, 0, 0, 0};
  // Pads the payload with 0xab, so segment(kAck, 100) is 140 bytes long; with no payload this
  // changes nothing.
  d.resize(total, 0xab);
  return d;
}

TEST(DatagramClassification, ReadsFlagsAndPayloadOnlyWithinWhatArrived) {
  Bytes options = segment(tcp::kSyn);
  // The TCP header grows to 6 words; the inserted option bytes and the total length set to 44 keep
  // the datagram consistent, so the payload is still 0.
  options[32] = 0x60;  // data offset 24: a 4-byte option inside the segment
  options.insert(options.begin() + 40, {2, 4, 5, 0xb4});
  options[3] = 44;
  Bytes truncated = segment(tcp::kAck, 100);
  // Only 60 of the 140 bytes named in the header arrived, which makes the whole datagram invalid
  // rather than a short TCP segment.
  truncated.resize(60);  // total length says 140
  Bytes shortIhl = segment(tcp::kAck);
  // An IHL of 4 means a 16-byte IP header, below the 20-byte minimum.
  shortIhl[0] = 0x44;
  Bytes bigOffset = segment(tcp::kAck);
  bigOffset[32] = 0xf0;  // 60-byte TCP header in a 20-byte segment
  Bytes fragment = segment(tcp::kSyn, 8);
  // Clearing byte 6 also drops the don't-fragment bit; the offset of 16 eight-byte units puts this
  // piece 128 bytes into the original datagram.
  fragment[6] = 0x00;
  fragment[7] = 0x10;  // offset 16*8: no TCP header here
  Bytes icmp = segment(0);
  icmp[9] = 1;

  struct Case {
    const char* name;
    Bytes bytes;
    bool valid;
    bool tcp;
    uint8_t flags;
    size_t payload;
    const char* text;
  };
  // Valid IP with an unreadable TCP header still describes as plain "TCP", but tcp stays false and
  // flags and payload stay 0; trailing link padding beyond the total length is not counted as
  // payload (5, not 12).
  const Case cases[] = {
      {"syn", segment(tcp::kSyn), true, true, tcp::kSyn, 0, "TCP SYN"},
      {"syn with an mss option", options, true, true, tcp::kSyn, 0, "TCP SYN"},
      {"fin+data", segment(tcp::kFin | tcp::kAck, 10), true, true, 0x11, 10, "TCP FIN-ACK+DATA"},
      {"ack with trailing link padding", [] { Bytes d = segment(tcp::kAck, 5); d.resize(d.size() + 7); return d; }(),
       true, true, tcp::kAck, 5, "TCP ACK+DATA"},
      {"total length beyond received", truncated, false, false, 0, 0, "INVALID"},
      {"ihl below 5", shortIhl, false, false, 0, 0, "INVALID"},
      {"data offset beyond segment", bigOffset, true, false, 0, 0, "TCP"},
      {"later fragment", fragment, true, false, 0, 0, "TCP"},
      {"icmp", icmp, true, false, 0, 0, "ICMP"},
      {"empty", Bytes{}, false, false, 0, 0, "INVALID"},
      {"ipv6 version", Bytes(40, 0x60), false, false, 0, 0, "INVALID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // classifyDatagram must cope with an empty buffer, since the "empty" case passes a null
    // pointer with size 0.
    DatagramKind k = classifyDatagram(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(k.valid, c.valid);
    EXPECT_EQ(k.tcp, c.tcp);
    EXPECT_EQ(k.tcpFlags, c.flags);
    EXPECT_EQ(k.tcpPayload, c.payload);
    EXPECT_EQ(describeDatagram(k), c.text);
  }
}

TEST(DropRules, EveryNthPerDirectionAndOneShotsInOrder) {
  DropRules rules;
  rules.setEvery(Direction::kRx, 3);
  Bytes ack = segment(tcp::kAck, 1);
  std::vector<bool> rx;
  // With a period of 3, the 3rd and 6th of 7 received datagrams are dropped, which later gives
  // seen 7 and dropped 2 for rx.
  for (int i = 0; i < 7; ++i) rx.push_back(rules.decide(Direction::kRx, ack.data(), ack.size()).drop);
  EXPECT_EQ(rx, (std::vector<bool>{false, false, true, false, false, true, false}));
  EXPECT_FALSE(rules.decide(Direction::kTx, ack.data(), ack.size()).drop) << "tx has no periodic rule";

  // One-shot rules are not checked in the order they were armed: the FIN rule fires first here,
  // and each is used up after one drop.
  rules.armOnce(Direction::kTx, Match::kSynAck);
  rules.armOnce(Direction::kTx, Match::kFin);
  Bytes syn = segment(tcp::kSyn);
  Bytes synAck = segment(tcp::kSyn | tcp::kAck);
  Bytes fin = segment(tcp::kFin | tcp::kAck);
  struct Step {
    const Bytes* datagram;
    bool drop;
  };
  // A SYN is not a SYN-ACK, a FIN may fire before the SYN-ACK rule, and
  // each rule fires once.
  const Step steps[] = {{&syn, false}, {&fin, true}, {&synAck, true}, {&synAck, false}, {&fin, false}};
  for (const Step& s : steps) {
    DropRules::Verdict v = rules.decide(Direction::kTx, s.datagram->data(), s.datagram->size());
    EXPECT_EQ(v.drop, s.drop) << describeDatagram(v.kind);
    // oneShot is true exactly when a one-shot rule caused the drop.
    EXPECT_EQ(v.oneShot, s.drop);
  }
  EXPECT_EQ(rules.armed(Direction::kTx), 0u);
  EXPECT_EQ(rules.seen(Direction::kRx), 7u);
  EXPECT_EQ(rules.dropped(Direction::kRx), 2u);
  EXPECT_EQ(rules.dropped(Direction::kTx), 2u);
}

TEST(DropRules, NamesOfDirectionsAndKinds) {
  Match m;
  Direction d;
  EXPECT_TRUE(parseMatch("syn-ack", &m));
  EXPECT_EQ(m, Match::kSynAck);
  EXPECT_TRUE(parseMatch("data", &m));
  EXPECT_EQ(m, Match::kData);
  // Names are matched exactly, so upper case and the empty string are refused.
  EXPECT_FALSE(parseMatch("SYN", &m));
  EXPECT_FALSE(parseMatch("", &m));
  EXPECT_TRUE(parseDirection("tx", &d));
  EXPECT_EQ(d, Direction::kTx);
  EXPECT_FALSE(parseDirection("both", &d));
}

// Control frames as the host sends them: flag, escaped header (the default
// async map escapes every byte below 0x20), content, FCS, flag.
TEST(ControlFrameFilter, DropsArmedIpcpRequestsWholeAndPassesEverythingElse) {
  const Bytes ipcpReq = {0x7e, 0xff, 0x7d, 0x23, 0x80, 0x21, 0x7d, 0x21, 0x7d, 0x21, 0x00, 0x0a, 0x12, 0x34, 0x7e};
  // No leading flag, because in lcpThenAck this frame shares the closing flag of the frame before
  // it.
  const Bytes ipcpAck = {0xff, 0x7d, 0x23, 0x80, 0x21, 0x7d, 0x22, 0x7d, 0x21, 0x00, 0x0a, 0x56, 0x78, 0x7e};
  // Address and control fields are omitted, so the frame opens directly with the protocol bytes.
  const Bytes lcpReq = {0xc0, 0x21, 0x7d, 0x21, 0x7d, 0x25, 0x00, 0x04, 0x9a, 0xbc, 0x7e};  // ACFC
  const Bytes text = {'C', 'L', 'I', 'E', 'N', 'T'};
  struct Case {
    const char* name;
    Bytes in;
    Bytes out;
    std::vector<std::string> dropped;
  };
  // Two IPCP requests armed: the first two go, the third passes.
  Bytes twoReqs = ipcpReq;
  // Appending without the leading flag makes consecutive frames share one flag, as a busy peer
  // sends them.
  twoReqs.insert(twoReqs.end(), ipcpReq.begin() + 1, ipcpReq.end());
  Bytes third = twoReqs;
  third.insert(third.end(), ipcpReq.begin() + 1, ipcpReq.end());
  Bytes lcpThenAck = {0x7e};
  lcpThenAck.insert(lcpThenAck.end(), lcpReq.begin(), lcpReq.end());
  lcpThenAck.insert(lcpThenAck.end(), ipcpAck.begin(), ipcpAck.end());
  Bytes thirdOut = {0x7e, 0x7e, 0x7e};  // each dropped frame leaves its flag
  thirdOut.insert(thirdOut.end(), ipcpReq.begin() + 1, ipcpReq.end());
  const Case cases[] = {
      {"text outside frames", text, text, {}},
      {"other frames", lcpThenAck, lcpThenAck, {}},
      {"two dropped, a third passes", third, thirdOut, {"IPCP ConfReq", "IPCP ConfReq"}},
  };
  for (const Case& c : cases) {
    // Feeding one byte at a time checks that a frame split across feed calls is still recognised
    // and dropped whole.
    for (size_t chunk : {c.in.size(), size_t{1}}) {  // whole, and byte by byte
      DropRules rules;
      rules.armOnce(Direction::kRx, Match::kIpcpRequest);
      rules.armOnce(Direction::kRx, Match::kIpcpRequest);
      // This rule counts towards armed() but can never match a PPP frame, so after two drops
      // armed() falls from 3 to 1.
      rules.armOnce(Direction::kRx, Match::kSyn);  // an IP rule: never a frame's
      ControlFrameFilter filter;
      Bytes out;
      std::vector<std::string> dropped;
      for (size_t at = 0; at < c.in.size(); at += chunk)
        filter.feed(c.in.data() + at, std::min(chunk, c.in.size() - at), rules, Direction::kRx, &out, &dropped);
      EXPECT_EQ(out, c.out) << c.name << " chunk " << chunk;
      EXPECT_EQ(dropped, c.dropped) << c.name;
      // framesArmed stays true only while an IPCP rule is still unused.
      EXPECT_EQ(rules.framesArmed(Direction::kRx), c.dropped.size() < 2) << c.name;
      EXPECT_EQ(rules.armed(Direction::kRx), 3 - c.dropped.size()) << c.name;
      // Once no frame rule is armed, the filter must not be holding any bytes back.
      EXPECT_TRUE(filter.idle() || rules.framesArmed(Direction::kRx)) << c.name;
    }
  }
}

TEST(ControlFrameFilter, ClassifiesOnlyWhatTheFrameHolds) {
  struct Case {
    Bytes frame;
    bool valid;
    uint16_t protocol;
    uint8_t code;
  } const cases[] = {
      {{0xff, 0x03, 0x80, 0x21, 0x01}, true, 0x8021, 1},
      {{0x80, 0x21, 0x7d, 0x21}, true, 0x8021, 1},  // address and control compressed
      {{0x21, 0x45}, true, 0x21, 0x45},             // protocol compressed
      {{0xff, 0x03, 0x80, 0x21}, false, 0, 0},      // no code
      {{0xff, 0x03, 0x80}, false, 0, 0},
      {{0x80, 0x21, 0x7d}, false, 0, 0},  // an escape at the very end
      {{}, false, 0, 0},
  };
  for (const Case& c : cases) {
    // The frame is given without flags, and escapes inside it are undone: 0x7d 0x21 reads as code
    // 1.
    ControlFrameKind k = classifyControlFrame(c.frame.data(), c.frame.size());
    EXPECT_EQ(k.valid, c.valid) << describeControlFrame(k);
    if (!c.valid) continue;
    EXPECT_EQ(k.protocol, c.protocol);
    EXPECT_EQ(k.code, c.code);
  }
  Match m;
  EXPECT_TRUE(parseMatch("ipcp-req", &m));
  EXPECT_EQ(m, Match::kIpcpRequest);
  // A frame rule never matches a datagram's classification, here one taken from an empty buffer.
  EXPECT_FALSE(matches(Match::kIpcpRequest, classifyDatagram(nullptr, 0)));
}

}  // namespace
}  // namespace spmsim

// Fuzzes the simulator's datagram classifier and drop rules: IPv4 and TCP
// headers as the host (or the kernel behind the TUN device) sends them; and
// the control-frame filter, on the same bytes as the host's line.
//
// Input layout: byte 0 selects the rules (bits 0-2: drop every N in rx,
// bits 3-5: a one-shot match armed for tx); the rest is one datagram, fed
// once in each direction, then as line bytes in two pieces (split where
// byte 0 says) through the filter with two IPCP rules armed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/spmsim/drop_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  spmsim::DropRules rules;
  rules.setEvery(spmsim::Direction::kRx, data[0] & 0x07);
  static constexpr spmsim::Match kMatches[] = {spmsim::Match::kAny, spmsim::Match::kSyn, spmsim::Match::kSynAck,
                                               spmsim::Match::kFin, spmsim::Match::kRst, spmsim::Match::kData};
  rules.armOnce(spmsim::Direction::kTx, kMatches[((data[0] >> 3) & 0x07) % 6]);
  const uint8_t* datagram = data + 1;
  size_t len = size - 1;
  spmsim::DropRules::Verdict rx = rules.decide(spmsim::Direction::kRx, datagram, len);
  spmsim::DropRules::Verdict tx = rules.decide(spmsim::Direction::kTx, datagram, len);
  // What the classifier reports must lie inside what was received.
  if (rx.kind.tcpPayload > len || tx.kind.tcpPayload != rx.kind.tcpPayload) {
    __builtin_trap();
  }
  (void)spmsim::describeDatagram(rx.kind);

  spmsim::DropRules frameRules;
  frameRules.armOnce(spmsim::Direction::kRx, spmsim::Match::kIpcpRequest);
  frameRules.armOnce(spmsim::Direction::kRx, spmsim::Match::kIpcpRequest);
  spmsim::ControlFrameFilter filter;
  std::vector<uint8_t> out;
  std::vector<std::string> dropped;
  size_t split = len == 0 ? 0 : data[0] % (len + 1);
  filter.feed(datagram, split, frameRules, spmsim::Direction::kRx, &out, &dropped);
  filter.feed(datagram + split, len - split, frameRules, spmsim::Direction::kRx, &out, &dropped);
  // Nothing is invented, and what was not dropped is not changed.
  if (out.size() > len || dropped.size() > 2 || (dropped.empty() && filter.idle() && out.size() != len)) {
    __builtin_trap();
  }
  return 0;
}

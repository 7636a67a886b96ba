// Line faults of the simulated serial line, one instance per direction: a
// byte corrupted now and then, whole frames lost, sent twice or held back,
// and the line stalling. They act on the HDLC-framed byte stream, so both
// peers' PPP (frame check, LCP) and TCP (retransmission) have to cope, as
// on a noisy cable.
//
// Frames are found by their 0x7E flags as the bytes stream through; a frame
// is judged at its first byte (after a flag) and then passed, discarded up
// to the next flag, or recorded to be sent again once it ends. Nothing is
// buffered waiting for a flag, so text that is not framed (the "CLIENT"
// handshake) is never held up. Bytes before the first flag after a reset
// (the handshake) pass untouched.
//
// Held bytes (a delayed frame and everything behind it, or a stall) keep
// their order: a serial line cannot reorder. What is held is bounded; a
// stall that outlasts the bound loses the excess, as a full UART would.
//
// Pure logic: time is passed in, randomness comes from a seeded generator,
// so a run can be replayed. Owned and used by the simulator's event loop
// thread only; no locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace spmsim {

struct LineFaultConfig {
  uint32_t corruptOneIn = 0;  // corrupt one byte in this many (0: never)
  double dropRate = 0;        // fraction of frames lost (0..1)
  double duplicateRate = 0;   // fraction of frames sent twice
  double delayRate = 0;       // fraction of frames held back by delayMs
  uint32_t delayMs = 0;
  bool any() const { return corruptOneIn != 0 || dropRate > 0 || duplicateRate > 0 || delayRate > 0; }
};

struct LineFaultCounts {
  uint64_t frames = 0;
  uint64_t corrupted = 0;  // bytes
  uint64_t dropped = 0;    // frames
  uint64_t duplicated = 0;
  uint64_t delayed = 0;
  uint64_t lost = 0;  // bytes lost because the hold was full
};

class LineFaults {
 public:
  static constexpr size_t kHoldCapacity = 1u << 20;

  LineFaults(const LineFaultConfig& config, uint64_t seed);

  // Bytes in at nowUs; what may go on at once is appended to out, the rest
  // is held (see due()).
  void feed(const uint8_t* data, size_t len, uint64_t nowUs, std::vector<uint8_t>* out);
  // Appends held bytes whose time has come.
  void due(uint64_t nowUs, std::vector<uint8_t>* out);
  // Milliseconds until due() has something: -1 when nothing is held.
  int waitMs(uint64_t nowUs) const;
  // Nothing passes until untilUs (later stalls extend earlier ones).
  void stall(uint64_t untilUs);
  bool stalled(uint64_t nowUs) const { return nowUs < stallUntilUs_; }
  size_t held() const { return heldBytes_; }

  // A new session on the line (handshake, restart, cable): held bytes are
  // dropped and the next bytes are unframed again.
  void reset();

  const LineFaultCounts& counts() const { return counts_; }
  bool active() const { return config_.any(); }

 private:
  enum class Fate { kPass, kDrop, kDuplicate };
  struct Held {
    uint64_t releaseUs;
    std::vector<uint8_t> bytes;
  };

  void startFrame(uint64_t nowUs);
  void emit(uint8_t byte, uint64_t nowUs, std::vector<uint8_t>* out);
  void emitAll(const std::vector<uint8_t>& bytes, uint64_t nowUs, std::vector<uint8_t>* out);
  uint8_t maybeCorrupt(uint8_t byte);
  bool chance(double rate);
  uint64_t nextCorruptGap();

  LineFaultConfig config_;
  std::mt19937_64 random_;
  bool framed_ = false;      // a flag has been seen since the reset
  bool frameOpen_ = false;   // inside a frame (its fate is decided)
  Fate fate_ = Fate::kPass;
  std::vector<uint8_t> copy_;  // the frame to send again
  uint64_t untilCorrupt_ = 0;  // framed bytes to pass before the next corruption
  std::deque<Held> held_;
  size_t heldBytes_ = 0;
  uint64_t stallUntilUs_ = 0;
  uint64_t pendingDelayUs_ = 0;  // release time for the current delayed frame
  LineFaultCounts counts_;
};

// A byte rate for reading the line (the UART toward the terminal): credit
// accrues with time, up to a burst of 20 ms (at least 16 bytes, so that
// "CLIENT" is read in one piece). Rate 0 means unlimited.
class ReadPace {
 public:
  explicit ReadPace(uint32_t bytesPerSecond);
  // Bytes that may be read now (SIZE_MAX when unpaced).
  size_t allowance(uint64_t nowUs);
  void consume(size_t n);
  // Milliseconds until at least a few bytes may be read.
  int waitMs(uint64_t nowUs);
  uint32_t rate() const { return rate_; }

 private:
  void refill(uint64_t nowUs);
  uint32_t rate_;
  double credit_ = 0;
  double burst_ = 0;
  uint64_t lastUs_ = 0;
  bool started_ = false;
};

// "0.1" or "1%" as a fraction (0..1); false when not a number in 0..100.
bool parsePercent(const std::string& text, double* fraction);

}  // namespace spmsim

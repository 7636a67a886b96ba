// Receive pace of the simulated terminal's serial line (--pace-rx): the
// terminal takes bytes from the pty no faster than a UART of that rate
// would deliver them, so what the host writes backs up in the pty and the
// host's TCP sees the line's real speed.
//
// Pure logic: time is passed in (microseconds, any monotonic clock). Used
// by the simulator's event-loop thread only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace spmsim {

class RxPace {
 public:
  // bytesPerSecond 0: unpaced. The credit never exceeds 50 ms of line time.
  explicit RxPace(uint32_t bytesPerSecond = 0)
      : rate_(bytesPerSecond), burst_(std::max(64.0, bytesPerSecond / 20.0)) {}

  bool paced() const { return rate_ != 0; }

  // Bytes that may be read now (at most `want`).
  size_t allowance(uint64_t nowUs, size_t want) {
    if (!paced()) return want;
    refill(nowUs);
    return std::min(want, static_cast<size_t>(credit_));
  }
  void consume(size_t n) {
    if (paced()) credit_ = std::max(0.0, credit_ - static_cast<double>(n));
  }
  // Milliseconds until at least one byte may be read (0: now).
  int waitMs(uint64_t nowUs) {
    if (!paced()) return 0;
    refill(nowUs);
    if (credit_ >= 1.0) return 0;
    return static_cast<int>((1.0 - credit_) * 1000.0 / rate_) + 1;
  }

 private:
  void refill(uint64_t nowUs) {
    if (!started_) {
      started_ = true;
      lastUs_ = nowUs;
      credit_ = burst_;
      return;
    }
    if (nowUs > lastUs_) credit_ = std::min(burst_, credit_ + static_cast<double>(nowUs - lastUs_) * rate_ / 1e6);
    lastUs_ = nowUs;
  }

  uint32_t rate_;
  double burst_;
  double credit_ = 0;
  uint64_t lastUs_ = 0;
  bool started_ = false;
};

}  // namespace spmsim

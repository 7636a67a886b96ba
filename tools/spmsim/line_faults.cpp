/*
 * Injects faults into one direction of the line by scanning bytes for flags as they arrive. The
 * first byte after a flag starts a frame, and startFrame() draws its fate once. After that the
 * frame's bytes run through maybeCorrupt() and emit(). emit() sends at once or appends to held_,
 * and due() releases held_ in order when its time comes. ReadPace is a separate token bucket for
 * the read rate.
 */
#include "tools/spmsim/line_faults.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace spmsim {

namespace {
constexpr uint8_t kFlag = 0x7E;
}

LineFaults::LineFaults(const LineFaultConfig& config, uint64_t seed) : config_(config), random_(seed) {
  // The first corruption comes after a random gap too, not at the first framed byte.
  untilCorrupt_ = nextCorruptGap();
}

bool LineFaults::chance(double rate) {
  if (rate <= 0) return false;
  // The draw is in [0, 1), so a rate of 1 or more always fires.
  return std::uniform_real_distribution<double>(0.0, 1.0)(random_) < rate;
}

// Gaps between corrupted bytes are geometric with mean corruptOneIn, so the
// generator is drawn once per corruption, not once per byte.
uint64_t LineFaults::nextCorruptGap() {
  if (config_.corruptOneIn == 0) return std::numeric_limits<uint64_t>::max();
  // With 1, every framed byte is corrupted. Otherwise, for example, 100 gives a success
  // probability of 0.01.
  if (config_.corruptOneIn == 1) return 0;
  std::geometric_distribution<uint64_t> gap(1.0 / config_.corruptOneIn);
  return gap(random_);
}

uint8_t LineFaults::maybeCorrupt(uint8_t byte) {
  if (untilCorrupt_ > 0) {
    // The maximum stands for never and is not counted down.
    if (untilCorrupt_ != std::numeric_limits<uint64_t>::max()) --untilCorrupt_;
    return byte;
  }
  untilCorrupt_ = nextCorruptGap();
  ++counts_.corrupted;
  // Flip one to eight bits: never the same byte again.
  uint8_t mask = static_cast<uint8_t>(std::uniform_int_distribution<int>(1, 255)(random_));
  return static_cast<uint8_t>(byte ^ mask);
}

void LineFaults::startFrame(uint64_t nowUs) {
  ++counts_.frames;
  frameOpen_ = true;
  copy_.clear();
  // Drop is drawn first. A dropped frame is neither duplicated nor delayed, and it still counts in
  // frames.
  if (chance(config_.dropRate)) {
    fate_ = Fate::kDrop;
    ++counts_.dropped;
    return;
  }
  fate_ = chance(config_.duplicateRate) ? Fate::kDuplicate : Fate::kPass;
  if (fate_ == Fate::kDuplicate) ++counts_.duplicated;
  if (chance(config_.delayRate)) {
    ++counts_.delayed;
    // For example, delayMs 50 at 1000000 us means release at 1050000 us.
    pendingDelayUs_ = nowUs + uint64_t{config_.delayMs} * 1000u;
  } else {
    pendingDelayUs_ = 0;
  }
}

void LineFaults::emit(uint8_t byte, uint64_t nowUs, std::vector<uint8_t>* out) {
  // Once anything is held, later bytes queue behind it even when they are due, which keeps the
  // line's order.
  const bool holding = !held_.empty() || nowUs < stallUntilUs_ || pendingDelayUs_ > nowUs;
  if (!holding) {
    out->push_back(byte);
    return;
  }
  // Beyond 1 MiB held, further bytes are counted as lost and discarded.
  if (heldBytes_ >= kHoldCapacity) {
    ++counts_.lost;
    return;
  }
  // Release times only grow along held_. Bytes sharing the last chunk's time join that chunk, and
  // a new delay opens a new chunk.
  uint64_t release = std::max(pendingDelayUs_, held_.empty() ? nowUs : held_.back().releaseUs);
  if (held_.empty() || held_.back().releaseUs != release) held_.push_back({release, {}});
  held_.back().bytes.push_back(byte);
  ++heldBytes_;
}

void LineFaults::emitAll(const std::vector<uint8_t>& bytes, uint64_t nowUs, std::vector<uint8_t>* out) {
  for (uint8_t b : bytes) emit(b, nowUs, out);
}

void LineFaults::feed(const uint8_t* data, size_t len, uint64_t nowUs, std::vector<uint8_t>* out) {
  due(nowUs, out);
  for (size_t i = 0; i < len; ++i) {
    uint8_t byte = data[i];
    if (!framed_) {
      if (byte != kFlag) {
        emit(byte, nowUs, out);  // handshake text: untouched
        continue;
      }
      framed_ = true;
      emit(byte, nowUs, out);
      continue;
    }
    if (byte == kFlag) {
      if (frameOpen_) {
        // The frame ends here; its closing flag goes with it.
        frameOpen_ = false;
        // A dropped frame loses its closing flag as well. The next flag is then seen as an idle
        // flag.
        if (fate_ != Fate::kDrop) emit(byte, nowUs, out);
        if (fate_ == Fate::kDuplicate) {
          copy_.push_back(byte);
          emitAll(copy_, nowUs, out);
        }
        // The delay covers only this frame. Bytes after it are held only if something is still
        // queued ahead of them.
        pendingDelayUs_ = 0;
      } else {
        emit(byte, nowUs, out);  // an idle flag between frames
      }
      continue;
    }
    if (!frameOpen_) {
      startFrame(nowUs);
      // A duplicate must be a frame of its own: give the copy its opening
      // flag.
      if (fate_ == Fate::kDuplicate) copy_.push_back(kFlag);
    }
    // Dropped bytes skip maybeCorrupt(), so they do not advance the corruption gap.
    if (fate_ == Fate::kDrop) continue;
    uint8_t sent = maybeCorrupt(byte);
    emit(sent, nowUs, out);
    if (fate_ == Fate::kDuplicate) copy_.push_back(sent);
  }
}

void LineFaults::due(uint64_t nowUs, std::vector<uint8_t>* out) {
  // During a stall, chunks that are already due stay held.
  if (nowUs < stallUntilUs_) return;
  while (!held_.empty() && held_.front().releaseUs <= nowUs) {
    out->insert(out->end(), held_.front().bytes.begin(), held_.front().bytes.end());
    heldBytes_ -= held_.front().bytes.size();
    held_.pop_front();
  }
}

int LineFaults::waitMs(uint64_t nowUs) const {
  if (held_.empty()) return -1;
  // Rounds up, so 1500 us remaining gives 2 ms.
  uint64_t at = std::max(held_.front().releaseUs, stallUntilUs_);
  if (at <= nowUs) return 0;
  return static_cast<int>((at - nowUs + 999) / 1000);
}

void LineFaults::stall(uint64_t untilUs) { stallUntilUs_ = std::max(stallUntilUs_, untilUs); }

// The stall, counts and corruption gap survive a reset.
void LineFaults::reset() {
  framed_ = false;
  frameOpen_ = false;
  fate_ = Fate::kPass;
  copy_.clear();
  held_.clear();
  heldBytes_ = 0;
  pendingDelayUs_ = 0;
}

ReadPace::ReadPace(uint32_t bytesPerSecond) : rate_(bytesPerSecond) {
  // rate/50 is 20 ms of line time: 9600 B/s gives 192 bytes, and 400 B/s gives 8, which is raised
  // to 16.
  burst_ = std::max(static_cast<double>(rate_) / 50.0, 16.0);
}

void ReadPace::refill(uint64_t nowUs) {
  if (!started_) {
    started_ = true;
    lastUs_ = nowUs;
    // The bucket starts full, so the first read can take a whole burst.
    credit_ = burst_;
    return;
  }
  // A clock that did not advance adds no credit.
  if (nowUs > lastUs_) credit_ = std::min(burst_, credit_ + static_cast<double>(nowUs - lastUs_) * rate_ / 1e6);
  lastUs_ = nowUs;
}

size_t ReadPace::allowance(uint64_t nowUs) {
  if (rate_ == 0) return std::numeric_limits<size_t>::max();
  refill(nowUs);
  // The epsilon keeps a credit like 2.9999999 from rounding down to 2.
  return static_cast<size_t>(credit_ + 1e-9);
}

void ReadPace::consume(size_t n) {
  if (rate_ != 0) credit_ = std::max(0.0, credit_ - static_cast<double>(n));
}

int ReadPace::waitMs(uint64_t nowUs) {
  // An unpaced reader is reported as ready now, not as -1.
  if (rate_ == 0) return 0;
  refill(nowUs);
  // Wake for 5 ms worth of line time, not for every byte.
  double want = std::max(1.0, std::min(burst_, rate_ / 200.0));
  if (credit_ + 1e-9 >= want) return 0;
  return std::max(1, static_cast<int>((want - credit_) * 1000.0 / rate_ + 0.999));
}

bool parsePercent(const std::string& text, double* fraction) {
  std::string t = text;
  if (!t.empty() && t.back() == '%') t.pop_back();
  // Signs are refused here because strtod accepts them.
  if (t.empty() || t[0] == '-' || t[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // Trailing text, inf, nan and values outside 0..100 fail. Both "12.5" and "12.5%" give 0.125.
  if (errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(v) || v < 0 || v > 100) return false;
  *fraction = v / 100.0;
  return true;
}

}  // namespace spmsim

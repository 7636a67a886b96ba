// The simulator's line faults on a byte stream of HDLC frames, driven with an
// explicit clock and fixed seeds: what comes out is always made of whole
// input frames in their order (lost, repeated or late, never reordered or
// cut), corruption hits about the asked share of bytes, the handshake text
// is spared, and held bytes leave when their time has come.
#include "tools/spmsim/line_faults.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace spmsim {
namespace {

constexpr uint8_t kFlag = 0x7E;

// Frames "F<n>:xxxx" with shared flags, as busy PPP peers send them.
std::vector<uint8_t> frames(int count, std::vector<std::string>* bodies) {
  std::vector<uint8_t> line{kFlag};
  for (int i = 0; i < count; ++i) {
    std::string body = "F" + std::to_string(i) + ":" + std::string(static_cast<size_t>(20 + i % 50), 'a' + i % 26);
    bodies->push_back(body);
    line.insert(line.end(), body.begin(), body.end());
    line.push_back(kFlag);
  }
  return line;
}

std::vector<std::string> split(const std::vector<uint8_t>& line) {
  std::vector<std::string> out;
  std::string cur;
  for (uint8_t b : line) {
    if (b == kFlag) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(b));
    }
  }
  EXPECT_TRUE(cur.empty()) << "a frame was cut";
  return out;
}

// Feeds the line in uneven pieces, as reads would return it.
std::vector<uint8_t> pass(LineFaults& f, const std::vector<uint8_t>& line, uint64_t now = 0) {
  std::vector<uint8_t> out;
  size_t at = 0, piece = 1;
  while (at < line.size()) {
    size_t n = std::min(piece, line.size() - at);
    f.feed(line.data() + at, n, now, &out);
    at += n;
    piece = piece * 3 % 97 + 1;
  }
  return out;
}

TEST(LineFaultsTest, FramesComeOutWholeAndInOrderWhateverIsLostOrRepeated) {
  struct Case {
    const char* what;
    double drop, duplicate;
  } cases[] = {
      {"clean", 0, 0}, {"1% lost", 0.01, 0}, {"half lost", 0.5, 0}, {"all lost", 1, 0},
      {"10% twice", 0, 0.1}, {"lost and twice", 0.2, 0.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LineFaultConfig config;
    config.dropRate = c.drop;
    config.duplicateRate = c.duplicate;
    LineFaults f(config, 42);
    std::vector<std::string> sent;
    auto out = split(pass(f, frames(2000, &sent)));
    // Every frame that came out is the next sent one, or the same again.
    size_t next = 0, repeats = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      if (i > 0 && out[i] == out[i - 1]) {
        ++repeats;
        continue;
      }
      while (next < sent.size() && sent[next] != out[i]) ++next;
      ASSERT_LT(next, sent.size()) << "not a sent frame, or out of order: " << out[i];
      ++next;
    }
    const LineFaultCounts& n = f.counts();
    EXPECT_EQ(n.frames, sent.size());
    EXPECT_EQ(out.size(), sent.size() - n.dropped + n.duplicated);
    EXPECT_EQ(repeats, n.duplicated);
    EXPECT_NEAR(static_cast<double>(n.dropped), c.drop * 2000, 2000 * 0.05 + 1);
    EXPECT_NEAR(static_cast<double>(n.duplicated), c.duplicate * (1 - c.drop) * 2000, 2000 * 0.05 + 1);
  }
}

TEST(LineFaultsTest, CorruptsAboutOneByteInNAndSparesTheHandshake) {
  LineFaultConfig config;
  config.corruptOneIn = 1000;
  config.dropRate = 1;  // even with every frame lost
  LineFaults f(config, 7);
  const std::string hello = "CLIENTCLIENTSERVER";
  std::vector<uint8_t> out;
  f.feed(reinterpret_cast<const uint8_t*>(hello.data()), hello.size(), 0, &out);
  EXPECT_EQ(std::string(out.begin(), out.end()), hello);

  config.dropRate = 0;
  LineFaults g(config, 7);
  std::vector<uint8_t> line(1000000);
  for (size_t i = 0; i < line.size(); ++i) line[i] = i % 200 == 0 ? kFlag : static_cast<uint8_t>(i % 61 + 1);
  auto got = pass(g, line);
  ASSERT_EQ(got.size(), line.size());
  size_t differ = 0;
  for (size_t i = 0; i < line.size(); ++i) differ += got[i] != line[i];
  EXPECT_EQ(differ, g.counts().corrupted);
  EXPECT_GT(differ, 800u);
  EXPECT_LT(differ, 1200u);

  // After a new session the handshake is spared again.
  g.reset();
  out.clear();
  g.feed(reinterpret_cast<const uint8_t*>(hello.data()), hello.size(), 0, &out);
  EXPECT_EQ(std::string(out.begin(), out.end()), hello);
}

TEST(LineFaultsTest, DelayedFramesAndStallsHoldWhatFollowsAndReleaseItOnTime) {
  LineFaultConfig config;
  config.delayRate = 0.3;
  config.delayMs = 50;
  LineFaults f(config, 3);
  std::vector<std::string> sent;
  const auto line = frames(200, &sent);
  std::vector<uint8_t> out;
  uint64_t now = 0;
  // 100 bytes per millisecond; the clock runs on while draining.
  for (size_t at = 0; at < line.size(); at += 100, now += 1000) {
    f.feed(line.data() + at, std::min<size_t>(100, line.size() - at), now, &out);
  }
  EXPECT_GT(f.counts().delayed, 0u);
  EXPECT_GT(f.held(), 0u);
  ASSERT_GE(f.waitMs(now), 0);
  while (f.waitMs(now) >= 0) {
    now += static_cast<uint64_t>(f.waitMs(now)) * 1000;
    f.due(now, &out);
  }
  EXPECT_EQ(f.held(), 0u);
  EXPECT_EQ(out, line);  // late, but every byte in order

  // A stall holds everything, framed or not, until its end.
  LineFaults g(LineFaultConfig{}, 1);
  g.stall(10000);
  out.clear();
  g.feed(line.data(), line.size(), 0, &out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(g.waitMs(0), 10);
  g.due(9999, &out);
  EXPECT_TRUE(out.empty());
  g.due(10000, &out);
  EXPECT_EQ(out, line);
}

TEST(LineFaultsTest, ReadPaceKeepsToItsRate) {
  ReadPace pace(11520);
  size_t read = 0;
  for (uint64_t us = 0; us <= 2000000; us += 1000) {
    size_t n = std::min<size_t>(pace.allowance(us), 4096);
    pace.consume(n);
    read += n;
  }
  EXPECT_NEAR(static_cast<double>(read), 2 * 11520 + 11520 / 50, 64);
  EXPECT_GE(ReadPace(10).allowance(0), 16u);  // "CLIENT" always fits
  EXPECT_GT(ReadPace(0).allowance(0), 1u << 30);
}

TEST(LineFaultsTest, PercentagesParse) {
  double v = -1;
  EXPECT_TRUE(parsePercent("1", &v));
  EXPECT_DOUBLE_EQ(v, 0.01);
  EXPECT_TRUE(parsePercent("0.1%", &v));
  EXPECT_DOUBLE_EQ(v, 0.001);
  for (const char* bad : {"", "%", "-1", "101", "1x", "nan", "inf"}) EXPECT_FALSE(parsePercent(bad, &v)) << bad;
}

}  // namespace
}  // namespace spmsim

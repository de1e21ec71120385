// DTMF audio cut into SampleBlocks, and a driver that feeds blocks to the
// DTMF detector and records what it released.
#ifndef PAVRINO_TESTS_DTMF_AUDIO_H
#define PAVRINO_TESTS_DTMF_AUDIO_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Dtmf.h"
#include "Signal.h"

namespace pavrino::testaudio {

constexpr int kBlock = 62;
constexpr int kWindow = 4 * kBlock;  // 248 samples, 15.5 ms
using Block = std::array<std::uint8_t, kBlock>;
using Blocks = std::vector<Block>;
using Window = std::array<std::uint8_t, kWindow>;

inline Blocks Cut(const testsupport::Samples& samples) {
  Blocks out(samples.size() / kBlock);
  for (std::size_t b = 0; b < out.size(); ++b)
    for (int i = 0; i < kBlock; ++i) out[b][i] = samples[b * kBlock + i];
  return out;
}

// `windows` analysis windows of one continuous dual tone of `digit`.
inline Blocks DigitBlocks(char digit, int windows, double amplitude = 40.0) {
  double low = 0, high = 0;
  testsupport::DtmfFrequencies(digit, &low, &high);
  return Cut(testsupport::Quantize(
      testsupport::DualTone(low, high, amplitude, amplitude, static_cast<std::size_t>(windows) * kWindow)));
}

inline Blocks SilentBlocks(int windows) {
  Block silent;
  silent.fill(128);
  return Blocks(static_cast<std::size_t>(windows) * 4, silent);
}

// The same window `times` times over.
inline Blocks Repeat(const Window& w, int times) {
  Blocks out;
  for (int t = 0; t < times; ++t)
    for (int b = 0; b < 4; ++b) {
      Block block;
      for (int i = 0; i < kBlock; ++i) block[i] = w[b * kBlock + i];
      out.push_back(block);
    }
  return out;
}

inline Blocks Join(std::vector<Blocks> parts) {
  Blocks out;
  for (const Blocks& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Release {
  int call;  // index of the DtmfFeed call (0-based) that returned the digit
  char digit;
  std::int32_t hold;
  bool operator==(const Release& o) const { return call == o.call && digit == o.digit && hold == o.hold; }
};

constexpr std::int32_t kUntouched = -7;  // holdOut sentinel: the detector must leave it alone

// Feeds every block to `slot` with `gates[i % gates.size()]`; records every
// release. Sets *holdOutChanged when a call returning 0 wrote holdOut.
inline std::vector<Release> Feed(std::int32_t slot, const Blocks& blocks, const std::vector<int>& gates = {255},
                                 bool* holdOutChanged = nullptr) {
  std::vector<Release> out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    std::int32_t hold = kUntouched;
    const std::int8_t d = DtmfFeed(slot, gates[i % gates.size()], blocks[i].data(), &hold);
    if (d != 0) out.push_back({static_cast<int>(i), static_cast<char>(d), hold});
    else if (hold != kUntouched && holdOutChanged) *holdOutChanged = true;
  }
  return out;
}

}  // namespace pavrino::testaudio

#endif  // PAVRINO_TESTS_DTMF_AUDIO_H

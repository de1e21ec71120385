// 450 Hz tone detector. A Goertzel filter tuned to 450 Hz runs over
// consecutive, non-overlapping windows of 24 SampleBlocks (1488 samples,
// 93 ms); at the end of each window the power is formed from the two older
// states and returned when it reaches 100000. A steady sine of peak amplitude
// A gives about 357 * A^2, so amplitude 17 is reported and 16 is not.
#include "Hz.h"

#include <cmath>

#include "Channels.h"

namespace pavrino {
namespace {

constexpr double kCosineArgument = 0.17671458375;  // 450 Hz * 3.1415926 / 8000, radians per sample
constexpr std::int32_t kWindowBlocks = 24;         // 1488 samples per window
constexpr double kPowerScale = 1.0 / 1550.0;       // normalisation of the power (not 1/1488)
constexpr std::int32_t kMinReportedPower = 100000;

struct HzChannel {
  std::int32_t blockCount;  // blocks already in the current window, 0..23
  float s0;                 // newest filter state
  float s1;                 // the state before s0
  float s2;                 // the state before s1
};

HzChannel hzChannels[kSlotCount];
double toneCoefficient;  // 2 cos(kCosineArgument), about 1.968853137

}  // namespace

void HzReset() {
  for (HzChannel& h : hzChannels) h = HzChannel{0, 0.0f, 0.0f, 0.0f};
  toneCoefficient = 2.0 * std::cos(kCosineArgument);
}

std::int32_t HzFeed(std::int32_t slot, const std::uint8_t* block) {
  HzChannel& h = hzChannels[slot];
  if (h.blockCount == 0) h.s0 = h.s1 = h.s2 = 0.0f;
  // Local copies: the samples are bytes, which may alias the states, so
  // working on the record itself would go through memory at every sample.
  const double c = toneCoefficient;
  float newest = h.s0, before = h.s1, older = h.s2;
  for (std::int32_t i = 0; i < kBlockSamples; ++i) {
    older = before;
    before = newest;
    // Computed in double from the 32-bit states, stored rounded to float.
    newest = static_cast<float>(c * static_cast<double>(before) - static_cast<double>(older) +
                                static_cast<double>(block[i] - kZeroLevel));
  }
  h.s0 = newest;
  h.s1 = before;
  h.s2 = older;
  if (++h.blockCount != kWindowBlocks) return 0;

  // The newest state s0 takes no part: the window's last sample has no effect.
  const double s1 = h.s1;
  const double s2 = h.s2;
  const double power = (s1 * s1 + s2 * s2 - toneCoefficient * s1 * s2) * kPowerScale;
  const std::int32_t rounded = static_cast<std::int32_t>(std::fabs(power) + 0.5);
  h.blockCount = 0;
  return rounded >= kMinReportedPower ? rounded : 0;
}

}  // namespace pavrino

// 450 Hz tone trials: 1.5 s of a sine at a frequency and level, counted in
// the tone detector's windows and in the reference check's.
#include <algorithm>
#include <cmath>

#include "Peers.h"
#include "pavrino/PavrinoDevice.h"
#include "Sweep.h"

namespace pavrino::datasheet {
namespace {

constexpr int kToneBlocks = 24;  // records per tone window

}  // namespace

bool ToneTrial(const ToneCase& c, std::uint32_t seed, ToneOutcome* result, std::string* error) {
  Random rnd(seed);
  const std::size_t t0 = At(0.05) + rnd.Below(1488);
  const std::size_t length = At(1.5);
  ts::Signal line(t0, 0.0);
  if (c.source == Source::Ours) {
    ts::Append(line, ts::Sine(c.hz, c.amplitude, length, rnd.Uniform(0.0, 2.0 * kPi)));
  } else {
    const int level = Dbm0Int(20.0 * std::log10(c.amplitude / kZeroDbm0Steps));
    ts::Signal tone;
    if (!Widen(SpandspTone(static_cast<int>(std::lround(c.hz)), level, 0, 0, 1500, length / 2), &tone, error))
      return false;
    tone.resize(length, 0.0);
    ts::Append(line, tone);
  }
  const std::size_t t1 = t0 + length;
  ts::Append(line, ts::Silence(At(0.2)));
  const ts::Samples samples = ts::Quantize(line);

  ToneOutcome out{};
  // Our window k spans blocks 24k .. 24k + 23 from the reset, the lead-in included.
  std::vector<long> inside;
  for (long k = 1;; ++k) {
    const long from = (kToneBlocks * k - kPollLeadBlocks) * PAVRINO_BLOCK_SAMPLES;
    const long to = from + kToneBlocks * PAVRINO_BLOCK_SAMPLES;
    if (to > static_cast<long>(t1)) break;
    if (from >= static_cast<long>(t0)) inside.push_back(to);
  }
  out.windows = static_cast<std::int32_t>(inside.size());
  for (const tools::TimedEvent& t : RunPoll(samples))
    if (t.event.kind == tools::EventKind::Tone && std::find(inside.begin(), inside.end(), t.at) != inside.end())
      ++out.oursReported;
  // The reference's windows from the first 8 kHz sample inside the tone.
  const std::size_t first = (t0 + 1) / 2;
  std::vector<std::int16_t> narrow;
  if (!Narrow(samples, &narrow, error)) return false;
  const std::vector<bool> verdicts = RefToneWindows(narrow, first);
  for (std::size_t w = 0; w < verdicts.size(); ++w) {
    if ((first + (w + 1) * kRefToneWindow) * 2 > t1) break;
    ++out.refWindows;
    out.refReported += verdicts[w];
  }
  *result = out;
  return true;
}

}  // namespace pavrino::datasheet

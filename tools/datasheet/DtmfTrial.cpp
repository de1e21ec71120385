// DTMF trials: one random digit (after loud ones when asked) at a level,
// twist, frequency offset, noise and length, from our synthesis or spandsp's
// transmitters, heard by the poll and by spandsp's DTMF receiver.
#include <algorithm>
#include <cmath>

#include "Peers.h"
#include "Sweep.h"

namespace pavrino::datasheet {

bool DtmfTrial(const DtmfCase& c, std::uint32_t seed, DtmfOutcome* result, std::string* error) {
  static const char kDigits[] = "0123456789*#ABCD";
  Random rnd(seed);
  const char digit = kDigits[rnd.Below(16)];
  const std::size_t lead = At(0.1) + rnd.Below(248);
  ts::Signal line(lead, 0.0);
  // The loud digits first, then a pause, then the digit under test.
  for (int i = 0; i < c.loudDigits; ++i) {
    double lo = 0, hi = 0;
    ts::DtmfFrequencies(kDigits[rnd.Below(16)], &lo, &hi);
    const double a = SineStepsFor(c.loudDbm0);
    ts::Append(line, ts::DualTone(lo, hi, a, a, At(0.08)));
    ts::Append(line, ts::Silence(At(0.08)));
  }
  const std::size_t testStart = line.size();
  double lo = 0, hi = 0;
  ts::DtmfFrequencies(digit, &lo, &hi);
  const double k = 1.0 + c.offsetPercent / 100.0;
  const std::size_t toneSamples = At(c.toneMs / 1000.0);
  if (c.source == Source::Ours) {
    const double phaseLo = rnd.Uniform(0.0, 2.0 * kPi), phaseHi = rnd.Uniform(0.0, 2.0 * kPi);
    ts::Signal tone = ts::Sine(lo * k, SineStepsFor(c.lowDbm0), toneSamples, phaseLo);
    ts::MixInto(tone, ts::Sine(hi * k, SineStepsFor(c.highDbm0), toneSamples, phaseHi), 0);
    ts::Append(line, tone);
  } else {
    const int onMs = static_cast<int>(std::lround(c.toneMs));
    const std::vector<std::int16_t> audio =
        c.offsetPercent == 0.0 && Dbm0Int(c.lowDbm0) == Dbm0Int(c.highDbm0)
            ? SpandspDtmfDigit(digit, Dbm0Int(c.lowDbm0), onMs)
            : SpandspTone(static_cast<int>(std::lround(lo * k)), Dbm0Int(c.lowDbm0), static_cast<int>(std::lround(hi * k)),
                          Dbm0Int(c.highDbm0), onMs, static_cast<std::size_t>(onMs) * 8);
    ts::Signal tone;
    if (!Widen(audio, &tone, error)) return false;
    tone.resize(toneSamples, 0.0);
    ts::Append(line, tone);
  }
  ts::Append(line, ts::Silence(At(0.15)));
  if (c.snrDb < 500.0) {
    const double digitRms =
        std::sqrt((SineStepsFor(c.lowDbm0) * SineStepsFor(c.lowDbm0) + SineStepsFor(c.highDbm0) * SineStepsFor(c.highDbm0)) / 2.0);
    ts::MixInto(line, ts::Noise(digitRms / std::pow(10.0, c.snrDb / 20.0), line.size(), static_cast<std::uint32_t>(rnd.engine())), 0);
  }
  const ts::Samples samples = ts::Quantize(line);

  DtmfOutcome out{};
  int oursHits = 0, oursOther = 0;
  for (const tools::TimedEvent& t : RunPoll(samples)) {
    if (t.event.kind != tools::EventKind::Dtmf || t.at < static_cast<std::int64_t>(testStart)) continue;
    (t.event.digit == digit ? oursHits : oursOther)++;
  }
  out.oursCorrect = oursHits == 1 && oursOther == 0;
  out.oursWrong = oursOther > 0 || oursHits > 1;
  std::vector<std::int16_t> narrow;
  if (!Narrow(samples, &narrow, error)) return false;
  int spHits = 0, spOther = 0;
  for (const auto& [at, d] : SpandspDigits(narrow)) {
    if (at * 2 < static_cast<long>(testStart)) continue;
    (d == digit ? spHits : spOther)++;
  }
  out.spandspCorrect = spHits == 1 && spOther == 0;
  out.spandspWrong = spOther > 0 || spHits > 1;
  *result = out;
  return true;
}

}  // namespace pavrino::datasheet

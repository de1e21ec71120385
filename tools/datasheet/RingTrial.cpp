// Ring trials: 1 s of ringing, or 2 s of mains hum, at a frequency and level;
// whether the ring detector reports it, and its highest count.
#include <algorithm>

#include "LineSignal.h"
#include "Sweep.h"

namespace pavrino::datasheet {

RingOutcome RingTrial(const RingCase& c, std::uint32_t seed) {
  Random rnd(seed);
  ts::Signal line(At(0.1) + rnd.Below(640), 0.0);
  if (c.hum) {
    ts::Signal hum = ts::Sine(c.hz, c.amplitude, At(2.0), rnd.Uniform(0.0, 2.0 * kPi));
    ts::Append(line, hum);
  } else {
    ts::Append(line, ts::RingWave(c.hz, c.amplitude, At(1.0)));
  }
  ts::Append(line, ts::Silence(At(0.3)));
  RingOutcome out{};
  for (const tools::TimedEvent& t : RunPoll(ts::Quantize(line)))
    if (t.event.kind == tools::EventKind::Ring) {
      out.reported = 1;
      out.maxCount = std::max<std::int32_t>(out.maxCount, static_cast<std::int32_t>(t.event.value));
    }
  return out;
}

}  // namespace pavrino::datasheet

// Talk-off trials: speech or music-like audio at a level, and what the
// detectors and spandsp's DTMF receiver and the reference tone check
// report on it where nothing was sent.
#include "Peers.h"
#include "Sweep.h"

namespace pavrino::datasheet {

bool FalseEventTrial(const ts::Signal& audio, double dbm0, FalseEvents* result, std::string* error) {
  ts::Signal line = audio;
  const double rms = ts::RmsOf(line);
  if (rms > 0.0) ts::Scale(line, RmsStepsFor(dbm0) / rms);
  const ts::Samples samples = ts::Quantize(line);
  FalseEvents out{};
  out.seconds = static_cast<double>(samples.size()) / ts::kSampleRate;
  for (const tools::TimedEvent& t : RunPoll(samples)) {
    if (t.event.kind == tools::EventKind::Dtmf) ++out.oursDigits;
    if (t.event.kind == tools::EventKind::Tone) ++out.oursTones;
    if (t.event.kind == tools::EventKind::Ring && t.event.value == 17) ++out.oursRings;
  }
  std::vector<std::int16_t> narrow;
  if (!Narrow(samples, &narrow, error)) return false;
  out.spandspDigits = static_cast<std::int32_t>(SpandspDigits(narrow).size());
  for (bool v : RefToneWindows(narrow, 0)) out.refTones += v;
  *result = out;
  return true;
}

}  // namespace pavrino::datasheet

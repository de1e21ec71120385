// Scenario files for the device emulator: one line event per text line,
//   <channel|*> <start> <kind> <arguments...>
// parsed into events, then rendered into one 8-bit sample stream per channel.
// The format is described in the README ("Scenario files").
#ifndef PAVRINO_EMULATOR_SCENARIO_H
#define PAVRINO_EMULATOR_SCENARIO_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "Signal.h"

namespace pavrino::emulator {

constexpr int kLineChannels = 8;
constexpr int kAllChannels = -1;  // the "*" channel: the event plays on every channel

// The kinds of a scenario's events: what a line plays (not what a detector
// reports). Scenario.cpp has one row for each, in this order.
enum class ScenarioEventKind { Ring, CallerId, Dtmf, Tone, Noise, Wav, Silence, Fault };

// What a fault event does to the DataPage read it hits.
enum class FaultKind {
  ShortRead,  // the read delivers only `faultBytes` bytes
  ReadError,  // the read fails with EIO
  Stall,      // the read is answered `duration` seconds late
  Gone,       // the device disappears: this read and every later one fail, the file is gone
};

struct ScenarioEvent {
  int line = 0;                 // line number in the scenario file, from 1
  int channel = kAllChannels;   // 0..7 or kAllChannels
  double start = 0.0;           // seconds from the start of the line
  ScenarioEventKind kind = ScenarioEventKind::Silence;

  // ring, tone: frequency, peak amplitude in sample steps, and the cadence as
  // alternating on/off durations in seconds (on first), played `repeats` times.
  double hz = 0.0;
  double amplitude = 0.0;
  std::vector<double> cadence;
  int repeats = 1;

  // dtmf: the digits, each `onSeconds` of dual tone then `offSeconds` of silence.
  std::string digits;
  double onSeconds = 0.0;
  double offSeconds = 0.0;

  // callerid: single-data (sdmf) or multiple-data (mdmf) message.
  bool multipleData = false;
  std::string date;    // MMDDHHMM
  std::string number;
  std::string name;    // mdmf only; empty = no name parameter

  // noise: level in dB below the full scale of 128 steps; silence, noise:
  // duration in seconds (noise: < 0 = until the end of the scenario).
  double levelDb = 0.0;
  double duration = -1.0;

  // wav: the file as given and its audio, resampled to 16 kHz, in sample
  // steps; shared by every event that names the same file.
  std::string path;
  std::shared_ptr<const testsupport::Signal> audio;

  // fault: on every device, the first DataPage read at or after `start` of
  // line time; stall: `duration` seconds.
  FaultKind fault = FaultKind::ReadError;
  std::size_t faultBytes = 0;
};

struct Scenario {
  std::string file;  // as named in messages
  std::vector<ScenarioEvent> events;
};

// What rendering a scenario takes, and the budget a scenario must keep.
struct RenderCost {
  double samples = 0;  // samples synthesised and mixed: each event on each of its channels, and the mix
  double bytes = 0;    // memory held at the peak: the eight lines, one line in floating point, the WAV audio
};
constexpr double kRenderBudgetSamples = 1e9;
constexpr double kRenderBudgetBytes = 1024.0 * 1024 * 1024;
RenderCost ScenarioCost(const Scenario& scenario);

// Parses scenario text (ASCII or UTF-8, with or without a byte-order mark;
// lines end in LF, CR LF or CR). `file` names the text in messages ("FILE:LINE: what"),
// `baseDir` is where relative WAV paths are looked up. On the first error it
// returns false with the message in *error. A scenario whose rendering
// would pass the budget is refused with what passes it.
bool ParseScenario(const std::string& text, const std::string& file, const std::string& baseDir, Scenario* out,
                   std::string* error);

// Reads and parses a scenario file; WAV paths are relative to its folder.
bool LoadScenario(const std::string& path, Scenario* out, std::string* error);

// The scenario's length in samples per channel: the end of its last event
// (noise without a duration and faults do not extend it), rounded up to whole blocks
// of 62 samples.
std::size_t ScenarioSamples(const Scenario& scenario);

// Where an event sounds on one channel, in samples from the start of the line.
struct EventSpan {
  int channel;
  ScenarioEventKind kind;
  std::size_t begin, end;  // end exclusive
};
// One span per event and channel it plays on (a "*" event gives eight).
std::vector<EventSpan> ScenarioSpans(const Scenario& scenario);

// Renders the events into eight sample streams of ScenarioSamples() samples
// each: events on one channel are mixed, then quantised around 128.
std::vector<testsupport::Samples> RenderScenario(const Scenario& scenario);

}  // namespace pavrino::emulator

#endif  // PAVRINO_EMULATOR_SCENARIO_H

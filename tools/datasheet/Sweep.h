// The trials of the datasheet sweep: one line condition at a time, synthesized
// (by testsupport or by spandsp's transmitters), walked through the poll and,
// on the very same 8-bit audio resampled to 8000 samples/s, through spandsp's
// receivers (Peers.h). Every trial resets the detectors first, as a device
// open does, and depends on its seed alone. One file per kind of trial:
// CallerIdTrial.cpp, DtmfTrial.cpp, ToneTrial.cpp, RingTrial.cpp,
// FalseEventTrial.cpp. A trial returns false with the reason in *error when
// a peer's audio conversion fails.
//
// Levels: 0 dBm0 is a sine of peak kZeroDbm0Steps sample steps, so that a
// full-scale sine (128 steps) is +3.14 dBm0, the mapping spandsp uses for
// 16-bit audio; a sample step is 256 units of spandsp's 16-bit scale.
#ifndef PAVRINO_DATASHEET_SWEEP_H
#define PAVRINO_DATASHEET_SWEEP_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Random.h"
#include "ReportText.h"
#include "Signal.h"

namespace pavrino::datasheet {

namespace ts = pavrino::testsupport;

constexpr double kZeroDbm0Steps = 88.73;  // 128 * 10^(-3.14/20)

// Peak of a sine at `dbm0`, in sample steps.
double SineStepsFor(double dbm0);
// RMS of a signal at `dbm0` (the RMS of the sine of that level), in sample steps.
double RmsStepsFor(double dbm0);

using ts::Random;

constexpr double kPi = 3.14159265358979323846;
// Samples at 16000 samples/s in `seconds`, rounded.
inline std::size_t At(double seconds) { return ts::SamplesFor(seconds); }
// A level in whole dBm0, as spandsp's generators take it.
inline int Dbm0Int(double dbm0) { return static_cast<int>(std::lround(dbm0)); }

// One seed per trial from the sweep's seed, its curve and the trial index.
std::uint32_t TrialSeed(std::uint32_t sweepSeed, std::uint32_t curve, std::uint32_t trial);

// What the poll reported on a line, after kPollLeadBlocks blocks of the zero
// level that let the ring detector's count of 1 clear; each event at the line time
// (samples from the start of `samples`) at the end of its record.
constexpr int kPollLeadBlocks = 20;
std::vector<tools::TimedEvent> RunPoll(const ts::Samples& samples);

// ---- caller ID
enum class Format { Sdmf, Mdmf };
// Our testsupport synthesis or spandsp's transmitters; for caller ID Spandsp
// is fsk_tx at any bit rate with our preamble, SpandspAdsi adsi_tx as it is
// (1200 bit/s, its own preamble).
enum class Source { Ours, Spandsp, SpandspAdsi };
enum class Noise { Quiet, White, Band };

struct CallerIdCase {
  Format format = Format::Sdmf;
  Source source = Source::Ours;
  double baud = 1200.0;
  double amplitude = 50.0;  // peak, sample steps
  Noise noise = Noise::Quiet;
  double snrDb = 0.0;       // White and Band: burst RMS over noise RMS
  double floorRms = 0.5;    // Quiet: white noise of this RMS in steps the whole time; 0 is dead silence
};

// Result of one message at one receiver.
enum class Heard : std::int32_t { Correct = 0, WrongAccepted = 1, ErrorText = 2, Nothing = 3 };

struct CallerIdMessageOutcome {
  Heard ours, spandsp;
  // From the end of the message's last stop bit to the report; -1 without one.
  double oursDelayMs, spandspDelayMs;
};

// Two random messages of the case on one line, 0.6 s apart: [0] the first
// since the reset, [1] the one after it.
struct CallerIdOutcome {
  CallerIdMessageOutcome message[2];
};

bool CallerIdTrial(const CallerIdCase& c, std::uint32_t seed, CallerIdOutcome* out, std::string* error);

// The random message of a trial (bytes with type, length and checksum) and
// the caller-ID text the decoder gives for it.
std::vector<std::uint8_t> RandomMessage(Format format, Random& rnd);
std::string ExpectedText(const std::vector<std::uint8_t>& message);
// The burst of a message, about `amplitude` steps peak, at 16000 samples/s.
bool CallerIdBurst(const std::vector<std::uint8_t>& message, Source source, double baud, double amplitude,
                   ts::Signal* burst, std::string* error);

// ---- DTMF
struct DtmfCase {
  Source source = Source::Ours;
  double lowDbm0 = -6.0, highDbm0 = -6.0;  // per tone
  double offsetPercent = 0.0;              // both tones moved by this much
  double snrDb = 1000.0;                   // white noise under the digit's total RMS
  double toneMs = 80.0;
  int loudDigits = 0;                      // loud digits before it (80 ms, 80 ms apart)
  double loudDbm0 = -3.0;                  // their per-tone level
};

struct DtmfOutcome {
  std::int32_t oursCorrect, oursWrong;        // the digit alone / any other digit reported
  std::int32_t spandspCorrect, spandspWrong;  // (after the loud digits, which are not counted)
};

bool DtmfTrial(const DtmfCase& c, std::uint32_t seed, DtmfOutcome* out, std::string* error);

// ---- 450 Hz tone
struct ToneCase {
  Source source = Source::Ours;  // testsupport sine or spandsp tone_gen
  double hz = 450.0;
  double amplitude = 30.0;       // peak, steps
};

struct ToneOutcome {
  std::int32_t windows, oursReported;  // our 93 ms windows wholly inside the tone, and those reported
  std::int32_t refWindows, refReported;
};

// The reference's windows are those of RefToneWindows (Peers.h).
bool ToneTrial(const ToneCase& c, std::uint32_t seed, ToneOutcome* out, std::string* error);

// ---- ring
struct RingCase {
  double hz = 25.0;
  double amplitude = 100.0;  // peak, steps; clipped to the sample range
  bool hum = false;          // false: 1 s of ringing; true: 2 s of mains hum (a sine)
};

struct RingOutcome {
  std::int32_t reported;  // 1 when any ring entry came
  std::int32_t maxCount;  // the highest count reported
};

RingOutcome RingTrial(const RingCase& c, std::uint32_t seed);  // no peer: cannot fail

// ---- false events on speech and music-like audio
struct FalseEvents {
  std::int32_t oursDigits, spandspDigits;  // DTMF digits reported
  std::int32_t oursTones, refTones;        // 450 Hz windows reported
  std::int32_t oursRings;                  // ring entries with a new run
  double seconds;
};

// `audio` scaled to an RMS of `dbm0` (clipped to the sample range) over the
// detectors and spandsp's receiver.
bool FalseEventTrial(const ts::Signal& audio, double dbm0, FalseEvents* out, std::string* error);

}  // namespace pavrino::datasheet

#endif  // PAVRINO_DATASHEET_SWEEP_H

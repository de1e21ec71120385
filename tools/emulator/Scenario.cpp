#include "Scenario.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>

#include "FskSignal.h"
#include "LineSignal.h"
#include "WavFile.h"
#include "pavrino/PavrinoDevice.h"


namespace pavrino::emulator {
namespace ts = pavrino::testsupport;

namespace {

constexpr int kBlockSamples = PAVRINO_BLOCK_SAMPLES;
constexpr double kFullScale = 128.0;         // sample steps from the zero level to the rails
constexpr double kLongestEvent = 600.0;      // seconds; keeps a typo from rendering days of audio
constexpr double kDefaultRingAmplitude = 100.0;
constexpr double kDefaultDtmfAmplitude = 40.0;
constexpr double kDefaultFskAmplitude = 60.0;

// One line's words; a double-quoted stretch (also inside key="...") is part of
// its word without the quotes. `quoted` marks words that held a quote.
struct Word {
  std::string text;
  bool quoted = false;
};

class LineParser {
 public:
  LineParser(const std::string& file, int line) : file_(file), line_(line) {}

  bool Fail(const std::string& what) {
    error_ = file_ + ":" + std::to_string(line_) + ": " + what;
    return false;
  }
  const std::string& error() const { return error_; }

  // Splits the line into words. A "#" that begins a word, outside quotes,
  // starts a comment (kept in `comment`); inside a word it is a character,
  // so that "12#3" dials a "#".
  bool Split(const std::string& text, std::vector<Word>* words) {
    Word word;
    bool inWord = false, inQuote = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (inQuote) {
        if (c == '"')
          inQuote = false;
        else
          word.text += c;
        continue;
      }
      if (c == '#' && !inWord) {
        comment = text.substr(i + 1);
        hasComment = true;
        break;
      }
      if (std::isspace(static_cast<unsigned char>(c))) {
        if (inWord) words->push_back(word);
        word = Word();
        inWord = false;
        continue;
      }
      inWord = true;
      if (c == '"') {
        inQuote = true;
        word.quoted = true;
      } else {
        word.text += c;
      }
    }
    if (inQuote) return Fail("unterminated quote");
    if (inWord) words->push_back(word);
    return true;
  }

  std::string file_;
  int line_;
  std::string error_;
  std::string comment;  // what followed the "#" of a comment
  bool hasComment = false;
};

bool ParseNumber(const std::string& text, double* value) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

bool HasSuffix(const std::string& text, const std::string& suffix, std::string* stem) {
  if (text.size() < suffix.size()) return false;
  const std::string tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(tail[i])) != suffix[i]) return false;
  *stem = text.substr(0, text.size() - suffix.size());
  return true;
}

// "2.0s", "70ms" or a bare number of seconds.
bool ParseDuration(const std::string& text, double* seconds) {
  std::string stem;
  double scale = 1.0;
  if (HasSuffix(text, "ms", &stem))
    scale = 0.001;
  else if (!HasSuffix(text, "s", &stem))
    stem = text;
  double v = 0;
  if (!ParseNumber(stem, &v) || v < 0.0) return false;
  *seconds = v * scale;
  return *seconds <= kLongestEvent;
}

// "25Hz" or a bare number; below the 8 kHz Nyquist limit of the line.
bool ParseFrequency(const std::string& text, double* hz) {
  std::string stem;
  if (!HasSuffix(text, "hz", &stem)) stem = text;
  return ParseNumber(stem, hz) && *hz > 0.0 && *hz < 8000.0;
}

// Peak amplitude in sample steps.
bool ParseAmplitude(const std::string& text, double* amplitude) {
  return ParseNumber(text, amplitude) && *amplitude >= 0.0 && *amplitude <= 255.0;
}

// "x3": a repeat count of at least 1.
bool ParseRepeats(const std::string& text, int* repeats) {
  if (text.size() < 2 || (text[0] != 'x' && text[0] != 'X')) return false;
  double v = 0;
  if (!ParseNumber(text.substr(1), &v) || v < 1.0 || v > 100000.0 || v != std::floor(v)) return false;
  *repeats = static_cast<int>(v);
  return true;
}

// "key=value" with a known key.
bool SplitOption(const std::string& text, std::string* key, std::string* value) {
  const std::size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  *key = text.substr(0, eq);
  *value = text.substr(eq + 1);
  return true;
}

// What a parse function may need beyond its line: where relative WAV paths
// are looked up, and the WAV audio read so far.
struct WavCache;
struct ParseContext {
  const std::string& baseDir;
  WavCache* wavs;
};

using Args = std::vector<Word>;

double CadenceSeconds(const ScenarioEvent& e) {
  double once = 0;
  for (double d : e.cadence) once += d;
  return once * e.repeats;
}

bool ParseRing(LineParser& p, const Args& args, ParseContext&, ScenarioEvent* e) {
  // ring <freq> <dur> on <dur> off [<dur> on <dur> off ...] [x<n>] [amp=<steps>]
  if (args.empty() || !ParseFrequency(args[0].text, &e->hz))
    return p.Fail("ring needs a frequency below 8000 Hz first, e.g. 25Hz");
  e->amplitude = kDefaultRingAmplitude;
  std::size_t i = 1;
  while (i < args.size()) {
    const std::string& w = args[i].text;
    std::string key, value;
    if (ParseRepeats(w, &e->repeats)) {
      ++i;
    } else if (SplitOption(w, &key, &value)) {
      if (key != "amp") return p.Fail("ring: unknown option '" + key + "' (expected amp=)");
      if (!ParseAmplitude(value, &e->amplitude)) return p.Fail("ring: amp must be 0 to 255 sample steps");
      ++i;
    } else {
      double d = 0;
      if (!ParseDuration(w, &d)) return p.Fail("ring: '" + w + "' is not a duration such as 2.0s or 400ms");
      if (i + 1 >= args.size()) return p.Fail("ring: duration '" + w + "' must be followed by on or off");
      const std::string& state = args[i + 1].text;
      const bool wantOn = e->cadence.size() % 2 == 0;
      if (state != "on" && state != "off") return p.Fail("ring: expected on or off after '" + w + "'");
      if ((state == "on") != wantOn) return p.Fail(std::string("ring: the cadence alternates on and off, starting with on; expected ") + (wantOn ? "on" : "off") + " after '" + w + "'");
      e->cadence.push_back(d);
      i += 2;
    }
  }
  if (e->cadence.empty()) return p.Fail("ring needs a cadence, e.g. 2.0s on 4.0s off");
  if (CadenceSeconds(*e) > kLongestEvent) return p.Fail("ring lasts longer than 10 minutes");
  return true;
}

bool ParseTone(LineParser& p, const Args& args, ParseContext&, ScenarioEvent* e) {
  // tone <freq> <amplitude> <duration> | tone <freq> <amplitude> cadence <on>/<off> [x<n>]
  if (args.empty() || !ParseFrequency(args[0].text, &e->hz))
    return p.Fail("tone needs a frequency below 8000 Hz first, e.g. 450Hz");
  if (args.size() < 2 || !ParseAmplitude(args[1].text, &e->amplitude))
    return p.Fail("tone needs a peak amplitude of 0 to 255 sample steps after the frequency");
  if (args.size() < 3) return p.Fail("tone needs a duration or a cadence after the amplitude");
  if (args[2].text == "cadence") {
    if (args.size() < 4) return p.Fail("tone: cadence needs <on>/<off>, e.g. 0.35/0.35");
    const std::string& c = args[3].text;
    const std::size_t slash = c.find('/');
    double on = 0, off = 0;
    if (slash == std::string::npos || !ParseDuration(c.substr(0, slash), &on) ||
        !ParseDuration(c.substr(slash + 1), &off))
      return p.Fail("tone: cadence '" + c + "' is not <on>/<off> durations, e.g. 0.35/0.35");
    e->cadence = {on, off};
    if (args.size() >= 5 && !ParseRepeats(args[4].text, &e->repeats))
      return p.Fail("tone: '" + args[4].text + "' is not a repeat count such as x10");
    if (args.size() > 5) return p.Fail("tone: unexpected '" + args[5].text + "'");
  } else {
    double d = 0;
    if (!ParseDuration(args[2].text, &d))
      return p.Fail("tone: '" + args[2].text + "' is not a duration such as 2.0s, nor 'cadence'");
    e->cadence = {d};
    if (args.size() > 3) return p.Fail("tone: unexpected '" + args[3].text + "'");
  }
  if (CadenceSeconds(*e) > kLongestEvent) return p.Fail("tone lasts longer than 10 minutes");
  return true;
}

bool ParseDtmf(LineParser& p, const Args& args, ParseContext&, ScenarioEvent* e) {
  // dtmf <digits> [<on>/<off>] [amp=<steps>]
  // A comment that reads like digits ("dtmf #12", "dtmf 12 #3") is refused
  // rather than dropped: a "#" that begins a word starts a comment.
  const std::string commentWord = p.comment.substr(0, p.comment.find_first_of(" \t"));
  const bool commentLooksDialled =
      p.hasComment && (args.empty() || (!commentWord.empty() && std::all_of(commentWord.begin(), commentWord.end(), [](char d) {
                                           double lo = 0, hi = 0;
                                           return ts::DtmfFrequencies(d, &lo, &hi);
                                         })));
  if (commentLooksDialled)
    return p.Fail("dtmf: a \"#\" after a space starts a comment; to dial it, write it inside the digits (12#3) "
                  "or quote the digits (\"#12\")");
  if (args.empty()) return p.Fail("dtmf needs the digits to dial, e.g. 5551234");
  e->digits = args[0].text;
  for (char d : e->digits) {
    double lo = 0, hi = 0;
    if (!ts::DtmfFrequencies(d, &lo, &hi))
      return p.Fail(std::string("dtmf: '") + d + "' is not a DTMF digit (0-9, *, #, A-D)");
  }
  e->onSeconds = 0.070;
  e->offSeconds = 0.070;
  e->amplitude = kDefaultDtmfAmplitude;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& w = args[i].text;
    std::string key, value;
    if (SplitOption(w, &key, &value)) {
      if (key != "amp") return p.Fail("dtmf: unknown option '" + key + "' (expected amp=)");
      if (!ParseAmplitude(value, &e->amplitude)) return p.Fail("dtmf: amp must be 0 to 255 sample steps");
      continue;
    }
    const std::size_t slash = w.find('/');
    if (slash == std::string::npos || !ParseDuration(w.substr(0, slash), &e->onSeconds) ||
        !ParseDuration(w.substr(slash + 1), &e->offSeconds))
      return p.Fail("dtmf: '" + w + "' is not <on>/<off> durations such as 70ms/70ms");
  }
  if (e->onSeconds <= 0.0) return p.Fail("dtmf: a digit must sound for longer than 0 s");
  if ((e->onSeconds + e->offSeconds) * static_cast<double>(e->digits.size()) > kLongestEvent)
    return p.Fail("dtmf lasts longer than 10 minutes");
  return true;
}

bool Printable(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

bool ParseCallerId(LineParser& p, const Args& args, ParseContext&, ScenarioEvent* e) {
  // callerid sdmf|mdmf date=MMDDHHMM number=<text> [name=<text>] [amp=<steps>]
  if (args.empty() || (args[0].text != "sdmf" && args[0].text != "mdmf"))
    return p.Fail("callerid needs the message format first: sdmf or mdmf");
  e->multipleData = args[0].text == "mdmf";
  e->amplitude = kDefaultFskAmplitude;
  bool haveDate = false, haveNumber = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string key, value;
    if (!SplitOption(args[i].text, &key, &value))
      return p.Fail("callerid: '" + args[i].text + "' is not key=value (date=, number=, name=, amp=)");
    if (key == "date") {
      if (value.size() != 8 || !std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); }))
        return p.Fail("callerid: date must be 8 digits MMDDHHMM, not '" + value + "'");
      e->date = value;
      haveDate = true;
    } else if (key == "number") {
      if (value.empty() || value.size() > 20 || !Printable(value))
        return p.Fail("callerid: number must be 1 to 20 printable characters");
      e->number = value;
      haveNumber = true;
    } else if (key == "name") {
      if (!e->multipleData) return p.Fail("callerid: a name needs the mdmf format; sdmf carries date and number only");
      if (value.empty() || value.size() > 20 || !Printable(value))
        return p.Fail("callerid: name must be 1 to 20 printable characters");
      e->name = value;
    } else if (key == "amp") {
      if (!ParseAmplitude(value, &e->amplitude)) return p.Fail("callerid: amp must be 0 to 255 sample steps");
    } else {
      return p.Fail("callerid: unknown field '" + key + "' (expected date=, number=, name=, amp=)");
    }
  }
  if (!haveDate) return p.Fail("callerid needs date=MMDDHHMM");
  if (!haveNumber) return p.Fail("callerid needs number=");
  return true;
}

bool ParseNoise(LineParser& p, const Args& args, ParseContext&, ScenarioEvent* e) {
  // noise <level>dB [<duration>]
  std::string stem;
  if (args.empty() || !HasSuffix(args[0].text, "db", &stem) || !ParseNumber(stem, &e->levelDb) ||
      e->levelDb < 0.0 || e->levelDb > 200.0)
    return p.Fail("noise needs a level in dB below full scale, 0dB to 200dB, e.g. 30dB");
  if (args.size() >= 2 && !ParseDuration(args[1].text, &e->duration))
    return p.Fail("noise: '" + args[1].text + "' is not a duration such as 5.0s");
  if (args.size() > 2) return p.Fail("noise: unexpected '" + args[2].text + "'");
  return true;
}

bool ParseSilence(LineParser& p, const Args& args, ParseContext&, ScenarioEvent* e) {
  if (args.size() != 1 || !ParseDuration(args[0].text, &e->duration))
    return p.Fail("silence needs one duration, e.g. 2.0s");
  return true;
}

constexpr double kLongestStall = 60.0;

bool ParseFault(LineParser& p, const Args& args, ParseContext&, ScenarioEvent* e) {
  // fault short <bytes> | fault eio | fault stall <duration> | fault gone
  if (e->channel != kAllChannels) return p.Fail("fault: a fault hits the whole device; write * as the channel");
  const std::string what = args.empty() ? "" : args[0].text;
  std::size_t expected = 1;
  if (what == "short") {
    double bytes = -1;
    if (args.size() < 2 || !ParseNumber(args[1].text, &bytes) || bytes < 0 || bytes >= PAVRINO_DATA_PAGE_BYTES ||
        bytes != std::floor(bytes))
      return p.Fail("fault short needs the bytes the DataPage read delivers, 0 to " +
                    std::to_string(PAVRINO_DATA_PAGE_BYTES - 1) + ", e.g. fault short 8192");
    e->fault = FaultKind::ShortRead;
    e->faultBytes = static_cast<std::size_t>(bytes);
    expected = 2;
  } else if (what == "eio") {
    e->fault = FaultKind::ReadError;
  } else if (what == "stall") {
    if (args.size() < 2 || !ParseDuration(args[1].text, &e->duration) || e->duration > kLongestStall)
      return p.Fail("fault stall needs a duration of at most 60 s, e.g. fault stall 500ms");
    e->fault = FaultKind::Stall;
    expected = 2;
  } else if (what == "gone") {
    e->fault = FaultKind::Gone;
  } else {
    return p.Fail("fault needs short <bytes>, eio, stall <duration> or gone");
  }
  if (args.size() > expected) return p.Fail("fault: unexpected '" + args[expected].text + "'");
  return true;
}

// Decoded WAV audio by file, so that a file named on many lines is read and
// resampled once, and the budget counts it once.
struct WavCache {
  std::map<std::string, std::shared_ptr<const ts::Signal>> byPath;
  double bytes = 0;
};

bool LoadWav(LineParser& p, const std::string& full, ScenarioEvent* e) {
  // A FIFO or a terminal would block the parse; a device would be read whole.
  struct stat st {};
  if (::stat(full.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return p.Fail("wav: '" + full + "' is not a regular file");
  tools::WavLimits limits;
  limits.wavOnly = true;
  limits.longestSeconds = kLongestEvent;
  std::vector<std::vector<double>> channels;
  int rate = 0;
  std::string detail;
  tools::WavProblem problem = tools::ReadWav(full, limits, &channels, &rate, &detail);
  if (problem == tools::WavProblem::None) {
    // Several channels are mixed down to one, in single precision, before the
    // conversion to 16 kHz.
    std::vector<double> mono(channels[0].size());
    for (std::size_t n = 0; n < mono.size(); ++n) {
      float sum = 0;
      for (const std::vector<double>& c : channels) sum += static_cast<float>(c[n]);
      mono[n] = static_cast<double>(sum / static_cast<float>(channels.size()));
    }
    channels.assign(1, std::move(mono));
    problem = tools::ResampleTo16k(&channels, rate, &detail);
  }
  switch (problem) {
    case tools::WavProblem::None: break;
    case tools::WavProblem::Unreadable: return p.Fail("wav: cannot read '" + full + "': " + detail);
    case tools::WavProblem::NotWav: return p.Fail("wav: '" + full + "' is not a WAV file");
    case tools::WavProblem::Malformed:
    case tools::WavProblem::TooManyChannels:  // not asked for
    case tools::WavProblem::TooLong: return p.Fail("wav: '" + full + "' is empty, malformed or longer than 10 minutes");
    case tools::WavProblem::CannotResample: return p.Fail("wav: cannot resample '" + full + "': " + detail);
  }
  // libsndfile scales every PCM format to -1..1 with 1.0 at 128 steps, so
  // 8-bit unsigned audio at 16 kHz comes back sample for sample.
  auto audio = std::make_shared<ts::Signal>(channels[0].size());
  for (std::size_t n = 0; n < audio->size(); ++n) (*audio)[n] = channels[0][n] * kFullScale;
  e->audio = std::move(audio);
  return true;
}

bool ParseWav(LineParser& p, const Args& args, ParseContext& context, ScenarioEvent* e) {
  const std::string& baseDir = context.baseDir;
  WavCache* cache = context.wavs;
  if (args.size() != 1) return p.Fail("wav needs one file name (in quotes if it holds spaces)");
  e->path = args[0].text;
  const std::string full = (e->path.empty() || e->path[0] == '/' || baseDir.empty()) ? e->path : baseDir + "/" + e->path;
  char resolved[PATH_MAX];
  const std::string key = ::realpath(full.c_str(), resolved) != nullptr ? std::string(resolved) : full;
  if (auto it = cache->byPath.find(key); it != cache->byPath.end()) {
    e->audio = it->second;
    return true;
  }
  if (!LoadWav(p, full, e)) return false;
  cache->byPath[key] = e->audio;
  cache->bytes += static_cast<double>(e->audio->size() * sizeof(double));
  if (cache->bytes > kRenderBudgetBytes)
    return p.Fail("wav: the scenario's WAV audio passes the memory budget of " +
                  std::to_string(static_cast<long long>(kRenderBudgetBytes / (1024 * 1024))) + " MiB");
  return true;
}

std::vector<std::uint8_t> CallerIdBytes(const ScenarioEvent& e) {
  return e.multipleData ? ts::MultipleDataMessage(e.date, e.number, e.name) : ts::SingleDataMessage(e.date, e.number);
}

ts::FskOptions CallerIdOptions(const ScenarioEvent& e) {
  ts::FskOptions options;
  options.amplitude = e.amplitude;
  return options;
}

// How each kind sounds on `channel`, from its start (open-ended noise runs
// for `openSamples`), and how long that is in samples as rendered.
ts::Signal RenderRing(const ScenarioEvent& e, int, std::size_t) {
  return ts::RingCadence(e.hz, e.amplitude, e.cadence, e.repeats);
}
ts::Signal RenderTone(const ScenarioEvent& e, int, std::size_t) {
  return ts::ToneCadence(e.hz, e.amplitude, e.cadence, e.repeats);
}
std::size_t CadenceSamples(const ScenarioEvent& e) {
  std::size_t once = 0;
  for (double d : e.cadence) once += ts::SamplesFor(d);
  return once * static_cast<std::size_t>(e.repeats);
}

ts::Signal RenderDtmf(const ScenarioEvent& e, int, std::size_t) {
  return ts::DtmfDigits(e.digits, e.onSeconds, e.offSeconds, e.amplitude);
}
std::size_t DtmfSamples(const ScenarioEvent& e) {
  return e.digits.size() * (ts::SamplesFor(e.onSeconds) + ts::SamplesFor(e.offSeconds));
}

ts::Signal RenderCallerId(const ScenarioEvent& e, int, std::size_t) {
  return ts::FskBurst(CallerIdBytes(e), CallerIdOptions(e));
}
std::size_t CallerIdSamples(const ScenarioEvent& e) {
  return ts::FskBits(CallerIdBytes(e), CallerIdOptions(e)).size() * ts::kSamplesPerFskBit;
}

// Each channel has its own reproducible noise, by line number and channel.
ts::Signal RenderNoise(const ScenarioEvent& e, int channel, std::size_t openSamples) {
  const std::size_t n = e.duration < 0.0 ? openSamples : ts::SamplesFor(e.duration);
  const double rms = kFullScale * std::pow(10.0, -e.levelDb / 20.0);
  return ts::Noise(rms, n, static_cast<std::uint32_t>(e.line) * 8u + static_cast<std::uint32_t>(channel) + 1u);
}
ts::Signal RenderSilence(const ScenarioEvent& e, int, std::size_t) { return ts::Silence(ts::SamplesFor(e.duration)); }
// Noise without a duration: 0, it lasts as long as the rest.
std::size_t DurationSamples(const ScenarioEvent& e) { return e.duration < 0.0 ? 0 : ts::SamplesFor(e.duration); }

ts::Signal RenderWav(const ScenarioEvent& e, int, std::size_t) { return *e.audio; }
std::size_t WavSamples(const ScenarioEvent& e) { return e.audio->size(); }

std::size_t NoSamples(const ScenarioEvent&) { return 0; }

// One row per kind of event, in the order of ScenarioEventKind: its word in a
// scenario, how its arguments are read, how it sounds and how long it sounds
// (so that the length and the rendering come from one place). A fault makes
// no sound and takes no time: it has no rendering.
struct KindRow {
  const char* name;
  ScenarioEventKind kind;
  bool (*parse)(LineParser&, const Args&, ParseContext&, ScenarioEvent*);
  ts::Signal (*render)(const ScenarioEvent&, int channel, std::size_t openSamples);
  std::size_t (*samples)(const ScenarioEvent&);
};

constexpr KindRow kKinds[] = {
    {"ring", ScenarioEventKind::Ring, ParseRing, RenderRing, CadenceSamples},
    {"callerid", ScenarioEventKind::CallerId, ParseCallerId, RenderCallerId, CallerIdSamples},
    {"dtmf", ScenarioEventKind::Dtmf, ParseDtmf, RenderDtmf, DtmfSamples},
    {"tone", ScenarioEventKind::Tone, ParseTone, RenderTone, CadenceSamples},
    {"noise", ScenarioEventKind::Noise, ParseNoise, RenderNoise, DurationSamples},
    {"wav", ScenarioEventKind::Wav, ParseWav, RenderWav, WavSamples},
    {"silence", ScenarioEventKind::Silence, ParseSilence, RenderSilence, DurationSamples},
    {"fault", ScenarioEventKind::Fault, ParseFault, nullptr, NoSamples},
};

constexpr bool RowsInKindOrder() {
  for (std::size_t i = 0; i < std::size(kKinds); ++i)
    if (static_cast<std::size_t>(kKinds[i].kind) != i) return false;
  return true;
}
static_assert(RowsInKindOrder(), "kKinds is indexed by ScenarioEventKind");

const KindRow& RowOf(const ScenarioEvent& e) { return kKinds[static_cast<std::size_t>(e.kind)]; }

bool Sounds(const ScenarioEvent& e) { return RowOf(e).render != nullptr; }
bool OpenEnded(const ScenarioEvent& e) { return e.kind == ScenarioEventKind::Noise && e.duration < 0.0; }
std::size_t EventSamples(const ScenarioEvent& e) { return RowOf(e).samples(e); }

// "ring, callerid, ..., silence or fault"
std::string KindNames() {
  std::string names;
  for (std::size_t i = 0; i < std::size(kKinds); ++i)
    names += std::string(i == 0 ? "" : i + 1 == std::size(kKinds) ? " or " : ", ") + kKinds[i].name;
  return names;
}

}  // namespace

bool ParseScenario(const std::string& text, const std::string& file, const std::string& baseDir, Scenario* out,
                   std::string* error) {
  out->file = file;
  out->events.clear();
  std::size_t at = 0;
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    at = 3;  // UTF-8 byte-order mark
  } else if (text.compare(0, 2, "\xFF\xFE") == 0 || text.compare(0, 2, "\xFE\xFF") == 0) {
    *error = file + ": the file is UTF-16 (it starts with a UTF-16 byte-order mark); save it as UTF-8 or ASCII";
    return false;
  }
  WavCache wavs;
  ParseContext context{baseDir, &wavs};
  int lineNo = 0;
  while (at < text.size()) {
    // A line ends at LF, CR LF or a lone CR.
    const std::size_t end = std::min(text.find_first_of("\r\n", at), text.size());
    const std::string raw = text.substr(at, end - at);
    at = end + (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n' ? 2 : 1);
    ++lineNo;
    LineParser p(file, lineNo);
    std::vector<Word> w;
    if (!p.Split(raw, &w)) {
      *error = p.error();
      return false;
    }
    if (w.empty()) continue;
    ScenarioEvent e;
    e.line = lineNo;
    bool ok = true;
    double v = 0;
    if (w[0].quoted) {
      ok = p.Fail("the channel is written without quotes: 0 to 7 or *, not \"" + w[0].text + "\"");
    } else if (w[0].text == "*") {
      e.channel = kAllChannels;
    } else if (w[0].text.size() == 1 && w[0].text[0] >= '0' && w[0].text[0] <= '7') {
      e.channel = w[0].text[0] - '0';
    } else {
      ok = p.Fail("channel must be 0 to 7 or *, not '" + w[0].text + "'");
    }
    if (ok && w.size() < 2) ok = p.Fail("missing start time after the channel");
    if (ok && (!ParseDuration(w[1].text, &v))) ok = p.Fail("start time '" + w[1].text + "' is not a number of seconds (0 to 600)");
    e.start = v;
    if (ok && w.size() < 3) ok = p.Fail("missing event kind after the start time");
    if (ok) {
      const std::string& kind = w[2].text;
      const Args args(w.begin() + 3, w.end());
      const KindRow* row = nullptr;
      for (const KindRow& r : kKinds)
        if (kind == r.name) row = &r;
      if (row == nullptr) {
        ok = p.Fail("unknown event kind '" + kind + "' (expected " + KindNames() + ")");
      } else {
        e.kind = row->kind;
        ok = row->parse(p, args, context, &e);
      }
    }
    if (!ok) {
      *error = p.error();
      return false;
    }
    out->events.push_back(std::move(e));
  }
  if (out->events.empty()) {
    *error = file + ": the scenario has no events";
    return false;
  }
  const RenderCost cost = ScenarioCost(*out);
  char what[200];
  if (cost.samples > kRenderBudgetSamples) {
    std::snprintf(what, sizeof what,
                  ": rendering takes %.3g samples (events x their channels x their length), more than the budget of %.3g",
                  cost.samples, kRenderBudgetSamples);
    *error = file + what;
    return false;
  }
  if (cost.bytes + wavs.bytes > kRenderBudgetBytes) {
    std::snprintf(what, sizeof what, ": rendering needs %.0f MiB, more than the budget of %.0f MiB",
                  (cost.bytes + wavs.bytes) / (1024 * 1024), kRenderBudgetBytes / (1024 * 1024));
    *error = file + what;
    return false;
  }
  return true;
}

bool LoadScenario(const std::string& path, Scenario* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot open the scenario file";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  const std::size_t slash = path.find_last_of('/');
  const std::string baseDir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  return ParseScenario(text.str(), path, baseDir, out, error);
}

std::size_t ScenarioSamples(const Scenario& scenario) {
  std::size_t end = 0;
  for (const ScenarioEvent& e : scenario.events)
    if (Sounds(e)) end = std::max(end, ts::SamplesFor(e.start) + EventSamples(e));
  return (end + kBlockSamples - 1) / kBlockSamples * kBlockSamples;
}

RenderCost ScenarioCost(const Scenario& scenario) {
  const double total = static_cast<double>(ScenarioSamples(scenario));
  RenderCost cost;
  double longestEvent = 0;
  for (const ScenarioEvent& e : scenario.events) {
    if (!Sounds(e)) continue;
    const double at = static_cast<double>(ts::SamplesFor(e.start));
    const double length = OpenEnded(e) ? std::max(0.0, total - at) : static_cast<double>(EventSamples(e));
    cost.samples += length * (e.channel == kAllChannels ? kLineChannels : 1);
    longestEvent = std::max(longestEvent, length);
  }
  cost.samples += total * kLineChannels;  // the mix and its quantisation
  // The eight 8-bit lines, one line being mixed and one event's signal in
  // double precision; WAV audio is counted where it is decoded.
  cost.bytes = total * kLineChannels + (total + longestEvent) * sizeof(double);
  return cost;
}

std::vector<EventSpan> ScenarioSpans(const Scenario& scenario) {
  const std::size_t total = ScenarioSamples(scenario);
  std::vector<EventSpan> spans;
  for (const ScenarioEvent& e : scenario.events) {
    if (!Sounds(e)) continue;
    const std::size_t at = ts::SamplesFor(e.start);
    const std::size_t end = OpenEnded(e) ? std::max(at, total) : at + EventSamples(e);
    for (int c = 0; c < kLineChannels; ++c)
      if (e.channel == kAllChannels || e.channel == c) spans.push_back({c, e.kind, at, end});
  }
  return spans;
}

std::vector<ts::Samples> RenderScenario(const Scenario& scenario) {
  const std::size_t total = ScenarioSamples(scenario);
  std::vector<ts::Samples> out;
  // One channel at a time keeps only one line of floating-point samples alive.
  for (int c = 0; c < kLineChannels; ++c) {
    ts::Signal mix = ts::Silence(total);
    for (const ScenarioEvent& e : scenario.events) {
      if (!Sounds(e) || (e.channel != kAllChannels && e.channel != c)) continue;
      const std::size_t at = ts::SamplesFor(e.start);
      ts::MixInto(mix, RowOf(e).render(e, c, total > at ? total - at : 0), at);
    }
    mix.resize(total, 0.0);
    out.push_back(ts::Quantize(mix));
  }
  return out;
}

}  // namespace pavrino::emulator

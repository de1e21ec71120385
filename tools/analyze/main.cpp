// pavrino-analyze FILE...: what the poll would have reported on recordings.
//
// Each WAV channel, or each raw .u8 file (unsigned 8-bit, 16000 samples/s),
// becomes one line channel, up to eight in all. The audio is packed into
// DataPages the way the device delivers it (channels interleaved one record
// each, gate byte 255) and walked by the poll's own walk, one record at a
// time so that every entry is tied to its record and its line time.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Pages.h"
#include "ReportText.h"
#include "WavFile.h"
#include "pavrino/PavrinoPoll.h"

namespace {

namespace ts = pavrino::testsupport;
using pavrino::tools::Event;
using pavrino::tools::EventKind;

constexpr int kMaxChannels = 8;
constexpr int kRate = 16000;
constexpr double kBlockSeconds = static_cast<double>(PAVRINO_BLOCK_SAMPLES) / kRate;
constexpr double kToneWindowSeconds = 24 * kBlockSeconds;
constexpr double kRingGapSeconds = 801.0 / kRate + kBlockSeconds;  // beyond it the detector has cleared the run

struct Line {
  std::string source;  // file, and WAV channel when it has several
  ts::Samples samples;
};

struct TimedEvent {
  double time;  // line time at the end of the record that produced the entry
  Event event;
};

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool Fail(const std::string& path, const std::string& what) {
  std::fprintf(stderr, "pavrino-analyze: %s: %s\n", path.c_str(), what.c_str());
  return false;
}

std::uint8_t ToUnsigned8(double x) {  // x in -1..1 full scale
  const double v = std::nearbyint(x * 128.0) + 128.0;
  return static_cast<std::uint8_t>(v < 0.0 ? 0.0 : v > 255.0 ? 255.0 : v);
}

bool LoadRaw(const std::string& path, std::vector<Line>& lines) {
  ts::Samples samples;
  std::string detail;
  if (!pavrino::tools::ReadRaw8(path, &samples, &detail)) return Fail(path, detail);
  if (samples.empty()) return Fail(path, "empty file, no samples");
  lines.push_back({path, std::move(samples)});
  return true;
}

bool LoadWav(const std::string& path, std::vector<Line>& lines) {
  {
    std::ifstream probe(path, std::ios::binary);
    if (!probe) return Fail(path, std::string("cannot open: ") + std::strerror(errno));
  }
  std::vector<std::vector<double>> audio;
  std::string detail;
  pavrino::tools::WavLimits limits;
  limits.mostChannels = kMaxChannels;
  switch (pavrino::tools::ReadWav16k(path, limits, &audio, &detail)) {
    case pavrino::tools::WavProblem::None: break;
    case pavrino::tools::WavProblem::Unreadable: return Fail(path, "not a WAV file (" + detail + ")");
    case pavrino::tools::WavProblem::CannotResample: return Fail(path, "cannot resample " + detail);
    case pavrino::tools::WavProblem::TooManyChannels:
      return Fail(path, detail + ": more than eight line channels; one WAV channel is one line channel");
    case pavrino::tools::WavProblem::Malformed:
    case pavrino::tools::WavProblem::NotWav:   // not asked for
    case pavrino::tools::WavProblem::TooLong:  // not asked for
      return Fail(path, "malformed: no channels or no sample rate");
  }
  const int channels = static_cast<int>(audio.size());
  if (audio[0].empty()) return Fail(path, "empty file, no samples");
  if (static_cast<int>(lines.size()) + channels > kMaxChannels)
    return Fail(path, std::to_string(channels) + " channel(s) would make more than eight line channels");

  for (int c = 0; c < channels; ++c) {
    Line line;
    line.source = channels == 1 ? path : path + " channel " + std::to_string(c + 1);
    const std::vector<double>& samples = audio[static_cast<std::size_t>(c)];
    line.samples.resize(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) line.samples[i] = ToUnsigned8(samples[i]);
    lines.push_back(std::move(line));
  }
  return true;
}

std::vector<TimedEvent> Walk(const std::vector<Line>& lines) {
  // As a device open does: every detector starts from its reset.
  PavrinoResetDetectors();

  std::vector<ts::Samples> channels;
  for (const Line& l : lines) channels.push_back(l.samples);
  const std::vector<ts::Page> pages = ts::InterleavePages(channels, ts::kLiveGate);

  std::vector<TimedEvent> events;
  std::vector<long> blocks(lines.size(), 0);
  static char report[PAVRINO_REPORT_BYTES];
  for (const ts::Page& page : pages) {
    for (int i = 0; i < ts::kPageRecords; ++i) {
      const std::uint8_t* record = page.data() + ts::kRecordBytes * i;
      if (record[0] >= lines.size()) continue;
      const double time = static_cast<double>(++blocks[record[0]]) * kBlockSeconds;
      PavrinoWalkPage(0, record, 1, report);
      // One record's report: its caller-ID text, the last entry, runs to the end.
      for (const Event& e : pavrino::tools::ParseReport(report, pavrino::tools::CallerIdEnd::ReportEnd))
        if (e.kind != EventKind::Unparsed) events.push_back({time, e});
    }
  }
  return events;
}

std::string Format(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

using pavrino::tools::CallerIdError;
using pavrino::tools::HoldMilliseconds;
using pavrino::tools::JsonString;
using pavrino::tools::JsonText;
using pavrino::tools::PrintableText;

// A caller-ID text's fields by name: "date" (MM-DD HH:MM when it has all eight
// digits), "number", "name", "line", or the tag letter itself.
std::vector<std::pair<std::string, std::string>> NamedFields(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> named;
  for (const pavrino::tools::CallerIdField& f : pavrino::tools::CallerIdFields(text)) {
    const std::string& data = f.data;
    if (f.tag == 'T') {
      if (data.size() == 8)
        named.push_back({"date", data.substr(0, 2) + "-" + data.substr(2, 2) + " " + data.substr(4, 2) + ":" +
                                     data.substr(6, 2)});
      else
        named.push_back({"date", data});
    } else if (f.tag == 'R') {
      named.push_back({"number", data});
    } else if (f.tag == 'N') {
      named.push_back({"name", data});
    } else if (f.tag == 'L') {
      named.push_back({"line", data});
    } else {
      named.push_back({std::string(1, f.tag), data});
    }
  }
  return named;
}

const char* KindName(EventKind kind) {
  switch (kind) {
    case EventKind::CallerId: return "callerid";
    case EventKind::Dtmf: return "dtmf";
    case EventKind::Ring: return "ring";
    default: return "tone";
  }
}

void PrintEventText(const TimedEvent& t) {
  const Event& e = t.event;
  std::printf("%10.4f s  ch %d  ", t.time, e.channel);
  if (e.kind == EventKind::Dtmf) {
    std::printf("DTMF %c  held %" PRId64 " windows (%.1f ms)\n", e.digit, e.value, HoldMilliseconds(e.value));
  } else if (e.kind == EventKind::Ring) {
    std::printf("ring  count %" PRId64 "\n", e.value);
  } else if (e.kind == EventKind::Tone) {
    std::printf("tone 450 Hz  power %" PRId64 "\n", e.value);
  } else {
    const std::string error = CallerIdError(e.text);
    std::printf("caller ID  %s", PrintableText(e.text).c_str());
    if (!error.empty()) std::printf("  (%s)", error.c_str());
    std::printf("\n");
  }
}

void PrintEventJson(const TimedEvent& t, const std::vector<Line>& lines) {
  const Event& e = t.event;
  std::printf("{\"channel\":%d,\"source\":%s,\"time\":%.4f,\"event\":\"%s\"", e.channel,
              JsonText(lines[e.channel].source).c_str(), t.time, KindName(e.kind));
  if (e.kind == EventKind::Dtmf) {
    std::printf(",\"digit\":%s,\"hold\":%" PRId64 ",\"duration_ms\":%.1f", JsonString(std::string(1, e.digit)).c_str(),
                e.value, HoldMilliseconds(e.value));
  } else if (e.kind == EventKind::Ring) {
    std::printf(",\"count\":%" PRId64, e.value);
  } else if (e.kind == EventKind::Tone) {
    std::printf(",\"power\":%" PRId64, e.value);
  } else {
    const std::string error = CallerIdError(e.text);
    std::printf(",\"text\":%s", JsonString(e.text).c_str());
    if (!error.empty()) std::printf(",\"error\":%s", JsonString(error).c_str());
    for (const auto& f : NamedFields(e.text))
      std::printf(",%s:%s", JsonString(f.first).c_str(), JsonString(f.second).c_str());
  }
  std::printf("}\n");
}

struct Span {
  double start, end;
  long value;  // ring: last count; tone: highest power
};

void PrintSummary(int channel, const Line& line, const std::vector<TimedEvent>& events, bool json) {
  std::string digits;
  std::vector<std::string> durations;
  std::vector<Span> rings, tones;
  std::vector<std::string> callerIds;
  for (const TimedEvent& t : events) {
    const Event& e = t.event;
    if (e.channel != channel) continue;
    if (e.kind == EventKind::Dtmf) {
      digits += e.digit;
      durations.push_back(Format("%.1f", HoldMilliseconds(e.value)));
    } else if (e.kind == EventKind::Ring) {
      const long count = static_cast<long>(e.value);
      if (rings.empty() || t.time - rings.back().end > kRingGapSeconds || count < rings.back().value)
        rings.push_back({t.time, t.time, count});
      rings.back().end = t.time;
      rings.back().value = count;
    } else if (e.kind == EventKind::Tone) {
      const long power = static_cast<long>(e.value);
      const double start = t.time - kToneWindowSeconds;
      if (tones.empty() || start - tones.back().end > 1e-6) tones.push_back({start, t.time, power});
      tones.back().end = t.time;
      tones.back().value = std::max(tones.back().value, power);
    } else {
      callerIds.push_back(e.text);
    }
  }

  if (json) {
    std::printf("{\"summary\":true,\"channel\":%d,\"source\":%s,\"digits\":%s,\"durations_ms\":[", channel,
                JsonText(line.source).c_str(), JsonString(digits).c_str());
    for (std::size_t i = 0; i < durations.size(); ++i) std::printf("%s%s", i ? "," : "", durations[i].c_str());
    std::printf("],\"rings\":[");
    for (std::size_t i = 0; i < rings.size(); ++i)
      std::printf("%s{\"start\":%.4f,\"end\":%.4f,\"count\":%ld}", i ? "," : "", rings[i].start, rings[i].end,
                  rings[i].value);
    std::printf("],\"tones\":[");
    for (std::size_t i = 0; i < tones.size(); ++i)
      std::printf("%s{\"start\":%.4f,\"end\":%.4f,\"power\":%ld}", i ? "," : "", tones[i].start, tones[i].end,
                  tones[i].value);
    std::printf("],\"callerids\":[");
    for (std::size_t i = 0; i < callerIds.size(); ++i) std::printf("%s%s", i ? "," : "", JsonString(callerIds[i]).c_str());
    std::printf("]}\n");
    return;
  }

  std::printf("channel %d (%s)\n", channel, line.source.c_str());
  std::printf("  digits: %s", digits.empty() ? "(none)" : digits.c_str());
  if (!digits.empty()) {
    std::printf("  (");
    for (std::size_t i = 0; i < digits.size(); ++i)
      std::printf("%s%c %s ms", i ? ", " : "", digits[i], durations[i].c_str());
    std::printf(")");
  }
  std::printf("\n");
  for (const std::string& text : callerIds) {
    const std::string error = CallerIdError(text);
    const auto fields = NamedFields(text);
    std::printf("  caller ID: ");
    if (!error.empty()) std::printf("error: %s", error.c_str());
    for (std::size_t i = 0; i < fields.size(); ++i)
      std::printf("%s%s %s", i ? ", " : "", PrintableText(fields[i].first).c_str(),
                  PrintableText(fields[i].second).c_str());
    std::printf("\n");
  }
  for (const Span& s : rings)
    std::printf("  ring: %.3f s to %.3f s, count %ld\n", s.start, s.end, s.value);
  for (const Span& s : tones)
    std::printf("  tone 450 Hz: %.3f s to %.3f s, power up to %ld\n", s.start, s.end, s.value);
}

constexpr char kSynopsis[] = "pavrino-analyze [--json] FILE...\n";

void Help() {
  std::printf(
      "Usage: %s"
      "Shows what the poll would have reported on recordings.\n"
      "\n"
      "  FILE        a WAV file (any PCM or float format libsndfile reads, also from a\n"
      "              pipe such as /dev/stdin; each channel is one line channel, other\n"
      "              rates from 63 Hz to 4096000 Hz are resampled to 16000 samples/s),\n"
      "              or raw unsigned 8-bit 16000 samples/s audio named *.u8;\n"
      "              up to eight line channels in all\n"
      "  --json      one JSON object per event, then one per channel\n"
      "  -h, --help  this text\n"
      "  --version   the version\n"
      "\n"
      "Without --json: one line per event with its line time, then a summary per\n"
      "channel. Caller-ID texts show printable ASCII as it stands and every other\n"
      "byte as \\xNN.\n"
      "\n"
      "Exit status: 0 analysed; 1 a file could not be read or used (the message\n"
      "names it); 2 bad options or no FILE.\n",
      kSynopsis);
}

int Usage() {
  std::fprintf(stderr, "usage: %sTry 'pavrino-analyze --help'.\n", kSynopsis);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--json") {
      json = true;
    } else if (a == "-h" || a == "--help") {
      Help();
      return 0;
    } else if (a == "--version") {
      std::printf("pavrino-analyze %s\n", PAVRINO_VERSION_TEXT);
      return 0;
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "pavrino-analyze: unknown option %s\n", a.c_str());
      return Usage();
    } else {
      paths.push_back(a);
    }
  }
  if (paths.empty()) return Usage();

  std::vector<Line> lines;
  for (const std::string& path : paths) {
    if (static_cast<int>(lines.size()) >= kMaxChannels) {
      Fail(path, "more than eight line channels");
      return 1;
    }
    const bool ok = EndsWith(path, ".u8") ? LoadRaw(path, lines) : LoadWav(path, lines);
    if (!ok) return 1;
  }

  const std::vector<TimedEvent> events = Walk(lines);
  // The decoder runs only when a spacing too long for either tone ends the
  // message, so a burst followed by dead silence up to the end never decodes.
  for (int c = 0; c < static_cast<int>(lines.size()); ++c)
    if (PavrinoCallerIdReceiving(0, c))
      std::fprintf(stderr,
                   "pavrino-analyze: %s: warning: a caller-ID message is still unfinished at the end of the file "
                   "and was not decoded (the line stayed silent after the burst, and only a change on the line "
                   "ends a message)\n",
                   lines[static_cast<std::size_t>(c)].source.c_str());
  for (const TimedEvent& e : events) {
    if (json)
      PrintEventJson(e, lines);
    else
      PrintEventText(e);
  }
  for (int c = 0; c < static_cast<int>(lines.size()); ++c) PrintSummary(c, lines[c], events, json);
  return 0;
}

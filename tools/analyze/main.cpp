// pavrino-analyze FILE...: what the poll would have reported on recordings.
//
// Each WAV channel, or each raw .u8 file (unsigned 8-bit, 16000 samples/s),
// becomes one line channel, up to eight in all. The audio is packed into
// records the way the device delivers it (channels interleaved one record
// each) and walked by the poll's own walk one record at a time, so that every
// entry is tied to its record and its line time. The files are read piece by
// piece as the walk goes and each event is printed as it comes, so memory
// stays the same whatever the recordings' length (a WAV from a pipe, a raw
// file of /dev/zero); the summary keeps at most kSummaryItems of each list.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "RecordWalk.h"
#include "ReportText.h"
#include "WavFile.h"
#include "pavrino/PavrinoPoll.h"

namespace {

using pavrino::tools::Event;
using pavrino::tools::EventKind;
using pavrino::tools::LineSeconds;
using pavrino::tools::TimedEvent;

constexpr int kMaxChannels = PAVRINO_CHANNELS;
constexpr std::size_t kBlock = PAVRINO_BLOCK_SAMPLES;
constexpr std::int64_t kToneWindowSamples = 24 * PAVRINO_BLOCK_SAMPLES;
// Beyond this gap the ring detector has cleared its run.
constexpr std::int64_t kRingGapSamples = 801 + PAVRINO_BLOCK_SAMPLES;
constexpr std::size_t kRawPieceBytes = 65536;
// A summary keeps this many digits, ring bursts, tone spans and caller-ID
// texts per channel and counts the rest, so that a recording of any length
// is summed up in the same memory.
constexpr std::size_t kSummaryItems = 10000;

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

// The samples of one line channel read but not yet walked.
struct Pending {
  std::vector<std::uint8_t> data;
  std::size_t at = 0;  // the first not walked
  std::size_t size() const { return data.size() - at; }
  // Drops what was walked, before more is appended.
  void Compact() {
    data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(at));
    at = 0;
  }
};

// One file: a raw file gives one line channel, a WAV file one per channel.
// Fill tops up the samples each of its channels holds to at least `want`,
// unless the file ends first.
struct Input {
  std::string path;
  bool raw = false;
  pavrino::tools::RawStream rawStream;
  pavrino::tools::WavStream wavStream;
  int firstLine = 0, lines = 1;
  bool ended = false;
  std::int64_t samplesRead = 0;  // per channel, at 16 kHz
  std::vector<double> audio;     // a WAV piece, kept for the next

  bool Fill(std::vector<Pending>& pending, std::size_t want);
};

bool Input::Fill(std::vector<Pending>& pending, std::size_t want) {
  std::string detail;
  const std::size_t first = static_cast<std::size_t>(firstLine);
  if (ended || pending[first].size() >= want) return true;
  for (int c = 0; c < lines; ++c) pending[first + static_cast<std::size_t>(c)].Compact();
  while (!ended && pending[first].size() < want) {
    if (raw) {
      std::vector<std::uint8_t>& line = pending[first].data;
      const std::size_t had = line.size();
      line.resize(had + kRawPieceBytes);
      std::size_t got = 0;
      const bool ok = rawStream.Read(line.data() + had, kRawPieceBytes, &got, &detail);
      line.resize(had + got);
      if (!ok) return Fail(path, detail);
      ended = got == 0;
      samplesRead += static_cast<std::int64_t>(got);
      continue;
    }
    std::size_t frames = 0;
    const pavrino::tools::WavProblem problem = wavStream.Read(&audio, &frames, &detail);
    if (problem == pavrino::tools::WavProblem::CannotResample) return Fail(path, "cannot resample: " + detail);
    if (problem != pavrino::tools::WavProblem::None) return Fail(path, "cannot read: " + detail);
    ended = wavStream.ended();
    const std::size_t width = static_cast<std::size_t>(lines);
    for (std::size_t c = 0; c < width; ++c) {
      std::vector<std::uint8_t>& line = pending[first + c].data;
      for (std::size_t i = 0; i < frames; ++i) line.push_back(ToUnsigned8(audio[i * width + c]));
    }
    samplesRead += static_cast<std::int64_t>(frames);
  }
  return true;
}

using pavrino::tools::CallerIdError;
using pavrino::tools::HoldMilliseconds;
using pavrino::tools::JsonString;
using pavrino::tools::JsonText;
using pavrino::tools::PrintableText;

// Opens a file and checks it before any sample is read.
bool OpenInput(const std::string& path, int firstLine, Input* in) {
  in->path = path;
  in->firstLine = firstLine;
  std::string detail;
  if (EndsWith(path, ".u8")) {
    in->raw = true;
    return in->rawStream.Open(path, &detail) || Fail(path, detail);
  }
  std::FILE* probe = std::fopen(path.c_str(), "rb");
  if (probe == nullptr) return Fail(path, std::string("cannot open: ") + std::strerror(errno));
  std::fclose(probe);
  pavrino::tools::WavLimits limits;
  limits.mostChannels = kMaxChannels;
  switch (in->wavStream.Open(path, limits, &detail)) {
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
  in->lines = in->wavStream.channels();
  if (firstLine + in->lines > kMaxChannels)
    return Fail(path, std::to_string(in->lines) + " channel(s) would make more than eight line channels");
  return true;
}

// A caller-ID text's fields by the names every tool uses, the date as
// "MM-DD HH:MM" when it has all eight digits.
std::vector<std::pair<std::string, std::string>> NamedFields(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> named;
  for (const pavrino::tools::CallerIdField& f : pavrino::tools::CallerIdFields(text))
    named.push_back({pavrino::tools::CallerIdFieldKey(f.tag),
                     f.tag == 'T' ? pavrino::tools::CallerIdDate(f.data) : f.data});
  return named;
}

// "directory_number" as a person reads it.
std::string Spoken(std::string key) {
  std::replace(key.begin(), key.end(), '_', ' ');
  return key;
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
  std::printf("%10.4f s  ch %d  ", LineSeconds(t.at), e.channel);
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

void PrintEventJson(const TimedEvent& t, const std::string& source) {
  const Event& e = t.event;
  std::printf("{\"channel\":%d,\"source\":%s,\"time\":%.4f,\"event\":\"%s\"", e.channel, JsonText(source).c_str(),
              LineSeconds(t.at), KindName(e.kind));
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
  std::int64_t start, end;  // line times in samples
  std::int64_t value;       // ring: last count; tone: highest power
};

// A list of at most kSummaryItems, and how many more there were.
template <class T>
struct Kept {
  std::vector<T> items;
  std::int64_t more = 0;
  void Add(const T& item) {
    if (items.size() < kSummaryItems)
      items.push_back(item);
    else
      ++more;
  }
};

// What one channel's summary sums up, gathered as the events come.
struct Summary {
  std::string source;
  Kept<std::pair<char, std::int64_t>> digits;  // digit, hold count
  Kept<Span> rings, tones;
  Kept<std::string> callerIds;
  bool ringOpen = false, toneOpen = false;
  Span ring{}, tone{};  // the span under way

  void Add(const TimedEvent& t) {
    const Event& e = t.event;
    if (e.kind == EventKind::Dtmf) {
      digits.Add({e.digit, e.value});
    } else if (e.kind == EventKind::Ring) {
      if (!ringOpen || t.at - ring.end > kRingGapSamples || e.value < ring.value) {
        if (ringOpen) rings.Add(ring);
        ring = {t.at, t.at, e.value};
        ringOpen = true;
      }
      ring.end = t.at;
      ring.value = e.value;
    } else if (e.kind == EventKind::Tone) {
      const std::int64_t start = t.at - kToneWindowSamples;
      if (!toneOpen || start > tone.end) {
        if (toneOpen) tones.Add(tone);
        tone = {start, t.at, e.value};
        toneOpen = true;
      }
      tone.end = t.at;
      tone.value = std::max(tone.value, e.value);
    } else {
      callerIds.Add(e.text);
    }
  }

  void Close() {
    if (ringOpen) rings.Add(ring);
    if (toneOpen) tones.Add(tone);
    ringOpen = toneOpen = false;
  }
};

void PrintSummary(int channel, Summary& s, bool json) {
  s.Close();
  std::string digits;
  for (const auto& d : s.digits.items) digits += d.first;
  if (json) {
    std::printf("{\"summary\":true,\"channel\":%d,\"source\":%s,\"digits\":%s,\"durations_ms\":[", channel,
                JsonText(s.source).c_str(), JsonString(digits).c_str());
    for (std::size_t i = 0; i < s.digits.items.size(); ++i)
      std::printf("%s%.1f", i ? "," : "", HoldMilliseconds(s.digits.items[i].second));
    std::printf("],\"rings\":[");
    for (std::size_t i = 0; i < s.rings.items.size(); ++i) {
      const Span& r = s.rings.items[i];
      std::printf("%s{\"start\":%.4f,\"end\":%.4f,\"count\":%" PRId64 "}", i ? "," : "", LineSeconds(r.start),
                  LineSeconds(r.end), r.value);
    }
    std::printf("],\"tones\":[");
    for (std::size_t i = 0; i < s.tones.items.size(); ++i) {
      const Span& t = s.tones.items[i];
      std::printf("%s{\"start\":%.4f,\"end\":%.4f,\"power\":%" PRId64 "}", i ? "," : "", LineSeconds(t.start),
                  LineSeconds(t.end), t.value);
    }
    std::printf("],\"callerids\":[");
    for (std::size_t i = 0; i < s.callerIds.items.size(); ++i)
      std::printf("%s%s", i ? "," : "", JsonString(s.callerIds.items[i]).c_str());
    std::printf("]");
    if (s.digits.more + s.rings.more + s.tones.more + s.callerIds.more > 0)
      std::printf(",\"not_listed\":{\"digits\":%" PRId64 ",\"rings\":%" PRId64 ",\"tones\":%" PRId64
                  ",\"callerids\":%" PRId64 "}",
                  s.digits.more, s.rings.more, s.tones.more, s.callerIds.more);
    std::printf("}\n");
    return;
  }

  std::printf("channel %d (%s)\n", channel, s.source.c_str());
  std::printf("  digits: %s", digits.empty() ? "(none)" : digits.c_str());
  if (!digits.empty()) {
    std::printf("  (");
    for (std::size_t i = 0; i < s.digits.items.size(); ++i)
      std::printf("%s%c %.1f ms", i ? ", " : "", s.digits.items[i].first, HoldMilliseconds(s.digits.items[i].second));
    std::printf(")");
  }
  if (s.digits.more > 0) std::printf("  and %" PRId64 " more digits not listed", s.digits.more);
  std::printf("\n");
  for (const std::string& text : s.callerIds.items) {
    const std::string error = CallerIdError(text);
    const auto fields = NamedFields(text);
    std::printf("  caller ID: ");
    if (!error.empty()) std::printf("error: %s", error.c_str());
    for (std::size_t i = 0; i < fields.size(); ++i)
      std::printf("%s%s %s", i ? ", " : "", Spoken(fields[i].first).c_str(), PrintableText(fields[i].second).c_str());
    std::printf("\n");
  }
  if (s.callerIds.more > 0) std::printf("  caller ID: %" PRId64 " more not listed\n", s.callerIds.more);
  for (const Span& r : s.rings.items)
    std::printf("  ring: %.3f s to %.3f s, count %" PRId64 "\n", LineSeconds(r.start), LineSeconds(r.end), r.value);
  if (s.rings.more > 0) std::printf("  ring: %" PRId64 " more bursts not listed\n", s.rings.more);
  for (const Span& t : s.tones.items)
    std::printf("  tone 450 Hz: %.3f s to %.3f s, power up to %" PRId64 "\n", LineSeconds(t.start), LineSeconds(t.end),
                t.value);
  if (s.tones.more > 0) std::printf("  tone 450 Hz: %" PRId64 " more spans not listed\n", s.tones.more);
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
      "channel (at most 10000 digits, ring bursts, tone spans and caller-ID texts\n"
      "each). Caller-ID texts show printable ASCII as it stands and every other\n"
      "byte as \\xNN; their fields are named date (MM-DD HH:MM), number,\n"
      "directory_number and name. The files are read as the walk goes, so the\n"
      "memory stays the same whatever their length.\n"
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

  // Every file is opened and checked, and its first block read, before the
  // first event is printed.
  std::vector<std::unique_ptr<Input>> inputs;
  std::vector<Summary> lines;
  for (const std::string& path : paths) {
    const int first = static_cast<int>(lines.size());
    if (first >= kMaxChannels) return Fail(path, "more than eight line channels"), 1;
    auto in = std::make_unique<Input>();
    if (!OpenInput(path, first, in.get())) return 1;
    for (int c = 0; c < in->lines; ++c) {
      Summary s;
      s.source = in->lines == 1 ? path : path + " channel " + std::to_string(c + 1);
      lines.push_back(std::move(s));
    }
    inputs.push_back(std::move(in));
  }
  std::vector<Pending> pending(lines.size());
  for (const auto& in : inputs) {
    if (!in->Fill(pending, kBlock)) return 1;
    if (in->samplesRead == 0) return Fail(in->path, "empty file, no samples"), 1;
  }

  // As a device open does: every detector starts from its reset. Shorter
  // files go on at the zero level until the longest ends, in whole blocks.
  pavrino::tools::RecordWalk walk;
  std::vector<TimedEvent> events;
  for (;;) {
    bool more = false;
    for (const auto& in : inputs) {
      if (!in->Fill(pending, kBlock)) return 1;
      more = more || pending[static_cast<std::size_t>(in->firstLine)].size() > 0;
    }
    if (!more) break;
    for (std::size_t c = 0; c < lines.size(); ++c) {
      Pending& p = pending[c];
      const std::size_t n = std::min(kBlock, p.size());
      walk.Walk(static_cast<int>(c), p.data.data() + p.at, n, &events);
      p.at += n;
    }
    for (const TimedEvent& e : events) {
      lines[static_cast<std::size_t>(e.event.channel)].Add(e);
      if (json)
        PrintEventJson(e, lines[static_cast<std::size_t>(e.event.channel)].source);
      else
        PrintEventText(e);
    }
    events.clear();
  }
  // A message ends once the line has gone 9 samples without a turning point,
  // so one still open here was cut off by the end of the file amid its burst.
  for (std::size_t c = 0; c < lines.size(); ++c)
    if (PavrinoCallerIdReceiving(0, static_cast<int>(c)))
      std::fprintf(stderr,
                   "pavrino-analyze: %s: warning: a caller-ID message is still unfinished at the end of the file "
                   "and was not decoded (the file ends inside the burst)\n",
                   lines[c].source.c_str());
  for (std::size_t c = 0; c < lines.size(); ++c) PrintSummary(static_cast<int>(c), lines[c], json);
  return 0;
}

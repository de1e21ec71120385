// pavrino-datasheet: the sweep behind docs/datasheet.md. Runs every line
// condition's trials through the detectors and spandsp's receivers and writes
// one CSV file of trials per sweep into OUT.
//
//   pavrino-datasheet --out DIR [--speech DIR] [--smoke] [--seed N] [--jobs N]
//
// --speech: WAV files of speech (any rate), for the false events on speech.
// --smoke: a handful of trials per condition, seconds in all.
// The detectors' tables are process-wide, so each worker is a forked process
// that runs its share of the trials one after the other; every trial depends
// on its own seed only, so the files do not depend on the number of workers.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <string>
#include <vector>

#include "Chords.h"
#include "Sweep.h"
#include "WavFile.h"

namespace {

using namespace pavrino::datasheet;

struct Options {
  std::string out, speech;
  bool smoke = false;
  std::uint32_t seed = 1;
  int jobs = 0;
};

Options options;

int Jobs() {
  if (options.jobs > 0) return options.jobs;
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// Runs fn(i, &outcome[i]) for i in 0..n-1 in forked workers; the outcomes
// come back through shared memory. A trial that fails ends the run with its
// reason.
template <class Outcome>
std::vector<Outcome> RunAll(std::size_t n, const std::function<bool(std::size_t, Outcome*, std::string*)>& fn) {
  if (n == 0) return {};
  void* mem = mmap(nullptr, n * sizeof(Outcome), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    std::fprintf(stderr, "pavrino-datasheet: cannot map shared memory: %s\n", std::strerror(errno));
    std::exit(1);
  }
  auto* shared = static_cast<Outcome*>(mem);
  const int workers = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(Jobs()), n));
  std::vector<pid_t> pids;
  for (int w = 0; w < workers; ++w) {
    const pid_t pid = fork();
    if (pid < 0) {
      std::fprintf(stderr, "pavrino-datasheet: cannot start a worker: %s\n", std::strerror(errno));
      std::exit(1);
    }
    if (pid == 0) {
      std::string error;
      for (std::size_t i = static_cast<std::size_t>(w); i < n; i += static_cast<std::size_t>(workers))
        if (!fn(i, &shared[i], &error)) {
          std::fprintf(stderr, "pavrino-datasheet: trial %zu: %s\n", i, error.c_str());
          std::fflush(nullptr);
          _exit(1);
        }
      std::fflush(nullptr);
      _exit(0);
    }
    pids.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : pids) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
  }
  if (!ok) {
    std::fprintf(stderr, "pavrino-datasheet: a worker failed\n");
    std::exit(1);
  }
  std::vector<Outcome> out(shared, shared + n);
  munmap(mem, n * sizeof(Outcome));
  return out;
}

FILE* OpenCsv(const std::string& name, const char* header) {
  const std::string path = options.out + "/" + name;
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    std::fprintf(stderr, "pavrino-datasheet: %s: cannot write: %s\n", path.c_str(), std::strerror(errno));
    std::exit(1);
  }
  std::fprintf(f, "%s\n", header);
  return f;
}

void CloseCsv(FILE* f, const std::string& name) {
  if (std::fclose(f) != 0) {
    std::fprintf(stderr, "pavrino-datasheet: %s/%s: cannot write\n", options.out.c_str(), name.c_str());
    std::exit(1);
  }
  std::printf("pavrino-datasheet: %s\n", name.c_str());
  std::fflush(stdout);
}

int Trials(int full, int smoke) { return options.smoke ? smoke : full; }

const char* SourceName(Source s) {
  switch (s) {
    case Source::Ours: return "ours";
    case Source::Spandsp: return "spandsp";
    default: return "adsi_tx";
  }
}

// The one sweep: `trials` trials of each case, trial t of case c with the
// seed of curve curveBase + c, then the CSV file `name` with `columns` as its
// header and the lines `rows` writes for each case from its trials' outcomes.
template <class Case, class Outcome>
void SweepAndPrint(const std::string& name, const std::string& columns, std::uint32_t curveBase,
                   const std::vector<Case>& cases, int trials,
                   const std::function<bool(const Case&, std::uint32_t, Outcome*, std::string*)>& trial,
                   const std::function<void(FILE*, const Case&, const Outcome*)>& rows) {
  const auto perCase = static_cast<std::size_t>(trials);
  const std::vector<Outcome> outcomes =
      RunAll<Outcome>(cases.size() * perCase, [&](std::size_t i, Outcome* out, std::string* error) {
        const std::uint32_t seed = TrialSeed(options.seed, curveBase + static_cast<std::uint32_t>(i / perCase),
                                             static_cast<std::uint32_t>(i % perCase));
        return trial(cases[i / perCase], seed, out, error);
      });
  FILE* f = OpenCsv(name, columns.c_str());
  for (std::size_t c = 0; c < cases.size(); ++c) rows(f, cases[c], outcomes.data() + c * perCase);
  CloseCsv(f, name);
}

// A case with the first columns of its lines.
template <class Case>
using Labelled = std::pair<std::string, Case>;

const char* FormatName(Format f) { return f == Format::Sdmf ? "SDMF" : "MDMF"; }
const char* NoiseName(Noise n) {
  switch (n) {
    case Noise::Quiet: return "quiet";
    case Noise::White: return "white";
    default: return "band";
  }
}

// ---- caller ID: one row per message.
void CallerIdSweep(const std::string& name, std::uint32_t sweep, const std::vector<CallerIdCase>& cases, int trials) {
  SweepAndPrint<CallerIdCase, CallerIdOutcome>(
      name, "source,format,baud,amplitude,noise,snr_db,floor_rms,trial,message,ours,ours_delay_ms,spandsp,spandsp_delay_ms",
      sweep * 1000, cases, trials, CallerIdTrial, [trials](FILE* f, const CallerIdCase& c, const CallerIdOutcome* outcomes) {
        for (int t = 0; t < trials; ++t)
          for (int m = 0; m < 2; ++m) {
            const CallerIdMessageOutcome& o = outcomes[t].message[m];
            std::fprintf(f, "%s,%s,%g,%g,%s,%g,%g,%d,%d,%d,%.2f,%d,%.2f\n", SourceName(c.source), FormatName(c.format),
                         c.baud, c.amplitude, NoiseName(c.noise), c.snrDb, c.noise == Noise::Quiet ? c.floorRms : 0.0, t,
                         m, static_cast<int>(o.ours), o.oursDelayMs, static_cast<int>(o.spandsp), o.spandspDelayMs);
          }
      });
}

void CallerIdSweeps() {
  const Source sources[] = {Source::Ours, Source::Spandsp};
  const Format formats[] = {Format::Sdmf, Format::Mdmf};
  std::vector<CallerIdCase> snr, baud, amplitude, floor;
  for (Source s : sources)
    for (Format f : formats) {
      for (Noise noise : {Noise::White, Noise::Band})
        for (double db = 40; db >= 10; db -= 5) {
          CallerIdCase c;
          c.source = s, c.format = f, c.noise = noise, c.snrDb = db;
          snr.push_back(c);
        }
      for (double b : {1188.0, 1200.0, 1212.0}) {
        CallerIdCase c;
        c.source = s, c.format = f, c.baud = b;
        baud.push_back(c);
      }
      // Amplitude at a fixed SNR of 40 dB (white), so that only the level changes.
      for (double a : {10.0, 15.0, 20.0, 30.0, 40.0, 50.0, 60.0, 80.0, 100.0}) {
        CallerIdCase c;
        c.source = s, c.format = f, c.amplitude = a, c.noise = Noise::White, c.snrDb = 40.0;
        amplitude.push_back(c);
      }
      for (double rms : {0.0, 0.1, 0.25, 0.5, 1.0, 2.0}) {
        CallerIdCase c;
        c.source = s, c.format = f, c.floorRms = rms;
        floor.push_back(c);
      }
    }
  for (Format f : formats) {  // spandsp's CLASS sender as it is, at its 1200 bit/s
    CallerIdCase c;
    c.source = Source::SpandspAdsi, c.format = f;
    baud.push_back(c);
  }
  CallerIdSweep("callerid_snr.csv", 1, snr, Trials(200, 3));
  CallerIdSweep("callerid_baud.csv", 2, baud, Trials(500, 3));
  CallerIdSweep("callerid_amplitude.csv", 3, amplitude, Trials(200, 3));
  CallerIdSweep("callerid_floor.csv", 4, floor, Trials(200, 3));
}

// ---- DTMF: one row per point, counts over its trials.
void DtmfSweep(const std::string& name, std::uint32_t sweep, const char* columns,
               const std::vector<Labelled<DtmfCase>>& cases, int trials) {
  SweepAndPrint<Labelled<DtmfCase>, DtmfOutcome>(
      name, std::string(columns) + ",trials,ours_correct,ours_wrong,spandsp_correct,spandsp_wrong", sweep * 1000, cases,
      trials,
      [](const Labelled<DtmfCase>& c, std::uint32_t seed, DtmfOutcome* out, std::string* error) {
        return DtmfTrial(c.second, seed, out, error);
      },
      [trials](FILE* f, const Labelled<DtmfCase>& c, const DtmfOutcome* outcomes) {
        int sums[4] = {0, 0, 0, 0};
        for (int t = 0; t < trials; ++t) {
          const DtmfOutcome& o = outcomes[t];
          sums[0] += o.oursCorrect, sums[1] += o.oursWrong, sums[2] += o.spandspCorrect, sums[3] += o.spandspWrong;
        }
        std::fprintf(f, "%s,%d,%d,%d,%d,%d\n", c.first.c_str(), trials, sums[0], sums[1], sums[2], sums[3]);
      });
}

std::string Fmt(const char* fmt, double a, double b = 0.0, double c = 0.0) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, a, b, c);
  return buf;
}

void DtmfSweeps() {
  const Source sources[] = {Source::Ours, Source::Spandsp};
  const int trials = Trials(200, 2);
  std::vector<Labelled<DtmfCase>> level, twist, offset, snr, length, adaptive;
  for (Source s : sources) {
    const std::string src = SourceName(s);
    // Above -3 dBm0 per tone the two tones together pass the full scale.
    for (int db = -30; db <= 0; ++db) {
      DtmfCase c;
      c.source = s, c.lowDbm0 = c.highDbm0 = db;
      level.push_back({src + Fmt(",%g", db), c});
    }
    for (int tw = -10; tw <= 10; tw += 2) {
      DtmfCase c;
      c.source = s, c.lowDbm0 = -8 - tw / 2, c.highDbm0 = -8 + tw / 2;
      twist.push_back({src + Fmt(",%g", tw), c});
    }
    for (double off : {-3.5, -2.5, -1.5, 0.0, 1.5, 2.5, 3.5}) {
      DtmfCase c;
      c.source = s, c.lowDbm0 = c.highDbm0 = -8, c.offsetPercent = off;
      offset.push_back({src + Fmt(",%g", off), c});
    }
    for (int db = 30; db >= 0; db -= 2) {
      DtmfCase c;
      c.source = s, c.lowDbm0 = c.highDbm0 = -8, c.snrDb = db;
      snr.push_back({src + Fmt(",%g", db), c});
    }
    for (int ms = 30; ms <= 100; ms += 5) {
      DtmfCase c;
      c.source = s, c.lowDbm0 = c.highDbm0 = -8, c.toneMs = ms;
      length.push_back({src + Fmt(",%g", ms), c});
    }
  }
  for (double loud : {1.0, -12.0, -6.0, -3.0}) {  // 1: none, straight after the reset
    for (int db = -30; db <= -3; ++db) {
      DtmfCase c;
      c.lowDbm0 = c.highDbm0 = db;
      c.loudDigits = loud > 0 ? 0 : 10;
      c.loudDbm0 = loud;
      adaptive.push_back({loud > 0 ? Fmt("none,%g", db) : Fmt("%g,%g", loud, db), c});
    }
  }
  DtmfSweep("dtmf_level.csv", 11, "source,level_dbm0", level, trials);
  DtmfSweep("dtmf_twist.csv", 12, "source,twist_db", twist, trials);
  DtmfSweep("dtmf_offset.csv", 13, "source,offset_percent", offset, trials);
  DtmfSweep("dtmf_snr.csv", 14, "source,snr_db", snr, trials);
  DtmfSweep("dtmf_length.csv", 15, "source,tone_ms", length, trials);
  DtmfSweep("dtmf_adaptive.csv", 16, "loud_dbm0,level_dbm0", adaptive, Trials(100, 2));
}

// ---- 450 Hz tone and ring: one row per point, counts over its trials.
void ToneSweeps() {
  std::vector<Labelled<ToneCase>> cases;
  for (Source s : {Source::Ours, Source::Spandsp})
    for (double a : {17.0, 20.0, 30.0, 50.0, 100.0})
      for (int hz = 400; hz <= 500; hz += options.smoke ? 25 : 1) {
        ToneCase c;
        c.source = s, c.hz = hz, c.amplitude = a;
        cases.push_back({std::string(SourceName(s)) + Fmt(",%g,%g", a, hz), c});
      }
  for (double a = 10.0; a <= 30.0; a += options.smoke ? 5.0 : 0.5) {
    ToneCase c;
    c.amplitude = a;
    cases.push_back({Fmt("level,%g,450", a), c});
  }
  const int trials = Trials(10, 1);
  SweepAndPrint<Labelled<ToneCase>, ToneOutcome>(
      "tone.csv", "source,amplitude,hz,trials,windows,ours_reported,ref_windows,ref_reported", 2100, cases, trials,
      [](const Labelled<ToneCase>& c, std::uint32_t seed, ToneOutcome* out, std::string* error) {
        return ToneTrial(c.second, seed, out, error);
      },
      [trials](FILE* f, const Labelled<ToneCase>& c, const ToneOutcome* outcomes) {
        long sums[4] = {0, 0, 0, 0};
        for (int t = 0; t < trials; ++t) {
          const ToneOutcome& o = outcomes[t];
          sums[0] += o.windows, sums[1] += o.oursReported, sums[2] += o.refWindows, sums[3] += o.refReported;
        }
        std::fprintf(f, "%s,%d,%ld,%ld,%ld,%ld\n", c.first.c_str(), trials, sums[0], sums[1], sums[2], sums[3]);
      });
}

void RingSweeps() {
  std::vector<Labelled<RingCase>> cases;
  for (double a : {8.0, 10.0, 11.0, 12.0, 13.0, 14.0, 15.0, 20.0, 50.0, 100.0, 200.0})
    for (double hz = 10.0; hz <= 70.0; hz += options.smoke ? 20.0 : 2.5) {
      RingCase c;
      c.hz = hz, c.amplitude = a;
      cases.push_back({Fmt("ring,%g,%g", hz, a), c});
    }
  for (double hz : {50.0, 60.0})
    for (double a : {2.0, 4.0, 6.0, 8.0, 10.0, 12.0, 15.0, 20.0, 30.0, 50.0}) {
      RingCase c;
      c.hz = hz, c.amplitude = a, c.hum = true;
      cases.push_back({Fmt("hum,%g,%g", hz, a), c});
    }
  const int trials = Trials(10, 1);
  SweepAndPrint<Labelled<RingCase>, RingOutcome>(
      "ring.csv", "signal,hz,amplitude,trials,reported,max_count", 3100, cases, trials,
      [](const Labelled<RingCase>& c, std::uint32_t seed, RingOutcome* out, std::string*) {
        *out = RingTrial(c.second, seed);
        return true;
      },
      [trials](FILE* f, const Labelled<RingCase>& c, const RingOutcome* outcomes) {
        int reported = 0, maxCount = 0;
        for (int t = 0; t < trials; ++t) {
          reported += outcomes[t].reported;
          maxCount = std::max(maxCount, static_cast<int>(outcomes[t].maxCount));
        }
        std::fprintf(f, "%s,%d,%d,%d\n", c.first.c_str(), trials, reported, maxCount);
      });
}

// ---- false events on speech and chords
struct Clip {
  std::string name;
  pavrino::testsupport::Signal audio;
};

std::vector<Clip> SpeechClips() {
  std::vector<Clip> clips;
  if (options.speech.empty()) return clips;
  DIR* dir = opendir(options.speech.c_str());
  if (dir == nullptr) {
    std::fprintf(stderr, "pavrino-datasheet: %s: cannot open the speech folder: %s\n", options.speech.c_str(),
                 std::strerror(errno));
    std::exit(1);
  }
  std::vector<std::string> names;
  for (dirent* e; (e = readdir(dir)) != nullptr;) {
    const std::string name = e->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".wav") == 0) names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = options.speech + "/" + name;
    std::vector<std::vector<double>> audio;
    std::string detail;
    if (pavrino::tools::ReadWav16k(path, {}, &audio, &detail) != pavrino::tools::WavProblem::None || audio.empty() ||
        audio[0].empty()) {
      std::fprintf(stderr, "pavrino-datasheet: %s: not a readable WAV file (%s)\n", path.c_str(), detail.c_str());
      std::exit(1);
    }
    Clip clip{name.substr(0, name.size() - 4), {}};
    for (double x : audio[0]) clip.audio.push_back(x * 128.0);
    clips.push_back(std::move(clip));
  }
  if (clips.empty()) {
    std::fprintf(stderr, "pavrino-datasheet: %s: no .wav files\n", options.speech.c_str());
    std::exit(1);
  }
  return clips;
}

void FalseEventSweeps() {
  std::vector<Clip> clips = SpeechClips();
  const int chordClips = Trials(4, 1);
  for (int i = 0; i < chordClips; ++i)
    clips.push_back({"chords-" + std::to_string(i + 1), pavrino::testsupport::Chords(options.smoke ? 5.0 : 60.0, TrialSeed(options.seed, 4000, static_cast<std::uint32_t>(i)))});
  std::vector<double> levels;
  for (double db = -24.0; db <= 6.0; db += options.smoke ? 12.0 : 3.0) levels.push_back(db);
  // One trial per clip and level; the audio is the clip's, no seed is used.
  std::vector<std::pair<std::size_t, double>> cases;
  for (std::size_t c = 0; c < clips.size(); ++c)
    for (double level : levels) cases.push_back({c, level});
  SweepAndPrint<std::pair<std::size_t, double>, FalseEvents>(
      "false_events.csv", "clip,level_dbm0,seconds,ours_digits,spandsp_digits,ours_tones,ref_tones,ours_rings", 0, cases,
      1,
      [&clips](const std::pair<std::size_t, double>& c, std::uint32_t, FalseEvents* out, std::string* error) {
        return FalseEventTrial(clips[c.first].audio, c.second, out, error);
      },
      [&clips](FILE* f, const std::pair<std::size_t, double>& c, const FalseEvents* o) {
        std::fprintf(f, "%s,%g,%.2f,%d,%d,%d,%d,%d\n", clips[c.first].name.c_str(), c.second, o->seconds, o->oursDigits,
                     o->spandspDigits, o->oursTones, o->refTones, o->oursRings);
      });
}

constexpr char kUsage[] = "usage: pavrino-datasheet --out DIR [--speech DIR] [--smoke] [--seed N] [--jobs N]\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int Help() {
  std::fputs(kUsage, stdout);
  std::fputs("Runs every line condition's trials through the detectors and spandsp's receivers and\n"
             "writes one CSV file of trials per sweep into DIR (make datasheet turns them into\n"
             "docs/datasheet.md).\n\n"
             "  --out DIR     the folder for the CSV files (it must exist)\n"
             "  --speech DIR  WAV files of speech (any rate) for the false events on speech\n"
             "  --smoke       a handful of trials per condition, seconds in all\n"
             "  --seed N      the run's seed, from which each trial's own seed follows (default 1)\n"
             "  --jobs N      worker processes (default 0: one per core)\n"
             "  --help        this help\n\n"
             "Exit status: 0 written; 1 DIR cannot be written or the speech cannot be read; 2 bad options.\n",
             stdout);
  return 0;
}

// A whole decimal number within [0, max], or false.
bool ParseCount(const char* text, unsigned long max, unsigned long* value) {
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *value = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--out" && hasValue) {
      options.out = argv[++i];
    } else if (a == "--speech" && hasValue) {
      options.speech = argv[++i];
    } else if ((a == "--seed" || a == "--jobs") && hasValue) {
      const char* text = argv[++i];
      unsigned long v = 0;
      if (!ParseCount(text, a == "--seed" ? 0xFFFFFFFFul : 4096ul, &v)) {
        std::fprintf(stderr, "pavrino-datasheet: %s %s: not a number in range\n", a.c_str(), text);
        return Usage();
      }
      if (a == "--seed")
        options.seed = static_cast<std::uint32_t>(v);
      else
        options.jobs = static_cast<int>(v);
    } else if (a == "--help" || a == "-h") {
      return Help();
    } else if (a == "--smoke") {
      options.smoke = true;
    } else {
      std::fprintf(stderr, "pavrino-datasheet: unknown or incomplete option %s\n", a.c_str());
      return Usage();
    }
  }
  if (options.out.empty()) return Usage();
  FILE* probe = std::fopen((options.out + "/.write-test").c_str(), "w");
  if (probe == nullptr) {
    std::fprintf(stderr, "pavrino-datasheet: %s: cannot write there: %s\n", options.out.c_str(), std::strerror(errno));
    return 1;
  }
  std::fclose(probe);
  std::remove((options.out + "/.write-test").c_str());

  CallerIdSweeps();
  DtmfSweeps();
  ToneSweeps();
  RingSweeps();
  FalseEventSweeps();
  FILE* f = OpenCsv("run.csv", "seed,smoke");
  std::fprintf(f, "%u,%d\n", options.seed, options.smoke ? 1 : 0);
  CloseCsv(f, "run.csv");
  return 0;
}

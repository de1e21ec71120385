// pavrino-monitor: opens devices, polls them, prints every event, groups the
// events of each line into calls, records the calls and serves a live panel.
// Options, output and exit codes: Usage() below and the README's Monitor
// section.
//
// The poll runs on a thread of its own and the main thread waits for the stop
// signals, so that Ctrl-C and SIGTERM stop the monitor within a second even
// when a device does not answer a read.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Calls.h"
#include "EventFormat.h"
#include "Panel.h"
#include "Recording.h"
#include "ReportText.h"
#include "pavrino/PavrinoDevice.h"

namespace {

using namespace pavrino::monitor;
using pavrino::tools::Event;
using pavrino::tools::EventKind;
using pavrino::tools::ParseReport;
using Clock = std::chrono::steady_clock;

constexpr int kStallSeconds = 10;      // a device silent this long is named on standard error
constexpr int kStopGraceMs = 700;      // how long a stop waits for a read in progress
constexpr int kLevelSamples = kLineRate / 10;  // the level meters' 100 ms
constexpr int kRecordBytes = PAVRINO_RECORD_BYTES;
constexpr int kRecordsPerPage = PAVRINO_PAGE_RECORDS;
constexpr int kBlockSamples = PAVRINO_BLOCK_SAMPLES;

enum class Format { Human, Raw, Json };

struct Options {
  std::vector<std::string> paths;
  long long polls = -1;  // rounds; -1 = until stopped
  long long intervalMs = 2;
  Format format = Format::Human;
  double callGap = 8.0;
  double duration = -1.0;  // seconds of wall time; < 0: until stopped
  std::string recordDir;
  bool serve = false;
  std::string serveHost = "127.0.0.1";
  int servePort = 0;
  bool anyAddress = false;
};

const char kHelp[] =
    "Usage: pavrino-monitor [OPTION]... DEVICE...\n"
    "Polls up to 8 devices, prints their events and groups each line's events into calls.\n"
    "\n"
    "  --polls N            stop after N rounds (one poll per device each)\n"
    "  --interval MS        sleep after a round in which no device returned a full page (default 2)\n"
    "  --duration S         stop after S seconds of wall time\n"
    "  --raw                print each EventReport as returned\n"
    "  --json               one JSON object per event, and one per call\n"
    "  --call-gap S         a call ends after S seconds of silence with no event (default 8)\n"
    "  --record DIR         one WAV file (16 kHz mono) and one JSON file per call and line in DIR\n"
    "  --serve [ADDR:]PORT  serve the live panel at http://ADDR:PORT/ (ADDR 127.0.0.1 by default;\n"
    "                       PORT 0 takes a free port; the URL goes to standard error)\n"
    "  --serve-any-address  let --serve listen on an address other than the loopback (no login!)\n"
    "  -h, --help           this help\n"
    "  --version            the version\n"
    "\n"
    "Exit status: 0 done or stopped (Ctrl-C, SIGTERM, --polls, --duration); 1 a device could not\n"
    "be opened or was lost, the record folder cannot be written or the panel cannot be served;\n"
    "2 bad options (also a device given twice).\n";

[[noreturn]] void Usage(const std::string& problem) {
  std::fprintf(stderr, "pavrino-monitor: %s\n", problem.c_str());
  std::fprintf(stderr, "usage: pavrino-monitor [OPTION]... DEVICE...  (--help lists the options)\n");
  std::exit(2);
}

long long Count(const char* option, const char* text) {
  char* end = nullptr;
  errno = 0;
  const long long v = text ? std::strtoll(text, &end, 10) : -1;
  if (!text || *text == '\0' || *end != '\0' || errno != 0 || v < 0)
    Usage(std::string(option) + " needs a whole number of 0 or more, not \"" + (text ? text : "") + "\"");
  return v;
}

double Seconds(const char* option, const char* text, double least) {
  char* end = nullptr;
  errno = 0;
  const double v = text ? std::strtod(text, &end) : -1;
  if (!text || *text == '\0' || *end != '\0' || errno != 0 || !(v >= least) || v > 1e9)
    Usage(std::string(option) + " needs a number of seconds" + (least > 0 ? " above 0" : " of 0 or more") +
          ", not \"" + (text ? text : "") + "\"");
  return v;
}

// "8080", "0.0.0.0:8080", "[::1]:8080"
void ParseServe(const char* text, Options* o) {
  const std::string a = text ? text : "";
  std::string host = o->serveHost, port = a;
  const std::size_t colon = a.rfind(':');
  if (colon != std::string::npos) {
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  char* end = nullptr;
  const long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p < 0 || p > 65535 || host.empty())
    Usage("--serve needs [ADDR:]PORT with a port of 0 to 65535, not \"" + a + "\"");
  o->serve = true;
  o->serveHost = host;
  o->servePort = static_cast<int>(p);
}

bool IsLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

Options Parse(int argc, char** argv) {
  Options o;
  bool formatGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--polls") {
      o.polls = Count("--polls", next), ++i;
    } else if (a == "--interval") {
      o.intervalMs = Count("--interval", next), ++i;
    } else if (a == "--duration") {
      o.duration = Seconds("--duration", next, 0.0), ++i;
    } else if (a == "--call-gap") {
      o.callGap = Seconds("--call-gap", next, 1e-9), ++i;
    } else if (a == "--record") {
      if (!next || !*next) Usage("--record needs a folder");
      o.recordDir = next, ++i;
    } else if (a == "--serve") {
      ParseServe(next, &o), ++i;
    } else if (a == "--serve-any-address") {
      o.anyAddress = true;
    } else if (a == "--raw" || a == "--json") {
      if (formatGiven) Usage("--raw and --json exclude each other");
      formatGiven = true;
      o.format = a == "--raw" ? Format::Raw : Format::Json;
    } else if (a == "-h" || a == "--help") {
      std::fputs(kHelp, stdout);
      std::exit(0);
    } else if (a == "--version") {
      std::printf("pavrino-monitor %s\n", PAVRINO_VERSION_TEXT);
      std::exit(0);
    } else if (a.size() > 1 && a[0] == '-') {
      Usage("unknown option " + a);
    } else {
      o.paths.push_back(a);
    }
  }
  if (o.paths.empty()) Usage("no device given");
  if (o.paths.size() > PAVRINO_MAX_DEVICES) Usage("at most 8 devices can be open at once");
  if (o.serve && !IsLoopback(o.serveHost) && !o.anyAddress)
    Usage("--serve " + o.serveHost + ":...: the panel has no login, so it listens on other addresses than "
          "the loopback only with --serve-any-address");
  // Two opens of one device split its stream between them: both lose events.
  for (std::size_t i = 0; i < o.paths.size(); ++i) {
    struct stat a {};
    const bool aKnown = ::stat(o.paths[i].c_str(), &a) == 0;
    for (std::size_t j = 0; j < i; ++j) {
      struct stat b {};
      const bool same = o.paths[i] == o.paths[j] ||
                        (aKnown && ::stat(o.paths[j].c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino);
      if (same)
        Usage("device " + o.paths[i] + " is given twice" +
              (o.paths[i] == o.paths[j] ? std::string() : " (also as " + o.paths[j] + ")") +
              ": two opens of one device split its records between them, so both would lose events");
    }
  }
  return o;
}

// The library announces each open on standard output; the monitor keeps its
// standard output for events and sends those messages to standard error.
std::int32_t OpenDevice(const std::string& path) {
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  if (saved >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
  const std::int32_t device = PavrinoInit(path.c_str());
  std::fflush(stdout);
  if (saved >= 0) {
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
  }
  return device;
}

std::string WhyNotOpened(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return "it is a folder";
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return "a FIFO or socket cannot be a device";
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return "the library could not open it";
}

// "2026-12-25T10:30:00.123Z"; with `compact`, "20261225T103000.123Z" for file names.
std::string WallTime(std::chrono::system_clock::time_point t, bool compact) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, compact ? "%Y%m%dT%H%M%S" : "%Y-%m-%dT%H:%M:%S", &tm);
  char out[64];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms % 1000));
  return out;
}

std::string Fmt(const char* format, double a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, a);
  return buf;
}

// One line: device x channel.
struct Line {
  explicit Line(std::int64_t gap) : calls(gap) {}
  LineCalls calls;
  LineRecording recording;
  CallPlace place;
  std::uint8_t levels[kLevelSamples];  // the last 100 ms, oldest at `levelAt`
  int levelAt = 0;
  std::string state = "idle";
  std::int64_t lastEventAt = -1;  // line time
  std::string lastEventWall;
  std::int64_t ringCount = 0;
  bool hadAudio = false;
};

// Everything the poll thread and a stopping main thread share; the poll holds
// `mutex` while it handles a page, never while it reads one.
struct Monitor {
  Options options;
  Clock::time_point start = Clock::now();
  std::vector<std::int32_t> devices;
  std::vector<std::unique_ptr<Line>> lines;  // 8 per device, in the order given
  std::unique_ptr<Panel> panel;
  Clock::time_point lastLevels{};

  std::mutex mutex;
  bool finished = false;  // calls ended, devices closed
  int status = 0;

  std::atomic<bool> stop{false};
  std::atomic<bool> pollDone{false};
  std::atomic<int> reading{-1};  // the device being read, -1 between reads
  std::unique_ptr<std::atomic<long long>[]> lastRecordsMs;  // per device, since start
  std::mutex doneMutex;
  std::condition_variable doneSignal;

  double Wall() const { return std::chrono::duration<double>(Clock::now() - start).count(); }
  long long WallMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  }

  static double LineSeconds(std::int64_t samples) { return static_cast<double>(samples) / kLineRate; }

  std::string LineJson(std::size_t index) const {
    const Line& l = *lines[index];
    const Call& c = l.calls.call();
    std::string number, name, date;
    for (const auto& f : c.callerId) {
      if (f.tag == 'R') number = f.data;
      if (f.tag == 'N') name = f.data;
      if (f.tag == 'T') date = f.data;
    }
    const bool in = l.calls.inCall();
    std::string o = "{\"line\":" + std::to_string(index) + ",\"device\":" + std::to_string(l.place.device) +
                    ",\"path\":" + JsonText(l.place.path) + ",\"channel\":" + std::to_string(l.place.channel) +
                    ",\"state\":\"" + l.state + "\",\"in_call\":" + (in ? "true" : "false");
    if (in) {
      o += ",\"call_start\":" + Fmt("%.3f", LineSeconds(c.start)) + ",\"fields\":" + FieldsJson(c.callerId) +
           ",\"number\":" + pavrino::tools::JsonString(number) + ",\"name\":" + pavrino::tools::JsonString(name) +
           ",\"date\":" + pavrino::tools::JsonString(date) + ",\"digits\":" + pavrino::tools::JsonString(c.digits) +
           ",\"rings\":" + std::to_string(c.rings) + ",\"ring_count\":" + std::to_string(l.ringCount);
      if (!c.callerIdError.empty())
        o += ",\"callerid_error\":" + pavrino::tools::JsonString(pavrino::tools::CallerIdError(c.callerIdError));
    }
    if (l.lastEventAt >= 0)
      o += ",\"last_event\":" + Fmt("%.3f", LineSeconds(l.lastEventAt)) +
           ",\"last_event_wall\":" + pavrino::tools::JsonString(l.lastEventWall);
    return o + "}";  // no running line time: a line is sent again only when it changed
  }

  // The tile's state: the kind of the call's latest event for 3 s of line
  // time after it, "call" for the rest of a call, "idle" outside calls.
  static std::string StateOf(const Line& l) {
    if (!l.calls.inCall()) return "idle";
    const std::int64_t since = l.calls.now() - l.lastEventAt;
    if (l.lastEventAt < 0 || since > 3 * kLineRate || l.calls.call().events.empty()) return "call";
    switch (l.calls.call().events.back().event.kind) {
      case EventKind::Ring: return "ringing";
      case EventKind::Tone: return "tone";
      case EventKind::Dtmf: return "dtmf";
      case EventKind::CallerId: return "callerid";
      case EventKind::Unparsed: break;
    }
    return "call";
  }

  void PublishLine(std::size_t index) {
    if (!panel) return;
    Line& l = *lines[index];
    l.state = StateOf(l);
    panel->Line(static_cast<int>(index), LineJson(index));
  }

  void HandleNotes(std::size_t index, std::vector<Note>* notes) {
    Line& l = *lines[index];
    for (Note& n : *notes) {
      switch (n.kind) {
        case Note::CallStarted: {
          const auto now = std::chrono::system_clock::now();
          l.place.wallStart = WallTime(now, false);
          l.place.recording.clear();
          l.ringCount = 0;
          if (!options.recordDir.empty() &&
              l.recording.Open(options.recordDir, FileNamePart(l.place.path) + "-ch" + std::to_string(l.place.channel) +
                                                       "-" + WallTime(now, true)))
            l.place.recording = l.recording.name();
          break;
        }
        case Note::BurstEnded:
          if (options.format == Format::Human)
            std::printf("%s\n", (Fmt("%7.3fs", Wall()) + "  line " + Fmt("%7.3fs", LineSeconds(n.burst.start)) + "  " +
                                 DescribeBurst(l.place.device, l.place.channel, n.burst))
                                    .c_str());
          break;
        case Note::CallEnded: {
          l.recording.Close(l.place, n.call);
          const std::string json = CallJson(Wall(), l.place, n.call);
          if (options.format == Format::Human)
            std::printf("%s\n", (Fmt("%7.3fs", Wall()) + "  line " + Fmt("%7.3fs", LineSeconds(n.call.start)) + "  " +
                                 DescribeCall(l.place, n.call))
                                    .c_str());
          else if (options.format == Format::Json)
            std::printf("%s\n", json.c_str());
          if (panel) panel->Call(json, l.place.recording);
          l.place.recording.clear();
          break;
        }
      }
    }
    notes->clear();
  }

  // One poll's page and report of device i: the audio of its records, then
  // its events, then the calls whose time is up.
  void HandlePage(std::size_t i, std::int32_t records, const std::uint8_t* page, const char* report) {
    const std::string text(report);
    if (options.format == Format::Raw && !text.empty()) {
      if (devices.size() > 1) std::printf("dev%d ", static_cast<int>(devices[i]));
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fputc('\n', stdout);
    }
    std::vector<Note> notes;
    // The records the poll walked: the page is filled with invalid records
    // before each read, so what the read did not deliver is not taken as audio.
    for (int r = 0; r < kRecordsPerPage && records > 0; ++r) {
      const std::uint8_t* rec = page + r * kRecordBytes;
      if (rec[0] >= 8) continue;
      const std::size_t index = i * 8 + rec[0];
      Line& l = *lines[index];
      const std::uint8_t* samples = rec + 2;
      const bool silent = IsSilent(samples, kBlockSamples);
      l.calls.Audio(samples, kBlockSamples, &notes);
      HandleNotes(index, &notes);
      if (l.calls.inCall()) l.recording.Append(samples, kBlockSamples, silent);
      for (int k = 0; k < kBlockSamples; ++k) {
        l.levels[l.levelAt] = samples[k];
        l.levelAt = (l.levelAt + 1) % kLevelSamples;
      }
      l.hadAudio = true;
    }
    const double wall = Wall();
    for (const Event& e : ParseReport(text)) {
      const bool onLine = e.kind != EventKind::Unparsed && e.channel >= 0 && e.channel < 8;
      const std::size_t index = i * 8 + static_cast<std::size_t>(onLine ? e.channel : 0);
      Line& l = *lines[index];
      const double lineTime = onLine ? LineSeconds(l.calls.now()) : 0.0;
      if (options.format == Format::Json) {
        std::printf("%s\n", FormatJson(wall, lineTime, devices[i], options.paths[i], e).c_str());
      } else if (options.format == Format::Human && e.kind != EventKind::Ring) {
        std::printf("%s\n", FormatHuman(wall, lineTime, devices[i], e).c_str());
      }
      if (!onLine) continue;
      l.calls.OnEvent(e, &notes);
      HandleNotes(index, &notes);
      l.lastEventAt = l.calls.now();
      l.lastEventWall = WallTime(std::chrono::system_clock::now(), false);
      if (e.kind == EventKind::Ring) l.ringCount = e.value;
      if (panel) {
        std::string json = FormatJson(wall, lineTime, devices[i], options.paths[i], e);
        json.insert(json.size() - 1, ",\"line\":" + std::to_string(index));
        panel->Event(json);
      }
    }
    for (std::size_t c = 0; c < 8; ++c) {
      const std::size_t index = i * 8 + c;
      lines[index]->calls.Settle(&notes);
      HandleNotes(index, &notes);
      PublishLine(index);
    }
  }

  void PublishLevels() {
    if (!panel || Clock::now() - lastLevels < std::chrono::milliseconds(100)) return;
    lastLevels = Clock::now();
    std::string o = "[";
    for (std::size_t index = 0; index < lines.size(); ++index) {
      const Line& l = *lines[index];
      double sum = 0, peak = 0;
      for (int k = 0; k < kLevelSamples && l.hadAudio; ++k) {
        const double v = (static_cast<int>(l.levels[k]) - 128) / 128.0;
        sum += v * v;
        peak = std::fmax(peak, std::fabs(v));
      }
      o += (index ? "," : "") + Fmt("[%.4f", std::sqrt(sum / kLevelSamples)) + Fmt(",%.4f]", peak);
    }
    panel->Levels(o + "]");
  }

  // Ends every open call (summaries, recordings) and closes the devices
  // unless a read is still in progress; once.
  void Finish(bool closeDevices) {
    if (finished) return;
    finished = true;
    std::vector<Note> notes;
    for (std::size_t index = 0; index < lines.size(); ++index) {
      lines[index]->calls.Finish(&notes);
      HandleNotes(index, &notes);
      PublishLine(index);
    }
    if (closeDevices)
      for (std::int32_t d : devices) PavrinoClose(d);
    std::fflush(stdout);
  }

  void Poll() {
    std::vector<std::uint8_t> page(PAVRINO_DATA_PAGE_BYTES);
    std::vector<char> report(PAVRINO_REPORT_BYTES);
    for (long long round = 0; options.polls < 0 || round < options.polls; ++round) {
      bool backlog = false;
      for (std::size_t i = 0; i < devices.size() && !stop; ++i) {
        std::memset(page.data(), 0xFF, page.size());
        reading = static_cast<int>(i);
        const std::int32_t records = PavrinoReadData(devices[i], page.data(), report.data());
        reading = -1;
        std::lock_guard<std::mutex> lock(mutex);
        if (finished) return;  // the main thread stopped without this read
        if (records < 0) {
          std::fprintf(stderr, "device lost: %s\n", options.paths[i].c_str());
          status = 1;
          Finish(true);
          return;
        }
        if (records > 0) lastRecordsMs[i] = WallMs();
        if (records == kRecordsPerPage) backlog = true;
        HandlePage(i, records, page.data(), report.data());
        PublishLevels();
      }
      if (stop) break;
      const bool last = options.polls >= 0 && round + 1 >= options.polls;
      if (!backlog && !last && options.intervalMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(options.intervalMs));
    }
    std::lock_guard<std::mutex> lock(mutex);
    Finish(true);
  }
};

// A read from a device file served by a process that has stopped (a FUSE
// daemon under SIGSTOP) waits in the kernel where no signal ends it, and a
// process exits only once all its threads have. So the monitor runs in a
// child process, and this parent forwards the stop signals to it and leaves
// as soon as the child has said its exit status through `statusPipe`, whether
// or not the child's last thread is gone. Returns in the child only.
void Supervise(const sigset_t& stopSignals, int* statusFd) {
  int fds[2];
  if (::pipe(fds) != 0) return;  // no supervisor: the monitor runs on its own
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (child == 0) {
    ::close(fds[0]);
    *statusFd = fds[1];
    return;
  }
  ::close(fds[1]);
  unsigned char status = 0;
  bool said = false;
  for (;;) {
    const timespec tick{0, 50 * 1000 * 1000};
    const int sig = sigtimedwait(&stopSignals, nullptr, &tick);
    if (sig > 0) ::kill(child, sig);
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      said = ::read(fds[0], &status, 1) == 1;
      break;
    }
  }
  int wstatus = 0;
  if (said) {
    // The child has finished its work; give its last thread a moment.
    for (int i = 0; i < 10; ++i) {
      if (::waitpid(child, &wstatus, WNOHANG) == child) break;
      ::usleep(20 * 1000);
    }
    std::_Exit(status);
  }
  if (::waitpid(child, &wstatus, 0) != child) std::_Exit(1);
  if (WIFEXITED(wstatus)) std::_Exit(WEXITSTATUS(wstatus));
  std::fprintf(stderr, "pavrino-monitor: stopped by signal %d\n", WTERMSIG(wstatus));
  std::_Exit(1);
}

void SayStatus(int statusFd, int status) {
  if (statusFd < 0) return;
  const unsigned char byte = static_cast<unsigned char>(status);
  if (::write(statusFd, &byte, 1) != 1) return;
}

}  // namespace

int main(int argc, char** argv) {
  Monitor m;
  m.options = Parse(argc, argv);
  const Options& options = m.options;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // The stop signals are taken by sigtimedwait alone, in the supervisor and
  // in the monitor's main thread: every thread and process started from here
  // on inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  int statusFd = -1;
  Supervise(stopSignals, &statusFd);
  ::signal(SIGPIPE, SIG_IGN);  // a page closed mid-stream

  if (!options.recordDir.empty()) {
    std::string why;
    if (!CheckRecordFolder(options.recordDir, &why)) {
      std::fprintf(stderr, "pavrino-monitor: cannot record in %s: %s\n", options.recordDir.c_str(), why.c_str());
      return 1;
    }
  }

  const std::int64_t gap = static_cast<std::int64_t>(std::llround(options.callGap * kLineRate));
  for (const std::string& path : options.paths) {
    const std::int32_t d = OpenDevice(path);
    if (d < 0) {
      std::fprintf(stderr, "pavrino-monitor: cannot open device %s: %s\n", path.c_str(), WhyNotOpened(path).c_str());
      for (std::int32_t open : m.devices) PavrinoClose(open);
      return 1;
    }
    m.devices.push_back(d);
    for (int c = 0; c < 8; ++c) {
      m.lines.push_back(std::make_unique<Line>(gap));
      Line& l = *m.lines.back();
      l.place.device = d;
      l.place.path = path;
      l.place.channel = c;
      std::memset(l.levels, 128, sizeof l.levels);
    }
  }
  m.lastRecordsMs.reset(new std::atomic<long long>[m.devices.size()]);
  for (std::size_t i = 0; i < m.devices.size(); ++i) m.lastRecordsMs[i] = 0;

  if (options.serve) {
    m.panel = std::make_unique<Panel>();
    std::string why;
    if (!m.panel->Start(options.serveHost, options.servePort, options.recordDir, &why)) {
      std::fprintf(stderr, "pavrino-monitor: cannot serve the panel on %s:%d: %s\n", options.serveHost.c_str(),
                   options.servePort, why.c_str());
      for (std::int32_t open : m.devices) PavrinoClose(open);
      return 1;
    }
    std::string setup = "{\"devices\":[";
    for (std::size_t i = 0; i < m.devices.size(); ++i)
      setup += std::string(i ? "," : "") + "{\"device\":" + std::to_string(m.devices[i]) +
               ",\"path\":" + JsonText(options.paths[i]) + "}";
    setup += "],\"recording\":" + std::string(options.recordDir.empty() ? "false" : "true") +
             ",\"call_gap\":" + Fmt("%.3f", options.callGap) + "}";
    m.panel->SetSetup(setup);
    for (std::size_t index = 0; index < m.lines.size(); ++index) m.PublishLine(index);
    const std::string shown = options.serveHost.find(':') != std::string::npos ? "[" + options.serveHost + "]"
                                                                               : options.serveHost;
    if (!IsLoopback(options.serveHost))
      std::fprintf(stderr, "pavrino-monitor: warning: the panel has no login; anyone who reaches %s:%d sees the "
                   "lines, the callers and the recordings\n", shown.c_str(), m.panel->port());
    std::fprintf(stderr, "panel: http://%s:%d/\n", shown.c_str(), m.panel->port());
  }

  std::thread poll([&m] {
    m.Poll();
    std::lock_guard<std::mutex> lock(m.doneMutex);
    m.pollDone = true;
    m.doneSignal.notify_all();
  });

  std::vector<bool> warned(m.devices.size(), false);
  while (!m.pollDone) {
    const timespec tick{0, 100 * 1000 * 1000};
    if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) break;
    if (options.duration >= 0 && m.Wall() >= options.duration) break;
    const long long now = m.WallMs();
    for (std::size_t i = 0; i < m.devices.size(); ++i) {
      const long long last = m.lastRecordsMs[i];
      if (now - last < kStallSeconds * 1000LL) {
        warned[i] = false;
      } else if (!warned[i]) {
        warned[i] = true;
        std::fprintf(stderr, "pavrino-monitor: no records from %s for %d s\n", options.paths[i].c_str(), kStallSeconds);
      }
    }
  }
  m.stop = true;
  {
    std::unique_lock<std::mutex> lock(m.doneMutex);
    m.doneSignal.wait_for(lock, std::chrono::milliseconds(kStopGraceMs), [&m] { return m.pollDone.load(); });
  }
  if (!m.pollDone) {
    // A read that does not return: end the calls without it and leave the
    // process; the thread is still inside the library, so nothing is closed.
    int status;
    {
      std::lock_guard<std::mutex> lock(m.mutex);
      const int reading = m.reading;
      std::fprintf(stderr, "pavrino-monitor: %s does not answer; stopping without it\n",
                   reading >= 0 ? options.paths[static_cast<std::size_t>(reading)].c_str() : "a device");
      m.Finish(false);
      status = m.status;
    }
    if (m.panel) m.panel->Stop();
    std::fflush(stdout);
    std::fflush(stderr);
    SayStatus(statusFd, status);
    std::_Exit(status);
  }
  poll.join();
  if (m.panel) m.panel->Stop();
  std::fflush(stdout);
  SayStatus(statusFd, m.status);
  return m.status;
}

// pavrino-monitor: opens devices, polls them and prints every event.
//
//   pavrino-monitor [--polls N] [--interval MS] [--raw | --json] DEVICE...
//
// Output formats are described in the README's Monitor section.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <ctime>
#include <vector>

#include "EventFormat.h"
#include "ReportText.h"
#include "pavrino/PavrinoDevice.h"

namespace {

using namespace pavrino::monitor;
using pavrino::tools::Event;
using pavrino::tools::ParseReport;

volatile sig_atomic_t stopRequested = 0;
void OnStopSignal(int) { stopRequested = 1; }

enum class Format { Human, Raw, Json };

struct Options {
  std::vector<std::string> paths;
  long long polls = -1;  // rounds; -1 = until stopped
  long long intervalMs = 2;
  Format format = Format::Human;
};

[[noreturn]] void Usage(const char* problem) {
  std::fprintf(stderr, "pavrino-monitor: %s\n", problem);
  std::fprintf(stderr, "usage: pavrino-monitor [--polls N] [--interval MS] [--raw | --json] DEVICE...\n");
  std::exit(2);
}

long long Count(const char* option, const char* text) {
  char* end = nullptr;
  errno = 0;
  const long long v = text ? std::strtoll(text, &end, 10) : -1;
  if (!text || *text == '\0' || *end != '\0' || errno != 0 || v < 0)
    Usage((std::string(option) + " needs a whole number of 0 or more, not \"" + (text ? text : "") + "\"").c_str());
  return v;
}

Options Parse(int argc, char** argv) {
  Options o;
  bool formatGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--polls") {
      o.polls = Count("--polls", i + 1 < argc ? argv[++i] : nullptr);
    } else if (a == "--interval") {
      o.intervalMs = Count("--interval", i + 1 < argc ? argv[++i] : nullptr);
    } else if (a == "--raw" || a == "--json") {
      if (formatGiven) Usage("--raw and --json exclude each other");
      formatGiven = true;
      o.format = a == "--raw" ? Format::Raw : Format::Json;
    } else if (a == "-h" || a == "--help") {
      std::printf("usage: pavrino-monitor [--polls N] [--interval MS] [--raw | --json] DEVICE...\n");
      std::exit(0);
    } else if (a.size() > 1 && a[0] == '-') {
      Usage(("unknown option " + a).c_str());
    } else {
      o.paths.push_back(a);
    }
  }
  if (o.paths.empty()) Usage("no device given");
  if (o.paths.size() > PAVRINO_MAX_DEVICES) Usage("at most 8 devices can be open at once");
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

// Ends early when a stop signal arrives.
void Sleep(long long ms) {
  struct timespec t;
  t.tv_sec = static_cast<time_t>(ms / 1000);
  t.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  ::nanosleep(&t, nullptr);
}

std::string WhyNotOpened(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return "the library could not open it";
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  const auto start = std::chrono::steady_clock::now();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  std::vector<std::int32_t> devices;
  auto closeAll = [&] {
    for (std::int32_t d : devices) PavrinoClose(d);
    devices.clear();
  };
  for (const std::string& path : options.paths) {
    const std::int32_t d = OpenDevice(path);
    if (d < 0) {
      std::fprintf(stderr, "pavrino-monitor: cannot open device %s: %s\n", path.c_str(), WhyNotOpened(path).c_str());
      closeAll();
      return 1;
    }
    devices.push_back(d);
  }

  std::vector<std::uint8_t> page(PAVRINO_DATA_PAGE_BYTES);
  std::vector<char> report(PAVRINO_REPORT_BYTES);
  for (long long round = 0; options.polls < 0 || round < options.polls; ++round) {
    if (stopRequested) break;
    bool backlog = false;
    for (std::size_t i = 0; i < devices.size() && !stopRequested; ++i) {
      const std::int32_t records = PavrinoReadData(devices[i], page.data(), report.data());
      if (records < 0) {
        std::fprintf(stderr, "device lost: %s\n", options.paths[i].c_str());
        closeAll();
        return 1;
      }
      if (records == 256) backlog = true;
      const std::string text(report.data());
      if (text.empty()) continue;
      const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (options.format == Format::Raw) {
        if (devices.size() > 1) std::printf("dev%d ", static_cast<int>(devices[i]));
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        continue;
      }
      for (const Event& e : ParseReport(text)) {
        const std::string line = options.format == Format::Json ? FormatJson(t, devices[i], options.paths[i], e)
                                                                : FormatHuman(t, devices[i], e);
        std::printf("%s\n", line.c_str());
      }
    }
    const bool last = options.polls >= 0 && round + 1 >= options.polls;
    if (!backlog && !last && options.intervalMs > 0 && !stopRequested)
      Sleep(options.intervalMs);
  }
  closeAll();
  return 0;
}

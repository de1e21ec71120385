// pavrino-emu: emulates up to 64 devices as read-only files dev0, dev1, ...
// of a FUSE file system, playing one scenario on every device.
//
//   pavrino-emu MOUNTPOINT --scenario FILE [--devices N] [--realtime] [--repeat N]
//   pavrino-emu --check FILE      parse and render only; prints the length
//                                 and what rendering took
#define FUSE_USE_VERSION 35
#include <fuse3/fuse.h>

#include <chrono>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "EmulatedDevice.h"
#include "Scenario.h"
#include "pavrino/PavrinoDevice.h"

namespace {
using namespace pavrino::emulator;

constexpr int kMaxDevices = 64;

struct Emulator {
  std::vector<pavrino::testsupport::Samples> lines;
  std::vector<EventSpan> spans;
  std::vector<DeviceFault> faults;
  std::vector<std::unique_ptr<EmulatedDevice>> devices;
  std::map<std::uint64_t, std::pair<int, OpenFile>> open;  // file handle -> device, its state
  std::uint64_t nextHandle = 1;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};
Emulator* emu = nullptr;

// "/devN" -> N, or -1.
int DeviceOf(const char* path) {
  if (std::strncmp(path, "/dev", 4) != 0 || path[4] == '\0') return -1;
  int n = 0;
  for (const char* p = path + 4; *p; ++p) {
    if (*p < '0' || *p > '9' || n > kMaxDevices) return -1;
    n = n * 10 + (*p - '0');
  }
  if (path[4] == '0' && path[5] != '\0') return -1;  // no leading zeros
  // A device that has disappeared is no longer in the folder.
  return n < static_cast<int>(emu->devices.size()) && !emu->devices[static_cast<std::size_t>(n)]->gone() ? n : -1;
}

int EmuGetattr(const char* path, struct stat* st, struct fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
    return 0;
  }
  if (DeviceOf(path) < 0) return -ENOENT;
  st->st_mode = S_IFREG | 0444;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(kDeviceBytes);
  st->st_blksize = static_cast<blksize_t>(kSectorBytes);
  return 0;
}

int EmuReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
               enum fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (std::size_t i = 0; i < emu->devices.size(); ++i)
    if (!emu->devices[i]->gone()) fill(buf, ("dev" + std::to_string(i)).c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int EmuOpen(const char* path, struct fuse_file_info* fi) {
  const int device = DeviceOf(path);
  if (device < 0) return -ENOENT;
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  // Every read must reach the device: no page cache, no read-ahead.
  fi->direct_io = 1;
  fi->keep_cache = 0;
  fi->fh = emu->nextHandle++;
  emu->open[fi->fh] = {device, OpenFile{}};
  return 0;
}

int EmuRead(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  auto it = emu->open.find(fi->fh);
  if (it == emu->open.end() || offset < 0) return -EBADF;
  const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - emu->start).count();
  ReadFault fault;
  const std::size_t got = emu->devices[static_cast<std::size_t>(it->second.first)]->Read(
      &it->second.second, static_cast<std::uint64_t>(offset), size, reinterpret_cast<std::uint8_t*>(buf), now, &fault);
  // The loop is single-threaded: a stall holds every device, as a hung bus would.
  if (fault.stallSeconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(fault.stallSeconds));
  return fault.error != 0 ? -fault.error : static_cast<int>(got);
}

int EmuRelease(const char*, struct fuse_file_info* fi) {
  emu->open.erase(fi->fh);
  return 0;
}

int EmuWrite(const char*, const char*, size_t, off_t, struct fuse_file_info*) { return -EROFS; }
int EmuTruncate(const char*, off_t, struct fuse_file_info*) { return -EROFS; }

void* EmuInit(struct fuse_conn_info*, struct fuse_config* cfg) {
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->attr_timeout = 3600;
  cfg->entry_timeout = 0;  // every path lookup asks: a device that disappears leaves at once
  return nullptr;
}

constexpr char kSynopsis[] =
    "pavrino-emu MOUNTPOINT --scenario FILE [--devices N] [--realtime] [--repeat N]\n"
    "   or: pavrino-emu --check FILE\n";

void Help() {
  std::printf(
      "Usage: %s"
      "Emulates devices as read-only files dev0 .. devN-1 of a FUSE file system,\n"
      "each playing the scenario FILE (see the README, \"Scenario files\").\n"
      "\n"
      "  --scenario FILE  the scenario every device plays\n"
      "  --devices N      1 to 64 device files (default 1)\n"
      "  --realtime       deliver audio at 16000 samples/s from the first DataPage read,\n"
      "                   instead of a full page per read\n"
      "  --repeat N       play the scenario N times in a row (default 1), then silence\n"
      "  --check FILE     parse and render the scenario, print its length and the\n"
      "                   time and memory rendering took, and exit\n"
      "  -h, --help       this text\n"
      "  --version        the version\n"
      "\n"
      "Runs in the foreground until SIGTERM, SIGINT or SIGHUP, then unmounts.\n"
      "A scenario whose rendering passes the budget (%.3g samples: events x their\n"
      "channels x their length, plus the mix; %.0f MiB) is refused with the reason.\n"
      "\n"
      "Exit status: 0 checked, or stopped by a signal; 1 the scenario has an error\n"
      "(FILE:LINE: what) or passes the budget, or the file system cannot be\n"
      "mounted or fails; 2 bad options.\n",
      kSynopsis, kRenderBudgetSamples, kRenderBudgetBytes / (1024 * 1024));
}

void Usage() { std::fprintf(stderr, "usage: %sTry 'pavrino-emu --help'.\n", kSynopsis); }

// Peak resident memory of the process so far, in MiB.
double PeakMemoryMiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

bool ParseCount(const char* text, int* value) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 1 || v > kMaxDevices) return false;
  *value = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mountpoint, scenarioPath, checkPath;
  int devices = 1;
  bool realtime = false;
  std::uint64_t repeats = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--scenario" || a == "--check" || a == "--devices" || a == "--repeat") && i + 1 >= argc) {
      std::fprintf(stderr, "pavrino-emu: %s needs a value\n", a.c_str());
      return 2;
    }
    if (a == "--scenario") {
      scenarioPath = argv[++i];
    } else if (a == "--check") {
      checkPath = argv[++i];
    } else if (a == "--devices") {
      if (!ParseCount(argv[++i], &devices)) {
        std::fprintf(stderr, "pavrino-emu: --devices must be 1 to %d, not '%s'\n", kMaxDevices, argv[i]);
        return 2;
      }
    } else if (a == "--repeat") {
      char* end = nullptr;
      errno = 0;
      const unsigned long long v = std::strtoull(argv[++i], &end, 10);
      if (errno != 0 || end == argv[i] || *end != '\0' || v < 1 || v > 1000000) {
        std::fprintf(stderr, "pavrino-emu: --repeat must be 1 to 1000000, not '%s'\n", argv[i]);
        return 2;
      }
      repeats = v;
    } else if (a == "--realtime") {
      realtime = true;
    } else if (a == "-h" || a == "--help") {
      Help();
      return 0;
    } else if (a == "--version") {
      std::printf("pavrino-emu %s\n", PAVRINO_VERSION_TEXT);
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "pavrino-emu: unknown option '%s'\n", a.c_str());
      Usage();
      return 2;
    } else if (mountpoint.empty()) {
      mountpoint = a;
    } else {
      std::fprintf(stderr, "pavrino-emu: unexpected argument '%s'\n", a.c_str());
      Usage();
      return 2;
    }
  }

  Scenario scenario;
  std::string error;
  if (!checkPath.empty()) {
    const auto begin = std::chrono::steady_clock::now();
    if (!LoadScenario(checkPath, &scenario, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    const std::vector<pavrino::testsupport::Samples> lines = RenderScenario(scenario);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const std::size_t samples = lines[0].size();
    const std::size_t records = samples / 62 * kLineChannels;
    std::printf("%s: %zu events, %.3f s, %zu pages; rendered in %.3f s using %.0f MiB\n", checkPath.c_str(),
                scenario.events.size(), static_cast<double>(samples) / 16000.0, (records + 255) / 256, seconds,
                PeakMemoryMiB());
    return 0;
  }
  if (mountpoint.empty() || scenarioPath.empty()) {
    Usage();
    return 2;
  }
  if (!LoadScenario(scenarioPath, &scenario, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  struct stat st {};
  if (stat(mountpoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "pavrino-emu: mount point '%s' is not a directory\n", mountpoint.c_str());
    return 1;
  }

  Emulator state;
  emu = &state;
  state.lines = RenderScenario(scenario);
  state.spans = ScenarioSpans(scenario);
  state.faults = ScenarioFaults(scenario);
  for (int d = 0; d < devices; ++d)
    state.devices.push_back(std::make_unique<EmulatedDevice>(d, &state.lines, &state.spans, realtime, &state.faults));
  for (auto& device : state.devices) device->SetRepeats(repeats);

  struct fuse_operations ops {};
  ops.init = EmuInit;
  ops.getattr = EmuGetattr;
  ops.readdir = EmuReaddir;
  ops.open = EmuOpen;
  ops.read = EmuRead;
  ops.release = EmuRelease;
  ops.write = EmuWrite;
  ops.truncate = EmuTruncate;

  char arg0[] = "pavrino-emu";
  char opt[] = "-o";
  char mountOptions[] = "ro,fsname=pavrino-emu,subtype=pavrino-emu";
  char* fuseArgv[] = {arg0, opt, mountOptions, nullptr};
  struct fuse_args args = FUSE_ARGS_INIT(3, fuseArgv);
  struct fuse* fs = fuse_new(&args, &ops, sizeof ops, nullptr);
  fuse_opt_free_args(&args);
  if (fs == nullptr) {
    std::fprintf(stderr, "pavrino-emu: cannot set up the file system\n");
    return 1;
  }
  if (fuse_mount(fs, mountpoint.c_str()) != 0) {
    std::fprintf(stderr, "pavrino-emu: cannot mount on '%s' (is /dev/fuse usable?)\n", mountpoint.c_str());
    fuse_destroy(fs);
    return 1;
  }
  struct fuse_session* session = fuse_get_session(fs);
  if (fuse_set_signal_handlers(session) != 0) {
    fuse_unmount(fs);
    fuse_destroy(fs);
    return 1;
  }
  std::fprintf(stderr, "pavrino-emu: %d device%s on %s, scenario %s (%.3f s%s)\n", devices, devices == 1 ? "" : "s",
               mountpoint.c_str(), scenarioPath.c_str(), static_cast<double>(state.lines[0].size()) / 16000.0,
               realtime ? ", realtime" : "");
  const int rc = fuse_loop(fs);  // single-threaded: one request at a time
  fuse_remove_signal_handlers(session);
  fuse_unmount(fs);
  fuse_destroy(fs);
  // The loop reports the signal that ended it; a stop by signal is a clean stop.
  const bool signalled = rc == SIGINT || rc == SIGTERM || rc == SIGHUP || rc == -SIGINT || rc == -SIGTERM || rc == -SIGHUP;
  if (rc != 0 && !signalled) std::fprintf(stderr, "pavrino-emu: the file system loop failed (%d)\n", rc);
  return rc == 0 || signalled ? 0 : 1;
}

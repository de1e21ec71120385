// The library end to end through pavrino-emu: each case mounts the emulator
// on a fresh temporary folder, drives the real device layer (PavrinoInit,
// PavrinoReadData, ...) on its device files and always unmounts. Skipped
// where FUSE cannot mount.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "EmulatorMount.h"
#include "pavrino/PavrinoDevice.h"

namespace {

using namespace pavrino::testmount;

struct Entry {
  int channel;
  int code;
  std::string value;
};

// Splits an EventReport into its entries ".<channel><code><value>".
std::vector<Entry> Entries(const std::string& report) {
  std::vector<Entry> out;
  std::size_t i = 0;
  while (i + 2 < report.size() && report[i] == '.') {
    Entry e{report[i + 1] - '0', report[i + 2] - '0', ""};
    std::size_t j = i + 3;
    if (e.code == 2 && j < report.size()) e.value += report[j++];  // the digit itself
    while (j < report.size() && report[j] != '.') e.value += report[j++];
    out.push_back(e);
    i = j;
  }
  return out;
}

// Opens `path`, polls `polls` pages and returns every entry in order;
// `results`, when given, receives each poll's result.
std::vector<Entry> PollEntries(const std::string& path, int polls, std::vector<int32_t>* results = nullptr) {
  std::vector<Entry> all;
  const int32_t device = PavrinoInit(path.c_str());
  EXPECT_GE(device, 0) << path;
  if (device < 0) return all;
  static uint8_t page[PAVRINO_DATA_PAGE_BYTES];
  static char report[PAVRINO_REPORT_BYTES];
  for (int p = 0; p < polls; ++p) {
    const int32_t result = PavrinoReadData(device, page, report);
    if (results != nullptr)
      results->push_back(result);
    else
      EXPECT_EQ(result, 256) << "poll " << p;
    for (const Entry& e : Entries(report)) all.push_back(e);
  }
  PavrinoClose(device);
  return all;
}

// Pages that cover `seconds` of line: 32 blocks of 62 samples per page.
int PagesFor(double seconds) { return static_cast<int>(seconds * 16000 / (32 * 62)) + 1; }

}  // namespace

TEST(EmulatorEndToEnd, DtmfDigitsArriveOnTheirChannel) {
  Emulator emu("3 0.2 dtmf 5551234 70ms/70ms amp=40\n* 0 silence 1.5s\n");
  MOUNT_OR_SKIP(emu);
  std::string digits;
  for (const Entry& e : PollEntries(emu.Device(0), PagesFor(1.5))) {
    ASSERT_EQ(e.channel, 3);
    ASSERT_EQ(e.code, 2);
    digits += e.value[0];
    EXPECT_GE(std::atoi(e.value.c_str() + 1), 3) << "hold count of " << e.value;
  }
  EXPECT_EQ(digits, "5551234");
}

TEST(EmulatorEndToEnd, SteadyToneGivesOnePowerPerWindow) {
  // 2.976 s of 450 Hz at amplitude 20 is exactly 32 windows of 1488 samples;
  // each full window's power is about (1487 * 20 / 2)^2 / 1550 = 142,656.
  Emulator emu("5 0 tone 450Hz 20 2.976s\n* 0 silence 3.5s\n");
  MOUNT_OR_SKIP(emu);
  const auto entries = PollEntries(emu.Device(0), PagesFor(3.5));
  ASSERT_EQ(entries.size(), 32u);
  for (const Entry& e : entries) {
    EXPECT_EQ(e.channel, 5);
    EXPECT_EQ(e.code, 4);
    EXPECT_NEAR(std::atof(e.value.c_str()), 142656, 142656 * 0.02) << e.value;
  }
}

TEST(EmulatorEndToEnd, RingBurstsCountUpFrom17) {
  // Two 1 s bursts of 25 Hz: about 2 transitions per cycle, 50 per burst; each
  // run is reported from its 17th transition on, one count per transition.
  Emulator emu("0 0 ring 25Hz 1.0s on 2.0s off x2\n");
  MOUNT_OR_SKIP(emu);
  std::vector<std::vector<int>> runs;
  for (const Entry& e : PollEntries(emu.Device(0), PagesFor(6.0))) {
    ASSERT_EQ(e.channel, 0);
    ASSERT_EQ(e.code, 3);
    const int count = std::atoi(e.value.c_str());
    if (count == 17) runs.emplace_back();
    ASSERT_FALSE(runs.empty()) << "first count " << count;
    if (!runs.back().empty()) {
      EXPECT_EQ(count, runs.back().back() + 1);
    }
    runs.back().push_back(count);
  }
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& run : runs) EXPECT_NEAR(run.back(), 50, 2);
}

TEST(EmulatorEndToEnd, CallerIdMessagesAreDecodedOnTheirChannels) {
  // Multiple-data parameters 1, 2 and 7 give the T, R and N fields; the
  // single-data message its T field (8 date bytes) and R field. The line
  // noise ends each message as it does on a real line.
  Emulator emu(
      "* 0 noise 48dB\n"
      "2 0.2 callerid mdmf date=12251030 number=5550100 name=\"CITY LIBRARY\"\n"
      "6 0.5 callerid sdmf date=03151230 number=5550100\n"
      "* 0 silence 2s\n");
  MOUNT_OR_SKIP(emu);
  const auto entries = PollEntries(emu.Device(0), PagesFor(2.0));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].channel, 2);
  EXPECT_EQ(entries[0].code, 1);
  EXPECT_EQ(entries[0].value, "|T12251030|R5550100|NCITY LIBRARY");
  EXPECT_EQ(entries[1].channel, 6);
  EXPECT_EQ(entries[1].code, 1);
  EXPECT_EQ(entries[1].value, "|T03151230|R5550100");
}

TEST(EmulatorEndToEnd, VolumeCommandsReachTheDeviceInOrder) {
  Emulator emu("5 0 tone 450Hz 20 10s\n");
  MOUNT_OR_SKIP(emu);
  const int32_t device = PavrinoInit(emu.Device(0).c_str());
  ASSERT_EQ(device, 0);
  // Channel 6 at volume 5 is sector 126, the StatusPage's sector.
  const uint8_t first[8] = {1, 2, 3, 4, 5, 6, 5, 8};
  const uint8_t second[8] = {128, 128, 128, 128, 128, 0, 128, 255};
  EXPECT_NE(PavrinoSetVolumes(device, first), 0);
  EXPECT_NE(PavrinoSetVolumes(device, second), 0);
  uint8_t status[PAVRINO_STATUS_PAGE_BYTES];
  ASSERT_NE(PavrinoReadStatus(device, status), 0);
  ASSERT_NE(PavrinoReadStatus(device, status), 0);  // status reads change no volume
  EXPECT_EQ(std::memcmp(status, "PVRN-EMU", 8), 0);
  EXPECT_EQ(std::memcmp(status + 16, second, 8), 0);
  EXPECT_EQ(status[48], 16);  // commands received
  for (int k = 0; k < 16; ++k) {
    EXPECT_EQ(status[128 + 2 * k], k % 8) << k;
    EXPECT_EQ(status[128 + 2 * k + 1], k < 8 ? first[k] : second[k - 8]) << k;
  }
  // Volume 0 on channel 5 silences the tone; unity brings it back.
  static uint8_t page[PAVRINO_DATA_PAGE_BYTES];
  static char report[PAVRINO_REPORT_BYTES];
  for (int p = 0; p < 10; ++p) {
    ASSERT_EQ(PavrinoReadData(device, page, report), 256);
    EXPECT_STREQ(report, "");
  }
  const uint8_t unity[8] = {128, 128, 128, 128, 128, 128, 128, 128};
  EXPECT_NE(PavrinoSetVolumes(device, unity), 0);
  std::string reports;
  for (int p = 0; p < 10; ++p) {
    ASSERT_EQ(PavrinoReadData(device, page, report), 256);
    reports += report;
  }
  EXPECT_NE(reports.find(".54"), std::string::npos) << reports;
  PavrinoClose(device);
}

TEST(EmulatorEndToEnd, EightDevicesOpenAndANinthIsRefused) {
  Emulator emu("* 0 silence 1s\n", {"--devices", "9"});
  MOUNT_OR_SKIP(emu);
  for (int d = 0; d < 8; ++d) EXPECT_EQ(PavrinoInit(emu.Device(d).c_str()), d);
  EXPECT_EQ(PavrinoInit(emu.Device(8).c_str()), -1);
  static uint8_t page[PAVRINO_DATA_PAGE_BYTES];
  static char report[PAVRINO_REPORT_BYTES];
  for (int d = 0; d < 8; ++d) EXPECT_EQ(PavrinoReadData(d, page, report), 256) << d;
  for (int d = 0; d < 8; ++d) EXPECT_NE(PavrinoClose(d), 0) << d;
}

TEST(EmulatorEndToEnd, DeviceFilesAreReadOnlyAndEndAfterTheLastCommand) {
  Emulator emu("* 0 silence 1s\n", {"--devices", "2"});
  MOUNT_OR_SKIP(emu);
  struct stat st {};
  ASSERT_EQ(stat(emu.Device(1).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1089536);
  EXPECT_NE(stat(emu.Device(2).c_str(), &st), 0);
  for (int flags : {O_WRONLY, O_RDWR}) {
    errno = 0;
    EXPECT_EQ(open(emu.Device(0).c_str(), flags), -1);
    EXPECT_EQ(errno, EROFS);
  }
  const int fd = open(emu.Device(0).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char sector[512];
  EXPECT_EQ(pread(fd, sector, 512, 1089024), 512);  // volume 255 on channel 7
  EXPECT_EQ(pread(fd, sector, 512, 1089536), 0);
  close(fd);
}

TEST(EmulatorEndToEnd, KilledEmulatorMakesThePollFail) {
  Emulator emu("* 0 tone 450Hz 20 10s\n");
  MOUNT_OR_SKIP(emu);
  const int32_t device = PavrinoInit(emu.Device(0).c_str());
  ASSERT_EQ(device, 0);
  static uint8_t page[PAVRINO_DATA_PAGE_BYTES];
  static char report[PAVRINO_REPORT_BYTES];
  ASSERT_EQ(PavrinoReadData(device, page, report), 256);
  emu.Stop(SIGKILL);
  EXPECT_EQ(PavrinoReadData(device, page, report), -1);
  EXPECT_STREQ(report, "");
  uint8_t status[PAVRINO_STATUS_PAGE_BYTES];
  EXPECT_EQ(PavrinoReadStatus(device, status), 0);
  PavrinoClose(device);
}

TEST(EmulatorEndToEnd, MonitorSaysDeviceLostWhenTheEmulatorDies) {
#ifndef PAVRINO_MONITOR
  GTEST_SKIP() << "pavrino-monitor is not built";
#else
  Emulator emu("* 0 tone 450Hz 20 30s\n");
  MOUNT_OR_SKIP(emu);
  const std::string log = emu.dir() + "/monitor.log";
  const pid_t monitor = Spawn({PAVRINO_MONITOR, "--no-db", emu.Device(0)}, log);
  // Polling is under way once the tone shows.
  for (int waited = 0; ReadFile(log).find("TONE") == std::string::npos; waited += 10) {
    ASSERT_LT(waited, 10000) << ReadFile(log);
    SleepMs(10);
  }
  emu.Stop(SIGKILL);
  const int status = WaitFor(monitor, 10000);
  if (status < 0) kill(monitor, SIGKILL);
  ASSERT_GE(status, 0) << "the monitor kept running";
  ASSERT_TRUE(WIFEXITED(status)) << "the monitor did not exit normally: " << status;
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_NE(ReadFile(log).find("device lost: " + emu.Device(0) + "\n"), std::string::npos) << ReadFile(log);
  std::remove(log.c_str());
#endif
}

TEST(EmulatorEndToEnd, RealtimeDeliversOnlyWhatCameDue) {
  // The line starts at the first DataPage read, which therefore holds nothing;
  // the digits still all arrive as line time catches up with the clock.
  Emulator emu("1 0 dtmf 42 70ms/70ms amp=40\n* 0 silence 0.5s\n", {"--realtime"});
  MOUNT_OR_SKIP(emu);
  const int32_t device = PavrinoInit(emu.Device(0).c_str());
  ASSERT_EQ(device, 0);
  static uint8_t page[PAVRINO_DATA_PAGE_BYTES];
  static char report[PAVRINO_REPORT_BYTES];
  EXPECT_EQ(PavrinoReadData(device, page, report), 0);
  int records = 0;
  std::string reports;
  while (records < 8 * 140) {  // 140 blocks: 0.54 s of line
    const int32_t n = PavrinoReadData(device, page, report);
    ASSERT_GE(n, 0);
    ASSERT_LE(n, 256);
    for (int r = 0; r < 256; ++r) ASSERT_EQ(page[64 * r] < 8, r < n) << "valid records come first";
    records += n;
    reports += report;
    SleepMs(20);
  }
  EXPECT_NE(reports.find(".124"), std::string::npos) << reports;
  EXPECT_NE(reports.find(".122"), std::string::npos) << reports;
  PavrinoClose(device);
}

TEST(EmulatorEndToEnd, ScenarioErrorIsRejectedWithItsLine) {
  char tmpl[] = "/tmp/pavrino-e2e-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string scenario = dir + "/bad.scn", log = dir + "/log", mount = dir;
  std::ofstream(scenario) << "# a comment\n0 0 ring 25Hz 1s on 2s off\n3 1.0 dtmf 12X4\n";
  const pid_t pid = Spawn({PAVRINO_EMU, mount, "--scenario", scenario}, log);
  const int status = WaitFor(pid, 10000);
  ASSERT_GE(status, 0) << "pavrino-emu kept running on a bad scenario";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
  EXPECT_EQ(ReadFile(log), scenario + ":3: dtmf: 'X' is not a DTMF digit (0-9, *, #, A-D)\n");
  struct stat st {};
  EXPECT_NE(stat((mount + "/dev0").c_str(), &st), 0);  // nothing was mounted
  std::remove(scenario.c_str());
  std::remove(log.c_str());
  rmdir(dir.c_str());
}

namespace {

// Each poll's result and the DTMF digits, each after its channel, in order.
struct Polled {
  std::vector<int32_t> results;
  std::string digits;
};
Polled PollDigits(const std::string& path, int polls) {
  Polled out;
  for (const Entry& e : PollEntries(path, polls, &out.results))
    if (e.code == 2) out.digits += std::to_string(e.channel) + e.value[0];
  return out;
}

}  // namespace

// The device's faults as the library meets them, in the middle of dialling:
// a short DataPage read gives its whole records and the rest follow in the
// next poll; a read error fails that one poll and loses nothing; a stall
// delays a poll and loses nothing.
TEST(EmulatorEndToEnd, FaultsInTheMiddleOfDialling) {
  const struct {
    const char* fault;
    int32_t faultPoll;  // the result of the poll it hits (poll 3: line time 0.372 s, in the digits)
  } cases[] = {
      {"* 0.3 fault short 8200", 128},  // 128 whole records and 8 bytes of the next
      {"* 0.3 fault eio", -1},
      {"* 0.3 fault stall 300ms", 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Emulator emu(std::string("3 0.2 dtmf 5551234 70ms/70ms amp=40\n* 0 silence 1.5s\n") + c.fault + "\n");
    MOUNT_OR_SKIP(emu);
    const Polled polled = PollDigits(emu.Device(0), PagesFor(1.5) + 1);
    ASSERT_GT(polled.results.size(), 3u);
    for (std::size_t p = 0; p < polled.results.size(); ++p)
      EXPECT_EQ(polled.results[p], p == 3 ? c.faultPoll : 256) << "poll " << p;
    EXPECT_EQ(polled.digits, "35353531323334");
  }
}

TEST(EmulatorEndToEnd, ADeviceThatDisappearsFailsEveryPollAndLeavesTheFolder) {
  Emulator emu("* 0 tone 450Hz 20 2s\n* 0.3 fault gone\n", {"--devices", "2"});
  MOUNT_OR_SKIP(emu);
  const Polled polled = PollDigits(emu.Device(0), 6);
  EXPECT_EQ(polled.results, (std::vector<int32_t>{256, 256, 256, -1, -1, -1}));
  struct stat st {};
  EXPECT_NE(stat(emu.Device(0).c_str(), &st), 0) << "dev0 is gone";
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(stat(emu.Device(1).c_str(), &st), 0) << "dev1 has not reached 0.3 s";
}

TEST(EmulatorEndToEnd, MonitorReadsAgainAfterAReadErrorAndSaysDeviceLostWhenItDisappears) {
#ifndef PAVRINO_MONITOR
  GTEST_SKIP() << "pavrino-monitor is not built";
#else
  struct Case {
    const char* fault;
    int status;
    const char* said;  // on standard error
  };
  // A single failed read is read again and the monitor goes on; a device
  // whose reads keep failing is lost.
  for (const Case& c : {Case{"* 0.5 fault eio", 0, "cannot read %s; reading it again\n"},
                        Case{"* 0.5 fault gone", 1, "device lost: %s\n"}}) {
    SCOPED_TRACE(c.fault);
    Emulator emu(std::string("* 0 tone 450Hz 20 2s\n") + c.fault + "\n");
    MOUNT_OR_SKIP(emu);
    const std::string log = emu.dir() + "/monitor.log";
    const pid_t monitor = Spawn({PAVRINO_MONITOR, "--no-db", "--polls", "20", emu.Device(0)}, log);
    const int status = WaitFor(monitor, 10000);
    if (status < 0) kill(monitor, SIGKILL);
    ASSERT_GE(status, 0) << "the monitor kept running";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    char said[512];
    std::snprintf(said, sizeof said, c.said, emu.Device(0).c_str());
    const std::string out = ReadFile(log);
    EXPECT_NE(out.find(said), std::string::npos) << out;
    EXPECT_NE(out.find("TONE"), std::string::npos) << "the polls before the fault were reported";
    if (c.status == 0) {
      EXPECT_NE(out.find("line   1.984s  dev0 ch 7  TONE"), std::string::npos) << "the tone to its end\n" << out;
    }
    std::remove(log.c_str());
  }
#endif
}

// --check renders the scenario and says what that took; --help and
// --version; the exit status of each outcome.
TEST(EmulatorCommand, CheckHelpVersionAndExitStatus) {
  char tmpl[] = "/tmp/pavrino-e2e-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string good = dir + "/good.scn", big = dir + "/big.scn", log = dir + "/log";
  std::ofstream(good) << "3 0.2 dtmf 5551234\n* 0 noise 48dB\n* 1 fault eio\n";
  std::ofstream bigOut(big);
  for (int i = 0; i < 13; ++i) bigOut << "* 0 noise 30dB 600s\n";
  bigOut.close();
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;  // must occur in the output
  } cases[] = {
      {{"--check", good}, 0, good + ": 3 events, 1.182 s, 10 pages; rendered in "},
      {{"--check", big}, 1, big + ": rendering takes 1.08e+09 samples"},
      {{"--help"}, 0, "Exit status: 0 checked, or stopped by a signal; 1 the scenario has an error"},
      {{"--version"}, 0, std::string("pavrino-emu ") + PAVRINO_VERSION_TEXT + "\n"},
      {{"--frobnicate"}, 2, "unknown option '--frobnicate'"},
      {{"--devices", "65", dir, "--scenario", good}, 2, "--devices must be 1 to 64"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {PAVRINO_EMU};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(argv[1]);
    const int status = WaitFor(Spawn(argv, log), 30000);
    ASSERT_TRUE(status >= 0 && WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_NE(ReadFile(log).find(c.out), std::string::npos) << ReadFile(log);
  }
  for (const std::string& f : {good, big, log}) std::remove(f.c_str());
  rmdir(dir.c_str());
}

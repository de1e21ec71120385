// pavrino-monitor end to end on pavrino-emu: the calls it records and how it
// stops when a device no longer answers. Skipped where FUSE cannot mount.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sndfile.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

#include "EmulatorMount.h"
#include "Scenario.h"

namespace {

using namespace pavrino::testmount;
namespace emu = pavrino::emulator;

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/pavrino-rec-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string path;
};

// The line's samples of a WAV file the monitor wrote (8-bit, 128 = zero).
std::vector<std::uint8_t> WavSamples(const std::string& path, SF_INFO* info) {
  std::vector<std::uint8_t> out;
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, info);
  if (!f) return out;
  std::vector<short> frames(static_cast<std::size_t>(info->frames));
  sf_read_short(f, frames.data(), info->frames);
  sf_close(f);
  for (short v : frames) out.push_back(static_cast<std::uint8_t>(v / 256 + 128));
  return out;
}

// Where a call's sound lies on a rendered line: from the first to the end of
// the last 62-sample block with a sample more than 4 steps from 128.
std::pair<std::size_t, std::size_t> SoundSpan(const std::vector<std::uint8_t>& line) {
  std::size_t first = line.size(), end = 0;
  for (std::size_t b = 0; b + 62 <= line.size(); b += 62)
    for (std::size_t k = b; k < b + 62; ++k)
      if (std::abs(line[k] - 128) > 4) {
        first = std::min(first, b);
        end = b + 62;
        break;
      }
  return {first, end};
}

std::vector<std::string> Matches(const std::string& text, const std::string& pattern) {
  std::vector<std::string> out;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

TEST(MonitorOnEmulator, TwoCallsOnTwoLinesGiveTwoRecordingsOfTheLinesAudio) {
  const std::string scenario =
      "2 0.2 dtmf 5551234 70ms/70ms amp=40\n"
      "5 0.5 tone 450Hz 20 1.0s\n"
      "* 0 silence 2s\n";
  Emulator device(scenario);
  MOUNT_OR_SKIP(device);
  TempDir rec;
  // 40 polls of 32 blocks per channel: 4.96 s of line, past the 1 s gap.
  const std::string log = rec.path + ".log";  // beside the folder, not in it
  const pid_t monitor = Spawn({PAVRINO_MONITOR, "--no-db", "--record", rec.path, "--call-gap", "1", "--polls", "40",
                               device.Device(0)}, log);
  const int status = WaitFor(monitor, 30000);
  if (status < 0) kill(monitor, SIGKILL);
  ASSERT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(log);
  const std::string out = ReadFile(log);
  std::remove(log.c_str());

  const std::vector<std::string> files = rec.Files();
  ASSERT_EQ(files.size(), 4u) << out;
  emu::Scenario parsed;
  std::string error;
  ASSERT_TRUE(emu::ParseScenario(scenario, "t.scn", ".", &parsed, &error)) << error;
  const auto lines = emu::RenderScenario(parsed);
  const std::regex name(R"(dev0-ch(\d)-\d{8}T\d{6}\.\d{3}Z\.(wav|json))");
  std::map<int, std::string> wav, sidecar;
  for (const std::string& f : files) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(f, m, name)) << f;
    (m[2] == "wav" ? wav : sidecar)[std::stoi(m[1])] = rec.path + "/" + f;
  }
  ASSERT_EQ(wav.size(), 2u);
  ASSERT_EQ(sidecar.size(), 2u);
  for (int channel : {2, 5}) {
    SCOPED_TRACE("channel " + std::to_string(channel));
    ASSERT_TRUE(wav.count(channel) && sidecar.count(channel));
    SF_INFO info{};
    const auto samples = WavSamples(wav[channel], &info);
    EXPECT_EQ(info.samplerate, 16000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
    // The line from the call's first sound to its last sound, or to its last
    // event and 0.1 s after it when that is later (a digit is reported in
    // the silence after its tone). Event times are written to 0.1 ms.
    const auto span = SoundSpan(lines[static_cast<std::size_t>(channel)]);
    const std::string json = ReadFile(sidecar[channel]);
    double lastEvent = 0;
    for (const std::string& t : Matches(json, R"("time":([0-9.]+))")) lastEvent = std::max(lastEvent, std::stod(t));
    const double expected = std::max<double>(static_cast<double>(span.second - span.first), lastEvent * 16000 + 1600);
    EXPECT_NEAR(static_cast<double>(samples.size()), expected, 1.0);
    ASSERT_LE(span.first + samples.size(), lines[static_cast<std::size_t>(channel)].size());
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), lines[static_cast<std::size_t>(channel)].begin() +
                                                               static_cast<std::ptrdiff_t>(span.first)));
    EXPECT_NE(json.find("\"channel\":" + std::to_string(channel)), std::string::npos) << json;
    EXPECT_NE(json.find("\"samples\":" + std::to_string(samples.size())), std::string::npos) << json;
    for (const std::string& t : Matches(json, R"("time":([0-9.]+))")) EXPECT_GE(std::stod(t), 0.0) << json;
  }
  // The digits in order; the tone's ten windows of 1488 samples that lie
  // wholly inside its second (8000 to 24000): windows 6 to 15.
  const std::string digits = ReadFile(sidecar[2]), tone = ReadFile(sidecar[5]);
  const auto dialled = Matches(digits, R"re("kind":"dtmf","digit":"(.)")re");
  EXPECT_EQ(std::accumulate(dialled.begin(), dialled.end(), std::string()), "5551234") << digits;
  EXPECT_NE(digits.find("\"digits\":\"5551234\""), std::string::npos);
  EXPECT_EQ(Matches(tone, R"re("kind":"(tone)")re").size(), 10u) << tone;
  EXPECT_EQ(Matches(tone, R"re("kind":"(dtmf)")re").size(), 0u) << tone;
  // One summary line per call names its recording.
  EXPECT_NE(out.find("dev0 ch 2  CALL"), std::string::npos) << out;
  EXPECT_NE(out.find("digits 5551234  rings 0  tones 0  recording dev0-ch2-"), std::string::npos) << out;
  EXPECT_NE(out.find("digits -  rings 0  tones 10  recording dev0-ch5-"), std::string::npos) << out;
}

TEST(MonitorOnEmulator, SigtermStopsItWhileADeviceDoesNotAnswer) {
  Emulator device("* 0 tone 450Hz 20 60s\n");
  MOUNT_OR_SKIP(device);
  TempDir rec;
  const std::string log = rec.path + ".log";  // beside the folder, not in it
  const pid_t monitor = Spawn({PAVRINO_MONITOR, "--no-db", "--record", rec.path, device.Device(0)}, log);
  for (int waited = 0; ReadFile(log).find("TONE") == std::string::npos; waited += 10) {
    ASSERT_LT(waited, 10000) << ReadFile(log);
    SleepMs(10);
  }
  device.Signal(SIGSTOP);  // the monitor's next read does not return
  // Stopped once the monitor names the device: a read of it is then under way.
  const std::string unanswered = device.Device(0) + " does not answer a read";
  bool named = false;
  for (int waited = 0; !(named = ReadFile(log).find(unanswered) != std::string::npos) && waited < 10000; waited += 10)
    SleepMs(10);
  kill(monitor, SIGTERM);
  const int status = WaitFor(monitor, 5000);
  if (status < 0) kill(monitor, SIGKILL);
  const std::string out = ReadFile(log);
  std::remove(log.c_str());
  ASSERT_TRUE(named) << "the monitor did not name the device that stopped answering\n" << out;
  ASSERT_GE(status, 0) << "the monitor kept waiting for the device\n" << out;
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find(device.Device(0) + " does not answer; stopping without it"), std::string::npos) << out;
  // The calls in progress were ended: their recordings are complete files.
  const auto files = rec.Files();
  EXPECT_EQ(files.size(), 16u);  // a call on each of the 8 lines
  for (const std::string& f : files) {
    if (f.size() < 4 || f.substr(f.size() - 4) != ".wav") continue;
    SF_INFO info{};
    EXPECT_GT(WavSamples(rec.path + "/" + f, &info).size(), 0u) << f;
  }
}

// Runs the monitor to its end (at most 30 s) with standard output and error
// in one log: its wait status (-1: killed after 30 s) and the log.
std::pair<int, std::string> RunMonitor(std::vector<std::string> args, const std::string& log) {
  args.insert(args.begin(), {PAVRINO_MONITOR, "--no-db"});
  const pid_t monitor = Spawn(args, log);
  const int status = WaitFor(monitor, 30000);
  if (status < 0) kill(monitor, SIGKILL), waitpid(monitor, nullptr, 0);
  std::pair<int, std::string> result{status, ReadFile(log)};
  std::remove(log.c_str());
  return result;
}

TEST(MonitorOnEmulator, AShortReadGivesNoPhantomCall) {
  // A read of 100 bytes: one whole record, and a record cut short after 36
  // bytes that the poll does not walk. The line is silent noise throughout.
  Emulator device("* 0 noise 60dB 3s\n* 1.0 fault short 100\n");
  MOUNT_OR_SKIP(device);
  TempDir rec;
  const std::string log = rec.path + ".log";
  const auto [status, out] = RunMonitor({"--json", "--record", rec.path, "--polls", "40", device.Device(0)}, log);
  ASSERT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_EQ(out.find("\"kind\":\"call\""), std::string::npos) << out;
  EXPECT_EQ(rec.Files(), std::vector<std::string>{});
}

TEST(MonitorOnEmulator, AnalysingARecordingGivesWhatTheMonitorReported) {
  // The last digit is reported in the silence after its tone, the caller-ID
  // message at the change on the line after its burst: each recording holds
  // its call up to its last event and a little after.
  const std::string scenario =
      "0 0.2 callerid mdmf date=12251030 number=5550100 name=\"CITY LIBRARY\"\n"
      "1 0.2 dtmf 5551234 70ms/70ms amp=40\n"
      "3 0.2 dtmf 42# 70ms/70ms amp=40\n"
      "5 0.2 dtmf *69 70ms/70ms amp=40\n"
      "* 0 noise 48dB 4s\n";
  // In WAV and in FLAC; sox, which decodes FLAC with libFLAC rather than
  // libsndfile, finds each FLAC recording as long as its JSON file says.
  for (const std::string format : {"wav", "flac"}) {
    SCOPED_TRACE(format);
    Emulator device(scenario);
    MOUNT_OR_SKIP(device);
    TempDir rec;
    const std::string log = rec.path + ".log";
    const auto [status, out] = RunMonitor({"--record", rec.path, "--record-format", format, "--call-gap", "1", "--polls",
                                           "40", device.Device(0)}, log);
    ASSERT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    std::map<std::string, std::string> reported;  // channel: digits and caller-ID texts the monitor gave
    for (const std::string& f : rec.Files()) {
      if (f.size() < 5 || f.substr(f.size() - 5) != ".json") continue;
      const std::string json = ReadFile(rec.path + "/" + f);
      const std::string channel = Matches(json, R"re("channel":(\d))re").at(0);
      const auto digits = Matches(json, R"re("kind":"dtmf","digit":"(.)")re");
      const auto texts = Matches(json, R"re("kind":"callerid","text":"([^"]*)")re");
      reported[channel] = std::accumulate(digits.begin(), digits.end(), std::string()) + " " +
                          std::accumulate(texts.begin(), texts.end(), std::string());
      const std::string wav = rec.path + "/" + f.substr(0, f.size() - 5) + "." + format;
      if (format == "flac" && std::system("command -v sox >/dev/null 2>&1") == 0) {
        const std::string raw = rec.path + ".u8";
        ASSERT_EQ(std::system(("sox '" + wav + "' -t raw -e unsigned -b 8 '" + raw + "'").c_str()), 0);
        EXPECT_EQ("\"samples\":" + std::to_string(ReadFile(raw).size()),
                  "\"samples\":" + Matches(json, R"re("samples":(\d+))re").at(0));
        std::remove(raw.c_str());
      }
      const std::string analysed = rec.path + ".analysed";
      ASSERT_EQ(std::system((std::string(PAVRINO_ANALYZE) + " --json '" + wav + "' >" + analysed + " 2>&1").c_str()), 0);
      const std::string again = ReadFile(analysed);
      std::remove(analysed.c_str());
      const auto againDigits = Matches(again, R"re("summary":true.*"digits":"([^"]*)")re");
      const auto againTexts = Matches(again, R"re("summary":true.*"callerids":\["([^"]*)")re");
      EXPECT_EQ(againDigits.at(0) + " " + std::accumulate(againTexts.begin(), againTexts.end(), std::string()),
                reported[channel])
          << "channel " << channel << "\n" << again;
      EXPECT_EQ(again.find("never decoded"), std::string::npos) << again;
    }
    EXPECT_EQ(reported, (std::map<std::string, std::string>{{"0", " |T12251030|R5550100|NCITY LIBRARY"},
                                                             {"1", "5551234 "}, {"3", "42# "}, {"5", "*69 "}}))
        << out;
  }
}

TEST(MonitorOnEmulator, ALostDeviceLeavesTheOthersGoingOn) {
  // Two file systems: the first device disappears at 0.5 s of its line, the
  // second plays its digits to the end.
  Emulator failing("* 0 tone 450Hz 20 3s\n* 0.5 fault gone\n");
  Emulator good("2 1.0 dtmf 5551234 70ms/70ms amp=40\n* 0 silence 3s\n");
  MOUNT_OR_SKIP(failing);
  MOUNT_OR_SKIP(good);
  TempDir rec;
  const std::string log = rec.path + ".log";
  const auto [status, out] = RunMonitor({"--polls", "30", failing.Device(0), good.Device(0)}, log);
  ASSERT_GE(status, 0) << out;
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 1) << "a device was lost\n" << out;
  EXPECT_NE(out.find("device lost: " + failing.Device(0) + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("dev0 ch 0  CALL"), std::string::npos) << "the lost device's calls were ended\n" << out;
  EXPECT_NE(out.find("dev1 ch 2  CALL"), std::string::npos) << out;
  EXPECT_NE(out.find("digits 5551234"), std::string::npos) << out;
}

TEST(MonitorOnEmulator, ADeviceThatStallsHoldsUpOnlyItself) {
  // Two file systems: the first stalls for 2.5 s at 0.5 s of its line, the
  // second plays its digits at 1 s. The second's polls go on meanwhile.
  Emulator stalling("* 0 tone 450Hz 20 3s\n* 0.5 fault stall 2.5s\n");
  Emulator good("2 1.0 dtmf 5551234 70ms/70ms amp=40\n* 0 silence 3s\n");
  MOUNT_OR_SKIP(stalling);
  MOUNT_OR_SKIP(good);
  TempDir rec;
  const std::string log = rec.path + ".log";
  const auto [status, out] = RunMonitor({"--call-gap", "0.5", "--duration", "1.5", stalling.Device(0), good.Device(0)}, log);
  ASSERT_GE(status, 0) << out;
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  // The second device's call is over, and said, before the first is named
  // as slow (after 1 s) and long before its stall ends.
  const std::size_t call = out.find("dev1 ch 2  CALL"), slow = out.find(stalling.Device(0) + " does not answer a read");
  ASSERT_NE(call, std::string::npos) << out;
  ASSERT_NE(slow, std::string::npos) << out;
  EXPECT_LT(call, slow) << out;
  EXPECT_NE(out.find("digits 5551234"), std::string::npos) << out;
  EXPECT_NE(out.find(stalling.Device(0) + " does not answer; stopping without it"), std::string::npos) << out;
}

}  // namespace

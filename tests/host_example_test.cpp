// The host example run as a program against a device image file: it loads the
// library at run time, opens the image, sets the volumes, reads the
// StatusPage and prints the reports of the polls.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Pages.h"
#include "Signal.h"

#if defined(_WIN32)
#include <process.h>
#define popen _popen
#define pclose _pclose
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace ts = pavrino::testsupport;

namespace {

constexpr std::uint32_t kDataPageOffset = 10240;
constexpr std::uint32_t kStatusPageOffset = 64512;
constexpr std::uint32_t kImageBytes = 40960 + 2048 * 512;  // up to the last VolumeCommand sector
const std::string kStatus = "PavrinoStatus\x01\x02\xfe";   // the StatusPage's first 16 bytes

// A path the build hands over, as the programs of this platform take it
// (under Wine the build's POSIX paths lie on drive Z:).
std::string NativePath(std::string path) {
#if defined(_WIN32)
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path)
    if (c == '/') c = '\\';
#endif
  return path;
}

int Pid() {
#if defined(_WIN32)
  return _getpid();
#else
  return static_cast<int>(getpid());
#endif
}

struct HostRun {
  int exitCode;
  std::vector<std::string> lines;  // stdout, line ends without CR
};

HostRun RunHost(const std::string& arguments) {
  std::string command = "\"" + NativePath(PAVRINO_HOST_EXAMPLE) + "\" " + arguments;
#if defined(_WIN32)
  command = "\"" + command + "\"";  // cmd.exe takes off the outer quotes
#endif
  std::FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return {-1, {}};
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
  int status = pclose(out);
#if !defined(_WIN32)
  status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  HostRun run{status, {}};
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    run.lines.push_back(line);
  }
  return run;
}

// Samples of one digit held for `holdBlocks` SampleBlocks, then silence up to
// `totalBlocks` blocks; each component at peak 50.
ts::Samples DigitThenSilence(char digit, int holdBlocks, int totalBlocks) {
  double low = 0, high = 0;
  EXPECT_TRUE(ts::DtmfFrequencies(digit, &low, &high));
  ts::Signal signal = ts::DualTone(low, high, 50.0, 50.0, static_cast<std::size_t>(holdBlocks) * ts::kBlockSamples);
  ts::Append(signal, ts::Silence(static_cast<std::size_t>(totalBlocks - holdBlocks) * ts::kBlockSamples));
  return ts::Quantize(signal);
}

class HostExampleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = (std::filesystem::temp_directory_path() / ("pavrino_host_example_" + std::to_string(Pid()) + ".img"))
                 .string();
    // Records take channels 0, 3, 5 and 7 in turn, 64 blocks (16 DTMF windows) each:
    //   channel 0: "5" in windows 0..9   -> released by window 10: ".02510"
    //   channel 3: "#" in windows 0..4   -> released by window 5:  ".32#5"
    //   channel 5: "1" in windows 0..1   -> two windows are too short: nothing
    //   channel 7: "9" in windows 0..3, but gate byte 0 -> never analysed: nothing
    // Channel 3 releases in its block 23 (record 93), channel 0 in its block 43
    // (record 172), so every poll of this page reports ".32#5.02510".
    const std::uint8_t channels[4] = {0, 3, 5, 7};
    const std::uint8_t gates[4] = {255, 255, 255, 0};
    const ts::Samples audio[4] = {DigitThenSilence('5', 40, 64), DigitThenSilence('#', 20, 64),
                                  DigitThenSilence('1', 8, 64), DigitThenSilence('9', 16, 64)};
    ts::Page page = ts::EmptyPage();
    for (int r = 0; r < ts::kPageRecords; ++r)
      ts::WriteRecord(page, r, channels[r % 4], gates[r % 4], audio[r % 4].data() + (r / 4) * ts::kBlockSamples);

    std::vector<char> bytes(kImageBytes, 0);
    std::copy(page.begin(), page.end(), bytes.begin() + kDataPageOffset);
    std::copy(kStatus.begin(), kStatus.end(), bytes.begin() + kStatusPageOffset);
    std::ofstream(image_, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  void TearDown() override { std::filesystem::remove(image_); }

  std::string image_;
};

TEST_F(HostExampleTest, PollsTheImageAndPrintsTheReports) {
  const HostRun run = RunHost("\"" + image_ + "\" 3 \"" + NativePath(PAVRINO_LIBRARY) + "\"");
  ASSERT_EQ(run.exitCode, 0);
  ASSERT_EQ(run.lines.size(), 7u);
  const std::string escaped = std::regex_replace(image_, std::regex(R"([\\.^$|()\[\]{}*+?])"), R"(\$&)");
  EXPECT_TRUE(std::regex_match(run.lines[0], std::regex(escaped + R"( opened\. fd = [0-9]+\.)"))) << run.lines[0];
  const std::vector<std::string> expected = {
      "volumes: set",
      "status: 50 61 76 72 69 6e 6f 53 74 61 74 75 73 01 02 fe ...",
      "poll 1: 256 records, report \".32#5.02510\"",
      "poll 2: 256 records, report \".32#5.02510\"",
      "poll 3: 256 records, report \".32#5.02510\"",
      "closed: yes",
  };
  EXPECT_EQ(std::vector<std::string>(run.lines.begin() + 1, run.lines.end()), expected);
}

TEST_F(HostExampleTest, FindsTheLibraryWithoutBeingTold) {
  const HostRun run = RunHost("\"" + image_ + "\" 1");
  ASSERT_EQ(run.exitCode, 0);
  ASSERT_EQ(run.lines.size(), 5u);
  EXPECT_EQ(run.lines[3], "poll 1: 256 records, report \".32#5.02510\"");
}

TEST_F(HostExampleTest, MissingDeviceFails) {
  const std::string missing = image_ + ".missing";
  const HostRun run = RunHost("\"" + missing + "\" 1 \"" + NativePath(PAVRINO_LIBRARY) + "\"");
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_EQ(run.lines, std::vector<std::string>{"failed to open " + missing + "!!!"});
}

// A file that holds a DataPage but ends before the sectors the volume command
// and the StatusPage read: its polls walk records, yet it is no device.
TEST_F(HostExampleTest, AFileThatCannotAnswerTheSectorCommandsFails) {
  std::filesystem::resize_file(image_, kStatusPageOffset);
  const HostRun run = RunHost("\"" + image_ + "\" 1 \"" + NativePath(PAVRINO_LIBRARY) + "\" 2>&1");
  EXPECT_EQ(run.exitCode, 5);
  ASSERT_EQ(run.lines.size(), 6u);
  EXPECT_EQ(run.lines[1], "volumes: failed");
  EXPECT_EQ(run.lines[2], "status: failed");
  EXPECT_NE(run.lines[3].find(image_ + " does not answer the volume command or the StatusPage read"),
            std::string::npos)
      << run.lines[3];
  EXPECT_EQ(run.lines[4], "poll 1: 256 records, report \".32#5.02510\"");
}

TEST_F(HostExampleTest, BadPollCountIsRefused) {
  const HostRun run = RunHost("\"" + image_ + "\" many \"" + NativePath(PAVRINO_LIBRARY) + "\"");
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_TRUE(run.lines.empty());
}

struct OptionCase {
  const char* arguments;
  int exitCode;
  std::string firstLine;  // of standard output; empty: nothing printed there
};

TEST(HostExampleOptions, HelpVersionAndUnknownOptions) {
  const OptionCase cases[] = {
      {"--help", 0, "Usage: pavrino-host DEVICE [POLLS [LIBRARY]]"},
      {"--version", 0, std::string("pavrino-host ") + PAVRINO_VERSION},
      {"image.img --version", 0, std::string("pavrino-host ") + PAVRINO_VERSION},
      {"--polls 3", 2, ""},
      {"", 2, ""},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.arguments);
    const HostRun run = RunHost(c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.lines.empty() ? std::string() : run.lines[0], c.firstLine);
  }
}

}  // namespace

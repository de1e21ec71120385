// pavrino-analyze run as a command on recordings made by our synthesis code
// and by an independent tool (sox), and on bad input.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <spandsp.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FileText.h"
#include "FskSignal.h"
#include "pavrino/PavrinoDevice.h"
#include "Signal.h"

namespace {

namespace ts = pavrino::testsupport;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

using pavrino::testfiles::Slurp;

std::string Dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/pavrino-analyze-test-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir;
}

std::string PathOf(const std::string& name) { return Dir() + "/" + name; }

// Removes the scratch folder once the suite is done.
struct ScratchCleanup : testing::Environment {
  void TearDown() override { std::system(("rm -rf " + Dir()).c_str()); }
};
const testing::Environment* const kCleanup = testing::AddGlobalTestEnvironment(new ScratchCleanup);

Outcome Analyze(const std::string& args) {
  const std::string out = PathOf("stdout.txt"), err = PathOf("stderr.txt");
  const int raw = std::system((std::string(PAVRINO_ANALYZE) + " " + args + " >" + out + " 2>" + err).c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(out), Slurp(err)};
}

// Writes channels of line signals (sample steps around the zero level) as a
// WAV file, or in the major format `format` names (FLAC).
void WriteWav(const std::string& path, const std::vector<ts::Signal>& channels, int format, int rate) {
  std::size_t frames = 0;
  for (const auto& c : channels) frames = std::max(frames, c.size());
  std::vector<double> data(frames * channels.size(), 0.0);
  for (std::size_t c = 0; c < channels.size(); ++c)
    for (std::size_t i = 0; i < channels[c].size(); ++i) data[i * channels.size() + c] = channels[c][i] / 128.0;
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = static_cast<int>(channels.size());
  info.format = (format & SF_FORMAT_TYPEMASK) ? format : SF_FORMAT_WAV | format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  sf_writef_double(f, data.data(), static_cast<sf_count_t>(frames));
  sf_close(f);
}

// DTMF digits at `rate`: 80 ms on, 80 ms off, each tone at peak 40 sample steps.
ts::Signal Digits(const std::string& digits, int rate) {
  ts::Signal out;
  for (char d : digits) {
    double low = 0, high = 0;
    ts::DtmfFrequencies(d, &low, &high);
    const std::size_t on = static_cast<std::size_t>(0.08 * rate), off = on;
    for (std::size_t n = 0; n < on; ++n)
      out.push_back(40.0 * std::sin(2 * M_PI * low * n / rate) + 40.0 * std::sin(2 * M_PI * high * n / rate));
    out.insert(out.end(), off, 0.0);
  }
  return out;
}

// The digit string of a channel's summary line.
std::string DigitsLine(int channel, const std::string& out) {
  const std::size_t at = out.find("channel " + std::to_string(channel) + " (");
  if (at == std::string::npos) return "(no summary)";
  const std::size_t d = out.find("  digits: ", at);
  if (d == std::string::npos) return "(no digits line)";
  const std::size_t end = out.find_first_of(" \n", d + 10);
  return out.substr(d + 10, end - d - 10);
}

struct WavCase {
  const char* name;
  int format;
  int rate;
  std::vector<std::string> digits;  // per WAV channel
};

class AnalyzeSynthesizedWav : public testing::TestWithParam<WavCase> {};

TEST_P(AnalyzeSynthesizedWav, PrintsTheDialledDigitsPerChannel) {
  const WavCase& c = GetParam();
  std::vector<ts::Signal> channels;
  for (const std::string& d : c.digits) channels.push_back(Digits(d, c.rate));
  const bool flac = (c.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC;
  const std::string path = PathOf(std::string(c.name) + (flac ? ".flac" : ".wav"));
  WriteWav(path, channels, c.format, c.rate);
  const Outcome r = Analyze(path);
  ASSERT_EQ(r.status, 0) << r.err;
  for (std::size_t ch = 0; ch < c.digits.size(); ++ch)
    EXPECT_EQ(DigitsLine(static_cast<int>(ch), r.out), c.digits[ch]) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, AnalyzeSynthesizedWav,
    testing::Values(WavCase{"pcm16_16k", SF_FORMAT_PCM_16, 16000, {"159#"}},
                    WavCase{"float_16k_stereo", SF_FORMAT_FLOAT, 16000, {"123", "A0*D"}},
                    WavCase{"pcm16_8k", SF_FORMAT_PCM_16, 8000, {"4567"}},
                    WavCase{"pcmu8_44k", SF_FORMAT_PCM_U8, 44100, {"890B"}},
                    WavCase{"pcm24_16k_8ch", SF_FORMAT_PCM_24, 16000, {"1", "2", "3", "4", "5", "6", "7", "8"}},
                    // FLAC, as the monitor records with --record-format flac, and at another rate.
                    WavCase{"flac_s8_16k", SF_FORMAT_FLAC | SF_FORMAT_PCM_S8, 16000, {"2580"}},
                    WavCase{"flac16_8k_stereo", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 8000, {"147", "369"}}),
    [](const testing::TestParamInfo<WavCase>& i) { return std::string(i.param.name); });

TEST(Analyze, RawFilesAreOneChannelEachAndJsonHasOneObjectPerEvent) {
  const std::string a = PathOf("a.u8"), b = PathOf("b.u8");
  for (const auto& [path, digits] : {std::pair{a, std::string("12")}, std::pair{b, std::string("C")}}) {
    const ts::Samples s = ts::Quantize(Digits(digits, 16000));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(s.data()), s.size());
  }
  const Outcome r = Analyze("--json " + a + " " + b);
  ASSERT_EQ(r.status, 0) << r.err;
  int dtmf = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_EQ(line.front(), '{');
    ASSERT_EQ(line.back(), '}');
    if (line.find("\"event\":\"dtmf\"") != std::string::npos) ++dtmf;
  }
  EXPECT_EQ(dtmf, 3);
  EXPECT_NE(r.out.find("\"channel\":0,\"source\":\"" + a + "\",\"digits\":\"12\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"channel\":1,\"source\":\"" + b + "\",\"digits\":\"C\""), std::string::npos) << r.out;
}

// A file name in the JSON output is the name a reader of the JSON gets back:
// valid UTF-8 as it stands, any other byte as the character of its value.
TEST(Analyze, JsonNamesTheFileAsItIsCalled) {
  const struct {
    std::string name, json;
  } cases[] = {
      {"caf\xC3\xA9.u8", "caf\xC3\xA9.u8"},  // U+00E9 in UTF-8
      {"caf\xE9.u8", "caf\\u00e9.u8"},        // a lone Latin-1 byte: not UTF-8
  };
  for (const auto& c : cases) {
    const std::string path = PathOf(c.name);
    const ts::Samples s = ts::Quantize(Digits("1", 16000));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(s.data()), s.size());
    const Outcome r = Analyze("--json '" + path + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"source\":\"" + Dir() + "/" + c.json + "\",\"digits\":\"1\""), std::string::npos) << r.out;
  }
}

// Recordings made by sox: the DTMF pairs, a 450 Hz tone and a 20 Hz ringing
// square wave, at the device's rate and at 8000 samples/s.
struct SoxCase {
  const char* name;
  int rate;
  std::string digits;
};

class AnalyzeSoxWav : public testing::TestWithParam<SoxCase> {};

TEST_P(AnalyzeSoxWav, FindsDigitsToneAndRing) {
  if (std::system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox not installed";
  const SoxCase& c = GetParam();
  const std::string rate = std::to_string(c.rate);
  const std::string sox = "sox -V1 -D -n -r " + rate + " -b 16 -c 1 ";
  std::string parts;
  int n = 0;
  for (char d : c.digits) {
    double low = 0, high = 0;
    ts::DtmfFrequencies(d, &low, &high);
    const std::string part = PathOf(std::string(c.name) + "_" + std::to_string(n++) + ".wav");
    ASSERT_EQ(std::system((sox + part + " synth 0.08 sine " + std::to_string(static_cast<int>(low)) + " sine " +
                           std::to_string(static_cast<int>(high)) + " remix - vol 0.3 pad 0 0.08")
                              .c_str()),
              0);
    parts += part + " ";
  }
  const std::string tone = PathOf(std::string(c.name) + "_tone.wav");
  const std::string ring = PathOf(std::string(c.name) + "_ring.wav");
  ASSERT_EQ(std::system((sox + tone + " synth 0.5 sine 450 vol 0.3 pad 0 0.2").c_str()), 0);
  ASSERT_EQ(std::system((sox + ring + " synth 1.5 square 20 vol 0.8 pad 0 0.2").c_str()), 0);
  const std::string all = PathOf(std::string(c.name) + ".wav");
  ASSERT_EQ(std::system(("sox -D " + parts + tone + " " + ring + " " + all).c_str()), 0);

  const Outcome r = Analyze(all);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(DigitsLine(0, r.out), c.digits) << r.out;
  EXPECT_NE(r.out.find("  tone 450 Hz: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  ring: "), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Rates, AnalyzeSoxWav,
                         testing::Values(SoxCase{"sox16k", 16000, "159#"}, SoxCase{"sox8k", 8000, "2580"}),
                         [](const testing::TestParamInfo<SoxCase>& i) { return std::string(i.param.name); });

// Caller ID: a multiple-data message from our FSK synthesis at 16000
// samples/s, and from spandsp's CLASS transmitter at 8000 samples/s.
ts::Signal AfterBurst(ts::Signal burst) {
  ts::Append(burst, ts::Noise(4.0, 40, 3u));  // space-like: the last run of 1s is stored
  ts::Append(burst, ts::Silence(600));
  ts::Append(burst, ts::Noise(4.0, 400, 4u));  // its first change ends the message
  return burst;
}

ts::Signal SpandspBurst() {  // at 8000 samples/s, in sample steps
  adsi_tx_state_t* tx = adsi_tx_init(nullptr, ADSI_STANDARD_CLASS);
  std::uint8_t msg[256];
  int len = adsi_add_field(tx, msg, -1, CLASS_MDMF_CALLERID, nullptr, 0);
  len = adsi_add_field(tx, msg, len, MCLASS_DATETIME, reinterpret_cast<const std::uint8_t*>("12251030"), 8);
  len = adsi_add_field(tx, msg, len, MCLASS_CALLER_NUMBER, reinterpret_cast<const std::uint8_t*>("5550100"), 7);
  len = adsi_add_field(tx, msg, len, MCLASS_CALLER_NAME, reinterpret_cast<const std::uint8_t*>("ALICE"), 5);
  adsi_tx_put_message(tx, msg, len);
  ts::Signal out(200, 0.0);
  std::int16_t amp[160];
  for (int n; (n = adsi_tx(tx, amp, 160)) > 0;)
    for (int i = 0; i < n; ++i) out.push_back(amp[i] / 256.0);
  adsi_tx_free(tx);
  for (int i = 0; i < 20; ++i) out.push_back(i % 2 ? 4.0 : -4.0);  // space-like
  out.insert(out.end(), 300, 0.0);
  ts::Append(out, ts::Noise(4.0, 200, 4u));
  return out;
}

TEST(Analyze, DecodesCallerIdFromOurSynthesisAndFromSpandsp) {
  const std::string ours = PathOf("callerid_ours.wav"), theirs = PathOf("callerid_spandsp.wav");
  WriteWav(ours, {AfterBurst(ts::FskBurst(ts::MultipleDataMessage("12251030", "5550100", "ALICE")))}, SF_FORMAT_PCM_16,
           16000);
  WriteWav(theirs, {SpandspBurst()}, SF_FORMAT_PCM_16, 8000);
  for (const std::string& path : {ours, theirs}) {
    const Outcome r = Analyze(path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("caller ID  |T12251030|R5550100|NALICE\n"), std::string::npos) << path << "\n" << r.out;
    EXPECT_NE(r.out.find("  caller ID: date 12-25 10:30, number 5550100, name ALICE\n"), std::string::npos)
        << path << "\n" << r.out;
  }
}

TEST(Analyze, NamesCallerIdErrorsInWords) {
  auto badChecksum = ts::SingleDataMessage("03151230", "5550100");
  badChecksum.back() ^= 1;  // the checksum no longer sums to 0
  const struct {
    const char* name;
    std::vector<std::uint8_t> message;
    std::string text, words;
  } cases[] = {
      {"short", ts::CallerIdMessage(4, {'1', '2'}), "CID1", "length below 5"},
      {"type130", ts::CallerIdMessage(130, {'1', '2', '3', '4', '5'}), "CID2-130", "unknown message type 130"},
      {"checksum", badChecksum, "CID3", "checksum error"},
  };
  for (const auto& c : cases) {
    const std::string path = PathOf(std::string("callerid_") + c.name + ".wav");
    WriteWav(path, {AfterBurst(ts::FskBurst(c.message))}, SF_FORMAT_PCM_16, 16000);
    const Outcome json = Analyze("--json " + path);
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"event\":\"callerid\",\"text\":\"" + c.text + "\",\"error\":\"" + c.words + "\""),
              std::string::npos)
        << json.out;
    const Outcome text = Analyze(path);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("caller ID  " + c.text + "  (" + c.words + ")\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  caller ID: error: " + c.words + "\n"), std::string::npos) << text.out;
  }
}

// A burst followed by dead silence to the end of the file never ends its
// message: the decoder never runs. The tool says so on standard error, naming
// the file (and the channel of a WAV file with several), instead of nothing.
TEST(Analyze, WarnsOfAMessageUnfinishedAtTheEnd) {
  const auto message = ts::SingleDataMessage("03151230", "5550100");
  // 120 whole blocks: the file ends 92 bits into the message, amid its
  // turning points.
  ts::Signal cut = ts::FskBurst(message);
  cut.resize(120 * 62);
  // A burst followed by silence ends in the block after it.
  ts::Signal silent = ts::FskBurst(message);
  ts::Append(silent, ts::Silence(8000));
  const std::string oneChannel = PathOf("unfinished.wav"), second = PathOf("unfinished_second.wav");
  const std::string quiet = PathOf("quiet_after.wav"), finished = PathOf("finished.wav");
  WriteWav(oneChannel, {cut}, SF_FORMAT_PCM_16, 16000);
  WriteWav(second, {ts::Silence(100), cut}, SF_FORMAT_PCM_16, 16000);
  WriteWav(quiet, {silent}, SF_FORMAT_PCM_16, 16000);
  WriteWav(finished, {AfterBurst(ts::FskBurst(message))}, SF_FORMAT_PCM_16, 16000);
  const struct {
    std::string path, warned;  // warned: "" for no warning
  } cases[] = {
      {oneChannel, oneChannel + ": warning: a caller-ID message is still unfinished"},
      {second, second + " channel 2: warning: a caller-ID message is still unfinished"},
      {quiet, ""},
      {finished, ""},
  };
  for (const auto& c : cases) {
    const Outcome r = Analyze(c.path);
    EXPECT_EQ(r.status, 0) << c.path << ": " << r.err;
    if (c.warned.empty()) {
      EXPECT_EQ(r.err, "") << c.path;
      EXPECT_NE(r.out.find("caller ID  |T03151230|R5550100\n"), std::string::npos) << c.path << "\n" << r.out;
    } else {
      EXPECT_NE(r.err.find(c.warned), std::string::npos) << c.path << ": " << r.err;
      EXPECT_EQ(r.out.find("caller ID"), std::string::npos) << c.path << "\n" << r.out;
    }
  }
}

// Bad input: a message naming the file, and a non-zero exit.
TEST(Analyze, BadInputNamesTheFileAndFails) {
  const std::string missing = PathOf("missing.wav");
  const std::string text = PathOf("text.wav");
  std::ofstream(text) << "this is not audio\n";
  const std::string emptyRaw = PathOf("empty.u8");
  std::ofstream(emptyRaw, std::ios::binary).flush();
  const std::string emptyWav = PathOf("empty.wav");
  WriteWav(emptyWav, {ts::Signal{}}, SF_FORMAT_PCM_16, 16000);
  const std::string nine = PathOf("nine.wav");
  WriteWav(nine, std::vector<ts::Signal>(9, ts::Silence(100)), SF_FORMAT_PCM_16, 16000);
  const std::string five = PathOf("five.wav");
  const std::string four = PathOf("four.wav");
  WriteWav(five, std::vector<ts::Signal>(5, ts::Silence(100)), SF_FORMAT_PCM_16, 16000);
  WriteWav(four, std::vector<ts::Signal>(4, ts::Silence(100)), SF_FORMAT_PCM_16, 16000);
  const std::string one = PathOf("one.u8"), ninth = PathOf("ninth.u8");
  std::ofstream(one, std::ios::binary) << std::string(62, '\x80');
  std::ofstream(ninth, std::ios::binary) << std::string(62, '\x80');
  const std::string many = PathOf("many.wav"), slow = PathOf("slow.wav");
  WriteWav(many, std::vector<ts::Signal>(200, ts::Silence(10)), SF_FORMAT_PCM_16, 8000);
  WriteWav(slow, {ts::Silence(10)}, SF_FORMAT_PCM_16, 1);  // refused before anything is sized by the ratio
  const std::string dirRaw = PathOf("folder.u8"), dirWav = PathOf("folder.wav");
  ASSERT_EQ(std::system(("mkdir -p " + dirRaw + " " + dirWav).c_str()), 0);

  const struct {
    std::string args;
    std::string named;
    std::string words;
  } cases[] = {
      {missing, missing, "cannot open"},
      {text, text, "not a WAV"},
      {emptyRaw, emptyRaw, "empty"},
      {emptyWav, emptyWav, "empty"},
      {nine, nine, "more than eight"},
      {five + " " + four, four, "more than eight"},
      {five + " " + one + " " + one + " " + one + " " + ninth, ninth, "more than eight"},
      {"", "usage", "usage"},
      {many, many, "200 channels: more than eight line channels"},
      {slow, slow, "a sample rate of 1 Hz"},
      {dirRaw, dirRaw, "a directory"},
      {dirWav, dirWav, "a directory"},
  };
  for (const auto& c : cases) {
    const Outcome r = Analyze(c.args);
    EXPECT_NE(r.status, 0) << c.args;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << c.args << ": " << r.err;
    EXPECT_NE(r.err.find(c.words), std::string::npos) << c.args << ": " << r.err;
  }
}

// A WAV streamed through a pipe declares a length it does not have (sox
// writes 0x7FFFF000 frames into the header): the analyzer reads what comes,
// in memory that follows the audio, not the header. Outside sanitizer builds
// the run has 1 GB of address space, far below the declared length's.
TEST(Analyze, AWavOfUnknownLengthFromAPipeIsReadAsItComes) {
  const std::string wav = PathOf("streamed.wav"), patched = PathOf("streamed_patched.wav");
  WriteWav(wav, {Digits("147", 16000)}, SF_FORMAT_PCM_16, 16000);
  std::string bytes = Slurp(wav);
  const std::size_t data = bytes.find("data");
  ASSERT_NE(data, std::string::npos);
  const std::uint32_t declared = 0x7FFFF000u * 2;  // frames x 2 bytes of a mono 16-bit file
  for (int i = 0; i < 4; ++i) bytes[data + 4 + i] = static_cast<char>(declared >> (8 * i));
  std::ofstream(patched, std::ios::binary) << bytes;
  std::vector<std::string> sources = {"cat " + patched};
  if (std::system("command -v sox >/dev/null 2>&1") == 0) sources.push_back("sox -V1 " + wav + " -t wav -");
#if defined(__SANITIZE_ADDRESS__)
  const std::string limit;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  const std::string limit;
#else
  const std::string limit = "ulimit -v 1000000; ";
#endif
#else
  const std::string limit = "ulimit -v 1000000; ";
#endif
  for (const std::string& source : sources) {
    SCOPED_TRACE(source);
    const std::string out = PathOf("piped.txt");
    const int raw = std::system(
        ("(" + limit + source + " | " + PAVRINO_ANALYZE + " /dev/stdin) >" + out + " 2>&1").c_str());
    ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << Slurp(out);
    EXPECT_EQ(DigitsLine(0, Slurp(out)), "147") << Slurp(out);
  }
}

// The analyzer's peak resident memory in KiB, reading `file` (a link to its
// standard input) while `header` and then `zeros` zero bytes are written
// into a pipe: the largest set the process had, as the kernel counted it.
long PeakKiB(const std::string& file, const std::string& header, std::size_t zeros) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[0], 0);
    close(fds[0]);
    close(fds[1]);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(PAVRINO_ANALYZE, PAVRINO_ANALYZE, file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[0]);
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<char> piece(1 << 16, 0);
  bool written = write(fds[1], header.data(), header.size()) == static_cast<ssize_t>(header.size());
  for (std::size_t left = zeros; written && left > 0;) {
    const std::size_t n = std::min(left, piece.size());
    written = write(fds[1], piece.data(), n) == static_cast<ssize_t>(n);
    left -= n;
  }
  close(fds[1]);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !written || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

// The audio is walked as it is read: a raw file of zeros (as /dev/zero
// gives them) and a WAV from a pipe declaring nearly 2^31 frames at 8000
// samples/s (so resampled) take the same memory for a short and a long
// stream. An analyzer that held the audio would need tens of MB more for the
// long one (a WAV sample becomes a double, then floats for the resampler).
TEST(Analyze, MemoryStaysTheSameWhateverTheLength) {
  const std::string raw = PathOf("stdin.u8"), wav = PathOf("stdin.wav");
  for (const std::string& link : {raw, wav}) {
    std::remove(link.c_str());
    ASSERT_EQ(symlink("/dev/stdin", link.c_str()), 0) << link;
  }
  const std::string headerFile = PathOf("header.wav");
  WriteWav(headerFile, {ts::Silence(0)}, SF_FORMAT_PCM_16, 8000);
  std::string header = Slurp(headerFile);
  const std::size_t data = header.find("data");
  ASSERT_NE(data, std::string::npos);
  const std::uint32_t declared = 0x7FFFF000u * 2;
  for (int i = 0; i < 4; ++i) header[data + 4 + i] = static_cast<char>(declared >> (8 * i));
  header.resize(data + 8);

  const struct {
    const char* what;
    std::string file, header;
    std::size_t small, large;  // bytes after the header
  } cases[] = {{"raw zeros", raw, "", 1u << 20, 12u << 20}, {"WAV from a pipe", wav, header, 256u << 10, 2u << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const long small = PeakKiB(c.file, c.header, c.small), large = PeakKiB(c.file, c.header, c.large);
    ASSERT_GT(small, 0);
    ASSERT_GT(large, 0);
    EXPECT_LT(large, small + 6 * 1024) << "peak " << small << " KiB for " << c.small << " bytes, " << large
                                       << " KiB for " << c.large;
  }
}

// A summary lists at most 10,000 digits and counts the rest, so that it too
// takes the same memory for a recording of any length.
TEST(Analyze, ASummaryListsTenThousandDigitsAndCountsTheRest) {
  const std::string path = PathOf("many_digits.u8");
  const ts::Samples one = ts::Quantize(ts::DtmfDigits("1", 0.06, 0.04, 40.0));
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 10003; ++i) out.write(reinterpret_cast<const char*>(one.data()), one.size());
  }
  const Outcome text = Analyze(path);
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(DigitsLine(0, text.out), std::string(10000, '1'));
  EXPECT_NE(text.out.find("  and 3 more digits not listed\n"), std::string::npos);
  const Outcome json = Analyze("--json " + path);
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find(",\"not_listed\":{\"digits\":3,\"rings\":0,\"tones\":0,\"callerids\":0}}"),
            std::string::npos);
}

// Caller-ID texts come from whoever places the call: bytes outside printable
// ASCII (here the sequences that retitle and clear a terminal) are escaped in
// every output form.
TEST(Analyze, CallerIdTextsReachNoTerminalRaw) {
  const std::string name = "\x1b]0;owned\x07\x1b[2J";
  const std::string path = PathOf("callerid_escapes.wav");
  WriteWav(path, {AfterBurst(ts::FskBurst(ts::MultipleDataMessage("12251030", "5550100", name)))}, SF_FORMAT_PCM_16,
           16000);
  const struct {
    const char* args;
    const char* shown;
  } forms[] = {
      {"", "\\x1B]0;owned\\x07\\x1B[2J"},
      {"--json ", "\\u001b]0;owned\\u0007\\u001b[2J"},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.args);
    const Outcome r = Analyze(form.args + path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::count_if(r.out.begin(), r.out.end(),
                            [](char c) { return (c < 0x20 && c != '\n') || static_cast<unsigned char>(c) >= 0x7F; }),
              0)
        << r.out;
    // In the event line and in the summary (text) or the event and the name field (JSON).
    std::size_t shown = 0;
    for (std::size_t at = r.out.find(form.shown); at != std::string::npos; at = r.out.find(form.shown, at + 1)) ++shown;
    EXPECT_GE(shown, 2u) << r.out;
  }
}

// A float WAV may hold any value: NaN and infinities are silence, values
// far past full scale clip, and the digits around them are still found.
TEST(Analyze, FloatSamplesOfAnyValueAreRead) {
  ts::Signal audio = Digits("1", 16000);
  for (double odd : {double(NAN), double(INFINITY), -double(INFINITY), 1e300, -1e300}) audio.push_back(odd);
  ts::Append(audio, Digits("2", 16000));
  const std::string path = PathOf("float_odd.wav");
  WriteWav(path, {audio}, SF_FORMAT_FLOAT, 16000);
  const Outcome r = Analyze(path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(DigitsLine(0, r.out), "12") << r.out;
}

TEST(Analyze, HelpVersionAndExitStatus) {
  const Outcome help = Analyze("--help");
  EXPECT_EQ(help.status, 0);
  for (const char* part : {"Usage: pavrino-analyze", "--json", "--version", "Exit status: 0", "1 a file", "2 bad options"})
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  const Outcome version = Analyze("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "pavrino-analyze " PAVRINO_VERSION_TEXT "\n");
  const Outcome bad = Analyze("--frobnicate");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("unknown option --frobnicate"), std::string::npos) << bad.err;
}

}  // namespace

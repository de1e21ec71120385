// pavrino-monitor run as a command on device image files.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "DtmfAudio.h"
#include "Pages.h"
#include "pavrino/PavrinoDevice.h"

namespace {

using namespace pavrino::testaudio;
namespace ts = pavrino::testsupport;

struct Result {
  int status;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Monitor : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/pavrino-monitor-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // A device image whose DataPage holds `records` and nothing else.
  std::string Image(const std::string& name, const ts::Page& page) {
    const std::string path = dir_ + "/" + name;
    std::vector<char> image(64512 + 512 + 2048 * 512, 0);
    std::copy(page.begin(), page.end(), image.begin() + 10240);
    std::ofstream(path, std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
    return path;
  }

  // Runs the monitor with `args` in sh, after `setup` (shell commands).
  Result Monitor_(const std::string& args, const std::string& setup = "") {
    const std::string out = dir_ + "/out", err = dir_ + "/err";
    const int status =
        std::system((setup + std::string(PAVRINO_MONITOR) + " " + args + " >" + out + " 2>" + err).c_str());
    return Result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out), Slurp(err)};
  }

  std::string dir_;
};

// Channel 2 holds "5" for 7 windows, then silence: ".2257".
ts::Page DigitPage() {
  ts::Page page = ts::EmptyPage();
  const Blocks blocks = Join({DigitBlocks('5', 7), SilentBlocks(1)});
  for (std::size_t i = 0; i < blocks.size(); ++i) ts::WriteRecord(page, static_cast<int>(i), 2, 255, blocks[i].data());
  return page;
}

TEST_F(Monitor, PrintsEachEventInItsFormat) {
  // The page holds 32 blocks of channel 2 (1984 samples, 0.124 s): 28 of the
  // digit (7 windows, 1736 samples, 0.1085 s), then 4 silent ones. The digit
  // is reported at the page's end; its call is the digit's sound.
  const std::string dev = Image("dev0", DigitPage());
  const Result human = Monitor_("--polls 1 " + dev);
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_TRUE(std::regex_match(human.out, std::regex(R"( +\d+\.\d{3}s  line   0\.124s  dev0 ch 2  DTMF 5  held 7 windows \(108 ms\)\n)"
                                                     R"( +\d+\.\d{3}s  line   0\.000s  dev0 ch 2  CALL  0\.11 s  no caller ID  )"
                                                     R"(digits 5  rings 0  tones 0\n)")))
      << human.out;
  EXPECT_NE(human.err.find(dev + " opened. fd = "), std::string::npos) << "the library's message goes to stderr";

  const Result raw = Monitor_("--raw --polls 1 " + dev);
  EXPECT_EQ(raw.out, ".2257\n");

  const Result json = Monitor_("--json --polls 1 " + dev);
  EXPECT_TRUE(std::regex_match(
      json.out, std::regex(R"(\{"time":\d+\.\d{3},"line_time":0\.1240,"device":0,"path":")" + dev +
                           R"(","channel":2,"kind":"dtmf","digit":"5","hold":7,"ms":108\.5\}\n)"
                           R"(\{"time":\d+\.\d{3},"line_time":0\.0000,"device":0,"path":")" + dev +
                           R"(","channel":2,"kind":"call","start":0\.0000,"end":0\.1085,"length":0\.1085,)"
                           R"("wall_start":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","fields":\[\],"digits":"5",)"
                           R"("rings":0,"tones":0,"events":1,"recording":null\}\n)")))
      << json.out;
}

TEST_F(Monitor, SeveralDevicesAreNamedByIndex) {
  const std::string quiet = Image("quiet", ts::EmptyPage());
  const std::string busy = Image("busy", DigitPage());
  const Result raw = Monitor_("--raw --polls 2 --interval 0 " + quiet + " " + busy);
  EXPECT_EQ(raw.status, 0);
  // Each poll reads the same page again: the run is held and released anew.
  EXPECT_EQ(raw.out, "dev1 .2257\ndev1 .2257\n");
}

TEST_F(Monitor, FailuresAreReportedWithThePath) {
  struct Case {
    std::string args;
    int status;
    std::string err;  // must occur in stderr
  };
  const std::string dev = Image("dev0", ts::EmptyPage());
  const std::string missing = dir_ + "/no-such-device";
  const Case cases[] = {
      {"--polls 1 " + missing, 1, "cannot open device " + missing},
      {"--polls 1 " + dev + " " + missing, 1, "cannot open device " + missing},
      {"--polls 3 " + dir_, 1, "cannot open device " + dir_},  // a directory cannot be a device
      {"--polls x " + dev, 2, "--polls needs a whole number"},
      {"--interval -1 " + dev, 2, "--interval needs a whole number"},
      {"--bogus " + dev, 2, "unknown option --bogus"},
      {"--raw --json " + dev, 2, "exclude each other"},
      {"", 2, "no device given"},
      // Two opens of one device would split its records between them.
      {"--polls 1 " + dev + " " + dev, 2, "device " + dev + " is given twice: two opens"},
      {"--polls 1 " + dev + " " + dir_ + "/./dev0", 2, "device " + dir_ + "/./dev0 is given twice (also as " + dev},
      {"--call-gap 0 " + dev, 2, "--call-gap needs a number of seconds above 0"},
      {"--duration x " + dev, 2, "--duration needs a number of seconds"},
      {"--record " + missing + " " + dev, 1, "cannot record in " + missing + ": No such file or directory"},
      {"--record " + dev + " " + dev, 1, "cannot record in " + dev + ": not a folder"},
      {"--record /proc --polls 1 " + dev, 1, "cannot record in /proc: no file can be made in it"},
      {"--serve 70000 " + dev, 2, "--serve needs [ADDR:]PORT"},
      {"--serve 0.0.0.0:0 " + dev, 2, "only with --serve-any-address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = Monitor_(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Monitor, HelpAndVersion) {
  const Result help = Monitor_("--help");
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--polls", "--interval", "--duration", "--raw", "--json", "--call-gap", "--record",
                             "--serve", "--serve-any-address", "--version", "Exit status: 0", "1 a device", "2 bad"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  const Result version = Monitor_("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("pavrino-monitor ") + PAVRINO_VERSION_TEXT + "\n");
}

TEST_F(Monitor, APortInUseIsAClearError) {
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(sock, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  const Result r = Monitor_("--polls 1 --serve " + port + " " + Image("dev0", ts::EmptyPage()));
  close(sock);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot serve the panel on 127.0.0.1:" + port + ": the port is already in use"),
            std::string::npos)
      << r.err;
}

TEST_F(Monitor, AnyAddressIsServedOnlyOnRequestAndWithAWarning) {
  const Result r = Monitor_("--polls 1 --serve 0.0.0.0:0 --serve-any-address " + Image("dev0", ts::EmptyPage()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning: the panel has no login"), std::string::npos) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(panel: http://0\.0\.0\.0:[1-9]\d*/\n)"))) << r.err;
}

TEST_F(Monitor, AWriteErrorIsReportedOnceAndMonitoringGoesOn) {
  // Files may grow to 20 KB: the call of 40 polls of the digit page (79,360
  // samples) cannot be written whole.
  const std::string dev = Image("dev0", DigitPage());
  mkdir((dir_ + "/rec").c_str(), 0755);
  const Result r = Monitor_("--polls 40 --interval 0 --record " + dir_ + "/rec " + dev, "trap '' XFSZ; ulimit -f 40; ");
  EXPECT_EQ(r.status, 0) << r.err;
  std::size_t reports = 0;
  for (std::size_t at = r.err.find("recording is incomplete"); at != std::string::npos;
       at = r.err.find("recording is incomplete", at + 1))
    ++reports;
  EXPECT_EQ(reports, 1u) << r.err;
  EXPECT_NE(r.err.find("recording " + dir_ + "/rec/dev0-ch2-"), std::string::npos) << r.err;
  // Every poll's digit is still reported, and the call's summary.
  EXPECT_NE(r.out.find("digits " + std::string(40, '5')), std::string::npos) << r.out;
}

TEST_F(Monitor, ADeviceWithoutRecordsIsNamedOnce) {
  // 10 s without a record gives one warning, however long it lasts after.
  const std::string dev = Image("dev0", ts::EmptyPage());
  const Result r = Monitor_("--duration 10.6 --interval 50 " + dev);
  EXPECT_EQ(r.status, 0);
  const std::string warning = "pavrino-monitor: no records from " + dev + " for 10 s\n";
  EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(warning), r.err.rfind(warning)) << r.err;
}

TEST_F(Monitor, PathsInJsonAreUtf8) {
  const std::string utf8 = Image("l\xC3\xADnea", DigitPage()), latin1 = Image("l\xEDnea", DigitPage());
  const Result r = Monitor_("--json --polls 1 " + utf8 + " " + latin1);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"path\":\"" + dir_ + "/l\xC3\xADnea\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"path\":\"" + dir_ + "/l\\u00ednea\""), std::string::npos) << r.out;
}

TEST_F(Monitor, StopsCleanlyOnSigterm) {
  const std::string dev = Image("dev0", ts::EmptyPage());
  const std::string err = dir_ + "/err";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!freopen(err.c_str(), "w", stderr)) _exit(126);
    execl(PAVRINO_MONITOR, PAVRINO_MONITOR, "--interval", "5", dev.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The stop handlers are in place before the device is opened.
  for (int i = 0; i < 1000 && Slurp(err).find("opened") == std::string::npos; ++i) usleep(10000);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

// pavrino-monitor run as a command on device image files.
#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "FileText.h"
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

using pavrino::testfiles::Slurp;

class Monitor : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/pavrino-monitor-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    // A monitor a failed check left running is stopped with its child.
    for (pid_t pid : started_) {
      if (waitpid(pid, nullptr, WNOHANG) != 0) continue;
      std::istringstream children(Slurp("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
      for (pid_t child; children >> child;) kill(child, SIGKILL);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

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
        std::system((setup + std::string(PAVRINO_MONITOR) + " --no-db " + args + " >" + out + " 2>" + err).c_str());
    return Result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out), Slurp(err)};
  }

  std::string dir_;
  std::vector<pid_t> started_;  // monitors started in the background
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
  const std::string notDevice = dir_ + "/notdev.txt";
  std::ofstream(notDevice) << "hello\n";
  const Case cases[] = {
      {"--polls 1 " + missing, 1, "cannot open device " + missing},
      {"--polls 1 " + dev + " " + missing, 1, "cannot open device " + missing},
      {"--polls 3 " + dir_, 1, "cannot open device " + dir_},  // a directory cannot be a device
      // Files that cannot be a device: too short to hold the DataPage, a
      // character device.
      {"--polls 3 " + notDevice, 1, "cannot open device " + notDevice + ": not a device: a file of 6 bytes is too short"},
      {"--polls 3 /dev/null", 1, "cannot open device /dev/null: a character device is not a device of this kind"},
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
  int inUse = 0;
  const int sock = ts::ListeningLoopbackSocket(&inUse);
  ASSERT_GE(sock, 0);
  const std::string port = std::to_string(inUse);
  const Result r = Monitor_("--polls 1 --serve " + port + " " + Image("dev0", ts::EmptyPage()));
  close(sock);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot serve the panel on 127.0.0.1:" + port + ": the port is already in use"),
            std::string::npos)
      << r.err;
}

// Beyond the loopback the panel needs a login (the line --hash-password
// prints, in the settings) and TLS, or --no-tls and a loud warning; a TLS
// file that is wrong stops the monitor, naming it and the fault.
TEST_F(Monitor, ThePanelBeyondTheLoopbackNeedsALoginAndTls) {
  const std::string dev = Image("dev0", ts::EmptyPage());
  const Result hashed = Monitor_("--hash-password", "printf 'right horse\\n' | ");
  ASSERT_EQ(hashed.status, 0) << hashed.err;
  EXPECT_TRUE(std::regex_match(hashed.out, std::regex(R"(password_hash = "\$argon2id\$v=19\$m=65536,t=2,p=1\$)"
                                                      R"([A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}"\n)")))
      << hashed.out;
  EXPECT_EQ(hashed.err.find("right horse"), std::string::npos);
  const std::string login = dir_ + "/login.toml", wrongHash = dir_ + "/wrong.toml";
  std::ofstream(login) << "[panel]\n" << hashed.out;
  std::ofstream(wrongHash) << "[panel]\npassword_hash = \"right horse\"\n";
  const std::string cert = dir_ + "/cert.pem", key = dir_ + "/key.pem", other = dir_ + "/other.pem";
  for (const std::string& k : {key, other})
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " + k +
                           " -out " + (k == key ? cert : dir_ + "/other-cert.pem") + " 2>/dev/null").c_str()), 0);
  const std::string any = "--polls 1 --serve 0.0.0.0:0 --serve-any-address ";
  const std::string tls = " --tls-cert " + cert + " --tls-key " + key;
  const struct {
    std::string args;
    int status;
    std::string err;  // must occur in stderr
  } cases[] = {
      {any + dev, 2, "--serve-any-address needs a login: run pavrino-monitor --hash-password"},
      {any + tls + " " + dev, 2, "--serve-any-address needs a login"},
      {"--config " + login + " " + any + dev, 2, "--serve-any-address needs TLS"},
      {"--config " + wrongHash + " " + any + tls + " " + dev, 2, "panel.password_hash': expected an argon2id hash"},
      {"--serve 0 --tls-cert " + cert + " " + dev, 2, "--tls-cert needs --tls-key"},
      {"--polls 1" + tls + " " + dev, 2, "--tls-cert needs --serve"},
      {"--serve 0 --no-tls " + dev, 2, "--no-tls goes with --serve-any-address only"},
      {"--config " + login + " " + any + "--no-tls" + tls + " " + dev, 2, "exclude each other"},
      {"--config " + login + " " + any + "--tls-cert " + dir_ + "/none.pem --tls-key " + key + " " + dev, 1,
       "--tls-cert " + dir_ + "/none.pem: No such file or directory"},
      {"--config " + login + " " + any + "--tls-cert " + key + " --tls-key " + key + " " + dev, 1,
       "--tls-cert " + key + ": not a PEM certificate"},
      {"--config " + login + " " + any + "--tls-cert " + cert + " --tls-key " + cert + " " + dev, 1,
       "--tls-key " + cert + ": not a PEM private key"},
      {"--config " + login + " " + any + "--tls-cert " + cert + " --tls-key " + other + " " + dev, 1,
       "--tls-key " + other + ": not the key of the certificate in " + cert},
      {"--config " + login + " " + any + "--no-tls " + dev, 0, "WARNING: --no-tls: the panel's password"},
      {"--config " + login + " " + any + tls + " " + dev, 0, "panel: https://0.0.0.0:"},
      {"--config " + login + " --polls 1 --serve 0 " + dev, 0, "panel: http://127.0.0.1:"},  // a login, in the clear on the loopback
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = Monitor_(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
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
  // Every poll's digit is still reported, and the call's summary, which
  // says that its recording lacks a part.
  EXPECT_NE(r.out.find("digits " + std::string(40, '5')), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(recording dev0-ch2-\d{8}T\d{6}\.\d{3}Z\.wav \(incomplete\)\n)")))
      << r.out;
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
    execl(PAVRINO_MONITOR, PAVRINO_MONITOR, "--no-db", "--interval", "5", dev.c_str(), static_cast<char*>(nullptr));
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

// A running monitor: its supervisor's pid, and the pid of the child that
// does the work (the one that holds the devices and the files).
struct Running {
  pid_t supervisor = -1, child = -1;
};

pid_t ChildOf(pid_t parent) {
  for (int i = 0; i < 500; ++i) {
    std::istringstream children(Slurp("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                                      "/children"));
    pid_t child = -1;
    if (children >> child) return child;
    usleep(10000);
  }
  return -1;
}

// Starts the monitor with stdout and stderr to files (stdout to `outFd` when
// given) and waits until it has opened its devices.
Running Start(const std::vector<std::string>& args, const std::string& out, const std::string& err, int outFd = -1) {
  Running r;
  r.supervisor = fork();
  if (r.supervisor == 0) {
    if (outFd >= 0) dup2(outFd, 1);
    else if (!freopen(out.c_str(), "w", stdout)) _exit(126);
    if (!freopen(err.c_str(), "w", stderr)) _exit(126);
    std::vector<char*> argv = {const_cast<char*>(PAVRINO_MONITOR), const_cast<char*>("--no-db")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(PAVRINO_MONITOR, argv.data());
    _exit(127);
  }
  for (int i = 0; i < 1000 && Slurp(err).find("opened") == std::string::npos; ++i) usleep(10000);
  r.child = ChildOf(r.supervisor);
  return r;
}

// Waits up to `ms` for a child of this process; its wait status or -1.
int WaitMs(pid_t pid, int ms) {
  for (int waited = 0; waited <= ms; waited += 10) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    usleep(10000);
  }
  return -1;
}

TEST_F(Monitor, AnImageIsReadWithOneWarning) {
  // An all-zero image: every record is channel 0, full-scale low. It is
  // read, as an image may be meant, with one warning.
  const std::string zeros = Image("zeros", ts::Page(PAVRINO_DATA_PAGE_BYTES, 0));
  const Result r = Monitor_("--polls 3 --interval 0 " + zeros);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string warning = "pavrino-monitor: warning: " + zeros + " is a regular file, not a block device: it is "
                              "read as a device image\n";
  EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(warning), r.err.rfind(warning)) << r.err;
}

TEST_F(Monitor, StandardOutputThatIsNotReadDoesNotHoldUpAStop) {
  // JSON of a digit on every poll into a pipe nobody reads: the pipe fills
  // and the poll thread blocks in its write.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const std::string dev = Image("dev0", DigitPage());
  const Running m = Start({"--json", "--interval", "0", dev}, "", dir_ + "/err", pipeFds[1]);
  started_.push_back(m.supervisor);
  close(pipeFds[1]);
  int queued = 0;
  for (int i = 0; i < 500 && queued < 60000; ++i, usleep(10000)) ioctl(pipeFds[0], FIONREAD, &queued);
  EXPECT_GE(queued, 60000) << "the pipe did not fill";
  usleep(100000);
  kill(m.supervisor, SIGTERM);
  kill(m.supervisor, SIGTERM);
  const int status = WaitMs(m.supervisor, 5000);
  if (status < 0) kill(m.child, SIGKILL), kill(m.supervisor, SIGKILL), waitpid(m.supervisor, nullptr, 0);
  close(pipeFds[0]);
  ASSERT_GE(status, 0) << "still running 5 s after two SIGTERMs\n" << Slurp(dir_ + "/err");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(Slurp(dir_ + "/err").find("standard output takes nothing; stopping without writing to it"),
            std::string::npos)
      << Slurp(dir_ + "/err");
}

TEST_F(Monitor, AStopEndsTheIntervalAtOnce) {
  // The page holds less than a full page: after each poll the monitor waits
  // its 5 s. A stop in that wait ends the call and closes the device.
  const std::string dev = Image("dev0", DigitPage());
  const std::string out = dir_ + "/out", err = dir_ + "/err";
  const Running m = Start({"--interval", "5000", dev}, out, err);
  started_.push_back(m.supervisor);
  for (int i = 0; i < 500 && Slurp(out).find("DTMF 5") == std::string::npos; ++i) usleep(10000);
  kill(m.supervisor, SIGTERM);
  const int status = WaitMs(m.supervisor, 5000);
  ASSERT_GE(status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Slurp(err).find("does not answer"), std::string::npos) << Slurp(err);
  EXPECT_NE(Slurp(out).find("dev0 ch 2  CALL"), std::string::npos) << Slurp(out);
}

TEST_F(Monitor, OneMonitorPerDeviceAndNoneLeftBehindItsParent) {
  // The subreaper takes the monitor's child when its supervisor is killed.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::string dev = Image("dev0", DigitPage());
  const Running first = Start({"--interval", "20", dev}, dir_ + "/out1", dir_ + "/err1");
  started_.push_back(first.supervisor);
  ASSERT_GT(first.child, 0);
  const Result second = Monitor_("--polls 1 " + dev);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("cannot monitor device " + dev + ": another process is monitoring it"), std::string::npos)
      << second.err;
  // kill -9 of the supervisor: the child stops as on SIGTERM, ending its call.
  kill(first.supervisor, SIGKILL);
  waitpid(first.supervisor, nullptr, 0);
  const int status = WaitMs(first.child, 5000);
  if (status < 0) kill(first.child, SIGKILL), waitpid(first.child, nullptr, 0);
  ASSERT_GE(status, 0) << "the child went on polling without its parent";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(Slurp(dir_ + "/out1").find("CALL"), std::string::npos) << Slurp(dir_ + "/out1");
  const Result third = Monitor_("--polls 1 " + dev);
  EXPECT_EQ(third.status, 0) << "the lock went with the monitor\n" << third.err;
}

bool ValidJson(const std::string& path) {
  return std::system(("python3 -c 'import json,sys; json.load(open(sys.argv[1]))' '" + path + "'").c_str()) == 0;
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Monitor, AKilledMonitorsRecordingIsReadableAndRepairedOnTheNextStart) {
  // A digit on every poll: a call that goes on until the monitor is killed.
  const std::string dev = Image("dev0", DigitPage()), rec = dir_ + "/rec";
  mkdir(rec.c_str(), 0755);
  const Running m = Start({"--interval", "20", "--record", rec, dev}, dir_ + "/out", dir_ + "/err");
  started_.push_back(m.supervisor);
  ASSERT_GT(m.child, 0);
  std::string wav, json;
  for (int i = 0; i < 500; ++i, usleep(10000)) {
    const auto files = FilesIn(rec);
    if (files.size() == 2) json = rec + "/" + files[0], wav = rec + "/" + files[1];
    if (!json.empty() && Slurp(json).find("\"ms\":108.5},\n  {") != std::string::npos) break;
  }
  usleep(600000);  // the header is brought up to date four times a second
  kill(m.child, SIGKILL);
  kill(m.supervisor, SIGKILL);
  waitpid(m.supervisor, nullptr, 0);
  usleep(100000);
  ASSERT_FALSE(wav.empty()) << Slurp(dir_ + "/err");
  SF_INFO info{};
  SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  sf_close(f);
  EXPECT_GT(info.frames, 0) << "the header counts the samples written before the last update";
  EXPECT_TRUE(ValidJson(json)) << Slurp(json);
  EXPECT_NE(Slurp(json).find("\"state\":\"recording\""), std::string::npos) << Slurp(json);
  EXPECT_NE(Slurp(json).find("\"kind\":\"dtmf\""), std::string::npos) << Slurp(json);

  // The next monitor on the folder repairs the header and marks the call.
  struct stat st {};
  ASSERT_EQ(stat(wav.c_str(), &st), 0);
  const long long held = st.st_size - 44;  // the data after the 44-byte header
  const Result next = Monitor_("--polls 1 --record " + rec + " " + Image("dev1", ts::EmptyPage()));
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.err.find(wav + " was left unfinished by a monitor that did not end its call; its header now counts "
                          "the " + std::to_string(held) + " samples it holds and its JSON file says \"interrupted\""),
            std::string::npos)
      << next.err;
  f = sf_open(wav.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  sf_close(f);
  EXPECT_EQ(info.frames, held);
  EXPECT_TRUE(ValidJson(json));
  EXPECT_NE(Slurp(json).find("\"state\":\"interrupted\""), std::string::npos) << Slurp(json);
  const Result again = Monitor_("--polls 1 --record " + rec + " " + Image("dev1", ts::EmptyPage()));
  EXPECT_EQ(again.err.find("left unfinished"), std::string::npos) << "repaired once\n" << again.err;
}

TEST_F(Monitor, ARecordingThatCannotStartLeavesNothingBehind) {
  // No file may grow past 0 bytes: the WAV header cannot be written. The
  // call (the digit of every poll, 0.36 s) says so once and leaves no empty
  // file; the monitoring goes on.
  const std::string dev = Image("dev0", DigitPage()), rec = dir_ + "/rec";
  mkdir(rec.c_str(), 0755);
  // Only the monitor has the limit; its output goes through pipes.
  const std::string out = dir_ + "/out", err = dir_ + "/err";
  const int status = std::system(("{ (trap '' XFSZ; ulimit -f 0; exec " + std::string(PAVRINO_MONITOR) +
                                  " --no-db --polls 3 --interval 0 --record " + rec + " " + dev +
                                  "; echo $? >" + dir_ + "/status) | cat >" + out + "; } 2>&1 | cat >" + err)
                                     .c_str());
  ASSERT_EQ(status, 0);
  const Result r{std::stoi("0" + Slurp(dir_ + "/status")), Slurp(out), Slurp(err)};
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(FilesIn(rec), std::vector<std::string>{});
  std::size_t said = 0;
  for (std::size_t at = r.err.find("cannot record " + rec + "/dev0-ch2-"); at != std::string::npos;
       at = r.err.find("cannot record " + rec, at + 1))
    ++said;
  EXPECT_EQ(said, 1u) << r.err;
  EXPECT_NE(r.err.find(".wav: File too large"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("digits 555  rings 0  tones 0\n"), std::string::npos) << "no recording named\n" << r.out;
}

TEST_F(Monitor, ARecordingsFilesAreWrittenThroughTheirOwnDescriptors) {
  // The sidecar's name is made to lead to another file while the call goes
  // on: the call's end writes the file the monitor made, never the target.
  const std::string dev = Image("dev0", DigitPage()), rec = dir_ + "/rec", target = dir_ + "/target";
  mkdir(rec.c_str(), 0755);
  std::ofstream(target) << "keep\n";
  const Running m = Start({"--interval", "20", "--record", rec, dev}, dir_ + "/out", dir_ + "/err");
  started_.push_back(m.supervisor);
  std::string json;
  for (int i = 0; i < 500 && json.empty(); ++i, usleep(10000))
    for (const std::string& f : FilesIn(rec))
      if (f.size() > 5 && f.substr(f.size() - 5) == ".json") json = rec + "/" + f;
  ASSERT_FALSE(json.empty()) << Slurp(dir_ + "/err");
  ASSERT_EQ(symlink(target.c_str(), (json + ".link").c_str()), 0);
  ASSERT_EQ(rename((json + ".link").c_str(), json.c_str()), 0);
  usleep(100000);
  kill(m.supervisor, SIGTERM);
  ASSERT_GE(WaitMs(m.supervisor, 5000), 0);
  EXPECT_EQ(Slurp(target), "keep\n");
  EXPECT_NE(Slurp(dir_ + "/out").find("CALL"), std::string::npos) << Slurp(dir_ + "/out");
}

}  // namespace

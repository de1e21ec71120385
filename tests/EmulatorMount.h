// pavrino-emu mounted for a test: each Emulator mounts a scenario on a fresh
// temporary folder and always unmounts; skipped where FUSE cannot mount.
#ifndef PAVRINO_TESTS_EMULATOR_MOUNT_H
#define PAVRINO_TESTS_EMULATOR_MOUNT_H

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FileText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pavrino::testmount {

// A stuck mount must fail the test, not hang the suite.
inline const unsigned kWatchdog = (alarm(120), 0u);

inline void SleepMs(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

inline std::string ReadFile(const std::string& path) { return testfiles::Slurp(path); }

// Runs argv with stdout and stderr into `log`; returns the child's pid.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Waits up to `ms` for the child to exit; returns its wait status or -1.
inline int WaitFor(pid_t pid, int ms) {
  for (int waited = 0; waited <= ms; waited += 10) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    SleepMs(10);
  }
  return -1;
}

class Emulator {
 public:
  // Mounts `scenario` with extra emulator arguments; sets skip/failure text.
  Emulator(const std::string& scenario, std::vector<std::string> extra = {}) {
    char tmpl[] = "/tmp/pavrino-e2e-XXXXXX";
    dir_ = mkdtemp(tmpl);
    mount_ = dir_ + "/mnt";
    mkdir(mount_.c_str(), 0755);
    scenarioPath_ = dir_ + "/test.scn";
    std::ofstream(scenarioPath_) << scenario;
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      skip_ = "FUSE is not available here (/dev/fuse: " + std::string(std::strerror(errno)) + ")";
      return;
    }
    std::vector<std::string> argv = {PAVRINO_EMU, mount_, "--scenario", scenarioPath_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = Spawn(argv, dir_ + "/emu.log");
    for (int waited = 0; waited < 10000; waited += 20) {
      struct stat st {};
      if (stat((mount_ + "/dev0").c_str(), &st) == 0) return;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        const std::string log = ReadFile(dir_ + "/emu.log");
        if (log.find("cannot mount") != std::string::npos)
          skip_ = "FUSE cannot mount here: " + log;
        else
          failure_ = "pavrino-emu exited: " + log;
        return;
      }
      SleepMs(20);
    }
    failure_ = "pavrino-emu did not mount within 10 s";
  }
  ~Emulator() {
    Stop(SIGTERM);
    Unmount();
    std::remove(scenarioPath_.c_str());
    std::remove((dir_ + "/emu.log").c_str());
    rmdir(mount_.c_str());
    rmdir(dir_.c_str());
  }
  void Stop(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    kill(pid_, SIGCONT);  // a stopped emulator takes its signal
    if (WaitFor(pid_, 5000) < 0) {
      kill(pid_, SIGKILL);
      WaitFor(pid_, 5000);
    }
    pid_ = -1;
  }
  void Unmount() {
    // A killed emulator leaves its mount behind; a lazy unmount clears it.
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execlp("fusermount3", "fusermount3", "-u", "-z", mount_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (WaitFor(pid, 5000) < 0) kill(pid, SIGKILL);
  }
  // Sends a signal and goes on (SIGSTOP: a device that no longer answers).
  void Signal(int signal) {
    if (pid_ > 0) kill(pid_, signal);
  }
  std::string Device(int n) const { return mount_ + "/dev" + std::to_string(n); }
  const std::string& skip() const { return skip_; }
  const std::string& failure() const { return failure_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, mount_, scenarioPath_, skip_, failure_;
  pid_t pid_ = -1;
};

#define MOUNT_OR_SKIP(emu)                          \
  do {                                              \
    if (!(emu).skip().empty()) GTEST_SKIP() << (emu).skip(); \
    ASSERT_TRUE((emu).failure().empty()) << (emu).failure(); \
  } while (0)

}  // namespace pavrino::testmount

#endif  // PAVRINO_TESTS_EMULATOR_MOUNT_H

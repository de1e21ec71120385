#include "Supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace pavrino::monitor {

void Supervise(const sigset_t& stopSignals, int* statusFd) {
  *statusFd = -1;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (child == 0) {
    ::close(fds[0]);
    // A supervisor killed outright (SIGKILL) forwards nothing: the kernel
    // stops the child instead. The check after it covers a supervisor that
    // died before the request was made.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::raise(SIGTERM);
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

}  // namespace pavrino::monitor

// The service notices as systemd receives them: datagrams on the socket that
// NOTIFY_SOCKET names, read here; and the watchdog interval from
// WATCHDOG_USEC for this process.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ChildProcess.h"
#include "ServiceNotify.h"

using namespace pavrino::service;

TEST(ServiceNotify, NoticesOnTheNotifySocket) {
  pavrino::testsupport::TempDir dir;
  const std::string path = dir / "notify";
  const int fd = pavrino::testsupport::BoundDatagramSocket(path);
  ASSERT_GE(fd, 0);
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  auto next = [&] {
    char buf[512];
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("(nothing)");
  };
  NotifyReady("monitoring 2 devices");
  EXPECT_EQ(next(), "READY=1\nSTATUS=monitoring 2 devices");
  NotifyWatchdog();
  EXPECT_EQ(next(), "WATCHDOG=1");
  NotifyStatus("line\nbreak");
  EXPECT_EQ(next(), "STATUS=line break");
  NotifyStopping();
  EXPECT_EQ(next(), "STOPPING=1");
  unsetenv("NOTIFY_SOCKET");
  NotifyReady();  // outside a service: nothing, no error
  EXPECT_EQ(next(), "(nothing)");
  close(fd);

  unsetenv("WATCHDOG_USEC");
  EXPECT_EQ(WatchdogIntervalMicroseconds(), 0u);
  setenv("WATCHDOG_USEC", "30000000", 1);
  setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
  EXPECT_EQ(WatchdogIntervalMicroseconds(), 15000000u);
  setenv("WATCHDOG_PID", "1", 1);  // meant for another process
  EXPECT_EQ(WatchdogIntervalMicroseconds(), 0u);
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
}

#include "ServiceNotify.h"

#include <systemd/sd-daemon.h>

namespace pavrino::service {
namespace {

// A status holds no line feed: it would start another assignment.
std::string OneLine(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace

void NotifyReady(const std::string& status) {
  if (status.empty()) sd_notify(0, "READY=1");
  else sd_notify(0, ("READY=1\nSTATUS=" + OneLine(status)).c_str());
}

void NotifyWatchdog() { sd_notify(0, "WATCHDOG=1"); }

void NotifyStopping() { sd_notify(0, "STOPPING=1"); }

void NotifyStatus(const std::string& status) { sd_notify(0, ("STATUS=" + OneLine(status)).c_str()); }

unsigned long long WatchdogIntervalMicroseconds() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return 0;
  return usec / 2;
}

}  // namespace pavrino::service

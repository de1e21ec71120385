// What the monitor tells its service manager, through libsystemd's
// sd_notify: that it is ready (after the devices opened), that it is alive
// (the watchdog, from the poll loop), and that it is stopping. Outside a
// service (no NOTIFY_SOCKET) each call does nothing.
#ifndef PAVRINO_TOOLS_SERVICE_NOTIFY_H
#define PAVRINO_TOOLS_SERVICE_NOTIFY_H

#include <string>

namespace pavrino::service {

// READY=1, with STATUS=<status> when STATUS is not empty.
void NotifyReady(const std::string& status = "");
// WATCHDOG=1: the poll loop is alive.
void NotifyWatchdog();
// STOPPING=1.
void NotifyStopping();
// STATUS=<status>: one line that systemctl status shows.
void NotifyStatus(const std::string& status);
// How often to send NotifyWatchdog: half the unit's WatchdogSec, in
// microseconds; 0 when the service manager expects none. The watchdog is
// set for the service's main process: ask before forking.
unsigned long long WatchdogIntervalMicroseconds();

}  // namespace pavrino::service

#endif  // PAVRINO_TOOLS_SERVICE_NOTIFY_H

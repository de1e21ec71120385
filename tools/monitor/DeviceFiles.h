// The device paths the monitor is given: whether each can be a device at
// all, the lock that keeps a second monitor off it, and the library's open.
#ifndef PAVRINO_TOOLS_MONITOR_DEVICE_FILES_H
#define PAVRINO_TOOLS_MONITOR_DEVICE_FILES_H

#include <cstdint>
#include <string>

namespace pavrino::monitor {

// Before the library opens `path`. A device is a block device; a regular
// file is taken as a device image when it holds at least the DataPage (a
// warning in *warning, unless it is served by a FUSE file system such as the
// emulator's); anything else is refused with the reason in *error.
bool CheckDevicePath(const std::string& path, std::string* error, std::string* warning);

// Takes the monitor's lock on `path` (an exclusive flock on a descriptor of
// its own, held until the process ends): a second monitor on the same device
// would take half of its records. False with the reason when another
// process holds it.
bool LockDevice(const std::string& path, std::string* error);

// PavrinoInit with the library's "opened" message sent to standard error,
// which keeps standard output for events. -1 when it cannot be opened.
std::int32_t OpenDevice(const std::string& path);

// Why the library could not open `path`.
std::string WhyNotOpened(const std::string& path);

}  // namespace pavrino::monitor

#endif  // PAVRINO_TOOLS_MONITOR_DEVICE_FILES_H

// Reads one device's DataPages on a thread of its own, so that a device that
// stalls holds up nobody but itself. The library's poll reads and walks in
// one call, through one buffer for all devices, and takes one caller at a
// time; the monitor therefore reads each page here, as the poll reads it
// (one positioned read of the DataPage, around the page cache), and has the
// poll thread walk it with the library's own walk (PavrinoWalkPage), which
// takes the whole records that arrived, as the poll does.
#ifndef PAVRINO_TOOLS_MONITOR_DEVICE_READER_H
#define PAVRINO_TOOLS_MONITOR_DEVICE_READER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace pavrino::monitor {

class DeviceReader {
 public:
  DeviceReader() = default;
  DeviceReader(const DeviceReader&) = delete;
  DeviceReader& operator=(const DeviceReader&) = delete;
  // Leaves a thread that is still inside a read behind (detached): it holds
  // nothing the process needs. The descriptor stays open to the end.
  ~DeviceReader();

  // Opens `path` for reading and starts the thread; false with the reason.
  bool Open(const std::string& path, std::string* error);

  // Asks for the next page; ignored while a read is asked for or under way.
  void Request();
  // Whether a read was asked for and has not been taken yet.
  bool busy();
  // Waits until the read asked for has ended or `until`; true when it has.
  bool WaitUntil(std::chrono::steady_clock::time_point until);
  // Since when the read in progress has been going on; no value between reads.
  bool readingSince(std::chrono::steady_clock::time_point* since);
  // Takes an ended read: the bytes delivered, or -1 when it failed; false
  // when no read has ended. `page` then holds what arrived.
  bool Take(std::int32_t* bytes, const std::uint8_t** page);

 private:
  // What the thread shares with its reader; the thread holds it too, so that
  // a thread left inside a read outlives its reader safely.
  struct Shared {
    ~Shared();
    int fd = -1;
    std::uint8_t* buffer = nullptr;  // aligned for reads around the page cache
    std::mutex mutex;
    std::condition_variable signal;
    enum class State { Idle, Asked, Reading, Ended, Quit } state = State::Idle;
    std::int32_t bytes = 0;
    std::chrono::steady_clock::time_point since{};
  };
  static void Run(const std::shared_ptr<Shared>& s);

  std::shared_ptr<Shared> s_;
  std::thread thread_;
};

}  // namespace pavrino::monitor

#endif  // PAVRINO_TOOLS_MONITOR_DEVICE_READER_H

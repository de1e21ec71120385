#include "PollLoop.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "pavrino/PavrinoDevice.h"
#include "pavrino/PavrinoPoll.h"

namespace pavrino::monitor {
namespace {

constexpr int kReadAttempts = 3;         // failed reads in a row that lose a device
constexpr int kSlowReadMs = 100;         // how long a round waits for a device's read
constexpr int kUnansweredMs = 1000;      // a read this long names its device on standard error
constexpr int kStopReadGraceMs = 400;    // how long a stop waits for the reads under way

}  // namespace

void StdoutWriter::Write(const std::string& text) {
  if (text.empty()) return;
  std::lock_guard<std::timed_mutex> lock(mutex_);
  writing_ = true;
  for (std::size_t done = 0; done < text.size() && !broken_;) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken_ = true;  // a closed pipe or a failing file: the events go on elsewhere (the panel, the recordings)
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  writing_ = false;
}

bool StdoutWriter::WriteWithin(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::timed_mutex> lock(mutex_, deadline);
  if (!lock.owns_lock()) return false;
  for (std::size_t done = 0; done < text.size() && !broken_;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLOUT, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    // A pipe that polls writable takes PIPE_BUF bytes without blocking.
    const std::size_t piece = std::min<std::size_t>(text.size() - done, PIPE_BUF);
    const ssize_t n = ::write(fd_, text.data() + done, piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

PollLoop::PollLoop(PollSettings settings, std::vector<std::int32_t> devices, std::vector<DeviceReader*> readers,
                   LineMonitor* monitor, std::string* text, StdoutWriter* out)
    : settings_(settings), devices_(std::move(devices)), readers_(std::move(readers)),
      failures_(devices_.size(), 0), slow_(devices_.size(), false), monitor_(monitor), text_(text), out_(out),
      lost_(devices_.size(), false), lastRecordsMs_(new std::atomic<long long>[devices_.size()]) {
  for (std::size_t i = 0; i < devices_.size(); ++i) lastRecordsMs_[i] = 0;
}

double PollLoop::Wall() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

Moment PollLoop::Now() const { return Moment{Wall(), std::chrono::system_clock::now()}; }

int PollLoop::status() {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

void PollLoop::Stop() {
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    stop_ = true;
  }
  stopSignal_.notify_all();
}

void PollLoop::Flush() {
  std::string pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending.swap(*text_);
  }
  out_->Write(pending);
}

void PollLoop::AwaitReads(std::chrono::milliseconds grace) {
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < readers_.size(); ++i) {
    if (lost_[i]) continue;
    std::chrono::steady_clock::time_point since;
    if (!readers_[i]->busy()) continue;
    // A read asked for whose thread has not begun it counts from now.
    if (!readers_[i]->readingSince(&since)) since = now;
    const auto until = std::max(since + std::chrono::milliseconds(kSlowReadMs), now + grace);
    while (!readers_[i]->WaitUntil(std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))))
      if (std::chrono::steady_clock::now() >= until || (stop_ && grace.count() == 0)) break;
    std::chrono::steady_clock::time_point still;
    if (readers_[i]->readingSince(&still) && !slow_[i] && grace.count() == 0 &&
        std::chrono::steady_clock::now() - still >= std::chrono::milliseconds(kUnansweredMs)) {
      slow_[i] = true;
      std::fprintf(stderr, "pavrino-monitor: %s does not answer a read; the other devices go on\n",
                   monitor_->devices()[i].path.c_str());
    }
  }
}

bool PollLoop::TakePage(std::size_t i, std::vector<char>* report, bool* fullPage) {
  std::int32_t bytes = 0;
  const std::uint8_t* page = nullptr;
  if (!readers_[i]->Take(&bytes, &page)) return true;  // still reading: a later round takes it
  std::lock_guard<std::mutex> lock(mutex_);
  if (monitor_->finished()) return false;
  const std::string& path = monitor_->devices()[i].path;
  if (slow_[i]) {
    slow_[i] = false;
    std::fprintf(stderr, "pavrino-monitor: %s answers again\n", path.c_str());
  }
  if (bytes < 0) {
    if (++failures_[i] == 1) std::fprintf(stderr, "pavrino-monitor: cannot read %s; reading it again\n", path.c_str());
    if (failures_[i] < kReadAttempts) return true;
    std::fprintf(stderr, "device lost: %s\n", path.c_str());
    lost_[i] = true;
    status_ = 1;
    monitor_->FinishDevice(i, Now());
    PavrinoClose(devices_[i]);
    return true;
  }
  failures_[i] = 0;
  // The poll's walk over the whole records that arrived.
  const std::int32_t records = PavrinoWalkPage(devices_[i], page, bytes / PAVRINO_RECORD_BYTES, report->data());
  if (records > 0) lastRecordsMs_[i] = static_cast<long long>(Wall() * 1000.0);
  if (records == PAVRINO_PAGE_RECORDS) *fullPage = true;
  monitor_->Page(i, records, page, report->data(), Now());
  return true;
}

void PollLoop::Run() {
  std::vector<char> report(PAVRINO_REPORT_BYTES);
  for (long long round = 0; settings_.polls < 0 || round < settings_.polls; ++round) {
    bool fullPage = false, anyLeft = false;
    for (std::size_t i = 0; i < devices_.size(); ++i)
      if (!lost_[i]) readers_[i]->Request();
    AwaitReads(std::chrono::milliseconds(0));
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      if (lost_[i]) continue;
      if (!TakePage(i, &report, &fullPage)) return;
      Flush();
      anyLeft = anyLeft || !lost_[i];
    }
    if (stop_ || !anyLeft) break;
    const bool last = settings_.polls >= 0 && round + 1 >= settings_.polls;
    if (!fullPage && !last && settings_.intervalMs > 0) {
      std::unique_lock<std::mutex> lock(stopMutex_);
      stopSignal_.wait_for(lock, std::chrono::milliseconds(settings_.intervalMs), [this] { return stop_.load(); });
    }
  }
  // The reads still under way end first, unless a device does not answer.
  AwaitReads(std::chrono::milliseconds(kStopReadGraceMs));
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (lost_[i]) continue;
    bool unused = false;
    if (!TakePage(i, &report, &unused)) return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (monitor_->finished()) return;
    bool stuck = false;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      if (lost_[i] || !readers_[i]->busy()) continue;
      stuck = true;
      std::fprintf(stderr, "pavrino-monitor: %s does not answer; stopping without it\n",
                   monitor_->devices()[i].path.c_str());
    }
    monitor_->Finish(Now());
    // Closing a file whose server has stopped waits for it as a read does,
    // and devices may share one server: then none is closed.
    for (std::size_t i = 0; i < devices_.size() && !stuck; ++i)
      if (!lost_[i]) PavrinoClose(devices_[i]);
  }
  Flush();
}

void PollLoop::Abandon(std::chrono::milliseconds limit) {
  std::string pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!monitor_->finished()) monitor_->Finish(Now());
    pending.swap(*text_);
  }
  if (out_->writing() || !out_->WriteWithin(pending, limit))
    std::fprintf(stderr, "pavrino-monitor: standard output takes nothing; stopping without writing to it\n");
}

}  // namespace pavrino::monitor

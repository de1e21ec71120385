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

namespace pavrino::monitor {
namespace {

constexpr int kReadAttempts = 3;  // a read that fails is tried again at once, twice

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

PollLoop::PollLoop(PollSettings settings, std::vector<std::int32_t> devices, LineMonitor* monitor, std::string* text,
                   StdoutWriter* out)
    : settings_(settings), devices_(std::move(devices)), monitor_(monitor), text_(text), out_(out),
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

// False when the stop path has ended the calls without this read.
bool PollLoop::ReadAndHandle(std::size_t i, std::vector<std::uint8_t>* page, std::vector<char>* report,
                             bool* fullPage) {
  std::int32_t records = -1;
  for (int attempt = 0; attempt < kReadAttempts && records < 0 && !stop_; ++attempt) {
    std::memset(page->data(), 0xFF, page->size());
    reading_ = static_cast<int>(i);
    records = PavrinoReadData(devices_[i], page->data(), report->data());
    reading_ = -1;
    if (records < 0 && attempt == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (monitor_->finished()) return false;
      std::fprintf(stderr, "pavrino-monitor: cannot read %s; reading it again\n", monitor_->devices()[i].path.c_str());
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (monitor_->finished()) return false;
  if (records < 0) {
    if (stop_) return true;  // stopped between attempts
    std::fprintf(stderr, "device lost: %s\n", monitor_->devices()[i].path.c_str());
    lost_[i] = true;
    status_ = 1;
    monitor_->FinishDevice(i, Now());
    PavrinoClose(devices_[i]);
    return true;
  }
  if (records > 0) lastRecordsMs_[i] = static_cast<long long>(Wall() * 1000.0);
  if (records == PAVRINO_PAGE_RECORDS) *fullPage = true;
  monitor_->Page(i, records, page->data(), report->data(), Now());
  return true;
}

void PollLoop::Run() {
  std::vector<std::uint8_t> page(PAVRINO_DATA_PAGE_BYTES);
  std::vector<char> report(PAVRINO_REPORT_BYTES);
  for (long long round = 0; settings_.polls < 0 || round < settings_.polls; ++round) {
    bool fullPage = false, anyLeft = false;
    for (std::size_t i = 0; i < devices_.size() && !stop_; ++i) {
      if (lost_[i]) continue;
      if (!ReadAndHandle(i, &page, &report, &fullPage)) return;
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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (monitor_->finished()) return;
    monitor_->Finish(Now());
    for (std::size_t i = 0; i < devices_.size(); ++i)
      if (!lost_[i]) PavrinoClose(devices_[i]);
  }
  Flush();
}

void PollLoop::Abandon(std::chrono::milliseconds limit) {
  std::string pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!monitor_->finished()) {
      const int reading = reading_;
      if (reading >= 0)
        std::fprintf(stderr, "pavrino-monitor: %s does not answer; stopping without it\n",
                     monitor_->devices()[static_cast<std::size_t>(reading)].path.c_str());
      monitor_->Finish(Now());
    }
    pending.swap(*text_);
  }
  if (out_->writing() || !out_->WriteWithin(pending, limit))
    std::fprintf(stderr, "pavrino-monitor: standard output takes nothing; stopping without writing to it\n");
}

}  // namespace pavrino::monitor

#include "Recording.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pavrino::monitor {
namespace {

SNDFILE* Wav(void* p) { return static_cast<SNDFILE*>(p); }

}  // namespace

bool CheckRecordFolder(const std::string& dir, std::string* error) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = "not a folder";
    return false;
  }
  // access() answers for the real user; a file made and removed answers for sure.
  std::string probe = dir + "/.pavrino-monitor-XXXXXX";
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) {
    *error = std::string("no file can be made in it: ") + std::strerror(errno);
    return false;
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

std::string FileNamePart(const std::string& path) {
  std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  if (base.empty()) base = "device";
  for (char& c : base) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    if (!keep) c = '_';
  }
  return base;
}

LineRecording::~LineRecording() {
  if (wav_) sf_close(Wav(wav_));
}

bool LineRecording::Open(const std::string& dir, const std::string& baseName) {
  dir_ = dir;
  held_.clear();
  written_ = 0;
  failed_ = false;
  for (int n = 1; n < 1000; ++n) {
    const std::string name = baseName + (n == 1 ? "" : "-" + std::to_string(n));
    const std::string wav = dir + "/" + name + ".wav", json = dir + "/" + name + ".json";
    // The sidecar's name is taken first, so that both names are ours.
    const int sidecar = ::open(json.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (sidecar < 0) {
      if (errno == EEXIST) continue;
      std::fprintf(stderr, "pavrino-monitor: cannot record %s: %s\n", json.c_str(), std::strerror(errno));
      return false;
    }
    ::close(sidecar);
    const int fd = ::open(wav.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
      ::unlink(json.c_str());
      if (errno == EEXIST) continue;
      std::fprintf(stderr, "pavrino-monitor: cannot record %s: %s\n", wav.c_str(), std::strerror(errno));
      return false;
    }
    SF_INFO info{};
    info.samplerate = kLineRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_U8;
    SNDFILE* f = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!f) {
      std::fprintf(stderr, "pavrino-monitor: cannot record %s: %s\n", wav.c_str(), sf_strerror(nullptr));
      ::close(fd);
      return false;
    }
    wav_ = f;
    name_ = name + ".wav";
    return true;
  }
  std::fprintf(stderr, "pavrino-monitor: cannot record in %s: every name for %s is taken\n", dir.c_str(),
               baseName.c_str());
  return false;
}

void LineRecording::Append(const std::uint8_t* samples, std::size_t count, bool silent) {
  if (!wav_) return;
  if (silent) {
    held_.insert(held_.end(), samples, samples + count);
    return;
  }
  Write(held_.data(), held_.size());
  held_.clear();
  Write(samples, count);
}

void LineRecording::Write(const std::uint8_t* samples, std::size_t count) {
  if (failed_ || count == 0) return;
  // 8-bit WAV data is unsigned around 128 as the line's samples are: the
  // 16-bit values below convert back to exactly the line's bytes.
  short buf[1024];
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min(count - done, sizeof buf / sizeof buf[0]);
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<short>((samples[done + i] - 128) * 256);
    if (sf_write_short(Wav(wav_), buf, static_cast<sf_count_t>(n)) != static_cast<sf_count_t>(n)) {
      Fail(sf_strerror(Wav(wav_)));
      return;
    }
    done += n;
    written_ += static_cast<std::int64_t>(n);
  }
}

void LineRecording::Fail(const std::string& what) {
  if (failed_) return;
  failed_ = true;
  std::fprintf(stderr, "pavrino-monitor: recording %s/%s: %s; this call's recording is incomplete\n", dir_.c_str(),
               name_.c_str(), what.c_str());
}

void LineRecording::Close(const CallPlace& place, const Call& call) {
  if (!wav_) return;
  // The held silence up to the call's end belongs to the call.
  const std::int64_t due = call.end - call.start - written_;
  if (due > 0) Write(held_.data(), std::min(held_.size(), static_cast<std::size_t>(due)));
  held_.clear();
  if (sf_close(Wav(wav_)) != 0) Fail("the file could not be completed");
  wav_ = nullptr;

  std::string json = "{\"device\":" + std::to_string(place.device) + ",\"path\":" + JsonText(place.path) +
                     ",\"channel\":" + std::to_string(place.channel) + ",\"recording\":" + JsonText(name_) +
                     ",\"rate\":16000,\"samples\":" + std::to_string(written_);
  char num[64];
  std::snprintf(num, sizeof num, ",\"line_start\":%.4f,\"length\":%.4f", static_cast<double>(call.start) / kLineRate,
                static_cast<double>(call.end - call.start) / kLineRate);
  json += num;
  json += ",\"wall_start\":" + tools::JsonString(place.wallStart) + ",\"fields\":" + FieldsJson(call.callerId) +
          ",\"digits\":" + tools::JsonString(call.digits) +
          ",\"events_left_out\":" + std::to_string(call.eventCount - static_cast<std::int64_t>(call.events.size())) +
          ",\"events\":[";
  for (std::size_t i = 0; i < call.events.size(); ++i) {
    std::snprintf(num, sizeof num, "{\"time\":%.4f,", static_cast<double>(call.events[i].at - call.start) / kLineRate);
    json += (i ? ",\n  " : "\n  ") + std::string(num) + EventJson(call.events[i].event) + "}";
  }
  json += "\n]}\n";
  const std::string path = dir_ + "/" + name_.substr(0, name_.size() - 4) + ".json";
  std::FILE* f = std::fopen(path.c_str(), "w");  // made empty by Open, ours
  const bool wrote = f && std::fwrite(json.data(), 1, json.size(), f) == json.size();
  const bool closed = f && std::fclose(f) == 0;
  if (!wrote || !closed) Fail("its JSON file " + path + ": " + std::strerror(errno));
}

}  // namespace pavrino::monitor

#include "Recording.h"

#include <dirent.h>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace pavrino::monitor {
namespace {

SNDFILE* Wav(void* p) { return static_cast<SNDFILE*>(p); }

constexpr int kCreateFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr const char* kRecordingState = "\"state\":\"recording\"";
constexpr const char* kInterruptedState = "\"state\":\"interrupted\"";
constexpr const char* kJsonClosing = "\n]}\n";
constexpr std::size_t kLongestSidecar = 64u << 20;  // bytes; a call keeps at most 10,000 events

bool WriteAll(int fd, const std::string& text, long long offset) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string Seconds4(const char* key, double v) {
  char num[64];
  std::snprintf(num, sizeof num, ",\"%s\":%.4f", key, v);
  return num;
}

std::uint32_t Le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void PutLe32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Makes a WAV file's RIFF and data sizes count what the file holds; the
// samples (bytes of 8-bit data) it then counts, or -1 when it is no WAV.
long long RepairWavHeader(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  const long long size = st.st_size;
  unsigned char head[12];
  if (size < 12 || ::pread(fd, head, 12, 0) != 12 || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WAVE", 4) != 0)
    return -1;
  for (long long at = 12; at + 8 <= size;) {
    unsigned char chunk[8];
    if (::pread(fd, chunk, 8, static_cast<off_t>(at)) != 8) return -1;
    const long long length = Le32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) {
      const long long data = std::min<long long>(size - at - 8, 0xFFFFFFFFLL);
      PutLe32(chunk + 4, static_cast<std::uint32_t>(data));
      PutLe32(head + 4, static_cast<std::uint32_t>(std::min<long long>(size - 8, 0xFFFFFFFFLL)));
      if (::pwrite(fd, chunk + 4, 4, static_cast<off_t>(at + 4)) != 4 || ::pwrite(fd, head + 4, 4, 4) != 4) return -1;
      return data;
    }
    at += 8 + length + (length & 1);
  }
  return -1;
}

bool ReadWhole(int fd, std::string* text) {
  text->clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text->append(buf, static_cast<std::size_t>(n));
    if (text->size() > kLongestSidecar) return false;
  }
}

// libsndfile leaves the descriptor to us (close_desc false), so that it is
// closed exactly once, whether or not the open succeeds. Null with the reason.
// FLAC keeps the 8-bit samples as they are (signed 8-bit, lossless).
SNDFILE* StartWav(int fd, std::string* why, bool flac = false) {
  SF_INFO info{};
  info.samplerate = kLineRate;
  info.channels = 1;
  info.format = flac ? SF_FORMAT_FLAC | SF_FORMAT_PCM_S8 : SF_FORMAT_WAV | SF_FORMAT_PCM_U8;
  errno = 0;
  SNDFILE* f = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
  if (!f) *why = errno != 0 ? std::strerror(errno) : sf_strerror(nullptr);
  return f;
}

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

int RepairRecordings(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::vector<std::string> sidecars;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() > 5 && name[0] != '.' && name.compare(name.size() - 5, 5, ".json") == 0) sidecars.push_back(name);
  }
  ::closedir(d);
  std::sort(sidecars.begin(), sidecars.end());
  int repaired = 0;
  for (const std::string& name : sidecars) {
    const std::string json = dir + "/" + name, base = name.substr(0, name.size() - 5);
    std::string wav = dir + "/" + base + ".wav";
    // A FLAC recording has no header to repair: its frames stand as encoded.
    const bool flac = ::access(wav.c_str(), F_OK) != 0 && ::access((dir + "/" + base + ".flac").c_str(), F_OK) == 0;
    if (flac) wav = dir + "/" + base + ".flac";
    const int jsonFd = ::open(json.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (jsonFd < 0) continue;
    // The mark stands among the members written when the call started, in
    // the file's first bytes: only a marked file is read whole.
    struct stat st {};
    char head[4096];
    const ssize_t got = ::fstat(jsonFd, &st) == 0 && S_ISREG(st.st_mode) ? ::pread(jsonFd, head, sizeof head, 0) : -1;
    const std::string start(head, got > 0 ? static_cast<std::size_t>(got) : 0);
    const std::size_t events = start.find("\"events\":[");
    std::string text;
    if (events == std::string::npos || start.find(kRecordingState) > events || !ReadWhole(jsonFd, &text)) {
      ::close(jsonFd);
      continue;
    }
    const std::size_t mark = text.find(kRecordingState);
    const int wavFd = ::open(wav.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    const long long samples = wavFd >= 0 && !flac ? RepairWavHeader(wavFd) : -1;
    if (wavFd >= 0) ::close(wavFd);
    // A call longer than one WAV file holds goes on in parts; the last one
    // is the one being written.
    for (int part = 2;; ++part) {
      const int partFd =
          ::open((dir + "/" + tools::PartName(base, part)).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (partFd < 0) break;
      RepairWavHeader(partFd);
      ::close(partFd);
    }
    text.replace(mark, std::strlen(kRecordingState), kInterruptedState);
    const bool marked = WriteAll(jsonFd, text, 0);
    ::close(jsonFd);
    if (flac && wavFd >= 0)
      std::fprintf(stderr,
                   "pavrino-monitor: %s was left unfinished by a monitor that did not end its call; it holds the "
                   "audio encoded before the stop%s\n",
                   wav.c_str(), marked ? " and its JSON file says \"interrupted\"" : "");
    else if (samples >= 0)
      std::fprintf(stderr,
                   "pavrino-monitor: %s was left unfinished by a monitor that did not end its call; its header now "
                   "counts the %lld samples it holds%s\n",
                   wav.c_str(), samples, marked ? " and its JSON file says \"interrupted\"" : "");
    else
      std::fprintf(stderr, "pavrino-monitor: %s was left unfinished by a monitor that did not end its call; %s\n",
                   json.c_str(), wavFd < 0 ? "its recording is missing" : "its WAV file cannot be read as one");
    ++repaired;
  }
  return repaired;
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
  if (wavFd_ >= 0) ::close(wavFd_);
  if (jsonFd_ >= 0) ::close(jsonFd_);
}

void LineRecording::Abandon() {
  if (wav_) sf_close(Wav(wav_));
  wav_ = nullptr;
  if (wavFd_ >= 0) ::close(wavFd_);
  if (jsonFd_ >= 0) ::close(jsonFd_);
  wavFd_ = jsonFd_ = -1;
}

bool LineRecording::Open(const std::string& dir, const std::string& baseName, const CallPlace& place,
                         std::int64_t lineStart) {
  dir_ = dir;
  held_.clear();
  written_ = headerAt_ = partWritten_ = 0;
  parts_.clear();
  eventsWritten_ = 0;
  wavFailed_ = jsonFailed_ = false;
  for (int n = 1; n < 1000; ++n) {
    const std::string name = baseName + (n == 1 ? "" : "-" + std::to_string(n));
    const std::string wav = dir + "/" + name + ext_, json = dir + "/" + name + ".json";
    // The sidecar's name is taken first, so that both names are ours.
    jsonFd_ = ::open(json.c_str(), kCreateFlags, 0644);
    if (jsonFd_ < 0) {
      if (errno == EEXIST) continue;
      std::fprintf(stderr, "pavrino-monitor: cannot record %s: %s\n", json.c_str(), std::strerror(errno));
      return false;
    }
    wavFd_ = ::open(wav.c_str(), kCreateFlags, 0644);
    if (wavFd_ < 0) {
      const int error = errno;
      ::close(jsonFd_);
      jsonFd_ = -1;
      ::unlink(json.c_str());
      if (error == EEXIST) continue;
      std::fprintf(stderr, "pavrino-monitor: cannot record %s: %s\n", wav.c_str(), std::strerror(error));
      return false;
    }
    std::string why;
    SNDFILE* f = StartWav(wavFd_, &why, flac_);
    wav_ = f;
    name_ = name + ext_;
    parts_.assign(1, name_);
    std::string head = "{\"device\":" + std::to_string(place.device) + ",\"path\":" + JsonText(place.path) +
                       ",\"channel\":" + std::to_string(place.channel) + ",\"recording\":" + JsonText(name_) +
                       ",\"rate\":16000" + Seconds4("line_start", static_cast<double>(lineStart) / kLineRate) +
                       ",\"wall_start\":" + tools::JsonString(place.wallStart) + "," + kRecordingState +
                       ",\"events\":[";
    if (f && !WriteAll(jsonFd_, head + kJsonClosing, 0)) {
      why = std::strerror(errno);
      std::fprintf(stderr, "pavrino-monitor: cannot record %s: %s\n", json.c_str(), why.c_str());
    } else if (!f) {
      std::fprintf(stderr, "pavrino-monitor: cannot record %s: %s\n", wav.c_str(), why.c_str());
    }
    if (!why.empty()) {
      Abandon();
      ::unlink(wav.c_str());
      ::unlink(json.c_str());
      name_.clear();
      return false;
    }
    jsonEnd_ = static_cast<long long>(head.size());
    active_ = true;
    return true;
  }
  std::fprintf(stderr, "pavrino-monitor: cannot record in %s: every name for %s is taken\n", dir.c_str(),
               baseName.c_str());
  return false;
}

void LineRecording::Append(const std::uint8_t* samples, std::size_t count, bool silent) {
  if (!active_) return;
  if (silent) {
    held_.insert(held_.end(), samples, samples + count);
    return;
  }
  Write(held_.data(), held_.size());
  held_.clear();
  Write(samples, count);
}

void LineRecording::Write(const std::uint8_t* samples, std::size_t count) {
  if (wavFailed_ || !wav_ || count == 0) return;
  // 8-bit WAV data is unsigned around 128 as the line's samples are: the
  // 16-bit values below convert back to exactly the line's bytes.
  short buf[1024];
  for (std::size_t done = 0; done < count;) {
    if (partWritten_ >= partSamples_ && !NextPart()) return;
    const std::size_t n = std::min({count - done, sizeof buf / sizeof buf[0],
                                    static_cast<std::size_t>(partSamples_ - partWritten_)});
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<short>((samples[done + i] - 128) * 256);
    errno = 0;
    const sf_count_t wrote = sf_write_short(Wav(wav_), buf, static_cast<sf_count_t>(n));
    if (wrote > 0) written_ += wrote, partWritten_ += wrote;
    if (wrote != static_cast<sf_count_t>(n)) {
      FailWav(errno != 0 ? std::strerror(errno) : sf_strerror(Wav(wav_)));
      return;
    }
    done += n;
  }
}

bool LineRecording::NextPart() {
  const std::string base = Base();
  const std::string part = tools::PartName(base, static_cast<int>(parts_.size()) + 1);
  const std::string path = dir_ + "/" + part;
  if (sf_close(Wav(wav_)) != 0) FailWav("the file could not be completed");
  wav_ = nullptr;
  ::close(wavFd_);
  wavFd_ = ::open(path.c_str(), kCreateFlags, 0644);
  std::string why = wavFd_ < 0 ? std::strerror(errno) : "";
  SNDFILE* f = wavFd_ >= 0 ? StartWav(wavFd_, &why) : nullptr;
  if (!f) {
    if (wavFd_ >= 0) ::close(wavFd_), ::unlink(path.c_str());
    wavFd_ = -1;
    FailWav("the call passes the 4 GiB a WAV file holds, and its next part " + part + " cannot be made: " + why);
    return false;
  }
  wav_ = f;
  headerAt_ = written_;
  partWritten_ = 0;
  parts_.push_back(part);
  std::fprintf(stderr, "pavrino-monitor: recording %s/%s: the call passes the 4 GiB a WAV file holds; it goes on in %s\n",
               dir_.c_str(), name_.c_str(), part.c_str());
  return true;
}

void LineRecording::AddEvent(double seconds, const tools::Event& e) {
  if (!active_ || jsonFailed_) return;
  char num[64];
  std::snprintf(num, sizeof num, "{\"time\":%.4f,", seconds);
  const std::string entry = (eventsWritten_ ? ",\n  " : "\n  ") + std::string(num) + EventJson(e) + "}";
  if (!WriteAll(jsonFd_, entry + kJsonClosing, jsonEnd_)) {
    FailJson(std::strerror(errno));
    return;
  }
  jsonEnd_ += static_cast<long long>(entry.size());
  ++eventsWritten_;
}

void LineRecording::UseFlac() {
  flac_ = true;
  ext_ = ".flac";
  partSamples_ = INT64_MAX;  // FLAC counts its samples in 36 bits: no parts
}

std::string LineRecording::Base() const { return name_.substr(0, name_.size() - ext_.size()); }

void LineRecording::UpdateHeader() {
  // FLAC's frames are whole as they are written; its header is written at the end.
  if (!wav_ || written_ == headerAt_ || flac_) return;
  sf_command(Wav(wav_), SFC_UPDATE_HEADER_NOW, nullptr, 0);
  headerAt_ = written_;
}

void LineRecording::FailWav(const std::string& what) {
  if (wavFailed_) return;
  wavFailed_ = true;
  std::fprintf(stderr, "pavrino-monitor: recording %s/%s: %s; this call's recording is incomplete\n", dir_.c_str(),
               name_.c_str(), what.c_str());
}

void LineRecording::FailJson(const std::string& what) {
  if (jsonFailed_) return;
  jsonFailed_ = true;
  std::fprintf(stderr, "pavrino-monitor: recording %s/%s.json: %s; this call's JSON file is incomplete\n",
               dir_.c_str(), Base().c_str(), what.c_str());
}

LineRecording::Outcome LineRecording::Close(const CallPlace& place, const Call& call) {
  if (!active_) return Outcome::Removed;
  active_ = false;
  // The held silence up to the call's end, or up to its last event and the
  // tail after it, belongs to the call.
  const std::int64_t end = std::max(call.end, call.lastEventAt >= 0 ? call.lastEventAt + kRecordingTailSamples : 0);
  const std::int64_t due = end - call.start - written_;
  if (due > 0) Write(held_.data(), std::min(held_.size(), static_cast<std::size_t>(due)));
  held_.clear();
  if (wav_ && sf_close(Wav(wav_)) != 0) FailWav("the file could not be completed");
  wav_ = nullptr;
  if (wavFd_ >= 0) ::close(wavFd_);
  wavFd_ = -1;
  const std::string base = Base();
  if (written_ == 0 && wavFailed_) {
    // Nothing of the call is in it: no empty file is left behind.
    ::close(jsonFd_);
    jsonFd_ = -1;
    ::unlink((dir_ + "/" + name_).c_str());
    ::unlink((dir_ + "/" + base + ".json").c_str());
    return Outcome::Removed;
  }

  std::string json = "{\"device\":" + std::to_string(place.device) + ",\"path\":" + JsonText(place.path) +
                     ",\"channel\":" + std::to_string(place.channel) + ",\"recording\":" + JsonText(name_) +
                     ",\"rate\":16000,\"samples\":" + std::to_string(written_) +
                     Seconds4("line_start", static_cast<double>(call.start) / kLineRate) +
                     Seconds4("length", static_cast<double>(call.end - call.start) / kLineRate);
  if (wavFailed_) json += ",\"incomplete\":true";
  if (parts_.size() > 1) {
    json += ",\"parts\":[";
    for (std::size_t i = 0; i < parts_.size(); ++i) json += (i ? "," : "") + JsonText(parts_[i]);
    json += "]";
  }
  json += ",\"wall_start\":" + tools::JsonString(place.wallStart) + ",\"fields\":" + FieldsJson(call.callerId) +
          ",\"digits\":" + tools::JsonString(call.digits) +
          ",\"events_left_out\":" + std::to_string(call.eventCount - static_cast<std::int64_t>(call.events.size())) +
          ",\"events\":[";
  char num[64];
  for (std::size_t i = 0; i < call.events.size(); ++i) {
    std::snprintf(num, sizeof num, "{\"time\":%.4f,", static_cast<double>(call.events[i].at - call.start) / kLineRate);
    json += (i ? ",\n  " : "\n  ") + std::string(num) + EventJson(call.events[i].event) + "}";
  }
  json += kJsonClosing;
  // The whole file anew, through the descriptor made with it: the name may
  // since lead elsewhere.
  // A file whose events could not all be added as they came is complete
  // once this succeeds.
  bool whole = WriteAll(jsonFd_, json, 0) && ::ftruncate(jsonFd_, static_cast<off_t>(json.size())) == 0;
  if (!whole) FailJson(std::strerror(errno));
  if (::close(jsonFd_) != 0) {
    whole = false;
    FailJson(std::strerror(errno));
  }
  jsonFd_ = -1;
  return wavFailed_ || !whole ? Outcome::Incomplete : Outcome::Complete;
}

RecordingOutput::RecordingOutput(std::string dir, std::size_t lines, bool flac) : dir_(std::move(dir)) {
  for (std::size_t i = 0; i < lines; ++i) {
    lines_.push_back(std::make_unique<LineRecording>());
    if (flac) lines_.back()->UseFlac();
  }
}

void RecordingOutput::CallStarted(Line& line, const Moment& at) {
  LineRecording& r = *lines_[line.index];
  const std::string base =
      FileNamePart(line.place.path) + "-ch" + std::to_string(line.place.channel) + "-" + WallTime(at.utc, true);
  if (r.Open(dir_, base, line.place, line.calls.call().start)) line.place.recording = r.name();
}

void RecordingOutput::Audio(Line& line, const std::uint8_t* samples, std::size_t count, bool silent) {
  lines_[line.index]->Append(samples, count, silent);
}

void RecordingOutput::Event(const DeviceName&, const Line* line, const Moment&, double, const tools::Event& e) {
  if (!line || !line->calls.inCall()) return;
  const Call& call = line->calls.call();
  if (call.eventCount > static_cast<std::int64_t>(kKeptCallEvents)) return;  // as the call keeps them
  lines_[line->index]->AddEvent(static_cast<double>(line->calls.now() - call.start) / kLineRate, e);
}

void RecordingOutput::CallEnded(Line& line, const Moment&, const Call& call) {
  LineRecording& r = *lines_[line.index];
  if (!r.open()) return;
  switch (r.Close(line.place, call)) {
    case LineRecording::Outcome::Complete: break;
    case LineRecording::Outcome::Incomplete: line.place.recordingIncomplete = true; break;
    case LineRecording::Outcome::Removed: line.place.recording.clear(); return;
  }
  line.place.recordingParts.assign(r.parts().begin() + 1, r.parts().end());
}

void RecordingOutput::PageDone() {
  const auto now = std::chrono::steady_clock::now();
  if (now - lastUpdate_ < std::chrono::milliseconds(250)) return;
  lastUpdate_ = now;
  for (auto& r : lines_) r->UpdateHeader();
}

}  // namespace pavrino::monitor

// --record DIR: one 16 kHz mono WAV file (or FLAC, --record-format flac) per
// call and line, and beside it a JSON file with the call and its events,
// timed from the recording's start.
// Names hold the device, the channel and the call's start:
//   <device file name>-ch<channel>-<UTC start YYYYMMDDTHHMMSS.mmmZ>[-<n>].wav
// Both files are created exclusively, never through a link, and written
// through the descriptors made then; an existing file is never overwritten
// and no name is opened again.
//
// A recording survives a monitor that is killed: the WAV header is brought
// up to date while the call goes on, and the JSON file is valid JSON up to
// the last event at every moment, marked "state":"recording" until the call
// ends. The next monitor on the folder repairs what such a run left
// (RepairRecordings) and marks it "interrupted".
#ifndef PAVRINO_TOOLS_RECORDING_H
#define PAVRINO_TOOLS_RECORDING_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Calls.h"
#include "EventFormat.h"
#include "LineMonitor.h"
#include "RecordingFiles.h"

namespace pavrino::monitor {

// A recording holds its call up to the call's last event and this much
// after, so that analysing it again finds what the monitor reported: a
// digit is reported in the silence after its tone, a caller-ID message at
// the change on the line after its burst.
constexpr std::int64_t kRecordingTailSamples = kLineRate / 10;

// The samples of one WAV file: its sizes are 32-bit, so a call longer than
// about 74 hours goes on in parts, <name>-part2.wav, -part3.wav, ...
// (PartName), each a WAV file of its own, and the JSON file lists them as
// "parts".
constexpr std::int64_t kWavPartSamples = 0xFFFFFFFFLL - (1 << 20);

// Whether new files can be made in `dir`; the reason in *error if not.
bool CheckRecordFolder(const std::string& dir, std::string* error);

// Repairs what a monitor stopped without ending its calls left in `dir`: each
// JSON file still marked "state":"recording" has its WAV header made to count
// the samples the file holds and is marked "interrupted". Says on standard
// error what it repaired; returns how many recordings.
int RepairRecordings(const std::string& dir);

// "dev0" from "/tmp/x/dev0", with any byte outside [A-Za-z0-9._-] as '_'.
std::string FileNamePart(const std::string& path);

// The recording of the call in progress on one line. A write error is
// reported once per file on standard error; the call goes on unrecorded.
class LineRecording {
 public:
  explicit LineRecording(std::int64_t partSamples = kWavPartSamples) : partSamples_(partSamples) {}
  LineRecording(const LineRecording&) = delete;
  LineRecording& operator=(const LineRecording&) = delete;
  ~LineRecording();

  // Records in FLAC (<name>.flac) from the next Open on.
  void UseFlac();
  // Starts a recording in `dir`; false (reported, nothing left behind) when
  // no file could be made.
  bool Open(const std::string& dir, const std::string& baseName, const CallPlace& place, std::int64_t lineStart);
  bool open() const { return active_; }
  const std::string& name() const { return name_; }
  // The recording's files: its name, then each further part.
  const std::vector<std::string>& parts() const { return parts_; }
  // The call's next block. Silence is held back, so that the recording ends
  // where the call and its events end, not after the silence that ended it.
  void Append(const std::uint8_t* samples, std::size_t count, bool silent);
  // An event of the call, `seconds` after the recording's start.
  void AddEvent(double seconds, const tools::Event& e);
  // Brings the WAV header up to the samples written.
  void UpdateHeader();

  enum class Outcome { Complete, Incomplete, Removed };
  // Ends the recording and writes the JSON file in full. Removed: nothing of
  // the call could be written, and both files are gone.
  Outcome Close(const CallPlace& place, const Call& call);

 private:
  void Write(const std::uint8_t* samples, std::size_t count);
  bool NextPart();
  void FailWav(const std::string& what);
  void FailJson(const std::string& what);
  bool WriteJsonAt(const std::string& text, long long offset);
  void Abandon();
  std::string Base() const;  // the name without its extension

  std::int64_t partSamples_;
  bool flac_ = false;
  std::string ext_ = ".wav";
  bool active_ = false;  // between a successful Open and Close
  void* wav_ = nullptr;  // SNDFILE* of the part being written; null after a failure
  int wavFd_ = -1, jsonFd_ = -1;
  std::string dir_, name_;           // name_: "<base>.wav"
  std::vector<std::string> parts_;   // name_, then "<base>-part2.wav", ...
  std::int64_t partWritten_ = 0;     // samples in the part being written
  std::vector<std::uint8_t> held_;   // silence not yet written
  std::int64_t written_ = 0, headerAt_ = 0;  // samples written; samples the header counts
  long long jsonEnd_ = 0;            // where the JSON file's closing text starts
  std::int64_t eventsWritten_ = 0;
  bool wavFailed_ = false, jsonFailed_ = false;
};

// The recording output: a LineRecording per line in a call.
class RecordingOutput : public Output {
 public:
  RecordingOutput(std::string dir, std::size_t lines, bool flac = false);
  void CallStarted(Line& line, const Moment& at) override;
  void Audio(Line& line, const std::uint8_t* samples, std::size_t count, bool silent) override;
  void Event(const DeviceName& device, const Line* line, const Moment& at, double lineSeconds,
             const tools::Event& e) override;
  void CallEnded(Line& line, const Moment& at, const Call& call) override;
  void PageDone() override;  // the WAV headers, four times a second

 private:
  std::string dir_;
  std::vector<std::unique_ptr<LineRecording>> lines_;
  std::chrono::steady_clock::time_point lastUpdate_{};
};

}  // namespace pavrino::monitor

#endif  // PAVRINO_TOOLS_RECORDING_H

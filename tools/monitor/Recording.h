// --record DIR: one 16 kHz mono WAV file per call and line, and beside it a
// JSON file with the call and its events, timed from the recording's start.
// Names hold the device, the channel and the call's start:
//   <device file name>-ch<channel>-<UTC start YYYYMMDDTHHMMSS.mmmZ>[-<n>].wav
// An existing file is never overwritten (both files are created exclusively).
#ifndef PAVRINO_TOOLS_RECORDING_H
#define PAVRINO_TOOLS_RECORDING_H

#include <cstdint>
#include <string>
#include <vector>

#include "Calls.h"
#include "EventFormat.h"

namespace pavrino::monitor {

// Whether new files can be made in `dir`; the reason in *error if not.
bool CheckRecordFolder(const std::string& dir, std::string* error);

// "dev0" from "/tmp/x/dev0", with any byte outside [A-Za-z0-9._-] as '_'.
std::string FileNamePart(const std::string& path);

// The recording of the call in progress on one line. A write error is
// reported once on standard error; the call goes on unrecorded.
class LineRecording {
 public:
  LineRecording() = default;
  LineRecording(const LineRecording&) = delete;
  LineRecording& operator=(const LineRecording&) = delete;
  ~LineRecording();

  // Starts a recording in `dir`; false (reported) when no file could be made.
  bool Open(const std::string& dir, const std::string& baseName);
  bool open() const { return wav_ != nullptr; }
  const std::string& name() const { return name_; }
  // The call's next block. Silence is held back, so that the recording ends
  // where the call ends, not after the silence that ended it.
  void Append(const std::uint8_t* samples, std::size_t count, bool silent);
  // Ends the recording at the call's end and writes the JSON file beside it.
  void Close(const CallPlace& place, const Call& call);

 private:
  void Write(const std::uint8_t* samples, std::size_t count);
  void Fail(const std::string& what);

  void* wav_ = nullptr;  // SNDFILE*
  std::string dir_, name_;
  std::vector<std::uint8_t> held_;  // silence not yet written
  std::int64_t written_ = 0;
  bool failed_ = false;
};

}  // namespace pavrino::monitor

#endif  // PAVRINO_TOOLS_RECORDING_H

// The files of one recording in the record folder. A call longer than one WAV
// file holds goes on in "<base>-part2.wav", "<base>-part3.wav", ... beside
// "<base>.wav"; its JSON file is "<base>.json". FLAC recordings
// ("<base>.flac") are always one file. What lists or removes a recording's
// files (the panel, the call log's prune, the monitor's retention) takes them
// from here, so that none of them reaches past the names this rule gives.
#ifndef PAVRINO_TOOLS_RECORDING_FILES_H
#define PAVRINO_TOOLS_RECORDING_FILES_H

#include <cstdint>
#include <string>
#include <vector>

namespace pavrino::tools {

// The file name of part `part` (1, 2, ...) of the WAV recording `base`.
inline std::string PartName(const std::string& base, int part) {
  return base + (part == 1 ? "" : "-part" + std::to_string(part)) + ".wav";
}

// Whether `name` is part 2 or later of a recording, as PartName writes it;
// *first is then the recording's first file, "<base>.wav".
bool IsLaterPart(const std::string& name, std::string* first);

// A plain file name: nothing that could lead out of the folder it is looked up in.
bool IsPlainFileName(const std::string& name);

struct RecordingFile {
  std::string name;     // in the record folder
  std::int64_t bytes;   // its size when it was listed
};

// The files of the recording whose first file is `first`, in the folder open
// as `dirFd`: `first`, then for a WAV recording its parts from 2 on, each
// only while it is a regular file. A link is never followed, and a name that
// is missing or not a regular file ends the list: nothing past a gap counts
// as a part. Empty when `first` is no plain file name or no regular file.
// *blocked (when given) is the name that ended the list if something other
// than a regular file stands there (or it cannot be looked at), else empty.
std::vector<RecordingFile> RecordingFiles(int dirFd, const std::string& first, std::string* blocked = nullptr);

// The JSON file beside the recording whose first file is `first`.
std::string RecordingJsonName(const std::string& first);

}  // namespace pavrino::tools

#endif  // PAVRINO_TOOLS_RECORDING_FILES_H

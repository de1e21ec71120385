// The names of a WAV recording's parts: a call longer than one WAV file holds
// goes on in "<base>-part2.wav", "<base>-part3.wav", ... beside "<base>.wav".
// FLAC recordings ("<base>.flac") are always one file.
#ifndef PAVRINO_TOOLS_MONITOR_RECORDING_PARTS_H
#define PAVRINO_TOOLS_MONITOR_RECORDING_PARTS_H

#include <string>

namespace pavrino::monitor {

// The file name of part `part` (1, 2, ...) of the recording `base`.
inline std::string PartName(const std::string& base, int part) {
  return base + (part == 1 ? "" : "-part" + std::to_string(part)) + ".wav";
}

// Whether `name` is part 2 or later of a recording, as PartName writes it;
// *first is then the recording's first file, "<base>.wav".
inline bool IsLaterPart(const std::string& name, std::string* first) {
  const std::string tail = ".wav";
  if (name.size() < tail.size() || name.compare(name.size() - tail.size(), tail.size(), tail) != 0) return false;
  const std::size_t dash = name.rfind("-part");
  if (dash == std::string::npos || dash == 0) return false;
  const std::string number = name.substr(dash + 5, name.size() - tail.size() - dash - 5);
  if (number.empty() || number.size() > 9 || number[0] == '0') return false;
  for (char c : number)
    if (c < '0' || c > '9') return false;
  if (std::stoi(number) < 2) return false;
  *first = name.substr(0, dash) + tail;
  return true;
}

}  // namespace pavrino::monitor

#endif  // PAVRINO_TOOLS_MONITOR_RECORDING_PARTS_H

// The poll's walk one DataRecord at a time, so that every entry of a report
// is tied to its record and each event carries the line time of its channel
// at the end of that record. The analyzer walks recordings with it and the
// datasheet its trials' lines; both start, as a device open does, from the
// detectors' reset.
#ifndef PAVRINO_TOOLS_RECORD_WALK_H
#define PAVRINO_TOOLS_RECORD_WALK_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ReportText.h"
#include "pavrino/PavrinoDevice.h"

namespace pavrino::tools {

class RecordWalk {
 public:
  // Resets the detectors of device 0 (all four, on every channel).
  RecordWalk();

  // Walks one live record of `channel` (0..7): `count` samples (at most one
  // block of 62; missing ones are the zero level 128) and appends its
  // entries to *events, each at the channel's line time after the record.
  void Walk(int channel, const std::uint8_t* samples, std::size_t count, std::vector<TimedEvent>* events);

  // The samples the channel has delivered: 62 for every record walked.
  std::int64_t LineSamples(int channel) const { return records_[channel] * PAVRINO_BLOCK_SAMPLES; }

 private:
  std::int64_t records_[PAVRINO_CHANNELS] = {};
};

}  // namespace pavrino::tools

#endif  // PAVRINO_TOOLS_RECORD_WALK_H

#include "RecordWalk.h"

#include <algorithm>
#include <cstring>

#include "pavrino/PavrinoPoll.h"

namespace pavrino::tools {
namespace {

constexpr std::uint8_t kLiveGate = 255;  // gate byte of a live channel

}  // namespace

RecordWalk::RecordWalk() { PavrinoResetDetectors(); }

void RecordWalk::Walk(int channel, const std::uint8_t* samples, std::size_t count, std::vector<TimedEvent>* events) {
  // One record is a page of one record: the poll walks only the records it is told of.
  std::uint8_t record[PAVRINO_RECORD_BYTES];
  record[0] = static_cast<std::uint8_t>(channel);
  record[1] = kLiveGate;
  std::memset(record + 2, 128, PAVRINO_BLOCK_SAMPLES);
  if (count > 0) std::memcpy(record + 2, samples, std::min<std::size_t>(count, PAVRINO_BLOCK_SAMPLES));
  static char report[PAVRINO_REPORT_BYTES];
  PavrinoWalkPage(0, record, 1, report);
  ++records_[channel];
  if (report[0] == 0) return;
  const std::int64_t at = LineSamples(channel);
  // One record's report: its caller-ID text, the last entry, runs to the end.
  for (const Event& e : ParseReport(report, CallerIdEnd::ReportEnd))
    if (e.kind != EventKind::Unparsed) events->push_back({at, e});
}

}  // namespace pavrino::tools

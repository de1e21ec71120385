// The monitored lines: each poll's page and report of a device are turned
// into the audio and events of its eight lines, grouped into calls (Calls.h),
// and handed to the outputs. Nothing here reads a device, a clock or a file:
// the poll loop brings the pages and the time, the outputs do the rest.
#ifndef PAVRINO_TOOLS_MONITOR_LINE_MONITOR_H
#define PAVRINO_TOOLS_MONITOR_LINE_MONITOR_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Calls.h"
#include "EventFormat.h"
#include "ReportText.h"

namespace pavrino::monitor {

constexpr int kLevelSamples = kLineRate / 10;  // the level meters' 100 ms

// When a page was handled: seconds since the monitor started, and UTC.
struct Moment {
  double wall = 0.0;
  std::chrono::system_clock::time_point utc{};
};

// One monitored device: the library's index and the path as given.
struct DeviceName {
  std::int32_t index = 0;
  std::string path;
};

// One line: device x channel.
struct Line {
  explicit Line(std::int64_t gapSamples) : calls(gapSamples) {}
  std::size_t index = 0;   // in the monitor's order: 8 per device, in the order given
  std::size_t device = 0;  // position of its device in the order given
  LineCalls calls;
  CallPlace place;
  std::uint8_t levels[kLevelSamples];  // the last 100 ms, oldest at `levelAt`
  int levelAt = 0;
  std::int64_t lastEventAt = -1;  // line time
  std::string lastEventWall;      // UTC, "2026-12-25T10:30:00.123Z"
  std::int64_t ringCount = 0;     // the last ring count of the call
  bool hadAudio = false;
};

// What the monitor makes of the lines goes to outputs: the text formats, the
// panel, the recordings. Each is told what happened, in order; a call's end
// goes to the outputs in the order they were added, so that a recording is
// closed (and its name and state known) before the call's summary is written.
class Output {
 public:
  virtual ~Output() = default;
  // A poll's report of `device` as returned, before its events.
  virtual void Report(const DeviceName& /*device*/, std::size_t /*devices*/, const std::string& /*report*/) {}
  // A call starts; an output may name the call's recording in line.place.
  virtual void CallStarted(Line& /*line*/, const Moment& /*at*/) {}
  // The next block of a line in a call (the block that started it included).
  virtual void Audio(Line& /*line*/, const std::uint8_t* /*samples*/, std::size_t /*count*/, bool /*silent*/) {}
  // An event, at `lineSeconds`; `line` is null for a report that could not be
  // split into entries (then lineSeconds is 0).
  virtual void Event(const DeviceName& /*device*/, const Line* /*line*/, const Moment& /*at*/,
                     double /*lineSeconds*/, const tools::Event& /*e*/) {}
  virtual void BurstEnded(const Line& /*line*/, const Moment& /*at*/, const RingBurst& /*burst*/) {}
  virtual void CallEnded(Line& /*line*/, const Moment& /*at*/, const Call& /*call*/) {}
  // After each page of its device, and when monitoring ends.
  virtual void LineSettled(const Line& /*line*/) {}
  // After each page.
  virtual void PageDone() {}
};

// "2026-12-25T10:30:00.123Z"; with `compact`, "20261225T103000.123Z" for file names.
std::string WallTime(std::chrono::system_clock::time_point t, bool compact);

class LineMonitor {
 public:
  LineMonitor(std::vector<DeviceName> devices, double callGapSeconds);

  void AddOutput(Output* output) { outputs_.push_back(output); }

  // One poll of device `device` (its position in the order given): `records`
  // is the poll's result, the valid records it walked. The poll walks only
  // the whole records a read delivered, so exactly the first `records` valid
  // records of the page are taken; what follows them (a record cut short, the
  // filling) is not the line's audio.
  void Page(std::size_t device, std::int32_t records, const std::uint8_t* page, const char* report,
            const Moment& at);
  // Ends the open calls of device `device`, which is monitored no more.
  void FinishDevice(std::size_t device, const Moment& at);
  // Ends every open call; once.
  void Finish(const Moment& at);
  bool finished() const { return finished_; }

  const std::vector<DeviceName>& devices() const { return devices_; }
  std::size_t lineCount() const { return lines_.size(); }
  const Line& line(std::size_t index) const { return *lines_[index]; }

 private:
  void HandleNotes(Line& line, std::vector<Note>* notes, const Moment& at);

  std::vector<DeviceName> devices_;
  std::vector<std::unique_ptr<Line>> lines_;
  std::vector<Output*> outputs_;
  std::vector<Note> notes_;
  bool finished_ = false;
};

}  // namespace pavrino::monitor

#endif  // PAVRINO_TOOLS_MONITOR_LINE_MONITOR_H

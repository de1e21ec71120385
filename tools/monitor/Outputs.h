// The monitor's outputs on standard output (the text a person reads, JSON,
// the raw reports) and on the live panel. The text is gathered in a buffer
// that the poll loop writes once it holds no lock (PollLoop.h).
#ifndef PAVRINO_TOOLS_MONITOR_OUTPUTS_H
#define PAVRINO_TOOLS_MONITOR_OUTPUTS_H

#include <chrono>
#include <string>

#include "LineMonitor.h"
#include "Options.h"

namespace pavrino::monitor {

class Panel;

class TextOutput : public Output {
 public:
  TextOutput(Format format, std::string* out) : format_(format), out_(out) {}
  void Report(const DeviceName& device, std::size_t devices, const std::string& report) override;
  void Event(const DeviceName& device, const Line* line, const Moment& at, double lineSeconds,
             const tools::Event& e) override;
  void BurstEnded(const Line& line, const Moment& at, const RingBurst& burst) override;
  void CallEnded(Line& line, const Moment& at, const Call& call) override;

 private:
  Format format_;
  std::string* out_;
};

class PanelOutput : public Output {
 public:
  PanelOutput(Panel* panel, const LineMonitor* monitor) : panel_(panel), monitor_(monitor) {}
  // The panel's fixed facts and every line's state, before the first poll.
  void Setup(bool recording, double callGap);
  void Event(const DeviceName& device, const Line* line, const Moment& at, double lineSeconds,
             const tools::Event& e) override;
  void CallEnded(Line& line, const Moment& at, const Call& call) override;
  void LineSettled(const Line& line) override;
  void PageDone() override;  // the levels, ten times a second

 private:
  Panel* panel_;
  const LineMonitor* monitor_;
  std::chrono::steady_clock::time_point lastLevels_{};
};

// The line's state as the panel shows it: the kind of the call's latest
// event for 3 s of line time after it, "call" for the rest of a call, "idle"
// outside calls.
std::string LineStateOf(const Line& line);
std::string LineJson(const Line& line);

}  // namespace pavrino::monitor

#endif  // PAVRINO_TOOLS_MONITOR_OUTPUTS_H

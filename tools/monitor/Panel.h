// --serve: the live panel. An HTTP server (cpp-httplib) hands out the page
// built into the binary and streams the monitor's news to it by Server-Sent
// Events:
//   /                      the page (also /panel.css, /panel.js)
//   /events                the stream: first "snapshot" (every line, the
//                          recent events, the call history), then "line",
//                          "event", "call" and "levels" messages as they come
//   /recordings/<name>     a WAV file this run recorded, by its name only
// The monitor's poll thread publishes; the server's threads only read.
#ifndef PAVRINO_TOOLS_PANEL_H
#define PAVRINO_TOOLS_PANEL_H

#include <memory>
#include <string>

namespace pavrino::monitor {

class Panel {
 public:
  Panel();
  ~Panel();
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  // Binds host:port (port 0: any free port) and starts serving; on failure
  // returns false with the reason in *error.
  bool Start(const std::string& host, int port, const std::string& recordDir, std::string* error);
  int port() const;
  // Ends every stream and stops the server; also called by the destructor.
  void Stop();

  // The panel's fixed facts: a JSON object (lines, devices, options).
  void SetSetup(const std::string& json);
  // The current state of line `index` (0..63) as a JSON object.
  void Line(int index, const std::string& json);
  void Event(const std::string& json);
  // A finished call; `recording` (a file name in the record folder, or
  // empty) becomes fetchable.
  void Call(const std::string& json, const std::string& recording);
  // Levels of every line: sent on, not kept.
  void Levels(const std::string& json);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace pavrino::monitor

#endif  // PAVRINO_TOOLS_PANEL_H

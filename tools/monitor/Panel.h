// --serve: the live panel. A small HTTP/1.1 server on one thread of its own
// hands out the page built into the binary and streams the monitor's news to
// it by Server-Sent Events:
//   /                      the page (also /panel.css, /panel.js)
//   /events                the stream: first "snapshot" (every line, the
//                          recent events, the call history), then "line",
//                          "event", "call" and "levels" messages as they come;
//                          a page too far behind gets a fresh snapshot
//   /recordings/<name>     a WAV file this run recorded, by its name only,
//                          and only while it is still the file recorded; or
//                          one the call log names (not followed if a link)
//   /calls, /calls.csv     the call history from the call log (PanelCalls.h)
//   /login, /logout        with a login: the login form, and the end of a
//                          session; every other page needs a session
// Every request must name the panel's own address in Host (no other site's
// page reaches it by a name of its own), and the stream, the recordings and
// the call log are refused to a page of another origin. The monitor's poll
// thread publishes; the server's thread only reads.
#ifndef PAVRINO_TOOLS_PANEL_H
#define PAVRINO_TOOLS_PANEL_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PanelAddress.h"  // ResolvesToLoopbackOnly

namespace pavrino::monitor {

class TlsContext;

class Panel {
 public:
  Panel();
  ~Panel();
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  // Binds host:port (port 0: any free port) and starts serving; on failure
  // returns false with the reason in *error. Raises the soft limit of open
  // descriptors as far as allowed and keeps the panel's own share of them
  // below it, so that recordings and devices can always be opened.
  bool Start(const std::string& host, int port, const std::string& recordDir, std::string* error);
  // The same, and unless `anyAddress` with a login every address that `host`
  // resolves to must be a loopback one. (The form above allows the loopback
  // only.)
  bool Start(const std::string& host, int port, const std::string& recordDir, bool anyAddress, std::string* error);
  int port() const;
  // Before Start: the login's password hash (argon2id, as crypto_pwhash_str
  // makes it; PanelLogin.h), and TLS for every connection.
  void RequireLogin(const std::string& passwordHash);
  void UseTls(std::shared_ptr<const TlsContext> tls);
  // Ends every stream and connection and stops the server, whatever the
  // clients do; also called by the destructor.
  void Stop();

  // The panel's fixed facts: a JSON object (lines, devices, options).
  void SetSetup(const std::string& json);
  // The current state of line `index` (0..63) as a JSON object.
  void Line(int index, const std::string& json);
  void Event(const std::string& json);
  // A finished call; `recording` (a file name in the record folder, or
  // empty) and its further `parts` become fetchable for as long as each is
  // the same file as now.
  void Call(const std::string& json, const std::string& recording, const std::vector<std::string>& parts = {});
  // The call log (an SQLite file) the history is read from, read-only; empty:
  // none, and the page keeps the history of the calls it is sent.
  // `endsWaiting`, when given, says whether a call that ended is still on
  // its way into the log: the page then asks for the history again.
  void SetCallLog(const std::string& path, std::function<bool()> endsWaiting = nullptr);
  // Levels of every line: sent on, not kept.
  void Levels(const std::string& json);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace pavrino::monitor

#endif  // PAVRINO_TOOLS_PANEL_H

// What the bridges send: the monitor's own JSON for an event or a call with
// the payload's version and the publishing host in front, and a line's state.
//   {"v":1,"host":"front-desk","time":0.123,"device":0,...}
// A consumer checks "v" first; a change that breaks readers raises it.
#ifndef PAVRINO_TOOLS_BRIDGE_PAYLOAD_H
#define PAVRINO_TOOLS_BRIDGE_PAYLOAD_H

#include <string>

namespace pavrino::bridges {

constexpr int kPayloadVersion = 1;

// JSON, an object as the monitor writes it, with "v" and "host" (and
// EXTRA, members written out such as "\"call_id\":\"x\"", if not empty) put
// first. Anything other than an object goes whole under "data".
std::string VersionedJson(const std::string& host, const std::string& extra, const std::string& json);

// A line as the retained state topic gives it.
struct LineState {
  std::string state;   // "idle", "ringing", "in_call"
  std::string number;  // the caller's number from caller ID, "P" private, "O" unavailable; empty: none
  std::string name;    // the caller's name likewise
  std::string since;   // wall time the state began, "2026-12-25T10:30:00.123Z"
};

// {"v":1,"host":..,"device":0,"channel":2,"state":"ringing","number":"5550100","name":"JOHN","since":".."}
std::string LineStateJson(const std::string& host, int device, int channel, const LineState& state);

// The "kind" member of one of the monitor's JSON objects ("ring", "callerid",
// "call", ...); empty when there is none.
std::string JsonKind(const std::string& json);

}  // namespace pavrino::bridges

#endif  // PAVRINO_TOOLS_BRIDGE_PAYLOAD_H

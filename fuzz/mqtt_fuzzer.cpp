// Fuzz target: what the central view takes from the broker
// (tools/bridges/MqttSubscription.h): a topic and a payload anyone who may
// publish under the prefix can send, through the JSON reader and the checks.
//
// Input: the topic up to the first line feed (under the prefix "site"), the
// payload after it; without a line feed the whole input is the payload of
// a call topic.
//
// Checks: a message is taken or dropped with a reason; a taken one has a
// host of 1 to 64 printable ASCII characters, a line of dev0..7/ch0..7
// (but a status), a call that ends no earlier than it starts with a call id,
// and an event on the topic's channel; the same input gives the same result.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "JsonReader.h"
#include "MqttSubscription.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "subscription invariant broken: %s (%s)\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace b = pavrino::bridges;
  const std::string in(reinterpret_cast<const char*>(data), size);
  const std::size_t eol = in.find('\n');
  const std::string topic = eol == std::string::npos ? "site/h1/dev0/ch2/call" : in.substr(0, eol);
  const std::string payload = eol == std::string::npos ? in : in.substr(eol + 1);
  b::HostMessage m, again;
  b::DropKind kind = b::DropKind::Topic, kindAgain = b::DropKind::Topic;
  std::string why, whyAgain;
  const bool taken = b::DecodeHostMessage("site", topic, payload, &m, &kind, &why);
  if (taken != b::DecodeHostMessage("site", topic, payload, &again, &kindAgain, &whyAgain) || why != whyAgain)
    Fail("not the same twice", topic);
  if (!taken) {
    if (why.empty()) Fail("dropped without a reason", topic);
    return 0;
  }
  if (!b::IsHostLevel(m.host)) Fail("host", m.host);
  if (m.kind != b::HostMessage::Kind::Status &&
      (m.device < 0 || m.device >= b::kMaxRemoteDevices || m.channel < 0 || m.channel >= b::kMaxRemoteChannels))
    Fail("line", topic);
  if (m.kind == b::HostMessage::Kind::Call && (m.call.end < m.call.start || m.call.callId.empty()))
    Fail("call", m.call.callId);
  if (m.kind == b::HostMessage::Kind::Event && m.event.event.channel != m.channel) Fail("event channel", topic);
  // The reader on its own: a text it takes is taken again the same.
  b::JsonValue v;
  std::string error;
  if (b::ReadJson(payload, &v, &error) != b::ReadJson(payload, &v, &error)) Fail("reader", error);
  return 0;
}

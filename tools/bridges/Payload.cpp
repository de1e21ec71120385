#include "Payload.h"

#include "ReportText.h"

namespace pavrino::bridges {

using tools::JsonString;

std::string VersionedJson(const std::string& host, const std::string& extra, const std::string& json) {
  std::string head = "{\"v\":" + std::to_string(kPayloadVersion) + ",\"host\":" + JsonString(host);
  if (!extra.empty()) head += "," + extra;
  std::size_t first = json.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && json[first] == '{') {
    const std::size_t inner = json.find_first_not_of(" \t\r\n", first + 1);
    if (inner != std::string::npos && json[inner] == '}') return head + json.substr(inner);
    return head + "," + json.substr(first + 1);
  }
  return head + ",\"data\":" + (json.empty() ? std::string("null") : json) + "}";
}

std::string LineStateJson(const std::string& host, int device, int channel, const LineState& s) {
  auto optional = [](const std::string& v) { return v.empty() ? std::string("null") : JsonString(v); };
  return "{\"v\":" + std::to_string(kPayloadVersion) + ",\"host\":" + JsonString(host) +
         ",\"device\":" + std::to_string(device) + ",\"channel\":" + std::to_string(channel) +
         ",\"state\":" + JsonString(s.state) + ",\"number\":" + optional(s.number) + ",\"name\":" +
         optional(s.name) + ",\"since\":" + optional(s.since) + "}";
}

std::string JsonKind(const std::string& json) {
  // The monitor writes "kind" once per object, before any nested object, and
  // a JSON string value of its own never holds an unescaped '"'.
  const std::string key = "\"kind\":\"";
  const std::size_t at = json.find(key);
  if (at == std::string::npos) return "";
  const std::size_t start = at + key.size(), end = json.find('"', start);
  return end == std::string::npos ? "" : json.substr(start, end - start);
}

}  // namespace pavrino::bridges

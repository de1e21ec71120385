#include "MqttUrl.h"

#include <cctype>

namespace pavrino::bridges {
namespace {

bool Fail(std::string* error, const std::string& text, const std::string& why) {
  *error = "MQTT address \"" + text + "\": " + why;
  return false;
}

bool ValidHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

}  // namespace

bool ParseMqttUrl(const std::string& text, MqttTarget* target, std::string* error) {
  MqttTarget t;
  std::string rest;
  if (text.compare(0, 7, "mqtt://") == 0) {
    rest = text.substr(7);
  } else if (text.compare(0, 8, "mqtts://") == 0) {
    t.tls = true;
    t.port = kMqttTlsPort;
    rest = text.substr(8);
  } else {
    return Fail(error, text, "must start with mqtt:// or mqtts://");
  }
  for (char c : rest)
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return Fail(error, text, "holds a space or control character");

  const std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : rest.substr(slash + 1);

  const std::size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    t.user = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const std::size_t colon = t.user.find(':');
    if (colon != std::string::npos) {
      // The message shows the address without the password it refuses.
      const std::size_t scheme = text.find("//") + 2;
      return Fail(error, text.substr(0, scheme) + t.user.substr(0, colon) + ":***@" + authority,
                  "a password does not belong in the address; give it in a file or the environment");
    }
    if (t.user.empty()) return Fail(error, text, "the user name before '@' is empty");
    if (t.user.find('@') != std::string::npos) return Fail(error, text, "more than one '@'");
  }

  std::string portText;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return Fail(error, text, "an IPv6 address without its closing ']'");
    t.host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail(error, text, "unexpected text after the IPv6 address");
      portText = after.substr(1);
      if (portText.empty()) return Fail(error, text, "an empty port after ':'");
    }
    if (t.host.empty()) return Fail(error, text, "no host");
    for (char c : t.host)
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
        return Fail(error, text, "\"" + t.host + "\" is no IPv6 address");
  } else {
    const std::size_t colon = authority.find(':');
    t.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      portText = authority.substr(colon + 1);
      if (portText.empty()) return Fail(error, text, "an empty port after ':'");
    }
    if (t.host.empty()) return Fail(error, text, "no host");
    for (char c : t.host)
      if (!ValidHostChar(c)) return Fail(error, text, "\"" + t.host + "\" is no host name or address");
  }
  if (!portText.empty()) {
    long port = 0;
    for (char c : portText) {
      if (!std::isdigit(static_cast<unsigned char>(c)) || port > 65535)
        return Fail(error, text, "the port must be a number from 1 to 65535");
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return Fail(error, text, "the port must be a number from 1 to 65535");
    t.port = static_cast<int>(port);
  }

  // The prefix: topic levels without empty ones and without wildcards.
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) path = kMqttDefaultPrefix;
  if (path.find_first_of("+#?") != std::string::npos)
    return Fail(error, text, "the topic prefix must not hold '+', '#' or '?'");
  if (path.find("//") != std::string::npos || path[0] == '/')
    return Fail(error, text, "the topic prefix has an empty level");
  if (path[0] == '$') return Fail(error, text, "the topic prefix must not start with '$' (the broker's own topics)");
  t.prefix = path;
  *target = t;
  return true;
}

std::string DescribeMqttTarget(const MqttTarget& t) {
  std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  return std::string(t.tls ? "mqtts://" : "mqtt://") + (t.user.empty() ? "" : t.user + "@") + host + ":" +
         std::to_string(t.port) + "/" + t.prefix;
}

std::string TopicLevel(const std::string& text) {
  std::string out;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    out += (c == '/' || c == '+' || c == '#' || u <= 0x20 || u == 0x7f) ? '_' : c;
  }
  if (out.empty() || out[0] == '$') out.insert(0, "_");
  return out;
}

}  // namespace pavrino::bridges

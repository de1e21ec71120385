// The broker and topic prefix an MQTT bridge publishes to, from
// mqtt://[user@]host[:port]/prefix or mqtts://... (TLS). A password in the
// address is refused: it would stand in the process list and the shell's
// history; it comes from a file or the environment instead (Secret.h).
#ifndef PAVRINO_TOOLS_MQTT_URL_H
#define PAVRINO_TOOLS_MQTT_URL_H

#include <string>

namespace pavrino::bridges {

constexpr int kMqttPort = 1883;       // the registered MQTT port
constexpr int kMqttTlsPort = 8883;    // MQTT over TLS
constexpr const char* kMqttDefaultPrefix = "pavrino";
// Where the broker password comes from when no file is given.
constexpr const char* kMqttPasswordEnv = "PAVRINO_MQTT_PASSWORD";

struct MqttTarget {
  bool tls = false;      // mqtts://
  std::string user;      // empty: no login
  std::string host;      // a name, an IPv4 address, or an IPv6 address without its brackets
  int port = kMqttPort;
  std::string prefix;    // topic levels before <host>/..., without slashes at either end
};

// False with *error saying what is wrong with TEXT.
bool ParseMqttUrl(const std::string& text, MqttTarget* target, std::string* error);

// "mqtt://user@host:1883/prefix": the broker as messages name it.
std::string DescribeMqttTarget(const MqttTarget& target);

// One topic level from free text (a host name): '/', '+', '#', control
// characters and spaces become '_', so that it stays one level and no wildcard.
std::string TopicLevel(const std::string& text);

}  // namespace pavrino::bridges

#endif  // PAVRINO_TOOLS_MQTT_URL_H

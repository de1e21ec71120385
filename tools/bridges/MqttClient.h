// What the MQTT publisher and the subscription share of a libmosquitto
// client: its making (the login, and TLS with the CA file for mqtts://) and
// libmosquitto's results as words for our messages.
#ifndef PAVRINO_TOOLS_MQTT_CLIENT_H
#define PAVRINO_TOOLS_MQTT_CLIENT_H

#include <string>

struct mosquitto;

namespace pavrino::bridges {

struct MqttOptions;

// Once per process, before the first client.
void InitMqttLibrary();

// A client named CLIENT_ID for the broker of OPTIONS (MQTT 3.1.1, a clean
// session unless options.persistentSession, no Nagle
// delay, the user and password, TLS for mqtts://), with SELF as the
// callbacks' object and ON_LOG told libmosquitto's own messages from the
// start, so that a TLS set-up failure has its reason. Null with *problem
// (the words for "MQTT broker X: ...") when it cannot be made.
mosquitto* NewMqttClient(const MqttOptions& options, const std::string& clientId, void* self,
                         void (*onLog)(mosquitto*, void*, int, const char*), const std::string& lastLog,
                         std::string* problem);

// A library's sentence without its full stop, to go inside ours.
std::string MqttClause(std::string text);
// libmosquitto's result code as words; MOSQ_ERR_ERRNO carries errno.
std::string MqttReason(int rc);
// A failed attempt to connect (RC from the connect, or from the loop after
// it: TLS may fail in either), worded alike wherever it failed, so that a
// broker that keeps failing the same way is named once.
std::string MqttConnectFailure(int rc);

}  // namespace pavrino::bridges

#endif  // PAVRINO_TOOLS_MQTT_CLIENT_H

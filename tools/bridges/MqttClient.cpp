#include "MqttClient.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "MqttPublisher.h"

namespace pavrino::bridges {

void InitMqttLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string MqttClause(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string MqttReason(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return MqttClause(mosquitto_strerror(rc));
}

mosquitto* NewMqttClient(const MqttOptions& options, const std::string& clientId, void* self,
                         void (*onLog)(mosquitto*, void*, int, const char*), const std::string& lastLog,
                         std::string* problem) {
  InitMqttLibrary();
  mosquitto* mosq = mosquitto_new(clientId.c_str(), !options.persistentSession, self);
  if (!mosq) {
    *problem = "cannot make a client: " + std::string(std::strerror(errno));
    return nullptr;
  }
  mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // Records are small and each is due at once: without this, Nagle's rule
  // and the broker's delayed acknowledgement hold a lone call back ~40 ms.
  mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
  if (onLog) mosquitto_log_callback_set(mosq, onLog);
  const MqttTarget& t = options.target;
  int rc = MOSQ_ERR_SUCCESS;
  if (!t.user.empty())
    rc = mosquitto_username_pw_set(mosq, t.user.c_str(), options.password.empty() ? nullptr : options.password.c_str());
  if (rc == MOSQ_ERR_SUCCESS && t.tls && !options.caFile.empty()) {
    std::FILE* ca = std::fopen(options.caFile.c_str(), "r");
    if (!ca) {
      *problem = "the CA file " + options.caFile + " cannot be read: " + std::strerror(errno);
      mosquitto_destroy(mosq);
      return nullptr;
    }
    std::fclose(ca);
  }
  if (rc == MOSQ_ERR_SUCCESS && t.tls)
    rc = mosquitto_tls_set(mosq, options.caFile.empty() ? nullptr : options.caFile.c_str(),
                           options.caFile.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) {
    *problem = "cannot set up the client: " + MqttReason(rc) + (lastLog.empty() ? "" : " (" + lastLog + ")");
    mosquitto_destroy(mosq);
    return nullptr;
  }
  return mosq;
}

std::string MqttConnectFailure(int rc) {
  return (rc == MOSQ_ERR_TLS ? "TLS failed: " : "cannot connect: ") + MqttReason(rc);
}

}  // namespace pavrino::bridges

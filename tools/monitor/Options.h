// The monitor's command line: what to watch, how to print it, what to keep.
// Parsing returns its outcome instead of exiting, so that every option and
// every mistake can be checked as a table.
#ifndef PAVRINO_TOOLS_MONITOR_OPTIONS_H
#define PAVRINO_TOOLS_MONITOR_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pavrino::monitor {

enum class Format { Human, Raw, Json };

struct Options {
  std::vector<std::string> paths;  // the devices, in the order given
  long long polls = -1;            // rounds; -1 = until stopped
  long long intervalMs = 2;        // sleep after a round without a full page
  Format format = Format::Human;
  double callGap = 8.0;            // seconds of silence without an event that end a call
  double duration = -1.0;          // seconds of wall time; < 0: until stopped
  std::string recordDir;           // empty: no recording
  bool serve = false;
  std::string serveHost = "127.0.0.1";
  int servePort = 0;
  bool anyAddress = false;         // --serve may listen beyond the loopback
  // The panel's TLS and login; CheckPanelAccess says when they are needed.
  std::string tlsCert, tlsKey;     // --tls-cert, --tls-key; else the settings' [panel]
  bool noTls = false;              // --no-tls: beyond the loopback in the clear
  std::string passwordHash;        // the settings' panel.password_hash; empty: no login
  // The call log and the settings file; command-line values win over the file's.
  std::string dbPath;              // --db; empty: the settings' or the default
  bool noDb = false;               // --no-db
  std::string configPath;          // --config; empty: the default file, when there is one
  std::optional<std::int64_t> keepDays;      // --keep-days
  std::optional<std::int64_t> maxDiskBytes;  // --max-disk
  std::string recordFormat;        // --record-format "wav" or "flac"; empty: not given (wav)
  // The bridges (tools/bridges), as given; checked by SetUpBridges (BridgeOutputs.h).
  std::string mqttUrl;                // --mqtt mqtt://[user@]host[:port]/prefix
  std::string hostName;               // --host-name: the <host> of the topics and "host" of the payloads
  std::string clientId;               // --client-id: the central view's lasting session at the broker
  std::string subscribeUrl;           // --subscribe mqtt://[user@]host[:port]/prefix: the central view
  std::string mqttCaFile;             // --mqtt-ca (also for --subscribe)
  std::string mqttPasswordFile;       // --mqtt-password-file; else PAVRINO_MQTT_PASSWORD
  long long mqttQueue = 10000;        // --mqtt-queue: calls at most waiting for the broker
  std::vector<std::string> webhooks;  // --webhook, repeatable
  std::string webhookEvents;          // --webhook-events ring,callerid
  std::string webhookSecretFile;      // --webhook-secret-file; else PAVRINO_WEBHOOK_SECRET
  bool ncid = false;                  // --ncid [ADDR:]PORT: the caller-ID feed for display clients
  std::string ncidHost = "127.0.0.1";
  int ncidPort = 0;
};

enum class ParseOutcome {
  Run,      // *options holds what to do
  Help,     // print kMonitorHelp, exit 0
  Version,  // print the version, exit 0
  HashPassword,  // --hash-password: make the login's password hash (PanelLogin.h)
  Error,    // *error says what is wrong: exit 2
};

extern const char kMonitorHelp[];

// `defaultSettings`: a settings file at the default place, which may name the
// devices, so that none need be given here.
ParseOutcome ParseOptions(int argc, const char* const* argv, Options* options, std::string* error,
                          bool defaultSettings = false);
// The checks ParseOptions makes once the devices are known: their number,
// a device given twice, --serve beyond the loopback.
bool CheckOptions(const Options& options, std::string* error);

}  // namespace pavrino::monitor

namespace pavrino::config {
struct Settings;
}

namespace pavrino::monitor {

// Fills what the command line left open from the settings file (devices,
// recording, retention, panel, call log) and checks the result as
// ParseOptions does; false with *error when the two together make no sense.
bool ApplySettings(const config::Settings& settings, Options* options, std::string* error);

// Once the settings are in: --serve-any-address needs a login and TLS (or
// --no-tls), and the TLS options go together and with --serve.
bool CheckPanelAccess(const Options& options, std::string* error);

// Whether `host` names the loopback ("localhost", "::1", "127.x.y.z").
bool IsLoopback(const std::string& host);

}  // namespace pavrino::monitor

#endif  // PAVRINO_TOOLS_MONITOR_OPTIONS_H

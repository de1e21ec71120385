#include "Options.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "Settings.h"
#include "pavrino/PavrinoDevice.h"

namespace pavrino::monitor {

const char kMonitorHelp[] =
    "Usage: pavrino-monitor [OPTION]... DEVICE...\n"
    "   or: pavrino-monitor --subscribe URL [--serve [ADDR:]PORT] [--db FILE] [OPTION]...\n"
    "Polls up to 8 devices, prints their events and groups each line's events into calls.\n"
    "The devices may instead come from the settings file (--config). With --subscribe it opens\n"
    "no device and shows the lines and calls that other monitors publish with --mqtt.\n"
    "\n"
    "  --polls N            stop after N rounds (one poll per device each)\n"
    "  --interval MS        sleep after a round in which no device returned a full page (default 2)\n"
    "  --duration S         stop after S seconds of wall time\n"
    "  --raw                print each EventReport as returned\n"
    "  --json               one JSON object per event, and one per call\n"
    "  --call-gap S         a call ends after S seconds of silence with no event (default 8)\n"
    "  --record DIR         one WAV file (16 kHz mono) and one JSON file per call and line in DIR\n"
    "  --serve [ADDR:]PORT  serve the live panel at http://ADDR:PORT/ (ADDR 127.0.0.1 by default;\n"
    "                       PORT 0 takes a free port; the URL goes to standard error)\n"
    "  --serve-any-address  let --serve listen on an address other than the loopback: needs the\n"
    "                       login's password_hash in the settings' [panel] and TLS (or --no-tls)\n"
    "  --tls-cert FILE      serve the panel over HTTPS with this PEM certificate (chain) ...\n"
    "  --tls-key FILE       ... and its PEM private key (also panel.tls_cert, panel.tls_key)\n"
    "  --no-tls             let --serve-any-address serve in the clear (the password too!)\n"
    "  --hash-password      read a password (from the terminal, or standard input's first line) and\n"
    "                       print the settings line password_hash = \"...\" that turns on the login\n"
    "  --record-format F    wav (default) or flac (lossless and smaller)\n"
    "  --db FILE            the call log (SQLite; default $XDG_STATE_HOME/pavrino/calls.sqlite, or\n"
    "                       ~/.local/state/pavrino/calls.sqlite)\n"
    "  --no-db              log no calls\n"
    "  --config FILE        the settings file (default $XDG_CONFIG_HOME/pavrino/config.toml, or\n"
    "                       ~/.config/pavrino/config.toml, when it exists); options given here win;\n"
    "                       SIGHUP rereads its line labels and phone book\n"
    "  --keep-days D        remove logged calls and their recordings older than D days\n"
    "  --max-disk N         keep the call log and the recordings within N bytes (K, M, G: 1024s),\n"
    "                       removing the oldest calls that are over first\n"
    "  --mqtt URL           publish lines, events and calls to an MQTT broker: mqtt://[USER@]HOST[:PORT]/PREFIX\n"
    "                       or mqtts://...; the password from --mqtt-password-file or PAVRINO_MQTT_PASSWORD\n"
    "  --host-name NAME     this host's name in the MQTT topics and the payloads of --mqtt and\n"
    "                       --webhook (default: the machine's name); printable ASCII, no / + #\n"
    "  --subscribe URL      the central view: no device; every host's lines and calls published\n"
    "                       under mqtt://[USER@]HOST[:PORT]/PREFIX (or mqtts://) go to the panel and\n"
    "                       the call log, each line labelled with its host; password as for --mqtt;\n"
    "                       the broker keeps its session, and the calls that come while it is away\n"
    "  --client-id ID       that session's name (default pavrino-central-MACHINE-PREFIX); one per\n"
    "                       central view on a broker\n"
    "  --mqtt-ca FILE       the CA certificates for mqtts:// (default: the system's)\n"
    "  --mqtt-password-file FILE  the broker password, on the file's first line\n"
    "  --mqtt-queue N       calls at most waiting for the broker while it is away (default 10000);\n"
    "                       they wait in the call log, or in memory with --no-db\n"
    "  --webhook URL        POST each call as JSON to URL (http:// or https://; repeatable)\n"
    "  --webhook-events K,..  also POST these events: dtmf, ring, tone, callerid, unparsed\n"
    "  --webhook-secret-file FILE  sign each POST (X-Pavrino-Signature: HMAC-SHA256, hex) with the\n"
    "                       secret in FILE; else PAVRINO_WEBHOOK_SECRET, if set\n"
    "  --ncid [ADDR:]PORT   serve caller IDs to network caller-ID display clients (ADDR 127.0.0.1\n"
    "                       by default; 3333 is their usual port)\n"
    "  -h, --help           this help\n"
    "  --version            the version\n"
    "\n"
    "Exit status: 0 done or stopped (Ctrl-C, SIGTERM, --polls, --duration); 1 a device could not\n"
    "be opened, is no device, is already being monitored or was lost, the record folder cannot be\n"
    "written, the panel or the caller-ID feed cannot be served, a TLS certificate or key is wrong,\n"
    "or a password or secret file cannot be read; 2 bad options (also a device given twice) or a settings file with a mistake. A call\n"
    "log that cannot be opened or written is named on standard error and monitoring goes on.\n";

namespace {

bool Count(const char* option, const char* text, long long* out, std::string* error) {
  char* end = nullptr;
  errno = 0;
  const long long v = text ? std::strtoll(text, &end, 10) : -1;
  if (!text || *text == '\0' || *end != '\0' || errno != 0 || v < 0) {
    *error = std::string(option) + " needs a whole number of 0 or more, not \"" + (text ? text : "") + "\"";
    return false;
  }
  *out = v;
  return true;
}

bool Seconds(const char* option, const char* text, double least, double* out, std::string* error) {
  char* end = nullptr;
  errno = 0;
  const double v = text ? std::strtod(text, &end) : -1;
  if (!text || *text == '\0' || *end != '\0' || errno != 0 || !(v >= least) || v > 1e9) {
    *error = std::string(option) + " needs a number of seconds" + (least > 0 ? " above 0" : " of 0 or more") +
             ", not \"" + (text ? text : "") + "\"";
    return false;
  }
  *out = v;
  return true;
}

// "8080", "0.0.0.0:8080", "[::1]:8080" for OPTION into *host and *port.
bool ListenAddress(const char* option, const char* text, std::string* hostOut, int* portOut, std::string* error) {
  const std::string a = text ? text : "";
  std::string host = *hostOut, port = a;
  const std::size_t colon = a.rfind(':');
  if (colon != std::string::npos) {
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  char* end = nullptr;
  const long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p < 0 || p > 65535 || host.empty()) {
    *error = std::string(option) + " needs [ADDR:]PORT with a port of 0 to 65535, not \"" + a + "\"";
    return false;
  }
  *hostOut = host;
  *portOut = static_cast<int>(p);
  return true;
}

bool Serve(const char* text, Options* o, std::string* error) {
  o->serve = ListenAddress("--serve", text, &o->serveHost, &o->servePort, error);
  return o->serve;
}

// --subscribe opens no device and feeds only the panel and the call log;
// its address, and --mqtt beside it, are checked by SetUpSubscription.
bool CheckSubscribe(const Options& o, std::string* error) {
  if (!o.clientId.empty()) {
    bool fits = o.clientId.size() <= 128;
    for (unsigned char c : o.clientId) fits = fits && c > 0x20 && c < 0x7F;
    if (!fits) {
      *error = "--client-id: a name of 1 to 128 printable ASCII characters without spaces is needed";
      return false;
    }
  }
  if (!o.paths.empty()) {
    *error = "--subscribe opens no device: it shows the lines other monitors publish, so " + o.paths.front() +
             " has no place here (run a monitor of its own with --mqtt for it)";
    return false;
  }
  const char* other = !o.recordDir.empty() ? "--record" : !o.webhooks.empty() ? "--webhook" : o.ncid ? "--ncid"
                      : o.polls >= 0 ? "--polls" : !o.hostName.empty() ? "--host-name" : nullptr;
  if (other) {
    *error = std::string(other) + " goes with devices; --subscribe shows other monitors' lines in the panel and "
             "the call log only";
    return false;
  }
  if (o.serve && !IsLoopback(o.serveHost) && !o.anyAddress) {
    *error = "--serve " + o.serveHost + ":...: the panel listens on other addresses than the loopback only with "
             "--serve-any-address (and a login)";
    return false;
  }
  if ((o.keepDays || o.maxDiskBytes) && o.noDb) {
    *error = "--keep-days and --max-disk remove calls from the call log, which --no-db turns off";
    return false;
  }
  return true;
}

}  // namespace

bool IsLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

ParseOutcome ParseOptions(int argc, const char* const* argv, Options* options, std::string* error,
                          bool defaultSettings) {
  Options o;
  bool formatGiven = false, mqttQueueGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true;
    if (a == "--polls") {
      ok = Count("--polls", next, &o.polls, error), ++i;
    } else if (a == "--interval") {
      ok = Count("--interval", next, &o.intervalMs, error), ++i;
    } else if (a == "--duration") {
      ok = Seconds("--duration", next, 0.0, &o.duration, error), ++i;
    } else if (a == "--call-gap") {
      ok = Seconds("--call-gap", next, 1e-9, &o.callGap, error), ++i;
    } else if (a == "--record") {
      if (!next || !*next) {
        *error = "--record needs a folder";
        return ParseOutcome::Error;
      }
      o.recordDir = next, ++i;
    } else if (a == "--serve") {
      ok = Serve(next, &o, error), ++i;
    } else if (a == "--db" || a == "--config") {
      if (!next || !*next) {
        *error = a + " needs a file";
        return ParseOutcome::Error;
      }
      (a == "--db" ? o.dbPath : o.configPath) = next, ++i;
    } else if (a == "--no-db") {
      o.noDb = true;
    } else if (a == "--keep-days") {
      long long days = 0;
      ok = Count("--keep-days", next, &days, error), ++i;
      if (ok && days < 1) {
        *error = "--keep-days needs a whole number of days of 1 or more, not \"" + std::string(next) + "\"";
        ok = false;
      }
      o.keepDays = days;
    } else if (a == "--max-disk") {
      std::int64_t bytes = 0;
      if (!next || !config::ParseByteCount(next, &bytes) || bytes < 1) {
        *error = "--max-disk needs a number of bytes above 0, with K, M or G if need be, not \"" +
                 std::string(next ? next : "") + "\"";
        return ParseOutcome::Error;
      }
      o.maxDiskBytes = bytes, ++i;
    } else if (a == "--record-format") {
      if (!next || (std::string(next) != "wav" && std::string(next) != "flac")) {
        *error = "--record-format needs wav or flac, not \"" + std::string(next ? next : "") + "\"";
        return ParseOutcome::Error;
      }
      o.recordFormat = next, ++i;
    } else if (a == "--serve-any-address") {
      o.anyAddress = true;
    } else if (a == "--mqtt-queue") {
      ok = Count("--mqtt-queue", next, &o.mqttQueue, error), ++i;
      if (ok && o.mqttQueue < 1) {
        *error = "--mqtt-queue needs a number of calls of 1 or more, not \"" + std::string(next) + "\"";
        ok = false;
      }
      mqttQueueGiven = true;
    } else if (a == "--no-tls") {
      o.noTls = true;
    } else if (a == "--hash-password") {
      return ParseOutcome::HashPassword;
    } else if (a == "--tls-cert" || a == "--tls-key") {
      if (!next || !*next) {
        *error = a + " needs a file";
        return ParseOutcome::Error;
      }
      (a == "--tls-cert" ? o.tlsCert : o.tlsKey) = next, ++i;
    } else if (a == "--ncid") {
      ok = o.ncid = ListenAddress("--ncid", next, &o.ncidHost, &o.ncidPort, error), ++i;
    } else if (a == "--mqtt" || a == "--subscribe" || a == "--host-name" || a == "--client-id" || a == "--mqtt-ca" || a == "--mqtt-password-file" || a == "--webhook" ||
               a == "--webhook-events" || a == "--webhook-secret-file") {
      if (!next || !*next) {
        *error = a + " needs a value";
        return ParseOutcome::Error;
      }
      std::string* single = a == "--mqtt"                 ? &o.mqttUrl
                            : a == "--subscribe"          ? &o.subscribeUrl
                            : a == "--host-name"          ? &o.hostName
                            : a == "--client-id"          ? &o.clientId
                            : a == "--mqtt-ca"            ? &o.mqttCaFile
                            : a == "--mqtt-password-file" ? &o.mqttPasswordFile
                            : a == "--webhook-events"     ? &o.webhookEvents
                            : a == "--webhook-secret-file" ? &o.webhookSecretFile
                                                           : nullptr;
      if (!single) {
        o.webhooks.push_back(next);
      } else if (!single->empty()) {
        *error = a + " is given twice";
        return ParseOutcome::Error;
      } else {
        *single = next;
      }
      ++i;
    } else if (a == "--raw" || a == "--json") {
      if (formatGiven) {
        *error = "--raw and --json exclude each other";
        return ParseOutcome::Error;
      }
      formatGiven = true;
      o.format = a == "--raw" ? Format::Raw : Format::Json;
    } else if (a == "-h" || a == "--help") {
      return ParseOutcome::Help;
    } else if (a == "--version") {
      return ParseOutcome::Version;
    } else if (a.size() > 1 && a[0] == '-') {
      *error = "unknown option " + a;
      return ParseOutcome::Error;
    } else {
      o.paths.push_back(a);
    }
    if (!ok) return ParseOutcome::Error;
  }
  if (mqttQueueGiven && o.mqttUrl.empty()) {
    *error = "--mqtt-queue needs --mqtt";
    return ParseOutcome::Error;
  }
  if (o.mqttUrl.empty() && o.subscribeUrl.empty() && (!o.mqttCaFile.empty() || !o.mqttPasswordFile.empty())) {
    *error = std::string(o.mqttCaFile.empty() ? "--mqtt-password-file" : "--mqtt-ca") + " needs --mqtt or --subscribe";
    return ParseOutcome::Error;
  }
  if (!o.clientId.empty() && o.subscribeUrl.empty()) {
    *error = "--client-id names the central view's session at the broker and needs --subscribe";
    return ParseOutcome::Error;
  }
  if (!o.subscribeUrl.empty() && !CheckSubscribe(o, error)) return ParseOutcome::Error;
  if (o.webhooks.empty() && (!o.webhookEvents.empty() || !o.webhookSecretFile.empty())) {
    *error = std::string(o.webhookEvents.empty() ? "--webhook-secret-file" : "--webhook-events") + " needs --webhook";
    return ParseOutcome::Error;
  }
  if (o.noDb && !o.dbPath.empty()) {
    *error = "--db and --no-db exclude each other";
    return ParseOutcome::Error;
  }
  if (o.paths.empty() && o.subscribeUrl.empty() && (o.configPath.empty() && !defaultSettings)) {
    *error = "no device given";
    return ParseOutcome::Error;
  }
  if (!o.paths.empty() && !CheckOptions(o, error)) return ParseOutcome::Error;
  *options = std::move(o);
  return ParseOutcome::Run;
}

bool ApplySettings(const config::Settings& s, Options* o, std::string* error) {
  if (o->paths.empty() && o->subscribeUrl.empty()) o->paths = s.devices;
  if (o->recordDir.empty()) o->recordDir = s.recordingDir;
  if (o->recordFormat.empty()) o->recordFormat = s.recordingFormat;
  if (!o->keepDays) o->keepDays = s.keepDays;
  if (!o->maxDiskBytes) o->maxDiskBytes = s.maxDiskBytes;
  if (!o->serve && !s.panelAddress.empty() && !Serve(s.panelAddress.c_str(), o, error)) {
    *error = s.file + ": panel.address: " + *error;
    return false;
  }
  // The file's TLS pair serves a panel this run has, unless the command line names one.
  if (o->serve && o->tlsCert.empty() && o->tlsKey.empty()) o->tlsCert = s.panelTlsCert, o->tlsKey = s.panelTlsKey;
  o->passwordHash = s.panelPasswordHash;
  // --db wins over the file's [log]; the file's enabled = false is --no-db.
  if (o->dbPath.empty() && !o->noDb) {
    o->noDb = !s.logEnabled;
    if (o->noDb) o->keepDays.reset(), o->maxDiskBytes.reset();
    else o->dbPath = s.logPath;
  }
  if (!CheckOptions(*o, error)) {
    if (o->paths.empty()) *error = "no device given, here or in " + s.file;
    return false;
  }
  return true;
}

bool CheckPanelAccess(const Options& o, std::string* error) {
  const bool tls = !o.tlsCert.empty() || !o.tlsKey.empty();
  if (tls && (o.tlsCert.empty() || o.tlsKey.empty())) {
    *error = std::string(o.tlsCert.empty() ? "--tls-key needs --tls-cert" : "--tls-cert needs --tls-key") +
             " (or panel.tls_cert and panel.tls_key in the settings)";
    return false;
  }
  if ((tls || o.noTls || o.anyAddress) && !o.serve) {
    *error = std::string(o.anyAddress ? "--serve-any-address" : tls ? "--tls-cert" : "--no-tls") + " needs --serve";
    return false;
  }
  if (o.noTls && (tls || !o.anyAddress)) {
    *error = tls ? "--no-tls and --tls-cert exclude each other" : "--no-tls goes with --serve-any-address only";
    return false;
  }
  if (o.anyAddress && o.passwordHash.empty()) {
    *error = "--serve-any-address needs a login: run pavrino-monitor --hash-password and put the line it prints "
             "into the [panel] table of the settings file (--config)";
    return false;
  }
  if (o.anyAddress && !tls && !o.noTls) {
    *error = "--serve-any-address needs TLS, or the password and the callers cross the network in the clear: "
             "give --tls-cert FILE --tls-key FILE (or --no-tls to serve in the clear all the same)";
    return false;
  }
  return true;
}

bool CheckOptions(const Options& o, std::string* error) {
  if (!o.subscribeUrl.empty()) return CheckSubscribe(o, error);
  if (o.paths.empty()) {
    *error = "no device given";
    return false;
  }
  if (o.paths.size() > PAVRINO_MAX_DEVICES) {
    *error = "at most 8 devices can be open at once";
    return false;
  }
  if (o.serve && !IsLoopback(o.serveHost) && !o.anyAddress) {
    *error = "--serve " + o.serveHost + ":...: the panel listens on other addresses than the loopback only with "
             "--serve-any-address (and a login)";
    return false;
  }
  // Two opens of one device split its stream between them: both lose events.
  for (std::size_t i = 0; i < o.paths.size(); ++i) {
    struct stat a {};
    const bool aKnown = ::stat(o.paths[i].c_str(), &a) == 0;
    for (std::size_t j = 0; j < i; ++j) {
      struct stat b {};
      const bool same = o.paths[i] == o.paths[j] ||
                        (aKnown && ::stat(o.paths[j].c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino);
      if (same) {
        *error = "device " + o.paths[i] + " is given twice" +
                 (o.paths[i] == o.paths[j] ? std::string() : " (also as " + o.paths[j] + ")") +
                 ": two opens of one device split its records between them, so both would lose events";
        return false;
      }
    }
  }
  if ((o.keepDays || o.maxDiskBytes) && o.noDb) {
    *error = "--keep-days and --max-disk remove calls from the call log, which --no-db turns off";
    return false;
  }
  return true;
}

}  // namespace pavrino::monitor

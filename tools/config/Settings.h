// The settings file (TOML): the devices, the lines' labels, the phone book,
// recording and retention, the panel's address and the call log. A mistake
// is reported with the file, the line and the key; keys this program does not
// know are mistakes too, so that a misspelt setting is not silently ignored.
//
//   devices = ["/dev/sdb"]
//   [lines]
//   "0:0" = "Front desk"          # device:channel, or the line number 0..63
//   [phonebook]
//   "5550100" = { name = "City Library", flags = ["vip"] }
//   "5550199" = "Dr. Smith"
//   [recording]
//   dir = "recordings"            # relative to the settings file's folder
//   format = "wav"                # or "flac"
//   keep_days = 30
//   max_disk = "10G"              # bytes, or with K, M, G (powers of 1024)
//   [panel]
//   address = "127.0.0.1:8080"
//   password_hash = "$argon2id$..."  # turns on the login (pavrino-monitor --hash-password)
//   tls_cert = "panel.crt"         # PEM, relative to the settings file's folder
//   tls_key = "panel.key"
//   [log]
//   db = "calls.sqlite"
//   enabled = true
#ifndef PAVRINO_TOOLS_SETTINGS_H
#define PAVRINO_TOOLS_SETTINGS_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pavrino::config {

struct PhoneBookEntry {
  std::string name;
  std::vector<std::string> flags;  // such as "vip" or "blocked"
  bool has(const std::string& flag) const;
};

struct Settings {
  std::string file;                                  // the file read
  std::vector<std::string> devices;                  // device paths
  std::map<int, std::string> labels;                 // line (device * 8 + channel) to label
  std::map<std::string, PhoneBookEntry> phoneBook;   // number (as caller ID sends it) to entry
  std::string recordingDir;                          // empty: not set
  std::string recordingFormat = "wav";               // "wav" or "flac"
  std::optional<std::int64_t> keepDays;              // recordings and calls kept so many days
  std::optional<std::int64_t> maxDiskBytes;          // recordings kept within so many bytes
  std::string panelAddress;                          // [ADDR:]PORT; empty: not set
  std::string panelPasswordHash;                     // argon2id; empty: no login
  std::string panelTlsCert, panelTlsKey;             // PEM files; empty: not set
  std::string logPath;                               // empty: the default
  bool logEnabled = true;
};

// Reads the whole file into *settings; on an error *settings is unchanged and
// *error reads "FILE:LINE: key 'phonebook.5550100.flags': ...".
bool LoadSettings(const std::string& path, Settings* settings, std::string* error);

// Rereads the file and takes from it the labels and the phone book only (the
// monitor does this on SIGHUP); on an error nothing changes.
bool ReloadLabelsAndPhoneBook(const std::string& path, Settings* settings, std::string* error);

// The phone book's entry for a number, or nullptr.
const PhoneBookEntry* LookUpNumber(const Settings& settings, const std::string& number);

// A byte count: digits with an optional K, M or G (powers of 1024).
bool ParseByteCount(const std::string& text, std::int64_t* bytes);

// $XDG_CONFIG_HOME/pavrino/config.toml, or ~/.config/pavrino/config.toml.
std::string DefaultSettingsPath();

}  // namespace pavrino::config

#endif  // PAVRINO_TOOLS_SETTINGS_H

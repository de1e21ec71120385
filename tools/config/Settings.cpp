#include "Settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <toml++/toml.h>

namespace pavrino::config {

namespace {

// Collects the first mistake with its place.
struct Reader {
  std::string file;
  std::string error;

  bool Fail(const toml::source_region& where, const std::string& key, const std::string& what) {
    if (error.empty())
      error = file + ":" + std::to_string(where.begin.line) + ": key '" + key + "': " + what;
    return false;
  }

  bool String(const toml::node& n, const std::string& key, std::string* out) {
    const auto* s = n.as_string();
    if (!s) return Fail(n.source(), key, "expected a string");
    *out = s->get();
    return true;
  }

  bool Unknown(const toml::key& k, const std::string& prefix) {
    return Fail(k.source(), prefix + std::string(k.str()), "unknown setting");
  }

  bool Whole(const toml::node& n, const std::string& key, std::int64_t min, std::int64_t* out) {
    const auto* i = n.as_integer();
    if (!i || i->get() < min) return Fail(n.source(), key, "expected a whole number from " + std::to_string(min));
    *out = i->get();
    return true;
  }
};

// "0:3" (device:channel) or "11" (line number): the line number, or -1.
int LineNumber(const std::string& key) {
  auto digits = [](const std::string& s) {
    return !s.empty() && s.size() <= 2 && s.find_first_not_of("0123456789") == std::string::npos;
  };
  const std::size_t colon = key.find(':');
  if (colon == std::string::npos) return digits(key) && std::stoi(key) < 64 ? std::stoi(key) : -1;
  const std::string d = key.substr(0, colon), c = key.substr(colon + 1);
  if (!digits(d) || !digits(c) || std::stoi(d) > 7 || std::stoi(c) > 7) return -1;
  return std::stoi(d) * 8 + std::stoi(c);
}

std::string Folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// A path in the file is taken from the file's own folder unless it is absolute.
std::string FromFile(const std::string& file, const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  return Folder(file) + "/" + path;
}

bool ReadLines(Reader& r, const toml::node& node, Settings* s) {
  const auto* t = node.as_table();
  if (!t) return r.Fail(node.source(), "lines", "expected a table of line labels");
  for (auto&& [k, v] : *t) {
    const std::string key = "lines." + std::string(k.str());
    const int line = LineNumber(std::string(k.str()));
    if (line < 0) return r.Fail(k.source(), key, "a line is device:channel (0:0 to 7:7) or a number 0 to 63");
    std::string label;
    if (!r.String(v, key, &label)) return false;
    s->labels[line] = label;
  }
  return true;
}

bool ReadPhoneBook(Reader& r, const toml::node& node, Settings* s) {
  const auto* t = node.as_table();
  if (!t) return r.Fail(node.source(), "phonebook", "expected a table of numbers");
  for (auto&& [k, v] : *t) {
    const std::string number(k.str());
    const std::string key = "phonebook." + number;
    if (number.empty()) return r.Fail(k.source(), key, "a number may not be empty");
    PhoneBookEntry entry;
    if (v.is_string()) {
      entry.name = v.as_string()->get();
    } else if (const auto* e = v.as_table()) {
      for (auto&& [ek, ev] : *e) {
        const std::string sub = key + "." + std::string(ek.str());
        if (ek.str() == "name") {
          if (!r.String(ev, sub, &entry.name)) return false;
        } else if (ek.str() == "flags") {
          const auto* a = ev.as_array();
          if (!a) return r.Fail(ev.source(), sub, "expected an array of strings such as [\"vip\"]");
          for (const toml::node& f : *a) {
            std::string flag;
            if (!r.String(f, sub, &flag)) return false;
            if (flag.empty() || flag.find_first_of(", ") != std::string::npos)
              return r.Fail(f.source(), sub, "a flag is one word");
            entry.flags.push_back(flag);
          }
        } else {
          return r.Unknown(ek, key + ".");
        }
      }
    } else {
      return r.Fail(v.source(), key, "expected a name or { name = ..., flags = [...] }");
    }
    s->phoneBook[number] = std::move(entry);
  }
  return true;
}

bool ReadRecording(Reader& r, const toml::node& node, Settings* s) {
  const auto* t = node.as_table();
  if (!t) return r.Fail(node.source(), "recording", "expected a table");
  for (auto&& [k, v] : *t) {
    const std::string key = "recording." + std::string(k.str());
    if (k.str() == "dir") {
      std::string dir;
      if (!r.String(v, key, &dir)) return false;
      s->recordingDir = FromFile(s->file, dir);
    } else if (k.str() == "format") {
      if (!r.String(v, key, &s->recordingFormat)) return false;
      if (s->recordingFormat != "wav" && s->recordingFormat != "flac")
        return r.Fail(v.source(), key, "\"wav\" or \"flac\"");
    } else if (k.str() == "keep_days") {
      std::int64_t days = 0;
      if (!r.Whole(v, key, 1, &days)) return false;
      s->keepDays = days;
    } else if (k.str() == "max_disk") {
      std::int64_t bytes = 0;
      const bool ok = v.is_integer() ? (bytes = v.as_integer()->get()) > 0
                                     : v.is_string() && ParseByteCount(v.as_string()->get(), &bytes) && bytes > 0;
      if (!ok) return r.Fail(v.source(), key, "expected bytes, as a number or a text such as \"10G\"");
      s->maxDiskBytes = bytes;
    } else {
      return r.Unknown(k, "recording.");
    }
  }
  return true;
}

bool ReadAll(Reader& r, const toml::table& root, Settings* s) {
  for (auto&& [k, v] : root) {
    const std::string key(k.str());
    if (key == "devices") {
      const auto* a = v.as_array();
      if (!a) return r.Fail(v.source(), key, "expected an array of device paths");
      for (const toml::node& d : *a) {
        std::string path;
        if (!r.String(d, key, &path)) return false;
        if (path.empty()) return r.Fail(d.source(), key, "a device path may not be empty");
        s->devices.push_back(path);
      }
    } else if (key == "lines") {
      if (!ReadLines(r, v, s)) return false;
    } else if (key == "phonebook") {
      if (!ReadPhoneBook(r, v, s)) return false;
    } else if (key == "recording") {
      if (!ReadRecording(r, v, s)) return false;
    } else if (key == "panel") {
      const auto* t = v.as_table();
      if (!t) return r.Fail(v.source(), key, "expected a table");
      for (auto&& [pk, pv] : *t) {
        const std::string sub = "panel." + std::string(pk.str());
        if (pk.str() == "address") {
          if (!r.String(pv, sub, &s->panelAddress)) return false;
          if (s->panelAddress.empty()) return r.Fail(pv.source(), sub, "expected [ADDR:]PORT");
        } else if (pk.str() == "password_hash") {
          if (!r.String(pv, sub, &s->panelPasswordHash)) return false;
          if (s->panelPasswordHash.rfind("$argon2id$", 0) != 0)
            return r.Fail(pv.source(), sub, "expected an argon2id hash (pavrino-monitor --hash-password makes one)");
        } else if (pk.str() == "tls_cert" || pk.str() == "tls_key") {
          std::string file;
          if (!r.String(pv, sub, &file)) return false;
          if (file.empty()) return r.Fail(pv.source(), sub, "expected a file");
          (pk.str() == "tls_cert" ? s->panelTlsCert : s->panelTlsKey) = FromFile(s->file, file);
        } else {
          return r.Unknown(pk, "panel.");
        }
      }
    } else if (key == "log") {
      const auto* t = v.as_table();
      if (!t) return r.Fail(v.source(), key, "expected a table");
      for (auto&& [lk, lv] : *t) {
        if (lk.str() == "db") {
          std::string db;
          if (!r.String(lv, "log.db", &db)) return false;
          s->logPath = FromFile(s->file, db);
        } else if (lk.str() == "enabled") {
          const auto* b = lv.as_boolean();
          if (!b) return r.Fail(lv.source(), "log.enabled", "expected true or false");
          s->logEnabled = b->get();
        } else {
          return r.Unknown(lk, "log.");
        }
      }
    } else {
      return r.Unknown(k, "");
    }
  }
  return true;
}

bool Parse(const std::string& path, Settings* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  toml::table root;
  try {
    root = toml::parse(text.str(), path);
  } catch (const toml::parse_error& e) {
    *error = path + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
    return false;
  }
  Reader r{path, {}};
  Settings s;
  s.file = path;
  if (!ReadAll(r, root, &s)) {
    *error = r.error;
    return false;
  }
  *out = std::move(s);
  return true;
}

}  // namespace

bool ParseByteCount(const std::string& text, std::int64_t* bytes) {
  if (text.empty()) return false;
  std::string digits = text;
  std::int64_t unit = 1;
  const char last = text.back();
  if (last == 'K' || last == 'k') unit = 1024;
  if (last == 'M') unit = 1024 * 1024;
  if (last == 'G') unit = 1024LL * 1024 * 1024;
  if (unit != 1) digits.pop_back();
  if (digits.empty() || digits.size() > 12 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  *bytes = std::stoll(digits) * unit;
  return true;
}

bool PhoneBookEntry::has(const std::string& flag) const {
  for (const std::string& f : flags)
    if (f == flag) return true;
  return false;
}

bool LoadSettings(const std::string& path, Settings* settings, std::string* error) {
  return Parse(path, settings, error);
}

bool ReloadLabelsAndPhoneBook(const std::string& path, Settings* settings, std::string* error) {
  Settings fresh;
  if (!Parse(path, &fresh, error)) return false;
  settings->labels = std::move(fresh.labels);
  settings->phoneBook = std::move(fresh.phoneBook);
  return true;
}

const PhoneBookEntry* LookUpNumber(const Settings& settings, const std::string& number) {
  const auto it = settings.phoneBook.find(number);
  return it == settings.phoneBook.end() ? nullptr : &it->second;
}

std::string DefaultSettingsPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::string(config) + "/pavrino/config.toml";
  const char* home = std::getenv("HOME");
  return std::string(home && home[0] ? home : ".") + "/.config/pavrino/config.toml";
}

}  // namespace pavrino::config

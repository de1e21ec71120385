#include "PanelLogin.h"

#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "HttpRequest.h"

namespace pavrino::monitor {
namespace {

bool SodiumReady() { return sodium_init() >= 0; }

constexpr std::size_t kMaxPassword = 1024;

// One line of `in` without its line end; false at the end of the input.
bool ReadLine(std::FILE* in, std::string* line) {
  line->clear();
  int ch;
  while ((ch = std::fgetc(in)) != EOF && ch != '\n') {
    if (line->size() <= kMaxPassword) line->push_back(static_cast<char>(ch));
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return ch != EOF || !line->empty();
}

// The terminal's echo off while this lives. It goes off before the first
// prompt, so that what is typed once a prompt shows is never discarded by
// the flush, and comes back on without a flush after the last line is read.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd), saved_(tcgetattr(fd, &old_) == 0) {
    if (!saved_) return;
    termios quiet = old_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(fd_, TCSAFLUSH, &quiet);
  }
  ~EchoOff() {
    if (saved_) tcsetattr(fd_, TCSANOW, &old_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios old_{};
  bool saved_;
};

// A line typed after PROMPT.
bool ReadPrompted(std::FILE* in, std::FILE* err, const char* prompt, std::string* line) {
  std::fputs(prompt, err);
  std::fflush(err);
  return ReadLine(in, line);
}

}  // namespace

bool LoginReady() { return SodiumReady(); }

std::string HashPassword(const std::string& password) {
  char out[crypto_pwhash_STRBYTES];
  if (!SodiumReady() || crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return {};
  return out;
}

bool VerifyPassword(const std::string& hash, const std::string& password) {
  return SodiumReady() && crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

bool CheckPasswordHash(const std::string& hash, std::string* error, std::string* warning) {
  if (hash.rfind("$argon2id$", 0) != 0 || hash.size() >= crypto_pwhash_STRBYTES) {
    *error = "is not an argon2id password hash (pavrino-monitor --hash-password makes one)";
    return false;
  }
  if (!SodiumReady()) {
    *error = "cannot be checked: libsodium cannot start";
    return false;
  }
  const int rehash =
      crypto_pwhash_str_needs_rehash(hash.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE);
  if (rehash < 0) {
    *error = "is not a well-formed argon2id password hash (pavrino-monitor --hash-password makes one)";
    return false;
  }
  if (rehash > 0)
    *warning = "was made with other limits than pavrino-monitor --hash-password uses now; it still works, and "
               "--hash-password makes one with today's";
  return true;
}

int RunHashPassword(std::FILE* in, std::FILE* out, std::FILE* err) {
  std::string password, again;
  const bool terminal = isatty(fileno(in)) == 1;
  bool got;
  if (terminal) {
    {
      const EchoOff hidden(fileno(in));
      got = ReadPrompted(in, err, "Password for the panel: ", &password) &&
            ReadPrompted(in, err, "The same again: ", &again);
    }
    if (got && password != again) {
      Wipe(&password), Wipe(&again);
      std::fputs("pavrino-monitor: --hash-password: the two passwords differ\n", err);
      return 1;
    }
  } else {
    got = ReadLine(in, &password);
  }
  Wipe(&again);
  const char* problem = !got || password.empty() ? "no password given (type it, or give it on standard input's first line)"
                        : password.size() > kMaxPassword ? "the password is longer than 1024 bytes"
                                                         : nullptr;
  if (problem) {
    Wipe(&password);
    std::fprintf(err, "pavrino-monitor: --hash-password: %s\n", problem);
    return 1;
  }
  const std::string hash = HashPassword(password);
  Wipe(&password);
  if (hash.empty()) {
    std::fputs("pavrino-monitor: --hash-password: libsodium cannot make the hash (out of memory?)\n", err);
    return 1;
  }
  std::fprintf(out, "password_hash = \"%s\"\n", hash.c_str());
  if (terminal) std::fputs("Put this line into the [panel] table of the settings file.\n", err);
  return 0;
}

std::uint64_t Sessions::Create(Clock::time_point now, std::string* token) {
  live_.erase(std::remove_if(live_.begin(), live_.end(), [&](const Session& s) { return s.expires <= now; }),
              live_.end());
  if (live_.size() >= kMax) live_.erase(live_.begin());  // the oldest
  Session s{};
  s.serial = ++serials_;
  randombytes_buf(s.token, sizeof s.token);
  s.expires = now + kLife;
  char hex[2 * sizeof s.token + 1];
  sodium_bin2hex(hex, sizeof hex, s.token, sizeof s.token);
  *token = hex;
  sodium_memzero(hex, sizeof hex);
  live_.push_back(s);
  return s.serial;
}

std::uint64_t Sessions::Find(const std::string* cookieHeader, const std::string& name, Clock::time_point now) const {
  if (!cookieHeader) return 0;
  std::string value;
  const bool found = CookieValue(*cookieHeader, name, &value);
  unsigned char token[32];
  std::size_t length = 0;
  if (!found || value.size() != 2 * sizeof token ||
      sodium_hex2bin(token, sizeof token, value.data(), value.size(), nullptr, &length, nullptr) != 0 ||
      length != sizeof token)
    return 0;
  // Every live session is compared, each in constant time.
  std::uint64_t serial = 0;
  for (const Session& s : live_)
    if (sodium_memcmp(s.token, token, sizeof token) == 0 && s.expires > now) serial = s.serial;
  sodium_memzero(token, sizeof token);
  return serial;
}

bool Sessions::Alive(std::uint64_t serial, Clock::time_point now) const {
  for (const Session& s : live_)
    if (s.serial == serial) return s.expires > now;
  return false;
}

void Sessions::End(std::uint64_t serial) {
  live_.erase(std::remove_if(live_.begin(), live_.end(), [&](const Session& s) { return s.serial == serial; }),
              live_.end());
}

long LoginLimiter::Wait(const std::string& address, Clock::time_point now) const {
  const auto it = entries_.find(address);
  if (it == entries_.end() || it->second.lockedUntil <= now) return 0;
  return static_cast<long>(std::chrono::ceil<std::chrono::seconds>(it->second.lockedUntil - now).count());
}

int LoginLimiter::Failed(const std::string& address, Clock::time_point now) {
  if (entries_.size() >= kAddresses && !entries_.count(address)) {
    // Forgets the address whose last failure is oldest.
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.last < oldest->second.last) oldest = it;
    entries_.erase(oldest);
  }
  Entry& e = entries_[address];
  // A day without a failure starts the count over.
  if (e.failures > 0 && now - e.last > std::chrono::hours(24)) e.failures = 0;
  ++e.failures;
  e.last = now;
  if (e.failures > kFree) {
    const int doublings = std::min(e.failures - kFree - 1, 16);
    const auto lock = std::min<Clock::duration>(std::chrono::seconds(1) * (1L << doublings), kMaxLock);
    e.lockedUntil = now + lock;
  }
  return e.failures;
}

std::string LoginPage(const std::string& message) {
  std::string shown;
  for (const char ch : message) {
    switch (ch) {
      case '<': shown += "&lt;"; break;
      case '>': shown += "&gt;"; break;
      case '&': shown += "&amp;"; break;
      case '"': shown += "&quot;"; break;
      default: shown += ch;
    }
  }
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>pavrino-monitor: log in</title>\n<link rel=\"icon\" href=\"data:,\">\n<style>\n"
         ":root{color-scheme:dark}\n"
         "body{font:14px/1.4 system-ui,sans-serif;background:#10151c;color:#e6edf3;display:flex;"
         "justify-content:center;margin:0;padding-top:15vh}\n"
         "form{background:#18202b;border:1px solid #2b3746;border-radius:6px;padding:1.5em 2em;min-width:18em}\n"
         "h1{font-size:1.2em;margin:0 0 1em}label{display:block;margin-bottom:1em}"
         "input{display:block;width:100%;box-sizing:border-box;margin-top:.3em;padding:.4em;font-size:1em}\n"
         "button{padding:.4em 1.2em;font-size:1em}.error{color:#ffa3a3}\n</style>\n</head>\n<body>\n"
         "<form method=\"post\" action=\"/login\">\n<h1>pavrino-monitor</h1>\n" +
         (shown.empty() ? std::string() : "<p class=\"error\" id=\"message\">" + shown + "</p>\n") +
         "<label>Password <input type=\"password\" name=\"password\" id=\"password\" autocomplete=\"current-password\" "
         "required autofocus></label>\n<button type=\"submit\" id=\"login\">Log in</button>\n</form>\n</body>\n"
         "</html>\n";
}

bool FormPassword(const std::string& body, std::string* password) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string target = "?" + body;
  const bool parsed = ParseQuery(target, &fields);
  Wipe(&target);
  bool found = false;
  for (auto& [name, value] : fields) {
    if (parsed && name == "password" && !found) {
      *password = value;
      found = true;
    }
    Wipe(&value);
  }
  return found;
}

void Wipe(std::string* secret) {
  if (!secret->empty()) sodium_memzero(&(*secret)[0], secret->size());
  secret->clear();
}

}  // namespace pavrino::monitor

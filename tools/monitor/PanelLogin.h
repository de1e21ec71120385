// The panel's login, on when the settings give a password hash: one password
// (an argon2id hash made by libsodium's crypto_pwhash_str), checked once on
// the login page, and from then on a session cookie (a random 256-bit token,
// HttpOnly, SameSite=Strict, Secure over TLS) that every other page, the
// stream and the recordings need. Failed logins from one address lock it out
// for a while, growing with each further failure. Neither the password nor a
// token is ever written anywhere.
#ifndef PAVRINO_TOOLS_PANEL_LOGIN_H
#define PAVRINO_TOOLS_PANEL_LOGIN_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace pavrino::monitor {

// An argon2id hash of `password` with libsodium's interactive limits, as
// crypto_pwhash_str writes it; empty when libsodium cannot make it.
std::string HashPassword(const std::string& password);
bool VerifyPassword(const std::string& hash, const std::string& password);
// Whether `hash` can be a configured password hash: false with *error when it
// is none; *warning when libsodium would make it with other limits today.
bool CheckPasswordHash(const std::string& hash, std::string* error, std::string* warning);

// pavrino-monitor --hash-password: the password from the terminal without
// echo (asked twice), or the first line of `in` when that is no terminal;
// writes the settings line to `out`. The exit status.
int RunHashPassword(std::FILE* in, std::FILE* out, std::FILE* err);

// Whether libsodium is set up for the sessions' random tokens.
bool LoginReady();

class Sessions {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMax = 64;  // at once; a new login ends the oldest
  static constexpr auto kLife = std::chrono::hours(12);

  // A new session: its serial (never 0) and its token in *token (64 hex digits).
  std::uint64_t Create(Clock::time_point now, std::string* token);
  // The serial of the live session whose token the Cookie header carries
  // under `name`, or 0. Tokens are compared in constant time.
  std::uint64_t Find(const std::string* cookieHeader, const std::string& name, Clock::time_point now) const;
  bool Alive(std::uint64_t serial, Clock::time_point now) const;
  void End(std::uint64_t serial);

 private:
  struct Session {
    std::uint64_t serial;
    unsigned char token[32];
    Clock::time_point expires;
  };
  std::vector<Session> live_;
  std::uint64_t serials_ = 0;
};

// Failed logins by client address: the first few are free, then each one
// locks the address out for twice as long as the last, up to kMaxLock.
class LoginLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFree = 3;
  static constexpr auto kMaxLock = std::chrono::minutes(5);
  static constexpr std::size_t kAddresses = 4096;  // remembered at once

  // 0 when `address` may try now, else the seconds it is to wait.
  long Wait(const std::string& address, Clock::time_point now) const;
  // Returns the failures in a row from `address`.
  int Failed(const std::string& address, Clock::time_point now);
  void Succeeded(const std::string& address) { entries_.erase(address); }

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last, lockedUntil;
  };
  std::map<std::string, Entry> entries_;
};

// The login page; `message` (plain text, may be empty) above the form.
std::string LoginPage(const std::string& message);

// The password from a login form's body (application/x-www-form-urlencoded);
// false when the body holds none.
bool FormPassword(const std::string& body, std::string* password);

// Overwrites a secret before it is let go.
void Wipe(std::string* secret);

}  // namespace pavrino::monitor

#endif  // PAVRINO_TOOLS_PANEL_LOGIN_H

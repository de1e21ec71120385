#include "Options.h"

#include "CallModel.h"
#include "Settings.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace pavrino::callscli {

const char* const kUsage =
    "Usage: pavrino-calls [--db FILE] [--config FILE] COMMAND [OPTIONS]\n"
    "The call log that pavrino-monitor writes: calls listed, shown, exported, summed up and pruned.\n"
    "\n"
    "Commands:\n"
    "  list [FILTERS] [--follow]   the calls, oldest first; --follow then prints each call as it\n"
    "                              starts and ends, until Ctrl-C\n"
    "  show ID                     one call with its events\n"
    "  export --csv|--json [FILTERS]  the calls as CSV (RFC 4180, UTF-8) or JSON on standard output\n"
    "  stats [FILTERS]             per line and day: calls, answered, missed, talk time\n"
    "  prune --older-than D | --max-bytes N [--recordings DIR]\n"
    "                              removes calls that are not open, oldest first, with their recordings\n"
    "                              in DIR: those older than D, or until the database's pages in use and\n"
    "                              the recordings take at most N bytes\n"
    "\n"
    "Filters:\n"
    "  --since T, --until T        calls that started from T on, or before T: 2026-12-25,\n"
    "                              '2026-12-25 10:30', 2026-12-25T10:30:15 (local time; Z: UTC), or a\n"
    "                              time back from now such as 2h or 3d\n"
    "  --line L                    line number (device x 8 + channel), D:C, or the line's label\n"
    "  --host NAME                 calls that came from host NAME (pavrino-monitor --subscribe)\n"
    "  --number TEXT               the caller's number holds TEXT\n"
    "  --name TEXT                 the caller-ID or phone-book name holds TEXT (any case)\n"
    "  --direction incoming|outgoing|unknown\n"
    "  --outcome answered|missed|unanswered|unknown   how calls that are over ended;\n"
    "  --outcome interrupted       or the calls a stopped monitor left open\n"
    "  --limit N                   only the latest N calls\n"
    "\n"
    "Options:\n"
    "  --db FILE        the call log (default $XDG_STATE_HOME/pavrino/calls.sqlite, or\n"
    "                   ~/.local/state/pavrino/calls.sqlite; or the settings' [log] db)\n"
    "  --config FILE    the settings file: its call log and recordings folder\n"
    "  --help           this text\n"
    "  --version        the version\n"
    "\n"
    "Durations D: 30d, 12h, 90m, 45s, 2w, or a bare number of days. Sizes N: bytes, or with K, M, G.\n"
    "Times are shown in local time (TZ), stored in UTC.\n"
    "\n"
    "Exit status: 0 done; 1 the call log cannot be opened, read or written, or a recording could not\n"
    "be removed; 2 bad options; 3 show: no call with that ID.\n";

namespace {

bool AllDigits(const std::string& s) {
  if (s.empty() || s.size() > 15) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A whole number with `digits` digits at s[*pos], moved past it.
bool Number(const std::string& s, std::size_t* pos, std::size_t digits, int* value) {
  if (*pos + digits > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const char c = s[*pos + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + (c - '0');
  }
  *pos += digits;
  *value = v;
  return true;
}

}  // namespace

bool ParseDuration(const std::string& text, std::int64_t* ms) {
  if (text.empty()) return false;
  std::string digits = text;
  std::int64_t unit = 86400000;  // a bare number: days
  const char last = text.back();
  if (!std::isdigit(static_cast<unsigned char>(last))) {
    digits.pop_back();
    switch (last) {
      case 's': unit = 1000; break;
      case 'm': unit = 60000; break;
      case 'h': unit = 3600000; break;
      case 'd': unit = 86400000; break;
      case 'w': unit = 7 * 86400000LL; break;
      default: return false;
    }
  }
  if (!AllDigits(digits) || digits.size() > 9) return false;
  *ms = std::stoll(digits) * unit;
  return true;
}

bool ParseTime(const std::string& text, std::int64_t nowMs, std::int64_t* ms) {
  std::int64_t back = 0;
  if (text.size() < 10 && ParseDuration(text, &back)) {
    *ms = nowMs - back;
    return true;
  }
  std::size_t p = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Number(text, &p, 4, &year) || p >= text.size() || text[p++] != '-' || !Number(text, &p, 2, &month) ||
      p >= text.size() || text[p++] != '-' || !Number(text, &p, 2, &day))
    return false;
  if (p < text.size() && (text[p] == 'T' || text[p] == ' ')) {
    ++p;
    if (!Number(text, &p, 2, &hour) || p >= text.size() || text[p++] != ':' || !Number(text, &p, 2, &minute))
      return false;
    if (p < text.size() && text[p] == ':') {
      ++p;
      if (!Number(text, &p, 2, &second)) return false;
    }
  }
  const bool utc = p < text.size() && text[p] == 'Z';
  if (utc) ++p;
  if (p != text.size()) return false;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return false;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  const std::time_t t = utc ? timegm(&tm) : std::mktime(&tm);
  // A day past the month's end comes back normalised into the next month: refused.
  if (t == static_cast<std::time_t>(-1) || tm.tm_mday != day) return false;
  *ms = static_cast<std::int64_t>(t) * 1000;
  return true;
}

bool ParseBytes(const std::string& text, std::int64_t* bytes) { return config::ParseByteCount(text, bytes); }

bool ParseOptions(const std::vector<std::string>& args, std::int64_t nowMs, Options* o, std::string* error) {
  *o = Options{};
  auto bad = [&](const std::string& what) {
    *error = what;
    return false;
  };
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string* v) {
      if (i + 1 >= args.size()) return false;
      *v = args[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      o->command = Command::Help;
      return true;
    } else if (a == "--version") {
      o->command = Command::Version;
      return true;
    } else if (a == "--db" || a == "--config" || a == "--since" || a == "--until" || a == "--line" ||
               a == "--host" || a == "--number" || a == "--name" || a == "--direction" || a == "--outcome" || a == "--limit" ||
               a == "--older-than" || a == "--max-bytes" || a == "--recordings") {
      if (!value(&v)) return bad(a + " needs a value");
      std::int64_t n = 0;
      if (a == "--db") {
        o->db = v;
      } else if (a == "--config") {
        o->config = v;
      } else if (a == "--since" || a == "--until") {
        if (!ParseTime(v, nowMs, &n)) return bad(a + " " + v + ": not a time (2026-12-25, '2026-12-25 10:30', 2h, 3d)");
        (a == "--since" ? o->filter.sinceMs : o->filter.untilMs) = n;
      } else if (a == "--line") {
        const std::size_t colon = v.find(':');
        if (AllDigits(v) && std::stoll(v) < 64) {
          o->filter.line = static_cast<int>(std::stoll(v));
        } else if (colon != std::string::npos && AllDigits(v.substr(0, colon)) && AllDigits(v.substr(colon + 1)) &&
                   std::stoll(v.substr(0, colon)) < 8 && std::stoll(v.substr(colon + 1)) < 8) {
          o->filter.line = static_cast<int>(std::stoll(v.substr(0, colon)) * 8 + std::stoll(v.substr(colon + 1)));
        } else if (AllDigits(v)) {
          return bad("--line " + v + ": lines are numbered 0 to 63");
        } else {
          o->filter.label = v;
        }
      } else if (a == "--host") {
        o->filter.host = v;
      } else if (a == "--number") {
        o->filter.number = v;
      } else if (a == "--name") {
        o->filter.name = v;
      } else if (a == "--direction") {
        calls::Direction d;
        if (!calls::DirectionFromName(v, &d)) return bad("--direction " + v + ": incoming, outgoing or unknown");
        o->filter.direction = v;
      } else if (a == "--outcome") {
        calls::Outcome outcome;
        // "interrupted" is a call's status, found by the same option.
        if (!calls::OutcomeFromName(v, &outcome) && v != "interrupted")
          return bad("--outcome " + v + ": answered, missed, unanswered, unknown or interrupted");
        o->filter.outcome = v;
      } else if (a == "--limit") {
        if (!AllDigits(v) || std::stoll(v) == 0) return bad("--limit " + v + ": a whole number from 1");
        o->filter.limit = std::stoll(v);
      } else if (a == "--older-than") {
        if (!ParseDuration(v, &n)) return bad("--older-than " + v + ": a duration such as 30d, 12h or 90m");
        o->olderThanMs = n;
      } else if (a == "--max-bytes") {
        if (!ParseBytes(v, &n)) return bad("--max-bytes " + v + ": a byte count such as 500M");
        o->maxBytes = n;
      } else {
        o->recordings = v;
      }
    } else if (a == "--follow") {
      o->follow = true;
    } else if (a == "--csv" || a == "--json") {
      const ExportFormat f = a == "--csv" ? ExportFormat::Csv : ExportFormat::Json;
      if (o->format != ExportFormat::None && o->format != f) return bad("--csv and --json exclude each other");
      o->format = f;
    } else if (a.size() > 1 && a[0] == '-') {
      return bad("unknown option " + a);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.empty()) return bad("no command (list, show, export, stats or prune)");
  const std::string& c = positional[0];
  if (c == "list") o->command = Command::List;
  else if (c == "show") o->command = Command::Show;
  else if (c == "export") o->command = Command::Export;
  else if (c == "stats") o->command = Command::Stats;
  else if (c == "prune") o->command = Command::Prune;
  else return bad("unknown command " + c);

  const std::size_t wanted = o->command == Command::Show ? 2 : 1;
  if (positional.size() < wanted) return bad("show needs a call ID");
  if (positional.size() > wanted) return bad(c + ": unexpected argument " + positional[wanted]);
  if (o->command == Command::Show) {
    if (!AllDigits(positional[1])) return bad("show " + positional[1] + ": an ID is a whole number");
    o->id = std::stoll(positional[1]);
  }
  const bool filters = o->filter.sinceMs || o->filter.untilMs || o->filter.line || !o->filter.label.empty() ||
                       !o->filter.host.empty() || !o->filter.number.empty() || !o->filter.name.empty() || !o->filter.direction.empty() ||
                       !o->filter.outcome.empty() || o->filter.limit;
  const bool filtered = o->command == Command::List || o->command == Command::Export || o->command == Command::Stats;
  if (filters && !filtered) return bad(c + " takes no filters");
  if (o->follow && o->command != Command::List) return bad("--follow goes with list");
  if ((o->format != ExportFormat::None) != (o->command == Command::Export))
    return bad(o->command == Command::Export ? "export needs --csv or --json" : "--csv and --json go with export");
  const bool pruning = o->olderThanMs || o->maxBytes || !o->recordings.empty();
  if (pruning != (o->command == Command::Prune) || (o->command == Command::Prune && !o->olderThanMs && !o->maxBytes))
    return bad(o->command == Command::Prune ? "prune needs --older-than or --max-bytes"
                                            : "--older-than, --max-bytes and --recordings go with prune");
  return true;
}

}  // namespace pavrino::callscli

// pavrino-calls' command line: the command, its filters and settings,
// checked and turned into values; errors are returned, never exited on.
#ifndef PAVRINO_TOOLS_CALLS_OPTIONS_H
#define PAVRINO_TOOLS_CALLS_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CallQuery.h"

namespace pavrino::callscli {

enum class Command { None, Help, Version, List, Show, Export, Stats, Prune };
enum class ExportFormat { None, Csv, Json };

struct Options {
  Command command = Command::None;
  std::string db;                  // --db; empty: the settings' or the default path
  std::string config;              // --config
  calllog::CallFilter filter;      // list, export, stats
  bool follow = false;             // list --follow
  std::int64_t id = 0;             // show
  ExportFormat format = ExportFormat::None;
  std::optional<std::int64_t> olderThanMs, maxBytes;  // prune
  std::string recordings;          // prune --recordings
};

// Parses argv[1..]; `nowMs` (UTC) anchors relative times such as "2h".
// Returns false with *error naming the option and what is wrong.
bool ParseOptions(const std::vector<std::string>& args, std::int64_t nowMs, Options* options, std::string* error);

// "30d", "12h", "90m", "45s", "2w", or a bare number of days: milliseconds.
bool ParseDuration(const std::string& text, std::int64_t* ms);
// "2026-12-25", "2026-12-25 10:30", "2026-12-25T10:30:15" in local time (a
// trailing Z: UTC), or a duration back from `nowMs`: UTC milliseconds.
bool ParseTime(const std::string& text, std::int64_t nowMs, std::int64_t* ms);
// A byte count, with an optional K, M or G (powers of 1024).
bool ParseBytes(const std::string& text, std::int64_t* bytes);

extern const char* const kUsage;

}  // namespace pavrino::callscli

#endif  // PAVRINO_TOOLS_CALLS_OPTIONS_H

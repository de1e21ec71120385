// pavrino-calls: the call log that pavrino-monitor writes, listed, shown,
// exported, summed up per line and day, and pruned. Options.h has the command
// line, Output.h the formats; the database is read through the call log's
// queries.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <thread>

#include "CallLog.h"
#include "CallQuery.h"
#include "Options.h"
#include "Output.h"
#include "Settings.h"
#include <pavrino/PavrinoVersion.h>

namespace {

using namespace pavrino;
using namespace pavrino::callscli;

constexpr int kExitDone = 0, kExitDatabase = 1, kExitUsage = 2, kExitNoSuchCall = 3;

volatile std::sig_atomic_t stopRequested = 0;
void OnStop(int) { stopRequested = 1; }

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int Fail(const std::string& message, int code) {
  std::fprintf(stderr, "pavrino-calls: %s\n", message.c_str());
  return code;
}

void Print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
}

int List(sqlite3* db, const Options& o) {
  std::vector<calllog::CallRow> rows;
  std::string error;
  if (!calllog::ListCalls(db, o.filter, &rows, &error)) return Fail(error, kExitDatabase);
  Print(ListHeader());
  for (const auto& r : rows) Print(ListLine(r));
  std::fflush(stdout);
  if (!o.follow) return kExitDone;

  // Each call again when it starts and when it ends, until Ctrl-C.
  std::map<std::int64_t, std::string> open;  // id to status as last printed
  std::int64_t lastId = 0;
  for (const auto& r : rows) {
    lastId = std::max(lastId, r.id);
    if (r.status == "open") open[r.id] = r.status;
  }
  if (rows.empty()) {
    calllog::CallFilter all;
    std::vector<calllog::CallRow> any;
    all.limit = 1;
    if (calllog::ListCalls(db, all, &any, &error) && !any.empty()) lastId = any.back().id;
  }
  calllog::CallFilter f = o.filter;
  f.limit = 0;
  while (!stopRequested) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    f.afterId = lastId;
    if (!calllog::ListCalls(db, f, &rows, &error)) return Fail(error, kExitDatabase);
    for (const auto& r : rows) {
      lastId = std::max(lastId, r.id);
      Print(ListLine(r));
      if (r.status == "open") open[r.id] = r.status;
    }
    for (auto it = open.begin(); it != open.end();) {
      calllog::CallRow row;
      std::vector<calllog::EventRow> events;
      bool found = false;
      if (!calllog::GetCall(db, it->first, &row, &events, &found, &error)) return Fail(error, kExitDatabase);
      if (found && row.status != "open") {
        Print(ListLine(row));
        it = open.erase(it);
      } else {
        ++it;
      }
    }
    std::fflush(stdout);
  }
  return kExitDone;
}

int Run(const Options& o) {
  std::string path = o.db, recordings = o.recordings, error;
  if (!o.config.empty()) {
    config::Settings settings;
    if (!config::LoadSettings(o.config, &settings, &error)) return Fail(error, kExitUsage);
    if (path.empty()) path = settings.logPath;
    if (recordings.empty()) recordings = settings.recordingDir;
  }
  if (path.empty()) path = calllog::DefaultLogPath();
  if (access(path.c_str(), F_OK) != 0) return Fail(path + ": no call log there", kExitDatabase);
  // Prune writes; the others read, and bring an older schema up to date when they may write.
  const bool writable = access(path.c_str(), W_OK) == 0;
  const auto mode = o.command == Command::Prune || writable ? calllog::Database::Mode::ReadWrite
                                                             : calllog::Database::Mode::ReadOnly;
  auto db = calllog::Database::Open(path, mode, 2000, &error);
  if (!db) return Fail(error, kExitDatabase);
  sqlite3* h = db->handle();

  switch (o.command) {
    case Command::List: return List(h, o);
    case Command::Show: {
      calllog::CallRow row;
      std::vector<calllog::EventRow> events;
      bool found = false;
      if (!calllog::GetCall(h, o.id, &row, &events, &found, &error)) return Fail(error, kExitDatabase);
      if (!found) return Fail("no call " + std::to_string(o.id) + " in " + path, kExitNoSuchCall);
      Print(ShowText(row, events));
      return kExitDone;
    }
    case Command::Export: {
      std::vector<calllog::CallRow> rows;
      if (!calllog::ListCalls(h, o.filter, &rows, &error)) return Fail(error, kExitDatabase);
      if (o.format == ExportFormat::Csv) {
        Print(CsvHeader());
        for (const auto& r : rows) Print(CsvLine(r));
      } else {
        Print("[");
        for (std::size_t i = 0; i < rows.size(); ++i) Print((i ? ",\n" : "\n") + JsonObject(rows[i]));
        Print(rows.empty() ? "]\n" : "\n]\n");
      }
      return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kExitDone
                                                              : Fail("cannot write the export", kExitDatabase);
    }
    case Command::Stats: {
      std::vector<calllog::DayStats> stats;
      calllog::CallFilter f = o.filter;
      if (!calllog::CallStats(h, f, &stats, &error)) return Fail(error, kExitDatabase);
      Print(StatsHeader());
      for (const auto& s : stats) Print(StatsLine(s));
      return kExitDone;
    }
    case Command::Prune: {
      calllog::PruneRequest req;
      req.olderThanMs = o.olderThanMs;
      req.maxBytes = o.maxBytes;
      req.recordingsDir = recordings;
      req.nowMs = NowMs();
      calllog::PruneResult result;
      if (!calllog::PruneCalls(h, req, &result, &error)) return Fail(path + ": " + error, kExitDatabase);
      std::printf("pruned %lld calls, %s", static_cast<long long>(result.calls),
                  calllog::PrunedRecordings(result).c_str());
      if (result.leftInPlace)
        std::printf("; %lld recordings left in place%s", static_cast<long long>(result.leftInPlace),
                    recordings.empty() ? " (no --recordings folder)" : "");
      std::printf("\n");
      for (const std::string& p : result.problems) std::fprintf(stderr, "pavrino-calls: %s\n", p.c_str());
      return result.problems.empty() ? kExitDone : kExitDatabase;
    }
    default: return kExitUsage;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Options o;
  std::string error;
  if (!ParseOptions(args, NowMs(), &o, &error)) {
    std::fprintf(stderr, "pavrino-calls: %s\nTry 'pavrino-calls --help'.\n", error.c_str());
    return kExitUsage;
  }
  if (o.command == Command::Help) {
    std::fputs(kUsage, stdout);
    return kExitDone;
  }
  if (o.command == Command::Version) {
    std::printf("pavrino-calls %s\n", PAVRINO_VERSION_TEXT);
    return kExitDone;
  }
  std::signal(SIGINT, OnStop);
  std::signal(SIGTERM, OnStop);
  std::signal(SIGPIPE, SIG_IGN);
  return Run(o);
}

#include "PanelCalls.h"

#include <chrono>
#include <vector>

#include "CallLog.h"
#include "CallQuery.h"
#include "HttpRequest.h"
#include "ReportText.h"
#include "calls/Options.h"  // pavrino-calls' filters, read alike here
#include "calls/Output.h"   // its JSON and CSV of a call

namespace pavrino::monitor {

namespace {

constexpr std::int64_t kDefaultPage = 25;
constexpr std::int64_t kMaxPage = 200;
constexpr int kBusyTimeoutMs = 250;           // a reader waits little: the server thread serves everyone
constexpr std::size_t kCsvPiece = 32768;       // bytes of CSV made per send

bool Digits(const std::string& s, std::int64_t max, std::int64_t* v) {
  if (s.empty() || s.size() > 12) return false;
  *v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    *v = *v * 10 + (c - '0');
  }
  return *v <= max;
}

// The query's filters, read as pavrino-calls reads its options, and the
// page's offset and limit when `paged`. False with *error naming what is wrong.
bool ParseRequest(const std::string& target, bool paged, calllog::CallFilter* filter, std::int64_t* offset,
                  std::int64_t* limit, std::string* error) {
  std::vector<std::pair<std::string, std::string>> params;
  if (!ParseQuery(target, &params)) {
    *error = "a malformed query, or a parameter given twice";
    return false;
  }
  static const char* const kFilters[] = {"number", "name", "line", "since", "until", "direction", "outcome"};
  std::vector<std::string> args = {"export", "--csv"};
  *offset = 0;
  *limit = kDefaultPage;
  for (const auto& [name, value] : params) {
    if (paged && name == "offset") {
      if (!Digits(value, INT64_C(1000000000000), offset)) {
        *error = "offset " + value + ": a whole number";
        return false;
      }
      continue;
    }
    if (paged && name == "limit") {
      if (!Digits(value, kMaxPage, limit) || *limit == 0) {
        *error = "limit " + value + ": a whole number from 1 to " + std::to_string(kMaxPage);
        return false;
      }
      continue;
    }
    bool known = false;
    for (const char* f : kFilters) known = known || name == f;
    if (!known) {
      *error = "unknown parameter " + name;
      return false;
    }
    if (value.empty()) continue;  // an empty field of the search form
    args.push_back("--" + name);
    args.push_back(value);
  }
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  callscli::Options o;
  if (!callscli::ParseOptions(args, now, &o, error)) return false;
  *filter = o.filter;
  // The history holds calls that are over, as the stream's calls are; an
  // open call's recording is still being written.
  filter->endedOnly = true;
  return true;
}

}  // namespace

struct PanelCalls::Db {
  std::unique_ptr<calllog::Database> database;
};

PanelCalls::PanelCalls() = default;
PanelCalls::~PanelCalls() = default;

void PanelCalls::SetPath(const std::string& path) {
  if (path == path_) return;
  path_ = path;
  db_.reset();
}

bool PanelCalls::Ready(std::string* error) {
  if (db_) return true;
  if (path_.empty()) {
    *error = "no call log";
    return false;
  }
  std::string why;
  auto database = calllog::Database::Open(path_, calllog::Database::Mode::ReadOnly, kBusyTimeoutMs, &why);
  if (!database) {
    *error = "the call log cannot be read: " + why;
    return false;
  }
  db_ = std::make_shared<Db>();
  db_->database = std::move(database);
  return true;
}

int PanelCalls::Page(const std::string& target, std::string* body, const PartsOf& partsOf, bool writing) {
  calllog::CallFilter filter;
  std::int64_t offset = 0, limit = 0, total = 0;
  if (!ParseRequest(target, true, &filter, &offset, &limit, body)) return 400;
  if (!Ready(body)) return 503;
  std::vector<calllog::CallRow> rows;
  std::string error;
  if (!calllog::ListCallsPage(db_->database->handle(), filter, offset, limit, &rows, &total, &error)) {
    db_.reset();  // opened again for the next request
    *body = "the call log cannot be read: " + error;
    return 503;
  }
  *body = "{\"total\":" + std::to_string(total) + ",\"offset\":" + std::to_string(offset) +
          ",\"limit\":" + std::to_string(limit) + ",\"calls\":[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::string call = callscli::JsonObject(rows[i]);
    const std::vector<std::string> parts =
        partsOf && !rows[i].recording.empty() ? partsOf(rows[i].recording) : std::vector<std::string>();
    if (!parts.empty()) {
      call.pop_back();  // its closing brace
      call += ",\"recording_parts\":[";
      for (std::size_t p = 0; p < parts.size(); ++p) call += (p ? "," : "") + tools::JsonText(parts[p]);
      call += "]}";
    }
    *body += (i ? "," : "") + call;
  }
  *body += writing ? "],\"writing\":true}" : "]}";
  return 200;
}

int PanelCalls::Csv(const std::string& target, BodyPieces* pieces, std::string* body) {
  calllog::CallFilter filter;
  std::int64_t offset = 0, limit = 0;
  if (!ParseRequest(target, false, &filter, &offset, &limit, body)) return 400;
  if (!Ready(body)) return 503;
  // The cursor keeps the connection it reads alive, whatever happens to ours.
  auto db = db_;
  auto cursor = std::make_shared<calllog::CallCursor>(db->database->handle(), filter);
  if (!cursor->error().empty()) {
    db_.reset();
    *body = "the call log cannot be read: " + cursor->error();
    return 503;
  }
  auto headerSent = std::make_shared<bool>(false);
  *pieces = [db, cursor, headerSent](std::string* out, bool* failed) {
    if (!*headerSent) {
      *out += callscli::CsvHeader();
      *headerSent = true;
    }
    calllog::CallRow row;
    while (out->size() < kCsvPiece) {
      if (!cursor->Next(&row)) {
        *failed = !cursor->error().empty();
        return false;
      }
      *out += callscli::CsvLine(row);
    }
    return true;
  };
  return 200;
}

bool PanelCalls::NamesRecording(const std::string& recording) {
  std::string error;
  if (!Ready(&error)) return false;
  return calllog::IsCallRecording(db_->database->handle(), recording, &error);
}

}  // namespace pavrino::monitor

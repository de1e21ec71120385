// Fuzz target: arbitrary streams of DataPages through the poll's walk.
//
// Input: a sequence of chunks, each one control byte followed by up to a
// DataPage of bytes (a shorter last chunk is a short page: only its whole records are
// walked). Control byte: bits 0-1 pick a device pair (d, d + 4); bit 2 runs the
// resets of a device open before the page.
//
// Both devices of a pair always receive the same pages, so their slots stay
// in the same state: device d walks the page whole, device d + 4 walks it one
// record at a time. The whole-page report must be the records' reports in
// page order, and every record's report must be well formed:
//   ".<channel 0-7><code>" entries in the order ring (3), tone (4), DTMF (2),
//   caller ID (1), each at most once; ring 1..127; tone 100000 up to the
//   largest power a window can have; a DTMF digit character and a hold count
//   of 3 or more; a caller-ID text of 1 to 195 characters.
// The result counts the valid records; the report fits PAVRINO_REPORT_BYTES.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pavrino/PavrinoPoll.h"

namespace {

constexpr std::size_t kPageBytes = PAVRINO_DATA_PAGE_BYTES;
constexpr std::size_t kRecordBytes = PAVRINO_RECORD_BYTES;
constexpr std::size_t kReportBytes = PAVRINO_REPORT_BYTES;
constexpr long kLargestTonePower = 23372959;  // (1487 * 128)^2 / 1550, rounded up

[[noreturn]] void Fail(const char* what, const std::string& report) {
  std::fprintf(stderr, "poll invariant broken: %s\nreport: \"%s\"\n", what, report.c_str());
  std::abort();
}

// Reads a decimal number without leading zeros at `at`; -1 if none.
long Number(const std::string& r, std::size_t& at) {
  const std::size_t start = at;
  long v = 0;
  while (at < r.size() && r[at] >= '0' && r[at] <= '9' && at - start < 11) v = v * 10 + (r[at++] - '0');
  if (at == start || (r[start] == '0' && at - start > 1)) return -1;
  if (at < r.size() && r[at] != '.') return -1;  // a number ends its entry
  return v;
}

bool IsCallerIdText(const std::string& t) {
  if (t.empty() || t.size() > 195) return false;
  if (static_cast<unsigned char>(t[0]) >= 0x80) return false;  // such a text is emptied unreported
  if (t == "CID1" || t == "CID3") return true;
  if (t.rfind("CID2-", 0) == 0) {
    std::size_t at = 5;
    const long type = Number(t, at);
    return type >= 0 && type <= 255 && at == t.size();
  }
  return t.size() >= 2 && t[0] == '|' && std::strchr("TRLN", t[1]) != nullptr;
}

// Checks the report of one record of channel `channel`.
void CheckRecordReport(const std::string& r, int channel) {
  static const char kOrder[] = "3421";  // ring, tone, DTMF, caller ID
  int last = -1;
  std::size_t at = 0;
  while (at < r.size()) {
    if (at + 3 > r.size() || r[at] != '.') Fail("entry does not start with '.'", r);
    if (r[at + 1] != '0' + channel) Fail("entry names another channel", r);
    const char* code = std::strchr(kOrder, r[at + 2]);
    if (r[at + 2] == '\0' || code == nullptr) Fail("event code not 1-4", r);
    const int rank = static_cast<int>(code - kOrder);
    if (rank <= last) Fail("entries out of order or repeated within a record", r);
    last = rank;
    at += 3;
    switch (r[at - 1]) {
      case '3': {
        const long count = Number(r, at);
        if (count < 1 || count > 127) Fail("ring count outside 1..127", r);
        break;
      }
      case '4': {
        const long power = Number(r, at);
        if (power < 100000 || power > kLargestTonePower) Fail("tone power outside 100000..largest", r);
        break;
      }
      case '2': {
        if (at >= r.size() || std::strchr("0123456789*#ABCD", r[at]) == nullptr || r[at] == '\0')
          Fail("DTMF entry without a digit character", r);
        ++at;
        const long hold = Number(r, at);
        if (hold < 3) Fail("DTMF hold count below 3", r);
        break;
      }
      default:  // caller ID, the last entry of its record, runs to the end
        if (!IsCallerIdText(r.substr(at))) Fail("caller-ID text malformed", r);
        at = r.size();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static char whole[kReportBytes + 1];
  static char single[kReportBytes + 1];
  static std::uint8_t page[kPageBytes];
  PavrinoResetDetectors();
  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t control = data[at++];
    const std::size_t bytes = size - at < kPageBytes ? size - at : kPageBytes;
    std::memcpy(page, data + at, bytes);
    at += bytes;
    const std::int32_t records = static_cast<std::int32_t>(bytes / kRecordBytes);
    const std::int32_t device = control & 3;
    if (control & 4) PavrinoResetDetectors();

    whole[kReportBytes] = 'x';  // a byte past the documented size must stay untouched
    const std::int32_t valid = PavrinoWalkPage(device, page, records, whole);
    if (whole[kReportBytes] != 'x') Fail("report wrote past PAVRINO_REPORT_BYTES", "");
    const std::size_t length = strnlen(whole, kReportBytes);
    if (length >= kReportBytes) Fail("report without its NUL within PAVRINO_REPORT_BYTES", "");

    std::int32_t expected = 0;
    std::string joined;
    for (std::int32_t i = 0; i < records; ++i) {
      const std::uint8_t* record = page + kRecordBytes * i;
      const std::int32_t one = PavrinoWalkPage(device + 4, record, 1, single);
      const bool isValid = record[0] < 8;
      if (one != (isValid ? 1 : 0)) Fail("result does not count the valid record", single);
      if (!isValid && single[0] != '\0') Fail("invalid record reported", single);
      expected += isValid;
      CheckRecordReport(single, record[0]);
      joined += single;
    }
    if (valid != expected) Fail("result is not the number of valid records", whole);
    if (joined != whole) Fail("whole-page report differs from its records' reports", whole);
  }
  return 0;
}

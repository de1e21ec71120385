// The poll's walk of one page in its parts, each timed by the time-stamp
// counter: the DTMF page cut, the tone page form with the DTMF passes beside
// it, the DTMF finish, then the ring and the FSK feeds of every record. The
// counter ticks at a fixed rate, whatever the core's clock: the figures are
// shares of a page, not cycles. Used by pavrino-bench --detectors and
// pavrino-poll-timing --parts.
#ifndef PAVRINO_BENCH_POLLPARTS_H
#define PAVRINO_BENCH_POLLPARTS_H

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define PAVRINO_HAVE_TSC 1
#endif

#include "Dtmf.h"
#include "Fsk.h"
#include "Hz.h"
#include "Ring.h"
#include "pavrino/PavrinoPoll.h"

namespace pavrino {
namespace bench {

constexpr int kPollParts = 5;
constexpr const char* kPollPartNames = "DTMF cut, tone and passes, DTMF finish, ring, FSK";

#if defined(PAVRINO_HAVE_TSC)
// Walks the full page `page` of device `device` (its records all valid) and
// stores each part's ticks in `ticks`.
inline void TimePollParts(std::int32_t device, const std::uint8_t* page, double* ticks) {
  constexpr std::int32_t kRecords = PAVRINO_PAGE_RECORDS, kRecordBytes = PAVRINO_RECORD_BYTES;
  constexpr std::int32_t kChannels = 8;
  std::int32_t powers[kRecords];
  std::int8_t digits[kRecords];
  std::int32_t holds[kRecords];
  unsigned long long t[kPollParts + 1];
  t[0] = __rdtsc();
  GoertzelQueue& passes = DtmfCutPage(device, page, kRecords);
  t[1] = __rdtsc();
  HzFeedPage(device, page, kRecords, powers, &passes);
  t[2] = __rdtsc();
  DtmfFinishPage(device, page, kRecords, digits, holds);
  t[3] = __rdtsc();
  volatile std::int32_t rings = 0;  // keeps the ring's results
  for (std::int32_t i = 0; i < kRecords; ++i) {
    const std::uint8_t* record = page + kRecordBytes * i;
    rings = rings + RingFeed(device * kChannels + record[0], record + 2);
  }
  t[4] = __rdtsc();
  for (std::int32_t i = 0; i < kRecords; ++i) {
    const std::uint8_t* record = page + kRecordBytes * i;
    FskFeed(device * kChannels + record[0], record + 2)[0] = 0;
  }
  t[5] = __rdtsc();
  for (int k = 0; k < kPollParts; ++k) ticks[k] = static_cast<double>(t[k + 1] - t[k]);
}
#endif

}  // namespace bench
}  // namespace pavrino

#endif  // PAVRINO_BENCH_POLLPARTS_H

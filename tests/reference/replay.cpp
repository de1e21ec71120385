// pavrino-replay FILE: walks every DataPage of FILE through the
// poll (device 0), after the detector resets a device open performs, and
// prints one line per page: the number of valid records, a space, and the
// EventReport with bytes outside 0x21..0x7E and the backslash written as \xHH.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "pavrino/PavrinoPoll.h"

namespace {

constexpr std::size_t kPageBytes = PAVRINO_DATA_PAGE_BYTES;
constexpr std::size_t kReportBytes = PAVRINO_REPORT_BYTES;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pavrino-replay PAGES-FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "pavrino-replay: cannot open %s\n", argv[1]);
    return 1;
  }
  std::vector<std::uint8_t> pages((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (pages.size() % kPageBytes != 0) {
    std::fprintf(stderr, "pavrino-replay: %s holds %zu bytes, not a whole number of %zu-byte pages\n", argv[1],
                 pages.size(), kPageBytes);
    return 1;
  }
  PavrinoResetDetectors();
  std::vector<char> report(kReportBytes);
  for (std::size_t off = 0; off < pages.size(); off += kPageBytes) {
    const std::int32_t valid = PavrinoWalkPage(0, pages.data() + off, 256, report.data());
    std::printf("%d ", static_cast<int>(valid));
    for (const char* c = report.data(); *c != '\0'; ++c) {
      const auto b = static_cast<unsigned char>(*c);
      if (b >= 0x21 && b <= 0x7E && b != '\\') {
        std::putchar(b);
      } else {
        std::printf("\\x%02X", b);
      }
    }
    std::putchar('\n');
  }
  return 0;
}

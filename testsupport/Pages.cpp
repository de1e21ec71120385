#include "Pages.h"

#include <algorithm>
#include <cstring>

namespace pavrino::testsupport {

Page EmptyPage() {
  Page page(kPageBytes, 128);
  for (int i = 0; i < kPageRecords; ++i) {
    page[static_cast<std::size_t>(i) * kRecordBytes] = kInvalidChannel;
    page[static_cast<std::size_t>(i) * kRecordBytes + 1] = 0;
  }
  return page;
}

void WriteRecord(Page& page, int index, std::uint8_t channel, std::uint8_t gate, const std::uint8_t* samples,
                 std::size_t count) {
  std::uint8_t* record = page.data() + static_cast<std::size_t>(index) * kRecordBytes;
  record[0] = channel;
  record[1] = gate;
  std::memset(record + 2, 128, kBlockSamples);
  if (samples != nullptr && count > 0) std::memcpy(record + 2, samples, std::min<std::size_t>(count, kBlockSamples));
}

std::vector<Page> InterleavePages(const std::vector<Samples>& channels, std::uint8_t gate) {
  std::size_t longest = 0;
  for (const Samples& s : channels) longest = std::max(longest, s.size());
  const std::size_t blocks = (longest + kBlockSamples - 1) / kBlockSamples;
  std::vector<Page> pages;
  int index = kPageRecords;
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t c = 0; c < channels.size(); ++c) {
      if (index == kPageRecords) {
        pages.push_back(EmptyPage());
        index = 0;
      }
      const Samples& s = channels[c];
      const std::size_t start = b * kBlockSamples;
      const std::size_t have = start < s.size() ? std::min<std::size_t>(kBlockSamples, s.size() - start) : 0;
      WriteRecord(pages.back(), index++, static_cast<std::uint8_t>(c), gate, have ? s.data() + start : nullptr,
                  have);
    }
  }
  return pages;
}

std::vector<Page> SingleChannelPages(const Samples& samples, std::uint8_t channel, std::uint8_t gate) {
  std::vector<Page> pages;
  const std::size_t blocks = (samples.size() + kBlockSamples - 1) / kBlockSamples;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b % kPageRecords == 0) pages.push_back(EmptyPage());
    const std::size_t start = b * kBlockSamples;
    WriteRecord(pages.back(), static_cast<int>(b % kPageRecords), channel, gate, samples.data() + start,
                std::min<std::size_t>(kBlockSamples, samples.size() - start));
  }
  return pages;
}

}  // namespace pavrino::testsupport

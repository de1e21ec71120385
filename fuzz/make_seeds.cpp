// pavrino-fuzz-seeds DIR: writes the fuzzers' seed corpus, synthesized line
// signals for the poll and framed caller-ID messages for the decoder, into
// DIR/poll and DIR/callerid, and EventReports for the report parser into
// DIR/report (the committed fuzz/corpus was made this way).
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "FskSignal.h"
#include "LineSignal.h"
#include "Pages.h"
#include "Signal.h"

namespace {

namespace ts = pavrino::testsupport;
using Bytes = std::vector<std::uint8_t>;

void Write(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "pavrino-fuzz-seeds: %s: cannot write\n", path.c_str());
    std::exit(1);
  }
}

// Poll input: one control byte before every page.
Bytes PollInput(const std::vector<ts::Page>& pages, const std::vector<std::uint8_t>& controls) {
  Bytes out;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    out.push_back(controls[i % controls.size()]);
    out.insert(out.end(), pages[i].begin(), pages[i].end());
  }
  return out;
}

ts::Signal CallerIdLine(const std::vector<std::uint8_t>& message) {
  ts::Signal s = ts::Silence(400);
  ts::Append(s, ts::FskBurst(message));
  ts::Append(s, ts::Noise(3.0, 30, 5u));  // space-like after the burst stores the final run of 1s
  ts::Append(s, ts::Silence(400));
  ts::Append(s, ts::Noise(3.0, 400, 6u));  // noise after the silence, as on a line
  return s;
}

// Decoder input: bit count (little-endian) and the store, MSB first.
Bytes DecoderInput(const std::vector<std::uint8_t>& bits) {
  const std::size_t n = bits.size() < 1948 ? bits.size() : 1948;
  Bytes out = {static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8)};
  out.resize(2 + (n + 7) / 8, 0);
  for (std::size_t i = 0; i < n; ++i)
    if (bits[i]) out[2 + i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  return out;
}

// The framed bytes of a message after a few marks, as the bit store holds them.
std::vector<std::uint8_t> Framed(const std::vector<std::uint8_t>& message) {
  std::vector<std::uint8_t> bits(5, 1);
  for (std::uint8_t b : message) {
    bits.push_back(0);
    for (int k = 0; k < 8; ++k) bits.push_back((b >> k) & 1);
    bits.push_back(1);
  }
  return bits;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pavrino-fuzz-seeds DIR\n");
    return 2;
  }
  const std::string poll = std::string(argv[1]) + "/poll/";
  const std::string decoder = std::string(argv[1]) + "/callerid/";
  const std::string report = std::string(argv[1]) + "/report/";

  std::vector<ts::Samples> eight;
  const std::string digits = "0123456789*#ABCD";
  for (int c = 0; c < 8; ++c)
    eight.push_back(ts::Quantize(ts::DtmfDigits(digits.substr(c, 4), 0.06, 0.05, 40.0)));
  auto dtmf = ts::InterleavePages(eight);
  dtmf.resize(2);
  Write(poll + "dtmf_8_channels", PollInput(dtmf, {0, 1}));

  const auto sdmf = ts::SingleDataMessage("03151230", "5550100");
  const auto mdmf = ts::MultipleDataMessage("12251030", "5550100", "ALICE SMITH");
  Write(poll + "callerid_sdmf", PollInput(ts::SingleChannelPages(ts::Quantize(CallerIdLine(sdmf)), 2), {2}));
  Write(poll + "callerid_mdmf", PollInput(ts::SingleChannelPages(ts::Quantize(CallerIdLine(mdmf)), 5), {3}));
  // Two messages on one line: the second starts from the demodulator state
  // that the first left.
  ts::Signal twoMessages = CallerIdLine(sdmf);
  ts::Append(twoMessages, CallerIdLine(mdmf));
  Write(poll + "callerid_two_messages", PollInput(ts::SingleChannelPages(ts::Quantize(twoMessages), 1), {1}));

  auto ring = ts::SingleChannelPages(ts::Quantize(ts::RingWave(20.0, 127.0, ts::SamplesFor(1.0))), 0);
  ring.resize(1);
  Write(poll + "ring", PollInput(ring, {0}));
  auto tone = ts::SingleChannelPages(ts::Quantize(ts::Sine(450.0, 40.0, ts::SamplesFor(0.5))), 7);
  Write(poll + "tone", PollInput(tone, {1}));

  // Invalid channel bytes, low gate bytes, a re-open and a short page.
  std::vector<ts::Page> mixed = ts::InterleavePages(eight, 2);
  mixed.resize(2);
  for (int i = 0; i < ts::kPageRecords; i += 3) mixed[0][ts::kRecordBytes * i] = static_cast<std::uint8_t>(8 + i);
  Bytes input = PollInput(mixed, {0, 4});
  input.resize(input.size() - ts::kPageBytes / 2);
  Write(poll + "invalid_gate_reopen_short", input);

  Write(decoder + "sdmf", DecoderInput(Framed(sdmf)));
  Write(decoder + "mdmf", DecoderInput(Framed(mdmf)));
  Write(decoder + "type_130", DecoderInput(Framed(ts::CallerIdMessage(130, Bytes(8, '1')))));
  Write(decoder + "length_3", DecoderInput(Framed(ts::CallerIdMessage(4, Bytes(3, '2')))));
  auto bad = sdmf;
  bad.back() ^= 1;
  Write(decoder + "bad_checksum", DecoderInput(Framed(bad)));
  Write(decoder + "longest_sdmf", DecoderInput(Framed(ts::CallerIdMessage(4, Bytes(191, '7')))));
  Write(decoder + "sdmf_length_5", DecoderInput(Framed(ts::CallerIdMessage(4, Bytes(5, '3')))));
  Bytes fields;
  for (int i = 0; i < 20; ++i) fields.insert(fields.end(), {7, 3, 'A', 'B', 'C'});
  Write(decoder + "mdmf_many_fields", DecoderInput(Framed(ts::CallerIdMessage(128, fields))));

  // Report parser input: one byte for where a caller-ID text ends (0 at the
  // next entry, 1 at the end), then the report.
  const auto reportInput = [](std::uint8_t textEnd, const std::string& text) {
    Bytes out = {textEnd};
    out.insert(out.end(), text.begin(), text.end());
    return out;
  };
  Write(report + "every_kind", reportInput(0, ".0320.74100000.2257.51CID1.21|T03151230|R5550100|NABC.11CID2-130.61CID3"));
  Write(report + "dots_in_texts", reportInput(0, ".31|T12251030|R+44.20.7946|NDR.2105 X.0320.41|NA.B..42*4"));
  Write(report + "one_record", reportInput(1, ".0320.04100000.0257.01|NST. JOHN.3253"));
  Write(report + "truncated", reportInput(0, ".0320.02*.51CI.8320.0320x"));
  std::string longest;  // 256 records of the longest entries: the report's size without its NUL
  for (int i = 0; i < 256; ++i)
    longest += ".73127.742147483647.72D2147483647.71|T12251030|R" + std::string(183, static_cast<char>('0' + i % 10));
  Write(report + "longest", reportInput(0, longest));
  return 0;
}

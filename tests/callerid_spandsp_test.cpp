// Caller ID from an independent transmitter: spandsp's CLASS (Bell 202) ADSI
// sender at 8000 samples/s, resampled to 16000 with libsamplerate, quantised
// to the device's 8-bit samples and walked through the poll. Our modulator is
// not involved, so it cannot share a misunderstanding with the demodulator.
//
// spandsp's burst: 300 bits of channel seizure, 80 mark bits (about 160 mark
// half-periods, more than the 100 that arm a message), the message bytes with
// one stop bit each and about 5 trailing mark bits, at 1200 bit/s; the
// demodulator's 13 samples per bit assume 1230.8 bit/s, close enough for the
// runs of a framed byte.
#include <gtest/gtest.h>
#include <samplerate.h>
#include <spandsp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Pages.h"
#include "Signal.h"
#include "pavrino/PavrinoPoll.h"

namespace {

using namespace pavrino::testsupport;

struct Field {
  std::uint8_t type;
  std::string body;
};

// spandsp builds the message (it fills in the length and appends the
// checksum) and sends it; returns its audio at 8000 samples/s.
std::vector<std::int16_t> SpandspBurst(std::uint8_t messageType, const std::vector<Field>& fields) {
  adsi_tx_state_t* tx = adsi_tx_init(nullptr, ADSI_STANDARD_CLASS);
  std::uint8_t message[256];
  int length = adsi_add_field(tx, message, -1, messageType, nullptr, 0);
  for (const Field& f : fields)
    length = adsi_add_field(tx, message, length, f.type, reinterpret_cast<const std::uint8_t*>(f.body.data()),
                            static_cast<int>(f.body.size()));
  EXPECT_EQ(adsi_tx_put_message(tx, message, length), length);
  std::vector<std::int16_t> audio;
  std::int16_t chunk[160];
  for (int n; (n = adsi_tx(tx, chunk, 160)) > 0;) audio.insert(audio.end(), chunk, chunk + n);
  adsi_tx_free(tx);
  return audio;
}

// 8000 -> 16000 samples/s, scaled from 16-bit to sample steps by `scale`.
Signal Resampled(const std::vector<std::int16_t>& audio, double scale) {
  std::vector<float> in(audio.begin(), audio.end());
  std::vector<float> out(in.size() * 2 + 64);
  SRC_DATA data{};
  data.data_in = in.data();
  data.input_frames = static_cast<long>(in.size());
  data.data_out = out.data();
  data.output_frames = static_cast<long>(out.size());
  data.src_ratio = 2.0;
  EXPECT_EQ(src_simple(&data, SRC_SINC_BEST_QUALITY, 1), 0);
  Signal s(static_cast<std::size_t>(data.output_frames_gen));
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = out[i] * scale;
  return s;
}

// Walks the pages of one channel through the poll; the caller-ID entries of
// all reports, in order.
std::string CallerIdEntries(const Signal& line, std::uint8_t channel) {
  PavrinoResetDetectors();
  std::string found;
  std::vector<char> report(PAVRINO_REPORT_BYTES);
  for (const Page& page : SingleChannelPages(Quantize(line), channel)) {
    PavrinoWalkPage(0, page.data(), 256, report.data());
    const std::string r = report.data();
    for (std::size_t at = r.find('.'); at != std::string::npos;) {
      const std::size_t next = r.find('.', at + 1);
      const std::string entry = r.substr(at, next == std::string::npos ? std::string::npos : next - at);
      if (entry.size() >= 3 && entry[2] == '1') found += entry;
      at = next;
    }
  }
  return found;
}

enum class After { kNoiseThenSilence, kSilence };

struct Case {
  const char* name;
  std::uint8_t type;
  std::vector<Field> fields;
  double scale;  // 16-bit to 8-bit sample steps
  After after;
  std::uint8_t channel;
  std::string entries;
};

TEST(CallerIdFromSpandsp, ReportedTexts) {
  const double k8Bit = 1.0 / 256.0;  // what a 16-to-8-bit converter does: peaks of about 18 steps
  const double kLoud = 50.0 / 4600.0;
  const std::string name20 = "MARIA-JOSE ABERNATHY";
  const Case cases[] = {
      {"single-data", CLASS_SDMF_CALLERID, {{0, "03151230"}, {0, "5550100"}}, kLoud, After::kNoiseThenSilence, 0,
       ".01|T03151230|R5550100"},
      {"single-data at 8-bit level", CLASS_SDMF_CALLERID, {{0, "03151230"}, {0, "5550100"}}, k8Bit,
       After::kNoiseThenSilence, 1, ".11|T03151230|R5550100"},
      {"multiple-data with a 20-character name", CLASS_MDMF_CALLERID,
       {{MCLASS_DATETIME, "07041505"}, {MCLASS_CALLER_NUMBER, "2125550199"}, {MCLASS_CALLER_NAME, name20}}, kLoud,
       After::kNoiseThenSilence, 2, ".21|T07041505|R2125550199|N" + name20},
      {"multiple-data at 8-bit level", CLASS_MDMF_CALLERID,
       {{MCLASS_DATETIME, "03151230"}, {MCLASS_CALLER_NUMBER, "5550100"}, {MCLASS_CALLER_NAME, "ABC"}}, k8Bit,
       After::kNoiseThenSilence, 3, ".31|T03151230|R5550100|NABC"},
      // On a silent line the message ends in the block after the burst, with
      // its last run of 1s: the checksums 0x97 and 0xFE end in 1s, and so do
      // the stop bit and spandsp's trailing marks; 0x03 ends in six 0s.
      {"multiple-data followed by plain silence", CLASS_MDMF_CALLERID,
       {{MCLASS_DATETIME, "03151230"}, {MCLASS_CALLER_NUMBER, "5550100"}, {MCLASS_CALLER_NAME, "ABC"}}, k8Bit,
       After::kSilence, 4, ".41|T03151230|R5550100|NABC"},
      {"single-data, checksum 0xFE, followed by plain silence", CLASS_SDMF_CALLERID,
       {{0, "03151230"}, {0, "5550100"}}, kLoud, After::kSilence, 5, ".51|T03151230|R5550100"},
      {"single-data, checksum 0x03, followed by plain silence", CLASS_SDMF_CALLERID,
       {{0, "01020304"}, {0, "5550100"}}, k8Bit, After::kSilence, 6, ".61|T01020304|R5550100"},
  };
  for (const Case& c : cases) {
    Signal line = Silence(400);
    Append(line, Resampled(SpandspBurst(c.type, c.fields), c.scale));
    if (c.after == After::kNoiseThenSilence) Append(line, Noise(4.0, 40, 3));
    Append(line, Silence(600));
    if (c.after == After::kNoiseThenSilence) Append(line, Noise(4.0, 400, 4));
    EXPECT_EQ(CallerIdEntries(line, c.channel), c.entries) << c.name;
  }
}

// The line stays silent after each burst; both messages are reported, in
// order (a message used to end only at the next change on the line, so the
// last one on a line never came).
TEST(CallerIdFromSpandsp, TwoMessagesOnASilentLine) {
  const double kLoud = 50.0 / 4600.0;
  Signal line = Silence(400);
  Append(line, Resampled(SpandspBurst(CLASS_SDMF_CALLERID, {{0, "03151230"}, {0, "5550100"}}), kLoud));
  Append(line, Silence(8000));
  Append(line, Resampled(SpandspBurst(CLASS_MDMF_CALLERID, {{MCLASS_DATETIME, "12251030"},
                                                            {MCLASS_CALLER_NUMBER, "5550199"},
                                                            {MCLASS_CALLER_NAME, "DOE JOHN"}}),
                         kLoud));
  Append(line, Silence(600));
  EXPECT_EQ(CallerIdEntries(line, 7), ".71|T03151230|R5550100.71|T12251030|R5550199|NDOE JOHN");
}

}  // namespace

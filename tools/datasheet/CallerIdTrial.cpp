// Caller-ID trials: two random messages of a case on one line (our FSK
// synthesis, spandsp's FSK transmitter at any bit rate with our preamble, or
// its CLASS transmitter as it is), under white, band or no noise, heard by
// the poll and by spandsp's CLASS receiver.
#include <cmath>
#include <cstdio>

#include "FskSignal.h"
#include "Peers.h"
#include "Sweep.h"

namespace pavrino::datasheet {

namespace {

Heard Classify(const std::string& text, const std::string& expected) {
  if (text == expected) return Heard::Correct;
  if (!tools::CallerIdError(text).empty()) return Heard::ErrorText;
  return Heard::WrongAccepted;
}

ts::FskOptions BurstOptions(double baud, double amplitude) {
  ts::FskOptions o;
  o.amplitude = amplitude;
  o.seizureBits = 300;
  o.markBits = 180;
  o.trailingMarkBits = 10;
  o.samplesPerBit = ts::kSampleRate / baud;
  return o;
}

}  // namespace

std::vector<std::uint8_t> RandomMessage(Format format, Random& rnd) {
  char date[9];
  std::snprintf(date, sizeof date, "%02u%02u%02u%02u", 1 + rnd.Below(12), 1 + rnd.Below(28), rnd.Below(24),
                rnd.Below(60));
  std::string number;
  const std::uint32_t numberKind = rnd.Below(10);  // 0: private, 1: unavailable
  if (numberKind >= 2) {
    const std::uint32_t digits = 7 + rnd.Below(9);
    for (std::uint32_t i = 0; i < digits; ++i) number += static_cast<char>('0' + rnd.Below(10));
  }
  const std::string reason = numberKind == 0 ? "P" : "O";
  std::vector<std::uint8_t> body(date, date + 8);
  if (format == Format::Sdmf) {
    const std::string n = number.empty() ? reason : number;
    body.insert(body.end(), n.begin(), n.end());
    return ts::CallerIdMessage(4, body);
  }
  body.insert(body.begin(), {1, 8});
  auto parameter = [&body](std::uint8_t type, const std::string& data) {
    body.push_back(type);
    body.push_back(static_cast<std::uint8_t>(data.size()));
    body.insert(body.end(), data.begin(), data.end());
  };
  if (number.empty())
    parameter(4, reason);
  else
    parameter(2, number);
  const std::uint32_t nameKind = rnd.Below(10);
  if (nameKind < 2) {
    parameter(8, nameKind == 0 ? "P" : "O");
  } else {
    std::string name;
    const std::uint32_t letters = 1 + rnd.Below(15);
    for (std::uint32_t i = 0; i < letters; ++i)
      name += i > 0 && i + 1 < letters && rnd.Below(6) == 0 ? ' ' : static_cast<char>('A' + rnd.Below(26));
    parameter(7, name);
  }
  return ts::CallerIdMessage(128, body);
}

std::string ExpectedText(const std::vector<std::uint8_t>& m) {
  // The decoder's fields: a bar, the tag and the data; single-data messages
  // hold the date in bytes 2..9 and the number after it.
  const std::size_t end = 2 + m[1];
  std::string text;
  if (m[0] == 4) {
    text = "|T" + std::string(m.begin() + 2, m.begin() + 10) + "|R" + std::string(m.begin() + 10, m.begin() + end);
    return text;
  }
  for (std::size_t i = 2; i < end; i += 2 + m[i + 1]) {
    const std::uint8_t type = m[i];
    const char tag = type == 1 ? 'T' : type == 3 ? 'L' : type >= 6 && type <= 8 ? 'N' : 'R';
    text += '|';
    text += tag;
    text += std::string(m.begin() + static_cast<long>(i) + 2, m.begin() + static_cast<long>(i) + 2 + m[i + 1]);
  }
  return text;
}

bool CallerIdBurst(const std::vector<std::uint8_t>& message, Source source, double baud, double amplitude,
                   ts::Signal* burst, std::string* error) {
  const ts::FskOptions options = BurstOptions(baud, amplitude);
  if (source == Source::Ours) {
    *burst = ts::FskBurst(message, options);
    return true;
  }
  if (source == Source::SpandspAdsi) return AdsiBurst(message, amplitude, burst, error);
  // spandsp's FSK transmitter with Bell 202 tones at `baud`, sending the
  // burst's bits (the framing adsi_tx uses, with the same preamble as ours).
  const std::vector<std::uint8_t> bits = ts::FskBits(message, options);
  if (!Widen(SpandspFskBits(bits, baud), burst, error)) return false;
  burst->resize(static_cast<std::size_t>(static_cast<double>(bits.size()) * options.samplesPerBit));
  const double rms = ts::RmsOf(*burst);
  if (rms > 0.0) ts::Scale(*burst, amplitude / std::sqrt(2.0) / rms);
  return true;
}

bool CallerIdTrial(const CallerIdCase& c, std::uint32_t seed, CallerIdOutcome* result, std::string* error) {
  Random rnd(seed);
  std::vector<std::uint8_t> messages[2] = {RandomMessage(c.format, rnd), RandomMessage(c.format, rnd)};
  ts::Signal bursts[2];
  for (int m = 0; m < 2; ++m)
    if (!CallerIdBurst(messages[m], c.source, c.baud, c.amplitude, &bursts[m], error)) return false;
  std::size_t start[2], end[2];
  start[0] = At(0.2) + rnd.Below(62);
  end[0] = start[0] + bursts[0].size();
  start[1] = end[0] + At(0.6);
  end[1] = start[1] + bursts[1].size();
  const std::size_t total = end[1] + At(0.6);
  // The end of each message's last stop bit, before the trailing mark.
  std::size_t stop[2];
  for (int m = 0; m < 2; ++m)
    stop[m] = end[m] - static_cast<std::size_t>(10 * ts::kSampleRate / c.baud);
  ts::Signal line(total, 0.0);
  for (int m = 0; m < 2; ++m) ts::MixInto(line, bursts[m], start[m]);
  const double burstRms = c.amplitude / std::sqrt(2.0);
  const std::uint32_t noiseSeed = static_cast<std::uint32_t>(rnd.engine());
  if (c.noise == Noise::Quiet && c.floorRms > 0.0) ts::MixInto(line, ts::Noise(c.floorRms, total, noiseSeed), 0);
  if (c.noise == Noise::White) ts::MixInto(line, ts::Noise(burstRms / std::pow(10.0, c.snrDb / 20.0), total, noiseSeed), 0);
  if (c.noise == Noise::Band) ts::MixInto(line, ts::BandNoise(burstRms / std::pow(10.0, c.snrDb / 20.0), total, noiseSeed), 0);
  const ts::Samples samples = ts::Quantize(line);

  CallerIdOutcome out{};
  const std::string expected[2] = {ExpectedText(messages[0]), ExpectedText(messages[1])};
  // A report belongs to the second message once its burst is under way
  // (after the first's silence it can end the first message right at its
  // start, so a little of it is still the first's).
  const long split = static_cast<long>(start[1] + At(0.05));
  bool oursSeen[2] = {false, false};
  for (int m = 0; m < 2; ++m) {
    out.message[m].ours = out.message[m].spandsp = Heard::Nothing;
    out.message[m].oursDelayMs = out.message[m].spandspDelayMs = -1.0;
  }
  for (const tools::TimedEvent& t : RunPoll(samples)) {
    if (t.event.kind != tools::EventKind::CallerId) continue;
    const int m = t.at < split ? 0 : 1;
    if (oursSeen[m]) continue;
    oursSeen[m] = true;
    out.message[m].ours = Classify(t.event.text, expected[m]);
    out.message[m].oursDelayMs = (static_cast<double>(t.at) - static_cast<double>(stop[m])) / 16.0;
  }

  HeardMessages heard;
  if (!SpandspMessages(samples, &heard, error)) return false;
  bool spandspSeen[2] = {false, false};
  for (const auto& [sample, bytes] : heard) {
    const int m = sample < split ? 0 : 1;
    if (spandspSeen[m]) continue;
    spandspSeen[m] = true;
    // spandsp delivers the message without its checksum, once the checksum holds.
    const std::vector<std::uint8_t> sent(messages[m].begin(), messages[m].end() - 1);
    out.message[m].spandsp = bytes == sent ? Heard::Correct : Heard::WrongAccepted;
    out.message[m].spandspDelayMs = (static_cast<double>(sample) - static_cast<double>(stop[m])) / 16.0;
  }
  *result = out;
  return true;
}

}  // namespace pavrino::datasheet

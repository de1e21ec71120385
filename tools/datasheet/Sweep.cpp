#include "Sweep.h"

#include <samplerate.h>
#include <spandsp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FskSignal.h"
#include "LineSignal.h"
#include "Pages.h"
#include "pavrino/PavrinoPoll.h"

namespace pavrino::datasheet {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kLeadBlocks = 20;  // silence after the resets: the ring detector's count of 1 clears
constexpr int kToneBlocks = 24;
constexpr int kSpandspChunk = 80;  // 10 ms at 8000 samples/s: the resolution of spandsp's times

std::size_t At(double seconds) { return ts::SamplesFor(seconds); }

std::vector<float> Resample(const std::vector<float>& in, double ratio) {
  std::vector<float> out(static_cast<std::size_t>(static_cast<double>(in.size()) * ratio) + 256);
  SRC_DATA data{};
  data.data_in = in.data();
  data.input_frames = static_cast<long>(in.size());
  data.data_out = out.data();
  data.output_frames = static_cast<long>(out.size());
  data.src_ratio = ratio;
  const int error = src_simple(&data, SRC_SINC_MEDIUM_QUALITY, 1);
  if (error != 0) {  // an empty result would pass for audio that spandsp heard nothing in
    std::fprintf(stderr, "pavrino-datasheet: resampling failed: %s\n", src_strerror(error));
    std::exit(1);
  }
  out.resize(static_cast<std::size_t>(data.output_frames_gen));
  return out;
}

std::int16_t Clip16(double v) {
  v = std::nearbyint(v);
  return static_cast<std::int16_t>(v < -32768.0 ? -32768.0 : v > 32767.0 ? 32767.0 : v);
}

Heard Classify(const std::string& text, const std::string& expected) {
  if (text == expected) return Heard::Correct;
  if (!tools::CallerIdError(text).empty()) return Heard::ErrorText;
  return Heard::WrongAccepted;
}

// spandsp's receivers, fed in chunks; `at` is the 8 kHz sample count at the
// end of the chunk being fed.
struct SpandspCallerId {
  long at = 0;
  std::vector<std::pair<long, std::vector<std::uint8_t>>> messages;
};

void PutMessage(void* user, const std::uint8_t* msg, int len) {
  auto* rx = static_cast<SpandspCallerId*>(user);
  if (len > 0) rx->messages.push_back({rx->at, std::vector<std::uint8_t>(msg, msg + len)});
}

struct SpandspDigits {
  long at = 0;
  std::vector<std::pair<long, char>> digits;
};

void PutDigits(void* user, const char* digits, int len) {
  auto* rx = static_cast<SpandspDigits*>(user);
  for (int i = 0; i < len; ++i) rx->digits.push_back({rx->at, digits[i]});
}

SpandspDigits SpandspDtmf(const std::vector<std::int16_t>& audio) {
  SpandspDigits rx;
  dtmf_rx_state_t* dtmf = dtmf_rx_init(nullptr, PutDigits, &rx);
  for (std::size_t i = 0; i < audio.size(); i += kSpandspChunk) {
    const int n = static_cast<int>(std::min<std::size_t>(kSpandspChunk, audio.size() - i));
    rx.at = static_cast<long>(i) + n;
    dtmf_rx(dtmf, audio.data() + i, n);
  }
  dtmf_rx_free(dtmf);
  return rx;
}

// The reference tone check over the 744-sample windows that start at
// `first` (8 kHz samples), each window's verdict in order.
std::vector<bool> RefToneWindows(const std::vector<std::int16_t>& audio, std::size_t first) {
  constexpr int kN = 744;
  goertzel_descriptor_t desc;
  make_goertzel_descriptor(&desc, 450.0f, kN);
  goertzel_state_t g;
  goertzel_init(&g, &desc);
  const double zeroDbm0 = 32768.0 * std::pow(10.0, -3.14 / 20.0);  // 16-bit sine peak at 0 dBm0
  std::vector<bool> verdicts;
  for (std::size_t start = first; start + kN <= audio.size(); start += kN) {
    goertzel_reset(&g);
    goertzel_update(&g, audio.data() + start, kN);
    const double power = goertzel_result(&g);
    double energy = 0.0;
    for (int i = 0; i < kN; ++i) energy += static_cast<double>(audio[start + i]) * audio[start + i];
    const double peak = 2.0 * std::sqrt(std::max(power, 0.0)) / kN;  // the 450 Hz component's amplitude
    const bool loud = peak > 0.0 && 20.0 * std::log10(peak / zeroDbm0) >= kRefToneDbm0;
    const bool pure = energy > 0.0 && 2.0 * power / (kN * energy) >= 0.5;
    verdicts.push_back(loud && pure);
  }
  return verdicts;
}

std::vector<std::int16_t> SpandspTone(int f1, int l1, int f2, int l2, int onMs, std::size_t samples8k) {
  tone_gen_descriptor_t* desc = tone_gen_descriptor_init(nullptr, f1, l1, f2, l2, onMs, 0, 0, 0, 0);
  tone_gen_state_t* gen = tone_gen_init(nullptr, desc);
  std::vector<std::int16_t> audio(samples8k, 0);
  const int n = tone_gen(gen, audio.data(), static_cast<int>(audio.size()));
  audio.resize(static_cast<std::size_t>(n > 0 ? n : 0));
  tone_gen_free(gen);
  tone_gen_descriptor_free(desc);
  return audio;
}

int Dbm0Int(double dbm0) { return static_cast<int>(std::lround(dbm0)); }

}  // namespace

double SineStepsFor(double dbm0) { return kZeroDbm0Steps * std::pow(10.0, dbm0 / 20.0); }
double RmsStepsFor(double dbm0) { return SineStepsFor(dbm0) / std::sqrt(2.0); }

double RmsOf(const ts::Signal& s) {
  double sum = 0.0;
  for (double x : s) sum += x * x;
  return s.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(s.size()));
}

std::uint32_t TrialSeed(std::uint32_t sweepSeed, std::uint32_t curve, std::uint32_t trial) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a over the three words
  for (std::uint32_t w : {sweepSeed, curve, trial})
    for (int i = 0; i < 4; ++i) {
      h ^= (w >> (8 * i)) & 0xFFu;
      h *= 1099511628211ull;
    }
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

std::vector<std::int16_t> Narrow(const ts::Samples& samples) {
  std::vector<float> in(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) in[i] = (static_cast<float>(samples[i]) - 128.0f) / 128.0f;
  const std::vector<float> out = Resample(in, 0.5);
  std::vector<std::int16_t> audio(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) audio[i] = Clip16(out[i] * 32768.0);
  return audio;
}

ts::Signal Widen(const std::vector<std::int16_t>& audio) {
  std::vector<float> in(audio.begin(), audio.end());
  for (float& x : in) x /= 32768.0f;
  const std::vector<float> out = Resample(in, 2.0);
  ts::Signal s(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) s[i] = out[i] * 128.0;
  return s;
}

ts::Signal WhiteNoise(double rms, std::size_t samples, std::uint32_t seed) { return ts::Noise(rms, samples, seed); }

ts::Signal BandNoise(double rms, std::size_t samples, std::uint32_t seed) {
  // Windowed-sinc band-pass, 300 to 3400 Hz, 129 taps (Hamming).
  constexpr int kTaps = 129;
  static const std::vector<double> taps = [] {
    std::vector<double> h(kTaps);
    const double lo = 300.0 / 16000.0, hi = 3400.0 / 16000.0;
    for (int n = 0; n < kTaps; ++n) {
      const double m = n - (kTaps - 1) / 2.0;
      const double ideal = m == 0.0 ? 2.0 * (hi - lo)
                                    : (std::sin(2.0 * kPi * hi * m) - std::sin(2.0 * kPi * lo * m)) / (kPi * m);
      h[static_cast<std::size_t>(n)] = ideal * (0.54 - 0.46 * std::cos(2.0 * kPi * n / (kTaps - 1)));
    }
    return h;
  }();
  const ts::Signal white = ts::Noise(1.0, samples + kTaps, seed);
  ts::Signal out(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    double acc = 0.0;
    for (int k = 0; k < kTaps; ++k) acc += taps[static_cast<std::size_t>(k)] * white[i + static_cast<std::size_t>(k)];
    out[i] = acc;
  }
  const double have = RmsOf(out);
  if (have > 0.0) ts::Scale(out, rms / have);
  return out;
}

std::vector<TimedEvent> RunPoll(const ts::Samples& samples) {
  PavrinoResetDetectors();
  static char report[PAVRINO_REPORT_BYTES];
  ts::Page page = ts::EmptyPage();
  std::uint8_t zero[ts::kBlockSamples];
  std::memset(zero, 128, sizeof zero);
  for (int b = 0; b < kLeadBlocks; ++b) {
    ts::WriteRecord(page, 0, 0, ts::kLiveGate, zero);
    PavrinoWalkPage(0, page.data(), 1, report);
  }
  std::vector<TimedEvent> events;
  for (std::size_t at = 0; at < samples.size(); at += ts::kBlockSamples) {
    const std::size_t n = std::min<std::size_t>(ts::kBlockSamples, samples.size() - at);
    ts::WriteRecord(page, 0, 0, ts::kLiveGate, samples.data() + at, n);
    PavrinoWalkPage(0, page.data(), 1, report);
    if (report[0] == 0) continue;
    for (const tools::Event& e : tools::ParseReport(report, tools::CallerIdEnd::ReportEnd))
      if (e.kind != tools::EventKind::Unparsed) events.push_back({static_cast<long>(at + ts::kBlockSamples), e});
  }
  return events;
}

// ---- caller ID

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

namespace {

struct BitSource {
  const std::vector<std::uint8_t>* bits;
  std::size_t next = 0;
};

int NextBit(void* user) {
  auto* src = static_cast<BitSource*>(user);
  return src->next < src->bits->size() ? (*src->bits)[src->next++] : 1;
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

ts::Signal CallerIdBurst(const std::vector<std::uint8_t>& message, Source source, double baud, double amplitude) {
  const ts::FskOptions options = BurstOptions(baud, amplitude);
  if (source == Source::Ours) return ts::FskBurst(message, options);
  if (source == Source::SpandspAdsi) return AdsiBurst(message, amplitude);
  // spandsp's FSK transmitter with Bell 202 tones at `baud`, sending the
  // burst's bits (the framing adsi_tx uses, with the same preamble as ours).
  const std::vector<std::uint8_t> bits = ts::FskBits(message, options);
  BitSource src{&bits};
  fsk_spec_t modem = preset_fsk_specs[FSK_BELL202];
  modem.baud_rate = static_cast<int>(std::lround(baud * 100.0));
  fsk_tx_state_t* tx = fsk_tx_init(nullptr, &modem, NextBit, &src);
  fsk_tx_power(tx, -10.0f);
  std::vector<std::int16_t> audio(static_cast<std::size_t>(std::ceil(static_cast<double>(bits.size()) * 8000.0 / baud)));
  fsk_tx(tx, audio.data(), static_cast<int>(audio.size()));
  fsk_tx_free(tx);
  ts::Signal s = Widen(audio);
  s.resize(static_cast<std::size_t>(static_cast<double>(bits.size()) * options.samplesPerBit));
  const double rms = RmsOf(s);
  if (rms > 0.0) ts::Scale(s, amplitude / std::sqrt(2.0) / rms);
  return s;
}

CallerIdOutcome CallerIdTrial(const CallerIdCase& c, std::uint32_t seed) {
  Random rnd(seed);
  std::vector<std::uint8_t> messages[2] = {RandomMessage(c.format, rnd), RandomMessage(c.format, rnd)};
  ts::Signal bursts[2] = {CallerIdBurst(messages[0], c.source, c.baud, c.amplitude),
                          CallerIdBurst(messages[1], c.source, c.baud, c.amplitude)};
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
  if (c.noise == Noise::Quiet && c.floorRms > 0.0) ts::MixInto(line, WhiteNoise(c.floorRms, total, noiseSeed), 0);
  if (c.noise == Noise::White) ts::MixInto(line, WhiteNoise(burstRms / std::pow(10.0, c.snrDb / 20.0), total, noiseSeed), 0);
  if (c.noise == Noise::Band) ts::MixInto(line, BandNoise(burstRms / std::pow(10.0, c.snrDb / 20.0), total, noiseSeed), 0);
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
  for (const TimedEvent& t : RunPoll(samples)) {
    if (t.event.kind != tools::EventKind::CallerId) continue;
    const int m = t.sample < split ? 0 : 1;
    if (oursSeen[m]) continue;
    oursSeen[m] = true;
    out.message[m].ours = Classify(t.event.text, expected[m]);
    out.message[m].oursDelayMs = (static_cast<double>(t.sample) - static_cast<double>(stop[m])) / 16.0;
  }

  bool spandspSeen[2] = {false, false};
  for (const auto& [sample, bytes] : SpandspMessages(samples)) {
    const int m = sample < split ? 0 : 1;
    if (spandspSeen[m]) continue;
    spandspSeen[m] = true;
    // spandsp delivers the message without its checksum, once the checksum holds.
    const std::vector<std::uint8_t> sent(messages[m].begin(), messages[m].end() - 1);
    out.message[m].spandsp = bytes == sent ? Heard::Correct : Heard::WrongAccepted;
    out.message[m].spandspDelayMs = (static_cast<double>(sample) - static_cast<double>(stop[m])) / 16.0;
  }
  return out;
}

ts::Signal AdsiBurst(const std::vector<std::uint8_t>& message, double amplitude) {
  adsi_tx_state_t* tx = adsi_tx_init(nullptr, ADSI_STANDARD_CLASS);
  // adsi_tx appends the checksum itself.
  adsi_tx_put_message(tx, message.data(), static_cast<int>(message.size()) - 1);
  std::vector<std::int16_t> audio;
  std::int16_t chunk[160];
  for (int n; (n = adsi_tx(tx, chunk, 160)) > 0;) audio.insert(audio.end(), chunk, chunk + n);
  adsi_tx_free(tx);
  ts::Signal s = Widen(audio);
  const double rms = RmsOf(s);
  if (rms > 0.0) ts::Scale(s, amplitude / std::sqrt(2.0) / rms);
  return s;
}

std::vector<std::pair<long, std::vector<std::uint8_t>>> SpandspMessages(const ts::Samples& samples) {
  SpandspCallerId rx;
  adsi_rx_state_t* adsi = adsi_rx_init(nullptr, ADSI_STANDARD_CLASS, PutMessage, &rx);
  const std::vector<std::int16_t> narrow = Narrow(samples);
  for (std::size_t i = 0; i < narrow.size(); i += kSpandspChunk) {
    const int n = static_cast<int>(std::min<std::size_t>(kSpandspChunk, narrow.size() - i));
    rx.at = static_cast<long>(i) + n;
    adsi_rx(adsi, narrow.data() + i, n);
  }
  adsi_rx_free(adsi);
  for (auto& m : rx.messages) m.first *= 2;  // 16 kHz line time
  return rx.messages;
}

// ---- DTMF

DtmfOutcome DtmfTrial(const DtmfCase& c, std::uint32_t seed) {
  static const char kDigits[] = "0123456789*#ABCD";
  Random rnd(seed);
  const char digit = kDigits[rnd.Below(16)];
  const std::size_t lead = At(0.1) + rnd.Below(248);
  ts::Signal line(lead, 0.0);
  // The loud digits first, then a pause, then the digit under test.
  for (int i = 0; i < c.loudDigits; ++i) {
    double lo = 0, hi = 0;
    ts::DtmfFrequencies(kDigits[rnd.Below(16)], &lo, &hi);
    const double a = SineStepsFor(c.loudDbm0);
    ts::Append(line, ts::DualTone(lo, hi, a, a, At(0.08)));
    ts::Append(line, ts::Silence(At(0.08)));
  }
  const std::size_t testStart = line.size();
  double lo = 0, hi = 0;
  ts::DtmfFrequencies(digit, &lo, &hi);
  const double k = 1.0 + c.offsetPercent / 100.0;
  const std::size_t toneSamples = At(c.toneMs / 1000.0);
  if (c.source == Source::Ours) {
    const double phaseLo = rnd.Uniform(0.0, 2.0 * kPi), phaseHi = rnd.Uniform(0.0, 2.0 * kPi);
    ts::Signal tone = ts::Sine(lo * k, SineStepsFor(c.lowDbm0), toneSamples, phaseLo);
    ts::MixInto(tone, ts::Sine(hi * k, SineStepsFor(c.highDbm0), toneSamples, phaseHi), 0);
    ts::Append(line, tone);
  } else {
    std::vector<std::int16_t> audio;
    const int onMs = static_cast<int>(std::lround(c.toneMs));
    if (c.offsetPercent == 0.0 && Dbm0Int(c.lowDbm0) == Dbm0Int(c.highDbm0)) {
      dtmf_tx_state_t* tx = dtmf_tx_init(nullptr);
      dtmf_tx_set_level(tx, Dbm0Int(c.lowDbm0), 0);
      dtmf_tx_set_timing(tx, onMs, 0);
      const char one[2] = {digit, 0};
      dtmf_tx_put(tx, one, 1);
      audio.resize(static_cast<std::size_t>(onMs) * 8 + 80);
      const int n = dtmf_tx(tx, audio.data(), static_cast<int>(audio.size()));
      audio.resize(static_cast<std::size_t>(n > 0 ? n : 0));
      dtmf_tx_free(tx);
    } else {
      audio = SpandspTone(static_cast<int>(std::lround(lo * k)), Dbm0Int(c.lowDbm0), static_cast<int>(std::lround(hi * k)),
                          Dbm0Int(c.highDbm0), onMs, static_cast<std::size_t>(onMs) * 8);
    }
    ts::Signal tone = Widen(audio);
    tone.resize(toneSamples, 0.0);
    ts::Append(line, tone);
  }
  ts::Append(line, ts::Silence(At(0.15)));
  if (c.snrDb < 500.0) {
    const double digitRms =
        std::sqrt((SineStepsFor(c.lowDbm0) * SineStepsFor(c.lowDbm0) + SineStepsFor(c.highDbm0) * SineStepsFor(c.highDbm0)) / 2.0);
    ts::MixInto(line, WhiteNoise(digitRms / std::pow(10.0, c.snrDb / 20.0), line.size(), static_cast<std::uint32_t>(rnd.engine())), 0);
  }
  const ts::Samples samples = ts::Quantize(line);

  DtmfOutcome out{};
  int oursHits = 0, oursOther = 0;
  for (const TimedEvent& t : RunPoll(samples)) {
    if (t.event.kind != tools::EventKind::Dtmf || t.sample < static_cast<long>(testStart)) continue;
    (t.event.digit == digit ? oursHits : oursOther)++;
  }
  out.oursCorrect = oursHits == 1 && oursOther == 0;
  out.oursWrong = oursOther > 0 || oursHits > 1;
  int spHits = 0, spOther = 0;
  for (const auto& [at, d] : SpandspDtmf(Narrow(samples)).digits) {
    if (at * 2 < static_cast<long>(testStart)) continue;
    (d == digit ? spHits : spOther)++;
  }
  out.spandspCorrect = spHits == 1 && spOther == 0;
  out.spandspWrong = spOther > 0 || spHits > 1;
  return out;
}

// ---- 450 Hz tone

ToneOutcome ToneTrial(const ToneCase& c, std::uint32_t seed) {
  Random rnd(seed);
  const std::size_t t0 = At(0.05) + rnd.Below(1488);
  const std::size_t length = At(1.5);
  ts::Signal line(t0, 0.0);
  if (c.source == Source::Ours) {
    ts::Append(line, ts::Sine(c.hz, c.amplitude, length, rnd.Uniform(0.0, 2.0 * kPi)));
  } else {
    const int level = Dbm0Int(20.0 * std::log10(c.amplitude / kZeroDbm0Steps));
    ts::Signal tone = Widen(SpandspTone(static_cast<int>(std::lround(c.hz)), level, 0, 0, 1500, length / 2));
    tone.resize(length, 0.0);
    ts::Append(line, tone);
  }
  const std::size_t t1 = t0 + length;
  ts::Append(line, ts::Silence(At(0.2)));
  const ts::Samples samples = ts::Quantize(line);

  ToneOutcome out{};
  // Our window k spans blocks 24k .. 24k + 23 from the reset, the lead-in included.
  std::vector<long> inside;
  for (long k = 1;; ++k) {
    const long from = (kToneBlocks * k - kLeadBlocks) * ts::kBlockSamples;
    const long to = from + kToneBlocks * ts::kBlockSamples;
    if (to > static_cast<long>(t1)) break;
    if (from >= static_cast<long>(t0)) inside.push_back(to);
  }
  out.windows = static_cast<std::int32_t>(inside.size());
  for (const TimedEvent& t : RunPoll(samples))
    if (t.event.kind == tools::EventKind::Tone && std::find(inside.begin(), inside.end(), t.sample) != inside.end())
      ++out.oursReported;
  // The reference's windows from the first 8 kHz sample inside the tone.
  const std::size_t first = (t0 + 1) / 2;
  const std::vector<bool> verdicts = RefToneWindows(Narrow(samples), first);
  for (std::size_t w = 0; w < verdicts.size(); ++w) {
    if ((first + (w + 1) * 744) * 2 > t1) break;
    ++out.refWindows;
    out.refReported += verdicts[w];
  }
  return out;
}

// ---- ring

RingOutcome RingTrial(const RingCase& c, std::uint32_t seed) {
  Random rnd(seed);
  ts::Signal line(At(0.1) + rnd.Below(640), 0.0);
  if (c.hum) {
    ts::Signal hum = ts::Sine(c.hz, c.amplitude, At(2.0), rnd.Uniform(0.0, 2.0 * kPi));
    ts::Append(line, hum);
  } else {
    ts::Append(line, ts::RingWave(c.hz, c.amplitude, At(1.0)));
  }
  ts::Append(line, ts::Silence(At(0.3)));
  RingOutcome out{};
  for (const TimedEvent& t : RunPoll(ts::Quantize(line)))
    if (t.event.kind == tools::EventKind::Ring) {
      out.reported = 1;
      out.maxCount = std::max<std::int32_t>(out.maxCount, static_cast<std::int32_t>(t.event.value));
    }
  return out;
}

// ---- false events

FalseEvents FalseEventTrial(const ts::Signal& audio, double dbm0) {
  ts::Signal line = audio;
  const double rms = RmsOf(line);
  if (rms > 0.0) ts::Scale(line, RmsStepsFor(dbm0) / rms);
  const ts::Samples samples = ts::Quantize(line);
  FalseEvents out{};
  out.seconds = static_cast<double>(samples.size()) / ts::kSampleRate;
  for (const TimedEvent& t : RunPoll(samples)) {
    if (t.event.kind == tools::EventKind::Dtmf) ++out.oursDigits;
    if (t.event.kind == tools::EventKind::Tone) ++out.oursTones;
    if (t.event.kind == tools::EventKind::Ring && t.event.value == 17) ++out.oursRings;
  }
  const std::vector<std::int16_t> narrow = Narrow(samples);
  out.spandspDigits = static_cast<std::int32_t>(SpandspDtmf(narrow).digits.size());
  for (bool v : RefToneWindows(narrow, 0)) out.refTones += v;
  return out;
}

ts::Signal Chords(double seconds, std::uint32_t seed) {
  Random rnd(seed);
  ts::Signal out;
  while (static_cast<double>(out.size()) < seconds * ts::kSampleRate) {
    const std::size_t n = At(rnd.Uniform(0.1, 0.5));
    ts::Signal chord(n, 0.0);
    const int notes = 3 + static_cast<int>(rnd.Below(2));
    for (int v = 0; v < notes; ++v) {
      const double f = 110.0 * std::pow(2.0, rnd.Below(49) / 12.0);  // A2 to A6
      for (int h = 1; h <= 4; ++h) {
        if (f * h > 3800.0) break;
        ts::MixInto(chord, ts::Sine(f * h, 1.0 / h, n, rnd.Uniform(0.0, 2.0 * kPi)), 0);
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / ts::kSampleRate;
      chord[i] *= std::min(1.0, t / 0.01) * std::exp(-t / (0.3 * static_cast<double>(n) / ts::kSampleRate));
    }
    ts::Append(out, chord);
  }
  return out;
}

}  // namespace pavrino::datasheet

#include "Peers.h"

#include <samplerate.h>
#include <spandsp.h>

#include <algorithm>
#include <cmath>

namespace pavrino::datasheet {
namespace {

constexpr int kSpandspChunk = 80;  // 10 ms at 8000 samples/s: the resolution of spandsp's times

bool Resample(const std::vector<float>& in, double ratio, std::vector<float>* out, std::string* error) {
  out->assign(static_cast<std::size_t>(static_cast<double>(in.size()) * ratio) + 256, 0.0f);
  SRC_DATA data{};
  data.data_in = in.data();
  data.input_frames = static_cast<long>(in.size());
  data.data_out = out->data();
  data.output_frames = static_cast<long>(out->size());
  data.src_ratio = ratio;
  const int failed = src_simple(&data, SRC_SINC_MEDIUM_QUALITY, 1);
  if (failed != 0) {
    *error = std::string("resampling failed: ") + src_strerror(failed);
    return false;
  }
  out->resize(static_cast<std::size_t>(data.output_frames_gen));
  return true;
}

std::int16_t Clip16(double v) {
  v = std::nearbyint(v);
  return static_cast<std::int16_t>(v < -32768.0 ? -32768.0 : v > 32767.0 ? 32767.0 : v);
}

// The receivers' callbacks; `at` is the 8 kHz sample count at the end of the
// chunk being fed.
struct DigitsHeard {
  long at = 0;
  HeardDigits digits;
};

void PutDigits(void* user, const char* digits, int len) {
  auto* rx = static_cast<DigitsHeard*>(user);
  for (int i = 0; i < len; ++i) rx->digits.push_back({rx->at, digits[i]});
}

struct MessagesHeard {
  long at = 0;
  HeardMessages messages;
};

void PutMessage(void* user, const std::uint8_t* msg, int len) {
  auto* rx = static_cast<MessagesHeard*>(user);
  if (len > 0) rx->messages.push_back({rx->at, std::vector<std::uint8_t>(msg, msg + len)});
}

struct BitSource {
  const std::vector<std::uint8_t>* bits;
  std::size_t next = 0;
};

int NextBit(void* user) {
  auto* src = static_cast<BitSource*>(user);
  return src->next < src->bits->size() ? (*src->bits)[src->next++] : 1;
}

}  // namespace

bool Narrow(const ts::Samples& samples, std::vector<std::int16_t>* audio, std::string* error) {
  std::vector<float> in(samples.size()), out;
  for (std::size_t i = 0; i < samples.size(); ++i) in[i] = (static_cast<float>(samples[i]) - 128.0f) / 128.0f;
  if (!Resample(in, 0.5, &out, error)) return false;
  audio->resize(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) (*audio)[i] = Clip16(out[i] * 32768.0);
  return true;
}

bool Widen(const std::vector<std::int16_t>& audio, ts::Signal* signal, std::string* error) {
  std::vector<float> in(audio.begin(), audio.end()), out;
  for (float& x : in) x /= 32768.0f;
  if (!Resample(in, 2.0, &out, error)) return false;
  signal->resize(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) (*signal)[i] = out[i] * 128.0;
  return true;
}

HeardDigits SpandspDigits(const std::vector<std::int16_t>& audio) {
  DigitsHeard rx;
  dtmf_rx_state_t* dtmf = dtmf_rx_init(nullptr, PutDigits, &rx);
  for (std::size_t i = 0; i < audio.size(); i += kSpandspChunk) {
    const int n = static_cast<int>(std::min<std::size_t>(kSpandspChunk, audio.size() - i));
    rx.at = static_cast<long>(i) + n;
    dtmf_rx(dtmf, audio.data() + i, n);
  }
  dtmf_rx_free(dtmf);
  return rx.digits;
}

std::vector<bool> RefToneWindows(const std::vector<std::int16_t>& audio, std::size_t first) {
  constexpr int kN = kRefToneWindow;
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

std::vector<std::int16_t> SpandspDtmfDigit(char digit, int dbm0, int onMs) {
  dtmf_tx_state_t* tx = dtmf_tx_init(nullptr);
  dtmf_tx_set_level(tx, dbm0, 0);
  dtmf_tx_set_timing(tx, onMs, 0);
  const char one[2] = {digit, 0};
  dtmf_tx_put(tx, one, 1);
  std::vector<std::int16_t> audio(static_cast<std::size_t>(onMs) * 8 + 80);
  const int n = dtmf_tx(tx, audio.data(), static_cast<int>(audio.size()));
  audio.resize(static_cast<std::size_t>(n > 0 ? n : 0));
  dtmf_tx_free(tx);
  return audio;
}

std::vector<std::int16_t> SpandspFskBits(const std::vector<std::uint8_t>& bits, double baud) {
  BitSource src{&bits};
  fsk_spec_t modem = preset_fsk_specs[FSK_BELL202];
  modem.baud_rate = static_cast<int>(std::lround(baud * 100.0));
  fsk_tx_state_t* tx = fsk_tx_init(nullptr, &modem, NextBit, &src);
  fsk_tx_power(tx, -10.0f);
  std::vector<std::int16_t> audio(static_cast<std::size_t>(std::ceil(static_cast<double>(bits.size()) * 8000.0 / baud)));
  fsk_tx(tx, audio.data(), static_cast<int>(audio.size()));
  fsk_tx_free(tx);
  return audio;
}

bool AdsiBurst(const std::vector<std::uint8_t>& message, double amplitude, ts::Signal* burst, std::string* error) {
  adsi_tx_state_t* tx = adsi_tx_init(nullptr, ADSI_STANDARD_CLASS);
  // adsi_tx appends the checksum itself.
  adsi_tx_put_message(tx, message.data(), static_cast<int>(message.size()) - 1);
  std::vector<std::int16_t> audio;
  std::int16_t chunk[160];
  for (int n; (n = adsi_tx(tx, chunk, 160)) > 0;) audio.insert(audio.end(), chunk, chunk + n);
  adsi_tx_free(tx);
  if (!Widen(audio, burst, error)) return false;
  const double rms = ts::RmsOf(*burst);
  if (rms > 0.0) ts::Scale(*burst, amplitude / std::sqrt(2.0) / rms);
  return true;
}

bool SpandspMessages(const ts::Samples& samples, HeardMessages* messages, std::string* error) {
  std::vector<std::int16_t> narrow;
  if (!Narrow(samples, &narrow, error)) return false;
  MessagesHeard rx;
  adsi_rx_state_t* adsi = adsi_rx_init(nullptr, ADSI_STANDARD_CLASS, PutMessage, &rx);
  for (std::size_t i = 0; i < narrow.size(); i += kSpandspChunk) {
    const int n = static_cast<int>(std::min<std::size_t>(kSpandspChunk, narrow.size() - i));
    rx.at = static_cast<long>(i) + n;
    adsi_rx(adsi, narrow.data() + i, n);
  }
  adsi_rx_free(adsi);
  for (auto& m : rx.messages) m.first *= 2;  // 16 kHz line time
  *messages = std::move(rx.messages);
  return true;
}

}  // namespace pavrino::datasheet

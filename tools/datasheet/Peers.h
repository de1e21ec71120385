// The peers the datasheet measures the detectors against: spandsp's
// receivers (DTMF, CLASS caller ID), its Goertzel as a reference tone check,
// and its transmitters (DTMF, tones, FSK, CLASS), on the very same 8-bit
// audio resampled to spandsp's 8000 samples/s by libsamplerate. Every call
// returns false with the reason in *error when the conversion fails: an
// empty result would pass for audio in which the peer heard nothing.
//
// Levels: a sample step is 256 units of spandsp's 16-bit scale.
#ifndef PAVRINO_DATASHEET_PEERS_H
#define PAVRINO_DATASHEET_PEERS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Signal.h"

namespace pavrino::datasheet {

namespace ts = pavrino::testsupport;

// 8-bit device samples as spandsp's 16-bit audio at 8000 samples/s, and
// spandsp's audio as a line signal at 16000 samples/s.
bool Narrow(const ts::Samples& samples, std::vector<std::int16_t>* audio, std::string* error);
bool Widen(const std::vector<std::int16_t>& audio, ts::Signal* signal, std::string* error);

// What a peer heard, each with the 8 kHz sample count at the end of the
// 10 ms chunk in which it came.
using HeardDigits = std::vector<std::pair<long, char>>;
using HeardMessages = std::vector<std::pair<long, std::vector<std::uint8_t>>>;

// spandsp's DTMF receiver (dtmf_rx) on 8 kHz audio.
HeardDigits SpandspDigits(const std::vector<std::int16_t>& audio);

// The reference tone check: spandsp's Goertzel at 450 Hz over windows of 744
// samples at 8000 samples/s (93 ms), from 8 kHz sample `first` on; a window
// passes when its 450 Hz component is at or above kRefToneDbm0 and holds at
// least half of the window's energy. One verdict per window, in order.
constexpr double kRefToneDbm0 = -30.0;
constexpr int kRefToneWindow = 744;
std::vector<bool> RefToneWindows(const std::vector<std::int16_t>& audio, std::size_t first);

// spandsp's tone generator: one or two tones (Hz, dBm0) for `onMs`, at most
// `samples8k` samples.
std::vector<std::int16_t> SpandspTone(int f1, int l1, int f2, int l2, int onMs, std::size_t samples8k);
// spandsp's DTMF transmitter: one digit at `dbm0` per tone for `onMs`.
std::vector<std::int16_t> SpandspDtmfDigit(char digit, int dbm0, int onMs);
// spandsp's FSK transmitter with Bell 202 tones at `baud` sending `bits`
// (then marks), at -10 dBm0, for as long as the bits last.
std::vector<std::int16_t> SpandspFskBits(const std::vector<std::uint8_t>& bits, double baud);

// spandsp's CLASS transmitter (adsi_tx, 1200 bit/s, its own preamble) sending
// `message` (bytes with checksum), scaled to `amplitude` steps peak (the RMS
// of that sine), at 16000 samples/s.
bool AdsiBurst(const std::vector<std::uint8_t>& message, double amplitude, ts::Signal* burst, std::string* error);

// What spandsp's CLASS receiver (adsi_rx) delivers on the line, each message
// (without its checksum) with the 16 kHz line time at which it came.
bool SpandspMessages(const ts::Samples& samples, HeardMessages* messages, std::string* error);

}  // namespace pavrino::datasheet

#endif  // PAVRINO_DATASHEET_PEERS_H

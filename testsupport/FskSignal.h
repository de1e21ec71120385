// Caller-ID signals: message builders with their checksums and a
// phase-continuous FSK modulator (Bell 202 tones at 16000 samples/s).
//
// The demodulator ends a message at a spacing between turning points too long
// for either tone, or at the end of a block that lies that far past the latest
// turning point, so silence after a burst ends it within a block; the run
// open at the end (the stop bit and trailing mark) is stored too.
#ifndef PAVRINO_TESTSUPPORT_FSKSIGNAL_H
#define PAVRINO_TESTSUPPORT_FSKSIGNAL_H

#include <cstdint>
#include <string>
#include <vector>

#include "Signal.h"

namespace pavrino::testsupport {

constexpr double kMarkHz = 1200.0;           // bit 1
constexpr double kSpaceHz = 2200.0;          // bit 0
constexpr int kSamplesPerFskBit = 13;        // 16000/13 bit/s

// Message bytes including type, length and checksum (the byte that makes the
// 8-bit sum of the whole message 0). The body is cut at 255 bytes.
std::vector<std::uint8_t> CallerIdMessage(std::uint8_t type, const std::vector<std::uint8_t>& body);
// Type 4: date and time "MMDDHHMM" followed by the number.
std::vector<std::uint8_t> SingleDataMessage(const std::string& dateTime /*"MMDDHHMM"*/, const std::string& number);
// Type 128 with parameters 1 (date and time), 2 (number) and 7 (name); empty
// strings are omitted.
std::vector<std::uint8_t> MultipleDataMessage(const std::string& dateTime, const std::string& number,
                                              const std::string& name);

struct FskOptions {
  double amplitude = 50.0;    // peak, in sample steps
  int seizureBits = 300;      // channel seizure: alternating 0 and 1
  int markBits = 180;         // mark preamble before the first start bit
  int trailingMarkBits = 10;  // mark after the last stop bit
  double noiseRms = 0.0;      // Gaussian noise added over the burst
  std::uint32_t seed = 1;
  // Samples per bit; other values than 13 give other bit rates (16000/1200
  // for 1200 bit/s), each bit ending at the sample nearest its ideal end.
  double samplesPerBit = kSamplesPerFskBit;
};

// The bits of a burst: seizure, mark preamble, each byte framed (start 0,
// eight data bits LSB first, stop 1), trailing mark.
std::vector<std::uint8_t> FskBits(const std::vector<std::uint8_t>& message, const FskOptions& options = {});

// Phase-continuous FSK at 16000 samples/s, mark 1200 Hz (1), space 2200 Hz
// (0), 13 samples per bit: channel seizure (alternating bits), mark preamble,
// framed bytes (start 0, 8 data bits LSB first, stop 1), trailing mark.
Signal FskBurst(const std::vector<std::uint8_t>& message, const FskOptions& options = {});

}  // namespace pavrino::testsupport

#endif  // PAVRINO_TESTSUPPORT_FSKSIGNAL_H

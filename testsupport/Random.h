// Seeded random numbers that are the same on every platform: mt19937 is
// specified to the bit, the standard distributions are not, so the ranges
// are mapped here.
#ifndef PAVRINO_TESTSUPPORT_RANDOM_H
#define PAVRINO_TESTSUPPORT_RANDOM_H

#include <cstdint>
#include <random>

namespace pavrino::testsupport {

struct Random {
  std::mt19937 engine;
  explicit Random(std::uint32_t seed) : engine(seed) {}
  std::uint32_t Below(std::uint32_t n) { return static_cast<std::uint32_t>(engine() % n); }
  double Uniform(double low, double high) { return low + (high - low) * (engine() / 4294967296.0); }
};

}  // namespace pavrino::testsupport

#endif  // PAVRINO_TESTSUPPORT_RANDOM_H

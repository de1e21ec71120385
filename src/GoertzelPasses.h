// Goertzel passes that one detector's page form hands to another's kernel to
// run beside its own work. The tone filters are one serial chain per lane,
// bound by its latency, with execution units to spare; the DTMF windows'
// passes are many independent chains. The poll lets the tone kernel step the
// DTMF passes in the same loop (where the processor has AVX-512 and its 32
// registers hold both), and the DTMF page form runs whatever is left.
//
// A pass is four recurrences s[n] = c * s[n-1] - s[n-2] + x[n] of one window,
// one per coefficient of its group, from zero states over the window's first
// 247 samples, each step rounded as three IEEE double operations in this
// order (VectorPath.h): whoever runs it gives the same last two states.
#ifndef PAVRINO_GOERTZELPASSES_H
#define PAVRINO_GOERTZELPASSES_H

#include <cstdint>

namespace pavrino {

struct GoertzelPass {
  const std::uint8_t* window;  // 248 samples; the last has no effect
  std::int32_t group;          // the pass's first coefficient in the queue's table
  std::int32_t windowIndex;    // the owner's number for the window
  double last[4];              // s[246] of each recurrence, once the pass is done
  double before[4];            // s[245]
};

// Passes in the order they may start; the owner may append passes as others
// finish. A runner takes passes from `next` on, several at a time, all of one
// group, and calls `finished` once for each set it has done.
struct GoertzelQueue {
  GoertzelPass* passes;
  std::int32_t count;         // passes in the queue
  std::int32_t next;          // the first pass not yet taken
  const double* coefficients;  // indexed by group + k
  void (*finished)(GoertzelQueue& queue, std::int32_t first, std::int32_t taken);
};

}  // namespace pavrino

#endif  // PAVRINO_GOERTZELPASSES_H

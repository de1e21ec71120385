// The check mode (PAVRINO_CHECK_FAST_PATHS): every fast form of a detector,
// the ring and FSK per-block feeds and the DTMF and tone page forms, also
// runs its detector's reference form, the rules applied sample by sample or
// record by record, on a static copy of the slots' states, and the process
// stops at the first difference. On in the sanitizer build; off everywhere
// else, where this header adds nothing. Why the forms agree on every build:
// VectorPath.h.
#ifndef PAVRINO_FASTPATHCHECK_H
#define PAVRINO_FASTPATHCHECK_H

#include <cstdint>

#if defined(PAVRINO_CHECK_FAST_PATHS)
#include <cstdio>
#include <cstdlib>

namespace pavrino {

// Stops the process: `detector`'s fast path gave a different `what` from its
// reference on block `block` (counted from 0 for the slot since the
// detector's reset) of `slot` (device * 8 + channel; -1 for a record that
// names no channel, `block` then being the record's index in its page).
[[noreturn]] inline void FastPathDiffers(const char* detector, std::int32_t slot, std::int64_t block,
                                         const char* what) {
  std::fprintf(stderr, "PAVRINO_CHECK_FAST_PATHS: %s detector, slot %d, block %lld: the fast path's %s differs from the reference\n",
               detector, static_cast<int>(slot), static_cast<long long>(block), what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace pavrino
#endif

#endif  // PAVRINO_FASTPATHCHECK_H

// The check mode (PAVRINO_CHECK_FAST_PATHS): every fast per-block feed also
// runs its detector's reference form, the rules applied sample by sample, on
// a static copy of the slot's state, and the process stops at the first
// difference. On in the sanitizer build; off everywhere else, where this
// header adds nothing.
#ifndef PAVRINO_FASTPATHCHECK_H
#define PAVRINO_FASTPATHCHECK_H

#include <cstdint>

#if defined(PAVRINO_CHECK_FAST_PATHS)
#include <cstdio>
#include <cstdlib>

namespace pavrino {

// Stops the process: `detector`'s fast path gave a different `what` from its
// reference on block `block` (counted from 0 for the slot) of `slot`.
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

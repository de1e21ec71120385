#include "VectorPath.h"

namespace pavrino {
namespace {

VectorLevel limit = VectorLevel::kAvx512;

VectorLevel ProcessorLevel() {
#if PAVRINO_HAVE_AVX2_PATH
  __builtin_cpu_init();  // may run before the constructors that would call it
  // The AVX-512 kernels use the foundation and the 256-bit forms (VL).
#if PAVRINO_HAVE_AVX512_PATH
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return VectorLevel::kAvx512;
#endif
  if (__builtin_cpu_supports("avx2")) return VectorLevel::kAvx2;
#endif
  return VectorLevel::kSse2;
}

// Asked once: the answer does not change while the library is loaded.
const VectorLevel processorLevel = ProcessorLevel();

}  // namespace

VectorLevel ActiveVectorLevel() { return processorLevel < limit ? processorLevel : limit; }

void LimitVectorLevel(VectorLevel widest) { limit = widest; }

}  // namespace pavrino

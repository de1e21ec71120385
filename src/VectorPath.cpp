#include "VectorPath.h"

namespace pavrino {
namespace {

bool forcedBaseline = false;

bool ProcessorHasAvx2() {
#if PAVRINO_HAVE_AVX2_PATH
  __builtin_cpu_init();  // may run before the constructors that would call it
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}

// Asked once: the answer does not change while the library is loaded.
const bool processorHasAvx2 = ProcessorHasAvx2();

}  // namespace

bool UseAvx2() { return processorHasAvx2 && !forcedBaseline; }

void ForceBaselinePath(bool force) { forcedBaseline = force; }

}  // namespace pavrino

// Which vector instructions the detectors use. SSE2 is the baseline of every
// build; where the processor has AVX2, some loops take a wider path, chosen
// at run time. Both paths compute every result bit for bit alike: the same
// IEEE operations in the same order in every lane.
#ifndef PAVRINO_VECTORPATH_H
#define PAVRINO_VECTORPATH_H

namespace pavrino {

// True when the AVX2 path runs: the processor has AVX2, the build has the
// path (not built with PAVRINO_FORCE_BASELINE) and it is not forced off.
bool UseAvx2();

// Forces the baseline path (true) or lets the processor decide (false); for
// tests and benchmarks, which compare the two paths in one process.
void ForceBaselinePath(bool force);

}  // namespace pavrino

// Whether this build has the AVX2 path at all: GCC or Clang on x86, and not
// built with PAVRINO_FORCE_BASELINE.
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__)) && \
    !defined(PAVRINO_FORCE_BASELINE)
#define PAVRINO_HAVE_AVX2_PATH 1
#else
#define PAVRINO_HAVE_AVX2_PATH 0
#endif

#endif  // PAVRINO_VECTORPATH_H

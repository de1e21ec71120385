// Which vector instructions the detectors use, and why every choice gives the
// same results.
//
// SSE2 is the baseline of every build (on i686 too: the 32-bit DLL is built
// with -msse2 -mfpmath=sse, so no x87 register ever holds an intermediate at
// 80 bits). Where the processor has AVX2 or AVX-512, some loops take a wider
// path, chosen at run time. Every path computes every result bit for bit
// alike, for these reasons, which each kernel relies on:
//   - no contraction: the whole project is built with -ffp-contract=off, so a
//     multiply followed by an add or subtract is never fused into one FMA
//     (that would round once instead of twice), also not in the intrinsics,
//     which GCC writes as plain vector arithmetic;
//   - one lane, one reference: a lane of a vector kernel does exactly the
//     operations of the per-record rule, in the same order, each one an IEEE
//     double (or float) operation rounded to nearest; lanes never exchange
//     values, and a kernel never reassociates a sum (no horizontal adds);
//   - integer exactness by range: where integers are summed in vector lanes
//     (the ring detector's 16-bit prefix sums, a byte's value as a double),
//     the range of every intermediate is shown to fit, so no lane wraps or
//     rounds.
// Guarded by the report checksum on every path (the suite's
// report_checksum_paths), the golden reports on every path
// (Golden.ReportsMatchTheGoldenFile, Golden.BaselinePathMatchesTheGoldenFile),
// the page forms against their per-record feeds on every path
// (PageForms.MatchTheirPerRecordFeedsOnEveryPath), the comparison with the
// independent model in tests/reference, the same suite on both DLLs under
// Wine, and by the check mode below.
//
// Check mode: a build with PAVRINO_CHECK_FAST_PATHS defined runs every fast
// form beside its reference and stops at the first difference
// (FastPathCheck.h).
#ifndef PAVRINO_VECTORPATH_H
#define PAVRINO_VECTORPATH_H

namespace pavrino {

// The vector instruction sets a path may use, narrowest first.
enum class VectorLevel { kSse2, kAvx2, kAvx512 };

// The widest level the processor has, that the build holds and that is not
// limited below it (LimitVectorLevel).
VectorLevel ActiveVectorLevel();
inline bool UseAvx2() { return ActiveVectorLevel() >= VectorLevel::kAvx2; }
inline bool UseAvx512() { return ActiveVectorLevel() >= VectorLevel::kAvx512; }

// Caps the level (kAvx512: let the processor decide); for tests and
// benchmarks, which compare the paths in one process.
void LimitVectorLevel(VectorLevel widest);

// Forces the baseline path (true) or lets the processor decide (false).
inline void ForceBaselinePath(bool force) { LimitVectorLevel(force ? VectorLevel::kSse2 : VectorLevel::kAvx512); }

}  // namespace pavrino

// Whether this build has the wider paths at all: GCC or Clang on x86, and not
// built with PAVRINO_FORCE_BASELINE.
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__)) && \
    !defined(PAVRINO_FORCE_BASELINE)
#define PAVRINO_HAVE_AVX2_PATH 1
#else
#define PAVRINO_HAVE_AVX2_PATH 0
#endif
// The AVX-512 kernels want its 32 registers, which only 64-bit code has.
#if PAVRINO_HAVE_AVX2_PATH && defined(__x86_64__)
#define PAVRINO_HAVE_AVX512_PATH 1
#else
#define PAVRINO_HAVE_AVX512_PATH 0
#endif

#endif  // PAVRINO_VECTORPATH_H

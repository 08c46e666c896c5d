#pragma once

// Lane kernels four lanes wide (AVX2 with FMA), chosen at run time. They
// repeat the scalar recipes operation for operation (log_recipe among them),
// and their exp repeats the C library's, so every lane's result is the
// scalar path's bit for bit.
// TERVALEN_SIMD=scalar in the environment (read once) keeps the scalar path.

#include <cstddef>
#include <cstdint>

namespace tervalen {
namespace leaf {
namespace wide {

// FromEnvironment: wide unless TERVALEN_SIMD=scalar. The other two force a
// path (tests compare both); Wide still needs a machine that can run it.
enum class LaneMode { FromEnvironment, Scalar, Wide };

void set_lane_mode(LaneMode mode);

// True when the wide kernels run: the mode allows it, the machine has AVX2
// and FMA, and the kernel's exp agreed with the C library's on a probe set.
bool wide_lanes_active();

// "avx2" when the machine could run the wide kernels, else "scalar".
const char* wide_lanes_target();

// The scalar primitives' contracts, on any n.
void exp_lanes(const double* in, double* out, std::size_t n);
void log_lanes(const double* in, double* out, std::size_t n);
void prepare_normal_lanes(const double* x, std::size_t n, double* ratio, double* expo);

// Columns and requested outputs of an evaluator's combining pass;
// unrequested outputs are null.
struct LaneColumns {
  const double* t;
  const double* q;
  const double* p0;
  const double* p1;
  const double* p2;
  const double* p3;
  double* density;
  double* cdf;
  double* survival;
};

// The passes of the lognormal and regular LBA evaluators that the wide
// kernels take over, on lanes 0, 1, ...; each returns the lanes done (a
// multiple of four) and leaves the rest to the scalar loops.

// z = (log t - meanlog) / sdlog, 0 where t is not positive; logs in place.
// With `exponent`, -z^2/2 instead of z.
std::size_t lognormal_z_lanes(const double* t, const double* meanlog, const double* sdlog,
                              std::size_t n, double* logs_to_z, bool exponent);

// Density and CDF from exp(-z^2/2) and the signed ratios (meanlog p0, sdlog p1).
std::size_t lognormal_finish_lanes(const LaneColumns& c, const double* expo, const double* ratio,
                                   std::size_t n, std::uint8_t mask);

// z1 and z2 of the regular group.
std::size_t lba_regular_argument_lanes(const double* t, const double* v, const double* B,
                                       const double* A, const double* sv, std::size_t count,
                                       double* z1, double* z2);

// Whether every lane of an LBA or RDM batch is valid (t finite and positive,
// threshold and range not negative, scale positive) and in the regular group
// (range above min_range, or at it when `inclusive`).
bool all_regular_lanes(const double* t, const double* threshold, const double* range,
                       const double* scale, std::size_t n, double min_range, bool inclusive);

// norms[j] for blocks of four lanes from `from` on, while every lane's (v, sv)
// bits match one of the four keys; returns where it stopped.
std::size_t lba_normalizer_slot_lanes(const double* v, const double* sv, std::size_t from,
                                      std::size_t n, const std::uint64_t* key_v,
                                      const std::uint64_t* key_sv, const double* value,
                                      double* norms);

// The same while checking that every lane is valid and regular (t finite
// and positive, B and A not negative, sv positive, A above the zero range):
// 0 when one is not.
std::size_t lba_checked_argument_lanes(const double* t, const double* v, const double* B,
                                       const double* A, const double* sv, std::size_t count,
                                       double* z1, double* z2);

// Density and CDF of the regular group (v p0, B p1, A p2, sv p3).
std::size_t lba_regular_finish_lanes(const LaneColumns& c, const double* e_z1, const double* e_z2,
                                     const double* ratio_z1, const double* ratio_z2,
                                     const double* norms, std::size_t count, std::uint8_t mask);

}  // namespace wide
}  // namespace leaf
}  // namespace tervalen

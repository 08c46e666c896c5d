/*
 * Batch forms of the normal CDF's three steps: prepare_normal_lanes writes each lane's signed tail
 * ratio and -x^2/2, exp_lanes exponentiates the latter, and finish_normal_cdf_lanes joins them
 * into Phi(x), so calls go in that order. The first two hand the batch to the wide kernels when
 * those are active.
 */
#include "leaf/normal_cdf.hpp"

#include <cstring>

#include "leaf/lane_vectors.hpp"
#include "leaf/lane_wide.hpp"

namespace tervalen {
namespace leaf {

namespace {

// x[i] is read before either store, so expo may alias x.
inline void prepare_normal_lane(const double* x, std::size_t i, double* ratio, double* expo) {
  const double xi = x[i];
  ratio[i] = prepare_normal_cdf(xi);
  expo[i] = normal_exponent(xi);
}

}  // namespace

void prepare_normal_lanes(const double* x, std::size_t n, double* ratio, double* expo) {
  if (wide::wide_lanes_active()) return wide::prepare_normal_lanes(x, n, ratio, expo);
  std::size_t i = 0;
#ifdef TERVALEN_VECTOR_LANES
  using namespace lanes;
  const Bits2 sign = {std::uint64_t{1} << 63, std::uint64_t{1} << 63};
  for (; i + 2 <= n; i += 2) {
    const Lanes2 xv = load2(x + i);
    const Lanes2 a = abs2(xv);
    // The continued fraction (and NaN) is rare: such a block goes lane by lane.
    const Mask2 rational = a < kNormalRationalLimit;
    // A lane at or above 4.25, or NaN (the comparison fails), sends both lanes through the scalar
    // path.
    if ((rational[0] & rational[1]) == 0) {
      for (std::size_t k = i; k < i + 2; ++k) prepare_normal_lane(x, k, ratio, expo);
      continue;
    }
    const Lanes2 r = hart_ratio(a);
    // Sign bit set where x > 0, as in prepare_normal_cdf, so the finish step returns 1 - p.
    const Bits2 upper = (Bits2)(xv > 0.0) & sign;
    const Lanes2 e = (a * -0.5) * a;
    store2(ratio + i, lanes2(bits2(r) | upper));
    store2(expo + i, e);
  }
#endif
  // Leftover odd lane, or every lane without vector lanes.
  for (; i < n; ++i) prepare_normal_lane(x, i, ratio, expo);
}

void exp_lanes(const double* in, double* out, std::size_t n) {
  if (wide::wide_lanes_active()) return wide::exp_lanes(in, out, n);
  for (std::size_t i = 0; i < n; ++i) out[i] = std::exp(in[i]);
}

void finish_normal_cdf_lanes(std::size_t n, const double* ratio, const double* e, double* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = finish_normal_cdf(ratio[i], e[i]);
}

}  // namespace leaf
}  // namespace tervalen

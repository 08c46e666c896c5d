/*
 * Evaluates one batch of prepared lanes for one of five distribution kinds, writing density, CDF
 * and survival into the SourceLaneFill channels selected by a three-bit mask. The runtime kind and
 * mask are turned into template arguments, so channel tests vanish at compile time. Gamma lanes
 * are evaluated one by one through exception-guarded Boost calls. LBA first tries an all-regular
 * pass and, failing that, shares the RDM route: split_groups finishes infinite-time and invalid
 * lanes, partitions the rest into lane_list, and each group is handed to its own evaluator.
 * ensure_lanes must size the batch before evaluation.
 */
#include "leaf/leaf_batch.hpp"

#include <boost/math/policies/policy.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <cmath>
#include <exception>
#include <limits>

#include "leaf/lane_vectors.hpp"
#include "leaf/lane_wide.hpp"
#include "leaf/leaf_families.hpp"

namespace tervalen {
namespace leaf {

namespace {

namespace bmp = boost::math::policies;

// Domain errors give NaN and overflow +inf instead of raising; all arithmetic
// stays in double.
using GammaPolicy = bmp::policy<bmp::domain_error<bmp::ignore_error>,
                                bmp::overflow_error<bmp::ignore_error>,
                                bmp::promote_double<false>>;

// Returned in place of any exception Boost raises, so the lane ends in the finishing rules.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Only enlarges and keeps existing contents; buffers never shrink, so a smaller later batch reuses
// the larger storage.
template <typename T>
void grow(std::vector<T>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
}

// Boost still raises for a few argument pairs its policy does not cover (a
// rounding error for a NaN shape at x = 0); evaluation must not raise, and
// NaN ends in the finishing rules.
double gamma_p_or_nan(double shape, double x) {
  try {
    return boost::math::gamma_p(shape, x, GammaPolicy());
  } catch (const std::exception&) {
    return kNaN;
  }
}

// Same guard for the upper tail, used where the CDF exceeds one half.
double gamma_q_or_nan(double shape, double x) {
  try {
    return boost::math::gamma_q(shape, x, GammaPolicy());
  } catch (const std::exception&) {
    return kNaN;
  }
}

// Same guard for the derivative of the regularized lower gamma in x, the density of the unit-scale
// gamma.
double gamma_p_derivative_or_nan(double shape, double x) {
  try {
    return boost::math::gamma_p_derivative(shape, x, GammaPolicy());
  } catch (const std::exception&) {
    return kNaN;
  }
}

// Columns are t, q, shape and rate; x = t / (1/rate), e.g. rate 2 and t 1.5 give scale 0.5 and x
// 3.
template <std::uint8_t mask>
void evaluate_gamma(PreparedSourceLeafBatch& batch, SourceLaneFill& fill) {
  const std::size_t n = batch.lane_count;
  const double* t = batch.column(0);
  const double* q = batch.column(1);
  const double* shape = batch.column(2);
  const double* rate = batch.column(3);
  for (std::size_t i = 0; i < n; ++i) {
    const double ti = t[i];
    // Written as a negation so a NaN time also falls here, not only zero and negative ones.
    if (!(ti > 0.0)) {
      store_unfinished_lane<mask>(fill, i);
      continue;
    }
    const double a = shape[i];
    const double scale = 1.0 / rate[i];
    const double x = ti / scale;
    const double one_minus_q = 1.0 - q[i];
    // Chain rule: d/dt P(a, t/scale) = P'(a, x) / scale, then weighted by 1 - q like the CDF.
    if constexpr ((mask & kChannelDensity) != 0) {
      fill.density[i] = finish_density(gamma_p_derivative_or_nan(a, x) / scale * one_minus_q);
    }
    if constexpr ((mask & (kChannelCdf | kChannelSurvival)) != 0) {
      double c = 0.0;
      double upper = 0.0;
      // A negative, infinite or NaN rate leaves scale not positive, so c and upper stay 0; rate 0
      // gives an infinite scale and passes with x = 0.
      if (scale > 0.0) {
        // Shape 0 is handled without Boost as a step at zero: P is 1 for any x > 0 and 0 at x = 0.
        const double p = a != 0.0 ? gamma_p_or_nan(a, x) : (x > 0.0 ? 1.0 : 0.0);
        c = finish_cdf(one_minus_q * p);
        // The upper tail by its own series where the survival is the small side.
        if constexpr ((mask & kChannelSurvival) != 0) {
          // When c is at most one half, upper stays 0 for store_cdf_lane.
          if (c > 0.5) upper = a != 0.0 ? gamma_q_or_nan(a, x) : 0.0;
        }
      }
      store_cdf_lane<mask>(fill, i, c, q[i], upper);
    }
  }
}

// Invalid times and invalid parameters (a negative threshold or range, a
// scale that is not positive) get the unfinished defaults; the others are
// split into the regular group (front of lane_list, increasing) and the other
// group (back, decreasing position).
// Valid lanes at t = +Inf take the family's total mass (total_mass(lane)).
template <std::uint8_t mask, typename IsRegular, typename IsRegularPair, typename TotalMass>
void split_groups(PreparedSourceLeafBatch& batch, SourceLaneFill& fill, IsRegular is_regular,
                  IsRegularPair is_regular_pair, TotalMass total_mass, double min_range,
                  bool inclusive, std::size_t& front, std::size_t& back) {
  // Column 1 (q) is read only for infinite times and column 2 only through total_mass.
  const std::size_t n = batch.lane_count;
  const double* t = batch.column(0);
  const double* threshold = batch.column(3);
  const double* range = batch.column(4);
  const double* scale = batch.column(5);
  std::uint64_t* list = batch.lane_list.data();
  // Usually every lane is valid and regular: one branch-free check first.
  bool all_regular = true;
  std::size_t start = 0;
  // The wide check covers all n lanes at once; start = n makes the vector and scalar loops below
  // do nothing.
  if (wide::wide_lanes_active()) {
    all_regular = wide::all_regular_lanes(t, threshold, range, scale, n, min_range, inclusive);
    start = n;
  }
#ifdef TERVALEN_VECTOR_LANES
  // Pairs of lanes; an odd last lane is left to the scalar loop, e.g. n = 5 checks 0-1 and 2-3,
  // then lane 4 below.
  if (start < n) {
    using namespace lanes;
    Mask2 ok = {-1, -1};
    for (; start + 2 <= n; start += 2) {
      const Lanes2 tv = load2(t + start);
      const Lanes2 rv = load2(range + start);
      Mask2 lane_ok = (tv > 0.0) & (tv < splat2(kPosInf)) & (load2(threshold + start) >= 0.0) &
                      (rv >= 0.0) & (load2(scale + start) > 0.0) & is_regular_pair(rv);
#if defined(__GNUC__) && defined(__SSE2__)
      // Knowing the mask is 0 or -1, GCC would move it through general
      // registers on every step; hidden from it, the and stays one vector op.
      __asm__("" : "+x"(lane_ok));
#endif
      ok &= lane_ok;
    }
    // Each mask element stays -1 only if every step's lane mask was -1 in that position.
    all_regular = (ok[0] & ok[1]) != 0;
  }
#endif
  // Bitwise & keeps the loop branch-free; any NaN comparison is false, so a NaN in any column
  // clears all_regular.
  for (std::size_t i = start; i < n; ++i) {
    const double ti = t[i];
    const bool regular = is_regular(range[i]);
    all_regular &= (ti > 0.0) & (ti < kPosInf) & (threshold[i] >= 0.0) & (range[i] >= 0.0) &
                   (scale[i] > 0.0) & regular;
  }
  // Fast path: identity order, and front = back = n leaves the other group empty; no fill value is
  // written here.
  if (all_regular) {
    for (std::size_t i = 0; i < n; ++i) list[i] = i;
    front = n;
    back = n;
    return;
  }
  // Example: n = 4 with lane 0 regular, 1 invalid, 2 other and 3 regular gives list[0] = 0,
  // list[1] = 3, list[3] = 2, front = 2, back = 3; list[2] is unused.
  front = 0;
  back = n;
  for (std::size_t i = 0; i < n; ++i) {
    const double ti = t[i];
    const bool valid_parameters = threshold[i] >= 0.0 && range[i] >= 0.0 && scale[i] > 0.0;
    // NaN parameters make valid_parameters false, so such a lane is stored as unfinished even at t
    // = +Inf.
    if (ti == kPosInf && valid_parameters) {
      store_infinite_time_lane<mask>(fill, i, batch.column(1)[i], total_mass(i));
    } else if (!(ti > 0.0 && ti < kPosInf && valid_parameters)) {
      store_unfinished_lane<mask>(fill, i);
    } else if (is_regular(range[i])) {
      list[front++] = i;
    } else {
      list[--back] = i;
    }
  }
}

// Sizes only the requested channels and, unlike assign, does not reset their values.
template <std::uint8_t mask>
void grow_fill(SourceLaneFill& fill, std::size_t n) {
  if constexpr ((mask & kChannelDensity) != 0) grow(fill.density, n);
  if constexpr ((mask & kChannelCdf) != 0) grow(fill.cdf, n);
  if constexpr ((mask & kChannelSurvival) != 0) grow(fill.survival, n);
}

}  // namespace

// Reserves kLeafBatchColumns doubles per lane and one lane_list slot per lane; lane_count is what
// every evaluator loops over.
void PreparedSourceLeafBatch::ensure_lanes(std::size_t n) {
  lane_count = n;
  grow(lanes, kLeafBatchColumns * n);
  grow(lane_list, n);
}

// Scratch of k rows with stride n; existing contents are kept.
void PreparedSourceLeafBatch::ensure_work(std::size_t n, std::size_t k) {
  work_stride = n;
  grow(work, k * n);
}

// Resets the requested channels to density 0, CDF 0 and survival 1; unrequested channels keep
// their old size and values.
void SourceLaneFill::assign(std::size_t n, std::uint8_t new_mask) {
  mask = new_mask;
  if ((mask & kChannelDensity) != 0) density.assign(n, 0.0);
  if ((mask & kChannelCdf) != 0) cdf.assign(n, 0.0);
  if ((mask & kChannelSurvival) != 0) survival.assign(n, 1.0);
}

// Keeps existing values; elements added by std::vector::resize start at 0.0, survival included.
void SourceLaneFill::resize(std::size_t n, std::uint8_t new_mask) {
  mask = new_mask;
  if ((mask & kChannelDensity) != 0) density.resize(n);
  if ((mask & kChannelCdf) != 0) cdf.resize(n);
  if ((mask & kChannelSurvival) != 0) survival.resize(n);
}

// Copies only the channels in fill.mask, so unrequested vectors may be empty.
void source_lane_store_fill(SourceLaneFill& fill, std::size_t lane, const ExactSourceFill& value) {
  if ((fill.mask & kChannelDensity) != 0) fill.density[lane] = value.density;
  if ((fill.mask & kChannelCdf) != 0) fill.cdf[lane] = value.cdf;
  if ((fill.mask & kChannelSurvival) != 0) fill.survival[lane] = value.survival;
}

template <DistKind kind, std::uint8_t mask>
void evaluate_prepared_source_leaf_batch(PreparedSourceLeafBatch& batch, SourceLaneFill& fill) {
  // Bit set of the three channels; the empty set is excluded.
  static_assert(mask >= 1 && mask <= 7, "channel mask out of range");
  const std::size_t n = batch.lane_count;
  // An empty batch returns before the fill is resized.
  if (n == 0) return;
  grow_fill<mask>(fill, n);
  if constexpr (kind == DistKind::Lognormal) {
    evaluate_lognormal_leaf_batch<mask>(batch, fill);
  } else if constexpr (kind == DistKind::Gamma) {
    evaluate_gamma<mask>(batch, fill);
  } else if constexpr (kind == DistKind::Exgauss) {
    evaluate_exgauss_leaf_batch<mask>(batch, fill);
  } else if constexpr (kind == DistKind::Lba) {
    // Usually every lane is valid and regular: checked while the wide pass
    // forms the arguments, and only a failure splits the lanes.
    if (evaluate_lba_batch_if_regular<mask>(batch, fill)) return;
    std::size_t front = 0;
    std::size_t back = 0;
    // LBA regular means range strictly above kLbaMinRange; total mass uses columns 2 and 5.
    split_groups<mask>(
        batch, fill, [](double a) { return a > kLbaMinRange; },
        [](auto a) { return a > kLbaMinRange; },
        [&batch](std::size_t i) { return lba_total_mass(batch.column(2)[i], batch.column(5)[i]); },
        kLbaMinRange, false, front, back);
    const std::uint64_t* list = batch.lane_list.data();
    // The regular group is list[0..front), the other group list[back..n) in decreasing lane order.
    if (front > 0) evaluate_lba_leaf_group<mask, true>(batch, fill, list, front);
    if (back < n) evaluate_lba_leaf_group<mask, false>(batch, fill, list + back, n - back);
  } else {
    static_assert(kind == DistKind::Rdm, "unknown distribution kind");
    std::size_t front = 0;
    std::size_t back = 0;
    // RDM regular is range at or above kRdmMinRange or NaN; the pair form adds a != a to match !(a
    // < min) on NaN.
    split_groups<mask>(
        batch, fill, [](double a) { return !(a < kRdmMinRange); },
        [](auto a) { return (a >= kRdmMinRange) | (a != a); },
        [&batch](std::size_t i) {
          return rdm_total_mass(batch.column(2)[i], batch.column(3)[i], batch.column(4)[i],
                                batch.column(5)[i]);
        },
        kRdmMinRange, true, front, back);
    const std::uint64_t* list = batch.lane_list.data();
    if (front > 0) evaluate_rdm_regular_group<mask>(batch, fill, list, front);
    if (back < n) evaluate_rdm_degenerate_group<mask>(batch, fill, list + back, n - back);
  }
}

template <DistKind kind>
void evaluate_prepared_source_leaf_batch(PreparedSourceLeafBatch& batch, SourceLaneFill& fill) {
  // A mask of 0 or above 7 does nothing, leaving the fill untouched.
  switch (fill.mask) {
    case 1: evaluate_prepared_source_leaf_batch<kind, 1>(batch, fill); break;
    case 2: evaluate_prepared_source_leaf_batch<kind, 2>(batch, fill); break;
    case 3: evaluate_prepared_source_leaf_batch<kind, 3>(batch, fill); break;
    case 4: evaluate_prepared_source_leaf_batch<kind, 4>(batch, fill); break;
    case 5: evaluate_prepared_source_leaf_batch<kind, 5>(batch, fill); break;
    case 6: evaluate_prepared_source_leaf_batch<kind, 6>(batch, fill); break;
    case 7: evaluate_prepared_source_leaf_batch<kind, 7>(batch, fill); break;
    default: break;
  }
}

void evaluate_prepared_source_leaf_batch(DistKind kind, PreparedSourceLeafBatch& batch,
                                         SourceLaneFill& fill) {
  switch (kind) {
    case DistKind::Lognormal:
      evaluate_prepared_source_leaf_batch<DistKind::Lognormal>(batch, fill);
      break;
    case DistKind::Gamma: evaluate_prepared_source_leaf_batch<DistKind::Gamma>(batch, fill); break;
    case DistKind::Exgauss:
      evaluate_prepared_source_leaf_batch<DistKind::Exgauss>(batch, fill);
      break;
    case DistKind::Lba: evaluate_prepared_source_leaf_batch<DistKind::Lba>(batch, fill); break;
    case DistKind::Rdm: evaluate_prepared_source_leaf_batch<DistKind::Rdm>(batch, fill); break;
  }
}

// Explicit instantiations of the kind-level and every kind-and-mask template, so other translation
// units can call them by template arguments.
#define TERVALEN_BATCH_INSTANTIATE(kind)                                                      \
  template void evaluate_prepared_source_leaf_batch<kind>(PreparedSourceLeafBatch&,            \
                                                          SourceLaneFill&);                    \
  template void evaluate_prepared_source_leaf_batch<kind, 1>(PreparedSourceLeafBatch&,         \
                                                             SourceLaneFill&);                 \
  template void evaluate_prepared_source_leaf_batch<kind, 2>(PreparedSourceLeafBatch&,         \
                                                             SourceLaneFill&);                 \
  template void evaluate_prepared_source_leaf_batch<kind, 3>(PreparedSourceLeafBatch&,         \
                                                             SourceLaneFill&);                 \
  template void evaluate_prepared_source_leaf_batch<kind, 4>(PreparedSourceLeafBatch&,         \
                                                             SourceLaneFill&);                 \
  template void evaluate_prepared_source_leaf_batch<kind, 5>(PreparedSourceLeafBatch&,         \
                                                             SourceLaneFill&);                 \
  template void evaluate_prepared_source_leaf_batch<kind, 6>(PreparedSourceLeafBatch&,         \
                                                             SourceLaneFill&);                 \
  template void evaluate_prepared_source_leaf_batch<kind, 7>(PreparedSourceLeafBatch&,         \
                                                             SourceLaneFill&);

TERVALEN_BATCH_INSTANTIATE(DistKind::Lognormal)
TERVALEN_BATCH_INSTANTIATE(DistKind::Gamma)
TERVALEN_BATCH_INSTANTIATE(DistKind::Exgauss)
TERVALEN_BATCH_INSTANTIATE(DistKind::Lba)
TERVALEN_BATCH_INSTANTIATE(DistKind::Rdm)

#undef TERVALEN_BATCH_INSTANTIATE

}  // namespace leaf
}  // namespace tervalen

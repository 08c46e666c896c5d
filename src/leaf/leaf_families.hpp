#pragma once

// Family evaluators over a prepared batch, one instantiation per channel
// mask (1..7) so that unrequested channels are neither computed nor written.
// Each makes three passes: exponent arguments and ratios into the batch's work
// array, one exp pass (plus one log pass for the lognormal), then combination.

#include <cstddef>
#include <cstdint>
#include <limits>

#include "leaf/leaf_batch.hpp"

namespace tervalen {
namespace leaf {

// Lower bounds of the positive-drift normaliser and range of the LBA, and of
// the scaled drift and half range of the RDM.
constexpr double kLbaMinNormalizer = 1e-10;
constexpr double kLbaMinRange = 1e-10;
constexpr double kRdmMinDrift = 1e-4;
constexpr double kRdmMinRange = 1e-4;

constexpr double kPosInf = std::numeric_limits<double>::infinity();

// A density is kept when finite and positive, else 0.
inline double finish_density(double d) { return (d > 0.0 && d < kPosInf) ? d : 0.0; }

// A CDF is clamped to 1 when finite and positive, else 0.
inline double finish_cdf(double c) {
  return (c > 0.0 && c < kPosInf) ? (c < 1.0 ? c : 1.0) : 0.0;
}

// A survival is clamped into [0, 1]; NaN (the survival of an invalid CDF) is 1.
inline double finish_survival(double s) { return s < 1.0 ? (s > 0.0 ? s : 0.0) : 1.0; }

// The survival of a lane whose finished CDF is c: its complement while c is
// at most 1/2, else q + (1 - q) s from the family's own upper tail s, which
// keeps the digits that 1 - c loses (algebraically both are 1 - c). An upper
// tail lost to rounding (negative or NaN) leaves the complement.
inline double finish_survival_from(double c, double q, double s) {
  const bool from_tail = c > 0.5 && s >= 0.0;
  return from_tail ? finish_survival(q + (1.0 - q) * (s < 1.0 ? s : 1.0)) : 1.0 - c;
}

// Writes the values of a leaf that has not finished into the requested channels.
template <std::uint8_t mask>
inline void store_unfinished_lane(SourceLaneFill& fill, std::size_t lane) {
  if constexpr ((mask & kChannelDensity) != 0) fill.density[lane] = 0.0;
  if constexpr ((mask & kChannelCdf) != 0) fill.cdf[lane] = 0.0;
  if constexpr ((mask & kChannelSurvival) != 0) fill.survival[lane] = 1.0;
}

// Stores a finished CDF and its survival (finish_survival_from with the
// upper tail s) in the requested channels.
template <std::uint8_t mask>
inline void store_cdf_lane(SourceLaneFill& fill, std::size_t lane, double finished_cdf, double q,
                           double s) {
  if constexpr ((mask & kChannelCdf) != 0) fill.cdf[lane] = finished_cdf;
  if constexpr ((mask & kChannelSurvival) != 0) {
    fill.survival[lane] = finish_survival_from(finished_cdf, q, s);
  }
}

// A valid lane at t = +Inf: density 0, CDF (1 - q) times the family's total
// mass, survival its complement.
template <std::uint8_t mask>
inline void store_infinite_time_lane(SourceLaneFill& fill, std::size_t lane, double q,
                                     double mass) {
  if constexpr ((mask & kChannelDensity) != 0) fill.density[lane] = 0.0;
  const double c = finish_cdf((1.0 - q) * finish_cdf(mass));
  store_cdf_lane<mask>(fill, lane, c, q, 1.0 - mass);
}

// Total mass of an LBA (below 1 only where the normaliser is floored) and of
// an RDM (below 1 for a negative drift), from the parameters.
double lba_total_mass(double v, double sv);
double rdm_total_mass(double v, double B, double A, double s);

template <std::uint8_t mask>
void evaluate_lognormal_leaf_batch(PreparedSourceLeafBatch& batch, SourceLaneFill& fill);

template <std::uint8_t mask>
void evaluate_exgauss_leaf_batch(PreparedSourceLeafBatch& batch, SourceLaneFill& fill);

// Gamma has no separate evaluator: evaluate_prepared_source_leaf_batch<Gamma, mask>.

// LBA lanes listed in lanes[0 .. count): regular = true for the group with
// start-point range A > 1e-10, false for the zero-range group. Lane times must
// be finite and positive (the dispatcher handles the others).
template <std::uint8_t mask, bool regular>
void evaluate_lba_leaf_group(PreparedSourceLeafBatch& batch, SourceLaneFill& fill,
                             const std::uint64_t* lanes, std::size_t count);

// The whole batch as one regular group, four lanes wide, when the wide
// kernels run and every lane is valid and regular; false otherwise (some
// outputs may then be written, and the caller evaluates the batch anew).
template <std::uint8_t mask>
bool evaluate_lba_batch_if_regular(PreparedSourceLeafBatch& batch, SourceLaneFill& fill);

// RDM lanes with start-point range (A >= 1e-4 or NaN) / without.
template <std::uint8_t mask>
void evaluate_rdm_regular_group(PreparedSourceLeafBatch& batch, SourceLaneFill& fill,
                                const std::uint64_t* lanes, std::size_t count);

template <std::uint8_t mask>
void evaluate_rdm_degenerate_group(PreparedSourceLeafBatch& batch, SourceLaneFill& fill,
                                   const std::uint64_t* lanes, std::size_t count);

// Scaled RDM drift v/s, pushed away from zero to +-1e-4.
inline double rdm_scaled_drift(double v, double inv_s) {
  double nu = v * inv_s;
  if (nu > -kRdmMinDrift && nu < kRdmMinDrift) nu = nu >= 0.0 ? kRdmMinDrift : -kRdmMinDrift;
  return nu;
}

}  // namespace leaf
}  // namespace tervalen

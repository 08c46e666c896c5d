#pragma once

// Integral nodes over lanes: the frame's kernel cache, lower limits raised to
// the latest start of the integrand's support leaves, and cumulative chains
// that integrate only the increments between sorted upper limits of lanes
// sharing one integrand.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "eval/lanes/lane_frame.hpp"
#include "eval/lanes/quadrature.hpp"
#include "eval/math/compiled_math_execution_plan.hpp"

namespace tervalen {
namespace eval {
namespace detail {

struct ExactVariantPlan;

struct CumulativeLaneWorkspace {
  std::vector<std::uint64_t> hash;
  std::vector<double> rows;  // fingerprint rows of `width` values
  std::size_t width = 0;
  std::vector<std::size_t> predecessor;  // n: none
  std::vector<double> chain_scale;       // 1 outside chains
  std::vector<double> initial_lower;
  std::vector<std::int32_t> candidates;  // sorted by fingerprint, then upper
  std::size_t candidate_count = 0;
  std::vector<double> error;
  std::vector<double> fallback_upper;
  std::vector<double> scale1;
  // Lanes integrated again from their initial lower limit.
  std::vector<std::int32_t> repair;
  std::size_t repair_count = 0;
  std::vector<double> repair_lower;
  std::vector<double> repair_scale;
  std::vector<double> repair_values;
};

// Buffers of the integral nodes evaluated at one depth.
struct IntegralLaneWorkspace {
  std::vector<std::int32_t> frame_lanes;
  std::vector<double> lower;
  std::vector<double> upper;
  std::vector<double> values;
  std::vector<std::uint8_t> reused;
  std::vector<double> integrand_values;
  CumulativeLaneWorkspace cumulative;
  AdaptiveLaneWorkspace adaptive;
  // Per lane, the points where a narrow support leaf's mass lies.
  std::vector<double> break_values;
  std::vector<std::uint32_t> break_offsets;
  std::vector<double> repair_break_values;
  std::vector<std::uint32_t> repair_break_offsets;
};

// out[0 .. n - 1] := the integral node at the frame lanes of lane_list (0 ..
// n - 1 when null). scales (optional) are per-lane magnitudes of the factor
// multiplying the integral; they relax the absolute tolerance.
void evaluate_compiled_lane_integral_node(const ExactVariantPlan& plan, std::int32_t node,
                                          CompiledLaneExecutor& executor, CompiledLaneFrame& frame,
                                          const std::int32_t* lane_list, std::size_t n, double* out,
                                          int depth, const double* scales);

// Forms cumulative chains among lanes 0 .. n - 1 whose fingerprints agree;
// lowers are raised to the predecessor's upper. True when a chain formed.
bool prepare_cumulative_lanes(const ExactVariantPlan& plan,
                              const CompiledMathIntegralKernel& kernel,
                              ExactLaneSourceState& source_state, const CompiledLaneFrame& frame,
                              const std::int32_t* lane_list, std::size_t n, double* lower,
                              const double* upper, CumulativeLaneWorkspace& cumulative);

// Adds each chain lane's predecessor to it; returns the lanes whose
// accumulated error is too large in cumulative.repair.
void finish_cumulative_lanes(std::size_t n, const double* upper,
                             const AdaptiveLaneWorkspace& adaptive,
                             CumulativeLaneWorkspace& cumulative, double* values,
                             const double* scales, double abs_tol, double rel_tol);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

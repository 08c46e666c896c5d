/*
 * Implements the per-lane kernels behind each compiled math node kind, each writing n output lanes
 * from child rows or input arrays. Child rows come from a row-major value matrix through `row`,
 * and both sum kinds share `plain_sum`, with clean_sum cleaning only the finished total. The
 * conditioned kernels rescale a child by a per-lane weight and zero or saturate it once tau is
 * reached. The select helpers turn per-lane code bytes into branch choices and collect the lanes
 * that take a given branch.
 */
#include "eval/math/compiled_math_values.hpp"

#include <algorithm>

namespace tervalen {
namespace eval {
namespace detail {

namespace {

// Row start is node times stride: node 3 with stride 8 starts at offset 24. The cast assumes node
// is non-negative.
const double* row(const double* values, std::size_t stride, std::int32_t node) {
  return values + static_cast<std::size_t>(node) * stride;
}

void plain_sum(const double* values, std::size_t stride, const std::int32_t* children,
               std::size_t child_count, std::size_t n, double* out) {
  // An empty child list gives 0 in every lane, the additive identity.
  if (child_count == 0) {
    std::fill(out, out + n, 0.0);
    return;
  }
  const double* first = row(values, stride, children[0]);
  std::copy(first, first + n, out);
  for (std::size_t c = 1; c < child_count; ++c) {
    const double* x = row(values, stride, children[c]);
    for (std::size_t i = 0; i < n; ++i) out[i] += x[i];
  }
}

}  // namespace

void compiled_math_constant_lanes(double value, std::size_t n, double* out) {
  std::fill(out, out + n, value);
}

void compiled_math_product_lanes(const double* values, std::size_t stride,
                                 const std::int32_t* children, std::size_t child_count,
                                 std::size_t n, double* out) {
  // Starting at 1 makes an empty child list give 1 in every lane.
  std::fill(out, out + n, 1.0);
  for (std::size_t c = 0; c < child_count; ++c) {
    const double* x = row(values, stride, children[c]);
    // With factors 1e200, 1e200 and 0, the second partial product overflows to inf and is zeroed,
    // so the final lane is 0 instead of inf times 0.
    for (std::size_t i = 0; i < n; ++i) {
      const double p = out[i] * x[i];
      // Zeroed at once so that a later 0 factor gives 0, not NaN.
      out[i] = std::isfinite(p) ? p : 0.0;
    }
  }
}

void compiled_math_sum_lanes(const double* values, std::size_t stride,
                             const std::int32_t* children, std::size_t child_count,
                             std::size_t n, double* out) {
  plain_sum(values, stride, children, child_count, n, out);
}

void compiled_math_clean_sum_lanes(const double* values, std::size_t stride,
                                   const std::int32_t* children, std::size_t child_count,
                                   std::size_t n, double* out) {
  // Cleaning applies only to the total: children 1e-16 and -2e-16 sum to -1e-16, which falls
  // within the epsilon and becomes 0.
  plain_sum(values, stride, children, child_count, n, out);
  for (std::size_t i = 0; i < n; ++i) out[i] = compiled_math_clean_value(out[i]);
}

void compiled_math_clamp_probability_lanes(const double* in, std::size_t n, double* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = compiled_math_clamp_probability_value(in[i]);
}

void compiled_math_complement_lanes(const double* in, std::size_t n, double* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = compiled_math_complement_value(in[i]);
}

void compiled_math_negate_lanes(const double* in, std::size_t n, double* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = compiled_math_negate_value(in[i]);
}

void compiled_math_time_gate_lanes(const double* child, const double* time, const double* gate,
                                   std::size_t n, double* out) {
  // Equal gate and time still pass the child; the strict form below gives 0 at equality.
  for (std::size_t i = 0; i < n; ++i) out[i] = gate[i] <= time[i] ? child[i] : 0.0;
}

void compiled_math_strict_time_gate_lanes(const double* child, const double* time,
                                          const double* gate, std::size_t n, double* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = gate[i] < time[i] ? child[i] : 0.0;
}

void compiled_math_conditioned_density_lanes(const double* child, const double* time,
                                             const double* tau, const double* weight,
                                             std::size_t n, double* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const double x = child[i];
    // These lanes are passed through unchanged, without rescaling or clipping.
    if (tau == nullptr || weight == nullptr || !std::isfinite(tau[i]) || weight[i] <= 0.0) {
      out[i] = x;
      continue;
    }
    // Dividing by the weight rescales the child, e.g. 0.2 over weight 0.5 gives 0.4; a density is
    // 0 once tau is at or before time, and negative results are clipped to 0.
    const double u = x / weight[i];
    out[i] = (tau[i] <= time[i] || !std::isfinite(u)) ? 0.0 : std::max(u, 0.0);
  }
}

void compiled_math_conditioned_cdf_lanes(const double* child, const double* time,
                                         const double* tau, const double* weight,
                                         std::size_t n, double* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const double x = child[i];
    if (tau == nullptr || weight == nullptr || !std::isfinite(tau[i]) || weight[i] <= 0.0) {
      out[i] = x;
      continue;
    }
    const double u = x / weight[i];
    // Once tau is at or before time the conditioned cdf saturates at 1; otherwise u is held in (0,
    // 1], so 0.6 over weight 0.5 gives 1.2, capped to 1.
    if (tau[i] <= time[i]) {
      out[i] = 1.0;
    } else if (!std::isfinite(u) || u <= 0.0) {
      out[i] = 0.0;
    } else {
      out[i] = std::min(u, 1.0);
    }
  }
}

int compiled_math_select_branch(const std::uint8_t* codes, const std::int32_t* list,
                                std::size_t list_length) {
  if (codes == nullptr) return 0;
  for (std::size_t j = 0; j < list_length; ++j) {
    // Each list entry indexes the lane's code bytes; an empty list always selects the first
    // branch.
    if (codes[list[j]] != 0) return 1;
  }
  return 0;
}

std::size_t compiled_math_select_branch_lanes(const std::uint8_t* const* lane_codes,
                                              const std::int32_t* list,
                                              std::size_t list_length, int branch,
                                              std::size_t n, std::int32_t* lanes) {
  // Matching lane indices are written in ascending order, so lanes needs room for up to n entries.
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // A null lane_codes gives every lane null codes, so all lanes take branch 0 and a request for
    // branch 1 returns 0.
    const std::uint8_t* codes = lane_codes == nullptr ? nullptr : lane_codes[i];
    if (compiled_math_select_branch(codes, list, list_length) == branch) {
      lanes[count++] = static_cast<std::int32_t>(i);
    }
  }
  return count;
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

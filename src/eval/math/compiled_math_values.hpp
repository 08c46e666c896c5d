#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

// Per-lane arithmetic of the compiled math node kinds. Every function works
// on n lanes of contiguous doubles; child rows are read from a row-major
// value matrix (one row of `stride` lanes per node), as lane frames store them.
namespace tervalen {
namespace eval {
namespace detail {

// Values within this distance of zero are cleaned to 0.
constexpr double kCompiledMathCleanEpsilon = 1e-15;

// Non-finite or near-zero values become 0 (clean_sum and the clean step of plans).
inline double compiled_math_clean_value(double x) {
  return std::isfinite(x) && std::fabs(x) > kCompiledMathCleanEpsilon ? x : 0.0;
}

inline double compiled_math_clamp_probability_value(double x) {
  return std::isfinite(x) && x > 0.0 ? (x < 1.0 ? x : 1.0) : 0.0;
}

inline double compiled_math_complement_value(double x) {
  return compiled_math_clamp_probability_value(1.0 - x);
}

inline double compiled_math_negate_value(double x) {
  return std::isfinite(x) && std::fabs(x) > kCompiledMathCleanEpsilon ? -x : 0.0;
}

// Kind 0.
void compiled_math_constant_lanes(double value, std::size_t n, double* out);

// Kind 4: 1 times each child in turn; a non-finite partial product becomes 0
// before the next factor. No children gives 1.
void compiled_math_product_lanes(const double* values, std::size_t stride,
                                 const std::int32_t* children, std::size_t child_count,
                                 std::size_t n, double* out);

// Kind 5: plain sum.
void compiled_math_sum_lanes(const double* values, std::size_t stride,
                             const std::int32_t* children, std::size_t child_count,
                             std::size_t n, double* out);

// Kind 6: sum, then cleaned.
void compiled_math_clean_sum_lanes(const double* values, std::size_t stride,
                                   const std::int32_t* children, std::size_t child_count,
                                   std::size_t n, double* out);

// Kinds 7, 8, 9. `in` may be `out`.
void compiled_math_clamp_probability_lanes(const double* in, std::size_t n, double* out);
void compiled_math_complement_lanes(const double* in, std::size_t n, double* out);
void compiled_math_negate_lanes(const double* in, std::size_t n, double* out);

// Kinds 15 and 16: the child where gate <= time (gate < time when strict), else 0.
void compiled_math_time_gate_lanes(const double* child, const double* time, const double* gate,
                                   std::size_t n, double* out);
void compiled_math_strict_time_gate_lanes(const double* child, const double* time,
                                          const double* gate, std::size_t n, double* out);

// Kinds 11 and 12: the child conditioned on the known completion time tau of
// an expression with weight w. A lane whose tau is not finite or whose w <= 0
// (the lane runtime's encoding of a trial without a sequence state) passes
// the child unchanged; null tau or weight arrays pass every lane unchanged.
void compiled_math_conditioned_density_lanes(const double* child, const double* time,
                                             const double* tau, const double* weight,
                                             std::size_t n, double* out);
void compiled_math_conditioned_cdf_lanes(const double* child, const double* time,
                                         const double* tau, const double* weight,
                                         std::size_t n, double* out);

// Kind 13 for one lane: 1 (second branch) when some listed index has a
// non-zero code byte, 0 (first branch) otherwise or without code bytes.
int compiled_math_select_branch(const std::uint8_t* codes, const std::int32_t* list,
                                std::size_t list_length);

// Writes the lanes that take `branch` (0 or 1) to lanes and returns their
// count. lane_codes is null for a frame without lane codes; its entries may
// be null for lanes without code bytes.
std::size_t compiled_math_select_branch_lanes(const std::uint8_t* const* lane_codes,
                                              const std::int32_t* list,
                                              std::size_t list_length, int branch,
                                              std::size_t n, std::int32_t* lanes);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

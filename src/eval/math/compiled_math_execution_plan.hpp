#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace tervalen {
namespace eval {
namespace detail {

// A run of entries in one of the program's flat pools.
struct CompiledMathIndexSpan {
  std::int32_t offset = 0;
  std::int32_t count = 0;
};

// How a root or an integrand is evaluated.
enum class CompiledMathPlanKind : std::uint8_t {
  direct_product = 0,        // one product of source factors
  source_product_terms = 1,  // a sum of source-factor products
  schedule = 2,              // node by node over the root's schedule
};

struct CompiledMathExecutionPlan {
  CompiledMathPlanKind kind = CompiledMathPlanKind::schedule;
  CompiledMathIndexSpan factors;
  CompiledMathIndexSpan ops;
  std::uint8_t finite_check = 0;
  CompiledMathIndexSpan terms;
  // Results that are non-finite or within 1e-15 of zero become 0.
  std::uint8_t clean = 0;
};

// Plans are indexed by mode: 0 for frames with lane codes, 1 for frames without.
constexpr int kCompiledMathPlanModeCount = 2;
using CompiledMathExecutionPlans =
    std::array<CompiledMathExecutionPlan, kCompiledMathPlanModeCount>;

// One per integral node: the integrand root and how to evaluate it.
struct CompiledMathIntegralKernel {
  std::int32_t root = -1;
  std::int32_t variable_slot = -1;
  CompiledMathExecutionPlans plans;
  // Sorted and duplicate-free; empty when cumulative integration is not allowed.
  std::vector<std::int32_t> cumulative_leaves;
  // Sorted and duplicate-free.
  std::vector<std::int32_t> support_leaves;
};

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

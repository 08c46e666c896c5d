#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tervalen {
namespace eval {
namespace detail {

// Size counters of one compiled variant plan. The first six grow while order
// regions are compiled; the rest are written once the math program is done.
struct ExactComplexityMetrics {
  std::int32_t symbolic_regions = 0;
  std::int32_t symbolic_cells = 0;
  std::int32_t max_symbolic_cells_per_region = 0;
  std::int32_t negative_symbolic_cells = 0;
  std::int32_t overlapping_symbolic_cell_pairs = 0;
  std::int32_t expr_relation_atoms = 0;
  std::int32_t compiled_roots = 0;
  std::int32_t compiled_nodes = 0;
  std::int32_t integral_nodes = 0;
  std::int32_t integral_kernels = 0;
  std::int32_t source_product_integral_kernels = 0;
  std::int32_t generic_integral_kernels = 0;
  std::int32_t max_integral_depth = 0;
};

// The counters in table order, with how a total over variants is formed.
struct ExactComplexityCounter {
  const char* name;
  std::int32_t ExactComplexityMetrics::*field;
  bool total_is_max;
};
constexpr std::size_t kExactComplexityCounterCount = 13;
const std::array<ExactComplexityCounter, kExactComplexityCounterCount>& exact_complexity_counters();

// Sums, or maxima starting from 0, over the variants' records.
ExactComplexityMetrics exact_complexity_totals(const std::vector<ExactComplexityMetrics>& variants);

struct CompiledMathProgram;

// Deepest nesting of integrals at and below a node; depths memoised per node
// (-1 not computed), a node met again while it is computed counts 0.
std::int32_t exact_complexity_integral_depth_for_node(const CompiledMathProgram& math,
                                                      std::int32_t node,
                                                      std::vector<std::int32_t>* depths,
                                                      std::vector<std::uint8_t>* visiting);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

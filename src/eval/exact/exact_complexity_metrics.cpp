/*
 * Summarises the size of one variant's compiled math program into ExactComplexityMetrics and
 * merges such metrics across variants. One static table lists each counter's name, the metrics
 * field it reads through a pointer to member, and whether variants combine by sum or by maximum.
 * Totals walk that table, so a new counter needs only a new row. exact_complexity_finalize fills
 * the compiled-program counters from state->math and does nothing when no metrics object is
 * attached. Integral depth comes from a memoised recursive walk through child nodes and into each
 * integral kernel's root.
 */
#include "eval/exact/exact_complexity_metrics.hpp"

#include <algorithm>
#include <cstddef>

#include "eval/exact/exact_build_state.hpp"
#include "eval/exact/exact_plan_driver.hpp"
#include "eval/math/compiled_math_program.hpp"

namespace tervalen {
namespace eval {
namespace detail {

// A function-local static built on the first call; every total iterates it in this fixed order.
const std::array<ExactComplexityCounter, kExactComplexityCounterCount>& exact_complexity_counters() {
  using M = ExactComplexityMetrics;
  static const std::array<ExactComplexityCounter, kExactComplexityCounterCount> counters = {{
      {"symbolic_regions", &M::symbolic_regions, false},
      {"symbolic_cells", &M::symbolic_cells, false},
      {"max_symbolic_cells_per_region", &M::max_symbolic_cells_per_region, true},
      {"negative_symbolic_cells", &M::negative_symbolic_cells, false},
      {"overlapping_symbolic_cell_pairs", &M::overlapping_symbolic_cell_pairs, false},
      {"expr_relation_atoms", &M::expr_relation_atoms, false},
      {"compiled_roots", &M::compiled_roots, false},
      {"compiled_nodes", &M::compiled_nodes, false},
      {"integral_nodes", &M::integral_nodes, false},
      {"integral_kernels", &M::integral_kernels, false},
      {"source_product_integral_kernels", &M::source_product_integral_kernels, false},
      {"generic_integral_kernels", &M::generic_integral_kernels, false},
      {"max_integral_depth", &M::max_integral_depth, true},
  }};
  return counters;
}

ExactComplexityMetrics exact_complexity_totals(const std::vector<ExactComplexityMetrics>& variants) {
  ExactComplexityMetrics total;
  for (const ExactComplexityCounter& counter : exact_complexity_counters()) {
    std::int32_t value = 0;
    for (const ExactComplexityMetrics& m : variants) {
      // Max counters take the largest value over the variants, and the others add up. Example:
      // depths 2 and 3 give 3, while node counts 10 and 15 give 25. With no variants, every listed
      // counter totals 0.
      value = counter.total_is_max ? std::max(value, m.*counter.field) : value + m.*counter.field;
    }
    total.*counter.field = value;
  }
  return total;
}

// Depth is the nesting of integrals: the maximum over a node's children, and for an integral node
// one more than its kernel root's depth. Example: an integral whose kernel holds one further
// integral with nothing nested below it gives 2.
std::int32_t exact_complexity_integral_depth_for_node(const CompiledMathProgram& math,
                                                      std::int32_t node,
                                                      std::vector<std::int32_t>* depths,
                                                      std::vector<std::uint8_t>* visiting) {
  // An out-of-range node counts as depth 0 rather than failing, as do bad kernel slots and bad
  // root indices below.
  if (node < 0 || static_cast<std::size_t>(node) >= math.nodes.size()) return 0;
  const std::size_t n = math.nodes.size();
  // The memo arrays grow lazily to the node count; a depth of -1 means not yet computed.
  if (depths->size() < n) depths->resize(n, -1);
  if (visiting->size() < n) visiting->resize(n, 0);
  const auto index = static_cast<std::size_t>(node);
  if ((*depths)[index] >= 0) return (*depths)[index];
  // A node already on the current path returns 0, so a cycle cannot recurse forever.
  if ((*visiting)[index] != 0) return 0;
  (*visiting)[index] = 1;
  const CompiledMathNode& record = math.nodes[index];
  std::int32_t depth = 0;
  for (std::int32_t c = 0; c < record.children.count; ++c) {
    const std::int32_t child =
        math.child_pool[static_cast<std::size_t>(record.children.offset + c)];
    depth = std::max(depth, exact_complexity_integral_depth_for_node(math, child, depths, visiting));
  }
  if (compiled_math_is_integral_kind(record.kind)) {
    std::int32_t inner = 0;
    const std::int32_t kernel = record.kernel_slot;
    if (kernel >= 0 && static_cast<std::size_t>(kernel) < math.integral_kernels.size()) {
      const std::int32_t root = math.integral_kernels[static_cast<std::size_t>(kernel)].root;
      if (root >= 0 && static_cast<std::size_t>(root) < math.roots.size()) {
        inner = exact_complexity_integral_depth_for_node(
            math, math.roots[static_cast<std::size_t>(root)].node, depths, visiting);
      }
    }
    // An integral node is never shallower than its deepest child, even if its kernel body is
    // shallow.
    depth = std::max(depth, 1 + inner);
  }
  (*visiting)[index] = 0;
  (*depths)[index] = depth;
  return depth;
}

void exact_complexity_finalize(ExactVariantBuildState* state) {
  ExactComplexityMetrics* metrics = state->metrics;
  // With no metrics object attached, the depth walk is skipped entirely.
  if (metrics == nullptr) return;
  const CompiledMathProgram& math = state->math;
  auto count = [](std::size_t n) { return static_cast<std::int32_t>(n); };
  metrics->compiled_roots = count(math.roots.size());
  metrics->compiled_nodes = count(math.nodes.size());
  metrics->integral_nodes = count(static_cast<std::size_t>(std::count_if(
      math.nodes.begin(), math.nodes.end(),
      [](const CompiledMathNode& node) { return compiled_math_is_integral_kind(node.kind); })));
  metrics->integral_kernels = count(math.integral_kernels.size());
  // A kernel evaluated as source-product terms or one direct product, rather
  // than node by node over its schedule.
  metrics->source_product_integral_kernels = count(static_cast<std::size_t>(std::count_if(
      math.integral_kernels.begin(), math.integral_kernels.end(),
      [](const CompiledMathIntegralKernel& kernel) {
        // Only the first plan's kind decides which class a kernel is counted in.
        return kernel.plans[0].kind != CompiledMathPlanKind::schedule;
      })));
  // Taking the remainder makes the two kernel classes add up exactly to integral_kernels.
  metrics->generic_integral_kernels =
      metrics->integral_kernels - metrics->source_product_integral_kernels;
  // The memo is shared across all roots, so a node reached from several roots is measured once.
  std::vector<std::int32_t> depths;
  std::vector<std::uint8_t> visiting;
  std::int32_t deepest = 0;
  for (const CompiledMathRoot& root : math.roots) {
    deepest = std::max(deepest,
                       exact_complexity_integral_depth_for_node(math, root.node, &depths, &visiting));
  }
  metrics->max_integral_depth = deepest;
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

/*
 * Tests the complexity metric record and its counter table. exact_complexity_totals folds several
 * records, and exact_complexity_counters lists each field as a name plus a pointer-to-member,
 * which lets loops read or write the fields generically.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eval/exact/exact_complexity_metrics.hpp"

namespace d = tervalen::eval::detail;

TEST(ComplexityMetrics, TotalsSumCountersAndTakeMaximaOfTheLargestOnes) {
  d::ExactComplexityMetrics a;
  a.compiled_nodes = 10;
  a.max_integral_depth = 1;
  a.max_symbolic_cells_per_region = 7;
  a.symbolic_cells = 12;
  d::ExactComplexityMetrics b;
  b.compiled_nodes = 20;
  b.max_integral_depth = 3;
  b.max_symbolic_cells_per_region = 4;
  b.symbolic_cells = 5;
  // Plain counters add and max_* counters take the maximum: compiled_nodes 10 + 20 = 30,
  // max_integral_depth max(1, 3) = 3, per-region cells max(7, 4) = 7, symbolic_cells 12 + 5 = 17.
  // Unset fields stay 0.
  const d::ExactComplexityMetrics total = d::exact_complexity_totals({a, b});
  EXPECT_EQ(total.compiled_nodes, 30);
  EXPECT_EQ(total.max_integral_depth, 3);
  EXPECT_EQ(total.max_symbolic_cells_per_region, 7);
  EXPECT_EQ(total.symbolic_cells, 17);
  EXPECT_EQ(total.integral_nodes, 0);
  // No variants: every total is 0, maxima included.
  const d::ExactComplexityMetrics none = d::exact_complexity_totals({});
  for (const auto& counter : d::exact_complexity_counters()) EXPECT_EQ(none.*counter.field, 0);
}

TEST(ComplexityMetrics, CountersAreListedInTableOrder) {
  const std::vector<std::string> expected = {
      "symbolic_regions", "symbolic_cells", "max_symbolic_cells_per_region",
      "negative_symbolic_cells", "overlapping_symbolic_cell_pairs", "expr_relation_atoms",
      "compiled_roots", "compiled_nodes", "integral_nodes", "integral_kernels",
      "source_product_integral_kernels", "generic_integral_kernels", "max_integral_depth"};
  std::vector<std::string> names;
  for (const auto& counter : d::exact_complexity_counters()) names.push_back(counter.name);
  EXPECT_EQ(names, expected);
  // Each name reads its own field.
  d::ExactComplexityMetrics m;
  int value = 1;
  // Writing 1 to 13 in table order, then reading the first, sixth and thirteenth fields by name,
  // checks that each entry points at its own field.
  for (const auto& counter : d::exact_complexity_counters()) m.*counter.field = value++;
  EXPECT_EQ(m.symbolic_regions, 1);
  EXPECT_EQ(m.expr_relation_atoms, 6);
  EXPECT_EQ(m.max_integral_depth, 13);
}

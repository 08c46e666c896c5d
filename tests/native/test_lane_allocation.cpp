/*
 * Checks that a compiled lane plan, once evaluated, can be evaluated a thousand more times through
 * the same ExactStepLaneWorkspace without a heap allocation, and still gives identical values.
 * Parameters come from a seeded generator into a LaneParamMatrix that the workspace's source state
 * points at. Each pass advances the generation, prepares the mapped-time frame and evaluates every
 * root. The first pass grows all buffers, so allocation_count is read only after it.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "eval/lanes/lane_executor.hpp"
#include "eval/lanes/lane_frame.hpp"
#include "allocation_counter.hpp"
#include "lane_test_support.hpp"

namespace tervalen_test {
namespace {

using tervalen::eval::detail::CompiledLaneFrame;
using tervalen::eval::detail::ExactStepLaneWorkspace;
using tervalen::eval::detail::ExactVariantPlan;

// Nested integrals over a shadowed variable, a pool and a chained onset: every
// kind of buffer the runtime grows.
void build(ModelBuilder& m) {
  m.leaf("A", DistKind::Lognormal);
  m.leaf("B", DistKind::Gamma);
  m.leaf("C", DistKind::Lognormal);
  m.leaf("D", DistKind::Lba);
  m.leaf("E", DistKind::Lognormal);
  const int q = m.pool("Q", 1, {leaf_ref(3), leaf_ref(4)});
  const int x = m.leaf_after("X", pool_ref(q), 0.1);
  m.outcome("g", m.guard(m.ev(0), m.guard(m.ev(1), m.ev(2))));
  m.outcome("x", m.ev(x));
}

TEST(LaneAllocation, ThousandEvaluationsOfAPlanAllocateNothingAfterTheFirst) {
  ModelBuilder builder;
  build(builder);
  const auto variant = compile_lane_variant(builder.model);
  const ExactVariantPlan& plan = variant->plan;
  ASSERT_FALSE(plan.math.integral_kernels.empty());
  // A fixed seed keeps the parameter sets, and so the reference values, the same on every run.
  std::mt19937_64 rng(7);
  constexpr std::size_t kTrials = 5;
  std::vector<std::vector<ReferenceLeafParams>> sets(kTrials);
  for (auto& set : sets) {
    for (std::size_t l = 0; l < plan.leaves.size(); ++l) {
      set.push_back(random_leaf_params(static_cast<DistKind>(plan.leaves[l].dist), rng));
    }
  }
  LaneParamMatrix matrix(sets);
  constexpr std::size_t n = 24;
  std::vector<double> times(n);
  std::vector<std::int32_t> trials(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Times run 0.2, 0.29, …, 0.2 + 0.09 * 23 = 2.27, and lanes cycle through trials 0 to 4.
    times[i] = 0.2 + 0.09 * static_cast<double>(i);
    trials[i] = static_cast<std::int32_t>(i % kTrials);
  }
  // Every trial shares the matrix's single offset array.
  std::vector<const std::int32_t*> offsets(kTrials, matrix.offsets.data());

  ExactStepLaneWorkspace step(plan);
  step.source_state.params = matrix.values.data();
  step.source_state.param_stride = matrix.stride();
  step.source_state.base_rows = matrix.first_rows.data();
  step.source_state.leaf_offsets = offsets.data();
  step.source_state.trial_count = kTrials;
  std::vector<double> out;
  std::vector<double> first;
  auto evaluate = [&](bool keep) {
    // A new generation makes the source state recompute cached leaf rows, so each pass does the
    // full work.
    step.source_state.advance_generation();
    CompiledLaneFrame& frame = step.prepare_mapped_times(times.data(), trials.data(), n);
    for (std::size_t r = 0; r < plan.math.roots.size(); ++r) {
      tervalen::eval::detail::evaluate_compiled_lane_root(plan, static_cast<std::int32_t>(r),
                                                          step.executor, frame, n, out, 0);
      // Only the first n entries of out belong to this call, so one root's n values are appended
      // at a time.
      if (keep) first.insert(first.end(), out.begin(), out.begin() + n);
    }
  };
  evaluate(true);
  const std::vector<double> reference = first;
  // Read after the first pass, so the count covers only the thousand repeat passes.
  const std::size_t before = allocation_count();
  for (int k = 0; k < 1000; ++k) evaluate(false);
  EXPECT_EQ(allocation_count() - before, 0U);
  // And the evaluations still agree with the first.
  first.clear();
  evaluate(true);
  EXPECT_EQ(first, reference);
}

}  // namespace
}  // namespace tervalen_test

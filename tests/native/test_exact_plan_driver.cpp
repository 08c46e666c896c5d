/*
 * Checks the exact-plan driver on one three-leaf model that both tests build with driver_model and
 * lower first. make_prepared_exact_variant_build_state must yield canonical outcome expressions,
 * code tables and trigger states while the compiled math is still empty. make_exact_variant_plan
 * must carry leaf onsets, trigger membership, expression counts, trigger factors and per-outcome
 * density roots into the plan.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "eval/exact/exact_build_state.hpp"
#include "eval/exact/exact_complexity_metrics.hpp"
#include "eval/exact/exact_plan_driver.hpp"
#include "exact_test_support.hpp"
#include "projection_test_support.hpp"

namespace tervalen {
namespace {

using eval::detail::ExactVariantBuildState;
using eval::detail::ExactVariantPlan;
using testing_support::leaf_ref;
using testing_support::lower_model;
using testing_support::ModelBuilder;

// Leaf B starts 0.5 after leaf A, and trigger T covers leaves 0 and 2 (A and C), which the later
// leaf_triggers of {0, -1, 0} reflects.
ModelBuilder driver_model() {
  ModelBuilder b;
  b.leaf("A");
  b.leaf_after("B", leaf_ref(0), 0.5);
  b.leaf("C");
  b.trigger("T", {0, 2});
  // Equal expressions written twice; x's and repeats its own operand.
  b.outcome("x", b.all({b.ev(0), b.all({b.ev(2), b.ev(0)})}));
  b.outcome("y", b.all({b.ev(2), b.ev(0)}));
  b.outcome("z", b.ev(1));
  return b;
}

TEST(ExactPlanDriver, PreparedStateHasCanonicalExpressionsAndCodes) {
  const ModelBuilder b = driver_model();
  eval::detail::ExactComplexityMetrics metrics;
  // Preset so the checks below show that preparing the state stores the metrics pointer without
  // changing compiled_nodes.
  metrics.compiled_nodes = 11;
  const ExactVariantBuildState state =
      eval::detail::make_prepared_exact_variant_build_state(lower_model(b.model), 3, &metrics);
  EXPECT_EQ(state.metrics, &metrics);
  EXPECT_EQ(metrics.compiled_nodes, 11);
  EXPECT_EQ(state.finite_response_root, -1);
  EXPECT_EQ(state.terminal_response_root, -1);
  EXPECT_EQ(state.math.time_slot_count, 3);
  EXPECT_TRUE(state.math.nodes.empty());
  EXPECT_FALSE(state.projection_planner);
  // Canonical: x and y are one node, so they have the same scenarios.
  ASSERT_EQ(state.program.outcome_roots.size(), 3u);
  EXPECT_EQ(state.program.outcome_roots[0], state.program.outcome_roots[1]);
  EXPECT_EQ(state.outcome_scenarios[0], state.outcome_scenarios[1]);
  // Code 0 maps to no outcome and codes 1 to 3 map to outcomes 0 to 2; the table has one entry
  // more than the second argument, which is 3 here.
  EXPECT_EQ(state.outcome_index_by_code, (std::vector<std::int32_t>{-1, 0, 1, 2}));
  EXPECT_EQ(state.source_count, 3);
  EXPECT_EQ(state.trigger_states.size(), 2u);
}

TEST(ExactPlanDriver, PlanTakesTheEvaluatorFacingFields) {
  const ModelBuilder b = driver_model();
  const ExactVariantPlan plan =
      eval::detail::make_exact_variant_plan(lower_model(b.model), 5, nullptr);
  ASSERT_EQ(plan.leaves.size(), 3u);
  EXPECT_EQ(plan.leaves[1].resolved_onset_source, 0);
  EXPECT_EQ(plan.leaves[1].onset_lag, 0.5);
  EXPECT_EQ(plan.leaf_triggers, (std::vector<std::int32_t>{0, -1, 0}));
  EXPECT_EQ(plan.expr_count, 4);  // A, C, and(A, C), B
  // With 5 as the second argument the table has six entries, and codes 4 and 5 map to no outcome;
  // compare the four entries that 3 gave in the test above.
  EXPECT_EQ(plan.outcome_index_by_code, (std::vector<std::int32_t>{-1, 0, 1, 2, -1, -1}));
  // One outcome plan per slot; an and outcome rules out the no-response plan.
  ASSERT_EQ(plan.outcome_plans.size(), 3u);
  for (const auto& outcome : plan.outcome_plans) {
    EXPECT_GE(outcome.density_root, 0);
    EXPECT_LT(outcome.density_root, static_cast<std::int32_t>(plan.math.roots.size()));
  }
  EXPECT_FALSE(plan.terminal_no_response);
  EXPECT_GE(plan.finite_response_root, 0);
  EXPECT_EQ(plan.terminal_response_root, -1);
  // The slot count is 3 although 5 was passed, so the second argument does not set it.
  EXPECT_EQ(plan.math.time_slot_count, 3);
  EXPECT_EQ(plan.source_count, 3);
  EXPECT_EQ(plan.trigger_count, 1);
  // The one trigger has two states; factor 1 is the state in which the trigger on leaf 0 fired.
  EXPECT_EQ(plan.trigger_state_bytes, (std::vector<std::uint8_t>{0, 1}));
  ASSERT_EQ(plan.trigger_factors.size(), 2u);
  EXPECT_EQ(plan.trigger_factors[1].trigger_leaf, 0);
  EXPECT_EQ(plan.trigger_factors[1].fired, 1);
}

}  // namespace
}  // namespace tervalen

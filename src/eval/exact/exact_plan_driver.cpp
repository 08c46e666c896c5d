#include "eval/exact/exact_plan_driver.hpp"

#include <cstddef>
#include <utility>

#include "compile/expr_canonicalizer.hpp"
#include "eval/exact/exact_transition_scenarios.hpp"
#include "eval/exact/exact_trigger_states.hpp"

namespace tervalen {
namespace eval {
namespace detail {

ExactVariantBuildState make_prepared_exact_variant_build_state(
    runtime::ExactEvaluationProgram program, unsigned long long outcome_code_count,
    ExactComplexityMetrics* metrics) {
  ExactVariantBuildState state;
  state.finite_response_root = -1;
  state.terminal_response_root = -1;
  state.math.time_slot_count = 3;
  state.program = std::move(program);
  state.metrics = metrics;
  canonicalize_exact_evaluation_program_expressions(&state.program);
  prepare_exact_variant_build_state(&state);
  compile_shared_trigger_state_table(&state);
  compile_exact_outcome_transition_scenarios(&state, outcome_code_count);
  return state;
}

ExactVariantPlan finalize_exact_variant_plan(ExactVariantBuildState&& state) {
  ExactVariantPlan plan;
  plan.leaves = std::move(state.program.leaves);
  plan.leaf_triggers.reserve(plan.leaves.size());
  for (const runtime::ExactLeafRecord& leaf : plan.leaves) {
    plan.leaf_triggers.push_back(leaf.trigger);
  }
  plan.expr_count = static_cast<std::int32_t>(state.program.node_kinds.size());
  plan.outcome_index_by_code = state.outcome_index_by_code;
  plan.outcome_plans = std::move(state.outcome_plans);
  plan.terminal_no_response = state.terminal_no_response;
  plan.terminal_no_response_terms = std::move(state.terminal_no_response_terms);
  plan.finite_response_root = state.finite_response_root;
  plan.terminal_response_root = state.terminal_response_root;
  plan.math = std::move(state.math);
  plan.outcome_select_lists = std::move(state.outcome_select_lists);
  plan.source_count = state.source_count;
  plan.trigger_states = std::move(state.trigger_states);
  plan.trigger_factors = std::move(state.trigger_factors);
  plan.trigger_state_bytes = std::move(state.trigger_state_bytes);
  plan.trigger_count = state.trigger_count;
  return plan;
}

ExactVariantPlan make_exact_variant_plan(runtime::ExactEvaluationProgram program,
                                         unsigned long long outcome_code_count,
                                         ExactComplexityMetrics* metrics) {
  ExactVariantBuildState state =
      make_prepared_exact_variant_build_state(std::move(program), outcome_code_count, metrics);
  return finalize_exact_variant_plan(std::move(state));
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

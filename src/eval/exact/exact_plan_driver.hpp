#pragma once

#include "compile/exact_program.hpp"
#include "eval/exact/exact_build_state.hpp"
#include "eval/exact/exact_complexity_metrics.hpp"

namespace tervalen {
namespace eval {
namespace detail {

// Compiles one lowered variant into its plan. Valid outcome codes are
// 0 ... outcome_code_count; metrics may be null.
ExactVariantPlan make_exact_variant_plan(runtime::ExactEvaluationProgram program,
                                         unsigned long long outcome_code_count,
                                         ExactComplexityMetrics* metrics);

// Moves the evaluator-facing fields out of a finished state.
ExactVariantPlan finalize_exact_variant_plan(ExactVariantBuildState&& state);

// Writes the compiled program's counters into the state's metrics, if any.
void exact_complexity_finalize(ExactVariantBuildState* state);

// The driver's opening stages: the state with canonical expressions,
// supports, kernels, the trigger state table and every outcome's transition
// scenarios.
ExactVariantBuildState make_prepared_exact_variant_build_state(
    runtime::ExactEvaluationProgram program, unsigned long long outcome_code_count,
    ExactComplexityMetrics* metrics);

// The driver's outcome stages on a prepared state: the no-response plan,
// competitor plans, expression value roots, outcome plans and response roots.
void compile_exact_variant_outcomes(ExactVariantBuildState* state);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

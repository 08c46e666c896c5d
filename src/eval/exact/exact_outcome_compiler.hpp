#pragma once

// Outcome densities of a variant: an outcome completes at t through one of
// its transition scenarios while no competitor completed before it, ties at
// t being settled by which side became ready first. Also the variant-level
// no-response plan and first-response roots.

#include <cstdint>
#include <utility>
#include <vector>

#include "eval/exact/exact_build_state.hpp"
#include "eval/exact/exact_order_region.hpp"
#include "eval/exact/exact_outcome_plan.hpp"
#include "eval/exact/exact_transition_scenarios.hpp"

namespace tervalen {
namespace eval {
namespace detail {

// One branch of a target scenario: where it completes at t, and the time
// its completed guards became ready (2 the origin, -1 not tracked).
struct ExactOutcomeTargetBranch {
  ExactOrderRegionExpr region;
  int readiness = kExactNoTime;
};

// (competitor expression, competitor outcome slot) pairs of a target.
std::vector<std::pair<std::int32_t, std::int32_t>> planned_competitor_candidates(
    const ExactVariantBuildState& state, int outcome_slot);

ExactTargetCompetitorPlan build_target_competitor_plan(ExactVariantBuildState* state,
                                                       int outcome_slot);

std::vector<ExactCompiledOutcomePlan> compile_exact_outcome_plans(
    ExactVariantBuildState* state, const std::vector<ExactTargetCompetitorPlan>& plans);

std::int32_t exact_order_region_probability_root(ExactVariantBuildState* state,
                                                 const ExactOutcomeRegionCompileContext& context,
                                                 int target_index);

bool exact_order_region_target_branches(const ExactVariantBuildState& state,
                                        const ExactSymbolicTransitionTime& transition,
                                        bool coincidence, ExactOrderRegionBuilder* builder,
                                        std::vector<ExactOutcomeTargetBranch>* branches);

// Removes from the branch where a coincident scenario of the same outcome
// also completes at t and takes the tie (it was ready first, or as early and
// listed first), so that each completion is counted once.
void exact_order_region_subtract_same_outcome_ties(
    const ExactVariantBuildState& state,
    const std::vector<ExactSymbolicTransitionScenario>& targets, int target_index,
    const std::vector<int>& coincident, ExactOrderRegionBuilder* builder,
    ExactOutcomeTargetBranch* branch);

// Where the competitor has not completed before the target at t. A
// competitor that is ready at the target's readiness instant wins the tie
// only when `competitor_listed_first`.
bool exact_order_region_competitor_plan_non_win(const ExactVariantBuildState& state,
                                                const ExactSymbolicTransitionTime& transition,
                                                const ExactCompetitorRegionPlan& competitor,
                                                const ExactOrderRegionExpr& target_region,
                                                int readiness, bool competitor_listed_first,
                                                ExactOrderRegionBuilder* builder,
                                                ExactOrderRegionExpr* region);

// (available, leaf terms) of the no-response probability as a product of
// never-finish probabilities.
std::pair<bool, std::vector<std::int32_t>> compile_terminal_no_response_plan(
    const ExactVariantBuildState& state);

void compile_finite_response_distribution_roots(ExactVariantBuildState* state);

// Per lane the first node, or the second where a listed outcome is flagged.
std::int32_t compile_outcome_select_node(ExactVariantBuildState* state,
                                         const std::vector<int>& outcomes, std::int32_t node_in,
                                         std::int32_t node_out);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

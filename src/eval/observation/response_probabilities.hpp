#pragma once

// Predicted probability of each observed label, averaged over the parameter
// blocks of a query matrix.

#include <cstdint>
#include <vector>

#include "eval/exact/exact_build_state.hpp"
#include "eval/observation/observation_plans.hpp"
#include "eval/observation/observation_workspace.hpp"
#include "eval/observation/param_matrix_view.hpp"

namespace tervalen {
namespace eval {
namespace detail {

std::vector<double> evaluate_response_probabilities_cached(
    const ComponentMixturePlan& mixture,
    const std::vector<ComponentObservationPlan>& observation_plans,
    const std::vector<std::int32_t>& variant_by_component,
    const std::vector<ExactVariantPlan>& plans,
    const std::vector<std::vector<std::int32_t>>& leaf_row_offsets, std::uint64_t outcome_count,
    std::uint64_t leaf_count, const TrustedParamMatrix& query,
    ObservationLikelihoodLaneWorkspace& workspace);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

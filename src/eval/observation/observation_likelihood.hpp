#pragma once

// Per-trial log-likelihoods: the trial loop over a schedule in lane chunks
// and the evaluation of one observation plan over a chunk of lanes.

#include <cstdint>
#include <vector>

#include "eval/exact/exact_build_state.hpp"
#include "eval/observation/observation_plans.hpp"
#include "eval/observation/observation_schedule.hpp"
#include "eval/observation/observation_workspace.hpp"
#include "eval/observation/param_matrix_view.hpp"

namespace tervalen {
namespace eval {
namespace detail {

// `ok` holds one R logical per trial (selected when 1), or is null for all;
// `out` receives one value per trial.
void evaluate_observation_likelihood_trial_values_lanes(
    const ComponentMixturePlan& mixture, const std::vector<ExactVariantPlan>& plans,
    const std::vector<std::vector<std::int32_t>>& leaf_row_offsets, std::uint64_t leaf_count,
    const ObservationLikelihoodSchedule& schedule, const ParamMatrixView& param_view,
    const TrustedParamMatrix& trusted_params, double min_ll, const int* ok,
    ObservationLikelihoodLaneWorkspace& workspace, double* out);

struct NativeLikelihoodContext;

// Every trial of `schedule` under the parameter matrix `params` (rows x cols,
// column-major) into `out`; `ok` as above.
void evaluate_schedule(const NativeLikelihoodContext& context,
                       const ObservationLikelihoodSchedule& schedule, const double* params,
                       std::int32_t rows, std::int32_t cols, double min_ll, const int* ok,
                       ObservationLikelihoodLaneWorkspace& workspace, double* out);

// One value per lane of `batch` in `out`.
void evaluate_observation_lanes(const std::vector<ExactVariantPlan>& plans, double min_ll,
                                std::int32_t plan_index,
                                const ObservationProbabilityPlan& observation_plan,
                                const ObservationLaneBatchView& batch,
                                ObservationLaneWorkspace& workspace, std::vector<double>& out);

// Per-trial component weights of the active components (sample mode reads
// weight column c at `row`), in `active` order.
void component_weights(const ComponentMixturePlan& mixture, const TrustedParamMatrix& params,
                       std::int64_t row, double* out);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

#pragma once

// Outcome densities and probabilities of one variant plan over a chunk of
// lanes, summed over the plan's shared-trigger states, and the merging of
// lanes with identical inputs before an expensive evaluation.

#include <cstdint>
#include <memory>
#include <vector>

#include "eval/exact/exact_build_state.hpp"
#include "eval/observation/observation_plans.hpp"
#include "eval/observation/observation_schedule.hpp"

namespace tervalen {
namespace eval {
namespace detail {

struct ExactStepLaneWorkspace;
struct ExactIntervalLaneWorkspace;

struct ExactStepLaneWorkspaceDeleter {
  void operator()(ExactStepLaneWorkspace* step) const;
};
struct ExactIntervalLaneWorkspaceDeleter {
  void operator()(ExactIntervalLaneWorkspace* interval) const;
};

// One step workspace per plan, made on first use.
class ExactStepLaneWorkspacePool {
 public:
  explicit ExactStepLaneWorkspacePool(std::size_t plan_count) : steps_(plan_count) {}
  ExactStepLaneWorkspace& get(const std::vector<ExactVariantPlan>& plans,
                              std::int32_t plan_index);

 private:
  std::vector<std::unique_ptr<ExactStepLaneWorkspace, ExactStepLaneWorkspaceDeleter>> steps_;
};

using ExactIntervalLaneWorkspacePtr =
    std::unique_ptr<ExactIntervalLaneWorkspace, ExactIntervalLaneWorkspaceDeleter>;
ExactIntervalLaneWorkspacePtr make_exact_interval_lane_workspace();

// Lanes of a chunk with identical parameters (and bounds) evaluated once.
struct ProbabilityLaneGroups {
  bool active = false;
  ObservationLaneBatch compact;
  std::vector<std::uint64_t> keys;
  std::size_t key_width = 0;
  std::vector<std::uint64_t> hashes;
  std::vector<std::int32_t> table;
  std::vector<std::int32_t> representatives;
  std::vector<std::int32_t> group_of_lane;
  std::vector<double> lower;
  std::vector<double> upper;
  std::vector<double> scratch;
  ObservationLaneBatchView view;

  // The view to evaluate: the representatives, or `batch` itself when every
  // lane is distinct. `lower` and `upper` may be null.
  static const ObservationLaneBatchView& prepare(ProbabilityLaneGroups& groups,
                                                 const ExactVariantPlan& plan,
                                                 const ObservationLaneBatchView& batch,
                                                 const double* lower, const double* upper);
  // Copies representative values back to every lane (when active).
  void scatter(std::vector<double>& values, std::size_t count);
};

void exact_unranked_target_density_lanes(const ExactVariantPlan& plan,
                                         const ObservationLaneBatchView& view,
                                         std::int32_t outcome_slot, ExactStepLaneWorkspace& step,
                                         std::vector<double>& out);

void exact_finite_outcome_probability_lanes(const ExactVariantPlan& plan,
                                            const ObservationLaneBatchView& view,
                                            std::int32_t outcome_slot,
                                            ExactStepLaneWorkspace& step,
                                            std::vector<double>& out);

void exact_terminal_no_response_probability_lanes(const ExactVariantPlan& plan,
                                                  const ObservationLaneBatchView& view,
                                                  std::vector<double>& out);

void exact_any_response_probability_between_lanes(const ExactVariantPlan& plan,
                                                  const ObservationLaneBatchView& view,
                                                  const double* lower, const double* upper,
                                                  ExactStepLaneWorkspace& step,
                                                  ExactIntervalLaneWorkspace& interval,
                                                  std::vector<double>& out);

void exact_finite_response_probability_between_lanes(const ExactVariantPlan& plan,
                                                     const ObservationLaneBatchView& view,
                                                     const double* lower, const double* upper,
                                                     ExactStepLaneWorkspace& step,
                                                     ExactIntervalLaneWorkspace& interval,
                                                     std::vector<double>& out);

void exact_integrated_outcome_probability_between_lanes(
    const ExactVariantPlan& plan, const ObservationLaneBatchView& view,
    const std::vector<ExactOutcomeTerm>& terms, const double* lower, const double* upper,
    bool any_response, ExactStepLaneWorkspace& step, ExactIntervalLaneWorkspace& interval,
    std::vector<double>& out);

// Survival (no response yet) at each endpoint collected in `interval`.
void exact_response_survival_endpoints(const ExactVariantPlan& plan,
                                       const ObservationLaneBatchView& view,
                                       ExactStepLaneWorkspace& step,
                                       ExactIntervalLaneWorkspace& interval);

// Densities at times[i] of lane lane_map[i] of `view`; the interval
// workspace must hold the view's trigger weights when the plan has states
// with factors.
void exact_finite_response_density_mapped_lanes(const ExactVariantPlan& plan,
                                                const ObservationLaneBatchView& view,
                                                const double* times, const std::int32_t* lane_map,
                                                std::size_t count, ExactStepLaneWorkspace& step,
                                                ExactIntervalLaneWorkspace& interval, double* out);
void exact_weighted_outcome_density_mapped_lanes(const ExactVariantPlan& plan,
                                                 const ObservationLaneBatchView& view,
                                                 const std::vector<ExactOutcomeTerm>& terms,
                                                 const double* times,
                                                 const std::int32_t* lane_map, std::size_t count,
                                                 ExactStepLaneWorkspace& step,
                                                 ExactIntervalLaneWorkspace& interval,
                                                 double* out);

// Weight of each trigger state per lane, state by state (states x lanes).
void exact_interval_trigger_weights(const ExactVariantPlan& plan,
                                    const ObservationLaneBatchView& view,
                                    std::vector<double>& weights);

// The parameter row of leaf `leaf` for lane `lane` of a view.
inline std::int32_t view_leaf_row(const ObservationLaneBatchView& view, std::size_t leaf,
                                  std::size_t lane) {
  if (view.leaf_rows != nullptr) return view.leaf_rows[leaf * view.stride + lane];
  return view.rows[lane] + view.leaf_offsets[lane][leaf];
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

// Placeholder until the lane runtime lands: every root evaluation says that
// the engine is not built yet.

#include <stdexcept>

#include "eval/observation/observation_lanes.hpp"

namespace tervalen {
namespace eval {
namespace detail {

struct ExactStepLaneWorkspace {};
struct ExactIntervalLaneWorkspace {};

namespace {
[[noreturn]] void not_built() {
  throw std::runtime_error("the likelihood engine is not built yet in this version of Tervalen");
}
}  // namespace

void ExactStepLaneWorkspaceDeleter::operator()(ExactStepLaneWorkspace* step) const { delete step; }
void ExactIntervalLaneWorkspaceDeleter::operator()(ExactIntervalLaneWorkspace* w) const { delete w; }
ExactIntervalLaneWorkspacePtr make_exact_interval_lane_workspace() {
  return ExactIntervalLaneWorkspacePtr(new ExactIntervalLaneWorkspace());
}
ExactStepLaneWorkspace& ExactStepLaneWorkspacePool::get(const std::vector<ExactVariantPlan>&,
                                                        std::int32_t) {
  not_built();
}
void exact_unranked_target_density_lanes(const ExactVariantPlan&, const ObservationLaneBatchView&,
                                         std::int32_t, ExactStepLaneWorkspace&,
                                         std::vector<double>&) {
  not_built();
}
void exact_finite_outcome_probability_lanes(const ExactVariantPlan&,
                                            const ObservationLaneBatchView&, std::int32_t,
                                            ExactStepLaneWorkspace&, std::vector<double>&) {
  not_built();
}
void exact_any_response_probability_between_lanes(const ExactVariantPlan&,
                                                  const ObservationLaneBatchView&, const double*,
                                                  const double*, ExactStepLaneWorkspace&,
                                                  ExactIntervalLaneWorkspace&,
                                                  std::vector<double>&) {
  not_built();
}
void exact_finite_response_probability_between_lanes(const ExactVariantPlan&,
                                                     const ObservationLaneBatchView&,
                                                     const double*, const double*,
                                                     ExactStepLaneWorkspace&,
                                                     ExactIntervalLaneWorkspace&,
                                                     std::vector<double>&) {
  not_built();
}
void exact_integrated_outcome_probability_between_lanes(
    const ExactVariantPlan&, const ObservationLaneBatchView&, const std::vector<ExactOutcomeTerm>&,
    const double*, const double*, bool, ExactStepLaneWorkspace&, ExactIntervalLaneWorkspace&,
    std::vector<double>&) {
  not_built();
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

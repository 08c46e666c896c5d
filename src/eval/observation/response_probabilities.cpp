/*
 * Computes the predicted probability of each outcome code by walking every full block of
 * leaf_count query rows and weighting each active mixture component by its component weight. Each
 * outcome becomes one lane, queued into a group keyed by the component's variant plan and the
 * outcome's probability plan. Groups are pooled in the workspace and flushed through
 * evaluate_observation_lanes when they reach kObservationChunkLanes lanes, and once more at the
 * end. Each flush adds weight times probability into the outcome's slot, and the sums are finally
 * divided by the number of blocks.
 */
#include "eval/observation/response_probabilities.hpp"

#include <cmath>
#include <limits>

#include "eval/observation/observation_likelihood.hpp"
#include "interrupt_check.hpp"

namespace tervalen {
namespace eval {
namespace detail {

namespace {

// ln(1e-10): the floor of the log values that these probability plans never use.
constexpr double kProbabilityMinLog = -23.025850929940457;

// Linear search over the groups in use in this call; slots past lane_group_count remain from
// earlier calls and are reused after clearing, so lane_groups only grows.
ObservationLaneGroup& lane_group(ObservationLaneWorkspace& ws, std::int32_t plan,
                                 const ObservationProbabilityPlan* observation) {
  for (std::size_t i = 0; i < ws.lane_group_count; ++i) {
    ObservationLaneGroup& group = ws.lane_groups[i];
    if (group.plan == plan && group.observation == observation) return group;
  }
  if (ws.lane_group_count == ws.lane_groups.size()) ws.lane_groups.emplace_back();
  ObservationLaneGroup& group = ws.lane_groups[ws.lane_group_count++];
  group.plan = plan;
  group.observation = observation;
  group.batch.clear();
  group.positions.clear();
  group.weights.clear();
  group.batch.leaf_offsets.reserve(kObservationChunkLanes);
  group.batch.rows.reserve(kObservationChunkLanes);
  group.batch.times.reserve(kObservationChunkLanes);
  return group;
}

void flush(const std::vector<ExactVariantPlan>& plans, ObservationLaneGroup& group,
           ObservationLikelihoodLaneWorkspace& ws, std::vector<double>& result) {
  const std::size_t n = group.batch.rows.size();
  if (n == 0) return;
  runtime::poll_interrupt();
  // The view is built without a parameter view and then pointed at the whole query matrix, so lane
  // rows are rows of that matrix.
  const ParamMatrixView* no_view = nullptr;
  ObservationLaneBatchView view = observation_batch_view(no_view, group.batch, 0, n);
  view.params = &ws.query_view;
  evaluate_observation_lanes(plans, kProbabilityMinLog, group.plan, *group.observation, view, ws,
                             ws.values);
  for (std::size_t j = 0; j < n; ++j) {
    const double p = ws.values[j];
    if (!(std::isfinite(p) && p > 0.0)) continue;
    const std::int32_t position = group.positions[j];
    // Positions are outcome codes - 1, so always inside the result.
    if (position >= 0 && static_cast<std::size_t>(position) < result.size()) {
      result[static_cast<std::size_t>(position)] += p * group.weights[j];
    }
  }
  group.batch.clear();
  group.positions.clear();
  group.weights.clear();
}

}  // namespace

std::vector<double> evaluate_response_probabilities_cached(
    const ComponentMixturePlan& mixture,
    const std::vector<ComponentObservationPlan>& observation_plans,
    const std::vector<std::int32_t>& variant_by_component,
    const std::vector<ExactVariantPlan>& plans,
    const std::vector<std::vector<std::int32_t>>& leaf_row_offsets, std::uint64_t outcome_count,
    std::uint64_t leaf_count, const TrustedParamMatrix& query,
    ObservationLikelihoodLaneWorkspace& ws) {
  std::vector<double> result(static_cast<std::size_t>(outcome_count), 0.0);
  const std::uint64_t rows = query.rows < 0 ? 0 : static_cast<std::uint64_t>(query.rows);
  if (rows < leaf_count || outcome_count == 0 || leaf_count == 0) return result;
  // Rows past the last full block are ignored: 10 rows with 4 leaves give 2 blocks, and rows 8 and
  // 9 are never read.
  const std::uint64_t blocks = rows / leaf_count;
  // Resetting the count reuses the pooled groups of earlier calls, whose lanes the final flushes
  // cleared.
  ws.lane_group_count = 0;
  ws.query_view = ParamMatrixView{query.values, nullptr, query.rows};
  ws.weight_row.resize(mixture.active.size());
  for (std::uint64_t b = 0; b < blocks; ++b) {
    const std::int64_t first_row = static_cast<std::int64_t>(b * leaf_count);
    component_weights(mixture, query, first_row, ws.weight_row.data());
    for (std::size_t i = 0; i < mixture.active.size(); ++i) {
      const double w = ws.weight_row[i];
      // Written as !(w > 0) so that NaN weights are skipped along with zero and negative ones.
      if (!(w > 0.0)) continue;
      const std::int32_t code = mixture.active[i];
      const std::int32_t p = variant_by_component[static_cast<std::size_t>(code)];
      const ComponentObservationPlan& o = observation_plans[static_cast<std::size_t>(code)];
      for (std::uint64_t c = 1; c <= outcome_count; ++c) {
        // Looked up afresh for every lane because creating a new group may move the existing ones.
        ObservationLaneGroup& group = lane_group(
            ws, p, &o.probability_plans[static_cast<std::size_t>(o.code_count) + c]);
        group.batch.leaf_offsets.push_back(leaf_row_offsets[static_cast<std::size_t>(p)].data());
        group.batch.rows.push_back(static_cast<std::int32_t>(first_row));
        group.batch.times.push_back(std::numeric_limits<double>::quiet_NaN());
        group.positions.push_back(static_cast<std::int32_t>(c - 1));
        group.weights.push_back(w);
        // Flushing at kObservationChunkLanes keeps each group's batch within the capacity reserved
        // for it.
        if (group.batch.rows.size() == kObservationChunkLanes) flush(plans, group, ws, result);
      }
    }
  }
  for (std::size_t i = 0; i < ws.lane_group_count; ++i) {
    flush(plans, ws.lane_groups[i], ws, result);
  }
  // Example: two blocks adding 0.3 and 0.5 to an outcome leave 0.4.
  for (double& value : result) value /= static_cast<double>(blocks);
  return result;
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

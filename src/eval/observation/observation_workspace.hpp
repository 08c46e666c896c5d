#pragma once

// Scratch space of one likelihood evaluation. Buffers grow and are reused
// across chunks and calls, never shrunk.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "eval/observation/observation_lanes.hpp"
#include "eval/observation/observation_ranked.hpp"
#include "eval/observation/observation_schedule.hpp"

namespace tervalen {
namespace eval {
namespace detail {

constexpr std::size_t kObservationChunkLanes = 512;
constexpr std::size_t kRankedChunkLanes = 256;

// The lanes of one (plan, observation plan) pair of a response-probability
// call.
struct ObservationLaneGroup {
  std::int32_t plan = -1;
  const ObservationProbabilityPlan* observation = nullptr;
  ObservationLaneBatch batch;
  std::vector<std::int32_t> positions;
  std::vector<double> weights;
};

// What evaluate_observation_lanes and the response probabilities use.
struct ObservationLaneWorkspace {
  explicit ObservationLaneWorkspace(std::size_t plan_count)
      : plan_count(plan_count), steps(plan_count), interval(make_exact_interval_lane_workspace()) {}

  std::size_t plan_count = 0;
  ExactStepLaneWorkspacePool steps;
  std::vector<double> node_scratch;
  std::vector<double> node_values;
  ProbabilityLaneGroups probability_groups;
  ExactIntervalLaneWorkspacePtr interval;
  std::vector<ObservationLaneGroup> lane_groups;
  std::size_t lane_group_count = 0;
  ParamMatrixView query_view;
};

struct ObservationLikelihoodLaneWorkspace : ObservationLaneWorkspace {
  explicit ObservationLikelihoodLaneWorkspace(std::size_t plan_count)
      : ObservationLaneWorkspace(plan_count), ranked(plan_count) {
    batch.leaf_offsets.reserve(kObservationChunkLanes);
    batch.rows.reserve(kObservationChunkLanes);
    batch.times.reserve(kObservationChunkLanes);
    lane_entries.reserve(kObservationChunkLanes);
    lane_trials.reserve(kObservationChunkLanes);
    lower.reserve(kObservationChunkLanes);
    upper.reserve(kObservationChunkLanes);
    ranked_lanes.reserve(kRankedChunkLanes);
    ranked_batch.reserve(kRankedChunkLanes);
    ranked_entries.reserve(kRankedChunkLanes);
  }

  ExactRankedLaneWorkspacePool ranked;
  std::vector<ExactRankedLane> ranked_batch;
  std::vector<const ObservationScheduleEntry*> ranked_entries;
  // The on-the-fly batch and the entries behind its lanes.
  ObservationLaneBatch batch;
  std::vector<const void*> lane_entries;
  std::vector<std::int32_t> lane_slots;
  std::vector<std::uint64_t> lane_trials;
  // Rows of each leaf for the lanes of one chunk of a plain group.
  std::vector<std::int32_t> chunk_leaf_rows;
  std::vector<std::uint8_t> lane_normalizers;
  std::vector<double> lower;
  std::vector<double> upper;
  std::vector<std::uint64_t> ranked_lanes;
  std::vector<double> values;
  std::vector<std::size_t> group_next;
  // Per trial: the running maximum lives in the result vector.
  std::vector<double> scale;
  std::vector<double> norm_max;
  std::vector<double> norm_scale;
  std::vector<double> slot_weights;
  std::vector<double> weight_row;
};

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

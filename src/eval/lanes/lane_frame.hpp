#pragma once

// Lane frames (times, trial map and one value row per node for up to
// `capacity` lanes), the scratch objects of nested evaluations and the
// workspaces that own them. Buffers only grow; generations invalidate the
// frame caches in constant time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "eval/lanes/exact_sequence_state.hpp"
#include "eval/lanes/lane_source_state.hpp"
#include "leaf/leaf_batch.hpp"

namespace tervalen {
namespace eval {
namespace detail {

struct CompiledMathProgram;
struct ExactVariantPlan;

// Time slots with a fixed meaning.
constexpr std::int32_t kCompiledLaneObservedSlot = 0;
constexpr std::int32_t kCompiledLaneOriginSlot = 2;

struct CompiledIntegralEstimate {
  double value = 0.0;
  double error = 0.0;
};

struct CompiledLaneFrame {
  std::size_t capacity = 0;
  std::size_t node_count = 0;
  std::size_t kernel_count = 0;
  std::size_t time_slot_count = 0;
  std::size_t cache_slot_count = 0;

  bool has_lane_codes = false;
  bool lanes_are_trials = true;

  std::vector<double> values;  // row-major by node

  std::vector<std::uint32_t> kernel_stamps;
  std::vector<CompiledIntegralEstimate> kernel_entries;
  std::int32_t kernel_generation = 1;

  std::vector<std::int32_t> cache_stamps;
  std::vector<std::uint8_t> cache_channels;
  std::vector<double> cache_density;
  std::vector<double> cache_cdf;
  std::vector<double> cache_survival;
  std::int32_t cache_generation = 1;
  // Per cache slot: the generation of its latest store, so that a slot with
  // nothing stored yet skips the per-lane lookup.
  std::vector<std::int32_t> cache_slot_stamps;

  std::vector<double> times;  // row-major by slot; slot 2 is always 0
  std::vector<std::uint8_t> slot_valid;
  std::vector<std::int32_t> trial_of_lane;
  std::vector<const std::uint8_t*> lane_codes;

  CompiledLaneFrame() = default;
  explicit CompiledLaneFrame(const CompiledMathProgram& program);

  void ensure(std::size_t n);
  // Both caches forget everything; called whenever the frame gets new lanes.
  void advance_generations();
  // slot_valid cleared except slot 2.
  void reset_slots();

  double* row(std::int32_t node) {
    return values.data() + static_cast<std::size_t>(node) * capacity;
  }
  const double* row(std::int32_t node) const {
    return values.data() + static_cast<std::size_t>(node) * capacity;
  }
  double* slot(std::int32_t s) { return times.data() + static_cast<std::size_t>(s) * capacity; }
  const double* slot(std::int32_t s) const {
    return times.data() + static_cast<std::size_t>(s) * capacity;
  }
  std::size_t trial(std::size_t lane) const {
    return lanes_are_trials ? lane : static_cast<std::size_t>(trial_of_lane[lane]);
  }
};

// Scratch of one source-evaluation nesting layer.
struct SourceLaneScratch {
  std::vector<std::int32_t> lanes;  // frame lanes
  std::vector<std::int32_t> positions;
  std::vector<std::int32_t> other_lanes;
  std::vector<double> times;
  std::vector<double> lower;
  std::vector<double> upper;
  std::vector<double> a;
  std::vector<double> b;
  std::vector<double> c;
  std::vector<double> d;
  std::vector<double> e;
  std::vector<double> f;
  std::vector<std::int32_t> sub;
  std::vector<double> sub_times;
  std::vector<std::uint8_t> flags;
  leaf::SourceLaneFill fill;
  leaf::SourceLaneFill aux_fill;  // a chained leaf's own values
  leaf::PreparedSourceLeafBatch batch;
  // Pool rows, onset abscissae and weights.
  std::vector<double> pool_p;
  std::vector<double> pool_d;
  std::vector<double> onset_x;
  std::vector<double> onset_w;
  std::vector<double> onset_t;
  std::vector<double> onset_d;
  std::vector<std::int32_t> onset_lanes;
  std::vector<std::int32_t> onset_owner;

  void ensure_items(std::size_t n);
};

struct SourceLaneWorkspace {
  std::vector<std::unique_ptr<SourceLaneScratch>> layers;
  SourceLaneScratch& layer(std::size_t index);
};

// Scratch of one nesting depth and role (index 4 * depth + role).
struct CompiledLaneScratch {
  std::vector<std::int32_t> lanes;
  std::vector<std::int32_t> lanes_a;
  std::vector<std::int32_t> lanes_b;
  std::vector<double> times;
  leaf::SourceLaneFill fill;
  std::vector<double> result_a;
  std::vector<double> result_b;
  std::vector<double> integral;  // integral results

  void ensure(std::size_t n);
};

constexpr std::size_t kCompiledLaneRoleSchedule = 0;
constexpr std::size_t kCompiledLaneRoleTerms = 1;
constexpr std::size_t kCompiledLaneRoleProduct = 2;
constexpr std::size_t compiled_lane_scratch_index(int depth, std::size_t role) {
  return 4 * static_cast<std::size_t>(depth) + role;
}

struct CumulativeLaneWorkspace;
struct IntegralLaneWorkspace;

struct CompiledLaneWorkspace {
  const CompiledMathProgram* program = nullptr;
  CompiledLaneFrame main_frame;
  std::vector<std::unique_ptr<CompiledLaneFrame>> integral_frames;
  ExactLaneSourceState* source_state = nullptr;
  SourceLaneWorkspace source_layers;

  CompiledLaneWorkspace() = default;
  explicit CompiledLaneWorkspace(const CompiledMathProgram& math);
  CompiledLaneWorkspace(const CompiledLaneWorkspace&) = delete;
  CompiledLaneWorkspace& operator=(const CompiledLaneWorkspace&) = delete;
  ~CompiledLaneWorkspace();

  // The frame for evaluations nested below depth `depth`, prepared for n
  // lanes: no lane codes, lanes are trials, fresh generations, slot 2 only.
  CompiledLaneFrame& integral_frame(int depth, std::size_t n);
};

// Tolerances of integral nodes: relative, so that a density of 1e-19 is as
// exact as one of 1; the absolute floor only ends integrals that are zero
// to working precision.
constexpr double kCompiledIntegralAbsTol = 1e-290;
constexpr double kCompiledIntegralRelTol = 1e-10;

struct CompiledLaneExecutor : CompiledLaneWorkspace {
  std::vector<std::unique_ptr<CompiledLaneScratch>> scratches;
  double integral_abs_tol = kCompiledIntegralAbsTol;
  double integral_rel_tol = kCompiledIntegralRelTol;
  // Per depth: integral-node buffers (cumulative chains, adaptive workspace).
  std::vector<std::unique_ptr<IntegralLaneWorkspace>> integral_workspaces;

  CompiledLaneExecutor();
  explicit CompiledLaneExecutor(const CompiledMathProgram& math);
  ~CompiledLaneExecutor();

  CompiledLaneScratch& scratch(std::size_t index);
  IntegralLaneWorkspace& integral_workspace(int depth);
};

// The observation step workspace of one variant plan: its executor, the
// empty sequence state every ranked lane starts from and the source state.
struct ExactStepLaneWorkspace {
  CompiledLaneExecutor executor;
  ExactSequenceState empty_state;
  ExactLaneSourceState source_state;

  explicit ExactStepLaneWorkspace(const ExactVariantPlan& plan);
  ExactStepLaneWorkspace(const ExactStepLaneWorkspace&) = delete;
  ExactStepLaneWorkspace& operator=(const ExactStepLaneWorkspace&) = delete;

  // The main frame for n lanes at times[i] of trials[i] (trials may be null:
  // lane i is trial i).
  CompiledLaneFrame& prepare_mapped_times(const double* times, const std::int32_t* trials,
                                          std::size_t n);
  // The same for callers that write the n times into slot 0 and the trials
  // into trial_of_lane themselves.
  CompiledLaneFrame& prepare_mapped_lanes(std::size_t n);
};

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

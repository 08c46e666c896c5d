/*
 * Sizes and resets the lane frames, scratch buffers and workspaces used to evaluate compiled math
 * over lanes. A frame takes its node, kernel, time-slot and cache-slot counts from a program, and
 * ensure lays out its row-major buffers for a lane capacity. Each preparation (integral_frame,
 * prepare_mapped_times, prepare_mapped_lanes) runs the same order: ensure, set lane flags, advance
 * generations, reset slots. Holders grow lazily by index and keep heap-allocated entries, so
 * references they returned stay valid when more entries are added.
 */
#include "eval/lanes/lane_frame.hpp"

#include <algorithm>
#include <limits>

#include "eval/exact/exact_build_state.hpp"
#include "eval/lanes/integral_lanes.hpp"
#include "eval/math/compiled_math_program.hpp"

namespace tervalen {
namespace eval {
namespace detail {

namespace {

// Only enlarges: existing elements keep their values and a larger vector is never shrunk.
template <typename T>
void grow(std::vector<T>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
}

template <typename T>
void grow(std::vector<T>& v, std::size_t n, const T& value) {
  if (v.size() < n) v.resize(n, value);
}

// -1 restarts at 1 with every stamp cleared, so a stale stamp never matches.
template <typename Stamp>
void advance(std::int32_t& generation, std::vector<Stamp>& stamps) {
  if (generation == -1) {
    generation = 1;
    std::fill(stamps.begin(), stamps.end(), Stamp{0});
    return;
  }
  // Incrementing as unsigned avoids signed overflow: 2147483647 wraps to INT32_MIN, then counts up
  // through the negatives to -1, which the branch above turns into 1, so the cleared stamp 0 is
  // never a live generation.
  generation = static_cast<std::int32_t>(static_cast<std::uint32_t>(generation) + 1U);
}

}  // namespace

// At least 3 time slots so the observed slot 0 and origin slot 2 exist even for a program
// declaring fewer; a negative cache slot count becomes 0.
CompiledLaneFrame::CompiledLaneFrame(const CompiledMathProgram& program)
    : node_count(program.nodes.size()),
      kernel_count(program.integral_kernels.size()),
      time_slot_count(static_cast<std::size_t>(std::max(program.time_slot_count, 3))),
      cache_slot_count(
          static_cast<std::size_t>(std::max(program.source_program_cache_slot_count, 0))) {
  slot_valid.assign(time_slot_count, 0);
  // The origin row is all zeros from ensure, so it is valid without being written.
  slot_valid[kCompiledLaneOriginSlot] = 1;
  cache_slot_stamps.assign(cache_slot_count, 0);
}

void CompiledLaneFrame::ensure(std::size_t n) {
  // Capacity never shrinks, and a smaller or equal n keeps every buffer and its contents. Growing
  // rebuilds all per-lane buffers with defaults (survival 1.0), dropping cached values and stamps;
  // e.g. 5 nodes at n = 8 gives 40 values, row(3) starting at offset 24.
  if (capacity >= n) return;
  const std::size_t old = capacity;
  capacity = n;
  values.assign(node_count * n, 0.0);
  kernel_stamps.assign(kernel_count * n, 0U);
  kernel_entries.assign(kernel_count * n, CompiledIntegralEstimate{});
  cache_stamps.assign(cache_slot_count * n, 0);
  cache_channels.assign(cache_slot_count * n, 0);
  cache_density.assign(cache_slot_count * n, 0.0);
  cache_cdf.assign(cache_slot_count * n, 0.0);
  cache_survival.assign(cache_slot_count * n, 1.0);
  cache_slot_stamps.assign(cache_slot_count, 0);
  // Rows are re-laid for the new capacity; their old contents are dead.
  times.assign(time_slot_count * n, 0.0);
  std::fill(slot(kCompiledLaneOriginSlot), slot(kCompiledLaneOriginSlot) + n, 0.0);
  trial_of_lane.assign(n, 0);
  lane_codes.assign(n, nullptr);
  (void)old;
}

void CompiledLaneFrame::advance_generations() {
  // Same wrap scheme as advance, but the kernel stamps are unsigned.
  std::int32_t kernel = kernel_generation;
  if (kernel == -1) {
    kernel_generation = 1;
    std::fill(kernel_stamps.begin(), kernel_stamps.end(), 0U);
  } else {
    kernel_generation = static_cast<std::int32_t>(static_cast<std::uint32_t>(kernel) + 1U);
  }
  // Tested before advance turns -1 into 1, because advance clears only the per-lane cache stamps,
  // not the per-slot ones.
  if (cache_generation == -1) std::fill(cache_slot_stamps.begin(), cache_slot_stamps.end(), 0);
  advance(cache_generation, cache_stamps);
}

void CompiledLaneFrame::reset_slots() {
  std::fill(slot_valid.begin(), slot_valid.end(), 0);
  slot_valid[kCompiledLaneOriginSlot] = 1;
}

void SourceLaneScratch::ensure_items(std::size_t n) {
  grow(lanes, n);
  grow(positions, n);
  grow(other_lanes, n);
  grow(times, n);
  grow(lower, n);
  grow(upper, n);
  grow(a, n);
  grow(b, n);
  grow(c, n);
  grow(d, n);
  grow(e, n);
  grow(f, n);
  grow(sub, n);
  grow(sub_times, n);
  grow(flags, n);
}

SourceLaneScratch& SourceLaneWorkspace::layer(std::size_t index) {
  while (layers.size() <= index) layers.push_back(std::make_unique<SourceLaneScratch>());
  return *layers[index];
}

void CompiledLaneScratch::ensure(std::size_t n) {
  grow(lanes, n);
  grow(lanes_a, n);
  grow(lanes_b, n);
  grow(times, n);
  grow(result_a, n);
  grow(result_b, n);
  grow(integral, n);
}

CompiledLaneWorkspace::CompiledLaneWorkspace(const CompiledMathProgram& math)
    : program(&math), main_frame(math) {}

CompiledLaneWorkspace::~CompiledLaneWorkspace() = default;

// Each depth has its own frame, created from the program on first use and reprepared on every
// call.
CompiledLaneFrame& CompiledLaneWorkspace::integral_frame(int depth, std::size_t n) {
  const std::size_t d = static_cast<std::size_t>(depth);
  while (integral_frames.size() <= d) {
    integral_frames.push_back(std::make_unique<CompiledLaneFrame>(*program));
  }
  CompiledLaneFrame& frame = *integral_frames[d];
  frame.ensure(n);
  frame.has_lane_codes = false;
  frame.lanes_are_trials = true;
  frame.advance_generations();
  frame.reset_slots();
  return frame;
}

CompiledLaneExecutor::CompiledLaneExecutor() = default;
CompiledLaneExecutor::CompiledLaneExecutor(const CompiledMathProgram& math)
    : CompiledLaneWorkspace(math) {}
CompiledLaneExecutor::~CompiledLaneExecutor() = default;

CompiledLaneScratch& CompiledLaneExecutor::scratch(std::size_t index) {
  while (scratches.size() <= index) scratches.push_back(std::make_unique<CompiledLaneScratch>());
  return *scratches[index];
}

IntegralLaneWorkspace& CompiledLaneExecutor::integral_workspace(int depth) {
  const std::size_t d = static_cast<std::size_t>(depth);
  while (integral_workspaces.size() <= d) {
    integral_workspaces.push_back(std::make_unique<IntegralLaneWorkspace>());
  }
  return *integral_workspaces[d];
}

// The executor's source_state points at this object's own member, set once both are built; copying
// is deleted, so no copy can carry a pointer into another workspace.
ExactStepLaneWorkspace::ExactStepLaneWorkspace(const ExactVariantPlan& plan)
    : executor(plan.math), source_state(plan) {
  executor.source_state = &source_state;
  // Negative plan counts give empty vectors.
  const std::size_t sources = static_cast<std::size_t>(std::max(plan.source_count, 0));
  empty_state.source_times.assign(sources, std::numeric_limits<double>::quiet_NaN());
  empty_state.source_bounds.assign(sources, std::numeric_limits<double>::infinity());
  empty_state.free_sources.assign(sources, 0);
  const std::size_t exprs = static_cast<std::size_t>(std::max(plan.expr_count, 0));
  empty_state.expr_times.assign(exprs, std::numeric_limits<double>::infinity());
  empty_state.expr_values.assign(exprs, 0.0);
}

CompiledLaneFrame& ExactStepLaneWorkspace::prepare_mapped_times(const double* times,
                                                                const std::int32_t* trials,
                                                                std::size_t n) {
  CompiledLaneFrame& frame = executor.main_frame;
  frame.ensure(n);
  frame.has_lane_codes = false;
  frame.lanes_are_trials = true;
  frame.advance_generations();
  frame.reset_slots();
  std::copy(times, times + n, frame.slot(kCompiledLaneObservedSlot));
  // Without trials lanes_are_trials stays true. With them, trials {0,1,2} keep the identity
  // shortcut, while {0,0,1} clear it so trial(lane) reads trial_of_lane.
  if (trials != nullptr) {
    bool identity = true;
    for (std::size_t i = 0; i < n; ++i) {
      frame.trial_of_lane[i] = trials[i];
      identity = identity && trials[i] == static_cast<std::int32_t>(i);
    }
    frame.lanes_are_trials = identity;
  }
  frame.slot_valid[kCompiledLaneObservedSlot] = 1;
  return frame;
}

CompiledLaneFrame& ExactStepLaneWorkspace::prepare_mapped_lanes(std::size_t n) {
  CompiledLaneFrame& frame = executor.main_frame;
  frame.ensure(n);
  frame.has_lane_codes = false;
  frame.lanes_are_trials = false;
  frame.advance_generations();
  frame.reset_slots();
  // Slot 0 is marked valid though unwritten; the caller must fill it and trial_of_lane before
  // evaluating.
  frame.slot_valid[kCompiledLaneObservedSlot] = 1;
  return frame;
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

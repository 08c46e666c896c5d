#pragma once

// Per-batch parameter context of every leaf, and the gathering of a leaf's
// lanes into a prepared batch for the family evaluators.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "eval/exact/exact_trigger_states.hpp"
#include "eval/lanes/exact_sequence_state.hpp"
#include "leaf/leaf_batch.hpp"

namespace tervalen {
namespace eval {
namespace detail {

struct ExactVariantPlan;
struct CompiledLaneFrame;

// Observation code hands at most this many trials at a time.
constexpr std::size_t kExactLaneRowCacheStride = 512;

struct ExactLaneLeafModel {
  std::int32_t code_position = -1;  // the leaf's shared trigger; -1 none
  double fixed_shift = 0.0;         // the leaf's fixed onset
};

struct ExactLaneLeafBatchView {
  const double* params = nullptr;
  const double* row_shift = nullptr;
  const std::int32_t* rows = nullptr;  // the leaf's row of each trial
  const std::uint8_t* const* trial_codes = nullptr;
  const std::uint8_t* shared_codes = nullptr;
  std::int32_t code_position = -1;
  std::int32_t param_stride = 0;
  double fixed_shift = 0.0;

  double param(std::int32_t row, std::size_t column) const {
    return params[static_cast<std::size_t>(row) + static_cast<std::size_t>(param_stride) * column];
  }
  double shift(std::int32_t row) const {
    return row_shift != nullptr ? row_shift[row] : fixed_shift;
  }
  double q(std::size_t trial, std::int32_t row) const;
};

struct ExactLaneSourceState {
  std::vector<ExactLaneLeafModel> model;

  // Column-major parameter matrix with param_stride rows: column 0 q,
  // column 1 t0, then the family parameters.
  const double* params = nullptr;
  const double* row_shift = nullptr;  // optional per-row onset
  std::int32_t param_stride = 0;

  const std::uint8_t* shared_codes = nullptr;
  const std::uint8_t* const* trial_codes = nullptr;  // per trial, or null

  // Row addressing: a precomputed table (leaf by leaf, lanes contiguous) ...
  const std::int32_t* row_table = nullptr;
  std::size_t row_table_stride = 0;
  // ... or each trial's first row plus the leaf's offset, cached per batch.
  const std::int32_t* base_rows = nullptr;
  const std::int32_t* const* leaf_offsets = nullptr;
  std::size_t trial_count = 0;
  std::size_t row_cache_stride = kExactLaneRowCacheStride;
  std::vector<std::int32_t> row_cache;
  std::vector<std::int32_t> generation_mark;
  std::int32_t generation = 1;

  const ExactSequenceState* const* sequence_states = nullptr;  // per trial, or null

  ExactLaneSourceState() = default;
  explicit ExactLaneSourceState(const ExactVariantPlan& plan);

  // Called whenever the state is pointed at a new batch of trials.
  void advance_generation();
  ExactLaneLeafBatchView leaf_batch(std::int32_t leaf);
  const ExactSequenceState* sequence_state(std::size_t trial) const {
    return sequence_states != nullptr ? sequence_states[trial] : nullptr;
  }
};

// Lane i's trial: the frame's trial of frame lane (lane_list[i] or i).
std::size_t compiled_lane_trial(const CompiledLaneFrame& frame, std::size_t lane);

// Fills the batch for n lanes of the leaf at times[i]; lane_list (frame
// lanes) may be null.
void prepare_source_leaf_batch(leaf::DistKind kind, std::int32_t leaf_index,
                               ExactLaneSourceState& state, const CompiledLaneFrame& frame,
                               const std::int32_t* lane_list, std::size_t n, const double* times,
                               leaf::PreparedSourceLeafBatch& batch);

template <leaf::DistKind kind>
void prepare_source_leaf_batch(std::int32_t leaf_index, ExactLaneSourceState& state,
                               const CompiledLaneFrame& frame, const std::int32_t* lane_list,
                               std::size_t n, const double* times,
                               leaf::PreparedSourceLeafBatch& batch) {
  prepare_source_leaf_batch(kind, leaf_index, state, frame, lane_list, n, times, batch);
}

// The same for a leaf that starts lag after its onset source finished at
// onset_times[i]; no onset shift applies.
void prepare_onset_source_leaf_batch(leaf::DistKind kind, std::int32_t leaf_index, double lag,
                                     ExactLaneSourceState& state, const CompiledLaneFrame& frame,
                                     const std::int32_t* lane_list, std::size_t n,
                                     const double* times, const double* onset_times,
                                     leaf::PreparedSourceLeafBatch& batch);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

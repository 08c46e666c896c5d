#include "eval/lanes/lane_source_state.hpp"

#include <algorithm>

#include "eval/exact/exact_build_state.hpp"
#include "eval/lanes/lane_frame.hpp"

namespace tervalen {
namespace eval {
namespace detail {

double ExactLaneLeafBatchView::q(std::size_t trial, std::int32_t row) const {
  // Without a shared trigger the leaf's own q applies: the no-response
  // probability and the simulation both use it.
  if (code_position < 0) return param(row, 0);
  const std::uint8_t* codes = trial_codes != nullptr ? trial_codes[trial] : shared_codes;
  if (codes == nullptr) return param(row, 0);
  const std::uint8_t code = codes[code_position];
  if (code == kExactTriggerNotFired) return 1.0;
  // A fired trigger's failure probability is carried by the state's weight.
  if (code == kExactTriggerFired) return 0.0;
  return param(row, 0);
}

ExactLaneSourceState::ExactLaneSourceState(const ExactVariantPlan& plan) {
  model.resize(plan.leaves.size());
  for (std::size_t i = 0; i < plan.leaves.size(); ++i) {
    const runtime::ExactLeafRecord& leaf = plan.leaves[i];
    model[i].code_position = i < plan.leaf_triggers.size() ? plan.leaf_triggers[i] : -1;
    // A chained leaf's start comes from its onset source, not a fixed time.
    model[i].fixed_shift = leaf.onset_kind == 0 ? leaf.onset_value : 0.0;
  }
  row_cache.assign(model.size() * row_cache_stride, 0);
  generation_mark.assign(model.size(), 0);
  generation = 1;
}

void ExactLaneSourceState::advance_generation() {
  if (generation == -1) {
    generation = 1;
    std::fill(generation_mark.begin(), generation_mark.end(), 0);
    return;
  }
  // Wraps through the negatives; -1 restarts at 1, so 0 is never live.
  generation = static_cast<std::int32_t>(static_cast<std::uint32_t>(generation) + 1U);
}

ExactLaneLeafBatchView ExactLaneSourceState::leaf_batch(std::int32_t leaf) {
  const std::size_t l = static_cast<std::size_t>(leaf);
  ExactLaneLeafBatchView view;
  view.params = params;
  view.row_shift = row_shift;
  view.trial_codes = trial_codes;
  view.shared_codes = shared_codes;
  view.param_stride = param_stride;
  view.code_position = model[l].code_position;
  view.fixed_shift = model[l].fixed_shift;
  if (row_table != nullptr) {
    view.rows = row_table + l * row_table_stride;
    return view;
  }
  std::int32_t* rows = row_cache.data() + l * row_cache_stride;
  if (generation_mark[l] != generation) {
    const std::size_t count = std::min(trial_count, row_cache_stride);
    for (std::size_t i = 0; i < count; ++i) rows[i] = base_rows[i] + leaf_offsets[i][leaf];
    generation_mark[l] = generation;
  }
  view.rows = rows;
  return view;
}

std::size_t compiled_lane_trial(const CompiledLaneFrame& frame, std::size_t lane) {
  return frame.trial(lane);
}

namespace {

void gather_leaf_parameters(leaf::DistKind kind, const ExactLaneLeafBatchView& view, std::size_t i,
                            std::size_t trial, std::int32_t row,
                            leaf::PreparedSourceLeafBatch& batch) {
  batch.column(1)[i] = view.q(trial, row);
  const int k = leaf::dist_param_count(kind);
  for (int j = 0; j < k; ++j) {
    batch.column(2 + static_cast<std::size_t>(j))[i] =
        view.param(row, 2 + static_cast<std::size_t>(j));
  }
}

}  // namespace

namespace {

// Column by column: the parameter row of every lane first, then one tight
// loop per column. q needs the lane's trial only when codes vary by trial.
void gather_leaf_columns(leaf::DistKind kind, const ExactLaneLeafBatchView& view,
                         const CompiledLaneFrame& frame, const std::int32_t* lane_list,
                         std::size_t n, const std::uint64_t* rows,
                         leaf::PreparedSourceLeafBatch& batch) {
  const double* params = view.params;
  const std::size_t stride = static_cast<std::size_t>(view.param_stride);
  double* q = batch.column(1);
  const std::uint8_t* codes = view.trial_codes == nullptr ? view.shared_codes : nullptr;
  if (view.code_position < 0 || (view.trial_codes == nullptr && codes == nullptr)) {
    for (std::size_t i = 0; i < n; ++i) q[i] = params[rows[i]];
  } else if (view.trial_codes == nullptr) {
    const std::uint8_t code = codes[view.code_position];
    if (code == kExactTriggerNotFired || code == kExactTriggerFired) {
      std::fill(q, q + n, code == kExactTriggerNotFired ? 1.0 : 0.0);
    } else {
      for (std::size_t i = 0; i < n; ++i) q[i] = params[rows[i]];
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t lane = lane_list != nullptr ? static_cast<std::size_t>(lane_list[i]) : i;
      q[i] = view.q(frame.trial(lane), static_cast<std::int32_t>(rows[i]));
    }
  }
  const int k = leaf::dist_param_count(kind);
  for (int j = 0; j < k; ++j) {
    const double* column = params + stride * (2 + static_cast<std::size_t>(j));
    double* to = batch.column(2 + static_cast<std::size_t>(j));
    for (std::size_t i = 0; i < n; ++i) to[i] = column[rows[i]];
  }
}

}  // namespace

void prepare_source_leaf_batch(leaf::DistKind kind, std::int32_t leaf_index,
                               ExactLaneSourceState& state, const CompiledLaneFrame& frame,
                               const std::int32_t* lane_list, std::size_t n, const double* times,
                               leaf::PreparedSourceLeafBatch& batch) {
  batch.ensure_lanes(n);
  if (n == 0) return;
  const ExactLaneLeafBatchView view = state.leaf_batch(leaf_index);
  // The lane list is free until the family evaluator splits its groups.
  std::uint64_t* rows = batch.lane_list.data();
  if (lane_list == nullptr && frame.lanes_are_trials) {
    for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<std::uint64_t>(view.rows[i]);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t lane = lane_list != nullptr ? static_cast<std::size_t>(lane_list[i]) : i;
      rows[i] = static_cast<std::uint64_t>(view.rows[frame.trial(lane)]);
    }
  }
  double* time = batch.column(0);
  const double* t0 = view.params + static_cast<std::size_t>(view.param_stride);
  if (view.row_shift != nullptr) {
    for (std::size_t i = 0; i < n; ++i) time[i] = times[i] - view.row_shift[rows[i]] - t0[rows[i]];
  } else {
    const double shift = view.fixed_shift;
    for (std::size_t i = 0; i < n; ++i) time[i] = times[i] - shift - t0[rows[i]];
  }
  gather_leaf_columns(kind, view, frame, lane_list, n, rows, batch);
}

void prepare_onset_source_leaf_batch(leaf::DistKind kind, std::int32_t leaf_index, double lag,
                                     ExactLaneSourceState& state, const CompiledLaneFrame& frame,
                                     const std::int32_t* lane_list, std::size_t n,
                                     const double* times, const double* onset_times,
                                     leaf::PreparedSourceLeafBatch& batch) {
  batch.ensure_lanes(n);
  if (n == 0) return;
  const ExactLaneLeafBatchView view = state.leaf_batch(leaf_index);
  double* time = batch.column(0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t lane = lane_list != nullptr ? static_cast<std::size_t>(lane_list[i]) : i;
    const std::size_t trial = frame.trial(lane);
    const std::int32_t row = view.rows[trial];
    time[i] = times[i] - onset_times[i] - lag - view.param(row, 1);
    gather_leaf_parameters(kind, view, i, trial, row, batch);
  }
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

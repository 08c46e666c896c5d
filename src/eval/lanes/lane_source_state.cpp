#include "eval/lanes/lane_source_state.hpp"

#include <algorithm>

#include "eval/exact/exact_build_state.hpp"
#include "eval/lanes/lane_frame.hpp"

namespace tervalen {
namespace eval {
namespace detail {

namespace {

// The q a trigger code fixes: 1 when the leaf's trigger did not fire, 0 when
// it fired (the state's weight carries the failure probability). False when
// the leaf's own q applies: no shared trigger, or no decided code.
bool q_of_code(const std::uint8_t* codes, std::int32_t position, double* q) {
  if (position < 0 || codes == nullptr) return false;
  const std::uint8_t code = codes[position];
  if (code != kExactTriggerNotFired && code != kExactTriggerFired) return false;
  *q = code == kExactTriggerNotFired ? 1.0 : 0.0;
  return true;
}

}  // namespace

double ExactLaneLeafBatchView::q(std::size_t trial, std::int32_t row) const {
  const std::uint8_t* codes =
      code_position < 0 ? nullptr : trial_codes != nullptr ? trial_codes[trial] : shared_codes;
  double fixed = 0.0;
  return q_of_code(codes, code_position, &fixed) ? fixed : param(row, 0);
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

// The parameter row of every lane, into the batch's lane list (free until
// the family evaluator splits its groups).
std::uint64_t* gather_leaf_rows(const ExactLaneLeafBatchView& view, const CompiledLaneFrame& frame,
                                const std::int32_t* lane_list, std::size_t n,
                                leaf::PreparedSourceLeafBatch& batch) {
  std::uint64_t* rows = batch.lane_list.data();
  if (lane_list == nullptr && frame.lanes_are_trials) {
    for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<std::uint64_t>(view.rows[i]);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t lane = lane_list != nullptr ? static_cast<std::size_t>(lane_list[i]) : i;
      rows[i] = static_cast<std::uint64_t>(view.rows[frame.trial(lane)]);
    }
  }
  return rows;
}

// to[i] = from[rows[i]], rows of either width: one tight loop per column.
template <class Row>
void gather_column(const double* from, const Row* rows, std::size_t n, double* to) {
  for (std::size_t i = 0; i < n; ++i) to[i] = from[static_cast<std::size_t>(rows[i])];
}

// The leaf's own time of each lane: times[i] less the onset shift and t0 of
// its row; with `q` given, the row's q too (each row read once for both).
template <class Row>
void gather_leaf_times(const ExactLaneLeafBatchView& view, const Row* rows, std::size_t n,
                       const double* times, double* time, double* q = nullptr) {
  const double* t0 = view.params + static_cast<std::size_t>(view.param_stride);
  const auto shifted = [&](auto shift_of) {
    if (q != nullptr) {
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t r = static_cast<std::size_t>(rows[i]);
        time[i] = times[i] - shift_of(r) - t0[r];
        q[i] = view.params[r];
      }
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t r = static_cast<std::size_t>(rows[i]);
      time[i] = times[i] - shift_of(r) - t0[r];
    }
  };
  if (view.row_shift != nullptr) {
    const double* row_shift = view.row_shift;
    shifted([row_shift](std::size_t r) { return row_shift[r]; });
  } else {
    const double shift = view.fixed_shift;
    shifted([shift](std::size_t) { return shift; });
  }
}

// The same for two columns at once: each row is read once for both.
template <class Row>
void gather_column_pair(const double* from0, const double* from1, const Row* rows, std::size_t n,
                        double* to0, double* to1) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t r = static_cast<std::size_t>(rows[i]);
    to0[i] = from0[r];
    to1[i] = from1[r];
  }
}

// The family's parameter columns of each lane's row, two at a time.
template <class Row>
void gather_param_columns(leaf::DistKind kind, const ExactLaneLeafBatchView& view,
                          const Row* rows, std::size_t n, leaf::PreparedSourceLeafBatch& batch) {
  const std::size_t stride = static_cast<std::size_t>(view.param_stride);
  const std::size_t k = static_cast<std::size_t>(leaf::dist_param_count(kind));
  std::size_t j = 0;
  for (; j + 2 <= k; j += 2) {
    gather_column_pair(view.params + stride * (2 + j), view.params + stride * (3 + j), rows, n,
                       batch.column(2 + j), batch.column(3 + j));
  }
  if (j < k) gather_column(view.params + stride * (2 + j), rows, n, batch.column(2 + j));
}

// Column by column, one tight loop per column. q needs the lane's trial
// only when codes vary by trial.
void gather_leaf_columns(leaf::DistKind kind, const ExactLaneLeafBatchView& view,
                         const CompiledLaneFrame& frame, const std::int32_t* lane_list,
                         std::size_t n, const std::uint64_t* rows,
                         leaf::PreparedSourceLeafBatch& batch) {
  const double* params = view.params;
  double* q = batch.column(1);
  double fixed = 0.0;
  if (view.trial_codes != nullptr && view.code_position >= 0) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t lane = lane_list != nullptr ? static_cast<std::size_t>(lane_list[i]) : i;
      q[i] = view.q(frame.trial(lane), static_cast<std::int32_t>(rows[i]));
    }
  } else if (q_of_code(view.shared_codes, view.code_position, &fixed)) {
    std::fill(q, q + n, fixed);
  } else {
    gather_column(params, rows, n, q);
  }
  gather_param_columns(kind, view, rows, n, batch);
}

// Every column of a leaf in one pass over the lanes, for batches whose q
// does not vary by trial code: each lane's row is looked up once.
template <int K, class RowOf>
void fill_leaf_columns(const ExactLaneLeafBatchView& view, RowOf row_of, std::size_t n,
                       const double* times, bool fixed_q, double q_value,
                       leaf::PreparedSourceLeafBatch& batch) {
  const double* params = view.params;
  const std::size_t stride = static_cast<std::size_t>(view.param_stride);
  const double* t0 = params + stride;
  const double* shift = view.row_shift;
  const double fixed_shift = view.fixed_shift;
  double* time = batch.column(0);
  double* q = batch.column(1);
  const double* from[K > 0 ? K : 1];
  double* to[K > 0 ? K : 1];
  for (int j = 0; j < K; ++j) {
    from[j] = params + stride * (2 + static_cast<std::size_t>(j));
    to[j] = batch.column(2 + static_cast<std::size_t>(j));
  }
  // Lanes come in runs of the same row (abscissae of one panel), so the
  // last row's values are kept at hand.
  std::size_t last = static_cast<std::size_t>(-1);
  double row_shift = 0.0, row_t0 = 0.0, row_q = 0.0;
  double row_values[K > 0 ? K : 1] = {};
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t row = row_of(i);
    if (row != last) {
      last = row;
      row_shift = shift != nullptr ? shift[row] : fixed_shift;
      row_t0 = t0[row];
      row_q = fixed_q ? q_value : params[row];
      for (int j = 0; j < K; ++j) row_values[j] = from[j][row];
    }
    time[i] = times[i] - row_shift - row_t0;
    q[i] = row_q;
    for (int j = 0; j < K; ++j) to[j][i] = row_values[j];
  }
}

// Lanes that are the trials themselves: every lane its own row, so each
// column is one tight gather loop.
void fill_trial_columns(leaf::DistKind kind, const ExactLaneLeafBatchView& view, std::size_t n,
                        const double* times, bool fixed_q, double q_value,
                        leaf::PreparedSourceLeafBatch& batch) {
  double* q = batch.column(1);
  gather_leaf_times(view, view.rows, n, times, batch.column(0), fixed_q ? nullptr : q);
  if (fixed_q) std::fill(q, q + n, q_value);
  gather_param_columns(kind, view, view.rows, n, batch);
}

template <class RowOf>
bool fill_leaf_columns_for(leaf::DistKind kind, const ExactLaneLeafBatchView& view, RowOf row_of,
                           std::size_t n, const double* times, bool fixed_q, double q_value,
                           leaf::PreparedSourceLeafBatch& batch) {
  switch (leaf::dist_param_count(kind)) {
    case 2:
      fill_leaf_columns<2>(view, row_of, n, times, fixed_q, q_value, batch);
      return true;
    case 3:
      fill_leaf_columns<3>(view, row_of, n, times, fixed_q, q_value, batch);
      return true;
    case 4:
      fill_leaf_columns<4>(view, row_of, n, times, fixed_q, q_value, batch);
      return true;
    default:
      return false;
  }
}

// The one-pass gather when it applies; false leaves the batch to the
// column-by-column gather.
bool fill_leaf_batch_fused(leaf::DistKind kind, const ExactLaneLeafBatchView& view,
                           const CompiledLaneFrame& frame, const std::int32_t* lane_list,
                           std::size_t n, const double* times,
                           leaf::PreparedSourceLeafBatch& batch) {
  if (view.trial_codes != nullptr && view.code_position >= 0) return false;
  double q_value = 0.0;
  const bool fixed_q = q_of_code(view.shared_codes, view.code_position, &q_value);
  const std::int32_t* rows = view.rows;
  if (lane_list == nullptr && frame.lanes_are_trials) {
    fill_trial_columns(kind, view, n, times, fixed_q, q_value, batch);
    return true;
  }
  if (lane_list == nullptr) {
    const std::int32_t* trials = frame.trial_of_lane.data();
    return fill_leaf_columns_for(
        kind, view, [rows, trials](std::size_t i) { return static_cast<std::size_t>(rows[trials[i]]); },
        n, times, fixed_q, q_value, batch);
  }
  return fill_leaf_columns_for(
      kind, view,
      [rows, lane_list, &frame](std::size_t i) {
        return static_cast<std::size_t>(rows[frame.trial(static_cast<std::size_t>(lane_list[i]))]);
      },
      n, times, fixed_q, q_value, batch);
}

}  // namespace

void prepare_source_leaf_batch(leaf::DistKind kind, std::int32_t leaf_index,
                               ExactLaneSourceState& state, const CompiledLaneFrame& frame,
                               const std::int32_t* lane_list, std::size_t n, const double* times,
                               leaf::PreparedSourceLeafBatch& batch) {
  batch.ensure_lanes(n);
  if (n == 0) return;
  const ExactLaneLeafBatchView view = state.leaf_batch(leaf_index);
  if (fill_leaf_batch_fused(kind, view, frame, lane_list, n, times, batch)) return;
  const std::uint64_t* rows = gather_leaf_rows(view, frame, lane_list, n, batch);
  gather_leaf_times(view, rows, n, times, batch.column(0));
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
  const std::uint64_t* rows = gather_leaf_rows(view, frame, lane_list, n, batch);
  double* time = batch.column(0);
  const double* t0 = view.params + static_cast<std::size_t>(view.param_stride);
  for (std::size_t i = 0; i < n; ++i) time[i] = times[i] - onset_times[i] - lag - t0[rows[i]];
  gather_leaf_columns(kind, view, frame, lane_list, n, rows, batch);
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

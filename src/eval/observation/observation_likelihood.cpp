/*
 * Computes one log-likelihood per trial from a prebuilt schedule of observation work, evaluating
 * many trials at a time in fixed-size lanes. evaluate_schedule wraps the raw parameter array and
 * calls the trial-values driver. The driver resets per-trial accumulators, then has a TrialLoop
 * run plain observation groups, interval response groups and ranked entries in that order. Each
 * pass works in chunks through the shared workspace and polls for interrupts between chunks. In
 * direct mode each lane value is written straight to out, floored at min_ll. Otherwise values are
 * folded into a per-trial log-sum-exp, optionally weighted by a mixture component and divided by a
 * truncation normalizer at the end.
 */
#include "eval/observation/observation_likelihood.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "eval/observation/likelihood_context.hpp"
#include "eval/observation/observation_lanes.hpp"
#include "interrupt_check.hpp"
#include "leaf/normal_cdf.hpp"

namespace tervalen {
namespace eval {
namespace detail {

namespace {

// Start value of an empty log sum and the identity for the running maximum.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Codes outside the table give -1, and the table's own entries may also be negative, so callers
// treat any slot below 0 as unknown.
std::int32_t outcome_slot_of(const ExactVariantPlan& plan, std::int32_t code) {
  if (code < 0 || static_cast<std::size_t>(code) >= plan.outcome_index_by_code.size()) return -1;
  return plan.outcome_index_by_code[static_cast<std::size_t>(code)];
}

// Log-sum-exp with a running maximum `max` and the sum `scale` relative to it.
inline void add_log_value(double g, double& max, double& scale) {
  // NaN and both infinities are dropped, so a zero probability (log -inf) adds nothing. The pair
  // always stands for max + log(scale).
  if (!std::isfinite(g)) return;
  // An empty sum has a non-finite max, so the first finite value starts it with scale 1.
  if (!std::isfinite(max)) {
    max = g;
    scale = 1.0;
  } else if (g > max) {
    // Rescales the old sum to the new maximum. For example, max 0 and scale 1 plus g = 2 gives
    // scale e^-2 + 1 ≈ 1.135 and max 2, which is log(1 + e^2).
    scale = scale * std::exp(max - g) + 1.0;
    max = g;
  } else {
    scale += std::exp(g - max);
  }
}

// Probability of the terms' outcomes in (lower, upper) for a variant whose
// origin outcome happens at time 0 on every trial: its weight when the
// interval reaches down to time 0.
void origin_interval_lanes(const ExactVariantPlan& plan, const std::vector<ExactOutcomeTerm>& terms,
                           std::size_t lanes, const double* lower, const double* upper,
                           std::vector<double>& out) {
  // Every term naming the origin outcome adds its weight. Terms for other outcomes cannot happen
  // inside any interval here.
  double weight = 0.0;
  for (const ExactOutcomeTerm& term : terms) {
    if (term.outcome_slot == plan.origin_outcome) weight += term.weight;
  }
  out.resize(lanes);
  for (std::size_t j = 0; j < lanes; ++j) {
    // The upper end is exclusive. Lower -1 and upper 2 takes the weight, but lower 0 and upper 0
    // does not. Lanes without bounds get 0.
    const bool inside = lower != nullptr && upper != nullptr && lower[j] <= 0.0 && upper[j] > 0.0;
    out[j] = inside ? weight : 0.0;
  }
}

// The trial loop's state for one call.
struct TrialLoop {
  const ComponentMixturePlan& mixture;
  const std::vector<ExactVariantPlan>& plans;
  const std::vector<std::vector<std::int32_t>>& leaf_row_offsets;
  const ObservationLikelihoodSchedule& schedule;
  const ParamMatrixView& param_view;
  // Floor for every log value written to out.
  double min_ll;
  // Null means every trial is selected; otherwise a trial is selected only where its entry is
  // exactly 1.
  const int* ok;
  ObservationLikelihoodLaneWorkspace& ws;
  // In direct mode, the final result per trial. Otherwise, the running maximum of the trial's log
  // sum, paired with ws.scale.
  double* out;
  // Copied from schedule.direct: each value is written rather than summed, and there are no slot
  // weights or normalizers.
  bool direct;

  bool selected(std::uint64_t trial) const { return ok == nullptr || ok[trial] == 1; }

  // Laid out as one row of schedule.slot_count weights per trial. Filled only outside direct mode,
  // and only for selected mixture trials.
  double slot_weight(std::uint64_t trial, std::int32_t slot) const {
    return ws.slot_weights[trial * schedule.slot_count + static_cast<std::size_t>(slot)];
  }

  // Slot -1 marks an entry without a mixture component. Otherwise the component weight multiplies
  // the value in log space, and a zero weight gives log -inf, which add_log_value drops.
  // Normalizer values go to the separate sum that the driver subtracts at the end.
  void accumulate(std::uint64_t trial, std::int32_t slot, double g, bool normalizer) {
    if (slot != -1) {
      const double w = slot_weight(trial, slot);
      if (w != 1.0) g += std::log(w);
    }
    if (normalizer) {
      add_log_value(g, ws.norm_max[trial], ws.norm_scale[trial]);
    } else {
      add_log_value(g, out[trial], ws.scale[trial]);
    }
  }

  // A plain lane value.
  void take(std::uint64_t trial, std::int32_t slot, double value) {
    if (direct) {
      // NaN or infinite values become min_ll. A later value for the same trial overwrites an
      // earlier one.
      out[trial] = std::isfinite(value) ? std::max(min_ll, value) : min_ll;
    } else {
      accumulate(trial, slot, value, false);
    }
  }

  // Skips entries of unselected trials (direct: they get min_ll here) and,
  // with mixture slots, entries whose component weight is not positive.
  template <class Entry>
  bool wanted(const Entry& e) {
    if (!selected(e.trial)) {
      if (direct) out[e.trial] = min_ll;
      return false;
    }
    // Direct mode never fills slot weights, so it must return before reading them.
    return direct || e.slot == -1 || slot_weight(e.trial, e.slot) > 0.0;
  }

  // Runs a group's entries in chunks: straight from the schedule's batch when
  // every trial is selected, else gathered entry by entry (`gather` adds an
  // entry's extra lane columns). `evaluate(view, lower, upper)` fills
  // ws.values; `take_chunk(off, count)` records the results of entries off,
  // off + 1, ... from there.
  template <class Group, class Evaluate, class TakeChunk>
  std::size_t run_chunk(const Group& group, std::size_t off, const double* lower,
                        const double* upper, Evaluate& evaluate, TakeChunk& take_chunk) {
    // Polled once per chunk, so a long run can stop between evaluations.
    runtime::poll_interrupt();
    // If kObservationChunkLanes were 64, a batch of 150 rows would run as chunks of 64, 64 and 22.
    const std::size_t count = std::min(kObservationChunkLanes, group.batch.rows.size() - off);
    evaluate(observation_batch_view(&param_view, group.batch, off, count),
             lower == nullptr ? nullptr : lower + off, upper == nullptr ? nullptr : upper + off);
    // take_chunk reads ws.values, which the next chunk overwrites, so results are taken before
    // returning.
    take_chunk(off, count);
    return count;
  }

  // Every group straight from its batch, chunks taken in trial order across
  // groups: the trials of one stretch of the parameter matrix then meet in
  // cache instead of each group streaming the whole matrix again. False
  // when some entries must be gathered one by one.
  template <class Groups, class Evaluate, class TakeChunk>
  bool run_groups_interleaved(const Groups& groups, Evaluate evaluate, TakeChunk take_chunk) {
    // Returns false before doing any work, so the caller's fallback can still run every group from
    // the start.
    if (ok != nullptr) return false;
    for (const auto& group : groups) {
      if (!group.plain()) return false;
    }
    std::vector<std::size_t>& next = ws.group_next;
    next.assign(groups.size(), 0);
    // Each round picks the group whose next unprocessed entry has the smallest trial, the earlier
    // group on ties, and runs one chunk of it. With groups next at trials 5 and 3, the second runs
    // first.
    for (;;) {
      std::size_t pick = groups.size();
      std::uint64_t first = 0;
      for (std::size_t g = 0; g < groups.size(); ++g) {
        if (next[g] >= groups[g].batch.rows.size()) continue;
        const std::uint64_t trial = groups[g].trials[next[g]];
        if (pick == groups.size() || trial < first) {
          pick = g;
          first = trial;
        }
      }
      if (pick == groups.size()) return true;
      const auto& group = groups[pick];
      // Plain groups have no interval bounds, so the bound arguments are ignored.
      auto eval_group = [&](const ObservationLaneBatchView& view, const double*, const double*) {
        evaluate(group, with_leaf_rows(group.plan, view));
      };
      auto take_group = [&](std::size_t off, std::size_t count) { take_chunk(group, off, count); };
      next[pick] += run_chunk(group, next[pick], nullptr, nullptr, eval_group, take_group);
    }
  }

  template <class Group, class Gather, class Evaluate, class Take>
  void run_group(const Group& group, const double* lower, const double* upper, Gather gather,
                 Evaluate evaluate, Take take_entry) {
    // The fast path needs a prebuilt batch whose entries line up with its rows. Entries are not
    // filtered through wanted here, so outside direct mode a zero-weight component is evaluated
    // and then dropped by accumulate.
    if (ok == nullptr && !group.batch.rows.empty()) {
      const std::size_t n = group.batch.rows.size();
      auto take_entries = [&](std::size_t off, std::size_t count) {
        for (std::size_t j = 0; j < count; ++j) take_entry(group.entries[off + j], ws.values[j]);
      };
      for (std::size_t off = 0; off < n;) {
        off += run_chunk(group, off, lower, upper, evaluate, take_entries);
      }
      return;
    }
    using Entry = typename decltype(group.entries)::value_type;
    const std::int32_t* offsets = leaf_row_offsets[static_cast<std::size_t>(group.plan)].data();
    // The workspace is shared by every group and pass, so leftovers from earlier work are cleared
    // first.
    ws.batch.clear();
    ws.lane_entries.clear();
    ws.lower.clear();
    ws.upper.clear();
    auto flush = [&] {
      if (ws.batch.rows.empty()) return;
      runtime::poll_interrupt();
      evaluate(observation_batch_view(&param_view, ws.batch, 0, ws.batch.rows.size()),
               ws.lower.data(), ws.upper.data());
      for (std::size_t j = 0; j < ws.lane_entries.size(); ++j) {
        // Lane j of ws.values belongs to the j-th gathered entry.
        take_entry(*static_cast<const Entry*>(ws.lane_entries[j]), ws.values[j]);
      }
      ws.batch.clear();
      ws.lane_entries.clear();
      ws.lower.clear();
      ws.upper.clear();
    };
    for (const Entry& e : group.entries) {
      if (!wanted(e)) continue;
      ws.batch.leaf_offsets.push_back(offsets);
      ws.batch.rows.push_back(e.row);
      // gather appends the entry's time or bounds so those columns stay aligned with rows.
      gather(e);
      ws.lane_entries.push_back(&e);
      // Full chunks flush here; the last partial chunk flushes after the loop.
      if (ws.batch.rows.size() == kObservationChunkLanes) flush();
    }
    flush();
  }

  // A chunk of a plain group's batch with the rows of every leaf, made
  // here for the chunk only: kept for the whole batch they would take
  // 4 bytes per trial and leaf.
  ObservationLaneBatchView with_leaf_rows(std::int32_t plan, ObservationLaneBatchView view) {
    // A view that already carries leaf_rows is passed through unchanged.
    if (view.leaf_rows != nullptr) return view;
    const std::vector<std::int32_t>& offsets = leaf_row_offsets[static_cast<std::size_t>(plan)];
    const std::size_t n = view.count;
    // Leaf-major layout. Offsets {0, 3} and rows {10, 20} give {10, 20, 13, 23} with stride 2. The
    // buffer is reused, so the view is valid only until the next call.
    ws.chunk_leaf_rows.resize(offsets.size() * n);
    for (std::size_t a = 0; a < offsets.size(); ++a) {
      std::int32_t* rows = ws.chunk_leaf_rows.data() + a * n;
      for (std::size_t j = 0; j < n; ++j) rows[j] = view.rows[j] + offsets[a];
    }
    view.leaf_rows = ws.chunk_leaf_rows.data();
    view.stride = n;
    return view;
  }

  // A plain group's lanes, straight from its batch when every trial is
  // selected, else the selected ones gathered chunk by chunk.
  void run_plain_group(const ObservationScheduleGroup& group) {
    auto evaluate = [&](const ObservationLaneBatchView& view, const double*, const double*) {
      evaluate_observation_lanes(plans, min_ll, group.plan, *group.observation,
                                 with_leaf_rows(group.plan, view), ws, ws.values);
    };
    const std::size_t n = group.batch.rows.size();
    // With no selection mask, chunks come straight from the group's batch in order.
    if (ok == nullptr) {
      auto take_chunk = [&](std::size_t off, std::size_t count) {
        // Plain groups carry no mixture slot, so values are taken with slot -1.
        for (std::size_t j = 0; j < count; ++j) take(group.trials[off + j], -1, ws.values[j]);
      };
      for (std::size_t off = 0; off < n;) {
        off += run_chunk(group, off, nullptr, nullptr, evaluate, take_chunk);
      }
      return;
    }
    const std::int32_t* offsets = leaf_row_offsets[static_cast<std::size_t>(group.plan)].data();
    ws.batch.clear();
    ws.lane_trials.clear();
    auto flush = [&] {
      if (ws.batch.rows.empty()) return;
      runtime::poll_interrupt();
      evaluate(observation_batch_view(&param_view, ws.batch, 0, ws.batch.rows.size()), nullptr,
               nullptr);
      for (std::size_t j = 0; j < ws.lane_trials.size(); ++j) take(ws.lane_trials[j], -1, ws.values[j]);
      ws.batch.clear();
      ws.lane_trials.clear();
    };
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint64_t trial = group.trials[j];
      // In direct mode, unselected trials get min_ll here, because the driver has no final pass
      // that would set them.
      if (!selected(trial)) {
        if (direct) out[trial] = min_ll;
        continue;
      }
      // A gathered lane copies the row and time at batch position j and remembers its trial.
      ws.batch.leaf_offsets.push_back(offsets);
      ws.batch.rows.push_back(group.batch.rows[j]);
      ws.batch.times.push_back(group.batch.times[j]);
      ws.lane_trials.push_back(trial);
      if (ws.batch.rows.size() == kObservationChunkLanes) flush();
    }
    flush();
  }

  void plain_groups() {
    // Interleaving is tried first. If it declines, nothing has been evaluated yet.
    if (run_groups_interleaved(
            schedule.groups,
            [&](const ObservationScheduleGroup& group, const ObservationLaneBatchView& view) {
              evaluate_observation_lanes(plans, min_ll, group.plan, *group.observation, view, ws,
                                         ws.values);
            },
            [&](const ObservationScheduleGroup& group, std::size_t off, std::size_t count) {
              const double* v = ws.values.data();
              if (direct) {
                // Direct results need only the trial: its own compact column
                // spares reading the whole entry. Locals, since a store to
                // out could otherwise be the floor or the pointers.
                const std::uint64_t* trials = group.trials.data() + off;
                double* results = out;
                const double floor = min_ll;
                for (std::size_t j = 0; j < count; ++j) {
                  results[trials[j]] = std::isfinite(v[j]) ? std::max(floor, v[j]) : floor;
                }
                return;
              }
              for (std::size_t j = 0; j < count; ++j) take(group.trials[off + j], -1, v[j]);
            })) {
      return;
    }
    // Fallback: plain groups run from their batch and trial columns; the others run entry by entry
    // with each entry's own slot.
    for (const ObservationScheduleGroup& group : schedule.groups) {
      if (group.plain()) {
        run_plain_group(group);
        continue;
      }
      run_group(
          group, nullptr, nullptr,
          [&](const ObservationScheduleEntry& e) { ws.batch.times.push_back(e.time); },
          [&](const ObservationLaneBatchView& view, const double*, const double*) {
            evaluate_observation_lanes(plans, min_ll, group.plan, *group.observation, view, ws,
                                       ws.values);
          },
          [&](const ObservationScheduleEntry& e, double v) { take(e.trial, e.slot, v); });
    }
  }

  void response_chunk(const ExactResponseScheduleGroup& group,
                      const ObservationLaneBatchView& view, const double* lower,
                      const double* upper) {
    const ExactVariantPlan& plan = plans[static_cast<std::size_t>(group.plan)];
    // The origin outcome happens at time 0, so the interval probability needs no stepping through
    // the plan.
    if (plan.origin_outcome >= 0) {
      origin_interval_lanes(plan, group.terms, view.count, lower, upper, ws.values);
      return;
    }
    ExactStepLaneWorkspace& step = ws.steps.get(plans, group.plan);
    ExactIntervalLaneWorkspace& interval = *ws.interval;
    const bool any = group.measure == ExactResponseMeasure::AnyResponse;
    // Full coverage with any response and a terminal no-response runs on the raw view and bounds,
    // without the lane groups below.
    if (group.covers_all && any && plan.terminal_no_response) {
      exact_any_response_probability_between_lanes(plan, view, lower, upper, step, interval,
                                                   ws.values);
      return;
    }
    ProbabilityLaneGroups& groups = ws.probability_groups;
    const ObservationLaneBatchView& merged =
        ProbabilityLaneGroups::prepare(groups, plan, view, lower, upper);
    const double* lo = groups.active ? groups.lower.data() : lower;
    const double* hi = groups.active ? groups.upper.data() : upper;
    if (group.covers_all && any) {
      exact_finite_response_probability_between_lanes(plan, merged, lo, hi, step, interval,
                                                      ws.values);
    } else {
      exact_integrated_outcome_probability_between_lanes(plan, merged, group.terms, lo, hi, any,
                                                         step, interval, ws.values);
    }
    groups.scatter(ws.values, view.count);
  }

  void take_probability(std::uint64_t trial, std::int32_t slot, bool normalizer, double p) {
    // Zero, negative or non-finite probabilities contribute nothing, which also keeps std::log
    // away from them.
    if (!(std::isfinite(p) && p > 0.0)) return;
    accumulate(trial, slot, std::log(p), normalizer);
  }

  void response_groups() {
    for (const ExactResponseScheduleGroup& group : schedule.response_groups) {
      run_group(
          group, group.lower.data(), group.upper.data(),
          [&](const ExactResponseScheduleEntry& e) {
            // Response lanes have no observed time; NaN fills the time column so the columns stay
            // aligned with rows.
            ws.batch.times.push_back(std::numeric_limits<double>::quiet_NaN());
            ws.lower.push_back(e.lower);
            ws.upper.push_back(e.upper);
          },
          [&](const ObservationLaneBatchView& view, const double* lo, const double* hi) {
            response_chunk(group, view, lo, hi);
          },
          [&](const ExactResponseScheduleEntry& e, double v) {
            take_probability(e.trial, e.slot, e.normalizer, v);
          });
    }
  }

  void ranked_entries() {
    // Ranked entries are kept per plan index, and each plan gets its own step and ranked
    // workspaces.
    for (std::size_t p = 0; p < schedule.ranked_by_plan.size(); ++p) {
      const std::vector<ObservationScheduleEntry>& entries = schedule.ranked_by_plan[p];
      if (entries.empty()) continue;
      const std::int32_t plan_index = static_cast<std::int32_t>(p);
      ExactStepLaneWorkspace& step = ws.steps.get(plans, plan_index);
      ExactRankedLaneWorkspace& ranked = ws.ranked.get(plans, plan_index);
      const std::int32_t* offsets = leaf_row_offsets[p].data();
      ws.ranked_batch.clear();
      ws.ranked_entries.clear();
      auto flush = [&] {
        const std::size_t n = ws.ranked_batch.size();
        if (n == 0) return;
        runtime::poll_interrupt();
        // Ranked evaluation writes through a raw pointer, so ws.values must hold n lanes first.
        ws.values.resize(n);
        exact_ranked_loglik_lanes(plans[p], ws.ranked_batch.data(), n, min_ll, step, ranked,
                                  ws.values.data());
        for (std::size_t j = 0; j < n; ++j) {
          const ObservationScheduleEntry* e = ws.ranked_entries[j];
          take(e->trial, e->slot, ws.values[j]);
        }
        ws.ranked_batch.clear();
        ws.ranked_entries.clear();
      };
      for (const ObservationScheduleEntry& e : entries) {
        if (!wanted(e)) continue;
        ExactRankedLane lane;
        lane.params = &param_view;
        lane.leaf_offsets = offsets;
        lane.row = e.row;
        // The trial's first row in the label and time columns, at trial_stride rows per trial.
        lane.data_row = static_cast<std::int64_t>(e.trial * schedule.trial_stride);
        lane.rank_count = e.rank;
        lane.label_columns = &schedule.label_columns;
        lane.time_columns = &schedule.time_columns;
        ws.ranked_batch.push_back(lane);
        ws.ranked_entries.push_back(&e);
        // Ranked lanes use their own chunk size.
        if (ws.ranked_batch.size() == kRankedChunkLanes) flush();
      }
      flush();
    }
  }
};

}  // namespace

// Writes each active component's weight into out, in active order. Without sample mode these are
// the fixed entry weights. In sample mode, a component with a weight parameter reads it from the
// parameter row; any other uses its fixed weight; and the reference takes what is left. For
// example, others of 0.2 and 0.3 leave 0.5. A sum above 1 gives the reference a negative weight,
// which wanted then skips.
void component_weights(const ComponentMixturePlan& mixture, const TrustedParamMatrix& params,
                       std::int64_t row, double* out) {
  const std::size_t n = mixture.active.size();
  if (!mixture.sample_mode) {
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = mixture.entries[static_cast<std::size_t>(mixture.active[i])].weight;
    }
    return;
  }
  double others = 0.0;
  std::size_t reference = n;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t code = mixture.active[i];
    if (code == mixture.reference) {
      reference = i;
      continue;
    }
    const ComponentMixtureEntry& entry = mixture.entries[static_cast<std::size_t>(code)];
    out[i] = entry.weight_param >= 0
                 ? params.at(row, params.leaf_param_cols + entry.weight_param)
                 : entry.weight;
    others += out[i];
  }
  if (reference < n) out[reference] = 1.0 - others;
}

// Fills out with one log-likelihood per trial. Mixture, truncation and accumulator state is
// prepared only outside direct mode.
void evaluate_observation_likelihood_trial_values_lanes(
    const ComponentMixturePlan& mixture, const std::vector<ExactVariantPlan>& plans,
    const std::vector<std::vector<std::int32_t>>& leaf_row_offsets, std::uint64_t leaf_count,
    const ObservationLikelihoodSchedule& schedule, const ParamMatrixView& param_view,
    const TrustedParamMatrix& trusted_params, double min_ll, const int* ok,
    ObservationLikelihoodLaneWorkspace& workspace, double* out) {
  const std::size_t trials = static_cast<std::size_t>(schedule.trial_count);
  TrialLoop loop{mixture, plans,  leaf_row_offsets, schedule, param_view,
                 min_ll,  ok,     workspace,        out,      schedule.direct};
  ObservationLikelihoodLaneWorkspace& ws = workspace;
  if (!loop.direct) {
    // Outside direct mode, out is the log sum's maximum: -inf for selected trials, and min_ll for
    // unselected ones, which no later step changes.
    ws.scale.assign(trials, 0.0);
    for (std::size_t v = 0; v < trials; ++v) out[v] = loop.selected(v) ? kNegInf : min_ll;
    if (!schedule.truncated.empty()) {
      // The normalizer sums exist only when the schedule has truncation flags.
      ws.norm_max.assign(trials, kNegInf);
      ws.norm_scale.assign(trials, 0.0);
    }
    if (!schedule.mixture_trials.empty()) {
      const std::size_t slots = static_cast<std::size_t>(schedule.slot_count);
      ws.slot_weights.assign(trials * slots, 0.0);
      // Weights are computed only for selected trials listed as mixtures, each from its own
      // parameter row.
      for (std::uint64_t v : schedule.mixture_trials) {
        if (!loop.selected(v)) continue;
        component_weights(mixture, trusted_params, schedule.param_row(v, leaf_count),
                          ws.slot_weights.data() + v * slots);
      }
    }
  }
  // All three passes add into the same per-trial sums.
  loop.plain_groups();
  loop.response_groups();
  loop.ranked_entries();
  // Direct values were floored as they were written.
  if (loop.direct) return;
  for (std::size_t v = 0; v < trials; ++v) {
    if (!loop.selected(v)) continue;
    // Trials flagged kTruncatedOutside get min_ll whatever was accumulated.
    if (!schedule.truncated.empty() && schedule.truncated[v] == kTruncatedOutside) {
      out[v] = min_ll;
      continue;
    }
    double n = out[v];
    const double s = ws.scale[v];
    bool valid = std::isfinite(n) && s > 0.0;
    // Turns the pair into the log sum, max + log(scale). A trial with no finite contribution is
    // not valid.
    if (valid && s != 1.0) n += std::log(s);
    // For a truncated trial, divide by the normalizer. A numerator of log 0.02 (-3.91) and a
    // normalizer of probability 0.5 give -3.91 + 0.69 = -3.22.
    if (valid && !schedule.truncated.empty() && schedule.truncated[v] != 0) {
      const double m = ws.norm_max[v];
      const double t = ws.norm_scale[v];
      if (std::isfinite(m) && t > 0.0) {
        n -= m + (t != 1.0 ? std::log(t) : 0.0);
      } else {
        // An empty normalizer leaves the ratio undefined, so the trial falls to min_ll.
        valid = false;
      }
    }
    out[v] = valid && std::isfinite(n) ? std::max(min_ll, n) : min_ll;
  }
}

// Evaluates the plan's nodes in index order, reading each child's row as it stands, so every child
// must precede its parent in nodes. The root's values land in out. Log-kind values use min_ll as
// their floor; probability values use 0.
void evaluate_observation_lanes(const std::vector<ExactVariantPlan>& plans, double min_ll,
                                std::int32_t plan_index,
                                const ObservationProbabilityPlan& observation_plan,
                                const ObservationLaneBatchView& batch,
                                ObservationLaneWorkspace& workspace, std::vector<double>& out) {
  const std::size_t lanes = batch.count;
  out.resize(lanes);
  const std::int32_t root = observation_plan.root;
  const std::size_t node_count = observation_plan.nodes.size();
  // A plan without a root yields the floor of its kind for every lane.
  if (root < 0 || node_count == 0) {
    std::fill(out.begin(), out.end(),
              observation_plan.kind == ObservationPlanValueKind::Log ? min_ll : 0.0);
    return;
  }
  const ExactVariantPlan& plan = plans[static_cast<std::size_t>(plan_index)];
  std::vector<double>& scratch = workspace.node_scratch;
  // Scratch only grows and holds one row of lanes per non-root node.
  if (scratch.size() < (node_count - 1) * lanes) scratch.resize((node_count - 1) * lanes);
  std::vector<double>& tmp = workspace.node_values;
  // The root skips a scratch row. With 4 nodes and root 2, nodes 0 and 1 use rows 0 and 1, and
  // node 3 uses row 2.
  auto row = [&](std::int32_t e) -> double* {
    if (e == root) return out.data();
    const std::size_t index = static_cast<std::size_t>(e < root ? e : e - 1);
    return scratch.data() + index * lanes;
  };
  for (std::int32_t e = 0; e < static_cast<std::int32_t>(node_count); ++e) {
    const ObservationPlanNode& node = observation_plan.nodes[static_cast<std::size_t>(e)];
    double* value = row(e);
    const std::int32_t* children =
        observation_plan.children.data() + static_cast<std::size_t>(node.child_begin);
    switch (node.op) {
      case ObservationPlanOp::Constant:
        std::fill(value, value + lanes, node.value);
        break;
      case ObservationPlanOp::OutcomeLogDensity: {
        const std::int32_t slot = outcome_slot_of(plan, node.outcome);
        // An outcome the plan cannot produce has zero density, stored as min_ll.
        if (slot < 0) {
          std::fill(value, value + lanes, min_ll);
          break;
        }
        // A weight of 1 skips the log. A zero weight gives -inf, which the finite checks below
        // turn into min_ll.
        const double log_weight = node.weight != 1.0 ? std::log(node.weight) : 0.0;
        if (plan.origin_outcome >= 0) {
          // A mass at time 0 rather than a density.
          for (std::size_t j = 0; j < lanes; ++j) {
            // Only lanes observed exactly at time 0 for the origin outcome get its mass; lanes
            // without times get min_ll.
            const bool at_origin = slot == plan.origin_outcome && batch.times != nullptr &&
                                   batch.times[j] == 0.0;
            value[j] = at_origin && std::isfinite(log_weight) ? log_weight : min_ll;
          }
          break;
        }
        // The density goes into tmp, is logged into this node's row, and then the outcome weight
        // is added in log space.
        exact_unranked_target_density_lanes(plan, batch, slot,
                                            workspace.steps.get(plans, plan_index), tmp);
        leaf::log_lanes(tmp.data(), value, lanes);
        for (std::size_t j = 0; j < lanes; ++j) {
          const double v = value[j] + log_weight;
          value[j] = std::isfinite(v) ? v : min_ll;
        }
        break;
      }
      case ObservationPlanOp::OutcomeProbability: {
        const std::int32_t slot = outcome_slot_of(plan, node.outcome);
        if (slot < 0) {
          std::fill(value, value + lanes, 0.0);
          break;
        }
        if (plan.origin_outcome >= 0) {
          // The origin outcome happens with certainty, so its probability is the node weight
          // regardless of time.
          std::fill(value, value + lanes, slot == plan.origin_outcome ? node.weight : 0.0);
          break;
        }
        ProbabilityLaneGroups& groups = workspace.probability_groups;
        // Same prepare and scatter pairing as the response path, here without bounds.
        const ObservationLaneBatchView& merged =
            ProbabilityLaneGroups::prepare(groups, plan, batch, nullptr, nullptr);
        exact_finite_outcome_probability_lanes(plan, merged, slot,
                                               workspace.steps.get(plans, plan_index), tmp);
        groups.scatter(tmp, lanes);
        for (std::size_t j = 0; j < lanes; ++j) {
          const double p = tmp[j];
          // Non-positive or non-finite probabilities count as 0 before weighting.
          value[j] = std::isfinite(p) && p > 0.0 ? p * node.weight : 0.0;
        }
        break;
      }
      case ObservationPlanOp::NoResponseProbability:
        if (plan.origin_outcome >= 0) {
          // An origin plan always responds at time 0, so it never has a no-response probability.
          std::fill(value, value + lanes, 0.0);
          break;
        }
        exact_terminal_no_response_probability_lanes(plan, batch, tmp);
        std::copy(tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(lanes), value);
        break;
      case ObservationPlanOp::Complement:
        // One minus the finite children, clamped at 0. Children 0.3 and 0.8 give -0.1, stored as
        // 0.
        std::fill(value, value + lanes, 1.0);
        for (std::int32_t c = 0; c < node.child_count; ++c) {
          const double* child = row(children[c]);
          for (std::size_t j = 0; j < lanes; ++j) {
            if (std::isfinite(child[j])) value[j] -= child[j];
          }
        }
        for (std::size_t j = 0; j < lanes; ++j) value[j] = std::max(0.0, value[j]);
        break;
      case ObservationPlanOp::Sum:
        if (node.kind == ObservationPlanValueKind::Log) {
          // Log-kind sum: a log-sum-exp over the finite children, first finding the largest.
          std::fill(value, value + lanes, kNegInf);
          for (std::int32_t c = 0; c < node.child_count; ++c) {
            const double* child = row(children[c]);
            for (std::size_t j = 0; j < lanes; ++j) {
              if (std::isfinite(child[j])) value[j] = std::max(value[j], child[j]);
            }
          }
          for (std::size_t j = 0; j < lanes; ++j) {
            const double max = value[j];
            double sum = 0.0;
            if (std::isfinite(max)) {
              for (std::int32_t c = 0; c < node.child_count; ++c) {
                const double x = row(children[c])[j];
                if (std::isfinite(x)) sum += std::exp(x - max);
              }
            }
            // Children log 0.2 and log 0.3 give max -1.204 and sum 1.667, so -1.204 + 0.511 = log
            // 0.5. With no finite child, the lane gets min_ll.
            value[j] = std::isfinite(max) && sum > 0.0 ? max + std::log(sum) : min_ll;
          }
        } else {
          std::fill(value, value + lanes, 0.0);
          for (std::int32_t c = 0; c < node.child_count; ++c) {
            const double* child = row(children[c]);
            for (std::size_t j = 0; j < lanes; ++j) {
              // Probability-kind sum: only positive finite children add.
              if (std::isfinite(child[j]) && child[j] > 0.0) value[j] += child[j];
            }
          }
        }
        break;
      case ObservationPlanOp::Log: {
        const double* child = row(children[0]);
        for (std::size_t j = 0; j < lanes; ++j) {
          // Only the first child is read. The log of zero or a negative value becomes min_ll.
          const double v = std::log(child[j]);
          value[j] = std::isfinite(v) ? v : min_ll;
        }
        break;
      }
    }
  }
}

// Adapts the raw parameter array to the driver's two views. The lane view uses the schedule's
// onsets; the matrix used for mixture weights is given cols less the mixture's weight parameter
// count.
void evaluate_schedule(const NativeLikelihoodContext& context,
                       const ObservationLikelihoodSchedule& schedule, const double* params,
                       std::int32_t rows, std::int32_t cols, double min_ll, const int* ok,
                       ObservationLikelihoodLaneWorkspace& workspace, double* out) {
  const ParamMatrixView view{params, schedule.onsets, rows};
  const TrustedParamMatrix trusted{params, rows, cols - context.mixture.weight_param_count};
  evaluate_observation_likelihood_trial_values_lanes(
      context.mixture, context.plans, context.leaf_row_offsets, context.leaf_count, schedule, view,
      trusted, min_ll, ok, workspace, out);
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

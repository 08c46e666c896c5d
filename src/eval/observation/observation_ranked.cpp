/*
 * Computes per-lane log-likelihoods of ranked responses, where each lane lists outcome labels and
 * times in rank order, by carrying a frontier of sequence states and their probabilities from one
 * rank to the next. For each trigger state, exact_ranked_loglik_lanes seeds every lane with the
 * empty state. build_exact_ranked_work then reads the next label and time and groups frontier
 * entries by target outcome, and evaluate_exact_ranked_work_group turns each entry into successor
 * states weighted by branch density over the chance that nothing still waiting had completed
 * earlier. Responses sharing a time are weighed as probabilities over which free sources had
 * finished, not as densities. Thread-local scratch links the steps: exact_ranked_history_survival
 * leaves source CDFs that the tie code reads by input index, so it must run first on the same
 * inputs.
 */
#include "eval/observation/observation_ranked.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "compile/semantic_model.hpp"
#include "eval/lanes/lane_executor.hpp"
#include "interrupt_check.hpp"

namespace tervalen {
namespace eval {
namespace detail {

namespace {

// NaN equals NaN; -0 equals +0.
bool same_values(const std::vector<double>& a, const std::vector<double>& b) {
  // Vectors of different length never match. Element-wise, NaN placeholders for unknown times
  // compare equal, so two states that both lack a value can still be merged in the frontier.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double x = a[i];
    const double y = b[i];
    if (x == y || (std::isnan(x) && std::isnan(y))) continue;
    return false;
  }
  return true;
}

// Scalar form of the same rule, used for the state time.
bool same_value(double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); }

// Copies every field that exact_sequence_states_equal compares. assign reuses the target vectors'
// storage, which is why the frontier and scratch pools keep old states around rather than
// constructing new ones.
void copy_state(const ExactSequenceState& from, ExactSequenceState& to) {
  to.valid = from.valid;
  to.time = from.time;
  to.source_times.assign(from.source_times.begin(), from.source_times.end());
  to.source_bounds.assign(from.source_bounds.begin(), from.source_bounds.end());
  to.expr_times.assign(from.expr_times.begin(), from.expr_times.end());
  to.expr_values.assign(from.expr_values.begin(), from.expr_values.end());
  to.free_sources.assign(from.free_sources.begin(), from.free_sources.end());
}

// All lanes under trigger state `state` share one code row, an offset into
// plan.trigger_state_bytes. Null when the plan has no triggers, so the source state then sees no
// trial codes.
const std::uint8_t* trigger_state_codes(const ExactVariantPlan& plan, std::size_t state) {
  if (plan.trigger_count <= 0 || plan.trigger_states.empty()) return nullptr;
  return plan.trigger_state_bytes.data() +
         static_cast<std::size_t>(plan.trigger_states[state].state_offset);
}

double lane_trigger_weight(const ExactVariantPlan& plan, std::size_t state,
                           const ExactRankedLane& lane) {
  if (plan.trigger_states.empty()) return 1.0;
  const ExactTriggerState& s = plan.trigger_states[state];
  double w = 1.0;
  for (std::int32_t f = 0; f < s.factor_count; ++f) {
    const ExactTriggerFactor& factor =
        plan.trigger_factors[static_cast<std::size_t>(s.first_factor + f)];
    const std::int32_t row =
        lane.row + lane.leaf_offsets[static_cast<std::size_t>(factor.trigger_leaf)];
    const double q = lane.params->values[row];  // column 0
    w *= factor.fired != 0 ? 1.0 - q : q;
  }
  return w;
}

// Per-trial arrays handed to the source state of a step evaluation.
struct StepScratch {
  // rows through times feed the lane source state by pointer, so they must not reallocate between
  // prepare_exact_ranked_step_frame and the root evaluations that follow it.
  std::vector<std::int32_t> rows;
  std::vector<const std::int32_t*> offsets;
  std::vector<const std::uint8_t*> trigger_codes;
  std::vector<const ExactSequenceState*> states;
  std::vector<double> times;
  // Shared output buffer for each compiled root evaluation, overwritten root by root.
  std::vector<double> values;
  std::vector<double> history_times;
  // completion_values, source_values and source_offsets are filled by
  // exact_ranked_history_survival and, via source_cdf_ready, read later by collect_tie_sources.
  std::vector<double> completion_values;
  std::vector<double> source_values;
  std::vector<std::size_t> source_offsets;
  // waiting, free_ids and free_cdf are rebuilt per input inside exact_ranked_history_survival.
  std::vector<std::int32_t> waiting;
  std::vector<std::int32_t> free_ids;
  std::vector<double> free_cdf;
  // Whether source_values holds the CDFs of the last history survival.
  bool source_cdf_ready = false;
  // Per input of the current chunk: 1 when its response time equals the previous response's time.
  std::vector<std::uint8_t> ties;
};

// One buffer set per thread, kept between calls. Its contents outlive each function, which is how
// the CDFs from one history-survival call reach the tie code later.
StepScratch& step_scratch() {
  thread_local StepScratch buffers;
  return buffers;
}

// Sets up the step workspace's main frame for the inputs, at their target
// times, or at `times` when given.
void prepare_exact_ranked_step_frame(const ExactRankedLane* lanes,
                                     const ExactStepLaneInput* inputs, std::size_t count,
                                     const double* times, ExactStepLaneWorkspace& step) {
  // The source state built below keeps raw pointers into these vectors. The frame is therefore
  // valid only until the next call here resizes them.
  StepScratch& sc = step_scratch();
  sc.rows.resize(count);
  sc.offsets.resize(count);
  sc.trigger_codes.resize(count);
  sc.states.resize(count);
  sc.times.resize(count);
  bool any_valid = false;
  for (std::size_t i = 0; i < count; ++i) {
    const ExactRankedLane& lane = lanes[inputs[i].lane];
    sc.rows[i] = lane.row;
    sc.offsets[i] = lane.leaf_offsets;
    sc.trigger_codes[i] = inputs[i].trigger_codes;
    sc.states[i] = inputs[i].state;
    // History survival passes each state's own time. Branch evaluation passes null and uses each
    // input's response time.
    sc.times[i] = times != nullptr ? times[i] : inputs[i].time;
    any_valid = any_valid || inputs[i].state->valid;
  }

  // Every input of a chunk reads the same parameter matrix.
  const ParamMatrixView& view = *lanes[inputs[0].lane].params;
  ExactLaneSourceState& s = step.source_state;
  s.params = view.values;
  s.row_shift = view.onsets;
  s.param_stride = view.rows;
  s.shared_codes = nullptr;
  s.trial_codes = sc.trigger_codes.data();
  s.sequence_states = sc.states.data();
  s.row_table = nullptr;
  s.row_table_stride = 0;
  s.base_rows = sc.rows.data();
  s.leaf_offsets = sc.offsets.data();
  s.trial_count = count;
  s.advance_generation();
  step.executor.source_state = &s;

  // The main frame gets one lane per input, so lane i of every root's output belongs to input i.
  CompiledLaneFrame& frame = step.executor.main_frame;
  frame.ensure(count);
  frame.lanes_are_trials = true;
  frame.advance_generations();
  frame.reset_slots();
  // The observed-time slot carries each input's evaluation time.
  std::copy(sc.times.begin(), sc.times.end(), frame.slot(kCompiledLaneObservedSlot));
  // Each frame lane gets the input's mask of outcomes already recorded.
  for (std::size_t i = 0; i < count; ++i) frame.lane_codes[i] = inputs[i].observed;
  frame.slot_valid[kCompiledLaneObservedSlot] = 1;
  // The first step's states are all empty: it runs the plans compiled
  // without lane codes.
  frame.has_lane_codes = any_valid;
}

using CompletionSpan = ExactCompletionSpan;

// The completion span of an outcome's expression under what the state knows
// of each source at its time L: recorded finish, upper bound, known not
// finished by L (`after`), nothing, or, for `assumed`, finished by L.
CompletionSpan outcome_completion_span(const ExactCompiledOutcomePlan& outcome,
                                       const ExactSequenceState& state,
                                       const std::vector<std::uint8_t>& after,
                                       std::int32_t assumed, std::vector<CompletionSpan>& spans) {
  // Evaluates the completion nodes bottom-up, each reading spans of lower-indexed children, and
  // returns the last node's span as the root. Each span is the [lo, hi] range of times at which
  // that subexpression can have completed.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double L = state.time;
  const CompletionSpan unknown{0.0, kInf};
  // `spans` is caller scratch, resized to one entry per node.
  spans.resize(outcome.completion_nodes.size());
  for (std::size_t k = 0; k < outcome.completion_nodes.size(); ++k) {
    const ExactOutcomeCompletionNode& node = outcome.completion_nodes[k];
    CompletionSpan span = unknown;
    switch (static_cast<semantic::ExprKind>(node.kind)) {
      case semantic::ExprKind::Event: {
        const std::int32_t x = node.source;
        if (x < 0 || static_cast<std::size_t>(x) >= state.source_times.size()) break;
        const std::size_t i = static_cast<std::size_t>(x);
        // Treating the candidate source as finished at some point up to L.
        if (x == assumed) {
          span = {0.0, L};
        } else if (std::isfinite(state.source_times[i])) {
          span = {state.source_times[i], state.source_times[i]};
        } else if (std::isfinite(state.source_bounds[i])) {
          span = {0.0, state.source_bounds[i]};
        } else if (after[i] != 0) {
          span = {std::nextafter(L, kInf), kInf};
        }
        break;
      }
      case semantic::ExprKind::And:
      case semantic::ExprKind::Or: {
        const bool all = static_cast<semantic::ExprKind>(node.kind) == semantic::ExprKind::And;
        // An empty and/or stays unknown rather than becoming always or never.
        if (node.count == 0) break;
        span = all ? CompletionSpan{0.0, 0.0} : CompletionSpan{kInf, kInf};
        for (std::int32_t c = 0; c < node.count; ++c) {
          const CompletionSpan& v = spans[static_cast<std::size_t>(
              outcome.completion_children[static_cast<std::size_t>(node.first + c)])];
          // And completes when its last child does, so both bounds take the max. Or completes with
          // its first child, so both take the min. Example: children [2, 2] and [0, 5] give and =
          // [2, 5] and or = [0, 2].
          span.lo = all ? std::max(span.lo, v.lo) : std::min(span.lo, v.lo);
          span.hi = all ? std::max(span.hi, v.hi) : std::min(span.hi, v.hi);
        }
        break;
      }
      case semantic::ExprKind::Guard: {
        if (node.reference < 0 || node.blocker < 0) break;
        const CompletionSpan r = spans[static_cast<std::size_t>(node.reference)];
        const CompletionSpan g = spans[static_cast<std::size_t>(node.blocker)];
        // When the blocker cannot come before the reference's latest time, the reference alone
        // decides.
        if (r.hi <= g.lo) {
          span = r;  // the blocker comes too late
        } else if (g.hi < r.lo) {
          span = {kInf, kInf};
        } else {
          // Overlapping ranges: completion is possible no earlier than the reference, but not
          // bounded above.
          span = {r.lo, kInf};
        }
        break;
      }
      case semantic::ExprKind::True:
        span = {0.0, 0.0};
        break;
      case semantic::ExprKind::Impossible:
        span = {kInf, kInf};
        break;
      default:
        break;
    }
    spans[k] = span;
  }
  // No nodes means nothing is known, so the result is [0, inf].
  return spans.empty() ? unknown : spans.back();
}

}  // namespace

// Fills state.free_sources and `after`. A source is free when it has no recorded time or bound,
// some still-waiting outcome depends on it, and it could have finished by state.time without that
// outcome having completed. `after` marks sources known not to have finished by then. `spans` is
// scratch for outcome_completion_span.
void mark_exact_ranked_free_sources(const ExactVariantPlan& plan, const std::uint8_t* observed,
                                     std::int32_t slot, ExactSequenceState& state,
                                     std::vector<std::uint8_t>& after,
                                     std::vector<ExactCompletionSpan>& spans) {
  std::vector<std::uint8_t>& free = state.free_sources;
  free.assign(state.source_times.size(), 0);
  after.assign(state.source_times.size(), 0);
  const std::size_t outcomes = plan.outcome_plans.size();
  // An outcome still waits when it is neither the one just recorded (slot) nor already observed. A
  // null mask means nothing was observed.
  auto waiting = [&](std::size_t u) {
    return static_cast<std::int32_t>(u) != slot && (observed == nullptr || observed[u] == 0);
  };
  auto known = [&](std::int32_t x) {
    const std::size_t i = static_cast<std::size_t>(x);
    return std::isfinite(state.source_times[i]) || std::isfinite(state.source_bounds[i]);
  };
  bool any = false;
  for (std::size_t u = 0; u < outcomes; ++u) {
    const ExactCompiledOutcomePlan& outcome = plan.outcome_plans[u];
    if (!waiting(u)) continue;
    for (std::int32_t x : outcome.sources) {
      if (x < 0 || static_cast<std::size_t>(x) >= free.size() || known(x)) continue;
      // A waiting outcome without a completion root completes with the first of its sources. Since
      // it has not been recorded, none of its sources can have finished yet.
      if (outcome.completion_root < 0) {
        after[static_cast<std::size_t>(x)] = 1;
      } else {
        free[static_cast<std::size_t>(x)] = 1;
        any = true;
      }
    }
  }
  // An event or or completes with the first of its sources: the others had
  // not finished by then, whatever else waits on them.
  if (slot >= 0 && static_cast<std::size_t>(slot) < outcomes &&
      plan.outcome_plans[static_cast<std::size_t>(slot)].completion_root < 0) {
    for (std::int32_t x : plan.outcome_plans[static_cast<std::size_t>(slot)].sources) {
      if (x < 0 || static_cast<std::size_t>(x) >= free.size() || known(x)) continue;
      after[static_cast<std::size_t>(x)] = 1;
      free[static_cast<std::size_t>(x)] = 0;
    }
  }
  // Without a candidate there is nothing to refine, and no source is free.
  if (!any) return;
  bool changed = true;
  // Repeats to a fixed point. Marking one source `after` narrows other outcomes' spans, which can
  // in turn rule out further sources.
  while (changed) {
    changed = false;
    for (std::size_t x = 0; x < free.size(); ++x) {
      if (free[x] == 0 || after[x] != 0) continue;
      for (std::size_t u = 0; u < outcomes; ++u) {
        const ExactCompiledOutcomePlan& outcome = plan.outcome_plans[u];
        if (outcome.completion_root < 0 || !waiting(u) ||
            std::find(outcome.sources.begin(), outcome.sources.end(),
                      static_cast<std::int32_t>(x)) == outcome.sources.end()) {
          continue;
        }
        // Assume x finished by L and see whether some waiting outcome using x would then surely
        // have completed by L.
        const CompletionSpan span = outcome_completion_span(
            outcome, state, after, static_cast<std::int32_t>(x), spans);
        // It would have completed, yet it is still waiting, so x cannot have finished by L.
        if (span.hi <= state.time) {
          after[x] = 1;
          changed = true;
          break;
        }
      }
    }
  }
  // A source proven unfinished is no longer free, even if it was first marked free.
  for (std::size_t x = 0; x < free.size(); ++x) {
    if (after[x] != 0) free[x] = 0;
  }
}

// Full structural equality, with the NaN handling above. push uses it to merge two successors of
// the same lane into one frontier entry.
bool exact_sequence_states_equal(const ExactSequenceState& a, const ExactSequenceState& b) {
  return a.valid == b.valid && same_value(a.time, b.time) &&
         same_values(a.source_times, b.source_times) &&
         same_values(a.source_bounds, b.source_bounds) &&
         same_values(a.expr_times, b.expr_times) && same_values(a.expr_values, b.expr_values) &&
         a.free_sources == b.free_sources;
}

// Drops entries but keeps the states vector and its storage. state_count restarts, so add_state
// overwrites old slots in place. lane_entries only grows, and only its first `lanes` lists are
// cleared.
void ExactRankedFrontier::clear(std::size_t lanes) {
  entries.clear();
  state_count = 0;
  if (lane_entries.size() < lanes) lane_entries.resize(lanes);
  for (std::size_t j = 0; j < lanes; ++j) lane_entries[j].clear();
}

// Reuses a retired slot when one exists and appends otherwise. Returns the index that frontier
// entries store as `state`.
std::int32_t ExactRankedFrontier::add_state(const ExactSequenceState& state) {
  if (state_count == states.size()) states.emplace_back();
  copy_state(state, states[state_count]);
  return static_cast<std::int32_t>(state_count++);
}

// Reserves per-chunk buffers up front. The observed mask needs one byte per lane per outcome, so
// it is sized for at least one outcome.
ExactRankedLaneWorkspace::ExactRankedLaneWorkspace(const ExactVariantPlan& plan)
    : outcome_count(plan.outcome_plans.size()) {
  trigger_weight.reserve(kRankedLaneChunk);
  trigger_codes.reserve(kRankedLaneChunk);
  active.reserve(kRankedLaneChunk);
  has_target.reserve(kRankedLaneChunk);
  target_slot.reserve(kRankedLaneChunk);
  target_time.reserve(kRankedLaneChunk);
  observed.reserve(kRankedLaneChunk * std::max<std::size_t>(outcome_count, 1));
  sums.reserve(kRankedLaneChunk);
  results.reserve(kRankedLaneChunk);
  work_by_outcome.resize(outcome_count);
  inputs.reserve(kRankedStepChunk);
}

// Creates the workspace for a plan on first request and returns that same workspace on every later
// request.
ExactRankedLaneWorkspace& ExactRankedLaneWorkspacePool::get(
    const std::vector<ExactVariantPlan>& plans, std::int32_t plan_index) {
  auto& slot = ranked_[static_cast<std::size_t>(plan_index)];
  if (!slot) slot.reset(new ExactRankedLaneWorkspace(plans[static_cast<std::size_t>(plan_index)]));
  return *slot;
}

// Outputs are branch-major: branch_values[b * count + i] is branch b's density for input i, and
// value_root_values[r * count + i] likewise. Both are zeroed first, so an empty call leaves
// all-zero outputs of the right size.
void evaluate_exact_ranked_step_lanes(const ExactVariantPlan& plan, const ExactRankedLane* lanes,
                                      const ExactStepLaneInput* inputs, std::size_t count,
                                      std::int32_t outcome_slot, ExactStepLaneWorkspace& step,
                                      std::vector<double>& branch_values,
                                      std::vector<double>& value_root_values) {
  const ExactCompiledOutcomePlan& outcome = plan.outcome_plans[static_cast<std::size_t>(outcome_slot)];
  const std::size_t branches = outcome.branches.size();
  const std::size_t values = outcome.value_roots.size();
  branch_values.assign(branches * count, 0.0);
  value_root_values.assign(values * count, 0.0);
  if (count == 0) return;

  // Null times: each input is evaluated at its response time.
  prepare_exact_ranked_step_frame(lanes, inputs, count, nullptr, step);
  CompiledLaneFrame& frame = step.executor.main_frame;
  StepScratch& sc = step_scratch();
  std::vector<double>& out = sc.values;
  for (std::size_t b = 0; b < branches; ++b) {
    evaluate_compiled_lane_root(plan, outcome.branches[b].root, step.executor, frame, count, out,
                                0);
    double* dst = branch_values.data() + b * count;
    for (std::size_t i = 0; i < count; ++i) {
      const double v = out[i];
      // Densities keep values above 1. Only non-finite or non-positive results become 0.
      dst[i] = std::isfinite(v) && v > 0.0 ? v : 0.0;
    }
  }
  for (std::size_t r = 0; r < values; ++r) {
    evaluate_compiled_lane_root(plan, outcome.value_roots[r], step.executor, frame, count, out,
                                0);
    double* dst = value_root_values.data() + r * count;
    for (std::size_t i = 0; i < count; ++i) {
      const double v = out[i];
      // Value roots are probabilities and are clamped into [0, 1]. Example: 1.3 becomes 1, -0.1 or
      // NaN becomes 0.
      dst[i] = !(std::isfinite(v) && v > 0.0) ? 0.0 : (v >= 1.0 ? 1.0 : v);
    }
  }
}

namespace {

// True when any of the outcome's source indices is in range and flagged free in the state.
bool has_free_source(const ExactCompiledOutcomePlan& outcome, const ExactSequenceState& state) {
  for (std::int32_t x : outcome.sources) {
    if (x >= 0 && static_cast<std::size_t>(x) < state.free_sources.size() &&
        state.free_sources[static_cast<std::size_t>(x)] != 0) {
      return true;
    }
  }
  return false;
}

// Whether an outcome decided by which sources have finished had completed by
// the state's time, with the free sources finished as `finished` says.
bool completed_by_state_time(const ExactCompiledOutcomePlan& outcome,
                             const ExactSequenceState& state,
                             const std::vector<std::int32_t>& free, std::uint32_t finished,
                             std::vector<std::uint8_t>& done) {
  done.resize(outcome.completion_nodes.size());
  for (std::size_t k = 0; k < outcome.completion_nodes.size(); ++k) {
    const ExactOutcomeCompletionNode& node = outcome.completion_nodes[k];
    bool value = false;
    switch (static_cast<semantic::ExprKind>(node.kind)) {
      case semantic::ExprKind::Event: {
        const std::int32_t x = node.source;
        if (x < 0 || static_cast<std::size_t>(x) >= state.source_times.size()) break;
        const std::size_t j = static_cast<std::size_t>(x);
        if (j < state.free_sources.size() && state.free_sources[j] != 0) {
          const auto at = std::find(free.begin(), free.end(), x);
          value = at != free.end() &&
                  ((finished >> static_cast<std::uint32_t>(at - free.begin())) & 1U) != 0;
        } else {
          // A non-free source finished by the state time when its recorded time or its upper bound
          // is at or before it.
          value = (std::isfinite(state.source_times[j]) && state.source_times[j] <= state.time) ||
                  (std::isfinite(state.source_bounds[j]) && state.source_bounds[j] <= state.time);
        }
        break;
      }
      case semantic::ExprKind::And:
      case semantic::ExprKind::Or: {
        const bool all = static_cast<semantic::ExprKind>(node.kind) == semantic::ExprKind::And;
        value = all;
        for (std::int32_t c = 0; c < node.count; ++c) {
          const bool v = done[static_cast<std::size_t>(
                             outcome.completion_children[static_cast<std::size_t>(node.first + c)])] !=
                         0;
          value = all ? (value && v) : (value || v);
        }
        break;
      }
      case semantic::ExprKind::True:
        value = true;
        break;
      default:
        break;
    }
    done[k] = value ? 1 : 0;
  }
  return !done.empty() && done.back() != 0;
}

}  // namespace

// Enumerates all 2^|free| patterns of which free sources had finished by the state's time. Each
// pattern is weighted as independent sources, cdf[k] or 1 - cdf[k], and the weights of patterns in
// which no waiting outcome completed are summed. Example: one free source with CDF 0.3 that
// completes two waiting outcomes gives 0.7, where multiplying separate survivals would give 0.49.
double exact_ranked_unfinished_probability(const ExactVariantPlan& plan,
                                           const std::vector<std::int32_t>& waiting,
                                           const ExactSequenceState& state,
                                           const std::vector<std::int32_t>& free,
                                           const std::vector<double>& cdf) {
  thread_local std::vector<std::uint8_t> done;
  const std::uint32_t cases = 1U << static_cast<std::uint32_t>(free.size());
  double total = 0.0;
  for (std::uint32_t finished = 0; finished < cases; ++finished) {
    double weight = 1.0;
    // The product stops early once it reaches 0, and such patterns are skipped.
    for (std::size_t k = 0; k < free.size() && weight > 0.0; ++k) {
      weight *= ((finished >> k) & 1U) != 0 ? cdf[k] : 1.0 - cdf[k];
    }
    if (!(weight > 0.0)) continue;
    bool none = true;
    // Stops at the first waiting outcome that completes under this pattern.
    for (std::int32_t u : waiting) {
      if (completed_by_state_time(plan.outcome_plans[static_cast<std::size_t>(u)], state, free,
                                  finished, done)) {
        none = false;
        break;
      }
    }
    if (none) total += weight;
  }
  return total;
}

// For each input, the probability that no waiting outcome with a completion root had completed by
// its state's time, given what the state records. It divides densities so they become conditional
// on that history. It stays 1 for invalid, empty states and for plans with no completion roots.
void exact_ranked_history_survival(const ExactVariantPlan& plan, const ExactRankedLane* lanes,
                                   const ExactStepLaneInput* inputs, std::size_t count,
                                   ExactStepLaneWorkspace& step, std::vector<double>& out) {
  out.assign(count, 1.0);
  // Cleared before any early return, so tie code never reads CDFs left over from earlier inputs.
  step_scratch().source_cdf_ready = false;
  bool any_valid = false;
  for (std::size_t i = 0; i < count; ++i) any_valid = any_valid || inputs[i].state->valid;
  if (!any_valid) return;
  const std::size_t outcomes = plan.outcome_plans.size();
  bool any_root = false;
  for (const ExactCompiledOutcomePlan& outcome : plan.outcome_plans) {
    any_root = any_root || outcome.completion_root >= 0;
  }
  if (!any_root) return;
  StepScratch& sc = step_scratch();
  std::vector<double>& times = sc.history_times;
  times.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Invalid states have no time, and their lanes are never read below, so 0 stands in.
    times[i] = inputs[i].state->valid ? inputs[i].state->time : 0.0;
  }
  prepare_exact_ranked_step_frame(lanes, inputs, count, times.data(), step);
  CompiledLaneFrame& frame = step.executor.main_frame;

  // Per outcome with a completion root: its CDF at L (outcomes x inputs)
  // and, for outcomes decided by which sources have finished, each source's
  // CDF at L (source offsets x inputs).
  std::vector<double>& completion = sc.completion_values;
  std::vector<double>& source_cdf = sc.source_values;
  std::vector<std::size_t>& offsets = sc.source_offsets;
  completion.assign(outcomes * count, 0.0);
  offsets.assign(outcomes, 0);
  std::size_t source_rows = 0;
  // Each outcome decided by its sources gets a block of rows, one per source CDF root, starting at
  // offsets[u]. Example: with two such outcomes of 2 and 3 sources, offsets are 0 and 2 and there
  // are 5 rows.
  for (std::size_t u = 0; u < outcomes; ++u) {
    offsets[u] = source_rows;
    const ExactCompiledOutcomePlan& outcome = plan.outcome_plans[u];
    if (outcome.completion_root >= 0 && outcome.decided_by_sources) {
      source_rows += outcome.source_cdf_roots.size();
    }
  }
  source_cdf.assign(source_rows * count, 0.0);
  std::vector<double>& values = sc.values;
  for (std::size_t u = 0; u < outcomes; ++u) {
    const ExactCompiledOutcomePlan& outcome = plan.outcome_plans[u];
    if (outcome.completion_root < 0) continue;
    evaluate_compiled_lane_root(plan, outcome.completion_root, step.executor, frame, count, values,
                                0);
    std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count),
              completion.begin() + static_cast<std::ptrdiff_t>(u * count));
    if (!outcome.decided_by_sources) continue;
    for (std::size_t k = 0; k < outcome.source_cdf_roots.size(); ++k) {
      evaluate_compiled_lane_root(plan, outcome.source_cdf_roots[k], step.executor, frame, count,
                                  values, 0);
      std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count),
                source_cdf.begin() + static_cast<std::ptrdiff_t>((offsets[u] + k) * count));
    }
  }

  // collect_tie_sources reads source_values by [(offsets[u] + k) * count + i], so the tie code
  // must use this call's count and input order.
  sc.source_cdf_ready = true;
  std::vector<std::int32_t>& waiting = sc.waiting;
  std::vector<std::int32_t>& free = sc.free_ids;
  std::vector<double>& p = sc.free_cdf;
  for (std::size_t i = 0; i < count; ++i) {
    const ExactSequenceState& state = *inputs[i].state;
    if (!state.valid) continue;
    waiting.clear();
    free.clear();
    p.clear();
    double survival = 1.0;
    for (std::size_t u = 0; u < outcomes; ++u) {
      const ExactCompiledOutcomePlan& outcome = plan.outcome_plans[u];
      if (outcome.completion_root < 0) continue;
      // Outcomes already recorded add no factor.
      if (inputs[i].observed != nullptr && inputs[i].observed[u] != 0) continue;
      // Without a free source, nothing about this outcome is left uncertain, so it adds no factor.
      if (!has_free_source(outcome, state)) continue;
      if (!outcome.decided_by_sources) {
        const double f = completion[u * count + i];
        // Survival factor 1 - F, with F <= 0 or non-finite giving 1 and F >= 1 giving 0.
        survival *= !(std::isfinite(f) && f > 0.0) ? 1.0 : (f >= 1.0 ? 0.0 : 1.0 - f);
        continue;
      }
      waiting.push_back(static_cast<std::int32_t>(u));
      for (std::size_t k = 0; k < outcome.sources.size(); ++k) {
        const std::int32_t x = outcome.sources[k];
        // Each distinct free source is listed once, even when several waiting outcomes share it.
        if (x < 0 || static_cast<std::size_t>(x) >= state.free_sources.size() ||
            state.free_sources[static_cast<std::size_t>(x)] == 0 ||
            std::find(free.begin(), free.end(), x) != free.end()) {
          continue;
        }
        free.push_back(x);
        const double f = source_cdf[(offsets[u] + k) * count + i];
        // CDF clamped into [0, 1] for use as a case weight.
        p.push_back(!(std::isfinite(f) && f > 0.0) ? 0.0 : (f >= 1.0 ? 1.0 : f));
      }
    }
    if (!waiting.empty() && free.size() <= kRankedMostEnumeratedSources) {
      // These outcomes may share sources: sum over which free sources had
      // finished the probability that none of them had completed.
      survival *= exact_ranked_unfinished_probability(plan, waiting, state, free, p);
    } else {
      // Too many shared free sources to enumerate: each outcome's own survival is multiplied in
      // instead.
      for (std::int32_t u : waiting) {
        const double f = completion[static_cast<std::size_t>(u) * count + i];
        survival *= !(std::isfinite(f) && f > 0.0) ? 1.0 : (f >= 1.0 ? 0.0 : 1.0 - f);
      }
    }
    out[i] = survival;
  }
}

namespace {

// Range-checked read of the state's free flag.
bool source_is_free(const ExactSequenceState& state, std::int32_t x) {
  return x >= 0 && static_cast<std::size_t>(x) < state.free_sources.size() &&
         state.free_sources[static_cast<std::size_t>(x)] != 0;
}

// Outcomes whose completion by a time follows from which sources have
// finished by then: those without a completion root complete with the first
// of their sources.
bool decided_by_finished_sources(const ExactCompiledOutcomePlan& outcome) {
  return outcome.completion_root < 0 || outcome.decided_by_sources;
}

// Like completed_by_state_time, but also handles outcomes without a completion root. Those
// complete as soon as any one source finished, by a set bit for free sources or by a recorded time
// or bound no later than the state time.
bool completed_with_free(const ExactCompiledOutcomePlan& outcome, const ExactSequenceState& state,
                         const std::vector<std::int32_t>& free, std::uint32_t finished,
                         std::vector<std::uint8_t>& done) {
  if (outcome.completion_root >= 0) {
    return completed_by_state_time(outcome, state, free, finished, done);
  }
  for (std::int32_t x : outcome.sources) {
    if (x < 0 || static_cast<std::size_t>(x) >= state.source_times.size()) continue;
    const std::size_t j = static_cast<std::size_t>(x);
    if (source_is_free(state, x)) {
      const auto at = std::find(free.begin(), free.end(), x);
      if (at != free.end() &&
          ((finished >> static_cast<std::uint32_t>(at - free.begin())) & 1U) != 0) {
        return true;
      }
      continue;
    }
    if ((std::isfinite(state.source_times[j]) && state.source_times[j] <= state.time) ||
        (std::isfinite(state.source_bounds[j]) && state.source_bounds[j] <= state.time)) {
      return true;
    }
  }
  return false;
}

// Workspace for weighing ties. `before` is shared with mark_free_sources_before_tie, which
// overwrites it. Callers only read free, cdf and subsets after such a call.
struct TieScratch {
  ExactSequenceState before;
  std::vector<std::int32_t> free;
  std::vector<double> cdf;
  std::vector<std::uint8_t> done;
  // (finished free sources of the target, probability given the state)
  std::vector<std::pair<std::uint32_t, double>> subsets;
};

// Thread-local like step_scratch, and shared by every tie routine on the thread.
TieScratch& tie_scratch() {
  thread_local TieScratch buffers;
  return buffers;
}

// The state before the sources finishing at its time did (ts.before), and
// the free sources of the waiting outcomes decided by which sources have
// finished, with their CDFs at the state's time from the last history
// survival (input i of count). False when those CDFs are not at hand or
// the sources are too many to weigh case by case.
bool collect_tie_sources(const ExactVariantPlan& plan, const ExactStepLaneInput& input,
                         std::size_t i, std::size_t count, TieScratch& ts) {
  // In `before`, sources recorded exactly at the state's time are reset to unknown (NaN time,
  // infinite bound). This shows what was true just before the instant. A NaN time never equals the
  // state time, so it is left alone.
  const ExactSequenceState& state = *input.state;
  copy_state(state, ts.before);
  for (std::size_t x = 0; x < state.source_times.size(); ++x) {
    if (state.source_times[x] != state.time) continue;
    ts.before.source_times[x] = std::numeric_limits<double>::quiet_NaN();
    ts.before.source_bounds[x] = std::numeric_limits<double>::infinity();
  }
  ts.free.clear();
  ts.cdf.clear();
  const StepScratch& sc = step_scratch();
  const std::vector<ExactCompiledOutcomePlan>& outcomes = plan.outcome_plans;
  for (std::size_t u = 0; u < outcomes.size(); ++u) {
    const ExactCompiledOutcomePlan& outcome = outcomes[u];
    const bool waiting = input.observed == nullptr || input.observed[u] == 0;
    if (!waiting || outcome.completion_root < 0 || !outcome.decided_by_sources) continue;
    for (std::size_t k = 0; k < outcome.sources.size(); ++k) {
      const std::int32_t x = outcome.sources[k];
      if (!source_is_free(state, x) || std::find(ts.free.begin(), ts.free.end(), x) != ts.free.end()) {
        continue;
      }
      // The CDFs are checked only when a free source is found. With no free sources the call
      // succeeds and yields one empty case.
      if (!sc.source_cdf_ready) return false;
      const double f = sc.source_values[(sc.source_offsets[u] + k) * count + i];
      ts.free.push_back(x);
      ts.cdf.push_back(!(std::isfinite(f) && f > 0.0) ? 0.0 : (f >= 1.0 ? 1.0 : f));
    }
  }
  return ts.free.size() <= kRankedMostEnumeratedSources;
}

// The probability of the case `finished` (which free sources had finished
// by the instant), or 0 when in that case a waiting outcome would have
// completed before it.
double quiet_case_weight(const std::vector<ExactCompiledOutcomePlan>& outcomes,
                         const ExactStepLaneInput& input, TieScratch& ts,
                         std::uint32_t finished) {
  double w = 1.0;
  // Same independent-source weighting as exact_ranked_unfinished_probability.
  for (std::size_t k = 0; k < ts.free.size() && w > 0.0; ++k) {
    w *= ((finished >> k) & 1U) != 0 ? ts.cdf[k] : 1.0 - ts.cdf[k];
  }
  if (!(w > 0.0)) return 0.0;
  for (std::size_t u = 0; u < outcomes.size(); ++u) {
    const bool waiting = input.observed == nullptr || input.observed[u] == 0;
    if (!waiting || !decided_by_finished_sources(outcomes[u])) continue;
    if (completed_with_free(outcomes[u], ts.before, ts.free, finished, ts.done)) return 0.0;
  }
  return w;
}

// A response at the very time of the previous one: one source finishing then
// completed both. Fills ts.subsets with the ways the target completes at
// that instant, given the state: neither it nor any other waiting outcome
// had completed before, and no waiting outcome listed before it completes
// with it (it would have been recorded first), nor, when `alone`, any other
// (it would have been recorded next, at this time). Each way names which
// free sources of the target had finished, as a mask over ts.free.
void ranked_tie_subsets(const ExactVariantPlan& plan, const ExactStepLaneInput& input,
                        std::size_t i, std::size_t count, std::int32_t slot, bool alone,
                        TieScratch& ts) {
  ts.subsets.clear();
  const ExactSequenceState& state = *input.state;
  const double t = state.time;
  const std::vector<ExactCompiledOutcomePlan>& outcomes = plan.outcome_plans;
  const ExactCompiledOutcomePlan& target = outcomes[static_cast<std::size_t>(slot)];
  if (!decided_by_finished_sources(target)) return;
  bool any_at = false;
  for (double u : state.source_times) any_at = any_at || u == t;
  if (!any_at) return;
  auto waiting = [&](std::size_t u) { return input.observed == nullptr || input.observed[u] == 0; };
  auto other_counts = [&](std::size_t u) {
    return waiting(u) && u != static_cast<std::size_t>(slot) &&
           (alone || u < static_cast<std::size_t>(slot));
  };
  // Without enumeration, ts.free is cleared so completion reads only recorded times and bounds.
  // There is then exactly one way, of weight 1, or none.
  if (target.completion_root < 0 && !plan.ranked_ties_by_listing) {
    // Where outcomes tie only as events and ors, no free source decides
    // one: the target completed with the source finishing now unless
    // another outcome that counts did too.
    ts.free.clear();
    if (!completed_with_free(target, state, ts.free, 0U, ts.done)) return;
    for (std::size_t u = 0; u < outcomes.size(); ++u) {
      // Only other outcomes without a completion root are checked here.
      if (!other_counts(u) || outcomes[u].completion_root >= 0) continue;
      if (completed_with_free(outcomes[u], state, ts.free, 0U, ts.done)) return;
    }
    ts.subsets.emplace_back(0U, 1.0);
    return;
  }
  // Too many free sources, or no CDFs at hand: no way is found and the tie is left with no
  // probability.
  if (!collect_tie_sources(plan, input, i, count, ts)) return;
  std::uint32_t target_mask = 0;
  // target_mask keeps the bits of free sources the target itself uses.
  for (std::size_t k = 0; k < ts.free.size(); ++k) {
    if (std::find(target.sources.begin(), target.sources.end(), ts.free[k]) !=
        target.sources.end()) {
      target_mask |= 1U << static_cast<std::uint32_t>(k);
    }
  }
  const std::uint32_t cases = 1U << static_cast<std::uint32_t>(ts.free.size());
  double quiet_total = 0.0;
  // Conditions on the quiet cases. Example: two quiet cases with weights 0.6 and 0.4, where the
  // target completes in both but a counting outcome also completes in the second, leave one way
  // with 0.6 / 1.0 = 0.6.
  for (std::uint32_t finished = 0; finished < cases; ++finished) {
    const double w = quiet_case_weight(outcomes, input, ts, finished);
    if (!(w > 0.0)) continue;
    quiet_total += w;
    // The target is tested against `state`, which includes the sources finishing at the instant.
    if (!completed_with_free(target, state, ts.free, finished, ts.done)) continue;
    bool first = true;
    for (std::size_t u = 0; u < outcomes.size() && first; ++u) {
      if (!other_counts(u) || !decided_by_finished_sources(outcomes[u])) continue;
      first = !completed_with_free(outcomes[u], state, ts.free, finished, ts.done);
    }
    if (!first) continue;
    // Cases that differ only in sources the target does not use lead to the same update, so their
    // weights are pooled under one mask.
    const std::uint32_t mask = finished & target_mask;
    auto at = std::find_if(ts.subsets.begin(), ts.subsets.end(),
                           [&](const std::pair<std::uint32_t, double>& s) { return s.first == mask; });
    if (at == ts.subsets.end()) {
      ts.subsets.emplace_back(mask, w);
    } else {
      at->second += w;
    }
  }
  // No quiet case means the history is impossible under these CDFs, so no way is returned.
  if (!(quiet_total > 0.0)) {
    ts.subsets.clear();
    return;
  }
  for (auto& s : ts.subsets) s.second /= quiet_total;
}

// The probability, given the state just after `slot` completed at its time
// and nothing completed before, that no waiting outcome listed before it
// completed at that instant too (it would have been recorded first), nor,
// when `alone`, any other (it would have been recorded next, at this time).
// The plans give an event such a tie with an and of accumulators whatever
// their order; ranked recording does not.
double ranked_alone_probability(const ExactVariantPlan& plan, const ExactStepLaneInput& input,
                                std::size_t i, std::size_t count, std::int32_t slot, bool alone,
                                TieScratch& ts) {
  const ExactSequenceState& state = *input.state;
  const std::vector<ExactCompiledOutcomePlan>& outcomes = plan.outcome_plans;
  if (!collect_tie_sources(plan, input, i, count, ts)) return 0.0;
  auto waiting = [&](std::size_t u) { return input.observed == nullptr || input.observed[u] == 0; };
  const std::uint32_t cases = 1U << static_cast<std::uint32_t>(ts.free.size());
  double quiet_total = 0.0;
  double kept = 0.0;
  for (std::uint32_t finished = 0; finished < cases; ++finished) {
    const double w = quiet_case_weight(outcomes, input, ts, finished);
    if (!(w > 0.0)) continue;
    quiet_total += w;
    bool none = true;
    for (std::size_t u = 0; u < outcomes.size() && none; ++u) {
      // An outcome counts when it is waiting, is not the target, and, unless `alone`, is listed
      // before the target.
      if (!waiting(u) || u == static_cast<std::size_t>(slot) ||
          (!alone && u > static_cast<std::size_t>(slot)) ||
          !decided_by_finished_sources(outcomes[u])) {
        continue;
      }
      none = !completed_with_free(outcomes[u], state, ts.free, finished, ts.done);
    }
    if (none) kept += w;
  }
  return quiet_total > 0.0 ? kept / quiet_total : 0.0;
}

// `state` becomes the input's state after branch b of `outcome` completed it
// at the input's time; value_root_values holds the outcome's value roots
// for n inputs, this one at i.
void apply_outcome_branch(const ExactCompiledOutcomePlan& outcome, std::size_t b,
                          const ExactStepLaneInput& input,
                          const std::vector<double>& value_root_values, std::size_t n,
                          std::size_t i, ExactSequenceState& state) {
  // The outcome completed through branch b at the input's time. The new state records that time,
  // the branch source's time, and tighter bounds for the sources it required.
  const ExactCompiledOutcomeBranch& branch = outcome.branches[b];
  // A branch without a value span records no expression values.
  const std::pair<std::int32_t, std::int32_t> span =
      b < outcome.branch_value_spans.size() ? outcome.branch_value_spans[b] : std::make_pair(0, 0);
  const double t = input.time;
  copy_state(*input.state, state);
  state.valid = true;
  state.time = t;
  if (branch.source >= 0 && static_cast<std::size_t>(branch.source) < state.source_times.size()) {
    state.source_times[static_cast<std::size_t>(branch.source)] = t;
  }
  for (std::int32_t src : branch.required_sources) {
    if (src < 0 || static_cast<std::size_t>(src) >= state.source_bounds.size()) continue;
    double& bound = state.source_bounds[static_cast<std::size_t>(src)];
    // A bound only ever moves earlier. Example: a bound of 5 with t = 3 becomes 3, while a bound
    // of 2 stays.
    if (!std::isfinite(bound) || t < bound) bound = t;
  }
  for (std::size_t r = 0; r < branch.required_exprs.size(); ++r) {
    const std::int32_t expr = branch.required_exprs[r];
    if (expr < 0 || static_cast<std::size_t>(expr) >= state.expr_times.size()) continue;
    // Only the first span.second required expressions have a value position.
    if (static_cast<std::int32_t>(r) >= span.second) continue;
    const std::int32_t position =
        outcome.branch_value_positions[static_cast<std::size_t>(span.first) + r];
    if (position < 0 || static_cast<std::size_t>(position) >= outcome.value_roots.size()) {
      continue;
    }
    const double value = value_root_values[static_cast<std::size_t>(position) * n + i];
    // A zero or non-finite value, or an expression already known by t, leaves its entry unchanged.
    if (!(std::isfinite(value) && value > 0.0)) continue;
    const double known = state.expr_times[static_cast<std::size_t>(expr)];
    if (std::isfinite(known) && known <= t) continue;
    state.expr_times[static_cast<std::size_t>(expr)] = t;
    state.expr_values[static_cast<std::size_t>(expr)] = value;
  }
}

// Later ranks at the time of this one: (input, their outcome slot).
struct TiedRankScratch {
  // Sorted by outcome so each later outcome is evaluated for all its inputs in one batch.
  std::vector<std::pair<std::size_t, std::int32_t>> pairs;
  std::vector<std::size_t> items;  // inputs of the outcome being evaluated
  std::vector<ExactStepLaneInput> inputs;
  std::vector<double> branch_values;
  std::vector<double> value_root_values;
  std::vector<double> survival;
  // Pool reused across groups. state_count counts the slots filled in this group.
  std::vector<ExactSequenceState> states;
  std::size_t state_count = 0;
  std::vector<double> probability;
  std::vector<ExactStepLaneInput> tie_inputs;
};

TiedRankScratch& tied_rank_scratch() {
  thread_local TiedRankScratch buffers;
  return buffers;
}

// The lane's rank after the ranks already observed and the one being added
// now: not recorded, recorded at time t as well, or later.
enum class NextRank { none, tied, later };

// Counts the recorded outcomes (done). The rank being added is done + 1 and the next one is done +
// 2, since the time and label columns are indexed from 1 by rank. Example: with one rank recorded
// and rank_count 2, r = 3 exceeds it, so the result is none. Exact time equality decides a tie.
NextRank next_rank(const ExactRankedLane& lane, const std::uint8_t* observed,
                   std::size_t outcomes, double t) {
  std::int32_t done = 0;
  for (std::size_t u = 0; u < outcomes; ++u) done += observed[u] != 0;
  const std::int32_t r = done + 2;
  if (r > lane.rank_count) return NextRank::none;
  return (*lane.time_columns)[static_cast<std::size_t>(r)][lane.data_row] == t ? NextRank::tied
                                                                              : NextRank::later;
}

bool next_rank_ties(const ExactRankedLane& lane, const std::uint8_t* observed,
                    std::size_t outcomes, double t) {
  return next_rank(lane, observed, outcomes, t) == NextRank::tied;
}

// Branch outcomes of a rank step awaiting the probability that they
// completed alone (ranked ties settled by listing).
struct AloneScratch {
  // Held successor states and their inputs, probabilities and alone flags, filled in parallel.
  // state_count counts the pool slots used in this chunk.
  std::vector<ExactSequenceState> states;
  std::size_t state_count = 0;
  std::vector<ExactStepLaneInput> inputs;
  std::vector<double> probability;
  std::vector<std::uint8_t> alone;
  std::vector<double> survival;
};

AloneScratch& alone_scratch() {
  thread_local AloneScratch buffers;
  return buffers;
}

// Free sources for a state that the next rank ties with: a source whose
// finishing would complete a waiting outcome only at the state's very time
// (with what finished then) stays free, since that outcome may be the tie.
void mark_free_sources_before_tie(const ExactVariantPlan& plan, const std::uint8_t* observed,
                                  std::int32_t slot, ExactSequenceState& state,
                                  ExactRankedLaneWorkspace& ranked) {
  // Marks free sources twice: once for the state as it is, and once for the state with the sources
  // that finished at its time removed.
  mark_exact_ranked_free_sources(plan, observed, slot, state, ranked.known_after,
                                 ranked.completion_spans);
  ExactSequenceState& before = tie_scratch().before;
  copy_state(state, before);
  for (std::size_t x = 0; x < state.source_times.size(); ++x) {
    if (state.source_times[x] != state.time) continue;
    before.source_times[x] = std::numeric_limits<double>::quiet_NaN();
    before.source_bounds[x] = std::numeric_limits<double>::infinity();
  }
  mark_exact_ranked_free_sources(plan, observed, slot, before, ranked.known_after,
                                 ranked.completion_spans);
  // Only sources with no recorded time or bound take the earlier flag. A source that would have
  // completed a waiting outcome only at this instant stays free.
  for (std::size_t x = 0; x < state.free_sources.size(); ++x) {
    if (std::isfinite(state.source_times[x]) || std::isfinite(state.source_bounds[x])) continue;
    state.free_sources[x] = before.free_sources[x];
  }
}

}  // namespace

// Prepares rank `rank`, where 0 is the first response and is read from column rank + 1. A lane
// whose ranks are all consumed adds its trigger-weighted frontier mass to results and stops. Lanes
// with an unknown label or out-of-order time stop with nothing added for this trigger state.
void build_exact_ranked_work(const ExactVariantPlan& plan, const ExactRankedLane* lanes,
                             std::size_t count, std::size_t rank,
                             ExactRankedLaneWorkspace& ranked) {
  (void)plan;
  ExactRankedFrontier& current = ranked.current;
  // Per-lane frontier mass, needed only by lanes that finish here.
  ranked.sums.assign(count, 0.0);
  for (const ExactRankedLaneFrontierEntry& e : current.entries) {
    ranked.sums[static_cast<std::size_t>(e.lane)] += e.probability;
  }
  for (std::size_t j = 0; j < count; ++j) {
    ranked.has_target[j] = 0;
    if (ranked.active[j] == 0) continue;
    const ExactRankedLane& lane = lanes[j];
    if (rank >= static_cast<std::size_t>(lane.rank_count)) {
      ranked.results[j] += ranked.trigger_weight[j] * ranked.sums[j];
      ranked.active[j] = 0;
      continue;
    }
    const int code = (*lane.label_columns)[rank + 1][lane.data_row];
    const std::int32_t slot =
        code >= 0 && static_cast<std::size_t>(code) < plan.outcome_index_by_code.size()
            ? plan.outcome_index_by_code[static_cast<std::size_t>(code)]
            : -1;
    if (slot < 0 || static_cast<std::size_t>(slot) >= ranked.outcome_count) {
      ranked.active[j] = 0;
      continue;
    }
    // Ranks are ordered in time; the conditioned sources would otherwise give
    // a response before the previous one a positive density. Outcomes that
    // complete at one instant are recorded in the order they are listed, so
    // a tie that names them the other way round cannot happen.
    const double t = (*lane.time_columns)[rank + 1][lane.data_row];
    // Deactivates a lane whose time is NaN, earlier than the previous response, or equal to it
    // while naming an outcome listed no later. Example: previous slot 2 at t = 1.0, next slot 1 at
    // t = 1.0 stops the lane.
    if (std::isnan(t) ||
        (rank > 0 && (t < ranked.target_time[j] ||
                      (t == ranked.target_time[j] && slot <= ranked.target_slot[j])))) {
      ranked.active[j] = 0;
      continue;
    }
    ranked.has_target[j] = 1;
    ranked.target_slot[j] = slot;
    ranked.target_time[j] = t;
  }
  ranked.work_items.clear();
  for (auto& items : ranked.work_by_outcome) items.clear();
  // Only entries with positive probability on lanes that have a target become work. Each is
  // indexed into current.entries and grouped by its lane's target outcome.
  for (std::size_t k = 0; k < current.entries.size(); ++k) {
    const ExactRankedLaneFrontierEntry& e = current.entries[k];
    const std::size_t j = static_cast<std::size_t>(e.lane);
    if (!(e.probability > 0.0) || ranked.active[j] == 0 || ranked.has_target[j] == 0) continue;
    ranked.work_items.push_back(static_cast<std::int32_t>(k));
    ranked.work_by_outcome[static_cast<std::size_t>(ranked.target_slot[j])].push_back(
        static_cast<std::int32_t>(k));
  }
}

// Expands every work entry whose target is outcome_slot into next-frontier entries. There are
// three paths: direct branch densities, a tie with the previous response, and ties with later
// ranks recorded at the same time.
void evaluate_exact_ranked_work_group(const ExactVariantPlan& plan, const ExactRankedLane* lanes,
                                      std::int32_t outcome_slot,
                                      const std::vector<std::int32_t>& work_items,
                                      ExactStepLaneWorkspace& step,
                                      ExactRankedLaneWorkspace& ranked) {
  const ExactCompiledOutcomePlan& outcome = plan.outcome_plans[static_cast<std::size_t>(outcome_slot)];
  const std::size_t branches = outcome.branches.size();
  const std::size_t outcomes = ranked.outcome_count;
  ExactRankedFrontier& current = ranked.current;
  ExactRankedFrontier& next = ranked.next;
  ExactSequenceState& state = ranked.scratch_state;
  // Processed in chunks of kRankedStepChunk so per-input buffers stay bounded.
  for (std::size_t off = 0; off < work_items.size(); off += kRankedStepChunk) {
    const std::size_t n = std::min(kRankedStepChunk, work_items.size() - off);
    ranked.inputs.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const ExactRankedLaneFrontierEntry& e =
          current.entries[static_cast<std::size_t>(work_items[off + i])];
      const std::size_t j = static_cast<std::size_t>(e.lane);
      ExactStepLaneInput& input = ranked.inputs[i];
      input.lane = e.lane;
      input.trigger_codes = ranked.trigger_codes[j];
      input.state = &current.states[static_cast<std::size_t>(e.state)];
      input.time = ranked.target_time[j];
      // Each lane's observed mask is its row of `outcomes` bytes. It does not yet include the
      // target being added.
      input.observed = outcomes > 0 ? ranked.observed.data() + j * outcomes : nullptr;
    }
    evaluate_exact_ranked_step_lanes(plan, lanes, ranked.inputs.data(), n, outcome_slot, step,
                                     ranked.branch_values, ranked.value_root_values);
    // Outcomes over several sources are known only not to have completed by
    // the last response: condition on that here rather than on each source.
    exact_ranked_history_survival(plan, lanes, ranked.inputs.data(), n, step,
                                  ranked.history_survival);
    // A response at the previous one's time is not a density: it is the
    // probability that the source finishing then completed this outcome too.
    std::vector<std::uint8_t>& ties = step_scratch().ties;
    ties.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const ExactStepLaneInput& input = ranked.inputs[i];
      const bool tie = input.state->valid && input.time == input.state->time;
      ties[i] = tie ? 1 : 0;
      const double s = ranked.history_survival[i];
      for (std::size_t b = 0; b < branches; ++b) {
        double& v = ranked.branch_values[b * n + i];
        // Densities become conditional on the history. Example: v = 2.0 and s = 0.5 give 4.0. A
        // tied input gets 0, and its mass comes only from the tie ways below.
        v = s > 0.0 && !tie ? v / s : 0.0;
        if (!std::isfinite(v)) v = 0.0;
      }
    }
    // Sources still free after this rank: those a tie at the next rank may
    // complete stay free up to the tie.
    auto mark_free_sources = [&](const ExactRankedLane& lane, const auto& observed) {
      // Reads the shared `state` scratch, so it must be called after `state` holds the successor.
      if (next_rank_ties(lane, observed, outcomes, state.time)) {
        mark_free_sources_before_tie(plan, observed, outcome_slot, state, ranked);
      } else {
        mark_exact_ranked_free_sources(plan, observed, outcome_slot, state, ranked.known_after,
                                       ranked.completion_spans);
      }
    };
    // Merges into an existing next-frontier entry of the same lane when the states are equal, and
    // adds a new entry otherwise. The scan is linear in that lane's entries.
    auto push = [&](std::int32_t lane, double p) {
      std::vector<std::int32_t>& mine = next.lane_entries[static_cast<std::size_t>(lane)];
      for (std::int32_t k : mine) {
        ExactRankedLaneFrontierEntry& other = next.entries[static_cast<std::size_t>(k)];
        if (exact_sequence_states_equal(next.states[static_cast<std::size_t>(other.state)],
                                        state)) {
          other.probability += p;
          return;
        }
      }
      mine.push_back(static_cast<std::int32_t>(next.entries.size()));
      next.entries.push_back({lane, next.add_state(state), p});
    };
    TieScratch& ts = tie_scratch();
    const bool listing = plan.ranked_ties_by_listing;
    for (std::size_t i = 0; i < n; ++i) {
      if (ties[i] == 0) continue;
      const ExactRankedLaneFrontierEntry& e =
          current.entries[static_cast<std::size_t>(work_items[off + i])];
      // Under listing, an instant with no later rank at this time means nothing else may complete
      // with the target.
      const bool alone =
          listing && next_rank(lanes[e.lane], ranked.inputs[i].observed, outcomes,
                               ranked.inputs[i].time) == NextRank::later;
      // Must follow the history-survival call above, whose CDFs it reads at index i of n.
      ranked_tie_subsets(plan, ranked.inputs[i], i, n, outcome_slot, alone, ts);
      for (const std::pair<std::uint32_t, double>& way : ts.subsets) {
        const double p = way.second * e.probability;
        if (!(p > 0.0)) continue;
        // A tie keeps the previous state's time. Only bounds of the target's free sources that
        // finished are set to it.
        copy_state(*ranked.inputs[i].state, state);
        // The target's free sources that had finished are now known to have.
        for (std::size_t k = 0; k < ts.free.size(); ++k) {
          if (((way.first >> k) & 1U) == 0) continue;
          double& bound = state.source_bounds[static_cast<std::size_t>(ts.free[k])];
          if (!std::isfinite(bound) || state.time < bound) bound = state.time;
        }
        mark_free_sources(lanes[e.lane], ranked.inputs[i].observed);
        push(e.lane, p);
      }
    }
    AloneScratch& as = alone_scratch();
    as.state_count = 0;
    as.inputs.clear();
    as.probability.clear();
    as.alone.clear();
    for (std::size_t b = 0; b < branches; ++b) {
      for (std::size_t i = 0; i < n; ++i) {
        const double v = ranked.branch_values[b * n + i];
        const ExactRankedLaneFrontierEntry& e =
            current.entries[static_cast<std::size_t>(work_items[off + i])];
        const double p = v * e.probability;
        if (!(v > 0.0) || !(p > 0.0)) continue;
        apply_outcome_branch(outcome, b, ranked.inputs[i], ranked.value_root_values, n, i, state);
        // Without listing, every branch takes the direct path below.
        const NextRank after =
            listing ? next_rank(lanes[e.lane], ranked.inputs[i].observed, outcomes, state.time)
                    : NextRank::tied;
        if (after == NextRank::tied) {
          // The plans' value stands where they settle ties as ranked data
          // do; a tie with the next rank settles what completed with this.
          mark_free_sources(lanes[e.lane], ranked.inputs[i].observed);
          push(e.lane, p);
          continue;
        }
        // Pool slots are reused across chunks. Pointers into as.states are taken only after the
        // loop, since emplace_back may reallocate.
        if (as.state_count == as.states.size()) as.states.emplace_back();
        ExactSequenceState& held = as.states[as.state_count++];
        copy_state(state, held);
        // Held states keep free the sources a same-instant completion could involve, so the alone
        // probability can weigh them.
        mark_free_sources_before_tie(plan, ranked.inputs[i].observed, outcome_slot, held, ranked);
        ExactStepLaneInput input = ranked.inputs[i];
        input.time = state.time;
        as.inputs.push_back(input);
        as.probability.push_back(p);
        as.alone.push_back(after == NextRank::later ? 1 : 0);
      }
    }
    if (!as.inputs.empty()) {
      // The plans let an event take a tie from an and listed before it
      // and count an and listed after it as later: a ranked response
      // completed alone, or with what is recorded next at its time.
      const std::size_t m = as.inputs.size();
      for (std::size_t z = 0; z < m; ++z) as.inputs[z].state = &as.states[z];
      // Its survival values are not read here. The call leaves the source CDFs for the held
      // states, which ranked_alone_probability reads at index z of m.
      exact_ranked_history_survival(plan, lanes, as.inputs.data(), m, step, as.survival);
      for (std::size_t z = 0; z < m; ++z) {
        const double q = ranked_alone_probability(plan, as.inputs[z], z, m, outcome_slot,
                                                  as.alone[z] != 0, ts);
        const double p = q * as.probability[z];
        if (!(p > 0.0)) continue;
        copy_state(as.states[z], state);
        // The alone step has settled the instant, so free sources are marked normally for the
        // state pushed.
        mark_exact_ranked_free_sources(plan, as.inputs[z].observed, outcome_slot, state,
                                       ranked.known_after, ranked.completion_spans);
        push(as.inputs[z].lane, p);
      }
    }

    // Later ranks recorded at this very time name outcomes that completed
    // with this one. They are recorded in listed order, but the plans may
    // count one of them as completing first: then this one is its tie.
    TiedRankScratch& tr = tied_rank_scratch();
    tr.pairs.clear();
    for (std::size_t i = 0; i < n; ++i) {
      // Inputs tied with the previous response were handled above.
      if (ties[i] != 0) continue;
      const std::size_t j = static_cast<std::size_t>(ranked.inputs[i].lane);
      const ExactRankedLane& lane = lanes[j];
      std::int32_t done = 0;
      for (std::size_t u = 0; u < outcomes; ++u) done += ranked.observed[j * outcomes + u] != 0;
      const double t = ranked.inputs[i].time;
      // This is the lane's last rank.
      if (listing && done + 1 == lane.rank_count) {
        // Nothing recorded after this rank: an outcome the plans let take a
        // tie from this one may have completed with it, unrecorded.
        for (std::int32_t w : plan.ranked_tie_takers[static_cast<std::size_t>(outcome_slot)]) {
          if (ranked.observed[j * outcomes + static_cast<std::size_t>(w)] == 0) {
            tr.pairs.emplace_back(i, w);
          }
        }
      }
      // Walks later ranks at the same time. It stops at the first that differs in time or names an
      // outcome not listed after this one.
      for (std::int32_t r = done + 2; r <= lane.rank_count; ++r) {
        if ((*lane.time_columns)[static_cast<std::size_t>(r)][lane.data_row] != t) break;
        const int code = (*lane.label_columns)[static_cast<std::size_t>(r)][lane.data_row];
        const std::int32_t w =
            code >= 0 && static_cast<std::size_t>(code) < plan.outcome_index_by_code.size()
                ? plan.outcome_index_by_code[static_cast<std::size_t>(code)]
                : -1;
        if (w <= outcome_slot || static_cast<std::size_t>(w) >= outcomes) break;
        tr.pairs.emplace_back(i, w);
      }
    }
    // Grouping by outcome w lets each batch share one compiled outcome plan.
    std::sort(tr.pairs.begin(), tr.pairs.end(),
              [](const std::pair<std::size_t, std::int32_t>& a,
                 const std::pair<std::size_t, std::int32_t>& b) {
                return a.second != b.second ? a.second < b.second : a.first < b.first;
              });
    for (std::size_t g = 0; g < tr.pairs.size();) {
      const std::int32_t w = tr.pairs[g].second;
      tr.items.clear();
      tr.inputs.clear();
      for (; g < tr.pairs.size() && tr.pairs[g].second == w; ++g) {
        tr.items.push_back(tr.pairs[g].first);
        tr.inputs.push_back(ranked.inputs[tr.pairs[g].first]);
      }
      const std::size_t m = tr.inputs.size();
      const ExactCompiledOutcomePlan& first = plan.outcome_plans[static_cast<std::size_t>(w)];
      evaluate_exact_ranked_step_lanes(plan, lanes, tr.inputs.data(), m, w, step,
                                       tr.branch_values, tr.value_root_values);
      exact_ranked_history_survival(plan, lanes, tr.inputs.data(), m, step, tr.survival);
      // The later outcome completing first, as the plans count it.
      tr.state_count = 0;
      tr.probability.clear();
      tr.tie_inputs.clear();
      for (std::size_t b = 0; b < first.branches.size(); ++b) {
        for (std::size_t q = 0; q < m; ++q) {
          const double s = tr.survival[q];
          // Same conditioning on history as for the target's own densities.
          const double v = s > 0.0 ? tr.branch_values[b * m + q] / s : 0.0;
          const ExactRankedLaneFrontierEntry& e =
              current.entries[static_cast<std::size_t>(work_items[off + tr.items[q]])];
          const double p = v * e.probability;
          if (!(std::isfinite(v) && v > 0.0) || !(p > 0.0)) continue;
          if (tr.state_count == tr.states.size()) tr.states.emplace_back();
          ExactSequenceState& after = tr.states[tr.state_count++];
          // The state after w completed at this instant, kept in the pool and weighed below as a
          // tie for this outcome.
          apply_outcome_branch(first, b, tr.inputs[q], tr.value_root_values, m, q, after);
          mark_free_sources_before_tie(plan, tr.inputs[q].observed, w, after, ranked);
          tr.probability.push_back(p);
          tr.tie_inputs.push_back(tr.inputs[q]);
        }
      }
      // Then this one at the same instant.
      const std::size_t z_count = tr.tie_inputs.size();
      // g has already moved past this group, so continuing starts the next one.
      if (z_count == 0) continue;
      // Pointers are taken only now, as the pool may have grown above.
      for (std::size_t z = 0; z < z_count; ++z) tr.tie_inputs[z].state = &tr.states[z];
      // Recomputed so the tie code finds CDFs for these states at index z of z_count.
      exact_ranked_history_survival(plan, lanes, tr.tie_inputs.data(), z_count, step, tr.survival);
      for (std::size_t z = 0; z < z_count; ++z) {
        const ExactStepLaneInput& tied = tr.tie_inputs[z];
        const bool alone = listing && next_rank(lanes[tied.lane], tied.observed, outcomes,
                                                tied.time) == NextRank::later;
        ranked_tie_subsets(plan, tied, z, z_count, outcome_slot, alone, ts);
        for (const std::pair<std::uint32_t, double>& way : ts.subsets) {
          const double p = way.second * tr.probability[z];
          if (!(p > 0.0)) continue;
          copy_state(tr.states[z], state);
          for (std::size_t k = 0; k < ts.free.size(); ++k) {
            if (((way.first >> k) & 1U) == 0) continue;
            double& bound = state.source_bounds[static_cast<std::size_t>(ts.free[k])];
            if (!std::isfinite(bound) || state.time < bound) bound = state.time;
          }
          if (next_rank_ties(lanes[tied.lane], tied.observed, outcomes, state.time)) {
            mark_free_sources_before_tie(plan, tied.observed, outcome_slot, state, ranked);
          } else {
            mark_exact_ranked_free_sources(plan, tied.observed, outcome_slot, state,
                                           ranked.known_after, ranked.completion_spans);
          }
          push(tr.tie_inputs[z].lane, p);
        }
      }
    }
  }
}

// One log-likelihood per lane, left at min_ll when the summed likelihood is not a positive finite
// number. Lanes are processed in chunks of kRankedLaneChunk, each checked for interruption.
void exact_ranked_loglik_lanes(const ExactVariantPlan& plan, const ExactRankedLane* lanes,
                               std::size_t count, double min_ll, ExactStepLaneWorkspace& step,
                               ExactRankedLaneWorkspace& ranked, double* out) {
  std::fill(out, out + count, min_ll);
  const std::size_t outcomes = ranked.outcome_count;
  // Plans without trigger states still run once, with null codes and weight 1.
  const std::size_t states = std::max<std::size_t>(plan.trigger_states.size(), 1);
  // A single state without factors weighs every lane 1, so the parameter reads are skipped.
  const bool plain = plan.trigger_states.size() <= 1 &&
                     (plan.trigger_states.empty() || plan.trigger_states[0].factor_count == 0);
  for (std::size_t off = 0; off < count; off += kRankedLaneChunk) {
    const std::size_t n = std::min(kRankedLaneChunk, count - off);
    const ExactRankedLane* chunk = lanes + off;
    runtime::poll_interrupt();
    ranked.results.assign(n, 0.0);
    ranked.trigger_weight.resize(n);
    ranked.trigger_codes.resize(n);
    ranked.active.resize(n);
    ranked.has_target.resize(n);
    ranked.target_slot.resize(n);
    ranked.target_time.resize(n);
    ranked.observed.resize(n * outcomes);
    std::int32_t max_rank = 0;
    // Steps run up to the longest lane in the chunk. Shorter lanes finish inside
    // build_exact_ranked_work when their rank count is reached.
    for (std::size_t j = 0; j < n; ++j) max_rank = std::max(max_rank, chunk[j].rank_count);
    for (std::size_t s = 0; s < states; ++s) {
      const std::uint8_t* codes = trigger_state_codes(plan, s);
      ranked.current.clear(n);
      ranked.next.clear(n);
      std::fill(ranked.observed.begin(), ranked.observed.end(), std::uint8_t{0});
      for (std::size_t j = 0; j < n; ++j) {
        const double w = plain ? 1.0 : lane_trigger_weight(plan, s, chunk[j]);
        ranked.trigger_weight[j] = w;
        ranked.trigger_codes[j] = codes;
        // A lane with zero weight in this trigger state skips it.
        ranked.active[j] = w > 0.0 ? 1 : 0;
        ranked.has_target[j] = 0;
        if (ranked.active[j] == 0) continue;
        ranked.current.lane_entries[j].push_back(
            static_cast<std::int32_t>(ranked.current.entries.size()));
        ranked.current.entries.push_back(
            {static_cast<std::int32_t>(j), ranked.current.add_state(step.empty_state), 1.0});
      }
      for (std::int32_t k = 0; k < max_rank; ++k) {
        build_exact_ranked_work(plan, chunk, n, static_cast<std::size_t>(k), ranked);
        // Outcome groups run in slot order. All write into ranked.next, whose merging happens per
        // lane.
        for (std::size_t slot = 0; slot < outcomes; ++slot) {
          if (ranked.work_by_outcome[slot].empty()) continue;
          evaluate_exact_ranked_work_group(plan, chunk, static_cast<std::int32_t>(slot),
                                           ranked.work_by_outcome[slot], step, ranked);
        }
        for (std::size_t j = 0; j < n; ++j) {
          if (ranked.active[j] == 0 || ranked.has_target[j] == 0) continue;
          // No surviving successor means the data are impossible for this lane under this trigger
          // state.
          if (ranked.next.lane_entries[j].empty()) {
            ranked.active[j] = 0;
          } else {
            // Marked only after evaluation, so the target counted as waiting while its own step
            // was weighed.
            ranked.observed[j * outcomes + static_cast<std::size_t>(ranked.target_slot[j])] = 1;
          }
        }
        // The swap reuses both frontiers' storage, and the old current becomes the empty next.
        std::swap(ranked.current, ranked.next);
        ranked.next.clear(n);
      }
      ranked.sums.assign(n, 0.0);
      for (const ExactRankedLaneFrontierEntry& e : ranked.current.entries) {
        ranked.sums[static_cast<std::size_t>(e.lane)] += e.probability;
      }
      // Lanes still active here have exactly max_rank ranks. Shorter ones already added their mass
      // when they finished, so no lane is counted twice.
      for (std::size_t j = 0; j < n; ++j) {
        if (ranked.active[j] != 0) ranked.results[j] += ranked.trigger_weight[j] * ranked.sums[j];
      }
    }
    for (std::size_t j = 0; j < n; ++j) {
      const double r = ranked.results[j];
      // Log of the trigger-weighted total, otherwise the floor set at the start.
      if (std::isfinite(r) && r > 0.0) out[off + j] = std::log(r);
    }
  }
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

/*
 * Sorts the observed trials into likelihood work in one pass over the trials. Each trial is read
 * at its first data row. A trial of unknown component gets one evaluation per active mixture
 * component, and each evaluation goes to one of three places: the ranked list of its variant plan,
 * an interval-probability group for truncation, censoring or missingness, or a plain log-density
 * group. Groups are found or made by linear search on their keys. After the pass, groups without
 * mixture slots are turned into lane batches, and the schedule is marked direct only when every
 * trial has exactly one plain evaluation.
 */
#include "eval/observation/observation_schedule.hpp"

#include <climits>
#include <cmath>
#include <stdexcept>
#include <limits>

namespace tervalen {
namespace eval {
namespace detail {

namespace {

// Stands as the upper truncation bound when there is no censoring, so an untruncated trial has the
// window [0, inf).
constexpr double kInf = std::numeric_limits<double>::infinity();
// Stored as a lane's time when no density time applies, such as an unlabelled or untimed response
// or a censored interval lane.
const double kNa = std::numeric_limits<double>::quiet_NaN();

// R's NA_integer_ without R headers.
constexpr int kNaInt = INT_MIN;

// Lays the rows out leaf by leaf, with leaf_rows[a * lanes + j] = rows[j] + offsets[a]. For rows
// {10, 20} and offsets {0, 1} this gives {10, 20, 11, 21}. The stride is the batch's full lane
// count, so rows must be complete before this is called.
void fill_leaf_rows(const std::vector<std::vector<std::int32_t>>& leaf_row_offsets,
                    std::int32_t plan, ObservationLaneBatch* batch) {
  const std::vector<std::int32_t>& offsets = leaf_row_offsets[static_cast<std::size_t>(plan)];
  const std::size_t lanes = batch->rows.size();
  batch->stride = lanes;
  batch->leaf_rows.resize(offsets.size() * lanes);
  for (std::size_t a = 0; a < offsets.size(); ++a) {
    std::int32_t* out = batch->leaf_rows.data() + a * lanes;
    for (std::size_t j = 0; j < lanes; ++j) out[j] = batch->rows[j] + offsets[a];
  }
}

// Keyed on plan and observation-plan pointer. The returned pointer is only good until the next
// call appends a group and the vector may reallocate.
ObservationScheduleGroup* plain_group(std::vector<ObservationScheduleGroup>* groups,
                                      std::int32_t plan,
                                      const ObservationProbabilityPlan* observation) {
  for (ObservationScheduleGroup& group : *groups) {
    if (group.plan == plan && group.observation == observation) return &group;
  }
  groups->emplace_back();
  groups->back().plan = plan;
  groups->back().observation = observation;
  return &groups->back();
}

}  // namespace

ObservationLaneBatchView observation_batch_view(const ParamMatrixView* params,
                                                const ObservationLaneBatch& batch,
                                                std::size_t off, std::size_t count) {
  ObservationLaneBatchView view;
  view.params = params;
  // Prebuilt batches have rows leaf by leaf instead of offsets per lane.
  view.leaf_offsets = batch.leaf_offsets.empty() ? nullptr : batch.leaf_offsets.data() + off;
  view.rows = batch.rows.data() + off;
  view.times = batch.times.data() + off;
  // Shifted by off only within the first leaf block. Since stride stays the whole batch's lane
  // count, leaf a of view lane j is at leaf_rows[a * stride + j].
  view.leaf_rows = batch.leaf_rows.empty() ? nullptr : batch.leaf_rows.data() + off;
  view.stride = batch.stride;
  view.count = count;
  return view;
}

// Ranks past the columns supplied stay null. For example, max_rank 3 with two label columns gives
// {null, L1, L2, null}.
void make_exact_trial_columns(const ObservedDataColumns& data, std::vector<const int*>* labels,
                              std::vector<const double*>* times) {
  const std::size_t ranks = static_cast<std::size_t>(data.max_rank);
  labels->assign(ranks + 1, nullptr);
  times->assign(ranks + 1, nullptr);
  for (std::size_t r = 1; r <= ranks && r <= data.labels.size(); ++r) {
    (*labels)[r] = data.labels[r - 1];
    (*times)[r] = data.times[r - 1];
  }
}

// An existing group is returned as it is. Terms and covers_all are worked out only when the group
// is first made, from the observation plan's root.
ExactResponseScheduleGroup* exact_response_schedule_group(
    std::vector<ExactResponseScheduleGroup>* groups, std::int32_t plan,
    ExactResponseMeasure measure, const ObservationProbabilityPlan* observation,
    const ExactVariantPlan& variant_plan) {
  for (ExactResponseScheduleGroup& group : *groups) {
    if (group.plan == plan && group.measure == measure && group.observation == observation) {
      return &group;
    }
  }
  groups->emplace_back();
  ExactResponseScheduleGroup& group = groups->back();
  group.plan = plan;
  group.measure = measure;
  group.observation = observation;
  // A plan with no root or no nodes contributes no terms.
  const bool empty_plan = observation->root < 0 || observation->nodes.empty();
  if (!empty_plan) {
    append_exact_outcome_term(variant_plan, *observation, observation->root, &group.terms);
  }
  const std::size_t outcome_plans = variant_plan.outcome_plans.size();
  if (empty_plan) {
    // An empty plan covers all outcomes only when there are none.
    group.covers_all = outcome_plans == 0;
  } else if (group.terms.size() == outcome_plans) {
    std::vector<bool> seen(outcome_plans, false);
    bool all = true;
    for (const ExactOutcomeTerm& term : group.terms) {
      const bool valid = term.outcome_slot >= 0 &&
                         static_cast<std::size_t>(term.outcome_slot) < outcome_plans;
      if (!valid || seen[static_cast<std::size_t>(term.outcome_slot)] || term.weight != 1.0) {
        all = false;
        break;
      }
      seen[static_cast<std::size_t>(term.outcome_slot)] = true;
    }
    group.covers_all = all;
  }
  return &group;
}

// A ranked model's first response without its time needs the probability
// of its label with ties settled by listing, which is not evaluated (label
// probabilities and predictions ask for it too).
constexpr const char* kRankedFirstUntimed =
    "exact likelihood of ranked responses does not support a response without its time "
    "(censored, or the label probabilities of response_probabilities() and predict(), say) when "
    "an and of accumulators can complete at one instant with an event of one of them (~ a1 & a2 "
    "beside ~ a2, say)";

void build_observation_likelihood_schedule(
    const std::vector<ComponentObservationPlan>& observation_plans, bool direct_observation,
    const ComponentMixturePlan& mixture, const std::vector<std::int32_t>& variant_by_component,
    const std::vector<ExactVariantPlan>& plans,
    const std::vector<std::vector<std::int32_t>>& leaf_row_offsets, std::uint64_t leaf_count,
    const ObservedDataColumns& data, ObservationLikelihoodSchedule* schedule) {
  ObservationLikelihoodSchedule& s = *schedule;
  s = ObservationLikelihoodSchedule();
  // A zero trial_stride falls back to one data row per leaf.
  const std::uint64_t stride = data.trial_stride != 0 ? data.trial_stride : leaf_count;
  // Without a component column every trial's component is unknown.
  const auto component_of = [&](std::uint64_t row) {
    return data.component != nullptr ? data.component[row] : kNaInt;
  };
  // Integer division, so trailing rows that do not fill a whole trial are dropped, and a zero
  // stride gives no trials.
  s.trial_count = stride == 0 ? 0 : data.row_count / stride;
  s.slot_count = mixture.active.size();
  s.onsets = data.onsets;
  s.trial_stride = stride;
  s.cells = data.cells;
  // With condition cells, the parameter matrix holds one block of leaf rows per cell rather than
  // per data row.
  s.param_rows = data.cells != nullptr ? data.cell_count * leaf_count : data.row_count;
  s.ranked_by_plan.assign(plans.size(), {});
  // Rank columns are read only for direct observation with more than one rank.
  const bool ranked_columns = data.max_rank > 1 && direct_observation;
  if (ranked_columns) make_exact_trial_columns(data, &s.label_columns, &s.time_columns);
  const bool censoring = data.lower_truncation != nullptr;

  // Evaluations per trial, counted up to 2: all that matters is whether each
  // trial has exactly one.
  std::vector<std::uint8_t> counted(static_cast<std::size_t>(s.trial_count), 0);
  auto count = [&](std::uint64_t v) {
    std::uint8_t& c = counted[static_cast<std::size_t>(v)];
    if (c < 2) ++c;
  };
  bool any_slot = false;
  // Without a trial of unknown component in a mixture nothing is split into
  // slots: plain observations then go straight into their group's batch.
  bool may_split = false;
  // The scan stops at the first trial with an NA component. A single-component mixture never
  // splits.
  if (mixture.active.size() > 1) {
    for (std::uint64_t v = 0; v < s.trial_count && !may_split; ++v) {
      may_split = component_of(v * stride) == kNaInt;
    }
  }
  struct Evaluation {
    std::int32_t component;
    std::int32_t slot;
  };
  std::vector<Evaluation> evaluations;

  for (std::uint64_t v = 0; v < s.trial_count; ++v) {
    const std::uint64_t r = v * stride;
    // The first rank's label and time decide how a single-response trial is scored.
    const int label_code = data.labels[0][r];
    const bool labelled = label_code != kNaInt;
    const double t = data.times[0][r];
    const int k = component_of(r);
    double lt = 0.0, ut = kInf, lc = 0.0, uc = 0.0;
    int m = kNaInt;
    if (censoring) {
      lt = data.lower_truncation[r];
      ut = data.upper_truncation[r];
      lc = data.left_censoring[r];
      uc = data.right_censoring[r];
      m = data.missingness[r];
    }
    // Only a positive lower bound or a finite upper bound truncates: lt 0 with ut inf does not.
    const bool truncated = censoring && (lt > 0.0 || std::isfinite(ut));
    // Truncation keeps only trials whose response time lies in [LT, UT]: one
    // observed outside it, or a trial with no response time at all that is
    // not censored, cannot be in the data.
    const bool untimed = std::isnan(t) && m == kNaInt;
    // With lt 0.2 and ut 1.5, a time of 2 is outside. An unlabelled trial with no time and no
    // missingness code is outside too, while a labelled one is taken as lying inside the window.
    const bool outside = truncated && (std::isnan(t) ? untimed && !labelled : t < lt || t > ut);
    // A label seen without its time still had its time inside the window.
    const bool label_in_window = truncated && untimed && labelled;
    if (truncated) {
      if (s.truncated.empty()) s.truncated.assign(static_cast<std::size_t>(s.trial_count), 0);
      s.truncated[static_cast<std::size_t>(v)] = outside ? kTruncatedOutside : kTruncatedInside;
    }
    // Counted only when rank 2 has a label: consecutive labelled ranks from rank 1, up to
    // max_rank. For example, labels at ranks 1 and 2 with rank 3 NA give 2.
    std::int32_t rank_count = 1;
    if (ranked_columns && s.label_columns[2][r] != kNaInt) {
      rank_count = 0;
      while (rank_count < data.max_rank && s.label_columns[rank_count + 1][r] != kNaInt) {
        ++rank_count;
      }
    }

    evaluations.clear();
    if (k == kNaInt) {
      // A slot index is given only when there are several components to weigh. Otherwise the one
      // evaluation stays unslotted like a known component.
      const bool split = mixture.active.size() > 1;
      for (std::size_t i = 0; i < mixture.active.size(); ++i) {
        evaluations.push_back({mixture.active[i], split ? static_cast<std::int32_t>(i) : -1});
      }
      if (split) {
        s.mixture_trials.push_back(v);
        any_slot = true;
      }
    } else {
      evaluations.push_back({k, -1});
    }

    for (const Evaluation& e : evaluations) {
      const std::int32_t p = variant_by_component[static_cast<std::size_t>(e.component)];
      const ComponentObservationPlan& o = observation_plans[static_cast<std::size_t>(e.component)];
      const ExactVariantPlan& variant_plan = plans[static_cast<std::size_t>(p)];
      ObservationScheduleEntry entry;
      entry.trial = v;
      entry.row = static_cast<std::int32_t>(s.param_row(v, leaf_count));
      entry.time = t;
      entry.slot = e.slot;
      entry.rank = rank_count;
      // Copies the evaluation's trial, row, time, slot and rank into an interval entry with its
      // bounds and normalizer flag.
      auto response_entry = [&](double lower, double upper, bool normalizer) {
        ExactResponseScheduleEntry out;
        out.trial = v;
        out.row = entry.row;
        out.time = t;
        out.slot = e.slot;
        out.rank = rank_count;
        out.lower = lower;
        out.upper = upper;
        out.normalizer = normalizer;
        return out;
      };
      // Ranked recording lists outcomes completing at one instant in listed
      // order; where the plans settle such a tie otherwise, a trial's one
      // recorded response is scored as a ranked one.
      const bool ranked_first =
          ranked_columns && rank_count == 1 && labelled && variant_plan.ranked_ties_by_listing;
      // An untimed ranked first response would need tie probabilities that are not evaluated, so
      // it is refused rather than scored otherwise.
      if (ranked_first && std::isnan(t)) throw std::runtime_error(kRankedFirstUntimed);
      // Ranked evaluations only add a normalizer over [lt, ut] when truncated. Their per-rank work
      // is done later from ranked_by_plan.
      if (rank_count > 1 || ranked_first) {
        if (!variant_plan.ranked_inexact_reason.empty()) {
          throw std::runtime_error(variant_plan.ranked_inexact_reason);
        }
        // The normalizer is the probability of any response within the truncation window, filed as
        // an AnyResponse interval.
        if (truncated) {
          ExactResponseScheduleGroup* group = exact_response_schedule_group(
              &s.response_groups, p, ExactResponseMeasure::AnyResponse, &o.any_observed,
              variant_plan);
          group->entries.push_back(response_entry(lt, ut, true));
        }
        s.ranked_by_plan[static_cast<std::size_t>(p)].push_back(entry);
        count(v);
        continue;
      }
      if (truncated) {
        ExactResponseScheduleGroup* group = exact_response_schedule_group(
            &s.response_groups, p, ExactResponseMeasure::AnyResponse, &o.any_observed,
            variant_plan);
        group->entries.push_back(response_entry(lt, ut, true));
      }
      // Missingness code 1 adds the interval [lt, lc], code 2 adds [uc, ut], and code 3 adds both.
      // These evaluations are not counted, so such trials stop the schedule from being direct.
      if (std::isnan(t) && (m != kNaInt || label_in_window)) {
        const ObservationProbabilityPlan* plan =
            labelled ? &o.probability_plans[static_cast<std::size_t>(o.code_count + label_code)]
                     : &o.any_observed;
        ExactResponseScheduleGroup* group = exact_response_schedule_group(
            &s.response_groups, p,
            labelled ? ExactResponseMeasure::OutcomeTerms : ExactResponseMeasure::AnyResponse,
            plan, variant_plan);
        if (label_in_window) group->entries.push_back(response_entry(lt, ut, false));
        if (m == 1 || m == 3) group->entries.push_back(response_entry(lt, lc, false));
        if (m == 2 || m == 3) group->entries.push_back(response_entry(uc, ut, false));
        continue;
      }
      // Untimed labelled responses without truncation or missingness use the entry at code_count +
      // label_code.
      const ObservationProbabilityPlan* plan = nullptr;
      if (!labelled) {
        plan = &o.log_plans[0];
      } else if (!std::isnan(t)) {
        plan = &o.log_plans[static_cast<std::size_t>(label_code)];
      } else {
        plan = &o.log_plans[static_cast<std::size_t>(o.code_count + label_code)];
      }
      // A time is kept only for a timed label below code_count. Every other lane carries NaN.
      entry.time = labelled && !std::isnan(t) && label_code < o.code_count ? t : kNa;
      ObservationScheduleGroup* group = plain_group(&s.groups, p, plan);
      // When trials may be split, entries are kept so slots can be sorted later. Otherwise the
      // lane goes straight into the batch.
      if (may_split) {
        group->entries.push_back(entry);
      } else {
        group->batch.rows.push_back(entry.row);
        group->batch.times.push_back(entry.time);
        group->trials.push_back(v);
      }
      count(v);
    }
  }

  // counted caps at 2, so any trial evaluated zero times or more than once makes this false.
  bool one_each = true;
  for (std::uint8_t c : counted) one_each = one_each && c == 1;
  s.direct = s.response_groups.empty() && !any_slot && one_each;

  // Only groups whose entries are all unslotted move into the batch. The swap also releases the
  // entries' capacity, and groups filled directly have no entries to move.
  for (ObservationScheduleGroup& group : s.groups) {
    bool plain = true;
    for (const ObservationScheduleEntry& e : group.entries) plain = plain && e.slot == -1;
    if (!plain) continue;
    ObservationLaneBatch& batch = group.batch;
    for (const ObservationScheduleEntry& e : group.entries) {
      batch.rows.push_back(e.row);
      batch.times.push_back(e.time);
      group.trials.push_back(e.trial);
    }
    std::vector<ObservationScheduleEntry>().swap(group.entries);
  }
  // Each unslotted interval lane points at its plan's leaf offsets and carries NaN as its time,
  // with lower and upper kept parallel to the rows. Leaf rows are then built once all lanes are
  // in.
  for (ExactResponseScheduleGroup& group : s.response_groups) {
    bool plain = true;
    for (const ExactResponseScheduleEntry& e : group.entries) plain = plain && e.slot == -1;
    if (!plain) continue;
    const std::int32_t* offsets = leaf_row_offsets[static_cast<std::size_t>(group.plan)].data();
    for (const ExactResponseScheduleEntry& e : group.entries) {
      group.batch.leaf_offsets.push_back(offsets);
      group.batch.rows.push_back(e.row);
      group.batch.times.push_back(kNa);
      group.lower.push_back(e.lower);
      group.upper.push_back(e.upper);
    }
    fill_leaf_rows(leaf_row_offsets, group.plan, &group.batch);
  }
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

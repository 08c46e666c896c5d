/*
 * Checks how observed data columns become an observation likelihood schedule, and how its lanes
 * are merged and scored. Fixture compiles a three-leaf race into a likelihood context, with either
 * one component or a two-component mixture, and Trials writes each trial to three consecutive
 * rows; schedule() passes both to build_observation_likelihood_schedule. The schedule tests check
 * which log plan a label, a missing time or censoring selects, the response groups for normalisers
 * and censoring, mixture slots for unknown components, and ranked entries. The later tests build
 * parameter tables by hand to check ProbabilityLaneGroups merging and scattering, and the
 * no-response probability.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "compile/variant_projection.hpp"
#include "eval/observation/likelihood_context.hpp"
#include "eval/observation/observation_schedule.hpp"
#include "observation_context_support.hpp"
#include "projection_test_support.hpp"

namespace tervalen {
namespace {

using namespace eval::detail;
using testing_support::ModelBuilder;

// INT_MIN is the missing value for the label, component and missingness columns; kNa plays that
// role for times.
constexpr int kNaInt = INT_MIN;
const double kNa = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A race of A, B and C over three rows per trial; component x holds A and
// B, y holds B and C.
struct Fixture {
  ModelBuilder builder;
  compile::CompiledModel compiled;
  // Filled by complete_identity_context together with compiled; the schedule reads its plans,
  // offsets and mixture from here.
  NativeLikelihoodContext context;

  explicit Fixture(bool mixture) {
    ModelBuilder& b = builder;
    b.leaf("A");
    b.leaf("B");
    b.leaf("C");
    b.outcome("A", b.ev(0));
    b.outcome("B", b.ev(1));
    b.outcome("C", b.ev(2));
    std::vector<std::string> ids;
    if (mixture) {
      // Components x and y overlap on leaf B and carry unequal weights.
      b.component("x", {0, 1}).weight = 1.0;
      b.component("y", {1, 2}).weight = 3.0;
      ids = {"x", "y"};
    } else {
      b.component("only", {0, 1, 2}).weight = 1.0;
      ids = {"only"};
    }
    testing_support::complete_identity_context(b, ids, {"A", "B", "C"}, &compiled, &context);
  }

  // Every context field comes from the fixture, so the data columns are the only input that varies
  // between tests.
  ObservationLikelihoodSchedule schedule(const ObservedDataColumns& data) const {
    ObservationLikelihoodSchedule s;
    build_observation_likelihood_schedule(context.observation_plans, context.direct_observation,
                                          context.mixture, context.variant_by_component,
                                          context.plans, context.leaf_row_offsets,
                                          context.leaf_count, data, &s);
    return s;
  }
};

// Trial-level values are written to every row of the trial.
struct Trials {
  // Parallel columns with one entry per row; add keeps them all the same length.
  std::vector<int> component, label, label2, missingness;
  std::vector<double> time, time2, lt, ut, lc, uc;

  // The defaults describe a plain trial: missing missingness, truncation from 0 to +inf, zero
  // censoring bounds and no second label.
  void add(int k, int l, double t, int m = kNaInt, double lower = 0, double upper = kInf,
           double left = 0, double right = 0, int l2 = kNaInt) {
    for (int row = 0; row < 3; ++row) {
      component.push_back(k);
      label.push_back(l);
      time.push_back(t);
      missingness.push_back(m);
      lt.push_back(lower);
      ut.push_back(upper);
      lc.push_back(left);
      uc.push_back(right);
      label2.push_back(l2);
      // Second times stay NaN even when a second label is given.
      time2.push_back(kNa);
    }
  }

  // Censoring columns are attached only on request, and second-rank columns only when max_rank
  // exceeds 1, so one Trials can be read several ways.
  ObservedDataColumns columns(bool censoring, int max_rank = 1) const {
    ObservedDataColumns d;
    d.row_count = component.size();
    d.max_rank = max_rank;
    d.component = component.data();
    d.labels = {label.data()};
    d.times = {time.data()};
    if (max_rank > 1) {
      d.labels.push_back(label2.data());
      d.times.push_back(time2.data());
    }
    if (censoring) {
      d.lower_truncation = lt.data();
      d.upper_truncation = ut.data();
      d.left_censoring = lc.data();
      d.right_censoring = uc.data();
      d.missingness = missingness.data();
    }
    return d;
  }
};

TEST(ObservationSchedule, PlainObservedTrialsMakeADirectSchedule) {
  const Fixture f(false);
  Trials t;
  // Labels 1, 3, 1 make two groups, label 1 holding trials 0 and 2.
  t.add(1, 1, 0.5);
  t.add(1, 3, 0.7);
  t.add(1, 1, 0.9);
  const ObservationLikelihoodSchedule s = f.schedule(t.columns(true));
  EXPECT_EQ(s.trial_count, 3u);
  EXPECT_TRUE(s.direct);
  EXPECT_TRUE(s.truncated.empty());  // LT 0 and UT +inf is no truncation
  ASSERT_EQ(s.groups.size(), 2u);
  // observation_plans is read at index 1, the component code every trial here uses; the log plans
  // picked match labels 1 and 3.
  const auto& plan = f.context.observation_plans[1];
  EXPECT_EQ(s.groups[0].observation, &plan.log_plans[1]);
  EXPECT_EQ(s.groups[1].observation, &plan.log_plans[3]);
  // Plain groups hold their lanes only: rows, times and trials.
  ASSERT_TRUE(s.groups[0].plain());
  ASSERT_EQ(s.groups[0].size(), 2u);
  // Trial 2 starts at row 6, three rows per trial, and carries time 0.9.
  EXPECT_EQ(s.groups[0].trials[1], 2u);
  EXPECT_EQ(s.groups[0].batch.rows[1], 6);
  EXPECT_EQ(s.groups[0].batch.times[1], 0.9);
  // Each trial's first row only: the rows of every leaf are made per chunk.
  const ObservationLaneBatch& batch = s.groups[0].batch;
  EXPECT_TRUE(batch.leaf_offsets.empty());
  EXPECT_TRUE(batch.leaf_rows.empty());
  EXPECT_EQ(batch.rows, (std::vector<std::int32_t>{0, 6}));
  EXPECT_EQ(batch.times, (std::vector<double>{0.5, 0.9}));
}

TEST(ObservationSchedule, MissingTimesLabelsAndCensoringPickTheirPlans) {
  const Fixture f(false);
  const auto& plan = f.context.observation_plans[1];
  // Log plans for a label without a time sit code_count places after the timed ones, so label 2
  // without a time uses log_plans[cc + 2].
  const int cc = plan.code_count;
  Trials t;
  t.add(1, 2, kNa);                                // label, no time, no censoring
  t.add(1, kNaInt, kNa);                           // no label
  t.add(1, 2, kNa, 3, 0.1, 4.0, 0.3, 2.0);         // censored both sides, truncated
  t.add(1, kNaInt, kNa, 2, 0.0, kInf, 0.0, 2.0);   // right-censored, no label
  const ObservationLikelihoodSchedule s = f.schedule(t.columns(true));
  EXPECT_FALSE(s.direct);
  ASSERT_EQ(s.groups.size(), 2u);
  EXPECT_EQ(s.groups[0].observation, &plan.log_plans[static_cast<std::size_t>(cc + 2)]);
  EXPECT_TRUE(std::isnan(s.groups[0].batch.times[0]));
  // Both unlabelled trials share log_plans[0].
  EXPECT_EQ(s.groups[1].observation, &plan.log_plans[0]);
  EXPECT_EQ(s.truncated, (std::vector<std::uint8_t>{0, 0, 1, 0}));
  // The unlabelled censoring shares the normaliser's group: same plan, measure
  // and observation plan.
  ASSERT_EQ(s.response_groups.size(), 2u);
  const auto& norm = s.response_groups[0];
  EXPECT_EQ(norm.measure, ExactResponseMeasure::AnyResponse);
  EXPECT_EQ(norm.observation, &plan.any_observed);
  ASSERT_EQ(norm.entries.size(), 2u);  // the normaliser and the unlabelled censoring
  EXPECT_TRUE(norm.entries[0].normalizer);
  // The normaliser takes trial 2's truncation bounds, 0.1 to 4.0.
  EXPECT_EQ(norm.entries[0].lower, 0.1);
  EXPECT_EQ(norm.entries[0].upper, 4.0);
  EXPECT_FALSE(norm.entries[1].normalizer);
  // Right censoring at 2.0 with no truncation leaves the interval 2.0 to +inf.
  EXPECT_EQ(norm.entries[1].lower, 2.0);
  EXPECT_EQ(norm.entries[1].upper, kInf);
  EXPECT_TRUE(norm.covers_all);
  const auto& labelled = s.response_groups[1];
  EXPECT_EQ(labelled.measure, ExactResponseMeasure::OutcomeTerms);
  ASSERT_EQ(labelled.entries.size(), 2u);
  // Trial 2's left censoring keeps the upper end 0.3; its right censoring at 2.0 is cut at the
  // upper truncation 4.0.
  EXPECT_EQ(labelled.entries[0].upper, 0.3);
  EXPECT_EQ(labelled.entries[1].lower, 2.0);
  EXPECT_EQ(labelled.entries[1].upper, 4.0);
  ASSERT_EQ(labelled.terms.size(), 1u);
  EXPECT_FALSE(labelled.covers_all);
  // lower gathers each labelled entry's lower end: 0.1 from the truncation and 2.0 from the
  // censoring.
  EXPECT_EQ(labelled.lower, (std::vector<double>{0.1, 2.0}));
  EXPECT_EQ(labelled.batch.leaf_rows.size(), 6u);
}

TEST(ObservationSchedule, UnknownComponentsSplitOverTheActiveOnes) {
  const Fixture f(true);
  Trials t;
  // Trial 0 names no component, so it is scored under each active component, one mixture slot for
  // each.
  t.add(kNaInt, 2, 0.4);
  t.add(2, 3, 0.6);
  const ObservationLikelihoodSchedule s = f.schedule(t.columns(false));
  EXPECT_EQ(s.slot_count, 2u);
  EXPECT_FALSE(s.direct);
  EXPECT_EQ(s.mixture_trials, (std::vector<std::uint64_t>{0}));
  ASSERT_EQ(s.groups.size(), 3u);
  // Slots 0 and 1 carry trial 0 under plans 0 and 1.
  EXPECT_EQ(s.groups[0].plan, 0);
  EXPECT_EQ(s.groups[0].entries[0].slot, 0);
  EXPECT_EQ(s.groups[1].plan, 1);
  EXPECT_EQ(s.groups[1].entries[0].slot, 1);
  // Groups with mixture slots are batched at evaluation time; a group
  // without keeps its lanes only.
  EXPECT_TRUE(s.groups[0].batch.rows.empty());
  EXPECT_TRUE(s.groups[2].plain());
  // Trial 1 names component 2 and goes alone into a plain group starting at row 3.
  EXPECT_EQ(s.groups[2].trials, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(s.groups[2].batch.rows, (std::vector<std::int32_t>{3}));
}

TEST(ObservationSchedule, SecondRanksMakeRankedEntriesOnlyForIdentityPlans) {
  const Fixture f(false);
  Trials t;
  // Only trial 0 has a second label, 2; its second time stays NaN.
  t.add(1, 1, 0.4, kNaInt, 0, kInf, 0, 0, 2);
  t.add(1, 1, 0.4);
  const ObservationLikelihoodSchedule s = f.schedule(t.columns(false, 2));
  // One ranked entry under plan 0, at rank 2, while the schedule stays direct.
  ASSERT_EQ(s.ranked_by_plan.size(), 1u);
  ASSERT_EQ(s.ranked_by_plan[0].size(), 1u);
  EXPECT_EQ(s.ranked_by_plan[0][0].rank, 2);
  EXPECT_TRUE(s.has_ranked());
  EXPECT_TRUE(s.direct);
  // Label columns are indexed by rank with slot 0 null, as in the ranked lanes.
  ASSERT_EQ(s.label_columns.size(), 3u);
  EXPECT_EQ(s.label_columns[0], nullptr);

  ObservationLikelihoodSchedule plain;
  // With direct observation off, no ranked entry is made and both trials fall into one plain
  // group.
  build_observation_likelihood_schedule(f.context.observation_plans, false, f.context.mixture,
                                        f.context.variant_by_component, f.context.plans,
                                        f.context.leaf_row_offsets, 3, t.columns(false, 2),
                                        &plain);
  EXPECT_FALSE(plain.has_ranked());
  EXPECT_EQ(plain.groups.at(0).size(), 2u);
}

}  // namespace
}  // namespace tervalen

namespace tervalen {
namespace {

using namespace eval::detail;

// Three trials of the race A, B, C: rows 0-2, 3-5, 6-8; columns q, t0,
// meanlog, sdlog.
struct ParamTable {
  std::vector<double> values;
  ParamMatrixView view;
  explicit ParamTable(const std::vector<std::vector<double>>& rows) {
    const std::size_t n = rows.size();
    values.assign(n * 4, 0.0);
    for (std::size_t r = 0; r < n; ++r) {
      // Column-major layout: element (r, c) sits at r + n·c, so with 12 rows the meanlog of row 10
      // is at 10 + 24 = 34.
      for (std::size_t c = 0; c < 4; ++c) values[r + n * c] = rows[r][c];
    }
    view = ParamMatrixView{values.data(), nullptr, static_cast<std::int32_t>(n)};
  }
};

TEST(ProbabilityLaneGroups, MergeLanesWithEqualParametersAndBounds) {
  const Fixture f(false);
  const ExactVariantPlan& plan = f.context.plans[0];
  const std::vector<double> leaf = {0.0, 0.1, -0.5, 0.8};
  std::vector<double> negative_zero = leaf;
  negative_zero[0] = -0.0;
  std::vector<double> other = leaf;
  other[2] = -0.4;
  // Four trials at rows 0, 3, 6, 9. Trials 1 and 3 change leaf A's meanlog; trial 2 differs only
  // by -0.0 in q, which counts as equal.
  ParamTable table({leaf, leaf, leaf, other, leaf, leaf, negative_zero, leaf, leaf, other, leaf,
                    leaf});
  ObservationLaneBatch batch;
  const std::int32_t* offsets = f.context.leaf_row_offsets[0].data();
  for (std::int32_t row : {0, 3, 6, 9}) {
    batch.leaf_offsets.push_back(offsets);
    batch.rows.push_back(row);
    batch.times.push_back(kNa);
  }
  const ObservationLaneBatchView view = observation_batch_view(&table.view, batch, 0, 4);
  const std::vector<double> lower = {0.0, 0.0, 0.0, 0.0};
  // Lanes 0 and 2 share parameters and bounds; lanes 1 and 3 share parameters but not their upper
  // bounds, 1 against 2.
  const std::vector<double> upper = {1.0, 1.0, 1.0, 2.0};
  ProbabilityLaneGroups groups;
  const ObservationLaneBatchView& merged =
      ProbabilityLaneGroups::prepare(groups, plan, view, lower.data(), upper.data());
  ASSERT_TRUE(groups.active);
  EXPECT_EQ(merged.count, 3u);
  EXPECT_EQ(groups.representatives, (std::vector<std::int32_t>{0, 1, 3}));
  // Each lane maps to a group, and each group's representative is its first lane.
  EXPECT_EQ(groups.group_of_lane, (std::vector<std::int32_t>{0, 1, 0, 2}));
  EXPECT_EQ(groups.upper, (std::vector<double>{1.0, 1.0, 2.0}));
  // Group 2's representative is lane 3 at row 9, so its leaf B row is 10.
  EXPECT_EQ(merged.leaf_rows[1 * merged.stride + 2], 10);  // leaf B of trial 3
  std::vector<double> values = {0.5, 0.25, 0.125};
  // scatter copies each group's value back to its lanes, so lane 2 takes group 0's 0.5.
  groups.scatter(values, 4);
  EXPECT_EQ(values, (std::vector<double>{0.5, 0.25, 0.5, 0.125}));

  // Bounds that differ lane by lane: nothing merges, whatever the parameters;
  // -0 and +0 are one bound, so lanes 0 and 2 merge again.
  const std::vector<double> own = {0.0, 0.5, 0.25, 0.75};
  // All lower bounds differ, so each lane is its own group and merging is switched off.
  EXPECT_EQ(ProbabilityLaneGroups::prepare(groups, plan, view, own.data(), nullptr).count, 4u);
  EXPECT_FALSE(groups.active);
  const std::vector<double> signed_zero = {0.0, 0.5, -0.0, 0.75};
  EXPECT_EQ(ProbabilityLaneGroups::prepare(groups, plan, view, signed_zero.data(), nullptr).count,
            3u);
  EXPECT_EQ(groups.group_of_lane, (std::vector<std::int32_t>{0, 1, 0, 2}));

  // Without bounds only the parameters count: lanes 1 and 3 merge too.
  const ObservationLaneBatchView& plain =
      ProbabilityLaneGroups::prepare(groups, plan, view, nullptr, nullptr);
  EXPECT_EQ(plain.count, 2u);
  EXPECT_EQ(groups.group_of_lane, (std::vector<std::int32_t>{0, 1, 0, 1}));
  // Every lane distinct: the view comes back unchanged.
  const ObservationLaneBatchView two = observation_batch_view(&table.view, batch, 0, 2);
  // Trials 0 and 1 differ, so nothing merges and the view comes back as given.
  const ObservationLaneBatchView& same =
      ProbabilityLaneGroups::prepare(groups, plan, two, nullptr, nullptr);
  EXPECT_FALSE(groups.active);
  EXPECT_EQ(same.count, 2u);
  EXPECT_EQ(same.rows, two.rows);
}

TEST(ObservationLanes, NoResponseIsTheProductOfFailureProbabilities) {
  const Fixture f(false);
  const ExactVariantPlan& plan = f.context.plans[0];
  // The plan has a terminal no-response term, which the lanes below score.
  ASSERT_TRUE(plan.terminal_no_response);
  // With columns q, t0, meanlog, sdlog, trial 0's q values give 0.2·0.5·0.5 = 0.05, and trial 1's
  // q of 0 for A makes its product 0.
  ParamTable table({{0.2, 0, 0, 1}, {0.5, 0, 0, 1}, {0.5, 0, 0, 1},
                    {0.0, 0, 0, 1}, {0.5, 0, 0, 1}, {0.5, 0, 0, 1}});
  ObservationLaneBatch batch;
  for (std::int32_t row : {0, 3}) {
    batch.leaf_offsets.push_back(f.context.leaf_row_offsets[0].data());
    batch.rows.push_back(row);
    batch.times.push_back(kNa);
  }
  std::vector<double> out;
  exact_terminal_no_response_probability_lanes(
      plan, observation_batch_view(&table.view, batch, 0, 2), out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NEAR(out[0], 0.05, 1e-15);
  EXPECT_EQ(out[1], 0.0);
}

}  // namespace
}  // namespace tervalen

// Ranked frontiers: equal histories merge into one entry whose probability
// is the sum, different ones stay apart; state equality treats NaN as equal
// to NaN. An outcome over two accumulators (and) that has not responded yet
// conditions the next rank on its own survival, not on each accumulator's.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "eval/observation/observation_ranked.hpp"
#include "lane_test_support.hpp"

namespace tervalen_test {
namespace {

using tervalen::eval::detail::exact_ranked_loglik_lanes;
using tervalen::eval::detail::exact_sequence_states_equal;
using tervalen::eval::detail::ExactCompletionSpan;
using tervalen::eval::detail::mark_exact_ranked_free_sources;
using tervalen::eval::detail::exact_ranked_unfinished_probability;
using tervalen::eval::detail::ExactRankedLane;
using tervalen::eval::detail::ExactRankedLaneWorkspace;
using tervalen::eval::detail::ExactSequenceState;
using tervalen::eval::detail::ExactStepLaneWorkspace;
using tervalen::eval::detail::ExactVariantPlan;
using tervalen::eval::detail::ParamMatrixView;

// NaN stands for an unrecorded source time in the equality cases and for the absent second time of
// a one-response trial; kInf marks an unbounded source or expression time.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Only the two distribution parameters are set; the closed-form densities below reuse the same mu
// and sigma, so a changed value must be changed in both places.
ReferenceLeafParams lognormal_leaf(double mu, double sigma) {
  ReferenceLeafParams p;
  p.params = {mu, sigma};
  return p;
}

// One ranked trial "a" at 0.4, then "b" at 0.8, of a race of three leaves.
struct RankedRace {
  // Owns the compiled plan that run() evaluates; tests edit its outcome plans before running.
  std::unique_ptr<CompiledLaneVariant> variant;
  // One parameter row holding the three leaves in the order A, B, C.
  LaneParamMatrix matrix{{{lognormal_leaf(-0.5, 0.6), lognormal_leaf(-0.3, 0.5),
                           lognormal_leaf(0.1, 0.4)}}};
  // Points into matrix.values, so the matrix must stay alive and unresized while the lane reads
  // it.
  ParamMatrixView view;
  // Rank columns hold one entry per data row; only data_row 0 is read here, and the labels number
  // outcomes from 1 in model order, so 1 is a and 2 is b.
  std::vector<int> labels1 = {1, 1, 1};
  std::vector<int> labels2 = {2, 2, 2};
  std::vector<double> times1 = {0.4, 0.4, 0.4};
  std::vector<double> times2 = {0.8, 0.8, 0.8};
  // Indexed by rank, so slot 0 is left null and ranks 1 and 2 read labels1/times1 and
  // labels2/times2.
  std::vector<const int*> label_columns;
  std::vector<const double*> time_columns;
  // Holds addresses of this object's own members, so a RankedRace is used where it was built
  // rather than copied.
  ExactRankedLane lane;

  RankedRace() {
    ModelBuilder m;
    m.leaf("A", DistKind::Lognormal);
    m.leaf("B", DistKind::Lognormal);
    m.leaf("C", DistKind::Lognormal);
    m.outcome("a", m.ev(0));
    m.outcome("b", m.ev(1));
    m.outcome("c", m.ev(2));
    // Each outcome is a single leaf's event, which gives outcome slot 0 exactly one branch, as the
    // first test asserts.
    variant = compile_lane_variant(m.model);
    view.values = matrix.values.data();
    view.rows = matrix.stride();
    label_columns = {nullptr, labels1.data(), labels2.data()};
    time_columns = {nullptr, times1.data(), times2.data()};
    lane.params = &view;
    lane.leaf_offsets = matrix.offsets.data();
    lane.row = 0;
    lane.data_row = 0;
    // Two ranks: the lane reads columns 1 and 2, never the null slot 0.
    lane.rank_count = 2;
    lane.label_columns = &label_columns;
    lane.time_columns = &time_columns;
  }

  // The log-likelihood under `plan`, and the final frontier's entry count.
  std::pair<double, std::size_t> run(const ExactVariantPlan& plan) {
    // Fresh workspaces per call, so a second run never starts from the frontier of an earlier one.
    ExactStepLaneWorkspace step(plan);
    ExactRankedLaneWorkspace ranked(plan);
    double out = 0.0;
    // -1e10 is what a zero-probability trial scores, as the tie test's expected values show; the
    // one lane's result goes to out.
    exact_ranked_loglik_lanes(plan, &lane, 1, -1e10, step, ranked, &out);
    // The frontier size after the last rank tells merged histories from separate ones.
    return {out, ranked.current.entries.size()};
  }
};

// Appends a copy of the first branch of outcome slot 0, changed by `edit`.
template <class Edit>
void copy_first_branch(ExactVariantPlan& plan, Edit edit) {
  auto& outcome = plan.outcome_plans[0];
  // The branch is copied by value, so edit changes only the appended copy and branch 0 stays as
  // compiled.
  auto branch = outcome.branches[0];
  edit(branch);
  outcome.branches.push_back(branch);
  // Value spans run parallel to branches; appending a copy of the first span keeps their indices
  // matched when the plan has spans at all.
  if (!outcome.branch_value_spans.empty()) {
    outcome.branch_value_spans.push_back(outcome.branch_value_spans[0]);
  }
}

TEST(RankedFrontier, EqualHistoriesMergeAndOthersStayApart) {
  RankedRace race;
  // The compiled plan starts with one branch, so any second branch comes only from
  // copy_first_branch.
  ASSERT_EQ(race.variant->plan.outcome_plans[0].branches.size(), 1U);
  const auto plain = race.run(race.variant->plan);
  ASSERT_TRUE(std::isfinite(plain.first));
  EXPECT_EQ(plain.second, 1U);

  // The same branch twice: one history with twice the probability.
  RankedRace twice;
  copy_first_branch(twice.variant->plan, [](auto&) {});
  const auto merged = twice.run(twice.variant->plan);
  // Doubling the probability p of the one history adds log 2 to the log-likelihood: log(2p) = log
  // p + log 2, about 0.693.
  EXPECT_NEAR(merged.first, plain.first + std::log(2.0), 1e-12);
  EXPECT_EQ(merged.second, 1U);

  // A copy that records no finishing source is another history.
  RankedRace other;
  // Clearing source is the only difference, yet the frontier keeps two entries, so source is part
  // of what makes histories equal.
  copy_first_branch(other.variant->plan, [](auto& b) { b.source = -1; });
  EXPECT_EQ(other.run(other.variant->plan).second, 2U);
}

TEST(RankedFrontier, StateEqualityIsElementwiseWithNaNEqualToNaN) {
  // base holds a NaN recorded time and infinite bounds and expression times, so the unchanged case
  // shows that these compare equal to themselves.
  ExactSequenceState base;
  base.valid = true;
  base.time = 0.5;
  base.source_times = {0.5, kNaN};
  base.source_bounds = {kInf, 0.3};
  base.expr_times = {kInf};
  base.expr_values = {0.0};
  base.free_sources = {0, 1};
  // Captureless lambdas convert to the plain function pointer edit.
  struct Case {
    const char* name;
    void (*edit)(ExactSequenceState&);
    bool equal;
  };
  const Case cases[] = {
      {"unchanged", [](ExactSequenceState&) {}, true},
      {"signed zero", [](ExactSequenceState& s) { s.expr_values[0] = -0.0; }, true},
      {"validity", [](ExactSequenceState& s) { s.valid = false; }, false},
      {"time", [](ExactSequenceState& s) { s.time = 0.6; }, false},
      {"a recorded finish", [](ExactSequenceState& s) { s.source_times[1] = 0.5; }, false},
      {"a bound", [](ExactSequenceState& s) { s.source_bounds[0] = 0.5; }, false},
      {"an expression time", [](ExactSequenceState& s) { s.expr_times[0] = 0.5; }, false},
      {"an expression value", [](ExactSequenceState& s) { s.expr_values[0] = 0.25; }, false},
      {"a free source", [](ExactSequenceState& s) { s.free_sources[0] = 1; }, false},
  };
  // Each case edits its own copy of base and checks both argument orders, so the comparison must
  // be symmetric.
  for (const Case& c : cases) {
    ExactSequenceState other = base;
    c.edit(other);
    EXPECT_EQ(exact_sequence_states_equal(base, other), c.equal) << c.name;
    EXPECT_EQ(exact_sequence_states_equal(other, base), c.equal) << c.name;
  }
}

// Closed-form lognormal density: with z = (log t - mu)/sigma, f = exp(-z²/2)/(t·sigma·√(2π)).
double lognormal_pdf(double t, double mu, double sigma) {
  const double z = (std::log(t) - mu) / sigma;
  return std::exp(-0.5 * z * z) / (t * sigma * std::sqrt(2 * M_PI));
}

// Lognormal CDF through the standard normal CDF, Φ(z) = erfc(-z/√2)/2; at t = exp(mu) it gives
// 0.5.
double lognormal_cdf(double t, double mu, double sigma) {
  return 0.5 * std::erfc(-(std::log(t) - mu) / (sigma * std::sqrt(2.0)));
}

// x = a, y = and(b, c), z = d; trials of two ranks.
struct RankedAnd {
  // Per-leaf (mu, sigma) matching the matrix below, in leaf order A, B, C, D, so the closed forms
  // score the same model as the kernel.
  std::vector<std::pair<double, double>> pars = {{-0.2, 0.5}, {-0.6, 0.5}, {-0.5, 0.6}, {0, 0.4}};
  std::unique_ptr<CompiledLaneVariant> variant;
  LaneParamMatrix matrix{{{lognormal_leaf(-0.2, 0.5), lognormal_leaf(-0.6, 0.5),
                           lognormal_leaf(-0.5, 0.6), lognormal_leaf(0, 0.4)}}};
  // The test's lanes point at this view and at the matrix offsets, so the fixture must outlive the
  // kernel call.
  ParamMatrixView view;

  RankedAnd() {
    ModelBuilder m;
    for (const char* id : {"A", "B", "C", "D"}) m.leaf(id, DistKind::Lognormal);
    m.outcome("x", m.ev(0));
    // y completes only once both B and C have finished, that is at the later of their two times.
    m.outcome("y", m.all({m.ev(1), m.ev(2)}));
    m.outcome("z", m.ev(3));
    variant = compile_lane_variant(m.model);
    view.values = matrix.values.data();
    view.rows = matrix.stride();
  }
  double f(int leaf, double t) const { return lognormal_pdf(t, pars[leaf].first, pars[leaf].second); }
  double F(int leaf, double t) const { return lognormal_cdf(t, pars[leaf].first, pars[leaf].second); }
  // Density of max(B, C): the derivative of F_B·F_C is f_B·F_C + f_C·F_B, the density of y
  // completing at t.
  double fmax(double t) const { return f(1, t) * F(2, t) + f(2, t) * F(1, t); }
};

// A negative completion_root marks an outcome without one; sources holds the leaf indices each
// outcome reads.
TEST(RankedAndOutcome, OnlyTheAndOutcomeHasACompletionRoot) {
  RankedAnd x;
  const auto& plans = x.variant->plan.outcome_plans;
  ASSERT_EQ(plans.size(), 3U);
  EXPECT_LT(plans[0].completion_root, 0);
  EXPECT_GE(plans[1].completion_root, 0);
  EXPECT_LT(plans[2].completion_root, 0);
  EXPECT_EQ(plans[0].sources, std::vector<std::int32_t>({0}));
  EXPECT_EQ(plans[1].sources, std::vector<std::int32_t>({1, 2}));
  EXPECT_EQ(plans[2].sources, std::vector<std::int32_t>({3}));
}

TEST(RankedAndOutcome, SecondRanksMatchTheJointDensity) {
  RankedAnd x;
  // Every trial responds at t1 and then at t2; labels 1, 2 and 3 stand for x, y and z.
  const double t1 = 0.5;
  const double t2 = 0.9;
  struct Case {
    int first;
    int second;
    double expected;
  };
  // Each expected value is the first outcome's density at t1, the second's at t2, and survival to
  // t2 of the one left. For (1, 3) y survives with 1 - F_B·F_C, the and's own survival, not (1 -
  // F_B)(1 - F_C).
  const Case cases[] = {
      {1, 2, x.f(0, t1) * x.fmax(t2) * (1 - x.F(3, t2))},
      {1, 3, x.f(0, t1) * x.f(3, t2) * (1 - x.F(1, t2) * x.F(2, t2))},
      {2, 1, x.fmax(t1) * x.f(0, t2) * (1 - x.F(3, t2))},
      {3, 2, x.f(3, t1) * x.fmax(t2) * (1 - x.F(0, t2))},
  };
  const std::size_t n = sizeof(cases) / sizeof(cases[0]);
  std::vector<int> labels1, labels2;
  for (const Case& c : cases) {
    labels1.push_back(c.first);
    labels2.push_back(c.second);
  }
  // All trials share t1 and t2; only the labels differ per data row.
  std::vector<double> times1(n, t1), times2(n, t2);
  std::vector<const int*> label_columns = {nullptr, labels1.data(), labels2.data()};
  std::vector<const double*> time_columns = {nullptr, times1.data(), times2.data()};
  // One lane per case; data_row i picks entry i of each rank column, so lane i scores case i.
  std::vector<ExactRankedLane> lanes(n);
  for (std::size_t i = 0; i < n; ++i) {
    lanes[i].params = &x.view;
    lanes[i].leaf_offsets = x.matrix.offsets.data();
    lanes[i].row = 0;
    lanes[i].data_row = static_cast<std::int64_t>(i);
    lanes[i].rank_count = 2;
    lanes[i].label_columns = &label_columns;
    lanes[i].time_columns = &time_columns;
  }
  const ExactVariantPlan& plan = x.variant->plan;
  ExactStepLaneWorkspace step(plan);
  ExactRankedLaneWorkspace ranked(plan);
  std::vector<double> out(n);
  // One call scores all lanes with shared workspaces, writing results to out in lane order.
  exact_ranked_loglik_lanes(plan, lanes.data(), n, -1e10, step, ranked, out.data());
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_NEAR(out[i], std::log(cases[i].expected), 1e-9) << cases[i].first << cases[i].second;
  }
}

// x = and(a, b) beside y = b: when b finishes last both complete, recorded
// x then y although the plans give the tie to y. Ties, the other order, two
// times, and one response alone, against closed forms.
TEST(RankedTies, AnAndBesideItsMemberScoresTiesInListedOrder) {
  // Parameters for A and B, shared by the matrix and the closed forms f and F.
  const std::vector<std::pair<double, double>> pars = {{-0.7, 0.5}, {-0.5, 0.4}};
  ModelBuilder m;
  m.leaf("A", DistKind::Lognormal);
  m.leaf("B", DistKind::Lognormal);
  m.outcome("x", m.all({m.ev(0), m.ev(1)}));
  m.outcome("y", m.ev(1));
  const auto variant = compile_lane_variant(m.model);
  const ExactVariantPlan& plan = variant->plan;
  // The plan settles ties by listing order, x before y; the expected values below depend on it.
  ASSERT_TRUE(plan.ranked_ties_by_listing);
  LaneParamMatrix matrix{{{lognormal_leaf(pars[0].first, pars[0].second),
                           lognormal_leaf(pars[1].first, pars[1].second)}}};
  ParamMatrixView view;
  view.values = matrix.values.data();
  view.rows = matrix.stride();
  auto f = [&](int leaf, double t) { return lognormal_pdf(t, pars[leaf].first, pars[leaf].second); };
  auto F = [&](int leaf, double t) { return lognormal_cdf(t, pars[leaf].first, pars[leaf].second); };
  // t is every first time; t2 differs from t only in the two-time cases.
  const double t = 0.6;
  const double t2 = 0.9;
  struct Case {
    const char* name;
    int first;
    int second;  // 0: one response
    double time2;
    double expected;
  };
  // A tie at b's finish with a done earlier gives f_B(t)·F_A(t); listing puts x first, so the
  // reversed tie scores zero. x needs b, which completes y at the same moment, so x then y at
  // distinct times is zero, while y then x needs b at t and a at t2. y alone at t needs a still
  // running: f_B(t)(1 - F_A(t)).
  const Case cases[] = {
      {"tie", 1, 2, t, f(1, t) * F(0, t)},
      {"tie the other way", 2, 1, t, 0.0},
      {"x then y", 1, 2, t2, 0.0},
      {"y then x", 2, 1, t2, f(1, t) * f(0, t2)},
      {"x alone", 1, 0, kNaN, f(1, t) * F(0, t)},
      {"y alone", 2, 0, kNaN, f(1, t) * (1 - F(0, t))},
  };
  const std::size_t n = sizeof(cases) / sizeof(cases[0]);
  std::vector<int> labels1, labels2;
  std::vector<double> times1(n, t), times2;
  for (const Case& c : cases) {
    labels1.push_back(c.first);
    // A one-response trial stores INT_MIN in the second label column as its missing label.
    labels2.push_back(c.second > 0 ? c.second : INT_MIN);
    times2.push_back(c.time2);
  }
  std::vector<const int*> label_columns = {nullptr, labels1.data(), labels2.data()};
  std::vector<const double*> time_columns = {nullptr, times1.data(), times2.data()};
  std::vector<ExactRankedLane> lanes(n);
  for (std::size_t i = 0; i < n; ++i) {
    lanes[i].params = &view;
    lanes[i].leaf_offsets = matrix.offsets.data();
    lanes[i].row = 0;
    lanes[i].data_row = static_cast<std::int64_t>(i);
    // Only the two-response cases ask for a second rank.
    lanes[i].rank_count = cases[i].second > 0 ? 2 : 1;
    lanes[i].label_columns = &label_columns;
    lanes[i].time_columns = &time_columns;
  }
  ExactStepLaneWorkspace step(plan);
  ExactRankedLaneWorkspace ranked(plan);
  std::vector<double> out(n);
  exact_ranked_loglik_lanes(plan, lanes.data(), n, -1e10, step, ranked, out.data());
  for (std::size_t i = 0; i < n; ++i) {
    // A zero closed form maps to -1e10, the floor passed to the kernel, in place of log(0) = -inf.
    const double expected = cases[i].expected > 0 ? std::log(cases[i].expected) : -1e10;
    EXPECT_NEAR(out[i], expected, 1e-9) << cases[i].name;
  }
}

// Which sources the last response leaves free: x = a, y = and(b, c),
// w = and(a, d), g = guard(e, s), h = guard(f, a).
TEST(RankedAndOutcome, LastResponseFreesOnlySourcesThatMayHaveFinishedUnnoticed) {
  ModelBuilder m;
  for (const char* id : {"A", "B", "C", "D", "E", "S", "F"}) m.leaf(id, DistKind::Lognormal);
  m.outcome("x", m.ev(0));
  m.outcome("y", m.all({m.ev(1), m.ev(2)}));
  m.outcome("w", m.all({m.ev(0), m.ev(3)}));
  m.outcome("g", m.guard(m.ev(4), m.ev(5)));
  m.outcome("h", m.guard(m.ev(6), m.ev(0)));
  const auto variant = compile_lane_variant(m.model);
  const ExactVariantPlan& plan = variant->plan;
  // Slots 0 to 4 are x, y, w, g, h; sources 0 to 6 are A, B, C, D, E, S, F, the order the free
  // vectors use.
  ASSERT_EQ(plan.outcome_plans.size(), 5U);
  ExactStepLaneWorkspace step(plan);
  // L is both the response time and every recorded finish or bound in the cases.
  const double L = 0.5;
  struct Case {
    const char* name;
    std::int32_t slot;
    std::vector<std::pair<int, double>> finished;  // source, recorded time
    std::vector<std::pair<int, double>> bounded;
    std::vector<std::uint8_t> free;
  };
  const Case cases[] = {
      // b, c and e, s may each have finished alone; d would have completed w
      // with a, and f would have completed h before its blocker a.
      {"x responded", 0, {{0, L}}, {}, {0, 1, 1, 0, 1, 1, 0}},
      // a still runs, so w cannot have completed whatever d did, and f would
      // have completed h.
      {"y responded", 1, {{1, L}}, {{2, L}}, {0, 0, 0, 1, 1, 1, 0}},
      // The guard's reference finished before its blocker: s is left alone;
      // a still runs, so d is free.
      {"g responded", 3, {{4, L}}, {}, {0, 1, 1, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Starting from empty_state gives source vectors sized for the plan; only the listed sources
    // then get a finish time or a bound.
    ExactSequenceState state = step.empty_state;
    state.valid = true;
    state.time = L;
    for (const auto& f : c.finished) state.source_times[static_cast<std::size_t>(f.first)] = f.second;
    for (const auto& b : c.bounded) state.source_bounds[static_cast<std::size_t>(b.first)] = b.second;
    // No outcome is flagged as observed before this response; after and spans are passed empty and
    // are not checked here.
    std::vector<std::uint8_t> observed(plan.outcome_plans.size(), 0);
    std::vector<std::uint8_t> after;
    std::vector<ExactCompletionSpan> spans;
    // Only the free_sources flags the call leaves in state, one per source, are compared.
    mark_exact_ranked_free_sources(plan, observed.data(), c.slot, state, after, spans);
    EXPECT_EQ(state.free_sources, c.free) << c.name;
  }
}

// x = a, y = and(b, c), v = and(c, e): y and v share c, so their survival
// is not the product of their own.
TEST(RankedAndOutcome, WaitingAndsThatShareASourceSurviveTogether) {
  ModelBuilder m;
  for (const char* id : {"A", "B", "C", "E"}) m.leaf(id, DistKind::Lognormal);
  m.outcome("x", m.ev(0));
  m.outcome("y", m.all({m.ev(1), m.ev(2)}));
  m.outcome("v", m.all({m.ev(2), m.ev(3)}));
  const auto variant = compile_lane_variant(m.model);
  const ExactVariantPlan& plan = variant->plan;
  // y's fate is decided by its sources alone, which the survival formulas below rely on.
  ASSERT_TRUE(plan.outcome_plans[1].decided_by_sources);
  ExactStepLaneWorkspace step(plan);
  // A has finished at 0.5, so x has responded and y and v are the ands still waiting.
  ExactSequenceState state = step.empty_state;
  state.valid = true;
  state.time = 0.5;
  state.source_times[0] = 0.5;
  // CDF values of B, C and E at the response time, given directly rather than computed.
  const double pb = 0.3, pc = 0.6, pe = 0.2;
  struct Case {
    const char* name;
    std::vector<std::int32_t> waiting;
    std::vector<std::int32_t> free;
    std::vector<double> cdf;
    double expected;
  };
  // Both waiting: P(neither completes) = 1 - P(B∧C) - P(C∧E) + P(B∧C∧E) = 1 - 0.18 - 0.12 + 0.036
  // = 0.736, not the product 0.82·0.88. With c not free, y needs b and v needs e: 0.7·0.8 = 0.56.
  const Case cases[] = {
      {"both waiting", {1, 2}, {1, 2, 3}, {pb, pc, pe}, 1 - pb * pc - pc * pe + pb * pc * pe},
      {"y alone", {1}, {1, 2}, {pb, pc}, 1 - pb * pc},
      {"c finished", {1, 2}, {1, 3}, {pb, pe}, (1 - pb) * (1 - pe)},
  };
  for (const Case& c : cases) {
    // The state is shared across cases, so the free flags and c's bound are reset before each one.
    std::fill(state.free_sources.begin(), state.free_sources.end(), std::uint8_t{0});
    state.source_bounds[2] = kInf;
    for (std::int32_t x : c.free) state.free_sources[static_cast<std::size_t>(x)] = 1;
    if (std::find(c.free.begin(), c.free.end(), 2) == c.free.end()) state.source_bounds[2] = 0.4;
    // cdf lines up with free, one value per free source in the same order; the 1e-15 tolerance
    // leaves room only for rounding.
    EXPECT_NEAR(exact_ranked_unfinished_probability(plan, c.waiting, state, c.free, c.cdf),
                c.expected, 1e-15)
        << c.name;
  }
}

// Two outcomes that one accumulator's finishing completes at once: ranked
// trials are scored when both are events or ors of it, or when one is an and
// of accumulators whose members appear elsewhere only as events; then ties
// are settled by listing, and an and lists the events after it that the
// plans let take its ties.
TEST(RankedTies, PlansRefuseRankedTiesTheyCannotScore) {
  // refused means a non-empty ranked_inexact_reason; takers holds one list per outcome slot and is
  // checked only when listing is expected.
  struct Case {
    const char* name;
    std::function<void(ModelBuilder&)> build;
    bool refused;
    bool listing;
    std::vector<std::vector<std::int32_t>> takers;
  };
  const Case cases[] = {
      {"or beside its member",
       [](ModelBuilder& m) {
         m.outcome("a", m.any({m.ev(0), m.ev(1)}));
         m.outcome("b", m.ev(1));
       },
       false, false, {}},
      {"two ors sharing a member",
       [](ModelBuilder& m) {
         m.outcome("a", m.any({m.ev(0), m.ev(1)}));
         m.outcome("b", m.any({m.ev(1), m.ev(2)}));
       },
       false, false, {}},
      {"two ands sharing a member",
       [](ModelBuilder& m) {
         m.outcome("a", m.all({m.ev(0), m.ev(1)}));
         m.outcome("b", m.all({m.ev(1), m.ev(2)}));
       },
       true, false, {}},
      {"an and beside its member",
       [](ModelBuilder& m) {
         m.outcome("a", m.all({m.ev(0), m.ev(1)}));
         m.outcome("b", m.ev(1));
       },
       false, true, {{1}, {}}},
      {"an event listed before the and it completes",
       [](ModelBuilder& m) {
         m.outcome("a", m.ev(1));
         m.outcome("b", m.all({m.ev(0), m.ev(1)}));
       },
       false, true, {{}, {}}},
      {"an and of three between events of two members",
       [](ModelBuilder& m) {
         m.outcome("a", m.ev(0));
         m.outcome("b", m.all({m.ev(0), m.ev(1), m.ev(2)}));
         m.outcome("c", m.ev(2));
       },
       false, true, {{}, {2}, {}}},
      {"an and beside an or of its member",
       [](ModelBuilder& m) {
         m.outcome("a", m.all({m.ev(0), m.ev(1)}));
         m.outcome("b", m.any({m.ev(1), m.ev(2)}));
       },
       true, false, {}},
      {"an and beside its member, another member blocking a guard",
       [](ModelBuilder& m) {
         m.outcome("a", m.all({m.ev(0), m.ev(1)}));
         m.outcome("b", m.ev(1));
         m.outcome("c", m.guard(m.ev(2), m.ev(0)));
       },
       true, false, {}},
      {"a guard sharing only its blocker",
       [](ModelBuilder& m) {
         m.outcome("a", m.guard(m.ev(0), m.ev(1)));
         m.outcome("b", m.ev(1));
       },
       false, false, {}},
      {"a guard sharing its reference",
       [](ModelBuilder& m) {
         m.outcome("a", m.guard(m.ev(0), m.ev(1)));
         m.outcome("b", m.ev(0));
       },
       true, false, {}},
      {"a pool beside its member",
       [](ModelBuilder& m) {
         const int p = m.pool("p", 2, {leaf_ref(0), leaf_ref(1), leaf_ref(2)});
         m.outcome("a", m.event(pool_ref(p)));
         m.outcome("b", m.ev(1));
       },
       true, false, {}},
      {"unrelated outcomes",
       [](ModelBuilder& m) {
         m.outcome("a", m.all({m.ev(0), m.ev(1)}));
         m.outcome("b", m.ev(2));
       },
       false, false, {}},
  };
  // Every case uses leaves A, B, C with the builder's default distribution.
  for (const Case& c : cases) {
    ModelBuilder m;
    m.leaf("A");
    m.leaf("B");
    m.leaf("C");
    c.build(m);
    const auto variant = compile_lane_variant(m.model);
    // A refusal concerns ranked scoring only: the general inexact_reason must stay empty in every
    // case.
    EXPECT_EQ(!variant->plan.ranked_inexact_reason.empty(), c.refused) << c.name;
    EXPECT_TRUE(variant->plan.inexact_reason.empty()) << c.name;
    EXPECT_EQ(variant->plan.ranked_ties_by_listing, c.listing) << c.name;
    if (c.listing) EXPECT_EQ(variant->plan.ranked_tie_takers, c.takers) << c.name;
  }
}

}  // namespace
}  // namespace tervalen_test

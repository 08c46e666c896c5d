/*
 * Tests edge cases of lane evaluation against values computed independently in the test.
 * LeafStateFixture builds an ExactLaneSourceState by hand to check trigger codes, per-generation
 * row caching and onset shifts. SourceFixture compiles a race with pools and chained leaves and
 * runs its source programs through a LaneHarness. SequenceLanes attaches one sequence state to
 * every trial so programs can be conditioned on known finishes and bounds. Later tests cover the
 * source-program cache, lane frames, availability selects and which plans report an inexact
 * reason.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "eval/lanes/integral_lanes.hpp"
#include "eval/lanes/lane_executor.hpp"
#include "eval/lanes/lane_frame.hpp"
#include "eval/lanes/lane_source_state.hpp"
#include "eval/lanes/source_program_lanes.hpp"
#include "lane_test_support.hpp"
#include "math_reference.hpp"

namespace tervalen_test {
namespace {

using tervalen::eval::detail::CompiledLaneFrame;
using tervalen::eval::detail::CompiledMathNodeKind;
using tervalen::eval::detail::CompiledMathSourceProgramKind;
using tervalen::eval::detail::evaluate_source_program_cached_lanes;
using tervalen::eval::detail::evaluate_source_program_lanes;
using tervalen::eval::detail::ExactLaneSourceState;
using tervalen::eval::detail::ExactSequenceState;
using tervalen::eval::detail::ExactVariantBuildState;
using tervalen::eval::detail::ExactVariantPlan;
using tervalen::leaf::kChannelCdf;
using tervalen::leaf::kChannelDensity;
using tervalen::leaf::kChannelSurvival;
using tervalen::leaf::PreparedSourceLeafBatch;
using tervalen::leaf::SourceLaneFill;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// q and t0 default to 0, so a plain call describes an unshifted leaf with no q.
ReferenceLeafParams lognormal(double meanlog, double sdlog, double q = 0.0, double t0 = 0.0) {
  ReferenceLeafParams p;
  p.q = q;
  p.t0 = t0;
  p.params = {meanlog, sdlog};
  return p;
}

// Raw lognormal CDF, independent of the engine.
double lognormal_cdf(double x, double meanlog, double sdlog) {
  // Any x that is not positive, NaN included since the comparison fails, has CDF 0.
  if (!(x > 0)) return 0.0;
  // Equals Phi((log x - meanlog) / sdlog); at x = exp(meanlog) it gives 0.5 * erfc(0) = 0.5.
  return 0.5 * std::erfc(-(std::log(x) - meanlog) / (sdlog * std::sqrt(2.0)));
}

// A one-leaf source state over a one-trial-per-row matrix of lognormal leaves.
struct LeafStateFixture {
  std::vector<double> values;  // rows x 4 (q, t0, meanlog, sdlog)
  std::vector<std::int32_t> rows;
  // A single zero offset, shared through offset_lists by every trial.
  std::vector<std::int32_t> offsets{0};
  std::vector<const std::int32_t*> offset_lists;
  ExactLaneSourceState state;
  CompiledLaneFrame frame;
  PreparedSourceLeafBatch batch;
  SourceLaneFill fill;

  LeafStateFixture(const std::vector<ReferenceLeafParams>& trials, std::int32_t code_position) {
    const std::size_t n = trials.size();
    // Column-major over n rows: q at t, t0 at t + n, meanlog at t + 2n, sdlog at t + 3n.
    values.assign(n * 4, 0.0);
    for (std::size_t t = 0; t < n; ++t) {
      values[t] = trials[t].q;
      values[t + n] = trials[t].t0;
      values[t + 2 * n] = trials[t].params[0];
      values[t + 3 * n] = trials[t].params[1];
      rows.push_back(static_cast<std::int32_t>(t));
      offset_lists.push_back(offsets.data());
    }
    // One leaf model entry: the trigger code position (-1 for none) and a fixed shift of 0.
    state.model = {{code_position, 0.0}};
    state.row_cache.assign(state.row_cache_stride, 0);
    // One generation mark for the single leaf.
    state.generation_mark.assign(1, 0);
    state.params = values.data();
    state.param_stride = static_cast<std::int32_t>(n);
    state.base_rows = rows.data();
    state.leaf_offsets = offset_lists.data();
    state.trial_count = n;
  }
  // Prepares leaf 0's batch over the given times, optionally through a lane list, then fills only
  // CDF and survival.
  void evaluate(const std::vector<double>& times, const std::int32_t* lanes = nullptr) {
    tervalen::eval::detail::prepare_source_leaf_batch(tervalen::leaf::DistKind::Lognormal, 0, state,
                                                      frame, lanes, times.size(), times.data(),
                                                      batch);
    fill.mask = kChannelCdf | kChannelSurvival;
    tervalen::leaf::evaluate_prepared_source_leaf_batch(tervalen::leaf::DistKind::Lognormal, batch,
                                                        fill);
  }
};

// q of a leaf by its trigger and the trial's code: a leaf without a shared
// trigger keeps its own q, as the no-response probability and simulation do.
TEST(LaneSourceState, LeafQFollowsItsTriggerCode) {
  struct Case {
    const char* name;
    std::int32_t code_position;
    int code;  // -1: no code arrays
    bool per_trial;
    double expected_q;
  };
  const Case cases[] = {
      {"no trigger keeps column q", -1, -1, false, 0.3},
      {"no trigger ignores codes", -1, 0, false, 0.3},
      {"shared code 0: not fired", 0, 0, false, 1.0},
      {"shared code 1: fired", 0, 1, false, 0.0},
      {"shared code 2: not enumerated", 0, 2, false, 0.3},
      {"per-trial code 0", 0, 0, true, 1.0},
      {"per-trial code 1", 0, 1, true, 0.0},
      {"per-trial code 2", 0, 2, true, 0.3},
  };
  // Each case gets a fresh fixture with q 0.3 and t0 0.1, evaluated at 0.7.
  for (const Case& c : cases) {
    LeafStateFixture x({lognormal(-0.5, 0.6, 0.3, 0.1)}, c.code_position);
    // With c.code < 0 no array is attached, so the 0 stored here is never read.
    const std::uint8_t code = static_cast<std::uint8_t>(c.code < 0 ? 0 : c.code);
    const std::uint8_t* per_trial[] = {&code};
    if (c.code >= 0) {
      if (c.per_trial) {
        x.state.trial_codes = per_trial;
      } else {
        x.state.shared_codes = &code;
      }
    }
    x.evaluate({0.7});
    // Column 1 of the prepared batch holds the effective q.
    EXPECT_EQ(x.batch.column(1)[0], c.expected_q) << c.name;
    // Raw CDF at 0.7 - t0 = 0.6. The engine scales it by 1 - q, so q = 1 gives CDF 0 and survival
    // 1, and q = 0 gives the raw value.
    const double raw = lognormal_cdf(0.7 - 0.1, -0.5, 0.6);
    EXPECT_NEAR(x.fill.cdf[0], (1.0 - c.expected_q) * raw, 1e-15) << c.name;
    EXPECT_NEAR(x.fill.survival[0], 1.0 - (1.0 - c.expected_q) * raw, 1e-15) << c.name;
  }
}

TEST(LaneSourceState, CodeZeroKeepsEveryLaneOfItsTrialUnfinished) {
  // Two trials: trial 0 has code 0 and trial 1 has code 2, which keeps the column q of 0.
  LeafStateFixture x({lognormal(-0.5, 0.6), lognormal(-0.5, 0.6)}, 0);
  const std::uint8_t off = 0;
  const std::uint8_t on = 2;
  const std::uint8_t* codes[] = {&off, &on};
  x.state.trial_codes = codes;
  // Lanes are mapped to trials explicitly: lanes 0 and 2 belong to trial 0, lanes 1 and 3 to trial
  // 1.
  x.frame.lanes_are_trials = false;
  x.frame.trial_of_lane = {0, 1, 0, 1};
  x.evaluate({0.4, 0.4, 2.0, 2.0});
  EXPECT_EQ(x.fill.cdf[0], 0.0);
  EXPECT_EQ(x.fill.survival[0], 1.0);
  EXPECT_EQ(x.fill.cdf[2], 0.0);
  EXPECT_EQ(x.fill.survival[2], 1.0);
  EXPECT_GT(x.fill.cdf[1], 0.0);
  // Trial 1's CDF rises from time 0.4 to time 2.0, while trial 0 stays at 0 at both times.
  EXPECT_GT(x.fill.cdf[3], x.fill.cdf[1]);
}

TEST(LaneSourceState, EmptyBatchWritesNothing) {
  LeafStateFixture x({lognormal(-0.5, 0.6)}, -1);
  // The 42s show that an empty batch leaves existing fill values untouched.
  x.fill.cdf.assign(3, 42.0);
  x.fill.survival.assign(3, 42.0);
  x.evaluate({});
  EXPECT_EQ(x.batch.lane_count, 0U);
  EXPECT_EQ(x.fill.cdf, std::vector<double>(3, 42.0));
  EXPECT_EQ(x.fill.survival, std::vector<double>(3, 42.0));
}

TEST(LaneSourceState, RowsAreRecomputedOncePerGenerationAndAfterTheWrap) {
  LeafStateFixture x({lognormal(-0.5, 0.6), lognormal(0.1, 0.3)}, -1);
  // The first leaf_batch call of a generation reads the current row list.
  EXPECT_EQ(x.state.leaf_batch(0).rows[0], 0);
  // Same generation: the cached rows stay even though the batch changed.
  x.rows[0] = 1;
  EXPECT_EQ(x.state.leaf_batch(0).rows[0], 0);
  // Only a new generation picks up the changed row 1.
  x.state.advance_generation();
  EXPECT_EQ(x.state.leaf_batch(0).rows[0], 1);
  // At -1 the next batch restarts at 1 with every mark cleared.
  x.state.generation = -1;
  x.state.generation_mark[0] = 1;
  x.rows[0] = 0;
  x.state.advance_generation();
  EXPECT_EQ(x.state.generation, 1);
  EXPECT_EQ(x.state.generation_mark[0], 0);
  EXPECT_EQ(x.state.leaf_batch(0).rows[0], 0);
}

// Column 0 holds the time after shifting: 1.0 - 0.25 - 0.1 = 0.65 with the fixed shift.
TEST(LaneSourceState, PerRowOnsetReplacesTheFixedShift) {
  LeafStateFixture x({lognormal(-0.5, 0.6, 0.0, 0.1), lognormal(-0.5, 0.6, 0.0, 0.1)}, -1);
  x.state.model[0].fixed_shift = 0.25;
  x.evaluate({1.0, 1.0});
  EXPECT_DOUBLE_EQ(x.batch.column(0)[0], 1.0 - 0.25 - 0.1);
  const std::vector<double> onsets = {0.05, 0.4};
  // Per-row onsets replace the fixed 0.25, giving 1.0 - 0.05 - 0.1 = 0.85 and 1.0 - 0.4 - 0.1 =
  // 0.5.
  x.state.row_shift = onsets.data();
  x.evaluate({1.0, 1.0});
  EXPECT_DOUBLE_EQ(x.batch.column(0)[0], 1.0 - 0.05 - 0.1);
  EXPECT_DOUBLE_EQ(x.batch.column(0)[1], 1.0 - 0.4 - 0.1);
}

// A compiled race of three lognormal leaves with a leaf chained after the
// first and leaves chained after pools over them (pool events themselves
// compile into leaf terms; as onset sources the pools keep programs).
struct SourceFixture {
  std::unique_ptr<CompiledLaneVariant> variant;
  std::unique_ptr<LaneHarness> harness;
  // Parameter sets for the single trial, indexed by leaf as F below expects.
  std::vector<ReferenceLeafParams> leaves = {lognormal(-0.4, 0.5), lognormal(-0.1, 0.4),
                                             lognormal(-0.7, 0.6), lognormal(-1.0, 0.5),
                                             lognormal(-1.0, 0.5), lognormal(-1.0, 0.5)};

  SourceFixture() {
    ModelBuilder m;
    for (int i = 0; i < 3; ++i) m.leaf("L" + std::to_string(i), DistKind::Lognormal);
    const int first = m.pool("first", 1, {leaf_ref(0), leaf_ref(1), leaf_ref(2)});
    const int all = m.pool("all", 3, {leaf_ref(0), leaf_ref(1), leaf_ref(2)});
    const int x = m.leaf_after("X", leaf_ref(0), 0.3);
    const int y = m.leaf_after("Y", pool_ref(first), 0.1);
    const int z = m.leaf_after("Z", pool_ref(all), 0.1);
    m.outcome("x", m.ev(x));
    m.outcome("y", m.ev(y));
    m.outcome("z", m.ev(z));
    m.outcome("l", m.ev(1));
    variant = compile_lane_variant(m.model);
    harness = std::make_unique<LaneHarness>(variant->plan,
                                            std::vector<std::vector<ReferenceLeafParams>>{leaves});
  }
  ExactVariantPlan& plan() { return variant->plan; }
  // First program of a kind matching pred.
  template <class Pred>
  std::int32_t program(Pred pred) {
    const auto& programs = plan().math.source_programs;
    for (std::size_t i = 0; i < programs.size(); ++i) {
      if (pred(programs[i])) return static_cast<std::int32_t>(i);
    }
    return -1;
  }
  // Runs program p over every lane of the frame (no lane list) with the channels in mask.
  const SourceLaneFill& evaluate(std::int32_t p, CompiledLaneFrame& frame,
                                 const std::vector<double>& times, std::uint8_t mask) {
    return evaluate_source_program_lanes(plan().math, p, harness->step.executor, frame, nullptr,
                                         times.data(), times.size(), mask, 0);
  }
  int source_of(std::int32_t p) {
    return plan().math.source_programs[static_cast<std::size_t>(p)].source;
  }
  // The first conditioned program over a leaf program, and its leaf.
  std::int32_t conditioned_leaf_program(int* leaf) {
    const auto& programs = plan().math.source_programs;
    const std::int32_t found = program([&](const auto& p) {
      return p.kind == CompiledMathSourceProgramKind::conditioned && p.status == 0 && p.inner >= 0 &&
             programs[static_cast<std::size_t>(p.inner)].kind == CompiledMathSourceProgramKind::leaf;
    });
    if (found >= 0) {
      *leaf = programs[static_cast<std::size_t>(programs[static_cast<std::size_t>(found)].inner)].leaf;
    }
    return found;
  }
  // The raw CDF ignores q and t0, which matches the engine only because every fixture leaf leaves
  // both at 0.
  double F(int leaf, double t) const {
    return lognormal_cdf(t, leaves[leaf].params[0], leaves[leaf].params[1]);
  }
};

TEST(LaneSourcePrograms, PoolsAreMinimumMaximumOrNever) {
  SourceFixture x;
  using K = CompiledMathSourceProgramKind;
  // k = 1 of three members finishes with the first, so its survival is the product of the members'
  // survivals.
  const std::int32_t first = x.program([](const auto& p) { return p.kind == K::pool && p.k == 1; });
  const std::int32_t all = x.program([](const auto& p) { return p.kind == K::pool && p.k == 3; });
  ASSERT_GE(first, 0);
  ASSERT_GE(all, 0);
  const std::vector<double> times = {0.3, 0.6, 1.1};
  CompiledLaneFrame& frame = x.harness->frame(times, {0, 0, 0});
  const SourceLaneFill& min = x.evaluate(first, frame, times, kChannelCdf | kChannelSurvival);
  for (std::size_t i = 0; i < times.size(); ++i) {
    const double t = times[i];
    const double s = (1 - x.F(0, t)) * (1 - x.F(1, t)) * (1 - x.F(2, t));
    EXPECT_NEAR(min.survival[i], s, 1e-14);
    EXPECT_NEAR(min.cdf[i], 1 - s, 1e-14);
  }
  // k = 3 of three finishes with the last, so its CDF is the product of the members' CDFs.
  const SourceLaneFill& max = x.evaluate(all, frame, times, kChannelCdf);
  for (std::size_t i = 0; i < times.size(); ++i) {
    const double t = times[i];
    EXPECT_NEAR(max.cdf[i], x.F(0, t) * x.F(1, t) * x.F(2, t), 1e-14);
  }
  // More members required than there are: never finishes.
  x.plan().math.source_programs[static_cast<std::size_t>(all)].k = 4;
  // k = 4 of three members can never be met: density and CDF stay 0 and survival 1 at every time.
  const SourceLaneFill& never = x.evaluate(all, frame, times, tervalen::leaf::kChannelAll);
  for (std::size_t i = 0; i < times.size(); ++i) {
    EXPECT_EQ(never.density[i], 0.0);
    EXPECT_EQ(never.cdf[i], 0.0);
    EXPECT_EQ(never.survival[i], 1.0);
  }
}

TEST(LaneSourcePrograms, ChainedLeafHasNotStartedUpToItsLag) {
  SourceFixture x;
  const std::int32_t onset =
      x.program([](const auto& p) { return p.kind == CompiledMathSourceProgramKind::onset_leaf; });
  ASSERT_GE(onset, 0);
  const std::vector<double> times = {0.1, 0.3, 0.9};
  CompiledLaneFrame& frame = x.harness->frame(times, {0, 0, 0});
  const SourceLaneFill& fill = x.evaluate(onset, frame, times, tervalen::leaf::kChannelAll);
  // Lanes at 0.1 and 0.3 report not started (density 0, CDF 0, survival 1); the lane at 0.9 has a
  // positive CDF summing with survival to 1.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(fill.density[i], 0.0);
    EXPECT_EQ(fill.cdf[i], 0.0);
    EXPECT_EQ(fill.survival[i], 1.0);
  }
  EXPECT_GT(fill.cdf[2], 0.0);
  EXPECT_NEAR(fill.cdf[2] + fill.survival[2], 1.0, 1e-15);
}

// Lanes with lane codes and a sequence state per trial.
struct SequenceLanes {
  ExactSequenceState state;
  // One pointer per trial, all to the same state.
  std::vector<const ExactSequenceState*> states;
  // Eight zero bytes serve as every lane's codes.
  std::vector<std::uint8_t> codes = std::vector<std::uint8_t>(8, 0);

  SequenceLanes(const ExactVariantPlan& plan, CompiledLaneFrame& frame, LaneHarness& harness,
                std::size_t n) {
    state.valid = true;
    state.time = 0.0;
    // NaN source times mean no known finish; infinite source bounds mean no upper bound.
    state.source_times.assign(static_cast<std::size_t>(plan.source_count), kNaN);
    state.source_bounds.assign(static_cast<std::size_t>(plan.source_count), kInf);
    state.expr_times.assign(static_cast<std::size_t>(plan.expr_count), kInf);
    state.expr_values.assign(static_cast<std::size_t>(plan.expr_count), 0.0);
    // The harness's source state reads these pointers by trial, so the vector must outlive the
    // evaluations.
    states.assign(harness.matrix.trials, &state);
    harness.step.source_state.sequence_states = states.data();
    frame.has_lane_codes = true;
    for (std::size_t i = 0; i < n; ++i) frame.lane_codes[i] = codes.data();
  }
};

// A known finish at u: finished from u on, not finished before.
TEST(LaneSourcePrograms, KnownFinishTimeDecidesTheSource) {
  SourceFixture x;
  const std::int32_t wrapper = x.program([](const auto& p) {
    return p.kind == CompiledMathSourceProgramKind::sequence && p.source == 0 && p.status == 0;
  });
  ASSERT_GE(wrapper, 0);
  const std::vector<double> times = {0.2, 0.5, 0.9};
  CompiledLaneFrame& frame = x.harness->frame(times, {0, 0, 0});
  SequenceLanes lanes(x.plan(), frame, *x.harness, times.size());
  // Source 0 finished at 0.5. The lane at 0.2 is unfinished, while 0.5 itself and 0.9 report CDF 1
  // and survival 0.
  lanes.state.source_times[0] = 0.5;
  lanes.state.time = 0.5;
  const SourceLaneFill& fill = x.evaluate(wrapper, frame, times, tervalen::leaf::kChannelAll);
  EXPECT_EQ(fill.density[0], 0.0);
  EXPECT_EQ(fill.cdf[0], 0.0);
  EXPECT_EQ(fill.survival[0], 1.0);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(fill.density[i], 0.0);
    EXPECT_EQ(fill.cdf[i], 1.0);
    EXPECT_EQ(fill.survival[i], 0.0);
  }
}

// Known to have finished by U: finished from U on, truncated to [0, U] before.
TEST(LaneSourcePrograms, UpperBoundTruncatesAConditionedSource) {
  SourceFixture x;
  int leaf = -1;
  const std::int32_t conditioned = x.conditioned_leaf_program(&leaf);
  ASSERT_GE(conditioned, 0);
  const double U = 0.8;
  const std::vector<double> times = {0.3, 0.6, 0.8, 1.2};
  CompiledLaneFrame& frame = x.harness->frame(times, {0, 0, 0, 0});
  SequenceLanes lanes(x.plan(), frame, *x.harness, times.size());
  // The bound applies to the source of the conditioned program. Below U = 0.8 the CDF is F(t) /
  // F(0.8), and from 0.8 on it is 1.
  lanes.state.source_bounds[static_cast<std::size_t>(x.source_of(conditioned))] = U;
  const SourceLaneFill& fill =
      x.evaluate(conditioned, frame, times, kChannelCdf | kChannelSurvival);
  for (std::size_t i = 0; i < 2; ++i) {
    const double expected = x.F(leaf, times[i]) / x.F(leaf, U);
    EXPECT_NEAR(fill.cdf[i], expected, 1e-14);
    EXPECT_NEAR(fill.survival[i], 1 - expected, 1e-14);
  }
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(fill.cdf[i], 1.0);
    EXPECT_EQ(fill.survival[i], 0.0);
  }
}

// Known not finished by L: nothing before L, the distribution truncated to
// (L, inf) after it (the density too, which the ranked likelihood integrates
// over competitors' latent times).
TEST(LaneSourcePrograms, LowerBoundTruncatesAConditionedSource) {
  SourceFixture x;
  int leaf = -1;
  const std::int32_t conditioned = x.conditioned_leaf_program(&leaf);
  ASSERT_GE(conditioned, 0);
  const double L = 0.6;
  const std::vector<double> times = {0.3, 0.59, 0.6, 0.9, 1.4};
  CompiledLaneFrame& frame = x.harness->frame(times, {0, 0, 0, 0, 0});
  SequenceLanes lanes(x.plan(), frame, *x.harness, times.size());
  // The last response at L = 0.6 is the lower bound. The lane at 0.59 gets nothing, while 0.6
  // itself gets CDF 0 and density f(0.6) / S(0.6).
  lanes.state.time = L;
  const SourceLaneFill& fill = x.evaluate(conditioned, frame, times, tervalen::leaf::kChannelAll);
  const double mu = x.leaves[leaf].params[0];
  const double sigma = x.leaves[leaf].params[1];
  const double s = 1 - x.F(leaf, L);
  for (std::size_t i = 0; i < times.size(); ++i) {
    const double t = times[i];
    if (t < L) {
      EXPECT_EQ(fill.density[i], 0.0) << t;
      EXPECT_EQ(fill.cdf[i], 0.0) << t;
      EXPECT_EQ(fill.survival[i], 1.0) << t;
      continue;
    }
    const double z = (std::log(t) - mu) / sigma;
    // Lognormal density written out from its formula, independent of the engine.
    const double d = std::exp(-0.5 * z * z) / (t * sigma * std::sqrt(2 * M_PI));
    EXPECT_NEAR(fill.density[i], d / s, 1e-12) << t;
    EXPECT_NEAR(fill.cdf[i], (x.F(leaf, t) - x.F(leaf, L)) / s, 1e-12) << t;
    EXPECT_NEAR(fill.survival[i], (1 - x.F(leaf, t)) / s, 1e-12) << t;
  }
}

// A source that may have finished before the last response without
// completing anything (a member of an and) keeps its whole distribution.
TEST(LaneSourcePrograms, FreeSourceIsNotBoundedBelowByTheLastResponse) {
  SourceFixture x;
  int leaf = -1;
  const std::int32_t conditioned = x.conditioned_leaf_program(&leaf);
  ASSERT_GE(conditioned, 0);
  const std::vector<double> times = {0.3, 0.6, 0.9, 1.4};
  CompiledLaneFrame& frame = x.harness->frame(times, {0, 0, 0, 0});
  SequenceLanes lanes(x.plan(), frame, *x.harness, times.size());
  lanes.state.time = 0.6;
  // Only the conditioned program's source is marked free, so its CDF at 0.3 equals the raw F(0.3)
  // despite the time of 0.6.
  lanes.state.free_sources.assign(static_cast<std::size_t>(x.plan().source_count), 0);
  lanes.state.free_sources[static_cast<std::size_t>(x.source_of(conditioned))] = 1;
  const SourceLaneFill& fill = x.evaluate(conditioned, frame, times, tervalen::leaf::kChannelAll);
  for (std::size_t i = 0; i < times.size(); ++i) {
    EXPECT_NEAR(fill.cdf[i], x.F(leaf, times[i]), 1e-12) << times[i];
    EXPECT_NEAR(fill.survival[i], 1 - x.F(leaf, times[i]), 1e-12) << times[i];
    EXPECT_GT(fill.density[i], 0.0) << times[i];
  }
}

// The fixture's leaf program, given the only cache slot.
std::int32_t cache_leaf_program(SourceFixture& x) {
  const std::int32_t leaf =
      x.program([](const auto& p) { return p.kind == CompiledMathSourceProgramKind::leaf; });
  auto& math = x.plan().math;
  math.source_program_cache_slots.assign(math.source_programs.size(), -1);
  math.source_program_cache_slots[static_cast<std::size_t>(leaf)] = 0;
  math.source_program_cache_slot_count = 1;
  return leaf;
}

// Density first, then the CDF: the stored mask lacks the CDF, so the second
// request evaluates; a third request for both is served from the cache (it
// keeps the values from before the parameters changed).
TEST(LaneSourcePrograms, CacheServesOnlyChannelsItStored) {
  SourceFixture x;
  const std::int32_t leaf = cache_leaf_program(x);
  auto& math = x.plan().math;
  // A separate harness whose parameters can be edited without touching x's own.
  LaneHarness harness(x.plan(), {x.leaves});
  const std::vector<double> times = {0.4, 0.9};
  CompiledLaneFrame& frame = harness.frame(times, {0, 0});
  SourceLaneFill out;
  auto cached = [&](std::uint8_t mask) -> const SourceLaneFill& {
    return evaluate_source_program_cached_lanes(math, leaf, harness.step.executor, frame, nullptr,
                                                times.data(), times.size(), mask, true, out);
  };
  // Copied before the parameters change, so later cache hits can be compared with the original
  // density.
  const std::vector<double> density = cached(kChannelDensity).density;
  const std::size_t l =
      static_cast<std::size_t>(math.source_programs[static_cast<std::size_t>(leaf)].leaf);
  harness.param(0, l, 2) += 0.2;  // meanlog
  // The CDF was not stored yet, so it is computed with meanlog raised by 0.2.
  const std::vector<double> cdf = cached(kChannelCdf).cdf;
  EXPECT_NEAR(cdf[0], lognormal_cdf(0.4, x.leaves[l].params[0] + 0.2, x.leaves[l].params[1]),
              1e-15);
  // The total change is now 0.4, yet both channels below must still equal the earlier values.
  harness.param(0, l, 2) += 0.2;
  const SourceLaneFill& both = cached(kChannelDensity | kChannelCdf);
  EXPECT_EQ(both.density[0], density[0]);
  EXPECT_EQ(both.density[1], density[1]);
  EXPECT_EQ(both.cdf[0], cdf[0]);
  EXPECT_EQ(both.cdf[1], cdf[1]);
  // A new preparation of the frame forgets everything.
  CompiledLaneFrame& again = harness.frame(times, {0, 0});
  (void)again;
  // After the new frame preparation the CDF reflects the full 0.4 change.
  const SourceLaneFill& fresh = cached(kChannelCdf);
  EXPECT_NEAR(fresh.cdf[0], lognormal_cdf(0.4, x.leaves[l].params[0] + 0.4, x.leaves[l].params[1]),
              1e-15);
}

// The first store of a slot through a lane list fills only the listed
// lanes: a later request for every lane keeps their values and evaluates
// the rest with the parameters of that moment.
TEST(LaneSourcePrograms, CacheFirstStoreThroughLaneListKeepsOnlyListedLanes) {
  SourceFixture x;
  const std::int32_t leaf = cache_leaf_program(x);
  auto& math = x.plan().math;
  LaneHarness harness(x.plan(), {x.leaves});
  const std::vector<double> times = {0.4, 0.9, 1.3};
  CompiledLaneFrame& frame = harness.frame(times, {0, 0, 0});
  const std::size_t l =
      static_cast<std::size_t>(math.source_programs[static_cast<std::size_t>(leaf)].leaf);
  const double meanlog = x.leaves[l].params[0];
  const double sdlog = x.leaves[l].params[1];
  SourceLaneFill out;
  // Lanes are listed in the order 2 then 0, so results come back in that order: first.cdf[0] is
  // lane 2 at 1.3.
  const std::vector<std::int32_t> listed = {2, 0};
  const std::vector<double> listed_times = {times[2], times[0]};
  const SourceLaneFill& first =
      evaluate_source_program_cached_lanes(math, leaf, harness.step.executor, frame, listed.data(),
                                           listed_times.data(), 2, kChannelCdf, true, out);
  EXPECT_NEAR(first.cdf[0], lognormal_cdf(1.3, meanlog, sdlog), 1e-15);
  EXPECT_NEAR(first.cdf[1], lognormal_cdf(0.4, meanlog, sdlog), 1e-15);
  harness.param(0, l, 2) += 0.2;  // meanlog
  // Lanes 0 and 2 keep their stored old-meanlog values; only lane 1 is evaluated, with meanlog
  // raised by 0.2.
  const SourceLaneFill& all =
      evaluate_source_program_cached_lanes(math, leaf, harness.step.executor, frame, nullptr,
                                           times.data(), 3, kChannelCdf, true, out);
  EXPECT_NEAR(all.cdf[0], lognormal_cdf(0.4, meanlog, sdlog), 1e-15);
  EXPECT_NEAR(all.cdf[1], lognormal_cdf(0.9, meanlog + 0.2, sdlog), 1e-15);
  EXPECT_NEAR(all.cdf[2], lognormal_cdf(1.3, meanlog, sdlog), 1e-15);
}

TEST(LaneFrames, RootOfMinusOneIsZeroAndNoLanesIsEmpty) {
  SourceFixture x;
  const std::vector<double> times = {0.4, 0.9};
  CompiledLaneFrame& frame = x.harness->frame(times, {0, 0});
  // Root -1 gives one zero per lane, and zero lanes give an empty result.
  EXPECT_EQ(x.harness->root(-1, frame, 2), std::vector<double>(2, 0.0));
  EXPECT_TRUE(x.harness->root(0, frame, 0).empty());
}

TEST(LaneFrames, OriginSlotIsZeroInEveryFrame) {
  SourceFixture x;
  auto& executor = x.harness->step.executor;
  // Depths and lane counts come out of order, so a frame is both reused and grown; slot 2 must be
  // valid and zero across its whole capacity each time.
  for (int depth : {2, 0, 1}) {
    for (std::size_t n : {std::size_t{3}, std::size_t{40}, std::size_t{5}}) {
      CompiledLaneFrame& frame = executor.integral_frame(depth, n);
      EXPECT_GE(frame.capacity, n);
      EXPECT_EQ(frame.slot_valid[2], 1);
      EXPECT_EQ(frame.slot_valid[0], 0);
      for (std::size_t i = 0; i < frame.capacity; ++i) EXPECT_EQ(frame.slot(2)[i], 0.0);
    }
  }
  // Fewer lanes than before keep the buffers.
  CompiledLaneFrame& frame = executor.integral_frame(1, 2);
  // Capacity stays at the 40 reached above.
  EXPECT_EQ(frame.capacity, 40U);
}

// f_A * select(S_B | 1) of a race: lanes whose codes mark the listed outcome
// take the constant branch, the others B's survival; a chunk whose lanes all
// take one branch evaluates only that one.
TEST(LaneFrames, SelectsFollowEachLanesCodes) {
  ModelBuilder m;
  m.leaf("A", DistKind::Lognormal);
  m.leaf("B", DistKind::Lognormal);
  m.outcome("a", m.ev(0));
  m.outcome("b", m.ev(1));
  const auto variant = compile_lane_variant(m.model);
  const ExactVariantPlan& plan = variant->plan;
  const auto& math = plan.math;
  std::int32_t root = -1;
  std::int32_t select = -1;
  // Takes the first product root with an availability_select child; root >= 0 stops the outer
  // loop.
  for (std::size_t r = 0; r < math.roots.size() && root < 0; ++r) {
    const auto& node = math.nodes[static_cast<std::size_t>(math.roots[r].node)];
    if (node.kind != CompiledMathNodeKind::product) continue;
    for (std::int32_t c = 0; c < node.children.count; ++c) {
      const std::int32_t child =
          math.child_pool[static_cast<std::size_t>(node.children.offset + c)];
      if (math.nodes[static_cast<std::size_t>(child)].kind ==
          CompiledMathNodeKind::availability_select) {
        root = static_cast<std::int32_t>(r);
        select = child;
      }
    }
  }
  ASSERT_GE(root, 0);
  const auto& sel = math.nodes[static_cast<std::size_t>(select)];
  ASSERT_EQ(sel.aux_slot, 1);
  // The index of the listed outcome in the lane codes; marked sets only that entry to 1.
  const std::int32_t listed = plan.outcome_select_lists[static_cast<std::size_t>(sel.operand)];
  const std::vector<ReferenceLeafParams> leaves = {lognormal(-0.4, 0.5, 0.1), lognormal(-0.2, 0.6)};
  MathReferenceInterpreter reference(variant->program, math, leaves);
  LaneHarness harness(plan, {leaves});
  const std::vector<double> times = {0.3, 0.7, 1.1, 1.6};
  std::vector<std::uint8_t> marked(4, 0);
  marked[static_cast<std::size_t>(listed)] = 1;
  const std::vector<std::uint8_t> clear(4, 0);
  // A default sequence state shared by the only trial.
  ExactSequenceState empty;
  const std::vector<const ExactSequenceState*> states = {&empty};
  struct Case {
    const char* name;
    std::vector<bool> marks;
  };
  const Case cases[] = {{"mixed", {true, false, false, true}},
                        {"all first", {false, false, false, false}},
                        {"all second", {true, true, true, true}}};
  for (const Case& c : cases) {
    CompiledLaneFrame& frame = harness.frame(times, {0, 0, 0, 0});
    frame.has_lane_codes = true;
    harness.step.source_state.sequence_states = states.data();
    for (std::size_t i = 0; i < times.size(); ++i) {
      frame.lane_codes[i] = c.marks[i] ? marked.data() : clear.data();
    }
    // Each case re-prepares the frame and attaches the lane codes before evaluating the root.
    const std::vector<double> out = harness.root(root, frame, times.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
      const double f = reference.source_density(0, times[i]);
      // Marked lanes expect f_A alone and unmarked ones f_A * S_B. The tolerance is 1e-15 absolute
      // plus 1e-13 relative.
      const double expected = c.marks[i] ? f : f * reference.source_survival(1, times[i]);
      EXPECT_NEAR(out[i], expected, 1e-15 + 1e-13 * expected) << c.name << " lane " << i;
    }
  }
}

TEST(LaneFrames, DirectProductWithoutFactorsIsOne) {
  SourceFixture x;
  const std::vector<double> times = {0.4, 0.9, 1.3};
  CompiledLaneFrame& frame = x.harness->frame(times, {0, 0, 0});
  // Filled with 7 so a result of 1 proves every lane was written.
  std::vector<double> out(3, 7.0);
  tervalen::eval::detail::evaluate_source_factor_product(
      x.plan(), 0, 0, 1, x.harness->step.executor, frame, nullptr, 3, out.data(), 0);
  EXPECT_EQ(out, std::vector<double>(3, 1.0));
}

// A plan whose cells multiply sources that are dependent through onset
// chains says so; the orders its rules know leave it exact.
TEST(ExactVariantPlans, DependentOnsetChainsMarkThePlanInexact) {
  // Reasons are compared as whole strings with plan.inexact_reason, so they must match the
  // engine's text exactly.
  const std::string dependent =
      "exact likelihood does not support accumulators whose onsets depend on a common source in "
      "this way (a pool whose members share an accumulator or are started by one source, or a "
      "leaf started by a pool beside a member of that pool, say)";
  const std::string pool_member =
      "exact likelihood does not support an outcome that needs a pool together with one of its "
      "members, unless the pool waits for its first or for its last member";
  struct Case {
    std::string name;
    std::function<void(ModelBuilder&)> build;
    std::string reason;  // empty when the plan is exact
  };
  // Leaves chained on one leaf stay exact, and so does a leaf started by a member of a pool
  // outcome. A pool over two leaves started by one source, or a leaf started by a pool beside a
  // pool member, is dependent. A 2-of-3 pool beside one of its members gets the pool_member
  // reason.
  const std::vector<Case> cases = {
      {"two leaves started by one leaf",
       [](ModelBuilder& m) {
         const int a = m.leaf("a", DistKind::Lognormal);
         m.outcome("b", m.ev(m.leaf_after("b", leaf_ref(a), 0.1)));
         m.outcome("c", m.ev(m.leaf_after("c", leaf_ref(a), 0.1)));
       },
       ""},
      {"a pool of two leaves started by one leaf",
       [](ModelBuilder& m) {
         const int a = m.leaf("a", DistKind::Lognormal);
         const int b = m.leaf_after("b", leaf_ref(a), 0.1);
         const int c = m.leaf_after("c", leaf_ref(a), 0.1);
         m.outcome("p", m.event(pool_ref(m.pool("p", 2, {leaf_ref(b), leaf_ref(c)}))));
         m.outcome("x", m.ev(m.leaf("x", DistKind::Lognormal)));
       },
       dependent},
      {"a leaf started by a pool beside a member of the pool",
       [](ModelBuilder& m) {
         const int a = m.leaf("a", DistKind::Lognormal);
         const int b = m.leaf("b", DistKind::Lognormal);
         const int first = m.pool("first", 1, {leaf_ref(a), leaf_ref(b)});
         m.outcome("x", m.ev(m.leaf_after("x", pool_ref(first), 0.1)));
         m.outcome("a", m.ev(a));
       },
       dependent},
      {"a 2-of-3 pool beside one of its members",
       [](ModelBuilder& m) {
         const int a = m.leaf("a", DistKind::Lognormal);
         const int b = m.leaf("b", DistKind::Lognormal);
         const int c = m.leaf("c", DistKind::Lognormal);
         const int two = m.pool("two", 2, {leaf_ref(a), leaf_ref(b), leaf_ref(c)});
         m.outcome("or", m.any({m.event(pool_ref(two)), m.ev(m.leaf("d", DistKind::Lognormal))}));
         m.outcome("c", m.ev(c));
       },
       pool_member},
      {"a leaf started by a named leaf",
       [](ModelBuilder& m) {
         const int a = m.leaf("a", DistKind::Lognormal);
         m.outcome("a", m.ev(a));
         m.outcome("x", m.ev(m.leaf_after("x", leaf_ref(a), 0.1)));
         m.outcome("b", m.ev(m.leaf("b", DistKind::Lognormal)));
       },
       ""},
      {"a leaf started by a member of a pool outcome",
       [](ModelBuilder& m) {
         const int a = m.leaf("a", DistKind::Lognormal);
         const int b = m.leaf("b", DistKind::Lognormal);
         const int both = m.pool("both", 2, {leaf_ref(a), leaf_ref(b)});
         m.outcome("p", m.event(pool_ref(both)));
         m.outcome("x", m.ev(m.leaf_after("x", leaf_ref(a), 0.1)));
       },
       ""},
  };
  // A fresh builder per case, so no leaves or outcomes carry over.
  for (const Case& c : cases) {
    ModelBuilder m;
    c.build(m);
    const auto variant = compile_lane_variant(m.model);
    EXPECT_EQ(variant->plan.inexact_reason, c.reason) << c.name;
  }
}

}  // namespace
}  // namespace tervalen_test

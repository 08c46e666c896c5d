/*
 * Checks cooperative interruption: poll_interrupt asks the probe installed by the innermost
 * InterruptScope, at most once per that scope's interval, and throws Interrupted once the probe
 * answers true. The probe is a free function whose count and threshold live in two globals, so
 * every scope is preceded by reset_probe. The parameterized test then runs the chunked observation
 * likelihood over a lognormal race, single or mixture. It counts one whole call's polls,
 * interrupts at several of them, and requires the same workspace and schedule to reproduce the
 * reference values afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "compile/variant_projection.hpp"
#include "eval/observation/likelihood_context.hpp"
#include "eval/observation/observation_likelihood.hpp"
#include "eval/observation/observation_schedule.hpp"
#include "interrupt_check.hpp"
#include "observation_context_support.hpp"
#include "projection_test_support.hpp"

namespace tervalen {
namespace {

using namespace eval::detail;
using leaf::DistKind;
using runtime::Interrupted;
using runtime::InterruptScope;
using runtime::poll_interrupt;
using testing_support::ModelBuilder;

// The probe is a plain function: its state lives here. It reports an
// interrupt on its `interrupt_on`-th call (0: never).
int probe_calls = 0;
// Zero keeps the probe silent; any positive value is compared against the running count, not reset
// by a true answer.
int interrupt_on = 0;

bool counting_probe() {
  ++probe_calls;
  // The test is >=, so once the threshold is reached every later call also answers true; with
  // interrupt_on 2 the first call is false and the second true.
  return interrupt_on > 0 && probe_calls >= interrupt_on;
}

// Clears both globals before each scope so counts from an earlier scope never leak into the next
// expectation.
void reset_probe(int on) {
  probe_calls = 0;
  interrupt_on = on;
}

// A zero interval makes every poll ask the probe, which is why five polls below give exactly five
// probe calls.
constexpr std::chrono::steady_clock::duration kEveryPoll{0};

// With no InterruptScope alive there is no probe to ask, so even a thousand polls must return
// normally.
TEST(InterruptCheck, PollWithoutProbeNeverThrows) {
  for (int k = 0; k < 1000; ++k) poll_interrupt();
  SUCCEED();
}

TEST(InterruptCheck, ProbeIsAskedOncePerIntervalAndItsAnswerThrows) {
  reset_probe(0);
  {
    InterruptScope scope(&counting_probe, kEveryPoll);
    for (int k = 0; k < 5; ++k) poll_interrupt();
    EXPECT_EQ(probe_calls, 5);
  }
  reset_probe(0);
  {
    // Not asked again before an hour has passed.
    InterruptScope scope(&counting_probe, std::chrono::hours(1));
    // Not even the first poll asks, so the hour is measured from the scope's start rather than
    // from a first question.
    for (int k = 0; k < 1000; ++k) poll_interrupt();
    EXPECT_EQ(probe_calls, 0);
  }
  // Threshold 2: the first poll passes and the second throws, showing the probe's true answer is
  // what raises Interrupted.
  reset_probe(2);
  {
    InterruptScope scope(&counting_probe, kEveryPoll);
    EXPECT_NO_THROW(poll_interrupt());
    EXPECT_THROW(poll_interrupt(), Interrupted);
  }
  // The scope is gone: polls are free again.
  reset_probe(1);
  // The probe would answer true at once, so an unchanged count of zero proves the destroyed scope
  // removed it.
  EXPECT_NO_THROW(poll_interrupt());
  EXPECT_EQ(probe_calls, 0);
}

TEST(InterruptCheck, NestedScopeRestoresTheOuterProbe) {
  reset_probe(0);
  InterruptScope outer(&counting_probe, kEveryPoll);
  {
    // A null probe shadows the outer one: the poll below must not reach counting_probe.
    InterruptScope inner(nullptr);
    poll_interrupt();
    EXPECT_EQ(probe_calls, 0);
  }
  // After the inner scope ends, the outer probe with its zero interval is consulted again, giving
  // exactly one call.
  poll_interrupt();
  EXPECT_EQ(probe_calls, 1);
  EXPECT_STREQ(Interrupted().what(), "interrupted");
}

// A race of two lognormal accumulators, as one component or as a mixture.
struct RaceContext {
  ModelBuilder builder;
  compile::CompiledModel compiled;
  NativeLikelihoodContext context;

  // Two lognormal leaves each decide one outcome; the flag chooses one component or two components
  // over the same leaves.
  explicit RaceContext(bool mixture) {
    ModelBuilder& b = builder;
    b.leaf("a", DistKind::Lognormal);
    b.leaf("b", DistKind::Lognormal);
    b.outcome("A", b.ev(0));
    b.outcome("B", b.ev(1));
    std::vector<std::string> ids;
    if (mixture) {
      // Both components use leaves 0 and 1 and differ only by weight, 1.0 against 3.0.
      b.component("x", {0, 1}).weight = 1.0;
      b.component("y", {0, 1}).weight = 3.0;
      ids = {"x", "y"};
    } else {
      b.component("only", {0, 1}).weight = 1.0;
      ids = {"only"};
    }
    // Fills compiled and context from the builder, using these component ids and the two outcome
    // labels.
    testing_support::complete_identity_context(b, ids, {"A", "B"}, &compiled, &context);
  }
};

// Observed trials, every third one right censored, many chunks of lanes.
struct RaceData {
  // INT_MIN marks an integer NA in the component and missingness columns.
  static constexpr int kNaInt = INT_MIN;
  std::vector<int> component, label, missingness;
  std::vector<double> time, lt, ut, lc, uc, params;
  std::size_t trials = 0;

  // Each trial adds two identical rows. The time cycles with period 997, from 0.35 at v = 0 to
  // 0.35 + 0.0013 * 996 = 1.6448.
  RaceData(bool mixture, std::size_t n) : trials(n) {
    const double na = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t v = 0; v < n; ++v) {
      const double t = 0.35 + 0.0013 * static_cast<double>(v % 997);
      // Trials 2, 5, 8, … have NaN time and missingness 2; all others have NA missingness.
      const bool censored = v % 3 == 2;
      for (int row = 0; row < 2; ++row) {
        // Under the mixture, odd trials carry an NA component and even trials component 1; the
        // single model uses 1 throughout.
        component.push_back(mixture && v % 2 == 1 ? kNaInt : 1);
        label.push_back(1 + static_cast<int>(v % 2));
        time.push_back(censored ? na : t);
        missingness.push_back(censored ? 2 : kNaInt);
        lt.push_back(0.0);
        ut.push_back(std::numeric_limits<double>::infinity());
        // The censoring window spans 0.8t to 1.2t, so t = 0.5 gives 0.4 to 0.6.
        lc.push_back(t * 0.8);
        uc.push_back(t * 1.2);
      }
    }
    const std::size_t rows = 2 * n;
    // Column-major with stride rows. Column 0 stays 0 and column 1 is 0.2. Column 2 depends on r %
    // 2 and r % 4, so r = 2 gives -0.5 + 0.3 = -0.2 and r = 3 gives -0.2 + 0.3 = 0.1.
    params.assign(rows * 4, 0.0);
    for (std::size_t r = 0; r < rows; ++r) {
      params[r + rows * 1] = 0.2;
      params[r + rows * 2] = (r % 2 == 0 ? -0.5 : -0.2) + (r % 4 < 2 ? 0.0 : 0.3);
      params[r + rows * 3] = r % 2 == 0 ? 0.6 : 0.7;
    }
  }

  // The returned columns only point into this object's vectors, so the RaceData must outlive every
  // use of them.
  ObservedDataColumns columns() const {
    ObservedDataColumns d;
    d.row_count = component.size();
    d.component = component.data();
    d.labels = {label.data()};
    d.times = {time.data()};
    d.lower_truncation = lt.data();
    d.upper_truncation = ut.data();
    d.left_censoring = lc.data();
    d.right_censoring = uc.data();
    d.missingness = missingness.data();
    return d;
  }
};

class InterruptedEvaluation : public testing::TestWithParam<bool> {};

TEST_P(InterruptedEvaluation, StopsBetweenChunksAndLeavesTheWorkspaceUsable) {
  const bool mixture = GetParam();
  RaceContext race(mixture);
  // 6000 trials give 12000 rows, enough lanes that a whole call spans many chunks.
  RaceData data(mixture, 6000);
  const NativeLikelihoodContext& ctx = race.context;
  ObservationLikelihoodSchedule schedule;
  build_observation_likelihood_schedule(ctx.observation_plans, ctx.direct_observation, ctx.mixture,
                                        ctx.variant_by_component, ctx.plans, ctx.leaf_row_offsets,
                                        ctx.leaf_count, data.columns(), &schedule);
  ASSERT_FALSE(schedule.response_groups.empty());
  const std::int32_t rows = static_cast<std::int32_t>(2 * data.trials);
  const ParamMatrixView view{data.params.data(), schedule.onsets, rows};
  // The trusted view drops the mixture's weight parameters from the four columns.
  const TrustedParamMatrix trusted{data.params.data(), rows, 4 - ctx.mixture.weight_param_count};
  // One workspace is shared by every later call, including interrupted ones, so any state a throw
  // leaves behind would show in the comparisons.
  ObservationLikelihoodLaneWorkspace workspace(ctx.plans.size());
  std::vector<double> out(data.trials);
  auto call = [&] {
    evaluate_observation_likelihood_trial_values_lanes(ctx.mixture, ctx.plans,
                                                       ctx.leaf_row_offsets, ctx.leaf_count,
                                                       schedule, view, trusted, std::log(1e-10),
                                                       nullptr, workspace, out.data());
  };

  // A fresh workspace gives the reference values.
  {
    // A separate workspace keeps the reference independent of whatever the shared one holds.
    ObservationLikelihoodLaneWorkspace fresh(ctx.plans.size());
    evaluate_observation_likelihood_trial_values_lanes(ctx.mixture, ctx.plans,
                                                       ctx.leaf_row_offsets, ctx.leaf_count,
                                                       schedule, view, trusted, std::log(1e-10),
                                                       nullptr, fresh, out.data());
  }
  const std::vector<double> reference = out;
  // Finite values are needed because the vector equality checks below would fail on NaN even for
  // identical runs.
  for (double v : reference) ASSERT_TRUE(std::isfinite(v));

  // Count the polls of a whole call: one per chunk, so many.
  reset_probe(0);
  {
    InterruptScope scope(&counting_probe, kEveryPoll);
    call();
  }
  // The polls of one uninterrupted call; the last case interrupts one poll before the end.
  const int polls = probe_calls;
  EXPECT_GE(polls, 10);
  // Asking the probe without interrupting must not change a single value.
  EXPECT_EQ(out, reference);

  // Interrupted in the censored groups, after a few chunks of work.
  for (int on : {1, 5, polls - 1}) {
    reset_probe(on);
    // Zeroing out means equality after the rerun proves the rerun wrote every trial, not that
    // values survived from before.
    std::fill(out.begin(), out.end(), 0.0);
    {
      InterruptScope scope(&counting_probe, kEveryPoll);
      EXPECT_THROW(call(), Interrupted);
    }
    // The count equals the threshold, so evaluation stops at the first true answer and polls no
    // further.
    EXPECT_EQ(probe_calls, on);
    // The same workspace and schedule afterwards give the very same values.
    call();
    EXPECT_EQ(out, reference) << "interrupted at poll " << on;
  }
}

// Instances are named Single and Mixture after the flag.
INSTANTIATE_TEST_SUITE_P(Races, InterruptedEvaluation, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Mixture" : "Single");
                         });

}  // namespace
}  // namespace tervalen

/*
 * Checks that the lane evaluator of observation likelihoods allocates nothing once its workspace
 * has grown. RaceContext compiles a two-accumulator race, as one component or as a two-component
 * mixture. RaceData fills column-major trial data and a parameter matrix for that race. The test
 * builds one schedule from these and calls the evaluator once, which must allocate. It then calls
 * it three more times with the same schedule, views and workspace; these calls must allocate
 * nothing and give the same values. The suite runs for lognormal leaves, LBA leaves and a
 * lognormal mixture.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "compile/variant_projection.hpp"
#include "eval/observation/likelihood_context.hpp"
#include "eval/observation/observation_likelihood.hpp"
#include "eval/observation/observation_schedule.hpp"
#include "observation_context_support.hpp"
#include "projection_test_support.hpp"

namespace tervalen {
namespace {

using namespace eval::detail;
using leaf::DistKind;
using testing_support::ModelBuilder;

// INT_MIN marks a missing integer here: a missing label, an absent missingness code or an unknown
// component.
constexpr int kNaInt = INT_MIN;
const double kNa = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A race of two accumulators, as one component or as a mixture of two
// components with fixed weights.
struct RaceContext {
  ModelBuilder builder;
  compile::CompiledModel compiled;
  NativeLikelihoodContext context;

  // Each leaf gives its own outcome, A from leaf 0 and B from leaf 1. In the mixture both
  // components use both leaves, and only their fixed weights, 1 and 3, differ.
  RaceContext(DistKind dist, bool mixture) {
    ModelBuilder& b = builder;
    b.leaf("a", dist);
    b.leaf("b", dist);
    b.outcome("A", b.ev(0));
    b.outcome("B", b.ev(1));
    std::vector<std::string> ids;
    if (mixture) {
      b.component("x", {0, 1}).weight = 1.0;
      b.component("y", {0, 1}).weight = 3.0;
      ids = {"x", "y"};
    } else {
      b.component("only", {0, 1}).weight = 1.0;
      ids = {"only"};
    }
    testing_support::complete_identity_context(b, ids, {"A", "B"}, &compiled, &context);
  }
};

// Every kind of observation in turn: observed labels, right, left and
// either-side censoring, truncation, a missing label and a missing time;
// with a mixture every other trial has an unknown component.
struct RaceData {
  std::vector<int> component, label, missingness;
  std::vector<double> time, lt, ut, lc, uc, params;
  std::size_t trials = 0;

  // Trial v takes its time from 0.35 + 0.0013 * (v % 997), so times run from 0.35 up to about
  // 1.645. Its case comes from v % 8: cases 2 and 3 drop the time with missingness codes 2 and 1,
  // case 4 drops time and label with code 3, case 5 truncates to [0.1, 3], case 6 drops the label
  // and case 7 drops only the time.
  RaceData(DistKind dist, bool mixture, std::size_t n) : trials(n) {
    for (std::size_t v = 0; v < n; ++v) {
      const double t = 0.35 + 0.0013 * static_cast<double>(v % 997);
      int l = 1 + static_cast<int>(v % 2);
      double rt = t;
      int m = kNaInt;
      double lower = 0.0, upper = kInf;
      switch (v % 8) {
        case 2: rt = kNa; m = 2; break;
        case 3: rt = kNa; m = 1; break;
        case 4: rt = kNa; m = 3; l = kNaInt; break;
        case 5: lower = 0.1; upper = 3.0; break;
        case 6: l = kNaInt; break;
        case 7: rt = kNa; break;
        default: break;
      }
      // With a mixture, odd trials carry no component (kNaInt); all other trials use component
      // code 1.
      const int k = mixture && v % 2 == 1 ? kNaInt : 1;
      // Each trial writes two identical rows, so every column holds 2 * n entries, matching the
      // rows of the parameter matrix.
      for (int row = 0; row < 2; ++row) {
        component.push_back(k);
        label.push_back(l);
        time.push_back(rt);
        missingness.push_back(m);
        lt.push_back(lower);
        ut.push_back(upper);
        lc.push_back(t * 0.8);
        uc.push_back(t * 1.2);
      }
    }
    const std::size_t rows = 2 * n;
    // Parameters are column-major, with entry (r, c) at r + rows * c. Column 0 stays zero, and
    // column 1 holds 0.2 for every row.
    const std::size_t cols = dist == DistKind::Lba ? 6 : 4;
    params.assign(rows * cols, 0.0);
    for (std::size_t r = 0; r < rows; ++r) {
      // Rows 4k and 4k+1 belong to an even trial and get cond 0; rows of odd trials get 0.3. For
      // LBA it is added to column 2 of even rows only, and for lognormal to column 2 of both rows.
      const double cond = r % 4 < 2 ? 0.0 : 0.3;
      params[r + rows * 1] = 0.2;  // t0
      if (dist == DistKind::Lba) {
        params[r + rows * 2] = r % 2 == 0 ? 1.2 + cond : 0.9;
        params[r + rows * 3] = 0.6;
        params[r + rows * 4] = 0.5;
        params[r + rows * 5] = 0.8;
      } else {
        params[r + rows * 2] = (r % 2 == 0 ? -0.5 : -0.2) + cond;
        params[r + rows * 3] = r % 2 == 0 ? 0.6 : 0.7;
      }
    }
  }

  // The columns hold raw pointers into this object's vectors, so they stay valid only while it
  // lives and its vectors are not resized.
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

struct AllocationCase {
  const char* name;
  DistKind dist;
  bool mixture;
};

class ObservationAllocation : public testing::TestWithParam<AllocationCase> {};

TEST_P(ObservationAllocation, RepeatedCallsOnTheSameDataAllocateNothing) {
  const AllocationCase& c = GetParam();
  RaceContext race(c.dist, c.mixture);
  // More than two chunks of lanes per group.
  RaceData data(c.dist, c.mixture, 2600);
  const NativeLikelihoodContext& ctx = race.context;
  ObservationLikelihoodSchedule schedule;
  // The schedule is built once and reused by every call, so the counted calls cover only
  // evaluation.
  build_observation_likelihood_schedule(ctx.observation_plans, ctx.direct_observation, ctx.mixture,
                                        ctx.variant_by_component, ctx.plans, ctx.leaf_row_offsets,
                                        ctx.leaf_count, data.columns(), &schedule);
  ASSERT_FALSE(schedule.groups.empty());
  ASSERT_FALSE(schedule.response_groups.empty());
  const std::int32_t rows = static_cast<std::int32_t>(2 * data.trials);
  // With 5200 rows this gives 4 columns for lognormal and 6 for LBA.
  const std::int32_t cols = static_cast<std::int32_t>(data.params.size()) / rows;
  const ParamMatrixView view{data.params.data(), schedule.onsets, rows};
  const TrustedParamMatrix trusted{data.params.data(), rows,
                                   cols - ctx.mixture.weight_param_count};
  ObservationLikelihoodLaneWorkspace workspace(ctx.plans.size());
  std::vector<double> out(data.trials);
  auto call = [&] {
    evaluate_observation_likelihood_trial_values_lanes(ctx.mixture, ctx.plans,
                                                       ctx.leaf_row_offsets, ctx.leaf_count,
                                                       schedule, view, trusted, std::log(1e-10),
                                                       nullptr, workspace, out.data());
  };
  const std::size_t start = tervalen_test::allocation_count();
  call();
  // The first call grows the workspace, so the counter does see this code.
  EXPECT_GT(tervalen_test::allocation_count() - start, 0U);
  // The copy is taken before the second count starts, so its own allocation is not counted.
  const std::vector<double> first = out;
  for (double v : first) ASSERT_TRUE(std::isfinite(v));
  const std::size_t before = tervalen_test::allocation_count();
  for (int k = 0; k < 3; ++k) call();
  EXPECT_EQ(tervalen_test::allocation_count() - before, 0U);
  // Reusing the workspace must not change the result: every value is compared exactly with the
  // first call.
  EXPECT_EQ(out, first);
}

// The name function turns each case's name into the test suffix, e.g.
// Races/ObservationAllocation.RepeatedCallsOnTheSameDataAllocateNothing/Lba.
INSTANTIATE_TEST_SUITE_P(
    Races, ObservationAllocation,
    testing::Values(AllocationCase{"Lognormal", DistKind::Lognormal, false},
                    AllocationCase{"Lba", DistKind::Lba, false},
                    AllocationCase{"LognormalMixture", DistKind::Lognormal, true}),
    [](const testing::TestParamInfo<AllocationCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tervalen

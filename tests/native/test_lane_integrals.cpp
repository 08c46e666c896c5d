/*
 * Tests the lane evaluator's integral nodes against closed-form lognormal CDFs and against lanes
 * integrated one at a time. IntegralPlan and GuardPlan build small compiled plans. Each test wraps
 * one in a LaneHarness, prepares a frame of upper times and trial indices, and calls
 * evaluate_compiled_lane_integral_node or prepare_cumulative_lanes directly. The checks cover
 * clamping of cumulative integrals to 1, zero and unstamped results for empty intervals, when
 * lanes get chained, and whether chained and separate integration agree. A last test checks a
 * conditioned CDF node under a known sequence state through both the root-plan and the schedule
 * paths.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "eval/exact/exact_plan_driver.hpp"
#include "eval/exact/exact_plan_finishing.hpp"
#include "eval/lanes/integral_lanes.hpp"
#include "eval/lanes/lane_executor.hpp"
#include "eval/lanes/lane_frame.hpp"
#include "eval/math/compiled_math_program.hpp"
#include "lane_test_support.hpp"

namespace tervalen_test {
namespace {

using tervalen::eval::detail::CompiledLaneFrame;
using tervalen::eval::detail::CompiledMathNodeKind;
using tervalen::eval::detail::CumulativeLaneWorkspace;
using tervalen::eval::detail::evaluate_compiled_lane_integral_node;
using tervalen::eval::detail::ExactVariantBuildState;
using tervalen::eval::detail::ExactVariantPlan;
using tervalen::eval::detail::prepare_cumulative_lanes;

// Only q and the two distribution parameters are set; q defaults to 0.0, and every other field
// keeps its ReferenceLeafParams default.
ReferenceLeafParams lognormal(double meanlog, double sdlog, double q = 0.0) {
  ReferenceLeafParams p;
  p.q = q;
  p.params = {meanlog, sdlog};
  return p;
}

double lognormal_cdf(double x, double meanlog, double sdlog) {
  // The negated test sends zero, negative values and NaN to 0, since the lognormal has no mass at
  // or below zero.
  if (!(x > 0)) return 0.0;
  // This is the standard normal CDF of (ln x - meanlog) / sdlog written through erfc. For x = 0.3,
  // meanlog -0.5 and sdlog 0.5 the z-score is about -1.41, which gives about 0.080.
  return 0.5 * std::erfc(-(std::log(x) - meanlog) / (sdlog * std::sqrt(2.0)));
}

// One lognormal leaf A and two integral nodes over the variable slot 1 up to
// the observed time: of 3 f_A (whose integral exceeds 1) and of -f_A.
struct IntegralPlan {
  ExactVariantPlan plan;
  // The node indices stay -1 until the constructor has interned the three integral nodes.
  std::int32_t cumulative_three = -1;
  std::int32_t integral_three = -1;
  std::int32_t integral_negative = -1;

  IntegralPlan() {
    using namespace tervalen::eval::detail;
    ModelBuilder m;
    m.leaf("A", DistKind::Lognormal);
    m.outcome("a", m.ev(0));
    // Outcomes must be compiled before the extra math nodes are added, and the finishing passes
    // must run after every node and root exists.
    ExactVariantBuildState state = tervalen::testing_support::prepare_model(m.model);
    compile_exact_variant_outcomes(&state);
    CompiledMathProgram& math = state.math;
    const std::int32_t f =
        compiled_math_source_node(math, CompiledMathNodeKind::source_density, 0, 1, 0);
    // Summing f three times gives an integrand whose integral is 3 F_A. That exceeds 1 once F_A
    // passes 1/3, so the cap on cumulative integrals becomes observable.
    const std::int32_t three = compiled_math_algebra_node(math, CompiledMathNodeKind::sum,
                                                          {f, f, f}, CompiledMathValueKind::value);
    const std::int32_t minus = compiled_math_unary_node(math, CompiledMathNodeKind::negate, f,
                                                        CompiledMathValueKind::value);
    // The integrands are rooted first because the integral nodes below take these root indices as
    // their integrand.
    const std::int32_t three_root = compiled_math_make_root(math, three);
    const std::int32_t minus_root = compiled_math_make_root(math, minus);
    cumulative_three = compiled_math_integral_node(math, CompiledMathNodeKind::cumulative_integral,
                                                   three_root, 0, 0, 1);
    integral_three =
        compiled_math_integral_node(math, CompiledMathNodeKind::integral, three_root, 0, 0, 1);
    integral_negative =
        compiled_math_integral_node(math, CompiledMathNodeKind::integral, minus_root, 0, 0, 1);
    compiled_math_make_root(math, cumulative_three);
    compiled_math_make_root(math, integral_three);
    compiled_math_make_root(math, integral_negative);
    compile_exact_variant_plan_finishing_passes(&state);
    // The build state is moved into the plan and is not touched afterwards.
    plan = finalize_exact_variant_plan(std::move(state));
  }
};

TEST(LaneIntegrals, CumulativeIntegralsAreProbabilitiesAndPlainOnesAreNot) {
  IntegralPlan x;
  // Confirms that the index returned for the cumulative node really carries that kind in the
  // finished plan.
  ASSERT_EQ(x.plan.math.nodes[static_cast<std::size_t>(x.cumulative_three)].kind,
            CompiledMathNodeKind::cumulative_integral);
  LaneHarness harness(x.plan, {{lognormal(-0.5, 0.5)}});
  // The tightened tolerance is what lets the 1e-9 comparisons below hold.
  harness.step.executor.integral_rel_tol = 1e-10;
  // Three positive limits come first, then 0 and -1, which the test expects to give empty
  // intervals; all five lanes belong to trial 0.
  const std::vector<double> times = {0.3, 0.6, 2.5, 0.0, -1.0};
  CompiledLaneFrame& frame = harness.frame(times, {0, 0, 0, 0, 0});
  struct Case {
    const char* name;
    std::int32_t node;
    double factor;
    bool clamped;
  };
  const Case cases[] = {{"cumulative of 3 f", x.cumulative_three, 3.0, true},
                        {"integral of 3 f", x.integral_three, 3.0, false},
                        {"integral of -f", x.integral_negative, -1.0, false}};
  for (const Case& c : cases) {
    // The sentinel 9.0 makes any lane the evaluator leaves unwritten fail the checks.
    std::vector<double> out(times.size(), 9.0);
    evaluate_compiled_lane_integral_node(x.plan, c.node, harness.step.executor, frame, nullptr,
                                         times.size(), out.data(), 0, nullptr);
    for (std::size_t i = 0; i < 3; ++i) {
      double expected = c.factor * lognormal_cdf(times[i], -0.5, 0.5);
      // Only the cumulative node is capped. At t = 2.5, 3 F is about 2.99 and must become 1, while
      // the plain integral of 3 f must return 2.99 and the integral of -f stays negative.
      if (c.clamped) expected = std::min(expected, 1.0);
      EXPECT_NEAR(out[i], expected, 1e-9) << c.name << " at " << times[i];
    }
    // Empty intervals are 0 and leave no cache entry behind.
    const auto& node = x.plan.math.nodes[static_cast<std::size_t>(c.node)];
    // Stamps form one row of frame.capacity entries per kernel slot. A stamp equal to the frame's
    // current kernel_generation marks a lane whose result was recorded in this pass.
    const std::size_t base = static_cast<std::size_t>(node.kernel_slot) * frame.capacity;
    for (std::size_t i = 3; i < 5; ++i) {
      EXPECT_EQ(out[i], 0.0) << c.name;
      EXPECT_NE(frame.kernel_stamps[base + i], static_cast<std::uint32_t>(frame.kernel_generation))
          << c.name;
    }
    // Lane 0, a nonempty interval, must carry a stamp. This shows the empty-lane checks above are
    // not passing merely because nothing is ever stamped.
    EXPECT_EQ(frame.kernel_stamps[base], static_cast<std::uint32_t>(frame.kernel_generation));
  }
  // Guards the clamp case itself: with these parameters 3 F(2.5) is about 2.99, so the cumulative
  // case really does clamp.
  EXPECT_GT(3.0 * lognormal_cdf(2.5, -0.5, 0.5), 1.0);
}

// The guard plan's integral: the CDF of guard(A, C), the integral of f_A S_C.
struct GuardPlan {
  // The variant owns the plan, so references from plan() stay valid only while this GuardPlan
  // lives.
  std::unique_ptr<CompiledLaneVariant> variant;
  std::int32_t node = -1;

  GuardPlan() {
    ModelBuilder m;
    m.leaf("A", DistKind::Lognormal);
    m.leaf("B", DistKind::Gamma);
    m.leaf("C", DistKind::Lognormal);
    m.outcome("g", m.guard(m.ev(0), m.ev(2)));
    m.outcome("b", m.ev(1));
    variant = compile_lane_variant(m.model);
    const auto& nodes = variant->plan.math.nodes;
    // The loop keeps the last cumulative_integral node it finds. node stays -1 if there is none,
    // which ChainsNeedFourLanesWithOneIntegrand asserts against.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].kind == CompiledMathNodeKind::cumulative_integral)
        node = static_cast<std::int32_t>(i);
    }
  }
  const ExactVariantPlan& plan() const { return variant->plan; }
};

// Parameters for leaves A, B and C in model order. q0 changes only A's q, so trials can differ in
// that one field.
std::vector<ReferenceLeafParams> guard_leaves(double q0 = 0.1) {
  ReferenceLeafParams gamma;
  gamma.params = {2.0, 3.0};
  return {lognormal(-0.6, 0.5, q0), gamma, lognormal(-0.2, 0.4, 0.05)};
}

// Whether prepare_cumulative_lanes chains the lanes of the frame.
bool chains(const GuardPlan& g, LaneHarness& harness, CompiledLaneFrame& frame,
            std::vector<double> upper, CumulativeLaneWorkspace& cumulative) {
  const auto& node = g.plan().math.nodes[static_cast<std::size_t>(g.node)];
  // The node's kernel_slot indexes integral_kernels, which holds the integrand
  // prepare_cumulative_lanes needs.
  const auto& kernel = g.plan().math.integral_kernels[static_cast<std::size_t>(node.kernel_slot)];
  // Every lane integrates from 0. upper is taken by value, so the caller's times serve directly as
  // the upper limits.
  std::vector<double> lower(upper.size(), 0.0);
  return prepare_cumulative_lanes(g.plan(), kernel, harness.step.source_state, frame, nullptr,
                                  upper.size(), lower.data(), upper.data(), cumulative);
}

TEST(LaneIntegrals, ChainsNeedFourLanesWithOneIntegrand) {
  GuardPlan g;
  ASSERT_GE(g.node, 0);
  struct Case {
    const char* name;
    std::vector<std::vector<ReferenceLeafParams>> trials;
    std::vector<double> times;
    std::vector<std::int32_t> lanes;
    bool chained;
  };
  // other differs from guard_leaves() only in C's meanlog (-0.2 becomes 0.0), so its trial has a
  // different integrand f_A S_C.
  auto other = guard_leaves();
  other[2].params[0] = 0.0;
  // -0.0 compares equal to +0.0, and the last case expects trials whose q differ only in that sign
  // to chain.
  auto minus_zero = guard_leaves(-0.0);
  const Case cases[] = {
      {"four lanes of one trial", {guard_leaves()}, {0.3, 0.9, 0.6, 1.2}, {0, 0, 0, 0}, true},
      {"three lanes", {guard_leaves()}, {0.3, 0.9, 0.6}, {0, 0, 0}, false},
      {"four lanes, one empty", {guard_leaves()}, {0.3, 0.0, 0.6, 1.2}, {0, 0, 0, 0}, false},
      {"two trials of two lanes",
       {guard_leaves(), other},
       {0.3, 0.9, 0.6, 1.2},
       {0, 1, 0, 1},
       false},
      {"q of +0 and -0", {guard_leaves(0.0), minus_zero}, {0.3, 0.9, 0.6, 1.2}, {0, 1, 0, 1}, true},
  };
  for (const Case& c : cases) {
    LaneHarness harness(g.plan(), c.trials);
    CompiledLaneFrame& frame = harness.frame(c.times, c.lanes);
    CumulativeLaneWorkspace cumulative;
    // Chaining is expected only with four nonempty lanes whose trials share one integrand. Three
    // lanes, a zero limit, or two trials with different C parameters each prevent it.
    EXPECT_EQ(chains(g, harness, frame, c.times, cumulative), c.chained) << c.name;
    if (!c.chained) continue;
    // One chain through all four lanes in order of their times.
    std::size_t linked = 0;
    for (std::size_t t = 0; t < 4; ++t) {
      // predecessor[t] is the lane that lane t continues from; 4, the lane count here, marks a
      // lane with no predecessor.
      const std::size_t prev = cumulative.predecessor[t];
      if (prev == 4) continue;
      ++linked;
      // For times {0.3, 0.9, 0.6, 1.2} the expected order is 0.3, 0.6, 0.9, 1.2. Lane 2 follows
      // lane 0, lane 1 follows lane 2, and lane 3 follows lane 1.
      EXPECT_LT(c.times[prev], c.times[t]) << c.name;
    }
    // Three links over four lanes, each to a strictly earlier time, leave exactly one lane as the
    // start.
    EXPECT_EQ(linked, 3U) << c.name;
  }
}

TEST(LaneIntegrals, ChainedLanesEqualIndependentIntegration) {
  GuardPlan g;
  // The times are unsorted and 0.6 appears twice, so chaining must reorder lanes and meet equal
  // limits within one frame.
  const std::vector<double> times = {0.3, 1.2, 0.6, 0.9, 0.6, 2.0};
  for (double rel_tol : {1e-10, tervalen::eval::detail::kCompiledIntegralRelTol}) {
    LaneHarness chained(g.plan(), {guard_leaves()});
    chained.step.executor.integral_rel_tol = rel_tol;
    CompiledLaneFrame& frame = chained.frame(times, std::vector<std::int32_t>(times.size(), 0));
    std::vector<double> together(times.size());
    evaluate_compiled_lane_integral_node(g.plan(), g.node, chained.step.executor, frame, nullptr,
                                         times.size(), together.data(), 0, nullptr);
    for (std::size_t i = 0; i < times.size(); ++i) {
      // A fresh harness per lane means the reference value shares no frame, cache or chain with
      // the six-lane run.
      LaneHarness alone(g.plan(), {guard_leaves()});
      alone.step.executor.integral_rel_tol = rel_tol;
      CompiledLaneFrame& one = alone.frame({times[i]}, {0});
      double value = 0.0;
      evaluate_compiled_lane_integral_node(g.plan(), g.node, alone.step.executor, one, nullptr, 1,
                                           &value, 0, nullptr);
      // Each side is within the integrator's tolerance of the truth.
      EXPECT_NEAR(together[i], value, 2 * rel_tol * std::fabs(value) + 1e-12)
          << "t = " << times[i] << ", rel_tol " << rel_tol;
    }
  }
}

// A CDF conditioned on the trial's known completion of expression 0 at tau
// with weight w: 1 from tau on, F / w before; a trial without a sequence
// state passes F unchanged. Root plans (terms with sequence conditions) and
// the node-by-node schedule agree.
TEST(LaneConditionedValues, KnownCompletionsConditionTheCdf) {
  using namespace tervalen::eval::detail;
  ModelBuilder m;
  m.leaf("A", DistKind::Lognormal);
  m.outcome("a", m.ev(0));
  ExactVariantBuildState state = tervalen::testing_support::prepare_model(m.model);
  compile_exact_variant_outcomes(&state);
  // The plain CDF of source 0 becomes the only child of the conditioned node.
  const std::int32_t cdf =
      compiled_math_source_node(state.math, CompiledMathNodeKind::source_cdf, 0, 0, 0);
  CompiledMathNodeKey key;
  key.kind = CompiledMathNodeKind::conditioned_cdf;
  key.value_kind = CompiledMathValueKind::cdf;
  // Per the comment above the test, operand 0 names expression 0 and time_slot 0 holds the lane's
  // observed time.
  key.operand = 0;
  key.time_slot = 0;
  key.children = {cdf};
  const std::int32_t node = compiled_math_intern_node(state.math, key);
  const std::int32_t root = compiled_math_make_root(state.math, node);
  compile_exact_variant_plan_finishing_passes(&state);
  const ExactVariantPlan plan = finalize_exact_variant_plan(std::move(state));
  // Asserts that root evaluation takes the source_product_terms path, so the non-schedule pass
  // below really tests term plans.
  ASSERT_EQ(plan.math.roots[static_cast<std::size_t>(root)].plans[0].kind,
            CompiledMathPlanKind::source_product_terms);

  const double tau = 0.8;
  const double w = 0.9;
  ExactSequenceState known;
  known.valid = true;
  // Source times are NaN and bounds are infinite, so no source is known. All expression times are
  // infinite except expression 0, which completes at tau with weight w.
  known.time = 0.0;  // no source is bounded by the sequence
  known.source_times.assign(static_cast<std::size_t>(plan.source_count), std::nan(""));
  known.source_bounds.assign(static_cast<std::size_t>(plan.source_count), HUGE_VAL);
  known.expr_times.assign(static_cast<std::size_t>(plan.expr_count), HUGE_VAL);
  known.expr_values.assign(static_cast<std::size_t>(plan.expr_count), 0.0);
  known.expr_times[0] = tau;
  known.expr_values[0] = w;
  // Trial 0 sees the known completion, while trial 1 has a null state and must get the
  // unconditioned F.
  const std::vector<const ExactSequenceState*> states = {&known, nullptr};
  LaneHarness harness(plan, {{lognormal(-0.5, 0.5)}, {lognormal(-0.5, 0.5)}});
  // Lane 0 falls before tau, lane 1 at tau and lane 2 after it, all in trial 0; lane 3 repeats 0.3
  // in trial 1.
  const std::vector<double> times = {0.3, 0.8, 1.5, 0.3};
  const std::vector<std::int32_t> trials = {0, 0, 0, 1};
  const std::vector<std::uint8_t> codes(4, 0);
  const double F = lognormal_cdf(0.3, -0.5, 0.5);
  // F is about 0.080, so lane 0 expects about 0.080 / 0.9 = 0.088. Lanes at or after tau expect 1,
  // and trial 1 expects F itself.
  const std::vector<double> expected = {F / w, 1.0, 1.0, F};
  for (bool schedule : {false, true}) {
    // Each pass prepares a fresh frame and sets the lane codes and sequence states again before
    // evaluating.
    CompiledLaneFrame& frame = harness.frame(times, trials);
    frame.has_lane_codes = true;
    for (std::size_t i = 0; i < times.size(); ++i) frame.lane_codes[i] = codes.data();
    harness.step.source_state.sequence_states = states.data();
    std::vector<double> out;
    if (schedule) {
      const CompiledMathRoot& record = plan.math.roots[static_cast<std::size_t>(root)];
      evaluate_compiled_lane_schedule(plan, record.schedule, record.node, harness.step.executor,
                                      frame, times.size(), out, 0);
    } else {
      out = harness.root(root, frame, times.size());
    }
    for (std::size_t i = 0; i < times.size(); ++i) {
      // The bound is 1e-14 because the node is a closed-form CDF, with no integration error.
      EXPECT_NEAR(out[i], expected[i], 1e-14) << (schedule ? "schedule" : "terms") << " lane " << i;
    }
  }
}

}  // namespace
}  // namespace tervalen_test

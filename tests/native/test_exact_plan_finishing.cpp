/*
 * Checks the finishing passes that turn a compiled exact build state into runnable plans. A
 * fixture builds leaves and outcome expressions and compiles density, cdf and survival roots. Each
 * test then runs compile_exact_variant_plan_finishing_passes. The tests compare each root's two
 * plans and each integral kernel's plans against MathReferenceInterpreter, check that build-only
 * tables are emptied, and check how relation templates shape the source product ops. slot_times
 * supplies the time slots that both the reference and the plans read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "eval/exact/exact_build_state.hpp"
#include "eval/exact/exact_plan_finishing.hpp"
#include "eval/math/compiled_math_integral_kernel.hpp"
#include "expr_distribution_fixture.hpp"
#include "source_product_test_support.hpp"

namespace tervalen_test {
namespace {

using namespace tervalen::eval::detail;
using tervalen::testing_support::leaf_ref;
using tervalen::testing_support::pool_ref;
using Kind = CompiledMathNodeKind;
using Value = CompiledMathValueKind;

// Shorthands for the three value kinds that compile_roots requests for every outcome.
constexpr auto kDensity = CompiledMathValueKind::density;
constexpr auto kCdf = CompiledMathValueKind::cdf;
constexpr auto kSurvival = CompiledMathValueKind::survival;

// Every root and kernel is checked at each of these three times.
const std::vector<double> kTimes = {0.35, 0.8, 1.6};

// The leading false selects the lognormal form. exponential below sets it true, puts the rate in
// the first shape field, fixes the second at 1.0 and sets the last field to 0.
ClosedLeaf lognormal(double meanlog, double sdlog, double q = 0.0, double t0 = 0.0) {
  return ClosedLeaf{false, meanlog, sdlog, q, t0};
}
ClosedLeaf exponential(double rate, double q = 0.0) { return ClosedLeaf{true, rate, 1.0, q, 0.0}; }

// Parameters come out in leaf order, so entry i matches leaf i of the fixture when passed to
// MathReferenceInterpreter.
std::vector<ReferenceLeafParams> params_of(const ExprFixture& x) {
  std::vector<ReferenceLeafParams> params;
  for (const ClosedLeaf& l : x.leaves) params.push_back(l.params());
  return params;
}

// Every slot gets a time inside (0, t) so integrands of kernels can be read
// at any point; slot 0 is t and slot 2 the origin.
std::vector<double> slot_times(const CompiledMathProgram& math, double t, std::int32_t variable = -1,
                               double x = 0.0) {
  // Four slots past time_slot_count are allocated. Each fill value is t times 0.15 to 0.81, since
  // i % 7 runs 0 to 6, so it lies strictly inside (0, t). For example, with t = 0.8 slot 3 gets
  // 0.8 * 0.48 = 0.384.
  std::vector<double> times(static_cast<std::size_t>(math.time_slot_count) + 4, 0.0);
  for (std::size_t i = 0; i < times.size(); ++i) times[i] = t * (0.15 + 0.11 * static_cast<double>(i % 7));
  times[0] = t;
  times[2] = 0.0;
  // The integration variable, when given, overrides the fill, so a kernel's integrand is read at
  // x.
  if (variable >= 0) times[static_cast<std::size_t>(variable)] = x;
  return times;
}

// Outcomes over A, B, C (lognormal) and D, E (exponential), with forms that
// give products, complements, clamps, integrals with gates inside and
// integrals nested in integrands.
class FinishingFixture {
 public:
  // x owns the leaves, the builder and the build state; roots holds root indices in compile_roots
  // order.
  ExprFixture x;
  std::vector<int> roots;

  FinishingFixture() {
    x.leaf(lognormal(-0.4, 0.5));
    x.leaf(lognormal(-0.1, 0.7, 0.1, 0.05));
    x.leaf(lognormal(0.2, 0.4, 0.0, 0.1));
    x.leaf(exponential(1.3));
    x.leaf(exponential(0.8, 0.1));
    auto& m = x.builder;
    // Leaves 0 to 4 are A to E and the pool groups A, B and C. chained becomes leaf 5, starting
    // 0.15 after D.
    const int pool = m.pool("P", 2, {leaf_ref(0), leaf_ref(1), leaf_ref(2)});
    const int chained = x.leaf_after(exponential(2.1), leaf_ref(3), 0.15);
    outcomes = {
        x.expression(m.all({m.ev(0), m.ev(1)})),
        x.expression(m.any({m.ev(0), m.ev(2)})),
        x.expression(m.negate(m.ev(1))),
        x.expression(m.guard(m.ev(3), m.ev(4))),
        x.expression(m.guard(m.all({m.ev(0), m.ev(1)}), m.all({m.ev(1), m.ev(2)}))),
        x.expression(m.guard(m.any({m.ev(3), m.ev(chained)}), m.ev(4))),
        x.expression(m.event(pool_ref(pool))),
        x.expression(m.all({m.ev(chained), m.negate(m.ev(4))})),
        x.expression(m.guard(m.ev(0), m.guard(m.ev(1), m.ev(2)))),
        x.expression(m.guard(m.all({m.ev(0), m.ev(1)}), m.any({m.ev(1), m.ev(2)}))),
        x.expression(m.all({m.guard(m.ev(3), m.ev(1)), m.guard(m.ev(2), m.ev(1))})),
    };
  }

  // Each outcome gets three roots in density, cdf, survival order, so roots[3 * k + j] is kind j
  // of outcome k. With eleven outcomes that makes 33 roots.
  void compile_roots() {
    for (int outcome : outcomes) {
      for (Value kind : {kDensity, kCdf, kSurvival}) roots.push_back(x.root(outcome, kind));
    }
  }

  // Expression indices in the order of the list built in the constructor.
  std::vector<int> outcomes;
};

TEST(ExactPlanFinishing, PlansGiveTheValuesOfTheirRoots) {
  FinishingFixture fx;
  fx.compile_roots();
  ExactVariantBuildState& state = fx.x.state();
  // An availability select: its first branch is what frames without lane
  // codes see.
  const std::int32_t select = compiled_math_availability_select_node(
      state.math, 0, 1, state.math.roots[static_cast<std::size_t>(fx.roots[9])].node,
      state.math.roots[static_cast<std::size_t>(fx.roots[1])].node);
  // roots[9] is the density of outcome 3, guard(D, E), and roots[1] is the cdf of outcome 0, A and
  // B. The select over them is appended as the last entry of fx.roots.
  fx.roots.push_back(compiled_math_make_root(state.math, select));

  // Reference values from before the passes, stored root by root and time by time, in the same
  // order in which the loop below reads them through at.
  std::vector<double> before;
  {
    MathReferenceInterpreter ref(state.program, state.math, params_of(fx.x));
    for (int r : fx.roots) {
      for (double t : kTimes) before.push_back(ref.root(r, slot_times(state.math, t)));
    }
  }
  // The passes must leave every root's value unchanged, which is why the reference afterwards is
  // compared with EXPECT_EQ instead of a tolerance.
  compile_exact_variant_plan_finishing_passes(&state);
  const CompiledMathProgram& math = state.math;
  MathReferenceInterpreter ref(state.program, math, params_of(fx.x));
  const PlanReference plans(math, ref);

  std::size_t at = 0;
  int expanded = 0;
  for (int r : fx.roots) {
    const CompiledMathRoot& root = math.roots[static_cast<std::size_t>(r)];
    for (double t : kTimes) {
      const std::vector<double> times = slot_times(math, t);
      const double value = ref.root(r, times);
      EXPECT_EQ(value, before[at++]) << render_root(math, r) << " at " << t;
      for (int mode = 0; mode < 2; ++mode) {
        // Both plans of a root must match the reference within 1e-12, taken relative to the value
        // once its magnitude exceeds 1.
        const double planned = plans.plan(root.plans[mode], r, times);
        EXPECT_NEAR(planned, value, 1e-12 * std::max(1.0, std::fabs(value)))
            << render_root(math, r) << " mode " << mode << " at " << t;
      }
    }
    // Counts roots whose mode-1 plan is not a schedule; the check below requires this of every
    // root, the select included.
    expanded += root.plans[1].kind != CompiledMathPlanKind::schedule;
  }
  EXPECT_EQ(expanded, static_cast<int>(fx.roots.size()));
  // The select root alone is checked to keep a schedule as its mode-0 plan.
  EXPECT_EQ(math.roots[static_cast<std::size_t>(fx.roots.back())].plans[0].kind,
            CompiledMathPlanKind::schedule);

  // The forms above reach terms with gates and with integrals.
  int gated = 0;
  int integrals = 0;
  // Requiring terms with gates and with integrals ensures that the plan comparisons above
  // exercised both.
  for (const CompiledMathSourceProductTerm& term : math.source_product_terms) {
    gated += term.gates.count > 0;
    integrals += term.integrals.count > 0;
  }
  EXPECT_GT(gated, 0);
  EXPECT_GT(integrals, 0);

  // Integrands read at points inside the integral, as the integrator does.
  ASSERT_FALSE(math.integral_kernels.empty());
  for (const CompiledMathIntegralKernel& kernel : math.integral_kernels) {
    for (double t : kTimes) {
      for (double share : {0.3, 0.7}) {
        // The variable slot is set to 0.3t and 0.7t, and both sides pass through
        // compiled_math_clean_value before they are compared.
        const std::vector<double> times = slot_times(math, t, kernel.variable_slot, share * t);
        const double value = compiled_math_clean_value(ref.root(kernel.root, times));
        for (int mode = 0; mode < 2; ++mode) {
          const double planned =
              compiled_math_clean_value(plans.plan(kernel.plans[mode], kernel.root, times));
          EXPECT_NEAR(planned, value, 1e-12 * std::max(1.0, std::fabs(value)))
              << render_root(math, kernel.root) << " mode " << mode;
        }
      }
    }
  }
}

TEST(ExactPlanFinishing, BuildOnlyDataIsDropped) {
  FinishingFixture fx;
  fx.compile_roots();
  ExactVariantBuildState& state = fx.x.state();
  compile_exact_variant_plan_finishing_passes(&state);
  const CompiledMathProgram& math = state.math;
  // After finishing, the intern table, the value factors and the product channels must be empty,
  // and every plan and term must keep zero factors.
  EXPECT_TRUE(math.intern.empty());
  EXPECT_TRUE(math.source_value_factors.empty());
  EXPECT_TRUE(math.source_product_channels.empty());
  // A plan list passes only if every plan's factor span has offset 0 and count 0.
  auto spans_empty = [](const CompiledMathExecutionPlans& plans) {
    for (const CompiledMathExecutionPlan& plan : plans) {
      if (plan.factors.offset != 0 || plan.factors.count != 0) return false;
    }
    return true;
  };
  for (const CompiledMathRoot& root : math.roots) EXPECT_TRUE(spans_empty(root.plans));
  for (const CompiledMathIntegralKernel& kernel : math.integral_kernels) {
    EXPECT_TRUE(spans_empty(kernel.plans));
  }
  for (const CompiledMathSourceProductTerm& term : math.source_product_terms) {
    EXPECT_EQ(term.factors.count, 0);
  }
  // Every source node and op reads a program that exists.
  for (const CompiledMathNode& node : math.nodes) {
    if (compiled_math_is_source_kind(node.kind)) {
      // Each source node must point at an index inside source_programs.
      EXPECT_GE(node.source_program, 0);
      EXPECT_LT(node.source_program, static_cast<std::int32_t>(math.source_programs.size()));
    }
  }
  EXPECT_EQ(math.time_slot_count, compiled_math_lane_time_slot_count(math));
  // One cache slot per source program.
  EXPECT_EQ(math.source_program_cache_slots.size(), math.source_programs.size());
}

// Scenario templates of a real model: the outcome "A and B" triggered by B
// has A finished before and B at the time.
TEST(ExactPlanFinishing, RelationTemplatesShapeTheOps) {
  // Three lognormal leaves and the single outcome A and B, whose templates the search below scans.
  ExprFixture x;
  x.leaf(lognormal(-0.4, 0.5));
  x.leaf(lognormal(-0.1, 0.7));
  x.leaf(lognormal(0.2, 0.4));
  auto& m = x.builder;
  x.expression(m.all({m.ev(0), m.ev(1)}));
  ExactVariantBuildState& state = x.state();
  int scope = 0;
  // scope is the matching template's index plus one. Nodes built with scope 0 are unscoped, and if
  // no template matches, scope stays 0 and the assertion stops the test.
  for (std::size_t t = 0; t < state.relation_templates.size(); ++t) {
    const ExactRelationTemplate& relations = state.relation_templates[t];
    if (relations.sources == std::vector<std::int32_t>{0, 1} &&
        relations.relations == std::vector<ExactRelation>{ExactRelation::before, ExactRelation::at}) {
      scope = static_cast<int>(t) + 1;
    }
  }
  ASSERT_NE(scope, 0);
  CompiledMathProgram& math = state.math;
  // The arguments are kind, source, time slot and scope.
  auto source = [&](Kind kind, int s, std::int32_t slot, int node_scope) {
    return compiled_math_source_node(math, kind, s, slot, node_scope);
  };
  // f1 F0 S2 under the template: F0 is 1, f1 evaluated, S2 unrelated.
  const int direct = compiled_math_make_root(
      math, compiled_math_algebra_node(math, Kind::product,
                                       {source(Kind::source_density, 1, 0, scope),
                                        source(Kind::source_cdf, 0, 0, scope),
                                        source(Kind::source_survival, 2, 0, scope)},
                                       Value::value));
  // f0 under the template is 0: a single stop op.
  const int zero = compiled_math_make_root(
      math, compiled_math_algebra_node(math, Kind::product,
                                       {source(Kind::source_density, 0, 0, scope),
                                        source(Kind::source_density, 2, 0, 0)},
                                       Value::value));
  // An integral of this scope puts its unscoped integrand under the template.
  const int integrand = compiled_math_make_root(
      math, compiled_math_algebra_node(math, Kind::product,
                                       {source(Kind::source_density, 2, 3, 0),
                                        source(Kind::source_survival, 0, 3, 0)},
                                       Value::value));
  // Builds an integral in the template's scope over the unscoped integrand; its last argument, 3,
  // matches the slot the integrand's sources read.
  const std::int32_t integral =
      compiled_math_integral_node(math, Kind::integral, integrand, 0, scope, 3);
  compile_exact_variant_plan_finishing_passes(&state);

  // Renders each op as source:cchannel:sstatus, or stop for channel 0. In these expectations
  // density reads channel 1 and survival reads channel 4. Status 2 marks the source at the time, 1
  // a finished source and 0 an unrelated one.
  auto render = [&](const CompiledMathExecutionPlan& plan) {
    std::string out;
    for (std::int32_t i = plan.ops.offset; i < plan.ops.offset + plan.ops.count; ++i) {
      const CompiledMathSourceProductOp& op = math.source_product_ops[static_cast<std::size_t>(i)];
      if (op.channel == 0) {
        out += " stop";
        continue;
      }
      const CompiledMathSourceProductProgram& p = math.source_programs[static_cast<std::size_t>(op.program)];
      out += " " + std::to_string(p.source) + ":c" + std::to_string(op.channel) + ":s" +
             std::to_string(p.status);
    }
    return out;
  };
  for (int mode = 0; mode < 2; ++mode) {
    // The cdf of source 0 drops out as 1, leaving the density of source 1 and the survival of
    // source 2; this plan's finite_check is 0.
    EXPECT_EQ(render(math.roots[static_cast<std::size_t>(direct)].plans[mode]), " 1:c1:s2 2:c4:s0");
    EXPECT_EQ(math.roots[static_cast<std::size_t>(direct)].plans[mode].finite_check, 0);
    EXPECT_EQ(render(math.roots[static_cast<std::size_t>(zero)].plans[mode]), " stop");
    const CompiledMathIntegralKernel& kernel =
        math.integral_kernels[static_cast<std::size_t>(math.nodes[static_cast<std::size_t>(integral)].kernel_slot)];
    // S0 of a finished source is 0.
    EXPECT_EQ(render(kernel.plans[mode]), " stop");
    // The integrand as a root of its own is not under the template.
    EXPECT_EQ(render(math.roots[static_cast<std::size_t>(integrand)].plans[mode]), " 2:c1:s0 0:c4:s0");
  }
  // Frames without lane codes know the finished source's values.
  for (const CompiledMathNode& node : math.nodes) {
    // Only source nodes of source 0 in the template's scope are checked; both alternate fields
    // carry kCompiledMathSourceFinished alongside status 1.
    if (!compiled_math_is_source_kind(node.kind) || node.scope != scope || node.operand != 0) continue;
    const CompiledMathSourceProductProgram& p =
        math.source_programs[static_cast<std::size_t>(node.source_program)];
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.alt_cdf, kCompiledMathSourceFinished);
    EXPECT_EQ(p.alt_density, kCompiledMathSourceFinished);
  }
}

}  // namespace
}  // namespace tervalen_test

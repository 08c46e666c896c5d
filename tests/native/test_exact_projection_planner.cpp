#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eval/exact/exact_expr_regions.hpp"
#include "eval/exact/exact_projection_planner.hpp"
#include "expr_distribution_fixture.hpp"
#include "order_region_test_support.hpp"

namespace tervalen_test {
namespace {

using namespace tervalen::eval::detail;
using order_region_test::cell_of;
using order_region_test::describe;

// Three independent leaves (sources 0, 1, 2) and an and of leaves 1 and 2 as
// expression material.
struct PlannerFixture : ::testing::Test {
  ExprFixture x;
  int both = -1;

  void SetUp() override {
    for (int i = 0; i < 3; ++i) x.leaf(ClosedLeaf{false, -0.3 + 0.2 * i, 0.5 + 0.1 * i, 0.05 * i, 0.0});
    auto& b = x.builder;
    x.expression(b.ev(0));
    both = x.expression(b.all({b.ev(1), b.ev(2)}));
    x.prepare();
  }

  std::string lower(const std::string& cell_text, double coefficient = 1.0) {
    ExactOrderRegionBuilder builder{10};
    int root = -1;
    if (!exact_order_region_lower_term_root(&x.state(), cell_of(cell_text, coefficient), 0,
                                            &builder, &exact_order_region_relation_ops(), &root)) {
      return "<no plan>";
    }
    return render_root(x.state().math, root);
  }
};

TEST_F(PlannerFixture, CellsLowerToProductsAndIntegrals) {
  struct Case {
    const char* cell;
    double coefficient;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"s0@0", 1.0, "f0(t0)"},
      // The density at a latent time below t0 integrates to a CDF.
      {"s0@3 t3<t0", 1.0, "F0(t0)"},
      {"s0@0", -1.0, "-(f0(t0))"},
      {"s0<0 s1>0", 1.0, "(F0(t0) * S1(t0))"},
      // Time 3 also bounds another source: it stays a numeric integral.
      {"s0@3 t3<t0 s1<3", 1.0, "int[t3<t0]((f0(t3) * F1(t3)))"},
      // Between two bounds: a CDF difference; its gate holds everywhere
      // inside the integral and is dropped.
      {"s0@3 t4<t3 t3<t0 s1@4", 1.0, "int[t4<t0]((csum(F0(t0), -(F0(t4))) * f1(t4)))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lower(c.cell, c.coefficient), c.expected) << c.cell;
  }
}

TEST_F(PlannerFixture, LoweredCellsIntegrateToTheirProbabilities) {
  const std::vector<ClosedLeaf>& l = x.leaves;
  const double t = 0.9;
  auto value = [&](const std::string& cell) {
    ExactOrderRegionBuilder builder{10};
    int root = -1;
    EXPECT_TRUE(exact_order_region_lower_term_root(&x.state(), cell_of(cell), 0, &builder,
                                                   &exact_order_region_relation_ops(), &root))
        << cell;
    std::vector<ReferenceLeafParams> params;
    for (const ClosedLeaf& leaf : l) params.push_back(leaf.params());
    MathReferenceInterpreter interpreter(x.state().program, x.state().math, params);
    std::vector<double> slots(64, 0.0);
    slots[0] = t;
    return interpreter.root(root, slots);
  };
  // P(s1 < s0 < t): no closed form, so compare the projected form with the
  // order-free one: P(s0 < t, s1 < t) = P(s1 < s0 < t) + P(s0 < s1 < t).
  const double a = value("s0@3 s1<3 t3<t0");
  const double b = value("s1@3 s0<3 t3<t0");
  EXPECT_NEAR(a + b, l[0].F(t) * l[1].F(t), 1e-8);
  // An expression factor that shares no leaf with the rest stays a CDF.
  EXPECT_NEAR(value("s0@0 e" + std::to_string(x.expr_of(both)) + "<=0"),
              l[0].f(t) * l[1].F(t) * l[2].F(t), 1e-8);
  EXPECT_NEAR(value("s0@0 e" + std::to_string(x.expr_of(both)) + ">0"),
              l[0].f(t) * (1 - l[1].F(t) * l[2].F(t)), 1e-8);
  // Sharing leaf 1 couples it: the factor is expanded against s1's bound.
  EXPECT_NEAR(value("s1<0 e" + std::to_string(x.expr_of(both)) + ">0"),
              l[1].F(t) * l[2].S(t), 1e-8);
}

TEST_F(PlannerFixture, ResidualTimesNestInsideTheirUpperTimes) {
  auto& state = x.state();
  // Nothing is projected: 4 is integrated inside the integral of 3, its
  // upper time. Each gate wraps the whole product, and only the outermost
  // gate of an integrand is dropped, so f0(t3) stays inside.
  const auto plan = exact_projection_make_terminal_plan(cell_of("s0@3 s1@4 t4<t3 t3<t0"), {}, 5);
  ASSERT_TRUE(plan);
  int root = -1;
  ASSERT_TRUE(exact_projection_emit_plan_root(&state, *plan, 0, {}, &root));
  EXPECT_EQ(render_root(state.math, root), "int[t3<t0](int[t4<t3]([t3<t0]((f0(t3) * f1(t4)))))");
  EXPECT_EQ(exact_projection_raw_integral_upper_time(cell_of("s0@3 t3<t4 t3<t0 t4<t0"), 3), 4);
  EXPECT_EQ(exact_projection_raw_integral_upper_time(cell_of("s0@3 t3<t4 t3<t0"), 3), 0);

  std::vector<ReferenceLeafParams> params;
  for (const ClosedLeaf& leaf : x.leaves) params.push_back(leaf.params());
  MathReferenceInterpreter interpreter(state.program, state.math, params);
  std::vector<double> slots(16, 0.0);
  slots[0] = 1.1;
  // P(s1 < s0 < t) + P(s0 < s1 < t) = F0(t) F1(t).
  int swapped = -1;
  ASSERT_TRUE(exact_projection_emit_plan_root(
      &state, *exact_projection_make_terminal_plan(cell_of("s1@3 s0@4 t4<t3 t3<t0"), {}, 5), 0,
      {}, &swapped));
  EXPECT_NEAR(interpreter.root(root, slots) + interpreter.root(swapped, slots),
              x.leaves[0].F(1.1) * x.leaves[1].F(1.1), 1e-8);
}

TEST_F(PlannerFixture, PlansAreMemoisedPerCanonicalCell) {
  auto& state = x.state();
  ExactProjectionPlanPtr first;
  ExactProjectionPlanPtr second;
  ExactProjectionPlanPtr moved;
  const ExactRegionCell cell = cell_of("s0@3 t3<t0 s1>0");
  ASSERT_TRUE(exact_projection_plan_cell_memoized(&state, cell, {}, {}, nullptr, 5, &first));
  // Written in another order, the same canonical cell.
  ASSERT_TRUE(exact_projection_plan_cell_memoized(&state, cell_of("s1>0 t3<t0 s0@3"), {}, {},
                                                  nullptr, 5, &second));
  EXPECT_EQ(first.get(), second.get());
  ASSERT_TRUE(exact_projection_plan_cell_memoized(&state, cell, {}, {}, nullptr, 9, &moved));
  EXPECT_NE(moved.get(), first.get());
  EXPECT_EQ(moved->next_time, 9);
  EXPECT_EQ(first->next_time, 5);
  EXPECT_EQ(moved->kind, first->kind);
  EXPECT_EQ(moved->cost.parts, first->cost.parts);
  EXPECT_EQ(moved->children, first->children);
}

TEST_F(PlannerFixture, CandidatesBoundsAndCosts) {
  auto& state = x.state();
  const ExactRegionCell cell = cell_of("s0@3 s1@4 t4<t3 t3<t0");
  const auto candidates = exact_order_region_projection_candidates(state, cell, {});
  ASSERT_EQ(candidates.size(), 2u);
  // Each depends on one latent bound (3 below 0 for s0; 3 above 4 for s1),
  // so sources come in id order.
  EXPECT_EQ(candidates[0].subject, 0);
  EXPECT_EQ(candidates[0].time, 3);
  EXPECT_EQ(candidates[0].lower, std::vector<int>{4});
  EXPECT_EQ(candidates[0].upper, std::vector<int>{0});
  EXPECT_EQ(candidates[1].subject, 1);
  EXPECT_EQ(candidates[1].time, 4);
  EXPECT_EQ(candidates[1].lower, std::vector<int>{});
  EXPECT_EQ(candidates[1].upper, std::vector<int>{3});
  // Frozen times are not candidates.
  EXPECT_EQ(exact_order_region_projection_candidates(state, cell, {4}).size(), 1u);

  ExactOrderRegionProjectionBounds bounds;
  ExactRegionCell cyclic;
  cyclic.atoms = {order_region_test::parse_atom("t3<t4"), order_region_test::parse_atom("t4<t3")};
  EXPECT_FALSE(exact_order_region_projection_bounds(cyclic, 3, &bounds));
  ASSERT_TRUE(exact_order_region_projection_bounds(cell_of("s0@3 t4<t3 t5<t3 t4<t5 s1<5"), 3,
                                                   &bounds));
  // 4 is below 5, so only 5 bounds 3 from below; 0 always bounds above.
  EXPECT_EQ(bounds.lower, std::vector<int>{5});
  EXPECT_EQ(bounds.upper, std::vector<int>{0});

  const auto terminal = exact_projection_make_terminal_plan(cell_of("s0@3 s1<3 t3<t0"), {}, 7);
  ASSERT_TRUE(terminal);
  // One residual time; one factor; 1 + 3 atoms.
  EXPECT_EQ(terminal->cost.parts, (std::array<std::int32_t, 6>{{1, 1, 1, 1, 4, 1}}));
  EXPECT_FALSE(exact_projection_make_terminal_plan(cell_of("s0<3 s0>3"), {}, 7));
}

TEST_F(PlannerFixture, LoweringNodesSendTiesToTheLowestIndex) {
  auto& state = x.state();
  auto& math = state.math;
  EXPECT_EQ(render_node(math, exact_order_region_source_cdf_min_node(&state, 0, {}, 0)), "1");
  EXPECT_EQ(render_node(math, exact_order_region_source_cdf_min_node(&state, 0, {0, 3}, 0)),
            "([t0<=t3](F0(t0)) + [t3<t0](F0(t3)))");
  EXPECT_EQ(render_node(math, exact_order_region_source_survival_max_node(&state, 0, {3, 4}, 0)),
            "([t4<=t3](S0(t3)) + [t3<t4](S0(t4)))");
  EXPECT_EQ(
      render_node(math, exact_order_region_source_interval_partition_node(&state, 0, {3}, {0}, 0)),
      "[t3<=t0](csum(F0(t0), -(F0(t3))))");
}

TEST_F(PlannerFixture, MetricCellsMakeProjectionsExplicit) {
  ExactProjectionPlanPtr plan;
  ASSERT_TRUE(exact_projection_plan_cell_memoized(&x.state(), cell_of("s0@3 s1@4 t4<t3 t3<t0"), {},
                                                  {}, nullptr, 5, &plan));
  ExactOrderRegionExpr cells;
  exact_projection_collect_metric_cells_impl(*plan, {}, &cells);
  EXPECT_EQ(describe(cells), describe(ExactOrderRegionExpr{{order_region_test::canonical_of(
                                 "s0@3 s1@4 t4<t3 t3<t0")}}));
}

}  // namespace
}  // namespace tervalen_test

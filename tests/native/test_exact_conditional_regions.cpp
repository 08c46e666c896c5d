/*
 * Tests ExactConditionalRegionCompiler. Order-region factors are appended, each with a selection
 * list that may be empty. compile then turns a list of terms, each a factor index and a
 * conditional flag, into a node of the state's math graph. The fixture makes three leaves whose
 * outcomes are their own events, so regions can name sources 0 to 2, and render prints a node as
 * the text the tests compare. The tests cover how factors sharing a variable are conjoined and
 * projected as one region while independent ones multiply, how conditional terms become select
 * nodes, reuse on recompilation, metric counting and both failure messages.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "error_support.hpp"
#include "eval/exact/exact_conditional_regions.hpp"
#include "eval/exact/exact_expr_regions.hpp"
#include "eval/exact/exact_projection_planner.hpp"
#include "eval/exact/exact_region_algebra.hpp"
#include "expr_distribution_fixture.hpp"
#include "order_region_test_support.hpp"

namespace tervalen_test {
namespace {

using order_region_test::canonical_of;
using order_region_test::region_of;
using tervalen::eval::detail::ExactConditionalRegionCompiler;
using tervalen::eval::detail::ExactOrderRegionExpr;
using tervalen::eval::detail::ExactProjectionMemoEntry;
using tervalen::eval::detail::ExactProjectionMemoKey;
using tervalen::eval::detail::ExactProjectionPlanPtr;
using tervalen::eval::detail::ExactRegionVarKind;
using tervalen::eval::detail::ExactVariantBuildState;
using Term = ExactConditionalRegionCompiler::Term;

// Three leaves, each an outcome of its own.
class ConditionalFixture : public ::testing::Test {
 protected:
  // Each iteration adds one leaf and one expression over event i, so leaf, event and outcome
  // indices 0 to 2 line up.
  ConditionalFixture() {
    for (int i = 0; i < 3; ++i) {
      x.leaf(ClosedLeaf{});
      x.expression(x.builder.ev(i));
    }
  }
  ExactVariantBuildState& state() { return x.state(); }
  std::string render(std::int32_t node) { return render_node(state().math, node); }
  // Starts from the unit region and conjoins each one-cell region in turn. This builds by hand the
  // joint region that compile should project for dependent factors.
  ExactOrderRegionExpr conjoined(std::initializer_list<std::string> cells) {
    ExactOrderRegionExpr out = tervalen::eval::detail::exact_order_region_one();
    for (const std::string& text : cells) {
      out = tervalen::eval::detail::exact_order_region_conjoin(out, region_of({text}));
    }
    return out;
  }

  ExprFixture x;
};

TEST_F(ConditionalFixture, FactorVariablesAreLeavesAndLatentTimes) {
  ExactConditionalRegionCompiler compiler(&state(), 3);
  compiler.append(region_of({"s2@3 t3<t0 s0<=0", "s1>2"}), {});
  using V = ExactConditionalRegionCompiler::Variable;
  // The variables are the three source leaves named in the cells plus the latent time 3, listed as
  // Source 0, 1, 2 and then Time 3.
  EXPECT_EQ(compiler.factors[0].variables,
            (std::vector<V>{{ExactRegionVarKind::Source, 0},
                            {ExactRegionVarKind::Source, 1},
                            {ExactRegionVarKind::Source, 2},
                            {ExactRegionVarKind::Time, 3}}));
}

TEST_F(ConditionalFixture, EmptyListIsOneAndOneFactorIsItsProjection) {
  ExactConditionalRegionCompiler compiler(&state(), 3);
  compiler.append(region_of({"s0<=0"}), {});
  // An empty term list compiles to the constant 1.
  EXPECT_EQ(render(compiler.compile({})), "1");
  const std::int32_t single = compiler.compile({{0, false}});
  EXPECT_EQ(render(single), "F0(t0)");
  // Node ids are equal, so compiling a single plain factor reuses the node that projecting its
  // region builds.
  EXPECT_EQ(compiler.project(conjoined({"s0<=0"})), single);
}

TEST_F(ConditionalFixture, IndependentFactorsMultiplyAndDependentOnesConjoin) {
  ExactConditionalRegionCompiler compiler(&state(), 3);
  compiler.append(region_of({"s0<=0"}), {});  // 0
  compiler.append(region_of({"s1>0"}), {});   // 1
  compiler.append(region_of({"s0>2"}), {});   // 2: shares leaf 0 with factor 0
  compiler.append(region_of({"s1<3"}), {});   // 3: shares latent time 3 with factor 4
  compiler.append(region_of({"s2@3 t3<t0"}), {});  // 4

  // Factors 0 and 1 share no variable, so their projections are multiplied.
  EXPECT_EQ(render(compiler.compile({{0, false}, {1, false}})), "(F0(t0) * S1(t0))");
  // Factors 0 and 2 both name leaf 0, so they compile to the very node that projecting their
  // conjunction gives.
  EXPECT_EQ(compiler.compile({{0, false}, {2, false}}),
            compiler.project(conjoined({"s0<=0", "s0>2"})));
  EXPECT_EQ(render(compiler.compile({{0, false}, {2, false}})), "[t2<=t0](csum(F0(t0), -(F0(t2))))");
  // Latent time 3 ties factors 3 and 4 together; leaf 0 stays apart.
  const std::int32_t joint = compiler.compile({{3, false}, {4, false}});
  EXPECT_EQ(render(joint), "int[t3<t0]((F1(t3) * f2(t3)))");
  // Factor 0 shares nothing with 3 and 4, so the result is its projection times the joint node
  // built above.
  EXPECT_EQ(render(compiler.compile({{0, false}, {3, false}, {4, false}})),
            "(F0(t0) * " + render(joint) + ")");
}

TEST_F(ConditionalFixture, ConditionalFactorsBecomeSelects) {
  ExactConditionalRegionCompiler compiler(&state(), 3);
  compiler.append(region_of({"s0<=0"}), {});      // 0
  compiler.append(region_of({"s1>0"}), {2, 1});   // 1
  compiler.append(region_of({"s0>2"}), {1});      // 2
  compiler.append(region_of({"s1>0"}), {});       // 3: conditional without a selection
  compiler.append(tervalen::eval::detail::exact_order_region_one(), {1});  // 4: changes nothing

  // Apart: the conditional factor alone selects between itself and 1.
  EXPECT_EQ(render(compiler.compile({{0, false}, {1, true}})), "(F0(t0) * sel(S1(t0) | 1))");
  // Together: the conjunction with the factor, or the rest without it.
  EXPECT_EQ(render(compiler.compile({{0, false}, {2, true}})),
            "sel([t2<=t0](csum(F0(t0), -(F0(t2)))) | F0(t0))");
  // Factor 3 has no selection list, so its conditional term compiles to the plain projection
  // without a select.
  EXPECT_EQ(render(compiler.compile({{3, true}})), "S1(t0)");
  // Factor 4's region is the unit region, so it contributes a factor of 1 and no select.
  EXPECT_EQ(render(compiler.compile({{0, false}, {4, true}})), "(F0(t0) * 1)");
  // Selection lists are stored sorted, each once.
  compiler.compile({{1, true}});
  // The flat list holds [1, 2] from factor 1's {2, 1}, then [1] from factor 2. Compiling factor 1
  // again adds nothing.
  EXPECT_EQ(state().outcome_select_lists, (std::vector<std::int32_t>{1, 2, 1}));
}

TEST_F(ConditionalFixture, ProjectedRegionsAreCounted) {
  tervalen::eval::detail::ExactComplexityMetrics metrics;
  state().metrics = &metrics;
  ExactConditionalRegionCompiler compiler(&state(), 3);
  compiler.append(region_of({"s0<=0"}), {});
  compiler.append(region_of({"s0>2"}), {});
  // s0<=0 and s0>2 share leaf 0, so they are projected as one region, counted as 1 region with 1
  // cell.
  compiler.compile({{0, false}, {1, false}});
  EXPECT_EQ(metrics.symbolic_regions, 1);
  EXPECT_EQ(metrics.symbolic_cells, 1);
  // metrics lives on this test's stack, so the pointer is cleared before the object goes out of
  // scope.
  state().metrics = nullptr;
}

TEST_F(ConditionalFixture, CompilingAListTwiceReusesItsNode) {
  ExactConditionalRegionCompiler compiler(&state(), 3);
  compiler.append(region_of({"s1<3"}), {});
  compiler.append(region_of({"s2@3 t3<t0"}), {0});
  const std::vector<Term> terms = {{0, false}, {1, true}};
  const std::int32_t first = compiler.compile(terms);
  const std::size_t nodes = state().math.nodes.size();
  const std::size_t plans = state().projection_planner->memo.size();
  // The second compile returns the same node and adds no math node and no planner memo entry.
  EXPECT_EQ(compiler.compile(terms), first);
  EXPECT_EQ(state().math.nodes.size(), nodes);
  EXPECT_EQ(state().projection_planner->memo.size(), plans);
}

TEST_F(ConditionalFixture, FailureMessages) {
  {
    // A factor of an expression that does not exist can be neither planned
    // nor expanded.
    ExactConditionalRegionCompiler compiler(&state(), 4);
    // The fixture has only three expressions, so the cell names an expression index that does not
    // exist.
    compiler.append(region_of({"e999<=3 s0@3 t3<t0"}), {});
    EXPECT_EQ(thrown_message([&] { compiler.compile({{0, false}}); }),
              "conditional region projection failed");
  }
  {
    // Planning a non-strict bound yields the strict cell it stands for; a
    // planner that cannot plan that cell fails the lowering.
    ExactVariantBuildState& s = state();
    const auto& ops = tervalen::eval::detail::exact_order_region_relation_ops();
    ExactProjectionPlanPtr plan;
    // Planning one cell registers the relation ops with the planner, so the loop below can find
    // their id.
    ASSERT_TRUE(tervalen::eval::detail::exact_projection_plan_cell_memoized(
        &s, canonical_of("s1<=0"), {}, {}, &ops, 3, &plan));
    int ops_id = 0;
    for (std::size_t i = 0; i < s.projection_planner->ops.size(); ++i) {
      // Op ids are the 1-based position in the planner's ops list, and 0 means not found.
      if (s.projection_planner->ops[i] == ops) ops_id = static_cast<int>(i) + 1;
    }
    ExactProjectionMemoKey key;
    key.cell = canonical_of("s0@3 t3<t0");
    key.ops_id = ops_id;
    // An empty memo entry for the strict cell makes the lowering of the non-strict factor below
    // fail.
    s.projection_planner->memo.emplace(key, ExactProjectionMemoEntry{});
    ExactConditionalRegionCompiler compiler(&s, 4);
    compiler.append(region_of({"s0@3 t3<=t0"}), {});
    EXPECT_EQ(thrown_message([&] { compiler.compile({{0, false}}); }),
              "conditional region lowering failed");
  }
}

}  // namespace
}  // namespace tervalen_test

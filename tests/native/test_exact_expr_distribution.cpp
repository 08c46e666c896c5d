/*
 * Checks the exact expression distribution compiler against closed forms and against rendered node
 * text. ExprFixture builds lognormal or exponential leaves with optional q and t0, builds
 * expressions over them, and evaluates an outcome's density, CDF or survival at a time. Tests
 * compare those values with formulas written from the leaves' own f, F and S. Other tests render
 * compiled nodes to show which forms are used, check region metrics and memo reuse, simplify
 * virtual expressions and trigger each failure message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "error_support.hpp"
#include "eval/exact/exact_expr_distribution.hpp"
#include "eval/exact/exact_projection_planner.hpp"
#include "expr_distribution_fixture.hpp"
#include "order_region_test_support.hpp"

namespace tervalen_test {
namespace {

using tervalen::eval::detail::compile_expr_distribution_lowering_root;
using tervalen::eval::detail::compile_expr_distribution_node;
using tervalen::eval::detail::compile_expr_value_node;
using tervalen::eval::detail::compile_expr_value_node_raw;
using tervalen::eval::detail::ExactExprDistributionEntry;
using tervalen::eval::detail::ExactExprDistributionKey;
using tervalen::eval::detail::ExactExprDistributionLowering;
using tervalen::eval::detail::ExactExprDistributionLoweringKind;
using tervalen::eval::detail::ExactVirtualExpr;
using tervalen::eval::detail::ExactVirtualExprKind;
using tervalen::eval::detail::exact_virtual_expr_distribution_node;
using tervalen::eval::detail::exact_virtual_expr_logical;
using tervalen::testing_support::leaf_ref;
using tervalen::testing_support::pool_ref;

constexpr auto kDensity = CompiledMathValueKind::density;
constexpr auto kCdf = CompiledMathValueKind::cdf;
constexpr auto kSurvival = CompiledMathValueKind::survival;

// Absolute tolerance for every EXPECT_NEAR against a closed form.
constexpr double kTol = 1e-7;
const std::vector<double> kTimes = {0.35, 0.8, 1.6};

// Lognormal leaves pass false as the first ClosedLeaf field and keep both q and t0. Exponential
// leaves pass true with the rate, 1.0 as the third field and t0 fixed at 0.
ClosedLeaf lognormal(double meanlog, double sdlog, double q = 0.0, double t0 = 0.0) {
  return ClosedLeaf{false, meanlog, sdlog, q, t0};
}
ClosedLeaf exponential(double rate, double q = 0.0) { return ClosedLeaf{true, rate, 1.0, q, 0.0}; }

// Two parameter sets per case: different shapes, q and t0.
const std::vector<std::vector<ClosedLeaf>> kLognormalSets = {
    {lognormal(-0.4, 0.5), lognormal(-0.1, 0.7, 0.1, 0.05), lognormal(0.2, 0.4, 0.0, 0.1)},
    {lognormal(0.1, 0.9, 0.2, 0.0), lognormal(-0.6, 0.3), lognormal(-0.3, 0.6, 0.05, 0.2)},
};

struct ClosedCase {
  std::string name;
  // Builds the expression over leaves 0, 1, 2 and returns its outcome slot.
  std::function<int(ExprFixture&)> build;
  // The closed-form density and CDF of the case, given the leaf parameters and a time.
  std::function<double(const std::vector<ClosedLeaf>&, double)> density;
  std::function<double(const std::vector<ClosedLeaf>&, double)> cdf;
};

TEST(ExactExprDistribution, LogicalFormsMatchClosedForms) {
  const std::vector<ClosedCase> cases = {
      {"a and b",
       [](ExprFixture& x) { return x.expression(x.builder.all({x.builder.ev(0), x.builder.ev(1)})); },
       [](const std::vector<ClosedLeaf>& l, double t) {
         // All of two independent events completes at the later time: f0 F1 + F0 f1 by the product
         // rule, and CDF F0 F1.
         return l[0].f(t) * l[1].F(t) + l[0].F(t) * l[1].f(t);
       },
       [](const std::vector<ClosedLeaf>& l, double t) { return l[0].F(t) * l[1].F(t); }},
      {"a or b",
       [](ExprFixture& x) { return x.expression(x.builder.any({x.builder.ev(0), x.builder.ev(1)})); },
       [](const std::vector<ClosedLeaf>& l, double t) {
         // Any of two completes at the earlier time: density f0 S1 + S0 f1 and CDF 1 - S0 S1.
         return l[0].f(t) * l[1].S(t) + l[0].S(t) * l[1].f(t);
       },
       [](const std::vector<ClosedLeaf>& l, double t) { return 1.0 - l[0].S(t) * l[1].S(t); }},
      {"(a or b) and c",
       [](ExprFixture& x) {
         auto& b = x.builder;
         return x.expression(b.all({b.any({b.ev(0), b.ev(1)}), b.ev(2)}));
       },
       [](const std::vector<ClosedLeaf>& l, double t) {
         const double f_or = l[0].f(t) * l[1].S(t) + l[0].S(t) * l[1].f(t);
         const double F_or = 1.0 - l[0].S(t) * l[1].S(t);
         // Nesting combines the two rules: the "or" part acts as one event with f_or and F_or,
         // joined to leaf 2 by the product rule.
         return f_or * l[2].F(t) + F_or * l[2].f(t);
       },
       [](const std::vector<ClosedLeaf>& l, double t) {
         return (1.0 - l[0].S(t) * l[1].S(t)) * l[2].F(t);
       }},
  };
  for (const ClosedCase& c : cases) {
    for (const auto& set : kLognormalSets) {
      // A fresh fixture for each case and parameter set keeps memoized nodes and state from
      // carrying over between runs.
      ExprFixture x;
      for (const ClosedLeaf& l : set) x.leaf(l);
      const int outcome = c.build(x);
      for (double t : kTimes) {
        EXPECT_NEAR(x.value(outcome, kDensity, t), c.density(set, t), kTol) << c.name << " t=" << t;
        EXPECT_NEAR(x.value(outcome, kCdf, t), c.cdf(set, t), kTol) << c.name << " t=" << t;
        // Survival is checked as 1 - CDF at each time.
        EXPECT_NEAR(x.value(outcome, kSurvival, t), 1.0 - c.cdf(set, t), kTol)
            << c.name << " t=" << t;
      }
    }
  }
}

TEST(ExactExprDistribution, IndependentFormsAreProductsWithoutRegions) {
  ExprFixture x;
  x.leaf(lognormal(0, 1));
  x.leaf(lognormal(0, 1));
  auto& b = x.builder;
  const int both = x.expression(b.all({b.ev(0), b.ev(1)}));
  const int either = x.expression(b.any({b.ev(0), b.ev(1)}));
  EXPECT_EQ(x.render(both, kCdf), "(F0(t0) * F1(t0))");
  // The density of the "and" is the compensated sum of the two product-rule terms; no region is
  // involved.
  EXPECT_EQ(x.render(both, kDensity), "csum((F1(t0) * f0(t0)), (F0(t0) * f1(t0)))");
  EXPECT_EQ(x.render(either, kCdf), "1-((S0(t0) * S1(t0)))");
  EXPECT_EQ(x.render(either, kSurvival), "(S0(t0) * S1(t0))");
}

// Exponential leaves give closed forms for the integrals of guards.
TEST(ExactExprDistribution, GuardsMatchClosedForms) {
  const double a = 1.3, b = 0.8, c = 2.1;
  for (const double qa : {0.0, 0.15}) {
    for (const double qb : {0.0, 0.3}) {
      ExprFixture x;
      x.leaf(exponential(a, qa));
      x.leaf(exponential(b, qb));
      auto& m = x.builder;
      const int guard = x.expression(m.guard(m.ev(0), m.ev(1)));
      for (double t : kTimes) {
        // The guard completes when A does, provided B has not completed yet. The density is fA(t)
        // times B's survival, qb + (1 - qb) e^{-bt}. The CDF integrates that over [0, t], which
        // gives qb(1 - e^{-at}) plus (1 - qb) a/(a + b)(1 - e^{-(a+b)t}), all scaled by (1 - qa).
        const double density = (1 - qa) * a * std::exp(-a * t) * (qb + (1 - qb) * std::exp(-b * t));
        const double cdf = (1 - qa) * (qb * (1 - std::exp(-a * t)) +
                                       (1 - qb) * a / (a + b) * (1 - std::exp(-(a + b) * t)));
        EXPECT_NEAR(x.value(guard, kDensity, t), density, kTol) << qa << " " << qb << " " << t;
        EXPECT_NEAR(x.value(guard, kCdf, t), cdf, kTol) << qa << " " << qb << " " << t;
        EXPECT_NEAR(x.value(guard, kSurvival, t), 1 - cdf, kTol) << qa << " " << qb << " " << t;
      }
    }
  }
  // The blocker shares leaf 1 with the reference: (A and B) unless (B and C)
  // completed strictly before. With A last, C must come after A; with B last
  // both complete at B together, which lets the guard finish.
  ExprFixture x;
  x.leaf(exponential(a));
  x.leaf(exponential(b));
  x.leaf(exponential(c));
  auto& m = x.builder;
  const int shared = x.expression(m.guard(m.all({m.ev(0), m.ev(1)}), m.all({m.ev(1), m.ev(2)})));
  for (double t : kTimes) {
    // The first term is A last at t, with B already done and C not yet. The second is B last at t,
    // with A already done; C does not matter because both halves complete together.
    const double density = a * std::exp(-a * t) * (1 - std::exp(-b * t)) * std::exp(-c * t) +
                           b * std::exp(-b * t) * (1 - std::exp(-a * t));
    // part(k, r) is the integral of k e^{-ru} over [0, t]. The first density term integrates to
    // part(a, a + c) - part(a, a + b + c), the second to (1 - e^{-bt}) - part(b, a + b).
    auto part = [&](double k, double r) { return k / r * (1 - std::exp(-r * t)); };
    const double cdf =
        part(a, a + c) - part(a, a + b + c) + (1 - std::exp(-b * t)) - part(b, a + b);
    EXPECT_NEAR(x.value(shared, kDensity, t), density, kTol) << t;
    EXPECT_NEAR(x.value(shared, kCdf, t), cdf, kTol) << t;
  }
}

TEST(ExactExprDistribution, PoolsAndChainedOnsetsMatchClosedForms) {
  const double a = 1.1, b = 0.7, c = 1.9, own = 2.5, lag = 0.15;
  ExprFixture x;
  x.leaf(exponential(a));
  x.leaf(exponential(b));
  x.leaf(exponential(c));
  auto& m = x.builder;
  // Pool P completes when 2 of its 3 leaves have. Pool Q completes with the first of its 2 leaves,
  // which for exponentials is rate a + b.
  const int two_of_three = m.pool("P", 2, {leaf_ref(0), leaf_ref(1), leaf_ref(2)});
  const int first_of_two = m.pool("Q", 1, {leaf_ref(0), leaf_ref(1)});
  // Each chained leaf starts lag after its reference completes and then takes its own exponential
  // time.
  const int after_leaf = x.leaf_after(exponential(own), leaf_ref(0), lag);
  const int after_pool = x.leaf_after(exponential(own), pool_ref(first_of_two), lag);
  const int pool_outcome = x.expression(m.event(pool_ref(two_of_three)));
  const int leaf_chain = x.expression(m.ev(after_leaf));
  const int pool_chain = x.expression(m.ev(after_pool));
  auto F = [](double r, double t) { return 1 - std::exp(-r * t); };
  auto f = [](double r, double t) { return r * std::exp(-r * t); };
  // Start rate r, own rate own: the hypoexponential CDF and density after the lag.
  auto chain_cdf = [&](double r, double t) {
    const double s = t - lag;
    // The chain is the sum of a start exponential at rate r and the own exponential, shifted by
    // lag, so there is nothing before lag. For example, after leaf 0, r = 1.1 and own = 2.5, which
    // keeps own - r nonzero.
    return s <= 0 ? 0.0 : 1 - (own * std::exp(-r * s) - r * std::exp(-own * s)) / (own - r);
  };
  auto chain_density = [&](double r, double t) {
    const double s = t - lag;
    return s <= 0 ? 0.0 : r * own / (own - r) * (std::exp(-r * s) - std::exp(-own * s));
  };
  for (double t : kTimes) {
    const double F1 = F(a, t), F2 = F(b, t), F3 = F(c, t);
    const double f1 = f(a, t), f2 = f(b, t), f3 = f(c, t);
    // At least two of three: the three pairwise products count each triple three times, so 2 F1 F2
    // F3 is subtracted to count it once.
    const double pool_cdf = F1 * F2 + F1 * F3 + F2 * F3 - 2 * F1 * F2 * F3;
    // Each leaf's density is multiplied by the chance that exactly one of the other two is already
    // done, e.g. F2 + F3 - 2 F2 F3 for leaf 1.
    const double pool_density = f1 * (F2 + F3 - 2 * F2 * F3) + f2 * (F1 + F3 - 2 * F1 * F3) +
                                f3 * (F1 + F2 - 2 * F1 * F2);
    EXPECT_NEAR(x.value(pool_outcome, kCdf, t), pool_cdf, kTol) << t;
    EXPECT_NEAR(x.value(pool_outcome, kDensity, t), pool_density, kTol) << t;
    EXPECT_NEAR(x.value(leaf_chain, kCdf, t), chain_cdf(a, t), kTol) << t;
    EXPECT_NEAR(x.value(leaf_chain, kDensity, t), chain_density(a, t), kTol) << t;
    // First of two exponentials is exponential at rate a + b, so the pool chain uses chain_cdf(a +
    // b, t).
    EXPECT_NEAR(x.value(pool_chain, kCdf, t), chain_cdf(a + b, t), kTol) << t;
    EXPECT_NEAR(x.value(pool_chain, kDensity, t), chain_density(a + b, t), kTol) << t;
  }
  // The chained leaves still have their transition: a leaf started by a pool
  // finishing is an outcome that can happen.
  EXPECT_EQ(x.state().outcome_scenarios[static_cast<std::size_t>(pool_chain)].size(), 1u);
}

TEST(ExactExprDistribution, ConstantsNotAndVirtualExpressions) {
  ExprFixture x;
  x.leaf(lognormal(0, 1));
  x.leaf(lognormal(0, 1));
  auto& m = x.builder;
  const int negated = x.expression(m.negate(m.ev(0)));
  const int never = x.expression(m.never());
  const int always = x.expression(m.yes());
  // Negation swaps CDF and survival and flips the density's sign.
  EXPECT_EQ(x.render(negated, kCdf), "1-(F0(t0))");
  EXPECT_EQ(x.render(negated, kSurvival), "F0(t0)");
  EXPECT_EQ(x.render(negated, kDensity), "-(f0(t0))");
  EXPECT_EQ(x.render(never, kCdf) + " " + x.render(never, kSurvival) + " " +
                x.render(never, kDensity),
            "0 1 0");
  EXPECT_EQ(x.render(always, kCdf) + " " + x.render(always, kSurvival) + " " +
                x.render(always, kDensity),
            "1 1 0");

  // An or containing true is true.
  ExactVirtualExpr ref;
  ref.kind = ExactVirtualExprKind::Reference;
  // A reference to the expression behind the negated outcome, reused below.
  ref.expr = x.expr_of(negated);
  // A default-constructed ExactVirtualExpr plays the part of true here, so FirstOf collapses to
  // True.
  const ExactVirtualExpr either = exact_virtual_expr_logical(
      ExactVirtualExprKind::FirstOf, {ref, ExactVirtualExpr{}});
  EXPECT_EQ(either.kind, ExactVirtualExprKind::True);
  int node = -1;
  // The collapsed expression compiles to constant nodes: CDF 1, density 0.
  ASSERT_TRUE(exact_virtual_expr_distribution_node(&x.state(), either, kCdf, 0, 0, &node));
  EXPECT_EQ(render_node(x.state().math, node), "1");
  ASSERT_TRUE(exact_virtual_expr_distribution_node(&x.state(), either, kDensity, 0, 0, &node));
  EXPECT_EQ(render_node(x.state().math, node), "0");
  // An and drops true; a single remaining child stands for itself; nested
  // kinds flatten.
  const ExactVirtualExpr both = exact_virtual_expr_logical(
      ExactVirtualExprKind::AllOf,
      {ExactVirtualExpr{}, exact_virtual_expr_logical(ExactVirtualExprKind::AllOf, {ref, ref}), ref});
  // true is dropped and the nested AllOf is flattened, leaving three references to the same
  // expression.
  EXPECT_EQ(both.kind, ExactVirtualExprKind::AllOf);
  EXPECT_EQ(both.children.size(), 3u);
  // Once true is dropped, the one remaining child is returned in place of an AllOf.
  EXPECT_EQ(exact_virtual_expr_logical(ExactVirtualExprKind::AllOf, {ExactVirtualExpr{}, ref}).kind,
            ExactVirtualExprKind::Reference);
  // Shared supports make the product form refuse.
  EXPECT_FALSE(exact_virtual_expr_distribution_node(&x.state(), both, kCdf, 0, 0, &node));
}

TEST(ExactExprDistribution, SurvivalOfANonMonotoneExpressionIsOneMinusItsCdf) {
  ExprFixture x;
  x.leaf(lognormal(0, 1));
  x.leaf(lognormal(0, 1));
  auto& m = x.builder;
  const int guard = x.expression(m.guard(m.ev(0), m.ev(1)));
  const std::string cdf = x.render(guard, kCdf);
  EXPECT_EQ(x.render(guard, kSurvival), "1-(" + cdf + ")");
  // The guard CDF is an integral over earlier times t1 of f0 S1, and survival is rendered as 1
  // minus that CDF rather than in a form of its own.
  EXPECT_EQ(cdf, "cint[t1<t0]((f0(t1) * S1(t1)))");
}

TEST(ExactExprDistribution, RegionFormsRecordTheirCells) {
  ExprFixture x;
  for (int i = 0; i < 3; ++i) x.leaf(lognormal(0, 1));
  auto& m = x.builder;
  const int shared = x.expression(m.guard(m.all({m.ev(0), m.ev(1)}), m.all({m.ev(1), m.ev(2)})));
  tervalen::eval::detail::ExactComplexityMetrics metrics;
  x.state().metrics = &metrics;
  // The shared-leaf guard needs an order region, counted here with at least one region, at least
  // two cells and no negative cells.
  x.root(shared, kDensity);
  EXPECT_GE(metrics.symbolic_regions, 1);
  EXPECT_GE(metrics.symbolic_cells, 2);
  EXPECT_EQ(metrics.negative_symbolic_cells, 0);
  // Independent forms build no region.
  ExprFixture y;
  y.leaf(lognormal(0, 1));
  y.leaf(lognormal(0, 1));
  const int both = y.expression(y.builder.all({y.builder.ev(0), y.builder.ev(1)}));
  tervalen::eval::detail::ExactComplexityMetrics none;
  y.state().metrics = &none;
  y.root(both, kCdf);
  y.root(both, kDensity);
  // An "and" of independent leaves uses the product form for both CDF and density, so no region is
  // counted.
  EXPECT_EQ(none.symbolic_regions, 0);
}

TEST(ExactExprDistribution, MemoReturnsTheSameNode) {
  ExprFixture x;
  x.leaf(lognormal(0, 1));
  x.leaf(lognormal(0, 1));
  auto& m = x.builder;
  const int shared = x.expression(m.all({m.ev(0), m.any({m.ev(0), m.ev(1)})}));
  auto& state = x.state();
  const int first = compile_expr_distribution_node(&state, x.expr_of(shared), kCdf, 0, -1);
  const std::size_t nodes = state.math.nodes.size();
  const std::size_t entries = state.expr_distribution_stack.size();
  // Even with the last argument changed from -1 to 0, the memo returns the first node and adds no
  // node or stack entry.
  EXPECT_EQ(compile_expr_distribution_node(&state, x.expr_of(shared), kCdf, 0, 0), first);
  EXPECT_EQ(state.math.nodes.size(), nodes);
  EXPECT_EQ(state.expr_distribution_stack.size(), entries);
}

TEST(ExactExprDistribution, FailureMessages) {
  ExprFixture x;
  x.leaf(lognormal(0, 1));
  x.leaf(lognormal(0, 1));
  auto& m = x.builder;
  const int both = x.expression(m.all({m.ev(0), m.ev(1)}));
  const int shared = x.expression(m.all({m.ev(0), m.any({m.ev(0), m.ev(1)})}));
  auto& state = x.state();
  const int e_both = x.expr_of(both);
  const int e_shared = x.expr_of(shared);

  ExactExprDistributionKey busy;
  busy.expr = e_shared;
  busy.value_kind = kDensity;
  // A busy entry for the same expression and value kind makes the next compile see its own key in
  // progress. Popping it afterwards leaves a clean stack for the later checks.
  state.expr_distribution_stack.push_back(ExactExprDistributionEntry{busy, -1, true});
  EXPECT_EQ(thrown_message([&] { compile_expr_distribution_node(&state, e_shared, kDensity, 0, 0); }),
            "recursive exact expression distribution compilation");
  state.expr_distribution_stack.pop_back();

  // Value kind 0 has no region and no product form.
  EXPECT_EQ(thrown_message([&] {
              compile_expr_distribution_node(&state, e_shared, CompiledMathValueKind::value, 0, 0);
            }),
            "exact expression distribution lowering failed");
  // The independent expression fails in its product-form path, so its message differs from the
  // shared one above.
  EXPECT_EQ(thrown_message([&] {
              compile_expr_distribution_node(&state, e_both, CompiledMathValueKind::value, 0, 0);
            }),
            "exact independent expression distribution lowering failed");

  ExactExprDistributionLowering lowering;
  lowering.kind = ExactExprDistributionLoweringKind::OrderRegion;
  lowering.key.expr = e_both;
  // The cell names expression 999, which the fixture does not have, so lowering its term fails.
  lowering.cells = {order_region_test::cell_of("e999<=3 s0@3 t3<t0")};
  lowering.next_time = 4;
  EXPECT_EQ(thrown_message([&] { compile_expr_distribution_lowering_root(&state, lowering); }),
            "exact expression term lowering failed");

  // The kernel kind is overwritten with a value the raw compiler does not handle, and the message
  // ends with the expression index.
  state.expr_kernels[static_cast<std::size_t>(e_both)].kind = 9;
  EXPECT_EQ(thrown_message([&] { compile_expr_value_node_raw(&state, e_both, kCdf, 0, 0); }),
            "exact expression compilation reached unsupported expression " + std::to_string(e_both));
}

}  // namespace
}  // namespace tervalen_test

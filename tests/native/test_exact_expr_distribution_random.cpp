// Random expressions over a few independent leaves: the compiled CDF against
// a brute-force integral of the joint density over every finishing order.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "expr_distribution_fixture.hpp"

namespace tervalen_test {
namespace {

// Draws random and/or/guard trees over two to four leaves, builds each into a model through the
// fixture, and checks the compiled CDF at two times against a brute-force value. The brute force
// enumerates every subset of leaves finishing by t and every order of that subset. It evaluates
// the tree on rank times to decide whether that order completes it, and integrates the ordered
// joint density by cumulative trapezoids. Leaves outside the subset contribute their survival at
// t. Trees the preparer refuses must fail with one fixed message.
constexpr double kNever = std::numeric_limits<double>::infinity();

// A small expression tree over leaf indices, with its own completion rule.
struct RandomExpr {
  // leaf is read only for Event; the other kinds read only children.
  enum Kind { Event, And, Or, Guard } kind = Event;
  int leaf = 0;
  std::vector<RandomExpr> children;  // Guard: reference, blocker

  // Finishing time of the tree given one time per leaf, kNever meaning not finished. And starts at
  // 0 and takes the max, so any never child makes it never. Or starts at kNever and takes the min.
  double completion(const std::vector<double>& times) const {
    switch (kind) {
      case Event:
        return times[static_cast<std::size_t>(leaf)];
      case And: {
        double t = 0.0;
        for (const RandomExpr& c : children) t = std::max(t, c.completion(times));
        return t;
      }
      case Or: {
        double t = kNever;
        for (const RandomExpr& c : children) t = std::min(t, c.completion(times));
        return t;
      }
      case Guard: {
        const double reference = children[0].completion(times);
        const double blocker = children[1].completion(times);
        // A blocker completing at the same instant lets the guard finish.
        return blocker >= reference ? reference : kNever;
      }
    }
    return kNever;
  }

  // Children are built first so their node indices exist before the parent refers to them; args is
  // ignored for Event, and -1 comes back only for a kind outside the enum.
  int build(tervalen::testing_support::ModelBuilder& b) const {
    std::vector<std::int32_t> args;
    for (const RandomExpr& c : children) args.push_back(c.build(b));
    switch (kind) {
      case Event:
        return b.ev(leaf);
      case And:
        return b.all(args);
      case Or:
        return b.any(args);
      case Guard:
        return b.guard(args[0], args[1]);
    }
    return -1;
  }

  // Readable form for failure messages, e.g. "and(L0, or(L1, L2))".
  std::string text() const {
    if (kind == Event) return "L" + std::to_string(leaf);
    std::string out = kind == And ? "and(" : kind == Or ? "or(" : "guard(";
    for (std::size_t i = 0; i < children.size(); ++i) out += (i ? ", " : "") + children[i].text();
    return out + ")";
  }
};

// At depth 0 the kind range is {0}, so the tree always ends in events; above that the four kinds
// are equally likely.
RandomExpr random_expr(std::mt19937& rng, int leaves, int depth) {
  std::uniform_int_distribution<int> pick_leaf(0, leaves - 1);
  std::uniform_int_distribution<int> pick_kind(0, depth > 0 ? 3 : 0);
  RandomExpr e;
  e.kind = static_cast<RandomExpr::Kind>(pick_kind(rng));
  if (e.kind == RandomExpr::Event) {
    e.leaf = pick_leaf(rng);
    return e;
  }
  // Guards take exactly two children (reference, blocker); and/or take two or three.
  const int arity = e.kind == RandomExpr::Guard ? 2 : 2 + static_cast<int>(rng() % 2);
  for (int i = 0; i < arity; ++i) e.children.push_back(random_expr(rng, leaves, depth - 1));
  return e;
}

// P(the ordered leaves finish in this order before t) by cumulative
// trapezoid integration on a fine grid: G_i(u) = int_0^u f_i(v) G_(i-1)(v) dv.
double ordered_probability(const std::vector<ClosedLeaf>& leaves, const std::vector<int>& order,
                           double t) {
  // An empty order has probability 1, so a subset with no finishing leaves reduces to the product
  // of survivals.
  if (order.empty()) return 1.0;
  // The first leaf's CDF on the grid seeds G_0; each later leaf integrates its density against the
  // previous G.
  const int n = 20000;
  const double h = t / n;
  std::vector<double> g(static_cast<std::size_t>(n) + 1);
  for (int k = 0; k <= n; ++k) g[static_cast<std::size_t>(k)] = leaves[static_cast<std::size_t>(order[0])].F(k * h);
  for (std::size_t i = 1; i < order.size(); ++i) {
    const ClosedLeaf& leaf = leaves[static_cast<std::size_t>(order[i])];
    std::vector<double> next(g.size(), 0.0);
    double previous = 0.0;
    // The integrand at u = 0 is taken as zero, since previous starts at 0 and next[0] stays 0.
    for (int k = 1; k <= n; ++k) {
      const double here = leaf.f(k * h) * g[static_cast<std::size_t>(k)];
      next[static_cast<std::size_t>(k)] = next[static_cast<std::size_t>(k - 1)] + 0.5 * h * (previous + here);
      previous = here;
    }
    g.swap(next);
  }
  // G at the last grid point is the value at u = t.
  return g.back();
}

// P(expression completed by t) summed over which leaves finish by t and in
// which order; the others finish after t or never.
double brute_force_cdf(const RandomExpr& e, const std::vector<ClosedLeaf>& leaves, double t) {
  // With n at most 4 there are at most 16 masks and 24 orders per mask.
  const int n = static_cast<int>(leaves.size());
  double total = 0.0;
  // Indices are pushed in ascending order, which next_permutation needs in order to visit every
  // permutation.
  for (int mask = 0; mask < (1 << n); ++mask) {
    std::vector<int> order;
    double rest = 1.0;
    for (int i = 0; i < n; ++i) {
      if (mask & (1 << i)) {
        order.push_back(i);
      } else {
        rest *= leaves[static_cast<std::size_t>(i)].S(t);
      }
    }
    // do/while runs once even for the empty mask.
    do {
      std::vector<double> times(static_cast<std::size_t>(n), kNever);
      for (std::size_t r = 0; r < order.size(); ++r) {
        // Ranks 1..r stand in for times: completion uses only max, min and comparisons, so only
        // the order matters. Ties are not enumerated.
        times[static_cast<std::size_t>(order[r])] = static_cast<double>(r + 1);
      }
      // A leaf outside the subset is kNever here even though it may finish after t; a guard whose
      // blocker is such a leaf still completes, as it would for a blocker after t.
      if (e.completion(times) < kNever) total += rest * ordered_probability(leaves, order, t);
    } while (std::next_permutation(order.begin(), order.end()));
  }
  return total;
}

TEST(ExactExprDistributionRandom, CompiledCdfMatchesBruteForceIntegration) {
  // Fixed seed so every run draws the same trees and leaves.
  std::mt19937 rng(20261213);
  std::uniform_real_distribution<double> meanlog(-0.8, 0.3);
  std::uniform_real_distribution<double> sdlog(0.3, 0.9);
  std::uniform_real_distribution<double> q(0.0, 0.2);
  int checked = 0;
  for (int trial = 0; trial < 40; ++trial) {
    // Leaf count is 2, 3 or 4.
    const int n = 2 + static_cast<int>(rng() % 3);
    const RandomExpr expr = random_expr(rng, n, 2);
    // Bare events are skipped; only compound trees are compared.
    if (expr.kind == RandomExpr::Event) continue;
    ExprFixture x;
    std::vector<ClosedLeaf> leaves;
    for (int i = 0; i < n; ++i) {
      // Each leaf's parameters are drawn from the three ranges above; the fixture receives the
      // same leaf the brute force integrates.
      leaves.push_back(ClosedLeaf{false, meanlog(rng), sdlog(rng), q(rng), 0.0});
      x.leaf(leaves.back());
    }
    const int outcome = x.expression(expr.build(x.builder));
    try {
      // Preparation may throw; only the known refusal is accepted, compared word for word.
      x.prepare();
    } catch (const std::exception& e) {
      // An or over a not is refused by design.
      EXPECT_EQ(std::string(e.what()),
                "exact likelihood does not support an outcome with a not among the alternatives "
                "of an or (~ a | !b, say, which happens at time 0 when b never finishes)")
          << expr.text();
      continue;
    }
    // Two evaluation times; 2e-6 has to absorb the trapezoid error of the 20000-step grid.
    for (double t : {0.5, 1.3}) {
      const double expected = brute_force_cdf(expr, leaves, t);
      EXPECT_NEAR(x.value(outcome, CompiledMathValueKind::cdf, t), expected, 2e-6)
          << expr.text() << " t=" << t;
    }
    ++checked;
  }
  // At least half of the 40 trials must reach the comparison, so skips cannot hollow out the test.
  EXPECT_GE(checked, 20);
}

}  // namespace
}  // namespace tervalen_test

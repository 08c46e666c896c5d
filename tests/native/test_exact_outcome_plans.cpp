/*
 * Checks the exact outcome compiler against hand-derived closed forms and inspects the plans it
 * builds. A table of model cases pairs a function that fills an OutcomeFixture with analytic
 * per-outcome densities and a no-response probability, all built from exponential leaves with miss
 * probabilities. The table-driven tests compare compiled densities at fixed times, check that
 * outcome probabilities plus no response total one, and check that the finishing passes leave
 * every density unchanged. The remaining tests read the build state directly: terminal no-response
 * plans, branch requirements and value roots, competitor plans, error messages for malformed
 * inputs, and the complexity counts of a two-leaf race.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "error_support.hpp"
#include "eval/exact/exact_outcome_compiler.hpp"
#include "exact_test_support.hpp"
#include "outcome_plan_fixture.hpp"

namespace tervalen_test {
namespace {

using tervalen::eval::detail::ExactCompetitorRegionPlan;
using tervalen::eval::detail::ExactOutcomeRegionCompileContext;
using tervalen::eval::detail::ExactOutcomeTargetBranch;
using tervalen::eval::detail::ExactRelation;
using tervalen::eval::detail::ExactSymbolicTransitionScenario;
using tervalen::eval::detail::ExactTransitionGuard;
using tervalen::eval::detail::ExactTransitionGuardKind;
using tervalen::eval::detail::ExactVariantBuildState;
using tervalen::testing_support::leaf_ref;
using tervalen::testing_support::pool_ref;

// Absolute tolerance for each pointwise comparison between a compiled density and its closed form
// at one of kTimes.
constexpr double kDensityTol = 1e-7;
// Looser than the density tolerance because probability() integrates over time, while several
// no_response values stand in t = 60 for infinity.
constexpr double kTotalTol = 1e-6;
// All three times lie after every lag and onset used in zoo() (0.05 to 0.2), so chained densities
// are checked where they are already non-zero.
const std::vector<double> kTimes = {0.3, 0.75, 1.4};

// Only rate, miss probability q and start offset t0 vary across leaves in this file; the other two
// constructor fields stay fixed.
ClosedLeaf expo(double rate, double q = 0.0, double t0 = 0.0) {
  return ClosedLeaf{true, rate, 1.0, q, t0};
}

// The tests treat q as the chance a leaf never finishes; for example, a race of A and B has no
// response with probability A.q * B.q.
double p(const ClosedLeaf& l) { return 1.0 - l.q; }

// Integral over (0, t) of f_y(u) F_d(u) du for exponential leaves without t0.
double density_times_cdf(const ClosedLeaf& y, const ClosedLeaf& d, double t) {
  const double a = y.a;
  const double b = d.a;
  // With F_y = p_y(1 - e^{-a u}) and F_d = p_d(1 - e^{-b u}), integrating a p_y e^{-a u} F_d(u)
  // gives this. At t = 60 the exponentials vanish, leaving p_y p_d b/(a+b). For y = A and d = C
  // that is 0.9 * 0.95 * 2.1/3.4 ≈ 0.528, the chance both finish with C first.
  return p(y) * p(d) * ((1 - std::exp(-a * t)) - a / (a + b) * (1 - std::exp(-(a + b) * t)));
}

// Integral over (0, t) of f_y(u) S_d(u) du.
double density_times_survival(const ClosedLeaf& y, const ClosedLeaf& d, double t) {
  // Uses S_d = 1 - F_d. At t = 60 with A and C this is 0.9 - 0.528 ≈ 0.372, the chance A finishes
  // with C not yet done, which the guard cases use as P(A before C).
  return y.F(t) - density_times_cdf(y, d, t);
}

// A leaf started `lag` after `start` finishes: hypoexponential CDF and density.
struct Chain {
  // Rate of the stage that starts this leaf; for a first-of pool of exponentials it is the sum of
  // member rates.
  double start_rate;
  // Chance the start ever happens: p of the starting leaf, or 1 when nothing upstream can miss.
  double start_p;
  ClosedLeaf own;
  // Delay between the start and the moment own begins running.
  double lag;

  double F(double t) const {
    // s is the time own has been able to run; before the lag nothing can have finished.
    const double s = t - lag;
    if (s <= 0) return 0.0;
    const double r = start_rate, w = own.a;
    // Two-stage hypoexponential CDF with rates r and w, scaled by both finish chances. It needs w
    // != r or it divides by zero; the chains here use 2.6 after 1.3 and 3.3 after 2.6.
    return start_p * p(own) * (1 - (w * std::exp(-r * s) - r * std::exp(-w * s)) / (w - r));
  }
  double f(double t) const {
    const double s = t - lag;
    if (s <= 0) return 0.0;
    const double r = start_rate, w = own.a;
    // Derivative of F in s under the same w != r rule. It is 0 at s = 0, so the density has no
    // jump at the lag.
    return start_p * p(own) * r * w / (w - r) * (std::exp(-r * s) - std::exp(-w * s));
  }
  // Counts never starting and never finishing as survival, being 1 - F.
  double S(double t) const { return 1.0 - F(t); }
};

struct ZooCase {
  std::string name;
  // Adds leaves and outcomes to a fresh fixture; the order of outcome calls fixes the index o used
  // by density.
  std::function<void(OutcomeFixture&)> build;
  // Closed-form density of outcome index o at time t.
  std::function<double(int, double)> density;
  // Probability that no outcome ever occurs, added to the outcome probabilities to test for a
  // total of one.
  double no_response;
  // Time points passed to probability(); cases with a lag or onset list that time first, where the
  // closed-form density switches on.
  std::vector<double> breaks;
};

// The lambdas capture leaves and helpers by value, so each case stays usable after zoo() returns.
std::vector<ZooCase> zoo() {
  // Leaf indexes follow the order of x.leaf calls, which ev(i) and leaf_ref(i) rely on below.
  const ClosedLeaf A = expo(1.3, 0.1), B = expo(0.8, 0.2), C = expo(2.1, 0.05), D = expo(1.7, 0.15),
                   E = expo(0.9, 0.1);
  std::vector<ZooCase> cases;

  // Each leaf wins at t if it finishes while the rival survives; no response needs both to miss,
  // 0.1 * 0.2 = 0.02.
  cases.push_back({"race of two leaves",
                   [=](OutcomeFixture& x) {
                     x.leaf(A);
                     x.leaf(B);
                     x.outcome("a", x.builder.ev(0));
                     x.outcome("b", x.builder.ev(1));
                   },
                   [=](int o, double t) { return o == 0 ? A.f(t) * B.S(t) : B.f(t) * A.S(t); },
                   A.q * B.q,
                   {1.0, 4.0}});

  cases.push_back({"race of three leaves",
                   [=](OutcomeFixture& x) {
                     for (const ClosedLeaf& l : {A, B, C}) x.leaf(l);
                     // Outcome index i is leaf i, which the density lambda mirrors by indexing
                     // l[o].
                     for (int i = 0; i < 3; ++i) x.outcome("o" + std::to_string(i), x.builder.ev(i));
                   },
                   [=](int o, double t) {
                     const std::vector<ClosedLeaf> l = {A, B, C};
                     double v = l[o].f(t);
                     for (int j = 0; j < 3; ++j) {
                       if (j != o) v *= l[j].S(t);
                     }
                     return v;
                   },
                   A.q * B.q * C.q,
                   {1.0, 4.0}});

  // guard(A, C) against B; C is no outcome of its own.
  cases.push_back({"guard against a third leaf",
                   [=](OutcomeFixture& x) {
                     for (const ClosedLeaf& l : {A, B, C}) x.leaf(l);
                     auto& m = x.builder;
                     // guard(A, C) counts A only if C has not finished first, hence A.f * C.S *
                     // B.S. B wins at t unless guarded A already happened, probability 1 - P(A
                     // before C by t). No response is 0.2 * (1 - 0.372) ≈ 0.126.
                     x.outcome("g", m.guard(m.ev(0), m.ev(2)));
                     x.outcome("b", m.ev(1));
                   },
                   [=](int o, double t) {
                     if (o == 0) return A.f(t) * C.S(t) * B.S(t);
                     return B.f(t) * (1 - density_times_survival(A, C, t));
                   },
                   B.q * (1 - density_times_survival(A, C, 60.0)),
                   {1.0, 4.0}});

  cases.push_back({"and(A, B) against C",
                   [=](OutcomeFixture& x) {
                     for (const ClosedLeaf& l : {A, B, C}) x.leaf(l);
                     auto& m = x.builder;
                     // all() completes at the later of its members, so its density is the product
                     // rule on F_A F_B.
                     x.outcome("ab", m.all({m.ev(0), m.ev(1)}));
                     x.outcome("c", m.ev(2));
                   },
                   [=](int o, double t) {
                     if (o == 0) return (A.f(t) * B.F(t) + A.F(t) * B.f(t)) * C.S(t);
                     // C wins while and(A, B) is incomplete. No response needs C to miss and one
                     // of A, B to miss: 0.05 * (1 - 0.72) = 0.014.
                     return C.f(t) * (1 - A.F(t) * B.F(t));
                   },
                   C.q * (1 - p(A) * p(B)),
                   {1.0, 4.0}});

  // and(A, not C) is A unless C came first, as the simulation's guard.
  cases.push_back({"and(A, not C) against B and C",
                   [=](OutcomeFixture& x) {
                     for (const ClosedLeaf& l : {A, B, C}) x.leaf(l);
                     auto& m = x.builder;
                     // "not C" removes only the paths where C finished before A, and on those
                     // paths c wins. The densities therefore match the plain three-leaf race, and
                     // no response needs all three to miss: 0.1 * 0.2 * 0.05 = 0.001.
                     x.outcome("a", m.all({m.ev(0), m.negate(m.ev(2))}));
                     x.outcome("b", m.ev(1));
                     x.outcome("c", m.ev(2));
                   },
                   [=](int o, double t) {
                     const std::vector<ClosedLeaf> l = {A, B, C};
                     double v = l[o].f(t);
                     for (int j = 0; j < 3; ++j) {
                       if (j != o) v *= l[j].S(t);
                     }
                     return v;
                   },
                   A.q * B.q * C.q,
                   {1.0, 4.0}});

  // and(A, B) and B complete together when A came first; B was ready from
  // the start, and(A, B) only once A finished, so B wins though listed later.
  cases.push_back({"and(A, B) against B",
                   [=](OutcomeFixture& x) {
                     for (const ClosedLeaf& l : {A, B}) x.leaf(l);
                     auto& m = x.builder;
                     // Whenever ab completes, B has completed at the same instant or earlier, so
                     // ab's density is 0 and b's is B.f alone; no response is B.q.
                     x.outcome("ab", m.all({m.ev(0), m.ev(1)}));
                     x.outcome("b", m.ev(1));
                   },
                   [=](int o, double t) { return o == 0 ? 0.0 : B.f(t); },
                   B.q,
                   {1.0, 4.0}});

  // 2-of-{A, B, C} against 1-of-{D, E}.
  cases.push_back({"2-of-3 against 1-of-2",
                   [=](OutcomeFixture& x) {
                     for (const ClosedLeaf& l : {A, B, C, D, E}) x.leaf(l);
                     auto& m = x.builder;
                     // A pool of threshold 2 over three members completes on the second finish;
                     // the returned index is wrapped by pool_ref to form an event.
                     const int p3 = m.pool("P", 2, {leaf_ref(0), leaf_ref(1), leaf_ref(2)});
                     // Threshold 1 makes Q the first of D and E.
                     const int p2 = m.pool("Q", 1, {leaf_ref(3), leaf_ref(4)});
                     x.outcome("p", m.event(pool_ref(p3)));
                     x.outcome("q", m.event(pool_ref(p2)));
                   },
                   [=](int o, double t) {
                     const double FA = A.F(t), FB = B.F(t), FC = C.F(t);
                     // Derivative of FP: one member finishes at t while exactly one of the other
                     // two is already done.
                     const double fP = A.f(t) * (FB + FC - 2 * FB * FC) +
                                       B.f(t) * (FA + FC - 2 * FA * FC) +
                                       C.f(t) * (FA + FB - 2 * FA * FB);
                     // P(at least two of three) by inclusion–exclusion. At infinity the same sum
                     // over p values gives P's completion chance, which times D.q * E.q is the no
                     // response.
                     const double FP = FA * FB + FA * FC + FB * FC - 2 * FA * FB * FC;
                     const double fQ = D.f(t) * E.S(t) + E.f(t) * D.S(t);
                     // Q is incomplete only while both D and E survive.
                     const double SQ = D.S(t) * E.S(t);
                     return o == 0 ? fP * SQ : fQ * (1 - FP);
                   },
                   (1 - (p(A) * p(B) + p(A) * p(C) + p(B) * p(C) - 2 * p(A) * p(B) * p(C))) *
                       D.q * E.q,
                   {1.0, 4.0}});

  // 2-of-{A, B, C} against 2-of-{C, D, E}. When C completes both at once the
  // pool whose other member finished first wins, as the simulation ranks a
  // single response by the time its completion became possible.
  {
    // Density of pool {a, b, c} completing at t against pool {c, d, e}, where c is shared;
    // swapping the arguments gives the other pool.
    auto pool_density = [](const ClosedLeaf& a, const ClosedLeaf& b, const ClosedLeaf& c,
                           const ClosedLeaf& d, const ClosedLeaf& e, double t) {
      // Completing at c: one of a, b before, the other pool not yet complete
      // or tied with a later-ready member.
      double shared = 0.0;
      for (int side = 0; side < 2; ++side) {
        const ClosedLeaf& y = side == 0 ? a : b;
        const ClosedLeaf& z = side == 0 ? b : a;
        // When c completes P at t, y (one of a, b) is done and z is not. The rival is not ahead if
        // d and e are both pending. It also is not ahead if exactly one of them is done but
        // finished after y: y.F d.F minus the integral of f_y F_d is both done with y first. In
        // that case P was ready first and takes the tie.
        shared += z.S(t) * (y.F(t) * d.S(t) * e.S(t) +
                            e.S(t) * (y.F(t) * d.F(t) - density_times_cdf(y, d, t)) +
                            d.S(t) * (y.F(t) * e.F(t) - density_times_cdf(y, e, t)));
      }
      double own = 0.0;
      for (int side = 0; side < 2; ++side) {
        const ClosedLeaf& x = side == 0 ? a : b;
        const ClosedLeaf& w = side == 0 ? b : a;
        // When x completes P at t, either c is done and w is not, in which case d and e must both
        // be pending or the rival finished earlier with c, or w is done and c is not, in which
        // case the rival is incomplete unless both d and e are done.
        own += x.f(t) * (c.F(t) * w.S(t) * d.S(t) * e.S(t) +
                         w.F(t) * c.S(t) * (1 - d.F(t) * e.F(t)));
      }
      return c.f(t) * shared + own;
    };
    cases.push_back({"two 2-of-3 pools sharing a member",
                     [=](OutcomeFixture& x) {
                       for (const ClosedLeaf& l : {A, B, C, D, E}) x.leaf(l);
                       auto& m = x.builder;
                       const int p1 = m.pool("P1", 2, {leaf_ref(0), leaf_ref(1), leaf_ref(2)});
                       const int p2 = m.pool("P2", 2, {leaf_ref(2), leaf_ref(3), leaf_ref(4)});
                       x.outcome("p1", m.event(pool_ref(p1)));
                       // No response: C misses and each pair misses at least once, or C finishes
                       // while all four others miss.
                       x.outcome("p2", m.event(pool_ref(p2)));
                     },
                     [=](int o, double t) {
                       // The second pool passes D and E as its own members and A and B as the
                       // rival's.
                       return o == 0 ? pool_density(A, B, C, D, E, t)
                                     : pool_density(D, E, C, A, B, t);
                     },
                     C.q * (1 - p(A) * p(B)) * (1 - p(D) * p(E)) + p(C) * A.q * B.q * D.q * E.q,
                     {1.0, 4.0}});
  }

  // X starts 0.15 after A finishes; raced against B.
  {
    const double lag = 0.15;
    const ClosedLeaf own = expo(2.6);
    // Starts with A's rate and finish chance; own never misses, so X finishes exactly when A does.
    const Chain chain{A.a, p(A), own, lag};
    cases.push_back({"onset chained after a leaf",
                     [=](OutcomeFixture& x) {
                       x.leaf(A);
                       x.leaf(B);
                       // leaf_after returns the new leaf's index, started lag after leaf 0
                       // finishes, and ev uses it like any leaf.
                       const int after = x.leaf_after(own, leaf_ref(0), lag);
                       x.outcome("x", x.builder.ev(after));
                       x.outcome("b", x.builder.ev(1));
                     },
                     [=](int o, double t) {
                       // X and B race. X cannot miss once started, so no response is A.q * B.q.
                       return o == 0 ? chain.f(t) * B.S(t) : B.f(t) * chain.S(t);
                     },
                     A.q * B.q,
                     {lag, 1.0, 4.0}});
  }

  // X starts after A, and A is an outcome too: A always comes first, so X
  // never wins, and B races A alone.
  {
    const double lag = 0.05;
    const ClosedLeaf own = expo(2.6);
    cases.push_back({"onset chained after a named leaf",
                     [=](OutcomeFixture& x) {
                       x.leaf(A);
                       x.leaf(B);
                       const int after = x.leaf_after(own, leaf_ref(0), lag);
                       x.outcome("a", x.builder.ev(0));
                       x.outcome("x", x.builder.ev(after));
                       x.outcome("b", x.builder.ev(1));
                     },
                     [=](int o, double t) {
                       // X cannot finish before A, so its density is 0 and b races A alone.
                       return o == 0 ? A.f(t) * B.S(t) : o == 1 ? 0.0 : B.f(t) * A.S(t);
                     },
                     A.q * B.q,
                     {lag, 1.0, 4.0}});
  }

  // X starts after the first of A, B, and that pool is an outcome too: the
  // pool always comes first.
  {
    const double lag = 0.05;
    const ClosedLeaf own = expo(2.6);
    cases.push_back({"onset chained after a named pool",
                     [=](OutcomeFixture& x) {
                       x.leaf(A);
                       x.leaf(B);
                       // Threshold 1 over A and B is the first of them; X is chained after this
                       // pool.
                       const int first = x.builder.pool("Q", 1, {leaf_ref(0), leaf_ref(1)});
                       const int after = x.leaf_after(own, pool_ref(first), lag);
                       x.outcome("q", x.builder.event(pool_ref(first)));
                       x.outcome("x", x.builder.ev(after));
                     },
                     [=](int o, double t) {
                       // q's density is that of the first of A and B, and X, always later than q,
                       // never wins.
                       return o == 0 ? A.f(t) * B.S(t) + B.f(t) * A.S(t) : 0.0;
                     },
                     A.q * B.q,
                     {lag, 1.0, 4.0}});
  }

  // X starts after A, a member of the 2-of-2 pool P: when B completes P at
  // t, A has finished before t and X has not finished by t exactly when A
  // finished before t and X did not, F_A(t) - F_X(t).
  {
    const double lag = 0.1;
    const ClosedLeaf own = expo(2.6, 0.2);
    const Chain chain{A.a, p(A), own, lag};
    cases.push_back({"onset chained after a member of the target pool",
                     [=](OutcomeFixture& x) {
                       x.leaf(A);
                       x.leaf(B);
                       const int after = x.leaf_after(own, leaf_ref(0), lag);
                       const int both = x.builder.pool("P", 2, {leaf_ref(0), leaf_ref(1)});
                       // Threshold 2: P completes when both A and B are done.
                       x.outcome("p", x.builder.event(pool_ref(both)));
                       x.outcome("x", x.builder.ev(after));
                     },
                     [=](int o, double t) {
                       // At t, P completes either through A with B done or through B with A done
                       // and X still pending. X only needs A, so it wins whenever B is pending. No
                       // response: A misses, or A finishes and B and X both miss: 0.1 + 0.9 * 0.2
                       // * 0.2 = 0.136.
                       return o == 0 ? A.f(t) * B.F(t) + B.f(t) * (A.F(t) - chain.F(t))
                                     : chain.f(t) * B.S(t);
                     },
                     A.q + p(A) * B.q * own.q,
                     {lag, 1.0, 4.0}});
  }

  // and(A, X) with X started by A completes when X does: F_X, not F_A F_X.
  {
    const double lag = 0.1;
    const ClosedLeaf own = expo(2.6, 0.2);
    const Chain chain{A.a, p(A), own, lag};
    cases.push_back({"and over a leaf and a leaf chained after it",
                     [=](OutcomeFixture& x) {
                       x.leaf(A);
                       x.leaf(B);
                       const int after = x.leaf_after(own, leaf_ref(0), lag);
                       x.outcome("ax", x.builder.all({x.builder.ev(0), x.builder.ev(after)}));
                       x.outcome("b", x.builder.ev(1));
                     },
                     [=](int o, double t) {
                       // Because X cannot finish before A, the and's density is X's alone. No
                       // response: 0.2 * (1 - 0.9 * 0.8) = 0.056.
                       return o == 0 ? chain.f(t) * B.S(t) : B.f(t) * chain.S(t);
                     },
                     B.q * (1 - p(A) * p(own)),
                     {lag, 1.0, 4.0}});
  }

  // or(P, B) against C, with P the last of C and A: P never comes before C,
  // and at C's finish C (ready first) takes the tie, so or(P, B) wins only
  // through B. Its pending guard on P sits beside C's atom in one cell.
  cases.push_back({"or over a pool against one of its members",
                   [=](OutcomeFixture& x) {
                     for (const ClosedLeaf& l : {A, B, C}) x.leaf(l);
                     auto& m = x.builder;
                     // P needs both C and A, so it never precedes C. The densities reduce to a
                     // race of B and C, and no response is 0.2 * 0.05 = 0.01.
                     const int last = m.pool("P", 2, {leaf_ref(2), leaf_ref(0)});
                     x.outcome("or", m.any({m.event(pool_ref(last)), m.ev(1)}));
                     x.outcome("c", m.ev(2));
                   },
                   [=](int o, double t) { return o == 0 ? B.f(t) * C.S(t) : C.f(t) * B.S(t); },
                   B.q * C.q,
                   {1.0, 4.0}});

  // Y starts 0.15 after the first of D, E (no misses) finishes; against C.
  {
    const double lag = 0.15;
    const ClosedLeaf d = expo(1.7), e = expo(0.9), own = expo(3.3, 0.25);
    // d and e have q = 0, so the start happens with chance 1 at rate 1.7 + 0.9 = 2.6, the rate of
    // the first of two exponentials.
    const Chain chain{d.a + e.a, 1.0, own, lag};
    cases.push_back({"onset chained after a pool",
                     [=](OutcomeFixture& x) {
                       x.leaf(d);
                       x.leaf(e);
                       x.leaf(C);
                       const int first = x.builder.pool("Q", 1, {leaf_ref(0), leaf_ref(1)});
                       const int after = x.leaf_after(own, pool_ref(first), lag);
                       x.outcome("y", x.builder.ev(after));
                       x.outcome("c", x.builder.ev(2));
                     },
                     [=](int o, double t) {
                       // Y or C wins first. No response needs own to miss and C to miss: 0.25 *
                       // 0.05 = 0.0125.
                       return o == 0 ? chain.f(t) * C.S(t) : C.f(t) * chain.S(t);
                     },
                     own.q * C.q,
                     {lag, 1.0, 4.0}});
  }

  // Stop signal: two go leaves that start or fail together, a stop leaf
  // with its own trigger starting at 0.2; the stop outcome is reported as NA.
  {
    const double q_go = 0.15;
    // stop starts at 0.2, which is also the first break.
    const ClosedLeaf g1 = expo(1.4), g2 = expo(1.1), stop = expo(3.0, 0.1, 0.2);
    cases.push_back({"stop signal",
                     [=](OutcomeFixture& x) {
                       x.leaf(g1);
                       x.leaf(g2);
                       x.leaf(stop);
                       auto& m = x.builder;
                       // Groups leaves 0 and 1 under one trigger and leaf 2 under another.
                       m.trigger("go", {0, 1});
                       m.trigger("stop", {2});
                       x.outcome("left", m.guard(m.ev(0), m.ev(2)));
                       x.outcome("right", m.guard(m.ev(1), m.ev(2)));
                       // map_to_na is set on the returned outcome; its density and probability are
                       // still checked as index 2.
                       x.outcome("stop", m.ev(2)).map_to_na = true;
                       ClosedLeaf off1 = g1, off2 = g2;
                       // Copies with q = 1 never finish, so the second state models the go trigger
                       // failing for both leaves at once.
                       off1.q = off2.q = 1.0;
                       // The states are weighted 1 - q_go and q_go, and stop is the same in both.
                       x.states = {LeafState{1 - q_go, {g1, g2, stop}},
                                   LeafState{q_go, {off1, off2, stop}}};
                     },
                     [=](int o, double t) {
                       // Left wins only when go started, g1 finishes first, and neither g2 nor
                       // stop is done.
                       if (o == 0) return (1 - q_go) * g1.f(t) * g2.S(t) * stop.S(t);
                       if (o == 1) return (1 - q_go) * g2.f(t) * g1.S(t) * stop.S(t);
                       // Stop wins if both go leaves are pending, or go failed outright. No
                       // response needs go to fail and stop to miss: 0.15 * 0.1 = 0.015.
                       return stop.f(t) * ((1 - q_go) * g1.S(t) * g2.S(t) + q_go);
                     },
                     q_go * stop.q,
                     {0.2, 1.0, 4.0}});
  }

  // and(A, B) and and(A, C) reported under one label, against D. When A
  // completes both, the one whose other leaf finished first wins.
  {
    auto route = [](const ClosedLeaf& a, const ClosedLeaf& b, const ClosedLeaf& c,
                    const ClosedLeaf& d, double t) {
      // and(a, b) wins at t in one of two ways. In the first, a completes it with b done before
      // both t and c, so on a tie at a's finish b was ready first. In the second, b completes it
      // after a with c pending. In both, d survives.
      return d.S(t) * (a.f(t) * density_times_survival(b, c, t) + b.f(t) * a.F(t) * c.S(t));
    };
    cases.push_back({"two routes mapped to one label",
                     [=](OutcomeFixture& x) {
                       for (const ClosedLeaf& l : {A, B, C, D}) x.leaf(l);
                       auto& m = x.builder;
                       x.outcome("x", m.all({m.ev(0), m.ev(1)}));
                       // y keeps its own index 1 here; the densities are still checked per
                       // declared outcome.
                       x.outcome("y", m.all({m.ev(0), m.ev(2)})).map_outcome_to = "x";
                       x.outcome("z", m.ev(3));
                     },
                     [=](int o, double t) {
                       if (o == 0) return route(A, B, C, D, t);
                       if (o == 1) return route(A, C, B, D, t);
                       // z wins while neither and is complete: A pending, or A done and both B and
                       // C pending.
                       return D.f(t) * (1 - A.F(t) * (1 - B.S(t) * C.S(t)));
                     },
                     D.q * (1 - p(A) * (1 - B.q * C.q)),
                     {1.0, 4.0}});
  }

  // Scenarios of one outcome that complete at the same instant count once:
  // and(A, or(A, B)) is A, and and(A, or(B, C), or(A, B)) is and(A, or(B, C)).
  cases.push_back({"coinciding routes of one outcome",
                   [=](OutcomeFixture& x) {
                     for (const ClosedLeaf& l : {A, B, C}) x.leaf(l);
                     auto& m = x.builder;
                     // and(A, or(A, B)) completes exactly when A does, so the densities are a race
                     // of A and C.
                     x.outcome("a", m.all({m.ev(0), m.any({m.ev(0), m.ev(1)})}));
                     x.outcome("c", m.ev(2));
                   },
                   [=](int o, double t) {
                     return o == 0 ? A.f(t) * C.S(t) : C.f(t) * A.S(t);
                   },
                   A.q * C.q,
                   {1.0, 4.0}});
  cases.push_back({"coinciding routes with expression guards",
                   [=](OutcomeFixture& x) {
                     for (const ClosedLeaf& l : {A, B, C, D}) x.leaf(l);
                     auto& m = x.builder;
                     x.outcome("abc", m.all({m.ev(0), m.any({m.ev(1), m.ev(2)}),
                                             m.any({m.ev(0), m.ev(1)})}));
                     x.outcome("d", m.ev(3));
                   },
                   [=](int o, double t) {
                     const double either = 1 - B.S(t) * C.S(t);
                     if (o == 0) {
                       // abc completes at t either when A finishes with B or C already done, or
                       // when A is already done and the first of B, C finishes at t.
                       return D.S(t) * (A.f(t) * either +
                                        A.F(t) * (B.f(t) * C.S(t) + B.S(t) * C.f(t)));
                     }
                     return D.f(t) * (1 - A.F(t) * either);
                   },
                   D.q * (1 - p(A) * (1 - B.q * C.q)),
                   {1.0, 4.0}});

  // The same with a negated guard: and(A, or(A, B), not C) is A unless C
  // came first.
  cases.push_back({"coinciding routes with a negated guard",
                   [=](OutcomeFixture& x) {
                     for (const ClosedLeaf& l : {A, B, C, D}) x.leaf(l);
                     auto& m = x.builder;
                     x.outcome("a", m.all({m.ev(0), m.any({m.ev(0), m.ev(1)}),
                                           m.negate(m.ev(2))}));
                     x.outcome("d", m.ev(3));
                   },
                   [=](int o, double t) {
                     // As in the guard case, with D as the only rival.
                     if (o == 0) return A.f(t) * C.S(t) * D.S(t);
                     return D.f(t) * (1 - density_times_survival(A, C, t));
                   },
                   D.q * (1 - density_times_survival(A, C, 60.0)),
                   {1.0, 4.0}});

  // and(A, not C) and and(A, not B) complete together when A comes first;
  // both were ready from the start, so the first listed wins.
  {
    // Integral over (0, inf) of f_A S_B S_C for exponential leaves.
    auto first_of_three = [](const ClosedLeaf& a, const ClosedLeaf& b, const ClosedLeaf& c) {
      // Splits by which of b and c miss; a/(a + ...) is the chance a comes first among the
      // exponentials that do finish.
      return p(a) * (b.q * c.q + b.q * p(c) * a.a / (a.a + c.a) + p(b) * c.q * a.a / (a.a + b.a) +
                     p(b) * p(c) * a.a / (a.a + b.a + c.a));
    };
    // ac wins whenever A finishes before C; t = 60 stands for infinity as elsewhere.
    const double first = density_times_survival(A, C, 60.0);
    // A before B minus A before both B and C: the paths where C came before A, so ac already lost
    // and ab can win.
    const double second = density_times_survival(A, B, 60.0) - first_of_three(A, B, C);
    cases.push_back({"two guards sharing their reference",
                     [=](OutcomeFixture& x) {
                       for (const ClosedLeaf& l : {A, B, C}) x.leaf(l);
                       auto& m = x.builder;
                       x.outcome("ac", m.all({m.ev(0), m.negate(m.ev(2))}));
                       x.outcome("ab", m.all({m.ev(0), m.negate(m.ev(1))}));
                     },
                     [=](int o, double t) {
                       // ab needs B pending and C already done, which excludes every path where ac
                       // wins.
                       return o == 0 ? A.f(t) * C.S(t) : A.f(t) * B.S(t) * C.F(t);
                     },
                     1 - first - second,
                     {1.0, 4.0}});
  }

  // Structurally equal outcomes complete together; the first listed wins.
  cases.push_back({"two equal leaf outcomes",
                   [=](OutcomeFixture& x) {
                     x.leaf(A);
                     x.leaf(B);
                     x.outcome("a1", x.builder.ev(0));
                     // Identical to a2's predecessor, so a2 never wins and its density is 0.
                     x.outcome("a2", x.builder.ev(0));
                     x.outcome("b", x.builder.ev(1));
                   },
                   [=](int o, double t) {
                     if (o == 0) return A.f(t) * B.S(t);
                     if (o == 1) return 0.0;
                     return B.f(t) * A.S(t);
                   },
                   A.q * B.q,
                   {1.0, 4.0}});
  cases.push_back({"two equal and outcomes",
                   [=](OutcomeFixture& x) {
                     for (const ClosedLeaf& l : {A, B, C}) x.leaf(l);
                     auto& m = x.builder;
                     x.outcome("c", m.ev(2));
                     x.outcome("ab", m.all({m.ev(0), m.ev(1)}));
                     // Same leaves in another order; with c listed first here, the later of the
                     // two equal ands is index 2 and gets 0.
                     x.outcome("ba", m.all({m.ev(1), m.ev(0)}));
                   },
                   [=](int o, double t) {
                     if (o == 0) return C.f(t) * (1 - A.F(t) * B.F(t));
                     if (o == 1) return (A.f(t) * B.F(t) + A.F(t) * B.f(t)) * C.S(t);
                     return 0.0;
                   },
                   C.q * (1 - p(A) * p(B)),
                   {1.0, 4.0}});
  return cases;
}

TEST(ExactOutcomePlans, DensitiesMatchClosedForms) {
  for (const ZooCase& c : zoo()) {
    OutcomeFixture x;
    c.build(x);
    // outcome_count comes from the fixture, so each density lambda must cover every declared
    // outcome index.
    for (int o = 0; o < x.outcome_count(); ++o) {
      for (double t : kTimes) {
        EXPECT_NEAR(x.density(o, t), c.density(o, t), kDensityTol)
            << c.name << " outcome " << o << " t=" << t;
      }
    }
    // Exact models must not be refused by the likelihood context.
    EXPECT_EQ(x.state().inexact_reason, "") << c.name;
  }
}

TEST(ExactOutcomePlans, OutcomeProbabilitiesAndNoResponseSumToOne) {
  for (const ZooCase& c : zoo()) {
    OutcomeFixture x;
    c.build(x);
    double total = c.no_response;
    // probability(o, breaks) totals outcome o over time; together with no_response the total
    // should be one.
    for (int o = 0; o < x.outcome_count(); ++o) total += x.probability(o, c.breaks);
    EXPECT_NEAR(total, 1.0, kTotalTol) << c.name;
  }
}

// Children of the node of a root, as node indexes.
std::vector<std::int32_t> root_children(const ExactVariantBuildState& s, int root) {
  // .at() throws std::out_of_range on a bad root or node index instead of reading past the
  // vectors.
  const auto& node = s.math.nodes.at(static_cast<std::size_t>(s.math.roots.at(root).node));
  // The children are the slice [offset, offset + count) of the shared child_pool.
  return std::vector<std::int32_t>(s.math.child_pool.begin() + node.children.offset,
                                   s.math.child_pool.begin() + node.children.offset +
                                       node.children.count);
}

struct TerminalCase {
  std::string name;
  std::function<void(OutcomeFixture&)> build;
  // Whether the build is expected to produce the terminal no-response plan.
  bool available;
};

TEST(ExactOutcomePlans, TerminalNoResponsePlanAndResponseRoots) {
  const std::vector<TerminalCase> cases = {
      {"single leaves", [](OutcomeFixture& x) {
         // Each outcome gets its own freshly added leaf, with no other leaves.
         for (int i = 0; i < 3; ++i) x.outcome("o" + std::to_string(i), x.builder.ev(x.leaf({})));
       }, true},
      {"a pool", [](OutcomeFixture& x) {
         for (int i = 0; i < 3; ++i) x.leaf({});
         x.outcome("p", x.builder.event(pool_ref(x.builder.pool("P", 1, {leaf_ref(0), leaf_ref(1)}))));
         x.outcome("c", x.builder.ev(2));
       }, false},
      {"an outcome over two leaves", [](OutcomeFixture& x) {
         for (int i = 0; i < 3; ++i) x.leaf({});
         x.outcome("ab", x.builder.all({x.builder.ev(0), x.builder.ev(1)}));
         x.outcome("c", x.builder.ev(2));
       }, false},
      {"a chained onset", [](OutcomeFixture& x) {
         x.leaf({});
         x.outcome("a", x.builder.ev(0));
         x.outcome("b", x.builder.ev(x.leaf_after({}, leaf_ref(0), 0.1)));
       }, false},
      {"two outcomes on one leaf", [](OutcomeFixture& x) {
         x.leaf({});
         x.leaf({});
         x.outcome("a", x.builder.ev(0));
         x.outcome("a2", x.builder.ev(0));
         x.outcome("b", x.builder.ev(1));
       }, false},
      {"a leaf that triggers no outcome", [](OutcomeFixture& x) {
         for (int i = 0; i < 3; ++i) x.leaf({});
         x.outcome("g", x.builder.guard(x.builder.ev(0), x.builder.ev(2)));
         x.outcome("b", x.builder.ev(1));
       }, false},
  };
  for (const TerminalCase& c : cases) {
    OutcomeFixture x;
    c.build(x);
    ExactVariantBuildState& s = x.state();
    // Only the first case, where every outcome is a distinct plain leaf, expects the terminal
    // plan. The others each add a pool, an and, a chain, a shared leaf or a leaf used only as a
    // guard.
    EXPECT_EQ(s.terminal_no_response, c.available) << c.name;
    if (c.available) {
      // The terms list leaf indexes 0 to 2, and the response root is the product of their
      // survivals, with no finite response root.
      EXPECT_EQ(s.terminal_no_response_terms, (std::vector<std::int32_t>{0, 1, 2})) << c.name;
      EXPECT_EQ(s.finite_response_root, -1) << c.name;
      EXPECT_EQ(render_root(s.math, s.terminal_response_root), "(S1(t0) * S2(t0) * S0(t0))")
          << c.name;
      continue;
    }
    EXPECT_TRUE(s.terminal_no_response_terms.empty()) << c.name;
    EXPECT_EQ(s.terminal_response_root, -1) << c.name;
    ASSERT_NE(s.finite_response_root, -1) << c.name;
    std::vector<std::int32_t> densities;
    for (const auto& plan : s.outcome_plans) {
      densities.push_back(s.math.roots[static_cast<std::size_t>(plan.density_root)].node);
    }
    // Otherwise the finite response root is a clean_sum whose children are the outcomes' density
    // nodes, in outcome order.
    EXPECT_EQ(root_children(s, s.finite_response_root), densities) << c.name;
    EXPECT_EQ(s.math.nodes[static_cast<std::size_t>(s.math.roots[s.finite_response_root].node)].kind,
              tervalen::eval::detail::CompiledMathNodeKind::clean_sum)
        << c.name;
  }
}

TEST(ExactOutcomePlans, AnOutcomeWithoutScenariosHasDensityZero) {
  OutcomeFixture x;
  x.leaf({});
  x.leaf({});
  // A negation alone can never complete, so the outcome gets no branches.
  x.outcome("never", x.builder.negate(x.builder.ev(0)));
  x.outcome("b", x.builder.ev(1));
  ExactVariantBuildState& s = x.state();
  EXPECT_TRUE(s.outcome_plans[0].branches.empty());
  EXPECT_EQ(render_root(s.math, s.outcome_plans[0].density_root), "0");
  // A competitor without scenarios is dropped.
  EXPECT_EQ(render_root(s.math, s.outcome_plans[1].density_root), "f1(t0)");
}

TEST(ExactOutcomePlans, BranchesListTheirRequirementsAndValueRoots) {
  OutcomeFixture x;
  for (int i = 0; i < 4; ++i) x.leaf({});
  auto& m = x.builder;
  x.outcome("ab", m.all({m.ev(0), m.ev(1)}));
  x.outcome("ab not c", m.all({m.ev(0), m.ev(1), m.negate(m.ev(2))}));
  x.outcome("d", m.ev(3));
  ExactVariantBuildState& s = x.state();

  const auto& both = s.outcome_plans[0];
  // One branch per leaf that can complete the and last, each requiring the other leaf to be done
  // already.
  ASSERT_EQ(both.branches.size(), 2u);
  EXPECT_EQ(both.branches[0].source, 0);
  EXPECT_EQ(both.branches[0].required_sources, (std::vector<std::int32_t>{1}));
  EXPECT_EQ(both.branches[1].source, 1);
  EXPECT_EQ(both.branches[1].required_sources, (std::vector<std::int32_t>{0}));
  // Without expression guards there are no value roots, and both spans are empty.
  EXPECT_TRUE(both.value_roots.empty());
  EXPECT_EQ(both.branch_value_spans,
            (std::vector<std::pair<std::int32_t, std::int32_t>>{{0, 0}, {0, 0}}));
  for (const auto& branch : both.branches) {
    // The density root has two children, one per branch.
    EXPECT_EQ(root_children(s, both.density_root).size(), 2u);
    EXPECT_TRUE(branch.required_exprs.empty());
  }

  // Both branches require "not c": one value root, used twice.
  const auto& guarded = s.outcome_plans[1];
  ASSERT_EQ(guarded.branches.size(), 2u);
  // Both branches require the same expression index.
  const int not_c = guarded.branches[0].required_exprs.at(0);
  EXPECT_EQ(guarded.branches[1].required_exprs, (std::vector<std::int32_t>{not_c}));
  ASSERT_EQ(guarded.value_roots.size(), 1u);
  EXPECT_EQ(guarded.value_roots[0], s.expr_value_roots[static_cast<std::size_t>(not_c)]);
  // Leaf 2's survival is rendered as one minus its CDF.
  EXPECT_EQ(render_root(s.math, guarded.value_roots[0]), "1-(F2(t0))");
  // Spans {0,1} and {1,1} with positions {0,0} lead each branch to value_roots[0].
  EXPECT_EQ(guarded.branch_value_spans,
            (std::vector<std::pair<std::int32_t, std::int32_t>>{{0, 1}, {1, 1}}));
  EXPECT_EQ(guarded.branch_value_positions, (std::vector<std::int32_t>{0, 0}));

  // Only the required expression is sequence-conditioned and has a value root.
  for (std::size_t e = 0; e < s.expr_value_roots.size(); ++e) {
    // Across every expression, only not_c is flagged and given a value root.
    const bool required = static_cast<int>(e) == not_c;
    EXPECT_EQ(s.expr_sequence_conditioned[e], required ? 1 : 0) << e;
    EXPECT_EQ(s.expr_value_roots[e] != -1, required) << e;
  }
}

TEST(ExactOutcomePlans, VariantWithoutExpressionGuardsHasNoValueRoots) {
  OutcomeFixture x;
  for (int i = 0; i < 3; ++i) x.leaf({});
  auto& m = x.builder;
  x.outcome("ab", m.all({m.ev(0), m.ev(1)}));
  // A plain leaf guard adds no expression value roots; both vectors are sized to the program's
  // node count.
  x.outcome("g", m.guard(m.ev(2), m.ev(0)));
  ExactVariantBuildState& s = x.state();
  EXPECT_EQ(s.expr_value_roots, std::vector<std::int32_t>(s.program.node_kinds.size(), -1));
  EXPECT_EQ(s.expr_sequence_conditioned,
            std::vector<std::uint8_t>(s.program.node_kinds.size(), 0));
}

TEST(ExactOutcomePlans, CompetitorPlans) {
  OutcomeFixture x;
  for (int i = 0; i < 3; ++i) x.leaf({});
  auto& m = x.builder;
  const int b = m.ev(1);
  x.outcome("a", m.ev(0));
  x.outcome("bc", m.all({b, m.ev(2)}));
  ExactVariantBuildState& s = x.state();

  // A competitor that is an outcome reuses its scenarios.
  const auto plan = tervalen::eval::detail::build_target_competitor_plan(&s, 0);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].expr, s.program.outcome_roots[1]);
  EXPECT_EQ(plan[0].outcomes, (std::vector<std::int32_t>{1}));
  EXPECT_EQ(plan[0].scenarios, s.outcome_scenarios[1]);

  // Candidates skip -1, keep each pair once and may name no outcome; an
  // expression that is no outcome gets scenarios and an interned template.
  const int b_node = s.program.node_children.at(static_cast<std::size_t>(
      s.program.node_child_offsets[static_cast<std::size_t>(s.program.outcome_roots[1])]));
  ASSERT_EQ(tervalen::testing_support::render(s.program, b_node), "L1");
  // Offsets {0, 4, 4} give slot 0 entries 0 to 3 and slot 1 an empty run.
  s.program.competitor_offsets = {0, 4, 4};
  s.program.competitor_roots = {b_node, -1, b_node, s.program.outcome_roots[1]};
  s.program.competitor_outcomes = {-1, 1, -1, 1};
  // The -1 root is skipped, and the repeated (b_node, -1) pair is kept only once.
  EXPECT_EQ(tervalen::eval::detail::planned_competitor_candidates(s, 0),
            (std::vector<std::pair<std::int32_t, std::int32_t>>{
                {b_node, -1}, {s.program.outcome_roots[1], 1}}));
  // The template count is recorded so that one new template can be detected.
  const std::size_t templates = s.relation_templates.size();
  const auto built = tervalen::eval::detail::build_target_competitor_plan(&s, 0);
  ASSERT_EQ(built.size(), 2u);
  EXPECT_TRUE(built[0].outcomes.empty());
  ASSERT_EQ(built[0].scenarios.size(), 1u);
  // b_node is no outcome, so it gets fresh scenarios and one interned template, whose id equals
  // the new count.
  ASSERT_EQ(s.relation_templates.size(), templates + 1);
  EXPECT_EQ(built[0].scenarios[0].relation_template_id, static_cast<std::int32_t>(templates + 1));
  // The template's single source is leaf 1 with relation at.
  EXPECT_EQ(s.relation_templates.back().sources, (std::vector<std::int32_t>{1}));
  EXPECT_EQ(s.relation_templates.back().relations, (std::vector<ExactRelation>{ExactRelation::at}));
  // Slot 1 has an empty run: no competitors.
  EXPECT_TRUE(tervalen::eval::detail::build_target_competitor_plan(&s, 1).empty());
}

// Scenario with only its source and completed guards set; other fields keep their defaults.
ExactSymbolicTransitionScenario scenario(int source,
                                         std::vector<ExactTransitionGuard> completed = {}) {
  ExactSymbolicTransitionScenario out;
  out.source = source;
  out.completed = std::move(completed);
  return out;
}

TEST(ExactOutcomePlans, FailureMessages) {
  OutcomeFixture x;
  // Three outcomes on three leaves, so the valid target slots are 0 to 2.
  for (int i = 0; i < 3; ++i) x.outcome("o" + std::to_string(i), x.builder.ev(x.leaf({})));
  ExactVariantBuildState& s = x.state();
  using tervalen::eval::detail::exact_order_region_probability_root;
  constexpr auto done = ExactTransitionGuardKind::SourceBefore;
  constexpr auto waits = ExactTransitionGuardKind::SourceNotBefore;

  // Both slots fall outside 0 to 2.
  for (int slot : {-1, 3}) {
    EXPECT_EQ(thrown_message([&] {
                tervalen::eval::detail::planned_competitor_candidates(s, slot);
              }),
              "exact competitor plan has invalid target outcome")
        << slot;
  }

  ExactOutcomeRegionCompileContext unknown_trigger;
  // Source 99 names no leaf, so the target branch cannot be lowered.
  unknown_trigger.targets = {scenario(99)};
  EXPECT_EQ(thrown_message([&] { exact_order_region_probability_root(&s, unknown_trigger, 0); }),
            "exact order-region target branch lowering failed");

  // A same-trigger route whose completed set holds a guard no readiness can
  // be built for.
  ExactOutcomeRegionCompileContext odd_route;
  // Two targets share source 0 but carry a SourceBefore guard on 1 and a SourceNotBefore guard on
  // 2.
  odd_route.targets = {scenario(0, {{done, 1}}), scenario(0, {{waits, 2}})};
  EXPECT_EQ(thrown_message([&] { exact_order_region_probability_root(&s, odd_route, 0); }),
            "same-outcome readiness lowering failed");

  tervalen::eval::detail::ExactOrderRegionBuilder builder;
  ExactOutcomeTargetBranch branch;
  branch.region = tervalen::eval::detail::exact_order_region_one();
  branch.readiness = 3;
  // Builder and branch are set by hand over the unit region; the second scenario's source 99
  // cannot be lowered.
  builder.next_time = 4;
  EXPECT_EQ(thrown_message([&] {
              tervalen::eval::detail::exact_order_region_subtract_same_outcome_ties(
                  s, {scenario(0, {{done, 1}}), scenario(99)}, 0, {1}, &builder, &branch);
            }),
            "same-outcome route lowering failed");

  ExactOutcomeRegionCompileContext broken_competitor;
  broken_competitor.targets = {scenario(0)};
  ExactCompetitorRegionPlan competitor;
  // A competitor with no expression whose scenario guards on source 99.
  competitor.expr = -1;
  competitor.scenarios = {scenario(1, {{done, 99}})};
  broken_competitor.competitors = {competitor};
  EXPECT_EQ(
      thrown_message([&] { exact_order_region_probability_root(&s, broken_competitor, 0); }),
      "exact order-region competitor lowering failed");
}

}  // namespace
}  // namespace tervalen_test

namespace tervalen_test {
namespace {

// The driver's finishing passes (execution plans, source programs, cache
// slots, validation) change how roots are evaluated, never their values.
TEST(ExactOutcomePlans, FinishingPassesKeepEveryDensity) {
  for (const ZooCase& c : zoo()) {
    OutcomeFixture x;
    c.build(x);
    std::vector<double> before;
    for (int o = 0; o < x.outcome_count(); ++o) {
      for (double t : kTimes) before.push_back(x.density(o, t));
    }
    // finish() runs the driver's remaining passes on the already built state.
    ASSERT_NO_THROW(x.finish()) << c.name;
    std::size_t k = 0;
    for (int o = 0; o < x.outcome_count(); ++o) {
      for (double t : kTimes) {
        // The tolerance is far below kDensityTol, since the values should differ only by rounding.
        EXPECT_NEAR(x.density(o, t), before[k++], 1e-12) << c.name << " outcome " << o;
      }
    }
  }
}

// A race of two leaves, counted by hand: per outcome the density of its leaf
// times a select between the rival's survival and 1 (the rival may be known
// to be out of the race), with the select's branches and the target as roots
// of their own, and the product of both survivals for the response roots.
// No region is built (independent competitors) and nothing is integrated.
TEST(ExactOutcomePlans, MetricsOfARaceOfTwoLeaves) {
  OutcomeFixture x;
  x.leaf(expo(1.3, 0.1));
  x.leaf(expo(0.8, 0.2));
  x.outcome("a", x.builder.ev(0));
  x.outcome("b", x.builder.ev(1));
  tervalen::eval::detail::ExactComplexityMetrics m;
  // The metrics pointer is stored in the state before finish so that the passes count into m; m
  // lives as long as x.
  x.state().metrics = &m;
  x.finish(&m);
  // Nodes: f0, S1, 1, sel(S1 | 1), f0 * sel, f1, S0, sel(S0 | 1), f1 * sel,
  // S0 * S1. Roots: f0, S1, f0 * sel, f1, S0, f1 * sel, S0 * S1.
  EXPECT_EQ(m.compiled_nodes, 10);
  // Seven roots: the select branches and target, the products, and the survival product, as listed
  // above.
  EXPECT_EQ(m.compiled_roots, 7);
  EXPECT_EQ(m.integral_nodes, 0);
  EXPECT_EQ(m.integral_kernels, 0);
  EXPECT_EQ(m.max_integral_depth, 0);
  EXPECT_EQ(m.symbolic_regions, 0);
  EXPECT_EQ(m.symbolic_cells, 0);
}

}  // namespace
}  // namespace tervalen_test

/*
 * Checks MathReferenceInterpreter, which evaluates the leaves and pools of a prepared exact
 * program and the nodes of a CompiledMathProgram, against closed forms and independent quadrature.
 * Each test builds a model and prepares it with a single outcome on leaf 0. It then interns nodes
 * into a math program through the compiled_math_* builders and evaluates them with per-leaf
 * parameters: a chance q of never finishing, a shift t0 and the family's own parameters. Nodes
 * read their times from a slot vector passed on each call. Cases cover every leaf family,
 * integrals and their clamping, nested integrals, time gates, leaves started by a leaf or pool,
 * k-of-n pools, node arithmetic and the interpreter's error messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "error_support.hpp"
#include "eval/exact/exact_build_state.hpp"
#include "eval/math/compiled_math_program.hpp"
#include "exact_test_support.hpp"
#include "math_reference.hpp"
#include "projection_test_support.hpp"

namespace {

using tervalen::eval::detail::CompiledMathNodeKey;
using tervalen::eval::detail::CompiledMathProgram;
using tervalen::eval::detail::compiled_math_algebra_node;
using tervalen::eval::detail::compiled_math_availability_select_node;
using tervalen::eval::detail::compiled_math_constant;
using tervalen::eval::detail::compiled_math_integral_node;
using tervalen::eval::detail::compiled_math_intern_node;
using tervalen::eval::detail::compiled_math_make_root;
using tervalen::eval::detail::compiled_math_source_node;
using tervalen::eval::detail::compiled_math_strict_time_gate_node;
using tervalen::eval::detail::compiled_math_time_gate_node;
using tervalen::eval::detail::compiled_math_unary_node;
using tervalen::leaf::DistKind;
using tervalen::testing_support::leaf_ref;
using tervalen::testing_support::pool_ref;
using tervalen::testing_support::ModelBuilder;
using tervalen_test::MathReferenceInterpreter;
using tervalen_test::ReferenceLeafParams;
using Kind = tervalen::eval::detail::CompiledMathNodeKind;
using Value = tervalen::eval::detail::CompiledMathValueKind;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.14159265358979323846;

// Slots: 0 the evaluation time, 1 an integration variable, 2 the origin, 3
// and up latent times.
constexpr std::int32_t kT = 0;
// Slot 2 is never read by these tests: three times cover slots 0 to 2, and a fourth entry is
// passed whenever kY is read.
constexpr std::int32_t kX = 1;
constexpr std::int32_t kY = 3;

// Normal functions from the C library, independent of the engine's.
double pnorm(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }
double dnorm(double x) { return std::exp(-0.5 * x * x) / std::sqrt(2.0 * kPi); }

// The allowed error is the larger of rel times |expected| and abs, so an expected value of 0
// passes for any result within abs.
void expect_close(double value, double expected, double rel, double abs = 1e-14) {
  EXPECT_LE(std::fabs(value - expected), std::fmax(rel * std::fabs(expected), abs))
      << "value " << value << " expected " << expected;
}

// A density and CDF of a finishing time measured from the leaf's start.
struct Closed {
  std::function<double(double)> density;
  std::function<double(double)> cdf;
};

Closed lognormal(double meanlog, double sdlog) {
  return {[=](double x) {
            // The negated test also sends NaN to 0.
            if (!(x > 0)) return 0.0;
            return dnorm((std::log(x) - meanlog) / sdlog) / (x * sdlog);
          },
          [=](double x) { return x > 0 ? pnorm((std::log(x) - meanlog) / sdlog) : 0.0; }};
}

// Integer shape: the Erlang distribution.
Closed erlang(int shape, double rate) {
  return {[=](double x) {
            if (!(x > 0)) return 0.0;
            // The loop forms (shape - 1)!: 2 for shape 3, and 1 for shapes 1 and 2, where it does
            // not run.
            double factorial = 1.0;
            for (int j = 2; j < shape; ++j) factorial *= j;
            return std::pow(rate, shape) * std::pow(x, shape - 1) * std::exp(-rate * x) /
                   factorial;
          },
          [=](double x) {
            if (!(x > 0)) return 0.0;
            // term steps through (rate x)^j / j!, so the sum is the first shape terms of the
            // exponential series; shape 1 leaves 1 - e^{-rate x}.
            double term = 1.0;
            double sum = 1.0;
            for (int j = 1; j < shape; ++j) {
              term *= rate * x / j;
              sum += term;
            }
            return 1.0 - std::exp(-rate * x) * sum;
          }};
}

// Shape 1/2: the density is unbounded at the start.
Closed gamma_half(double rate) {
  return {[=](double x) {
            // Gamma density with shape 1/2 and the given rate; its CDF is erf(sqrt(rate x)).
            return x > 0 ? std::sqrt(rate / (kPi * x)) * std::exp(-rate * x) : 0.0;
          },
          [=](double x) { return x > 0 ? std::erf(std::sqrt(rate * x)) : 0.0; }};
}

// Ex-Gaussian conditioned on a positive time.
Closed exgauss(double mu, double sigma, double tau) {
  // tail is the exponential part of the ex-Gaussian CDF; its derivative gives the density tail /
  // tau used below.
  auto tail = [=](double x) {
    return std::exp(sigma * sigma / (2 * tau * tau) - (x - mu) / tau) *
           pnorm((x - mu) / sigma - sigma / tau);
  };
  auto cdf = [=](double x) { return pnorm((x - mu) / sigma) - tail(x); };
  // Mass above 0; both functions divide by it so the conditioned distribution integrates to 1.
  const double positive = 1.0 - cdf(0.0);
  // The density at 0 is its right limit: it jumps there.
  return {[=](double x) { return x >= 0 ? tail(x) / tau / positive : 0.0; },
          [=](double x) { return x > 0 ? (cdf(x) - cdf(0.0)) / positive : 0.0; }};
}

// Linear ballistic accumulator with threshold B + A, start point uniform on
// [0, A] and drift normal(v, sv) conditioned on being positive.
Closed lba(double v, double B, double A, double sv) {
  // positive is the chance that a normal(v, sv) drift is above 0, the normaliser of the truncated
  // drift.
  const double b = B + A;
  const double positive = pnorm(v / sv);
  return {[=](double t) {
            if (!(t > 0)) return 0.0;
            // z1 and z2 standardise the drift needed at time t to cover the distance from the top
            // (A) and the bottom (0) of the start range to the threshold b.
            const double z1 = (b - A - t * v) / (t * sv);
            const double z2 = (b - t * v) / (t * sv);
            return (-v * pnorm(z1) + sv * dnorm(z1) + v * pnorm(z2) - sv * dnorm(z2)) / A /
                   positive;
          },
          [=](double t) {
            if (!(t > 0)) return 0.0;
            const double z1 = (b - A - t * v) / (t * sv);
            const double z2 = (b - t * v) / (t * sv);
            return (1 + (b - A - t * v) / A * pnorm(z1) - (b - t * v) / A * pnorm(z2) +
                    t * sv / A * dnorm(z1) - t * sv / A * dnorm(z2)) /
                   positive;
          }};
}

// First passage of a Wiener process with drift v and noise s through a
// threshold at distance b.
double wald_density(double t, double v, double b, double s) {
  // Dividing by s rescales to unit noise, so the unit-variance forms apply with distance alpha and
  // drift nu.
  const double alpha = b / s;
  const double nu = v / s;
  return alpha / std::sqrt(2 * kPi * t * t * t) *
         std::exp(-(alpha - nu * t) * (alpha - nu * t) / (2 * t));
}

double wald_cdf(double t, double v, double b, double s) {
  const double alpha = b / s;
  const double nu = v / s;
  const double r = std::sqrt(t);
  // Inverse Gaussian CDF with mean alpha / nu and shape alpha squared.
  return pnorm((nu * t - alpha) / r) + std::exp(2 * nu * alpha) * pnorm(-(nu * t + alpha) / r);
}

// Racing diffusion with the start point uniform on [0, A]: the Wald
// distribution averaged over distances in [B, B + A] by Simpson's rule.
Closed rdm(double v, double B, double A, double s) {
  auto average = [=](double t, double (*f)(double, double, double, double)) {
    if (!(t > 0)) return 0.0;
    // With no start range the average is the Wald at distance B itself, which also avoids dividing
    // by A = 0; the "rdm wald" case takes this path.
    if (A == 0.0) return f(t, v, B, s);
    // 400 intervals, an even count as Simpson's rule needs. The final division by A turns the
    // integral over [B, B + A] into a mean.
    const int n = 400;
    const double h = A / n;
    double sum = f(t, v, B, s) + f(t, v, B + A, s);
    for (int i = 1; i < n; ++i) sum += (i % 2 == 1 ? 4 : 2) * f(t, v, B + i * h, s);
    return sum * h / 3 / A;
  };
  return {[=](double t) { return average(t, wald_density); },
          [=](double t) { return average(t, wald_cdf); }};
}

// Composite Simpson's rule with n (even) intervals.
double simpson(const std::function<double(double)>& f, double a, double b, int n) {
  // n must be even for the 4 and 2 weights to pair up; n = 2 gives (f(a) + 4 f(midpoint) + f(b)) h
  // / 3.
  const double h = (b - a) / n;
  double sum = f(a) + f(b);
  for (int i = 1; i < n; ++i) sum += (i % 2 == 1 ? 4 : 2) * f(a + i * h);
  return sum * h / 3;
}

// A prepared build state (sources resolved, empty math) over a model whose
// only outcome is the first leaf.
tervalen::eval::detail::ExactVariantBuildState prepared(ModelBuilder& b) {
  // The outcome is added to the caller's builder before the model is prepared.
  b.outcome("o", b.ev(0));
  return tervalen::testing_support::prepare_model(b.model);
}

// q is the chance the leaf never finishes, t0 shifts its start, and family holds the family's
// parameters in the order the closed forms here take them.
ReferenceLeafParams params(double q, double t0, std::vector<double> family) {
  ReferenceLeafParams p;
  p.q = q;
  p.t0 = t0;
  p.params = std::move(family);
  return p;
}

// Pairs a leaf family and its parameters with the closed form the interpreter must match; onset is
// set on the leaf's onset_value.
struct FamilyCase {
  const char* name;
  DistKind dist;
  std::vector<double> family;
  double q;
  double t0;
  double onset;
  Closed closed;
};

TEST(MathReference, LeafValuesFollowTheFamilyShiftedByOnsetAndT0) {
  const std::vector<FamilyCase> cases = {
      {"lognormal", DistKind::Lognormal, {-0.4, 0.5}, 0.1, 0.15, 0.0, lognormal(-0.4, 0.5)},
      {"lognormal onset", DistKind::Lognormal, {-0.4, 0.5}, 0.1, 0.15, 0.25,
       lognormal(-0.4, 0.5)},
      {"gamma", DistKind::Gamma, {3.0, 4.0}, 0.2, 0.1, 0.0, erlang(3, 4.0)},
      {"exgauss", DistKind::Exgauss, {0.4, 0.1, 0.3}, 0.05, 0.2, 0.0, exgauss(0.4, 0.1, 0.3)},
      {"lba", DistKind::Lba, {1.2, 0.5, 0.4, 0.3}, 0.3, 0.1, 0.0, lba(1.2, 0.5, 0.4, 0.3)},
      {"rdm", DistKind::Rdm, {2.0, 1.0, 0.3, 1.0}, 0.15, 0.2, 0.0, rdm(2.0, 1.0, 0.3, 1.0)},
      {"rdm wald", DistKind::Rdm, {2.0, 1.0, 0.0, 0.8}, 0.15, 0.2, 0.0, rdm(2.0, 1.0, 0.0, 0.8)},
  };
  for (const FamilyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b;
    b.leaf("A", c.dist);
    b.model.leaves[0].onset_value = c.onset;
    const auto state = prepared(b);
    // An empty math program is enough, as only source queries on leaf 0 are made.
    const CompiledMathProgram math;
    const MathReferenceInterpreter ref(state.program, math, {params(c.q, c.t0, c.family)});
    // The family's clock starts at onset plus t0. The "lognormal onset" case starts at 0.4, so at
    // t = 0.1 and 0.3 both its density and its CDF are 0.
    const double start = c.onset + c.t0;
    for (double t : {0.1, 0.3, 0.45, 0.8, 1.3, 2.5}) {
      SCOPED_TRACE(t);
      // Each value carries the (1 - q) finishing mass, and the survival also holds the q that
      // never finishes.
      const double density = (1 - c.q) * c.closed.density(t - start);
      const double cdf = (1 - c.q) * c.closed.cdf(t - start);
      expect_close(ref.source_density(0, t), density, 1e-9);
      expect_close(ref.source_cdf(0, t), cdf, 1e-9);
      expect_close(ref.source_survival(0, t), 1 - cdf, 1e-9);
    }
  }
}

// The integral node of the leaf's density at the variable, up to slot kT.
std::int32_t density_integral(CompiledMathProgram& math, Kind kind, std::int32_t variable) {
  // A variable of -1 integrates over the time slot itself: the density reads kT, which is also the
  // upper bound.
  const std::int32_t slot = variable == -1 ? kT : variable;
  const std::int32_t f = compiled_math_source_node(math, Kind::source_density, 0, slot, 0);
  // The argument after the root is the slot holding the upper bound, and the last is the slot the
  // integrand varies in; a_before_b uses them the same way.
  return compiled_math_integral_node(math, kind, compiled_math_make_root(math, f), kT, 0,
                                     variable);
}

TEST(MathReference, IntegratedDensityIsTheCdf) {
  struct Case {
    const char* name;
    DistKind dist;
    std::vector<double> family;
    double t0;
    Closed closed;
  };
  const std::vector<Case> cases = {
      {"lognormal", DistKind::Lognormal, {-0.4, 0.5}, 0.15, lognormal(-0.4, 0.5)},
      {"gamma", DistKind::Gamma, {3.0, 4.0}, 0.15, erlang(3, 4.0)},
      // Unbounded at a start of 0, where abscissae keep their precision
      // (near a later start, rounding of x - t0 alone costs ~1e-8).
      {"gamma half", DistKind::Gamma, {0.5, 2.0}, 0.0, gamma_half(2.0)},
      // Its density jumps at the start.
      {"exgauss", DistKind::Exgauss, {0.2, 0.15, 0.3}, 0.15, exgauss(0.2, 0.15, 0.3)},
  };
  const double q = 0.1;
  for (const Case& c : cases) {
    const double t0 = c.t0;
    ModelBuilder b;
    b.leaf("A", c.dist);
    const auto state = prepared(b);
    CompiledMathProgram math;
    // Over a separate variable, and over the time slot itself.
    const std::int32_t cumulative = density_integral(math, Kind::cumulative_integral, kX);
    const std::int32_t plain = density_integral(math, Kind::integral, kX);
    const std::int32_t in_place = density_integral(math, Kind::integral, -1);
    const MathReferenceInterpreter ref(state.program, math, {params(q, t0, c.family)});
    for (double t : {0.1, 0.5, 1.3, 4.0}) {
      SCOPED_TRACE(std::string(c.name) + " t=" + std::to_string(t));
      const double cdf = (1 - q) * c.closed.cdf(t - t0);
      const std::vector<double> slots{t, 0.0, 0.0};
      expect_close(ref.node(cumulative, slots), cdf, 1e-10);
      expect_close(ref.node(plain, slots), cdf, 1e-10);
      expect_close(ref.node(in_place, slots), cdf, 1e-10);
    }
    SCOPED_TRACE(c.name);
    // An empty interval gives 0; the whole line gives the finishing chance.
    EXPECT_EQ(ref.node(cumulative, {0.0, 0.0, 0.0}), 0.0);
    EXPECT_EQ(ref.node(plain, {-1.0, 0.0, 0.0}), 0.0);
    expect_close(ref.node(plain, {kInf, 0.0, 0.0}), 1 - q, 1e-10);
  }
}

TEST(MathReference, CumulativeIntegralIsClampedAndPlainIsNot) {
  ModelBuilder b;
  b.leaf("A");
  const auto state = prepared(b);
  CompiledMathProgram math;
  const std::int32_t two = compiled_math_constant(math, 2.0);
  const std::int32_t minus = compiled_math_constant(math, -2.0);
  // 2 f(x), whose integral up to t is twice the leaf's CDF.
  const std::int32_t twice_f = compiled_math_algebra_node(
      math, Kind::product,
      {two, compiled_math_source_node(math, Kind::source_density, 0, kX, 0)}, Value::value);
  // A constant integrand does not depend on the variable; it stays inside
  // only as the root of an integral node interned directly.
  auto integral_of = [&](Kind kind, std::int32_t integrand) {
    CompiledMathNodeKey key;
    key.kind = kind;
    // Cumulative integrals get the cdf value kind, plain ones a plain value.
    key.value_kind = kind == Kind::cumulative_integral ? Value::cdf : Value::value;
    key.operand = compiled_math_make_root(math, integrand);
    key.time_slot = kT;
    key.bound_slot = kX;
    return compiled_math_intern_node(math, key);
  };
  const std::int32_t cumulative_twice = integral_of(Kind::cumulative_integral, twice_f);
  const std::int32_t plain_twice = integral_of(Kind::integral, twice_f);
  const std::int32_t cumulative_minus = integral_of(Kind::cumulative_integral, minus);
  const std::int32_t plain_minus = integral_of(Kind::integral, minus);
  // Leaf A acts as a lognormal with meanlog 0 and sdlog 0.4, as the expected CDF pnorm(log(3) /
  // 0.4) shows.
  const MathReferenceInterpreter ref(state.program, math, {params(0.0, 0.0, {0.0, 0.4})});
  const std::vector<double> slots{3.0, 0.0, 0.0};
  const double cdf = pnorm(std::log(3.0) / 0.4);
  // Twice a CDF close to 1 exceeds 1, so the cumulative integral clamps it to 1 while the plain
  // one keeps 2 cdf.
  EXPECT_EQ(ref.node(cumulative_twice, slots), 1.0);
  expect_close(ref.node(plain_twice, slots), 2 * cdf, 1e-10);
  // The constant -2 integrated over [0, 3] gives -6; the plain integral keeps it and the
  // cumulative one clamps it to 0.
  EXPECT_EQ(ref.node(cumulative_minus, slots), 0.0);
  expect_close(ref.node(plain_minus, slots), -6.0, 1e-12);
}

// P(A < B <= t) as a nested integral: the outer over B's density at the
// variable kX, the inner over A's density at kY up to kX.
std::int32_t a_before_b(CompiledMathProgram& math) {
  // fa reads A's density at kY, and integrating it over kY up to kX gives A's CDF at x.
  const std::int32_t fa = compiled_math_source_node(math, Kind::source_density, 0, kY, 0);
  const std::int32_t fa_cdf = compiled_math_integral_node(
      math, Kind::cumulative_integral, compiled_math_make_root(math, fa), kX, 0, kY);
  const std::int32_t fb = compiled_math_source_node(math, Kind::source_density, 1, kX, 0);
  // body is f_B(x) F_A(x), the density of B finishing at x with A already done.
  const std::int32_t body =
      compiled_math_algebra_node(math, Kind::product, {fb, fa_cdf}, Value::value);
  return compiled_math_integral_node(math, Kind::cumulative_integral,
                                     compiled_math_make_root(math, body), kT, 0, kX);
}

TEST(MathReference, NestedIntegralMatchesExponentialClosedForm) {
  ModelBuilder b;
  b.leaf("A", DistKind::Gamma);
  b.leaf("B", DistKind::Gamma);
  const auto state = prepared(b);
  CompiledMathProgram math;
  const std::int32_t node = a_before_b(math);
  // Shape 1 makes both gammas exponential, with rates a and rb.
  const double a = 1.5;
  const double rb = 2.5;
  const double qa = 0.1;
  const double qb = 0.25;
  const MathReferenceInterpreter ref(state.program, math,
                                     {params(qa, 0.0, {1.0, a}), params(qb, 0.0, {1.0, rb})});
  for (double t : {0.2, 1.0, 3.0}) {
    SCOPED_TRACE(t);
    // int_0^t rb e^{-rb y} (1 - e^{-a y}) dy
    const double exact = (1 - qa) * (1 - qb) *
                         ((1 - std::exp(-rb * t)) - rb / (a + rb) * (1 - std::exp(-(a + rb) * t)));
    expect_close(ref.node(node, {t, 0.0, 0.0}), exact, 1e-10);
  }
}

TEST(MathReference, NestedIntegralMatchesSimpsonOverOneVariable) {
  ModelBuilder b;
  b.leaf("A");
  b.leaf("B");
  const auto state = prepared(b);
  CompiledMathProgram math;
  const std::int32_t node = a_before_b(math);
  const double qa = 0.05;
  const double qb = 0.2;
  const double ta = 0.1;
  const double tb = 0.2;
  const MathReferenceInterpreter ref(
      state.program, math, {params(qa, ta, {-0.3, 0.4}), params(qb, tb, {0.0, 0.3})});
  const Closed la = lognormal(-0.3, 0.4);
  const Closed lb = lognormal(0.0, 0.3);
  for (double t : {0.6, 1.1, 2.5}) {
    SCOPED_TRACE(t);
    // B's density vanishes with all its derivatives at its start.
    const double expected =
        (1 - qa) * (1 - qb) *
        simpson([&](double y) { return lb.density(y - tb) * la.cdf(y - ta); }, tb, t, 20000);
    expect_close(ref.node(node, {t, 0.0, 0.0}), expected, 1e-10);
  }
}

TEST(MathReference, GatesCompareTheirTwoSlots) {
  ModelBuilder b;
  b.leaf("A");
  const auto state = prepared(b);
  CompiledMathProgram math;
  const std::int32_t c = compiled_math_constant(math, 0.7);
  // A gate passes its child when the time in the second slot is at most the time in the first; the
  // strict gate needs it to be below.
  const std::int32_t gate = compiled_math_time_gate_node(math, c, kT, kY, Value::value);
  const std::int32_t strict = compiled_math_strict_time_gate_node(math, c, kT, kY, Value::value);
  const MathReferenceInterpreter ref(state.program, math, {params(0.0, 0.0, {0.0, 1.0})});
  struct Case {
    double time;
    double gate;
    double plain;
    double strict;
  };
  // At time 1, gate 0.5 opens both, gate 1.0 opens only the plain one, gate 1.5 opens neither, and
  // NaN opens neither because every comparison with NaN is false.
  for (const Case& k : std::vector<Case>{{1.0, 0.5, 0.7, 0.7},
                                         {1.0, 1.0, 0.7, 0.0},
                                         {1.0, 1.5, 0.0, 0.0},
                                         {1.0, kNaN, 0.0, 0.0}}) {
    SCOPED_TRACE(k.gate);
    const std::vector<double> slots{k.time, 0.0, 0.0, k.gate};
    EXPECT_EQ(ref.node(gate, slots), k.plain);
    EXPECT_EQ(ref.node(strict, slots), k.strict);
  }
}

TEST(MathReference, GatesInsideAnIntegralCutItsRange) {
  ModelBuilder b;
  b.leaf("A", DistKind::Exgauss);
  const auto state = prepared(b);
  CompiledMathProgram math;
  const std::int32_t f = compiled_math_source_node(math, Kind::source_density, 0, kX, 0);
  // x counts from the latent time s on, or up to it.
  const std::int32_t after = compiled_math_integral_node(
      math, Kind::integral,
      compiled_math_make_root(math, compiled_math_time_gate_node(math, f, kX, kY, Value::value)),
      kT, 0, kX);
  const std::int32_t after_strict = compiled_math_integral_node(
      math, Kind::integral,
      compiled_math_make_root(math,
                              compiled_math_strict_time_gate_node(math, f, kX, kY, Value::value)),
      kT, 0, kX);
  // The before gate swaps the slots and opens for x <= s, so the integral stops at the smaller of
  // s and t.
  const std::int32_t before = compiled_math_integral_node(
      math, Kind::integral,
      compiled_math_make_root(math, compiled_math_time_gate_node(math, f, kY, kX, Value::value)),
      kT, 0, kX);
  const double q = 0.1;
  const double t0 = 0.1;
  const MathReferenceInterpreter ref(state.program, math, {params(q, t0, {0.3, 0.1, 0.25})});
  const Closed closed = exgauss(0.3, 0.1, 0.25);
  auto cdf = [&](double t) { return (1 - q) * closed.cdf(t - t0); };
  const double t = 0.9;
  // s = 0.05 lies before the leaf's start t0 = 0.1, so cdf(s) is 0; s = 1.4 lies past t, which
  // leaves after at 0 and before at cdf(t).
  for (double s : {0.05, 0.3, 0.45, 1.4}) {
    SCOPED_TRACE(s);
    const std::vector<double> slots{t, 0.0, 0.0, s};
    const double from_s = s < t ? cdf(t) - cdf(s) : 0.0;
    expect_close(ref.node(after, slots), from_s, 1e-10);
    // The strict and plain gates differ only at the single point x = s, so their integrals agree.
    expect_close(ref.node(after_strict, slots), from_s, 1e-10);
    expect_close(ref.node(before, slots), cdf(std::fmin(s, t)), 1e-10);
  }
}

TEST(MathReference, ChainedGammaAfterGammaIsAGamma) {
  ModelBuilder b;
  b.leaf("A", DistKind::Gamma);
  b.leaf_after("B", leaf_ref(0), 0.2);
  b.model.leaves[1].dist = DistKind::Gamma;
  const auto state = prepared(b);
  // B's onset is resolved to leaf A, source 0.
  ASSERT_EQ(state.program.leaves[1].resolved_onset_source, 0);
  const CompiledMathProgram math;
  const double qa = 0.1;
  const double qb = 0.2;
  const MathReferenceInterpreter ref(
      state.program, math, {params(qa, 0.1, {3.0, 3.0}), params(qb, 0.05, {2.0, 3.0})});
  // B finishes at A's finish + lag + its t0 + its own gamma time.
  const Closed sum = erlang(5, 3.0);
  // A's t0, the lag and B's t0: 0.1 + 0.2 + 0.05 = 0.35.
  const double shift = 0.1 + 0.2 + 0.05;
  for (double t : {0.3, 0.6, 1.0, 2.0, 5.0}) {
    SCOPED_TRACE(t);
    // B finishes only if A finishes and then B does, so both masses multiply.
    const double mass = (1 - qa) * (1 - qb);
    expect_close(ref.source_density(1, t), mass * sum.density(t - shift), 1e-10);
    expect_close(ref.source_cdf(1, t), mass * sum.cdf(t - shift), 1e-10);
    expect_close(ref.source_survival(1, t), 1 - mass * sum.cdf(t - shift), 1e-10);
  }
}

TEST(MathReference, ChainedLeafMatchesTrapezoidConvolution) {
  ModelBuilder b;
  b.leaf("A", DistKind::Exgauss);
  b.leaf_after("B", leaf_ref(0), 0.15);
  const auto state = prepared(b);
  const CompiledMathProgram math;
  const double qa = 0.05;
  const double qb = 0.1;
  const double ta = 0.1;
  const double tb = 0.05;
  const double lag = 0.15;
  const MathReferenceInterpreter ref(
      state.program, math, {params(qa, ta, {0.3, 0.08, 0.2}), params(qb, tb, {-0.5, 0.35})});
  const Closed ca = exgauss(0.3, 0.08, 0.2);
  const Closed cb = lognormal(-0.5, 0.35);
  for (double t : {0.6, 1.0, 1.8}) {
    SCOPED_TRACE(t);
    // Trapezoid over A's finishing time, which starts with a jump of its
    // density at ta; B's functions are smooth at its own start.
    const double upper = t - lag - tb;
    const int n = 200000;
    const double h = (upper - ta) / n;
    double density = 0.0;
    double cdf = 0.0;
    for (int i = 0; i <= n; ++i) {
      const double x = ta + i * h;
      // Trapezoid weights are halved at both ends; each step carries A's finishing density times
      // its mass (1 - qa).
      const double w = (i == 0 || i == n ? 0.5 : 1.0) * h * (1 - qa) * ca.density(x - ta);
      density += w * (1 - qb) * cb.density(upper - x);
      cdf += w * (1 - qb) * cb.cdf(upper - x);
    }
    expect_close(ref.source_density(1, t), density, 1e-8);
    expect_close(ref.source_cdf(1, t), cdf, 1e-8);
  }
}

TEST(MathReference, ChainedLeafNeverStartsWithoutItsOnset) {
  ModelBuilder b;
  b.leaf("A");
  b.leaf_after("B", leaf_ref(0), 0.3);
  const auto state = prepared(b);
  const CompiledMathProgram math;
  // A can never finish (q = 1), so neither can B.
  const MathReferenceInterpreter never(
      state.program, math, {params(1.0, 0.0, {0.0, 0.5}), params(0.0, 0.0, {0.0, 0.5})});
  // Within the lag B cannot have started.
  const MathReferenceInterpreter lagged(
      state.program, math, {params(0.0, 0.0, {-2.0, 0.5}), params(0.0, 0.0, {-2.0, 0.5})});
  for (double t : {0.2, 1.0, 4.0}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(never.source_density(1, t), 0.0);
    EXPECT_EQ(never.source_cdf(1, t), 0.0);
    EXPECT_EQ(never.source_survival(1, t), 1.0);
  }
  // The lag is 0.3 and A finishes after 0, so B's CDF at 0.3 is exactly 0 and its survival at 0.25
  // is 1.
  EXPECT_EQ(lagged.source_cdf(1, 0.3), 0.0);
  EXPECT_EQ(lagged.source_survival(1, 0.25), 1.0);
  EXPECT_GT(lagged.source_cdf(1, 0.6), 0.0);
}

TEST(MathReference, TwoOfThreePool) {
  ModelBuilder b;
  b.leaf("A");
  b.leaf("B");
  b.leaf("C");
  b.pool("P", 2, {leaf_ref(0), leaf_ref(1), leaf_ref(2)});
  const auto state = prepared(b);
  const CompiledMathProgram math;
  const std::vector<ReferenceLeafParams> leaves = {params(0.1, 0.1, {-0.2, 0.4}),
                                                   params(0.0, 0.2, {0.1, 0.3}),
                                                   params(0.2, 0.05, {-0.5, 0.6})};
  const MathReferenceInterpreter ref(state.program, math, leaves);
  const std::vector<Closed> closed = {lognormal(-0.2, 0.4), lognormal(0.1, 0.3),
                                      lognormal(-0.5, 0.6)};
  // Sources number the leaves first, so pool P is source 3 after the three leaves.
  const int pool = 3;
  for (double t : {0.15, 0.5, 1.0, 1.7, 3.0}) {
    SCOPED_TRACE(t);
    double f[3];
    for (int i = 0; i < 3; ++i) f[i] = (1 - leaves[i].q) * closed[i].cdf(t - leaves[i].t0);
    // For independent leaves, at least two of three done is each pair done minus the triple
    // counted too often: the pairs minus 2 f0 f1 f2.
    const double cdf = f[0] * f[1] + f[0] * f[2] + f[1] * f[2] - 2 * f[0] * f[1] * f[2];
    expect_close(ref.source_cdf(pool, t), cdf, 1e-12);
    expect_close(ref.source_survival(pool, t), 1 - cdf, 1e-12);
    // The density is checked against a central difference of the CDF, with an absolute floor of
    // 1e-9 for small slopes.
    const double h = 1e-5;
    const double slope = (ref.source_cdf(pool, t + h) - ref.source_cdf(pool, t - h)) / (2 * h);
    expect_close(ref.source_density(pool, t), slope, 1e-7, 1e-9);
  }
}

TEST(MathReference, PoolsNestAndStartChainedLeaves) {
  ModelBuilder b;
  b.leaf("A", DistKind::Gamma);
  b.leaf("B", DistKind::Gamma);
  b.leaf("C");
  b.pool("first", 1, {leaf_ref(0), leaf_ref(1)});
  b.pool("both", 2, {leaf_ref(0), leaf_ref(1)});
  b.pool("either", 1, {pool_ref(1), leaf_ref(2)});
  b.leaf_after("D", pool_ref(0), 0.1);
  b.model.leaves[3].dist = DistKind::Gamma;
  const auto state = prepared(b);
  const CompiledMathProgram math;
  const double ra = 1.5;
  const double rb = 2.5;
  const double qd = 0.2;
  const MathReferenceInterpreter ref(
      state.program, math,
      {params(0.0, 0.0, {1.0, ra}), params(0.0, 0.0, {1.0, rb}), params(0.1, 0.2, {-0.3, 0.5}),
       params(qd, 0.05, {1.0, ra + rb})});
  // Leaves A, B, C and D are sources 0 to 3, and pools first, both and either are 4 to 6; D is
  // leaf 3 though it is declared after the pools.
  const int first = 4;
  const int either = 6;
  const int d = 3;
  // The first of two exponentials is exponential with the summed rate, and
  // an exponential of that rate after it makes an Erlang of shape 2.
  const Closed min_ab = erlang(1, ra + rb);
  const Closed sum = erlang(2, ra + rb);
  const Closed c = lognormal(-0.3, 0.5);
  for (double t : {0.1, 0.4, 1.0, 2.5}) {
    SCOPED_TRACE(t);
    expect_close(ref.source_density(first, t), min_ab.density(t), 1e-12);
    expect_close(ref.source_cdf(first, t), min_ab.cdf(t), 1e-12);
    // D starts after pool first with lag 0.1 and its t0 0.05, hence the shift 0.15; A and B have q
    // = 0, so only qd lowers its mass.
    expect_close(ref.source_density(d, t), (1 - qd) * sum.density(t - 0.15), 1e-10);
    expect_close(ref.source_cdf(d, t), (1 - qd) * sum.cdf(t - 0.15), 1e-10);
    // both needs A and B, so its CDF is the product of their exponential CDFs.
    const double both = (1 - std::exp(-ra * t)) * (1 - std::exp(-rb * t));
    // C has q = 0.1 and t0 = 0.2.
    const double fc = 0.9 * c.cdf(t - 0.2);
    // either is done once both or C is, so its survival is the product of their survivals.
    expect_close(ref.source_cdf(either, t), 1 - (1 - both) * (1 - fc), 1e-12);
    expect_close(ref.source_survival(either, t), (1 - both) * (1 - fc), 1e-12);
  }
}

TEST(MathReference, NodeArithmetic) {
  ModelBuilder b;
  b.leaf("A");
  const auto state = prepared(b);
  CompiledMathProgram m;
  auto c = [&](double v) { return compiled_math_constant(m, v); };
  auto algebra = [&](Kind kind, std::vector<std::int32_t> children) {
    return compiled_math_algebra_node(m, kind, std::move(children), Value::value);
  };
  auto unary = [&](Kind kind, double v) {
    return compiled_math_unary_node(m, kind, c(v), Value::value);
  };
  // Interned straight from a key with operand 0 and a single child; here its value is the child's.
  auto conditioned = [&](Kind kind, std::int32_t child) {
    CompiledMathNodeKey key;
    key.kind = kind;
    key.operand = 0;
    key.children = {child};
    return compiled_math_intern_node(m, key);
  };
  struct Case {
    const char* name;
    std::int32_t node;
    double expected;
  };
  // An infinite partial product is zeroed, so inf times 0 gives 0 rather than NaN. clean_sum sends
  // a tiny result such as 1e-16, or an infinite one, to 0 where a plain sum keeps it.
  // clamp_probability maps into [0, 1] and sends NaN to 0. complement gives 0 for inputs above 1,
  // and negate zeroes a tiny result.
  const std::vector<Case> cases = {
      {"constant", c(0.25), 0.25},
      {"product", algebra(Kind::product, {c(2.0), c(3.0), c(0.5)}), 3.0},
      // The partial product overflows and is zeroed before the small factor.
      {"product overflow", algebra(Kind::product, {c(1e300), c(1e301), c(1e-300)}), 0.0},
      {"product inf times 0", algebra(Kind::product, {c(kInf), c(0.0)}), 0.0},
      {"sum", algebra(Kind::sum, {c(0.25), c(-1e-16)}), 0.25 - 1e-16},
      {"sum keeps tiny", algebra(Kind::sum, {c(1e-16), c(0.0)}), 1e-16},
      {"clean sum tiny", algebra(Kind::clean_sum, {c(1e-16), c(0.0)}), 0.0},
      {"clean sum inf", algebra(Kind::clean_sum, {c(kInf), c(1.0)}), 0.0},
      {"clean sum", algebra(Kind::clean_sum, {c(0.5), c(-0.25)}), 0.25},
      {"clamp high", unary(Kind::clamp_probability, 1.5), 1.0},
      {"clamp negative", unary(Kind::clamp_probability, -0.2), 0.0},
      {"clamp nan", unary(Kind::clamp_probability, kNaN), 0.0},
      {"complement", unary(Kind::complement, 0.25), 0.75},
      {"complement above 1", unary(Kind::complement, 1.2), 0.0},
      {"negate", unary(Kind::negate, 0.4), -0.4},
      {"negate tiny", unary(Kind::negate, 1e-16), 0.0},
      {"select takes the first branch",
       compiled_math_availability_select_node(m, 0, 1, c(0.3), c(0.9)), 0.3},
      {"conditioned density", conditioned(Kind::conditioned_density, c(0.6)), 0.6},
      {"conditioned cdf", conditioned(Kind::conditioned_cdf, c(0.6)), 0.6},
  };
  const MathReferenceInterpreter ref(state.program, m, {params(0.0, 0.0, {0.0, 1.0})});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(ref.node(k.node, {1.0, 0.0, 0.0}), k.expected);
  }
}

TEST(MathReference, SourceNodesTakeTheSmallerOfTheirTimes) {
  ModelBuilder b;
  b.leaf("A");
  const auto state = prepared(b);
  CompiledMathProgram math;
  // The trailing kY makes the node read the smaller of the times in slots kT and kY.
  const std::int32_t cdf = compiled_math_source_node(math, Kind::source_cdf, 0, kT, 0, kY);
  // The scope of a source node does not change its value here.
  const std::int32_t scoped = compiled_math_source_node(math, Kind::source_cdf, 0, kT, 3, kY);
  const std::int32_t root = compiled_math_make_root(math, cdf);
  const MathReferenceInterpreter ref(state.program, math, {params(0.1, 0.0, {0.0, 0.5})});
  // The leaf has q = 0.1 and a lognormal with meanlog 0 and sdlog 0.5.
  auto expected = [](double t) { return 0.9 * pnorm(std::log(t) / 0.5); };
  expect_close(ref.node(cdf, {1.5, 0.0, 0.0, 0.8}), expected(0.8), 1e-12);
  expect_close(ref.node(cdf, {0.8, 0.0, 0.0, 1.5}), expected(0.8), 1e-12);
  // A NaN in kY leaves the time in kT.
  expect_close(ref.node(cdf, {1.5, 0.0, 0.0, kNaN}), expected(1.5), 1e-12);
  expect_close(ref.root(root, {1.5, 0.0, 0.0, 0.8}), expected(0.8), 1e-12);
  expect_close(ref.node(scoped, {1.5, 0.0, 0.0, 0.8}), expected(0.8), 1e-12);
}

TEST(MathReference, Rejections) {
  ModelBuilder b;
  b.leaf("A");
  const auto state = prepared(b);
  CompiledMathProgram math;
  // late reads slot kY = 3, beyond the three slot times given below; stranger names source 5 while
  // the program has one leaf and no pools.
  const std::int32_t late = compiled_math_source_node(math, Kind::source_cdf, 0, kY, 0);
  const std::int32_t stranger = compiled_math_source_node(math, Kind::source_cdf, 5, kT, 0);
  const MathReferenceInterpreter ref(state.program, math, {params(0.0, 0.0, {0.0, 1.0})});
  using tervalen_test::thrown_message;
  EXPECT_EQ(thrown_message([&] { ref.node(late, {1.0, 0.0, 0.0}); }),
            "time slot 3 is beyond the given slot times");
  EXPECT_EQ(thrown_message([&] { ref.node(stranger, {1.0, 0.0, 0.0}); }),
            "source 5 is not a leaf or pool of the program");
  // Root 7 is past the roots of this program.
  EXPECT_EQ(thrown_message([&] { ref.root(7, {1.0}); }), "root 7 is not in the program");
  // A lognormal leaf takes two family parameters, and only one is given here.
  EXPECT_EQ(thrown_message([&] {
              MathReferenceInterpreter(state.program, math, {params(0.0, 0.0, {0.0})});
            }),
            "leaf 0 has the wrong number of family parameters");
  EXPECT_EQ(thrown_message([&] { MathReferenceInterpreter(state.program, math, {}); }),
            "reference interpreter needs one parameter set per leaf");
}

}  // namespace

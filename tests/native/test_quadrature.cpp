/*
 * Tests the quadrature pieces: fixed Gauss-Legendre rules on [-1, 1], a batch of weighted
 * abscissae for integrals over the half line, the 15-point Kronrod constants, and the adaptive
 * integrator that runs many lanes in one call. The integrator calls a functor with a batch of
 * abscissae, each tagged with its lane, and reads back one value per abscissa. LaneIntegrand
 * records how many points each lane used and the largest batch it was handed. The workspace keeps
 * a state per lane, and the tests read its evaluation counts and heap size to check how far
 * refinement went.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "eval/lanes/quadrature.hpp"

namespace q = tervalen::eval::quadrature;
namespace d = tervalen::eval::detail;

namespace {

// P_n(0) = (-1)^(n/2) prod_{i <= n/2} (2i - 1) / (2i) for even n.
double legendre_at_zero(int n) {
  // Multiplies (2i - 1) / (2i) for i up to n / 2, then flips the sign when n / 2 is odd; for n = 2
  // that gives -1/2, and for n = 30 it gives 15 factors with a negative sign.
  double magnitude = 1.0;
  for (int i = 1; i <= n / 2; ++i) magnitude *= (2.0 * i - 1.0) / (2.0 * i);
  return (n / 2) % 2 == 0 ? magnitude : -magnitude;
}

template <std::size_t N>
void expect_rule_exact(const q::Rule<N>& rule) {
  // Nodes must rise strictly. Then each monomial x^k up to degree 2N - 1 is summed under the rule
  // and compared with its exact integral over [-1, 1].
  for (std::size_t k = 1; k < N; ++k) EXPECT_LT(rule.nodes[k - 1], rule.nodes[k]);
  // Exact for polynomials of degree up to 2N - 1.
  for (int k = 0; k <= static_cast<int>(2 * N - 1); ++k) {
    double sum = 0.0;
    for (std::size_t i = 0; i < N; ++i) sum += rule.weights[i] * std::pow(rule.nodes[i], k);
    // Odd powers integrate to zero on the symmetric interval; even powers give 2 / (k + 1), for
    // example 2/3 when k = 2.
    const double exact = k % 2 == 1 ? 0.0 : 2.0 / (k + 1);
    // Weights take the derivative of the last Newton step, good to ~1e-14.
    EXPECT_NEAR(sum, exact, 5e-14) << "degree " << k;
  }
  // The middle node of an odd rule is exactly +0, weight 2 / P_N'(0)^2.
  const std::size_t mid = (N - 1) / 2;
  // For N = 31, mid = 15, the sixteenth node. EXPECT_EQ cannot tell -0.0 from +0.0, so the sign
  // bit is checked on its own.
  EXPECT_EQ(rule.nodes[mid], 0.0);
  EXPECT_FALSE(std::signbit(rule.nodes[mid]));
  // At x = 0 the Legendre relation gives P_N'(0) = N * P_{N-1}(0). For odd N, N - 1 is even, so
  // legendre_at_zero applies, and the Gauss weight 2 / ((1 - x^2) P_N'(x)^2) reduces to 2 /
  // P_N'(0)^2.
  const double derivative = static_cast<double>(N) * legendre_at_zero(static_cast<int>(N) - 1);
  EXPECT_NEAR(rule.weights[mid], 2.0 / (derivative * derivative), 1e-15);
}

}  // namespace

TEST(Quadrature, GaussLegendreRulesAreExactAndSymmetric) {
  expect_rule_exact(q::gauss_legendre_rule<31>());
  expect_rule_exact(q::gauss_legendre_rule<47>());
  const auto& rule = q::gauss_legendre_rule<31>();
  for (std::size_t i = 0; i < 31; ++i) {
    // Mirror nodes must be exact negatives and their weights exactly equal, bit for bit, and not
    // merely close.
    EXPECT_EQ(rule.nodes[i], -rule.nodes[30 - i]);
    EXPECT_EQ(rule.weights[i], rule.weights[30 - i]);
  }
  // One process-wide instance.
  EXPECT_EQ(&q::gauss_legendre_rule<31>(), &rule);
}

TEST(Quadrature, TailBatchIntegratesOverTheHalfLine) {
  const q::TailBatch& tail = q::canonical_tail_batch();
  struct Case {
    const char* name;
    std::function<double(double)> g;
    double exact;
    double tol;
  };
  // Each integrand integrates to 1 over (0, inf): the unit exponential density, the gamma density
  // of shape 3, 1 / (1 + x)^2, and a lognormal density with sigma 0.5. Each tolerance is set to
  // what the batch reaches on that shape.
  const std::vector<Case> cases = {
      {"exponential", [](double x) { return std::exp(-x); }, 1.0, 1e-10},
      // The mapped 47-point rule reaches about 2e-10 on this one.
      {"gamma(3)", [](double x) { return x * x * std::exp(-x) / 2.0; }, 1.0, 1e-9},
      {"rational", [](double x) { return 1.0 / ((1.0 + x) * (1.0 + x)); }, 1.0, 1e-12},
      {"lognormal", [](double x) {
         return x <= 0 ? 0.0
                       : std::exp(-0.5 * std::pow(std::log(x) / 0.5, 2)) /
                             (x * 0.5 * std::sqrt(2.0 * M_PI));
       }, 1.0, 1e-8},
  };
  for (const Case& c : cases) {
    double sum = 0.0;
    // The sum is weight times g(abscissa) with no further factor, so any change of variable onto
    // the half line is already folded into the weights.
    for (std::size_t k = 0; k < q::TailBatch::size; ++k) sum += tail.weights[k] * c.g(tail.abscissae[k]);
    EXPECT_NEAR(sum, c.exact, c.tol) << c.name;
  }
  // Every abscissa is positive and finite, and the largest lies above 1e3, so the batch reaches
  // far into the tail without ever evaluating at 0 or at infinity.
  const double largest = tail.abscissae[q::TailBatch::size - 1];
  EXPECT_TRUE(std::isfinite(largest));
  EXPECT_GT(largest, 1e3);
  EXPECT_GT(tail.abscissae[0], 0.0);
}

TEST(Quadrature, KronrodConstantsAreThePublishedPair) {
  // The G7-K15 pair as published, outermost node first.
  const double nodes[7] = {0.991455371120812639206854697526329, 0.949107912342758524526189684047851,
                           0.864864423359769072789712788640926, 0.741531185599394439863864773280788,
                           0.586087235467691130294144845693013, 0.405845151377397166906606412076961,
                           0.207784955007898467600689403773245};
  const double wk[8] = {0.022935322010529224963732008058970, 0.063092092629978553290700663189204,
                        0.104790010322250183839876322541518, 0.140653259715525918745189590510238,
                        0.169004726639267902826583426598550, 0.190350578064785409913256402421014,
                        0.204432940075298892414161999234649, 0.209482141084727828012999174891714};
  const double wg[4] = {0.129484966168869693270611432679082, 0.279705391489276667901467771423780,
                        0.381830050505118944950369775488975, 0.417959183673469387755102040816327};
  // The panel's nodes match the published ones negated, so index 0 holds the node nearest -1. The
  // eight Kronrod weights cover seven symmetric pairs plus the centre, and the four Gauss weights
  // belong to the embedded 7-point rule.
  for (int j = 0; j < 7; ++j) EXPECT_NEAR(d::adaptive_map_kronrod15_panel::nodes()[j], -nodes[j], 1e-16);
  for (int j = 0; j < 8; ++j) EXPECT_NEAR(d::adaptive_finish_kronrod15_panel::kronrod_weights()[j], wk[j], 1e-16);
  for (int j = 0; j < 4; ++j) EXPECT_NEAR(d::adaptive_finish_kronrod15_panel::gauss_weights()[j], wg[j], 1e-16);
}

namespace {

struct LaneIntegrand {
  std::vector<std::function<double(double)>> f;
  std::vector<std::size_t> calls;  // abscissae evaluated per lane
  std::size_t largest_call = 0;

  // Sends each abscissa to its own lane's function and counts it against that lane, so the test
  // can see which lanes were evaluated and how often.
  void operator()(const double* x, const std::uint64_t* lanes, std::size_t count, double* out) {
    largest_call = std::max(largest_call, count);
    for (std::size_t i = 0; i < count; ++i) {
      out[i] = f[lanes[i]](x[i]);
      ++calls[lanes[i]];
    }
  }
};

}  // namespace

TEST(Quadrature, AdaptiveIntegratorMeetsItsToleranceLaneByLane) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<double(double)> f;
    double lower, upper;
    double exact;  // NaN: the result must be NaN
    bool evaluated;
  };
  const double peak_sd = 1e-3;
  // Step: 2 * (1 - 0.37) = 1.26. Kink: the integral of |x - 0.123| over [-1, 1] is two triangles,
  // (1.123^2 + 0.877^2) / 2. Lanes with reversed, empty, infinite or NaN limits must return 0
  // without calling the integrand.
  const std::vector<Case> cases = {
      {"smooth", [](double x) { return std::exp(x); }, 0.0, 2.0, std::exp(2.0) - 1.0, true},
      {"peaked", [=](double x) {
         return std::exp(-0.5 * std::pow((x - 0.3) / peak_sd, 2)) / (peak_sd * std::sqrt(2 * M_PI));
       }, 0.0, 1.0, 1.0, true},
      {"step", [](double x) { return x < 0.37 ? 0.0 : 2.0; }, 0.0, 1.0, 1.26, true},
      {"kink", [](double x) { return std::fabs(x - 0.123); }, -1.0, 1.0,
       0.5 * (1.123 * 1.123 + 0.877 * 0.877), true},
      {"reversed limits", [](double) { return 1.0; }, 1.0, 0.0, 0.0, false},
      {"empty interval", [](double) { return 1.0; }, 0.5, 0.5, 0.0, false},
      {"infinite upper", [](double) { return 1.0; }, 0.0, inf, 0.0, false},
      {"NaN lower", [](double) { return 1.0; }, nan, 1.0, 0.0, false},
      {"NaN integrand", [=](double) { return nan; }, 0.0, 1.0, nan, true},
  };
  LaneIntegrand integrand;
  std::vector<double> lower, upper;
  for (const Case& c : cases) {
    integrand.f.push_back(c.f);
    lower.push_back(c.lower);
    upper.push_back(c.upper);
  }
  integrand.calls.assign(cases.size(), 0);
  d::AdaptiveLaneWorkspace ws;
  std::vector<double> out(cases.size(), -1.0);
  // All nine cases run as lanes of a single call. The null pointers mean no per-lane scales, and
  // each result is checked against the larger of 1e-8 and 1e-6 times the exact value.
  d::adaptive_integrate_lane_batch(cases.size(), lower.data(), upper.data(), integrand, ws, out.data(),
                                   1e-8, 1e-6, nullptr, nullptr);
  // However many lanes refine together, no batch handed to the integrand goes above 512 abscissae.
  EXPECT_LE(integrand.largest_call, 512u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Whether a lane was evaluated must match the case exactly, which confirms that degenerate
    // limits are settled before any call.
    EXPECT_EQ(integrand.calls[i] > 0, c.evaluated);
    // 45 evaluations means 15 for the first panel plus 30 for one bisection into two 15-point
    // panels, and then no more.
    if (std::isnan(c.exact)) {
      EXPECT_TRUE(std::isnan(out[i]));
      // A NaN total stops the lane after the first refinement pass.
      EXPECT_EQ(ws.states[i].evaluations, 45u);
    } else {
      EXPECT_NEAR(out[i], c.exact, std::max(1e-8, 1e-6 * std::fabs(c.exact)));
    }
  }
}

TEST(Quadrature, AdaptiveIntegratorStopsAtItsBudgetAndHonoursScales) {
  // A polynomial of degree 13 is exact under both rules: no refinement.
  // A non-integrable pole never converges: 200 bisections, then stop.
  LaneIntegrand integrand;
  // A polynomial of degree 13, a pole at 0.3 that cannot be integrated, and the same sine twice,
  // so the last two lanes differ only in their scales.
  integrand.f = {[](double x) { return std::pow(x, 13) - 3 * std::pow(x, 6) + 1; },
                 [](double x) { return x <= 0.3 ? 0.0 : 1.0 / (x - 0.3); },
                 [](double x) { return std::sin(40 * x); },
                 [](double x) { return std::sin(40 * x); }};
  integrand.calls.assign(4, 0);
  const std::vector<double> lower = {-1.0, 0.0, 0.0, 0.0};
  const std::vector<double> upper = {1.5, 1.0, 1.0, 1.0};
  // Lane 3's absolute tolerance is relaxed a millionfold by its scales.
  const std::vector<double> scale1 = {1.0, 1.0, 1.0, 1e-3};
  // The absolute tolerance is loosened by the two scale factors together, 1e-3 * 1e-3 = 1e-6,
  // which is the millionfold noted above.
  const std::vector<double> scale2 = {1.0, 1.0, 1.0, 1e-3};
  d::AdaptiveLaneWorkspace ws;
  std::vector<double> out(4);
  d::adaptive_integrate_lane_batch(4, lower.data(), upper.data(), integrand, ws, out.data(), 1e-12,
                                   1e-12, scale1.data(), scale2.data());
  // Over [-1, 1.5]: the x^13 term gives (1.5^14 - 1) / 14, the -3x^6 term gives -3(1.5^7 + 1) / 7
  // because (-1)^7 = -1, and the constant gives 2.5.
  const double poly = (std::pow(1.5, 14) - 1.0) / 14 - 3 * (std::pow(1.5, 7) + 1.0) / 7 + 2.5;
  EXPECT_NEAR(out[0], poly, 1e-12 * std::fabs(poly));
  // The Gauss and Kronrod estimates agree exactly on this polynomial, so the first 15-point panel
  // is accepted as it stands.
  EXPECT_EQ(ws.states[0].evaluations, 15u);
  // The pole lane uses its full budget: 15 points for the first panel and 30 for each of 200
  // bisections. Each bisection turns one panel into two, so the heap ends with 1 + 200 = 201.
  EXPECT_EQ(ws.states[1].evaluations, 15u + 30u * 200u);
  EXPECT_EQ(ws.states[1].heap.size(), 201u);
  EXPECT_TRUE(std::isfinite(out[1]));
  // The integral of sin(40x) over [0, 1] is (1 - cos 40) / 40.
  EXPECT_NEAR(out[2], (1 - std::cos(40.0)) / 40, 1e-12);
  // Under the looser tolerance, lane 3 stops earlier than lane 2 and is only held to 1e-6.
  EXPECT_LT(ws.states[3].evaluations, ws.states[2].evaluations);
  EXPECT_NEAR(out[3], (1 - std::cos(40.0)) / 40, 1e-6);

  // A second, smaller call reuses the workspace and resets the lanes it uses.
  LaneIntegrand one;
  one.f = {[](double x) { return 2 * x; }};
  one.calls.assign(1, 0);
  const double lo = 0.0, hi = 3.0;
  double result = 0.0;
  // The integrand 2x is linear, so its integral over [0, 3] is 9 and one panel settles it.
  d::adaptive_integrate_lane_batch(1, &lo, &hi, one, ws, &result, 1e-12, 1e-3, nullptr, nullptr);
  EXPECT_NEAR(result, 9.0, 1e-12);
  // Lane 0 reports 15 again and not 15 plus its earlier count, so a reused workspace resets each
  // lane the call uses.
  EXPECT_EQ(ws.states[0].evaluations, 15u);
}

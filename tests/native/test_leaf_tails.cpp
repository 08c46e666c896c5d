// CDF and survival of every family far into both tails, against references
// computed apart in long double: erfc, Boost's incomplete gamma, and
// composite Gauss-Legendre quadrature over the start point for LBA and RDM.

#include <gtest/gtest.h>

#include <boost/math/special_functions/gamma.hpp>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "leaf/leaf_batch.hpp"
#include "leaf/normal_cdf.hpp"
#include "leaf_test_support.hpp"

namespace tl = tervalen::leaf;
using leaf_test::kInf;
using leaf_test::Row;
using tl::DistKind;

namespace {

using Real = long double;

Real phi_l(Real x) { return 0.5L * std::erfc(-x / std::sqrt(2.0L)); }
Real log_phi_l(Real x) { return std::log(phi_l(x)); }

// Gauss-Legendre nodes and weights on [-1, 1] by Newton's method.
struct Legendre {
  std::vector<Real> x, w;
  explicit Legendre(int n) {
    const Real pi = std::acos(-1.0L);
    for (int i = 1; i <= n; ++i) {
      Real z = std::cos(pi * (i - 0.25L) / (n + 0.5L));
      Real dp = 0;
      for (int it = 0; it < 100; ++it) {
        Real p0 = 1, p1 = z;
        for (int k = 2; k <= n; ++k) {
          const Real p2 = ((2 * k - 1) * z * p1 - (k - 1) * p0) / k;
          p0 = p1;
          p1 = p2;
        }
        dp = n * (z * p1 - p0) / (z * z - 1);
        const Real step = p1 / dp;
        z -= step;
        if (std::fabs(step) < 1e-19L) break;
      }
      x.push_back(z);
      w.push_back(2 / ((1 - z * z) * dp * dp));
    }
  }
};

// Integral of f over [a, b] in `panels` equal panels of 12 nodes.
Real integrate(const std::function<Real(Real)>& f, Real a, Real b, int panels) {
  static const Legendre rule(12);
  const Real h = (b - a) / panels;
  Real sum = 0;
  for (int p = 0; p < panels; ++p) {
    const Real mid = a + (p + 0.5L) * h;
    for (std::size_t i = 0; i < rule.x.size(); ++i) sum += rule.w[i] * f(mid + 0.5L * h * rule.x[i]);
  }
  return 0.5L * h * sum;
}

// Upper and lower tails of each family before q.
Real lognormal_upper(Real t, const std::array<double, 4>& p) {
  return phi_l(-(std::log(t) - p[0]) / p[1]);
}

Real lognormal_lower(Real t, const std::array<double, 4>& p) {
  return phi_l((std::log(t) - p[0]) / p[1]);
}

Real gamma_upper(Real t, const std::array<double, 4>& p) {
  return boost::math::gamma_q(static_cast<Real>(p[0]), t * p[1]);
}

Real gamma_lower(Real t, const std::array<double, 4>& p) {
  return boost::math::gamma_p(static_cast<Real>(p[0]), t * p[1]);
}

// exgauss untruncated survival: Phi(-h) + exp(e^2/2 - e h) Phi(h - e), the
// second term in log space.
Real exgauss_untruncated_upper(Real t, Real mu, Real sigma, Real tau) {
  const Real h = (t - mu) / sigma;
  const Real e = sigma / tau;
  return phi_l(-h) + std::exp(e * e / 2 - e * h + log_phi_l(h - e));
}

Real exgauss_upper(Real t, const std::array<double, 4>& p) {
  return exgauss_untruncated_upper(t, p[0], p[1], p[2]) /
         exgauss_untruncated_upper(0, p[0], p[1], p[2]);
}

// Untruncated CDF Phi(h) - exp(e^2/2 - e h) Phi(h - e), whose terms stay
// apart by a factor near e / |h| below the mean.
Real exgauss_untruncated_lower(Real t, Real mu, Real sigma, Real tau) {
  const Real h = (t - mu) / sigma;
  const Real e = sigma / tau;
  return phi_l(h) - std::exp(e * e / 2 - e * h + log_phi_l(h - e));
}

Real exgauss_lower(Real t, const std::array<double, 4>& p) {
  return (exgauss_untruncated_lower(t, p[0], p[1], p[2]) -
          exgauss_untruncated_lower(0, p[0], p[1], p[2])) /
         exgauss_untruncated_upper(0, p[0], p[1], p[2]);
}

// LBA: P(0 < drift < (B + A - k) / t) averaged over the start point k,
// over P(drift > 0); the zero range has k = 0.
Real lba_upper(Real t, const std::array<double, 4>& p) {
  const Real v = p[0], B = p[1], A = p[2], sv = p[3];
  const Real below_zero = phi_l(-v / sv);
  const auto reach = [&](Real k) { return phi_l(((B + A - k) / t - v) / sv) - below_zero; };
  const Real mean = A > 0 ? integrate(reach, 0, A, 400) / A : reach(0);
  return mean / phi_l(v / sv);
}

// LBA: P(drift > (B + A - k) / t) averaged over the start point k, over
// P(drift > 0). Early on only starts near A reach the threshold: the
// integral covers the last 60 e-folds of the integrand.
Real lba_lower(Real t, const std::array<double, 4>& p) {
  const Real v = p[0], B = p[1], A = p[2], sv = p[3];
  const auto reach = [&](Real k) { return phi_l(-((B + A - k) / t - v) / sv); };
  if (A == 0) return reach(0) / phi_l(v / sv);
  const Real z1 = (B / t - v) / sv;
  const Real from = std::fmax(0.0L, A - 60 * sv * t / std::fmax(z1, 1.0L));
  return integrate(reach, from, A, 400) / A / phi_l(v / sv);
}

// Wald survival at threshold b (in units of s) and drift nu.
Real wald_upper(Real t, Real b, Real nu) {
  const Real st = std::sqrt(t);
  return phi_l((b - nu * t) / st) - std::exp(2 * nu * b + log_phi_l(-(b + nu * t) / st));
}

Real rdm_upper(Real t, const std::array<double, 4>& p) {
  const Real nu = p[0] / p[3], B = p[1] / p[3], A = p[2] / p[3];
  if (A == 0) return wald_upper(t, B, nu);
  return integrate([&](Real b) { return wald_upper(t, b, nu); }, B, B + A, 200) / A;
}

// Wald CDF: two positive terms, each a lower tail early on.
Real wald_lower(Real t, Real b, Real nu) {
  const Real st = std::sqrt(t);
  return phi_l((nu * t - b) / st) + std::exp(2 * nu * b + log_phi_l(-(b + nu * t) / st));
}

Real rdm_lower(Real t, const std::array<double, 4>& p) {
  const Real nu = p[0] / p[3], B = p[1] / p[3], A = p[2] / p[3];
  if (A == 0) return wald_lower(t, B, nu);
  return integrate([&](Real b) { return wald_lower(t, b, nu); }, B, B + A, 400) / A;
}

struct TailCase {
  const char* name;
  DistKind kind;
  std::array<double, 4> p;
  std::function<Real(Real, const std::array<double, 4>&)> upper;
  // The lower tail where the family has its own recipe for it, else empty:
  // the CDF is then 1 - S (absolute accuracy).
  std::function<Real(Real, const std::array<double, 4>&)> lower;
  std::vector<double> times;
  double rel;  // relative tolerance of both tails
};

std::vector<TailCase> tail_cases() {
  std::vector<double> lognormal_times;
  for (double z : {-37.0, -30.0, -20.0, -8.0, -5.0, -4.3, -4.2, -1.0, 0.3, 2.0, 4.2, 4.3, 5.0, 7.0,
                   10.0, 20.0, 30.0, 37.0}) {
    lognormal_times.push_back(std::exp(0.5 * z - 0.2));
  }
  return {
      {"lognormal", DistKind::Lognormal, {-0.2, 0.5, 0, 0}, lognormal_upper, lognormal_lower,
       lognormal_times, 1e-10},
      {"gamma", DistKind::Gamma, {2.5, 3, 0, 0}, gamma_upper, gamma_lower,
       {1e-100, 1e-20, 1e-3, 0.1, 1, 5, 20, 60, 150, 230}, 1e-10},
      {"exgauss", DistKind::Exgauss, {0.4, 0.05, 0.1, 0}, exgauss_upper, exgauss_lower,
       {0.05, 0.1, 0.2, 0.3, 0.5, 1, 3, 10, 30, 60, 68}, 1e-10},
      {"exgauss gaussian tail", DistKind::Exgauss, {0.5, 0.1, 0.01, 0}, exgauss_upper,
       exgauss_lower, {0.01, 0.1, 0.3, 0.6, 0.8, 1, 2, 5}, 1e-10},
      // Early times reach CDFs of 1e-43 (t = 0.05) and 1e-286 (t = 0.02).
      {"lba", DistKind::Lba, {1.2, 0.6, 0.5, 0.8}, lba_upper, lba_lower,
       {0.02, 0.03, 0.05, 0.1, 0.3, 1, 3, 30}, 1e-10},
      {"lba narrow drift", DistKind::Lba, {3.6, 0.5, 0.5, 0.1}, lba_upper, lba_lower,
       {0.1, 0.12, 0.3, 1, 3, 10}, 1e-10},
      // P(drift < 0) = 3e-19, far below the rounding of the normaliser.
      {"lba sure drift", DistKind::Lba, {4, 0.5, 0.3, 0.45}, lba_upper, lba_lower,
       {0.05, 1, 3, 10, 100}, 1e-10},
      {"lba zero range", DistKind::Lba, {3.6, 0.8, 0, 0.1}, lba_upper, nullptr,
       {0.2, 0.5, 2, 10}, 1e-10},
      {"lba zero range sure drift", DistKind::Lba, {4, 0.5, 0, 0.45}, lba_upper, nullptr,
       {1, 3, 10, 100}, 1e-10},
      {"rdm wald", DistKind::Rdm, {3, 1, 0, 1}, rdm_upper, rdm_lower,
       {0.002, 0.01, 0.05, 0.5, 2, 10, 30, 100, 150}, 1e-10},
      {"rdm", DistKind::Rdm, {3, 1, 0.5, 1}, rdm_upper, rdm_lower,
       {0.002, 0.01, 0.03, 0.1, 0.5, 2, 10, 30, 100}, 1e-10},
      // The closed form with a start-point range cancels digits in step with
      // nu^2 t: 1.4e-10 at nu^2 t = 1350 (survival 2e-296).
      {"rdm far", DistKind::Rdm, {3, 1, 0.5, 1}, rdm_upper, nullptr, {150}, 3e-10},
      {"rdm wide range", DistKind::Rdm, {2, 0.5, 1.5, 0.7}, rdm_upper, rdm_lower,
       {0.005, 0.05, 0.5, 2, 5, 10, 30}, 1e-10},
  };
}

struct Channels {
  std::vector<double> cdf, survival;
};

Channels evaluate(DistKind kind, const std::vector<Row>& rows, std::uint8_t mask) {
  tl::PreparedSourceLeafBatch batch;
  leaf_test::load_batch(batch, rows);
  tl::SourceLaneFill fill;
  fill.assign(rows.size(), mask);
  tl::evaluate_prepared_source_leaf_batch(kind, batch, fill);
  return {fill.cdf, fill.survival};
}

bool relatively_close(double value, Real ref, double rel) {
  return std::fabs(static_cast<Real>(value) - ref) <= rel * std::fabs(ref);
}

}  // namespace

// Each tail is checked where it is the small side (the other is within
// rounding of 1 there, checked to a few ulps): the survival down to 1e-296,
// and the CDF, for the families whose lower tails have their own recipes,
// down to 1e-300; with q the survival is q + (1 - q) S.
TEST(LeafTails, BothTailsMatchIndependentReferences) {
  for (const TailCase& c : tail_cases()) {
    for (double q : {0.0, 0.3}) {
      std::vector<Row> rows;
      for (double t : c.times) rows.push_back({t, q, c.p[0], c.p[1], c.p[2], c.p[3]});
      const Channels all = evaluate(c.kind, rows, tl::kChannelAll);
      const Channels survival_only = evaluate(c.kind, rows, tl::kChannelSurvival);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const double t = c.times[i];
        const Real s = c.upper(t, c.p);
        ASSERT_GT(s, 1e-300L) << c.name << " t " << t;
        const Real s_q = q + (1 - q) * s;
        const Real f_q = (1 - q) * (1 - s);
        const std::string where = std::string(c.name) + " q " + std::to_string(q) +
                                  " t " + std::to_string(t);
        EXPECT_EQ(all.survival[i], survival_only.survival[i]) << where;
        if (s < 0.5L) {
          EXPECT_PRED3(relatively_close, all.survival[i], s_q, c.rel)
              << where << " survival " << all.survival[i] << " ref " << static_cast<double>(s_q);
          // The CDF is the complement: its error is the survival's.
          EXPECT_NEAR(all.cdf[i], static_cast<double>(f_q), c.rel * (1 - q) * s + 1e-15) << where;
        } else {
          EXPECT_NEAR(all.survival[i], static_cast<double>(s_q), c.rel * (1 - q) * (1 - s) + 1e-15)
              << where;
          // The lower-tail CDF where the family has its own recipe; the
          // others form it from the upper tails (absolute accuracy).
          if (c.lower) {
            const Real lower = c.lower(t, c.p);
            EXPECT_PRED3(relatively_close, all.cdf[i], (1 - q) * lower, c.rel)
                << where << " cdf " << all.cdf[i];
          } else {
            EXPECT_NEAR(all.cdf[i], static_cast<double>(f_q), c.rel * (1 - q) * (1 - s) + 1e-15)
                << where;
          }
        }
      }
    }
  }
}

// At t = +Inf every family has shed its whole mass: CDF (1 - q) times the
// total mass, survival the rest; the RDM with a negative drift and the LBA
// whose normaliser was floored keep some of it.
TEST(LeafTails, InfiniteTimeHoldsTheTotalMass) {
  struct Case {
    DistKind kind;
    std::array<double, 4> p;
    double mass;
  };
  const double nu = -0.8 / 0.7;
  const double w = 0.3 / 2 / 0.7;
  const double k = 0.8 / 0.7 + w;
  const std::vector<Case> cases = {
      {DistKind::Lognormal, {0, 1, 0, 0}, 1.0},
      {DistKind::Gamma, {2, 1, 0, 0}, 1.0},
      {DistKind::Exgauss, {0.4, 0.1, 0.2, 0}, 1.0},
      {DistKind::Lba, {1, 0.5, 0.4, 1}, 1.0},
      {DistKind::Lba, {1, 0.5, 0, 1}, 1.0},
      {DistKind::Lba, {-7, 0.5, 0.4, 1}, static_cast<double>(phi_l(-7) / 1e-10)},
      {DistKind::Rdm, {1, 0.5, 0.4, 1}, 1.0},
      {DistKind::Rdm, {1, 0.5, 0, 1}, 1.0},
      {DistKind::Rdm, {-0.8, 0.8, 0, 0.7}, std::exp(2 * nu * 0.8 / 0.7)},
      {DistKind::Rdm, {-0.8, 0.8, 0.3, 0.7},
       (std::exp(2 * nu * (k + w)) - std::exp(2 * nu * (k - w))) / (4 * nu * w)},
  };
  for (const Case& c : cases) {
    for (double q : {0.0, 0.25, 0.75}) {
      const Channels v =
          evaluate(c.kind, {{kInf, q, c.p[0], c.p[1], c.p[2], c.p[3]}}, tl::kChannelAll);
      const std::string where = "kind " + std::to_string(static_cast<int>(c.kind)) + " p0 " +
                                std::to_string(c.p[0]) + " A " + std::to_string(c.p[2]) +
                                " q " + std::to_string(q);
      if (c.mass == 1.0) {
        EXPECT_EQ(v.cdf[0], 1.0 - q) << where;
        EXPECT_EQ(v.survival[0], q) << where;
      } else {
        EXPECT_NEAR(v.cdf[0], (1 - q) * c.mass, 1e-13) << where;
        EXPECT_NEAR(v.survival[0], 1 - (1 - q) * c.mass, 1e-13) << where;
      }
    }
  }
}

// Far lanes no longer meet a cut-off: Phi keeps its tail until exp(-x^2/2)
// underflows.
TEST(LeafTails, NormalTailHasNoCutOff) {
  const auto phi = [](double x) {
    double ratio = 0.0, expo = 0.0, e = 0.0, out = 0.0;
    tl::prepare_normal_lanes(&x, 1, &ratio, &expo);
    tl::exp_lanes(&expo, &e, 1);
    tl::finish_normal_cdf_lanes(1, &ratio, &e, &out);
    return out;
  };
  for (double x : {-37.0, -37.5}) {
    EXPECT_PRED3(relatively_close, phi(x), phi_l(x), 1e-12) << "x " << x;
  }
  EXPECT_GT(phi(-38.0), 0.0);  // subnormal
  EXPECT_EQ(phi(-40.0), 0.0);
  EXPECT_EQ(phi(40.0), 1.0);
}

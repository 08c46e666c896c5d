#include "leaf/log_tail.hpp"

#include <boost/math/policies/policy.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "leaf/leaf_families.hpp"
#include "leaf/normal_cdf.hpp"

namespace tervalen {
namespace leaf {

namespace {

namespace bmp = boost::math::policies;

// Errors as NaN; the long double range (to about 1e-4951) holds tails that
// double cannot.
using WideGammaPolicy =
    bmp::policy<bmp::domain_error<bmp::ignore_error>, bmp::overflow_error<bmp::ignore_error>,
                bmp::underflow_error<bmp::ignore_error>, bmp::evaluation_error<bmp::ignore_error>>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double log_add(double a, double b) {
  if (a < b) std::swap(a, b);
  if (b == -HUGE_VAL) return a;
  return a + std::log1p(std::exp(b - a));
}

// log((1 - q) p + (upper ? q : 0)) from log p.
double with_q(double log_p, double q, bool upper) {
  const double scaled = std::log1p(-q) + log_p;
  return upper && q > 0.0 ? log_add(std::log(q), scaled) : scaled;
}

double log_gamma_tail(double shape, double x, bool upper) {
  try {
    const long double a = shape;
    const long double y = x;
    const long double p = upper ? boost::math::gamma_q(a, y, WideGammaPolicy())
                                : boost::math::gamma_p(a, y, WideGammaPolicy());
    return static_cast<double>(std::log(p));
  } catch (const std::exception&) {
    return kNaN;
  }
}

// 8-point Gauss-Legendre nodes and weights on [-1, 1], one half.
constexpr double kLegendreNodes[4] = {0.1834346424956498, 0.5255324099163290,
                                      0.7966664774136267, 0.9602898564975363};
constexpr double kLegendreWeights[4] = {0.3626837833783620, 0.3137066458778873,
                                        0.2223810344533745, 0.1012285362903763};

// log of the integral of exp(log_f) over [a, a + span] in panels short
// enough for log_f to change by about one across each (slope bounds
// |d log_f / dx|); NaN when that takes more than max_panels. The span comes
// apart from the ends, which may hold fewer of its digits.
template <class LogF>
double log_integral(const LogF& log_f, double a, double span, double slope, double max_panels) {
  const double b = a + span;
  const double panels_wanted = std::ceil(span * (slope + 1.0));
  if (!(span > 0.0) || !(panels_wanted <= max_panels)) return kNaN;
  const int panels = panels_wanted < 1.0 ? 1 : static_cast<int>(panels_wanted);
  const double scale = std::max(log_f(a), log_f(b));
  if (!std::isfinite(scale)) return kNaN;
  const double h = span / panels;
  double sum = 0.0;
  for (int p = 0; p < panels; ++p) {
    const double mid = a + (p + 0.5) * h;
    for (int k = 0; k < 4; ++k) {
      const double d = 0.5 * h * kLegendreNodes[k];
      sum += kLegendreWeights[k] * (std::exp(log_f(mid - d) - scale) + std::exp(log_f(mid + d) - scale));
    }
  }
  return scale + std::log(0.5 * h * sum);
}

// log E[(X - z)+] for a standard normal X and z > 0: phi(z) (1 - z m(z))
// with m the Mills ratio, by its asymptotic series where 1 - z m(z) cancels.
double log_normal_partial_mean(double z) {
  double rest;
  if (z < 30.0) {
    rest = 1.0 - z * kSqrt2TimesSqrtPi * normal_tail_ratio(z);
  } else {
    const double y = 1.0 / (z * z);
    rest = y * (1.0 + y * (-3.0 + y * (15.0 + y * (-105.0 + y * (945.0 - y * 10395.0)))));
  }
  return std::log(rest) - 0.5 * z * z - std::log(kSqrt2TimesSqrtPi);
}

// log of the regular LBA's lower tail before q, from upper-tail partial
// means: F = t sv / A (E[(X - z1)+] - E[(X - z2)+]) / Phi(v / sv).
double lba_log_lower(double t, const double* params) {
  const double v = params[0], B = params[1], A = params[2], sv = params[3];
  if (!(B >= 0.0 && A >= 0.0 && sv > 0.0 && std::isfinite(v) && std::isfinite(t))) return kNaN;
  const double log_norm = std::log(std::max(std::exp(log_normal_cdf(v / sv)), kLbaMinNormalizer));
  const double ts = t * sv;
  const double z1 = (B - v * t) / ts;
  if (!(A > kLbaMinRange)) return log_normal_cdf(-z1) - log_norm;
  if (!(z1 > 0.0)) return kNaN;
  const double z2 = (B + A - v * t) / ts;
  const double g1 = log_normal_partial_mean(z1);
  const double g2 = log_normal_partial_mean(z2);
  return std::log(ts / A) + g1 + std::log1p(-std::exp(g2 - g1)) - log_norm;
}

// log of the Wald CDF at threshold b and drift nu (in units of s): both
// terms are lower tails early on.
double log_wald_lower(double t, double b, double nu) {
  const double st = std::sqrt(t);
  return log_add(log_normal_cdf((nu * t - b) / st), 2.0 * nu * b + log_normal_cdf(-(nu * t + b) / st));
}

// log of the RDM's lower tail before q: the Wald CDF averaged over the
// threshold's range, as the lane evaluator groups it.
double rdm_log_lower(double t, const double* params) {
  const double v = params[0], B = params[1], A = params[2], s = params[3];
  if (!(B >= 0.0 && A >= 0.0 && s > 0.0 && std::isfinite(v) && std::isfinite(t))) return kNaN;
  const double inv_s = 1.0 / s;
  const double nu = rdm_scaled_drift(v, inv_s);
  if (A < kRdmMinRange) return log_wald_lower(t, inv_s * B, nu);
  const double w = std::max(A * 0.5 * inv_s, kRdmMinRange);
  const double k = inv_s * B + w;
  // d log W / db is about -(b - nu t) / t early on.
  const double slope = std::fabs(k + w - nu * t) / t + 2.0 * std::fabs(nu);
  const auto log_w = [t, nu](double b) { return log_wald_lower(t, b, nu); };
  return log_integral(log_w, k - w, 2.0 * w, slope, 4096.0) - std::log(2.0 * w);
}

// log exp(e^2/2 - e x) Phi(x - e), tau times the untruncated density.
double exgauss_log_g(double x, double e) {
  const double y = x - e;
  if (y < 0.0) return std::log(normal_tail_ratio(-y)) - 0.5 * x * x;
  return (0.5 * e - x) * e + std::log1p(-normal_tail_ratio(y) * std::exp(-0.5 * y * y));
}

// log of the regular LBA's density before q early on (z1 > 0), from the
// upper tails: A f Phi(v/sv) = g(z1) - g(z2) with g(z) = phi(z) (v m(z) + sv)
// and m the Mills ratio, the integral of (v + sv x) phi(x) from z to +Inf.
double lba_log_early_density(double t, const double* params) {
  const double v = params[0], B = params[1], A = params[2], sv = params[3];
  if (!(B >= 0.0 && A > kLbaMinRange && sv > 0.0 && std::isfinite(v) && t > 0.0)) return kNaN;
  const double log_norm = std::log(std::max(std::exp(log_normal_cdf(v / sv)), kLbaMinNormalizer));
  const double ts = t * sv;
  const double z1 = (B - v * t) / ts;
  const double z2 = (B + A - v * t) / ts;
  if (!(z1 > 0.0)) return kNaN;
  const double g1 = v * kSqrt2TimesSqrtPi * normal_tail_ratio(z1) + sv;
  const double g2 = v * kSqrt2TimesSqrtPi * normal_tail_ratio(z2) + sv;
  if (!(g1 > 0.0 && g2 >= 0.0)) return kNaN;
  const double rest = std::log1p(-std::exp(0.5 * (z1 - z2) * (z1 + z2)) * g2 / g1);
  return std::log(g1 / A) - 0.5 * z1 * z1 - std::log(kSqrt2TimesSqrtPi) + rest - log_norm;
}

// log of the RDM's density before q: the Wald density at threshold b and
// drift nu (in units of s), averaged over the threshold's range.
double rdm_log_density(double t, const double* params) {
  const double v = params[0], B = params[1], A = params[2], s = params[3];
  if (!(B >= 0.0 && A >= 0.0 && s > 0.0 && std::isfinite(v) && t > 0.0 && std::isfinite(t))) {
    return kNaN;
  }
  const double inv_s = 1.0 / s;
  const double nu = rdm_scaled_drift(v, inv_s);
  const auto log_wald = [t, nu](double b) {
    const double gap = b - nu * t;
    return std::log(b) - 0.5 * std::log(2.0 * M_PI * t * t * t) - gap * gap / (2.0 * t);
  };
  if (A < kRdmMinRange) return B > 0.0 ? log_wald(inv_s * B) : kNaN;
  const double w = std::max(A * 0.5 * inv_s, kRdmMinRange);
  const double k = inv_s * B + w;
  if (!(k - w > 0.0)) return kNaN;
  const double slope = 1.0 / (k - w) + (std::fabs(k - w - nu * t) + 2.0 * w) / t;
  return log_integral(log_wald, k - w, 2.0 * w, slope, 4096.0) - std::log(2.0 * w);
}

}  // namespace

double exgauss_log_lower_mass(double t, double mu, double sigma, double tau) {
  const double h = (t - mu) / sigma;
  const double h0 = -mu / sigma;
  const double e = sigma / tau;
  if (h < 0.0) {
    // Below the mean F(x) = exp(-x^2/2) (R(-x) - R(e - x)): the difference
    // of the two ends unless F(0) is within a factor 4 of F(t).
    const double log_a = std::log(normal_tail_ratio(-h) - normal_tail_ratio(e - h)) - 0.5 * h * h;
    const double log_b =
        std::log(normal_tail_ratio(-h0) - normal_tail_ratio(e - h0)) - 0.5 * h0 * h0;
    if (log_b <= log_a - std::log(4.0)) return log_a + std::log1p(-std::exp(log_b - log_a));
  }
  // F(t) - F(0) = e times the integral of G over [h0, h], whose log changes
  // by at most max(|x|, e) + 1 per unit: a few panels wherever F(t) is small.
  const auto log_g = [e](double x) { return exgauss_log_g(x, e); };
  return std::log(e) +
         log_integral(log_g, h0, t / sigma, std::max(std::fabs(h), std::fabs(h0)) + e, 64.0);
}

double log_tail_value(DistKind kind, double t, double q, const double* params, bool upper) {
  if (!(t > 0.0 && q >= 0.0 && q <= 1.0)) return kNaN;
  switch (kind) {
    case DistKind::Lognormal: {
      const double sdlog = params[1];
      if (!(sdlog > 0.0)) return kNaN;
      const double z = (std::log(t) - params[0]) / sdlog;
      return with_q(log_normal_cdf(upper ? -z : z), q, upper);
    }
    case DistKind::Gamma: {
      const double shape = params[0];
      const double rate = params[1];
      if (!(shape > 0.0 && rate > 0.0)) return kNaN;
      return with_q(log_gamma_tail(shape, t * rate, upper), q, upper);
    }
    case DistKind::Exgauss: {
      const double mu = params[0];
      const double sigma = params[1];
      const double tau = params[2];
      if (!(sigma > 0.0 && tau > 0.0) || !std::isfinite(mu) || !std::isfinite(t)) {
        return kNaN;
      }
      // S(t) = (Phi(-h) + G(h)) / P0 with G(x) = exp(e^2/2 - e x) Phi(x - e).
      const double h = (t - mu) / sigma;
      const double h0 = -mu / sigma;
      const double e = sigma / tau;
      const double log_g = (e * 0.5 - h) * e + log_normal_cdf(h - e);
      const double log_g0 = (e * 0.5 - h0) * e + log_normal_cdf(h0 - e);
      const double log_p0 = log_add(log_normal_cdf(mu / sigma), log_g0);
      if (!std::isfinite(log_p0)) return kNaN;
      if (!upper) return with_q(exgauss_log_lower_mass(t, mu, sigma, tau) - log_p0, q, upper);
      return with_q(log_add(log_normal_cdf(-h), log_g) - log_p0, q, upper);
    }
    case DistKind::Lba: return upper ? kNaN : with_q(lba_log_lower(t, params), q, upper);
    case DistKind::Rdm: return upper ? kNaN : with_q(rdm_log_lower(t, params), q, upper);
  }
  return kNaN;
}

double log_density_value(DistKind kind, double t, double q, const double* params) {
  if (!(t > 0.0 && std::isfinite(t) && q >= 0.0 && q < 1.0)) return kNaN;
  const double log_kept = std::log1p(-q);
  switch (kind) {
    case DistKind::Lognormal: {
      const double sdlog = params[1];
      if (!(sdlog > 0.0 && std::isfinite(params[0]))) return kNaN;
      const double z = (std::log(t) - params[0]) / sdlog;
      return log_kept - 0.5 * z * z - std::log(t * sdlog * kSqrt2TimesSqrtPi);
    }
    case DistKind::Gamma: {
      const double shape = params[0];
      const double rate = params[1];
      if (!(shape > 0.0 && rate > 0.0 && std::isfinite(shape) && std::isfinite(rate))) return kNaN;
      return log_kept + shape * std::log(rate) + (shape - 1.0) * std::log(t) - rate * t -
             std::lgamma(shape);
    }
    case DistKind::Exgauss: {
      const double mu = params[0];
      const double sigma = params[1];
      const double tau = params[2];
      if (!(sigma > 0.0 && tau > 0.0 && std::isfinite(mu))) return kNaN;
      // tau f(t) P0 = exp(e^2/2 - e h) Phi(h - e), P0 the mass above 0.
      const double h = (t - mu) / sigma;
      const double h0 = -mu / sigma;
      const double e = sigma / tau;
      const double log_g0 = (e * 0.5 - h0) * e + log_normal_cdf(h0 - e);
      const double log_p0 = log_add(log_normal_cdf(mu / sigma), log_g0);
      if (!std::isfinite(log_p0)) return kNaN;
      return log_kept + (e * 0.5 - h) * e + log_normal_cdf(h - e) - std::log(tau) - log_p0;
    }
    case DistKind::Lba: return log_kept + lba_log_early_density(t, params);
    case DistKind::Rdm: return log_kept + rdm_log_density(t, params);
  }
  return kNaN;
}

}  // namespace leaf
}  // namespace tervalen

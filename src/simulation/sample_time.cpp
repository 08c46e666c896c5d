#include "simulation/sample_time.hpp"

#include <cmath>
#include <limits>

#include "simulation/random.hpp"

namespace tervalen {
namespace leaf {

namespace rnd = simulation::random;

namespace {

// Normal(m, sd) restricted to positive values.
double positive_normal(double m, double sd) {
  if (m > 0) {
    for (;;) {
      const double x = rnd::norm(m, sd);
      if (x > 0) return x;
      // NaN never satisfies x > 0; stop instead of looping forever.
      if (std::isnan(x)) return x;
    }
  }
  // Exponential rejection for a mean at or below zero. A negative or NaN
  // scale has no distribution, and the rejection loop would run for about
  // |m / sd| rounds; R's generators give NaN for such scales too.
  if (!(sd >= 0)) return std::numeric_limits<double>::quiet_NaN();
  const double alpha = -m / sd;
  const double lambda = (alpha + std::hypot(alpha, 2.0)) / 2.0;
  for (;;) {
    const double e = rnd::exp(1.0 / lambda);
    const double u = rnd::unif(0.0, 1.0);
    const double d = e - 1.0 / lambda;
    if (u <= std::exp(-0.5 * d * d)) return sd * e;
    if (std::isnan(u) || std::isnan(d)) return std::numeric_limits<double>::quiet_NaN();
  }
}

}  // namespace

double sample_time(DistKind kind, const double* p, long long stride) {
  switch (kind) {
    case DistKind::Lognormal:
      return rnd::lnorm(p[0], p[stride]);
    case DistKind::Gamma:
      return rnd::gamma(p[0], 1.0 / p[stride]);
    case DistKind::Exgauss: {
      const double mu = p[0];
      const double sigma = p[stride];
      const double tau = p[2 * stride];
      const double c = mu / sigma;
      const double e = sigma / tau;
      const double prob =
          rnd::logistic_cdf(rnd::log_normal_cdf(c) - (0.5 * e * e + mu / tau + rnd::log_normal_cdf(-c - e)));
      const double u = rnd::unif(0.0, 1.0);
      const double x = rnd::exp(tau);
      return x + (u < prob ? positive_normal(mu, sigma) : 0.0);
    }
    case DistKind::Lba: {
      const double v = p[0];
      const double b = p[stride];
      const double a = p[2 * stride];
      const double sv = p[3 * stride];
      const double u = rnd::unif(0.0, 1.0);
      const double drift = positive_normal(v, sv);
      return (a * u + b) / drift;
    }
    case DistKind::Rdm: {
      const double v = p[0];
      const double b_raw = p[stride];
      const double a_raw = p[2 * stride];
      const double s = p[3 * stride];
      const double u = rnd::unif(0.0, 1.0);
      const double z = rnd::norm(0.0, 1.0);
      const double b = (a_raw * u + b_raw) / s;
      const double a = v / s;
      const double y = z * z / (2.0 * b);
      const double e = a + y + std::sqrt(2.0) * std::sqrt(y) * std::sqrt(y / 2.0 + a);
      if (a == 0) return b / e;
      const double u2 = rnd::unif(0.0, 1.0);
      return u2 <= 1.0 / (1.0 + a / e) ? b / e : (b / a) * (e / a);
    }
  }
  return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace leaf
}  // namespace tervalen

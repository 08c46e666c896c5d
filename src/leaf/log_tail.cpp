#include "leaf/log_tail.hpp"

#include <boost/math/policies/policy.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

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

}  // namespace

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
      if (!upper || !(sigma > 0.0 && tau > 0.0) || !std::isfinite(mu) || !std::isfinite(t)) {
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
      return with_q(log_add(log_normal_cdf(-h), log_g) - log_p0, q, upper);
    }
    case DistKind::Lba:
    case DistKind::Rdm: return kNaN;
  }
  return kNaN;
}

}  // namespace leaf
}  // namespace tervalen

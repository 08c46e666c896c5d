#pragma once

// Normal CDF by Hart's double-precision rational approximation (West, 2005)
// near the centre and Laplace's continued fraction in the tails, split into
// prepare / exp / finish steps so that the exponentials of a whole batch go
// through one tight exp pass.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tervalen {
namespace leaf {

constexpr double kInvSqrt2Pi = 0.3989422804014327;
// sqrt(2) * sqrt(pi) rounded to double, not the double nearest sqrt(2 pi).
constexpr double kSqrt2TimesSqrtPi = 2.5066282746310007;
// Hart's ratio keeps a relative error near 1e-12 up to 4.25 (it grows to
// 3e-9 by 7); from there the continued fraction 20 levels deep is within
// 2e-13, and from 64 on four levels are.
constexpr double kNormalRationalLimit = 4.25;
constexpr double kNormalFractionLimit = 64.0;
constexpr int kNormalFractionDepth = 20;

// Branch-free sign tagging and selection: the sides of a batch are data
// dependent, so branches on them mispredict.
inline std::uint64_t double_bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

inline double bits_double(std::uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// r with its sign bit set when flag holds (r is non-negative).
inline double with_sign_bit(double r, bool flag) {
  return bits_double(double_bits(r) | (static_cast<std::uint64_t>(flag) << 63));
}

// flag ? a : b, both already computed.
inline double select_double(bool flag, double a, double b) {
  const std::uint64_t mask = std::uint64_t{0} - static_cast<std::uint64_t>(flag);
  return bits_double((double_bits(a) & mask) | (double_bits(b) & ~mask));
}

// Hart's coefficients, highest power first.
constexpr double kHartNumerator[7] = {0.0352624965998911, 0.700383064443688, 6.37396220353165,
                                      33.912866078383,    112.079291497871,  221.213596169931,
                                      220.206867912376};
constexpr double kHartDenominator[8] = {0.0883883476483184, 1.75566716318264, 16.064177579207,
                                        86.7807322029461,   296.564248779674, 637.333633378831,
                                        793.826512519948,   440.413735824752};

// Pn(a) / Pd(a) by Horner's rule, for a double or a vector of them: every
// width performs the same operations.
template <class T>
inline T hart_ratio(T a) {
  T num = kHartNumerator[0] * a + kHartNumerator[1];
  T den = kHartDenominator[0] * a + kHartDenominator[1];
#pragma GCC unroll 8
  for (int k = 2; k < 7; ++k) {
    num = num * a + kHartNumerator[k];
    den = den * a + kHartDenominator[k];
  }
  den = den * a + kHartDenominator[7];
  return num / den;
}

// 1 / (a + 1/(a + 2/(a + ... 20/(a + 0.65)))) / sqrt(2 pi) by the forward
// recurrence of its convergents (numerators p, denominators d): products
// in place of twenty dependent divisions. d grows like a^21, so a < 64.
inline double fraction_ratio(double a) {
  double p_prev = 1.0;
  double p = a;
  double d_prev = a;
  double d = a * a + 1.0;
  for (int k = 2; k < kNormalFractionDepth; ++k) {
    const double p_next = a * p + static_cast<double>(k) * p_prev;
    const double d_next = a * d + static_cast<double>(k) * d_prev;
    p_prev = p;
    p = p_next;
    d_prev = d;
    d = d_next;
  }
  const double last = a + 0.65;
  p = last * p + static_cast<double>(kNormalFractionDepth) * p_prev;
  d = last * d + static_cast<double>(kNormalFractionDepth) * d_prev;
  return p / (d * kSqrt2TimesSqrtPi);
}

// The four-level fraction, for a >= 64 (0 at +Inf).
inline double short_fraction_ratio(double a) {
  const double c = a + 1.0 / (a + 2.0 / (a + 3.0 / (a + 4.0 / (a + 0.65))));
  return 1.0 / (c * kSqrt2TimesSqrtPi);
}

// R(a) for a >= 0, with Phi(-a) = R(a) * exp(-a * a / 2). No cut-off: the
// tail stays representable until exp(-a * a / 2) underflows (a near 38.6),
// and the stable products of the families need R far beyond.
inline double normal_tail_ratio(double a) {
  if (a < kNormalRationalLimit) return hart_ratio(a);
  if (a < kNormalFractionLimit) return fraction_ratio(a);
  return short_fraction_ratio(a);
}

// Signed tail ratio: R(|x|), with the sign bit set when x > 0 (also for a
// zero ratio, so the finish step still knows to return 1).
inline double prepare_normal_cdf(double x) {
  return with_sign_bit(normal_tail_ratio(std::fabs(x)), x > 0.0);
}

// -x^2/2 in the order every recipe uses.
inline double normal_exponent(double x) {
  const double a = std::fabs(x);
  return (a * -0.5) * a;
}

// Phi(x) from its signed ratio and exp(-x^2/2).
inline double finish_normal_cdf(double ratio, double e) {
  const double p = std::fabs(ratio) * e;
  return select_double(std::signbit(ratio), 1.0 - p, p);
}

// Phi(-x) from the same ratio and exponential: the small tail itself on the
// upper side, so no digits go in 1 - Phi(x).
inline double finish_normal_upper(double ratio, double e) {
  const double p = std::fabs(ratio) * e;
  return select_double(std::signbit(ratio), p, 1.0 - p);
}

// log Phi(x), in log space where Phi(x) is the lower tail (finite down to
// the largest x whose square overflows).
inline double log_normal_cdf(double x) {
  if (x > 0.0) return std::log1p(-normal_tail_ratio(x) * std::exp(-0.5 * x * x));
  const double a = -x;
  return std::log(normal_tail_ratio(a)) - 0.5 * a * a;
}

// expo may alias x.
void prepare_normal_lanes(const double* x, std::size_t n, double* ratio, double* expo);
void exp_lanes(const double* in, double* out, std::size_t n);
// log_recipe on every lane; out may alias in.
void log_lanes(const double* in, double* out, std::size_t n);
void finish_normal_cdf_lanes(std::size_t n, const double* ratio, const double* e, double* out);

}  // namespace leaf
}  // namespace tervalen

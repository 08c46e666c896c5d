#include "leaf/log_recipe.hpp"

#include <cmath>
#include <cstddef>

#include "leaf/lane_vectors.hpp"
#include "leaf/lane_wide.hpp"
#include "leaf/normal_cdf.hpp"

// The four-lane kernel repeats these operations one for one: a fused
// multiply-add here (on a target that has them) would change the bits.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace tervalen {
namespace leaf {

namespace {

using namespace log_recipe_constants;

inline double log_of_normal(std::uint64_t bits, double exponent_offset) {
  const std::uint64_t u = bits + kMantissaShift;
  const double dk = static_cast<double>(static_cast<std::int64_t>(u >> 52) - 1023) - exponent_offset;
  const double f = bits_double((u & kMantissaMask) + kMantissaBase) - 1.0;
  const double s = f / (2.0 + f);
  const double z = s * s;
  const double w = z * z;
  const double t1 = w * (kLg2 + w * (kLg4 + w * kLg6));
  const double t2 = z * (kLg1 + w * (kLg3 + w * (kLg5 + w * kLg7)));
  const double r = t2 + t1;
  const double hfsq = 0.5 * f * f;
  return dk * kLn2Hi - ((hfsq - (s * (hfsq + r) + dk * kLn2Lo)) - f);
}

__attribute__((noinline)) double log_outside_normal(double x) {
  if (x == HUGE_VAL) return x;
  if (x == 0.0) return -HUGE_VAL;
  // NaN for negative x and NaN, as the C library makes it.
  if (!(x > 0.0)) return (x - x) / (x - x);
  return log_of_normal(double_bits(x * kSubnormalScale), kSubnormalExponent);
}

inline double log_inline(double x) {
  if (!(x >= kSmallestNormal && x < HUGE_VAL)) return log_outside_normal(x);
  return log_of_normal(double_bits(x), 0.0);
}

#ifdef TERVALEN_VECTOR_LANES
// The recipe two lanes at a time; pairs with a lane outside the positive
// normal range go lane by lane. Returns the lanes done.
std::size_t log_pairs(const double* in, double* out, std::size_t n) {
  using namespace lanes;
  std::size_t i = 0;
  while (i + 2 <= n) {
    // The rare lane-by-lane pair is left out of the inner loop, which then
    // keeps its constants in registers.
    for (; i + 2 <= n; i += 2) {
      const Lanes2 x = load2(in + i);
      const Mask2 normal = (x >= kSmallestNormal) & (x < splat2(HUGE_VAL));
      if ((normal[0] & normal[1]) == 0) break;
      const Bits2 u = bits2(x) + kMantissaShift;
      const Lanes2 dk = lanes2((u >> 52) | kExponentTag) - kExponentTagBias;
      const Lanes2 f = lanes2((u & kMantissaMask) + kMantissaBase) - 1.0;
      const Lanes2 s = f / (2.0 + f);
      const Lanes2 z = s * s;
      const Lanes2 w = z * z;
      const Lanes2 t1 = w * (kLg2 + w * (kLg4 + w * kLg6));
      const Lanes2 t2 = z * (kLg1 + w * (kLg3 + w * (kLg5 + w * kLg7)));
      const Lanes2 r = t2 + t1;
      const Lanes2 hfsq = 0.5 * f * f;
      store2(out + i, dk * kLn2Hi - ((hfsq - (s * (hfsq + r) + dk * kLn2Lo)) - f));
    }
    if (i + 2 <= n) {
      out[i] = log_inline(in[i]);
      out[i + 1] = log_inline(in[i + 1]);
      i += 2;
    }
  }
  return i;
}
#endif

}  // namespace

double log_recipe(double x) { return log_inline(x); }

void log_lanes(const double* in, double* out, std::size_t n) {
  if (wide::wide_lanes_active()) return wide::log_lanes(in, out, n);
  std::size_t i = 0;
#ifdef TERVALEN_VECTOR_LANES
  i = log_pairs(in, out, n);
#endif
  for (; i < n; ++i) out[i] = log_inline(in[i]);
}

}  // namespace leaf
}  // namespace tervalen

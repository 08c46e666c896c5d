#pragma once

// Two lanes at a time in SSE2 registers (GCC and Clang vector extensions).
// Kernels written with these apply the same operations in the same order as
// their scalar recipes, so every lane's result is identical bit for bit.

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__GNUC__)
#define TERVALEN_VECTOR_LANES 1

namespace tervalen {
namespace leaf {
namespace lanes {

typedef double Lanes2 __attribute__((vector_size(16)));
typedef std::int64_t Mask2 __attribute__((vector_size(16)));
typedef std::uint64_t Bits2 __attribute__((vector_size(16)));

inline Lanes2 load2(const double* p) {
  Lanes2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store2(double* p, Lanes2 v) { std::memcpy(p, &v, sizeof v); }

inline Bits2 bits2(Lanes2 v) {
  Bits2 b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

inline Lanes2 lanes2(Bits2 b) {
  Lanes2 v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

inline Lanes2 splat2(double x) { return Lanes2{x, x}; }

// |x| by clearing the sign bit, as std::fabs does.
inline Lanes2 abs2(Lanes2 x) {
  const Bits2 sign = {std::uint64_t{1} << 63, std::uint64_t{1} << 63};
  return lanes2(bits2(x) & ~sign);
}

// Phi from a signed ratio and exp(-x^2/2), as finish_normal_cdf.
inline Lanes2 finish_normal_cdf2(Lanes2 ratio, Lanes2 e) {
  const Lanes2 p = abs2(ratio) * e;
  const Mask2 upper = (Mask2)bits2(ratio) < 0;
  return upper ? splat2(1.0) - p : p;
}

// finish_density and finish_cdf.
inline Lanes2 finish_density2(Lanes2 d) {
  const Mask2 keep = (d > 0.0) & (d < splat2(HUGE_VAL));
  return keep ? d : splat2(0.0);
}

inline Lanes2 finish_cdf2(Lanes2 c) {
  const Mask2 keep = (c > 0.0) & (c < splat2(HUGE_VAL));
  const Lanes2 clamped = c < 1.0 ? c : splat2(1.0);
  return keep ? clamped : splat2(0.0);
}

// finish_survival and finish_survival_from.
inline Lanes2 finish_survival2(Lanes2 s) {
  const Lanes2 floored = s > 0.0 ? s : splat2(0.0);
  return s < 1.0 ? floored : splat2(1.0);
}

inline Lanes2 finish_survival_from2(Lanes2 c, Lanes2 q, Lanes2 s) {
  const Mask2 from_tail = (c > 0.5) & (s >= 0.0);
  const Lanes2 capped = s < 1.0 ? s : splat2(1.0);
  const Lanes2 upper = finish_survival2(q + (1.0 - q) * capped);
  return from_tail ? upper : 1.0 - c;
}

// Phi(-x) from the signed ratio, as finish_normal_upper.
inline Lanes2 finish_normal_upper2(Lanes2 ratio, Lanes2 e) {
  const Lanes2 p = abs2(ratio) * e;
  const Mask2 upper = (Mask2)bits2(ratio) < 0;
  return upper ? p : splat2(1.0) - p;
}

}  // namespace lanes
}  // namespace leaf
}  // namespace tervalen

#endif

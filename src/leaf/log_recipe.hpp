#pragma once

// Natural log by one fixed sequence of IEEE operations, without fused
// multiply-adds, so that the scalar function and the four-lane kernel give
// the same bits on every machine (the C library's log differs between
// versions and cannot be repeated four lanes wide). Error below 1 ulp.
//
// x = 2^k z with z in [0x1.6a09ep-1, 0x1.6a09ep0); the top 7 bits of z's
// offset mantissa pick one of 128 entries with invc near 1/c (c the middle
// of the entry's interval) and log(1/invc) = logc_hi + logc_lo. invc has at
// most 8 significant bits, so with z = zh + zl (zh: z's upper 21 bits)
//   r = (zh invc - 1) + zl invc = z invc - 1
// is exact, and
//   log x = (k ln2_hi + logc_hi + r) + (k ln2_lo + logc_lo + log1p(r) - r).
// The entries within 2^-8 of 1 have invc = 1 and logc = 0: there log x is
// log1p(z - 1), free of the cancellation between logc and r.
//
// The table is built at first use from the long double log; where long
// double is no wider than double, the older division recipe serves instead:
// f = m - 1, s = f / (2 + f),
//   log(1 + f) = 2s + s R(s^2) = f - hfsq + s (hfsq + R(s^2)),  hfsq = f^2 / 2,
// where R(z) ~ Lg1 z + ... + Lg7 z^7 within 2^-58.4 for s <= 0.1716, and
//   log x = k ln2_hi - ((hfsq - (s (hfsq + R) + k ln2_lo)) - f).

#include <cstdint>

namespace tervalen {
namespace leaf {
namespace log_recipe_constants {

// Minimax coefficients of (log((1 + s) / (1 - s)) - 2s) / s in z = s^2.
constexpr double kLg1 = 0x1.555555555558dp-1;  // 6.666666666666735130e-01
constexpr double kLg2 = 0x1.999999997fa04p-2;  // 3.999999999940941908e-01
constexpr double kLg3 = 0x1.2492494229359p-2;  // 2.857142874366239149e-01
constexpr double kLg4 = 0x1.c71c51d8e78afp-3;  // 2.222219843214978396e-01
constexpr double kLg5 = 0x1.7466496cb03dep-3;  // 1.818357216161805012e-01
constexpr double kLg6 = 0x1.39a09d078c69fp-3;  // 1.531383769920937332e-01
constexpr double kLg7 = 0x1.2f112df3e5244p-3;  // 1.479819860511658591e-01

// ln 2 = kLn2Hi + kLn2Lo; kLn2Hi ends in 21 zero bits, so k * kLn2Hi is exact.
constexpr double kLn2Hi = 0x1.62e42feep-1;
constexpr double kLn2Lo = 0x1.a39ef35793c76p-33;

// Adding kMantissaShift to the bits of a positive normal x carries into the
// exponent exactly when its mantissa is at least 0x1.6a09ep0; the mantissa
// field plus kMantissaBase is then m.
constexpr std::uint64_t kMantissaShift = 0x00095f6200000000;
constexpr std::uint64_t kMantissaBase = 0x3fe6a09e00000000;
constexpr std::uint64_t kMantissaMask = 0x000fffffffffffff;

// Lane kernels lack a 64-bit integer conversion: the biased exponent e in
// the mantissa of 2^52 gives 2^52 + e, and subtracting 2^52 + 1023 leaves k.
constexpr std::uint64_t kExponentTag = 0x4330000000000000;
constexpr double kExponentTagBias = 0x1.00000000003ffp52;

// The table: entry (u >> kTableShift) & kTableMask of the shifted bits u.
constexpr int kTableShift = 45;
constexpr std::uint64_t kTableMask = 127;
constexpr int kTableSize = 128;
// Clears z's lower 32 bits: zh invc and zl invc are exact for invc of up
// to 21 bits.
constexpr std::uint64_t kUpperBits = 0xffffffff00000000;

// log1p(r) - r = r^2 (kP0 + kP1 r + ... + kP6 r^6) + O(r^9): |r| < 2^-6.97
// leaves a relative error below 2^-58.9 of log1p(r).
constexpr double kP0 = -0.5;
constexpr double kP1 = 1.0 / 3.0;
constexpr double kP2 = -0.25;
constexpr double kP3 = 0.2;
constexpr double kP4 = -1.0 / 6.0;
constexpr double kP5 = 1.0 / 7.0;
constexpr double kP6 = -0.125;

// Subnormals are scaled into the normal range first.
constexpr double kSubnormalScale = 0x1p54;
constexpr double kSubnormalExponent = 54.0;
constexpr double kSmallestNormal = 0x1p-1022;

}  // namespace log_recipe_constants

// One entry of the table; the unused slot pads it to 32 bytes, so that
// (invc, logc_hi) and (logc_lo, unused) load as aligned pairs.
struct alignas(32) LogTableEntry {
  double invc;
  double logc_hi;  // a multiple of 2^-43: k ln2_hi + logc_hi is exact
  double logc_lo;
  double unused;
};

// The table, or null where it could not be built to full accuracy (then
// the division recipe serves, scalar and wide alike).
const LogTableEntry* log_table();

// log x, special cases as the C library's log: log 1 = +0, log(+-0) = -Inf,
// log(+Inf) = +Inf, NaN for negative x and NaN.
double log_recipe(double x);

}  // namespace leaf
}  // namespace tervalen

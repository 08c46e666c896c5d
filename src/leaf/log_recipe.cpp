#include "leaf/log_recipe.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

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

// Rounds v to 8 significant bits.
double eight_bits(double v) {
  int e = 0;
  const double m = std::frexp(v, &e);
  return std::ldexp(std::nearbyint(std::ldexp(m, 8)), e - 8);
}

// Entry i covers z from bits kMantissaBase + (i << kTableShift) up to the
// next entry. Returns false when an entry misses the accuracy the recipe
// needs (a long double no wider than double).
bool build_log_table(LogTableEntry* table) {
  if (std::numeric_limits<long double>::digits < 64) return false;
  for (int i = 0; i < kTableSize; ++i) {
    const std::uint64_t start = kMantissaBase + (static_cast<std::uint64_t>(i) << kTableShift);
    const double a = bits_double(start);
    const double b = bits_double(start + (std::uint64_t{1} << kTableShift));
    // Near 1, a c other than 1 would leave log x as the small difference of
    // logc and r.
    const bool near_one = a <= 1.0 + 0x1p-8 && b >= 1.0 - 0x1p-8;
    const double invc = near_one ? 1.0 : eight_bits(2.0 / (a + b));
    // r must stay below 2^-7 for (zh invc - 1) + zl invc to be exact.
    const long double ra = static_cast<long double>(a) * invc - 1.0L;
    const long double rb = static_cast<long double>(b) * invc - 1.0L;
    if (!near_one && !(std::fabs(ra) < 0x1p-7L && std::fabs(rb) < 0x1p-7L)) return false;
    const long double logc = -std::log(static_cast<long double>(invc));
    // A multiple of 2^-43 (the spacing of doubles near 0x1.8p9).
    const double hi = (static_cast<double>(logc) + 0x1.8p9) - 0x1.8p9;
    const double lo = static_cast<double>(logc - hi);
    // Checked by the exponential, so that a log or a long double short of
    // precision shows.
    const long double back = std::exp(static_cast<long double>(hi) + lo) * invc - 1.0L;
    if (!(std::fabs(back) < 0x1p-60L)) return false;
    table[i] = LogTableEntry{invc, hi, lo, 0.0};
  }
  return true;
}

struct LogTable {
  LogTableEntry entries[kTableSize];
  bool built;
  LogTable() : entries(), built(build_log_table(entries)) {}
};

// The recipes' arithmetic once, for one lane (double) or two (Lanes2): the
// same operations in the same order, so both widths give the same bits.
template <class T>
inline T log_by_table_core(T dk, T z, T zh, T invc, T logc_hi, T logc_lo) {
  const T zl = z - zh;
  const T r = (zh * invc - 1.0) + zl * invc;
  const T w = dk * kLn2Hi + logc_hi;
  const T hi = w + r;
  const T lo = (w - hi) + r;
  const T r2 = r * r;
  const T r4 = r2 * r2;
  const T p0 = r2 * (kP0 + r * kP1);
  const T p1 = r4 * (kP2 + r * kP3) + (r4 * r2) * ((kP4 + r * kP5) + r2 * kP6);
  return hi + ((((dk * kLn2Lo + logc_lo) + lo) + p0) + p1);
}

template <class T>
inline T log_by_division_core(T dk, T f) {
  const T s = f / (2.0 + f);
  const T z = s * s;
  const T w = z * z;
  const T t1 = w * (kLg2 + w * (kLg4 + w * kLg6));
  const T t2 = z * (kLg1 + w * (kLg3 + w * (kLg5 + w * kLg7)));
  const T r = t2 + t1;
  const T hfsq = 0.5 * f * f;
  return dk * kLn2Hi - ((hfsq - (s * (hfsq + r) + dk * kLn2Lo)) - f);
}

inline double log_of_normal_by_table(std::uint64_t bits, double exponent_offset,
                                     const LogTableEntry* table) {
  const std::uint64_t u = bits + kMantissaShift;
  const double dk = static_cast<double>(static_cast<std::int64_t>(u >> 52) - 1023) - exponent_offset;
  const LogTableEntry& e = table[(u >> kTableShift) & kTableMask];
  const std::uint64_t zbits = (u & kMantissaMask) + kMantissaBase;
  return log_by_table_core(dk, bits_double(zbits), bits_double(zbits & kUpperBits), e.invc,
                           e.logc_hi, e.logc_lo);
}

inline double log_of_normal_by_division(std::uint64_t bits, double exponent_offset) {
  const std::uint64_t u = bits + kMantissaShift;
  const double dk = static_cast<double>(static_cast<std::int64_t>(u >> 52) - 1023) - exponent_offset;
  return log_by_division_core(dk, bits_double((u & kMantissaMask) + kMantissaBase) - 1.0);
}

inline double log_of_normal(std::uint64_t bits, double exponent_offset,
                            const LogTableEntry* table) {
  if (table != nullptr) return log_of_normal_by_table(bits, exponent_offset, table);
  return log_of_normal_by_division(bits, exponent_offset);
}

__attribute__((noinline)) double log_outside_normal(double x, const LogTableEntry* table) {
  if (x == HUGE_VAL) return x;
  if (x == 0.0) return -HUGE_VAL;
  // NaN for negative x and NaN, as the C library makes it.
  if (!(x > 0.0)) return (x - x) / (x - x);
  return log_of_normal(double_bits(x * kSubnormalScale), kSubnormalExponent, table);
}

inline double log_inline(double x, const LogTableEntry* table) {
  if (!(x >= kSmallestNormal && x < HUGE_VAL)) return log_outside_normal(x, table);
  return log_of_normal(double_bits(x), 0.0, table);
}

#ifdef TERVALEN_VECTOR_LANES
// Entry of one lane, from the input's bits in a general register: that path
// to the table row is shorter than from the vector lanes.
inline const LogTableEntry& log_entry(const double* p, const LogTableEntry* table) {
  return table[((double_bits(*p) + kMantissaShift) >> kTableShift) & kTableMask];
}

// x = p[0..1].
inline lanes::Lanes2 log2_by_table(lanes::Lanes2 x, const double* p, const LogTableEntry* table) {
  using namespace lanes;
  const LogTableEntry& e0 = log_entry(p, table);
  const LogTableEntry& e1 = log_entry(p + 1, table);
  const Bits2 u = bits2(x) + kMantissaShift;
  const Lanes2 dk = lanes2((u >> 52) | kExponentTag) - kExponentTagBias;
  const Bits2 zbits = (u & kMantissaMask) + kMantissaBase;
  return log_by_table_core(dk, lanes2(zbits), lanes2(zbits & kUpperBits), Lanes2{e0.invc, e1.invc},
                           Lanes2{e0.logc_hi, e1.logc_hi}, Lanes2{e0.logc_lo, e1.logc_lo});
}

inline lanes::Lanes2 log2_by_division(lanes::Lanes2 x) {
  using namespace lanes;
  const Bits2 u = bits2(x) + kMantissaShift;
  const Lanes2 dk = lanes2((u >> 52) | kExponentTag) - kExponentTagBias;
  return log_by_division_core(dk, lanes2((u & kMantissaMask) + kMantissaBase) - 1.0);
}

template <bool by_table>
inline lanes::Lanes2 log2(lanes::Lanes2 x, const double* p, const LogTableEntry* table) {
  return by_table ? log2_by_table(x, p, table) : log2_by_division(x);
}

inline bool positive_normal2(lanes::Lanes2 x) {
  const lanes::Mask2 normal = (x >= kSmallestNormal) & (x < lanes::splat2(HUGE_VAL));
  return (normal[0] & normal[1]) != 0;
}

// The recipe two lanes at a time; pairs with a lane outside the positive
// normal range go lane by lane. Returns the lanes done.
template <bool by_table>
std::size_t log_pairs(const double* in, double* out, std::size_t n, const LogTableEntry* table) {
  using namespace lanes;
  std::size_t i = 0;
  while (i + 2 <= n) {
    // Two pairs at a time, so that their long chains overlap; the rare
    // lane-by-lane pair is left out of the inner loop, which then keeps its
    // constants in registers.
    for (; i + 4 <= n; i += 4) {
      const Lanes2 x0 = load2(in + i);
      const Lanes2 x1 = load2(in + i + 2);
      if (!positive_normal2(x0) || !positive_normal2(x1)) break;
      const Lanes2 y0 = log2<by_table>(x0, in + i, table);
      const Lanes2 y1 = log2<by_table>(x1, in + i + 2, table);
      store2(out + i, y0);
      store2(out + i + 2, y1);
    }
    if (i + 2 > n) break;
    const Lanes2 x = load2(in + i);
    if (positive_normal2(x)) {
      store2(out + i, log2<by_table>(x, in + i, table));
    } else {
      out[i] = log_inline(in[i], table);
      out[i + 1] = log_inline(in[i + 1], table);
    }
    i += 2;
  }
  return i;
}
#endif

}  // namespace

const LogTableEntry* log_table() {
  static const LogTable table;
  return table.built ? table.entries : nullptr;
}

double log_recipe(double x) { return log_inline(x, log_table()); }

void log_lanes(const double* in, double* out, std::size_t n) {
  if (wide::wide_lanes_active()) return wide::log_lanes(in, out, n);
  const LogTableEntry* table = log_table();
  std::size_t i = 0;
#ifdef TERVALEN_VECTOR_LANES
  i = table != nullptr ? log_pairs<true>(in, out, n, table) : log_pairs<false>(in, out, n, table);
#endif
  for (; i < n; ++i) out[i] = log_inline(in[i], table);
}

}  // namespace leaf
}  // namespace tervalen

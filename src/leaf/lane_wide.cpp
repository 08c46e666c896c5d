/*
 * Computes exp, log, normal tail ratios and lognormal and LBA leaf densities, CDFs and survivals
 * four doubles at a time with AVX2 and FMA, with the aim of matching the scalar recipes bit for
 * bit. The exported functions at the end pick a templated kernel by channel mask. The
 * count-returning kernels do only whole blocks of four and return how many leading values they
 * filled, leaving the rest to the caller. wide_lanes_active decides whether any of this runs: the
 * lane mode from set_lane_mode, the TERVALEN_SIMD variable, and a one-time check of the CPU
 * features and of exp against the C library. Other builds get scalar loops or zero-lane stubs.
 */
#include "leaf/lane_wide.hpp"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "leaf/leaf_families.hpp"
#include "leaf/log_recipe.hpp"
#include "leaf/normal_cdf.hpp"

#if defined(__x86_64__) && defined(__GNUC__) && defined(__GLIBC__)
// Only x86-64 builds with GCC-style builtins and glibc get the kernels, and even then
// machine_supports_wide checks at run time that exp4 gives std::exp's bits.
#define TERVALEN_WIDE_LANES 1
#include <immintrin.h>
#endif

// A fused multiply-add would round differently from the scalar recipes:
// only the explicit ones of exp may fuse.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace tervalen {
namespace leaf {
namespace wide {

namespace {

// Shared by every thread and read with a relaxed load in wide_lanes_active, since it guards no
// other data. Until set_lane_mode is called, FromEnvironment lets TERVALEN_SIMD decide.
std::atomic<int> lane_mode{static_cast<int>(LaneMode::FromEnvironment)};

// The variable is read once per process, so changing TERVALEN_SIMD later has no effect. Only the
// exact value "scalar" turns the wide path off; any other value, or none, leaves the decision to
// the machine check.
bool environment_wants_scalar() {
  static const bool scalar = [] {
    const char* value = std::getenv("TERVALEN_SIMD");
    return value != nullptr && std::strcmp(value, "scalar") == 0;
  }();
  return scalar;
}

#ifdef TERVALEN_WIDE_LANES

// Only these functions are compiled for AVX2 and FMA, not the rest of the file, so none of them
// may run before machine_supports_wide has confirmed those features.
#define TERVALEN_WIDE __attribute__((target("avx2,fma")))
// Inlined into the kernels, so that the lanes' long dependency chains (the
// divisions, the ratio polynomials) overlap.
#define TERVALEN_WIDE_INLINE __attribute__((target("avx2,fma"), always_inline)) inline

// V4 holds four doubles in one 256-bit register. Comparisons on it yield M4 masks that are all
// ones in true lanes and zero in false ones, and U4 views the same lanes as raw bits.
typedef double V4 __attribute__((vector_size(32)));
typedef std::int64_t M4 __attribute__((vector_size(32)));
typedef std::uint64_t U4 __attribute__((vector_size(32)));

// 2^(k/128) = H[k] (1 + T[k]): entry 2k holds T[k], entry 2k + 1 the bits of
// H[k] less k << 45, so that adding the scaled exponent gives the scale.
alignas(64) const std::uint64_t kExpTable[256] = {
    0x0000000000000000, 0x3ff0000000000000, 0x3c9b3b4f1a88bf6e, 0x3feff63da9fb3335,
    0xbc7160139cd8dc5c, 0x3fefec9a3e778061, 0xbc905e7a108766d1, 0x3fefe315e86e7f85,
    0x3c8cd2523567f613, 0x3fefd9b0d3158574, 0xbc8bce8023f98efa, 0x3fefd06b29ddf6de,
    0x3c60f74e61e6c861, 0x3fefc74518759bc8, 0x3c90a3e45b33d399, 0x3fefbe3ecac6f383,
    0x3c979aa65d837b6d, 0x3fefb5586cf9890f, 0x3c8eb51a92fdeffc, 0x3fefac922b7247f7,
    0x3c3ebe3d702f9cd1, 0x3fefa3ec32d3d1a2, 0xbc6a033489906e0b, 0x3fef9b66affed31b,
    0xbc9556522a2fbd0e, 0x3fef9301d0125b51, 0xbc5080ef8c4eea55, 0x3fef8abdc06c31cc,
    0xbc91c923b9d5f416, 0x3fef829aaea92de0, 0x3c80d3e3e95c55af, 0x3fef7a98c8a58e51,
    0xbc801b15eaa59348, 0x3fef72b83c7d517b, 0xbc8f1ff055de323d, 0x3fef6af9388c8dea,
    0x3c8b898c3f1353bf, 0x3fef635beb6fcb75, 0xbc96d99c7611eb26, 0x3fef5be084045cd4,
    0x3c9aecf73e3a2f60, 0x3fef54873168b9aa, 0xbc8fe782cb86389d, 0x3fef4d5022fcd91d,
    0x3c8a6f4144a6c38d, 0x3fef463b88628cd6, 0x3c807a05b0e4047d, 0x3fef3f49917ddc96,
    0x3c968efde3a8a894, 0x3fef387a6e756238, 0x3c875e18f274487d, 0x3fef31ce4fb2a63f,
    0x3c80472b981fe7f2, 0x3fef2b4565e27cdd, 0xbc96b87b3f71085e, 0x3fef24dfe1f56381,
    0x3c82f7e16d09ab31, 0x3fef1e9df51fdee1, 0xbc3d219b1a6fbffb, 0x3fef187fd0dad990,
    0x3c8b3782720c0ab4, 0x3fef1285a6e4030b, 0x3c6e149289cecb8f, 0x3fef0cafa93e2f56,
    0x3c834d754db0abb6, 0x3fef06fe0a31b715, 0x3c864201e2ac744c, 0x3fef0170fc4cd831,
    0x3c8fdd395dd3f84a, 0x3feefc08b26416ff, 0xbc86a3803b8e5b04, 0x3feef6c55f929ff1,
    0xbc924aedcc4b5068, 0x3feef1a7373aa9cb, 0xbc9907f81b512d8e, 0x3feeecae6d05d866,
    0xbc71d1e83e9436d2, 0x3feee7db34e59ff7, 0xbc991919b3ce1b15, 0x3feee32dc313a8e5,
    0x3c859f48a72a4c6d, 0x3feedea64c123422, 0xbc9312607a28698a, 0x3feeda4504ac801c,
    0xbc58a78f4817895b, 0x3feed60a21f72e2a, 0xbc7c2c9b67499a1b, 0x3feed1f5d950a897,
    0x3c4363ed60c2ac12, 0x3feece086061892d, 0x3c9666093b0664ef, 0x3feeca41ed1d0057,
    0x3c6ecce1daa10379, 0x3feec6a2b5c13cd0, 0x3c93ff8e3f0f1230, 0x3feec32af0d7d3de,
    0x3c7690cebb7aafb0, 0x3feebfdad5362a27, 0x3c931dbdeb54e077, 0x3feebcb299fddd0d,
    0xbc8f94340071a38e, 0x3feeb9b2769d2ca7, 0xbc87deccdc93a349, 0x3feeb6daa2cf6642,
    0xbc78dec6bd0f385f, 0x3feeb42b569d4f82, 0xbc861246ec7b5cf6, 0x3feeb1a4ca5d920f,
    0x3c93350518fdd78e, 0x3feeaf4736b527da, 0x3c7b98b72f8a9b05, 0x3feead12d497c7fd,
    0x3c9063e1e21c5409, 0x3feeab07dd485429, 0x3c34c7855019c6ea, 0x3feea9268a5946b7,
    0x3c9432e62b64c035, 0x3feea76f15ad2148, 0xbc8ce44a6199769f, 0x3feea5e1b976dc09,
    0xbc8c33c53bef4da8, 0x3feea47eb03a5585, 0xbc845378892be9ae, 0x3feea34634ccc320,
    0xbc93cedd78565858, 0x3feea23882552225, 0x3c5710aa807e1964, 0x3feea155d44ca973,
    0xbc93b3efbf5e2228, 0x3feea09e667f3bcd, 0xbc6a12ad8734b982, 0x3feea012750bdabf,
    0xbc6367efb86da9ee, 0x3fee9fb23c651a2f, 0xbc80dc3d54e08851, 0x3fee9f7df9519484,
    0xbc781f647e5a3ecf, 0x3fee9f75e8ec5f74, 0xbc86ee4ac08b7db0, 0x3fee9f9a48a58174,
    0xbc8619321e55e68a, 0x3fee9feb564267c9, 0x3c909ccb5e09d4d3, 0x3feea0694fde5d3f,
    0xbc7b32dcb94da51d, 0x3feea11473eb0187, 0x3c94ecfd5467c06b, 0x3feea1ed0130c132,
    0x3c65ebe1abd66c55, 0x3feea2f336cf4e62, 0xbc88a1c52fb3cf42, 0x3feea427543e1a12,
    0xbc9369b6f13b3734, 0x3feea589994cce13, 0xbc805e843a19ff1e, 0x3feea71a4623c7ad,
    0xbc94d450d872576e, 0x3feea8d99b4492ed, 0x3c90ad675b0e8a00, 0x3feeaac7d98a6699,
    0x3c8db72fc1f0eab4, 0x3feeace5422aa0db, 0xbc65b6609cc5e7ff, 0x3feeaf3216b5448c,
    0x3c7bf68359f35f44, 0x3feeb1ae99157736, 0xbc93091fa71e3d83, 0x3feeb45b0b91ffc6,
    0xbc5da9b88b6c1e29, 0x3feeb737b0cdc5e5, 0xbc6c23f97c90b959, 0x3feeba44cbc8520f,
    0xbc92434322f4f9aa, 0x3feebd829fde4e50, 0xbc85ca6cd7668e4b, 0x3feec0f170ca07ba,
    0x3c71affc2b91ce27, 0x3feec49182a3f090, 0x3c6dd235e10a73bb, 0x3feec86319e32323,
    0xbc87c50422622263, 0x3feecc667b5de565, 0x3c8b1c86e3e231d5, 0x3feed09bec4a2d33,
    0xbc91bbd1d3bcbb15, 0x3feed503b23e255d, 0x3c90cc319cee31d2, 0x3feed99e1330b358,
    0x3c8469846e735ab3, 0x3feede6b5579fdbf, 0xbc82dfcd978e9db4, 0x3feee36bbfd3f37a,
    0x3c8c1a7792cb3387, 0x3feee89f995ad3ad, 0xbc907b8f4ad1d9fa, 0x3feeee07298db666,
    0xbc55c3d956dcaeba, 0x3feef3a2b84f15fb, 0xbc90a40e3da6f640, 0x3feef9728de5593a,
    0xbc68d6f438ad9334, 0x3feeff76f2fb5e47, 0xbc91eee26b588a35, 0x3fef05b030a1064a,
    0x3c74ffd70a5fddcd, 0x3fef0c1e904bc1d2, 0xbc91bdfbfa9298ac, 0x3fef12c25bd71e09,
    0x3c736eae30af0cb3, 0x3fef199bdd85529c, 0x3c8ee3325c9ffd94, 0x3fef20ab5fffd07a,
    0x3c84e08fd10959ac, 0x3fef27f12e57d14b, 0x3c63cdaf384e1a67, 0x3fef2f6d9406e7b5,
    0x3c676b2c6c921968, 0x3fef3720dcef9069, 0xbc808a1883ccb5d2, 0x3fef3f0b555dc3fa,
    0xbc8fad5d3ffffa6f, 0x3fef472d4a07897c, 0xbc900dae3875a949, 0x3fef4f87080d89f2,
    0x3c74a385a63d07a7, 0x3fef5818dcfba487, 0xbc82919e2040220f, 0x3fef60e316c98398,
    0x3c8e5a50d5c192ac, 0x3fef69e603db3285, 0x3c843a59ac016b4b, 0x3fef7321f301b460,
    0xbc82d52107b43e1f, 0x3fef7c97337b9b5f, 0xbc892ab93b470dc9, 0x3fef864614f5a129,
    0x3c74b604603a88d3, 0x3fef902ee78b3ff6, 0x3c83c5ec519d7271, 0x3fef9a51fbc74c83,
    0xbc8ff7128fd391f0, 0x3fefa4afa2a490da, 0xbc8dae98e223747d, 0x3fefaf482d8e67f1,
    0x3c8ec3bc41aa2008, 0x3fefba1bee615a27, 0x3c842b94c3a9eb32, 0x3fefc52b376bba97,
    0x3c8a64a931d185ee, 0x3fefd0765b6e4540, 0xbc8e37bae43be3ed, 0x3fefdbfdad9cbe14,
    0x3c77893b4d91cd9d, 0x3fefe7c1819e90d8, 0x3c5305c14160cc89, 0x3feff3c22b8f71f1,
};

// The memcpy load has no alignment requirement, so callers' columns need no 32-byte alignment.
TERVALEN_WIDE_INLINE V4 load4(const double* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

TERVALEN_WIDE_INLINE void store4(double* p, V4 v) { std::memcpy(p, &v, sizeof v); }

TERVALEN_WIDE_INLINE V4 splat4(double x) { return V4{x, x, x, x}; }

// Blocks that exp4 declines come here. Calling std::exp lane by lane gives the library's bits by
// construction, and noinline keeps this rare path out of the inlined kernels.
TERVALEN_WIDE __attribute__((noinline)) V4 exp_by_lane(V4 x) {
  V4 out;
  for (int i = 0; i < 4; ++i) out[i] = std::exp(x[i]);
  return out;
}

// movemask collects each lane's sign bit, which comparison masks set in true lanes. So 0xF means
// all four lanes are true, and any non-zero value means at least one is.
TERVALEN_WIDE_INLINE bool all4(M4 m) {
  return _mm256_movemask_pd(reinterpret_cast<__m256d>(m)) == 0xF;
}

TERVALEN_WIDE_INLINE bool any4(M4 m) {
  return _mm256_movemask_pd(reinterpret_cast<__m256d>(m)) != 0;
}

// Clears the sign bit of each lane, so -0.0 becomes 0.0 and a NaN stays a NaN.
TERVALEN_WIDE_INLINE V4 abs4(V4 x) {
  return reinterpret_cast<V4>(_mm256_andnot_pd(_mm256_set1_pd(-0.0), reinterpret_cast<__m256d>(x)));
}

// exp of four lanes by the C library's own scheme (table of 128, degree-5
// polynomial, the same fused steps), so every result has the library's bits.
// Lanes the library treats apart (|x| >= 512, |x| < 2^-54, NaN) go to it.
TERVALEN_WIDE_INLINE V4 exp4(V4 xv) {
  const __m256d x = reinterpret_cast<__m256d>(xv);
  const __m256d a = _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
  // Lanes with |x| in [2^-54, 512) take the table path. A NaN fails both ordered comparisons, so a
  // single NaN or out-of-range lane sends the whole block to exp_by_lane.
  const __m256d inside = _mm256_and_pd(_mm256_cmp_pd(a, _mm256_set1_pd(512.0), _CMP_LT_OQ),
                                       _mm256_cmp_pd(a, _mm256_set1_pd(0x1p-54), _CMP_GE_OQ));
  if (_mm256_movemask_pd(inside) != 0xF) return exp_by_lane(xv);
  const __m256d shift = _mm256_set1_pd(0x1.8p52);
  // The large shift is added in one fused step and then subtracted again. kd is therefore the
  // rounded product as a double, while the low bits of kd_shifted hold the same integer k for the
  // table index and the exponent.
  const __m256d kd_shifted = _mm256_fmadd_pd(_mm256_set1_pd(0x1.71547652b82fep0 * 128), x, shift);
  const __m256i ki = _mm256_castpd_si256(kd_shifted);
  const __m256d kd = _mm256_sub_pd(kd_shifted, shift);
  // r is x less k times a constant split into two parts, subtracted in two fused steps. Changing
  // this order or the fusing would change the rounding and break agreement with the library.
  __m256d r = _mm256_fmadd_pd(kd, _mm256_set1_pd(-0x1.62e42fefa0000p-8), x);
  r = _mm256_fmadd_pd(kd, _mm256_set1_pd(-0x1.cf79abc9e3b3ap-47), r);
  // Four scalar loads of (T, H) pairs beat the gather instructions here.
  alignas(32) std::int64_t index[4];
  // The offset is 2 * (k & 127) because each table row is a (T, H) pair of doubles. For example, k
  // = 130 gives row 2, entries 4 and 5.
  _mm256_store_si256(reinterpret_cast<__m256i*>(index),
                     _mm256_slli_epi64(_mm256_and_si256(ki, _mm256_set1_epi64x(127)), 1));
  const double* table = reinterpret_cast<const double*>(kExpTable);
  // _mm_load_pd needs 16-byte alignment. Every pair starts at an even entry of the 64-byte aligned
  // table, so the load is aligned.
  const __m128d p0 = _mm_load_pd(table + index[0]);
  const __m128d p1 = _mm_load_pd(table + index[1]);
  const __m128d p2 = _mm_load_pd(table + index[2]);
  const __m128d p3 = _mm_load_pd(table + index[3]);
  // q02 holds the pairs of lanes 0 and 2 and q13 those of lanes 1 and 3. unpacklo then takes each
  // pair's T and unpackhi its H bits, with the lanes back in the order 0 to 3.
  const __m256d q02 = _mm256_insertf128_pd(_mm256_castpd128_pd256(p0), p2, 1);
  const __m256d q13 = _mm256_insertf128_pd(_mm256_castpd128_pd256(p1), p3, 1);
  const __m256d tail = _mm256_unpacklo_pd(q02, q13);
  const __m256i high = _mm256_castpd_si256(_mm256_unpackhi_pd(q02, q13));
  // Adding k << 45 puts k's bits from 7 upward into the exponent field at bit 52 and its low seven
  // bits onto the mantissa. That is why each table entry stores H less k << 45, so the sum is
  // exactly the scale.
  const __m256d scale = _mm256_castsi256_pd(_mm256_add_epi64(high, _mm256_slli_epi64(ki, 45)));
  const __m256d r2 = _mm256_mul_pd(r, r);
  // The polynomial is split into pairs that are combined with r^2 and r^4, so the chains run side
  // by side. The grouping and the fused steps are part of reproducing the library's rounding.
  const __m256d p23 = _mm256_fmadd_pd(r, _mm256_set1_pd(0x1.555555555543cp-3),
                                      _mm256_set1_pd(0x1.ffffffffffdbdp-2));
  const __m256d p45 = _mm256_fmadd_pd(r, _mm256_set1_pd(0x1.1111167a4d017p-7),
                                      _mm256_set1_pd(0x1.55555cf172b91p-5));
  __m256d tmp = _mm256_add_pd(tail, r);
  tmp = _mm256_fmadd_pd(r2, p23, tmp);
  tmp = _mm256_fmadd_pd(_mm256_mul_pd(r2, r2), p45, tmp);
  // scale + scale * tmp in one fused step gives scale * (1 + tmp), the final result.
  return reinterpret_cast<V4>(_mm256_fmadd_pd(scale, tmp, scale));
}

// True only when all four lanes are positive, normal and finite. Zero, subnormals, negatives, Inf
// and NaN each fail one of the two comparisons.
TERVALEN_WIDE_INLINE bool positive_normal4(V4 x) {
  return all4((x >= log_recipe_constants::kSmallestNormal) & (x < splat4(HUGE_VAL)));
}

// Row of the table entry of one lane, from the input's bits in general
// registers: that path is shorter than from the vector lanes.
TERVALEN_WIDE_INLINE const double* log_entry(const double* p, const LogTableEntry* table) {
  using namespace log_recipe_constants;
  std::uint64_t bits;
  std::memcpy(&bits, p, sizeof bits);
  // Adding kMantissaShift and then shifting and masking picks the row from the upper mantissa
  // bits. The returned pointer is the row's invc, and the doubles that follow are read as logc_hi
  // and logc_lo.
  return &table[((bits + kMantissaShift) >> kTableShift) & kTableMask].invc;
}

// log_recipe on four positive normal lanes x = p[0..3], operation for operation.
TERVALEN_WIDE_INLINE V4 log4_by_table(V4 x, const double* p, const LogTableEntry* table) {
  using namespace log_recipe_constants;
  const double* e0 = log_entry(p, table);
  const double* e1 = log_entry(p + 1, table);
  const double* e2 = log_entry(p + 2, table);
  const double* e3 = log_entry(p + 3, table);
  const U4 u = reinterpret_cast<U4>(x) + kMantissaShift;
  // The exponent field is placed under a fixed exponent tag and read back as a double less
  // kExponentTagBias. This gives dk without an integer-to-double conversion instruction.
  const V4 dk = reinterpret_cast<V4>((u >> 52) | kExponentTag) - kExponentTagBias;
  // Four scalar loads of (invc, logc_hi) and (logc_lo, unused) pairs, as in exp4.
  const __m256d a02 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(e0)), _mm_load_pd(e2), 1);
  const __m256d a13 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(e1)), _mm_load_pd(e3), 1);
  const __m256d b02 =
      _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(e0 + 2)), _mm_load_pd(e2 + 2), 1);
  const __m256d b13 =
      _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(e1 + 2)), _mm_load_pd(e3 + 2), 1);
  // The same interleave as in exp4: the pairs of lanes 0/2 and 1/3 are unpacked back into lane
  // order.
  const V4 invc = reinterpret_cast<V4>(_mm256_unpacklo_pd(a02, a13));
  const V4 logc_hi = reinterpret_cast<V4>(_mm256_unpackhi_pd(a02, a13));
  const V4 logc_lo = reinterpret_cast<V4>(_mm256_unpacklo_pd(b02, b13));
  // z is the reduced mantissa under kMantissaBase's exponent. Splitting it into zh, its upper
  // bits, and zl = z - zh lets r be formed in the two parts the scalar recipe uses.
  const U4 zbits = (u & kMantissaMask) + kMantissaBase;
  const V4 z = reinterpret_cast<V4>(zbits);
  const V4 zh = reinterpret_cast<V4>(zbits & kUpperBits);
  const V4 zl = z - zh;
  const V4 r = (zh * invc - 1.0) + zl * invc;
  const V4 w = dk * kLn2Hi + logc_hi;
  // hi is the rounded sum of w and r, and lo is the error of that rounding. lo joins the small
  // terms and is only added back in the final sum.
  const V4 hi = w + r;
  const V4 lo = (w - hi) + r;
  const V4 r2 = r * r;
  const V4 r4 = r2 * r2;
  const V4 p0 = r2 * (kP0 + r * kP1);
  const V4 p1 = r4 * (kP2 + r * kP3) + (r4 * r2) * ((kP4 + r * kP5) + r2 * kP6);
  return hi + ((((dk * kLn2Lo + logc_lo) + lo) + p0) + p1);
}

// Runs when log_table() gives null. The log comes from the series in s = f / (2 + f) over the
// reduced mantissa f, using the kLg constants, with no table rows.
TERVALEN_WIDE_INLINE V4 log4_by_division(V4 x) {
  using namespace log_recipe_constants;
  const U4 u = reinterpret_cast<U4>(x) + kMantissaShift;
  const V4 dk = reinterpret_cast<V4>((u >> 52) | kExponentTag) - kExponentTagBias;
  const V4 f = reinterpret_cast<V4>((u & kMantissaMask) + kMantissaBase) - 1.0;
  const V4 s = f / (2.0 + f);
  const V4 z = s * s;
  const V4 w = z * z;
  const V4 t1 = w * (kLg2 + w * (kLg4 + w * kLg6));
  const V4 t2 = z * (kLg1 + w * (kLg3 + w * (kLg5 + w * kLg7)));
  const V4 r = t2 + t1;
  const V4 hfsq = 0.5 * f * f;
  return dk * kLn2Hi - ((hfsq - (s * (hfsq + r) + dk * kLn2Lo)) - f);
}

// R(a) by the rational approximation (hart_ratio four lanes wide, which the
// template cannot be outside the wide target), one block and two blocks side
// by side: one block's Horner chains alone leave the pipes waiting on
// latency. Then by the continued fraction.
TERVALEN_WIDE_INLINE V4 rational_ratio4(V4 a) {
  // The numerator has degree 6 (seven coefficients) and the denominator degree 7 (eight). Both are
  // evaluated by Horner's rule in the same loop, so their chains overlap.
  V4 num = kHartNumerator[0] * a + kHartNumerator[1];
  V4 den = kHartDenominator[0] * a + kHartDenominator[1];
#pragma GCC unroll 8
  for (int k = 2; k < 7; ++k) {
    num = num * a + kHartNumerator[k];
    den = den * a + kHartDenominator[k];
  }
  den = den * a + kHartDenominator[7];
  return num / den;
}

// The same steps as rational_ratio4 on two blocks, interleaved. Each lane's operations and their
// order are unchanged, so the results equal two separate calls.
TERVALEN_WIDE_INLINE void rational_ratio4x2(V4 a0, V4 a1, V4* r0, V4* r1) {
  V4 n0 = kHartNumerator[0] * a0 + kHartNumerator[1];
  V4 n1 = kHartNumerator[0] * a1 + kHartNumerator[1];
  V4 d0 = kHartDenominator[0] * a0 + kHartDenominator[1];
  V4 d1 = kHartDenominator[0] * a1 + kHartDenominator[1];
#pragma GCC unroll 8
  for (int k = 2; k < 7; ++k) {
    n0 = n0 * a0 + kHartNumerator[k];
    n1 = n1 * a1 + kHartNumerator[k];
    d0 = d0 * a0 + kHartDenominator[k];
    d1 = d1 * a1 + kHartDenominator[k];
  }
  d0 = d0 * a0 + kHartDenominator[7];
  d1 = d1 * a1 + kHartDenominator[7];
  *r0 = n0 / d0;
  *r1 = n1 / d1;
}

// fraction_ratio and short_fraction_ratio four lanes wide.
TERVALEN_WIDE_INLINE V4 fraction_ratio4(V4 a) {
  // Numerator p and denominator d both follow x_k = a * x_(k-1) + k * x_(k-2) up to
  // kNormalFractionDepth. a + 0.65 takes the place of a in the last step, and the ratio is p / (d
  // * kSqrt2TimesSqrtPi).
  V4 p_prev = splat4(1.0);
  V4 p = a;
  V4 d_prev = a;
  V4 d = a * a + 1.0;
#pragma GCC unroll 20
  for (int k = 2; k < kNormalFractionDepth; ++k) {
    const V4 p_next = a * p + static_cast<double>(k) * p_prev;
    const V4 d_next = a * d + static_cast<double>(k) * d_prev;
    p_prev = p;
    p = p_next;
    d_prev = d;
    d = d_next;
  }
  const V4 last = a + 0.65;
  p = last * p + static_cast<double>(kNormalFractionDepth) * p_prev;
  d = last * d + static_cast<double>(kNormalFractionDepth) * d_prev;
  return p / (d * kSqrt2TimesSqrtPi);
}

// Two blocks side by side: one block's chain of twenty steps alone leaves
// the pipes waiting on latency.
TERVALEN_WIDE_INLINE void fraction_ratio4x2(V4 a0, V4 a1, V4* r0, V4* r1) {
  // The recurrence of fraction_ratio4 run on two blocks step by step. Every lane's arithmetic is
  // unchanged, so the results match two single-block calls.
  V4 p_prev0 = splat4(1.0), p_prev1 = splat4(1.0);
  V4 p0 = a0, p1 = a1;
  V4 d_prev0 = a0, d_prev1 = a1;
  V4 d0 = a0 * a0 + 1.0, d1 = a1 * a1 + 1.0;
#pragma GCC unroll 20
  for (int k = 2; k < kNormalFractionDepth; ++k) {
    const V4 p_next0 = a0 * p0 + static_cast<double>(k) * p_prev0;
    const V4 p_next1 = a1 * p1 + static_cast<double>(k) * p_prev1;
    const V4 d_next0 = a0 * d0 + static_cast<double>(k) * d_prev0;
    const V4 d_next1 = a1 * d1 + static_cast<double>(k) * d_prev1;
    p_prev0 = p0;
    p_prev1 = p1;
    p0 = p_next0;
    p1 = p_next1;
    d_prev0 = d0;
    d_prev1 = d1;
    d0 = d_next0;
    d1 = d_next1;
  }
  const V4 last0 = a0 + 0.65, last1 = a1 + 0.65;
  p0 = last0 * p0 + static_cast<double>(kNormalFractionDepth) * p_prev0;
  p1 = last1 * p1 + static_cast<double>(kNormalFractionDepth) * p_prev1;
  d0 = last0 * d0 + static_cast<double>(kNormalFractionDepth) * d_prev0;
  d1 = last1 * d1 + static_cast<double>(kNormalFractionDepth) * d_prev1;
  *r0 = p0 / (d0 * kSqrt2TimesSqrtPi);
  *r1 = p1 / (d1 * kSqrt2TimesSqrtPi);
}

// The same fraction cut off after four levels and evaluated from the inside out. That is five
// divisions in a row per lane, which is why far lanes are batched rather than left to stall a
// block.
TERVALEN_WIDE_INLINE V4 short_fraction_ratio4(V4 a) {
  const V4 c = a + 1.0 / (a + 2.0 / (a + 3.0 / (a + 4.0 / (a + 0.65))));
  return 1.0 / (c * kSqrt2TimesSqrtPi);
}

// R(a) past the rational range: the deep fraction below 64, the short one
// from there on (and for NaN).
TERVALEN_WIDE_INLINE V4 continued_ratio4(V4 a) {
  // Uniform blocks run one formula. A block with both kinds of lane computes both and selects per
  // lane, which costs both chains.
  const M4 deep = a < kNormalFractionLimit;
  if (all4(deep)) return fraction_ratio4(a);
  if (!any4(deep)) return short_fraction_ratio4(a);
  return deep ? fraction_ratio4(a) : short_fraction_ratio4(a);
}

TERVALEN_WIDE_INLINE V4 with_sign_of_upper4(V4 r, V4 x) {
  // Sets the ratio's sign bit where x > 0, marking an upper tail for the finish helpers. For
  // example, x = 1.5 yields a negative ratio, and finish_normal_cdf4 then returns 1 - |ratio| * e.
  // Lanes with x <= 0 or NaN keep the sign of r.
  const M4 upper = (x > 0.0) & M4{INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN};
  return reinterpret_cast<V4>(reinterpret_cast<M4>(r) | upper);
}

// A block with a lane past the rational range (or NaN): both formulas, and
// each lane takes its own.
TERVALEN_WIDE __attribute__((noinline)) V4 prepare_normal_mixed(V4 x) {
  // noinline keeps this rare path out of every kernel that inlines prepare_normal4.
  const V4 a = abs4(x);
  const M4 rational = a < kNormalRationalLimit;
  // Far-tail blocks (times deep in an integral's tail) have no rational lane.
  const V4 r = !any4(rational) ? continued_ratio4(a)
                               : rational ? rational_ratio4(a) : continued_ratio4(a);
  return with_sign_of_upper4(r, x);
}

// Signed tail ratios of four lanes (prepare_normal_cdf).
TERVALEN_WIDE_INLINE V4 prepare_normal4(V4 x) {
  const V4 a = abs4(x);
  // The common case is every lane inside kNormalRationalLimit, which needs one rational evaluation
  // for the block. A NaN lane fails the comparison and goes to the mixed path.
  if (!all4(a < kNormalRationalLimit)) return prepare_normal_mixed(x);
  return with_sign_of_upper4(rational_ratio4(a), x);
}

// -x^2 / 2 as (|x| * -0.5) * |x|. The order of the two multiplications fixes the rounding, and the
// tail loop mixes these results with normal_exponent's.
TERVALEN_WIDE_INLINE V4 normal_exponent4(V4 x) {
  const V4 a = abs4(x);
  return (a * -0.5) * a;
}

// p = |ratio| * e is the tail probability. A set sign bit (x > 0) means p is the upper tail, so
// Phi = 1 - p there; otherwise Phi = p.
TERVALEN_WIDE_INLINE V4 finish_normal_cdf4(V4 ratio, V4 e) {
  const V4 p = abs4(ratio) * e;
  const M4 upper = reinterpret_cast<M4>(ratio) < 0;
  return upper ? splat4(1.0) - p : p;
}

// Keeps positive, finite densities. Zero, negative, Inf and NaN all become 0.
TERVALEN_WIDE_INLINE V4 finish_density4(V4 d) {
  const M4 keep = (d > 0.0) & (d < splat4(HUGE_VAL));
  return keep ? d : splat4(0.0);
}

// Values above 1 clamp to 1. Non-positive values, Inf and NaN give 0.
TERVALEN_WIDE_INLINE V4 finish_cdf4(V4 c) {
  const M4 keep = (c > 0.0) & (c < splat4(HUGE_VAL));
  const V4 clamped = c < 1.0 ? c : splat4(1.0);
  return keep ? clamped : splat4(0.0);
}

// finish_normal_upper, finish_survival and finish_survival_from.
TERVALEN_WIDE_INLINE V4 finish_normal_upper4(V4 ratio, V4 e) {
  const V4 p = abs4(ratio) * e;
  const M4 upper = reinterpret_cast<M4>(ratio) < 0;
  return upper ? p : splat4(1.0) - p;
}

// Clamps to [0, 1]. A NaN fails s < 1 and becomes 1.
TERVALEN_WIDE_INLINE V4 finish_survival4(V4 s) {
  const V4 floored = s > 0.0 ? s : splat4(0.0);
  return s < 1.0 ? floored : splat4(1.0);
}

// Above one half, survival is rebuilt from the tail s rather than as 1 - c, which would cancel.
// For example, q = 0.2 and Phi = 0.875 give c = 0.7 and s = 0.125, and 0.2 + 0.8 * 0.125 = 0.3 = 1
// - c. A NaN s fails s >= 0 and falls back to 1 - c.
TERVALEN_WIDE_INLINE V4 finish_survival_from4(V4 c, V4 q, V4 s) {
  const M4 from_tail = (c > 0.5) & (s >= 0.0);
  const V4 capped = s < 1.0 ? s : splat4(1.0);
  const V4 upper = finish_survival4(q + (1.0 - q) * capped);
  return from_tail ? upper : 1.0 - c;
}

// Whole blocks go through exp4, and the last zero to three values go through std::exp.
TERVALEN_WIDE void exp_lanes4(const double* in, double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) store4(out + i, exp4(load4(in + i)));
  for (; i < n; ++i) out[i] = std::exp(in[i]);
}

template <bool by_table>
TERVALEN_WIDE_INLINE V4 log4(V4 x, const double* p, const LogTableEntry* table) {
  return by_table ? log4_by_table(x, p, table) : log4_by_division(x);
}

// Blocks with a lane outside the positive normal range (subnormal, zero,
// negative, Inf, NaN) go lane by lane through log_recipe, out of the inner
// loop, which then keeps its constants in registers.
template <bool by_table>
TERVALEN_WIDE void log_lanes4(const double* in, double* out, std::size_t n,
                              const LogTableEntry* table) {
  std::size_t i = 0;
  while (i + 4 <= n) {
    // Two blocks at a time, so that their long chains overlap.
    for (; i + 8 <= n; i += 8) {
      const V4 x0 = load4(in + i);
      const V4 x1 = load4(in + i + 4);
      // The first pair with a lane out of range stops the fast loop, and the code below handles
      // that pair's first block. The outer loop then resumes pairs from the block after it.
      if (!positive_normal4(x0) || !positive_normal4(x1)) break;
      const V4 y0 = log4<by_table>(x0, in + i, table);
      const V4 y1 = log4<by_table>(x1, in + i + 4, table);
      store4(out + i, y0);
      store4(out + i + 4, y1);
    }
    // Reached when fewer than eight values remain or after a break. With fewer than four left,
    // only the scalar tail remains.
    if (i + 4 > n) break;
    const V4 x = load4(in + i);
    if (positive_normal4(x)) {
      store4(out + i, log4<by_table>(x, in + i, table));
    } else {
      for (std::size_t k = i; k < i + 4; ++k) out[k] = log_recipe(in[k]);
    }
    i += 4;
  }
  // The last one to three values go through log_recipe.
  for (; i < n; ++i) out[i] = log_recipe(in[i]);
}

// Lanes past the rational range (or NaN) set aside by the ratio pass: their
// inputs (the pass may overwrite them with the exponents) and positions.
struct FarNormalLanes {
  // The buffer gains at most eight lanes per group, and the queueing code flushes it before it
  // could overflow.
  static constexpr std::size_t kCapacity = 64;
  alignas(32) double x[kCapacity];
  // Each lane's index in the ratio column, stored as 32 bits.
  std::uint32_t at[kCapacity];
  std::size_t count = 0;
};

// The continued fraction of the set-aside lanes, four at a time, signed,
// into their ratio slots.
TERVALEN_WIDE __attribute__((noinline)) void finish_far_normal_lanes(FarNormalLanes& far,
                                                                    double* ratio) {
  std::size_t k = 0;
  // Pairs of blocks take the interleaved deep fraction when every lane is below
  // kNormalFractionLimit; otherwise each block chooses per lane.
  for (; k + 8 <= far.count; k += 8) {
    const V4 x0 = load4(far.x + k);
    const V4 x1 = load4(far.x + k + 4);
    const V4 a0 = abs4(x0);
    const V4 a1 = abs4(x1);
    V4 r0, r1;
    if (all4((a0 < kNormalFractionLimit) & (a1 < kNormalFractionLimit))) {
      fraction_ratio4x2(a0, a1, &r0, &r1);
    } else {
      r0 = continued_ratio4(a0);
      r1 = continued_ratio4(a1);
    }
    r0 = with_sign_of_upper4(r0, x0);
    r1 = with_sign_of_upper4(r1, x1);
    for (int j = 0; j < 4; ++j) {
      ratio[far.at[k + static_cast<std::size_t>(j)]] = r0[j];
      ratio[far.at[k + 4 + static_cast<std::size_t>(j)]] = r1[j];
    }
  }
  for (; k + 4 <= far.count; k += 4) {
    const V4 xv = load4(far.x + k);
    const V4 a = abs4(xv);
    const V4 r = with_sign_of_upper4(continued_ratio4(a), xv);
    for (int j = 0; j < 4; ++j) ratio[far.at[k + static_cast<std::size_t>(j)]] = r[j];
  }
  // Any remaining one to three lanes use the scalar prepare_normal_cdf. Resetting count lets the
  // buffer fill again.
  for (; k < far.count; ++k) ratio[far.at[k]] = prepare_normal_cdf(far.x[k]);
  far.count = 0;
}

TERVALEN_WIDE void prepare_normal_lanes4(const double* x, std::size_t n, double* ratio,
                                         double* expo) {
  std::size_t i = 0;
  // Far lanes are few and their fraction is five divisions in a row: set
  // aside, they go through it four at a time instead of holding up a block.
  FarNormalLanes far;
  // Groups of eight values. The exponents of all eight lanes are always stored, whichever formula
  // their ratios take.
  for (; i + 8 <= n; i += 8) {
    const V4 x0 = load4(x + i);
    const V4 x1 = load4(x + i + 4);
    const V4 a0 = abs4(x0);
    const V4 a1 = abs4(x1);
    // One bit per lane: bits 0 to 3 for the first block and 4 to 7 for the second, set where |x| <
    // kNormalRationalLimit, and clear for NaN. For example, 0xF7 means only x[i+3] is far.
    const int near = _mm256_movemask_pd(reinterpret_cast<__m256d>(a0 < kNormalRationalLimit)) |
                     (_mm256_movemask_pd(reinterpret_cast<__m256d>(a1 < kNormalRationalLimit))
                      << 4);
    // With any near lane, all eight get the rational ratio first. Far lanes' slots are rewritten
    // later when the set-aside lanes are finished.
    if (near != 0) {
      V4 r0, r1;
      rational_ratio4x2(a0, a1, &r0, &r1);
      store4(ratio + i, with_sign_of_upper4(r0, x0));
      store4(ratio + i + 4, with_sign_of_upper4(r1, x1));
    }
    if (near == 0) {
      // Deep in a tail: the whole group takes the fraction at once.
      if (all4((a0 < kNormalFractionLimit) & (a1 < kNormalFractionLimit))) {
        V4 r0, r1;
        fraction_ratio4x2(a0, a1, &r0, &r1);
        store4(ratio + i, with_sign_of_upper4(r0, x0));
        store4(ratio + i + 4, with_sign_of_upper4(r1, x1));
      } else {
        store4(ratio + i, prepare_normal_mixed(x0));
        store4(ratio + i + 4, prepare_normal_mixed(x1));
      }
    } else if (near != 0xFF) {
      if (far.count + 8 > FarNormalLanes::kCapacity) finish_far_normal_lanes(far, ratio);
      for (std::size_t j = 0; j < 8; ++j) {
        if ((near >> j & 1) == 0) {
          far.x[far.count] = x[i + j];
          far.at[far.count++] = static_cast<std::uint32_t>(i + j);
        }
      }
    }
    store4(expo + i, normal_exponent4(x0));
    store4(expo + i + 4, normal_exponent4(x1));
  }
  // Must flush before returning, or queued slots would keep rational ratios. The remaining blocks
  // use prepare_normal4, which handles far lanes in place.
  finish_far_normal_lanes(far, ratio);
  for (; i + 4 <= n; i += 4) {
    const V4 xv = load4(x + i);
    store4(ratio + i, prepare_normal4(xv));
    store4(expo + i, normal_exponent4(xv));
  }
  // The last one to three values go through the scalar recipes.
  for (; i < n; ++i) {
    const double xi = x[i];
    ratio[i] = prepare_normal_cdf(xi);
    expo[i] = normal_exponent(xi);
  }
}

// logs_to_z holds log t on entry. On exit it holds z = (log t - meanlog) / sdlog, or -z^2 / 2 with
// `exponent`. Lanes whose t is not positive (or is NaN) carry z = 0 instead. Returns the multiple
// of four done.
template <bool exponent>
TERVALEN_WIDE std::size_t lognormal_z4(const double* t, const double* meanlog,
                                       const double* sdlog, std::size_t n, double* logs_to_z) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const V4 z = (load4(logs_to_z + i) - load4(meanlog + i)) / load4(sdlog + i);
    const V4 kept = load4(t + i) > 0.0 ? z : splat4(0.0);
    store4(logs_to_z + i, exponent ? normal_exponent4(kept) : kept);
  }
  return i;
}

// mask fixes the channels at compile time, using the kChannelDensity, kChannelCdf and
// kChannelSurvival bits. The dispatcher instantiates one kernel for each mask from 1 to 7.
template <std::uint8_t mask>
TERVALEN_WIDE std::size_t lognormal_finish4(const LaneColumns& c, const double* expo,
                                            const double* ratio, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const V4 t = load4(c.t + i);
    const V4 sd = load4(c.p1 + i);
    // Lanes with t or sdlog not positive, or NaN, get density and CDF 0. Their survival is then 1
    // - 0 = 1, because from_tail needs a CDF above one half.
    const M4 valid = (t > 0.0) & (sd > 0.0);
    const V4 one_minus_q = 1.0 - load4(c.q + i);
    const V4 e = load4(expo + i);
    if constexpr ((mask & kChannelDensity) != 0) {
      // e enters as exp(-z^2 / 2), so e * kInvSqrt2Pi is the normal density at z. Dividing by t *
      // sdlog turns it into a density in t, which is then scaled by 1 - q.
      const V4 d = e * kInvSqrt2Pi / (t * sd) * one_minus_q;
      store4(c.density + i, valid ? finish_density4(d) : splat4(0.0));
    }
    if constexpr ((mask & (kChannelCdf | kChannelSurvival)) != 0) {
      const V4 r = load4(ratio + i);
      // The CDF is (1 - q) * Phi(z), clamped. The survival uses the upper tail Phi(-z) from the
      // same tagged ratio.
      const V4 f = finish_cdf4(one_minus_q * finish_normal_cdf4(r, e));
      const V4 stored = valid ? f : splat4(0.0);
      if constexpr ((mask & kChannelCdf) != 0) store4(c.cdf + i, stored);
      if constexpr ((mask & kChannelSurvival) != 0) {
        store4(c.survival + i,
               finish_survival_from4(stored, load4(c.q + i), finish_normal_upper4(r, e)));
      }
    }
  }
  return i;
}

// With `check`, also whether every lane is valid and regular (t finite and
// positive, B and A not negative, sv positive, A above the zero range): the
// arguments are computed either way; returns the lanes done, or 0 when a
// checked lane fails.
template <bool check>
TERVALEN_WIDE std::size_t lba_regular_arguments4(const double* t, const double* v,
                                                 const double* B, const double* A,
                                                 const double* sv, std::size_t count, double* z1,
                                                 double* z2) {
  M4 ok = {-1, -1, -1, -1};
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    const V4 tv = load4(t + j);
    const V4 bv = load4(B + j);
    const V4 av = load4(A + j);
    const V4 svv = load4(sv + j);
    // z1 = (B - v t) / (sv t) and z2 = (A + B - v t) / (sv t). For example, t = 1, v = 2, B = 1, A
    // = 0.5 and sv = 1 give z1 = -1 and z2 = -0.5. They are written even for lanes the check
    // rejects.
    const V4 b_vt = bv - load4(v + j) * tv;
    const V4 sv_t = svv * tv;
    store4(z1 + j, b_vt / sv_t);
    store4(z2 + j, (av + b_vt) / sv_t);
    if (check) {
      ok &= (tv > 0.0) & (tv < splat4(HUGE_VAL)) & (bv >= 0.0) & (av >= 0.0) & (svv > 0.0) &
            (av > kLbaMinRange);
    }
  }
  // Unchecked, it returns count rounded down to a multiple of four. Checked, one failing lane
  // anywhere makes it 0, although z1 and z2 have been written.
  return check && !all4(ok) ? 0 : j;
}

// Whether every lane is valid (t finite and positive, threshold and range
// not negative, scale positive) and in the regular group (range above
// min_range, or at it when `inclusive`).
TERVALEN_WIDE bool all_regular4(const double* t, const double* threshold, const double* range,
                                const double* scale, std::size_t n, double min_range,
                                bool inclusive) {
  M4 ok = {-1, -1, -1, -1};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const V4 tv = load4(t + i);
    const V4 rv = load4(range + i);
    // A range equal to min_range counts as regular only when `inclusive`. A NaN in any column
    // fails its comparison and makes the answer false.
    const M4 regular = inclusive ? rv >= min_range : rv > min_range;
    ok &= (tv > 0.0) & (tv < splat4(HUGE_VAL)) & (load4(threshold + i) >= 0.0) & (rv >= 0.0) &
          (load4(scale + i) > 0.0) & regular;
  }
  bool all = all4(ok);
  // The one to three remaining values get the same tests in scalar form. Combining them with &
  // evaluates every test.
  for (; i < n; ++i) {
    const bool regular = inclusive ? range[i] >= min_range : range[i] > min_range;
    all &= (t[i] > 0.0) & (t[i] < HUGE_VAL) & (threshold[i] >= 0.0) & (range[i] >= 0.0) &
           (scale[i] > 0.0) & regular;
  }
  return all;
}

// Normalisers of blocks whose (v, sv) bits all match one of four slots;
// stops at the first block with a lane that matches none.
TERVALEN_WIDE std::size_t lba_normalizer_slots4(const double* v, const double* sv,
                                                std::size_t from, std::size_t n,
                                                const std::uint64_t* key_v,
                                                const std::uint64_t* key_sv,
                                                const double* value, double* norms) {
  // Keys compare as raw 64-bit patterns, so 0.0 and -0.0 are different keys, and a NaN matches
  // only a key with identical bits.
  __m256i kv[4], ks[4];
  __m256d kval[4];
  for (int k = 0; k < 4; ++k) {
    kv[k] = _mm256_set1_epi64x(static_cast<long long>(key_v[k]));
    ks[k] = _mm256_set1_epi64x(static_cast<long long>(key_sv[k]));
    kval[k] = _mm256_set1_pd(value[k]);
  }
  std::size_t j = from;
  // When all four slots share one sv, a block first checks that its sv lanes equal it, then v
  // alone chooses the slot. A block failing either test leaves the general loop below to retry it
  // with full comparisons.
  if (key_sv[1] == key_sv[0] && key_sv[2] == key_sv[0] && key_sv[3] == key_sv[0]) {
    // One sv in every slot (the usual design): blocks of that sv compare v only.
    for (; j + 4 <= n; j += 4) {
      const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + j));
      const __m256i sb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sv + j));
      __m256i found = _mm256_cmpeq_epi64(sb, ks[0]);
      if (_mm256_movemask_pd(_mm256_castsi256_pd(found)) != 0xF) break;
      __m256i hit = _mm256_cmpeq_epi64(vb, kv[0]);
      __m256d out = kval[0];
      found = hit;
      for (int k = 1; k < 4; ++k) {
        hit = _mm256_cmpeq_epi64(vb, kv[k]);
        // The blend starts from slot 0's value and overwrites lanes that hit, so the last matching
        // slot wins when keys repeat.
        out = _mm256_blendv_pd(out, kval[k], _mm256_castsi256_pd(hit));
        found = _mm256_or_si256(found, hit);
      }
      if (_mm256_movemask_pd(_mm256_castsi256_pd(found)) != 0xF) break;
      _mm256_storeu_pd(norms + j, out);
    }
  }
  for (; j + 4 <= n; j += 4) {
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + j));
    const __m256i sb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sv + j));
    __m256i found = _mm256_setzero_si256();
    __m256d out = kval[0];
    for (int k = 0; k < 4; ++k) {
      const __m256i hit =
          _mm256_and_si256(_mm256_cmpeq_epi64(vb, kv[k]), _mm256_cmpeq_epi64(sb, ks[k]));
      out = _mm256_blendv_pd(out, kval[k], _mm256_castsi256_pd(hit));
      found = _mm256_or_si256(found, hit);
    }
    if (_mm256_movemask_pd(_mm256_castsi256_pd(found)) != 0xF) break;
    _mm256_storeu_pd(norms + j, out);
  }
  // The first index not filled: `from` itself when the first block misses, otherwise `from` plus a
  // multiple of four.
  return j;
}

template <std::uint8_t mask>
TERVALEN_WIDE std::size_t lba_regular_finish4(const LaneColumns& c, const double* e_z1,
                                              const double* e_z2, const double* ratio_z1,
                                              const double* ratio_z2, const double* norms,
                                              std::size_t count) {
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    const V4 e1 = load4(e_z1 + j);
    const V4 e2 = load4(e_z2 + j);
    const V4 pdf1 = kInvSqrt2Pi * e1;
    const V4 pdf2 = kInvSqrt2Pi * e2;
    const V4 r1 = load4(ratio_z1 + j);
    const V4 r2 = load4(ratio_z2 + j);
    const V4 cdf1 = finish_normal_cdf4(r1, e1);
    const V4 cdf2 = finish_normal_cdf4(r2, e2);
    // Upper tails where z1 > 0, as the scalar recipe.
    const V4 tail1 = abs4(r1) * e1;
    const V4 tail2 = abs4(r2) * e2;
    // The tag on r1 means z1 > 0. With A >= 0 and t, sv > 0, z2 >= z1, so both tails are upper
    // ones, and differences of tails replace differences of CDFs that are close to 1.
    const M4 both_upper = reinterpret_cast<M4>(r1) < 0;
    const V4 v = load4(c.p0 + j);
    const V4 A = load4(c.p2 + j);
    const V4 sv = load4(c.p3 + j);
    // The normaliser and P(drift < 0) from the tagged tail, as the scalar recipe.
    const V4 tagged = load4(norms + j);
    const M4 positive_drift = reinterpret_cast<M4>(tagged) < 0;
    const V4 drift_tail = abs4(tagged);
    // For example, tagged = -0.1 means positive drift with tail 0.1, giving norm = 0.9 and
    // negative_drift = 0.1. tagged = 0.3 gives norm = 0.3 and negative_drift = 0.7.
    const V4 norm = positive_drift ? 1.0 - drift_tail : drift_tail;
    const V4 negative_drift = positive_drift ? drift_tail : 1.0 - drift_tail;
    const V4 one_minus_q = 1.0 - load4(c.q + j);
    if constexpr ((mask & kChannelDensity) != 0) {
      const V4 spread = both_upper ? tail1 - tail2 : cdf2 - cdf1;
      // The density is ((phi(z1) - phi(z2)) * sv + (Phi(z2) - Phi(z1)) * v) / (norm * A), scaled
      // by 1 - q. The CDF difference comes from the tails when both are upper ones.
      const V4 d = ((pdf1 - pdf2) * sv + spread * v) / (norm * A) * one_minus_q;
      store4(c.density + j, finish_density4(d));
    }
    if constexpr ((mask & (kChannelCdf | kChannelSurvival)) != 0) {
      const V4 t = load4(c.t + j);
      const V4 b_vt = load4(c.p1 + j) - v * t;
      const V4 ts = t * sv;
      const V4 lower =
          ((((pdf1 - pdf2) * ts + cdf1 * b_vt - (b_vt + A) * cdf2) / A) + 1.0) / norm;
      const V4 from_tails =
          (((ts * pdf1 - b_vt * tail1) - (ts * pdf2 - (b_vt + A) * tail2)) / A) / norm;
      // The raw CDF is clamped once before the 1 - q scaling and once after it.
      const V4 raw = both_upper ? from_tails : lower;
      const V4 f = finish_cdf4(one_minus_q * finish_cdf4(raw));
      if constexpr ((mask & kChannelCdf) != 0) store4(c.cdf + j, f);
      if constexpr ((mask & kChannelSurvival) != 0) {
        // The complementary expression less P(drift < 0), over norm. finish_survival_from4 uses it
        // only where the CDF is above one half.
        const V4 upper =
            ((((b_vt + A) * cdf2 + ts * pdf2) - (b_vt * cdf1 + ts * pdf1)) / A - negative_drift) /
            norm;
        store4(c.survival + j, finish_survival_from4(f, load4(c.q + j), upper));
      }
    }
  }
  return j;
}

// Arguments on which the kernel's exp must give the library's bits before
// the wide path is trusted (another C library, or another version, may not).
bool exp_agrees_with_library() {
  // -745.0, 0.0 and -700.0 put the first and last blocks through exp_by_lane, so only the middle
  // eight values exercise exp4's table path.
  alignas(32) double in[16] = {-745.0, -0.5,   1e-3,  -2.5,      0.6931471805599453, 3.0,
                               -37.5,  -120.0, 7.25,  -0.03125,  -11.0,              200.0,
                               -1e-9,  0.0,    -700.0, 88.5};
  alignas(32) double out[16];
  exp_lanes4(in, out, 16);
  for (int i = 0; i < 16; ++i) {
    const double expected = std::exp(in[i]);
    // Compares bits rather than values, so any difference in the last bit disables the wide path.
    if (std::memcmp(&expected, &out[i], sizeof expected) != 0) return false;
  }
  return true;
}

bool machine_supports_wide() {
  // Decided once per process. The short-circuit && runs the exp check, which executes AVX2 code,
  // only after both features are confirmed.
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
           exp_agrees_with_library();
  }();
  return supported;
}

#else

// Builds without the kernels always take the scalar path.
bool machine_supports_wide() { return false; }

#endif

}  // namespace

// Takes effect at the next wide_lanes_active call on any thread.
void set_lane_mode(LaneMode mode) { lane_mode.store(static_cast<int>(mode)); }

// Scalar always wins. FromEnvironment also consults TERVALEN_SIMD, and any other mode still needs
// machine_supports_wide, so no mode can enable kernels the machine lacks.
bool wide_lanes_active() {
  const LaneMode mode = static_cast<LaneMode>(lane_mode.load(std::memory_order_relaxed));
  if (mode == LaneMode::Scalar) return false;
  if (mode == LaneMode::FromEnvironment && environment_wants_scalar()) return false;
  return machine_supports_wide();
}

// Reports the machine's ability only, not the lane mode or TERVALEN_SIMD.
const char* wide_lanes_target() { return machine_supports_wide() ? "avx2" : "scalar"; }

#ifdef TERVALEN_WIDE_LANES

void exp_lanes(const double* in, double* out, std::size_t n) { exp_lanes4(in, out, n); }

// log_table() may give null, in which case the division form runs, since it needs no table.
void log_lanes(const double* in, double* out, std::size_t n) {
  const LogTableEntry* table = log_table();
  if (table != nullptr) return log_lanes4<true>(in, out, n, table);
  log_lanes4<false>(in, out, n, table);
}

void prepare_normal_lanes(const double* x, std::size_t n, double* ratio, double* expo) {
  prepare_normal_lanes4(x, n, ratio, expo);
}

std::size_t lognormal_z_lanes(const double* t, const double* meanlog, const double* sdlog,
                              std::size_t n, double* logs_to_z, bool exponent) {
  return exponent ? lognormal_z4<true>(t, meanlog, sdlog, n, logs_to_z)
                  : lognormal_z4<false>(t, meanlog, sdlog, n, logs_to_z);
}

std::size_t lognormal_finish_lanes(const LaneColumns& c, const double* expo, const double* ratio,
                                   std::size_t n, std::uint8_t mask) {
  // A mask outside 1 to 7 selects no channel, so no lanes are done and 0 is returned.
  switch (mask) {
    case 1: return lognormal_finish4<1>(c, expo, ratio, n);
    case 2: return lognormal_finish4<2>(c, expo, ratio, n);
    case 3: return lognormal_finish4<3>(c, expo, ratio, n);
    case 4: return lognormal_finish4<4>(c, expo, ratio, n);
    case 5: return lognormal_finish4<5>(c, expo, ratio, n);
    case 6: return lognormal_finish4<6>(c, expo, ratio, n);
    case 7: return lognormal_finish4<7>(c, expo, ratio, n);
    default: return 0;
  }
}

std::size_t lba_regular_argument_lanes(const double* t, const double* v, const double* B,
                                       const double* A, const double* sv, std::size_t count,
                                       double* z1, double* z2) {
  // No validity check: the returned count covers every whole block.
  return lba_regular_arguments4<false>(t, v, B, A, sv, count, z1, z2);
}

std::size_t lba_checked_argument_lanes(const double* t, const double* v, const double* B,
                                       const double* A, const double* sv, std::size_t count,
                                       double* z1, double* z2) {
  // Returns 0 when any lane fails the validity test.
  return lba_regular_arguments4<true>(t, v, B, A, sv, count, z1, z2);
}

bool all_regular_lanes(const double* t, const double* threshold, const double* range,
                       const double* scale, std::size_t n, double min_range, bool inclusive) {
  return all_regular4(t, threshold, range, scale, n, min_range, inclusive);
}

std::size_t lba_normalizer_slot_lanes(const double* v, const double* sv, std::size_t from,
                                      std::size_t n, const std::uint64_t* key_v,
                                      const std::uint64_t* key_sv, const double* value,
                                      double* norms) {
  return lba_normalizer_slots4(v, sv, from, n, key_v, key_sv, value, norms);
}

std::size_t lba_regular_finish_lanes(const LaneColumns& c, const double* e_z1, const double* e_z2,
                                     const double* ratio_z1, const double* ratio_z2,
                                     const double* norms, std::size_t count, std::uint8_t mask) {
  // The same dispatch as lognormal_finish_lanes, one instantiation per channel mask. Other masks
  // do nothing and return 0.
  switch (mask) {
#define TERVALEN_LBA_FINISH(m) \
    case m: return lba_regular_finish4<m>(c, e_z1, e_z2, ratio_z1, ratio_z2, norms, count);
    TERVALEN_LBA_FINISH(1)
    TERVALEN_LBA_FINISH(2)
    TERVALEN_LBA_FINISH(3)
    TERVALEN_LBA_FINISH(4)
    TERVALEN_LBA_FINISH(5)
    TERVALEN_LBA_FINISH(6)
    TERVALEN_LBA_FINISH(7)
#undef TERVALEN_LBA_FINISH
    default: return 0;
  }
}

#else

// Never called: wide_lanes_active() is false.
void exp_lanes(const double* in, double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = std::exp(in[i]);
}

// The scalar recipe per value, as the wide kernel would give.
void log_lanes(const double* in, double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = log_recipe(in[i]);
}

void prepare_normal_lanes(const double* x, std::size_t n, double* ratio, double* expo) {
  for (std::size_t i = 0; i < n; ++i) {
    ratio[i] = prepare_normal_cdf(x[i]);
    expo[i] = normal_exponent(x[i]);
  }
}

// Zero lanes done, so the caller computes every value itself.
std::size_t lognormal_z_lanes(const double*, const double*, const double*, std::size_t, double*,
                              bool) {
  return 0;
}

std::size_t lognormal_finish_lanes(const LaneColumns&, const double*, const double*, std::size_t,
                                   std::uint8_t) {
  return 0;
}

std::size_t lba_regular_argument_lanes(const double*, const double*, const double*,
                                       const double*, const double*, std::size_t, double*,
                                       double*) {
  return 0;
}

std::size_t lba_checked_argument_lanes(const double*, const double*, const double*,
                                       const double*, const double*, std::size_t, double*,
                                       double*) {
  return 0;
}

bool all_regular_lanes(const double*, const double*, const double*, const double*, std::size_t,
                       double, bool) {
  return false;
}

// Returns `from`, the first index still to fill, just as the wide version does when the first
// block matches no slot.
std::size_t lba_normalizer_slot_lanes(const double*, const double*, std::size_t from, std::size_t,
                                      const std::uint64_t*, const std::uint64_t*, const double*,
                                      double*) {
  return from;
}

std::size_t lba_regular_finish_lanes(const LaneColumns&, const double*, const double*,
                                     const double*, const double*, const double*, std::size_t,
                                     std::uint8_t) {
  return 0;
}

#endif

}  // namespace wide
}  // namespace leaf
}  // namespace tervalen

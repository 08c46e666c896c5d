#include "leaf/leaf_families.hpp"

#include <algorithm>
#include <cmath>

#include "leaf/lane_vectors.hpp"
#include "leaf/lane_wide.hpp"
#include "leaf/log_tail.hpp"
#include "leaf/normal_cdf.hpp"

namespace tervalen {
namespace leaf {

namespace {

constexpr bool wants_density(std::uint8_t mask) { return (mask & kChannelDensity) != 0; }
constexpr bool wants_cdf(std::uint8_t mask) { return (mask & (kChannelCdf | kChannelSurvival)) != 0; }
constexpr bool wants_survival(std::uint8_t mask) { return (mask & kChannelSurvival) != 0; }

// Below this a CDF formed as 1 - upper tail has lost relative digits: the
// ex-Gaussian takes such lanes again by its lower-tail recipe.
constexpr double kSmallCdf = 1e-3;

// Side-tagged uncut ratio for the stable exp(c) * Phi(y) products: R(|y|),
// with the sign bit set when y is on the upper side.
inline double tagged_tail_ratio(double y, bool upper) {
  return with_sign_bit(normal_tail_ratio(std::fabs(y)), upper);
}

// exp(c) * Phi(y) from the tagged ratio, e = exp(-x^2/2) with x^2 = y^2 - 2c,
// and exp(c) (read only on the upper side).
inline double stable_exp_phi(double tagged, double e, double exp_c) {
  const double p = std::fabs(tagged) * e;
  return select_double(std::signbit(tagged), exp_c - p, p);
}

// log t for every lane, reusing the batch's last logs where the time is the
// same double (identical bits give the identical log).
void shared_log_lanes(PreparedSourceLeafBatch& batch, const double* t, double* out,
                      std::size_t n) {
  std::size_t changed = n;
  // A leaf at new times (the next panel of abscissae) shares none of them:
  // when the first few all differ, the comparing pass is skipped.
  const std::size_t probe = std::min<std::size_t>(n, 8);
  std::size_t probe_changed = 0;
  if (batch.log_times.size() >= n) {
    for (std::size_t i = 0; i < probe; ++i) {
      probe_changed += double_bits(batch.log_times[i]) != double_bits(t[i]);
    }
  }
  if (batch.log_times.size() < n) {
    batch.log_times.resize(n);
    batch.log_values.resize(n);
  } else if (probe_changed < probe) {
    // The saved logs go out while the times are compared: the next leaf at
    // the same times then needs no second pass.
    const double* saved_times = batch.log_times.data();
    const double* saved_logs = batch.log_values.data();
    changed = 0;
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = saved_logs[i];
      changed += double_bits(saved_times[i]) != double_bits(t[i]);
    }
    if (changed == 0) return;
  }
  double* times = batch.log_times.data();
  double* logs = batch.log_values.data();
  // Mostly new times (the next panel of abscissae): one pass over them all.
  if (4 * changed >= 3 * n) {
    log_lanes(t, out, n);
    std::copy(t, t + n, times);
    std::copy(out, out + n, logs);
    return;
  }
  // Otherwise the changed times, packed at the front of out, go through one
  // pass. Spreading them back from the last lane down reads each packed log
  // before its slot is overwritten (packed index <= lane).
  changed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    out[changed] = t[i];
    changed += double_bits(times[i]) != double_bits(t[i]);
  }
  log_lanes(out, out, changed);
  for (std::size_t i = n; i-- > 0;) {
    if (double_bits(times[i]) != double_bits(t[i])) {
      times[i] = t[i];
      logs[i] = out[--changed];
    }
    out[i] = logs[i];
  }
}

// The LBA normaliser Phi(v/sv), floored at 1e-10, is kept as its smaller
// tail with the sign bit set on the upper side (v > 0): the normaliser is
// then 1 - |x| and P(drift < 0) is |x| itself, which the survival needs
// whole where it falls below the rounding of 1 - Phi(v/sv).
inline double lba_tagged_normalizer(double v, double sv) {
  const double zn = v / sv;
  const double ratio = prepare_normal_cdf(zn);
  const double e = std::exp(normal_exponent(zn));
  const double norm = finish_normal_cdf(ratio, e);
  if (!(norm >= kLbaMinNormalizer && norm < kPosInf)) return kLbaMinNormalizer;
  return with_sign_bit(std::fabs(ratio) * e, std::signbit(ratio));
}

// Phi(v/sv) and Phi(-v/sv) (1 - the floored normaliser) from the tagged tail.
inline double lba_norm_from_tagged(double tagged) {
  const double p = std::fabs(tagged);
  return select_double(std::signbit(tagged), 1.0 - p, p);
}
inline double lba_negative_drift_from_tagged(double tagged) {
  const double p = std::fabs(tagged);
  return select_double(std::signbit(tagged), p, 1.0 - p);
}

// The tagged normaliser into the memo slot.
double lba_normalizer_miss(PreparedSourceLeafBatch& batch, std::size_t slot, double v, double sv) {
  const double tagged = lba_tagged_normalizer(v, sv);
  batch.normalizer_used[slot] = true;
  batch.normalizer_keys[slot][0] = double_bits(v);
  batch.normalizer_keys[slot][1] = double_bits(sv);
  batch.normalizer_values[slot] = tagged;
  return tagged;
}

// The tagged normaliser through the batch's memo keyed by the exact bits of
// v and sv.
inline double lba_normalizer(PreparedSourceLeafBatch& batch, double v, double sv) {
  const std::uint64_t kv = double_bits(v);
  const std::uint64_t ks = double_bits(sv);
  const std::size_t slot =
      static_cast<std::size_t>(((kv * 0x9E3779B97F4A7C15ULL) ^ (ks * 0xC2B2AE3D27D4EB4FULL)) >>
                               60) %
      PreparedSourceLeafBatch::kNormalizerMemoSize;
  if (batch.normalizer_used[slot] && batch.normalizer_keys[slot][0] == kv &&
      batch.normalizer_keys[slot][1] == ks) {
    return batch.normalizer_values[slot];
  }
  return lba_normalizer_miss(batch, slot, v, sv);
}

// Far in the upper tail z1 and z2 close on z0 = -v/sv and the recipes'
// density and survival become differences of nearly equal terms (all digits
// gone near t/B = 1e8). There both come from series about z0 of positive
// integrands over e in [B, B + A] / (sv t): e phi(z0 + e) for the density,
// Phi(z0 + e) - Phi(z0) for the survival. With e (B + A)/(sv t) times
// max(1, |z0|) at most kLbaFarTail each term is at most a fifth of the one
// before, so 24 terms reach the rounding.
constexpr double kLbaFarTail = 0.2;
constexpr int kLbaFarTailTerms = 24;

// The bound without a division; false for NaN lanes.
inline bool lba_far_tail_bound(double t, double v, double B, double A, double sv) {
  return std::fmax(sv, std::fabs(v)) * (B + A) <= kLbaFarTail * sv * sv * t;
}

inline bool lba_in_far_tail(double t, double v, double B, double A, double sv) {
  return t < kPosInf && sv > 0.0 && B + A > 0.0 && lba_far_tail_bound(t, v, B, A, sv);
}

struct LbaFarTail {
  double density;   // of the positive-drift finishing time, before the normaliser
  double survival;  // its mass past t, likewise
};

LbaFarTail lba_far_tail_series(double t, double v, double B, double A, double sv) {
  const double z0 = -v / sv;
  const double e1 = B / (sv * t);
  const double e2 = (B + A) / (sv * t);
  // c is phi^(m)(z0) / phi(z0); span is (e2^(m+2) - e1^(m+2)) / (e2 - e1),
  // a sum of positive terms, so A << B loses nothing.
  double c_before = 0.0;
  double c = 1.0;
  double e2_power = e2;
  double span = e1 + e2;
  double factorial = 1.0;
  double density = 0.0;
  double survival = 0.0;
  for (int m = 0; m < kLbaFarTailTerms; ++m) {
    const double term = c * span / (factorial * (m + 2));
    density += term;
    survival += term / (m + 1);
    const double c_next = -z0 * c - m * c_before;
    c_before = c;
    c = c_next;
    e2_power *= e2;
    span = e2_power + e1 * span;
    factorial *= m + 1;
  }
  const double phi = kInvSqrt2Pi * std::exp(-0.5 * z0 * z0);
  return {phi * density / t, phi * survival};
}

// Whether any of the lanes may lie in the far tail: one cheap test per lane,
// in a loop the compiler can vectorise, keeps the common batch off the
// per-lane checks (NaN lanes fail it, as they fail the full test).
template <class Lane>
inline bool lba_any_far_tail(const PreparedSourceLeafBatch& batch, std::size_t count,
                             Lane lane) {
  const double* t = batch.column(0);
  const double* v = batch.column(2);
  const double* B = batch.column(3);
  const double* A = batch.column(4);
  const double* sv = batch.column(5);
  std::size_t far = 0;
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t i = lane(j);
    far += lba_far_tail_bound(t[i], v[i], B[i], A[i], sv[i]) ? 1 : 0;
  }
  return far != 0;
}

// Rewrites a lane of the LBA groups whose time lies in the far tail.
template <std::uint8_t mask>
inline void lba_far_tail_lane(PreparedSourceLeafBatch& batch, SourceLaneFill& fill,
                              std::size_t i) {
  const double* t = batch.column(0);
  const double* v = batch.column(2);
  const double* B = batch.column(3);
  const double* A = batch.column(4);
  const double* sv = batch.column(5);
  if (!lba_in_far_tail(t[i], v[i], B[i], A[i], sv[i])) return;
  const double tagged = lba_normalizer(batch, v[i], sv[i]);
  // A floored normaliser leaves mass that never finishes: the recipes hold it.
  if (tagged == kLbaMinNormalizer) return;
  const double norm = lba_norm_from_tagged(tagged);
  const double q = batch.column(1)[i];
  const LbaFarTail far = lba_far_tail_series(t[i], v[i], B[i], A[i], sv[i]);
  if constexpr (wants_density(mask)) {
    fill.density[i] = finish_density(far.density / norm * (1.0 - q));
  }
  if constexpr (wants_cdf(mask)) {
    const double upper = far.survival / norm;
    store_cdf_lane<mask>(fill, i, finish_cdf((1.0 - q) * finish_cdf(1.0 - upper)), q, upper);
  }
}

// Keeps (v, sv) among the four slots of the wide lookup.
void remember_normalizer(PreparedSourceLeafBatch& batch, std::uint64_t kv, std::uint64_t ks,
                         double norm) {
  if (!batch.normalizer_slots_filled) {
    for (std::size_t k = 0; k < 4; ++k) {
      batch.normalizer_slot_v[k] = kv;
      batch.normalizer_slot_sv[k] = ks;
      batch.normalizer_slot_value[k] = norm;
    }
    batch.normalizer_slots_filled = true;
    return;
  }
  for (std::size_t k = 0; k < 4; ++k) {
    if (batch.normalizer_slot_v[k] == kv && batch.normalizer_slot_sv[k] == ks) return;
  }
  const unsigned k = batch.normalizer_slot_next;
  batch.normalizer_slot_v[k] = kv;
  batch.normalizer_slot_sv[k] = ks;
  batch.normalizer_slot_value[k] = norm;
  batch.normalizer_slot_next = (k + 1) & 3U;
}

// Normalisers of lanes 0 .. n - 1 (n a multiple of four): blocks whose pairs
// are all among the last four seen take the wide lookup, the others the memo.
void lba_wide_normalizers(PreparedSourceLeafBatch& batch, const double* v, const double* sv,
                          std::size_t n, double* norms) {
  std::size_t j = 0;
  while (j < n) {
    if (batch.normalizer_slots_filled) {
      j = wide::lba_normalizer_slot_lanes(v, sv, j, n, batch.normalizer_slot_v,
                                          batch.normalizer_slot_sv, batch.normalizer_slot_value,
                                          norms);
      if (j >= n) break;
    }
    for (std::size_t k = j; k < j + 4; ++k) {
      norms[k] = lba_normalizer(batch, v[k], sv[k]);
      remember_normalizer(batch, double_bits(v[k]), double_bits(sv[k]), norms[k]);
    }
    j += 4;
  }
}

#ifdef TERVALEN_VECTOR_LANES
// The regular LBA recipe for lanes 0, 1, ... two at a time, when the group
// is every lane of the batch; returns the number of lanes done.
std::size_t lba_regular_pairs_arguments(const double* t, const double* v, const double* B,
                                        const double* A, const double* sv, std::size_t count,
                                        double* z1, double* z2) {
  using namespace lanes;
  std::size_t j = 0;
  for (; j + 2 <= count; j += 2) {
    const Lanes2 tv = load2(t + j);
    const Lanes2 b_vt = load2(B + j) - load2(v + j) * tv;
    const Lanes2 sv_t = load2(sv + j) * tv;
    store2(z1 + j, b_vt / sv_t);
    store2(z2 + j, (load2(A + j) + b_vt) / sv_t);
  }
  return j;
}

template <std::uint8_t mask>
std::size_t lba_regular_pairs_finish(const double* t, const double* q, const double* v,
                                     const double* B, const double* A, const double* sv,
                                     const double* e_z1, const double* e_z2,
                                     const double* ratio_z1, const double* ratio_z2,
                                     const double* norms, std::size_t count,
                                     SourceLaneFill& fill) {
  using namespace lanes;
  std::size_t j = 0;
  for (; j + 2 <= count; j += 2) {
    const Lanes2 tagged = load2(norms + j);
    const Mask2 positive_drift = (Mask2)bits2(tagged) < 0;
    const Lanes2 drift_tail = abs2(tagged);
    const Lanes2 norm = positive_drift ? 1.0 - drift_tail : drift_tail;
    const Lanes2 negative_drift = positive_drift ? drift_tail : 1.0 - drift_tail;
    const Lanes2 e1 = load2(e_z1 + j);
    const Lanes2 e2 = load2(e_z2 + j);
    const Lanes2 pdf1 = kInvSqrt2Pi * e1;
    const Lanes2 pdf2 = kInvSqrt2Pi * e2;
    const Lanes2 r1 = load2(ratio_z1 + j);
    const Lanes2 r2 = load2(ratio_z2 + j);
    const Lanes2 cdf1 = finish_normal_cdf2(r1, e1);
    const Lanes2 cdf2 = finish_normal_cdf2(r2, e2);
    const Lanes2 tail1 = abs2(r1) * e1;
    const Lanes2 tail2 = abs2(r2) * e2;
    const Mask2 both_upper = (Mask2)bits2(r1) < 0;
    const Lanes2 vv = load2(v + j);
    const Lanes2 svv = load2(sv + j);
    const Lanes2 av = load2(A + j);
    const Lanes2 one_minus_q = 1.0 - load2(q + j);
    if constexpr (wants_density(mask)) {
      const Lanes2 spread = both_upper ? tail1 - tail2 : cdf2 - cdf1;
      const Lanes2 d = ((pdf1 - pdf2) * svv + spread * vv) / (norm * av) * one_minus_q;
      store2(fill.density.data() + j, finish_density2(d));
    }
    if constexpr (wants_cdf(mask)) {
      const Lanes2 tv = load2(t + j);
      const Lanes2 b_vt = load2(B + j) - vv * tv;
      const Lanes2 ts = tv * svv;
      const Lanes2 lower =
          ((((pdf1 - pdf2) * ts + cdf1 * b_vt - (b_vt + av) * cdf2) / av) + 1.0) / norm;
      const Lanes2 from_tails =
          (((ts * pdf1 - b_vt * tail1) - (ts * pdf2 - (b_vt + av) * tail2)) / av) / norm;
      const Lanes2 raw = both_upper ? from_tails : lower;
      const Lanes2 c = finish_cdf2(one_minus_q * finish_cdf2(raw));
      if constexpr ((mask & kChannelCdf) != 0) store2(fill.cdf.data() + j, c);
      if constexpr ((mask & kChannelSurvival) != 0) {
        const Lanes2 upper =
            ((((b_vt + av) * cdf2 + ts * pdf2) - (b_vt * cdf1 + ts * pdf1)) / av -
             negative_drift) /
            norm;
        store2(fill.survival.data() + j, finish_survival_from2(c, load2(q + j), upper));
      }
    }
  }
  return j;
}

// The lognormal recipe two lanes at a time: z from the logs, and the
// finishing of density and CDF from the exponentials; return the lanes done.
std::size_t lognormal_pairs_z(const double* t, const double* meanlog, const double* sdlog,
                              std::size_t n, double* logs_to_z) {
  using namespace lanes;
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const Lanes2 z = (load2(logs_to_z + i) - load2(meanlog + i)) / load2(sdlog + i);
    store2(logs_to_z + i, load2(t + i) > 0.0 ? z : splat2(0.0));
  }
  return i;
}

template <std::uint8_t mask>
std::size_t lognormal_pairs_finish(const double* t, const double* q, const double* sdlog,
                                   const double* expo, const double* ratio, std::size_t n,
                                   SourceLaneFill& fill) {
  using namespace lanes;
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const Lanes2 tv = load2(t + i);
    const Lanes2 sd = load2(sdlog + i);
    const Mask2 valid = (tv > 0.0) & (sd > 0.0);
    const Lanes2 one_minus_q = 1.0 - load2(q + i);
    const Lanes2 e = load2(expo + i);
    if constexpr (wants_density(mask)) {
      const Lanes2 d = e * kInvSqrt2Pi / (tv * sd) * one_minus_q;
      store2(fill.density.data() + i, valid ? finish_density2(d) : splat2(0.0));
    }
    if constexpr (wants_cdf(mask)) {
      const Lanes2 r = load2(ratio + i);
      const Lanes2 c = finish_cdf2(one_minus_q * finish_normal_cdf2(r, e));
      const Lanes2 stored = valid ? c : splat2(0.0);
      if constexpr ((mask & kChannelCdf) != 0) store2(fill.cdf.data() + i, stored);
      if constexpr ((mask & kChannelSurvival) != 0) {
        store2(fill.survival.data() + i,
               finish_survival_from2(stored, load2(q + i), finish_normal_upper2(r, e)));
      }
    }
  }
  return i;
}
#endif

// The batch's columns and the fill's requested outputs for the wide kernels.
template <std::uint8_t mask>
wide::LaneColumns lane_columns(PreparedSourceLeafBatch& batch, SourceLaneFill& fill) {
  return {batch.column(0),
          batch.column(1),
          batch.column(2),
          batch.column(3),
          batch.column(4),
          batch.column(5),
          (mask & kChannelDensity) != 0 ? fill.density.data() : nullptr,
          (mask & kChannelCdf) != 0 ? fill.cdf.data() : nullptr,
          (mask & kChannelSurvival) != 0 ? fill.survival.data() : nullptr};
}

// The regular LBA group when it is lanes 0 .. count - 1, by the wide
// kernels in chunks whose columns and work stay in the first-level cache;
// returns the lanes done, a multiple of four. With `checked`, the lanes are
// not yet known to be valid and regular: 0 when one is not (some outputs
// are then written already).
template <std::uint8_t mask>
std::size_t lba_regular_wide(PreparedSourceLeafBatch& batch, SourceLaneFill& fill,
                             std::size_t count, bool checked = false) {
  constexpr std::size_t kChunk = 128;
  const std::size_t done = count & ~std::size_t{3};
  batch.ensure_work(count, 5);
  double* z = batch.work_column(0);      // z1 then z2 of a chunk, then their exponentials
  double* ratio = batch.work_column(2);  // their signed ratios
  double* norms = batch.work_column(4);
  const double* v = batch.column(2);
  const double* sv = batch.column(5);
  lba_wide_normalizers(batch, v, sv, done, norms);
  const wide::LaneColumns all = lane_columns<mask>(batch, fill);
  for (std::size_t base = 0; base < done; base += kChunk) {
    const std::size_t m = std::min(kChunk, done - base);
    const auto at = [base](const double* p) { return p + base; };
    const auto out = [base](double* p) { return p != nullptr ? p + base : nullptr; };
    const wide::LaneColumns c = {at(all.t),  at(all.q),  at(all.p0),       at(all.p1),
                                 at(all.p2), at(all.p3), out(all.density), out(all.cdf),
                                 out(all.survival)};
    if (checked) {
      if (wide::lba_checked_argument_lanes(c.t, c.p0, c.p1, c.p2, c.p3, m, z, z + m) == 0) {
        return 0;
      }
    } else {
      wide::lba_regular_argument_lanes(c.t, c.p0, c.p1, c.p2, c.p3, m, z, z + m);
    }
    wide::prepare_normal_lanes(z, 2 * m, ratio, z);
    wide::exp_lanes(z, z, 2 * m);
    wide::lba_regular_finish_lanes(c, z, z + m, ratio, ratio + m, norms + base, m, mask);
  }
  return done;
}

}  // namespace

template <std::uint8_t mask>
void evaluate_lognormal_leaf_batch(PreparedSourceLeafBatch& batch, SourceLaneFill& fill) {
  const std::size_t n = batch.lane_count;
  if (n == 0) return;
  batch.ensure_work(n, 2);
  const double* t = batch.column(0);
  const double* q = batch.column(1);
  const double* meanlog = batch.column(2);
  const double* sdlog = batch.column(3);
  double* expo = batch.work_column(0);
  double* ratio = batch.work_column(1);

  shared_log_lanes(batch, t, expo, n);
  const bool wide_lanes = wide::wide_lanes_active();
  std::size_t start = 0;
  // Lanes whose exponent the wide pass already took (density only).
  std::size_t exponent_done = 0;
  if (wide_lanes) {
    start = wide::lognormal_z_lanes(t, meanlog, sdlog, n, expo, !wants_cdf(mask));
    if constexpr (!wants_cdf(mask)) exponent_done = start;
  } else {
#ifdef TERVALEN_VECTOR_LANES
    start = lognormal_pairs_z(t, meanlog, sdlog, n, expo);
#endif
  }
  for (std::size_t i = start; i < n; ++i) {
    expo[i] = t[i] > 0.0 ? (expo[i] - meanlog[i]) / sdlog[i] : 0.0;
  }
  if constexpr (wants_cdf(mask)) {
    prepare_normal_lanes(expo, n, ratio, expo);
  } else {
    for (std::size_t i = exponent_done; i < n; ++i) expo[i] = normal_exponent(expo[i]);
  }
  exp_lanes(expo, expo, n);
  start = 0;
  if (wide_lanes) {
    start = wide::lognormal_finish_lanes(lane_columns<mask>(batch, fill), expo, ratio, n, mask);
  } else {
#ifdef TERVALEN_VECTOR_LANES
    start = lognormal_pairs_finish<mask>(t, q, sdlog, expo, ratio, n, fill);
#endif
  }
  for (std::size_t i = start; i < n; ++i) {
    // A scale that is not positive has no distribution: unfinished.
    const bool valid = t[i] > 0.0 && sdlog[i] > 0.0;
    const double one_minus_q = 1.0 - q[i];
    if constexpr (wants_density(mask)) {
      const double d = expo[i] * kInvSqrt2Pi / (t[i] * sdlog[i]) * one_minus_q;
      fill.density[i] = valid ? finish_density(d) : 0.0;
    }
    if constexpr (wants_cdf(mask)) {
      const double c = finish_cdf(one_minus_q * finish_normal_cdf(ratio[i], expo[i]));
      store_cdf_lane<mask>(fill, i, valid ? c : 0.0, q[i], finish_normal_upper(ratio[i], expo[i]));
    }
  }
}

template <std::uint8_t mask>
void evaluate_exgauss_leaf_batch(PreparedSourceLeafBatch& batch, SourceLaneFill& fill) {
  const std::size_t n = batch.lane_count;
  if (n == 0) return;
  const double* t = batch.column(0);
  const double* q = batch.column(1);
  const double* mu = batch.column(2);
  const double* sigma = batch.column(3);
  const double* tau = batch.column(4);

  std::uint64_t* list = batch.lane_list.data();
  std::size_t m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double ti = t[i];
    // t = +Inf takes the recipe too: every term of h's tail is then 0, which
    // leaves CDF 1 - q and survival q (or the lane unfinished without mass).
    if (ti > 0.0 && sigma[i] > 0.0 && tau[i] > 0.0) {
      list[m++] = i;
    } else {
      store_unfinished_lane<mask>(fill, i);
    }
  }
  if (m == 0) return;

  // Ratios, then the four exponent columns contiguous for one exp pass.
  batch.ensure_work(m, 8);
  double* ratio_lower_h = batch.work_column(0);  // Phi(-h), cut
  double* ratio_g_h = batch.work_column(1);      // G(h), side-tagged
  double* ratio_mu = batch.work_column(2);       // Phi(mu/sigma), cut
  double* ratio_g_h0 = batch.work_column(3);     // G(h0), side-tagged
  double* e_h = batch.work_column(4);
  double* e_h0 = batch.work_column(5);
  double* e_upper_h = batch.work_column(6);
  double* e_upper_h0 = batch.work_column(7);

  for (std::size_t j = 0; j < m; ++j) {
    const std::size_t i = list[j];
    const double h = (t[i] - mu[i]) / sigma[i];
    const double h0 = -mu[i] / sigma[i];
    const double e = sigma[i] / tau[i];
    const double dh = h - e;
    const double dh0 = h0 - e;
    if constexpr (wants_cdf(mask)) ratio_lower_h[j] = prepare_normal_cdf(-h);
    ratio_g_h[j] = tagged_tail_ratio(dh, dh > 0.0);
    ratio_mu[j] = prepare_normal_cdf(mu[i] / sigma[i]);
    ratio_g_h0[j] = tagged_tail_ratio(dh0, dh0 > 0.0);
    e_h[j] = normal_exponent(h);
    e_h0[j] = normal_exponent(h0);
    e_upper_h[j] = (e * 0.5 - h) * e;
    e_upper_h0[j] = (e * 0.5 - h0) * e;
  }
  exp_lanes(e_h, e_h, 4 * m);
  for (std::size_t j = 0; j < m; ++j) {
    const std::size_t i = list[j];
    const double g_h = stable_exp_phi(ratio_g_h[j], e_h[j], e_upper_h[j]);
    const double g_h0 = stable_exp_phi(ratio_g_h0[j], e_h0[j], e_upper_h0[j]);
    const double p0 = finish_normal_cdf(ratio_mu[j], e_h0[j]) + g_h0;
    if (!(p0 > 0.0 && p0 < kPosInf)) {
      store_unfinished_lane<mask>(fill, i);
      continue;
    }
    const double one_minus_q = 1.0 - q[i];
    if constexpr (wants_density(mask)) {
      fill.density[i] = finish_density(one_minus_q * ((1.0 / tau[i]) * g_h / p0));
    }
    if constexpr (wants_cdf(mask)) {
      const double upper = (finish_normal_cdf(ratio_lower_h[j], e_h[j]) + g_h) / p0;
      double raw = 1.0 - upper;
      // Past the mean 1 - upper keeps 1e-9 relative down to a CDF of 1e-7.
      if (raw < kSmallCdf && (t[i] < mu[i] || raw < 1e-7)) {
        const double lower =
            std::exp(exgauss_log_lower_mass(t[i], mu[i], sigma[i], tau[i]) - std::log(p0));
        if (lower >= 0.0) raw = lower;
      }
      store_cdf_lane<mask>(fill, i, finish_cdf(one_minus_q * finish_cdf(raw)), q[i], upper);
    }
  }
}

namespace {

template <std::uint8_t mask, bool regular>
void lba_leaf_group_recipes(PreparedSourceLeafBatch& batch, SourceLaneFill& fill,
                            const std::uint64_t* lanes, std::size_t count) {
  const double* t = batch.column(0);
  const double* q = batch.column(1);
  const double* v = batch.column(2);
  const double* B = batch.column(3);
  const double* A = batch.column(4);
  const double* sv = batch.column(5);

  if constexpr (regular) {
    if (lanes[count - 1] == count - 1 && count >= 4 && wide::wide_lanes_active()) {
      const std::size_t done = lba_regular_wide<mask>(batch, fill, count);
      if (done == count) return;
      // The last lanes, fewer than four, take the path below.
      lanes += done;
      count -= done;
    }
    // z1 and z2 of every lane side by side, so that one ratio pass and one
    // exp pass cover them; the exponents overwrite the arguments.
    batch.ensure_work(count, 5);
    double* e_z1 = batch.work_column(0);
    double* e_z2 = batch.work_column(1);
    double* ratio_z1 = batch.work_column(2);
    double* ratio_z2 = batch.work_column(3);
    double* norms = batch.work_column(4);
    // The regular group is usually the whole batch, in order.
    const bool contiguous = lanes[count - 1] == count - 1;
    std::size_t start = 0;
#ifdef TERVALEN_VECTOR_LANES
    if (contiguous) start = lba_regular_pairs_arguments(t, v, B, A, sv, count, e_z1, e_z2);
#endif
    for (std::size_t j = start; j < count; ++j) {
      const std::size_t i = lanes[j];
      const double b_vt = B[i] - v[i] * t[i];
      const double sv_t = sv[i] * t[i];
      e_z1[j] = b_vt / sv_t;
      e_z2[j] = (A[i] + b_vt) / sv_t;
    }
    for (std::size_t j = 0; j < count; ++j) {
      const std::size_t i = lanes[j];
      norms[j] = lba_normalizer(batch, v[i], sv[i]);
    }
    prepare_normal_lanes(e_z1, 2 * count, ratio_z1, e_z1);
    exp_lanes(e_z1, e_z1, 2 * count);
    start = 0;
#ifdef TERVALEN_VECTOR_LANES
    if (contiguous) {
      start = lba_regular_pairs_finish<mask>(t, q, v, B, A, sv, e_z1, e_z2, ratio_z1, ratio_z2,
                                             norms, count, fill);
    }
#endif
    for (std::size_t j = start; j < count; ++j) {
      const std::size_t i = lanes[j];
      const double norm = lba_norm_from_tagged(norms[j]);
      const double pdf1 = kInvSqrt2Pi * e_z1[j];
      const double pdf2 = kInvSqrt2Pi * e_z2[j];
      const double cdf1 = finish_normal_cdf(ratio_z1[j], e_z1[j]);
      const double cdf2 = finish_normal_cdf(ratio_z2[j], e_z2[j]);
      // With z1 > 0 (so z2 > 0 too) Phi(z2) - Phi(z1) and the CDF are
      // differences of values near 1: the upper tails keep their digits.
      const double tail1 = std::fabs(ratio_z1[j]) * e_z1[j];
      const double tail2 = std::fabs(ratio_z2[j]) * e_z2[j];
      const bool both_upper = std::signbit(ratio_z1[j]);
      if constexpr (wants_density(mask)) {
        const double spread = select_double(both_upper, tail1 - tail2, cdf2 - cdf1);
        const double d = ((pdf1 - pdf2) * sv[i] + spread * v[i]) / (norm * A[i]) * (1.0 - q[i]);
        fill.density[i] = finish_density(d);
      }
      if constexpr (wants_cdf(mask)) {
        const double b_vt = B[i] - v[i] * t[i];
        const double ts = t[i] * sv[i];
        const double lower =
            ((((pdf1 - pdf2) * ts + cdf1 * b_vt - (b_vt + A[i]) * cdf2) / A[i]) + 1.0) / norm;
        const double from_tails =
            (((ts * pdf1 - b_vt * tail1) - (ts * pdf2 - (b_vt + A[i]) * tail2)) / A[i]) / norm;
        const double raw = select_double(both_upper, from_tails, lower);
        // 1 - raw from the lower tails, less the chance of a negative drift.
        double upper = 0.0;
        if constexpr (wants_survival(mask)) {
          upper = ((((b_vt + A[i]) * cdf2 + ts * pdf2) - (b_vt * cdf1 + ts * pdf1)) / A[i] -
                   lba_negative_drift_from_tagged(norms[j])) /
                  norm;
        }
        store_cdf_lane<mask>(fill, i, finish_cdf((1.0 - q[i]) * finish_cdf(raw)), q[i], upper);
      }
    }
  } else {
    batch.ensure_work(count, 4);
    double* ratio_z = batch.work_column(0);
    double* ratio_n = batch.work_column(1);
    double* e_z = batch.work_column(2);
    double* e_n = batch.work_column(3);
    for (std::size_t j = 0; j < count; ++j) {
      const std::size_t i = lanes[j];
      const double z = (B[i] / t[i] - v[i]) / sv[i];
      const double zn = v[i] / sv[i];
      if constexpr (wants_cdf(mask)) ratio_z[j] = prepare_normal_cdf(z);
      ratio_n[j] = prepare_normal_cdf(zn);
      e_z[j] = normal_exponent(z);
      e_n[j] = normal_exponent(zn);
    }
    exp_lanes(e_z, e_z, 2 * count);
    for (std::size_t j = 0; j < count; ++j) {
      const std::size_t i = lanes[j];
      double norm = finish_normal_cdf(ratio_n[j], e_n[j]);
      const bool floored = !(norm >= kLbaMinNormalizer && norm < kPosInf);
      if (floored) norm = kLbaMinNormalizer;
      if constexpr (wants_density(mask)) {
        const double d =
            kInvSqrt2Pi * e_z[j] * B[i] / (sv[i] * t[i] * t[i] * norm) * (1.0 - q[i]);
        fill.density[i] = finish_density(d);
      }
      if constexpr (wants_cdf(mask)) {
        const double phi_z = finish_normal_cdf(ratio_z[j], e_z[j]);
        const double raw = (1.0 - phi_z) / norm;
        // Phi(-v/sv) itself where the normaliser is near 1.
        const double negative_drift =
            floored ? 1.0 - norm : finish_normal_upper(ratio_n[j], e_n[j]);
        const double upper = (phi_z - negative_drift) / norm;
        store_cdf_lane<mask>(fill, i, finish_cdf((1.0 - q[i]) * finish_cdf(raw)), q[i], upper);
      }
    }
  }
}

}  // namespace

template <std::uint8_t mask, bool regular>
void evaluate_lba_leaf_group(PreparedSourceLeafBatch& batch, SourceLaneFill& fill,
                             const std::uint64_t* lanes, std::size_t count) {
  if (count == 0) return;
  lba_leaf_group_recipes<mask, regular>(batch, fill, lanes, count);
  const auto listed = [lanes](std::size_t j) { return static_cast<std::size_t>(lanes[j]); };
  if (!lba_any_far_tail(batch, count, listed)) return;
  for (std::size_t j = 0; j < count; ++j) lba_far_tail_lane<mask>(batch, fill, lanes[j]);
}

template <std::uint8_t mask>
bool evaluate_lba_batch_if_regular(PreparedSourceLeafBatch& batch, SourceLaneFill& fill) {
  const std::size_t n = batch.lane_count;
  if (n < 4 || !wide::wide_lanes_active()) return false;
  const double* t = batch.column(0);
  const double* B = batch.column(3);
  const double* A = batch.column(4);
  const double* sv = batch.column(5);
  const std::size_t done = n & ~std::size_t{3};
  for (std::size_t i = done; i < n; ++i) {
    if (!(t[i] > 0.0 && t[i] < kPosInf && B[i] >= 0.0 && A[i] >= 0.0 && sv[i] > 0.0 &&
          A[i] > kLbaMinRange)) {
      return false;
    }
  }
  if (lba_regular_wide<mask>(batch, fill, n, true) == 0) return false;
  if (lba_any_far_tail(batch, done, [](std::size_t j) { return j; })) {
    for (std::size_t i = 0; i < done; ++i) lba_far_tail_lane<mask>(batch, fill, i);
  }
  if (done < n) {
    std::uint64_t* list = batch.lane_list.data();
    for (std::size_t i = done; i < n; ++i) list[i] = i;
    evaluate_lba_leaf_group<mask, true>(batch, fill, list + done, n - done);
  }
  return true;
}

template <std::uint8_t mask>
void evaluate_rdm_regular_group(PreparedSourceLeafBatch& batch, SourceLaneFill& fill,
                                const std::uint64_t* lanes, std::size_t count) {
  if (count == 0) return;
  const double* t = batch.column(0);
  const double* q = batch.column(1);
  const double* v = batch.column(2);
  const double* B = batch.column(3);
  const double* A = batch.column(4);
  const double* s = batch.column(5);

  // nu, w, k, sqrt(t), two Phi ratios, two tagged E ratios, then the exponent
  // columns contiguous: alpha, beta, and for the CDF 2 nu (k -+ w).
  constexpr std::size_t kExpColumns = wants_cdf(mask) ? 4 : 2;
  batch.ensure_work(count, 8 + kExpColumns);
  double* nu_col = batch.work_column(0);
  double* w_col = batch.work_column(1);
  double* k_col = batch.work_column(2);
  double* sqrt_t_col = batch.work_column(3);
  double* ratio_alpha = batch.work_column(4);
  double* ratio_beta = batch.work_column(5);
  double* tagged_low = batch.work_column(6);
  double* tagged_high = batch.work_column(7);
  double* e_alpha = batch.work_column(8);
  double* e_beta = batch.work_column(9);
  double* e_low = wants_cdf(mask) ? batch.work_column(10) : nullptr;
  double* e_high = wants_cdf(mask) ? batch.work_column(11) : nullptr;

  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t i = lanes[j];
    const double inv_s = 1.0 / s[i];
    const double nu = rdm_scaled_drift(v[i], inv_s);
    const double w_raw = A[i] * 0.5 * inv_s;
    const double w = w_raw < kRdmMinRange ? kRdmMinRange : w_raw;
    const double k = inv_s * B[i] + w;
    const double sqrt_t = std::sqrt(t[i]);
    const double nu_sqrt_t = nu * sqrt_t;
    const double b_low = (k - w) / sqrt_t;
    const double b_high = (k + w) / sqrt_t;
    const double alpha = b_low - nu_sqrt_t;
    const double beta = b_high - nu_sqrt_t;
    nu_col[j] = nu;
    w_col[j] = w;
    k_col[j] = k;
    sqrt_t_col[j] = sqrt_t;
    ratio_alpha[j] = prepare_normal_cdf(alpha);
    ratio_beta[j] = prepare_normal_cdf(beta);
    e_alpha[j] = normal_exponent(alpha);
    e_beta[j] = normal_exponent(beta);
    if constexpr (wants_cdf(mask)) {
      // E(b) = exp(2 nu b) Phi(-u), u = b/sqrt(t) + nu sqrt(t): upper side
      // when u has its sign bit set.
      const double u_low = b_low + nu_sqrt_t;
      const double u_high = b_high + nu_sqrt_t;
      tagged_low[j] = tagged_tail_ratio(u_low, std::signbit(u_low));
      tagged_high[j] = tagged_tail_ratio(u_high, std::signbit(u_high));
      e_low[j] = 2.0 * nu * (k - w);
      e_high[j] = 2.0 * nu * (k + w);
    }
  }
  exp_lanes(e_alpha, e_alpha, kExpColumns * count);
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t i = lanes[j];
    const double nu = nu_col[j];
    const double w = w_col[j];
    const double sqrt_t = sqrt_t_col[j];
    const double cdf_alpha = finish_normal_cdf(ratio_alpha[j], e_alpha[j]);
    const double cdf_beta = finish_normal_cdf(ratio_beta[j], e_beta[j]);
    const double pdf_alpha = kInvSqrt2Pi * e_alpha[j];
    const double pdf_beta = kInvSqrt2Pi * e_beta[j];
    const double one_minus_q = 1.0 - q[i];
    if constexpr (wants_density(mask)) {
      // With alpha > 0 (early on) Phi(beta) - Phi(alpha) is a difference of
      // values near 1: the upper tails keep its digits.
      const double spread =
          select_double(std::signbit(ratio_alpha[j]),
                        std::fabs(ratio_alpha[j]) * e_alpha[j] - std::fabs(ratio_beta[j]) * e_beta[j],
                        cdf_beta - cdf_alpha);
      const double raw = (spread * nu + (pdf_alpha - pdf_beta) / sqrt_t) / (2.0 * w);
      fill.density[i] = finish_density(one_minus_q * finish_density(raw));
    }
    if constexpr (wants_cdf(mask)) {
      const double k = k_col[j];
      const double e_k_low = stable_exp_phi(tagged_low[j], e_alpha[j], e_low[j]);
      const double e_k_high = stable_exp_phi(tagged_high[j], e_beta[j], e_high[j]);
      const double spread = ((t[i] * nu - k + 0.5 / nu) * (cdf_beta - cdf_alpha) +
                             (pdf_alpha - pdf_beta) * sqrt_t + (e_k_high - e_k_low) / (2.0 * nu)) /
                            (2.0 * w);
      double raw = 1.0 - (cdf_beta + cdf_alpha) / 2.0 + spread;
      // 1 - raw, the lower tails kept whole.
      const double upper = (cdf_beta + cdf_alpha) / 2.0 - spread;
      if (std::signbit(ratio_alpha[j])) {
        // alpha > 0 (so beta > 0): the same sum from the upper tails of
        // alpha and beta, which the form above takes as 1 - (values near 1).
        const double alpha = (k - w) / sqrt_t - nu * sqrt_t;
        const double beta = (k + w) / sqrt_t - nu * sqrt_t;
        const double tail_alpha = std::fabs(ratio_alpha[j]) * e_alpha[j];
        const double tail_beta = std::fabs(ratio_beta[j]) * e_beta[j];
        raw = (sqrt_t * ((pdf_alpha - alpha * tail_alpha) - (pdf_beta - beta * tail_beta)) +
               ((tail_alpha - e_k_low) - (tail_beta - e_k_high)) / (2.0 * nu)) /
              (2.0 * w);
      }
      store_cdf_lane<mask>(fill, i, finish_cdf(one_minus_q * finish_cdf(raw)), q[i], upper);
    }
  }
}

template <std::uint8_t mask>
void evaluate_rdm_degenerate_group(PreparedSourceLeafBatch& batch, SourceLaneFill& fill,
                                   const std::uint64_t* lanes, std::size_t count) {
  if (count == 0) return;
  const double* t = batch.column(0);
  const double* q = batch.column(1);
  const double* v = batch.column(2);
  const double* B = batch.column(3);
  const double* s = batch.column(5);

  // alpha, then for the CDF the two Phi ratios; exponent columns contiguous:
  // the Wald exponent, and for the CDF the two Phi exponents and
  // 2 alpha^2 / (alpha / nu).
  constexpr std::size_t kRatioColumns = wants_cdf(mask) ? 3 : 1;
  constexpr std::size_t kExpColumns = wants_cdf(mask) ? 4 : 1;
  batch.ensure_work(count, kRatioColumns + kExpColumns);
  double* alpha_col = batch.work_column(0);
  double* ratio_first = wants_cdf(mask) ? batch.work_column(1) : nullptr;
  double* ratio_second = wants_cdf(mask) ? batch.work_column(2) : nullptr;
  double* e_wald = batch.work_column(kRatioColumns);
  double* e_first = wants_cdf(mask) ? batch.work_column(kRatioColumns + 1) : nullptr;
  double* e_second = wants_cdf(mask) ? batch.work_column(kRatioColumns + 2) : nullptr;
  double* e_shift = wants_cdf(mask) ? batch.work_column(kRatioColumns + 3) : nullptr;

  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t i = lanes[j];
    const double ti = t[i];
    const double inv_s = 1.0 / s[i];
    const double nu = rdm_scaled_drift(v[i], inv_s);
    const double alpha = inv_s * B[i];
    const double dev = nu * ti - alpha;
    alpha_col[j] = alpha;
    e_wald[j] = -(dev * dev) / (2.0 * ti);
    if constexpr (wants_cdf(mask)) {
      const double lambda = std::sqrt(alpha * alpha / ti);
      const double mean = alpha / nu;
      const double x = ti / mean;
      const double y_first = -lambda * (x + 1.0);
      const double y_second = lambda * (1.0 - x);
      ratio_first[j] = prepare_normal_cdf(y_first);
      ratio_second[j] = prepare_normal_cdf(y_second);
      e_first[j] = normal_exponent(y_first);
      e_second[j] = normal_exponent(y_second);
      e_shift[j] = 2.0 * alpha * alpha / mean;
    }
  }
  exp_lanes(e_wald, e_wald, kExpColumns * count);
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t i = lanes[j];
    const double ti = t[i];
    const double one_minus_q = 1.0 - q[i];
    if constexpr (wants_density(mask)) {
      const double raw =
          std::fabs(alpha_col[j]) * kInvSqrt2Pi * e_wald[j] / ti / std::sqrt(ti);
      fill.density[i] = finish_density(one_minus_q * finish_density(raw));
    }
    if constexpr (wants_cdf(mask)) {
      const double phi_first = finish_normal_cdf(ratio_first[j], e_first[j]);
      double first = phi_first * e_shift[j];
      // Once Phi(y) leaves the normal range or exp(2 alpha nu) overflows, the
      // direct product loses digits or the whole term (CDF 0 near the mode
      // for large alpha nu); the stable product keeps it. Both cases lie on
      // the lower side, where exp(2 alpha nu) Phi(y) = R(|y|) exp(-(nu t - alpha)^2 / 2t).
      if (!(phi_first >= 0x1p-1022) || !(e_shift[j] < kPosInf)) {
        first = std::fabs(ratio_first[j]) * e_wald[j];
      }
      const double phi_second = finish_normal_cdf(ratio_second[j], e_second[j]);
      // 1 - Phi(y) as the upper tail itself, which keeps the early CDF's digits.
      const double raw = first + finish_normal_upper(ratio_second[j], e_second[j]);
      store_cdf_lane<mask>(fill, i, finish_cdf(one_minus_q * finish_cdf(raw)), q[i],
                           phi_second - first);
    }
  }
}

double lba_total_mass(double v, double sv) {
  // Phi(v/sv) over the normaliser: 1 unless the floor replaced it.
  const double zn = v / sv;
  const double phi = finish_normal_cdf(prepare_normal_cdf(zn), std::exp(normal_exponent(zn)));
  double norm = phi;
  if (!(norm >= kLbaMinNormalizer && norm < kPosInf)) norm = kLbaMinNormalizer;
  return phi / norm;
}

double rdm_total_mass(double v, double B, double A, double s) {
  const double inv_s = 1.0 / s;
  const double nu = rdm_scaled_drift(v, inv_s);
  if (nu > 0.0) return 1.0;
  // A negative drift reaches a threshold b with probability exp(2 nu b):
  // averaged over the start point's range in the regular group.
  if (!(A < kRdmMinRange)) {
    const double w_raw = A * 0.5 * inv_s;
    const double w = w_raw < kRdmMinRange ? kRdmMinRange : w_raw;
    const double k = inv_s * B + w;
    return (std::exp(2.0 * nu * (k + w)) - std::exp(2.0 * nu * (k - w))) / (4.0 * nu * w);
  }
  return std::exp(2.0 * nu * (inv_s * B));
}

#define TERVALEN_LEAF_INSTANTIATE(mask)                                                          \
  template void evaluate_lognormal_leaf_batch<mask>(PreparedSourceLeafBatch&, SourceLaneFill&); \
  template void evaluate_exgauss_leaf_batch<mask>(PreparedSourceLeafBatch&, SourceLaneFill&);   \
  template bool evaluate_lba_batch_if_regular<mask>(PreparedSourceLeafBatch&, SourceLaneFill&); \
  template void evaluate_lba_leaf_group<mask, true>(PreparedSourceLeafBatch&, SourceLaneFill&,  \
                                                    const std::uint64_t*, std::size_t);         \
  template void evaluate_lba_leaf_group<mask, false>(PreparedSourceLeafBatch&, SourceLaneFill&, \
                                                     const std::uint64_t*, std::size_t);        \
  template void evaluate_rdm_regular_group<mask>(PreparedSourceLeafBatch&, SourceLaneFill&,     \
                                                 const std::uint64_t*, std::size_t);            \
  template void evaluate_rdm_degenerate_group<mask>(PreparedSourceLeafBatch&, SourceLaneFill&,  \
                                                    const std::uint64_t*, std::size_t);

TERVALEN_LEAF_INSTANTIATE(1)
TERVALEN_LEAF_INSTANTIATE(2)
TERVALEN_LEAF_INSTANTIATE(3)
TERVALEN_LEAF_INSTANTIATE(4)
TERVALEN_LEAF_INSTANTIATE(5)
TERVALEN_LEAF_INSTANTIATE(6)
TERVALEN_LEAF_INSTANTIATE(7)

#undef TERVALEN_LEAF_INSTANTIATE

}  // namespace leaf
}  // namespace tervalen

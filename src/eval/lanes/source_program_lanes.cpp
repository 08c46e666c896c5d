/*
 * Evaluates a compiled source program's density, CDF and survival for a batch of lanes at given
 * times, writing only the channels the mask asks for. The entry point peels or short-circuits
 * wrapper programs, then dispatches on the program kind. Sequence, conditioned, onset and pool
 * programs call it again for their inner programs with layer_index + 1. Each nesting depth
 * therefore has its own scratch layer, and a returned fill stays intact while its caller reads it.
 * Onset leaves integrate over when their starting source finished, using the adaptive lane
 * integrator. A cached entry point keeps per-slot, per-lane results stamped with the frame's
 * generation.
 */
#include "eval/lanes/source_program_lanes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "eval/exact/exact_build_state.hpp"
#include "eval/lanes/integral_lanes.hpp"
#include "eval/lanes/lane_executor.hpp"
#include "eval/lanes/quadrature.hpp"
#include "eval/math/compiled_math_program.hpp"
#include "eval/math/compiled_math_values.hpp"
#include "leaf/leaf_span.hpp"

namespace tervalen {
namespace eval {
namespace detail {

namespace {

using leaf::kChannelCdf;
using leaf::kChannelDensity;
using leaf::kChannelSurvival;
using leaf::SourceLaneFill;
using Kind = CompiledMathSourceProgramKind;

// Known-onset pairs are evaluated in groups of this size. The onset buffers are sized for the
// larger of this and one integrator chunk.
constexpr std::size_t kOnsetLanesPerPass = 8;
// Onset convolutions are held to a relative error: the density of a chained
// leaf far in its tail is as exact as at its mode.
constexpr double kOnsetAbsTol = 1e-290;
constexpr double kOnsetRelTol = 1e-10;

template <typename T>
void grow(std::vector<T>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
}

std::size_t lane_at(const std::int32_t* lane_list, std::size_t i) {
  return lane_list != nullptr ? static_cast<std::size_t>(lane_list[i]) : i;
}

double clamp01(double x) { return x < 1.0 ? x : 1.0; }
double positive_or_zero(double x) { return std::isfinite(x) && x > 0.0 ? x : 0.0; }

// These are the values of a source already finished at the time: density 0, CDF 1 and survival 0.
// Only channels in the fill's mask are written.
void store_finished(SourceLaneFill& fill, std::size_t i) {
  if ((fill.mask & kChannelDensity) != 0) fill.density[i] = 0.0;
  if ((fill.mask & kChannelCdf) != 0) fill.cdf[i] = 1.0;
  if ((fill.mask & kChannelSurvival) != 0) fill.survival[i] = 0.0;
}

void assign_finished(SourceLaneFill& fill, std::size_t n, std::uint8_t mask) {
  fill.resize(n, mask);
  for (std::size_t i = 0; i < n; ++i) store_finished(fill, i);
}

// A source that finishes at the time: its density, CDF 1 and survival 0.
void assign_finishing(SourceLaneFill& fill, const SourceLaneFill& density, std::size_t n,
                      std::uint8_t mask) {
  fill.resize(n, mask);
  for (std::size_t i = 0; i < n; ++i) {
    store_finished(fill, i);
    if ((mask & kChannelDensity) != 0) fill.density[i] = density.density[i];
  }
}

const ExactSequenceState* lane_state(const CompiledLaneWorkspace& workspace,
                                     const CompiledLaneFrame& frame, std::size_t lane) {
  if (workspace.source_state == nullptr) return nullptr;
  return workspace.source_state->sequence_state(frame.trial(lane));
}

// Returns NaN without a valid state or for an out-of-range source, so callers test isfinite.
double source_time(const ExactSequenceState* state, std::int32_t source) {
  if (state == nullptr || !state->valid || source < 0 ||
      static_cast<std::size_t>(source) >= state->source_times.size()) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return state->source_times[static_cast<std::size_t>(source)];
}

// An unknown bound reads as +inf, which means no upper limit.
double source_bound(const ExactSequenceState* state, std::int32_t source) {
  if (state == nullptr || !state->valid || source < 0 ||
      static_cast<std::size_t>(source) >= state->source_bounds.size()) {
    return std::numeric_limits<double>::infinity();
  }
  return state->source_bounds[static_cast<std::size_t>(source)];
}

// Dereferences state, so callers pass only a valid, non-null one.
bool source_free(const ExactSequenceState* state, std::int32_t source) {
  return source >= 0 && static_cast<std::size_t>(source) < state->free_sources.size() &&
         state->free_sources[static_cast<std::size_t>(source)] != 0;
}

// Whether some lane's sequence says anything about the source.
bool sequence_informs(const CompiledLaneWorkspace& workspace, const CompiledLaneFrame& frame,
                      const std::int32_t* lane_list, std::size_t n, std::int32_t source) {
  for (std::size_t i = 0; i < n; ++i) {
    const ExactSequenceState* state = lane_state(workspace, frame, lane_at(lane_list, i));
    if (state == nullptr || !state->valid) continue;
    // Any valid state with a positive time counts, whatever the source.
    if (state->time > 0.0) return true;
    if (std::isfinite(source_time(state, source)) || std::isfinite(source_bound(state, source))) {
      return true;
    }
  }
  return false;
}

void copy_channels(const SourceLaneFill& from, std::size_t j, SourceLaneFill& to, std::size_t i) {
  if ((to.mask & kChannelDensity) != 0) to.density[i] = from.density[j];
  if ((to.mask & kChannelCdf) != 0) to.cdf[i] = from.cdf[j];
  if ((to.mask & kChannelSurvival) != 0) to.survival[i] = from.survival[j];
}

void evaluate_leaf(const CompiledMathSourceProductProgram& p, CompiledLaneWorkspace& workspace,
                   const CompiledLaneFrame& frame, const std::int32_t* lane_list,
                   const double* times, std::size_t n, SourceLaneScratch& layer,
                   SourceLaneFill& fill) {
  const leaf::DistKind kind = static_cast<leaf::DistKind>(p.dist);
  prepare_source_leaf_batch(kind, p.leaf, *workspace.source_state, frame, lane_list, n, times,
                            layer.batch);
  leaf::evaluate_prepared_source_leaf_batch(kind, layer.batch, fill);
}

void evaluate_sequence(const CompiledMathProgram& program,
                       const CompiledMathSourceProductProgram& p, CompiledLaneWorkspace& workspace,
                       const CompiledLaneFrame& frame, const std::int32_t* lane_list,
                       const double* times, std::size_t n, std::uint8_t mask,
                       std::size_t layer_index, SourceLaneScratch& layer, SourceLaneFill& fill) {
  // A lane whose sequence fixes the source's time is settled here. It is finished from that time
  // on, and before it keeps what fill.assign set. The other lanes are compacted for one inner call
  // and scattered back by position.
  fill.assign(n, mask);
  layer.ensure_items(n);
  std::size_t m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t lane = lane_at(lane_list, i);
    const double u = source_time(lane_state(workspace, frame, lane), p.source);
    if (std::isfinite(u)) {
      if (times[i] >= u) store_finished(fill, i);
      continue;
    }
    layer.lanes[m] = static_cast<std::int32_t>(lane);
    layer.positions[m] = static_cast<std::int32_t>(i);
    layer.times[m] = times[i];
    ++m;
  }
  if (m == 0) return;
  const SourceLaneFill& inner =
      evaluate_source_program_lanes(program, p.inner, workspace, frame, layer.lanes.data(),
                                    layer.times.data(), m, mask, layer_index + 1);
  for (std::size_t j = 0; j < m; ++j) {
    copy_channels(inner, j, fill, static_cast<std::size_t>(layer.positions[j]));
  }
}

void evaluate_conditioned(const CompiledMathProgram& program,
                          const CompiledMathSourceProductProgram& p,
                          CompiledLaneWorkspace& workspace, const CompiledLaneFrame& frame,
                          const std::int32_t* lane_list, const double* times, std::size_t n,
                          std::uint8_t mask, std::size_t layer_index, SourceLaneScratch& layer,
                          SourceLaneFill& fill) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  fill.assign(n, mask);
  layer.ensure_items(n);
  // Remaining lanes: frame lane, position, time, lower bound (0 none) and
  // upper bound (+inf none).
  std::size_t m = 0;
  bool any_upper = false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t lane = lane_at(lane_list, i);
    const ExactSequenceState* state = lane_state(workspace, frame, lane);
    double lower = 0.0;
    double upper = kInf;
    // Without a valid state, a lane is left unconditioned. With no source, the sequence time
    // becomes a lower bound. With a source, a known time settles the lane, and a positive bound
    // becomes the upper limit. A bound at or below 0 leaves the assigned values. Otherwise, a
    // source that is not free is treated as unfinished by the sequence time.
    if (state != nullptr && state->valid) {
      if (p.source < 0) {
        lower = state->time;
      } else {
        const double v = source_time(state, p.source);
        const double u = source_bound(state, p.source);
        if (std::isfinite(v)) {
          // The lane counts as finished only if the recorded time respects any positive bound and
          // is not after the asked time.
          if ((!std::isfinite(u) || (u > 0.0 && v < u)) && v <= times[i]) store_finished(fill, i);
          continue;
        }
        if (std::isfinite(u)) {
          if (u <= 0.0) continue;
          upper = u;
        } else if (!source_free(state, p.source)) {
          lower = state->time;
        }
      }
    }
    any_upper = any_upper || std::isfinite(upper);
    layer.lanes[m] = static_cast<std::int32_t>(lane);
    layer.positions[m] = static_cast<std::int32_t>(i);
    layer.times[m] = times[i];
    layer.lower[m] = lower;
    layer.upper[m] = upper;
    ++m;
  }
  if (m == 0) return;
  std::uint8_t request = mask;
  // Survival under an upper bound is (F(U) - F(t)) / delta, so F(t) is requested even when only
  // survival was asked.
  if ((mask & kChannelSurvival) != 0 && any_upper) request |= kChannelCdf;
  {
    const SourceLaneFill& at =
        evaluate_source_program_lanes(program, p.inner, workspace, frame, layer.lanes.data(),
                                      layer.times.data(), m, request, layer_index + 1);
    for (std::size_t j = 0; j < m; ++j) {
      layer.a[j] = (request & kChannelDensity) != 0 ? at.density[j] : 0.0;
      layer.b[j] = (request & kChannelCdf) != 0 ? at.cdf[j] : 0.0;
      // Channels that were not requested get neutral values: density and CDF 0, survival 1.
      layer.c[j] = (request & kChannelSurvival) != 0 ? at.survival[j] : 1.0;
    }
  }
  // F(L), S(L) for lanes with a lower bound; F(U) for lanes with an upper one.
  std::size_t k = 0;
  for (std::size_t j = 0; j < m; ++j) {
    // The defaults F(L) = 0 and S(L) = 1 stand for no lower bound. Lanes that have one are
    // compacted through sub and evaluated at L in a single call.
    layer.d[j] = 0.0;
    layer.e[j] = 1.0;
    if (layer.lower[j] > 0.0) {
      layer.sub[k] = static_cast<std::int32_t>(j);
      layer.other_lanes[k] = layer.lanes[j];
      layer.sub_times[k] = layer.lower[j];
      ++k;
    }
  }
  if (k > 0) {
    const SourceLaneFill& at = evaluate_source_program_lanes(
        program, p.inner, workspace, frame, layer.other_lanes.data(), layer.sub_times.data(), k,
        kChannelCdf | kChannelSurvival, layer_index + 1);
    for (std::size_t s = 0; s < k; ++s) {
      const std::size_t j = static_cast<std::size_t>(layer.sub[s]);
      layer.d[j] = at.cdf[s];
      layer.e[j] = at.survival[s];
    }
  }
  // sub, other_lanes and sub_times are reused for the upper bounds once the lower-bound values
  // have been copied out.
  k = 0;
  for (std::size_t j = 0; j < m; ++j) {
    layer.f[j] = 0.0;
    if (std::isfinite(layer.upper[j])) {
      layer.sub[k] = static_cast<std::int32_t>(j);
      layer.other_lanes[k] = layer.lanes[j];
      layer.sub_times[k] = layer.upper[j];
      ++k;
    }
  }
  if (k > 0) {
    const SourceLaneFill& at =
        evaluate_source_program_lanes(program, p.inner, workspace, frame, layer.other_lanes.data(),
                                      layer.sub_times.data(), k, kChannelCdf, layer_index + 1);
    for (std::size_t s = 0; s < k; ++s) layer.f[static_cast<std::size_t>(layer.sub[s])] = at.cdf[s];
  }
  const bool want_density = (mask & kChannelDensity) != 0;
  const bool want_cdf = (mask & kChannelCdf) != 0;
  const bool want_survival = (mask & kChannelSurvival) != 0;
  for (std::size_t j = 0; j < m; ++j) {
    const std::size_t i = static_cast<std::size_t>(layer.positions[j]);
    const double d = layer.a[j];
    const double F = layer.b[j];
    const double S = layer.c[j];
    const double lower = layer.lower[j];
    const double upper = layer.upper[j];
    if (std::isfinite(upper)) {
      // delta is the inner mass on (L, U]. With F(L) = 0.2, F(U) = 0.6 and F(t) = 0.5, the CDF is
      // 0.75 and survival is 0.25. A delta that is not positive and finite keeps the assigned
      // values.
      const double e = lower > 0.0 ? layer.d[j] : 0.0;
      const double delta = layer.f[j] - e;
      if (!(std::isfinite(delta) && delta > 0.0)) continue;
      // At or past U the source must have finished. At or before L the assigned values stay.
      if (upper <= layer.times[j]) {
        store_finished(fill, i);
      } else if (lower < layer.times[j]) {
        if (want_density) fill.density[i] = positive_or_zero(d / delta);
        if (want_cdf) fill.cdf[i] = positive_or_zero(clamp01((F - e) / delta));
        if (want_survival) fill.survival[i] = positive_or_zero(clamp01((layer.f[j] - F) / delta));
      }
      continue;
    }
    if (lower > 0.0) {
      const double s = layer.e[j];
      if (!(std::isfinite(s) && s > 0.0)) continue;  // keeps never values
      // Known not finished by the lower bound: no density before it.
      if (layer.times[j] < lower) continue;
      if (want_density) fill.density[i] = positive_or_zero(d / s);
      // When F + S = 1 this equals (F(t) - F(L)) / S(L). With S(L) = 0.5 and F(t) = 0.7 it gives
      // 0.4.
      if (want_cdf) fill.cdf[i] = positive_or_zero(clamp01((F + s - 1.0) / s));
      if (want_survival) fill.survival[i] = positive_or_zero(clamp01(S / s));
      continue;
    }
    // Lanes without bounds copy the inner values unchanged.
    if (want_density) fill.density[i] = d;
    if (want_cdf) fill.cdf[i] = F;
    if (want_survival) fill.survival[i] = S;
  }
}

// Buffers of the onset convolutions of one nesting layer (a source's own
// onset may be a convolution too, one layer down).
struct OnsetIntegration {
  AdaptiveLaneWorkspace adaptive;
  std::vector<double> lower;
  std::vector<double> upper;
  std::vector<double> values;
  std::vector<std::int32_t> owner;    // item of each integration lane
  std::vector<std::uint8_t> channel;  // what the lane integrates: kChannel*
  std::vector<std::int32_t> pending;  // items whose source survival is needed
  std::vector<double> pending_times;
  std::vector<std::int32_t> pending_lanes;
};

// There is one buffer set per layer and thread. Each sits behind a unique_ptr, so a deeper layer
// that grows by_layer cannot move an OnsetIntegration a caller still holds.
OnsetIntegration& onset_integration(std::size_t layer_index) {
  thread_local std::vector<std::unique_ptr<OnsetIntegration>> by_layer;
  if (by_layer.size() <= layer_index) by_layer.resize(layer_index + 1);
  if (!by_layer[layer_index]) by_layer[layer_index].reset(new OnsetIntegration());
  return *by_layer[layer_index];
}

// Where a source program's finishing time lies on a lane, for leaves and
// chains of leaves; false for anything else (pools, sequences). `first` is
// the earliest time it can finish.
bool source_program_span(const CompiledMathProgram& program, std::int32_t index,
                         ExactLaneSourceState* state, const CompiledLaneFrame& frame,
                         std::size_t lane, int depth, leaf::TimeSpan* span, double* start,
                         double* first) {
  // Going deeper than 16 gives up, which bounds recursion through wrappers and onset chains.
  if (index < 0 || state == nullptr || depth > 16 ||
      static_cast<std::size_t>(index) >= program.source_programs.size()) {
    return false;
  }
  const CompiledMathSourceProductProgram& sp = program.source_programs[static_cast<std::size_t>(index)];
  if (sp.kind == Kind::sequence || sp.kind == Kind::conditioned) {
    // Wrappers finish when their inner program does, as far as a guide goes.
    return source_program_span(program, sp.inner, state, frame, lane, depth + 1, span, start,
                               first);
  }
  if ((sp.kind != Kind::leaf && sp.kind != Kind::onset_leaf) || sp.leaf < 0) return false;
  const ExactLaneLeafBatchView view = state->leaf_batch(sp.leaf);
  const std::int32_t row = view.rows[frame.trial(lane)];
  double p[4] = {0.0, 0.0, 0.0, 0.0};
  const std::size_t k = leaf::family_parameter_count(sp.dist);
  // Up to four family parameters are read from column 2 on. Column 1 is t0.
  for (std::size_t c = 0; c < k && c < 4; ++c) p[c] = view.param(row, 2 + c);
  leaf::TimeSpan own;
  if (!leaf::family_time_span(sp.dist, p, &own)) return false;
  double add = view.param(row, 1);
  double earliest = 0.0;
  if (sp.kind == Kind::leaf) {
    add += view.shift(row);
  } else {
    // An onset leaf's span is its own span plus its source's span, t0 and the lag. Its earliest
    // finish is the source's earliest plus t0 and the lag, and the source's start is not passed
    // on.
    leaf::TimeSpan before;
    double ignored = 0.0;
    if (!source_program_span(program, sp.onset_program, state, frame, lane, depth + 1, &before,
                             &ignored, &earliest)) {
      return false;
    }
    add += sp.lag;
    own.lo += before.lo;
    own.mid += before.mid;
    own.hi += before.hi;
  }
  *first = earliest + add;
  *span = {own.lo + add, own.mid + add, own.hi + add};
  // Only gamma and ex-Gaussian densities jump or peak where they start;
  // the others leave it smoothly and need no panel edge there.
  *start = sp.dist == 1 || sp.dist == 2 ? add : std::numeric_limits<double>::quiet_NaN();
  return std::isfinite(span->lo) && std::isfinite(span->hi);
}

// A leaf started by another source: its density and CDF at a time are
// integrals over when the source finished, taken adaptively with a relative
// error target, on panels that put a narrow source's mass in a panel of its
// own; a source whose finishing time the trial already fixes takes no
// integral.
void evaluate_onset(const CompiledMathProgram& program, const CompiledMathSourceProductProgram& p,
                    CompiledLaneWorkspace& workspace, const CompiledLaneFrame& frame,
                    const std::int32_t* lane_list, const double* times, std::size_t n,
                    std::uint8_t mask, std::size_t layer_index, SourceLaneScratch& layer,
                    SourceLaneFill& fill) {
  // The onset buffers must hold both a flush of kOnsetLanesPerPass pairs and one integrand call of
  // up to kAdaptiveChunk abscissae, so they take 512 entries.
  const std::size_t most = std::max<std::size_t>(kOnsetLanesPerPass, kAdaptiveChunk);
  grow(layer.onset_x, most);
  grow(layer.onset_w, most);
  grow(layer.onset_t, most);
  grow(layer.onset_d, most);
  grow(layer.onset_lanes, most);
  grow(layer.onset_owner, most);
  layer.ensure_items(n);
  fill.assign(n, mask);
  // This is the onset program's source index, used to look up its recorded finishing time in each
  // lane's sequence.
  const std::int32_t onset_source =
      p.onset_program >= 0
          ? program.source_programs[static_cast<std::size_t>(p.onset_program)].source
          : -1;
  const double* pinned = p.onset_slot >= 0 ? frame.slot(p.onset_slot) : nullptr;
  const bool want_density = (mask & kChannelDensity) != 0;
  const bool want_cdf = (mask & kChannelCdf) != 0;
  // A survival near 0 is integrated as one, not left as 1 - CDF, which
  // would keep only the CDF's absolute error.
  const bool want_survival = (mask & kChannelSurvival) != 0;
  const std::uint8_t leaf_mask = static_cast<std::uint8_t>(
      (want_density ? kChannelDensity : 0) | (want_cdf ? kChannelCdf : 0) |
      (want_survival ? kChannelSurvival : 0));
  const leaf::DistKind kind = static_cast<leaf::DistKind>(p.dist);
  // These per-item sums live in the layer's scratch sized by ensure_items. A NaN in cdf_sum marks
  // an item whose CDF and survival keep the assigned values.
  double* density_sum = layer.a.data();
  double* cdf_sum = layer.b.data();
  double* survival_sum = layer.c.data();
  std::uint8_t* known = layer.flags.data();
  ExactLaneSourceState* state = workspace.source_state;

  // Leaf values at (time, source finishing time) pairs already in the
  // onset buffers; source densities too when `with_source`.
  auto evaluate_pairs = [&](std::size_t count, bool with_source) {
    if (with_source) {
      // The source densities are copied into onset_d, because the next evaluation at the deeper
      // layer overwrites that layer's fill.
      const SourceLaneFill& onset = evaluate_source_program_lanes(
          program, p.onset_program, workspace, frame, layer.onset_lanes.data(),
          layer.onset_x.data(), count, kChannelDensity, layer_index + 1);
      std::copy(onset.density.begin(), onset.density.begin() + static_cast<std::ptrdiff_t>(count),
                layer.onset_d.begin());
    }
    prepare_onset_source_leaf_batch(kind, p.leaf, p.lag, *state, frame, layer.onset_lanes.data(),
                                    count, layer.onset_t.data(), layer.onset_x.data(),
                                    layer.batch);
    layer.aux_fill.resize(count, leaf_mask);
    leaf::evaluate_prepared_source_leaf_batch(kind, layer.batch, layer.aux_fill);
  };

  const ExactLaneLeafBatchView own = state->leaf_batch(p.leaf);
  OnsetIntegration& integration = onset_integration(layer_index);
  integration.lower.clear();
  integration.upper.clear();
  integration.owner.clear();
  integration.channel.clear();
  integration.pending.clear();
  integration.pending_times.clear();
  integration.pending_lanes.clear();
  integration.adaptive.panels.clear();
  std::size_t count = 0;
  // A known onset time needs no integral. The leaf values at that finish are added straight to the
  // item's sums.
  auto flush_known = [&]() {
    if (count == 0) return;
    evaluate_pairs(count, false);
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t i = static_cast<std::size_t>(layer.onset_owner[k]);
      if (want_density) density_sum[i] += layer.aux_fill.density[k];
      if (want_cdf) cdf_sum[i] += layer.aux_fill.cdf[k];
      if (want_survival) survival_sum[i] += layer.aux_fill.survival[k];
    }
    count = 0;
  };
  for (std::size_t i = 0; i < n; ++i) {
    density_sum[i] = 0.0;
    survival_sum[i] = 0.0;
    // h is the latest finishing time of the source that still lets the leaf start by times[i]. If
    // h is 0 or less, or NaN, the leaf cannot have started.
    const double h = times[i] - p.lag;
    if (!(h > 0.0)) {
      cdf_sum[i] = std::numeric_limits<double>::quiet_NaN();
      continue;
    }
    cdf_sum[i] = 0.0;
    const std::size_t lane = lane_at(lane_list, i);
    // A pinned onset source finished at its slot's time; otherwise the
    // trial's sequence may know when it finished.
    const double w = pinned != nullptr ? pinned[lane]
                                       : source_time(lane_state(workspace, frame, lane), onset_source);
    // A pinned slot counts as known even when its value is not finite.
    known[i] = pinned != nullptr || std::isfinite(w) ? 1 : 0;
    if (known[i] != 0) {
      layer.onset_x[count] = w;
      layer.onset_t[count] = times[i];
      layer.onset_lanes[count] = static_cast<std::int32_t>(lane);
      layer.onset_owner[count] = static_cast<std::int32_t>(i);
      if (++count == kOnsetLanesPerPass) flush_known();
      continue;
    }
    // The leaf cannot have finished unless the source did by h - t0.
    const double t0 = own.param(own.rows[frame.trial(lane)], 1);
    // For example, with t0 = 0.2, lag 0.1 and time 1.0, h = 0.9 and top = 0.7.
    const double top = std::isfinite(t0) && t0 > 0.0 ? h - t0 : h;
    if (!(top > 0.0)) {
      // The source cannot have finished in time, so survival is 1 and, since cdf_sum is 0, the CDF
      // is 0.
      survival_sum[i] = 1.0;
      continue;
    }
    if (want_survival) {
      // Not finished: the source not done by `top`, or done and the leaf
      // not since.
      integration.pending.push_back(static_cast<std::int32_t>(i));
      // S_src(top) for every such item is evaluated in one call after the loop.
      integration.pending_times.push_back(top);
      integration.pending_lanes.push_back(static_cast<std::int32_t>(lane));
    }
    leaf::TimeSpan span;
    double start = 0.0;
    double first = 0.0;
    // There are at most 11 candidate edges: the source's start, five marks of its span, and five
    // reflected marks of the leaf's span.
    double candidates[11];
    std::size_t candidate_count = 0;
    // The source's density is 0 before it can first finish: the integrals
    // start there, so that a steep rise just after a late start is not a
    // spike near one end of a panel of zeros.
    double from_first = 0.0;
    if (source_program_span(program, p.onset_program, state, frame, lane, 0, &span, &start,
                            &first)) {
      if (std::isfinite(first) && first > 0.0) from_first = first;
      if (std::isfinite(start)) candidates[candidate_count++] = start;
      // Span marks are used only for a source narrower than a quarter of top.
      if (span.hi - span.lo < 0.25 * top) {
        double marks[5];
        for (std::size_t c = 0, k = leaf::span_marks(span, marks); c < k; ++c) {
          if (std::isfinite(marks[c])) candidates[candidate_count++] = marks[c];
        }
      }
    }
    if (!(from_first < top)) continue;  // the source cannot have started the leaf
    // A narrow leaf puts its density, and the steps of its CDF and
    // survival, where the source finished its own span before `top`.
    {
      const std::int32_t row = own.rows[frame.trial(lane)];
      double q[4] = {0.0, 0.0, 0.0, 0.0};
      const std::size_t k = leaf::family_parameter_count(p.dist);
      for (std::size_t c = 0; c < k && c < 4; ++c) q[c] = own.param(row, 2 + c);
      leaf::TimeSpan leaf_span;
      if (leaf::family_time_span(p.dist, q, &leaf_span) &&
          leaf_span.hi - leaf_span.lo < 0.25 * top) {
        double marks[5];
        for (std::size_t c = 0, k = leaf::span_marks(leaf_span, marks); c < k; ++c) {
          // With the leaf's own time equal to top - x, a mark m maps to the source finishing time
          // x = top - m.
          if (std::isfinite(top - marks[c])) candidates[candidate_count++] = top - marks[c];
        }
      }
    }
    std::sort(candidates, candidates + candidate_count);
    double marks[11];
    std::size_t marked = 0;
    for (std::size_t c = 0; c < candidate_count; ++c) {
      const double m = candidates[c];
      const double last = marked == 0 ? from_first : marks[marked - 1];
      // The kept marks are strictly increasing, more than 1e-12 apart relative to their size, and
      // strictly inside (from_first, top), as push_graded_panels expects.
      if (m > last && m - last > 1e-12 * m && m < top && top - m > 1e-12 * top) {
        marks[marked++] = m;
      }
    }
    // Each wanted channel gets its own integration lane, with all its panels pushed together,
    // which keeps each lane's initial panels adjacent as the integrator needs.
    for (std::uint8_t channel : {kChannelDensity, kChannelCdf, kChannelSurvival}) {
      if ((leaf_mask & channel) == 0) continue;
      const std::uint64_t id = integration.owner.size();
      integration.owner.push_back(static_cast<std::int32_t>(i));
      integration.channel.push_back(channel);
      push_graded_panels(from_first, top, marks, marked, [&](double a, double b) {
        integration.adaptive.panels.push_back({id, a, b, 0.0, 0.0});
      });
    }
  }
  // Evaluates the last partial group. This must happen before the integrand runs, since the
  // integrand overwrites the same onset buffers.
  flush_known();
  // Adds the chance that the source had not finished by top, the part of the survival that no
  // integral covers.
  if (!integration.pending.empty()) {
    const SourceLaneFill& source = evaluate_source_program_lanes(
        program, p.onset_program, workspace, frame, integration.pending_lanes.data(),
        integration.pending_times.data(), integration.pending.size(), kChannelSurvival,
        layer_index + 1);
    for (std::size_t k = 0; k < integration.pending.size(); ++k) {
      survival_sum[static_cast<std::size_t>(integration.pending[k])] +=
          positive_or_zero(source.survival[k]);
    }
  }

  const std::size_t integrals = integration.owner.size();
  if (integrals > 0) {
    integration.values.resize(integrals);
    // Each abscissa is a source finishing time x. The value is the source density at x times the
    // leaf's channel at the item's time, given a start at x plus the lag. Negative or non-finite
    // factors count as 0.
    auto integrand = [&](const double* x, const std::uint64_t* tags, std::size_t m,
                         double* values) {
      for (std::size_t k = 0; k < m; ++k) {
        const std::size_t i =
            static_cast<std::size_t>(integration.owner[static_cast<std::size_t>(tags[k])]);
        layer.onset_x[k] = x[k];
        layer.onset_t[k] = times[i];
        layer.onset_lanes[k] = static_cast<std::int32_t>(lane_at(lane_list, i));
      }
      evaluate_pairs(m, true);
      for (std::size_t k = 0; k < m; ++k) {
        const std::uint8_t channel = integration.channel[static_cast<std::size_t>(tags[k])];
        const double leaf_value = channel == kChannelDensity ? layer.aux_fill.density[k]
                                  : channel == kChannelCdf   ? layer.aux_fill.cdf[k]
                                                             : layer.aux_fill.survival[k];
        const double v = positive_or_zero(layer.onset_d[k]) * positive_or_zero(leaf_value);
        values[k] = std::isfinite(v) ? v : 0.0;
      }
    };
    adaptive_integrate_lane_panels(integrals, integrand, integration.adaptive,
                                   integration.values.data(), kOnsetAbsTol, kOnsetRelTol);
    for (std::size_t l = 0; l < integrals; ++l) {
      const std::size_t i = static_cast<std::size_t>(integration.owner[l]);
      const std::uint8_t channel = integration.channel[l];
      double* sum = channel == kChannelDensity ? density_sum
                    : channel == kChannelCdf   ? cdf_sum
                                               : survival_sum;
      sum[i] += integration.values[l];
    }
  }

  // Density is written for every item. CDF and survival are written only where cdf_sum is finite.
  for (std::size_t i = 0; i < n; ++i) {
    if (want_density) fill.density[i] = positive_or_zero(density_sum[i]);
    const double c = cdf_sum[i];
    if (!std::isfinite(c)) continue;  // never values
    if (want_cdf) fill.cdf[i] = c > 0.0 ? clamp01(c) : 0.0;
    if (want_survival) fill.survival[i] = positive_or_zero(clamp01(survival_sum[i]));
  }
}

void evaluate_pool(const CompiledMathProgram& program, const CompiledMathSourceProductProgram& p,
                   CompiledLaneWorkspace& workspace, const CompiledLaneFrame& frame,
                   const std::int32_t* lane_list, const double* times, std::size_t n,
                   std::uint8_t mask, std::size_t layer_index, SourceLaneScratch& layer,
                   SourceLaneFill& fill) {
  const std::size_t members = static_cast<std::size_t>(std::max(p.member_count, 0));
  if (p.k <= 0) {
    // Nothing has to finish: the pool is done from the start.
    assign_finished(fill, n, mask);
    return;
  }
  const std::size_t k = static_cast<std::size_t>(p.k);
  if (k > members) {
    fill.assign(n, mask);
    return;
  }
  const bool want_density = (mask & kChannelDensity) != 0;
  // P[j] is the probability that exactly j of the processed members have finished, for j < k. D[j]
  // is the summed density of a member finishing while exactly j others have.
  grow(layer.pool_p, k * n);
  if (want_density) grow(layer.pool_d, k * n);
  double* P = layer.pool_p.data();
  double* D = layer.pool_d.data();
  std::fill(P, P + k * n, 0.0);
  // Before any member is processed, none has finished, with probability 1.
  std::fill(P, P + n, 1.0);
  if (want_density) std::fill(D, D + k * n, 0.0);
  const std::uint8_t member_mask = static_cast<std::uint8_t>(kChannelCdf | kChannelSurvival |
                                                             (want_density ? kChannelDensity : 0));
  for (std::size_t f = 0; f < members; ++f) {
    const std::int32_t member =
        program.source_program_members[static_cast<std::size_t>(p.member_offset) + f];
    const SourceLaneFill& values = evaluate_source_program_lanes(
        program, member, workspace, frame, lane_list, times, n, member_mask, layer_index + 1);
    // These point into the deeper layer's fill and are read in full before the next member's call
    // overwrites it.
    const double* F = values.cdf.data();
    const double* S = values.survival.data();
    const double* d = want_density ? values.density.data() : nullptr;
    // After member f at most f + 1 have finished, so rows above min(k - 1, f + 1) stay 0.
    const std::size_t top = std::min(k, f + 2) - 1;
    // Rows are updated top down, so P[j - 1] still holds the previous member's value when row j
    // reads it. With k = 2, the first member sets P[1] = F and P[0] = S.
    for (std::size_t j = top + 1; j-- > 0;) {
      double* Pj = P + j * n;
      const double* Pprev = j > 0 ? P + (j - 1) * n : nullptr;
      if (want_density) {
        double* Dj = D + j * n;
        const double* Dprev = j > 0 ? D + (j - 1) * n : nullptr;
        for (std::size_t i = 0; i < n; ++i) {
          // Uses the old P[j], so D[j] must be updated before P[j].
          Dj[i] = Dj[i] * S[i] + Pj[i] * d[i] + (Dprev != nullptr ? Dprev[i] * F[i] : 0.0);
        }
      }
      for (std::size_t i = 0; i < n; ++i) {
        Pj[i] = Pj[i] * S[i] + (Pprev != nullptr ? Pprev[i] * F[i] : 0.0);
      }
    }
  }
  fill.resize(n, mask);
  // The pool finishes when its k-th member does. Its density is D[k - 1], and its survival is the
  // chance that fewer than k have finished.
  const double* last_density = want_density ? D + (k - 1) * n : nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    if (want_density) fill.density[i] = positive_or_zero(last_density[i]);
    double s = 0.0;
    for (std::size_t j = 0; j < k; ++j) s += P[j * n + i];
    double cdf = 1.0;
    double survival = 0.0;
    // A sum that is non-finite or not positive counts as finished.
    if (std::isfinite(s) && s > 0.0) {
      survival = clamp01(s);
      cdf = std::min(std::max(1.0 - survival, 0.0), 1.0);
    }
    if ((mask & kChannelCdf) != 0) fill.cdf[i] = cdf;
    if ((mask & kChannelSurvival) != 0) fill.survival[i] = survival;
  }
}

// First store of a cache slot in a generation: whole lanes, no merging of
// channels.
void store_cache_lanes(CompiledLaneFrame& frame, std::size_t base, const std::int32_t* lane_list,
                       std::size_t n, std::uint8_t mask, const SourceLaneFill& fresh) {
  const std::int32_t generation = frame.cache_generation;
  const bool density = (mask & kChannelDensity) != 0;
  const bool cdf = (mask & kChannelCdf) != 0;
  const bool survival = (mask & kChannelSurvival) != 0;
  if (lane_list == nullptr) {
    std::fill_n(frame.cache_stamps.data() + base, n, generation);
    std::fill_n(frame.cache_channels.data() + base, n, mask);
    if (density) std::copy_n(fresh.density.data(), n, frame.cache_density.data() + base);
    if (cdf) std::copy_n(fresh.cdf.data(), n, frame.cache_cdf.data() + base);
    if (survival) std::copy_n(fresh.survival.data(), n, frame.cache_survival.data() + base);
    return;
  }
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t at = base + static_cast<std::size_t>(lane_list[j]);
    frame.cache_stamps[at] = generation;
    frame.cache_channels[at] = mask;
    if (density) frame.cache_density[at] = fresh.density[j];
    if (cdf) frame.cache_cdf[at] = fresh.cdf[j];
    if (survival) frame.cache_survival[at] = fresh.survival[j];
  }
}

}  // namespace

SourceLaneFill& evaluate_source_program_lanes(
    const CompiledMathProgram& program, std::int32_t source_program,
    CompiledLaneWorkspace& workspace, const CompiledLaneFrame& frame, const std::int32_t* lane_list,
    const double* times, std::size_t n, std::uint8_t mask, std::size_t layer_index) {
  // Each layer_index has its own scratch and fill. The returned reference holds until the next
  // evaluation at the same layer.
  SourceLaneScratch& layer = workspace.source_layers.layer(layer_index);
  SourceLaneFill& fill = layer.fill;
  if (source_program < 0 || n == 0) {
    fill.assign(n, mask);
    return fill;
  }
  const bool want_density = (mask & kChannelDensity) != 0;
  std::int32_t p = source_program;
  if (frame.has_lane_codes) {
    for (;;) {
      const CompiledMathSourceProductProgram& wrapper =
          program.source_programs[static_cast<std::size_t>(p)];
      if (wrapper.kind != Kind::sequence && wrapper.kind != Kind::conditioned) break;
      // In this loop, status 1 counts as finished, 3 or more keeps the assigned values, and 2
      // means the program finishes at the time.
      if (wrapper.status == 1) {
        assign_finished(fill, n, mask);
        return fill;
      }
      if (wrapper.status >= 3) {
        fill.assign(n, mask);
        return fill;
      }
      if (wrapper.status == 2 && !want_density) {
        assign_finished(fill, n, mask);
        return fill;
      }
      if (wrapper.status == 2 && mask != kChannelDensity) {
        // The density comes from this same program one layer down, where the mask is density
        // alone. It is then stored with CDF 1 and survival 0.
        const SourceLaneFill& density = evaluate_source_program_lanes(
            program, p, workspace, frame, lane_list, times, n, kChannelDensity, layer_index + 1);
        assign_finishing(fill, density, n, mask);
        return fill;
      }
      // A wrapper that no lane's sequence informs is skipped in favour of its inner program.
      if (sequence_informs(workspace, frame, lane_list, n, wrapper.source)) break;
      p = wrapper.inner;
      if (p < 0) {
        fill.assign(n, mask);
        return fill;
      }
    }
  } else {
    const CompiledMathSourceProductProgram& start =
        program.source_programs[static_cast<std::size_t>(p)];
    // Without lane codes, the compiled alternative for density or CDF replaces the program. The
    // never marker, or any value below kCompiledMathSourceFinished, keeps the assigned values.
    const std::int32_t alt = want_density ? start.alt_density : start.alt_cdf;
    if (alt == kCompiledMathSourceNever || alt < kCompiledMathSourceFinished) {
      fill.assign(n, mask);
      return fill;
    }
    if (alt == kCompiledMathSourceFinished) {
      assign_finished(fill, n, mask);
      return fill;
    }
    p = alt;
    const CompiledMathSourceProductProgram& chosen =
        program.source_programs[static_cast<std::size_t>(p)];
    if ((chosen.kind == Kind::sequence || chosen.kind == Kind::conditioned) && chosen.status == 2 &&
        want_density) {
      const SourceLaneFill& density =
          evaluate_source_program_lanes(program, chosen.inner, workspace, frame, lane_list, times,
                                        n, kChannelDensity, layer_index + 1);
      assign_finishing(fill, density, n, mask);
      return fill;
    }
  }
  const CompiledMathSourceProductProgram& prog =
      program.source_programs[static_cast<std::size_t>(p)];
  switch (prog.kind) {
    case Kind::leaf:
      // A plain leaf needs the fill sized first, since evaluate_leaf only writes into it.
      fill.resize(n, mask);
      evaluate_leaf(prog, workspace, frame, lane_list, times, n, layer, fill);
      break;
    case Kind::sequence:
      evaluate_sequence(program, prog, workspace, frame, lane_list, times, n, mask, layer_index,
                        layer, fill);
      break;
    case Kind::conditioned:
      evaluate_conditioned(program, prog, workspace, frame, lane_list, times, n, mask, layer_index,
                           layer, fill);
      break;
    case Kind::onset_leaf:
      evaluate_onset(program, prog, workspace, frame, lane_list, times, n, mask, layer_index, layer,
                     fill);
      break;
    case Kind::pool:
      evaluate_pool(program, prog, workspace, frame, lane_list, times, n, mask, layer_index, layer,
                    fill);
      break;
    case Kind::never:
    default:
      fill.assign(n, mask);
      break;
  }
  return fill;
}

SourceLaneFill& evaluate_source_program_cached_lanes(
    const CompiledMathProgram& program, std::int32_t source_program,
    CompiledLaneWorkspace& workspace, CompiledLaneFrame& frame, const std::int32_t* lane_list,
    const double* times, std::size_t n, std::uint8_t mask, bool cacheable, SourceLaneFill& out) {
  if (source_program < 0) {
    out.assign(n, mask);
    return out;
  }
  if (n == 0) {
    out.resize(0, mask);
    return out;
  }
  const std::size_t sp = static_cast<std::size_t>(source_program);
  const std::int32_t slot = cacheable && sp < program.source_program_cache_slots.size()
                                ? program.source_program_cache_slots[sp]
                                : -1;
  // With no slot, or a slot beyond the frame's cache, the program is evaluated uncached.
  if (slot < 0 || static_cast<std::size_t>(slot) >= frame.cache_slot_count) {
    // Evaluation starts at layer 1, because layer 0 serves as the missing-lane scratch below.
    return evaluate_source_program_lanes(program, source_program, workspace, frame, lane_list,
                                         times, n, mask, 1);
  }
  const std::size_t base = static_cast<std::size_t>(slot) * frame.capacity;
  const std::int32_t generation = frame.cache_generation;
  std::int32_t* slot_stamp = static_cast<std::size_t>(slot) < frame.cache_slot_stamps.size()
                                 ? &frame.cache_slot_stamps[static_cast<std::size_t>(slot)]
                                 : nullptr;
  // A slot stamp from another generation invalidates every lane at once. The fresh layer-1 fill is
  // returned in this case, not out.
  if (slot_stamp != nullptr && *slot_stamp != generation) {
    // Nothing stored in this slot yet: every lane misses.
    *slot_stamp = generation;
    SourceLaneFill& fresh = evaluate_source_program_lanes(program, source_program, workspace,
                                                          frame, lane_list, times, n, mask, 1);
    store_cache_lanes(frame, base, lane_list, n, mask, fresh);
    return fresh;
  }
  out.resize(n, mask);
  SourceLaneScratch& missing = workspace.source_layers.layer(0);
  missing.ensure_items(n);
  std::size_t m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t lane = lane_at(lane_list, i);
    const std::size_t at = base + lane;
    // A hit needs the current generation and every asked channel stored.
    if (frame.cache_stamps[at] == generation && (frame.cache_channels[at] & mask) == mask) {
      if ((mask & kChannelDensity) != 0) out.density[i] = frame.cache_density[at];
      if ((mask & kChannelCdf) != 0) out.cdf[i] = frame.cache_cdf[at];
      if ((mask & kChannelSurvival) != 0) out.survival[i] = frame.cache_survival[at];
      continue;
    }
    missing.lanes[m] = static_cast<std::int32_t>(lane);
    missing.positions[m] = static_cast<std::int32_t>(i);
    missing.times[m] = times[i];
    ++m;
  }
  if (m == 0) return out;
  const SourceLaneFill& fresh =
      evaluate_source_program_lanes(program, source_program, workspace, frame, missing.lanes.data(),
                                    missing.times.data(), m, mask, 1);
  for (std::size_t j = 0; j < m; ++j) {
    const std::size_t at = base + static_cast<std::size_t>(missing.lanes[j]);
    const std::size_t i = static_cast<std::size_t>(missing.positions[j]);
    // A stale lane's channels are cleared before the new mask is OR-ed in, so values from another
    // generation are never reported.
    if (frame.cache_stamps[at] != generation) {
      frame.cache_stamps[at] = generation;
      frame.cache_channels[at] = 0;
    }
    frame.cache_channels[at] = static_cast<std::uint8_t>(frame.cache_channels[at] | mask);
    if ((mask & kChannelDensity) != 0) {
      frame.cache_density[at] = fresh.density[j];
      out.density[i] = fresh.density[j];
    }
    if ((mask & kChannelCdf) != 0) {
      frame.cache_cdf[at] = fresh.cdf[j];
      out.cdf[i] = fresh.cdf[j];
    }
    if ((mask & kChannelSurvival) != 0) {
      frame.cache_survival[at] = fresh.survival[j];
      out.survival[i] = fresh.survival[j];
    }
  }
  return out;
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

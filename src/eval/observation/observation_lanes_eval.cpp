// The outcome lanes that evaluate compiled roots: densities at observed or
// mapped times, outcome probabilities over all times, survival at interval
// endpoints and interval probabilities by adaptive quadrature.

#include <algorithm>
#include <iterator>
#include <cmath>
#include <limits>
#include <utility>

#include "eval/lanes/lane_executor.hpp"
#include "eval/lanes/lane_frame.hpp"
#include "eval/lanes/quadrature.hpp"
#include "eval/observation/observation_lanes.hpp"
#include "leaf/lane_vectors.hpp"
#include "leaf/leaf_span.hpp"

namespace tervalen {
namespace eval {
namespace detail {

using leaf::TimeSpan;

struct ExactIntervalLaneWorkspace {
  std::vector<double> weights;
  std::vector<double> lower;
  std::vector<double> upper;
  std::vector<double> base;
  std::vector<double> scale;
  std::vector<std::uint8_t> valid;
  std::vector<double> breaks;
  std::vector<TimeSpan> spans;
  std::vector<std::uint8_t> span_valid;
  std::vector<double> starts;
  std::vector<double> jacobian;
  std::vector<double> mapped;
  std::vector<double> root_values;
  std::vector<double> endpoints;
  std::vector<std::int32_t> endpoint_lane;
  std::vector<std::int32_t> lane_low;
  std::vector<std::int32_t> lane_high;
  std::vector<double> survival;
  std::vector<double> no_response;
  std::vector<double> accumulated;
  std::vector<std::pair<std::int32_t, double>> roots;  // root and weight per outcome term
  AdaptiveLaneWorkspace adaptive;
};

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kChunk = 512;
// Interval probabilities are held to a relative error, so that a tail
// probability of 1e-12 is as good as one of 0.5; the absolute floor only
// ends lanes whose integral is zero to working precision.
constexpr double kAbsTol = 1e-290;
constexpr double kRelTol = 1e-10;

bool single_plain_state(const ExactVariantPlan& plan) {
  return plan.trigger_states.size() == 1 && plan.trigger_states[0].factor_count == 0;
}

const std::uint8_t* state_codes(const ExactVariantPlan& plan, std::size_t state) {
  if (plan.trigger_count <= 0 || plan.trigger_states.empty()) return nullptr;
  return plan.trigger_state_bytes.data() +
         static_cast<std::size_t>(plan.trigger_states[state].state_offset);
}

std::size_t state_count(const ExactVariantPlan& plan) {
  return std::max<std::size_t>(plan.trigger_states.size(), 1);
}

// Points the step's source state at the lanes of `view` under one state.
void point_source_state(ExactStepLaneWorkspace& step, const ObservationLaneBatchView& view,
                        const std::uint8_t* codes) {
  ExactLaneSourceState& s = step.source_state;
  s.params = view.params->values;
  s.row_shift = view.params->onsets;
  s.param_stride = view.params->rows;
  s.shared_codes = codes;
  s.trial_codes = nullptr;
  s.sequence_states = nullptr;
  if (view.leaf_rows != nullptr) {
    s.row_table = view.leaf_rows;
    s.row_table_stride = view.stride;
    s.base_rows = nullptr;
    s.leaf_offsets = nullptr;
  } else {
    s.row_table = nullptr;
    s.base_rows = view.rows;
    s.leaf_offsets = view.leaf_offsets;
  }
  s.trial_count = view.count;
  s.advance_generation();
  step.executor.source_state = &s;
}

// out[i] = 1 / (1 - x[i]).
void reciprocal_complements(const double* x, std::size_t n, double* out) {
  std::size_t i = 0;
#ifdef TERVALEN_VECTOR_LANES
  using namespace leaf::lanes;
  for (; i + 2 <= n; i += 2) store2(out + i, 1.0 / (1.0 - load2(x + i)));
#endif
  for (; i < n; ++i) out[i] = 1.0 / (1.0 - x[i]);
}

// values[i] = v * w[i] with v = mapped[i] when finite and positive, else 0;
// a product that is not finite gives 0. Without branches, since which lanes
// come out zero follows the data.
void clean_weighted_values(const double* mapped, const double* w, std::size_t n,
                           double* values) {
  std::size_t i = 0;
#ifdef TERVALEN_VECTOR_LANES
  using namespace leaf::lanes;
  for (; i + 2 <= n; i += 2) {
    store2(values + i, finish_density2(finish_density2(load2(mapped + i)) * load2(w + i)));
  }
#endif
  for (; i < n; ++i) {
    const double v = mapped[i];
    const double p = (std::isfinite(v) && v > 0.0 ? v : 0.0) * w[i];
    values[i] = std::isfinite(p) ? p : 0.0;
  }
}

// The finite positive values of v, others 0.
void clean_values(double* v, std::size_t n) {
  std::size_t i = 0;
#ifdef TERVALEN_VECTOR_LANES
  using namespace leaf::lanes;
  for (; i + 2 <= n; i += 2) store2(v + i, finish_density2(load2(v + i)));
#endif
  for (; i < n; ++i) {
    if (!(std::isfinite(v[i]) && v[i] > 0.0)) v[i] = 0.0;
  }
}

// out[i] = 0 + c * v[i] where v[i] is finite, else 0 (a -0 product comes out
// +0, as a sum started at 0 gives).
void scaled_finite_values(const double* v, double c, std::size_t n, double* out) {
  std::size_t i = 0;
#ifdef TERVALEN_VECTOR_LANES
  using namespace leaf::lanes;
  for (; i + 2 <= n; i += 2) {
    const Lanes2 x = load2(v + i);
    const Mask2 finite = abs2(x) < splat2(HUGE_VAL);
    store2(out + i, 0.0 + (finite ? c * x : splat2(0.0)));
  }
#endif
  for (; i < n; ++i) out[i] = 0.0 + (std::isfinite(v[i]) ? c * v[i] : 0.0);
}

// A root over the prepared frame, with the cleaning that non-schedule plans
// need on top of the runtime's own.
void evaluate_root(const ExactVariantPlan& plan, std::int32_t root, ExactStepLaneWorkspace& step,
                   CompiledLaneFrame& frame, std::size_t n, std::vector<double>& out) {
  evaluate_compiled_lane_root(plan, root, step.executor, frame, n, out, 0);
  if (root < 0 || static_cast<std::size_t>(root) >= plan.math.roots.size()) return;
  const CompiledMathExecutionPlan& execution =
      plan.math.roots[static_cast<std::size_t>(root)].plans[frame.has_lane_codes ? 0 : 1];
  if (execution.kind == CompiledMathPlanKind::schedule) return;
  clean_values(out.data(), n);
}

std::int32_t density_root(const ExactVariantPlan& plan, std::int32_t slot) {
  if (slot < 0 || static_cast<std::size_t>(slot) >= plan.outcome_plans.size()) return -1;
  return plan.outcome_plans[static_cast<std::size_t>(slot)].density_root;
}

// Sum over states of weight x root for the lanes of the step's prepared main
// frame (lane i belongs to lane trial_of_lane[i] of the view); values in
// `out` (count entries). Returns where the values are: with `raw` set, a
// single term of weight 1 in one state leaves its root's values uncleaned
// (not finite, or -0) where they are, for callers that clean them anyway.
template <class Roots>
const double* frame_root_sum(const ExactVariantPlan& plan, const ObservationLaneBatchView& view,
                             const Roots& roots, std::size_t count, ExactStepLaneWorkspace& step,
                             ExactIntervalLaneWorkspace& interval, double* out,
                             bool raw = false) {
  CompiledLaneFrame& frame = step.executor.main_frame;
  const std::int32_t* lane_map = frame.trial_of_lane.data();
  const bool weighted = !single_plain_state(plan);
  if (!weighted && std::size(roots) == 1 && std::begin(roots)->first >= 0) {
    // One term in one state, an integrand's usual case: one pass.
    const auto& term = *std::begin(roots);
    point_source_state(step, view, state_codes(plan, 0));
    evaluate_root(plan, term.first, step, frame, count, interval.root_values);
    if (raw && term.second == 1.0) return interval.root_values.data();
    scaled_finite_values(interval.root_values.data(), term.second, count, out);
    return out;
  }
  std::fill(out, out + count, 0.0);
  const std::size_t lanes = view.count;
  // The frame was prepared with fresh caches; later roots and states need
  // their own, since trigger codes change what a source evaluates to.
  bool fresh = true;
  for (std::size_t s = 0; s < state_count(plan); ++s) {
    point_source_state(step, view, state_codes(plan, s));
    for (const auto& term : roots) {
      if (term.first < 0) continue;
      if (!fresh) frame.advance_generations();
      fresh = false;
      evaluate_root(plan, term.first, step, frame, count, interval.root_values);
      const double* v = interval.root_values.data();
      if (!weighted) {
        const double c = term.second;
        for (std::size_t i = 0; i < count; ++i) out[i] += std::isfinite(v[i]) ? c * v[i] : 0.0;
        continue;
      }
      const double* w = interval.weights.data() + s * lanes;
      for (std::size_t i = 0; i < count; ++i) {
        const double wi = w[static_cast<std::size_t>(lane_map[i])];
        if (std::isfinite(v[i]) && wi > 0.0) out[i] += wi * term.second * v[i];
      }
    }
  }
  return out;
}

// The same at (times[i], lane lane_map[i]).
template <class Roots>
void mapped_root_sum(const ExactVariantPlan& plan, const ObservationLaneBatchView& view,
                     const Roots& roots, const double* times, const std::int32_t* lane_map,
                     std::size_t count, ExactStepLaneWorkspace& step,
                     ExactIntervalLaneWorkspace& interval, double* out) {
  CompiledLaneFrame& frame = step.prepare_mapped_lanes(count);
  std::copy(times, times + count, frame.slot(kCompiledLaneObservedSlot));
  std::copy(lane_map, lane_map + count, frame.trial_of_lane.data());
  frame_root_sum(plan, view, roots, count, step, interval, out);
}

struct RootTerm {
  std::int32_t first;
  double second;
};

// Buffers of the functions that take no interval workspace; per thread,
// because C callers may evaluate on several threads, and reused so that
// repeated calls allocate nothing.
struct LaneScratch {
  std::vector<double> weights;
  std::vector<double> values;
  std::vector<RootTerm> roots;
};

LaneScratch& scratch() {
  thread_local LaneScratch buffers;
  return buffers;
}




// Integrates the density of the main frame's lanes (`density(count, out)`,
// after the frame is filled; it returns where it left the values, which
// may be uncleaned) over each valid lane's interval, through
// t = base + scale * x / (1 - x) on the panels set_interval_bounds laid out.
template <class Density>
void integrate_lanes(const ObservationLaneBatchView& view, ExactStepLaneWorkspace& step,
                     ExactIntervalLaneWorkspace& interval, Density&& density,
                     std::vector<double>& out) {
  const std::size_t lanes = view.count;
  auto integrand = [&](const double* x, const std::uint64_t* tags, std::size_t count,
                       double* values) {
    CompiledLaneFrame& frame = step.prepare_mapped_lanes(count);
    double* times = frame.slot(kCompiledLaneObservedSlot);
    std::int32_t* trials = frame.trial_of_lane.data();
    interval.jacobian.resize(count);
    interval.mapped.resize(count);
    double* jacobian = interval.jacobian.data();
    const double* base = interval.base.data();
    const double* scale = interval.scale.data();
    // 1 / (1 - x) of every abscissa first, two at a time: the divisions
    // are most of this loop's cost.
    reciprocal_complements(x, count, jacobian);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t lane = static_cast<std::size_t>(tags[i]);
      trials[i] = static_cast<std::int32_t>(lane);
      const double r = jacobian[i];
      const double c = scale[lane];
      times[i] = base[lane] + c * (x[i] * r);
      jacobian[i] = c * (r * r);
    }
    const double* mapped = density(count, interval.mapped.data());
    clean_weighted_values(mapped, jacobian, count, values);
  };
  out.assign(lanes, 0.0);
  adaptive_integrate_lane_panels(lanes, integrand, interval.adaptive, out.data(), kAbsTol,
                                 kRelTol);
  for (std::size_t j = 0; j < lanes; ++j) {
    const double p = interval.valid[j] != 0 ? out[j] : 0.0;
    out[j] = std::isfinite(p) && p > 0.0 ? std::min(p, 1.0) : 0.0;
  }
}

double view_param(const ObservationLaneBatchView& view, std::int32_t row, std::size_t col) {
  return view.params->values[static_cast<std::size_t>(row) +
                             static_cast<std::size_t>(view.params->rows) * col];
}

// Absolute spans of the plan's leaves on lane j (onsets, t0 and chained
// sources added): valid 1 with a span; 2 for a leaf that cannot start or
// whose parameters give no span. Beside them, where each leaf can first
// finish: +inf for a leaf that never starts, NaN where a pool's start is not
// followed.
void leaf_spans(const ExactVariantPlan& plan, const ObservationLaneBatchView& view, std::size_t j,
                std::vector<TimeSpan>& spans, std::vector<std::uint8_t>& valid,
                std::vector<double>& starts) {
  const std::size_t leaves = plan.leaves.size();
  spans.assign(leaves, TimeSpan());
  valid.assign(leaves, 0);
  starts.assign(leaves, std::numeric_limits<double>::quiet_NaN());
  TimeSpan any;  // the union of every absolute leaf, for sources that are pools
  bool have_any = false;
  // Sources come first in a chain, but not always first in order: a few
  // sweeps settle every chain of a lowered program.
  for (std::size_t sweep = 0; sweep <= leaves; ++sweep) {
    bool changed = false;
    for (std::size_t a = 0; a < leaves; ++a) {
      if (valid[a] != 0) continue;
      const runtime::ExactLeafRecord& record = plan.leaves[a];
      const std::int32_t row = view_leaf_row(view, a, j);
      const double shift = view.params->onsets != nullptr ? view.params->onsets[row]
                           : record.onset_kind == 0        ? record.onset_value
                                                         : 0.0;
      double add = shift + view_param(view, row, 1);
      const TimeSpan* from = nullptr;  // the source's span, for chained leaves
      bool from_known = true;
      if (record.onset_kind != 0) {
        const std::int32_t src = record.onset_source_index;
        if (record.onset_kind == 1 && src >= 0 && static_cast<std::size_t>(src) < leaves) {
          const std::size_t source = static_cast<std::size_t>(src);
          if (valid[source] == 0) continue;
          add += record.onset_lag;
          starts[a] = starts[source] + add;
          from_known = valid[source] == 1;
          from = &spans[source];
        } else if (have_any) {
          add += record.onset_lag;
          from = &any;
        } else {
          continue;
        }
      } else {
        starts[a] = add;
      }
      if (!std::isfinite(shift)) starts[a] = kInf;
      changed = true;
      valid[a] = 2;  // settled; 1 once it has a span
      double p[4];
      const std::size_t k = leaf::family_parameter_count(record.dist);
      for (std::size_t c = 0; c < k && c < 4; ++c) p[c] = view_param(view, row, 2 + c);
      TimeSpan own;
      if (!std::isfinite(shift) || !from_known || !leaf::family_time_span(record.dist, p, &own)) {
        continue;
      }
      const TimeSpan start = from != nullptr
                                 ? TimeSpan{from->lo + add, from->mid + add, from->hi + add}
                                 : TimeSpan{add, add, add};
      TimeSpan& out = spans[a];
      out = {start.lo + own.lo, start.mid + own.mid, start.hi + own.hi};
      if (!(std::isfinite(out.lo) && std::isfinite(out.hi))) continue;
      valid[a] = 1;
      if (record.onset_kind == 0) {
        any = have_any ? TimeSpan{std::min(any.lo, out.lo), std::max(any.mid, out.mid),
                                  std::max(any.hi, out.hi)}
                       : out;
        have_any = true;
      }
    }
    if (!changed) break;
  }
}

// Integration panels per lane, in x on (0, 1) with t = base + scale x / (1 - x):
// the scale follows the lane's own leaves, so that the map does not depend
// on the unit of time, and a leaf whose mass would fit in a sliver of one
// panel (a narrow leaf, or a fast one beside a slow one) gets panel edges
// around it. A lane with an infinite upper bound maps to (0, 1).
void set_interval_bounds(const ExactVariantPlan& plan, const ObservationLaneBatchView& view,
                         const double* lower, const double* upper,
                         ExactIntervalLaneWorkspace& interval) {
  const std::size_t lanes = view.count;
  interval.base.assign(lanes, 0.0);
  interval.scale.assign(lanes, 1.0);
  interval.valid.assign(lanes, 0);
  std::vector<AdaptiveLanePanel>& panels = interval.adaptive.panels;
  panels.clear();
  std::vector<TimeSpan>& spans = interval.spans;
  std::vector<std::uint8_t>& span_valid = interval.span_valid;
  std::vector<double>& breaks = interval.breaks;
  for (std::size_t j = 0; j < lanes; ++j) {
    const double lo = lower != nullptr ? lower[j] : 0.0;
    const double hi = upper != nullptr ? upper[j] : kInf;
    if (std::isnan(lo) || std::isnan(hi) || !(lo < hi)) continue;
    double a = lo == -kInf ? 0.0 : std::max(lo, 0.0);
    // Nothing completes before the first leaf can finish: starting there
    // keeps a window that ends just past a late start from being a sliver
    // the nodes step over.
    leaf_spans(plan, view, j, spans, span_valid, interval.starts);
    double first = kInf;
    for (double s : interval.starts) first = std::isnan(s) ? -kInf : std::min(first, s);
    if (first == kInf) continue;
    // From the first start the densities turn on from zero, where one
    // panel's Gauss and Kronrod sums can agree on a wrong value.
    const bool from_start = !(a > first);
    a = std::max(a, first);
    if (!(a < hi)) continue;
    // Scale: how far past the lower bound the latest typical time lies, but
    // no less than the widest rise to a typical time, so that a bound just
    // before a mode does not squeeze the mass into the last sliver of (0, 1)
    // and a bound past every mode does not squeeze it into the first.
    double reach = 0.0, rise = 0.0, spread = 0.0;
    for (std::size_t l = 0; l < spans.size(); ++l) {
      if (span_valid[l] != 1) continue;
      reach = std::max(reach, spans[l].mid - a);
      rise = std::max(rise, spans[l].mid - spans[l].lo);
      spread = std::max(spread, spans[l].hi - spans[l].lo);
    }
    double c = std::max(reach, rise) > 0.0 ? std::max(reach, rise) : spread;
    if (!(std::isfinite(c) && c > 0.0)) c = a > 0.0 ? a : 1.0;
    const double top = hi == kInf ? 1.0 : (hi - a) / (c + (hi - a));
    if (!(top > 0.0)) continue;
    auto to_x = [&](double t) { return (t - a) / (c + (t - a)); };
    breaks.clear();
    for (std::size_t l = 0; l < spans.size(); ++l) {
      if (span_valid[l] != 1) continue;
      const double x_lo = spans[l].lo > a ? to_x(spans[l].lo) : 0.0;
      const double x_hi = spans[l].hi > a ? to_x(spans[l].hi) : 0.0;
      if (x_hi <= 0.0 || x_hi - x_lo >= 0.25) continue;
      double marks[5];
      for (std::size_t m = 0, k = leaf::span_marks(spans[l], marks); m < k; ++m) {
        if (!(marks[m] > a)) continue;
        const double x = to_x(marks[m]);
        if (x > 0.0 && x < top) breaks.push_back(x);
      }
    }
    // Gamma and ex-Gaussian densities jump, or rise without bound, where
    // they start.
    for (std::size_t l = 0; l < interval.starts.size(); ++l) {
      const std::uint8_t dist = plan.leaves[l].dist;
      const double s = interval.starts[l];
      if ((dist == 1 || dist == 2) && s > a && std::isfinite(s)) {
        const double x = to_x(s);
        if (x < top) breaks.push_back(x);
      }
    }
    std::sort(breaks.begin(), breaks.end());
    interval.base[j] = a;
    interval.scale[j] = c;
    interval.valid[j] = 1;
    // Edges count as distinct relative to themselves: a fast leaf beside a
    // very slow one sits at x near 1e-15.
    std::size_t kept = 0;
    for (double b : breaks) {
      const double last = kept == 0 ? 0.0 : breaks[kept - 1];
      if (b > last + 1e-12 * b && b < top - 1e-12 * top) breaks[kept++] = b;
    }
    breaks.resize(kept);
    if (from_start && (kept == 0 || breaks.back() < 0.25 * top)) breaks.push_back(0.25 * top);
    // Towards x = 1 the map stretches the tail: a half-line starts on the
    // halvings that the error control would otherwise reach one pass at a
    // time.
    if (hi == kInf) {
      double from = breaks.empty() ? 0.0 : breaks.back();
      for (int g = 0; g < 3 && from < 1.0 - 1e-3; ++g) {
        from += 0.5 * (1.0 - from);
        breaks.push_back(from);
      }
    }
    push_graded_panels(0.0, top, breaks.data(), breaks.size(), [&](double x0, double x1) {
      panels.push_back({static_cast<std::uint64_t>(j), x0, x1, 0.0, 0.0});
    });
  }
}

}  // namespace

void ExactStepLaneWorkspaceDeleter::operator()(ExactStepLaneWorkspace* step) const {
  delete step;
}

void ExactIntervalLaneWorkspaceDeleter::operator()(ExactIntervalLaneWorkspace* w) const {
  delete w;
}

ExactIntervalLaneWorkspacePtr make_exact_interval_lane_workspace() {
  return ExactIntervalLaneWorkspacePtr(new ExactIntervalLaneWorkspace());
}

ExactStepLaneWorkspace& ExactStepLaneWorkspacePool::get(const std::vector<ExactVariantPlan>& plans,
                                                        std::int32_t plan_index) {
  auto& slot = steps_[static_cast<std::size_t>(plan_index)];
  if (!slot) slot.reset(new ExactStepLaneWorkspace(plans[static_cast<std::size_t>(plan_index)]));
  return *slot;
}

void exact_unranked_target_density_lanes(const ExactVariantPlan& plan,
                                         const ObservationLaneBatchView& view,
                                         std::int32_t outcome_slot, ExactStepLaneWorkspace& step,
                                         std::vector<double>& out) {
  const std::size_t n = view.count;
  const std::int32_t root = density_root(plan, outcome_slot);
  if (single_plain_state(plan)) {
    point_source_state(step, view, state_codes(plan, 0));
    CompiledLaneFrame& frame = step.prepare_mapped_times(view.times, nullptr, n);
    evaluate_root(plan, root, step, frame, n, out);
    return;
  }
  out.assign(n, 0.0);
  if (root < 0) return;
  std::vector<double>& weights = scratch().weights;
  exact_interval_trigger_weights(plan, view, weights);
  std::vector<double>& values = scratch().values;
  for (std::size_t s = 0; s < plan.trigger_states.size(); ++s) {
    point_source_state(step, view, state_codes(plan, s));
    CompiledLaneFrame& frame = step.prepare_mapped_times(view.times, nullptr, n);
    evaluate_root(plan, root, step, frame, n, values);
    const double* w = weights.data() + s * n;
    for (std::size_t j = 0; j < n; ++j) {
      if (w[j] > 0.0) out[j] += w[j] * values[j];
    }
  }
  for (double& v : out) {
    if (!(std::isfinite(v) && v > 0.0)) v = 0.0;
  }
}

void exact_finite_outcome_probability_lanes(const ExactVariantPlan& plan,
                                            const ObservationLaneBatchView& view,
                                            std::int32_t outcome_slot,
                                            ExactStepLaneWorkspace& step,
                                            std::vector<double>& out) {
  const std::size_t n = view.count;
  out.assign(n, 0.0);
  const std::int32_t root = density_root(plan, outcome_slot);
  if (root < 0 || n == 0) return;
  // Over all times with the interval probabilities' error control: a fixed
  // rule would step over a narrow density or one in another unit of time.
  // Callers hold no interval workspace, so the function keeps its own.
  thread_local ExactIntervalLaneWorkspace interval;
  if (!single_plain_state(plan)) exact_interval_trigger_weights(plan, view, interval.weights);
  set_interval_bounds(plan, view, nullptr, nullptr, interval);
  const RootTerm roots[] = {{root, 1.0}};
  integrate_lanes(view, step, interval,
                  [&](std::size_t count, double* values) {
                    return frame_root_sum(plan, view, roots, count, step, interval, values, true);
                  },
                  out);
}

void exact_any_response_probability_between_lanes(const ExactVariantPlan& plan,
                                                  const ObservationLaneBatchView& view,
                                                  const double* lower, const double* upper,
                                                  ExactStepLaneWorkspace& step,
                                                  ExactIntervalLaneWorkspace& interval,
                                                  std::vector<double>& out) {
  const std::size_t n = view.count;
  out.assign(n, 0.0);
  if (n == 0) return;
  if (!single_plain_state(plan)) exact_interval_trigger_weights(plan, view, interval.weights);
  interval.endpoints.clear();
  interval.endpoint_lane.clear();
  interval.lane_low.assign(n, -1);
  interval.lane_high.assign(n, -1);
  interval.valid.assign(n, 0);
  bool any_infinite = false;
  auto collect = [&](double value, std::size_t lane) {
    for (std::size_t e = interval.endpoints.size(); e-- > 0;) {
      const std::size_t other = static_cast<std::size_t>(interval.endpoint_lane[e]);
      if (view.rows[other] != view.rows[lane]) break;
      if (interval.endpoints[e] == value) return static_cast<std::int32_t>(e);
    }
    interval.endpoints.push_back(value);
    interval.endpoint_lane.push_back(static_cast<std::int32_t>(lane));
    return static_cast<std::int32_t>(interval.endpoints.size() - 1);
  };
  for (std::size_t j = 0; j < n; ++j) {
    const double lo = lower[j];
    const double hi = upper[j];
    if (std::isnan(lo) || std::isnan(hi) || !(lo < hi)) continue;
    interval.valid[j] = 1;
    if (lo != -kInf) interval.lane_low[j] = collect(std::max(lo, 0.0), j);
    if (std::isfinite(hi)) {
      interval.lane_high[j] = collect(hi, j);
    } else {
      any_infinite = true;
    }
  }
  exact_response_survival_endpoints(plan, view, step, interval);
  if (any_infinite) exact_terminal_no_response_probability_lanes(plan, view, interval.no_response);
  for (std::size_t j = 0; j < n; ++j) {
    if (interval.valid[j] == 0) continue;
    const double s_low = interval.lane_low[j] < 0
                             ? 1.0
                             : interval.survival[static_cast<std::size_t>(interval.lane_low[j])];
    const double s_high = interval.lane_high[j] < 0
                              ? interval.no_response[j]
                              : interval.survival[static_cast<std::size_t>(interval.lane_high[j])];
    double p = s_low - s_high;
    if (!std::isfinite(p) || p < 0.0) p = 0.0;
    out[j] = std::min(p, 1.0);
  }
}

void exact_response_survival_endpoints(const ExactVariantPlan& plan,
                                       const ObservationLaneBatchView& view,
                                       ExactStepLaneWorkspace& step,
                                       ExactIntervalLaneWorkspace& interval) {
  const std::size_t count = interval.endpoints.size();
  interval.survival.assign(count, 0.0);
  if (plan.terminal_response_root < 0 || count == 0) return;
  const RootTerm root[] = {{plan.terminal_response_root, 1.0}};
  for (std::size_t off = 0; off < count; off += kChunk) {
    const std::size_t m = std::min(kChunk, count - off);
    mapped_root_sum(plan, view, root, interval.endpoints.data() + off,
                    interval.endpoint_lane.data() + off, m, step, interval,
                    interval.survival.data() + off);
  }
}

void exact_finite_response_density_mapped_lanes(const ExactVariantPlan& plan,
                                                const ObservationLaneBatchView& view,
                                                const double* times, const std::int32_t* lane_map,
                                                std::size_t count, ExactStepLaneWorkspace& step,
                                                ExactIntervalLaneWorkspace& interval, double* out) {
  const RootTerm root[] = {{plan.finite_response_root, 1.0}};
  mapped_root_sum(plan, view, root, times, lane_map, count, step, interval, out);
}

void exact_weighted_outcome_density_mapped_lanes(const ExactVariantPlan& plan,
                                                 const ObservationLaneBatchView& view,
                                                 const std::vector<ExactOutcomeTerm>& terms,
                                                 const double* times,
                                                 const std::int32_t* lane_map, std::size_t count,
                                                 ExactStepLaneWorkspace& step,
                                                 ExactIntervalLaneWorkspace& interval,
                                                 double* out) {
  std::vector<RootTerm>& roots = scratch().roots;
  roots.clear();
  for (const ExactOutcomeTerm& term : terms) {
    roots.push_back({density_root(plan, term.outcome_slot), term.weight});
  }
  mapped_root_sum(plan, view, roots, times, lane_map, count, step, interval, out);
}

void exact_finite_response_probability_between_lanes(const ExactVariantPlan& plan,
                                                     const ObservationLaneBatchView& view,
                                                     const double* lower, const double* upper,
                                                     ExactStepLaneWorkspace& step,
                                                     ExactIntervalLaneWorkspace& interval,
                                                     std::vector<double>& out) {
  if (!single_plain_state(plan)) exact_interval_trigger_weights(plan, view, interval.weights);
  set_interval_bounds(plan, view, lower, upper, interval);
  const RootTerm root[] = {{plan.finite_response_root, 1.0}};
  integrate_lanes(view, step, interval,
                  [&](std::size_t count, double* values) {
                    return frame_root_sum(plan, view, root, count, step, interval, values, true);
                  },
                  out);
}

void exact_integrated_outcome_probability_between_lanes(
    const ExactVariantPlan& plan, const ObservationLaneBatchView& view,
    const std::vector<ExactOutcomeTerm>& terms, const double* lower, const double* upper,
    bool /*any_response*/, ExactStepLaneWorkspace& step, ExactIntervalLaneWorkspace& interval,
    std::vector<double>& out) {
  if (terms.empty()) {
    out.assign(view.count, 0.0);
    return;
  }
  if (!single_plain_state(plan)) exact_interval_trigger_weights(plan, view, interval.weights);
  set_interval_bounds(plan, view, lower, upper, interval);
  std::vector<std::pair<std::int32_t, double>>& roots = interval.roots;
  roots.clear();
  for (const ExactOutcomeTerm& term : terms) {
    roots.push_back({density_root(plan, term.outcome_slot), term.weight});
  }
  integrate_lanes(view, step, interval,
                  [&](std::size_t count, double* values) {
                    return frame_root_sum(plan, view, roots, count, step, interval, values,
                                          true);
                  },
                  out);
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

/*
 * Evaluates integral nodes of the compiled math program for a batch of lanes by adaptive
 * quadrature, caching each lane's value and error in the frame's kernel entries. The node function
 * sets each lane's interval, from 0 or the latest support-leaf start up to its time slot, and
 * collects break points. It then integrates each lane alone or, when enough lanes share identical
 * cumulative-leaf parameters, chains them so each integrates only past its predecessor's upper
 * limit. finish_cumulative_lanes sums those segments and queues lanes with too much error for a
 * full re-integration. KernelIntegrand evaluates the kernel body in a frame one depth deeper.
 */
#include "eval/lanes/integral_lanes.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "eval/exact/exact_build_state.hpp"
#include "eval/lanes/lane_executor.hpp"
#include "eval/math/compiled_math_program.hpp"
#include "eval/math/compiled_math_values.hpp"
#include "leaf/leaf_span.hpp"

namespace tervalen {
namespace eval {
namespace detail {

namespace {

// Chains of this many lanes or fewer are not worth forming.
constexpr std::size_t kMinChainLanes = 4;
// Offset basis and prime of 64-bit FNV-1a, applied below to whole 64-bit words of a lane's
// parameter row rather than to single bytes.
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// Only enlarges and never shrinks, so entries past the current n keep stale values from earlier
// calls; callers write every entry they later read.
template <typename T>
void grow(std::vector<T>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
}

// A null lane_list means the batch lanes are frame lanes 0..n-1.
std::size_t lane_at(const std::int32_t* lane_list, std::size_t i) {
  return lane_list != nullptr ? static_cast<std::size_t>(lane_list[i]) : i;
}

// The integrator exchanges its two active lists after every pass, so each
// must hold every lane or a later call may grow whichever it ends up with.
void reserve_active_lists(AdaptiveLaneWorkspace& adaptive, std::size_t n) {
  if (adaptive.active.capacity() < n) adaptive.active.reserve(n);
  if (adaptive.next_active.capacity() < n) adaptive.next_active.reserve(n);
}

// Example: abs_tol 1e-8, scale 100, value 0.5 and rel_tol 1e-6 give max(1e-10, 5e-7), so an error
// of 1e-7 passes; a larger scale tightens only the absolute term.
bool precise_enough(const CompiledIntegralEstimate& entry, double scale, double abs_tol,
                    double rel_tol) {
  return std::max(abs_tol / scale, std::fabs(entry.value) * rel_tol) >= entry.error;
}

// Raw IEEE bits through memcpy, so the hash sees the same bytes memcmp compares; -0 and +0 differ
// here.
std::uint64_t bits_of(double x) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

// Runs the kernel's integrand at abscissae x[j] of integral lanes lanes[j]
// (through map when given) in the frame of the next depth.
struct KernelIntegrand {
  const ExactVariantPlan& plan;
  const CompiledMathIntegralKernel& kernel;
  CompiledLaneExecutor& executor;
  const CompiledLaneFrame& frame;
  IntegralLaneWorkspace& work;
  const std::int32_t* map;
  int depth;

  // lanes[j] indexes the integral workspace, or map when it is set (the repair pass maps repair
  // position j to its lane); work.frame_lanes then gives the parent-frame lane w whose trial, lane
  // code and slot values inner lane j takes.
  void operator()(const double* x, const std::uint64_t* lanes, std::size_t count,
                  double* values) const {
    CompiledLaneFrame& inner = executor.integral_frame(depth, count);
    // Inner lanes are quadrature points rather than trials, so each one's trial is recorded in
    // trial_of_lane.
    inner.lanes_are_trials = false;
    inner.has_lane_codes = frame.has_lane_codes;
    for (std::size_t j = 0; j < count; ++j) {
      const std::size_t t = map != nullptr ? static_cast<std::size_t>(map[lanes[j]])
                                           : static_cast<std::size_t>(lanes[j]);
      const std::size_t w = static_cast<std::size_t>(work.frame_lanes[t]);
      inner.trial_of_lane[j] = static_cast<std::int32_t>(frame.trial(w));
      if (frame.has_lane_codes) inner.lane_codes[j] = frame.lane_codes[w];
    }
    for (std::size_t s = 0; s < frame.time_slot_count; ++s) {
      if (s == static_cast<std::size_t>(kCompiledLaneOriginSlot) || frame.slot_valid[s] == 0) {
        continue;
      }
      const double* from = frame.slot(static_cast<std::int32_t>(s));
      double* to = inner.slot(static_cast<std::int32_t>(s));
      for (std::size_t j = 0; j < count; ++j) {
        const std::size_t t = map != nullptr ? static_cast<std::size_t>(map[lanes[j]])
                                             : static_cast<std::size_t>(lanes[j]);
        to[j] = from[work.frame_lanes[t]];
      }
      inner.slot_valid[s] = 1;
    }
    // The variable may shadow a slot of the parent: it is written last.
    std::copy(x, x + count, inner.slot(kernel.variable_slot));
    inner.slot_valid[static_cast<std::size_t>(kernel.variable_slot)] = 1;
    // Plan 0 serves lanes that carry codes, plan 1 lanes that do not.
    const CompiledMathExecutionPlan& execution = kernel.plans[inner.has_lane_codes ? 0 : 1];
    evaluate_compiled_lane_plan(plan, execution, kernel.root, executor, inner, count,
                                work.integrand_values, depth + 1);
    // Non-finite integrand values count as 0, so a NaN or infinite point cannot reach the
    // quadrature sums.
    for (std::size_t j = 0; j < count; ++j) {
      const double v = work.integrand_values[j];
      values[j] = std::isfinite(v) ? v : 0.0;
    }
  }
};

}  // namespace

bool prepare_cumulative_lanes(const ExactVariantPlan& plan,
                              const CompiledMathIntegralKernel& kernel,
                              ExactLaneSourceState& source_state, const CompiledLaneFrame& frame,
                              const std::int32_t* lane_list, std::size_t n, double* lower,
                              const double* upper, CumulativeLaneWorkspace& cumulative) {
  grow(cumulative.candidates, n);
  std::size_t count = 0;
  // Only lanes with a finite, non-empty interval may join a chain; reused lanes have upper 0 and
  // so never qualify.
  for (std::size_t t = 0; t < n; ++t) {
    if (std::isfinite(upper[t]) && upper[t] > lower[t]) {
      cumulative.candidates[count++] = static_cast<std::int32_t>(t);
    }
  }
  if (count < kMinChainLanes) return false;

  // Each cumulative leaf contributes q, parameter 1, the shift and then its distribution
  // parameters from index 2, so it adds 3 plus its parameter count to the width; unknown dist
  // codes add no parameters.
  std::size_t width = 0;
  for (std::int32_t leaf : kernel.cumulative_leaves) {
    const std::uint8_t dist = plan.leaves[static_cast<std::size_t>(leaf)].dist;
    width += 3;
    if (dist < leaf::kDistKindCount) {
      width += static_cast<std::size_t>(leaf::dist_param_count(static_cast<leaf::DistKind>(dist)));
    }
  }
  cumulative.width = width;
  grow(cumulative.hash, n);
  grow(cumulative.rows, n * width);
  grow(cumulative.predecessor, n);
  grow(cumulative.chain_scale, n);
  grow(cumulative.initial_lower, n);
  for (std::size_t c = 0; c < count; ++c) {
    const std::size_t t = static_cast<std::size_t>(cumulative.candidates[c]);
    // Rows, hashes and predecessors are indexed by the lane t, not by the candidate position.
    double* row = cumulative.rows.data() + t * width;
    std::size_t k = 0;
    for (std::int32_t leaf : kernel.cumulative_leaves) {
      const ExactLaneLeafBatchView view = source_state.leaf_batch(leaf);
      const std::size_t trial = frame.trial(lane_at(lane_list, t));
      const std::int32_t r = view.rows[trial];
      row[k++] = view.q(trial, r);
      row[k++] = view.param(r, 1);
      row[k++] = view.shift(r);
      const std::uint8_t dist = plan.leaves[static_cast<std::size_t>(leaf)].dist;
      const int params = dist < leaf::kDistKindCount
                             ? leaf::dist_param_count(static_cast<leaf::DistKind>(dist))
                             : 0;
      for (int j = 0; j < params; ++j) row[k++] = view.param(r, 2 + static_cast<std::size_t>(j));
    }
    std::uint64_t h = kFnvOffset;
    for (std::size_t j = 0; j < width; ++j) {
      if (row[j] == 0.0) row[j] = 0.0;  // -0 and +0 fingerprint alike
      h = (h ^ bits_of(row[j])) * kFnvPrime;
    }
    cumulative.hash[t] = h;
  }
  const double* rows = cumulative.rows.data();
  auto same_row = [&](std::size_t a, std::size_t b) {
    return std::memcmp(rows + a * width, rows + b * width, width * sizeof(double)) == 0;
  };
  // Sorting by hash, then row bytes, then upper makes lanes with identical rows contiguous and
  // ordered by upper; rows that differ but share a hash stay apart because memcmp orders them.
  std::sort(cumulative.candidates.begin(),
            cumulative.candidates.begin() + static_cast<std::ptrdiff_t>(count),
            [&](std::int32_t a, std::int32_t b) {
              const std::size_t x = static_cast<std::size_t>(a);
              const std::size_t y = static_cast<std::size_t>(b);
              if (cumulative.hash[x] != cumulative.hash[y]) {
                return cumulative.hash[x] < cumulative.hash[y];
              }
              const int order =
                  std::memcmp(rows + x * width, rows + y * width, width * sizeof(double));
              if (order != 0) return order < 0;
              return upper[x] < upper[y];
            });

  bool formed = false;
  std::size_t start = 0;
  // Each run of identical rows with at least kMinChainLanes lanes becomes a chain; lanes of
  // shorter runs keep predecessor n and are integrated alone.
  while (start < count) {
    const std::size_t first = static_cast<std::size_t>(cumulative.candidates[start]);
    std::size_t stop = start + 1;
    while (stop < count) {
      const std::size_t t = static_cast<std::size_t>(cumulative.candidates[stop]);
      if (cumulative.hash[t] != cumulative.hash[first] || !same_row(t, first)) break;
      ++stop;
    }
    if (stop - start >= kMinChainLanes) {
      // The defaults are written only once a chain exists, so when none forms lower is untouched.
      // initial_lower keeps the unchained lower limits for the repair pass, and predecessor n
      // marks a lane without a predecessor.
      if (!formed) {
        std::copy(lower, lower + n, cumulative.initial_lower.begin());
        std::fill(cumulative.chain_scale.begin(),
                  cumulative.chain_scale.begin() + static_cast<std::ptrdiff_t>(n), 1.0);
        std::fill(cumulative.predecessor.begin(),
                  cumulative.predecessor.begin() + static_cast<std::ptrdiff_t>(n), n);
        formed = true;
      }
      // distinct counts the segments of nonzero width, since an upper equal to the previous one
      // leaves an empty segment once lower is raised; uppers 1, 2, 2, 5 give distinct 3 for every
      // lane of that chain.
      double distinct = 1.0;
      for (std::size_t c = start + 1; c < stop; ++c) {
        const std::size_t t = static_cast<std::size_t>(cumulative.candidates[c]);
        const std::size_t prev = static_cast<std::size_t>(cumulative.candidates[c - 1]);
        if (upper[t] > upper[prev]) distinct += 1.0;
      }
      for (std::size_t c = start; c < stop; ++c) {
        const std::size_t t = static_cast<std::size_t>(cumulative.candidates[c]);
        cumulative.chain_scale[t] = distinct;
        if (c == start) continue;
        const std::size_t prev = static_cast<std::size_t>(cumulative.candidates[c - 1]);
        cumulative.predecessor[t] = prev;
        // With uppers 1, 2, 3, 5 and lowers 0 the segments become [0,1], [1,2], [2,3] and [3,5].
        lower[t] = std::max(lower[t], upper[prev]);
      }
    }
    start = stop;
  }
  cumulative.candidate_count = count;
  return formed;
}

void finish_cumulative_lanes(std::size_t n, const double* upper,
                             const AdaptiveLaneWorkspace& adaptive,
                             CumulativeLaneWorkspace& cumulative, double* values,
                             const double* scales, double abs_tol, double rel_tol) {
  // Relies on prepare_cumulative_lanes having returned true for the same n, so predecessors and
  // the sorted candidate order are set.
  grow(cumulative.error, n);
  grow(cumulative.fallback_upper, n);
  grow(cumulative.repair, n);
  // Errors are copied out of the adaptive states now, because the repair pass reuses those states
  // with repair positions.
  for (std::size_t t = 0; t < n; ++t) cumulative.error[t] = adaptive.states[t].error_total;
  cumulative.repair_count = 0;
  // In sorted candidate order a predecessor sits right before its successor, so values[prev]
  // already holds the total up to upper[prev] and the addition gives the integral from the chain's
  // first lower limit; errors add the same way.
  for (std::size_t c = 0; c < cumulative.candidate_count; ++c) {
    const std::size_t t = static_cast<std::size_t>(cumulative.candidates[c]);
    const std::size_t prev = cumulative.predecessor[t];
    if (prev != n) {
      values[t] += values[prev];
      cumulative.error[t] += cumulative.error[prev];
    }
    const double scale = scales != nullptr ? scales[t] : 1.0;
    // Every candidate, chained or not, is checked; one over max(abs_tol / scale, rel_tol *
    // |value|) is queued for repair, keeping its upper limit in fallback_upper.
    if (cumulative.error[t] > std::max(abs_tol / scale, rel_tol * std::fabs(values[t]))) {
      cumulative.fallback_upper[cumulative.repair_count] = upper[t];
      cumulative.repair[cumulative.repair_count++] = static_cast<std::int32_t>(t);
    }
  }
}

// Points inside each lane's interval where an absolute support leaf starts
// with a jump, or where one whose mass is narrow against that interval does
// its work, so that the first panels neither straddle the kink nor step
// over the mass.
static void support_leaf_breaks(const ExactVariantPlan& plan, const CompiledMathIntegralKernel& kernel,
                                CompiledLaneExecutor& executor, const CompiledLaneFrame& frame,
                         std::size_t n, IntegralLaneWorkspace& work) {
  // break_offsets is a prefix array: lane t's breaks lie in break_values[break_offsets[t],
  // break_offsets[t+1]), and every lane pushes an offset even when it has none.
  work.break_values.clear();
  work.break_offsets.assign(1, 0);
  ExactLaneSourceState* state = executor.source_state;
  for (std::size_t t = 0; t < n; ++t) {
    const double lo = work.lower[t];
    const double hi = work.upper[t];
    if (state != nullptr && hi > lo) {
      for (std::int32_t leaf_index : kernel.support_leaves) {
        if (leaf_index < 0 || static_cast<std::size_t>(leaf_index) >= plan.leaves.size()) continue;
        const runtime::ExactLeafRecord& record = plan.leaves[static_cast<std::size_t>(leaf_index)];
        if (record.onset_kind != 0) continue;
        const ExactLaneLeafBatchView view = state->leaf_batch(leaf_index);
        const std::int32_t row =
            view.rows[frame.trial(static_cast<std::size_t>(work.frame_lanes[t]))];
        double p[4] = {0.0, 0.0, 0.0, 0.0};
        const std::size_t k = leaf::family_parameter_count(record.dist);
        for (std::size_t c = 0; c < k && c < 4; ++c) p[c] = view.param(row, 2 + c);
        leaf::TimeSpan span;
        if (!leaf::family_time_span(record.dist, p, &span)) continue;
        // add is where the leaf's span begins on the lane's time axis, the row's shift plus
        // parameter 1; span marks are moved by it.
        const double add = view.shift(row) + view.param(row, 1);
        if (!std::isfinite(add)) continue;
        // Gamma and ex-Gaussian densities jump or peak where they start.
        if ((record.dist == 1 || record.dist == 2) && add > lo && add < hi) {
          work.break_values.push_back(add);
        }
        // Marks are used only when the span is under a quarter of the interval: width 1 inside [0,
        // 10] qualifies, since 1 < 2.5. The negated comparison also skips a NaN width.
        if (!(span.hi - span.lo < 0.25 * (hi - lo))) continue;
        double marks[5];
        for (std::size_t m = 0, k = leaf::span_marks(span, marks); m < k; ++m) {
          const double b = marks[m] + add;
          if (b > lo && b < hi) work.break_values.push_back(b);
        }
      }
    }
    work.break_offsets.push_back(static_cast<std::uint32_t>(work.break_values.size()));
  }
}

static void use_breaks(AdaptiveLaneWorkspace& adaptive, const std::vector<double>& values,
                const std::vector<std::uint32_t>& offsets) {
  // Null pointers are handed over when no lane has a break; otherwise the vectors are borrowed and
  // must not change until the integration that uses them returns.
  adaptive.break_values = values.empty() ? nullptr : values.data();
  adaptive.break_offsets = values.empty() ? nullptr : offsets.data();
}

void evaluate_compiled_lane_integral_node(const ExactVariantPlan& plan, std::int32_t node,
                                          CompiledLaneExecutor& executor, CompiledLaneFrame& frame,
                                          const std::int32_t* lane_list, std::size_t n, double* out,
                                          int depth, const double* scales) {
  const CompiledMathProgram& math = plan.math;
  const CompiledMathNode& integral = math.nodes[static_cast<std::size_t>(node)];
  if (n == 0) return;
  if (integral.kernel_slot < 0) {
    std::fill(out, out + n, 0.0);
    return;
  }
  const CompiledMathIntegralKernel& kernel =
      math.integral_kernels[static_cast<std::size_t>(integral.kernel_slot)];
  const double abs_tol = executor.integral_abs_tol;
  const double rel_tol = executor.integral_rel_tol;
  IntegralLaneWorkspace& work = executor.integral_workspace(depth);
  grow(work.frame_lanes, n);
  grow(work.lower, n);
  grow(work.upper, n);
  grow(work.values, n);
  grow(work.reused, n);
  // Cache entries and stamps sit at kernel_slot * capacity plus the frame lane; a stamp equal to
  // kernel_generation marks an entry computed in the current generation.
  const std::size_t base = static_cast<std::size_t>(integral.kernel_slot) * frame.capacity;
  const std::uint32_t generation = static_cast<std::uint32_t>(frame.kernel_generation);
  const double* time = frame.slot(integral.time_slot);
  for (std::size_t t = 0; t < n; ++t) {
    const std::size_t w = lane_at(lane_list, t);
    work.frame_lanes[t] = static_cast<std::int32_t>(w);
    work.lower[t] = 0.0;
    const double scale = scales != nullptr ? scales[t] : 1.0;
    // A reused lane gets upper 0, so it costs no quadrature work, and its cached value is copied
    // out at the end.
    work.reused[t] = frame.kernel_stamps[base + w] == generation &&
                             precise_enough(frame.kernel_entries[base + w], scale, abs_tol, rel_tol)
                         ? 1
                         : 0;
    work.upper[t] = work.reused[t] != 0 ? 0.0 : time[w];
  }
  // Without lane codes the lower limit becomes the latest start, shift plus parameter 1, among the
  // support leaves; starts 0.2 and 0.5 give 0.5, while negative starts leave 0.
  if (!frame.has_lane_codes && executor.source_state != nullptr) {
    for (std::int32_t leaf : kernel.support_leaves) {
      const ExactLaneLeafBatchView view = executor.source_state->leaf_batch(leaf);
      for (std::size_t t = 0; t < n; ++t) {
        const std::size_t trial = frame.trial(static_cast<std::size_t>(work.frame_lanes[t]));
        const std::int32_t row = view.rows[trial];
        work.lower[t] = std::max(work.lower[t], view.shift(row) + view.param(row, 1));
      }
    }
  }

  support_leaf_breaks(plan, kernel, executor, frame, n, work);

  CumulativeLaneWorkspace& cumulative = work.cumulative;
  reserve_active_lists(work.adaptive, n);
  const KernelIntegrand integrand{plan, kernel, executor, frame, work, nullptr, depth};
  // Even when chaining is attempted, prepare_cumulative_lanes may find no run long enough and
  // return false, leaving lower unchanged for the independent path.
  const bool chained =
      n >= kMinChainLanes && !kernel.cumulative_leaves.empty() &&
      executor.source_state != nullptr &&
      prepare_cumulative_lanes(plan, kernel, *executor.source_state, frame, work.frame_lanes.data(),
                               n, work.lower.data(), work.upper.data(), cumulative);
  if (chained) {
    const double* scale1 = nullptr;
    if (scales != nullptr) {
      // A chain lane's error feeds every later lane of its chain.
      grow(cumulative.scale1, n);
      for (std::size_t t = 0; t < n; ++t) cumulative.scale1[t] = scales[t];
      // Walking candidates backward hands each lane's scale to its predecessor, so every lane
      // carries the largest scale among itself and the later lanes of its chain: scales 1, 1, 10
      // along a, b, c become 10, 10, 10.
      for (std::size_t c = cumulative.candidate_count; c-- > 0;) {
        const std::size_t t = static_cast<std::size_t>(cumulative.candidates[c]);
        const std::size_t prev = cumulative.predecessor[t];
        if (prev != n) {
          cumulative.scale1[prev] = std::max(cumulative.scale1[prev], cumulative.scale1[t]);
        }
      }
      scale1 = cumulative.scale1.data();
    }
    use_breaks(work.adaptive, work.break_values, work.break_offsets);
    adaptive_integrate_lane_batch(n, work.lower.data(), work.upper.data(), integrand, work.adaptive,
                                  work.values.data(), abs_tol, rel_tol, scale1,
                                  cumulative.chain_scale.data());
    // The integrator produced segment values only; this turns them into running sums and fills the
    // repair list.
    finish_cumulative_lanes(n, work.upper.data(), work.adaptive, cumulative, work.values.data(),
                            scales, abs_tol, rel_tol);
    // Repair lanes are integrated again from their saved unchained lower limit to their own upper
    // limit, with their own scale and no chaining; their break lists are copied into a prefix
    // array indexed by repair position.
    const std::size_t r = cumulative.repair_count;
    if (r > 0) {
      grow(cumulative.repair_lower, r);
      grow(cumulative.repair_scale, r);
      grow(cumulative.repair_values, r);
      for (std::size_t j = 0; j < r; ++j) {
        const std::size_t t = static_cast<std::size_t>(cumulative.repair[j]);
        cumulative.repair_lower[j] = cumulative.initial_lower[t];
        cumulative.repair_scale[j] = scales != nullptr ? scales[t] : 1.0;
      }
      const KernelIntegrand repair{plan, kernel, executor, frame, work, cumulative.repair.data(),
                                   depth};
      work.repair_break_offsets.assign(1, 0);
      work.repair_break_values.clear();
      for (std::size_t j = 0; j < r; ++j) {
        const std::size_t t = static_cast<std::size_t>(cumulative.repair[j]);
        work.repair_break_values.insert(work.repair_break_values.end(),
                                        work.break_values.begin() + work.break_offsets[t],
                                        work.break_values.begin() + work.break_offsets[t + 1]);
        work.repair_break_offsets.push_back(
            static_cast<std::uint32_t>(work.repair_break_values.size()));
      }
      use_breaks(work.adaptive, work.repair_break_values, work.repair_break_offsets);
      adaptive_integrate_lane_batch(
          r, cumulative.repair_lower.data(), cumulative.fallback_upper.data(), repair,
          work.adaptive, cumulative.repair_values.data(), abs_tol, rel_tol,
          scales != nullptr ? cumulative.repair_scale.data() : nullptr, nullptr);
      // After the repair call adaptive.states are indexed by repair position, so state j belongs
      // to lane repair[j].
      for (std::size_t j = 0; j < r; ++j) {
        const std::size_t t = static_cast<std::size_t>(cumulative.repair[j]);
        work.values[t] = cumulative.repair_values[j];
        cumulative.error[t] = work.adaptive.states[j].error_total;
      }
    }
  } else {
    use_breaks(work.adaptive, work.break_values, work.break_offsets);
    adaptive_integrate_lane_batch(n, work.lower.data(), work.upper.data(), integrand, work.adaptive,
                                  work.values.data(), abs_tol, rel_tol, scales, nullptr);
  }

  const bool probability = integral.kind == CompiledMathNodeKind::cumulative_integral;
  for (std::size_t t = 0; t < n; ++t) {
    const std::size_t w = static_cast<std::size_t>(work.frame_lanes[t]);
    CompiledIntegralEstimate& entry = frame.kernel_entries[base + w];
    // Reused lanes return the cached value and keep their stamp and error.
    if (work.reused[t] != 0) {
      out[t] = entry.value;
      continue;
    }
    // A time at or below 0, or NaN, yields 0 and leaves the cache entry unchanged.
    if (!(time[w] > 0.0)) {
      out[t] = 0.0;
      continue;
    }
    const double h = work.values[t];
    // Cumulative-integral nodes are clamped as probabilities; other kinds map non-finite results
    // to 0.
    const double value =
        probability ? compiled_math_clamp_probability_value(h) : (std::isfinite(h) ? h : 0.0);
    out[t] = value;
    frame.kernel_stamps[base + w] = generation;
    entry.value = value;
    // In chained mode adaptive.states hold segment or repair-position errors, so the summed
    // per-lane error is stored instead.
    entry.error = chained ? cumulative.error[t] : work.adaptive.states[t].error_total;
  }
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

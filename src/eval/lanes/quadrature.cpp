/*
 * Builds Gauss-Legendre rules by Newton iteration on the Legendre recurrence and caches one per
 * size, maps the 47-point rule onto [0, inf) for tail integrals, and reorders the Boost
 * Gauss-Kronrod 7-15 tables into the order the panel code reads. The adaptive integrator keeps a
 * max-heap of panels per lane, ordered by error. Each pass splits the worst panel of every lane
 * that is still active. The caller evaluates all the new panels in one batch, and the running
 * totals are updated until each lane meets its tolerance or its evaluation cap.
 */
#include "eval/lanes/quadrature.hpp"

#include <algorithm>
#include <cmath>

#include <boost/math/constants/constants.hpp>
#include <boost/math/quadrature/gauss.hpp>
#include <boost/math/quadrature/gauss_kronrod.hpp>

namespace tervalen {
namespace eval {
namespace quadrature {

namespace {

struct LegendreValue {
  double p = 0.0;
  double derivative = 0.0;
};

// Runs the recurrence j P_j = (2j - 1) z P_{j-1} - (j - 1) P_{j-2} from P_0 = 1. It then takes
// P'_N from P_N and P_{N-1}. That formula divides by z^2 - 1, so it only serves at interior
// points, which every root is.
template <std::size_t N>
LegendreValue legendre_at(double z) {
  double p1 = 1.0;
  double p2 = 0.0;
  for (std::size_t j = 1; j <= N; ++j) {
    const double p3 = p2;
    p2 = p1;
    const double jd = static_cast<double>(j);
    p1 = ((2.0 * jd - 1.0) * z * p2 - (jd - 1.0) * p3) / jd;
  }
  // p1 = P_N(z), p2 = P_{N-1}(z).
  const double nd = static_cast<double>(N);
  return {p1, nd * (z * p1 - p2) / (z * z - 1.0)};
}

}  // namespace

// Only the non-negative roots are found, and each fills a mirrored pair of slots. The pass with m
// = 0 finds the largest root, so the nodes come out ascending.
template <std::size_t N>
Rule<N> compute_gauss_legendre_rule() {
  static_assert(N > 0, "a rule needs nodes");
  Rule<N> rule;
  const double nd = static_cast<double>(N);
  const std::size_t half = (N + 1) / 2;
  for (std::size_t m = 0; m < half; ++m) {
    double root = 0.0;
    double derivative = 0.0;
    if (N % 2 == 1 && m == (N - 1) / 2) {
      // The middle root of an odd rule is 0 exactly.
      derivative = legendre_at<N>(0.0).derivative;
    } else {
      // The guess lies near the (m + 1)-th largest root. For N = 31 and m = 0 it is cos(0.75 pi /
      // 31.5), about 0.9972.
      double z = std::cos(boost::math::constants::pi<double>() * (static_cast<double>(m) + 0.75) / (nd + 0.5));
      for (;;) {
        const LegendreValue v = legendre_at<N>(z);
        const double next = z - v.p / v.derivative;
        derivative = v.derivative;
        // The negated test also stops the loop on NaN. derivative keeps P'_N at the last point
        // evaluated, which is within one step of the root.
        const bool done = !(std::fabs(next - z) > 1e-14);
        z = next;
        if (done) break;
      }
      root = z;
    }
    // This is the Gauss-Legendre weight 2 / ((1 - x^2) P'_N(x)^2), and it is shared by x and -x.
    const double weight = 2.0 / ((1.0 - root * root) * derivative * derivative);
    rule.nodes[m] = -root;
    rule.weights[m] = weight;
    rule.nodes[N - 1 - m] = root;
    rule.weights[N - 1 - m] = weight;
  }
  return rule;
}

template <std::size_t N>
const Rule<N>& gauss_legendre_rule() {
  static const Rule<N> rule = compute_gauss_legendre_rule<N>();
  return rule;
}

// Only these sizes are defined for other translation units to link against.
template Rule<31> compute_gauss_legendre_rule<31>();
template Rule<47> compute_gauss_legendre_rule<47>();
template const Rule<31>& gauss_legendre_rule<31>();
template const Rule<47>& gauss_legendre_rule<47>();

const TailBatch& canonical_tail_batch() {
  static const TailBatch batch = [] {
    TailBatch b;
    const Rule<47>& rule = gauss_legendre_rule<47>();
    for (std::size_t k = 0; k < TailBatch::size; ++k) {
      // Maps t in (-1, 1) to u = (t + 1) / 2, then to x = u / (1 - u). Since dx = dt / (2 (1 -
      // u)^2), t = 0 gives x = 1 with twice the rule's weight.
      const double u = (rule.nodes[k] + 1.0) / 2.0;
      b.abscissae[k] = u / (1.0 - u);
      b.weights[k] = (rule.weights[k] / 2.0) / ((1.0 - u) * (1.0 - u));
    }
    return b;
  }();
  return batch;
}

}  // namespace quadrature

namespace detail {

namespace bq = boost::math::quadrature;

const std::array<double, 7>& adaptive_map_kronrod15_panel::nodes() {
  static const std::array<double, 7> values = [] {
    // Boost lists the non-negative nodes from 0 outwards.
    const auto& ascending = bq::gauss_kronrod<double, 15>::abscissa();
    std::array<double, 7> v{};
    // Entry 0 is the outermost node, negated. The centre, ascending[0], is not stored because map
    // places it at c.
    for (std::size_t j = 0; j < 7; ++j) v[j] = -ascending[7 - j];
    return v;
  }();
  return values;
}

const std::array<double, 8>& adaptive_finish_kronrod15_panel::kronrod_weights() {
  static const std::array<double, 8> values = [] {
    const auto& ascending = bq::gauss_kronrod<double, 15>::weights();
    std::array<double, 8> v{};
    for (std::size_t j = 0; j < 7; ++j) v[j] = ascending[7 - j];
    v[7] = ascending[0];
    return v;
  }();
  return values;
}

const std::array<double, 4>& adaptive_finish_kronrod15_panel::gauss_weights() {
  static const std::array<double, 4> values = [] {
    const auto& ascending = bq::gauss<double, 7>::weights();
    // Kronrod positions 1, 3, 5 hold the Gauss nodes from the outermost in.
    return std::array<double, 4>{ascending[3], ascending[2], ascending[1], ascending[0]};
  }();
  return values;
}

void adaptive_map_kronrod15_panel::map(const AdaptiveLanePanel& panel, double* x,
                                       std::uint64_t* lanes) {
  map(nodes(), panel, x, lanes);
}

void adaptive_finish_kronrod15_panel::finish(AdaptiveLanePanel& panel, const double* f) {
  finish(kronrod_weights(), gauss_weights(), panel, f);
}

// Ordering by error makes the std heap functions keep the panel with the largest error at the
// front.
bool adaptive_panel_less(const AdaptiveLanePanel& l, const AdaptiveLanePanel& r) {
  return l.error < r.error;
}

void adaptive_heap_push(AdaptiveLaneState& state, const AdaptiveLanePanel& panel) {
  state.heap.push_back(panel);
  std::push_heap(state.heap.begin(), state.heap.end(), adaptive_panel_less);
}

AdaptiveLanePanel adaptive_heap_pop(AdaptiveLaneState& state) {
  std::pop_heap(state.heap.begin(), state.heap.end(), adaptive_panel_less);
  AdaptiveLanePanel top = state.heap.back();
  state.heap.pop_back();
  return top;
}

namespace {

bool lane_converged(const AdaptiveLaneWorkspace& ws, std::uint64_t lane) {
  const AdaptiveLaneState& s = ws.states[lane];
  // For example, with abs 1e-290, rel 1e-10 and an integral of 0.3, the target is 3e-11.
  const double tol =
      std::max(ws.tolerance_abs[lane], std::fabs(s.integral_total) * ws.tolerance_rel[lane]);
  return s.error_total <= tol;
}

}  // namespace

void adaptive_begin_lanes(std::size_t n, const double* lower, const double* upper,
                          AdaptiveLaneWorkspace& ws, double* out, double abs_tol,
                          double rel_tol, const double* scale1, const double* scale2) {
  adaptive_reset_lanes(n, ws, out, abs_tol, rel_tol);
  ws.panels.clear();
  for (std::size_t lane = 0; lane < n; ++lane) {
    if (scale1 != nullptr) ws.tolerance_abs[lane] /= scale1[lane];
    if (scale2 != nullptr) {
      ws.tolerance_abs[lane] /= scale2[lane];
      ws.tolerance_rel[lane] /= scale2[lane];
    }
    const double lo = lower[lane];
    const double hi = upper[lane];
    // A lane with a non-finite or empty interval gets no panels. Its heap stays empty, and out
    // keeps the 0 from the reset.
    if (!(std::isfinite(lo) && std::isfinite(hi) && lo < hi)) continue;
    std::size_t kept = 0;
    if (ws.break_offsets != nullptr) {
      ws.sorted_breaks.assign(ws.break_values + ws.break_offsets[lane],
                              ws.break_values + ws.break_offsets[lane + 1]);
      std::sort(ws.sorted_breaks.begin(), ws.sorted_breaks.end());
      // Distinct relative to themselves: a narrow leaf may sit at 1e-15 of
      // a long interval.
      for (double b : ws.sorted_breaks) {
        // Breaks are compacted in place. A break is kept only if it lies more than 1e-12 of its
        // own size past the last kept one (or lo) and before hi, which drops duplicates and points
        // at or below lo.
        const double from = kept == 0 ? lo : ws.sorted_breaks[kept - 1];
        if (b - from > 1e-12 * std::fabs(b) && hi - b > 1e-12 * std::fabs(hi)) {
          ws.sorted_breaks[kept++] = b;
        }
      }
    }
    push_graded_panels(lo, hi, ws.sorted_breaks.data(), kept, [&](double a, double b) {
      ws.panels.push_back({static_cast<std::uint64_t>(lane), a, b, 0.0, 0.0});
    });
  }
  // Breaks serve this call only, so offsets sized for these lanes cannot reach a later batch.
  ws.break_values = nullptr;
  ws.break_offsets = nullptr;
}

void adaptive_reset_lanes(std::size_t n, AdaptiveLaneWorkspace& ws, double* out, double abs_tol,
                          double rel_tol) {
  if (ws.states.size() < n) ws.states.resize(n);
  // Both lists are swapped after every pass, so each must hold every lane
  // for later calls not to grow them.
  if (ws.active.capacity() < n) ws.active.reserve(n);
  if (ws.next_active.capacity() < n) ws.next_active.reserve(n);
  if (ws.tolerance_abs.size() < n) {
    ws.tolerance_abs.resize(n);
    ws.tolerance_rel.resize(n);
  }
  ws.active.clear();
  for (std::size_t lane = 0; lane < n; ++lane) {
    out[lane] = 0.0;
    ws.states[lane].clear();
    ws.tolerance_abs[lane] = abs_tol;
    ws.tolerance_rel[lane] = rel_tol;
  }
}

void adaptive_take_initial_panels(AdaptiveLaneWorkspace& ws) {
  const std::size_t count = ws.panels.size();
  for (std::size_t i = 0; i < count; ++i) {
    const AdaptiveLanePanel& panel = ws.panels[i];
    AdaptiveLaneState& s = ws.states[panel.lane];
    s.evaluations += 15;
    s.integral_total += panel.integral;
    s.error_total += panel.error;
    adaptive_heap_push(s, panel);
    // A lane's panels lie side by side: judge it after its last one.
    if (i + 1 < count && ws.panels[i + 1].lane == panel.lane) continue;
    // If a lane's panels were not adjacent, the lane would be judged more than once and could
    // enter active twice.
    if (!lane_converged(ws, panel.lane)) ws.active.push_back(panel.lane);
  }
}

bool adaptive_split_active_lanes(AdaptiveLaneWorkspace& ws) {
  if (ws.active.empty()) return false;
  ws.panels.clear();
  ws.split.clear();
  for (std::uint64_t lane : ws.active) {
    // The right half is queued first, so panels 2i and 2i + 1 belong to active[i], which
    // adaptive_take_split_panels relies on.
    const AdaptiveLanePanel popped = adaptive_heap_pop(ws.states[lane]);
    ws.split.push_back(popped);
    const double g = (popped.b - popped.a) / 2.0;
    ws.panels.push_back({lane, popped.a + g, popped.b, 0.0, 0.0});
    ws.panels.push_back({lane, popped.a, popped.b - g, 0.0, 0.0});
  }
  return true;
}

void adaptive_take_split_panels(AdaptiveLaneWorkspace& ws) {
  ws.next_active.clear();
  for (std::size_t i = 0; i < ws.active.size(); ++i) {
    const std::uint64_t lane = ws.active[i];
    AdaptiveLaneState& s = ws.states[lane];
    const AdaptiveLanePanel& first = ws.panels[2 * i];
    const AdaptiveLanePanel& second = ws.panels[2 * i + 1];
    const AdaptiveLanePanel& popped = ws.split[i];
    adaptive_heap_push(s, first);
    adaptive_heap_push(s, second);
    s.evaluations += 30;
    s.integral_total += first.integral + second.integral - popped.integral;
    s.error_total += first.error + second.error - popped.error;
    // A lane stays active only while it is unconverged, finite and under the cap. One initial
    // panel costs 15 evaluations and each split 30. After 199 splits a lane has used 5985, so it
    // splits once more and stops at 6015.
    if (!lane_converged(ws, lane) && s.evaluations <= 5999 && std::isfinite(s.integral_total)) {
      ws.next_active.push_back(lane);
    }
  }
  ws.active.swap(ws.next_active);
}

void adaptive_write_results(std::size_t n, const AdaptiveLaneWorkspace& ws, double* out) {
  for (std::size_t lane = 0; lane < n; ++lane) {
    const std::vector<AdaptiveLanePanel>& heap = ws.states[lane].heap;
    if (heap.empty()) continue;
    double sum = 0.0;
    // The result is summed afresh from the panels, not read from integral_total, which was built
    // by repeated adds and subtractions.
    for (const AdaptiveLanePanel& p : heap) sum += p.integral;
    out[lane] = sum;
  }
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

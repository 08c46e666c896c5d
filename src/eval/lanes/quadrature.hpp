#pragma once

// Fixed Gauss-Legendre rules, the tail batch for integrals over [0, inf), and
// the lane-batched adaptive Gauss-Kronrod 7-15 integrator.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "interrupt_check.hpp"

namespace tervalen {
namespace eval {
namespace quadrature {

// Nodes ascending on (-1, 1), then their weights.
template <std::size_t N>
struct Rule {
  std::array<double, N> nodes{};
  std::array<double, N> weights{};
};

// Process-wide rule, computed once on first use (instantiated for 31 and 47).
template <std::size_t N>
const Rule<N>& gauss_legendre_rule();

// Computes a rule afresh; what gauss_legendre_rule caches.
template <std::size_t N>
Rule<N> compute_gauss_legendre_rule();

struct TailBatch {
  static constexpr std::size_t size = 47;
  std::array<double, size> abscissae{};
  std::array<double, size> weights{};
};

// Integral over [0, inf) of g is about sum W_k g(x_k).
const TailBatch& canonical_tail_batch();

}  // namespace quadrature

namespace detail {

struct AdaptiveLanePanel {
  std::uint64_t lane = 0;
  double a = 0.0;
  double b = 0.0;
  double integral = 0.0;
  double error = 0.0;
};

// Panels over [lo, hi] cut at `edges` (sorted, distinct, inside), in order
// through push(a, b). Beside a panel more than eight times narrower the next
// ones grow by doubling until they meet: the tail of a narrow density past
// its last edge is then never a sliver of one wide panel whose nodes step
// over it, and evenly cut intervals keep their panels.
template <class Push>
void push_graded_panels(double lo, double hi, const double* edges, std::size_t n, Push&& push) {
  constexpr int kMaxSteps = 64;
  double from = lo;
  for (std::size_t i = 0; i <= n; ++i) {
    const double to = i < n ? edges[i] : hi;
    const double half = 0.5 * (to - from);
    const double left = i > 0 ? from - (i > 1 ? edges[i - 2] : lo) : 0.0;
    const double right = i + 1 < n ? edges[i + 1] - to : i + 1 == n ? hi - to : 0.0;
    double a = from;
    if (left > 0.0 && 8.0 * left < to - from) {
      double step = left;
      for (int k = 0; k < kMaxSteps && step < half; ++k, step *= 2.0) {
        if (!(from + step > a)) continue;
        push(a, from + step);
        a = from + step;
      }
    }
    if (right > 0.0 && 8.0 * right < to - from) {
      int k = 0;
      double step = right;
      while (k < kMaxSteps && 2.0 * step < half) step *= 2.0, ++k;
      for (; k >= 0; --k, step *= 0.5) {
        if (step >= half || !(to - step > a)) continue;
        push(a, to - step);
        a = to - step;
      }
    }
    push(a, to);
    from = to;
  }
}

// Panels of one lane as a max-heap on their error estimates.
struct AdaptiveLaneState {
  std::vector<AdaptiveLanePanel> heap;
  double integral_total = 0.0;
  double error_total = 0.0;
  std::uint64_t evaluations = 0;

  void clear() {
    heap.clear();
    integral_total = 0.0;
    error_total = 0.0;
    evaluations = 0;
  }
};

struct AdaptiveLaneWorkspace {
  std::vector<AdaptiveLaneState> states;
  std::vector<std::uint64_t> active;
  std::vector<std::uint64_t> next_active;
  std::vector<AdaptiveLanePanel> panels;
  std::vector<double> abscissae;
  std::vector<std::uint64_t> abscissa_lanes;
  std::vector<double> values;
  std::vector<AdaptiveLanePanel> split;
  std::vector<double> tolerance_abs;
  std::vector<double> tolerance_rel;
  // Optional points where lane l's interval is split before it starts
  // (break_values[break_offsets[l] .. break_offsets[l + 1]), any order);
  // set by a caller for one call, which clears them.
  const double* break_values = nullptr;
  const std::uint32_t* break_offsets = nullptr;
  std::vector<double> sorted_breaks;
};

bool adaptive_panel_less(const AdaptiveLanePanel& l, const AdaptiveLanePanel& r);
void adaptive_heap_push(AdaptiveLaneState& state, const AdaptiveLanePanel& panel);
AdaptiveLanePanel adaptive_heap_pop(AdaptiveLaneState& state);

// The G7-K15 pair in the published order: Kronrod nodes from the outermost
// inwards (negative, so c + h * node lies left of c), then the centre.
struct adaptive_map_kronrod15_panel {
  static const std::array<double, 7>& nodes();
  // Writes the panel's 15 abscissae and their lane tags.
  static void map(const AdaptiveLanePanel& panel, double* x, std::uint64_t* lanes);
  // The same with the nodes at hand (a pass maps many panels).
  static void map(const std::array<double, 7>& nu, const AdaptiveLanePanel& panel, double* x,
                  std::uint64_t* lanes) {
    const double c = 0.5 * (panel.a + panel.b);
    const double h = 0.5 * (panel.b - panel.a);
    for (std::size_t j = 0; j < 7; ++j) {
      x[2 * j] = c + h * nu[j];
      x[2 * j + 1] = c - h * nu[j];
    }
    x[14] = c;
    for (std::size_t j = 0; j < 15; ++j) lanes[j] = panel.lane;
  }
};

struct adaptive_finish_kronrod15_panel {
  // Seven node weights then the centre's.
  static const std::array<double, 8>& kronrod_weights();
  // Weights of the Gauss nodes at odd positions 1, 3, 5, then the centre's.
  static const std::array<double, 4>& gauss_weights();
  // Sets the panel's integral and error estimates from its 15 values.
  static void finish(AdaptiveLanePanel& panel, const double* f);
  // The same with the weights at hand.
  static void finish(const std::array<double, 8>& wk, const std::array<double, 4>& wg,
                     AdaptiveLanePanel& panel, const double* f) {
    const double f0 = f[14];
    double k = wk[7] * f0;
    double g = wg[3] * f0;
    double k_abs = wk[7] * std::fabs(f0);
    for (std::size_t j = 0; j < 7; ++j) {
      const double s = f[2 * j] + f[2 * j + 1];
      k += wk[j] * s;
      k_abs += wk[j] * (std::fabs(f[2 * j]) + std::fabs(f[2 * j + 1]));
      if (j % 2 == 1) g += wg[j / 2] * s;
    }
    const double h = std::fabs(0.5 * (panel.b - panel.a));
    panel.integral = k * h;
    // The Gauss-Kronrod difference bounds the Gauss rule's error, not the
    // Kronrod result's, which is far better on smooth panels: scale it the
    // customary way against the panel's variation, so that a relative
    // target near 1e-10 costs few splits, and never claim less than
    // rounding leaves.
    const double mean = 0.5 * k;
    double k_dev = wk[7] * std::fabs(f0 - mean);
    for (std::size_t j = 0; j < 7; ++j) {
      k_dev += wk[j] * (std::fabs(f[2 * j] - mean) + std::fabs(f[2 * j + 1] - mean));
    }
    double error = std::fabs(k * h - g * h);
    const double variation = k_dev * h;
    if (variation != 0.0 && error != 0.0) {
      const double r = 200.0 * error / variation;
      error = variation * (r < 1.0 ? r * std::sqrt(r) : 1.0);
    }
    const double rounding = 50.0 * 2.220446049250313e-16 * (k_abs * h);
    panel.error = error > rounding ? error : rounding;
    if (!(panel.error == panel.error)) panel.error = error;  // NaN values stay visible
  }
};

constexpr std::size_t kAdaptiveChunk = 512;

// Evaluates every panel of workspace.panels; the integrand sees at most 512
// abscissae per call: integrand(x, lanes, count, values).
template <class Integrand>
void adaptive_evaluate_kronrod15_panels(Integrand&& integrand, AdaptiveLaneWorkspace& ws) {
  const std::size_t panel_count = ws.panels.size();
  const std::size_t total = 15 * panel_count;
  if (ws.abscissae.size() < total) {
    ws.abscissae.resize(total);
    ws.abscissa_lanes.resize(total);
    ws.values.resize(total);
  }
  const std::array<double, 7>& nu = adaptive_map_kronrod15_panel::nodes();
  for (std::size_t p = 0; p < panel_count; ++p) {
    adaptive_map_kronrod15_panel::map(nu, ws.panels[p], ws.abscissae.data() + 15 * p,
                                      ws.abscissa_lanes.data() + 15 * p);
  }
  for (std::size_t start = 0; start < total; start += kAdaptiveChunk) {
    const std::size_t count = total - start < kAdaptiveChunk ? total - start : kAdaptiveChunk;
    integrand(ws.abscissae.data() + start, ws.abscissa_lanes.data() + start, count,
              ws.values.data() + start);
  }
  const std::array<double, 8>& wk = adaptive_finish_kronrod15_panel::kronrod_weights();
  const std::array<double, 4>& wg = adaptive_finish_kronrod15_panel::gauss_weights();
  for (std::size_t p = 0; p < panel_count; ++p) {
    adaptive_finish_kronrod15_panel::finish(wk, wg, ws.panels[p], ws.values.data() + 15 * p);
  }
}

// Per-pass bookkeeping of the integrator, shared by every integrand type.
void adaptive_begin_lanes(std::size_t n, const double* lower, const double* upper,
                          AdaptiveLaneWorkspace& ws, double* out, double abs_tol,
                          double rel_tol, const double* scale1, const double* scale2);
void adaptive_take_initial_panels(AdaptiveLaneWorkspace& ws);
bool adaptive_split_active_lanes(AdaptiveLaneWorkspace& ws);
void adaptive_take_split_panels(AdaptiveLaneWorkspace& ws);
void adaptive_write_results(std::size_t n, const AdaptiveLaneWorkspace& ws, double* out);

// Starts lanes 0 .. n - 1 afresh without touching ws.panels, which the caller
// fills with each lane's initial panels (a lane's panels next to each other).
void adaptive_reset_lanes(std::size_t n, AdaptiveLaneWorkspace& ws, double* out, double abs_tol,
                          double rel_tol);

// Runs lanes whose initial panels are in ws.panels to convergence and writes
// their integrals to out.
template <class Integrand>
void adaptive_run_lanes(std::size_t n, Integrand&& integrand, AdaptiveLaneWorkspace& ws,
                        double* out) {
  if (ws.panels.empty()) return;
  adaptive_evaluate_kronrod15_panels(integrand, ws);
  adaptive_take_initial_panels(ws);
  while (adaptive_split_active_lanes(ws)) {
    runtime::poll_interrupt();
    adaptive_evaluate_kronrod15_panels(integrand, ws);
    adaptive_take_split_panels(ws);
  }
  adaptive_write_results(n, ws, out);
}

// out[lane] ~ integral over the union of the lane's initial panels in
// ws.panels; for integrands whose features the caller knows, so that a
// narrow peak sits in a panel of its own instead of between nodes.
template <class Integrand>
void adaptive_integrate_lane_panels(std::size_t n, Integrand&& integrand,
                                    AdaptiveLaneWorkspace& ws, double* out, double abs_tol,
                                    double rel_tol) {
  adaptive_reset_lanes(n, ws, out, abs_tol, rel_tol);
  adaptive_run_lanes(n, integrand, ws, out);
}

// out[lane] ~ integral of integrand(lane, x) over [lower[lane], upper[lane]]
// for lanes 0 .. n - 1; scale1 and scale2 may be null.
template <class Integrand>
void adaptive_integrate_lane_batch(std::size_t n, const double* lower, const double* upper,
                                   Integrand&& integrand, AdaptiveLaneWorkspace& ws, double* out,
                                   double abs_tol, double rel_tol, const double* scale1,
                                   const double* scale2) {
  adaptive_begin_lanes(n, lower, upper, ws, out, abs_tol, rel_tol, scale1, scale2);
  adaptive_run_lanes(n, integrand, ws, out);
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

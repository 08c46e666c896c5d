#pragma once

// Where a leaf's finishing time (after its t0) mostly lies: a low point, a
// typical one and a high one. A guide for laying out integration panels so
// that a narrow density is never stepped over; the integrators' error control
// decides the values.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tervalen {
namespace leaf {

struct TimeSpan {
  double lo = 0.0;
  double mid = 0.0;
  double hi = 0.0;
};

// Family parameters in their usual order (no q, no t0). False when the
// parameters give no usable span.
inline bool family_time_span(std::uint8_t dist, const double* p, TimeSpan* span) {
  double lo = 0.0, mid = 0.0, hi = 0.0;
  switch (dist) {
    case 0:  // meanlog, sdlog
      mid = std::exp(p[0]);
      lo = std::exp(p[0] - 4.0 * p[1]);
      hi = std::exp(p[0] + 4.0 * p[1]);
      break;
    case 1: {  // shape, rate
      const double sd = std::sqrt(p[0]) / p[1];
      mid = p[0] / p[1];
      lo = std::max(0.0, mid - 4.0 * sd);
      hi = mid + 4.0 * sd;
      break;
    }
    case 2:  // mu, sigma, tau
      mid = std::max(p[0], 0.0) + p[2];
      lo = std::max(0.0, p[0] - 4.0 * p[1]);
      hi = std::max(p[0], 0.0) + 4.0 * p[1] + 8.0 * p[2];
      break;
    case 3:    // v, B, A, sv
    case 4: {  // v, B, A, s
      const double spread =
          dist == 3 ? p[3] : p[3] / std::sqrt(std::max(p[1] + p[2], 1e-300));
      const double fast = std::max(p[0], 0.0) + 3.0 * spread;
      const double slow = std::max(p[0] - 2.0 * spread, 0.25 * std::max(p[0], spread));
      mid = (p[1] + 0.5 * p[2]) / std::max(p[0], spread);
      lo = p[1] / fast;
      hi = (p[1] + p[2]) / slow;
      break;
    }
    default:
      return false;
  }
  if (!(std::isfinite(lo) && std::isfinite(mid) && std::isfinite(hi) && lo >= 0.0 &&
        lo <= mid && mid <= hi && hi > 0.0)) {
    return false;
  }
  span->lo = lo;
  span->mid = mid;
  span->hi = hi;
  return true;
}

// Panel edges around a narrow span: its low, typical and high points, and
// as far again beyond the low and high ones, so that the tails past them
// (about 6e-5 of a lognormal's mass) sit in panels of their own width and
// not at the end of a wide panel whose nodes step over them.
inline std::size_t span_marks(const TimeSpan& span, double out[5]) {
  out[0] = span.mid - 2.0 * (span.mid - span.lo);
  out[1] = span.lo;
  out[2] = span.mid;
  out[3] = span.hi;
  out[4] = span.mid + 2.0 * (span.hi - span.mid);
  return 5;
}

inline std::size_t family_parameter_count(std::uint8_t dist) {
  return dist <= 1 ? 2 : dist == 2 ? 3 : dist <= 4 ? 4 : 0;
}

}  // namespace leaf
}  // namespace tervalen

#pragma once

// Shared fixtures of the leaf tests: batches built from rows, and a normal
// CDF from the C library's erfc as an independent reference.

#include <array>
#include <cmath>
#include <vector>

#include "leaf/leaf_batch.hpp"

namespace leaf_test {

// time, q, then up to four family parameters.
using Row = std::array<double, 6>;

inline void load_batch(tervalen::leaf::PreparedSourceLeafBatch& batch, const std::vector<Row>& rows) {
  batch.ensure_lanes(rows.size());
  for (std::size_t j = 0; j < 6; ++j) {
    for (std::size_t i = 0; i < rows.size(); ++i) batch.column(j)[i] = rows[i][j];
  }
}

inline double phi_ref(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }
inline double dnorm_ref(double x) { return std::exp(-0.5 * x * x) / std::sqrt(2.0 * M_PI); }

// |value - ref| <= max(rel * |ref|, abs).
inline bool close_to(double value, double ref, double rel = 1e-9, double abs = 1e-12) {
  return std::fabs(value - ref) <= std::fmax(rel * std::fabs(ref), abs);
}

constexpr double kInf = HUGE_VAL;

}  // namespace leaf_test

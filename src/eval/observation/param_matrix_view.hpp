#pragma once

// Column-major views of a trial parameter matrix: one row per trial and leaf,
// leaf parameter columns first, mixture weight columns last.

#include <cstdint>

namespace tervalen {
namespace eval {
namespace detail {

struct ParamMatrixView {
  const double* values = nullptr;
  // Per-row onsets, or null for the leaves' fixed onsets.
  const double* onsets = nullptr;
  std::int32_t rows = 0;
};

struct TrustedParamMatrix {
  const double* values = nullptr;
  std::int32_t rows = 0;
  std::int32_t leaf_param_cols = 0;

  double at(std::int64_t row, std::int64_t col) const {
    return values[row + static_cast<std::int64_t>(rows) * col];
  }
};

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

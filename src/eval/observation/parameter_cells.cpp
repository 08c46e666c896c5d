/*
 * Turns a coefficient vector into the cell parameter matrix. For each formula, the linear
 * predictor is computed over its distinct design rows, passed through its inverse link and
 * scattered to its targets. Mlogit formulas instead fill a log-odds matrix, which is then
 * normalised per cell into mixture weights copied to every leaf row of that cell.
 * check_cell_parameter_map validates all sizes and indices, and map_cell_parameters does no index
 * checks of its own, so it relies on a map that passed the check.
 */
#include "eval/observation/parameter_cells.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace tervalen {
namespace eval {
namespace detail {

namespace {

// None accepts anything, NaN included; every other range first needs a finite value, and Real then
// passes through the default.
bool in_range(double x, CellRange range) {
  if (range == CellRange::None) return true;
  if (!std::isfinite(x)) return false;
  switch (range) {
    case CellRange::Positive: return x > 0.0;
    case CellRange::NonNegative: return x >= 0.0;
    case CellRange::Probability: return x >= 0.0 && x <= 1.0;
    default: return true;
  }
}

// Identity and Mlogit both return eta unchanged; Mlogit log odds become weights only after all
// formulas have run.
double inverse_link(CellLink link, double eta) {
  switch (link) {
    case CellLink::Log: return std::exp(eta);
    case CellLink::Logit: return 1.0 / (1.0 + std::exp(-eta));
    default: return eta;
  }
}

[[noreturn]] void fail(const std::string& message) {
  throw std::invalid_argument("parameter cells: " + message);
}

}  // namespace

void check_cell_parameter_map(const CellParameterMap& map) {
  if (map.cells < 0 || map.leaf_count < 1 || map.columns < 2 || map.coef_count < 0 ||
      map.weights < 0 || map.weight_column < 0 ||
      (map.weights > 0 && map.weight_column + map.weights > map.columns)) {
    fail("bad sizes");
  }
  if (map.base.size() != map.matrix_size()) fail("the constants do not fill the matrix");
  const std::int64_t matrix = static_cast<std::int64_t>(map.matrix_size());
  const std::int64_t weight_cells =
      static_cast<std::int64_t>(map.cells) * static_cast<std::int64_t>(map.weights);
  for (const CellFormula& f : map.formulas) {
    // Clamped before the sign check so that a negative f.rows cannot wrap into a huge size_t in
    // the size products below.
    const std::size_t rows = static_cast<std::size_t>(std::max(f.rows, 0));
    if (f.rows < 0 || f.x.size() != rows * f.coef.size() || f.offset.size() != rows) {
      fail("a design does not match its sizes");
    }
    for (std::int32_t k : f.coef) {
      if (k < 0 || k >= map.coef_count) fail("a coefficient index is out of range");
    }
    const std::size_t n = f.target.size();
    if (f.source.size() != n || f.cell.size() != n || f.range.size() != n) {
      fail("targets, sources, cells and ranges differ in length");
    }
    // Mlogit targets index the cells x weights log-odds matrix, so with no estimated weights no
    // Mlogit target can pass.
    const std::int64_t limit = f.link == CellLink::Mlogit ? weight_cells : matrix;
    for (std::size_t i = 0; i < n; ++i) {
      if (f.target[i] < 0 || f.target[i] >= limit) fail("a target is out of range");
      if (f.source[i] < 0 || f.source[i] >= f.rows) fail("a source row is out of range");
      if (f.cell[i] < 0 || f.cell[i] >= map.cells) fail("a cell is out of range");
    }
  }
}

std::size_t map_cell_parameters(const CellParameterMap& map, const double* coef, double* params,
                                std::uint8_t* bad, CellParameterScratch& scratch) {
  const std::size_t cells = static_cast<std::size_t>(map.cells);
  // Entries that no formula targets keep their constants from base; a target written by several
  // formulas keeps the last value.
  std::copy(map.base.begin(), map.base.end(), params);
  std::fill(bad, bad + cells, std::uint8_t{0});
  // Log odds that no formula sets stay 0, equal to the reference component.
  if (map.weights > 0) scratch.weight_eta.assign(cells * static_cast<std::size_t>(map.weights), 0.0);
  for (const CellFormula& f : map.formulas) {
    const std::size_t rows = static_cast<std::size_t>(f.rows);
    // The linear predictor column by column, as a matrix product adds it
    // up; then the offset and the inverse link, in place.
    scratch.value.assign(rows, 0.0);
    double* eta = scratch.value.data();
    for (std::size_t k = 0; k < f.coef.size(); ++k) {
      const double b = coef[f.coef[k]];
      const double* column = f.x.data() + k * rows;
      for (std::size_t j = 0; j < rows; ++j) eta[j] += column[j] * b;
    }
    for (std::size_t j = 0; j < rows; ++j) eta[j] = inverse_link(f.link, eta[j] + f.offset[j]);
    const double* value = eta;
    double* out = f.link == CellLink::Mlogit ? scratch.weight_eta.data() : params;
    for (std::size_t i = 0; i < f.target.size(); ++i) {
      const double v = value[f.source[i]];
      out[f.target[i]] = v;
      // A cell is flagged once however many of its targets fail, so the returned count is of
      // cells, not of values.
      if (!in_range(v, f.range[i])) bad[f.cell[i]] = 1;
    }
  }
  if (map.weights > 0) {
    // Log odds against the reference component, normalised per cell.
    const std::size_t w = static_cast<std::size_t>(map.weights);
    const std::size_t rows = cells * static_cast<std::size_t>(map.leaf_count);
    for (std::size_t c = 0; c < cells; ++c) {
      double top = 0.0;
      // top starts at 0, the reference's log odds, so every exponent below is at most 0 and exp
      // cannot overflow.
      for (std::size_t k = 0; k < w; ++k) top = std::max(top, scratch.weight_eta[c + k * cells]);
      double others = 0.0;
      for (std::size_t k = 0; k < w; ++k) others += std::exp(scratch.weight_eta[c + k * cells] - top);
      // exp(-top) is the reference component's term. Example: one weight with eta 0 gives top 0,
      // total 1 + 1 = 2 and weight 0.5, leaving 0.5 to the reference.
      const double total = std::exp(-top) + others;
      for (std::size_t k = 0; k < w; ++k) {
        const double weight = std::exp(scratch.weight_eta[c + k * cells] - top) / total;
        // Column weight_column + k; cell c owns the contiguous rows c * leaf_count up to c *
        // leaf_count + leaf_count - 1, and each of them gets the same weight.
        double* column = params + (static_cast<std::size_t>(map.weight_column) + k) * rows;
        for (std::int32_t l = 0; l < map.leaf_count; ++l) {
          column[c * static_cast<std::size_t>(map.leaf_count) + static_cast<std::size_t>(l)] = weight;
        }
      }
    }
  }
  std::size_t count = 0;
  for (std::size_t c = 0; c < cells; ++c) count += bad[c];
  return count;
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

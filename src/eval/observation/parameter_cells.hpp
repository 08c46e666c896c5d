#pragma once

// The parameter rows of condition cells from a coefficient vector. Trials
// that share every value the model's formulas and onsets read share one
// block of rows (one per leaf), so a likelihood call maps coefficients once
// per cell instead of once per trial.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tervalen {
namespace eval {
namespace detail {

enum class CellLink : std::uint8_t { Identity = 0, Log = 1, Logit = 2, Mlogit = 3 };
enum class CellRange : std::uint8_t {
  None = 0, Real = 1, Positive = 2, NonNegative = 3, Probability = 4
};

// One parameter formula over its distinct design rows.
struct CellFormula {
  CellLink link = CellLink::Identity;
  std::int32_t rows = 0;
  std::vector<double> x;             // rows x coef.size(), column-major
  std::vector<double> offset;        // per design row
  std::vector<std::int32_t> coef;    // 0-based positions in the coefficient vector
  // Where the values go: an index of the cell parameter matrix, or for a
  // mixture weight (Mlogit) of the cells x weights log-odds matrix.
  std::vector<std::int64_t> target;
  std::vector<std::int32_t> source;  // design row of each target
  std::vector<std::int32_t> cell;    // cell of each target
  std::vector<CellRange> range;      // where each target's value is valid
};

struct CellParameterMap {
  std::int32_t cells = 0;
  std::int32_t leaf_count = 0;
  std::int32_t columns = 0;       // of the parameter matrix
  std::int32_t weight_column = 0;  // first weight column (0-based)
  std::int32_t weights = 0;        // estimated mixture weights
  std::int32_t coef_count = 0;
  std::vector<double> base;  // constants; cells * leaf_count x columns, column-major
  std::vector<CellFormula> formulas;

  std::size_t matrix_size() const {
    return static_cast<std::size_t>(cells) * static_cast<std::size_t>(leaf_count) *
           static_cast<std::size_t>(columns);
  }
};

struct CellParameterScratch {
  std::vector<double> value;
  std::vector<double> weight_eta;
};

// Checks the map's sizes and indices; throws std::invalid_argument naming the
// first fault.
void check_cell_parameter_map(const CellParameterMap& map);

// Fills `params` (map.matrix_size() values) from the coefficients `coef` and
// marks bad[c] = 1 for every cell where a value leaves its range (those
// values are written as they come). Returns the number of bad cells.
std::size_t map_cell_parameters(const CellParameterMap& map, const double* coef, double* params,
                                std::uint8_t* bad, CellParameterScratch& scratch);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

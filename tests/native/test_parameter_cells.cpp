// Parameter rows of condition cells from coefficients: links, ranges,
// mixture weights and the checks of a map.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "eval/observation/parameter_cells.hpp"

namespace ed = tervalen::eval::detail;

namespace {

// Two cells of two leaves, columns q, t0, p1, p2 and one weight column.
// p1 = b0 + b1 * x on the identity scale (x = 0 in cell 0, 1 in cell 1),
// p2 = exp(b2) for both leaves of both cells, q = plogis(b3) per cell of
// leaf 0, weight log odds b4 in cell 0 and b4 + b1 in cell 1.
ed::CellParameterMap two_cells() {
  ed::CellParameterMap map;
  map.cells = 2;
  map.leaf_count = 2;
  map.columns = 5;
  map.weight_column = 4;
  map.weights = 1;
  map.coef_count = 5;
  map.base.assign(map.matrix_size(), 0.25);
  const std::int64_t rows = 4;
  ed::CellFormula p1;
  p1.link = ed::CellLink::Identity;
  p1.rows = 2;
  p1.x = {1, 1, 0, 1};
  p1.offset = {0, 0.5};
  p1.coef = {0, 1};
  for (std::int64_t r = 0; r < rows; ++r) {
    p1.target.push_back(r + 2 * rows);
    p1.source.push_back(static_cast<std::int32_t>(r / 2));
    p1.cell.push_back(static_cast<std::int32_t>(r / 2));
    p1.range.push_back(ed::CellRange::Real);
  }
  ed::CellFormula p2;
  p2.link = ed::CellLink::Log;
  p2.rows = 1;
  p2.x = {1};
  p2.offset = {0};
  p2.coef = {2};
  for (std::int64_t r = 0; r < rows; ++r) {
    p2.target.push_back(r + 3 * rows);
    p2.source.push_back(0);
    p2.cell.push_back(static_cast<std::int32_t>(r / 2));
    p2.range.push_back(ed::CellRange::Positive);
  }
  ed::CellFormula q;
  q.link = ed::CellLink::Logit;
  q.rows = 1;
  q.x = {1};
  q.offset = {0};
  q.coef = {3};
  q.target = {0, 2};
  q.source = {0, 0};
  q.cell = {0, 1};
  q.range = {ed::CellRange::Probability, ed::CellRange::Probability};
  ed::CellFormula w;
  w.link = ed::CellLink::Mlogit;
  w.rows = 2;
  w.x = {1, 1, 0, 1};
  w.offset = {0, 0};
  w.coef = {4, 1};
  w.target = {0, 1};
  w.source = {0, 1};
  w.cell = {0, 1};
  w.range = {ed::CellRange::None, ed::CellRange::None};
  map.formulas = {p1, p2, q, w};
  return map;
}

double at(const std::vector<double>& m, int row, int col) { return m[row + 4 * col]; }

}  // namespace

TEST(ParameterCells, MapsEveryLinkAndWeightIntoItsCells) {
  const ed::CellParameterMap map = two_cells();
  ASSERT_NO_THROW(ed::check_cell_parameter_map(map));
  const std::vector<double> coef = {-0.3, 0.7, std::log(0.4), 1.2, -0.5};
  std::vector<double> params(map.matrix_size());
  std::vector<std::uint8_t> bad(2, 9);
  ed::CellParameterScratch scratch;
  EXPECT_EQ(ed::map_cell_parameters(map, coef.data(), params.data(), bad.data(), scratch), 0u);
  EXPECT_EQ(bad, (std::vector<std::uint8_t>{0, 0}));
  const double q = 1.0 / (1.0 + std::exp(-1.2));
  for (int cell = 0; cell < 2; ++cell) {
    const double p1 = -0.3 + 0.7 * cell + 0.5 * cell;
    const double eta = -0.5 + 0.7 * cell;
    const double weight = std::exp(eta) / (1.0 + std::exp(eta));
    for (int leaf = 0; leaf < 2; ++leaf) {
      const int row = 2 * cell + leaf;
      EXPECT_DOUBLE_EQ(at(params, row, 0), leaf == 0 ? q : 0.25);
      EXPECT_DOUBLE_EQ(at(params, row, 1), 0.25);  // a constant
      EXPECT_DOUBLE_EQ(at(params, row, 2), p1);
      EXPECT_DOUBLE_EQ(at(params, row, 3), 0.4);
      EXPECT_DOUBLE_EQ(at(params, row, 4), weight);
    }
  }
}

TEST(ParameterCells, MarksCellsWhoseValuesLeaveTheirRange) {
  ed::CellParameterMap map = two_cells();
  // p1 must be positive: cell 0 gives -0.3, cell 1 gives 0.9.
  for (ed::CellRange& r : map.formulas[0].range) r = ed::CellRange::Positive;
  std::vector<double> params(map.matrix_size());
  std::vector<std::uint8_t> bad(2);
  ed::CellParameterScratch scratch;
  const std::vector<double> coef = {-0.3, 0.7, 0.0, 0.0, 0.0};
  EXPECT_EQ(ed::map_cell_parameters(map, coef.data(), params.data(), bad.data(), scratch), 1u);
  EXPECT_EQ(bad, (std::vector<std::uint8_t>{1, 0}));
  // An exponent that overflows is not finite: out of range everywhere.
  const std::vector<double> huge = {1.0, 0.0, 800.0, 0.0, 0.0};
  EXPECT_EQ(ed::map_cell_parameters(map, huge.data(), params.data(), bad.data(), scratch), 2u);
  // Weights stay finite for extreme log odds.
  const std::vector<double> odds = {1.0, 0.0, 0.0, 0.0, 800.0};
  ed::map_cell_parameters(map, odds.data(), params.data(), bad.data(), scratch);
  EXPECT_DOUBLE_EQ(at(params, 0, 4), 1.0);
}

TEST(ParameterCells, RefusesMapsThatPointOutside) {
  struct Case {
    const char* what;
    void (*spoil)(ed::CellParameterMap&);
  };
  const Case cases[] = {
      {"target past the matrix", [](ed::CellParameterMap& m) { m.formulas[0].target[0] = 20; }},
      {"weight target past its matrix",
       [](ed::CellParameterMap& m) { m.formulas[3].target[1] = 2; }},
      {"source past the design", [](ed::CellParameterMap& m) { m.formulas[1].source[0] = 1; }},
      {"cell out of range", [](ed::CellParameterMap& m) { m.formulas[2].cell[0] = 2; }},
      {"coefficient out of range", [](ed::CellParameterMap& m) { m.formulas[0].coef[1] = 5; }},
      {"design of the wrong size", [](ed::CellParameterMap& m) { m.formulas[0].x.pop_back(); }},
      {"constants of the wrong size", [](ed::CellParameterMap& m) { m.base.pop_back(); }},
      {"lengths that differ", [](ed::CellParameterMap& m) { m.formulas[0].range.pop_back(); }},
  };
  for (const Case& c : cases) {
    ed::CellParameterMap map = two_cells();
    c.spoil(map);
    EXPECT_THROW(ed::check_cell_parameter_map(map), std::invalid_argument) << c.what;
  }
}

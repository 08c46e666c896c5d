/*
 * Tests the lane-wise numeric kernels for compiled math values. Each kernel reads flat double
 * arrays with one entry per lane and writes an output array of the same length. Kernels with
 * several children read them from a row-major node frame through a stride and a list of child row
 * indices, as Rows lays out. The expectations fix the edge cases: non-finite and tiny values,
 * signed zeros, empty child lists, in-place output, null optional inputs and lane selection by
 * branch codes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "eval/math/compiled_math_values.hpp"

namespace {

using namespace tervalen::eval::detail;

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Node rows of a small frame: row r holds the lanes of node r.
struct Rows {
  std::size_t stride;
  std::vector<double> values;
  // Rows are concatenated, so lane l of node r sits at values[r * stride + l]. The stride comes
  // from the first row, so every row must have that many lanes. An empty list makes at(0) throw
  // std::out_of_range.
  explicit Rows(const std::vector<std::vector<double>>& rows) : stride(rows.at(0).size()) {
    for (const auto& row : rows) values.insert(values.end(), row.begin(), row.end());
  }
};

// Exact comparison that treats the expected value's sign of zero as binding.
void expect_lanes(const std::vector<double>& actual, const std::vector<double>& expected) {
  // ASSERT_EQ leaves this helper on a size mismatch, so the loop never indexes past either vector.
  // EXPECT_EQ treats -0.0 and 0.0 as equal, hence the separate signbit check. A NaN expectation
  // would always fail EXPECT_EQ, so callers check NaN lanes with isnan instead.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(actual[i], expected[i]);
    EXPECT_EQ(std::signbit(actual[i]), std::signbit(expected[i]));
  }
}

TEST(CompiledMathValues, ProductZeroesNonFinitePartialProducts) {
  //                 lane: 0     1     2       3     4     5
  const Rows rows({{kInf, 0.0, 1e308, 2.0, kNaN, -3.0},
                   {0.0, kInf, 1e308, 3.0, 5.0, 0.5},
                   {4.0, 4.0, 0.5, 0.5, 1.0, 2.0}});
  std::vector<double> out(6);
  const std::int32_t children[] = {0, 1, 2};
  // Lane 3 is 2 * 3 * 0.5 = 3 and lane 5 is -3 * 0.5 * 2 = -3. Lane 4 starts from NaN and ends as
  // +0 rather than NaN.
  compiled_math_product_lanes(rows.values.data(), rows.stride, children, 3, 6, out.data());
  // inf * 0 is 0, not NaN; 1e308 * 1e308 overflows to 0 before * 0.5.
  expect_lanes(out, {0.0, 0.0, 0.0, 3.0, 0.0, -3.0});

  // A child count of 0 gives the empty product, 1, in every lane.
  compiled_math_product_lanes(rows.values.data(), rows.stride, children, 0, 6, out.data());
  expect_lanes(out, std::vector<double>(6, 1.0));
}

TEST(CompiledMathValues, SumIsPlainCleanSumIsCleaned) {
  //           lane: 0    1       2        3      4     5      6
  const Rows rows({{1.0, 1e-15, -1e-15, 2e-15, kInf, kNaN, 1.0},
                   {2.0, 0.0, 0.0, 0.0, 1.0, 1.0, -1.0}});
  const std::int32_t children[] = {0, 1};
  std::vector<double> out(7);
  // The plain sum keeps tiny results such as 1e-15 and lets inf and NaN through unchanged.
  compiled_math_sum_lanes(rows.values.data(), rows.stride, children, 2, 7, out.data());
  EXPECT_EQ(out[0], 3.0);
  EXPECT_EQ(out[1], 1e-15);
  EXPECT_EQ(out[4], kInf);
  EXPECT_TRUE(std::isnan(out[5]));

  // The clean sum sends 1e-15, -1e-15 and the 1 + -1 lane to +0 and sends non-finite lanes to 0.
  // It keeps 2e-15, so its cut-off for tiny values lies between those magnitudes.
  compiled_math_clean_sum_lanes(rows.values.data(), rows.stride, children, 2, 7, out.data());
  expect_lanes(out, {3.0, 0.0, 0.0, 2e-15, 0.0, 0.0, 0.0});

  compiled_math_sum_lanes(rows.values.data(), rows.stride, children, 0, 7, out.data());
  expect_lanes(out, std::vector<double>(7, 0.0));
}

TEST(CompiledMathValues, UnaryKinds) {
  const std::vector<double> in = {0.25, -0.5, 0.0, -0.0, 1.5, 1e-16, -2e-15, kInf, -kInf, kNaN};
  const std::size_t n = in.size();
  std::vector<double> out(n);

  // Clamping maps negatives, -0.0 and non-finite values to +0 and 1.5 to 1, while 1e-16 survives
  // unchanged.
  compiled_math_clamp_probability_lanes(in.data(), n, out.data());
  expect_lanes(out, {0.25, 0.0, 0.0, 0.0, 1.0, 1e-16, 0.0, 0.0, 0.0, 0.0});

  // Complement stays within [0, 1]: 0.25 gives 0.75, -0.5 gives 1, 1.5 gives 0, and both
  // infinities and NaN give 0.
  compiled_math_complement_lanes(in.data(), n, out.data());
  expect_lanes(out, {0.75, 1.0, 1.0, 1.0, 0.0, 1.0 - 1e-16, 1.0, 0.0, 0.0, 0.0});

  // Negation returns +0 for both zeros and for non-finite input. It zeroes 1e-16 but turns -2e-15
  // into 2e-15.
  compiled_math_negate_lanes(in.data(), n, out.data());
  // The density of "not impossible" is -0, which negates to +0.
  expect_lanes(out, {-0.25, 0.5, 0.0, 0.0, -1.5, 0.0, 2e-15, 0.0, 0.0, 0.0});

  // In place.
  std::vector<double> same = in;
  compiled_math_complement_lanes(same.data(), n, same.data());
  EXPECT_EQ(same[0], 0.75);
}

TEST(CompiledMathValues, TimeGates) {
  const std::vector<double> child = {5.0, 5.0, 5.0, 5.0, 5.0};
  const std::vector<double> time = {1.0, 1.0, 1.0, kNaN, 1.0};
  const std::vector<double> gate = {0.5, 1.0, 1.5, 0.5, kNaN};
  std::vector<double> out(5);
  // The gate passes the child when gate <= time. Lane 1, where gate equals time, passes; lane 2,
  // with gate 1.5, gives 0; a NaN time or gate gives 0. The strict gate also drops the equal lane
  // 1.
  compiled_math_time_gate_lanes(child.data(), time.data(), gate.data(), 5, out.data());
  expect_lanes(out, {5.0, 5.0, 0.0, 0.0, 0.0});
  compiled_math_strict_time_gate_lanes(child.data(), time.data(), gate.data(), 5, out.data());
  expect_lanes(out, {5.0, 0.0, 0.0, 0.0, 0.0});
}

TEST(CompiledMathValues, ConditionedValues) {
  struct Case {
    const char* name;
    double child, time, tau, weight, density, cdf;
  };
  const std::vector<Case> cases = {
      {"no known time", 0.3, 1.0, kNaN, 0.5, 0.3, 0.3},
      {"infinite time", 0.3, 1.0, kInf, 0.5, 0.3, 0.3},
      {"zero weight", 0.3, 1.0, 0.5, 0.0, 0.3, 0.3},
      {"negative weight", -0.3, 1.0, 0.5, -1.0, -0.3, -0.3},
      {"completed before", 0.3, 1.0, 0.5, 0.5, 0.0, 1.0},
      {"completed at", 0.3, 1.0, 1.0, 0.5, 0.0, 1.0},
      {"completes later", 0.3, 1.0, 2.0, 0.5, 0.6, 0.6},
      {"ratio above one", 0.8, 1.0, 2.0, 0.5, 1.6, 1.0},
      {"negative ratio", -0.1, 1.0, 2.0, 0.5, 0.0, 0.0},
      {"non-finite ratio", kInf, 1.0, 2.0, 0.5, 0.0, 0.0},
      {"tiny weight overflows", 1.0, 1.0, 2.0, 1e-320, 0.0, 0.0},
  };
  const std::size_t n = cases.size();
  std::vector<double> child, time, tau, weight;
  for (const Case& c : cases) {
    child.push_back(c.child);
    time.push_back(c.time);
    tau.push_back(c.tau);
    weight.push_back(c.weight);
  }
  std::vector<double> density(n), cdf(n);
  // NaN or infinite tau, and weight <= 0, pass the child unchanged, even -0.3. tau <= time gives
  // density 0 and CDF 1. Otherwise the value is child / weight, e.g. 0.3 / 0.5 = 0.6. The CDF is
  // capped at 1, so 1.6 becomes 1. Negative or non-finite ratios, including 1 / 1e-320 overflowing
  // to inf, give 0.
  compiled_math_conditioned_density_lanes(child.data(), time.data(), tau.data(), weight.data(), n,
                                          density.data());
  compiled_math_conditioned_cdf_lanes(child.data(), time.data(), tau.data(), weight.data(), n,
                                      cdf.data());
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_DOUBLE_EQ(density[i], cases[i].density);
    EXPECT_DOUBLE_EQ(cdf[i], cases[i].cdf);
  }

  // Without sequence states every lane passes unchanged.
  compiled_math_conditioned_cdf_lanes(child.data(), time.data(), nullptr, nullptr, n, cdf.data());
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(cdf[i], child[i]);
}

TEST(CompiledMathValues, SelectBranchChoice) {
  const std::uint8_t none[] = {0, 0, 0, 0};
  const std::uint8_t listed[] = {0, 0, 1, 0};
  const std::uint8_t unlisted[] = {1, 0, 0, 1};
  const std::int32_t list[] = {1, 2};

  EXPECT_EQ(compiled_math_select_branch(nullptr, list, 2), 0);
  EXPECT_EQ(compiled_math_select_branch(none, list, 2), 0);
  // Only codes at listed indices count. Index 2 is set and listed, so branch 1 is chosen. With
  // only unlisted indices 0 and 3 set, or with an empty list, branch 0 is chosen.
  EXPECT_EQ(compiled_math_select_branch(listed, list, 2), 1);
  EXPECT_EQ(compiled_math_select_branch(unlisted, list, 2), 0);
  EXPECT_EQ(compiled_math_select_branch(listed, list, 0), 0);

  const std::uint8_t* lanes[] = {none, listed, nullptr, unlisted, listed};
  std::vector<std::int32_t> chosen(5);
  // Returns how many lanes chose the requested branch and writes their lane indices to chosen in
  // ascending order. A null code table for a lane counts as branch 0.
  std::size_t count =
      compiled_math_select_branch_lanes(lanes, list, 2, 1, 5, chosen.data());
  EXPECT_EQ(std::vector<std::int32_t>(chosen.begin(), chosen.begin() + count),
            (std::vector<std::int32_t>{1, 4}));
  count = compiled_math_select_branch_lanes(lanes, list, 2, 0, 5, chosen.data());
  EXPECT_EQ(std::vector<std::int32_t>(chosen.begin(), chosen.begin() + count),
            (std::vector<std::int32_t>{0, 2, 3}));

  // A frame without lane codes takes the first branch everywhere.
  count = compiled_math_select_branch_lanes(nullptr, list, 2, 0, 5, chosen.data());
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(compiled_math_select_branch_lanes(nullptr, list, 2, 1, 5, chosen.data()), 0u);
}

TEST(CompiledMathValues, ConstantLanes) {
  // The 9.0 prefill shows that every lane gets overwritten.
  std::vector<double> out(3, 9.0);
  compiled_math_constant_lanes(-0.0, 3, out.data());
  expect_lanes(out, {-0.0, -0.0, -0.0});
}

}  // namespace

// The log recipe: accuracy against a long double reference, the C library's
// special cases, and the lognormal batch's shared logs through it (the wide
// kernel's bits are checked with the other wide kernels).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "leaf/lane_wide.hpp"
#include "leaf/leaf_batch.hpp"
#include "leaf/log_recipe.hpp"
#include "leaf/normal_cdf.hpp"
#include "leaf_test_support.hpp"

namespace {

namespace tl = tervalen::leaf;
using tl::wide::LaneMode;

constexpr double kInf = HUGE_VAL;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::uint64_t to_bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

bool same_bits(double a, double b) { return to_bits(a) == to_bits(b); }

bool wide_available() { return std::string(tl::wide::wide_lanes_target()) != "scalar"; }

struct ModeGuard {
  ~ModeGuard() { tl::wide::set_lane_mode(LaneMode::FromEnvironment); }
};

// |y - log x| in units of the last place of the double nearest log x.
double ulp_error(double x, double y) {
  const long double ref = std::log(static_cast<long double>(x));
  if (ref == 0.0L) return y == 0.0 ? 0.0 : HUGE_VAL;
  int e = 0;
  std::frexp(static_cast<double>(ref), &e);
  const long double ulp = std::ldexp(1.0L, e - 53);
  return static_cast<double>(std::fabs(static_cast<long double>(y) - ref) / ulp);
}

TEST(LeafLogRecipe, WithinOneUlpOfTheLongDoubleLog) {
  if (std::numeric_limits<long double>::digits < 64) {
    GTEST_SKIP() << "long double has no more precision than double";
  }
  // Max error found over these 4.2 million arguments: 0.515 ulp, at
  // 0x1.01ff4d4abd5ccp+0. Over 300 million more (a sixth each near the
  // table's interval ends and in the intervals next to 1): 0.525, at
  // 0x1.0201e15ccf152p+0 (just past the entries with c = 1).
  const std::vector<double> x = leaf_test::log_arguments(800000);
  double worst = 0.0;
  double worst_x = 0.0;
  for (double v : x) {
    const double e = ulp_error(v, tl::log_recipe(v));
    if (e > worst) {
      worst = e;
      worst_x = v;
    }
  }
  EXPECT_LT(worst, 1.0) << "at x = " << std::hexfloat << worst_x;
}

// The table is what the recipe runs on wherever long double can build it
// (the division recipe is only the fallback).
TEST(LeafLogRecipe, RunsOnTheTableWhereLongDoubleIsWide) {
  if (std::numeric_limits<long double>::digits < 64) {
    GTEST_SKIP() << "long double has no more precision than double";
  }
  EXPECT_NE(tl::log_table(), nullptr);
}

// The C library's results outside the positive normal range, and at 1.
TEST(LeafLogRecipe, SpecialCasesAreTheLibrarys) {
  const double cases[] = {0.0,  -0.0,  1.0,  -1.0, -0x1p-1074, -kInf, kInf, kNaN, -kNaN,
                          0x1p-1074, 0x1p-1022, -1e300};
  for (double x : cases) {
    const double expected = std::log(x);
    const double got = tl::log_recipe(x);
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(got)) << "log(" << x << ") = " << got;
    } else {
      EXPECT_TRUE(same_bits(got, expected)) << "log(" << x << ") = " << got << ", library "
                                            << expected;
    }
  }
  EXPECT_FALSE(std::signbit(tl::log_recipe(1.0)));
  EXPECT_EQ(tl::log_recipe(0.0), -kInf);
  EXPECT_EQ(tl::log_recipe(-0.0), -kInf);
}

// log_lanes in either mode (lane pairs or blocks of four), and the lognormal
// batch that keeps its last logs (a few times changed, none, most, all)
// against a fresh batch.
TEST(LeafLogRecipe, LogLanesAndSharedLogsInBothModes) {
  ModeGuard guard;
  std::vector<double> x = leaf_test::log_arguments(2000);
  // Special lanes at every position of a pair or block.
  for (double special : {0.0, -1.0, kInf, kNaN, 0x1p-1070}) {
    for (int k = 0; k < 4; ++k) {
      x.push_back(special);
      for (int j = 0; j < k; ++j) x.push_back(1.5 + j);
    }
  }
  x.push_back(2.0);
  for (LaneMode mode : {LaneMode::Scalar, LaneMode::Wide}) {
    tl::wide::set_lane_mode(mode);
    std::vector<double> out(x.size());
    tl::log_lanes(x.data(), out.data(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      ASSERT_TRUE(same_bits(out[i], tl::log_recipe(x[i]))) << "mode " << int(mode) << " lane " << i;
    }

    auto rows_at = [](const std::vector<double>& times) {
      std::vector<leaf_test::Row> rows;
      for (double t : times) rows.push_back({t, 0.0, -0.3, 0.6, 0, 0});
      return rows;
    };
    auto density = [](tl::PreparedSourceLeafBatch& batch, const std::vector<leaf_test::Row>& rows) {
      leaf_test::load_batch(batch, rows);
      tl::SourceLaneFill fill;
      fill.assign(rows.size(), tl::kChannelDensity);
      tl::evaluate_prepared_source_leaf_batch(tl::DistKind::Lognormal, batch, fill);
      return fill.density;
    };
    std::vector<double> times;
    for (int i = 0; i < 203; ++i) times.push_back(i % 9 == 4 ? -1.0 : 0.05 + 0.013 * i);
    std::vector<std::vector<double>> steps = {times};
    std::vector<double> few = times;
    for (std::size_t i = 0; i < few.size(); i += 17) few[i] += 0.5;
    few[few.size() - 1] = 0x1p-1060;
    steps.push_back(few);
    steps.push_back(few);
    std::vector<double> most = few;
    for (std::size_t i = 0; i < most.size(); ++i) {
      if (i % 6 != 0) most[i] += 0.25;
    }
    steps.push_back(most);
    std::vector<double> all = times;
    for (double& t : all) t *= 1.5;
    steps.push_back(all);
    tl::PreparedSourceLeafBatch reused;
    for (std::size_t k = 0; k < steps.size(); ++k) {
      tl::PreparedSourceLeafBatch fresh;
      const std::vector<leaf_test::Row> rows = rows_at(steps[k]);
      const std::vector<double> a = density(reused, rows);
      const std::vector<double> b = density(fresh, rows);
      ASSERT_EQ(a.size(), b.size());
      for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_TRUE(same_bits(a[i], b[i])) << "mode " << int(mode) << " step " << k << " lane " << i;
      }
      for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_TRUE(same_bits(reused.log_values[i], tl::log_recipe(steps[k][i])))
            << "step " << k << " lane " << i;
      }
    }
  }
}

}  // namespace

/*
 * Tests the normal CDF, which is built in three lane passes: prepare_normal_lanes splits each
 * argument into a tail ratio and an exponent, exp_lanes exponentiates the exponent, and
 * finish_normal_cdf_lanes combines the ratio with that exponential. The helper phi runs the chain
 * on one value. The tests check the ratio against long double erfc, that there is no cut-off
 * before the exponential underflows, where the ratio recipes switch, and that the lane passes give
 * the scalar steps' bits, in place too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "leaf/normal_cdf.hpp"
#include "leaf_test_support.hpp"

namespace tl = tervalen::leaf;
using leaf_test::phi_ref;

namespace {

double phi(double x) {
  double ratio = 0.0;
  double expo = 0.0;
  // The order is fixed: finish takes exp(expo), not the exponent itself, so exp_lanes must run
  // between the other two passes.
  tl::prepare_normal_lanes(&x, 1, &ratio, &expo);
  double e = 0.0;
  tl::exp_lanes(&expo, &e, 1);
  double out = 0.0;
  tl::finish_normal_cdf_lanes(1, &ratio, &e, &out);
  return out;
}

}  // namespace

// The tail ratio R(a) = Phi(-a) exp(a^2/2) against long double erfc: its
// relative error is that of Phi's smaller tail, whatever the tail's size.
TEST(LeafNormalCdf, TailRatioMatchesErfcToNearDoublePrecision) {
  // Steps of 0.01 up to 10, then coarser steps of 0.37 out to 100.
  for (double a = 0.0; a <= 100.0; a += a < 10.0 ? 0.01 : 0.37) {
    const long double ref = 0.5L * std::erfc(static_cast<long double>(a) / std::sqrt(2.0L)) *
                            std::exp(0.5L * a * a);
    const long double got = tl::normal_tail_ratio(a);
    EXPECT_LE(std::fabs(got - ref), 2e-12L * ref) << "a = " << a;
  }
  for (double a = 0.0; a <= 37.0; a += 0.125) {
    // Phi(a) near 1 is checked against the reference's small tail, so the bound is absolute.
    EXPECT_NEAR(phi(a), 1.0 - phi_ref(-a), 1e-15) << "a = " << a;
  }
}

TEST(LeafNormalCdf, NoCutOffUntilTheExponentialUnderflows) {
  EXPECT_GT(phi(-37.5), 0.0);
  EXPECT_GT(phi(-38.0), 0.0);  // subnormal
  EXPECT_EQ(phi(-39.0), 0.0);
  EXPECT_EQ(phi(37.5), 1.0);
  EXPECT_EQ(phi(-HUGE_VAL), 0.0);
  EXPECT_EQ(phi(HUGE_VAL), 1.0);
  EXPECT_EQ(tl::normal_tail_ratio(HUGE_VAL), 0.0);
  // The test expects the ratio for a positive argument to be negative and above -1, while -37.5
  // and 0 keep a clear sign bit.
  const double beyond = tl::prepare_normal_cdf(37.5);
  EXPECT_GT(beyond, -1.0);
  EXPECT_TRUE(std::signbit(beyond));
  EXPECT_FALSE(std::signbit(tl::prepare_normal_cdf(-37.5)));
  EXPECT_FALSE(std::signbit(tl::prepare_normal_cdf(0.0)));
  EXPECT_NEAR(phi(0.0), 0.5, 1e-16);
}

// Hart's ratio below 4.25, the twenty-level fraction from there, the
// four-level one from 64.
TEST(LeafNormalCdf, RecipesSplitAtTheirLimits) {
  const auto short_fraction = [](double a) {
    // A four-level fraction written out here, so the ratio from 64 up is checked bit for bit
    // against it.
    const double c = a + 1.0 / (a + 2.0 / (a + 3.0 / (a + 4.0 / (a + 0.65))));
    return 1.0 / (c * 2.5066282746310007);
  };
  const double split = 4.25;
  EXPECT_EQ(tl::normal_tail_ratio(split), tl::fraction_ratio(split));
  const double below = std::nextafter(split, 0.0);
  EXPECT_EQ(tl::normal_tail_ratio(below), tl::hart_ratio(below));
  // The two recipes differ at the split, so the equality checks above show which recipe each side
  // really uses.
  EXPECT_NE(tl::hart_ratio(split), tl::fraction_ratio(split));
  EXPECT_EQ(tl::normal_tail_ratio(64.0), short_fraction(64.0));
  const double under = std::nextafter(64.0, 0.0);
  EXPECT_EQ(tl::normal_tail_ratio(under), tl::fraction_ratio(under));
  EXPECT_NE(tl::fraction_ratio(10.0), short_fraction(10.0));
}

// The lane pass works on blocks of lanes; every lane must still carry
// exactly the scalar steps' ratio and exponent, whether its block holds only
// rational-range values or also lanes of either continued fraction or NaN.
TEST(LeafNormalCdf, LanePreparationIsTheScalarStepInEveryLane) {
  std::vector<double> x;
  // 203 points from -9 to about 9.04; each insert shifts the later indices.
  for (int i = 0; i < 203; ++i) x.push_back(-9.0 + 0.0893 * i);
  x.insert(x.begin() + 9, NAN);
  x.insert(x.begin() + 50, 38.5);
  x.insert(x.begin() + 60, -70.0);
  x.insert(x.begin() + 61, 4.25);
  x.insert(x.begin() + 77, -7.07106781186547);
  x.insert(x.begin() + 120, -0.0);
  const std::size_t n = x.size();
  std::vector<double> ratio(n), expo(n);
  tl::prepare_normal_lanes(x.data(), n, ratio.data(), expo.data());
  for (std::size_t i = 0; i < n; ++i) {
    const double r = tl::prepare_normal_cdf(x[i]);
    const double e = tl::normal_exponent(x[i]);
    // memcmp compares bits, so the NaN and -0.0 lanes must match exactly.
    EXPECT_EQ(std::memcmp(&ratio[i], &r, sizeof r), 0) << i << " x " << x[i];
    EXPECT_EQ(std::memcmp(&expo[i], &e, sizeof e), 0) << i << " x " << x[i];
  }
}

TEST(LeafNormalCdf, LanePrimitivesAgreeWithScalarSteps) {
  std::vector<double> x = {-40.0, -8.0, -1.5, -0.0, 0.0, 0.3, 4.3, 7.5, 38.0, 70.0, NAN};
  const std::size_t n = x.size();
  std::vector<double> expected(n);
  for (std::size_t i = 0; i < n; ++i) expected[i] = phi(x[i]);
  std::vector<double> ratio(n);
  tl::prepare_normal_lanes(x.data(), n, ratio.data(), x.data());  // exponents overwrite inputs
  // Input -1.5 gives exponent -1.125, i.e. -x^2/2.
  EXPECT_EQ(x[2], -1.125);
  tl::exp_lanes(x.data(), x.data(), n);
  std::vector<double> out(n);
  tl::finish_normal_cdf_lanes(n, ratio.data(), x.data(), out.data());
  // The NaN lane is skipped because EXPECT_EQ never holds for NaN.
  for (std::size_t i = 0; i + 1 < n; ++i) EXPECT_EQ(out[i], expected[i]) << i;
  EXPECT_TRUE(std::isnan(out[n - 1]));

  std::vector<double> in = {1.0, std::exp(2.5), 0.0};
  std::vector<double> logs(3);
  tl::log_lanes(in.data(), logs.data(), 3);
  EXPECT_EQ(logs[0], 0.0);
  EXPECT_NEAR(logs[1], 2.5, 1e-15);
  // log(0) comes out as -HUGE_VAL.
  EXPECT_EQ(logs[2], -HUGE_VAL);
}

// The wide lane kernels against the scalar path: the same bits on every lane
// of the families' grids, exp with the C library's bits, and log with the
// scalar log recipe's.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "leaf/lane_wide.hpp"
#include "leaf/leaf_batch.hpp"
#include "leaf/log_recipe.hpp"
#include "leaf/normal_cdf.hpp"
#include "leaf_test_support.hpp"

namespace {

using tervalen::leaf::DistKind;
using tervalen::leaf::PreparedSourceLeafBatch;
using tervalen::leaf::SourceLaneFill;
using tervalen::leaf::wide::LaneMode;
using leaf_test::kInf;
using leaf_test::Row;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool wide_available() { return std::string(tervalen::leaf::wide::wide_lanes_target()) != "scalar"; }

// Restores the environment-driven mode when a test ends.
struct ModeGuard {
  ~ModeGuard() { tervalen::leaf::wide::set_lane_mode(LaneMode::FromEnvironment); }
};

// Identical bits; any NaN matches any NaN.
bool same_bits(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Identical bits, NaN payloads and signs included.
bool exact_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Channels {
  std::vector<double> density, cdf, survival;
};

Channels evaluate(DistKind kind, const std::vector<Row>& rows, std::uint8_t mask, LaneMode mode) {
  tervalen::leaf::wide::set_lane_mode(mode);
  PreparedSourceLeafBatch batch;
  leaf_test::load_batch(batch, rows);
  SourceLaneFill fill;
  fill.assign(rows.size(), mask);
  tervalen::leaf::evaluate_prepared_source_leaf_batch(kind, batch, fill);
  return {fill.density, fill.cdf, fill.survival};
}

// Times across the body and both tails, crossed with parameter sets, with
// invalid and infinite lanes mixed in; the count is not a multiple of four.
std::vector<Row> grid(const std::vector<std::array<double, 4>>& params) {
  std::vector<double> times = {-1.0, 0.0, kNaN, kInf, 1e-300, 1e-6};
  for (double t = 1e-3; t < 40.0; t *= 1.07) times.push_back(t);
  // Far upper tails, where the LBA takes its series.
  for (double t = 40.0; t < 1e9; t *= 3.0) times.push_back(t);
  std::vector<Row> rows;
  for (const auto& p : params) {
    for (double q : {0.0, 0.25}) {
      for (double t : times) rows.push_back({t, q, p[0], p[1], p[2], p[3]});
    }
  }
  rows.push_back({1.0, 0.0, params[0][0], params[0][1], params[0][2], params[0][3]});
  return rows;
}

struct FamilyCase {
  const char* name;
  DistKind kind;
  std::vector<std::array<double, 4>> params;
};

const std::vector<FamilyCase>& family_cases() {
  static const std::vector<FamilyCase> cases = {
      {"lognormal", DistKind::Lognormal,
       {{-0.4, 0.7, 0, 0}, {0.0, 0.05, 0, 0}, {2.0, 3.0, 0, 0}, {-3.0, 0.3, 0, 0},
        {0.0, 0.0, 0, 0}, {0.0, -1.0, 0, 0}, {kNaN, 1.0, 0, 0}}},
      // v, B, A, sv: regular and zero-range groups, the normaliser floor,
      // invalid threshold, range and scale.
      {"lba", DistKind::Lba,
       {{1.2, 0.6, 0.5, 0.8}, {-2.0, 1.0, 0.3, 0.4}, {3.0, 0.2, 2.0, 1.5}, {0.8, 0.5, 0.0, 0.3},
        {-40.0, 1.0, 0.5, 0.5}, {1.0, 0.5, 1e-12, 1.0}, {1.0, -0.5, 0.5, 1.0},
        {1.0, 0.5, 0.5, 0.0}, {25.0, 3.0, 0.1, 0.2}, {4.0, 0.5, 0.3, 0.45}}},
      // Regular LBA lanes only: the group is the whole batch.
      {"lba regular", DistKind::Lba,
       {{1.2, 0.6, 0.5, 0.8}, {-2.0, 1.0, 0.3, 0.4}, {3.0, 0.2, 2.0, 1.5}, {25.0, 3.0, 0.1, 0.2},
        {-40.0, 1.0, 0.5, 0.5}, {4.0, 0.5, 0.3, 0.45}}},
      // Through the wide exp and normal-CDF passes.
      {"exgauss", DistKind::Exgauss,
       {{0.4, 0.1, 0.3, 0}, {1.0, 0.5, 0.05, 0}, {-0.5, 0.2, 2.0, 0}}},
      {"rdm", DistKind::Rdm,
       {{1.5, 1.0, 0.5, 1.0}, {0.5, 2.0, 0.0, 1.0}, {-1.0, 0.8, 0.3, 0.7}, {3.0, 0.5, 1.0, 0.5}}},
  };
  return cases;
}

TEST(LeafWideLanes, FamilyGridsGiveTheScalarBits) {
  if (!wide_available()) GTEST_SKIP() << "the machine cannot run the wide kernels";
  ModeGuard guard;
  for (const FamilyCase& fc : family_cases()) {
    std::vector<Row> rows = grid(fc.params);
    if (std::string(fc.name) == "lba regular") {
      // Only finite positive times stay in the regular group.
      std::vector<Row> kept;
      for (const Row& r : rows) {
        if (r[0] > 0.0 && r[0] < kInf) kept.push_back(r);
      }
      rows = kept;
    }
    for (std::size_t count : {rows.size(), rows.size() - 1, std::size_t{3}, std::size_t{9}}) {
      const std::vector<Row> lanes(rows.begin(), rows.begin() + static_cast<long>(count));
      for (std::uint8_t mask = 1; mask <= 7; ++mask) {
        const Channels s = evaluate(fc.kind, lanes, mask, LaneMode::Scalar);
        const Channels w = evaluate(fc.kind, lanes, mask, LaneMode::Wide);
        const std::vector<double>* sc[3] = {&s.density, &s.cdf, &s.survival};
        const std::vector<double>* wc[3] = {&w.density, &w.cdf, &w.survival};
        for (int c = 0; c < 3; ++c) {
          ASSERT_EQ(sc[c]->size(), wc[c]->size());
          for (std::size_t i = 0; i < sc[c]->size(); ++i) {
            const Row& r = lanes[i];
            ASSERT_TRUE(same_bits((*wc[c])[i], (*sc[c])[i]))
                << fc.name << " mask " << int(mask) << " channel " << c << " lane " << i
                << " of " << count << " t=" << r[0] << " q=" << r[1] << " p=(" << r[2] << ", "
                << r[3] << ", " << r[4] << ", " << r[5] << "): wide " << (*wc[c])[i]
                << " scalar " << (*sc[c])[i];
          }
        }
      }
    }
  }
}

// A batch whose lanes are all regular but one at the group boundary (LBA's
// A = 1e-10 is zero-range, RDM's A = 1e-4 regular), wherever that lane sits:
// in a wide block, among the last lanes, or after a first stretch of lanes
// the wide pass has already finished.
TEST(LeafWideLanes, GroupBoundaryLanesGiveTheScalarBits) {
  if (!wide_available()) GTEST_SKIP() << "the machine cannot run the wide kernels";
  ModeGuard guard;
  const struct {
    DistKind kind;
    double boundary;
  } cases[] = {{DistKind::Lba, 1e-10}, {DistKind::Rdm, 1e-4}};
  for (const auto& c : cases) {
    const std::pair<std::size_t, std::size_t> layouts[] = {{11, 0}, {11, 5}, {11, 10}, {300, 200}};
    for (const auto& [count, at] : layouts) {
      std::vector<Row> rows;
      for (std::size_t i = 0; i < count; ++i) {
        rows.push_back({0.3 + 0.01 * static_cast<double>(i), 0.0, 1.2, 0.6,
                        i == at ? c.boundary : 0.5, 0.8});
      }
      const Channels s = evaluate(c.kind, rows, tervalen::leaf::kChannelAll, LaneMode::Scalar);
      const Channels w = evaluate(c.kind, rows, tervalen::leaf::kChannelAll, LaneMode::Wide);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_TRUE(same_bits(w.density[i], s.density[i]) && same_bits(w.cdf[i], s.cdf[i]))
            << "kind " << static_cast<int>(c.kind) << " boundary lane " << at << " lane " << i;
      }
    }
  }
}

// Arguments of every kind the evaluators produce: -x^2/2 over the normal
// range and past underflow, the exgauss and RDM exponents of either sign,
// the library's special cases, subnormal results and overflow.
std::vector<double> exp_arguments() {
  std::vector<double> x = {0.0,    -0.0,    1e-300, -1e-300, 0x1p-54, -0x1p-54, 0x1p-55,
                           511.99, -511.99, 512.0,  -512.0,  709.78,  709.79,   -708.4,
                           -745.1, -746.0,  kInf,   -kInf,   kNaN};
  std::mt19937_64 rng(20);
  std::uniform_real_distribution<double> wide_range(-760.0, 712.0);
  std::uniform_real_distribution<double> normal_range(-40.0, 40.0);
  std::uniform_real_distribution<double> small(-1e-3, 1e-3);
  for (int i = 0; i < 200000; ++i) {
    x.push_back(wide_range(rng));
    const double z = normal_range(rng);
    x.push_back((std::fabs(z) * -0.5) * std::fabs(z));
    x.push_back(small(rng));
  }
  return x;
}

TEST(LeafWideLanes, ExpHasTheLibraryBits) {
  if (!wide_available()) GTEST_SKIP() << "the machine cannot run the wide kernels";
  const std::vector<double> x = exp_arguments();
  std::vector<double> out(x.size());
  tervalen::leaf::wide::exp_lanes(x.data(), out.data(), x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    ASSERT_TRUE(same_bits(out[i], std::exp(x[i])))
        << "exp(" << x[i] << "): wide " << out[i] << " library " << std::exp(x[i]);
  }
}

// The kernel against the scalar function on whole blocks of normal lanes and
// on blocks with special lanes at every position, counts that leave a tail,
// and in place; NaNs must match bit for bit too.
TEST(LeafWideLanes, LogHasTheScalarBits) {
  if (!wide_available()) GTEST_SKIP() << "the machine cannot run the wide kernels";
  std::vector<double> x = leaf_test::log_arguments(200000);
  const double specials[] = {0.0, -0.0, -1.0, -kInf, kInf, kNaN, -kNaN, 0x1p-1074, -2.5};
  std::mt19937_64 rng(7);
  for (int rep = 0; rep < 4; ++rep) {
    for (double s : specials) {
      x.push_back(s);
      for (int k = 0; k < rep; ++k) x.push_back(1.0 + 0.25 * k);
    }
  }
  for (int i = 0; i < 100000; ++i) x.push_back(leaf_test::bits_double(rng()));  // either sign, NaNs, Infs
  for (std::size_t count : {x.size(), x.size() - 1, x.size() - 2, x.size() - 3, std::size_t{3}}) {
    std::vector<double> out(count);
    tervalen::leaf::wide::log_lanes(x.data(), out.data(), count);
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_TRUE(exact_bits(out[i], tervalen::leaf::log_recipe(x[i])))
          << "log(" << std::hexfloat << x[i] << "): wide " << out[i] << " scalar "
          << tervalen::leaf::log_recipe(x[i]) << " lane " << std::dec << i << " of " << count;
    }
  }
  std::vector<double> in_place = x;
  tervalen::leaf::wide::log_lanes(in_place.data(), in_place.data(), in_place.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    ASSERT_TRUE(exact_bits(in_place[i], tervalen::leaf::log_recipe(x[i]))) << "lane " << i;
  }
}

TEST(LeafWideLanes, NormalRatiosHaveTheScalarBits) {
  if (!wide_available()) GTEST_SKIP() << "the machine cannot run the wide kernels";
  std::vector<double> x = {0.0,  -0.0,  7.07106781186547, -7.07106781186547, 7.0710678118654,
                           37.0, -37.5, 38.0,             kInf,              -kInf,
                           kNaN, 1e-300};
  for (double a = -45.0; a <= 45.0; a += 0.0137) x.push_back(a);
  // Shuffled too, so that lanes past the rational range sit at every
  // position of a block, alone or with others.
  std::vector<double> shuffled = x;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(4));
  x.insert(x.end(), shuffled.begin(), shuffled.end());
  std::vector<double> ratio(x.size()), expo(x.size());
  tervalen::leaf::wide::prepare_normal_lanes(x.data(), x.size(), ratio.data(), expo.data());
  for (std::size_t i = 0; i < x.size(); ++i) {
    ASSERT_TRUE(same_bits(ratio[i], tervalen::leaf::prepare_normal_cdf(x[i]))) << "x = " << x[i];
    ASSERT_TRUE(same_bits(expo[i], tervalen::leaf::normal_exponent(x[i]))) << "x = " << x[i];
  }
  // In place, as the evaluators call it.
  std::vector<double> in_place = x;
  tervalen::leaf::wide::prepare_normal_lanes(in_place.data(), x.size(), ratio.data(),
                                             in_place.data());
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_TRUE(same_bits(in_place[i], expo[i]));
}

TEST(LeafWideLanes, ScalarModeKeepsTheScalarPath) {
  ModeGuard guard;
  tervalen::leaf::wide::set_lane_mode(LaneMode::Scalar);
  EXPECT_FALSE(tervalen::leaf::wide::wide_lanes_active());
  tervalen::leaf::wide::set_lane_mode(LaneMode::Wide);
  EXPECT_EQ(tervalen::leaf::wide::wide_lanes_active(), wide_available());
}

}  // namespace

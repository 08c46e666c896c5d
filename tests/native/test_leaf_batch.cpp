#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "leaf/leaf_batch.hpp"
#include "leaf_test_support.hpp"

namespace tl = tervalen::leaf;

TEST(LeafBatch, BuffersOnlyGrow) {
  tl::PreparedSourceLeafBatch batch;
  batch.ensure_lanes(10);
  EXPECT_EQ(batch.lane_count, 10u);
  EXPECT_GE(batch.lanes.size(), 60u);
  EXPECT_GE(batch.lane_list.size(), 10u);
  batch.ensure_lanes(4);
  EXPECT_EQ(batch.lane_count, 4u);
  EXPECT_GE(batch.lanes.size(), 60u);
  EXPECT_EQ(batch.column(2), batch.lanes.data() + 8);  // leading dimension is the lane count
  batch.ensure_work(7, 3);
  EXPECT_EQ(batch.work_stride, 7u);
  EXPECT_GE(batch.work.size(), 21u);
  batch.ensure_work(2, 2);
  EXPECT_EQ(batch.work_stride, 2u);
  EXPECT_GE(batch.work.size(), 21u);
}

TEST(LeafBatch, FillAssignResizeAndStore) {
  tl::SourceLaneFill fill;
  fill.cdf = {0.5, 0.5};
  fill.assign(3, tl::kChannelDensity | tl::kChannelSurvival);
  EXPECT_EQ(fill.mask, 5);
  EXPECT_EQ(fill.density, std::vector<double>({0, 0, 0}));
  EXPECT_EQ(fill.survival, std::vector<double>({1, 1, 1}));
  EXPECT_EQ(fill.cdf, std::vector<double>({0.5, 0.5}));  // unrequested: untouched

  tl::source_lane_store_fill(fill, 1, tl::ExactSourceFill{0.25, 0.75, 0.125});
  EXPECT_EQ(fill.density[1], 0.25);
  EXPECT_EQ(fill.survival[1], 0.125);
  EXPECT_EQ(fill.cdf, std::vector<double>({0.5, 0.5}));

  fill.resize(4, tl::kChannelAll);
  EXPECT_EQ(fill.mask, 7);
  EXPECT_EQ(fill.density, std::vector<double>({0, 0.25, 0, 0}));
  EXPECT_EQ(fill.cdf.size(), 4u);
  EXPECT_EQ(fill.cdf[1], 0.5);

  const tl::ExactSourceFill unfinished;
  EXPECT_EQ(unfinished.density, 0.0);
  EXPECT_EQ(unfinished.cdf, 0.0);
  EXPECT_EQ(unfinished.survival, 1.0);
}

TEST(LeafBatch, EmptyBatchWritesNothing) {
  tl::PreparedSourceLeafBatch batch;
  batch.ensure_lanes(0);
  tl::SourceLaneFill fill;
  fill.density = {-1.0};
  fill.mask = tl::kChannelAll;
  for (int k = 0; k < tervalen::leaf::kDistKindCount; ++k) {
    tl::evaluate_prepared_source_leaf_batch(static_cast<tl::DistKind>(k), batch, fill);
  }
  EXPECT_EQ(fill.density, std::vector<double>({-1.0}));
  EXPECT_TRUE(fill.cdf.empty());
}

// A batch keeps what earlier evaluations computed (logs of times, LBA
// normalisers); a reused batch must still give exactly what a fresh one
// gives, whatever came before: other leaves at the same times, the same
// leaf at shifted times, many drifts that share memo slots, and a shorter
// batch after a longer one.
TEST(LeafBatch, ReusedBatchGivesTheValuesOfAFreshOne) {
  using leaf_test::Row;
  auto rows_for = [](tl::DistKind kind, double shift, double drift, std::size_t n) {
    std::vector<Row> rows;
    for (std::size_t i = 0; i < n; ++i) {
      const double t = i % 7 == 3 ? -0.5 : 0.25 + shift + 0.037 * static_cast<double>(i % 41);
      const double q = i % 5 == 0 ? 0.1 : 0.0;
      if (kind == tl::DistKind::Lognormal) {
        rows.push_back({t, q, -0.4 + drift, 0.5 + 0.01 * static_cast<double>(i % 3), 0, 0});
      } else {
        const double v = drift + 0.173 * static_cast<double>(i % 23);
        rows.push_back({t, q, v, 0.6, i % 11 == 0 ? 0.0 : 0.5, 0.8 + 0.1 * (i % 2)});
      }
    }
    return rows;
  };
  auto evaluate = [](tl::DistKind kind, tl::PreparedSourceLeafBatch& batch,
                     const std::vector<Row>& rows) {
    leaf_test::load_batch(batch, rows);
    tl::SourceLaneFill fill;
    fill.assign(rows.size(), tl::kChannelAll);
    tl::evaluate_prepared_source_leaf_batch(kind, batch, fill);
    std::vector<double> out = fill.density;
    out.insert(out.end(), fill.cdf.begin(), fill.cdf.end());
    out.insert(out.end(), fill.survival.begin(), fill.survival.end());
    return out;
  };
  auto same_bits = [](const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
  };
  for (tl::DistKind kind : {tl::DistKind::Lognormal, tl::DistKind::Lba}) {
    tl::PreparedSourceLeafBatch reused;
    const std::vector<std::vector<Row>> sequence = {
        rows_for(kind, 0.0, 0.0, 300), rows_for(kind, 0.0, 0.3, 300),
        rows_for(kind, 0.011, 0.3, 300), rows_for(kind, 0.011, -1.7, 120),
        rows_for(kind, 0.0, 0.0, 300)};
    for (std::size_t k = 0; k < sequence.size(); ++k) {
      tl::PreparedSourceLeafBatch fresh;
      EXPECT_TRUE(same_bits(evaluate(kind, reused, sequence[k]), evaluate(kind, fresh, sequence[k])))
          << "kind " << static_cast<int>(kind) << " step " << k;
    }
    // Lanes evaluated together (in pairs where the kernels allow) give what
    // each lane gives alone.
    const std::vector<Row> mixed = rows_for(kind, 0.0, 0.0, 97);
    std::vector<Row> regular;  // every lane in the regular group, in order
    for (const Row& r : mixed) {
      if (r[0] > 0.0 && (kind != tl::DistKind::Lba || r[4] > 0.0)) regular.push_back(r);
    }
    for (const std::vector<Row>& rows : {mixed, regular}) {
      const std::vector<double> together = evaluate(kind, reused, rows);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        tl::PreparedSourceLeafBatch alone;
        const std::vector<double> one = evaluate(kind, alone, {rows[i]});
        const std::size_t n = rows.size();
        const std::vector<double> lane = {together[i], together[n + i], together[2 * n + i]};
        EXPECT_TRUE(same_bits(one, lane)) << "kind " << static_cast<int>(kind) << " lane " << i;
      }
    }
  }
}

// LBA normalisers are looked up by the exact bits of (v, sv) among the last
// few pairs seen: pairs that share v or sv, more pairs than are kept, and a
// pair coming back after it was pushed out must each keep their own value.
TEST(LeafBatch, LbaNormalisersFollowTheirOwnPair) {
  using leaf_test::Row;
  const double pairs[6][2] = {{1.0, 0.5}, {1.0, 2.0}, {-1.0, 0.5}, {-1.0, 2.0}, {3.0, 1.0},
                              {-0.0, 0.5}};
  std::vector<Row> rows;
  std::uint32_t state = 7;
  for (std::size_t i = 0; i < 203; ++i) {
    state = state * 1103515245U + 12345U;
    // Long stretches of the first four pairs, then all six in turn.
    const std::size_t k = i < 120 ? (state >> 16) % 4 : (state >> 16) % 6;
    rows.push_back({0.3 + 0.01 * static_cast<double>(i % 17), 0.0, pairs[k][0], 0.6, 0.5,
                    pairs[k][1]});
  }
  auto evaluate = [](tl::PreparedSourceLeafBatch& batch, const std::vector<Row>& lanes) {
    leaf_test::load_batch(batch, lanes);
    tl::SourceLaneFill fill;
    fill.assign(lanes.size(), tl::kChannelDensity | tl::kChannelCdf);
    tl::evaluate_prepared_source_leaf_batch(tl::DistKind::Lba, batch, fill);
    return fill;
  };
  tl::PreparedSourceLeafBatch batch;
  for (int pass = 0; pass < 2; ++pass) {  // the second pass starts with full slots
    const tl::SourceLaneFill together = evaluate(batch, rows);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      tl::PreparedSourceLeafBatch alone;
      const tl::SourceLaneFill one = evaluate(alone, {rows[i]});
      EXPECT_EQ(std::memcmp(&together.density[i], &one.density[0], sizeof(double)), 0)
          << "pass " << pass << " lane " << i;
      EXPECT_EQ(std::memcmp(&together.cdf[i], &one.cdf[0], sizeof(double)), 0)
          << "pass " << pass << " lane " << i;
    }
  }
}

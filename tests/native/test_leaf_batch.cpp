#include <gtest/gtest.h>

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

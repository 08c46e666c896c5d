#include <gtest/gtest.h>
#include "order_region_test_support.hpp"
using namespace order_region_test;
TEST(OrderRegionCell, Smoke) { EXPECT_EQ(describe(cell_of("s0@0 s0@5")), "s0@0 =0,5,m1,o2"); }

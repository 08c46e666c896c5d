/*
 * Tests the per-lane evaluator of each family (lognormal, gamma, ex-Gaussian, LBA, RDM) through
 * one path: rows are loaded into a prepared batch with leaf_test::load_batch, a SourceLaneFill
 * names the wanted channels by mask (1 density, 2 CDF, 4 survival), and
 * evaluate_prepared_source_leaf_batch writes one value per lane and channel. A row gives the time,
 * then q, then the family's parameters, in the order the closed forms below unpack them. A lane
 * that cannot finish is left at density 0, CDF 0, survival 1. The tests cover mask handling,
 * closed forms, invalid times and parameters, q scaling, LBA and RDM lane grouping and clamps, and
 * buffer reuse.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "leaf/leaf_batch.hpp"
#include "leaf_test_support.hpp"

namespace tl = tervalen::leaf;
using leaf_test::close_to;
using leaf_test::dnorm_ref;
using leaf_test::kInf;
using leaf_test::phi_ref;
using leaf_test::Row;
using tl::DistKind;

namespace {

// Copies of the three channels, so results outlive the batch and fill they came from.
struct Values {
  std::vector<double> density, cdf, survival;
};

// Uses a fresh batch on every call, so nothing an earlier evaluation computed can affect the
// result; the default mask 7 asks for all three channels.
Values evaluate(DistKind kind, const std::vector<Row>& rows, std::uint8_t mask = 7) {
  tl::PreparedSourceLeafBatch batch;
  leaf_test::load_batch(batch, rows);
  tl::SourceLaneFill fill;
  fill.resize(rows.size(), mask);
  tl::evaluate_prepared_source_leaf_batch(kind, batch, fill);
  return {fill.density, fill.cdf, fill.survival};
}

// Checks the unfinished triple (density 0, CDF 0, survival 1), the same values a default
// ExactSourceFill holds.
void expect_unfinished(const Values& v, std::size_t i) {
  EXPECT_EQ(v.density[i], 0.0) << "lane " << i;
  EXPECT_EQ(v.cdf[i], 0.0) << "lane " << i;
  EXPECT_EQ(v.survival[i], 1.0) << "lane " << i;
}

// One batch per family mixing valid, invalid and group-boundary lanes.
struct FamilyCase {
  DistKind kind;
  std::vector<Row> rows;
};

// Valid lanes sit between a negative, zero, NaN or infinite time and parameters that are out of
// range, so each family's grouping has lanes at its edges; for example the last gamma lane has
// rate -1, and the LBA lane with range 0 goes to the zero-range group.
std::vector<FamilyCase> mixed_batches() {
  return {
      {DistKind::Lognormal, {{0.5, 0, -0.3, 0.7}, {-1, 0, 0, 1}, {kInf, 0.2, 0, 1}, {2, 0.1, 0.4, 0.3}}},
      {DistKind::Gamma, {{0.5, 0, 2, 3}, {0, 0, 2, 3}, {1.5, 0.3, 0, 2}, {2, 0, 1, -1}}},
      {DistKind::Exgauss, {{0.5, 0, 0.4, 0.05, 0.2}, {NAN, 0, 0.4, 0.1, 0.2}, {0.1, 0.2, 0.3, 0.1, 0.1}}},
      {DistKind::Lba,
       {{0.5, 0, 1, 0.5, 0.4, 1}, {kInf, 0, 1, 0.5, 0.4, 1}, {0.7, 0.1, 1.5, 0.6, 0, 0.8},
        {0.9, 0, 1, 0.5, NAN, 1}, {1.2, 0, 2, 0.3, 1, 1}}},
      {DistKind::Rdm,
       {{0.5, 0, 2, 1, 0.5, 1}, {-0.5, 0, 2, 1, 0.5, 1}, {0.7, 0.1, 1.5, 0.6, 0, 0.8},
        {0.9, 0, 1, 0.5, NAN, 1}, {1.2, 0, 2, 0.3, 1, 1}}},
  };
}

}  // namespace

// Compares each mask's output with the mask-7 run, so a channel's value must not depend on which
// other channels were asked for.
TEST(LeafFamilies, EachMaskWritesExactlyItsChannels) {
  constexpr double kSentinel = -7.25;
  for (const FamilyCase& c : mixed_batches()) {
    const Values all = evaluate(c.kind, c.rows, 7);
    const std::size_t n = c.rows.size();
    for (int mask = 0; mask <= 8; ++mask) {
      tl::PreparedSourceLeafBatch batch;
      leaf_test::load_batch(batch, c.rows);
      tl::SourceLaneFill fill;
      fill.density.assign(n, kSentinel);
      fill.cdf.assign(n, kSentinel);
      fill.survival.assign(n, kSentinel);
      fill.mask = static_cast<std::uint8_t>(mask);
      tl::evaluate_prepared_source_leaf_batch(c.kind, batch, fill);
      // Mask 0 asks for nothing and mask 8 sets only a bit outside the three channels, so both
      // must leave every sentinel untouched.
      const bool valid_mask = mask >= 1 && mask <= 7;
      for (std::size_t i = 0; i < n; ++i) {
        const auto check = [&](int bit, double got, double want) {
          if (valid_mask && (mask & bit) != 0) {
            EXPECT_EQ(got, want) << "kind " << int(c.kind) << " mask " << mask << " lane " << i;
          } else {
            EXPECT_EQ(got, kSentinel) << "kind " << int(c.kind) << " mask " << mask << " lane " << i;
          }
        };
        check(1, fill.density[i], all.density[i]);
        check(2, fill.cdf[i], all.cdf[i]);
        check(4, fill.survival[i], all.survival[i]);
      }
    }
  }
}

// Checks each family against its textbook density and CDF at seven times, with tolerances 1e-9 and
// 1e-12; the parameter order is read off the calls, e.g. LBA {v, B, A, sv} and RDM {v, B, A, s}.
TEST(LeafFamilies, MatchClosedForms) {
  const std::vector<double> times = {0.05, 0.2, 0.45, 0.8, 1.3, 2.0, 3.5};
  struct Case {
    DistKind kind;
    std::array<double, 4> p;
    std::function<double(double)> density, cdf;
  };
  // LBA density for one accumulator: start point uniform on [0, A], threshold B + A, drift normal
  // (v, sv) truncated to positive values by dividing by Phi(v/sv).
  const auto lba_d = [](double t, double v, double B, double A, double sv) {
    const double z1 = (B - v * t) / (sv * t), z2 = (B + A - v * t) / (sv * t);
    return (-v * phi_ref(z1) + sv * dnorm_ref(z1) + v * phi_ref(z2) - sv * dnorm_ref(z2)) / A /
           phi_ref(v / sv);
  };
  // LBA CDF under the same truncation.
  const auto lba_p = [](double t, double v, double B, double A, double sv) {
    const double z1 = (B - v * t) / (sv * t), z2 = (B + A - v * t) / (sv * t);
    return (1 + (B - t * v) / A * phi_ref(z1) - (B + A - t * v) / A * phi_ref(z2) +
            t * sv / A * (dnorm_ref(z1) - dnorm_ref(z2))) /
           phi_ref(v / sv);
  };
  // Wald first-passage density with alpha = b/s and nu = v/s.
  const auto wald_d = [](double t, double b, double v, double s) {
    const double al = b / s, nu = v / s;
    return al / std::sqrt(2 * M_PI * t * t * t) * std::exp(-(nu * t - al) * (nu * t - al) / (2 * t));
  };
  // Wald CDF; this plain form is usable here only because 2 alpha nu stays small.
  const auto wald_p = [](double t, double b, double v, double s) {
    const double al = b / s, nu = v / s;
    return phi_ref((nu * t - al) / std::sqrt(t)) +
           std::exp(2 * al * nu) * phi_ref(-(nu * t + al) / std::sqrt(t));
  };
  // Untruncated ex-Gaussian CDF with mean mu, sd sg and tail tau; the cases use it at 0 to
  // renormalise to positive times.
  const auto exg_cdf0 = [](double x, double mu, double sg, double tau) {
    return phi_ref((x - mu) / sg) -
           std::exp(sg * sg / (2 * tau * tau) - (x - mu) / tau) * phi_ref((x - mu) / sg - sg / tau);
  };
  const std::vector<Case> cases = {
      {DistKind::Lognormal, {-0.5, 0.8},
       [](double t) { return dnorm_ref((std::log(t) + 0.5) / 0.8) / (t * 0.8); },
       [](double t) { return phi_ref((std::log(t) + 0.5) / 0.8); }},
      {DistKind::Gamma, {2, 3}, [](double t) { return 9 * t * std::exp(-3 * t); },
       [](double t) { return 1 - std::exp(-3 * t) * (1 + 3 * t); }},
      {DistKind::Gamma, {1, 0.5}, [](double t) { return 0.5 * std::exp(-0.5 * t); },
       [](double t) { return -std::expm1(-0.5 * t); }},
      {DistKind::Exgauss, {0.4, 0.1, 0.25},
       [&](double t) {
         // With sg 0.1 and tau 0.25, sg^2/(2 tau^2) is 0.01/0.125 and sg/tau is 0.4, so this is
         // the ex-Gaussian density, later divided by the mass above zero.
         const double d = std::exp(0.01 / (2 * 0.0625) - (t - 0.4) / 0.25) *
                          phi_ref((t - 0.4) / 0.1 - 0.4) / 0.25;
         return d / (1 - exg_cdf0(0, 0.4, 0.1, 0.25));
       },
       [&](double t) {
         const double p0 = exg_cdf0(0, 0.4, 0.1, 0.25);
         return (exg_cdf0(t, 0.4, 0.1, 0.25) - p0) / (1 - p0);
       }},
      {DistKind::Lba, {1.2, 0.6, 0.5, 0.8}, [&](double t) { return lba_d(t, 1.2, 0.6, 0.5, 0.8); },
       [&](double t) { return lba_p(t, 1.2, 0.6, 0.5, 0.8); }},
      {DistKind::Lba, {1.5, 0.9, 0, 0.6},
       [](double t) { return 0.9 / (t * t * 0.6) * dnorm_ref((0.9 / t - 1.5) / 0.6) / phi_ref(2.5); },
       [](double t) { return phi_ref(-(0.9 / t - 1.5) / 0.6) / phi_ref(2.5); }},
      {DistKind::Rdm, {1.7, 1.1, 0, 0.9}, [&](double t) { return wald_d(t, 1.1, 1.7, 0.9); },
       [&](double t) { return wald_p(t, 1.1, 1.7, 0.9); }},
  };
  for (const Case& c : cases) {
    std::vector<Row> rows;
    // Lognormal and gamma read only the first two parameters; the unused ones are passed as zero.
    for (double t : times) rows.push_back({t, 0.0, c.p[0], c.p[1], c.p[2], c.p[3]});
    const Values v = evaluate(c.kind, rows);
    for (std::size_t i = 0; i < times.size(); ++i) {
      EXPECT_PRED4(close_to, v.density[i], c.density(times[i]), 1e-9, 1e-12)
          << "kind " << int(c.kind) << " t " << times[i];
      EXPECT_PRED4(close_to, v.cdf[i], c.cdf(times[i]), 1e-9, 1e-12)
          << "kind " << int(c.kind) << " t " << times[i];
      // The complement of the CDF while that is at most 1/2, else the
      // family's upper tail: within rounding of 1 - CDF either way.
      if (v.cdf[i] <= 0.5) {
        // At or below one half the survival is taken as 1 - CDF, so bitwise equality is required.
        EXPECT_EQ(v.survival[i], 1.0 - v.cdf[i]);
      } else {
        // Above one half the upper tail is computed on its own, so it is checked against the
        // reference complement with a much tighter absolute tolerance.
        EXPECT_PRED4(close_to, v.survival[i], 1.0 - c.cdf(times[i]), 1e-9, 1e-15)
            << "kind " << int(c.kind) << " t " << times[i];
      }
    }
  }
}

TEST(LeafFamilies, InvalidAndInfiniteTimes) {
  // Negative, both zeros, NaN and minus infinity must all leave the lane unfinished.
  const std::vector<double> bad = {-1.0, 0.0, -0.0, NAN, -kInf};
  struct Case {
    DistKind kind;
    std::array<double, 4> p;
  };
  const std::vector<Case> cases = {{DistKind::Lognormal, {0, 1}},       {DistKind::Gamma, {2, 1}},
                                   {DistKind::Exgauss, {0.4, 0.1, 0.2}}, {DistKind::Lba, {1, 0.5, 0.4, 1}},
                                   {DistKind::Lba, {1, 0.5, 0, 1}},      {DistKind::Rdm, {1, 0.5, 0.4, 1}},
                                   {DistKind::Rdm, {1, 0.5, 0, 1}}};
  for (const Case& c : cases) {
    std::vector<Row> rows;
    for (double t : bad) rows.push_back({t, 0.25, c.p[0], c.p[1], c.p[2], c.p[3]});
    // A time of plus infinity is added after the bad times; with q 0.25 a finished lane has CDF 1
    // - q = 0.75 and survival q = 0.25.
    rows.push_back({kInf, 0.25, c.p[0], c.p[1], c.p[2], c.p[3]});
    const Values v = evaluate(c.kind, rows);
    for (std::size_t i = 0; i < bad.size(); ++i) expect_unfinished(v, i);
    const std::size_t last = bad.size();
    // Every family has finished by then unless it never does.
    EXPECT_EQ(v.density[last], 0.0);
    EXPECT_EQ(v.cdf[last], 0.75);
    EXPECT_EQ(v.survival[last], 0.25);
  }
}

// Parameters without a distribution (a scale that is not positive, a
// negative threshold or range, NaN) never finish, whatever the recipe would
// give; the designed clamps (zero range, zero drift) stay valid.
TEST(LeafFamilies, InvalidParametersNeverFinish) {
  struct Case {
    DistKind kind;
    std::array<double, 4> p;
  };
  // Each entry breaks one rule: a scale or rate that is zero, negative or NaN, a negative shape,
  // threshold or range, a nonpositive drift spread, or a negative RDM drift with zero range.
  const std::vector<Case> invalid = {
      {DistKind::Lognormal, {0, -1}},         {DistKind::Lognormal, {0, 0}},
      {DistKind::Lognormal, {0, NAN}},        {DistKind::Gamma, {-1, 2}},
      {DistKind::Gamma, {2, -1}},             {DistKind::Gamma, {2, 0}},
      {DistKind::Exgauss, {0.4, -0.1, 0.2}},  {DistKind::Exgauss, {0.4, 0.1, 0}},
      {DistKind::Exgauss, {0.4, 0.1, -0.2}},  {DistKind::Exgauss, {0.4, NAN, 0.2}},
      {DistKind::Lba, {1, -0.5, 0.4, 1}},     {DistKind::Lba, {1, 0.5, -0.4, 1}},
      {DistKind::Lba, {1, 0.5, 0.4, 0}},      {DistKind::Lba, {1, 0.5, 0.4, -1}},
      {DistKind::Lba, {1, 0.5, 0, -1}},       {DistKind::Lba, {1, NAN, 0.4, 1}},
      {DistKind::Rdm, {1, -0.5, 0.4, 1}},     {DistKind::Rdm, {1, 0.5, -0.4, 1}},
      {DistKind::Rdm, {1, 0.5, 0.4, 0}},      {DistKind::Rdm, {1, 0.5, 0.4, -1}},
      {DistKind::Rdm, {1, -0.5, 0, 1}},       {DistKind::Rdm, {1, 0.5, 0.4, NAN}},
  };
  for (const Case& c : invalid) {
    std::vector<Row> rows;
    for (double t : {0.3, 1.0, 2.0, 5.0}) rows.push_back({t, 0.1, c.p[0], c.p[1], c.p[2], c.p[3]});
    const Values v = evaluate(c.kind, rows);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "family " << static_cast<int>(c.kind) << " params "
                                        << c.p[0] << " " << c.p[1] << " " << c.p[2] << " "
                                        << c.p[3]);
      expect_unfinished(v, i);
    }
  }
  // Boundary values that stay valid: zero range, zero threshold, zero drift.
  const std::vector<Case> valid = {{DistKind::Lba, {1, 0.5, 0, 1}},
                                   {DistKind::Lba, {0, 0, 0.4, 1}},
                                   {DistKind::Rdm, {1, 0.5, 0, 1}},
                                   {DistKind::Rdm, {0, 1, 0.4, 1}}};
  for (const Case& c : valid) {
    const Values v = evaluate(c.kind, {{1.0, 0.1, c.p[0], c.p[1], c.p[2], c.p[3]}});
    EXPECT_GT(v.cdf[0], 0.0) << static_cast<int>(c.kind);
  }
}

// q is the row's second value: q 0.4 must scale density and CDF by 0.6 compared with q 0, and q 1
// leaves every lane unfinished.
TEST(LeafFamilies, QScalesAndOneNeverFinishes) {
  for (const FamilyCase& c : mixed_batches()) {
    std::vector<Row> q0 = c.rows, q4 = c.rows, q1 = c.rows;
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      q0[i][1] = 0.0;
      q4[i][1] = 0.4;
      q1[i][1] = 1.0;
    }
    const Values v0 = evaluate(c.kind, q0), v4 = evaluate(c.kind, q4), v1 = evaluate(c.kind, q1);
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      expect_unfinished(v1, i);
      // The tolerance is relative to the q = 0 density, so lanes with zero density must give
      // exactly zero.
      EXPECT_NEAR(v4.density[i], 0.6 * v0.density[i], 1e-15 * v0.density[i]);
      EXPECT_NEAR(v4.cdf[i], 0.6 * v0.cdf[i], 2e-16);
    }
  }
}

TEST(LeafFamilies, GammaEdges) {
  // Gamma rows are {t, q, shape, rate}.
  const Values v = evaluate(DistKind::Gamma, {{0.5, 0.2, 0, 1, 0, 0},
                                              {2, 0.2, 0, 3, 0, 0},
                                              {1, 0, 2, 0, 0, 0},
                                              {1, 0, 2, -1, 0, 0},
                                              {1, 0, 2, -kInf, 0, 0},
                                              {1, 0, NAN, 0, 0, 0},
                                              {1, 0, -1, 2, 0, 0}});
  // With shape 0 and q 0.2, all mass is at time zero: density 0, CDF 0.8, survival 0.2, at t 0.5
  // and at t 2.
  for (std::size_t i : {0, 1}) {  // shape 0 finishes at once
    EXPECT_EQ(v.density[i], 0.0);
    EXPECT_EQ(v.cdf[i], 0.8);
    EXPECT_NEAR(v.survival[i], 0.2, 1e-16);
  }
  for (std::size_t i : {2, 3, 4, 5, 6}) expect_unfinished(v, i);  // rate <= 0, NaN and negative shape
}

TEST(LeafFamilies, ExgaussWithoutPositiveMassNeverFinishes) {
  // Almost all mass far below zero: P0 underflows to 0.
  const Values v = evaluate(DistKind::Exgauss, {{0.5, 0, -100, 1, 0.01, 0}, {3, 0, -100, 1, 0.01, 0}});
  expect_unfinished(v, 0);
  expect_unfinished(v, 1);
}

TEST(LeafFamilies, LbaGroupsAndNormaliserFloor) {
  tl::PreparedSourceLeafBatch batch;
  // Ranges 1e-10 and 2e-10 fall on either side of the zero-range cutoff; an infinite time and a
  // NaN range are placed among the valid lanes.
  leaf_test::load_batch(batch, {{0.6, 0, 1, 0.5, 1e-10, 1},
                                {0.6, 0, 1, 0.5, 2e-10, 1},
                                {kInf, 0, 1, 0.5, 1, 1},
                                {0.6, 0, 1, 0.5, NAN, 1},
                                {0.6, 0, 1, 0.5, 0.5, 1},
                                {0.6, 0, 1, 0.5, 0, 1}});
  tl::SourceLaneFill fill;
  fill.resize(6, 7);
  // The same evaluation with the kind given as a template argument; afterwards lane_list shows the
  // grouping.
  tl::evaluate_prepared_source_leaf_batch<DistKind::Lba>(batch, fill);
  // Regular lanes from the front in order, zero-range lanes from the back;
  // an infinite time and a NaN range are in neither group.
  EXPECT_EQ(batch.lane_list[0], 1u);
  EXPECT_EQ(batch.lane_list[1], 4u);
  EXPECT_EQ(batch.lane_list[5], 0u);
  EXPECT_EQ(batch.lane_list[4], 5u);
  expect_unfinished({fill.density, fill.cdf, fill.survival}, 3);
  // Zero range gives identical values whatever the tiny A.
  EXPECT_EQ(fill.density[0], fill.density[5]);
  EXPECT_EQ(fill.cdf[0], fill.cdf[5]);
  EXPECT_NE(fill.density[1], fill.density[5]);

  // Phi(v/sv) below 1e-10 divides by 1e-10.
  const double t = 1.0, v = -10, B = 0.5, A = 0.5, sv = 1;
  const double z1 = (B - v * t) / (sv * t), z2 = (B + A - v * t) / (sv * t);
  const double raw = (-v * phi_ref(z1) + sv * dnorm_ref(z1) + v * phi_ref(z2) - sv * dnorm_ref(z2)) / A;
  const Values low = evaluate(DistKind::Lba, {{t, 0, v, B, A, sv}});
  EXPECT_PRED4(close_to, low.density[0], raw / 1e-10, 1e-9, 1e-12);
}

TEST(LeafFamilies, RdmGroupsAndClamps) {
  tl::PreparedSourceLeafBatch batch;
  // RDM ranges 0.99e-4 and 1e-4 sit on either side of the zero-range cutoff, with a NaN range and
  // a zero range added.
  leaf_test::load_batch(batch, {{0.8, 0, 1, 1, 0.99e-4, 1},
                                {0.8, 0, 1, 1, 1e-4, 1},
                                {0.8, 0, 1, 1, NAN, 1},
                                {0.8, 0, 1, 1, 0, 1}});
  tl::SourceLaneFill fill;
  fill.resize(4, 7);
  tl::evaluate_prepared_source_leaf_batch<DistKind::Rdm>(batch, fill);
  // Range 1e-4 (lane 1) is regular, at the front; lanes 0 and 3 go to the zero-range group, filled
  // from the back.
  EXPECT_EQ(batch.lane_list[0], 1u);
  EXPECT_EQ(batch.lane_list[3], 0u);
  EXPECT_EQ(batch.lane_list[2], 3u);
  EXPECT_EQ(fill.density[0], fill.density[3]);
  expect_unfinished({fill.density, fill.cdf, fill.survival}, 2);  // a NaN range is invalid

  // Drift 0 (either sign) evaluates as +1e-4, small negative drifts as -1e-4;
  // the half range is floored at 1e-4.
  const Values v = evaluate(DistKind::Rdm, {{0.9, 0, 0, 1, 0.5, 1},
                                            {0.9, 0, -0.0, 1, 0.5, 1},
                                            {0.9, 0, 1e-4, 1, 0.5, 1},
                                            {0.9, 0, -5e-5, 1, 0.5, 1},
                                            {0.9, 0, -1e-4, 1, 0.5, 1},
                                            {0.9, 0, 1, 1, 1e-4, 1},
                                            {0.9, 0, 1, 1, 2e-4, 1}});
  EXPECT_EQ(v.cdf[0], v.cdf[2]);
  EXPECT_EQ(v.cdf[1], v.cdf[2]);
  EXPECT_EQ(v.cdf[3], v.cdf[4]);
  EXPECT_NE(v.cdf[2], v.cdf[4]);
  // Ranges 1e-4 and 2e-4 give halves 5e-5 and 1e-4, both evaluated as the 1e-4 floor, so the two
  // lanes are identical.
  EXPECT_EQ(v.density[5], v.density[6]);
  EXPECT_EQ(v.cdf[5], v.cdf[6]);
}

TEST(LeafFamilies, WaldCdfSurvivesALargeDriftThresholdProduct) {
  // alpha nu = 600: exp(2 alpha nu) overflows and Phi is cut off near the
  // mode; the CDF must still be the integral of the density.
  const double v = 3, B = 2, s = 0.1;
  std::vector<Row> rows;
  const int steps = 4000;
  const double upper = 1.0;
  // 4001 grid times on [0, 1] with step 1/4000; the time-0 row is an invalid time, so its density
  // is 0, which suits the integral.
  for (int k = 0; k <= steps; ++k) rows.push_back({upper * k / steps, 0, v, B, 0, s});
  const Values grid = evaluate(DistKind::Rdm, rows);
  for (double t : {0.6, 2.0 / 3.0, 0.75, 1.0}) {
    // Rounds to a grid index and clears the low bit because Simpson's rule needs an even number of
    // intervals; for t = 2/3, 2666.67 rounds to 2667 and becomes 2666.
    const int last = static_cast<int>(std::lround(t / upper * steps)) & ~1;
    double integral = 0.0;  // Simpson's rule on [0, last step]
    for (int k = 0; k <= last; ++k) {
      const double w = (k == 0 || k == last) ? 1 : (k % 2 == 1 ? 4 : 2);
      integral += w * grid.density[k];
    }
    integral *= upper / steps / 3.0;
    // The CDF is evaluated at the grid time the integral actually stops at, not at t itself.
    const Values at = evaluate(DistKind::Rdm, {{upper * last / steps, 0, v, B, 0, s}});
    EXPECT_NEAR(at.cdf[0], integral, 1e-7) << "t " << t;
  }
  // Well past the mode, almost all the mass must be reached despite the overflow.
  const Values far = evaluate(DistKind::Rdm, {{1.5, 0, v, B, 0, s}});
  EXPECT_GT(far.cdf[0], 0.999);
}

// A second call on the same batch and fill must keep the work buffer and density storage where
// they were and give the same values.
TEST(LeafFamilies, RepeatedEvaluationReusesBuffers) {
  for (const FamilyCase& c : mixed_batches()) {
    tl::PreparedSourceLeafBatch batch;
    leaf_test::load_batch(batch, c.rows);
    tl::SourceLaneFill fill;
    fill.resize(c.rows.size(), 7);
    tl::evaluate_prepared_source_leaf_batch(c.kind, batch, fill);
    const Values first = {fill.density, fill.cdf, fill.survival};
    const double* work = batch.work.data();
    const double* density = fill.density.data();
    tl::evaluate_prepared_source_leaf_batch(c.kind, batch, fill);
    EXPECT_EQ(batch.work.data(), work);
    EXPECT_EQ(fill.density.data(), density);
    EXPECT_EQ(fill.density, first.density);
    EXPECT_EQ(fill.cdf, first.cdf);
  }
}

// Randomised check of the region algebra against brute-force indicators:
// random small sets built from source and expression bounds and time
// orders over the origin, the evaluation time and two latent times, with union,
// difference and intersection evaluated on sampled finishing times.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "eval/exact/exact_region_algebra.hpp"
#include "order_region_test_support.hpp"

namespace {

using namespace order_region_test;

constexpr int kSources = 3;
constexpr int kExprs = 2;
constexpr int kTimeIds[] = {0, 2, 3, 4};
constexpr int kMaxTime = 5;

struct Sample {
  double source[kSources];
  double expr[kExprs];  // completion times
  double time[kMaxTime];
};

class Random {
 public:
  explicit Random(std::uint32_t seed) : engine_(seed) {}
  int pick(int n) { return static_cast<int>(engine_() % static_cast<std::uint32_t>(n)); }
  // Uniform on [0, 1); built from raw draws so every platform sees the same values.
  double unit() { return static_cast<double>(engine_()) / 4294967296.0; }

 private:
  std::mt19937 engine_;
};

bool holds(const ExactRegionAtom& atom, const Sample& s) {
  const double rhs = s.time[atom.rhs.id];
  switch (atom.kind) {
    case ExactRegionAtomKind::Lower: {
      const double x = s.source[atom.lhs.id];
      return atom.inclusive ? x >= rhs : x > rhs;
    }
    case ExactRegionAtomKind::Upper: {
      const double x = s.source[atom.lhs.id];
      return atom.inclusive ? x <= rhs : x < rhs;
    }
    case ExactRegionAtomKind::ExprBy: {
      const double e = s.expr[atom.lhs.id];
      return atom.inclusive ? e <= rhs : e < rhs;
    }
    case ExactRegionAtomKind::ExprAfter: {
      const double e = s.expr[atom.lhs.id];
      return atom.inclusive ? e >= rhs : e > rhs;
    }
    case ExactRegionAtomKind::TimeOrder: {
      const double lhs = s.time[atom.lhs.id];
      return atom.strict ? lhs < rhs : lhs <= rhs;
    }
    default:
      ADD_FAILURE() << "unexpected atom " << describe_atom(atom);
      return false;
  }
}

bool cell_holds(const ExactRegionCell& cell, const Sample& s) {
  if (cell.null) return false;
  for (const ExactRegionAtom& atom : cell.atoms) {
    if (!holds(atom, s)) return false;
  }
  for (const ExactRegionEquality& equality : cell.equalities) {
    if (equality.a != equality.b && s.time[equality.a] != s.time[equality.b]) return false;
  }
  return true;
}

double region_value(const ExactOrderRegionExpr& region, const Sample& s) {
  double value = 0.0;
  for (const ExactRegionCell& cell : region.cells) {
    if (cell_holds(cell, s)) value += cell.coefficient;
  }
  return value;
}

// A random set: the atoms it was generated from (a disjunction of
// conjunctions) and its region.
struct RandomSet {
  std::vector<std::vector<ExactRegionAtom>> terms;
  ExactOrderRegionExpr region;
  std::string text;

  bool contains(const Sample& s) const {
    for (const auto& term : terms) {
      bool all = true;
      for (const ExactRegionAtom& atom : term) all = all && holds(atom, s);
      if (all) return true;
    }
    return false;
  }
};

std::vector<ExactRegionAtom> random_term(Random* random) {
  std::vector<ExactRegionAtom> atoms;
  const int count = 1 + random->pick(3);
  for (int i = 0; i < count; ++i) {
    ExactRegionAtom atom;
    if (random->pick(3) < 2) {
      const bool upper = random->pick(2) == 0;
      if (random->pick(4) == 0) {
        atom.kind = upper ? ExactRegionAtomKind::ExprBy : ExactRegionAtomKind::ExprAfter;
        atom.lhs = {ExactRegionVarKind::Expression, random->pick(kExprs)};
      } else {
        atom.kind = upper ? ExactRegionAtomKind::Upper : ExactRegionAtomKind::Lower;
        atom.lhs = {ExactRegionVarKind::Source, random->pick(kSources)};
      }
      atom.rhs = {ExactRegionVarKind::Time, kTimeIds[random->pick(4)]};
      atom.inclusive = static_cast<std::uint8_t>(random->pick(2));
      atom.strict = 1;
    } else {
      const int a = random->pick(4);
      const int b = (a + 1 + random->pick(3)) % 4;
      atom.kind = ExactRegionAtomKind::TimeOrder;
      atom.lhs = {ExactRegionVarKind::Time, kTimeIds[a]};
      atom.rhs = {ExactRegionVarKind::Time, kTimeIds[b]};
      atom.inclusive = 0;
      atom.strict = static_cast<std::uint8_t>(random->pick(2));
    }
    atoms.push_back(atom);
  }
  return atoms;
}

ExactOrderRegionExpr region_of_term(const std::vector<ExactRegionAtom>& term) {
  ExactOrderRegionExpr region;
  region.cells.emplace_back();
  for (const ExactRegionAtom& atom : term) exact_order_region_append_atom(&region.cells[0], atom);
  return region;
}

std::string term_text(const std::vector<ExactRegionAtom>& term) {
  std::string out;
  for (const ExactRegionAtom& atom : term) out += describe_atom(atom) + " ";
  return out;
}

RandomSet random_set(Random* random) {
  RandomSet set;
  set.terms.push_back(random_term(random));
  set.region = region_of_term(set.terms[0]);
  set.text = "{" + term_text(set.terms[0]) + "}";
  if (random->pick(2) == 0) {
    set.terms.push_back(random_term(random));
    set.region = exact_order_region_union(set.region, region_of_term(set.terms[1]));
    set.text += " or {" + term_text(set.terms[1]) + "}";
  }
  return set;
}

Sample random_sample(Random* random) {
  Sample s;
  for (double& x : s.source) x = random->unit();
  for (double& e : s.expr) e = random->unit();
  for (double& t : s.time) t = random->unit();
  s.time[kExactOriginTime] = 0.0;
  return s;
}

TEST(OrderRegionProperty, AlgebraMatchesIndicatorFunctions) {
  Random random(20261213u);
  constexpr int kCases = 500;
  constexpr int kSamples = 48;
  for (int c = 0; c < kCases; ++c) {
    const RandomSet a = random_set(&random);
    const RandomSet b = random_set(&random);
    const ExactOrderRegionExpr simplified = exact_order_region_simplify(a.region);
    const ExactOrderRegionExpr joined = exact_order_region_union(a.region, b.region);
    const ExactOrderRegionExpr removed = exact_order_region_subtract_region(a.region, b.region);
    const ExactOrderRegionExpr common = exact_order_region_conjoin(a.region, b.region);
    const ExactOrderRegionExpr common_simplified = exact_order_region_simplify(common);
    const ExactOrderRegionExpr positive = exact_order_region_minimize_positive_union(joined);
    for (int k = 0; k < kSamples; ++k) {
      const Sample s = random_sample(&random);
      const bool in_a = a.contains(s);
      const bool in_b = b.contains(s);
      std::ostringstream where;
      where << "case " << c << "\n A = " << a.text << "\n B = " << b.text << "\n sources";
      for (double x : s.source) where << ' ' << x;
      where << "\n expressions";
      for (double e : s.expr) where << ' ' << e;
      where << "\n times";
      for (double t : s.time) where << ' ' << t;
      EXPECT_EQ(region_value(a.region, s), in_a ? 1.0 : 0.0)
          << where.str() << "\n got " << describe(a.region);
      EXPECT_EQ(region_value(simplified, s), in_a ? 1.0 : 0.0)
          << where.str() << "\n got " << describe(simplified);
      EXPECT_EQ(region_value(joined, s), (in_a || in_b) ? 1.0 : 0.0)
          << where.str() << "\n union " << describe(joined);
      EXPECT_EQ(region_value(positive, s), (in_a || in_b) ? 1.0 : 0.0)
          << where.str() << "\n positive union " << describe(positive);
      EXPECT_EQ(region_value(removed, s), (in_a && !in_b) ? 1.0 : 0.0)
          << where.str() << "\n difference " << describe(removed);
      EXPECT_EQ(region_value(common, s), (in_a && in_b) ? 1.0 : 0.0)
          << where.str() << "\n intersection " << describe(common);
      EXPECT_EQ(region_value(common_simplified, s), (in_a && in_b) ? 1.0 : 0.0)
          << where.str() << "\n simplified intersection " << describe(common_simplified);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace

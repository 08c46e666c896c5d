// Randomised check of the region algebra against brute-force indicators:
// random small sets built from source and expression bounds and time
// orders over the origin, the evaluation time and two latent times, with union,
// difference and intersection evaluated on sampled finishing times. A second
// family pins one subject in every term, each term at its own latent time; a
// pinned latent time is the subject's time, so indicators bind it before
// testing the atoms. A third check holds appended time orders to the rule
// stated through the full time closure.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "eval/exact/exact_region_algebra.hpp"
#include "order_region_test_support.hpp"

namespace {

using namespace order_region_test;

constexpr int kSources = 3;
constexpr int kExprs = 2;
constexpr int kTimeIds[] = {0, 2, 3, 4};
constexpr int kMaxTime = 7;  // ids 5 and 6 are the pinned latent times
constexpr int kPinnedTimes[] = {5, 6};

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

double subject_time(const ExactRegionAtom& atom, const Sample& s) {
  return atom.lhs.kind == ExactRegionVarKind::Source ? s.source[atom.lhs.id] : s.expr[atom.lhs.id];
}

bool is_density(const ExactRegionAtom& atom) {
  return atom.kind == ExactRegionAtomKind::Exact || atom.kind == ExactRegionAtomKind::ExprExact;
}

// A latent time pinned by a density atom is the subject's time, and so is every
// latent time tied to it by identity.
Sample bind_pinned_times(const std::vector<ExactRegionAtom>& atoms,
                         const std::vector<ExactRegionEquality>& equalities, const Sample& s) {
  Sample bound = s;
  bool is_bound[kMaxTime] = {};
  for (const ExactRegionAtom& atom : atoms) {
    const int time = atom.rhs.id;
    if (!is_density(atom) || time <= kExactOriginTime) continue;
    bound.time[time] = subject_time(atom, s);
    is_bound[time] = true;
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (const ExactRegionEquality& e : equalities) {
      if (e.origin != ExactRegionEqualityOrigin::Identity || e.a == e.b) continue;
      for (int side = 0; side < 2; ++side) {
        const int from = side == 0 ? e.a : e.b;
        const int to = side == 0 ? e.b : e.a;
        if (is_bound[from] && !is_bound[to] && to > kExactOriginTime) {
          bound.time[to] = bound.time[from];
          is_bound[to] = true;
          changed = true;
        }
      }
    }
  }
  return bound;
}

bool holds(const ExactRegionAtom& atom, const Sample& s) {
  const double rhs = s.time[atom.rhs.id];
  switch (atom.kind) {
    case ExactRegionAtomKind::Exact:
    case ExactRegionAtomKind::ExprExact:
      return subject_time(atom, s) == rhs;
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

bool cell_holds(const ExactRegionCell& cell, const Sample& sample) {
  if (cell.null) return false;
  const Sample s = bind_pinned_times(cell.atoms, cell.equalities, sample);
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

  bool contains(const Sample& sample) const {
    for (const auto& term : terms) {
      const Sample s = bind_pinned_times(term, {}, sample);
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

// Each term pins `subject` at a latent time of its own, mixed with bounds and
// time orders that may use that time.
std::vector<ExactRegionAtom> random_pinned_term(Random* random, ExactRegionVar subject) {
  const int pinned = kPinnedTimes[random->pick(2)];
  const int times[] = {0, 2, 3, 4, pinned};
  std::vector<ExactRegionAtom> atoms;
  const int count = 1 + random->pick(3);
  const int density_at = random->pick(count + 1);
  for (int i = 0; i <= count; ++i) {
    ExactRegionAtom atom;
    atom.strict = 1;
    if (i == density_at) {
      atom.kind = subject.kind == ExactRegionVarKind::Source ? ExactRegionAtomKind::Exact
                                                             : ExactRegionAtomKind::ExprExact;
      atom.lhs = subject;
      atom.rhs = {ExactRegionVarKind::Time, pinned};
    } else if (random->pick(3) < 2) {
      const bool upper = random->pick(2) == 0;
      const int pick = random->pick(4);  // 0: the subject itself
      const bool expr = pick == 0 ? subject.kind == ExactRegionVarKind::Expression : pick == 3;
      if (expr) {
        atom.kind = upper ? ExactRegionAtomKind::ExprBy : ExactRegionAtomKind::ExprAfter;
        atom.lhs = {ExactRegionVarKind::Expression, pick == 0 ? subject.id : 1};
      } else {
        atom.kind = upper ? ExactRegionAtomKind::Upper : ExactRegionAtomKind::Lower;
        atom.lhs = {ExactRegionVarKind::Source, pick == 0 ? subject.id : pick};
      }
      atom.rhs = {ExactRegionVarKind::Time, times[random->pick(5)]};
      atom.inclusive = static_cast<std::uint8_t>(random->pick(2));
    } else {
      const int a = random->pick(5);
      const int b = (a + 1 + random->pick(4)) % 5;
      atom.kind = ExactRegionAtomKind::TimeOrder;
      atom.lhs = {ExactRegionVarKind::Time, times[a]};
      atom.rhs = {ExactRegionVarKind::Time, times[b]};
      atom.strict = static_cast<std::uint8_t>(random->pick(2));
    }
    atoms.push_back(atom);
  }
  return atoms;
}

template <typename MakeTerm>
RandomSet random_set_of(Random* random, MakeTerm make_term) {
  RandomSet set;
  set.terms.push_back(make_term());
  set.region = region_of_term(set.terms[0]);
  set.text = "{" + term_text(set.terms[0]) + "}";
  if (random->pick(2) == 0) {
    set.terms.push_back(make_term());
    set.region = exact_order_region_union(set.region, region_of_term(set.terms[1]));
    set.text += " or {" + term_text(set.terms[1]) + "}";
  }
  return set;
}

RandomSet random_set(Random* random) {
  return random_set_of(random, [&] { return random_term(random); });
}

Sample random_sample(Random* random, int times) {
  Sample s;
  for (double& x : s.source) x = random->unit();
  for (double& e : s.expr) e = random->unit();
  for (int t = 0; t < kMaxTime; ++t) s.time[t] = t < times ? random->unit() : 0.0;
  s.time[kExactOriginTime] = 0.0;
  return s;
}

// Checks union, difference, intersection and simplification of a and b on
// random samples; false after the first mismatch.
bool algebra_matches(const RandomSet& a, const RandomSet& b, int c, int samples, int times,
                     bool check_positive, Random* random) {
  const ExactOrderRegionExpr simplified = exact_order_region_simplify(a.region);
  const ExactOrderRegionExpr joined = exact_order_region_union(a.region, b.region);
  const ExactOrderRegionExpr removed = exact_order_region_subtract_region(a.region, b.region);
  const ExactOrderRegionExpr common = exact_order_region_conjoin(a.region, b.region);
  const ExactOrderRegionExpr common_simplified = exact_order_region_simplify(common);
  const ExactOrderRegionExpr positive = exact_order_region_minimize_positive_union(joined);
  const bool subset = a.region.cells.size() == 1 && b.region.cells.size() == 1 &&
                      exact_order_region_term_subset_of(a.region.cells[0], b.region.cells[0]);
  for (int k = 0; k < samples; ++k) {
    const Sample s = random_sample(random, times);
    const bool in_a = a.contains(s);
    const bool in_b = b.contains(s);
    std::ostringstream where;
    where << "case " << c << "\n A = " << a.text << "\n B = " << b.text << "\n sources";
    for (double x : s.source) where << ' ' << x;
    where << "\n expressions";
    for (double e : s.expr) where << ' ' << e;
    where << "\n times";
    for (int t = 0; t < times; ++t) where << ' ' << s.time[t];
    EXPECT_EQ(region_value(a.region, s), in_a ? 1.0 : 0.0)
        << where.str() << "\n got " << describe(a.region);
    EXPECT_EQ(region_value(simplified, s), in_a ? 1.0 : 0.0)
        << where.str() << "\n got " << describe(simplified);
    EXPECT_EQ(region_value(joined, s), (in_a || in_b) ? 1.0 : 0.0)
        << where.str() << "\n union " << describe(joined);
    if (check_positive) {
      EXPECT_EQ(region_value(positive, s), (in_a || in_b) ? 1.0 : 0.0)
          << where.str() << "\n positive union " << describe(positive);
    }
    EXPECT_EQ(region_value(removed, s), (in_a && !in_b) ? 1.0 : 0.0)
        << where.str() << "\n difference " << describe(removed);
    EXPECT_EQ(region_value(common, s), (in_a && in_b) ? 1.0 : 0.0)
        << where.str() << "\n intersection " << describe(common);
    EXPECT_EQ(region_value(common_simplified, s), (in_a && in_b) ? 1.0 : 0.0)
        << where.str() << "\n simplified intersection " << describe(common_simplified);
    if (subset) {
      EXPECT_TRUE(!in_a || in_b) << where.str() << "\n reported a subset of b";
    }
    if (::testing::Test::HasFailure()) return false;
  }
  return true;
}

enum class OrderAppend { Skipped, Contradictory, Unseen, Implied, Appended, Tied, Opposed, kCount };

// Appending a time order decides from the time closure of the cell as it
// stands; the append itself answers without building the closure, so it is
// held to the rule stated through the closure.
ExactRegionCell append_time_order_by_closure(ExactRegionCell cell, int before, int after,
                                             bool strict, OrderAppend* outcome) {
  *outcome = OrderAppend::Skipped;
  if (cell.null || before < 0 || after < 0) return cell;
  if (before == after) {
    if (strict) cell.null = true;
    return cell;
  }
  const ExactOrderRegionTimeClosure closure = exact_order_region_build_time_closure(cell);
  if (closure.contradictory) {
    *outcome = OrderAppend::Contradictory;
    cell.null = true;
    return cell;
  }
  ExactRegionAtom atom;
  atom.kind = ExactRegionAtomKind::TimeOrder;
  atom.lhs = {ExactRegionVarKind::Time, before};
  atom.rhs = {ExactRegionVarKind::Time, after};
  atom.inclusive = 0;
  atom.strict = strict ? 1 : 0;
  const std::size_t n = closure.times.size();
  const std::size_t pa = exact_order_region_time_pos(closure, before);
  const std::size_t pb = exact_order_region_time_pos(closure, after);
  if (pa == n || pb == n) {
    *outcome = OrderAppend::Unseen;
    cell.atoms.push_back(atom);
    return cell;
  }
  const std::uint8_t r = closure.relation[pa * n + pb];
  const std::uint8_t q = closure.relation[pb * n + pa];
  if (r == kExactTimeBefore || (r == kExactTimeAtOrBefore && !strict)) {
    *outcome = OrderAppend::Implied;
  } else if (q == kExactTimeUnrelated) {
    *outcome = OrderAppend::Appended;
    cell.atoms.push_back(atom);
  } else if (q == kExactTimeAtOrBefore && !strict) {
    *outcome = OrderAppend::Tied;
    exact_region_append_equality(&cell, before, after, ExactRegionEqualityMass::MeasureZero,
                                 ExactRegionEqualityOrigin::Derived);
    cell.null = true;
  } else {
    *outcome = OrderAppend::Opposed;
    cell.null = true;
  }
  return cell;
}

ExactRegionAtom time_order(int before, int after, bool strict) {
  ExactRegionAtom atom;
  atom.kind = ExactRegionAtomKind::TimeOrder;
  atom.lhs = {ExactRegionVarKind::Time, before};
  atom.rhs = {ExactRegionVarKind::Time, after};
  atom.inclusive = 0;
  atom.strict = strict ? 1 : 0;
  return atom;
}

// Cells as appends leave them, with orders that hold for hidden values of the
// times (equal values allow non-strict orders only), so that most cells stay
// alive; then now and then atoms and equalities stored directly, as no
// append would: cycles, orders into the origin, ties of every kind.
ExactRegionCell random_order_cell(Random* random, int times) {
  std::vector<int> value(times);
  for (int t = 0; t < times; ++t) value[t] = t == kExactOriginTime ? -1 : random->pick(4);
  ExactRegionCell cell;
  const int appends = 1 + random->pick(times + 2);
  for (int i = 0; i < appends; ++i) {
    int a = random->pick(times);
    int b = random->pick(times);
    if (value[a] > value[b]) std::swap(a, b);
    const int kind = random->pick(8);
    if (kind < 6) {
      exact_order_region_append_atom(&cell,
                                     time_order(a, b, value[a] < value[b] && random->pick(3) != 0));
    } else if (kind == 6) {
      exact_order_region_append_exact(&cell, random->pick(kSources), a);
    } else {
      exact_order_region_append_lower(&cell, random->pick(kSources), a, random->pick(2) == 0);
    }
  }
  // Stored ties and orders favour the fixed times 0 and 2.
  auto stored_time = [&] {
    const int pick = random->pick(times + 2);
    return pick < times ? pick : (pick - times) * kExactOriginTime;
  };
  const int stored = random->pick(3) == 0 ? 1 + random->pick(3) : 0;
  for (int i = 0; i < stored; ++i) {
    const int a = stored_time();
    const int b = stored_time();
    if (random->pick(2) == 0) {
      cell.atoms.push_back(time_order(a, b, random->pick(2) == 0));
    } else {
      cell.equalities.push_back({a, b, static_cast<ExactRegionEqualityMass>(random->pick(2)),
                                 static_cast<ExactRegionEqualityOrigin>(random->pick(3))});
    }
  }
  return cell;
}

TEST(OrderRegionProperty, AppendedTimeOrdersFollowTheClosure) {
  Random random(20261215u);
  constexpr int kCases = 6000;
  int outcomes[static_cast<int>(OrderAppend::kCount)] = {};
  for (int c = 0; c < kCases; ++c) {
    const int times = 3 + random.pick(9);
    const ExactRegionCell cell = random_order_cell(&random, times);
    // Mostly times the cell has, some it lacks, now and then none.
    const std::vector<int> known = exact_order_region_build_time_closure(cell).times;
    auto pick_time = [&] {
      if (random.pick(8) != 0) return known[random.pick(static_cast<int>(known.size()))];
      return random.pick(40) == 0 ? kExactNoTime : random.pick(times + 1);
    };
    const int before = pick_time();
    const int after = pick_time();
    const bool strict = random.pick(2) == 0;
    ExactRegionCell got = cell;
    exact_order_region_append_time_order(&got, before, after, strict);
    OrderAppend outcome = OrderAppend::Skipped;
    const ExactRegionCell want =
        append_time_order_by_closure(cell, before, after, strict, &outcome);
    ASSERT_EQ(describe(got), describe(want))
        << "case " << c << ": t" << before << (strict ? "<t" : "<=t") << after << " onto "
        << describe(cell);
    ++outcomes[static_cast<int>(outcome)];
  }
  // Every way the rule can end is met often enough to matter.
  for (int k = 0; k < static_cast<int>(OrderAppend::kCount); ++k) {
    EXPECT_GT(outcomes[k], kCases / 100) << "outcome " << k;
  }
}

TEST(OrderRegionProperty, AlgebraMatchesIndicatorFunctions) {
  Random random(20261213u);
  constexpr int kCases = 500;
  for (int c = 0; c < kCases; ++c) {
    const RandomSet a = random_set(&random);
    const RandomSet b = random_set(&random);
    if (!algebra_matches(a, b, c, 48, 5, true, &random)) return;
  }
}

// Every term pins one source or expression, each at its own latent time, so
// the algebra has to identify the pinned times of its operands. The positive
// union is not checked here: fusing two pinned cells across a shared bound
// takes the bound's place between the neighbouring times for granted, and
// these random terms leave latent times unordered against time 0.
TEST(OrderRegionProperty, PinnedTimesAreIdentifiedAcrossCells) {
  Random random(20261214u);
  constexpr int kCases = 400;
  for (int c = 0; c < kCases; ++c) {
    const ExactRegionVar subject = random.pick(2) == 0
                                       ? ExactRegionVar{ExactRegionVarKind::Source, 0}
                                       : ExactRegionVar{ExactRegionVarKind::Expression, 0};
    auto make_term = [&] { return random_pinned_term(&random, subject); };
    const RandomSet a = random_set_of(&random, make_term);
    const RandomSet b = random_set_of(&random, make_term);
    if (!algebra_matches(a, b, c, 48, kMaxTime, false, &random)) return;
  }
}

// Fusion pairs every cell with every earlier one and restarts after each
// fusion; the pass keeps what it derives from one cell between pairs. The
// reference redoes every pair through the public fusion steps, so the two must
// leave identical cells.
void fuse_pairwise(std::vector<ExactRegionCell>* cells, bool positive) {
  std::vector<ExactRegionCell>& v = *cells;
  for (std::size_t i = 1; i < v.size(); ++i) {
    std::size_t c = 0;
    while (c < i) {
      if (v[i].coefficient == 0.0 || v[i].null) break;
      if (v[c].coefficient == 0.0 || v[c].null || !(v[c].coefficient == v[i].coefficient)) {
        ++c;
        continue;
      }
      bool merged = false;
      const std::vector<ExactRegionAtom> di = exact_order_region_density_atoms(v[i]);
      const std::vector<ExactRegionAtom> dc = exact_order_region_density_atoms(v[c]);
      if (di.size() == dc.size() &&
          std::equal(di.begin(), di.end(), dc.begin(), exact_region_atom_equal)) {
        if (exact_order_region_try_merge_boolean_partition_side(&v[i], &v[c])) {
          merged = true;
        } else if (exact_order_region_try_merge_boolean_partition_side(&v[c], &v[i])) {
          std::swap(v[i], v[c]);
          merged = true;
        }
      }
      if (!merged) merged = exact_order_region_try_merge_axis_partition_step(&v[i], &v[c], positive);
      c = merged ? 0 : c + 1;
    }
  }
}

TEST(OrderRegionProperty, FusionKeepsThePairwiseResult) {
  Random random(20261215u);
  constexpr int kCases = 300;
  int fused = 0;
  for (int c = 0; c < kCases; ++c) {
    const bool pinned = random.pick(2) == 0;
    const ExactRegionVar subject{ExactRegionVarKind::Source, 0};
    std::vector<ExactRegionCell> cells;
    std::vector<std::vector<ExactRegionAtom>> terms;
    const int count = 2 + random.pick(6);
    for (int k = 0; k < count; ++k) {
      std::vector<ExactRegionAtom> term =
          pinned ? random_pinned_term(&random, subject) : random_term(&random);
      // Half the cells split an earlier one across a source bound, so fusion has work.
      if (!terms.empty() && random.pick(2) == 0) {
        term = terms[random.pick(static_cast<int>(terms.size()))];
        for (ExactRegionAtom& atom : term) {
          if (atom.kind == ExactRegionAtomKind::Upper || atom.kind == ExactRegionAtomKind::Lower) {
            atom.kind = atom.kind == ExactRegionAtomKind::Upper ? ExactRegionAtomKind::Lower
                                                                : ExactRegionAtomKind::Upper;
            atom.inclusive = atom.inclusive ? 0 : 1;
            break;
          }
        }
      }
      terms.push_back(term);
      ExactRegionCell cell = region_of_term(term).cells[0];
      exact_order_region_canonicalize_term(&cell);
      cell.coefficient = random.pick(4) == 0 ? -1.0 : 1.0;
      cells.push_back(cell);
    }
    for (const bool positive : {false, true}) {
      std::vector<ExactRegionCell> got = cells;
      std::vector<ExactRegionCell> want = cells;
      exact_order_region_minimize_union_cells(&got, positive);
      fuse_pairwise(&want, positive);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t k = 0; k < got.size(); ++k) {
        ASSERT_EQ(got[k].coefficient, want[k].coefficient) << "case " << c << " cell " << k;
        ASSERT_EQ(describe(got[k]), describe(want[k])) << "case " << c << " cell " << k;
        if (got[k].coefficient != cells[k].coefficient) ++fused;
      }
    }
  }
  // The random lists fuse often enough for the comparison to mean something.
  EXPECT_GT(fused, kCases / 4);
}

}  // namespace

/*
 * Exercises the exact order-region cell layer through text helpers: cells are parsed from atom
 * strings with cell_of (stored form) or canonical_of (canonical form) and checked by comparing
 * describe output. The cases follow a cell's life: appending atoms, where a contradiction marks
 * the cell null; normalizing equalities; renaming and removing times; projecting atoms by kind;
 * building the time closure with its representatives and contradiction flag; canonicalizing;
 * judging positive measure; and reducing time orders. Table cases go through expect_cases, whose
 * flag picks the stored or the canonical path.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "order_region_test_support.hpp"

namespace {

using namespace order_region_test;

// One table row: the atom text to parse and the exact describe string the resulting cell must
// print.
struct TextCase {
  const char* in;
  const char* out;
};

// With canonical set, each input goes through canonical_of, otherwise through cell_of; the input
// text is streamed into the failure message so a failing row names itself.
void expect_cases(const std::vector<TextCase>& cases, bool canonical) {
  for (const TextCase& c : cases) {
    const ExactRegionCell cell = canonical ? canonical_of(c.in) : cell_of(c.in);
    EXPECT_EQ(describe(cell), c.out) << "input: " << c.in;
  }
}

// The builder's first latent time id is 3, each fresh_time call hands out the next id, and after
// two calls next_time already holds the id a third call would return.
TEST(OrderRegionBuilder, HandsOutLatentTimesFromThree) {
  ExactOrderRegionBuilder builder;
  EXPECT_EQ(builder.fresh_time(), 3);
  EXPECT_EQ(builder.fresh_time(), 4);
  EXPECT_EQ(builder.next_time, 5);
}

// The unit region is one cell with coefficient 1 and no atoms, which describe prints as the empty
// string.
TEST(OrderRegionCell, OneIsASingleUnconstrainedCell) {
  const ExactOrderRegionExpr one = exact_order_region_one();
  ASSERT_EQ(one.cells.size(), 1u);
  EXPECT_EQ(one.cells[0].coefficient, 1.0);
  EXPECT_EQ(describe(one.cells[0]), "");
}

// Appends that pin, bound, tie or null a cell (stored form, not canonical).
TEST(OrderRegionAppend, SourceAtoms) {
  // Traced example: "s0@0 s0@5" keeps s0@0, records the equality =0,5,m1,o2 and renames time 5
  // everywhere, so an earlier "t5<t3" turns into "t0<t3". Order of appends matters: "s0@4 s0<4"
  // drops the bound and nulls, while "s0<4 s0@4" keeps the bound before null. In stored form only
  // exact duplicates merge, so "s0>3 s0>=3" keeps both atoms.
  expect_cases(
      {
          // A second exact time becomes an identity tie and is renamed away.
          {"s0@0 s0@5", "s0@0 =0,5,m1,o2"},
          {"t5<t3 s0@0 s0@5", "t0<t3 s0@0 =0,5,m1,o2"},
          {"s0@5 s0@0", "s0@5 =0,5,m1,o2"},
          // Bounds meeting an exact time at the same instant.
          {"s0@4 s0<=4", "s0@4"},
          {"s0<=4 s0@4", "s0@4"},
          {"s0@4 s0<4", "s0@4 null"},
          {"s0<4 s0@4", "s0<4 s0@4 null"},
          {"s0@4 s0>=4", "s0@4"},
          {"s0@4 s0>4", "s0@4 null"},
          // Bounds turn into time orders against the exact time.
          {"s0>3 s0<=6 s0@5", "s0@5 t3<t5 t5<=t6"},
          {"s0@5 s0>=3", "s0@5 t3<=t5"},
          {"s0@5 s0<6", "s0@5 t5<t6"},
          // Opposite bounds at one time, duplicates, other sources.
          {"s0>=3 s0<3", "s0>=3 null"},
          {"s0<3 s0>3", "s0<3 null"},
          {"s0>3 s0>3", "s0>3"},
          {"s0>3 s0>=3", "s0>3 s0>=3"},
          {"s0<3 s1>3", "s0<3 s1>3"},
          // A null cell ignores every later append.
          {"t3<t3 s0@4 t5<t6", "null"},
      },
      false);
}

// A trivial "t3<=t3" is dropped and "t3<t3" nulls the cell. Two opposite non-strict orders record
// the derived equality =3,4,m0,o0 and then null. An order implied by the chain (t3<t5 after t3<t4,
// t4<t5) is not stored, but a strict order after a non-strict one on the same pair is.
TEST(OrderRegionAppend, TimeOrders) {
  expect_cases(
      {
          {"t3<=t3", ""},
          {"t3<t3", "null"},
          {"t3<=t4 t4<=t3", "t3<=t4 =3,4,m0,o0 null"},
          {"t3<t4 t4<t3", "t3<t4 null"},
          {"t3<t4 t4<=t3", "t3<t4 null"},
          {"t3<t4 t3<=t4", "t3<t4"},
          {"t3<=t4 t3<t4", "t3<=t4 t3<t4"},
          {"t3<t4 t4<t5 t3<t5", "t3<t4 t4<t5"},
          {"t3<t4 t4<t5 t5<=t3", "t3<t4 t4<t5 null"},
          // Times the cell does not mention yet are appended unchecked; the
          // closure judges them later (time 2 is before every time).
          {"t0<=t2", "t0<=t2"},
          {"t3<t2", "t3<t2"},
          {"t2<t3 t3<=t2", "t2<t3 null"},
          {"s0<0 t0<=t2", "s0<0 =0,2,m0,o0 null"},
      },
      false);
}

// Opposite bounds of one expression at one time null the cell, exact duplicates merge, and a
// strict and a non-strict bound at the same time both stay. Once e1 has a density time, its
// factors become time orders: in "e1<=3 e1>4 e1@5", e1<=3 becomes t5<=t3 and e1>4 becomes t4<t5. A
// second density time at another id adds an identity tie, as for sources.
TEST(OrderRegionAppend, ExpressionFactors) {
  expect_cases(
      {
          {"e1<3 e1>3", "e1<3 null"},
          {"e1<=3 e1>=3", "e1<=3 null"},
          {"e1<=3 e1<=3", "e1<=3"},
          {"e1<3 e1<=3", "e1<3 e1<=3"},
          {"e1<=3 e2>3", "e1<=3 e2>3"},
          // A density time turns earlier factors into time orders.
          {"e1<=3 e1>4 e1@5", "t5<=t3 t4<t5 e1@5"},
          {"e1<5 e1@5", "e1<5 null"},
          {"e1@5 e1<=3", "e1@5 t5<=t3"},
          {"e1@5 e1>3", "e1@5 t3<t5"},
          {"e1@5 e1@5", "e1@5"},
          {"e1@5 e1@6", "e1@5 =5,6,m1,o2"},
      },
      false);
}

// Each record is appended to an empty cell. by=1 prints an upper bound, by=0 a lower bound,
// inclusive chooses between strict and non-strict, and density=1 prints "@" whatever by and
// inclusive hold.
TEST(OrderRegionAppend, ExpressionFactorRecords) {
  struct Case {
    ExactOrderRegionExprValueFactor factor;  // expr, time, by, inclusive, density
    const char* out;
  };
  const std::vector<Case> cases = {
      {{1, 3, 1, 0, 0}, "e1<3"},  {{1, 3, 1, 1, 0}, "e1<=3"}, {{1, 3, 0, 0, 0}, "e1>3"},
      {{1, 3, 0, 1, 0}, "e1>=3"}, {{1, 3, 1, 0, 1}, "e1@3"},  {{1, 3, 0, 1, 1}, "e1@3"},
  };
  for (const Case& c : cases) {
    ExactRegionCell cell;
    exact_order_region_append_expr_factor(&cell, c.factor);
    EXPECT_EQ(describe(cell), c.out) << c.out;
  }
}

// Each call passes a -1 id or time, and the last atom gets kind value 7, which the test treats as
// unknown. The cell must still print "s0<3", so every append ignores such input rather than
// storing or nulling.
TEST(OrderRegionAppend, IgnoresMissingIdsAndUnknownKinds) {
  ExactRegionCell cell = cell_of("s0<3");
  exact_order_region_append_exact(&cell, -1, 4);
  exact_order_region_append_exact(&cell, 1, -1);
  exact_order_region_append_lower(&cell, 1, -1, true);
  exact_order_region_append_upper(&cell, -1, 4, false);
  exact_order_region_append_time_order(&cell, -1, 4, true);
  const ExactOrderRegionExprValueFactor density{2, -1, 1, 0, 1};
  exact_order_region_append_expr_factor(&cell, density);
  exact_region_append_equality(&cell, -1, 4, ExactRegionEqualityMass::Mass,
                               ExactRegionEqualityOrigin::Tie);
  ExactRegionAtom unknown = parse_atom("s1<4");
  unknown.kind = static_cast<ExactRegionAtomKind>(7);
  exact_order_region_append_atom(&cell, unknown);
  EXPECT_EQ(describe(cell), "s0<3");
}

// The pair (5,3) is stored as 3,5 with the smaller id first, and this identity tie prints m1
// though it was passed MeasureZero. The self-tie 4,4 is dropped with MeasureZero and kept with
// Mass.
TEST(OrderRegionAppend, EqualitiesAreOrientedAndSelfTiesNeedMass) {
  ExactRegionCell cell;
  exact_region_append_equality(&cell, 5, 3, ExactRegionEqualityMass::MeasureZero,
                               ExactRegionEqualityOrigin::Identity);
  exact_region_append_equality(&cell, 4, 4, ExactRegionEqualityMass::MeasureZero,
                               ExactRegionEqualityOrigin::Derived);
  exact_region_append_equality(&cell, 4, 4, ExactRegionEqualityMass::Mass,
                               ExactRegionEqualityOrigin::Tie);
  EXPECT_EQ(describe(cell), "=3,5,m1,o2 =4,4,m1,o1");
}

// Normalization drops the entry with a -1 side and the measure-zero self-tie, orients each pair
// and sorts by id. Entries on the same pair merge into one: 5,3 Derived with 3,5 Tie becomes
// m0,o1, and 7,8 Mass Derived with 8,7 MeasureZero Tie becomes m1,o1, so a merge keeps mass when
// either entry has it and prints the Tie origin over Derived.
TEST(OrderRegionRewrite, NormalizeEqualitiesMergesDuplicates) {
  ExactRegionCell cell;
  using M = ExactRegionEqualityMass;
  using O = ExactRegionEqualityOrigin;
  cell.equalities = {{5, 3, M::MeasureZero, O::Derived},
                     {3, 5, M::MeasureZero, O::Tie},
                     {-1, 3, M::Mass, O::Tie},
                     {4, 4, M::MeasureZero, O::Derived},
                     {6, 2, M::MeasureZero, O::Identity},
                     {7, 8, M::Mass, O::Derived},
                     {8, 7, M::MeasureZero, O::Tie}};
  exact_region_normalize_equalities(&cell);
  EXPECT_EQ(describe(cell), "=2,6,m1,o2 =3,5,m0,o1 =7,8,m1,o1");
}

// replace_time rewrites time 5 in every atom and in the equality. Replacing with -1 or with the
// same id leaves the cell as it was.
TEST(OrderRegionRewrite, ReplaceAndRemove) {
  ExactRegionCell cell = cell_of("s0@5 e1@5 t3<t5 t5<t0 s1<5 =4,5,m0,o1");
  exact_order_region_replace_time(&cell, 5, 6);
  EXPECT_EQ(describe(cell), "s0@6 e1@6 t3<t6 t6<t0 s1<6 =4,6,m0,o1");
  exact_order_region_replace_time(&cell, 6, -1);
  exact_order_region_replace_time(&cell, 6, 6);
  EXPECT_EQ(describe(cell), "s0@6 e1@6 t3<t6 t6<t0 s1<6 =4,6,m0,o1");

  // Removal needs both subject and time to match, so the call at time 5 finds nothing once 5 has
  // been renamed to 6.
  ExactRegionCell removed = cell;
  exact_order_region_remove_exact_source_time(&removed, 0, 5);  // no such atom
  exact_order_region_remove_exact_source_time(&removed, 0, 6);
  exact_order_region_remove_expr_density_time(&removed, 1, 6);
  EXPECT_EQ(describe(removed), "t3<t6 t6<t0 s1<6 =4,6,m0,o1");
  // Only orders and equalities on time 6 go; the source bound s1<6 also names 6 but survives.
  exact_order_region_remove_orders_touching_time(&removed, 6);
  EXPECT_EQ(describe(removed), "s1<6");
}

// Projections on one stored cell with mixed kinds. exact_time_for_source returns the pinned time,
// or -1 for a subject that only has bounds.
TEST(OrderRegionQuery, Projections) {
  const ExactRegionCell cell =
      cell_of("t4<t0 s2@4 s1<=3 s0>3 s1<5 e7<=3 e8>4 e9@6 t3<t4 =3,6,m1,o1");
  EXPECT_EQ(exact_order_region_exact_time_for_source(cell, 2), 4);
  EXPECT_EQ(exact_order_region_exact_time_for_source(cell, 1), -1);

  using ST = ExactOrderRegionSourceTime;
  // Source entries read {subject, time, inclusive} in stored order, so s1<=3 gives {1,3,1} and
  // s1<5 gives {1,5,0}. Asking for the TimeOrder kind yields nothing.
  EXPECT_EQ(exact_region_source_atoms(cell, ExactRegionAtomKind::Exact),
            (std::vector<ST>{{2, 4, 0}}));
  EXPECT_EQ(exact_region_source_atoms(cell, ExactRegionAtomKind::Lower),
            (std::vector<ST>{{0, 3, 0}}));
  EXPECT_EQ(exact_region_source_atoms(cell, ExactRegionAtomKind::Upper),
            (std::vector<ST>{{1, 3, 1}, {1, 5, 0}}));
  EXPECT_TRUE(exact_region_source_atoms(cell, ExactRegionAtomKind::TimeOrder).empty());
  const std::vector<ST> uppers = exact_region_source_atoms(cell, ExactRegionAtomKind::Upper);
  // The lookup also matches the inclusive flag, so s1 at 3 is found only as inclusive.
  EXPECT_TRUE(exact_order_region_contains_source_time(uppers, 1, 3, true));
  EXPECT_FALSE(exact_order_region_contains_source_time(uppers, 1, 3, false));

  using F = ExactOrderRegionExprValueFactor;
  // Expression entries read {expr, time, by, inclusive, density}; e9@6 is listed with density 1
  // next to the bounds.
  EXPECT_EQ(exact_region_expr_atoms(cell),
            (std::vector<F>{{7, 3, 1, 1, 0}, {8, 4, 0, 0, 0}, {9, 6, 1, 0, 1}}));
  using TO = ExactOrderRegionTimeOrder;
  // Orders read {a, b, strict} in stored order, so t4<t0 comes before t3<t4.
  EXPECT_EQ(exact_region_time_order_atoms(cell), (std::vector<TO>{{4, 0, 1}, {3, 4, 1}}));

  // Boolean atoms are every non-density atom, sorted sources first by subject, then expressions,
  // then orders. Density atoms are s2@4 and e9@6.
  std::string boolean;
  for (const ExactRegionAtom& atom : exact_order_region_boolean_atoms(cell))
    boolean += describe_atom(atom) + " ";
  EXPECT_EQ(boolean, "s0>3 s1<=3 s1<5 e7<=3 e8>4 t3<t4 t4<t0 ");
  std::string density;
  for (const ExactRegionAtom& atom : exact_order_region_density_atoms(cell))
    density += describe_atom(atom) + " ";
  EXPECT_EQ(density, "s2@4 e9@6 ");

  // Of the tied cell's equalities (the identity tie from the two exact times, =3,4 and the
  // self-tie =6,6) only =3,4 comes back as a constraint.
  ExactRegionCell tied = cell_of("s0@0 s0@5 =3,4,m0,o0 =6,6,m1,o1");
  const std::vector<ExactRegionEquality> constraints = exact_region_constraint_equalities(tied);
  ASSERT_EQ(constraints.size(), 1u);
  EXPECT_EQ(constraints[0].a, 3);
  EXPECT_EQ(constraints[0].b, 4);
}

// Atoms are pushed directly, bypassing the append checks. A repeated exact time at the same
// instant stays consistent, a second time for s0 does not, and canonicalizing such a cell sets
// null.
TEST(OrderRegionQuery, ExactSourcesConsistent) {
  ExactRegionCell cell = cell_of("s0@3 s1@4");
  EXPECT_TRUE(exact_order_region_exact_sources_consistent(cell));
  cell.atoms.push_back(parse_atom("s0@3"));
  EXPECT_TRUE(exact_order_region_exact_sources_consistent(cell));
  cell.atoms.push_back(parse_atom("s0@4"));
  EXPECT_FALSE(exact_order_region_exact_sources_consistent(cell));
  exact_order_region_canonicalize_term(&cell);
  EXPECT_TRUE(cell.null);
}

// The closure's sorted times include 2, which is before every time, and 6 from the source bound
// s0>6. Relation 2 means strictly before through a strict step (3<4<=5), 1 means at or before (a
// non-strict step, time 2 before 6, or a time with itself), and 0 means no order is known.
// time_pos returns a time's index, or times.size() (5 here) for a time absent from the closure,
// such as 0 or 9.
TEST(OrderRegionClosure, RelationsThroughOrdersAndOrigin) {
  const ExactOrderRegionTimeClosure closure =
      exact_order_region_build_time_closure(cell_of("t3<t4 t4<=t5 s0>6"));
  EXPECT_EQ(closure.times, (std::vector<int>{2, 3, 4, 5, 6}));
  EXPECT_FALSE(closure.contradictory);
  struct Rel {
    int a, b, relation;
  };
  for (const Rel& r : std::vector<Rel>{
           {3, 5, 2}, {5, 3, 0}, {4, 5, 1}, {2, 6, 1}, {6, 3, 0}, {3, 3, 1}, {0, 3, 0}}) {
    EXPECT_EQ(exact_order_region_canonical_relation(closure, r.a, r.b), r.relation)
        << r.a << " vs " << r.b;
  }
  EXPECT_EQ(exact_order_region_time_pos(closure, 4), 2u);
  EXPECT_EQ(exact_order_region_time_pos(closure, 0), 5u);
  EXPECT_EQ(exact_order_region_time_pos(closure, 9), 5u);
}

// Identity ties 3-4, 0-5 and 5-7 merge classes; representative runs parallel to times, so 4 maps
// to 3 while 5 and 7 map to the fixed time 0. Canonical ids are the distinct representatives
// {0,2,3,6}. Relations go through classes: 4 is strictly before 6, and 7 against 0 gives 1 because
// they share a class.
TEST(OrderRegionClosure, RepresentativesFollowIdentityTiesToFixedTimes) {
  ExactRegionCell cell = cell_of("t4<t6");
  using M = ExactRegionEqualityMass;
  using O = ExactRegionEqualityOrigin;
  cell.equalities = {
      {3, 4, M::Mass, O::Identity}, {0, 5, M::Mass, O::Identity}, {5, 7, M::Mass, O::Identity}};
  const ExactOrderRegionTimeClosure closure = exact_order_region_build_time_closure(cell);
  EXPECT_FALSE(closure.contradictory);
  EXPECT_EQ(closure.times, (std::vector<int>{0, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(closure.representative, (std::vector<int>{0, 2, 3, 3, 0, 6, 0}));
  EXPECT_EQ(exact_order_region_canonical_time_ids(closure), (std::vector<int>{0, 2, 3, 6}));
  EXPECT_EQ(exact_order_region_canonical_relation(closure, 4, 6), 2);
  EXPECT_EQ(exact_order_region_canonical_relation(closure, 7, 0), 1);
}

// A Mass Derived equality that no order implies contradicts, and so does a Mass Tie against a
// strict order on the same pair, while a MeasureZero Tie or one matching t3<=t4 does not. An
// identity tie between the fixed times 0 and 2 contradicts; one between latent times 3 and 4 does
// not.
TEST(OrderRegionClosure, Contradictions) {
  using M = ExactRegionEqualityMass;
  using O = ExactRegionEqualityOrigin;
  struct Case {
    const char* atoms;
    std::vector<ExactRegionEquality> equalities;
    bool contradictory;
  };
  const std::vector<Case> cases = {
      {"", {}, false},
      {"", {{3, 4, M::Mass, O::Derived}}, true},  // an equality no order implies
      {"", {{3, 4, M::MeasureZero, O::Tie}}, false},
      {"t3<=t4", {{3, 4, M::Mass, O::Tie}}, false},
      {"t3<t4", {{3, 4, M::Mass, O::Tie}}, true},
      {"", {{0, 2, M::Mass, O::Identity}}, true},  // both sides fixed
      {"", {{3, 4, M::Mass, O::Identity}}, false},
  };
  for (const Case& c : cases) {
    ExactRegionCell cell = cell_of(c.atoms);
    cell.equalities = c.equalities;
    EXPECT_EQ(exact_order_region_build_time_closure(cell).contradictory, c.contradictory)
        << c.atoms;
  }
  // These atoms are assigned directly, bypassing the append checks, so the closure itself must
  // report the strict cycle and the strict self-order.
  ExactRegionCell cycle;
  cycle.atoms = {parse_atom("t3<t4"), parse_atom("t4<t3")};
  EXPECT_TRUE(exact_order_region_build_time_closure(cycle).contradictory);
  ExactRegionCell self;
  self.atoms = {parse_atom("t3<t3")};
  EXPECT_TRUE(exact_order_region_build_time_closure(self).contradictory);
}

// The tightest bound wins ("s0>3 s0>4" keeps s0>4), and a strict bound or order replaces a
// non-strict one at the same time. Atoms are sorted, and a pinned time gains the orders its bounds
// imply (s0@5 with s0>4 gives t4<t5). A null cell keeps its atoms as given and adds null: "s0>4
// s0<3 t3<=t4" would need s0 after 4 yet before 3 while 3 is at or before 4.
TEST(OrderRegionCanonical, Forms) {
  expect_cases(
      {
          {"", ""},
          {"s0>3 s0>4 t3<=t4", "s0>4 t3<=t4"},
          {"s0>4 s0>3 t3<t4", "s0>4 t3<t4"},
          {"s0<4 s0<3 t3<t4", "s0<3 t3<t4"},
          {"s0>4 s0<3 t3<=t4", "s0>4 s0<3 t3<=t4 null"},
          {"t3<t2", "t3<t2 null"},
          {"s0>4 s0<4", "s0>4 null"},
          {"s0>=3 s0>3", "s0>3"},
          {"s0<3 s0<=3", "s0<3"},
          {"t3<=t4 t3<t4", "t3<t4"},
          // Atoms are sorted by kind, subject and time.
          {"t3<t4 e2<=4 s1<3 s0@5 s0>4", "s0@5 s1<3 e2<=4 t3<t4 t4<t5"},
          // Identity ties collapse onto the fixed time.
          {"t5<t6 s1@5 =0,5,m1,o2", "s1@0 t0<t6 =0,0,m1,o2"},
          {"t3<=t4 =3,4,m1,o2", "=3,3,m1,o2"},
          {"s0@0 s0@5 s1<5", "s0@0 s1<0 =0,0,m1,o2"},
          // Expression completed by f yet not completed by e, f at or before e.
          {"s0@5 e1>=5 t5<t0 e1<3 =3,5,m1,o2", "s0@3 e1>=3 t3<t0 e1<3 =3,3,m1,o2 null"},
          {"e1>4 e1<3 t3<=t4", "e1>4 e1<3 t3<=t4 null"},
          {"e1>3 e1<5 t3<t5", "e1<5 e1>3 t3<t5"},
          {"e1<3 e1>4 t4<t3", "e1<3 e1>4 t4<t3"},
      },
      true);
}

// Canonicalizing an already canonical cell again must print the same text.
TEST(OrderRegionCanonical, IsIdempotent) {
  for (const char* text : {"t5<t6 s1@5 =0,5,m1,o2 s2>6 s2>5", "s0>3 s0>4 t3<=t4 e1@5 e1<=6",
                           "s0<4 s0<3 t3<t4 t4<t5 t3<t5 s1>=5"}) {
    ExactRegionCell once = canonical_of(text);
    ExactRegionCell twice = once;
    exact_order_region_canonicalize_term(&twice);
    EXPECT_EQ(describe(twice), describe(once)) << text;
  }
}

// An empty cell has positive measure; a zero coefficient or contradictory bounds do not. A subject
// pinned at two times still counts once the tie is recorded.
TEST(OrderRegionMeasure, PositiveMeasure) {
  EXPECT_TRUE(exact_order_region_cell_has_positive_measure(cell_of("")));
  EXPECT_TRUE(exact_order_region_cell_has_positive_measure(cell_of("s0<3 t3<t0")));
  EXPECT_FALSE(exact_order_region_cell_has_positive_measure(cell_of("s0<3", 0.0)));
  EXPECT_FALSE(exact_order_region_cell_has_positive_measure(cell_of("s0<3 s0>3")));
  EXPECT_TRUE(exact_order_region_cell_has_positive_measure(cell_of("s0@0 s0@5 t5<t6")));

  // A latent time tied to time 0 by orders alone is a measure-zero slice...
  ExactRegionCell tied;
  // Assigned directly, so only the measure check judges these two orders.
  tied.atoms = {parse_atom("t3<=t0"), parse_atom("t0<=t3")};
  EXPECT_FALSE(exact_order_region_cell_has_positive_measure(tied));
  // ...unless something is pinned there or the tie carries mass.
  ExactRegionCell pinned = tied;
  pinned.atoms.push_back(parse_atom("s1@3"));
  EXPECT_TRUE(exact_order_region_cell_has_positive_measure(pinned));
  ExactRegionCell accepted = tied;
  accepted.equalities = {
      {0, 3, ExactRegionEqualityMass::MeasureZero, ExactRegionEqualityOrigin::Tie}};
  EXPECT_TRUE(exact_order_region_cell_has_positive_measure(accepted));
  // A derived equality the representatives do not join is a contradiction.
  ExactRegionCell derived = tied;
  derived.equalities = {{0, 3, ExactRegionEqualityMass::Mass, ExactRegionEqualityOrigin::Derived}};
  EXPECT_FALSE(exact_order_region_cell_has_positive_measure(derived));
}

// canonical_time_orders returns the transitively reduced orders as {a, b, strict}, sorted by a
// then b, dropping any order implied by the others. Example: t3<t5 survives next to t3<=t4 and
// t4<=t5, since that chain only gives at-or-before. Orders out of time 2 are implied by the origin
// and dropped, orders into it stay, and source bounds produce no orders.
TEST(OrderRegionOrders, ReducedOrder) {
  using TO = ExactOrderRegionTimeOrder;
  struct Case {
    const char* in;
    std::vector<TO> out;
  };
  const std::vector<Case> cases = {
      {"t3<t4 t4<t5", {{3, 4, 1}, {4, 5, 1}}},
      {"t3<t4 t4<t5 t3<t5", {{3, 4, 1}, {4, 5, 1}}},
      // A non-strict path does not imply a strict order.
      {"t3<=t4 t4<=t5 t3<t5", {{3, 4, 0}, {3, 5, 1}, {4, 5, 0}}},
      // Orders out of the origin are implied; orders into it tie a time to it.
      {"t2<t3 t3<t0", {{3, 0, 1}}},
      {"t3<=t2", {{3, 2, 0}}},
      {"t3<=t2 t3<t4", {{3, 2, 0}, {3, 4, 1}}},
      {"s0<3", {}},
  };
  for (const Case& c : cases) {
    const ExactOrderRegionTimeClosure closure =
        exact_order_region_build_time_closure(cell_of(c.in));
    EXPECT_EQ(exact_order_region_canonical_time_orders(closure), c.out) << c.in;
  }
}

TEST(OrderRegionOrders, ReducedOrderKeepsOrdersIntoATiedClass) {
  // 6 is tied to 0 (and pinned there); neither member may explain away the
  // other's order from 3.
  ExactRegionCell cell;
  cell.atoms = {parse_atom("t3<t0"), parse_atom("t0<=t6"), parse_atom("t6<=t0"),
                parse_atom("s1@6")};
  const ExactOrderRegionTimeClosure closure = exact_order_region_build_time_closure(cell);
  ASSERT_FALSE(closure.contradictory);
  // Both directions between 0 and 6 stay, as do the strict orders from 3 to each of them.
  EXPECT_EQ(exact_order_region_canonical_time_orders(closure),
            (std::vector<ExactOrderRegionTimeOrder>{{0, 6, 0}, {3, 0, 1}, {3, 6, 1}, {6, 0, 0}}));
}

// Ids of -1 and ids already present are skipped, and first-seen order is kept.
TEST(OrderRegionOrders, AppendTimeId) {
  std::vector<int> ids;
  for (int id : {4, -1, 3, 4, 0}) exact_order_region_append_time_id(&ids, id);
  EXPECT_EQ(ids, (std::vector<int>{4, 3, 0}));
}

}  // namespace

/*
 * Exercises the region algebra over exact order-region cells: intersecting cells, conjoining
 * regions, subtracting a cell or a region, union, simplification, constraint comparison and
 * containment, fusion of complementary cells, and metrics recording. A region is a list of cells
 * with coefficients; describe prints each cell as "coefficient:atoms", joins cells with " | " and
 * prints an empty region as the empty string. Many cases pin one subject at two latent time ids,
 * and the expected text shows which id survives once the two are identified.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "eval/exact/exact_region_algebra.hpp"
#include "order_region_test_support.hpp"

namespace {

using namespace order_region_test;

ExactOrderRegionExpr canonical_region(std::initializer_list<std::string> cells) {
  ExactOrderRegionExpr region;
  for (const std::string& text : cells) region.cells.push_back(canonical_of(text));
  return region;
}

// Coefficients multiply (2×3=6). b's pinned time 6 is renamed to a's 5 throughout b's atoms, so
// t6<t3 becomes t5<t3 and s1<6 becomes s1<5, and the identity tie =5,6 is recorded. A null operand
// on either side, or bounds that exclude each other, gives a null cell.
TEST(OrderRegionIntersect, RenamesPinnedTimesAndMultipliesCoefficients) {
  const ExactRegionCell a = cell_of("s0@5 t5<t0", 2.0);
  const ExactRegionCell b = cell_of("s0@6 t6<t3 s1<6", 3.0);
  const ExactRegionCell both = exact_order_region_intersect_terms(a, b);
  EXPECT_EQ(both.coefficient, 6.0);
  EXPECT_EQ(describe(both), "s0@5 t5<t0 t5<t3 s1<5 =5,6,m1,o2");

  const ExactRegionCell dens =
      exact_order_region_intersect_terms(cell_of("e1@5"), cell_of("e1@6 e2<=6"));
  EXPECT_EQ(describe(dens), "e1@5 e2<=5 =5,6,m1,o2");

  ExactRegionCell null_cell = cell_of("s0<3 s0>3");
  EXPECT_TRUE(exact_order_region_intersect_terms(a, null_cell).null);
  EXPECT_TRUE(exact_order_region_intersect_terms(null_cell, a).null);
  EXPECT_TRUE(exact_order_region_intersect_terms(cell_of("s0<3"), cell_of("s0>=3")).null);
}

// Conjunction pairs every cell of a with every cell of b, with a's index outermost. In the second
// case one pair has coefficient 0 and the other is empty (s0<3 with s0>3), so nothing is left. A
// NaN coefficient is not dropped.
TEST(OrderRegionConjoin, PairsInFirstMajorOrderAndDropsEmptyCells) {
  const ExactOrderRegionExpr a = region_of({"s0<3", "s0>=3"});
  const ExactOrderRegionExpr b = region_of({"s1<3", "s1>=3"});
  EXPECT_EQ(describe(exact_order_region_conjoin(a, b)),
            "1:s0<3 s1<3 | 1:s0<3 s1>=3 | 1:s0>=3 s1<3 | 1:s0>=3 s1>=3");
  ExactOrderRegionExpr c = region_of({"s0>3", "s1>4"});
  c.cells[1].coefficient = 0.0;
  EXPECT_EQ(describe(exact_order_region_conjoin(region_of({"s0<3"}), c)), "");
  ExactOrderRegionExpr d = region_of({"s1>4"});
  d.cells[0].coefficient = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(exact_order_region_conjoin(region_of({"s0<3"}), d).cells.size(), 1u);
}

// One subtraction row: minuend text and its coefficient, subtrahend text, and the expected region
// text.
struct SubtractCase {
  const char* a;
  double coefficient;
  const char* b;
  const char* out;
};

// a minus b gives cells that together cover a outside b, each with a's coefficient. Every piece
// negates one atom of b and keeps b's earlier atoms: "" minus "s0<3 s1<3" gives s0>=3, then s0<3
// with s1>=3. A strict order negates to the reversed non-strict one (t3<t4 into t4<=t3). When a is
// inside b nothing remains, whatever a's coefficient.
TEST(OrderRegionSubtract, CellDifferences) {
  const std::vector<SubtractCase> cases = {
      {"", 1, "s0<3", "1:s0>=3"},
      {"", 1, "s0<3 s1<3", "1:s0>=3 | 1:s1>=3 s0<3"},
      {"", 1, "t3<t4", "1:t4<=t3"},
      {"", 1, "e1<=3 e2>4", "1:e1>3 | 1:e1<=3 e2<=4"},
      {"s0<3 t3<t0", 1, "s0<3 t3<t0", ""},
      {"s0<3 s1>4", 2, "s0<3", ""},
      {"s0<3", 2, "s1<3", "2:s1>=3 s0<3"},
      // Disjoint cells leave the first one unchanged.
      {"s0<3", 1, "s0>4 t3<t4", "1:s0<3"},
      {"s0<3 t3<t0", 1, "s1<4 t0<=t3", "1:s0<3 t3<t0"},
      // A null or empty subtrahend removes nothing; an empty minuend gives nothing.
      {"s0<3", 1, "s1<4 s1>4", "1:s0<3"},
      {"s0<3 s0>3", 1, "s1<4", ""},
      // A missing density atom at a fixed time, or beside a lower bound
      // at or after time 0, cannot overlap.
      {"s0<3", 1, "s1@0", "1:s0<3"},
      {"s1>0", 1, "s1@5 t5<t3", "1:s1>0"},
      {"s1>4 t0<=t4", 1, "s1@5", "1:s1>4 t0<=t4"},
      {"e1>0", 1, "e1@5", "1:e1>0"},
      // Density atoms pinned by both cells: the time-order split remains.
      {"s0@5", 1, "s0@5 t5<t0", "1:s0@5 t0<=t5"},
      // A subject pinned at two latent times: b's time is a's, whatever its id.
      {"s0@6 t6<t0", 1, "s0@5 t5<t0", ""},
      {"e1@6 t6<t0", 1, "e1@5 t5<t0", ""},
      {"s0@6 t6<t0", 1, "s0@5 t5<t0 s1<5", "1:s0@6 s1>=6 t6<t0"},
      {"s0@6 t6<t0", 1, "s0@5 t5<t0 =3,5,m1,o1", "1:s0@6 t3<t6 t6<t0 | 1:s0@6 t6<t0 t6<t3"},
      {"e1@6 e2<6", 1, "e1@5 t5<t0", "1:e2<6 e1@6 t0<=t6"},
      // When a itself uses b's time, the identity tie goes onto a, as in
      // intersection; a tie contradicting a means b cannot meet it.
      {"s0@6 t6<t0 s1>5", 1, "s0@5 s1<=5", "1:s0@5 s1>5 t5<t0 =5,5,m1,o2"},
      {"s0@6 t3<t6 t5<=t3", 1, "s0@5 t5<t0", "1:s0@6 t3<t6 t5<=t3"},
      // b pins at a fixed time: only a's slice at that time is removed.
      {"s0@5 s1<0", 1, "s0@0 s1<0", "1:s0@5 s1<0 t0<t5 | 1:s0@5 s1<0 t5<t0"},
      {"s0@0 s1<0", 1, "s0@5 s1<0 t5<t0", "1:s0@0 s1<0"},
      {"s0@0", 1, "s0@5 t5<=t0", ""},
  };
  for (const SubtractCase& c : cases) {
    const ExactOrderRegionExpr out =
        exact_order_region_subtract_term(cell_of(c.a, c.coefficient), cell_of(c.b));
    EXPECT_EQ(describe(out), c.out) << c.a << " minus " << c.b;
  }
}

TEST(OrderRegionSubtract, LiftsTheMinuendOnMissingDensityAtoms) {
  // Latent times lie at or before time 0, so a minuend that does not pin s0
  // splits into "s0 after time 0" and "s0 at b's time": the whole space minus
  // "s0 before time 0" is "s0 after time 0", with no latent time left unbound.
  EXPECT_EQ(describe(exact_order_region_subtract_term(cell_of(""), cell_of("s0@5 t5<t0"))),
            "1:s0>0");
  // A guard-like cell (e2 done at 5, s3 after it): the minuend keeps e2 after
  // time 0, or e2 at 5 with s3 not after it.
  EXPECT_EQ(describe(exact_order_region_subtract_term(cell_of("s1<0"),
                                                      cell_of("e2@5 t5<=t0 s3>5"))),
            "1:s1<0 e2>0 | 1:s1<0 s3<=5 e2@5 t5<=t0");
  // Lifting splits the cell on the density atom's subject into before, at and after its time.
  // Atoms the piece implies disappear: with t5<t3, the s0<5 piece drops s0<3 because 5 is before
  // 3.
  EXPECT_EQ(
      describe(exact_order_region_lift_cell_for_density_atom(cell_of("s1<3"), parse_atom("s0@5"))),
      "1:s0<5 s1<3 | 1:s0@5 s1<3 | 1:s0>5 s1<3");
  EXPECT_EQ(
      describe(exact_order_region_lift_cell_for_density_atom(cell_of("e1<=3"), parse_atom("e1@5"))),
      "1:e1<=3 e1<5 | 1:e1@5 t5<=t3 | 1:e1<=3 e1>5");
  EXPECT_EQ(describe(exact_order_region_lift_cell_for_density_atom(cell_of("s0<3 t5<t3"),
                                                                   parse_atom("s0@5"))),
            "1:s0<5 t5<t3 | 1:s0@5 t5<t3 | 1:s0>5 s0<3 t5<t3");
  // Pieces contradicting the cell are dropped.
  EXPECT_EQ(describe(exact_order_region_lift_cell_for_density_atom(cell_of("s0<3 t3<t5"),
                                                                   parse_atom("s0@5"))),
            "1:s0<3 t3<t5");
}

// The subject counts as present when the cell holds a density atom of the same kind and subject at
// any time, so s0@7 matches s0@4 while e0@7 is another kind. s1@7 cannot overlap beside s1>4 with
// t0<=t4, and s2@2 cannot overlap because time 2 is fixed; s2@7 at a latent time can.
TEST(OrderRegionSubtract, DensityBookkeeping) {
  const ExactRegionCell a = cell_of("s0@4 s1>4 t0<=t4");
  EXPECT_TRUE(exact_region_density_subject_present(a, parse_atom("s0@7")));
  EXPECT_FALSE(exact_region_density_subject_present(a, parse_atom("s1@7")));
  EXPECT_FALSE(exact_region_density_subject_present(a, parse_atom("e0@7")));
  EXPECT_FALSE(exact_region_missing_density_atom_has_positive_overlap(a, parse_atom("s1@7")));
  EXPECT_TRUE(exact_region_missing_density_atom_has_positive_overlap(a, parse_atom("s2@7")));
  EXPECT_FALSE(exact_region_missing_density_atom_has_positive_overlap(a, parse_atom("s2@2")));

  // impossible starts true, so the first call must write false itself. The listed atoms are b's
  // density atoms whose subject a does not pin (s0 is pinned). s1@7 sets impossible, because a's
  // bound on s1 rules it out.
  bool impossible = true;
  const std::vector<ExactRegionAtom> missing =
      exact_region_missing_density_atoms(a, cell_of("s0@9 s2@7 e3@8"), &impossible);
  EXPECT_FALSE(impossible);
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(describe_atom(missing[0]), "s2@7");
  EXPECT_EQ(describe_atom(missing[1]), "e3@8");
  exact_region_missing_density_atoms(a, cell_of("s1@7"), &impossible);
  EXPECT_TRUE(impossible);
}

// A Mass Tie's complement is the two strict orders. A MeasureZero equality removes nothing, so the
// cell stays whole. A Mass Identity or a self-tie leaves nothing.
TEST(OrderRegionSubtract, EqualityComplement) {
  using M = ExactRegionEqualityMass;
  using O = ExactRegionEqualityOrigin;
  const ExactRegionCell cell = cell_of("s0<3");
  EXPECT_EQ(describe(exact_order_region_equality_complement(cell, {3, 4, M::Mass, O::Tie})),
            "1:s0<3 t3<t4 | 1:s0<3 t4<t3");
  EXPECT_EQ(
      describe(exact_order_region_equality_complement(cell, {3, 4, M::MeasureZero, O::Derived})),
      "1:s0<3");
  EXPECT_EQ(describe(exact_order_region_equality_complement(cell, {3, 4, M::Mass, O::Identity})),
            "");
  EXPECT_EQ(describe(exact_order_region_equality_complement(cell, {3, 3, M::Mass, O::Tie})), "");
  // The side contradicting the cell is not kept.
  EXPECT_EQ(
      describe(exact_order_region_equality_complement(cell_of("t3<t4"), {3, 4, M::Mass, O::Tie})),
      "1:t3<t4");
  // A missing side constrains nothing, so the cell stays whole, once.
  EXPECT_EQ(describe(exact_order_region_equality_complement(cell, {-1, 4, M::Mass, O::Tie})),
            "1:s0<3");
  EXPECT_EQ(describe(exact_order_region_equality_complement(cell, {3, -1, M::Mass, O::Derived})),
            "1:s0<3");
}

// b's equality is outside the atom split, so the s0<3 piece is split again into the two strict
// orders between 3 and 4.
TEST(OrderRegionSubtract, SplitsOnEqualitiesTheRemainderLacks) {
  ExactRegionCell b = cell_of("s0<3");
  b.equalities = {{3, 4, ExactRegionEqualityMass::Mass, ExactRegionEqualityOrigin::Tie}};
  EXPECT_EQ(describe(exact_order_region_subtract_term(cell_of(""), b)),
            "1:s0>=3 | 1:s0<3 t3<t4 | 1:s0<3 t4<t3");
}

// Subtracting a region removes each of its cells in turn. a minus a is empty, and the unit region
// minus a partition of s0 is empty.
TEST(OrderRegionSubtract, RegionDifference) {
  const ExactOrderRegionExpr a = region_of({"s0<3", "s0>=3 s1<3"});
  EXPECT_EQ(describe(exact_order_region_subtract_region(a, region_of({"s1<3"}))), "1:s1>=3 s0<3");
  EXPECT_EQ(describe(exact_order_region_subtract_region(a, a)), "");
  EXPECT_EQ(describe(exact_order_region_subtract_region(exact_order_region_one(),
                                                        region_of({"s0<3", "s0>=3"}))),
            "");
}

// Union keeps a and adds b minus a, then fuses, so complementary bounds or orders collapse into
// "1:" (one cell with no atoms), and a cell inside the other is absorbed from either side. When
// both sides pin one event at two latent ids, a's cell is the one kept.
TEST(OrderRegionUnion, Cases) {
  struct Case {
    std::vector<std::string> a;
    std::vector<std::string> b;
    const char* out;
  };
  const std::vector<Case> cases = {
      // Complementary bounds fuse on the boolean side.
      {{"s0<3"}, {"s0>=3"}, "1:"},         {{"s0<3"}, {"s1<3"}, "1:s0<3 | 1:s0>=3 s1<3"},
      {{"s0<3 s1<3"}, {"s0<3"}, "1:s0<3"}, {{"s0<3"}, {"s0<3 s1<3"}, "1:s0<3"},
      {{}, {"t3<t4"}, "1:t3<t4"},          {{"t3<t4"}, {"t4<=t3"}, "1:"},
      // One event under two latent time ids is one cell, in either order.
      {{"s0@5 t5<t0"}, {"s0@6 t6<t0"}, "1:s0@5 t5<t0"},
      {{"s0@6 t6<t0"}, {"s0@5 t5<t0"}, "1:s0@6 t6<t0"},
      // Disjoint once identified, so B stays whole.
      {{"e1@6 t6<t0"}, {"e1@5 t0<=t5"}, "1:e1@6 t6<t0 | 1:e1@5 t0<=t5"},
  };
  for (const Case& c : cases) {
    ExactOrderRegionExpr a;
    ExactOrderRegionExpr b;
    for (const std::string& text : c.a) a.cells.push_back(cell_of(text));
    for (const std::string& text : c.b) b.cells.push_back(cell_of(text));
    EXPECT_EQ(describe(exact_order_region_union(a, b)), c.out);
  }
}

// The union with itself prints exactly what simplify prints for the region.
TEST(OrderRegionUnion, WithItselfIsTheSimplifiedRegion) {
  const ExactOrderRegionExpr a = region_of({"s0<3 s1>4", "s0>=3", "s0<3 s1<=4 t3<t0"});
  const std::string simplified = describe(exact_order_region_simplify(a));
  EXPECT_EQ(describe(exact_order_region_union(a, a)), simplified);
  EXPECT_EQ(simplified, "1:s1>4 s0<3 | 1:s0>=3 | 1:s0<3 s1<=4 t3<t0");
}

// Cells with equal canonical constraints merge and their coefficients add (1+2 gives 3, 1-1 drops
// the cell). Cells with coefficient 0, null cells and contradictory ones (t3<t2) are dropped.
// Fusion also applies to negative coefficients when they are equal, and a cell produced by fusion
// can fuse again with an earlier cell, as the last row's three cells do.
TEST(OrderRegionSimplify, MergesCancelsAndDrops) {
  struct Case {
    std::vector<std::pair<std::string, double>> in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {{{"s0<3", 1.0}, {"s0<3", -1.0}}, ""},
      {{{"s0<3 t3<t4 t4<t5", 1.0}, {"t3<t5 t4<t5 s0<3 t3<t4", 2.0}}, "3:s0<3 t3<t4 t4<t5"},
      {{{"s0<3", 0.0}, {"s1<3 s1>3", 1.0}, {"t3<t2", 1.0}}, ""},
      // Different coefficients are never fused.
      {{{"s0<3", 1.0}, {"s0>=3", 2.0}}, "1:s0<3 | 2:s0>=3"},
      // Axis step: the bounds' inclusiveness is not compared.
      {{{"s0<3", 1.0}, {"s0>3", 1.0}}, "1:"},
      {{{"s0<3 s1<4", -1.0}, {"s1<4 s0>3", -1.0}, {"s2>1", 1.0}}, "-1:s1<4 | 1:s2>1"},
      // A fused cell can fuse again with an earlier one.
      {{{"s0<3 s1<3", 1.0}, {"s1>=3", 1.0}, {"s0>=3 s1<3", 1.0}}, "1:"},
  };
  for (const Case& c : cases) {
    ExactOrderRegionExpr region;
    for (const auto& cell : c.in) region.cells.push_back(cell_of(cell.first, cell.second));
    EXPECT_EQ(describe(exact_order_region_simplify(region)), c.out);
  }
}

// Coefficients are ignored and implied orders removed before comparing, but strictness counts. A
// time tied to the origin (t3<=t2) is a real constraint, while t2<t3 is implied and equals the
// empty cell.
TEST(OrderRegionCompare, SameConstraintsAndContainment) {
  EXPECT_TRUE(exact_order_region_same_canonical_constraints(
      canonical_of("s0<3 t3<t4 t4<t5 t3<t5", 2.0), canonical_of("t4<t5 s0<3 t3<t4")));
  EXPECT_FALSE(exact_order_region_same_canonical_constraints(canonical_of("s0<3 t3<t4"),
                                                             canonical_of("s0<3 t3<=t4")));
  EXPECT_FALSE(
      exact_order_region_same_canonical_constraints(canonical_of("s0<3"), canonical_of("s0<=3")));
  EXPECT_FALSE(exact_order_region_same_canonical_constraints(canonical_of("s0<3"),
                                                             canonical_of("s0<3 s1>3 s1<3")));

  // A time tied to the origin is a constraint, not the whole space.
  EXPECT_FALSE(
      exact_order_region_same_canonical_constraints(canonical_of("t3<=t2"), canonical_of("")));
  EXPECT_TRUE(
      exact_order_region_same_canonical_constraints(canonical_of("t2<t3"), canonical_of("")));

  // term_subset_of(a, b) asks whether a lies inside b. A null cell is not inside anything, and any
  // cell lies inside the empty cell.
  EXPECT_TRUE(exact_order_region_term_subset_of(cell_of("s0<3 s1<3"), cell_of("s0<3")));
  EXPECT_FALSE(exact_order_region_term_subset_of(cell_of("s0<3"), cell_of("s0<3 s1<3")));
  EXPECT_TRUE(exact_order_region_term_subset_of(cell_of("s0<3 t3<t4"), cell_of("s0<4 t3<t4")));
  EXPECT_FALSE(exact_order_region_term_subset_of(cell_of("s0<3"), cell_of("s0>=3")));
  EXPECT_FALSE(exact_order_region_term_subset_of(cell_of("s0<3 s0>3"), cell_of("")));
  EXPECT_TRUE(exact_order_region_term_subset_of(cell_of("s0<3"), cell_of("")));

  // Pinned times of one subject are identified before comparing.
  EXPECT_TRUE(exact_order_region_term_subset_of(cell_of("s0@6 t6<t0"), cell_of("s0@5 t5<t0")));
  // After identification the strictness still decides: t5<t0 is inside t6<=t0, but not the
  // reverse.
  EXPECT_TRUE(exact_order_region_term_subset_of(cell_of("s0@5 t5<t0"), cell_of("s0@6 t6<t0")));
  EXPECT_TRUE(exact_order_region_term_subset_of(cell_of("e1@5 t5<t0"), cell_of("e1@6 t6<=t0")));
  EXPECT_FALSE(exact_order_region_term_subset_of(cell_of("e1@5 t5<=t0"), cell_of("e1@6 t6<t0")));
  // a already uses b's time 5; tying 5 to 6 would clash with t3<t6 and t5<=t3, so a is not inside
  // b.
  EXPECT_FALSE(
      exact_order_region_term_subset_of(cell_of("s0@6 t3<t6 t5<=t3"), cell_of("s0@5 t5<t0")));
}

// Two cells that differ only in one atom and its complement fuse into p without that atom, and q's
// coefficient is set to 0 to mark it absorbed. Cells that differ in two atoms do not fuse, and q
// is left untouched.
TEST(OrderRegionFusion, BooleanSide) {
  ExactRegionCell p = canonical_of("s0<3 s1<4");
  ExactRegionCell q = canonical_of("s0>=3 s1<4");
  EXPECT_TRUE(exact_order_region_try_merge_boolean_partition_side(&p, &q));
  EXPECT_EQ(describe(p), "s1<4");
  EXPECT_EQ(q.coefficient, 0.0);

  ExactRegionCell r = canonical_of("t3<t4 s0<3");
  ExactRegionCell s = canonical_of("t4<=t3 s0<3");
  EXPECT_TRUE(exact_order_region_try_merge_boolean_partition_side(&r, &s));
  EXPECT_EQ(describe(r), "s0<3");

  ExactRegionCell u = canonical_of("s0<3 s1<4");
  ExactRegionCell v = canonical_of("s0>=3 s1>=4");
  EXPECT_FALSE(exact_order_region_try_merge_boolean_partition_side(&u, &v));
  EXPECT_EQ(v.coefficient, 1.0);
}

// pair_axes lists every variable bounded or pinned in either cell once, sources by id before
// expressions; s2 appears in both cells but is listed once.
TEST(OrderRegionFusion, PairAxesAndSegments) {
  const std::vector<ExactOrderRegionAxis> axes =
      exact_order_region_pair_axes(cell_of("e4<3 s2<3"), cell_of("s1@5 s2>3 e4@6"));
  ASSERT_EQ(axes.size(), 3u);
  EXPECT_EQ(axes[0].kind, ExactRegionVarKind::Source);
  EXPECT_EQ(axes[0].id, 1);
  EXPECT_EQ(axes[1].kind, ExactRegionVarKind::Source);
  EXPECT_EQ(axes[1].id, 2);
  EXPECT_EQ(axes[2].kind, ExactRegionVarKind::Expression);
  EXPECT_EQ(axes[2].id, 4);

  using Shape = ExactOrderRegionAxisSegmentShape;
  struct Case {
    const char* cell;
    bool ok;
    Shape shape;
    int exact, lower, upper;
    bool lower_inclusive, upper_inclusive;
  };
  // For subject 0 a segment is a single upper or lower bound, or an exact time whose only lower
  // and upper neighbours in the orders give the interval (3 and 0). Extra orders elsewhere, such
  // as t0<t6, do not matter. The search fails when the subject is absent, has two bounds, has two
  // lower neighbours or has no upper neighbour.
  const std::vector<Case> cases = {
      {"s0<3", true, Shape::UpperOnly, -1, -1, 3, false, false},
      {"s0<=3 s1>4", true, Shape::UpperOnly, -1, -1, 3, false, true},
      {"s0>=3", true, Shape::LowerOnly, -1, 3, -1, true, false},
      {"s0@5 t3<t5 t5<t0", true, Shape::ExactInInterval, 5, 3, 0, false, false},
      {"s0@5 t3<t5 t5<=t0 t0<t6", true, Shape::ExactInInterval, 5, 3, 0, false, false},
      {"s1<3", false, Shape::None, 0, 0, 0, false, false},
      {"s0>1 s0<3", false, Shape::None, 0, 0, 0, false, false},
      {"s0@5 t3<t5 t4<t5 t5<t0", false, Shape::None, 0, 0, 0, false,
       false},                                              // two lower neighbours
      {"s0@5", false, Shape::None, 0, 0, 0, false, false},  // nothing after
  };
  for (const Case& c : cases) {
    ExactOrderRegionAxisSegment segment;
    const ExactRegionCell cell = canonical_of(c.cell);
    ASSERT_EQ(exact_order_region_simple_source_axis_segment(cell, 0, &segment), c.ok) << c.cell;
    if (!c.ok) continue;
    EXPECT_EQ(static_cast<int>(segment.shape), static_cast<int>(c.shape)) << c.cell;
    EXPECT_FALSE(segment.expression_axis);
    EXPECT_EQ(segment.subject, 0);
    EXPECT_EQ(segment.exact_time, c.exact) << c.cell;
    EXPECT_EQ(segment.lower_time, c.lower) << c.cell;
    EXPECT_EQ(segment.upper_time, c.upper) << c.cell;
    EXPECT_EQ(segment.lower_inclusive, c.lower_inclusive) << c.cell;
    EXPECT_EQ(segment.upper_inclusive, c.upper_inclusive) << c.cell;
  }

  // The rest is the cell without the segment's atoms: for subject 0 this removes s0@5, t3<t5 and
  // t5<t0 but keeps t4<t0; for subject 1 it removes only s1<3.
  ExactOrderRegionAxisSegment segment;
  const ExactRegionCell cell = canonical_of("s0@5 t3<t5 t5<t0 s1<3 t4<t0");
  ASSERT_TRUE(exact_order_region_simple_source_axis_segment(cell, 0, &segment));
  EXPECT_EQ(describe(exact_order_region_axis_segment_rest(cell, segment)), "s1<3 t4<t0");
  ASSERT_TRUE(exact_order_region_simple_source_axis_segment(cell, 1, &segment));
  EXPECT_EQ(describe(exact_order_region_axis_segment_rest(cell, segment)),
            "s0@5 t3<t5 t4<t0 t5<t0");

  // Time 5 sits between its single lower neighbour 3 and its single upper neighbour 4.
  int lower = -1;
  int upper = -1;
  EXPECT_TRUE(exact_order_region_single_adjacent_interval_for_time(canonical_of("t3<t5 t5<t4"), 5,
                                                                   &lower, &upper));
  EXPECT_EQ(lower, 3);
  EXPECT_EQ(upper, 4);
}

// One join row: cell a, cell b, the positive flag, whether a merge is expected, and a's text
// afterwards.
struct AxisCase {
  const char* a;
  const char* b;
  bool positive;
  bool merged;
  const char* out;  // the cell left in a
};

// On a merge a holds the joined cell and b's coefficient becomes 0. Exact segments join only with
// positive: s0<3 beside s0@5 between 3 and 0 becomes s0<=0, and s0>0 beside it becomes s0>=3. Two
// exact slices joined end to end at 4 become one interval from 3 to 0 under a's pinned id; a slice
// between 7 and 0 does not touch one between 3 and 4, so nothing fuses.
TEST(OrderRegionFusion, AxisStepJoinTable) {
  const std::vector<AxisCase> cases = {
      {"s0<3", "s0>3", false, true, ""},
      {"s0>3", "s0<=3", false, true, ""},
      {"s0<3 s1<4", "s0>=3 s1<4", false, true, "s1<4"},
      {"s0<3 s1<4", "s0>=3", false, false, "s0<3 s1<4"},
      {"s0<3", "s0<4", false, false, "s0<3"},
      {"s0<3", "s0>4", false, false, "s0<3"},
      // Exact segments need `positive`.
      {"s0<3", "s0@5 t3<t5 t5<t0", false, false, "s0<3"},
      {"s0<3", "s0@5 t3<t5 t5<t0", true, true, "s0<=0"},
      {"s0@5 t3<t5 t5<t0", "s0<3", true, true, "s0<=0"},
      {"s0>0", "s0@5 t3<t5 t5<t0", true, true, "s0>=3"},
      {"s0@5 t3<t5 t5<t0", "s0>0", true, true, "s0>=3"},
      {"s0@5 t3<t5 t5<t4", "s0@6 t4<t6 t6<t0", true, true, "s0@5 t3<t5 t5<t0"},
      {"s0@6 t4<t6 t6<t0", "s0@5 t3<t5 t5<t4", true, true, "s0@6 t3<t6 t6<t0"},
      {"s0@5 t3<t5 t5<t4", "s0@6 t7<t6 t6<t0", true, false, "s0@5 t3<t5 t5<t4"},
      // Expression axes.
      {"e1<=3", "e1>3", false, true, ""},
      {"e1<3", "e1@5 t3<t5 t5<t0", true, true, "e1<=0"},
      {"e1>=0", "e1@5 t3<t5 t5<t0", true, true, "e1>=3"},
      {"e1<=3 e1<=4", "e1>3", false, false, "e1<=3 e1<=4"},
  };
  for (const AxisCase& c : cases) {
    ExactRegionCell a = canonical_of(c.a);
    ExactRegionCell b = canonical_of(c.b);
    EXPECT_EQ(exact_order_region_try_merge_axis_partition_step(&a, &b, c.positive), c.merged)
        << c.a << " with " << c.b;
    EXPECT_EQ(describe(a), c.out) << c.a << " with " << c.b;
    EXPECT_EQ(b.coefficient, c.merged ? 0.0 : 1.0) << c.a << " with " << c.b;
  }

  // Different coefficients block fusion, and so does a null b, even with positive set.
  ExactRegionCell a = canonical_of("s0<3", 1.0);
  ExactRegionCell b = canonical_of("s0>3", 2.0);
  EXPECT_FALSE(exact_order_region_try_merge_axis_partition_step(&a, &b, true));
  b = canonical_of("s0>3 s0<3");
  b.coefficient = 1.0;
  EXPECT_FALSE(exact_order_region_try_merge_axis_partition_step(&a, &b, true));
}

// Minimization works in place: an absorbed cell gets coefficient 0.
TEST(OrderRegionFusion, MinimizeUnionCells) {
  // With `positive` an exact slice joins the interval beside it.
  std::vector<ExactRegionCell> cells = {canonical_of("s0<3"), canonical_of("s0@5 t3<t5 t5<t0")};
  std::vector<ExactRegionCell> kept = cells;
  exact_order_region_minimize_union_cells(&kept, false);
  EXPECT_EQ(kept[0].coefficient, 1.0);
  EXPECT_EQ(kept[1].coefficient, 1.0);
  exact_order_region_minimize_union_cells(&cells, true);
  EXPECT_EQ(cells[0].coefficient, 0.0);
  EXPECT_EQ(describe(cells[1]), "s0<=0");

  // The merged cell stays at the later index whichever side absorbed the other.
  std::vector<ExactRegionCell> swapped = {canonical_of("s0<3 s1<4"), canonical_of("s0>=3 s1<4")};
  exact_order_region_minimize_union_cells(&swapped, false);
  EXPECT_EQ(swapped[0].coefficient, 0.0);
  EXPECT_EQ(describe(swapped[1]), "s1<4");

  // Null cells and NaN coefficients never fuse.
  std::vector<ExactRegionCell> blocked = {canonical_of("s0<3"), canonical_of("s0>=3")};
  blocked[1].null = true;
  exact_order_region_minimize_union_cells(&blocked, true);
  EXPECT_EQ(blocked[0].coefficient, 1.0);
  EXPECT_EQ(blocked[1].coefficient, 1.0);
  std::vector<ExactRegionCell> nan = {canonical_of("s0<3"), canonical_of("s0>=3")};
  nan[0].coefficient = nan[1].coefficient = std::numeric_limits<double>::quiet_NaN();
  exact_order_region_minimize_union_cells(&nan, true);
  EXPECT_TRUE(std::isnan(nan[0].coefficient));
  EXPECT_TRUE(std::isnan(nan[1].coefficient));
  EXPECT_EQ(describe(nan[1]), "s0>=3");
}

// Among positive cells a subset is absorbed whichever comes first, and an exact slice joins the
// interval beside it; a negative cell neither absorbs nor is absorbed.
TEST(OrderRegionFusion, PositiveUnion) {
  struct Case {
    std::vector<std::pair<std::string, double>> in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {{{"s0<3", 1.0}, {"s0<3 s1<3", 1.0}}, "1:s0<3"},
      {{{"s0<3 s1<3", 1.0}, {"s0<3", 1.0}}, "1:s0<3"},
      {{{"s0<3", 1.0}, {"s0@5 t3<t5 t5<t0", 1.0}}, "1:s0<=0"},
      // Only positive cells absorb or are absorbed.
      {{{"s0<3", -1.0}, {"s0<3 s1<3", 1.0}}, "-1:s0<3 | 1:s0<3 s1<3"},
      {{{"s0<3", 1.0}, {"s1<3", 1.0}}, "1:s0<3 | 1:s1<3"},
  };
  for (const Case& c : cases) {
    ExactOrderRegionExpr region;
    for (const auto& cell : c.in) region.cells.push_back(cell_of(cell.first, cell.second));
    EXPECT_EQ(describe(exact_order_region_minimize_positive_union(region)), c.out);
  }
}

// Counters accumulate across calls. expr_relation_atoms is 2 because e1<=4 and e3>4 count while
// the density atom e2@5 does not; cells 0 and 2 do not overlap, since s0<3 excludes s0>=3.
TEST(OrderRegionMetrics, RecordsSymbolicCounters) {
  ExactComplexityMetrics metrics;
  ExactOrderRegionExpr region = region_of({"s0<3 e1<=4 e2@5 e3>4", "s1<3", "s0>=3"});
  region.cells[0].coefficient = -1.0;
  exact_order_region_record_metrics(&metrics, region);
  EXPECT_EQ(metrics.symbolic_regions, 1);
  EXPECT_EQ(metrics.symbolic_cells, 3);
  EXPECT_EQ(metrics.max_symbolic_cells_per_region, 3);
  EXPECT_EQ(metrics.negative_symbolic_cells, 1);
  EXPECT_EQ(metrics.expr_relation_atoms, 2);
  EXPECT_EQ(metrics.overlapping_symbolic_cell_pairs, 2);  // (0, 1) and (1, 2)

  // A second call adds one region and one cell, the maximum stays 3, compiled_nodes is untouched,
  // and a null metrics pointer is accepted.
  exact_order_region_record_metrics(&metrics, region_of({"s4<3"}));
  EXPECT_EQ(metrics.symbolic_regions, 2);
  EXPECT_EQ(metrics.symbolic_cells, 4);
  EXPECT_EQ(metrics.max_symbolic_cells_per_region, 3);
  EXPECT_EQ(metrics.compiled_nodes, 0);
  exact_order_region_record_metrics(nullptr, region);
}

}  // namespace

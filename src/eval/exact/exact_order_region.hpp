/*
 * Declares the data model for order-region cells and the operations on them. A cell is a
 * coefficient times a conjunction of atoms (source, expression and time-order constraints), plus
 * recorded equalities between time ids. An ExactOrderRegionExpr is the sum of its cells. Time ids
 * are plain ints: the first few are reserved and the rest are handed out by
 * ExactOrderRegionBuilder. Insertion functions add constraints to a cell, rewriting functions
 * substitute or strip times and canonicalize, and queries read atoms back or build a closure of
 * the order relations between a cell's times.
 */
#pragma once

// Order-region cells: conjunctions of order constraints between source
// finishing times, expression completion times and named time points, with a
// real coefficient. A region is the weighted sum of its cells.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tervalen {
namespace eval {
namespace detail {

// Fixed time ids. Latent times start at kExactFirstLatentTime.
constexpr int kExactNoTime = -1;
// The time t at which regions are stated; the outcome compiler pins target and competitor firings
// relative to this id.
constexpr int kExactEvaluationTime = 0;
constexpr int kExactIntegrationTime = 1;
// Used by the outcome compiler as the readiness time whenever no other readiness is given.
constexpr int kExactOriginTime = 2;
// Ids from here up are latent times minted by ExactOrderRegionBuilder, so they never collide with
// the reserved ids 0 to 2.
constexpr int kExactFirstLatentTime = 3;

// Mints latent time ids. Each call advances the counter by one, so ids from one builder never
// repeat while next_time is left alone.
struct ExactOrderRegionBuilder {
  int next_time = kExactFirstLatentTime;

  // Post-increment returns the current id and then advances: on a new builder the first call
  // returns 3 and the second returns 4.
  int fresh_time() { return next_time++; }
};

// Selects what ExactRegionVar::id indexes: a source, an expression or a time id.
enum class ExactRegionVarKind : std::uint8_t { Source = 0, Expression = 1, Time = 2 };

struct ExactRegionVar {
  ExactRegionVarKind kind = ExactRegionVarKind::Source;
  // kExactNoTime marks the variable as unset.
  int id = kExactNoTime;
};

enum class ExactRegionAtomKind : std::uint8_t {
  Exact = 0,      // source finishes exactly at rhs (density)
  Lower = 1,      // source > rhs (>= when inclusive)
  Upper = 2,      // source < rhs (<= when inclusive)
  ExprBy = 3,     // expression completed by rhs (<=, < when not inclusive)
  ExprAfter = 4,  // expression not completed by rhs
  ExprExact = 5,  // expression completes exactly at rhs (density)
  TimeOrder = 6,  // lhs < rhs when strict, else <=
};

// One constraint of a cell. lhs is the subject: a source, an expression, or the earlier time for
// TimeOrder. rhs is the time it is compared with, read as rhs.id.
struct ExactRegionAtom {
  ExactRegionAtomKind kind = ExactRegionAtomKind::Exact;
  ExactRegionVar lhs;
  ExactRegionVar rhs;
  // Read only by the kinds whose comments above mention inclusion; stored as 0 or 1.
  std::uint8_t inclusive = 0;
  // Defaults to 1, so a TimeOrder atom whose strict field is never set is strict.
  std::uint8_t strict = 1;
};

bool exact_region_atom_less(const ExactRegionAtom& a, const ExactRegionAtom& b);
bool exact_region_atom_equal(const ExactRegionAtom& a, const ExactRegionAtom& b);

// Tags an equality between two times as either measure-zero or carrying mass.
enum class ExactRegionEqualityMass : std::uint8_t { MeasureZero = 0, Mass = 1 };

enum class ExactRegionEqualityOrigin : std::uint8_t { Derived = 0, Tie = 1, Identity = 2 };

// Records that times a and b coincide within a cell, together with the equality's mass tag and the
// way it arose.
struct ExactRegionEquality {
  int a = kExactNoTime;
  int b = kExactNoTime;
  ExactRegionEqualityMass mass = ExactRegionEqualityMass::MeasureZero;
  ExactRegionEqualityOrigin origin = ExactRegionEqualityOrigin::Derived;
};

bool exact_region_equality_less(const ExactRegionEquality& x, const ExactRegionEquality& y);
bool operator==(const ExactRegionEquality& x, const ExactRegionEquality& y);

// A coefficient times the conjunction of its atoms and equalities. The outcome compiler drops a
// cell that has become null or has coefficient zero instead of keeping it in a region.
struct ExactRegionCell {
  double coefficient = 1.0;
  std::vector<ExactRegionAtom> atoms;
  std::vector<ExactRegionEquality> equalities;
  bool null = false;
};

// An empty cell list is the zero region; the outcome compiler uses it for "never", for example
// nothing being ready strictly before the origin.
struct ExactOrderRegionExpr {
  std::vector<ExactRegionCell> cells;
};

// The outcome compiler starts conjunctions from this region and uses it as the "always" region.
ExactOrderRegionExpr exact_order_region_one();

// Flattened view of one source atom as returned by exact_region_source_atoms. The atom kind is
// fixed by the query, not stored here.
struct ExactOrderRegionSourceTime {
  int source = -1;
  int time = kExactNoTime;
  std::uint8_t inclusive = 0;
};
bool operator<(const ExactOrderRegionSourceTime& x, const ExactOrderRegionSourceTime& y);
bool operator==(const ExactOrderRegionSourceTime& x, const ExactOrderRegionSourceTime& y);

// Flattened TimeOrder atom: before precedes after, strictly when strict is 1.
struct ExactOrderRegionTimeOrder {
  int before = kExactNoTime;
  int after = kExactNoTime;
  std::uint8_t strict = 0;
};
bool operator<(const ExactOrderRegionTimeOrder& x, const ExactOrderRegionTimeOrder& y);
bool operator==(const ExactOrderRegionTimeOrder& x, const ExactOrderRegionTimeOrder& y);

// Flattened expression atom. by separates "completed by time" from "not completed by time", and
// density marks an exact completion, as the kind 3 to 5 helper constructors set them.
struct ExactOrderRegionExprValueFactor {
  int expr = -1;
  int time = kExactNoTime;
  std::uint8_t by = 0;
  std::uint8_t inclusive = 0;
  std::uint8_t density = 0;
};
bool operator<(const ExactOrderRegionExprValueFactor& x, const ExactOrderRegionExprValueFactor& y);
bool operator==(const ExactOrderRegionExprValueFactor& x, const ExactOrderRegionExprValueFactor& y);

// Entries of ExactOrderRegionTimeClosure::relation, from times[i] to times[j].
constexpr std::uint8_t kExactTimeUnrelated = 0;
constexpr std::uint8_t kExactTimeAtOrBefore = 1;  // times[i] <= times[j]
constexpr std::uint8_t kExactTimeBefore = 2;      // times[i] < times[j]

// relation[i * n + j] relates times[i] to times[j].
struct ExactOrderRegionTimeClosure {
  // The time ids related by the closure; a time's position in this vector indexes relation.
  std::vector<int> times;
  // Holds n * n entries for n = times.size(), each one of the kExactTime relation constants above.
  std::vector<std::uint8_t> relation;
  std::vector<int> representative;
  bool contradictory = false;
};

// Constraint insertion. A null cell is left unchanged; -1 ids are ignored.
void exact_order_region_append_exact(ExactRegionCell* cell, int source, int time);
void exact_order_region_append_lower(ExactRegionCell* cell, int source, int time, bool inclusive);
void exact_order_region_append_upper(ExactRegionCell* cell, int source, int time, bool inclusive);
void exact_order_region_append_time_order(ExactRegionCell* cell, int before, int after,
                                          bool strict);
void exact_order_region_append_expr_factor(ExactRegionCell* cell,
                                           const ExactOrderRegionExprValueFactor& factor);
void exact_order_region_append_atom(ExactRegionCell* cell, const ExactRegionAtom& atom);
void exact_region_append_equality(ExactRegionCell* cell, int a, int b, ExactRegionEqualityMass mass,
                                  ExactRegionEqualityOrigin origin);

// Rewriting.
void exact_order_region_replace_time(ExactRegionCell* cell, int from, int to);
void exact_order_region_remove_exact_source_time(ExactRegionCell* cell, int source, int time);
void exact_order_region_remove_expr_density_time(ExactRegionCell* cell, int expr, int time);
void exact_order_region_remove_orders_touching_time(ExactRegionCell* cell, int time);
void exact_region_normalize_equalities(ExactRegionCell* cell);
void exact_order_region_canonicalize_term(ExactRegionCell* cell);

// Queries.
int exact_order_region_exact_time_for_source(const ExactRegionCell& cell, int source);
std::vector<ExactOrderRegionSourceTime> exact_region_source_atoms(const ExactRegionCell& cell,
                                                                  ExactRegionAtomKind kind);
std::vector<ExactOrderRegionExprValueFactor> exact_region_expr_atoms(const ExactRegionCell& cell);
std::vector<ExactOrderRegionTimeOrder> exact_region_time_order_atoms(const ExactRegionCell& cell);
std::vector<ExactRegionAtom> exact_order_region_boolean_atoms(const ExactRegionCell& cell);
std::vector<ExactRegionAtom> exact_order_region_density_atoms(const ExactRegionCell& cell);
std::vector<ExactRegionEquality> exact_region_constraint_equalities(const ExactRegionCell& cell);
bool exact_order_region_exact_sources_consistent(const ExactRegionCell& cell);
bool exact_order_region_contains_source_time(const std::vector<ExactOrderRegionSourceTime>& list,
                                             int source, int time, bool inclusive);
// The outcome compiler counts a cell as contributing only when this holds and the cell's
// coefficient is positive.
bool exact_order_region_cell_has_positive_measure(const ExactRegionCell& cell);

// Time closure.
ExactOrderRegionTimeClosure exact_order_region_build_time_closure(const ExactRegionCell& cell);
std::size_t exact_order_region_time_pos(const ExactOrderRegionTimeClosure& closure, int time);
std::uint8_t exact_order_region_canonical_relation(const ExactOrderRegionTimeClosure& closure,
                                                   int a, int b);
std::vector<int> exact_order_region_canonical_time_ids(const ExactOrderRegionTimeClosure& closure);
std::vector<ExactOrderRegionTimeOrder> exact_order_region_canonical_time_orders(
    const ExactOrderRegionTimeClosure& closure);
void exact_order_region_append_time_id(std::vector<int>* ids, int id);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

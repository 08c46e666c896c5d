/*
 * Set algebra over order-region cells: intersection and conjunction, difference, union,
 * simplification and fusion of neighbouring cells. Difference first renames the subtrahend's
 * pinned times onto the minuend's and moves clashing latent times apart, then splits the minuend
 * on any density the subtrahend has and it lacks, and finally peels the subtrahend's boolean
 * atoms, equalities and densities off as disjoint pieces. Simplification sums the coefficients of
 * cells with equal canonical constraints and fuses pairs that partition a boolean atom or an axis,
 * caching what each cell derives. A thread-local builder, installed by ExactRegionFreshTimeScope,
 * hands out the fresh latent times that difference needs.
 */
#include "eval/exact/exact_region_algebra.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "eval/exact/exact_order_region_internal.hpp"

namespace tervalen {
namespace eval {
namespace detail {

namespace {

using AtomKind = ExactRegionAtomKind;
using VarKind = ExactRegionVarKind;
using Mass = ExactRegionEqualityMass;
using Origin = ExactRegionEqualityOrigin;
using Shape = ExactOrderRegionAxisSegmentShape;

// Bound atoms swap direction and flip inclusiveness, so "by t inclusive" becomes "after t
// exclusive"; a time order swaps its sides and flips strictness, so strict x<y becomes non-strict
// y<=x. Any other kind, such as an exact atom, comes back unchanged.
ExactRegionAtom negate_atom(const ExactRegionAtom& atom) {
  ExactRegionAtom out = atom;
  switch (atom.kind) {
    case AtomKind::Upper:
      out.kind = AtomKind::Lower;
      out.inclusive = atom.inclusive ? 0 : 1;
      break;
    case AtomKind::Lower:
      out.kind = AtomKind::Upper;
      out.inclusive = atom.inclusive ? 0 : 1;
      break;
    case AtomKind::ExprBy:
      out.kind = AtomKind::ExprAfter;
      out.inclusive = atom.inclusive ? 0 : 1;
      break;
    case AtomKind::ExprAfter:
      out.kind = AtomKind::ExprBy;
      out.inclusive = atom.inclusive ? 0 : 1;
      break;
    case AtomKind::TimeOrder:
      out.lhs = atom.rhs;
      out.rhs = atom.lhs;
      out.strict = atom.strict ? 0 : 1;
      break;
    default:
      break;
  }
  return out;
}

ExactRegionCell canonical_copy(const ExactRegionCell& cell) {
  ExactRegionCell copy = cell;
  exact_order_region_canonicalize_term(&copy);
  return copy;
}

// The coefficient of the target is left as it is, so a fused cell keeps its own weight.
void take_constraints(ExactRegionCell* target, const ExactRegionCell& source) {
  target->atoms = source.atoms;
  target->equalities = source.equalities;
  target->null = source.null;
}

// Order-sensitive, so both lists must already be in canonical order to compare as sets.
bool same_atom_lists(const std::vector<ExactRegionAtom>& a, const std::vector<ExactRegionAtom>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), exact_region_atom_equal);
}

// Succeeds only when the cell has exactly one atom on this expression; with zero or two atoms the
// axis is not a simple segment and fusion skips it.
bool expr_axis_segment(const ExactRegionCell& cell, int expr,
                       ExactOrderRegionAxisSegment* segment) {
  const ExactRegionAtom* factor = nullptr;
  int factors = 0;
  for (const ExactRegionAtom& atom : cell.atoms) {
    if (exact_region_is_expr_atom(atom, expr)) {
      factor = &atom;
      ++factors;
    }
  }
  if (factors != 1) return false;
  ExactOrderRegionAxisSegment out;
  out.expression_axis = true;
  out.subject = expr;
  // A density needs a unique predecessor and successor time to form the interval the exact time
  // sits in.
  if (factor->kind == AtomKind::ExprExact) {
    out.shape = Shape::ExactInInterval;
    out.exact_time = factor->rhs.id;
    if (!exact_order_region_single_adjacent_interval_for_time(cell, out.exact_time, &out.lower_time,
                                                              &out.upper_time)) {
      return false;
    }
  } else if (factor->kind == AtomKind::ExprAfter) {
    out.shape = Shape::LowerOnly;
    out.lower_time = factor->rhs.id;
    out.lower_inclusive = factor->inclusive != 0;
  } else {
    out.shape = Shape::UpperOnly;
    out.upper_time = factor->rhs.id;
    out.upper_inclusive = factor->inclusive != 0;
  }
  *segment = out;
  return true;
}

bool axis_segment(const ExactRegionCell& cell, const ExactOrderRegionAxis& axis,
                  ExactOrderRegionAxisSegment* segment) {
  if (axis.kind == VarKind::Source)
    return exact_order_region_simple_source_axis_segment(cell, axis.id, segment);
  return expr_axis_segment(cell, axis.id, segment);
}

// None means the two segments cover the whole axis, so the joined cell keeps no constraint on that
// subject.
enum class MergedSegment { None, UpperInclusive, LowerInclusive, Exact };

struct AxisJoin {
  MergedSegment merged = MergedSegment::None;
  // Chooses whose rest becomes the base of the joined cell; the rests compare equal, but this
  // keeps the side whose ids the row reads.
  bool base_is_a = true;
  int time = kExactNoTime;        // bound time of the merged upper/lower segment
  int exact_time = kExactNoTime;  // merged exact segment: exact_time in (lower, upper)
  int lower = kExactNoTime;
  int upper = kExactNoTime;
};

// Rows are tried in a fixed order; conditions compare time ids only.
bool join_segments(const ExactOrderRegionAxisSegment& a, const ExactOrderRegionAxisSegment& b,
                   AxisJoin* join) {
  // Example: a is "by t" and b is "exactly at e with t<e<u": the union is "by u inclusive". Upper
  // at t with lower at t is the full axis, so nothing is added.
  auto shapes = [&](Shape x, Shape y) { return a.shape == x && b.shape == y; };
  AxisJoin out;
  if (shapes(Shape::UpperOnly, Shape::LowerOnly) && a.upper_time == b.lower_time) {
    out.merged = MergedSegment::None;
  } else if (shapes(Shape::UpperOnly, Shape::ExactInInterval) && a.upper_time == b.lower_time) {
    out.merged = MergedSegment::UpperInclusive;
    out.time = b.upper_time;
  } else if (shapes(Shape::LowerOnly, Shape::UpperOnly) && a.lower_time == b.upper_time) {
    out.merged = MergedSegment::None;
  } else if (shapes(Shape::ExactInInterval, Shape::UpperOnly) && a.lower_time == b.upper_time) {
    out.merged = MergedSegment::UpperInclusive;
    out.time = a.upper_time;
    out.base_is_a = false;
  } else if (shapes(Shape::LowerOnly, Shape::ExactInInterval) && a.lower_time == b.upper_time) {
    out.merged = MergedSegment::LowerInclusive;
    out.time = b.lower_time;
  } else if (shapes(Shape::ExactInInterval, Shape::LowerOnly) && a.upper_time == b.lower_time) {
    out.merged = MergedSegment::LowerInclusive;
    out.time = a.lower_time;
    out.base_is_a = false;
  } else if (shapes(Shape::ExactInInterval, Shape::ExactInInterval) &&
             a.upper_time == b.lower_time) {
    out.merged = MergedSegment::Exact;
    out.exact_time = a.exact_time;
    out.lower = a.lower_time;
    out.upper = b.upper_time;
  } else if (shapes(Shape::ExactInInterval, Shape::ExactInInterval) &&
             a.lower_time == b.upper_time) {
    out.merged = MergedSegment::Exact;
    out.exact_time = a.exact_time;
    out.lower = b.lower_time;
    out.upper = a.upper_time;
  } else {
    return false;
  }
  *join = out;
  return true;
}

// Looks at both sides of every atom and every equality, so any use of the id counts.
bool cell_mentions_time(const ExactRegionCell& cell, int time) {
  for (const ExactRegionAtom& atom : cell.atoms) {
    if (atom.lhs.kind == VarKind::Time && atom.lhs.id == time) return true;
    if (atom.rhs.kind == VarKind::Time && atom.rhs.id == time) return true;
  }
  for (const ExactRegionEquality& equality : cell.equalities) {
    if (equality.a == time || equality.b == time) return true;
  }
  return false;
}

// Exact atoms of sources and density atoms of expressions.
bool is_pinning_atom(const ExactRegionAtom& atom) {
  return (atom.kind == AtomKind::Exact && atom.lhs.kind == VarKind::Source) ||
         (atom.kind == AtomKind::ExprExact && atom.lhs.kind == VarKind::Expression);
}

// The time at which `cell` pins the subject of the density atom, or -1.
int subject_pinned_time(const ExactRegionCell& cell, const ExactRegionAtom& atom) {
  if (atom.kind == AtomKind::Exact)
    return exact_order_region_exact_time_for_source(cell, atom.lhs.id);
  if (atom.kind == AtomKind::ExprExact)
    return exact_region_density_time_for_expr(cell, atom.lhs.id);
  return kExactNoTime;
}

enum class PinnedRenaming {
  // Every pinned time of b, each with an identity tie in a.
  Intersect,
  // Latent pinned times only: such a time only names the subject's time, so a
  // needs the tie only where it uses b's time itself. A fixed time of b is a
  // real constraint, not a name, and is left to the density step.
  Align,
};

// Where a and b pin one subject at different times, b's pinned time is renamed
// onto a's. Returns whether a took an identity tie.
bool rename_pinned_times(ExactRegionCell* a, ExactRegionCell* b, PinnedRenaming renaming) {
  // Align starts at the first latent id, so fixed times of b are never renamed; Intersect starts
  // at zero and renames every non-negative pinned time.
  const int lowest = renaming == PinnedRenaming::Align ? kExactFirstLatentTime : 0;
  bool tied = false;
  for (std::size_t i = 0; i < b->atoms.size(); ++i) {
    const ExactRegionAtom atom = b->atoms[i];
    if (!is_pinning_atom(atom)) continue;
    const int pinned = subject_pinned_time(*a, atom);
    const int time = atom.rhs.id;
    // Skipped when a does not pin the subject, when b's time is below the range, or when both
    // already use one time.
    if (pinned < 0 || time < lowest || pinned == time) continue;
    if (renaming == PinnedRenaming::Intersect || cell_mentions_time(*a, time)) {
      exact_region_append_equality(a, pinned, time, Mass::Mass, Origin::Identity);
      tied = true;
    }
    // b is renamed even when a takes no tie, so its atoms talk about a's time id from here on.
    exact_order_region_replace_time(b, time, pinned);
  }
  return tied;
}

// Renames b's pinned times onto a's, as intersection does, before difference
// and containment compare the two; when a took a tie it is canonicalised and
// b follows a's renaming.
void align_pinned_times(ExactRegionCell* a, ExactRegionCell* b) {
  if (a->null || b->null) return;
  // Without a tie, only b changed and a's closure is as before, so nothing more is needed.
  if (!rename_pinned_times(a, b, PinnedRenaming::Align)) return;
  // The closure is built before canonicalising a so its representatives describe the classes the
  // new tie created; b is then renamed onto the same representatives.
  const ExactOrderRegionTimeClosure closure = exact_order_region_build_time_closure(*a);
  exact_order_region_canonicalize_term(a);
  // On a contradiction b is left as it is; callers test a->null and stop there.
  if (a->null || closure.contradictory) return;
  for (std::size_t i = 0; i < closure.times.size(); ++i) {
    exact_order_region_replace_time(b, closure.times[i], closure.representative[i]);
  }
}


// Null outside any ExactRegionFreshTimeScope on this thread; then fresh ids are only the next id
// above both cells.
thread_local ExactOrderRegionBuilder* fresh_time_builder = nullptr;

int largest_time_id(const ExactRegionCell& cell) {
  // Starts at the origin time, so a cell that names no time yields that id.
  int largest = kExactOriginTime;
  for (const ExactRegionAtom& atom : cell.atoms) {
    if (atom.lhs.kind == VarKind::Time) largest = std::max(largest, atom.lhs.id);
    if (atom.rhs.kind == VarKind::Time) largest = std::max(largest, atom.rhs.id);
  }
  for (const ExactRegionEquality& equality : cell.equalities) {
    largest = std::max(largest, std::max(equality.a, equality.b));
  }
  return largest;
}

int fresh_latent_time(const ExactRegionCell& a, const ExactRegionCell& b) {
  // Example: largest ids 5 and 7 give 8; a builder whose next_time is 3 is raised to 8 before it
  // hands out a time, so its ids never collide with those two cells.
  const int above = std::max(largest_time_id(a), largest_time_id(b)) + 1;
  if (fresh_time_builder == nullptr) return above;
  if (fresh_time_builder->next_time < above) fresh_time_builder->next_time = above;
  return fresh_time_builder->fresh_time();
}

// Each cell is integrated over its own latent times, so a latent time at
// which b pins a subject that a does not pin is not the instant a calls by
// the same id: b's time is renamed apart before the two cells are compared.
void separate_latent_times(const ExactRegionCell& a, ExactRegionCell* b) {
  for (const ExactRegionAtom& atom : exact_order_region_density_atoms(*b)) {
    const int time = atom.rhs.id;
    // Only latent times whose subject a does not pin and which a itself uses clash; anything else
    // keeps its id.
    if (time < kExactFirstLatentTime || exact_region_density_subject_present(a, atom) ||
        !cell_mentions_time(a, time)) {
      continue;
    }
    exact_order_region_replace_time(b, time, fresh_latent_time(a, *b));
  }
}

// Latent times only ever stand for instants at or before the evaluation time
// (the planner bounds every one by time 0). A cell that does not pin the
// subject of a density at latent time c is therefore split into "the subject
// after time 0" and "the subject exactly at c, c at or before time 0";
// splitting it at c itself would leave c unbound in the pieces beside c.
bool lift_cell_below_evaluation_time(const ExactRegionCell& cell, const ExactRegionAtom& atom,
                                     ExactOrderRegionExpr* out) {
  const int time = atom.rhs.id;
  // A fixed time, or a latent time the cell already uses, falls back to the generic three-way
  // lift.
  if (time < kExactFirstLatentTime || cell_mentions_time(cell, time)) return false;
  if (atom.kind != AtomKind::Exact && atom.kind != AtomKind::ExprExact) return false;
  const int subject = atom.lhs.id;
  ExactRegionCell after = cell;
  ExactRegionCell pinned = cell;
  if (atom.kind == AtomKind::Exact) {
    // The "after" piece puts the subject strictly after the evaluation time, with no reference to
    // the latent time.
    exact_order_region_append_lower(&after, subject, kExactEvaluationTime, false);
    exact_order_region_append_exact(&pinned, subject, time);
  } else {
    exact_order_region_append_expr_factor(
        &after, exact_region_expr_not_completed_by(subject, kExactEvaluationTime, false));
    exact_order_region_append_expr_factor(&pinned, exact_region_expr_completes_at(subject, time));
  }
  // Non-strict order: the latent time lies at or before the evaluation time.
  exact_order_region_append_time_order(&pinned, time, kExactEvaluationTime, false);
  out->cells.clear();
  for (ExactRegionCell* piece : {&after, &pinned}) {
    exact_order_region_canonicalize_term(piece);
    // Pieces made contradictory by the new atoms are dropped, so the output may hold one cell or
    // none.
    if (!piece->null) out->cells.push_back(std::move(*piece));
  }
  return true;
}

ExactOrderRegionExpr lift_for_subtraction(const ExactRegionCell& cell, const ExactRegionAtom& atom) {
  ExactOrderRegionExpr out;
  if (lift_cell_below_evaluation_time(cell, atom, &out)) return out;
  return exact_order_region_lift_cell_for_density_atom(cell, atom);
}

}  // namespace

// Saves the previous builder and restores it on destruction, so scopes nest per thread.
ExactRegionFreshTimeScope::ExactRegionFreshTimeScope(ExactOrderRegionBuilder* builder)
    : previous_(fresh_time_builder) {
  fresh_time_builder = builder;
}

ExactRegionFreshTimeScope::~ExactRegionFreshTimeScope() { fresh_time_builder = previous_; }

// Orders by kind first and then id; pair axes are sorted with it.
bool exact_order_region_axis_less(const ExactOrderRegionAxis& a, const ExactOrderRegionAxis& b) {
  if (a.kind != b.kind) return a.kind < b.kind;
  return a.id < b.id;
}

// ---------------------------------------------------------------------------
// Intersection and conjunction

ExactRegionCell exact_order_region_intersect_terms(const ExactRegionCell& a,
                                                   const ExactRegionCell& b) {
  ExactRegionCell out = a;
  // The coefficient is the product even when the result is null.
  out.coefficient = a.coefficient * b.coefficient;
  if (a.null || b.null) {
    out.null = true;
    return out;
  }
  ExactRegionCell other = b;
  // a ties each time where it and b pin one subject, and b is renamed onto a's times before its
  // atoms are copied.
  rename_pinned_times(&out, &other, PinnedRenaming::Intersect);
  for (const ExactRegionEquality& equality : other.equalities) {
    exact_region_append_equality(&out, equality.a, equality.b, equality.mass, equality.origin);
  }
  // b's atoms are appended grouped by kind: time orders, then source exact, lower and upper atoms,
  // then expression atoms.
  const AtomKind order[] = {AtomKind::TimeOrder, AtomKind::Exact, AtomKind::Lower, AtomKind::Upper};
  for (AtomKind kind : order) {
    for (const ExactRegionAtom& atom : other.atoms) {
      if (atom.kind == kind) exact_order_region_append_atom(&out, atom);
    }
  }
  for (const ExactRegionAtom& atom : other.atoms) {
    if (exact_region_is_expr_atom(atom)) exact_order_region_append_atom(&out, atom);
  }
  return out;
}

ExactOrderRegionExpr exact_order_region_conjoin(const ExactOrderRegionExpr& a,
                                                const ExactOrderRegionExpr& b) {
  ExactOrderRegionExpr out;
  for (const ExactRegionCell& x : a.cells) {
    for (const ExactRegionCell& y : b.cells) {
      ExactRegionCell cell = exact_order_region_intersect_terms(x, y);
      if (!cell.null && cell.coefficient != 0.0) out.cells.push_back(std::move(cell));
    }
  }
  return out;
}

// Cells are moved over without merging or simplifying.
void exact_order_region_append_expr(ExactOrderRegionExpr* region, ExactOrderRegionExpr more) {
  for (ExactRegionCell& cell : more.cells) region->cells.push_back(std::move(cell));
}

// ---------------------------------------------------------------------------
// Density bookkeeping

bool exact_region_density_subject_present(const ExactRegionCell& cell,
                                          const ExactRegionAtom& atom) {
  return subject_pinned_time(cell, atom) >= 0;
}

// True unless the time is fixed at or below the origin, or the cell already has a lower bound on
// the subject (Lower for a source, ExprAfter for an expression) whose time the closure orders
// after the evaluation time.
bool exact_region_missing_density_atom_has_positive_overlap(const ExactRegionCell& cell,
                                                            const ExactRegionAtom& atom) {
  const int time = atom.rhs.id;
  if (time <= kExactOriginTime) return false;
  const ExactOrderRegionTimeClosure closure = exact_order_region_build_time_closure(cell);
  const AtomKind blocking = atom.kind == AtomKind::Exact ? AtomKind::Lower : AtomKind::ExprAfter;
  for (const ExactRegionAtom& bound : cell.atoms) {
    if (bound.kind != blocking || bound.lhs.kind != atom.lhs.kind || bound.lhs.id != atom.lhs.id)
      continue;
    if (exact_order_region_canonical_relation(closure, kExactEvaluationTime, bound.rhs.id) !=
        kExactTimeUnrelated) {
      return false;
    }
  }
  return true;
}

// Collects b's densities whose subject a does not pin; impossible, when not null, is set if any of
// them has no positive overlap with a.
std::vector<ExactRegionAtom> exact_region_missing_density_atoms(const ExactRegionCell& a,
                                                                const ExactRegionCell& b,
                                                                bool* impossible) {
  std::vector<ExactRegionAtom> missing;
  bool blocked = false;
  for (const ExactRegionAtom& atom : exact_order_region_density_atoms(b)) {
    if (exact_region_density_subject_present(a, atom)) continue;
    missing.push_back(atom);
    if (!exact_region_missing_density_atom_has_positive_overlap(a, atom)) blocked = true;
  }
  if (impossible != nullptr) *impossible = blocked;
  return missing;
}

// Splits the cell on the subject into before the time (exclusive), exactly at it, and after it
// (exclusive); an atom of any other kind yields the cell once, uncanonicalised.
ExactOrderRegionExpr exact_order_region_lift_cell_for_density_atom(const ExactRegionCell& cell,
                                                                   const ExactRegionAtom& atom) {
  ExactOrderRegionExpr out;
  const int subject = atom.lhs.id;
  const int time = atom.rhs.id;
  for (int piece = 0; piece < 3; ++piece) {
    ExactRegionCell lifted = cell;
    if (atom.kind == AtomKind::Exact) {
      if (piece == 0) exact_order_region_append_upper(&lifted, subject, time, false);
      if (piece == 1) exact_order_region_append_exact(&lifted, subject, time);
      if (piece == 2) exact_order_region_append_lower(&lifted, subject, time, false);
    } else if (atom.kind == AtomKind::ExprExact) {
      const ExactOrderRegionExprValueFactor factors[] = {
          exact_region_expr_completed_by(subject, time, false),
          exact_region_expr_completes_at(subject, time),
          exact_region_expr_not_completed_by(subject, time, false)};
      exact_order_region_append_expr_factor(&lifted, factors[piece]);
    } else {
      out.cells.push_back(lifted);
      return out;
    }
    exact_order_region_canonicalize_term(&lifted);
    if (!lifted.null) out.cells.push_back(std::move(lifted));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Difference

ExactOrderRegionExpr exact_order_region_equality_complement(const ExactRegionCell& cell,
                                                            const ExactRegionEquality& equality) {
  ExactOrderRegionExpr out;
  // A side of -1 is no constraint, so nothing is removed.
  if (equality.a < 0 || equality.b < 0) {
    out.cells.push_back(cell);
    return out;
  }
  // An identity tie or a self-equality has an empty complement, so nothing remains.
  if (equality.a == equality.b || equality.origin == Origin::Identity) return out;
  // A non-mass equality is not removed here; the cell comes back whole.
  if (equality.mass != Mass::Mass) {
    out.cells.push_back(cell);
    return out;
  }
  // A mass equality a=b is complemented by the two strict orders a<b and b<a, giving up to two
  // cells.
  for (int side = 0; side < 2; ++side) {
    ExactRegionCell piece = cell;
    exact_order_region_append_time_order(&piece, side == 0 ? equality.a : equality.b,
                                         side == 0 ? equality.b : equality.a, true);
    if (!piece.null && piece.coefficient != 0.0) out.cells.push_back(std::move(piece));
  }
  return out;
}

ExactOrderRegionExpr exact_order_region_subtract_term(const ExactRegionCell& a,
                                                      const ExactRegionCell& b) {
  ExactOrderRegionExpr out;
  // An empty or zero-weight minuend leaves nothing.
  ExactRegionCell ca = canonical_copy(a);
  if (ca.null || ca.coefficient == 0.0) return out;
  ExactRegionCell cb = canonical_copy(b);
  {
    // A minuend that cannot take b's tie cannot meet b either.
    const ExactRegionCell unaligned = ca;
    // If the tie that alignment adds makes the minuend contradictory, the unaligned minuend is
    // returned whole.
    align_pinned_times(&ca, &cb);
    if (ca.null) {
      out.cells.push_back(unaligned);
      return out;
    }
  }
  // Latent times of b that a reads differently are renamed before intersecting, so the overlap
  // test compares one instant with itself.
  separate_latent_times(ca, &cb);
  exact_order_region_canonicalize_term(&cb);
  ExactRegionCell both = exact_order_region_intersect_terms(ca, cb);
  exact_order_region_canonicalize_term(&both);
  // Disjoint from b: checked before any density split, so that lifted pieces
  // lying beside b's density time end the recursion.
  if (cb.null || both.null || both.coefficient == 0.0) {
    out.cells.push_back(ca);
    return out;
  }

  // When a missing density cannot overlap the minuend, no part of a lies inside b.
  bool impossible = false;
  const std::vector<ExactRegionAtom> missing =
      exact_region_missing_density_atoms(ca, cb, &impossible);
  if (impossible) {
    out.cells.push_back(ca);
    return out;
  }
  // The minuend is split on each missing density, and each piece, now pinning that subject, is
  // subtracted again. Example: one missing source density gives three pieces, or two when the lift
  // below evaluation time applies.
  if (!missing.empty()) {
    std::vector<ExactRegionCell> pieces{ca};
    for (const ExactRegionAtom& atom : missing) {
      std::vector<ExactRegionCell> next;
      for (const ExactRegionCell& piece : pieces) {
        ExactOrderRegionExpr lifted = lift_for_subtraction(piece, atom);
        for (ExactRegionCell& cell : lifted.cells) next.push_back(std::move(cell));
      }
      pieces = std::move(next);
    }
    ExactOrderRegionExpr collected;
    for (const ExactRegionCell& piece : pieces) {
      exact_order_region_append_expr(&collected, exact_order_region_subtract_term(piece, cb));
    }
    return exact_order_region_simplify(std::move(collected));
  }

  // A minuend inside b leaves nothing.
  if (exact_order_region_term_subset_of(ca, cb)) return out;

  // Boolean atoms are peeled one at a time: each piece is the remainder with the atom negated,
  // then the remainder takes the atom. Example: b = {x<=t, y>u} gives a∧x>t, then a∧x<=t∧y<=u,
  // with remainder a∧x<=t∧y>u. The pieces are disjoint.
  ExactOrderRegionExpr collected;
  ExactRegionCell remainder = ca;
  for (const ExactRegionAtom& atom : exact_order_region_boolean_atoms(cb)) {
    ExactRegionCell piece = remainder;
    exact_order_region_append_atom(&piece, negate_atom(atom));
    exact_order_region_canonicalize_term(&piece);
    if (!piece.null) collected.cells.push_back(std::move(piece));
    exact_order_region_append_atom(&remainder, atom);
    // Once the remainder is contradictory, all of a has been placed outside b.
    if (remainder.null) break;
  }

  if (!remainder.null) {
    // Equalities already in the remainder are skipped; each other one adds its complement pieces
    // and then joins the remainder.
    for (const ExactRegionEquality& equality : exact_region_constraint_equalities(cb)) {
      const std::vector<ExactRegionEquality> present =
          exact_region_constraint_equalities(remainder);
      if (std::find(present.begin(), present.end(), equality) != present.end()) continue;
      exact_order_region_append_expr(&collected,
                                     exact_order_region_equality_complement(remainder, equality));
      exact_region_append_equality(&remainder, equality.a, equality.b, equality.mass,
                                   equality.origin);
    }
  }

  if (!remainder.null) {
    // The densities of b are applied in order; the first one whose subject the remainder does not
    // pin lifts the remainder, recurses on each piece and ends the loop.
    for (const ExactRegionAtom& atom : exact_order_region_density_atoms(cb)) {
      if (exact_region_density_subject_present(remainder, atom)) {
        // Pinned at another (fixed) time: b only meets the slice where the
        // two times coincide; the rest of the remainder stays.
        const int pinned = subject_pinned_time(remainder, atom);
        if (pinned != atom.rhs.id) {
          ExactRegionEquality tie;
          tie.a = std::min(pinned, atom.rhs.id);
          tie.b = std::max(pinned, atom.rhs.id);
          tie.mass = Mass::Mass;
          tie.origin = Origin::Tie;
          exact_order_region_append_expr(&collected,
                                         exact_order_region_equality_complement(remainder, tie));
        }
        exact_order_region_append_atom(&remainder, atom);
        if (remainder.null) break;
        continue;
      }
      ExactOrderRegionExpr lifted = lift_for_subtraction(remainder, atom);
      for (const ExactRegionCell& piece : lifted.cells) {
        exact_order_region_append_expr(&collected, exact_order_region_subtract_term(piece, cb));
      }
      break;
    }
  }
  // The final remainder lies inside b and is never added; only the peeled pieces make up a minus
  // b.
  return exact_order_region_simplify(std::move(collected));
}

// Each cut of b is taken from every current cell in turn, so the result is a minus the union of
// b's cells.
ExactOrderRegionExpr exact_order_region_subtract_region(ExactOrderRegionExpr a,
                                                        const ExactOrderRegionExpr& b) {
  ExactOrderRegionExpr current = exact_order_region_simplify(std::move(a));
  const ExactOrderRegionExpr removed = exact_order_region_simplify(b);
  for (const ExactRegionCell& cut : removed.cells) {
    ExactOrderRegionExpr next;
    for (const ExactRegionCell& cell : current.cells) {
      exact_order_region_append_expr(&next, exact_order_region_subtract_term(cell, cut));
    }
    current = std::move(next);
  }
  return exact_order_region_simplify(std::move(current));
}

ExactOrderRegionExpr exact_order_region_union(const ExactOrderRegionExpr& a,
                                              const ExactOrderRegionExpr& b) {
  ExactOrderRegionExpr left = exact_order_region_simplify(a);
  const ExactOrderRegionExpr right = exact_order_region_simplify(b);
  ExactOrderRegionExpr out = left;
  for (const ExactRegionCell& cell : right.cells) {
    std::vector<ExactRegionCell> pieces{cell};
    for (const ExactRegionCell& cut : left.cells) {
      std::vector<ExactRegionCell> next;
      for (const ExactRegionCell& piece : pieces) {
        ExactOrderRegionExpr rest = exact_order_region_subtract_term(piece, cut);
        for (ExactRegionCell& r : rest.cells) next.push_back(std::move(r));
      }
      pieces = std::move(next);
    }
    for (ExactRegionCell& piece : pieces) out.cells.push_back(std::move(piece));
  }
  return exact_order_region_simplify(std::move(out));
}

// ---------------------------------------------------------------------------
// Comparison and simplification

bool exact_order_region_same_canonical_constraints(const ExactRegionCell& a,
                                                   const ExactRegionCell& b) {
  // Time-order atoms are left out of the direct comparison and compared through the canonical
  // orders of the closure instead.
  if (a.null != b.null) return false;
  std::vector<ExactRegionAtom> atoms_a;
  std::vector<ExactRegionAtom> atoms_b;
  for (const ExactRegionAtom& atom : a.atoms) {
    if (atom.kind != AtomKind::TimeOrder) atoms_a.push_back(atom);
  }
  for (const ExactRegionAtom& atom : b.atoms) {
    if (atom.kind != AtomKind::TimeOrder) atoms_b.push_back(atom);
  }
  if (!same_atom_lists(atoms_a, atoms_b)) return false;
  if (exact_region_constraint_equalities(a) != exact_region_constraint_equalities(b)) return false;
  const ExactOrderRegionTimeClosure closure_a = exact_order_region_build_time_closure(a);
  const ExactOrderRegionTimeClosure closure_b = exact_order_region_build_time_closure(b);
  // Once the atoms and equalities match, a contradictory closure on either side counts as the
  // same.
  if (closure_a.contradictory || closure_b.contradictory) return true;
  return exact_order_region_canonical_time_orders(closure_a) ==
         exact_order_region_canonical_time_orders(closure_b);
}

// a lies in b exactly when a intersected with b keeps a's constraints; a null a is never a subset.
bool exact_order_region_term_subset_of(const ExactRegionCell& a, const ExactRegionCell& b) {
  ExactRegionCell ca = canonical_copy(a);
  if (ca.null) return false;
  ExactRegionCell cb = b;
  align_pinned_times(&ca, &cb);
  if (ca.null) return false;
  ExactRegionCell both = exact_order_region_intersect_terms(ca, cb);
  exact_order_region_canonicalize_term(&both);
  if (both.null) return false;
  return exact_order_region_same_canonical_constraints(both, ca);
}

ExactOrderRegionExpr exact_order_region_simplify(ExactOrderRegionExpr region) {
  std::vector<ExactRegionCell> kept;
  for (ExactRegionCell& cell : region.cells) {
    // Null and zero-weight cells are dropped before canonicalising.
    if (cell.null || cell.coefficient == 0.0) continue;
    exact_order_region_canonicalize_term(&cell);
    // Canonicalisation can expose a contradiction; such cells are empty.
    if (cell.null) continue;
    // A cell with the same constraints as an earlier kept cell adds its coefficient there; +1 and
    // -1 on one cell cancel to zero and drop at the end.
    bool merged = false;
    for (ExactRegionCell& earlier : kept) {
      if (exact_order_region_same_canonical_constraints(earlier, cell)) {
        earlier.coefficient += cell.coefficient;
        merged = true;
        break;
      }
    }
    if (!merged) kept.push_back(std::move(cell));
  }
  // Non-positive mode: axes with exact segments are not fused, since coefficients may be negative
  // here.
  exact_order_region_minimize_union_cells(&kept, false);
  // Fusion can turn a cell into one equal to another kept cell, so equal pairs are merged again.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    for (std::size_t j = i + 1; j < kept.size(); ++j) {
      if (kept[i].coefficient == 0.0 || kept[j].coefficient == 0.0) continue;
      if (!exact_order_region_same_canonical_constraints(kept[i], kept[j])) continue;
      kept[i].coefficient += kept[j].coefficient;
      kept[j].coefficient = 0.0;
    }
  }
  ExactOrderRegionExpr out;
  for (ExactRegionCell& cell : kept) {
    if (cell.coefficient != 0.0) out.cells.push_back(std::move(cell));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Cell fusion

bool exact_order_region_try_merge_boolean_partition_side(ExactRegionCell* p, ExactRegionCell* q) {
  for (const ExactRegionAtom& atom : exact_order_region_boolean_atoms(*p)) {
    ExactRegionCell rest = *p;
    rest.atoms.erase(
        std::remove_if(rest.atoms.begin(), rest.atoms.end(),
                       [&](const ExactRegionAtom& x) { return exact_region_atom_equal(x, atom); }),
        rest.atoms.end());
    exact_order_region_canonicalize_term(&rest);
    if (rest.null) continue;
    ExactRegionCell flipped = rest;
    exact_order_region_append_atom(&flipped, negate_atom(atom));
    exact_order_region_canonicalize_term(&flipped);
    if (flipped.null || !exact_order_region_same_canonical_constraints(flipped, *q)) continue;
    take_constraints(p, rest);
    q->coefficient = 0.0;
    return true;
  }
  return false;
}

// Subjects of source bound or exact atoms and of expression atoms in either cell, with negative
// ids skipped, each listed once and sorted by kind then id.
std::vector<ExactOrderRegionAxis> exact_order_region_pair_axes(const ExactRegionCell& a,
                                                               const ExactRegionCell& b) {
  std::vector<ExactOrderRegionAxis> axes;
  auto add = [&](VarKind kind, int id) {
    if (id < 0) return;
    for (const ExactOrderRegionAxis& axis : axes) {
      if (axis.kind == kind && axis.id == id) return;
    }
    axes.push_back({kind, id});
  };
  for (const ExactRegionCell* cell : {&a, &b}) {
    for (const ExactRegionAtom& atom : cell->atoms) {
      if ((atom.kind == AtomKind::Exact || atom.kind == AtomKind::Lower ||
           atom.kind == AtomKind::Upper) &&
          atom.lhs.kind == VarKind::Source) {
        add(VarKind::Source, atom.lhs.id);
      } else if (exact_region_is_expr_atom(atom) && atom.lhs.kind == VarKind::Expression) {
        add(VarKind::Expression, atom.lhs.id);
      }
    }
  }
  std::sort(axes.begin(), axes.end(), exact_order_region_axis_less);
  return axes;
}

// The immediate predecessor and successor of the time are the ids ordered before (or after) it
// with no id ordered between. Example: with 1<3<5 and time 3, lower is 1 and upper 5. Two
// unrelated immediate predecessors, or none, fail.
bool exact_order_region_single_adjacent_interval_for_time(const ExactRegionCell& cell, int time,
                                                          int* lower, int* upper) {
  const ExactOrderRegionTimeClosure closure = exact_order_region_build_time_closure(cell);
  if (closure.contradictory) return false;
  const std::vector<int> ids = exact_order_region_canonical_time_ids(closure);
  auto before = [&](int x, int y) {
    return exact_order_region_canonical_relation(closure, x, y) != kExactTimeUnrelated;
  };
  int found_lower = kExactNoTime;
  int found_upper = kExactNoTime;
  int lower_count = 0;
  int upper_count = 0;
  for (int c : ids) {
    if (c == time) continue;
    if (before(c, time)) {
      bool adjacent = true;
      for (int d : ids) {
        if (d != c && d != time && before(c, d) && before(d, time)) {
          adjacent = false;
          break;
        }
      }
      if (adjacent) {
        found_lower = c;
        ++lower_count;
      }
    }
    if (before(time, c)) {
      bool adjacent = true;
      for (int d : ids) {
        if (d != c && d != time && before(time, d) && before(d, c)) {
          adjacent = false;
          break;
        }
      }
      if (adjacent) {
        found_upper = c;
        ++upper_count;
      }
    }
  }
  if (lower_count != 1 || upper_count != 1) return false;
  *lower = found_lower;
  *upper = found_upper;
  return true;
}

bool exact_order_region_simple_source_axis_segment(const ExactRegionCell& cell, int source,
                                                   ExactOrderRegionAxisSegment* segment) {
  // The segment is simple only with exactly one atom on the source and none of the other two
  // kinds.
  int exact = 0;
  int lower = 0;
  int upper = 0;
  ExactOrderRegionAxisSegment out;
  out.subject = source;
  for (const ExactRegionAtom& atom : cell.atoms) {
    if (atom.lhs.kind != VarKind::Source || atom.lhs.id != source) continue;
    if (atom.kind == AtomKind::Exact) {
      ++exact;
      out.exact_time = atom.rhs.id;
    } else if (atom.kind == AtomKind::Lower) {
      ++lower;
      out.lower_time = atom.rhs.id;
      out.lower_inclusive = atom.inclusive != 0;
    } else if (atom.kind == AtomKind::Upper) {
      ++upper;
      out.upper_time = atom.rhs.id;
      out.upper_inclusive = atom.inclusive != 0;
    }
  }
  if (exact == 1 && lower == 0 && upper == 0) {
    out.shape = Shape::ExactInInterval;
    // An exact atom needs a unique adjacent interval, as for expressions.
    if (!exact_order_region_single_adjacent_interval_for_time(cell, out.exact_time, &out.lower_time,
                                                              &out.upper_time)) {
      return false;
    }
  } else if (lower == 1 && exact == 0 && upper == 0) {
    out.shape = Shape::LowerOnly;
  } else if (upper == 1 && exact == 0 && lower == 0) {
    out.shape = Shape::UpperOnly;
  } else {
    return false;
  }
  *segment = out;
  return true;
}

ExactRegionCell exact_order_region_axis_segment_rest(const ExactRegionCell& cell,
                                                     const ExactOrderRegionAxisSegment& segment) {
  // Removes the segment's own atom; for an exact segment also the orders touching the exact time,
  // which only bound it inside its interval, so the rest is what remains once the axis is set
  // aside.
  ExactRegionCell rest = cell;
  const VarKind subject_kind = segment.expression_axis ? VarKind::Expression : VarKind::Source;
  // A bound must match in inclusiveness too; an exact atom has none.
  auto erase_own = [&](AtomKind kind, int time, std::optional<bool> inclusive) {
    rest.atoms.erase(std::remove_if(rest.atoms.begin(), rest.atoms.end(),
                                    [&](const ExactRegionAtom& atom) {
                                      return atom.kind == kind && atom.lhs.kind == subject_kind &&
                                             atom.lhs.id == segment.subject &&
                                             atom.rhs.id == time &&
                                             (!inclusive || (atom.inclusive != 0) == *inclusive);
                                    }),
                     rest.atoms.end());
  };
  if (segment.shape == Shape::LowerOnly) {
    erase_own(segment.expression_axis ? AtomKind::ExprAfter : AtomKind::Lower, segment.lower_time,
              segment.lower_inclusive);
  } else if (segment.shape == Shape::UpperOnly) {
    erase_own(segment.expression_axis ? AtomKind::ExprBy : AtomKind::Upper, segment.upper_time,
              segment.upper_inclusive);
  } else if (segment.shape == Shape::ExactInInterval) {
    erase_own(segment.expression_axis ? AtomKind::ExprExact : AtomKind::Exact, segment.exact_time,
              std::nullopt);
    exact_order_region_remove_orders_touching_time(&rest, segment.exact_time);
  }
  exact_order_region_canonicalize_term(&rest);
  return rest;
}

namespace {

// The joined segment on the shared axis, added to the common rest.
void append_joined_segment(ExactRegionCell* cell, const ExactOrderRegionAxis& axis,
                           const AxisJoin& join) {
  // None adds nothing; the others add the joined bound or the density, and an exact join also adds
  // strict orders lower<exact<upper.
  const int subject = axis.id;
  const bool expression = axis.kind == VarKind::Expression;
  switch (join.merged) {
    case MergedSegment::None:
      break;
    case MergedSegment::UpperInclusive:
      if (expression) {
        exact_order_region_append_expr_factor(
            cell, exact_region_expr_completed_by(subject, join.time, true));
      } else {
        exact_order_region_append_upper(cell, subject, join.time, true);
      }
      break;
    case MergedSegment::LowerInclusive:
      if (expression) {
        exact_order_region_append_expr_factor(
            cell, exact_region_expr_not_completed_by(subject, join.time, true));
      } else {
        exact_order_region_append_lower(cell, subject, join.time, true);
      }
      break;
    case MergedSegment::Exact:
      if (expression) {
        exact_order_region_append_expr_factor(
            cell, exact_region_expr_completes_at(subject, join.exact_time));
      } else {
        exact_order_region_append_exact(cell, subject, join.exact_time);
      }
      exact_order_region_append_time_order(cell, join.lower, join.exact_time, true);
      exact_order_region_append_time_order(cell, join.exact_time, join.upper, true);
      break;
  }
}

}  // namespace

bool exact_order_region_try_merge_axis_partition_step(ExactRegionCell* a, ExactRegionCell* b,
                                                      bool positive) {
  // Only cells of equal weight, neither null, fuse; the merged cell is written into a and b is
  // zeroed.
  if (!(a->coefficient == b->coefficient) || a->null || b->null) return false;
  for (const ExactOrderRegionAxis& axis : exact_order_region_pair_axes(*a, *b)) {
    ExactOrderRegionAxisSegment sa;
    ExactOrderRegionAxisSegment sb;
    if (!axis_segment(*a, axis, &sa) || !axis_segment(*b, axis, &sb)) continue;
    // Non-positive mode never fuses exact segments.
    if (!positive && (sa.shape == Shape::ExactInInterval || sb.shape == Shape::ExactInInterval))
      continue;
    const ExactRegionCell rest_a = exact_order_region_axis_segment_rest(*a, sa);
    const ExactRegionCell rest_b = exact_order_region_axis_segment_rest(*b, sb);
    if (rest_a.null || rest_b.null ||
        !exact_order_region_same_canonical_constraints(rest_a, rest_b)) {
      continue;
    }
    AxisJoin join;
    if (!join_segments(sa, sb, &join)) continue;
    ExactRegionCell merged = join.base_is_a ? rest_a : rest_b;
    append_joined_segment(&merged, axis, join);
    exact_order_region_canonicalize_term(&merged);
    // A contradictory join would silently drop both cells' mass.
    if (merged.null) continue;
    take_constraints(a, merged);
    b->coefficient = 0.0;
    return true;
  }
  return false;
}

namespace {

// What exact_order_region_same_canonical_constraints compares, computed once.
struct CanonicalKey {
  bool null = false;
  std::vector<ExactRegionAtom> atoms;
  std::vector<ExactRegionEquality> equalities;
  bool contradictory = false;
  std::vector<ExactOrderRegionTimeOrder> orders;
};

// Time orders are read from the closure only when it is not contradictory, as in
// exact_order_region_same_canonical_constraints.
CanonicalKey canonical_key(const ExactRegionCell& cell) {
  CanonicalKey key;
  key.null = cell.null;
  for (const ExactRegionAtom& atom : cell.atoms) {
    if (atom.kind != AtomKind::TimeOrder) key.atoms.push_back(atom);
  }
  key.equalities = exact_region_constraint_equalities(cell);
  const ExactOrderRegionTimeClosure closure = exact_order_region_build_time_closure(cell);
  key.contradictory = closure.contradictory;
  if (!closure.contradictory) key.orders = exact_order_region_canonical_time_orders(closure);
  return key;
}

bool same_keys(const CanonicalKey& a, const CanonicalKey& b) {
  if (a.null != b.null) return false;
  if (!same_atom_lists(a.atoms, b.atoms)) return false;
  if (a.equalities != b.equalities) return false;
  if (a.contradictory || b.contradictory) return true;
  return a.orders == b.orders;
}

// One boolean atom of a cell: the cell without it, and that rest with the
// atom negated, as the boolean side of fusion tries them.
struct BooleanSide {
  bool usable = false;
  ExactRegionCell rest;
  CanonicalKey flipped;
};

// The segment of a cell on one axis; rest and rest_key are filled only when segmented is true.
struct AxisSide {
  ExactOrderRegionAxis axis;
  bool segmented = false;
  ExactOrderRegionAxisSegment segment;
  ExactRegionCell rest;
  CanonicalKey rest_key;
};

// Everything fusion derives from one cell alone. A cell is paired with every
// earlier cell, and scanning restarts after each fusion, so without this the
// same canonicalisations are redone for every pair.
struct FusionCell {
  bool ready = false;
  CanonicalKey key;
  std::vector<ExactRegionAtom> density;
  std::vector<BooleanSide> sides;
  std::vector<AxisSide> axes;
};

// Built on first use and reused until ready is cleared; boolean sides whose rest or flip is
// contradictory stay listed but unusable.
FusionCell& fusion_cell(std::vector<FusionCell>* cache, std::size_t i, const ExactRegionCell& cell) {
  FusionCell& f = (*cache)[i];
  if (f.ready) return f;
  f = FusionCell();
  f.ready = true;
  f.key = canonical_key(cell);
  f.density = exact_order_region_density_atoms(cell);
  for (const ExactRegionAtom& atom : exact_order_region_boolean_atoms(cell)) {
    BooleanSide side;
    side.rest = cell;
    side.rest.atoms.erase(
        std::remove_if(side.rest.atoms.begin(), side.rest.atoms.end(),
                       [&](const ExactRegionAtom& x) { return exact_region_atom_equal(x, atom); }),
        side.rest.atoms.end());
    exact_order_region_canonicalize_term(&side.rest);
    if (!side.rest.null) {
      ExactRegionCell flipped = side.rest;
      exact_order_region_append_atom(&flipped, negate_atom(atom));
      exact_order_region_canonicalize_term(&flipped);
      if (!flipped.null) {
        side.usable = true;
        side.flipped = canonical_key(flipped);
      }
    }
    f.sides.push_back(std::move(side));
  }
  return f;
}

// Computed per axis on first request and appended to the cell's cached list.
const AxisSide& axis_side(FusionCell* f, const ExactRegionCell& cell,
                          const ExactOrderRegionAxis& axis) {
  for (const AxisSide& side : f->axes) {
    if (side.axis.kind == axis.kind && side.axis.id == axis.id) return side;
  }
  AxisSide side;
  side.axis = axis;
  side.segmented = axis_segment(cell, axis, &side.segment);
  if (side.segmented) {
    side.rest = exact_order_region_axis_segment_rest(cell, side.segment);
    side.rest_key = canonical_key(side.rest);
  }
  f->axes.push_back(std::move(side));
  return f->axes.back();
}

// exact_order_region_try_merge_boolean_partition_side on cached sides.
bool merge_boolean_side(ExactRegionCell* p, const FusionCell& fp, ExactRegionCell* q,
                        const FusionCell& fq) {
  for (const BooleanSide& side : fp.sides) {
    // q's cached key must describe its current constraints, which is why fused cells have their
    // cache reset.
    if (!side.usable || !same_keys(side.flipped, fq.key)) continue;
    take_constraints(p, side.rest);
    q->coefficient = 0.0;
    return true;
  }
  return false;
}

// exact_order_region_try_merge_axis_partition_step on cached segments.
bool merge_axis_step(ExactRegionCell* a, FusionCell* fa, ExactRegionCell* b, FusionCell* fb,
                     bool positive) {
  if (!(a->coefficient == b->coefficient) || a->null || b->null) return false;
  for (const ExactOrderRegionAxis& axis : exact_order_region_pair_axes(*a, *b)) {
    const AxisSide& side_a = axis_side(fa, *a, axis);
    if (!side_a.segmented) continue;
    const AxisSide& side_b = axis_side(fb, *b, axis);
    if (!side_b.segmented) continue;
    const ExactOrderRegionAxisSegment& sa = side_a.segment;
    const ExactOrderRegionAxisSegment& sb = side_b.segment;
    if (!positive && (sa.shape == Shape::ExactInInterval || sb.shape == Shape::ExactInInterval))
      continue;
    if (side_a.rest.null || side_b.rest.null || !same_keys(side_a.rest_key, side_b.rest_key))
      continue;
    AxisJoin join;
    if (!join_segments(sa, sb, &join)) continue;
    ExactRegionCell merged = join.base_is_a ? side_a.rest : side_b.rest;
    append_joined_segment(&merged, axis, join);
    exact_order_region_canonicalize_term(&merged);
    if (merged.null) continue;
    take_constraints(a, merged);
    b->coefficient = 0.0;
    return true;
  }
  return false;
}

}  // namespace

void exact_order_region_minimize_union_cells(std::vector<ExactRegionCell>* cells, bool positive) {
  std::vector<ExactRegionCell>& v = *cells;
  std::vector<FusionCell> cache(v.size());
  // Each cell i is paired with every earlier cell c; after a fusion the scan over c restarts from
  // zero, since the fused cell may now fuse with cells it did not match before.
  for (std::size_t i = 1; i < v.size(); ++i) {
    std::size_t c = 0;
    while (c < i) {
      // Ends the scan for a cell that is zero-weight or null.
      if (v[i].coefficient == 0.0 || v[i].null) break;
      if (v[c].coefficient == 0.0 || v[c].null || !(v[c].coefficient == v[i].coefficient)) {
        ++c;
        continue;
      }
      FusionCell& fi = fusion_cell(&cache, i, v[i]);
      FusionCell& fc = fusion_cell(&cache, c, v[c]);
      bool merged = false;
      // Boolean fusion is tried only when the two cells have the same density atoms; when c is the
      // side that absorbs i, the cells are swapped so the fused cell ends at i and the zeroed one
      // at c.
      if (same_atom_lists(fi.density, fc.density)) {
        if (merge_boolean_side(&v[i], fi, &v[c], fc)) {
          merged = true;
        } else if (merge_boolean_side(&v[c], fc, &v[i], fi)) {
          std::swap(v[i], v[c]);
          merged = true;
        }
      }
      // Axis fusion also writes into i and zeroes c.
      if (!merged) merged = merge_axis_step(&v[i], &fi, &v[c], &fc, positive);
      if (merged) {
        // Cell i now holds the fused constraints; cell c is emptied and skipped.
        cache[i].ready = false;
        cache[c].ready = false;
      }
      c = merged ? 0 : c + 1;
    }
  }
}

ExactOrderRegionExpr exact_order_region_minimize_positive_union(ExactOrderRegionExpr region) {
  // Fuses with exact segments allowed, then zeroes each positive cell that lies inside another
  // positive cell; zeroed cells are skipped as containers and dropped by the final simplify.
  ExactOrderRegionExpr out = exact_order_region_simplify(std::move(region));
  exact_order_region_minimize_union_cells(&out.cells, true);
  std::vector<ExactRegionCell>& v = out.cells;
  for (std::size_t j = 0; j < v.size(); ++j) {
    if (!(v[j].coefficient > 0.0) || v[j].null) continue;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i == j || !(v[i].coefficient > 0.0) || v[i].null) continue;
      if (exact_order_region_term_subset_of(v[j], v[i])) {
        v[j].coefficient = 0.0;
        break;
      }
    }
  }
  return exact_order_region_simplify(std::move(out));
}

// ---------------------------------------------------------------------------
// Metrics

void exact_order_region_record_metrics(ExactComplexityMetrics* metrics,
                                       const ExactOrderRegionExpr& region) {
  // A null metrics pointer records nothing.
  if (metrics == nullptr) return;
  const std::size_t n = region.cells.size();
  // The cell count is clamped to the largest int32 before it is added.
  const std::int32_t count =
      static_cast<std::int32_t>(std::min<std::size_t>(n, std::numeric_limits<std::int32_t>::max()));
  metrics->symbolic_regions += 1;
  metrics->symbolic_cells += count;
  metrics->max_symbolic_cells_per_region = std::max(metrics->max_symbolic_cells_per_region, count);
  for (const ExactRegionCell& cell : region.cells) {
    if (cell.coefficient < 0.0) metrics->negative_symbolic_cells += 1;
    for (const ExactRegionAtom& atom : cell.atoms) {
      // Only ExprBy and ExprAfter atoms count as relation atoms.
      if (atom.kind == AtomKind::ExprBy || atom.kind == AtomKind::ExprAfter)
        metrics->expr_relation_atoms += 1;
    }
  }
  // Every unordered pair of cells is intersected, so 4 cells cost 6 intersections; a pair counts
  // when its intersection has positive measure.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      ExactRegionCell both = exact_order_region_intersect_terms(region.cells[i], region.cells[j]);
      exact_order_region_canonicalize_term(&both);
      if (exact_order_region_cell_has_positive_measure(both))
        metrics->overlapping_symbolic_cell_pairs += 1;
    }
  }
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

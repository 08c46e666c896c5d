#pragma once

// Helpers shared by the order-region cell code and the region algebra; not
// part of the public interface.

#include "eval/exact/exact_order_region.hpp"

namespace tervalen {
namespace eval {
namespace detail {

// Kinds 3-5, whatever the subject.
inline bool exact_region_is_expr_atom(const ExactRegionAtom& atom) {
  return atom.kind == ExactRegionAtomKind::ExprBy || atom.kind == ExactRegionAtomKind::ExprAfter ||
         atom.kind == ExactRegionAtomKind::ExprExact;
}

// Kinds 3-5 about expression `expr`.
inline bool exact_region_is_expr_atom(const ExactRegionAtom& atom, int expr) {
  return exact_region_is_expr_atom(atom) && atom.lhs.kind == ExactRegionVarKind::Expression &&
         atom.lhs.id == expr;
}

// The time at which the cell pins the expression's completion, or -1.
inline int exact_region_density_time_for_expr(const ExactRegionCell& cell, int expr) {
  for (const ExactRegionAtom& atom : cell.atoms) {
    if (atom.kind == ExactRegionAtomKind::ExprExact && exact_region_is_expr_atom(atom, expr)) {
      return atom.rhs.id;
    }
  }
  return kExactNoTime;
}

// Expression factors as the atoms of kinds 3, 4 and 5 state them.
inline ExactOrderRegionExprValueFactor exact_region_expr_completed_by(int expr, int time,
                                                                      bool inclusive) {
  ExactOrderRegionExprValueFactor factor;
  factor.expr = expr;
  factor.time = time;
  factor.by = 1;
  factor.inclusive = inclusive ? 1 : 0;
  return factor;
}

inline ExactOrderRegionExprValueFactor exact_region_expr_not_completed_by(int expr, int time,
                                                                          bool inclusive) {
  ExactOrderRegionExprValueFactor factor = exact_region_expr_completed_by(expr, time, inclusive);
  factor.by = 0;
  return factor;
}

inline ExactOrderRegionExprValueFactor exact_region_expr_completes_at(int expr, int time) {
  ExactOrderRegionExprValueFactor factor = exact_region_expr_completed_by(expr, time, false);
  factor.density = 1;
  return factor;
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

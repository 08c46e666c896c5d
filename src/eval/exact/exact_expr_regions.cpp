/*
 * Builds order regions, which are weighted unions of cells constraining source finishing times,
 * latent times and symbolic expression factors, for when an expression completes at, by, after or
 * not before a time, and for when transition guards hold or fail. A guard is lowered as its
 * reference firing at a fresh latent time, combined with a relation on its blocker. Collapsible
 * and/or/guard expressions stay one symbolic factor atom, and other expressions are expanded
 * through their transition scenarios. The builders that take an ExactOrderRegionBuilder mostly
 * open an ExactRegionFreshTimeScope on it at entry, and failure comes back as false and is passed
 * straight up, except in exact_order_region_transitions_can_coincide, which throws.
 * exact_order_region_relation_ops hands three of these services to users of
 * ExactProjectionRelationOps.
 */
#include "eval/exact/exact_expr_regions.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

#include "eval/exact/exact_region_algebra.hpp"
#include "eval/exact/exact_supports.hpp"

namespace tervalen {
namespace eval {
namespace detail {

namespace {

using semantic::ExprKind;
using Region = ExactOrderRegionExpr;

// Bounds check for an expression index; kernel_of and kind_of index expr_kernels unchecked, so the
// public builders call this first.
bool valid_expr(const ExactVariantBuildState& state, int expr) {
  return expr >= 0 && static_cast<std::size_t>(expr) < state.expr_kernels.size();
}

// Sources are numbered 0 to source_count - 1.
bool valid_source(const ExactVariantBuildState& state, int source) {
  return source >= 0 && source < state.source_count;
}

const ExactExprKernel& kernel_of(const ExactVariantBuildState& state, int expr) {
  return state.expr_kernels[static_cast<std::size_t>(expr)];
}

ExprKind kind_of(const ExactVariantBuildState& state, int expr) {
  return static_cast<ExprKind>(kernel_of(state, expr).kind);
}

// A kernel's children are a contiguous run of program.node_children starting at child_begin; n is
// not checked against child_count, so callers loop only up to child_count.
int child_of(const ExactVariantBuildState& state, const ExactExprKernel& kernel, int n) {
  return state.program.node_children[static_cast<std::size_t>(kernel.child_begin + n)];
}

// Only and/or/guard stay a single factor atom; events and constants are
// cheaper as source atoms or transitions.
bool collapsible_logical(const ExactVariantBuildState& state, int expr) {
  const ExprKind kind = kind_of(state, expr);
  if (kind != ExprKind::And && kind != ExprKind::Or && kind != ExprKind::Guard) return false;
  return exact_order_region_expr_relation_can_collapse(state, expr);
}

// Wraps one cell as a region; the cell keeps the coefficient and null flag it was built with.
Region single(ExactRegionCell cell) {
  Region region;
  region.cells.push_back(std::move(cell));
  return region;
}

// One cell holding a symbolic completion factor for expr at time: by 1 reads as completed by time
// and by 0 as not yet completed, and inclusive decides whether completion exactly at time counts
// on that side. For example, after(t) uses by 0 and inclusive 0, not_before(t) uses by 0 and
// inclusive 1, and before_or_at(t) uses by 1 and inclusive 1. density is cleared because
// exact_order_region_expand_relation_factor refuses density factors.
Region factor_region(int expr, int time, bool by, bool inclusive) {
  ExactRegionCell cell;
  ExactOrderRegionExprValueFactor factor;
  factor.expr = expr;
  factor.time = time;
  factor.by = by ? 1 : 0;
  factor.inclusive = inclusive ? 1 : 0;
  factor.density = 0;
  exact_order_region_append_expr_factor(&cell, factor);
  return single(std::move(cell));
}

// One cell pinning the source's finishing time to exactly time.
Region exact_region(int source, int time) {
  ExactRegionCell cell;
  exact_order_region_append_exact(&cell, source, time);
  return single(std::move(cell));
}

// lower picks a lower bound (the source finishes after time) over an upper bound (it finishes by
// time); inclusive decides whether finishing exactly at time is included.
Region bound_region(int source, int time, bool inclusive, bool lower) {
  ExactRegionCell cell;
  if (lower) {
    exact_order_region_append_lower(&cell, source, time, inclusive);
  } else {
    exact_order_region_append_upper(&cell, source, time, inclusive);
  }
  return single(std::move(cell));
}

// Appending constraints can leave a cell contradictory (null) or with zero weight; such cells are
// removed and the survivors keep their order, so an all-empty result is the empty region.
void drop_empty_cells(Region* region) {
  std::vector<ExactRegionCell> kept;
  for (ExactRegionCell& cell : region->cells) {
    if (!cell.null && cell.coefficient != 0.0) kept.push_back(std::move(cell));
  }
  region->cells = std::move(kept);
}

// Adds before < after when strict, or before <= after otherwise, to every cell, then prunes the
// cells the new order emptied.
void append_time_order_to_all(Region* region, int before, int after, bool strict) {
  for (ExactRegionCell& cell : region->cells) {
    exact_order_region_append_time_order(&cell, before, after, strict);
  }
  drop_empty_cells(region);
}

// The region algebra lines up a source pinned at two latent times by renaming
// one of them, which is sound only for a time bound inside one operand. The
// time a transition is placed at is shared by every operand, so operands
// pinned there are combined at the fixed evaluation time and moved to a
// latent time afterwards.
int combining_time(int time) { return time > kExactOriginTime ? kExactEvaluationTime : time; }

// Undoes combining_time; the early return covers times that combining_time left unchanged.
void move_to_time(Region* region, int from, int to) {
  if (from == to) return;
  for (ExactRegionCell& cell : region->cells) exact_order_region_replace_time(&cell, from, to);
}

// Simplifies, then minimizes as a union of positive cells; used after unions and conjunctions to
// keep the cell count down.
Region positive_union(Region region) {
  return exact_order_region_minimize_positive_union(exact_order_region_simplify(std::move(region)));
}

// "Completed by t" of a monotone expression, read structurally.
bool structural_completed_by(const ExactVariantBuildState& state, int expr, int time,
                             bool inclusive, Region* out) {
  // Returns false for any kind other than event, and, or, true and impossible, for an invalid
  // event source, or when any child fails. inclusive reaches every event's upper bound unchanged,
  // so the whole region follows one convention.
  if (!valid_expr(state, expr)) return false;
  const ExactExprKernel& kernel = kernel_of(state, expr);
  Region region;
  switch (kind_of(state, expr)) {
    case ExprKind::Event:
      if (!valid_source(state, kernel.source)) return false;
      region = bound_region(kernel.source, time, inclusive, false);
      break;
    case ExprKind::And:
      // The conjunction starts from the full space, so an and with no children is always
      // completed.
      region = exact_order_region_one();
      for (int n = 0; n < kernel.child_count; ++n) {
        Region child;
        if (!structural_completed_by(state, child_of(state, kernel, n), time, inclusive, &child)) {
          return false;
        }
        region = exact_order_region_conjoin(region, child);
      }
      break;
    case ExprKind::Or:
      // region starts empty and only grows by union, so an or with no children is never completed.
      for (int n = 0; n < kernel.child_count; ++n) {
        Region child;
        if (!structural_completed_by(state, child_of(state, kernel, n), time, inclusive, &child)) {
          return false;
        }
        region = exact_order_region_union(region, child);
      }
      break;
    case ExprKind::True:
      region = exact_order_region_one();
      break;
    // Impossible keeps the empty region: never completed.
    case ExprKind::Impossible:
      break;
    default:
      return false;
  }
  *out = positive_union(std::move(region));
  return true;
}

// A source guard's subject uses the source's support and an expression guard's subject uses the
// expression's support. Any other kind gets an empty static vector, returned by reference so it
// outlives the call.
const std::vector<int>& guard_subject_support(const ExactVariantBuildState& state,
                                              const ExactTransitionGuard& guard) {
  static const std::vector<int> none;
  if (guard.kind == ExactTransitionGuardKind::SourceBefore || guard.kind == ExactTransitionGuardKind::SourceNotBefore) {
    return exact_source_support(state, guard.index);
  }
  if (guard.kind == ExactTransitionGuardKind::ExprComplete || guard.kind == ExactTransitionGuardKind::ExprIncomplete) {
    return exact_expr_support(state, guard.index);
  }
  return none;
}

// Only by and after atoms count; ExprExact atoms are not treated as relation factors and pass
// through materialize_relation_factors untouched.
bool cell_has_relation_factor(const ExactRegionCell& cell) {
  for (const ExactRegionAtom& atom : cell.atoms) {
    if (atom.kind == ExactRegionAtomKind::ExprBy || atom.kind == ExactRegionAtomKind::ExprAfter) {
      return true;
    }
  }
  return false;
}

// The cell with every non-density expression factor replaced by its
// expansion; a factor that cannot be expanded stays symbolic.
Region materialize_relation_factors(const ExactVariantBuildState& state,
                                    const ExactRegionCell& cell, ExactOrderRegionBuilder* builder) {
  // A cell without relation factors comes back unchanged as a one-cell region.
  if (!cell_has_relation_factor(cell)) return single(cell);
  // rest keeps the cell's coefficient and other fields but gets back only its non-factor atoms;
  // the collected factors are then reapplied one by one.
  ExactRegionCell rest = cell;
  rest.atoms.clear();
  std::vector<ExactOrderRegionExprValueFactor> factors;
  for (const ExactRegionAtom& atom : cell.atoms) {
    if (atom.kind == ExactRegionAtomKind::ExprBy || atom.kind == ExactRegionAtomKind::ExprAfter) {
      ExactOrderRegionExprValueFactor factor;
      // A factor atom stores the expression id in lhs and the time in rhs.
      factor.expr = atom.lhs.id;
      factor.time = atom.rhs.id;
      factor.by = atom.kind == ExactRegionAtomKind::ExprBy ? 1 : 0;
      factor.inclusive = atom.inclusive;
      factors.push_back(factor);
    } else {
      rest.atoms.push_back(atom);
    }
  }
  Region pieces = single(std::move(rest));
  for (const ExactOrderRegionExprValueFactor& factor : factors) {
    Region expanded;
    // A factor that expands multiplies its expansion into every piece, which can split one cell
    // into many.
    if (exact_order_region_expand_relation_factor(state, factor, builder, &expanded)) {
      pieces = exact_order_region_conjoin(pieces, expanded);
    } else {
      // A factor that cannot be expanded is reattached as a symbolic atom to every piece, and
      // pieces that atom empties are dropped.
      for (ExactRegionCell& piece : pieces.cells) {
        exact_order_region_append_expr_factor(&piece, factor);
      }
      drop_empty_cells(&pieces);
    }
  }
  return pieces;
}

}  // namespace

namespace {

// Whether two operands share a leaf while some leaf of the expression is
// started by another source: the operands are then ordered, not independent,
// and the collapsed distribution would multiply them as if they were.
bool operands_chained(const ExactVariantBuildState& state, const std::vector<int>& operands) {
  bool chained = false;
  std::vector<int> all;
  for (int operand : operands) {
    const std::vector<int>& support = exact_expr_support(state, operand);
    all.insert(all.end(), support.begin(), support.end());
  }
  // First pass: is any leaf of any operand started relative to another source rather than at an
  // absolute onset? Leaf ids outside the program's leaves are ignored.
  for (int leaf : all) {
    if (leaf >= 0 && leaf < state.program.leaf_count &&
        state.program.leaves[static_cast<std::size_t>(leaf)].onset_kind != semantic::kOnsetAbsolute) {
      chained = true;
    }
  }
  if (!chained) return false;
  // Second pass, over every pair of operands: any shared leaf makes them chained. Example:
  // supports {0, 1} and {1, 2}, with leaf 2 not absolute, give true; if every leaf is absolute the
  // answer is false even though leaf 1 is shared.
  for (std::size_t i = 0; i < operands.size(); ++i) {
    for (std::size_t j = i + 1; j < operands.size(); ++j) {
      if (supports_overlap(exact_expr_support(state, operands[i]),
                           exact_expr_support(state, operands[j]))) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// Whether expr may stay one symbolic factor. Events, true and impossible always may. And/or need
// unchained operands that are each collapsible, checked recursively. A guard needs a blocker (-1
// means none), an unchained reference-blocker pair, and both sides collapsible. Every other kind,
// not included, returns false.
bool exact_order_region_expr_relation_can_collapse(const ExactVariantBuildState& state, int expr) {
  if (!valid_expr(state, expr)) return false;
  const ExactExprKernel& kernel = kernel_of(state, expr);
  switch (kind_of(state, expr)) {
    case ExprKind::Event:
    case ExprKind::Impossible:
    case ExprKind::True:
      return true;
    case ExprKind::And:
    case ExprKind::Or: {
      std::vector<int> operands;
      for (int n = 0; n < kernel.child_count; ++n) operands.push_back(child_of(state, kernel, n));
      if (operands_chained(state, operands)) return false;
      for (int operand : operands) {
        if (!exact_order_region_expr_relation_can_collapse(state, operand)) return false;
      }
      return true;
    }
    case ExprKind::Guard:
      return kernel.blocker != -1 && !operands_chained(state, {kernel.reference, kernel.blocker}) &&
             exact_order_region_expr_relation_can_collapse(state, kernel.reference) &&
             exact_order_region_expr_relation_can_collapse(state, kernel.blocker);
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Expression builders

// A guard completes with its reference unless the blocker completed strictly
// before; a blocker completing at the same instant (through a shared leaf)
// lets the guard finish, as in simulation.
namespace {

// Whether the blocker had not completed before time; completion exactly at time counts as not
// before, which lets a guard fire together with its blocker.
bool blocker_not_before(const ExactVariantBuildState& state, int blocker, int time,
                        ExactOrderRegionBuilder* builder, ExactOrderRegionExpr* out) {
  return exact_order_region_expr_not_before(state, blocker, time, builder, out);
}

bool blocker_strictly_before(const ExactVariantBuildState& state, int blocker, int time,
                             ExactOrderRegionBuilder* builder, ExactOrderRegionExpr* out) {
  // Collapsible and/or/guard blockers stay one factor, as in the other
  // expression builders; events and constants take their explicit form.
  const ExprKind kind = valid_expr(state, blocker) ? kind_of(state, blocker) : ExprKind::Impossible;
  if ((kind == ExprKind::And || kind == ExprKind::Or || kind == ExprKind::Guard) &&
      exact_order_region_expr_relation_can_collapse(state, blocker)) {
    return exact_order_region_expr_relation_factor(state, blocker, time, true, false, builder, out);
  }
  // Other blockers are expanded directly as completed strictly before time (by 1, inclusive 0). An
  // invalid blocker also lands here because it reads as impossible above, and the expansion then
  // returns false.
  ExactOrderRegionExprValueFactor factor;
  factor.expr = blocker;
  factor.time = time;
  factor.by = 1;
  factor.inclusive = 0;
  return exact_order_region_expand_relation_factor(state, factor, builder, out);
}

}  // namespace

bool exact_order_region_expr_at_time(const ExactVariantBuildState& state, int expr, int time,
                                     ExactOrderRegionBuilder* builder, ExactOrderRegionExpr* out) {
  // Where expr completes exactly at time. Non-guard expressions use their transition scenarios. A
  // guard needs its reference to complete at time, recursing through nested guards, while its
  // blocker has not completed before time.
  ExactRegionFreshTimeScope fresh_times(builder);
  if (!valid_expr(state, expr) || time < 0) return false;
  if (kind_of(state, expr) != ExprKind::Guard) {
    return exact_order_region_expr_transition_at_time(state, expr, time, builder, out);
  }
  const ExactExprKernel& kernel = kernel_of(state, expr);
  Region reference;
  Region blocker;
  if (!exact_order_region_expr_at_time(state, kernel.reference, time, builder, &reference) ||
      !blocker_not_before(state, kernel.blocker, time, builder, &blocker)) {
    return false;
  }
  *out = exact_order_region_conjoin(reference, blocker);
  return true;
}

bool exact_order_region_expr_after(const ExactVariantBuildState& state, int expr, int time,
                                   ExactOrderRegionBuilder* builder, ExactOrderRegionExpr* out) {
  // Not completed by time, strictly. A collapsible expression is one factor (by 0, inclusive 0)
  // and a guard uses its blocked-or-pending form. Anything else requires that no transition
  // scenario fired by time.
  ExactRegionFreshTimeScope fresh_times(builder);
  if (!valid_expr(state, expr) || time < 0) return false;
  if (collapsible_logical(state, expr)) {
    *out = factor_region(expr, time, false, false);
    return true;
  }
  if (kind_of(state, expr) == ExprKind::Guard) {
    return exact_order_region_guard_after(state, kernel_of(state, expr), time, builder, out);
  }
  return exact_order_region_expr_transition_not_before_or_after(state, expr, time, false, builder,
                                                                out);
}

bool exact_order_region_expr_not_before(const ExactVariantBuildState& state, int expr, int time,
                                        ExactOrderRegionBuilder* builder,
                                        ExactOrderRegionExpr* out) {
  // Same three-way split as exact_order_region_expr_after, but inclusive: completion exactly at
  // time counts as not before.
  ExactRegionFreshTimeScope fresh_times(builder);
  if (!valid_expr(state, expr) || time < 0) return false;
  if (collapsible_logical(state, expr)) {
    *out = factor_region(expr, time, false, true);
    return true;
  }
  if (kind_of(state, expr) == ExprKind::Guard) {
    return exact_order_region_guard_not_before(state, kernel_of(state, expr), time, builder, out);
  }
  return exact_order_region_expr_transition_not_before_or_after(state, expr, time, true, builder,
                                                                out);
}

bool exact_order_region_expr_before_or_at(const ExactVariantBuildState& state, int expr, int time,
                                          ExactOrderRegionBuilder* builder,
                                          ExactOrderRegionExpr* out) {
  // Completed at or before time; a non-collapsible, non-guard expression places its firing at a
  // fresh latent time ordered no later than time.
  ExactRegionFreshTimeScope fresh_times(builder);
  if (!valid_expr(state, expr) || time < 0) return false;
  if (collapsible_logical(state, expr)) {
    *out = factor_region(expr, time, true, true);
    return true;
  }
  if (kind_of(state, expr) == ExprKind::Guard) {
    return exact_order_region_guard_before_or_at(state, kernel_of(state, expr), time, builder, out);
  }
  return exact_order_region_expr_transition_before_or_at(state, expr, time, true, builder, out);
}

bool exact_order_region_expr_satisfied_at_time(const ExactVariantBuildState& state, int expr,
                                               int time, ExactOrderRegionBuilder* builder,
                                               ExactOrderRegionExpr* out) {
  // Satisfied by time, read down the and/or tree. An event becomes an inclusive upper bound, a not
  // becomes its child not having completed before time, and a guard uses before_or_at. True gives
  // the full space and impossible the empty region, while kinds the switch does not name fall out
  // and return false.
  ExactRegionFreshTimeScope fresh_times(builder);
  if (!valid_expr(state, expr) || time < 0) return false;
  const ExactExprKernel& kernel = kernel_of(state, expr);
  switch (kind_of(state, expr)) {
    case ExprKind::Event:
      if (!valid_source(state, kernel.source)) return false;
      *out = bound_region(kernel.source, time, true, false);
      return true;
    case ExprKind::And: {
      Region region = exact_order_region_one();
      for (int n = 0; n < kernel.child_count; ++n) {
        Region child;
        if (!exact_order_region_expr_satisfied_at_time(state, child_of(state, kernel, n), time,
                                                       builder, &child)) {
          return false;
        }
        region = exact_order_region_conjoin(region, child);
      }
      *out = std::move(region);
      return true;
    }
    case ExprKind::Or: {
      // region starts empty, so an or without children is never satisfied, while an and without
      // children above is always satisfied.
      Region region;
      for (int n = 0; n < kernel.child_count; ++n) {
        Region child;
        if (!exact_order_region_expr_satisfied_at_time(state, child_of(state, kernel, n), time,
                                                       builder, &child)) {
          return false;
        }
        region = exact_order_region_union(region, child);
      }
      *out = std::move(region);
      return true;
    }
    case ExprKind::Not:
      if (kernel.child_count < 1) return false;
      return exact_order_region_expr_not_before(state, child_of(state, kernel, 0), time, builder,
                                                out);
    case ExprKind::Guard:
      return exact_order_region_guard_before_or_at(state, kernel, time, builder, out);
    case ExprKind::True:
      *out = exact_order_region_one();
      return true;
    case ExprKind::Impossible:
      *out = Region{};
      return true;
  }
  return false;
}

bool exact_order_region_expr_not_satisfied_at_time(const ExactVariantBuildState& state, int expr,
                                                   int time, ExactOrderRegionBuilder* builder,
                                                   ExactOrderRegionExpr* out) {
  // The complement of the satisfied region, computed as one minus it; a failure building the
  // satisfied region propagates.
  ExactRegionFreshTimeScope fresh_times(builder);
  Region satisfied;
  if (!exact_order_region_expr_satisfied_at_time(state, expr, time, builder, &satisfied)) {
    return false;
  }
  *out = exact_order_region_subtract_region(exact_order_region_one(), satisfied);
  return true;
}

bool exact_order_region_expr_transition_at_time(const ExactVariantBuildState& state, int expr,
                                                int time, ExactOrderRegionBuilder* builder,
                                                ExactOrderRegionExpr* out) {
  // Union of the expression's transition scenarios, each firing at time. They are combined at
  // combining_time(time) and only then renamed to time, for the reason given at combining_time. An
  // expression with no scenarios gets the empty region.
  ExactRegionFreshTimeScope fresh_times(builder);
  if (!valid_expr(state, expr) || time < 0) return false;
  const int at = combining_time(time);
  Region region;
  for (const ExactSymbolicTransitionScenario& scenario :
       build_expr_transition_scenarios(state, expr)) {
    Region fired;
    if (!exact_order_region_symbolic_transition_at_time(
            state, exact_transition_time_from_scenario(scenario), at, builder, &fired)) {
      return false;
    }
    region = exact_order_region_union(region, fired);
  }
  region = positive_union(std::move(region));
  move_to_time(&region, at, time);
  *out = std::move(region);
  return true;
}

bool exact_order_region_expr_transition_before_or_at(const ExactVariantBuildState& state, int expr,
                                                     int time, bool inclusive,
                                                     ExactOrderRegionBuilder* builder,
                                                     ExactOrderRegionExpr* out) {
  ExactRegionFreshTimeScope fresh_times(builder);
  if (!valid_expr(state, expr) || time < 0) return false;
  // A fresh latent time stands for the firing and is ordered fired_at < time when not inclusive
  // and fired_at <= time when inclusive.
  const int fired_at = builder->fresh_time();
  Region region;
  if (!exact_order_region_expr_transition_at_time(state, expr, fired_at, builder, &region)) {
    return false;
  }
  append_time_order_to_all(&region, fired_at, time, !inclusive);
  *out = exact_order_region_simplify(std::move(region));
  return true;
}

bool exact_order_region_expr_transition_not_before_or_after(const ExactVariantBuildState& state,
                                                            int expr, int time, bool inclusive,
                                                            ExactOrderRegionBuilder* builder,
                                                            ExactOrderRegionExpr* out) {
  ExactRegionFreshTimeScope fresh_times(builder);
  if (!valid_expr(state, expr) || time < 0) return false;
  // Scenarios sharing a trigger fire at that trigger's one finishing time, so
  // "none of them fired before t" is "the trigger has not fired by t, or it
  // fired earlier while the requirements of every one of them failed". One
  // latent time and one union per trigger, instead of one per scenario, keeps
  // the conjunction from multiplying out over the scenarios of a trigger.
  const std::vector<ExactSymbolicTransitionScenario> scenarios =
      build_expr_transition_scenarios(state, expr);
  std::vector<int> triggers;
  for (const ExactSymbolicTransitionScenario& scenario : scenarios) {
    // Scenarios without a trigger source (-1) are skipped; if none has one, the result stays the
    // full space.
    if (scenario.source != -1 &&
        std::find(triggers.begin(), triggers.end(), scenario.source) == triggers.end()) {
      triggers.push_back(scenario.source);
    }
  }
  Region region = exact_order_region_one();
  for (const int trigger : triggers) {
    // Trigger still to come: in the inclusive (not-before) form it finishes at or after time, in
    // the strict (after) form strictly after it.
    const Region not_yet = bound_region(trigger, time, inclusive, true);
    const int fired_at = builder->fresh_time();
    // Otherwise the trigger fired at a fresh time that is strictly before time in the inclusive
    // form and at or before it in the strict form. Together with not_yet this covers every trigger
    // time.
    Region fired_early = exact_region(trigger, fired_at);
    append_time_order_to_all(&fired_early, fired_at, time, inclusive);
    for (const ExactSymbolicTransitionScenario& scenario : scenarios) {
      if (scenario.source != trigger) continue;
      const ExactSymbolicTransitionTime transition = exact_transition_time_from_scenario(scenario);
      Region unmet;
      // A scenario is unmet when its completed guards fail or its pending guards fail, both read
      // at the trigger's firing time.
      if (!exact_order_region_transition_requirements_fail_at_times(
              state, transition, transition.pending, fired_at, fired_at, builder, &unmet)) {
        return false;
      }
      // Conjoining scenario by scenario demands that every scenario of this trigger is unmet; the
      // union is minimized after each step to limit growth.
      fired_early = positive_union(exact_order_region_conjoin(fired_early, unmet));
    }
    // Triggers are conjoined, so no trigger may have fired any of its scenarios before time.
    region = exact_order_region_conjoin(region, exact_order_region_union(not_yet, fired_early));
  }
  *out = positive_union(std::move(region));
  return true;
}

bool exact_order_region_expr_relation_factor(const ExactVariantBuildState& state, int expr,
                                             int time, bool by, bool inclusive,
                                             ExactOrderRegionBuilder* /*builder*/,
                                             ExactOrderRegionExpr* out) {
  // Only the symbolic factor is built; the builder goes unused because no latent time is needed.
  if (!valid_expr(state, expr) || time < 0) return false;
  *out = factor_region(expr, time, by, inclusive);
  return true;
}

// ---------------------------------------------------------------------------
// Guard expressions


bool exact_order_region_guard_after(const ExactVariantBuildState& state,
                                    const ExactExprKernel& kernel, int time,
                                    ExactOrderRegionBuilder* builder, ExactOrderRegionExpr* out) {
  // A guard has not completed by time (strictly) in either of two cases. Its reference may not
  // have completed by then. Or the reference completed at some fired_at <= time while the blocker
  // had already completed strictly before fired_at, so the guard never completes.
  ExactRegionFreshTimeScope fresh_times(builder);
  if (time < 0) return false;
  const int fired_at = builder->fresh_time();
  Region pending;
  Region fired;
  Region blocked;
  if (!exact_order_region_expr_after(state, kernel.reference, time, builder, &pending) ||
      !exact_order_region_expr_at_time(state, kernel.reference, fired_at, builder, &fired) ||
      !blocker_strictly_before(state, kernel.blocker, fired_at, builder, &blocked)) {
    return false;
  }
  append_time_order_to_all(&fired, fired_at, time, false);
  *out = exact_order_region_union(pending, exact_order_region_conjoin(fired, blocked));
  return true;
}

bool exact_order_region_guard_before_or_at(const ExactVariantBuildState& state,
                                           const ExactExprKernel& kernel, int time,
                                           ExactOrderRegionBuilder* builder,
                                           ExactOrderRegionExpr* out) {
  // Completed by time: the reference completes at some fired_at <= time and the blocker has not
  // completed before fired_at.
  ExactRegionFreshTimeScope fresh_times(builder);
  if (time < 0) return false;
  const int fired_at = builder->fresh_time();
  Region fired;
  Region unblocked;
  if (!exact_order_region_expr_at_time(state, kernel.reference, fired_at, builder, &fired) ||
      !blocker_not_before(state, kernel.blocker, fired_at, builder, &unblocked)) {
    return false;
  }
  Region region = exact_order_region_conjoin(fired, unblocked);
  append_time_order_to_all(&region, fired_at, time, false);
  *out = std::move(region);
  return true;
}

bool exact_order_region_guard_not_before(const ExactVariantBuildState& state,
                                         const ExactExprKernel& kernel, int time,
                                         ExactOrderRegionBuilder* builder,
                                         ExactOrderRegionExpr* out) {
  // Like exact_order_region_guard_after, but completion exactly at time counts as not before: the
  // pending side uses not_before, and a blocked firing must lie strictly before time.
  ExactRegionFreshTimeScope fresh_times(builder);
  if (time < 0) return false;
  const int fired_at = builder->fresh_time();
  Region pending;
  Region fired;
  Region blocked;
  if (!exact_order_region_expr_not_before(state, kernel.reference, time, builder, &pending) ||
      !exact_order_region_expr_at_time(state, kernel.reference, fired_at, builder, &fired) ||
      !blocker_strictly_before(state, kernel.blocker, fired_at, builder, &blocked)) {
    return false;
  }
  append_time_order_to_all(&fired, fired_at, time, true);
  *out = exact_order_region_union(pending, exact_order_region_conjoin(fired, blocked));
  return true;
}

// ---------------------------------------------------------------------------
// Transition guards and guard sets

namespace {

// Where a transition guard holds at t (holds = true) or fails.
bool transition_guard_region(const ExactVariantBuildState& state,
                             const ExactTransitionGuard& guard, int time, bool holds,
                             ExactOrderRegionBuilder* builder, ExactOrderRegionExpr* out) {
  ExactRegionFreshTimeScope fresh_times(builder);
  if (time < 0) return false;
  switch (guard.kind) {
    case ExactTransitionGuardKind::SourceBefore:
    case ExactTransitionGuardKind::SourceNotBefore: {
      // finished says whether the source must already have finished. A holding SourceBefore gives
      // source <= t. A failing SourceBefore or a holding SourceNotBefore gives a strict lower
      // bound, source > t. A failing SourceNotBefore gives source <= t again.
      if (!valid_source(state, guard.index)) return false;
      // Finished by t: an inclusive upper bound; otherwise a strict lower one.
      const bool finished = (guard.kind == ExactTransitionGuardKind::SourceBefore) == holds;
      *out = bound_region(guard.index, time, finished, !finished);
      return true;
    }
    case ExactTransitionGuardKind::ExprComplete:
    case ExactTransitionGuardKind::ExprIncomplete: {
      if (!valid_expr(state, guard.index)) return false;
      // complete picks by. ExprComplete holding gives by 1, inclusive 1 (completed by t), and
      // failing gives by 0, inclusive 0 (not completed by t). ExprIncomplete holding gives by 0,
      // inclusive 1, and failing gives by 1, inclusive 0 (completed strictly before t).
      const bool complete = (guard.kind == ExactTransitionGuardKind::ExprComplete) == holds;
      if (exact_order_region_expr_relation_can_collapse(state, guard.index)) {
        // One factor; the bound is inclusive on the side that holds.
        *out = factor_region(guard.index, time, complete, holds);
        return true;
      }
      // A non-collapsible ExprComplete uses the structural satisfied form and its complement;
      // ExprIncomplete uses the transition-based after and before_or_at forms.
      if (guard.kind == ExactTransitionGuardKind::ExprComplete) {
        return holds ? exact_order_region_expr_satisfied_at_time(state, guard.index, time, builder,
                                                                 out)
                     : exact_order_region_expr_not_satisfied_at_time(state, guard.index, time,
                                                                     builder, out);
      }
      return holds ? exact_order_region_expr_after(state, guard.index, time, builder, out)
                   : exact_order_region_expr_before_or_at(state, guard.index, time, builder, out);
    }
  }
  *out = holds ? exact_order_region_one() : Region{};
  return true;
}

}  // namespace

bool exact_order_region_guard_at_time(const ExactVariantBuildState& state,
                                      const ExactTransitionGuard& guard, int time,
                                      ExactOrderRegionBuilder* builder, ExactOrderRegionExpr* out) {
  return transition_guard_region(state, guard, time, true, builder, out);
}

bool exact_order_region_guard_not_at_time(const ExactVariantBuildState& state,
                                          const ExactTransitionGuard& guard, int time,
                                          ExactOrderRegionBuilder* builder,
                                          ExactOrderRegionExpr* out) {
  return transition_guard_region(state, guard, time, false, builder, out);
}

bool exact_order_region_truth_at_time(const ExactVariantBuildState& state,
                                      const ExactTransitionGuardSet& guards, int time,
                                      ExactOrderRegionBuilder* builder, ExactOrderRegionExpr* out) {
  ExactRegionFreshTimeScope fresh_times(builder);
  // Every guard must hold: the conjunction starts from the full space, so an empty set always
  // holds, and one guard that cannot be lowered fails the whole set.
  Region region = exact_order_region_one();
  for (const ExactTransitionGuard& guard : guards) {
    Region holds;
    if (!exact_order_region_guard_at_time(state, guard, time, builder, &holds)) return false;
    region = exact_order_region_conjoin(region, holds);
  }
  *out = std::move(region);
  return true;
}

bool exact_order_region_truth_not_at_time(const ExactVariantBuildState& state,
                                          const ExactTransitionGuardSet& guards, int time,
                                          ExactOrderRegionBuilder* builder,
                                          ExactOrderRegionExpr* out) {
  ExactRegionFreshTimeScope fresh_times(builder);
  // Where the set fails is the union of each guard's failure, so an empty set never fails.
  Region region;
  for (const ExactTransitionGuard& guard : guards) {
    Region fails;
    if (!exact_order_region_guard_not_at_time(state, guard, time, builder, &fails)) return false;
    region = exact_order_region_union(region, fails);
  }
  *out = std::move(region);
  return true;
}

// ---------------------------------------------------------------------------
// Scenario builders

void exact_order_region_apply_order_facts(const std::vector<ExactSourceOrderFact>& facts,
                                          ExactOrderRegionBuilder* builder,
                                          ExactOrderRegionExpr* region) {
  // Each fact requires before to finish strictly before after, written against whichever side a
  // cell already pins. Both pinned gives a strict time order; only before pinned gives a strict
  // lower bound on after; only after pinned gives a strict upper bound on before. A cell pinning
  // neither gets after pinned at a latent time and before bounded strictly below it.
  for (const ExactSourceOrderFact& fact : facts) {
    // One latent time per fact serves every cell that pins neither side.
    int shared = kExactNoTime;
    for (ExactRegionCell& cell : region->cells) {
      const int before = exact_order_region_exact_time_for_source(cell, fact.before);
      const int after = exact_order_region_exact_time_for_source(cell, fact.after);
      if (before != kExactNoTime && after != kExactNoTime) {
        exact_order_region_append_time_order(&cell, before, after, true);
      } else if (before != kExactNoTime) {
        exact_order_region_append_lower(&cell, fact.after, before, false);
      } else if (after != kExactNoTime) {
        exact_order_region_append_upper(&cell, fact.before, after, false);
      } else {
        // The shared latent time is allocated on first need, so a fact that no cell needs
        // allocates none.
        if (shared == kExactNoTime) shared = builder->fresh_time();
        exact_order_region_append_exact(&cell, fact.after, shared);
        exact_order_region_append_upper(&cell, fact.before, shared, false);
      }
    }
    // Pruning happens once per fact, after every cell has received the new constraint.
    drop_empty_cells(region);
  }
}

bool exact_order_region_symbolic_transition_at_time(const ExactVariantBuildState& state,
                                                    const ExactSymbolicTransitionTime& transition,
                                                    int time, ExactOrderRegionBuilder* builder,
                                                    ExactOrderRegionExpr* out) {
  // A transition fires at time when its source finishes exactly then, its completed and pending
  // guards both hold at that time, and its order facts are met.
  ExactRegionFreshTimeScope fresh_times(builder);
  if (!valid_source(state, transition.source) || time < 0) return false;
  Region completed;
  Region pending;
  if (!exact_order_region_truth_at_time(state, transition.completed, time, builder, &completed) ||
      !exact_order_region_truth_at_time(state, transition.pending, time, builder, &pending)) {
    return false;
  }
  Region region = exact_order_region_conjoin(exact_region(transition.source, time), completed);
  region = exact_order_region_conjoin(region, pending);
  exact_order_region_apply_order_facts(transition.order_facts, builder, &region);
  *out = std::move(region);
  return true;
}

bool exact_order_region_readiness_transition_at_time(const ExactVariantBuildState& state,
                                                     const ExactTransitionGuardSet& guards,
                                                     int time, ExactOrderRegionBuilder* builder,
                                                     ExactOrderRegionExpr* out) {
  // Readiness of a guard set turns true when its last guard is met; only SourceBefore and
  // ExprComplete guards are accepted. Each guard in turn is taken as last: it is met exactly at
  // the combining time, and every other guard is already met there, inclusively. Terms are unioned
  // with SourceBefore-last terms first, then renamed to time as in
  // exact_order_region_expr_transition_at_time. An empty set gives the empty region.
  ExactRegionFreshTimeScope fresh_times(builder);
  if (time < 0) return false;
  for (const ExactTransitionGuard& guard : guards) {
    if (guard.kind != ExactTransitionGuardKind::SourceBefore && guard.kind != ExactTransitionGuardKind::ExprComplete) {
      return false;
    }
  }
  const int at = combining_time(time);
  Region region;
  for (const ExactTransitionGuardKind last_kind : {ExactTransitionGuardKind::SourceBefore, ExactTransitionGuardKind::ExprComplete}) {
    for (std::size_t g = 0; g < guards.size(); ++g) {
      const ExactTransitionGuard& last = guards[g];
      if (last.kind != last_kind) continue;
      Region term;
      if (last.kind == ExactTransitionGuardKind::SourceBefore) {
        if (!valid_source(state, last.index)) return false;
        term = exact_region(last.index, at);
      } else if (!exact_order_region_expr_at_time(state, last.index, at, builder, &term)) {
        return false;
      }
      for (std::size_t h = 0; h < guards.size(); ++h) {
        const ExactTransitionGuard& other = guards[h];
        if (h == g) continue;
        Region holds;
        if (other.kind == ExactTransitionGuardKind::SourceBefore) {
          // Another guard on the same source as a SourceBefore last guard is already implied by
          // the exact pin, so it adds no bound.
          if (last.kind == ExactTransitionGuardKind::SourceBefore && other.index == last.index) continue;
          if (!valid_source(state, other.index)) return false;
          holds = bound_region(other.index, at, true, false);
        } else if (!exact_order_region_expr_satisfied_at_time(state, other.index, at, builder,
                                                              &holds)) {
          return false;
        }
        term = exact_order_region_conjoin(term, holds);
      }
      region = exact_order_region_union(region, term);
    }
  }
  move_to_time(&region, at, time);
  *out = std::move(region);
  return true;
}

bool exact_order_region_transition_requirements_fail_at_times(
    const ExactVariantBuildState& state, const ExactSymbolicTransitionTime& transition,
    const ExactTransitionGuardSet& guards, int completed_time, int guards_time,
    ExactOrderRegionBuilder* builder, ExactOrderRegionExpr* out) {
  // The requirements fail when the transition's completed guards fail at completed_time or the
  // given guards fail at guards_time; exact_order_region_expr_transition_not_before_or_after
  // passes the pending guards and one time for both.
  ExactRegionFreshTimeScope fresh_times(builder);
  Region completed;
  Region others;
  if (!exact_order_region_truth_not_at_time(state, transition.completed, completed_time, builder,
                                            &completed) ||
      !exact_order_region_truth_not_at_time(state, guards, guards_time, builder, &others)) {
    return false;
  }
  *out = exact_order_region_union(completed, others);
  return true;
}

bool exact_order_region_transition_coincident_precedence(
    const ExactVariantBuildState& state, const ExactSymbolicTransitionTime& transition,
    int completed_time, ExactOrderRegionBuilder* builder, ExactOrderRegionExpr* out) {
  ExactRegionFreshTimeScope fresh_times(builder);
  if (!valid_source(state, transition.source)) return false;
  // A missing completed_time (kExactNoTime) reads the completed guards at the origin, while the
  // source and the pending guards are read at the fixed evaluation time.
  const int ready = completed_time == kExactNoTime ? kExactOriginTime : completed_time;
  Region completed;
  Region pending;
  if (!exact_order_region_truth_at_time(state, transition.completed, ready, builder, &completed) ||
      !exact_order_region_truth_at_time(state, transition.pending, kExactEvaluationTime, builder,
                                        &pending)) {
    return false;
  }
  Region region =
      exact_order_region_conjoin(exact_region(transition.source, kExactEvaluationTime), completed);
  region = exact_order_region_conjoin(region, pending);
  *out = positive_union(std::move(region));
  return true;
}

bool exact_order_region_transitions_can_coincide(const ExactVariantBuildState& state,
                                                 const ExactSymbolicTransitionTime& x,
                                                 const ExactSymbolicTransitionTime& y) {
  // Tests whether two transitions can fire at the same instant. Both are placed at the evaluation
  // time using one local builder and conjoined, relation factors are expanded cell by cell where
  // possible, and the result is minimized. Any surviving cell with positive weight and positive
  // measure means they can coincide. A lowering failure throws instead of returning false.
  ExactOrderRegionBuilder builder;
  builder.next_time = kExactFirstLatentTime;
  Region first;
  Region second;
  if (!exact_order_region_symbolic_transition_at_time(state, x, kExactEvaluationTime, &builder,
                                                      &first) ||
      !exact_order_region_symbolic_transition_at_time(state, y, kExactEvaluationTime, &builder,
                                                      &second)) {
    throw std::runtime_error("coincident transition lowering failed");
  }
  const Region joint = exact_order_region_conjoin(first, second);
  Region materialized;
  for (const ExactRegionCell& cell : joint.cells) {
    exact_order_region_append_expr(&materialized,
                                   materialize_relation_factors(state, cell, &builder));
  }
  materialized = positive_union(std::move(materialized));
  for (const ExactRegionCell& cell : materialized.cells) {
    if (cell.coefficient > 0.0 && exact_order_region_cell_has_positive_measure(cell)) return true;
  }
  return false;
}

bool exact_order_region_transition_support_overlaps_expr(
    const ExactVariantBuildState& state, const ExactSymbolicTransitionTime& transition, int expr) {
  // No expression (-1) counts as overlapping.
  if (expr == -1) return true;
  const std::vector<int>& support = exact_expr_support(state, expr);
  // Otherwise overlap with the transition's source, or with the subject of any completed or
  // pending guard, counts.
  if (supports_overlap(support, exact_source_support(state, transition.source))) return true;
  for (const ExactTransitionGuardSet* guards : {&transition.completed, &transition.pending}) {
    for (const ExactTransitionGuard& guard : *guards) {
      if (supports_overlap(support, guard_subject_support(state, guard))) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Relation-factor services

bool exact_order_region_expand_relation_factor(const ExactVariantBuildState& state,
                                               const ExactOrderRegionExprValueFactor& factor,
                                               ExactOrderRegionBuilder* builder,
                                               ExactOrderRegionExpr* out) {
  // Turns one symbolic relation factor into an explicit region. Density factors, invalid
  // expressions and negative times are refused with false.
  ExactRegionFreshTimeScope fresh_times(builder);
  const int expr = factor.expr;
  const int time = factor.time;
  if (factor.density != 0 || !valid_expr(state, expr) || time < 0) return false;
  const bool by = factor.by != 0;
  const bool inclusive = factor.inclusive != 0;
  if (kind_of(state, expr) == ExprKind::Guard) {
    const ExactExprKernel& kernel = kernel_of(state, expr);
    if (by && inclusive) {
      return exact_order_region_guard_before_or_at(state, kernel, time, builder, out);
    }
    if (!by) {
      return inclusive ? exact_order_region_guard_not_before(state, kernel, time, builder, out)
                       : exact_order_region_guard_after(state, kernel, time, builder, out);
    }
    // The one guard case without its own builder, completed strictly before time: the reference
    // fires at fired_at < time and the blocker has not completed before fired_at.
    const int fired_at = builder->fresh_time();
    Region fired;
    Region unblocked;
    if (!exact_order_region_expr_at_time(state, kernel.reference, fired_at, builder, &fired) ||
        !blocker_not_before(state, kernel.blocker, fired_at, builder, &unblocked)) {
      return false;
    }
    append_time_order_to_all(&fired, fired_at, time, true);
    *out = exact_order_region_conjoin(fired, unblocked);
    return true;
  }
  // Monotone expressions are read structurally. For the not-yet side the inclusivity flips before
  // the complement is taken. By 0, inclusive 1 (not completed before t) becomes one minus
  // completed strictly before t, and by 0, inclusive 0 becomes one minus completed by t.
  if (exact_expr_completion_monotone(state, expr)) {
    Region completed;
    if (!structural_completed_by(state, expr, time, by ? inclusive : !inclusive, &completed)) {
      return false;
    }
    *out = by ? std::move(completed)
              : exact_order_region_minimize_positive_union(
                    exact_order_region_subtract_region(exact_order_region_one(), completed));
    return true;
  }
  // Otherwise the transition scenarios give the by side or the not-yet side, with inclusive passed
  // through.
  if (by) {
    return exact_order_region_expr_transition_before_or_at(state, expr, time, inclusive, builder,
                                                           out);
  }
  return exact_order_region_expr_transition_not_before_or_after(state, expr, time, inclusive,
                                                                builder, out);
}

bool exact_order_region_factor_context_overlaps_expr(const ExactVariantBuildState& state,
                                                     const ExactRegionCell& cell, int expr) {
  // Whether the rest of a cell constrains anything expr depends on. Source atoms compare the
  // source's support with expr's, and expression atoms compare supports unless the atom is about
  // expr itself. Other atom kinds are ignored.
  const std::vector<int>& support = exact_expr_support(state, expr);
  for (const ExactRegionAtom& atom : cell.atoms) {
    switch (atom.kind) {
      case ExactRegionAtomKind::Exact:
      case ExactRegionAtomKind::Lower:
      case ExactRegionAtomKind::Upper:
        if (supports_overlap(support, exact_source_support(state, atom.lhs.id))) return true;
        break;
      case ExactRegionAtomKind::ExprBy:
      case ExactRegionAtomKind::ExprAfter:
      case ExactRegionAtomKind::ExprExact:
        // The factor's own atoms are not context.
        if (atom.lhs.id == expr) break;
        if (supports_overlap(support, exact_expr_support(state, atom.lhs.id))) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

const ExactProjectionRelationOps& exact_order_region_relation_ops() {
  // Built once on first call and returned by reference, bundling the overlap test, the collapse
  // test and the factor expander.
  static const ExactProjectionRelationOps ops{exact_order_region_factor_context_overlaps_expr,
                                              exact_order_region_expr_relation_can_collapse,
                                              exact_order_region_expand_relation_factor};
  return ops;
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

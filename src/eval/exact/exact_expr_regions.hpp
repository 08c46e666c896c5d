/*
 * Declares the builders that turn questions about expressions, guard kernels, transition guards,
 * guard sets and symbolic transitions at a time id into order regions. It also declares the
 * relation-factor services that the projection planner calls back into. Each builder reads an
 * ExactVariantBuildState, takes fresh latent times from a shared ExactOrderRegionBuilder and
 * returns its region through `out`, so several builders can feed the same builder object. The
 * groups run from single expressions up to whole transition scenarios, following the arguments
 * each takes. exact_order_region_relation_ops packages the expand and overlap services as one
 * callback table for the planner.
 */
#pragma once

// Order regions of expressions, guards and transition scenarios at a time id.
// Every builder writes `out` only on success; false means the question cannot
// be expressed (an invalid id or a failed sub-builder). Fresh latent times
// come from the builder.

#include <vector>

#include "eval/exact/exact_build_state.hpp"
#include "eval/exact/exact_order_region.hpp"
#include "eval/exact/exact_projection_planner.hpp"
#include "eval/exact/exact_transition_scenarios.hpp"

namespace tervalen {
namespace eval {
namespace detail {

// A collapsible expression's completion is one monotone indicator, so it can
// stay a single expression-factor atom.
bool exact_order_region_expr_relation_can_collapse(const ExactVariantBuildState& state, int expr);

// Expression builders.
bool exact_order_region_expr_at_time(const ExactVariantBuildState& state, int expr, int time,
                                     ExactOrderRegionBuilder* builder, ExactOrderRegionExpr* out);
// Signature shared by the expression builders below. `state` is taken by const reference and only
// read. `builder` is passed by pointer because it hands out fresh latent times and so changes from
// call to call.
bool exact_order_region_expr_after(const ExactVariantBuildState& state, int expr, int time,
                                   ExactOrderRegionBuilder* builder, ExactOrderRegionExpr* out);
bool exact_order_region_expr_not_before(const ExactVariantBuildState& state, int expr, int time,
                                        ExactOrderRegionBuilder* builder,
                                        ExactOrderRegionExpr* out);
bool exact_order_region_expr_before_or_at(const ExactVariantBuildState& state, int expr, int time,
                                          ExactOrderRegionBuilder* builder,
                                          ExactOrderRegionExpr* out);
bool exact_order_region_expr_satisfied_at_time(const ExactVariantBuildState& state, int expr,
                                               int time, ExactOrderRegionBuilder* builder,
                                               ExactOrderRegionExpr* out);
bool exact_order_region_expr_not_satisfied_at_time(const ExactVariantBuildState& state, int expr,
                                                   int time, ExactOrderRegionBuilder* builder,
                                                   ExactOrderRegionExpr* out);
bool exact_order_region_expr_transition_at_time(const ExactVariantBuildState& state, int expr,
                                                int time, ExactOrderRegionBuilder* builder,
                                                ExactOrderRegionExpr* out);
// `inclusive` says whether `time` itself falls inside the bound. It is the same flag that the
// cell's bound and expression atoms carry.
bool exact_order_region_expr_transition_before_or_at(const ExactVariantBuildState& state, int expr,
                                                     int time, bool inclusive,
                                                     ExactOrderRegionBuilder* builder,
                                                     ExactOrderRegionExpr* out);
// `inclusive` has the same meaning as in the before-or-at variant above, so these two builders
// share one argument list.
bool exact_order_region_expr_transition_not_before_or_after(const ExactVariantBuildState& state,
                                                            int expr, int time, bool inclusive,
                                                            ExactOrderRegionBuilder* builder,
                                                            ExactOrderRegionExpr* out);
// `by` and `inclusive` mean the same as the like-named fields of ExactOrderRegionExprValueFactor.
// Together with `expr` and `time`, those fields describe one expression-factor atom of a region
// cell.
bool exact_order_region_expr_relation_factor(const ExactVariantBuildState& state, int expr,
                                             int time, bool by, bool inclusive,
                                             ExactOrderRegionBuilder* builder,
                                             ExactOrderRegionExpr* out);

// Guard expressions (the kernel of a guard node).
bool exact_order_region_guard_after(const ExactVariantBuildState& state,
                                    const ExactExprKernel& kernel, int time,
                                    ExactOrderRegionBuilder* builder, ExactOrderRegionExpr* out);
// Like the other guard-kernel builders, this takes the kernel by const reference instead of an
// expression id, unlike the expression builders above.
bool exact_order_region_guard_before_or_at(const ExactVariantBuildState& state,
                                           const ExactExprKernel& kernel, int time,
                                           ExactOrderRegionBuilder* builder,
                                           ExactOrderRegionExpr* out);
bool exact_order_region_guard_not_before(const ExactVariantBuildState& state,
                                         const ExactExprKernel& kernel, int time,
                                         ExactOrderRegionBuilder* builder,
                                         ExactOrderRegionExpr* out);

// Transition guards and guard sets.
bool exact_order_region_guard_at_time(const ExactVariantBuildState& state,
                                      const ExactTransitionGuard& guard, int time,
                                      ExactOrderRegionBuilder* builder, ExactOrderRegionExpr* out);
// Takes the same arguments as exact_order_region_guard_at_time but asks the opposite question.
bool exact_order_region_guard_not_at_time(const ExactVariantBuildState& state,
                                          const ExactTransitionGuard& guard, int time,
                                          ExactOrderRegionBuilder* builder,
                                          ExactOrderRegionExpr* out);
// Takes a whole ExactTransitionGuardSet, so the question covers every guard of the set at one time
// id.
bool exact_order_region_truth_at_time(const ExactVariantBuildState& state,
                                      const ExactTransitionGuardSet& guards, int time,
                                      ExactOrderRegionBuilder* builder, ExactOrderRegionExpr* out);
bool exact_order_region_truth_not_at_time(const ExactVariantBuildState& state,
                                          const ExactTransitionGuardSet& guards, int time,
                                          ExactOrderRegionBuilder* builder,
                                          ExactOrderRegionExpr* out);

// Adds source order facts (B before A) to every cell: against the times the
// cell pins, or through one latent time for A shared by the cells pinning
// neither; emptied cells are dropped.
void exact_order_region_apply_order_facts(const std::vector<ExactSourceOrderFact>& facts,
                                          ExactOrderRegionBuilder* builder,
                                          ExactOrderRegionExpr* region);

// Scenario builders.
bool exact_order_region_symbolic_transition_at_time(const ExactVariantBuildState& state,
                                                    const ExactSymbolicTransitionTime& transition,
                                                    int time, ExactOrderRegionBuilder* builder,
                                                    ExactOrderRegionExpr* out);
// Takes a guard set but no symbolic transition, unlike the scenario builders around it.
bool exact_order_region_readiness_transition_at_time(const ExactVariantBuildState& state,
                                                     const ExactTransitionGuardSet& guards,
                                                     int time, ExactOrderRegionBuilder* builder,
                                                     ExactOrderRegionExpr* out);
// Takes two time ids, so the completed part and the guards part of the scenario can be placed at
// different times.
bool exact_order_region_transition_requirements_fail_at_times(
    const ExactVariantBuildState& state, const ExactSymbolicTransitionTime& transition,
    const ExactTransitionGuardSet& guards, int completed_time, int guards_time,
    ExactOrderRegionBuilder* builder, ExactOrderRegionExpr* out);
// `completed_time` of -1 places the completed guards at the origin.
bool exact_order_region_transition_coincident_precedence(
    const ExactVariantBuildState& state, const ExactSymbolicTransitionTime& transition,
    int completed_time, ExactOrderRegionBuilder* builder, ExactOrderRegionExpr* out);
// Raises "coincident transition lowering failed" when either transition
// cannot be built.
bool exact_order_region_transitions_can_coincide(const ExactVariantBuildState& state,
                                                 const ExactSymbolicTransitionTime& x,
                                                 const ExactSymbolicTransitionTime& y);
// Returns a plain answer and takes neither a builder nor `out`, so it leaves no region behind.
bool exact_order_region_transition_support_overlaps_expr(
    const ExactVariantBuildState& state, const ExactSymbolicTransitionTime& transition, int expr);

// Relation-factor services of the projection planner.
bool exact_order_region_expand_relation_factor(const ExactVariantBuildState& state,
                                               const ExactOrderRegionExprValueFactor& factor,
                                               ExactOrderRegionBuilder* builder,
                                               ExactOrderRegionExpr* out);
// Answers about one region cell, not a whole region, which matches how the planner holds a
// factor's context.
bool exact_order_region_factor_context_overlaps_expr(const ExactVariantBuildState& state,
                                                     const ExactRegionCell& cell, int expr);

// The three services above as planner callbacks.
const ExactProjectionRelationOps& exact_order_region_relation_ops();

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

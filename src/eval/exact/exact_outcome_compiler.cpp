/*
 * Lowers each outcome's transition scenarios to order regions and compiles them into math roots
 * for that outcome's density. For each target scenario, exact_order_region_probability_root finds
 * same-outcome scenarios and competitor scenarios that share its trigger, then splits the target
 * into readiness branches. It subtracts same-outcome ties from each branch and conjoins the branch
 * with one non-win region per competitor. ExactConditionalRegionCompiler turns each branch's
 * conjunction into a node, and the nodes are summed. compile_exact_outcome_plans runs this for
 * every outcome and records the expression value roots each branch needs, while the variant-level
 * functions build the no-response or finite-response root and the availability select nodes.
 */
#include "eval/exact/exact_outcome_compiler.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

#include "eval/exact/exact_conditional_regions.hpp"
#include "eval/exact/exact_expr_regions.hpp"
#include "eval/exact/exact_region_algebra.hpp"
#include "eval/exact/exact_supports.hpp"
#include "interrupt_check.hpp"

namespace tervalen {
namespace eval {
namespace detail {

namespace {

using semantic::ExprKind;
using Region = ExactOrderRegionExpr;
using GuardKind = ExactTransitionGuardKind;

// A source index is valid when it lies in [0, source_count).
bool valid_source(const ExactVariantBuildState& state, int source) {
  return source >= 0 && source < state.source_count;
}

// Expressions are indexed by their kernel; any index outside expr_kernels is rejected.
bool valid_expr(const ExactVariantBuildState& state, int expr) {
  return expr >= 0 && static_cast<std::size_t>(expr) < state.expr_kernels.size();
}

int outcome_count(const ExactVariantBuildState& state) {
  return static_cast<int>(state.program.outcome_roots.size());
}

// Wraps one cell as a region. When appending a constraint has made the cell null, the result is
// the empty (zero) region; every single-constraint helper below goes through here.
Region single(ExactRegionCell cell) {
  Region region;
  if (!cell.null) region.cells.push_back(std::move(cell));
  return region;
}

Region exact_region(int source, int time) {
  ExactRegionCell cell;
  exact_order_region_append_exact(&cell, source, time);
  return single(std::move(cell));
}

Region lower_region(int source, int time, bool inclusive) {
  ExactRegionCell cell;
  exact_order_region_append_lower(&cell, source, time, inclusive);
  return single(std::move(cell));
}

Region upper_region(int source, int time, bool inclusive) {
  ExactRegionCell cell;
  exact_order_region_append_upper(&cell, source, time, inclusive);
  return single(std::move(cell));
}

// Builds a region with one expression factor: completed by time when by is set, otherwise not
// completed by it.
Region factor_region(int expr, int time, bool by, bool inclusive) {
  ExactRegionCell cell;
  ExactOrderRegionExprValueFactor factor;
  factor.expr = expr;
  factor.time = time;
  factor.by = by ? 1 : 0;
  factor.inclusive = inclusive ? 1 : 0;
  exact_order_region_append_expr_factor(&cell, factor);
  return single(std::move(cell));
}

// Adds before < after (or <= when not strict) to every cell. It keeps only cells that stay
// non-null with a non-zero coefficient, so a contradicted cell leaves the sum instead of lingering
// as a null term.
void append_time_order_to_all(Region* region, int before, int after, bool strict) {
  std::vector<ExactRegionCell> kept;
  for (ExactRegionCell& cell : region->cells) {
    exact_order_region_append_time_order(&cell, before, after, strict);
    if (!cell.null && cell.coefficient != 0.0) kept.push_back(std::move(cell));
  }
  region->cells = std::move(kept);
}

// Simplifies first, so that minimization works on the reduced cell set.
Region positive_union(Region region) {
  return exact_order_region_minimize_positive_union(exact_order_region_simplify(std::move(region)));
}

// The competitor's region is only ever used conjoined with the target branch,
// so its cells that contradict every target cell can go. Dropping them as the
// conjunction over scenarios proceeds keeps the intermediate regions near the
// size of the result instead of growing with the product of the scenarios.
Region drop_cells_contradicting(Region region, const Region& target) {
  // The check costs one simplified conjunction per pair of region cell and target cell, and a cell
  // is kept as soon as one target cell meets it. For example, 3 cells against 4 target cells need
  // at most 12 conjunctions.
  std::vector<ExactRegionCell> kept;
  for (ExactRegionCell& cell : region.cells) {
    Region alone;
    alone.cells.push_back(cell);
    bool meets = false;
    for (const ExactRegionCell& target_cell : target.cells) {
      Region other;
      other.cells.push_back(target_cell);
      // A conjunction that simplifies to no cells means the two cells cannot hold together.
      if (!exact_order_region_simplify(exact_order_region_conjoin(alone, other)).cells.empty()) {
        meets = true;
        break;
      }
    }
    if (meets) kept.push_back(std::move(cell));
  }
  region.cells = std::move(kept);
  return region;
}

// Used to skip competitor scenarios whose win region, restricted to the target, keeps no
// positively weighted cell of positive measure.
bool has_positive_cell(const Region& region) {
  for (const ExactRegionCell& cell : region.cells) {
    if (cell.coefficient > 0.0 && exact_order_region_cell_has_positive_measure(cell)) return true;
  }
  return false;
}

// A readiness of -1 means the guards were ready from the origin.
int readiness_time(int readiness) {
  return readiness == kExactNoTime ? kExactOriginTime : readiness;
}

// A completed guard (kinds 0 and 2) holds at `time`, or, when `strict`,
// already held just before it. Only guards with a monotone single-atom form
// can say "strictly before"; the others keep the holds-at reading.
bool completed_guard_ready(const ExactVariantBuildState& state, const ExactTransitionGuard& guard,
                           int time, bool strict, bool holds, ExactOrderRegionBuilder* builder,
                           Region* out) {
  // Strict source guard: it holds as source < time and fails as source >= time, the exact
  // complement.
  if (strict && guard.kind == GuardKind::SourceBefore) {
    if (!valid_source(state, guard.index)) return false;
    *out = holds ? upper_region(guard.index, time, false) : lower_region(guard.index, time, true);
    return true;
  }
  // Collapsible expression guard: it holds as "completed by time", exclusive, and fails as "not
  // completed by time", inclusive.
  if (strict && guard.kind == GuardKind::ExprComplete && valid_expr(state, guard.index) &&
      exact_order_region_expr_relation_can_collapse(state, guard.index)) {
    *out = holds ? factor_region(guard.index, time, true, false)
                 : factor_region(guard.index, time, false, true);
    return true;
  }
  // Every other case falls back to the holds-at-time predicates, which may mint latent times
  // through builder.
  return holds ? exact_order_region_guard_at_time(state, guard, time, builder, out)
               : exact_order_region_guard_not_at_time(state, guard, time, builder, out);
}

// Conjunction over the set, starting from the one region, so an empty set yields the one region.
// If any guard cannot be lowered, the function returns false and leaves *out untouched.
bool completed_guards_ready(const ExactVariantBuildState& state,
                            const ExactTransitionGuardSet& guards, int time, bool strict,
                            ExactOrderRegionBuilder* builder, Region* out) {
  Region region = exact_order_region_one();
  for (const ExactTransitionGuard& guard : guards) {
    Region holds;
    if (!completed_guard_ready(state, guard, time, strict, true, builder, &holds)) return false;
    region = exact_order_region_conjoin(region, holds);
  }
  *out = std::move(region);
  return true;
}

// Union of each guard's failure, starting from the empty region, so an empty set yields the empty
// region. The lowering-failure rule is the same as for completed_guards_ready.
bool completed_guards_not_ready(const ExactVariantBuildState& state,
                                const ExactTransitionGuardSet& guards, int time, bool strict,
                                ExactOrderRegionBuilder* builder, Region* out) {
  Region region;
  for (const ExactTransitionGuard& guard : guards) {
    Region fails;
    if (!completed_guard_ready(state, guard, time, strict, false, builder, &fails)) return false;
    region = exact_order_region_union(region, fails);
  }
  *out = std::move(region);
  return true;
}

// An expression with a not outside any guard's blocker can stop holding
// once it held.
bool can_lapse(const ExactVariantBuildState& state, int expr) {
  // An invalid expression counts as unable to lapse.
  if (!valid_expr(state, expr)) return false;
  const ExactExprKernel& kernel = state.expr_kernels[static_cast<std::size_t>(expr)];
  switch (static_cast<ExprKind>(kernel.kind)) {
    case ExprKind::Not:
      return true;
    // And and Or can lapse when any child can. The children are node_children entries from
    // child_begin to child_begin + child_count - 1.
    case ExprKind::And:
    case ExprKind::Or:
      for (int n = 0; n < kernel.child_count; ++n) {
        if (can_lapse(state, state.program.node_children[static_cast<std::size_t>(
                                 kernel.child_begin + n)])) {
          return true;
        }
      }
      return false;
    // A guard expression lapses exactly when its reference can; its blocker is not searched.
    case ExprKind::Guard:
      return can_lapse(state, kernel.reference);
    // Every other kind counts as unable to lapse.
    default:
      return false;
  }
}

// The completed guards that can lapse: being ready at some earlier time does
// not make them hold when the trigger fires, so they are also required at t.
ExactTransitionGuardSet lapsing_guards(const ExactVariantBuildState& state,
                                       const ExactTransitionGuardSet& guards) {
  // Only ExprComplete guards can be selected; source guards are never included.
  ExactTransitionGuardSet out;
  for (const ExactTransitionGuard& guard : guards) {
    if (guard.kind == GuardKind::ExprComplete && can_lapse(state, guard.index)) {
      out.push_back(guard);
    }
  }
  return out;
}

// Competitor scenario p fires with the target at t, its guards ready before
// the target's (at or before when not strict) and its pending guards holding.
bool coincident_precedence(const ExactVariantBuildState& state,
                           const ExactSymbolicTransitionTime& p, int readiness, bool strict,
                           ExactOrderRegionBuilder* builder, Region* out) {
  if (!valid_source(state, p.source)) return false;
  const int ready = readiness_time(readiness);
  Region region;
  // Non-strict case: handed whole to the shared coincident-precedence lowering, which takes the
  // raw readiness.
  if (!strict) {
    if (!exact_order_region_transition_coincident_precedence(state, p, readiness, builder,
                                                             &region)) {
      return false;
    }
  } else if (ready == kExactOriginTime) {
    // Nothing is ready strictly before the origin.
    *out = Region{};
    return true;
  } else {
    // Strict case: p's trigger finishes exactly at t, its completed guards were ready strictly
    // before the readiness time, and its pending guards hold at t.
    Region completed;
    Region pending;
    if (!completed_guards_ready(state, p.completed, ready, true, builder, &completed) ||
        !exact_order_region_truth_at_time(state, p.pending, kExactEvaluationTime, builder,
                                          &pending)) {
      return false;
    }
    region = exact_order_region_conjoin(exact_region(p.source, kExactEvaluationTime), completed);
    region = exact_order_region_conjoin(region, pending);
  }
  // Applies after either case: completed guards that can lapse must also still hold at t.
  Region still;
  if (!exact_order_region_truth_at_time(state, lapsing_guards(state, p.completed),
                                        kExactEvaluationTime, builder, &still)) {
    return false;
  }
  *out = positive_union(exact_order_region_conjoin(region, still));
  return true;
}

// p's requirements did not hold when the shared trigger fired: its completed
// guards were not ready by the target's readiness (or no longer held at t),
// or `pending` fails at t.
bool coincident_requirements_fail(const ExactVariantBuildState& state,
                                  const ExactSymbolicTransitionTime& p,
                                  const ExactTransitionGuardSet& pending, int readiness,
                                  bool strict, ExactOrderRegionBuilder* builder, Region* out) {
  // Mirror of coincident_precedence. Failure is the union of three things: completed guards not
  // ready by the readiness time, pending guards false at t, and lapsing guards no longer true at
  // t.
  const int ready = readiness_time(readiness);
  Region region;
  // Non-strict case: the readiness time and the firing time t both go to the shared lowering.
  if (!strict) {
    if (!exact_order_region_transition_requirements_fail_at_times(
            state, p, pending, ready, kExactEvaluationTime, builder, &region)) {
      return false;
    }
  } else {
    Region completed;
    Region others;
    if (!completed_guards_not_ready(state, p.completed, ready, true, builder, &completed) ||
        !exact_order_region_truth_not_at_time(state, pending, kExactEvaluationTime, builder,
                                              &others)) {
      return false;
    }
    // Either kind of failure is enough, hence a union rather than a conjunction.
    region = exact_order_region_union(completed, others);
  }
  // Lapsed guards make p fail whichever case was taken above.
  Region lapsed;
  if (!exact_order_region_truth_not_at_time(state, lapsing_guards(state, p.completed),
                                            kExactEvaluationTime, builder, &lapsed)) {
    return false;
  }
  *out = exact_order_region_union(region, lapsed);
  return true;
}

// Same-outcome tie: scenario j's completed guard g was already ready at the
// branch's readiness time (inclusive when j is listed first).
bool same_outcome_guard_ready(const ExactVariantBuildState& state, const ExactTransitionGuard& g,
                              int readiness, bool j_first, ExactOrderRegionBuilder* builder,
                              Region* out) {
  const int ready = readiness_time(readiness);
  // Source guard: the source finished before ready, inclusively only when j is listed first. Of
  // two tied scenarios, therefore, exactly one counts the boundary.
  if (g.kind == GuardKind::SourceBefore) {
    if (!valid_source(state, g.index)) return false;
    *out = upper_region(g.index, ready, j_first);
    return true;
  }
  // Any guard other than a valid expression guard cannot be lowered, and the call fails.
  if (g.kind != GuardKind::ExprComplete || !valid_expr(state, g.index)) return false;
  const ExactExprKernel& kernel = state.expr_kernels[static_cast<std::size_t>(g.index)];
  const ExprKind kind = static_cast<ExprKind>(kernel.kind);
  const bool logical = kind == ExprKind::And || kind == ExprKind::Or || kind == ExprKind::Guard;
  // Logical guards with a collapsible relation reduce to one completed-by factor, but only when
  // the branch carries an explicit readiness time.
  if (logical && readiness != kExactNoTime &&
      exact_order_region_expr_relation_can_collapse(state, g.index)) {
    // Inclusive only for the earlier scenario, as for source guards: two
    // scenarios ready through the same expression would otherwise each
    // give the tie to the other.
    *out = factor_region(g.index, ready, true, j_first);
    return true;
  }
  // Guard expression. When j is first, the at-or-before lowering is used. Otherwise the reference
  // became true at a fresh latent time strictly before ready, while the blocker had not yet
  // completed at that time.
  if (kind == ExprKind::Guard) {
    if (j_first) return exact_order_region_guard_before_or_at(state, kernel, ready, builder, out);
    const int fired_at = builder->fresh_time();
    Region fired;
    Region unblocked;
    if (!exact_order_region_expr_at_time(state, kernel.reference, fired_at, builder, &fired) ||
        !exact_order_region_expr_after(state, kernel.blocker, fired_at, builder, &unblocked)) {
      return false;
    }
    append_time_order_to_all(&fired, fired_at, ready, true);
    *out = exact_order_region_conjoin(fired, unblocked);
    return true;
  }
  // When j is later and readiness is the origin, the result is the empty region; in every other
  // case it is the one region.
  if (can_lapse(state, g.index) && build_expr_transition_scenarios(state, g.index).empty()) {
    // Never becomes true at a trigger (a not, say): when it holds at t it
    // has held since the origin, which is strictly before any latent time.
    *out = j_first || ready != kExactOriginTime ? exact_order_region_one() : Region{};
    return true;
  }
  // All other expressions use the generic transition-before-or-at lowering, inclusive when j is
  // first.
  return exact_order_region_expr_transition_before_or_at(state, g.index, ready, j_first, builder,
                                                         out);
}

// Maps a root index to its node in state.math.
std::int32_t root_node(const ExactVariantBuildState& state, std::int32_t root) {
  return state.math.roots[static_cast<std::size_t>(root)].node;
}

// A competitor counts as listed first when its smallest outcome precedes the target outcome. For
// example, outcomes {4, 1} against target 2 give 1 < 2, so it is first. With no target outcome or
// no outcomes, it is treated as first.
bool competitor_listed_first(const ExactOutcomeRegionCompileContext& context,
                             const ExactCompetitorRegionPlan& competitor) {
  if (context.target_outcome < 0 || competitor.outcomes.empty()) return true;
  return *std::min_element(competitor.outcomes.begin(), competitor.outcomes.end()) <
         context.target_outcome;
}

}  // namespace

// ---------------------------------------------------------------------------
// Competitors

std::vector<std::pair<std::int32_t, std::int32_t>> planned_competitor_candidates(
    const ExactVariantBuildState& state, int outcome_slot) {
  // The candidates for outcome_slot are the entries [offsets[slot], offsets[slot + 1]). The
  // offsets vector therefore needs slot + 2 entries, or the call throws.
  const runtime::ExactEvaluationProgram& program = state.program;
  if (outcome_slot < 0 ||
      static_cast<std::size_t>(outcome_slot) + 1 >= program.competitor_offsets.size()) {
    throw std::runtime_error("exact competitor plan has invalid target outcome");
  }
  const std::size_t begin =
      static_cast<std::size_t>(program.competitor_offsets[static_cast<std::size_t>(outcome_slot)]);
  const std::size_t end = static_cast<std::size_t>(
      program.competitor_offsets[static_cast<std::size_t>(outcome_slot) + 1]);
  std::vector<std::pair<std::int32_t, std::int32_t>> candidates;
  // The loop also stops at the end of competitor_roots, even if the offsets reach further.
  for (std::size_t i = begin; i < end && i < program.competitor_roots.size(); ++i) {
    const std::int32_t expr = program.competitor_roots[i];
    if (expr == -1) continue;
    const std::int32_t outcome =
        i < program.competitor_outcomes.size() ? program.competitor_outcomes[i] : -1;
    const std::pair<std::int32_t, std::int32_t> candidate{expr, outcome};
    // A linear duplicate check keeps first-occurrence order. Pairs with the same expression but
    // different outcomes remain separate candidates.
    if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end()) {
      candidates.push_back(candidate);
    }
  }
  return candidates;
}

ExactTargetCompetitorPlan build_target_competitor_plan(ExactVariantBuildState* state,
                                                       int outcome_slot) {
  ExactTargetCompetitorPlan plan;
  for (const auto& candidate : planned_competitor_candidates(*state, outcome_slot)) {
    ExactCompetitorRegionPlan competitor;
    competitor.expr = candidate.first;
    const int outcome = candidate.second;
    // An outcome index counts only when it is in range of both outcome_roots and
    // outcome_scenarios.
    const bool is_outcome = outcome >= 0 && outcome < outcome_count(*state) &&
                            static_cast<std::size_t>(outcome) < state->outcome_scenarios.size();
    if (is_outcome) competitor.outcomes.push_back(outcome);
    // A competitor that is that outcome's own root reuses the outcome's scenarios. Otherwise its
    // scenarios are built here, and each scenario's canonical relation template is interned into
    // state.
    if (is_outcome &&
        state->program.outcome_roots[static_cast<std::size_t>(outcome)] == competitor.expr) {
      competitor.scenarios = state->outcome_scenarios[static_cast<std::size_t>(outcome)];
    } else {
      competitor.scenarios = build_expr_transition_scenarios(*state, competitor.expr);
      for (ExactSymbolicTransitionScenario& scenario : competitor.scenarios) {
        canonicalize_transition_relation_template(&scenario.relations);
        scenario.relation_template_id =
            intern_transition_relation_template(state, scenario.relations);
      }
    }
    // Competitors with no scenarios are left out of the plan entirely.
    if (!competitor.scenarios.empty()) plan.push_back(std::move(competitor));
  }
  return plan;
}

// The relation a transition's template gives a source (none when absent).
ExactRelation template_relation(const ExactVariantBuildState& state, int template_id, int source) {
  // Template ids are 1-based; 0 and out-of-range ids mean there is no template.
  if (template_id < 1 || static_cast<std::size_t>(template_id) > state.relation_templates.size()) {
    return ExactRelation::none;
  }
  const ExactRelationTemplate& t = state.relation_templates[static_cast<std::size_t>(template_id) - 1];
  for (std::size_t i = 0; i < t.sources.size(); ++i) {
    if (t.sources[i] == source) return t.relations[i];
  }
  return ExactRelation::none;
}

// p's trigger can only fire after a source its template has finished before
// (an onset ancestor); when the target's scenario has that source finishing
// at or after t, p cannot fire before t.
bool waits_on_target_source(const ExactVariantBuildState& state,
                            const ExactSymbolicTransitionTime& target,
                            const ExactSymbolicTransitionTime& p) {
  if (p.relation_template_id < 1 ||
      static_cast<std::size_t>(p.relation_template_id) > state.relation_templates.size()) {
    return false;
  }
  const ExactRelationTemplate& t =
      state.relation_templates[static_cast<std::size_t>(p.relation_template_id) - 1];
  for (std::size_t i = 0; i < t.sources.size(); ++i) {
    // Only sources that p's template requires to finish before its trigger matter here.
    if (t.relations[i] != ExactRelation::before) continue;
    const ExactRelation there = template_relation(state, target.relation_template_id, t.sources[i]);
    // The target's template puts that source at or after t, so p cannot fire before t.
    if (there == ExactRelation::at || there == ExactRelation::after) return true;
  }
  return false;
}

// The source of an event expression, else -1.
int event_source(const ExactVariantBuildState& state, int expr) {
  // Returns -1 unless expr is in range of both node tables and its node is an Event.
  const runtime::ExactEvaluationProgram& program = state.program;
  if (expr < 0 || static_cast<std::size_t>(expr) >= program.node_kinds.size() ||
      static_cast<std::size_t>(expr) >= program.node_resolved_source.size() ||
      program.node_kinds[static_cast<std::size_t>(expr)] !=
          static_cast<std::uint8_t>(semantic::ExprKind::Event)) {
    return -1;
  }
  return program.node_resolved_source[static_cast<std::size_t>(expr)];
}

// Every way the competitor can fire needs the target outcome's source (a
// pool, say, expanded over its members) to have finished first; that source
// finishes at t, so the competitor has not fired by t.
bool starts_after_target_event(const ExactVariantBuildState& state,
                               const ExactOutcomeRegionCompileContext& context,
                               const ExactCompetitorRegionPlan& competitor) {
  // Needs a target outcome in range and at least one competitor scenario. An empty scenario list
  // returns false rather than counting as vacuously true.
  if (context.target_outcome < 0 ||
      static_cast<std::size_t>(context.target_outcome) >= state.program.outcome_roots.size() ||
      competitor.scenarios.empty()) {
    return false;
  }
  const int source = event_source(
      state, state.program.outcome_roots[static_cast<std::size_t>(context.target_outcome)]);
  if (source < 0) return false;
  // A single scenario whose template gives the target's source any relation other than before
  // makes the result false.
  for (const ExactSymbolicTransitionScenario& scenario : competitor.scenarios) {
    if (template_relation(state, scenario.relation_template_id, source) != ExactRelation::before) {
      return false;
    }
  }
  return true;
}

// The members of an expanded pool competitor whose scenarios are exactly
// one per trigger and choice of k - 1 earlier members, with k; empty when
// the competitor is anything else.
std::vector<int> counted_pool_members(const ExactVariantBuildState& state,
                                      const ExactCompetitorRegionPlan& competitor, int* k) {
  const runtime::ExactEvaluationProgram& program = state.program;
  const int source = event_source(state, competitor.expr);
  // Sources at or above leaf_count are pools, numbered from leaf_count; the pool index is only
  // used after the range checks below.
  const int pool = source - program.leaf_count;
  if (source < program.leaf_count || !valid_source(state, source) ||
      static_cast<std::size_t>(pool) >= state.pool_isolated.size() ||
      state.pool_isolated[static_cast<std::size_t>(pool)]) {
    return {};
  }
  const std::size_t j = static_cast<std::size_t>(pool);
  *k = program.pool_k[j];
  std::vector<int> members(program.pool_member_resolved.begin() + program.pool_member_offsets[j],
                           program.pool_member_resolved.begin() + program.pool_member_offsets[j + 1]);
  const int n = static_cast<int>(members.size());
  std::vector<int> sorted = members;
  std::sort(sorted.begin(), sorted.end());
  // Members must be 1 to 16 distinct leaves, with 1 <= k <= n. The cap of 16 bounds the 2^n masks
  // that fewer_than_finished enumerates.
  if (*k < 1 || n < *k || n > 16 || std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end() ||
      sorted.front() < 0 || sorted.back() >= program.leaf_count) {
    return {};
  }
  // expected is the number of (trigger member, set of k - 1 other members) pairs, n * C(n - 1, k -
  // 1). For n = 4 and k = 2 this is 4 * 3 = 12.
  double expected = n;
  for (int i = 1; i < *k; ++i) expected = expected * (n - i) / i;
  if (static_cast<double>(competitor.scenarios.size()) != expected) return {};
  // Counting pays when the member sets are fewer than the scenarios (small
  // k); near k = n the scenario complements stay small themselves.
  double sets = 0.0, choose = 1.0;
  // sets sums C(n - 1, i) for i < k: the number of subsets of the other members with fewer than k
  // elements. For n = 4 and k = 2 this is 1 + 3 = 4, not above 12, so counting proceeds. For k = 4
  // it is 8, above the 4 scenarios, so counting is declined.
  for (int i = 0; i < *k; ++i) {
    sets += choose;
    choose = choose * (n - 1 - i) / (i + 1);
  }
  if (sets > expected) return {};
  for (const ExactSymbolicTransitionScenario& scenario : competitor.scenarios) {
    // Each scenario must trigger on a member and have exactly k - 1 completed and n - k pending
    // guards; any other shape disables counting.
    if (!std::binary_search(sorted.begin(), sorted.end(), scenario.source) ||
        static_cast<int>(scenario.completed.size()) != *k - 1 ||
        static_cast<int>(scenario.pending.size()) != n - *k) {
      return {};
    }
  }
  return members;
}

// Fewer than k of the members finished before t: one cell per set of
// finished members, each member either before or after t.
Region fewer_than_finished(const std::vector<int>& members, int k) {
  // Bit i of the mask set means members[i] finished strictly before t, and clear means strictly
  // after t. Masks with k or more set bits are skipped. For n = 3 and k = 2, masks 0, 1, 2 and 4
  // remain, giving 4 cells.
  Region out;
  const std::size_t n = members.size();
  for (std::uint32_t mask = 0; mask < (std::uint32_t{1} << n); ++mask) {
    int finished = 0;
    for (std::size_t i = 0; i < n; ++i) finished += (mask >> i) & 1U;
    if (finished >= k) continue;
    ExactRegionCell cell;
    for (std::size_t i = 0; i < n; ++i) {
      if ((mask >> i) & 1U) {
        exact_order_region_append_upper(&cell, members[i], kExactEvaluationTime, false);
      } else {
        exact_order_region_append_lower(&cell, members[i], kExactEvaluationTime, false);
      }
    }
    out.cells.push_back(std::move(cell));
  }
  return out;
}

bool exact_order_region_competitor_plan_non_win(const ExactVariantBuildState& state,
                                                const ExactSymbolicTransitionTime& transition,
                                                const ExactCompetitorRegionPlan& competitor,
                                                const ExactOrderRegionExpr& target_region,
                                                int readiness, bool competitor_listed_first,
                                                ExactOrderRegionBuilder* builder,
                                                ExactOrderRegionExpr* region) {
  ExactRegionFreshTimeScope fresh_times(builder);
  // A competitor that is the event of a source the target's scenario has
  // already seen finish (an onset ancestor of its trigger, a pool included)
  // fired before t: the target cannot win against it.
  {
    const int source = event_source(state, competitor.expr);
    if (source >= 0 && source != transition.source &&
        template_relation(state, transition.relation_template_id, source) == ExactRelation::before) {
      *region = Region{};
      return true;
    }
  }
  // A collapsible competitor whose relation does not overlap the transition's support is lowered
  // in one step to a relation factor at t, skipping the per-scenario work below.
  if (competitor.expr != -1 &&
      exact_order_region_expr_relation_can_collapse(state, competitor.expr) &&
      !exact_order_region_transition_support_overlaps_expr(state, transition, competitor.expr)) {
    return exact_order_region_expr_relation_factor(state, competitor.expr, kExactEvaluationTime,
                                                   false, true, builder, region);
  }
  const bool target_valid = valid_source(state, transition.source);
  // The later-listed side of a tie at equal readiness loses it.
  const bool strict = !competitor_listed_first;
  // The result starts as the one region and is narrowed by one conjunction for each scenario that
  // can beat the target.
  Region result = exact_order_region_one();
  // A pool firing before t through any trigger but the target's source is
  // k of its other members finishing before t: counting them directly keeps
  // the region linear in the member sets, where conjoining the complements
  // of every trigger scenario grows with their product.
  int k = 0;
  std::vector<int> counted = target_valid ? counted_pool_members(state, competitor, &k)
                                          : std::vector<int>{};
  if (!counted.empty()) {
    // The target's own trigger fires at t, not before, so it leaves the member list. A 4-member
    // pool with k = 2 leaves 3 members, of which fewer than 2 may have finished before t.
    counted.erase(std::remove(counted.begin(), counted.end(), transition.source), counted.end());
    result = drop_cells_contradicting(fewer_than_finished(counted, k), target_region);
  }
  for (const ExactSymbolicTransitionScenario& scenario : competitor.scenarios) {
    const ExactSymbolicTransitionTime p = exact_transition_time_from_scenario(scenario);
    const bool p_valid = valid_source(state, p.source);
    const bool different = p_valid && target_valid && p.source != transition.source;
    const bool same = p_valid && p.source == transition.source;
    // Scenarios with an invalid trigger are skipped. Different-source scenarios are also skipped
    // when the target's trigger is invalid.
    if (!different && !same) continue;
    // Different-source scenarios are already covered by the counted cells.
    if (different && !counted.empty()) continue;
    if (different && waits_on_target_source(state, transition, p)) continue;

    // Can p win?
    Region wins;
    // Different trigger: p fires at a fresh latent time strictly before t.
    if (different) {
      const int fired_at = builder->fresh_time();
      if (!exact_order_region_symbolic_transition_at_time(state, p, fired_at, builder, &wins)) {
        return false;
      }
      append_time_order_to_all(&wins, fired_at, kExactEvaluationTime, true);
    } else if (!coincident_precedence(state, p, readiness, strict, builder, &wins)) {
      return false;
    }
    // The win region is restricted to the target's branch. If nothing positive is left, p cannot
    // win there, and the scenario adds no constraint.
    wins = positive_union(std::move(wins));
    wins = exact_order_region_simplify(exact_order_region_conjoin(wins, target_region));
    if (!has_positive_cell(wins)) continue;

    // p does not fire before t.
    Region stays;
    // p did not fire before t. Either its trigger source finishes after t, or the trigger finished
    // at a latent time before t while p's requirements failed at that time.
    if (different) {
      const int fired_at = builder->fresh_time();
      Region early = exact_region(p.source, fired_at);
      append_time_order_to_all(&early, fired_at, kExactEvaluationTime, true);
      Region unmet;
      if (!exact_order_region_transition_requirements_fail_at_times(state, p, p.pending, fired_at,
                                                                    fired_at, builder, &unmet)) {
        return false;
      }
      append_time_order_to_all(&unmet, fired_at, kExactEvaluationTime, true);
      // A source the target's scenario has finished before t (an onset
      // ancestor of its trigger) cannot still be pending at t. The target's
      // region does not say so itself: its trigger's density already
      // integrates over that ancestor.
      if (template_relation(state, transition.relation_template_id, p.source) ==
          ExactRelation::before) {
        stays = exact_order_region_conjoin(early, unmet);
      } else {
        stays = exact_order_region_union(lower_region(p.source, kExactEvaluationTime, false),
                                         exact_order_region_conjoin(early, unmet));
      }
    } else {
      // Guards already in the target's completed set are known to hold, so only the remaining
      // pending guards are required to fail.
      ExactTransitionGuardSet pending;
      for (const ExactTransitionGuard& guard : p.pending) {
        if (!transition_guard_set_contains(transition.completed, guard.kind, guard.index)) {
          pending.push_back(guard);
        }
      }
      Region unmet;
      if (!coincident_requirements_fail(state, p, pending, readiness, strict, builder, &unmet)) {
        return false;
      }
      stays = std::move(unmet);
    }
    // Pruning against the target after each scenario keeps the running conjunction from growing
    // with the product of the scenarios.
    result = drop_cells_contradicting(
        exact_order_region_simplify(exact_order_region_conjoin(result, stays)), target_region);
  }
  *region = std::move(result);
  return true;
}

// ---------------------------------------------------------------------------
// Target branches

bool exact_order_region_target_branches(const ExactVariantBuildState& state,
                                        const ExactSymbolicTransitionTime& transition,
                                        bool coincidence, ExactOrderRegionBuilder* builder,
                                        std::vector<ExactOutcomeTargetBranch>* branches) {
  ExactRegionFreshTimeScope fresh_times(builder);
  std::vector<ExactOutcomeTargetBranch> out;
  // Without coincidence, or when there are no completed guards, there is a single branch: the
  // transition at t, with its readiness left at the branch default.
  if (!coincidence || transition.completed.empty()) {
    ExactOutcomeTargetBranch branch;
    if (!exact_order_region_symbolic_transition_at_time(state, transition, kExactEvaluationTime,
                                                        builder, &branch.region)) {
      return false;
    }
    out.push_back(std::move(branch));
    *branches = std::move(out);
    return true;
  }
  if (!valid_source(state, transition.source)) return false;
  // The pending guards at t, the lapsing guards at t and the trigger exactly at t form a base
  // shared by both branches.
  Region pending;
  if (!exact_order_region_truth_at_time(state, transition.pending, kExactEvaluationTime, builder,
                                        &pending)) {
    return false;
  }
  Region still;
  if (!exact_order_region_truth_at_time(state, lapsing_guards(state, transition.completed),
                                        kExactEvaluationTime, builder, &still)) {
    return false;
  }
  Region base =
      exact_order_region_conjoin(exact_region(transition.source, kExactEvaluationTime), pending);
  base = exact_order_region_conjoin(base, still);

  // First branch: the completed guards already hold at the origin, and readiness is the origin. It
  // is dropped when its region is empty.
  Region from_origin;
  if (!exact_order_region_truth_at_time(state, transition.completed, kExactOriginTime, builder,
                                        &from_origin)) {
    return false;
  }
  from_origin = exact_order_region_conjoin(base, from_origin);
  exact_order_region_apply_order_facts(transition.order_facts, builder, &from_origin);
  if (!from_origin.cells.empty()) {
    ExactOutcomeTargetBranch branch;
    branch.region = std::move(from_origin);
    branch.readiness = kExactOriginTime;
    out.push_back(std::move(branch));
  }

  // Second branch: the completed guards became ready at a fresh latent time strictly before t.
  // This branch is appended even when its region is empty.
  const int ready = builder->fresh_time();
  Region became_ready;
  if (!exact_order_region_readiness_transition_at_time(state, transition.completed, ready, builder,
                                                       &became_ready)) {
    return false;
  }
  Region region = exact_order_region_conjoin(base, became_ready);
  append_time_order_to_all(&region, ready, kExactEvaluationTime, true);
  exact_order_region_apply_order_facts(transition.order_facts, builder, &region);
  ExactOutcomeTargetBranch branch;
  branch.region = std::move(region);
  branch.readiness = ready;
  out.push_back(std::move(branch));
  *branches = std::move(out);
  return true;
}

// ---------------------------------------------------------------------------
// Branch probability roots

void exact_order_region_subtract_same_outcome_ties(
    const ExactVariantBuildState& state,
    const std::vector<ExactSymbolicTransitionScenario>& targets, int target_index,
    const std::vector<int>& coincident, ExactOrderRegionBuilder* builder,
    ExactOutcomeTargetBranch* branch) {
  ExactRegionFreshTimeScope fresh_times(builder);
  const int k = target_index;
  const bool has_completed = !targets.at(static_cast<std::size_t>(k)).completed.empty();
  for (int j : coincident) {
    const ExactSymbolicTransitionTime other =
        exact_transition_time_from_scenario(targets.at(static_cast<std::size_t>(j)));
    // Without completed guards, the target only ties with earlier-listed scenarios that also have
    // none. With completed guards, every coincident scenario is considered. For example, k = 2
    // with no guards skips j = 3 and any j that has guards.
    if (!has_completed && !(other.completed.empty() && j < k)) continue;
    // The tie region: the other scenario fires at t with each of its completed guards ready by
    // this branch's readiness.
    Region tie;
    if (!exact_order_region_symbolic_transition_at_time(state, other, kExactEvaluationTime,
                                                        builder, &tie)) {
      // Lowering failures throw here, unlike the helpers above, which return false.
      throw std::runtime_error("same-outcome route lowering failed");
    }
    for (const ExactTransitionGuard& guard : other.completed) {
      Region ready;
      if (!same_outcome_guard_ready(state, guard, branch->readiness, j < k, builder, &ready)) {
        throw std::runtime_error("same-outcome readiness lowering failed");
      }
      tie = exact_order_region_conjoin(tie, ready);
    }
    // The tie is restricted to the branch before it is subtracted, so only the overlapping part
    // leaves the branch.
    tie = exact_order_region_conjoin(branch->region, tie);
    branch->region = exact_order_region_subtract_region(branch->region, tie);
  }
}

std::int32_t exact_order_region_probability_root(ExactVariantBuildState* state,
                                                 const ExactOutcomeRegionCompileContext& context,
                                                 int target_index) {
  const std::vector<ExactSymbolicTransitionScenario>& targets = context.targets;
  const std::size_t k = static_cast<std::size_t>(target_index);
  const ExactSymbolicTransitionTime transition = exact_transition_time_from_scenario(targets.at(k));
  ExactOrderRegionBuilder builder;
  // Each target scenario gets its own builder, with latent ids starting just after the reserved
  // ones.
  builder.next_time = kExactFirstLatentTime;
  ExactRegionFreshTimeScope fresh_times(&builder);

  // 1. Coincidence.
  std::vector<int> coincident;
  // Coincident scenarios are other scenarios of the same outcome with the same trigger that can
  // fire together with this one.
  for (std::size_t j = 0; j < targets.size(); ++j) {
    if (j == k || targets[j].source != transition.source) continue;
    if (exact_order_region_transitions_can_coincide(
            *state, transition, exact_transition_time_from_scenario(targets[j]))) {
      coincident.push_back(static_cast<int>(j));
    }
  }
  // A shared trigger is any competitor scenario whose source is the target's trigger source.
  bool shared_trigger = false;
  for (const ExactCompetitorRegionPlan& competitor : context.competitors) {
    for (const ExactSymbolicTransitionScenario& scenario : competitor.scenarios) {
      if (scenario.source != -1 && transition.source != -1 &&
          scenario.source == transition.source) {
        shared_trigger = true;
      }
    }
  }
  const bool has_completed = !transition.completed.empty();
  // Branching on readiness is only needed when the target has completed guards whose readiness
  // time can tie with another scenario.
  const bool coincidence = has_completed && (!coincident.empty() || shared_trigger);

  // 2. Target branches.
  std::vector<ExactOutcomeTargetBranch> branches;
  if (!exact_order_region_target_branches(*state, transition, coincidence, &builder, &branches)) {
    throw std::runtime_error("exact order-region target branch lowering failed");
  }

  // Indexed as [branch][competitor] in context.competitors order, which the compilation loop below
  // relies on.
  std::vector<std::vector<Region>> competitor_regions(branches.size());
  for (std::size_t b = 0; b < branches.size(); ++b) {
    ExactOutcomeTargetBranch& branch = branches[b];
    // 3. Same-outcome ties.
    exact_order_region_subtract_same_outcome_ties(*state, targets, target_index, coincident,
                                                  &builder, &branch);
    // 4. Competitors.
    for (const ExactCompetitorRegionPlan& competitor : context.competitors) {
      Region stays;
      // The competitor cannot have fired by t. The one region keeps its slot without constraining
      // the branch.
      if (starts_after_target_event(*state, context, competitor)) {
        competitor_regions[b].push_back(exact_order_region_one());
        continue;
      }
      // The non-win region is computed against the branch after tie subtraction and uses the
      // branch's readiness.
      if (!exact_order_region_competitor_plan_non_win(
              *state, transition, competitor, branch.region, branch.readiness,
              competitor_listed_first(context, competitor), &builder, &stays)) {
        throw std::runtime_error("exact order-region competitor lowering failed");
      }
      competitor_regions[b].push_back(std::move(stays));
    }
  }

  // 5. One conjunction per branch.
  ExactConditionalRegionCompiler compiler(state, builder.next_time);
  std::vector<std::int32_t> nodes;
  for (std::size_t b = 0; b < branches.size(); ++b) {
    std::vector<ExactConditionalRegionCompiler::Term> terms;
    // Each term records where its region's factors start in compiler.factors, taken before the
    // append. The flag is true for competitors tied to outcomes, whose regions are appended with
    // those outcome ids.
    terms.emplace_back(compiler.factors.size(), false);
    compiler.append(std::move(branches[b].region), {});
    for (std::size_t c = 0; c < context.competitors.size(); ++c) {
      const std::vector<std::int32_t>& outcomes = context.competitors[c].outcomes;
      terms.emplace_back(compiler.factors.size(), !outcomes.empty());
      compiler.append(std::move(competitor_regions[b][c]),
                      std::vector<int>(outcomes.begin(), outcomes.end()));
    }
    // Each branch compiles to one node; the nodes are then combined as a density clean_sum.
    nodes.push_back(compiler.compile(terms));
  }
  const std::int32_t sum = compiled_math_algebra_node(state->math, CompiledMathNodeKind::clean_sum,
                                                      nodes, CompiledMathValueKind::density);
  return compiled_math_make_root(state->math, sum);
}

// ---------------------------------------------------------------------------
// Outcome plans

std::vector<ExactCompiledOutcomePlan> compile_exact_outcome_plans(
    ExactVariantBuildState* state, const std::vector<ExactTargetCompetitorPlan>& plans) {
  std::vector<ExactCompiledOutcomePlan> out;
  for (std::size_t i = 0; i < state->outcome_scenarios.size(); ++i) {
    // The interrupt check runs once per outcome, before its scenarios are compiled.
    runtime::poll_interrupt();
    ExactOutcomeRegionCompileContext context;
    context.targets = state->outcome_scenarios[i];
    // An outcome without a plan entry has no competitors.
    if (i < plans.size()) context.competitors = plans[i];
    context.target_outcome = static_cast<std::int32_t>(i);

    ExactCompiledOutcomePlan plan;
    std::vector<std::int32_t> branch_nodes;
    for (std::size_t k = 0; k < context.targets.size(); ++k) {
      const ExactSymbolicTransitionScenario& scenario = context.targets[k];
      ExactCompiledOutcomeBranch branch;
      branch.root = exact_order_region_probability_root(state, context, static_cast<int>(k));
      branch.source = scenario.source;
      // Completed guards are split into required sources and required expressions; guards of other
      // kinds are not recorded.
      for (const ExactTransitionGuard& guard : scenario.completed) {
        if (guard.kind == GuardKind::SourceBefore) branch.required_sources.push_back(guard.index);
        if (guard.kind == GuardKind::ExprComplete) branch.required_exprs.push_back(guard.index);
      }
      branch_nodes.push_back(root_node(*state, branch.root));

      // Each branch's value positions form a span (offset, count) in branch_value_positions, which
      // indexes the deduplicated value_roots. If branch 0 needs value roots 10 and 11 and branch 1
      // needs 11, then value_roots is [10, 11], positions are [0, 1, 1] and spans are (0, 2) and
      // (2, 1).
      const std::int32_t offset = static_cast<std::int32_t>(plan.branch_value_positions.size());
      for (std::int32_t expr : branch.required_exprs) {
        // An out-of-range expression yields a value root of -1, which is deduplicated like any
        // other value.
        const std::int32_t value_root =
            expr >= 0 && static_cast<std::size_t>(expr) < state->expr_value_roots.size()
                ? state->expr_value_roots[static_cast<std::size_t>(expr)]
                : -1;
        auto found = std::find(plan.value_roots.begin(), plan.value_roots.end(), value_root);
        if (found == plan.value_roots.end()) {
          plan.value_roots.push_back(value_root);
          found = plan.value_roots.end() - 1;
        }
        plan.branch_value_positions.push_back(
            static_cast<std::int32_t>(found - plan.value_roots.begin()));
      }
      plan.branch_value_spans.emplace_back(
          offset, static_cast<std::int32_t>(plan.branch_value_positions.size()) - offset);
      plan.branches.push_back(std::move(branch));
    }
    // An outcome without target scenarios gets a constant 0 density.
    const std::int32_t density =
        branch_nodes.empty()
            ? compiled_math_constant(state->math, 0.0)
            : compiled_math_algebra_node(state->math, CompiledMathNodeKind::clean_sum,
                                         branch_nodes, CompiledMathValueKind::density);
    plan.density_root = compiled_math_make_root(state->math, density);
    out.push_back(std::move(plan));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Variant-level roots

std::pair<bool, std::vector<std::int32_t>> compile_terminal_no_response_plan(
    const ExactVariantBuildState& state) {
  const std::pair<bool, std::vector<std::int32_t>> unavailable{false, {}};
  const int leaves = state.program.leaf_count;
  // Requires every source to be a leaf and at least one outcome to exist.
  if (leaves <= 0 || state.source_count != leaves || state.outcome_scenarios.empty()) {
    return unavailable;
  }
  std::vector<std::uint8_t> triggered(static_cast<std::size_t>(leaves), 0);
  for (const std::vector<ExactSymbolicTransitionScenario>& scenarios : state.outcome_scenarios) {
    // Each outcome needs exactly one scenario: a bare trigger on a leaf, with no guards or facts,
    // and at most an "at" relation on its own source.
    if (scenarios.size() != 1) return unavailable;
    const ExactSymbolicTransitionScenario& s = scenarios.front();
    if (s.source < 0 || s.source >= leaves || !s.completed.empty() || !s.pending.empty() ||
        !s.order_facts.empty()) {
      return unavailable;
    }
    const ExactRelationTemplate& relations = s.relations;
    if (!relations.sources.empty() &&
        (relations.sources.size() != 1 || relations.relations.size() != 1 ||
         relations.sources[0] != s.source || relations.relations[0] != ExactRelation::at)) {
      return unavailable;
    }
    std::uint8_t& mark = triggered[static_cast<std::size_t>(s.source)];
    // Two outcomes on the same leaf make the plan unavailable.
    if (mark != 0) return unavailable;
    mark = 1;
  }
  std::vector<std::int32_t> terms;
  for (int leaf = 0; leaf < leaves; ++leaf) {
    // Every leaf must trigger some outcome. The terms are then 0 to leaves - 1 in order; for
    // example, 3 leaves with outcomes on 2, 0 and 1 give [0, 1, 2].
    if (triggered[static_cast<std::size_t>(leaf)] == 0) return unavailable;
    terms.push_back(leaf);
  }
  return {true, std::move(terms)};
}

void compile_finite_response_distribution_roots(ExactVariantBuildState* state) {
  if (state->outcome_plans.empty()) return;
  CompiledMathProgram& math = state->math;
  // Terminal no-response: the product of every listed leaf's survival at t becomes the terminal
  // response root, and no finite-response root is built.
  if (state->terminal_no_response) {
    std::vector<std::int32_t> survivals;
    for (std::int32_t leaf : state->terminal_no_response_terms) {
      survivals.push_back(compiled_math_source_node(math, CompiledMathNodeKind::source_survival,
                                                    leaf, kExactEvaluationTime, 0, -1));
    }
    const std::int32_t product = compiled_math_algebra_node(
        math, CompiledMathNodeKind::product, survivals, CompiledMathValueKind::survival);
    state->terminal_response_root = compiled_math_make_root(math, product);
    return;
  }
  // Otherwise the finite-response root is the clean_sum of the outcome density roots.
  std::vector<std::int32_t> densities;
  for (const ExactCompiledOutcomePlan& plan : state->outcome_plans) {
    densities.push_back(root_node(*state, plan.density_root));
  }
  const std::int32_t sum = compiled_math_algebra_node(math, CompiledMathNodeKind::clean_sum,
                                                      densities, CompiledMathValueKind::density);
  state->finite_response_root = compiled_math_make_root(math, sum);
}

std::int32_t compile_outcome_select_node(ExactVariantBuildState* state,
                                         const std::vector<int>& outcomes, std::int32_t node_in,
                                         std::int32_t node_out) {
  // An empty outcome list, or identical input and output nodes, needs no select node.
  if (outcomes.empty() || node_in == node_out) return node_in;
  std::vector<std::int32_t> list(outcomes.begin(), outcomes.end());
  // Sorting lets the same outcome set, given in any order, share one entry.
  std::sort(list.begin(), list.end());
  std::int32_t offset = -1;
  // Each distinct sorted list is stored once in outcome_select_lists, and the node refers to it by
  // offset and length. For example, {3, 1} is stored as [1, 3] at offset 0, a later {1, 3} reuses
  // offset 0, and {2} goes to offset 2.
  const auto found = state->outcome_select_offsets.find(list);
  if (found != state->outcome_select_offsets.end()) {
    offset = found->second;
  } else {
    offset = static_cast<std::int32_t>(state->outcome_select_lists.size());
    state->outcome_select_lists.insert(state->outcome_select_lists.end(), list.begin(),
                                       list.end());
    state->outcome_select_offsets.emplace(list, offset);
  }
  return compiled_math_availability_select_node(
      state->math, offset, static_cast<std::int32_t>(list.size()), node_in, node_out);
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

#include "eval/exact/exact_plan_driver.hpp"

#include "eval/exact/exact_plan_finishing.hpp"
#include "eval/exact/exact_supports.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "compile/expr_canonicalizer.hpp"
#include "eval/exact/exact_expr_distribution.hpp"
#include "eval/exact/exact_outcome_compiler.hpp"
#include "eval/exact/exact_transition_scenarios.hpp"
#include "eval/exact/exact_trigger_states.hpp"
#include "interrupt_check.hpp"

namespace tervalen {
namespace eval {
namespace detail {

// Why ranked trials of a plan whose outcomes can complete together through
// a shared accumulator are refused.
constexpr const char* kExactRankedUnscoredTies =
    "exact likelihood of ranked responses does not support outcomes that can complete at one "
    "instant through a shared accumulator unless both are events or ors of it, or one is an and "
    "of accumulators whose members appear elsewhere only as events (two ands sharing an "
    "accumulator, an and beside an or of its member, a guard or not sharing one with another "
    "outcome, or a pool beside its members, say)";
constexpr const char* kExactRankedManyTieSources =
    "exact likelihood of ranked responses does not support more than 12 accumulators in ands "
    "when an and can complete at one instant with an event of one of its accumulators";

ExactVariantBuildState make_prepared_exact_variant_build_state(
    runtime::ExactEvaluationProgram program, unsigned long long outcome_code_count,
    ExactComplexityMetrics* metrics) {
  ExactVariantBuildState state;
  state.finite_response_root = -1;
  state.terminal_response_root = -1;
  state.math.time_slot_count = 3;
  state.program = std::move(program);
  state.metrics = metrics;
  canonicalize_exact_evaluation_program_expressions(&state.program);
  prepare_exact_variant_build_state(&state);
  compile_shared_trigger_state_table(&state);
  compile_exact_outcome_transition_scenarios(&state, outcome_code_count);
  return state;
}

namespace {

void mark_expression_guards(const std::vector<ExactSymbolicTransitionScenario>& scenarios,
                            std::vector<std::uint8_t>* marks) {
  for (const ExactSymbolicTransitionScenario& scenario : scenarios) {
    for (const ExactTransitionGuard& guard : scenario.completed) {
      if (guard.kind == ExactTransitionGuardKind::ExprComplete && guard.index >= 0 &&
          static_cast<std::size_t>(guard.index) < marks->size()) {
        (*marks)[static_cast<std::size_t>(guard.index)] = 1;
      }
    }
  }
}

using semantic::ExprKind;

// Collects the event sources under expr; false when some node is neither an
// event nor an or (then the expression may stay incomplete while some of its
// sources have finished).
bool collect_expression_sources(const runtime::ExactEvaluationProgram& program, std::int32_t expr,
                                std::vector<std::int32_t>* sources) {
  if (expr < 0 || static_cast<std::size_t>(expr) >= program.node_kinds.size()) return true;
  const std::size_t e = static_cast<std::size_t>(expr);
  const ExprKind kind = static_cast<ExprKind>(program.node_kinds[e]);
  if (kind == ExprKind::Event) {
    const std::int32_t source = program.node_resolved_source[e];
    if (source >= 0 && std::find(sources->begin(), sources->end(), source) == sources->end()) {
      sources->push_back(source);
    }
    return true;
  }
  bool plain = kind == ExprKind::Or;
  if (kind == ExprKind::Guard) {
    collect_expression_sources(program, program.node_reference[e], sources);
    collect_expression_sources(program, program.node_blocker[e], sources);
  }
  for (std::int32_t c = program.node_child_offsets[e]; c < program.node_child_offsets[e + 1]; ++c) {
    plain = collect_expression_sources(program, program.node_children[static_cast<std::size_t>(c)],
                                       sources) && plain;
  }
  return plain;
}

std::int32_t copy_completion_node(const runtime::ExactEvaluationProgram& program,
                                  std::int32_t expr, ExactCompiledOutcomePlan* plan) {
  ExactOutcomeCompletionNode node;
  node.kind = static_cast<std::uint8_t>(ExprKind::Impossible);
  if (expr >= 0 && static_cast<std::size_t>(expr) < program.node_kinds.size()) {
    const std::size_t e = static_cast<std::size_t>(expr);
    node.kind = program.node_kinds[e];
    node.source = program.node_resolved_source[e];
    std::vector<std::int32_t> children;
    for (std::int32_t c = program.node_child_offsets[e]; c < program.node_child_offsets[e + 1];
         ++c) {
      children.push_back(
          copy_completion_node(program, program.node_children[static_cast<std::size_t>(c)], plan));
    }
    if (static_cast<ExprKind>(node.kind) == ExprKind::Guard) {
      node.reference = copy_completion_node(program, program.node_reference[e], plan);
      node.blocker = copy_completion_node(program, program.node_blocker[e], plan);
    }
    node.first = static_cast<std::int32_t>(plan->completion_children.size());
    node.count = static_cast<std::int32_t>(children.size());
    plan->completion_children.insert(plan->completion_children.end(), children.begin(),
                                     children.end());
  }
  plan->completion_nodes.push_back(node);
  return static_cast<std::int32_t>(plan->completion_nodes.size() - 1);
}

// What a ranked trial needs to condition on an outcome that has not
// completed yet.
void compile_outcome_completion_roots(ExactVariantBuildState* state) {
  const runtime::ExactEvaluationProgram& program = state->program;
  for (std::size_t i = 0; i < state->outcome_plans.size() && i < program.outcome_roots.size();
       ++i) {
    ExactCompiledOutcomePlan& plan = state->outcome_plans[i];
    const std::int32_t expr = program.outcome_roots[i];
    if (collect_expression_sources(program, expr, &plan.sources)) continue;
    if (plan.sources.empty()) continue;
    try {
      const std::int32_t node = compile_expr_value_node_raw(state, expr, CompiledMathValueKind::cdf,
                                                            kExactEvaluationTime, 0);
      plan.completion_root = compiled_math_make_root(state->math, node);
      copy_completion_node(program, expr, &plan);
      plan.decided_by_sources = true;
      for (const ExactOutcomeCompletionNode& n : plan.completion_nodes) {
        const ExprKind kind = static_cast<ExprKind>(n.kind);
        plan.decided_by_sources = plan.decided_by_sources &&
                                  (kind == ExprKind::Event || kind == ExprKind::And ||
                                   kind == ExprKind::Or || kind == ExprKind::True ||
                                   kind == ExprKind::Impossible);
      }
      if (plan.decided_by_sources) {
        for (std::int32_t source : plan.sources) {
          const std::int32_t cdf = compiled_math_source_node(
              state->math, CompiledMathNodeKind::source_cdf, source, kExactEvaluationTime, 0, -1);
          plan.source_cdf_roots.push_back(compiled_math_make_root(state->math, cdf));
        }
      }
    } catch (const std::exception&) {
      // Without it the outcome's sources are each bounded below, as plain ones.
      plan.completion_root = -1;
    }
  }
}

bool node_is(const runtime::ExactEvaluationProgram& program, std::int32_t node, ExprKind kind) {
  return node >= 0 && static_cast<std::size_t>(node) < program.node_kinds.size() &&
         static_cast<ExprKind>(program.node_kinds[static_cast<std::size_t>(node)]) == kind;
}

// The first TRUE outcome happens at time 0 on every trial and wins the tie
// with any outcome listed after it, as in simulation. An outcome listed
// before it that can also happen at time 0 would take the tie on some
// trials only, which is not evaluated. Nor is an outcome that happens at
// time 0 through a not: its mass (the probability that the negated event
// never happens) and what it takes from every other outcome are not
// evaluated, and scoring it 0 would be silently wrong whenever that
// probability is positive (q > 0, say).
void find_origin_outcome(const runtime::ExactEvaluationProgram& program, ExactVariantPlan* plan) {
  bool earlier_at_origin = false;
  for (std::size_t i = 0; i < program.outcome_roots.size(); ++i) {
    const std::int32_t root = program.outcome_roots[i];
    if (node_is(program, root, ExprKind::True)) {
      if (earlier_at_origin && plan->inexact_reason.empty()) {
        plan->inexact_reason =
            "exact likelihood does not support a TRUE outcome listed after an outcome that can "
            "also happen at time 0 (one with a not, say)";
      }
      plan->origin_outcome = static_cast<std::int32_t>(i);
      if (plan->ranked_inexact_reason.empty()) {
        plan->ranked_inexact_reason =
            "exact likelihood of ranked responses does not support an outcome that happens at "
            "time 0 (TRUE)";
      }
      break;
    }
    earlier_at_origin = earlier_at_origin || exact_expr_can_complete_at_origin(program, root);
  }
  for (std::int32_t root : program.outcome_roots) {
    if (!node_is(program, root, ExprKind::True) &&
        exact_expr_can_complete_at_origin(program, root) &&
        plan->inexact_reason.empty()) {
      plan->inexact_reason =
          "exact likelihood does not support an outcome that can happen at time 0 through a not "
          "(~ !b, say, which happens at time 0 when b never finishes)";
    }
  }
}

}  // namespace

void compile_exact_variant_outcomes(ExactVariantBuildState* state) {
  // 6. No-response plan.
  std::pair<bool, std::vector<std::int32_t>> terminal = compile_terminal_no_response_plan(*state);
  state->terminal_no_response = terminal.first;
  state->terminal_no_response_terms = std::move(terminal.second);

  // 7. Competitors of every outcome slot.
  std::vector<ExactTargetCompetitorPlan> competitor_plans;
  for (std::size_t i = 0; i < state->outcome_scenarios.size(); ++i) {
    runtime::poll_interrupt();
    competitor_plans.push_back(build_target_competitor_plan(state, static_cast<int>(i)));
  }

  // 8. Values of the expressions some scenario requires as completed; later
  // value nodes of these are conditioned on the trial's known sequence.
  const std::size_t expr_count = state->program.node_kinds.size();
  state->expr_value_roots.assign(expr_count, -1);
  std::vector<std::uint8_t> marks(expr_count, 0);
  for (const auto& scenarios : state->outcome_scenarios) mark_expression_guards(scenarios, &marks);
  for (const ExactTargetCompetitorPlan& plan : competitor_plans) {
    for (const ExactCompetitorRegionPlan& competitor : plan) {
      mark_expression_guards(competitor.scenarios, &marks);
    }
  }
  state->expr_sequence_conditioned = marks;
  for (std::size_t e = 0; e < expr_count; ++e) {
    if (marks[e] == 0) continue;
    const std::int32_t node = compile_expr_value_node_raw(
        state, static_cast<int>(e), CompiledMathValueKind::cdf, kExactEvaluationTime, 0);
    state->expr_value_roots[e] = compiled_math_make_root(state->math, node);
  }

  // 9. Outcome densities; the competitor plans are done with afterwards.
  state->outcome_plans = compile_exact_outcome_plans(state, competitor_plans);
  compile_outcome_completion_roots(state);

  // 10. First-response roots.
  compile_finite_response_distribution_roots(state);
}

// A pool multiplies its members' values, which is only right when they are
// independent.
bool pool_members_independent(const ExactVariantBuildState& state) {
  const runtime::ExactEvaluationProgram& program = state.program;
  for (std::size_t p = 0; p < program.pool_k.size(); ++p) {
    const auto begin = program.pool_member_resolved.begin() + program.pool_member_offsets[p];
    const auto end = program.pool_member_resolved.begin() + program.pool_member_offsets[p + 1];
    for (auto x = begin; x != end; ++x) {
      for (auto y = x + 1; y != end; ++y) {
        if (supports_overlap(exact_source_support(state, *x), exact_source_support(state, *y))) {
          return false;
        }
      }
    }
  }
  return true;
}

namespace {

// Sources whose finishing can complete the expression: a guard's blocker and
// what a not negates only ever hold it back.
void collect_completing_sources(const runtime::ExactEvaluationProgram& program,
                                std::int32_t expr, std::vector<std::int32_t>* sources) {
  if (expr < 0 || static_cast<std::size_t>(expr) >= program.node_kinds.size()) return;
  const std::size_t e = static_cast<std::size_t>(expr);
  const ExprKind kind = static_cast<ExprKind>(program.node_kinds[e]);
  if (kind == ExprKind::Event) {
    const std::int32_t source = program.node_resolved_source[e];
    if (source >= 0 && std::find(sources->begin(), sources->end(), source) == sources->end()) {
      sources->push_back(source);
    }
    return;
  }
  if (kind == ExprKind::Guard) {
    collect_completing_sources(program, program.node_reference[e], sources);
    return;
  }
  if (kind != ExprKind::And && kind != ExprKind::Or) return;
  for (std::int32_t c = program.node_child_offsets[e]; c < program.node_child_offsets[e + 1]; ++c) {
    collect_completing_sources(program, program.node_children[static_cast<std::size_t>(c)],
                               sources);
  }
}

// Whether `source` is a member of `pool`, directly or through a nested pool,
// so that its finishing may be the pool's.
bool pool_has_member(const runtime::ExactEvaluationProgram& program, std::int32_t pool,
                     std::int32_t source) {
  const std::int32_t j = pool - program.leaf_count;
  if (j < 0 || j >= program.pool_count) return false;
  for (std::int32_t m = program.pool_member_offsets[static_cast<std::size_t>(j)];
       m < program.pool_member_offsets[static_cast<std::size_t>(j) + 1]; ++m) {
    const std::int32_t member = program.pool_member_resolved[static_cast<std::size_t>(m)];
    if (member == source || pool_has_member(program, member, source)) return true;
  }
  return false;
}

// Per outcome: the sources whose finishing can complete it, and whether it
// is plain (events and ors only).
void collect_outcome_sources(const runtime::ExactEvaluationProgram& program, std::size_t n,
                             std::vector<std::vector<std::int32_t>>* completing,
                             std::vector<std::uint8_t>* plain) {
  completing->assign(n, {});
  plain->assign(n, 1);
  for (std::size_t u = 0; u < n; ++u) {
    std::vector<std::int32_t> all;
    (*plain)[u] = collect_expression_sources(program, program.outcome_roots[u], &all) ? 1 : 0;
    collect_completing_sources(program, program.outcome_roots[u], &(*completing)[u]);
  }
}

// Whether expr is an and of distinct accumulators. Completed by one of them,
// its other members finished earlier, so an event completed at the same
// instant comes first in the plans.
bool and_of_leaves(const runtime::ExactEvaluationProgram& program, std::int32_t expr) {
  if (!node_is(program, expr, ExprKind::And)) return false;
  const std::size_t e = static_cast<std::size_t>(expr);
  std::vector<std::int32_t> members;
  for (std::int32_t c = program.node_child_offsets[e]; c < program.node_child_offsets[e + 1]; ++c) {
    const std::int32_t child = program.node_children[static_cast<std::size_t>(c)];
    if (!node_is(program, child, ExprKind::Event)) return false;
    const std::int32_t source = program.node_resolved_source[static_cast<std::size_t>(child)];
    if (source < 0 || source >= program.leaf_count ||
        std::find(members.begin(), members.end(), source) != members.end()) {
      return false;
    }
    members.push_back(source);
  }
  return members.size() >= 2;
}

struct RankedTieRule {
  bool refused = false;
  bool by_listing = false;
  std::vector<std::vector<std::int32_t>> takers;
};

// How ranked trials settle two outcomes completing at one instant. Events
// and ors naming the source that finishes tie in listed order in the plans
// too. An and of accumulators beside an event of one of them loses such a
// tie in the plans but not in ranked recording, which lists them in order:
// the ranked likelihood corrects for it. Ties of any other kind (two ands,
// an and beside an or, guards, nots, a pool beside its members) are
// refused rather than given a wrong value.
RankedTieRule classify_ranked_ties(const ExactVariantBuildState& state) {
  const runtime::ExactEvaluationProgram& program = state.program;
  const std::size_t n = std::min(state.outcome_plans.size(), program.outcome_roots.size());
  std::vector<std::vector<std::int32_t>> completing;
  std::vector<std::uint8_t> plain;
  collect_outcome_sources(program, n, &completing, &plain);
  std::vector<std::uint8_t> leaf_and(n, 0);
  for (std::size_t u = 0; u < n; ++u) {
    const ExactCompiledOutcomePlan& outcome = state.outcome_plans[u];
    leaf_and[u] = and_of_leaves(program, program.outcome_roots[u]) &&
                          outcome.completion_root >= 0 && outcome.decided_by_sources
                      ? 1
                      : 0;
  }
  RankedTieRule rule;
  rule.takers.assign(n, {});
  std::vector<std::uint8_t> tie_and(n, 0);
  for (std::size_t u = 0; u < n; ++u) {
    for (std::size_t w = u + 1; w < n; ++w) {
      std::size_t shared = 0;
      for (std::int32_t x : completing[u]) {
        for (std::int32_t y : completing[w]) {
          if (x == y) {
            ++shared;
            continue;
          }
          if (pool_has_member(program, x, y) || pool_has_member(program, y, x)) {
            rule.refused = true;
          }
          for (std::int32_t z = 0; z < program.leaf_count; ++z) {
            if (pool_has_member(program, x, z) && pool_has_member(program, y, z)) {
              rule.refused = true;
            }
          }
        }
      }
      if (shared == 0 || (plain[u] != 0 && plain[w] != 0)) continue;
      if (shared == 1 && ((plain[u] != 0 && leaf_and[w] != 0) ||
                          (leaf_and[u] != 0 && plain[w] != 0))) {
        rule.by_listing = true;
        tie_and[leaf_and[u] != 0 ? u : w] = 1;
        if (leaf_and[u] != 0) rule.takers[u].push_back(static_cast<std::int32_t>(w));
        continue;
      }
      rule.refused = true;
    }
  }
  // Ranked histories know of such an and's members only whether they may
  // have finished or not by the last response, so no other outcome may
  // learn more of them: each appears elsewhere only as an outcome of its own
  // (an or completed by another member says that one is later, a guard
  // when it is).
  for (std::size_t u = 0; u < n && !rule.refused; ++u) {
    if (tie_and[u] == 0) continue;
    for (std::int32_t member : completing[u]) {
      for (std::size_t v = 0; v < n; ++v) {
        if (v == u) continue;
        std::vector<std::int32_t> all;
        collect_expression_sources(program, program.outcome_roots[v], &all);
        if (std::find(all.begin(), all.end(), member) == all.end()) continue;
        if (!node_is(program, program.outcome_roots[v], ExprKind::Event)) rule.refused = true;
      }
    }
  }
  return rule;
}

// An and over a pool that waits for several members, beside an outcome the
// same pool completes (~ a3 & p beside ~ p): both complete when the pool's
// last needed member finishes, and the simulator settles that tie by when
// the and's other events finished, which the densities do not follow.
bool and_ties_through_pool(const runtime::ExactEvaluationProgram& program) {
  const std::size_t n = program.outcome_roots.size();
  std::vector<std::vector<std::int32_t>> completing;
  std::vector<std::uint8_t> conjunction;
  collect_outcome_sources(program, n, &completing, &conjunction);
  for (std::size_t u = 0; u < n; ++u) {
    const bool guard = node_is(program, program.outcome_roots[u], ExprKind::Guard);
    conjunction[u] = conjunction[u] == 0 && !guard ? 1 : 0;
  }
  for (std::size_t u = 0; u < n; ++u) {
    for (std::size_t w = 0; w < n; ++w) {
      if (u == w || conjunction[u] == 0) continue;
      for (std::int32_t x : completing[u]) {
        const std::int32_t j = x - program.leaf_count;
        if (j < 0 || j >= program.pool_count ||
            program.pool_k[static_cast<std::size_t>(j)] < 2) {
          continue;
        }
        if (std::find(completing[w].begin(), completing[w].end(), x) != completing[w].end()) {
          return true;
        }
      }
    }
  }
  return false;
}

}  // namespace

ExactVariantPlan finalize_exact_variant_plan(ExactVariantBuildState&& state) {
  if (state.inexact_reason.empty() && !pool_members_independent(state)) {
    state.inexact_reason = kExactDependentOnsets;
  }
  if (state.inexact_reason.empty() && and_ties_through_pool(state.program)) {
    state.inexact_reason =
        "exact likelihood does not support an and over a pool of several members beside an "
        "outcome that pool completes (~ a & p beside ~ p, say), which tie when the pool finishes";
  }
  ExactVariantPlan plan;
  plan.inexact_reason = std::move(state.inexact_reason);
  if (state.pins_onsets) plan.ranked_inexact_reason = kExactRankedPinnedOnsets;
  if (plan.ranked_inexact_reason.empty()) {
    RankedTieRule ties = classify_ranked_ties(state);
    if (ties.refused) {
      plan.ranked_inexact_reason = kExactRankedUnscoredTies;
    } else if (ties.by_listing) {
      std::vector<std::int32_t> sources;
      for (const ExactCompiledOutcomePlan& outcome : state.outcome_plans) {
        if (outcome.completion_root < 0 || !outcome.decided_by_sources) continue;
        for (std::int32_t x : outcome.sources) {
          if (std::find(sources.begin(), sources.end(), x) == sources.end()) sources.push_back(x);
        }
      }
      if (sources.size() > kExactRankedMostEnumeratedSources) {
        plan.ranked_inexact_reason = kExactRankedManyTieSources;
      } else {
        plan.ranked_ties_by_listing = true;
        plan.ranked_tie_takers = std::move(ties.takers);
      }
    }
  }
  plan.leaves = std::move(state.program.leaves);
  plan.leaf_triggers.reserve(plan.leaves.size());
  for (const runtime::ExactLeafRecord& leaf : plan.leaves) {
    plan.leaf_triggers.push_back(leaf.trigger);
  }
  plan.expr_count = static_cast<std::int32_t>(state.program.node_kinds.size());
  find_origin_outcome(state.program, &plan);
  plan.outcome_index_by_code = state.outcome_index_by_code;
  plan.outcome_plans = std::move(state.outcome_plans);
  plan.terminal_no_response = state.terminal_no_response;
  plan.terminal_no_response_terms = std::move(state.terminal_no_response_terms);
  plan.finite_response_root = state.finite_response_root;
  plan.terminal_response_root = state.terminal_response_root;
  plan.math = std::move(state.math);
  plan.outcome_select_lists = std::move(state.outcome_select_lists);
  plan.source_count = state.source_count;
  plan.trigger_states = std::move(state.trigger_states);
  plan.trigger_factors = std::move(state.trigger_factors);
  plan.trigger_state_bytes = std::move(state.trigger_state_bytes);
  plan.trigger_count = state.trigger_count;
  return plan;
}

ExactVariantPlan make_exact_variant_plan(runtime::ExactEvaluationProgram program,
                                         unsigned long long outcome_code_count,
                                         ExactComplexityMetrics* metrics) {
  ExactVariantBuildState state =
      make_prepared_exact_variant_build_state(std::move(program), outcome_code_count, metrics);
  compile_exact_variant_outcomes(&state);
  runtime::poll_interrupt();
  compile_exact_variant_plan_finishing_passes(&state);
  // The counters read only nodes, roots and kernels, which the finishing
  // passes keep when they drop the build-only tables.
  exact_complexity_finalize(&state);
  return finalize_exact_variant_plan(std::move(state));
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

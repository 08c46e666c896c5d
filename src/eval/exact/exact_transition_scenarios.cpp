/*
 * Turns each outcome's expression into symbolic transition scenarios. A scenario has one source
 * finishing at the instant t, guards on which sources or subexpressions have or have not completed
 * before t, order facts between sources, and a relation template mapping each involved source to
 * at, before or after t. Events yield one scenario with their onset chain finished before t; pools
 * yield one atomic scenario or one per trigger member and choice of k - 1 earlier members. Guards
 * extend their reference's scenarios with a pending blocker, and And and Or take each child's
 * scenario as trigger and extend it by the other children.
 * compile_exact_outcome_transition_scenarios runs this per outcome root, then canonicalizes and
 * interns each template, reading supports and kernels already in the state.
 */
#include "eval/exact/exact_transition_scenarios.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "compile/expr_canonicalizer.hpp"
#include "eval/exact/exact_build_state.hpp"
#include "eval/exact/exact_supports.hpp"

namespace tervalen {
namespace eval {
namespace detail {

namespace {

using Scenario = ExactSymbolicTransitionScenario;
using ScenarioList = std::vector<ExactSymbolicTransitionScenario>;
using semantic::ExprKind;

// Returned by expr_kind for an id outside the kernel table; callers treat it as a missing
// expression.
constexpr int kNoKind = -1;

constexpr const char* kExactOrNotMessage =
    "exact likelihood does not support an outcome with a not among the alternatives of an or "
    "(~ a | !b, say, which happens at time 0 when b never finishes)";

bool is_kind(int kind, ExprKind expected) { return kind == static_cast<int>(expected); }

bool is_constant_kind(int kind) {
  return is_kind(kind, ExprKind::Impossible) || is_kind(kind, ExprKind::True);
}

bool valid_expr(const ExactVariantBuildState& state, int expr) {
  return expr >= 0 && static_cast<std::size_t>(expr) < state.expr_kernels.size();
}

int expr_kind(const ExactVariantBuildState& state, int expr) {
  return valid_expr(state, expr) ? state.expr_kernels[static_cast<std::size_t>(expr)].kind
                                 : kNoKind;
}

// No bounds check: callers first confirm the id through expr_kind or valid_expr.
const ExactExprKernel& kernel_of(const ExactVariantBuildState& state, int expr) {
  return state.expr_kernels[static_cast<std::size_t>(expr)];
}

// Child n of a kernel sits at child_begin + n in the program's flat child array.
int child_of(const ExactVariantBuildState& state, const ExactExprKernel& kernel, int n) {
  return state.program.node_children[static_cast<std::size_t>(kernel.child_begin + n)];
}

// Unified source ids run over leaves, then pools, up to source_count.
bool valid_source(const ExactVariantBuildState& state, int source) {
  return source >= 0 && source < state.source_count;
}

const std::vector<int>& source_support(const ExactVariantBuildState& state, int source) {
  return exact_source_support(state, source);
}

const std::vector<int>& expr_support(const ExactVariantBuildState& state, int expr) {
  return exact_expr_support(state, expr);
}

// Adds (x, code), then every onset ancestor of x as finished before t.
bool add_relation_chain(const ExactVariantBuildState& state, Scenario* scenario, int x,
                        ExactRelation code) {
  // Fails when x already carries a different relation, so a source cannot be both at and before t
  // in one scenario. Each non-absolute leaf then has its starting source recorded as before t,
  // because a leaf cannot finish before what starts it. A pool reached on the chain is recorded
  // and ends the walk. A non-absolute leaf with no resolved onset source fails the whole chain.
  if (!add_transition_relation(&scenario->relations, x, code)) return false;
  const int leaves = state.program.leaf_count;
  // Onset cycles are rejected by the support analysis; the bound only keeps a
  // malformed program from looping.
  for (int steps = 0; x >= 0 && x < leaves; ++steps) {
    const runtime::ExactLeafRecord& leaf = state.program.leaves[static_cast<std::size_t>(x)];
    if (leaf.onset_kind == semantic::kOnsetAbsolute) break;
    // Once source_count steps have been taken, the chain must have repeated a source.
    if (steps > state.source_count) return false;
    x = leaf.resolved_onset_source;
    if (x < 0) return false;
    if (!add_transition_relation(&scenario->relations, x, ExactRelation::before)) return false;
  }
  return true;
}

void add_order_fact(const ExactVariantBuildState& state, Scenario* scenario, int before,
                    int after) {
  // Self-orders and ids outside the source range are ignored, and the linear search below keeps
  // duplicates out.
  if (!valid_source(state, before) || !valid_source(state, after) || before == after) return;
  const ExactSourceOrderFact fact{before, after};
  if (std::find(scenario->order_facts.begin(), scenario->order_facts.end(), fact) !=
      scenario->order_facts.end()) {
    return;
  }
  scenario->order_facts.push_back(fact);
}

void keep_if_supported(const ExactVariantBuildState& state, Scenario&& scenario,
                       ScenarioList* out) {
  // Dropping a scenario that can happen would make its probability vanish
  // from the likelihood without a word, so it is refused instead.
  if (!scenario_sources_supported(state, scenario)) {
    throw std::runtime_error(
        "exact likelihood does not support an outcome whose events share accumulators "
        "(an event together with a pool that contains it, say)");
  }
  out->push_back(std::move(scenario));
}

// Member scenarios of a k-of-m pool: each member as the trigger with every
// choice of k - 1 other members finished before it.
void build_expanded_pool_scenarios(const ExactVariantBuildState& state, int pool, int k,
                                   ScenarioList* out) {
  const runtime::ExactEvaluationProgram& program = state.program;
  const std::size_t j = static_cast<std::size_t>(pool);
  const std::int32_t begin = program.pool_member_offsets[j];
  const int m = program.pool_member_offsets[j + 1] - begin;
  std::vector<int> members(static_cast<std::size_t>(m));
  for (int n = 0; n < m; ++n) {
    members[static_cast<std::size_t>(n)] =
        program.pool_member_resolved[static_cast<std::size_t>(begin + n)];
  }

  // Example: k = 2 with members A, B and C gives, for trigger A, {B before, C not before} and {C
  // before, B not before}, and likewise for B and C. That is m times C(m - 1, k - 1) = 6
  // scenarios, fewer when a relation conflicts or a member is unresolved.
  std::vector<int> others;
  std::vector<std::uint8_t> chosen;
  for (int n = 0; n < m; ++n) {
    others.clear();
    for (int l = 0; l < m; ++l) {
      if (l != n) others.push_back(l);
    }
    chosen.assign(others.size(), 0);
    const int trigger = members[static_cast<std::size_t>(n)];

    const auto emit = [&]() {
      // An unresolved (negative) member gives no scenario for this choice, and so does a relation
      // conflict from the chains below.
      if (trigger < 0) return;
      Scenario scenario;
      scenario.source = trigger;
      if (!add_relation_chain(state, &scenario, trigger, ExactRelation::at)) return;
      for (std::size_t o = 0; o < others.size(); ++o) {
        const int member = members[static_cast<std::size_t>(others[o])];
        if (member < 0) return;
        if (chosen[o]) {
          insert_transition_guard(&scenario.completed, {ExactTransitionGuardKind::SourceBefore, member});
          if (!add_relation_chain(state, &scenario, member, ExactRelation::before)) return;
        } else {
          // Unchosen members must not have finished before t, so the trigger is the k-th member to
          // finish and not a later one.
          insert_transition_guard(&scenario.pending, {ExactTransitionGuardKind::SourceNotBefore, member});
          if (!add_transition_relation(&scenario.relations, member, ExactRelation::after)) {
            return;
          }
        }
      }
      keep_if_supported(state, std::move(scenario), out);
    };

    // Subsets of k - 1 positions in lexicographic order, inclusion first.
    const auto choose = [&](const auto& self, std::size_t position, int remaining) -> void {
      if (remaining == 0) {
        emit();
        return;
      }
      if (position >= others.size()) return;
      chosen[position] = 1;
      self(self, position + 1, remaining - 1);
      chosen[position] = 0;
      // The exclusion branch is taken only if the positions after this one can still supply the
      // picks left. Example: with two others and one pick left at position 0, 2 - 0 - 1 = 1 >= 1,
      // so both {first} and {second} are emitted. With k = 1 the first call emits at once, with
      // every other member pending.
      if (others.size() - position - 1 >= static_cast<std::size_t>(remaining)) {
        self(self, position + 1, remaining);
      }
    };
    choose(choose, 0, k - 1);
  }
}

// Collapses nested operators of the same kind into one operand list, so a & (b & c) yields [a, b,
// c]; a child of a different kind stays a single operand.
void flatten_logical_operands(const ExactVariantBuildState& state, int expr, int kind,
                              std::vector<int>* out) {
  const ExactExprKernel& kernel = kernel_of(state, expr);
  for (int n = 0; n < kernel.child_count; ++n) {
    const int child = child_of(state, kernel, n);
    if (expr_kind(state, child) == kind) {
      flatten_logical_operands(state, child, kind, out);
    } else {
      out->push_back(child);
    }
  }
}

// Both children complete at the trigger: p takes over u's conditions.
bool merge_same_instant(const ExactVariantBuildState& state, const Scenario& u, Scenario* p) {
  // Guards with index -1 are not copied. The caller checks that u and p share a trigger; this only
  // unions their conditions and returns false on a relation conflict.
  for (const ExactTransitionGuard& guard : u.completed) {
    if (guard.index != -1) insert_transition_guard(&p->completed, guard);
  }
  for (const ExactTransitionGuard& guard : u.pending) {
    if (guard.index != -1) insert_transition_guard(&p->pending, guard);
  }
  for (const ExactSourceOrderFact& fact : u.order_facts) {
    add_order_fact(state, p, fact.before, fact.after);
  }
  for (std::size_t r = 0; r < u.relations.sources.size(); ++r) {
    if (!add_transition_relation(&p->relations, u.relations.sources[r],
                                 u.relations.relations[r])) {
      return false;
    }
  }
  return true;
}

void extend_and(const ExactVariantBuildState& state, const Scenario& p, int child,
                const ScenarioList& child_scenarios, ScenarioList* out) {
  // First case: the child completes at the same instant, through any of its scenarios with the
  // same trigger.
  for (const Scenario& u : child_scenarios) {
    if (u.source != p.source) continue;
    Scenario merged = p;
    if (merge_same_instant(state, u, &merged)) out->push_back(std::move(merged));
  }

  // Second case: the child had already completed before t. That is possible only if the child has
  // no scenarios, or if one of its scenarios has another trigger and does not need p's trigger to
  // have finished first. A child that completes only after p.source cannot already be complete at
  // t.
  bool completed_before = child_scenarios.empty();
  for (const Scenario& u : child_scenarios) {
    if (completed_before) break;
    completed_before = u.source != p.source &&
                       !transition_guard_set_contains(u.completed, ExactTransitionGuardKind::SourceBefore,
                                                      p.source);
  }
  if (!completed_before) return;

  const int kind = expr_kind(state, child);
  // A constant child adds no condition. An event child must have finished before t, along with its
  // onset chain, and any other child is left as an ExprComplete guard.
  if (is_constant_kind(kind)) {
    out->push_back(p);
  } else if (is_kind(kind, ExprKind::Event)) {
    const int x = kernel_of(state, child).source;
    if (x < 0) return;
    Scenario extended = p;
    insert_transition_guard(&extended.completed, {ExactTransitionGuardKind::SourceBefore, x});
    if (add_relation_chain(state, &extended, x, ExactRelation::before)) {
      out->push_back(std::move(extended));
    }
  } else {
    Scenario extended = p;
    insert_transition_guard(&extended.completed, {ExactTransitionGuardKind::ExprComplete, child});
    out->push_back(std::move(extended));
  }
}

void extend_or(const ExactVariantBuildState& state, const Scenario& p, int child,
               ScenarioList* out) {
  // For an or that completes at t, every other alternative must not have completed before t; if
  // p's pending facts already rule that out, p passes unchanged.
  if (expr_certainly_not_completed_by_active(state, p, child)) {
    out->push_back(p);
    return;
  }
  const int kind = expr_kind(state, child);
  // An event-to-event guard with no children, whose reference finishes at t or has finished before
  // it, is settled from p's own facts where possible.
  if (is_kind(kind, ExprKind::Guard)) {
    const ExactExprKernel& guard = kernel_of(state, child);
    if (guard.child_count == 0 && is_kind(expr_kind(state, guard.reference), ExprKind::Event) &&
        is_kind(expr_kind(state, guard.blocker), ExprKind::Event)) {
      const int r = kernel_of(state, guard.reference).source;
      const int b = kernel_of(state, guard.blocker).source;
      const bool r_done = transition_guard_set_contains(p.completed, ExactTransitionGuardKind::SourceBefore, r);
      if (r == p.source || r_done) {
        if (b == p.source && r_done) return;  // the guard completed before t
        // The blocker finished before t, so the order fact blocker-before-reference marks the
        // guard as blocked and not completed.
        if (b != p.source &&
            transition_guard_set_contains(p.completed, ExactTransitionGuardKind::SourceBefore, b)) {
          Scenario extended = p;
          add_order_fact(state, &extended, b, r);
          out->push_back(std::move(extended));
          return;
        }
        // Reference and blocker are the same source, finishing at t: p passes with no added
        // condition.
        if (r == b && b == p.source) {
          out->push_back(p);
          return;
        }
      }
    }
  }
  // A constant alternative adds no condition. An event alternative must not have finished before
  // t, and any other alternative is left as an ExprIncomplete guard.
  if (is_constant_kind(kind)) {
    out->push_back(p);
  } else if (is_kind(kind, ExprKind::Event)) {
    const int x = kernel_of(state, child).source;
    if (x < 0) return;
    Scenario extended = p;
    insert_transition_guard(&extended.pending, {ExactTransitionGuardKind::SourceNotBefore, x});
    if (add_transition_relation(&extended.relations, x, ExactRelation::after)) {
      out->push_back(std::move(extended));
    }
  } else {
    Scenario extended = p;
    insert_transition_guard(&extended.pending, {ExactTransitionGuardKind::ExprIncomplete, child});
    out->push_back(std::move(extended));
  }
}

ScenarioList build_guard_scenarios(const ExactVariantBuildState& state, int expr) {
  const ExactExprKernel& guard = kernel_of(state, expr);
  // The guard completes when its reference does, so each reference scenario is kept and given a
  // condition that the blocker has not finished before t. A scenario is dropped when the blocker
  // is unresolved or its after relation conflicts.
  ScenarioList base = build_expr_transition_scenarios(state, guard.reference);
  const int blocker = guard.blocker;
  const int blocker_kind = expr_kind(state, blocker);
  ScenarioList out;
  for (Scenario& scenario : base) {
    if (blocker_kind == kNoKind || is_constant_kind(blocker_kind)) {
      // A constant (or missing) blocker never blocks.
    } else if (is_kind(blocker_kind, ExprKind::Event)) {
      const int b = kernel_of(state, blocker).source;
      if (b < 0) continue;
      // A blocker finishing at the trigger's own instant lets the guard
      // finish, as in simulation.
      if (b != scenario.source) {
        insert_transition_guard(&scenario.pending, {ExactTransitionGuardKind::SourceNotBefore, b});
        if (!add_transition_relation(&scenario.relations, b, ExactRelation::after)) continue;
      }
      keep_if_supported(state, std::move(scenario), &out);
      continue;
    } else {
      // A compound blocker is kept as an ExprIncomplete guard rather than expanded.
      insert_transition_guard(&scenario.pending, {ExactTransitionGuardKind::ExprIncomplete, blocker});
    }
    keep_if_supported(state, std::move(scenario), &out);
  }
  return out;
}

}  // namespace

// Compares every field, the interned relation_template_id included.
bool operator==(const ExactSymbolicTransitionScenario& a,
                const ExactSymbolicTransitionScenario& b) {
  return a.source == b.source && a.completed == b.completed && a.pending == b.pending &&
         a.order_facts == b.order_facts && a.relation_template_id == b.relation_template_id &&
         a.relations == b.relations;
}

ExactSymbolicTransitionTime exact_transition_time_from_scenario(
    const ExactSymbolicTransitionScenario& scenario) {
  ExactSymbolicTransitionTime time;
  time.source = scenario.source;
  time.completed = scenario.completed;
  time.pending = scenario.pending;
  time.order_facts = scenario.order_facts;
  time.relation_template_id = scenario.relation_template_id;
  time.relations = scenario.relations;
  return time;
}

ExactTransitionGuardSet::const_iterator find_transition_guard(
    ExactTransitionGuardSet::const_iterator begin, ExactTransitionGuardSet::const_iterator end,
    ExactTransitionGuardKind kind, std::int32_t index) {
  // Index -1 never matches, so it is never reported as contained.
  if (index == -1) return end;
  for (; begin != end; ++begin) {
    if (begin->kind == kind && begin->index == index) return begin;
  }
  return end;
}

bool transition_guard_set_contains(const ExactTransitionGuardSet& set, ExactTransitionGuardKind kind,
                                   std::int32_t index) {
  return find_transition_guard(set.begin(), set.end(), kind, index) != set.end();
}

// The set is a plain sequence: a linear scan keeps exact duplicates out, insertion order is kept,
// and false means the guard was already present.
bool insert_transition_guard(ExactTransitionGuardSet* set, ExactTransitionGuard guard) {
  for (const ExactTransitionGuard& held : *set) {
    if (held == guard) return false;
  }
  set->push_back(guard);
  return true;
}

bool add_transition_relation(ExactRelationTemplate* relations, std::int32_t source,
                             ExactRelation relation) {
  // Rejects a negative source or the none relation. A source seen again succeeds only with the
  // same relation: adding (x, before) after (x, at) returns false and leaves the template
  // unchanged, and callers use that to drop contradictory scenarios.
  if (source < 0 || relation == ExactRelation::none) return false;
  for (std::size_t i = 0; i < relations->sources.size(); ++i) {
    if (relations->sources[i] == source) return relations->relations[i] == relation;
  }
  relations->sources.push_back(source);
  relations->relations.push_back(relation);
  return true;
}

void canonicalize_transition_relation_template(ExactRelationTemplate* relations) {
  std::vector<std::pair<std::int32_t, ExactRelation>> entries;
  entries.reserve(relations->sources.size());
  for (std::size_t i = 0; i < relations->sources.size(); ++i) {
    // Entries with source -1 are dropped, and the rest are stable-sorted by source, so equal
    // templates built in different orders compare equal afterwards. Example: sources [5, 2] with
    // relations [at, before] become [2, 5] with [before, at].
    if (relations->sources[i] == -1) continue;
    entries.emplace_back(relations->sources[i], relations->relations[i]);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  relations->sources.clear();
  relations->relations.clear();
  for (const auto& entry : entries) {
    if (!relations->sources.empty() && relations->sources.back() == entry.first) {
      // A source repeated with the same relation collapses to one entry; a repeat with a different
      // relation throws.
      if (relations->relations.back() != entry.second) {
        throw std::runtime_error(
            "symbolic transition relation template has conflicting source relation");
      }
      continue;
    }
    relations->sources.push_back(entry.first);
    relations->relations.push_back(entry.second);
  }
}

std::int32_t intern_transition_relation_template(ExactVariantBuildState* state,
                                                 const ExactRelationTemplate& relations) {
  // Id 0 is reserved for the empty template, which is never stored. A stored template gets its
  // 1-based position, found by linear search, so equal templates share an id; the first template
  // stored gets id 1.
  if (relations.sources.empty()) return 0;
  for (std::size_t t = 0; t < state->relation_templates.size(); ++t) {
    if (state->relation_templates[t] == relations) return static_cast<std::int32_t>(t + 1);
  }
  state->relation_templates.push_back(relations);
  return static_cast<std::int32_t>(state->relation_templates.size());
}

std::vector<ExactSymbolicTransitionScenario> build_expr_transition_scenarios(
    const ExactVariantBuildState& state, int expr) {
  const int kind = expr_kind(state, expr);
  if (kind == kNoKind) return {};
  // Kinds ordered after True in ExprKind are rejected outright. Impossible, True and any other
  // kind not handled below produce no scenarios.
  if (kind > static_cast<int>(ExprKind::True)) {
    throw std::runtime_error("unsupported exact outcome expression");
  }
  switch (static_cast<ExprKind>(kind)) {
    case ExprKind::Event:
      return build_source_transition_scenarios(state, kernel_of(state, expr).source);
    case ExprKind::And:
    case ExprKind::Or: {
      std::vector<int> operands;
      flatten_logical_operands(state, expr, kind, &operands);
      return build_logical_transition_scenarios(state, operands, static_cast<ExprKind>(kind));
    }
    case ExprKind::Guard:
      return build_guard_scenarios(state, expr);
    default:
      return {};
  }
}

std::vector<ExactSymbolicTransitionScenario> build_source_transition_scenarios(
    const ExactVariantBuildState& state, int source) {
  ScenarioList out;
  // An out-of-range source gets no scenarios.
  if (!valid_source(state, source)) return out;
  const int leaves = state.program.leaf_count;
  if (source < leaves) {
    Scenario scenario;
    scenario.source = source;
    if (add_relation_chain(state, &scenario, source, ExactRelation::at)) {
      keep_if_supported(state, std::move(scenario), &out);
    }
    return out;
  }
  const int pool = source - leaves;
  const std::size_t j = static_cast<std::size_t>(pool);
  const int k = state.program.pool_k[j];
  const int m = state.program.pool_member_offsets[j + 1] - state.program.pool_member_offsets[j];
  // A pool needing no members, or more members than it has, gets no scenarios.
  if (k <= 0 || m < k) return out;
  // An isolated pool is treated as one source finishing at t, with no member detail and no onset
  // chain; its single relation insert cannot fail on an empty template.
  if (state.pool_isolated[j]) {
    Scenario scenario;
    scenario.source = source;
    add_transition_relation(&scenario.relations, source, ExactRelation::at);
    keep_if_supported(state, std::move(scenario), &out);
    return out;
  }
  build_expanded_pool_scenarios(state, pool, k, &out);
  return out;
}

std::vector<ExactSymbolicTransitionScenario> build_logical_transition_scenarios(
    const ExactVariantBuildState& state, const std::vector<int>& children,
    semantic::ExprKind kind) {
  ScenarioList out;
  if (kind != ExprKind::And && kind != ExprKind::Or) return out;
  std::vector<ScenarioList> child_scenarios;
  child_scenarios.reserve(children.size());
  for (int child : children) {
    child_scenarios.push_back(build_expr_transition_scenarios(state, child));
    // An alternative that completes at no source's finishing either never
    // completes (guard(d, b) with d started after b, say) and drops out, or
    // completes at time 0 through a not, which is not evaluated.
    if (kind == ExprKind::Or && child_scenarios.back().empty() &&
        exact_expr_can_complete_at_origin(state.program, child)) {
      throw std::runtime_error(kExactOrNotMessage);
    }
  }

  ScenarioList work;
  ScenarioList next;
  // Each child in turn supplies the trigger. Every scenario s of child i is extended by every
  // other child c, each step mapping the current list through extend_and or extend_or, so one s
  // may branch into several scenarios or none. Or skips alternatives that have no scenarios, and
  // an empty work list ends the extension early.
  for (std::size_t i = 0; i < children.size(); ++i) {
    for (const Scenario& s : child_scenarios[i]) {
      work.assign(1, s);
      for (std::size_t c = 0; c < children.size() && !work.empty(); ++c) {
        if (c == i || (kind == ExprKind::Or && child_scenarios[c].empty())) continue;
        next.clear();
        for (const Scenario& p : work) {
          if (kind == ExprKind::And) {
            extend_and(state, p, children[c], child_scenarios[c], &next);
          } else {
            extend_or(state, p, children[c], &next);
          }
        }
        std::swap(work, next);
      }
      // Every surviving extension still passes the support check, which throws rather than
      // silently dropping it.
      for (Scenario& p : work) keep_if_supported(state, std::move(p), &out);
    }
  }
  return out;
}

bool scenario_sources_supported(const ExactVariantBuildState& state,
                                const ExactSymbolicTransitionScenario& scenario) {
  // The events are the trigger plus every source named by a SourceBefore or SourceNotBefore guard,
  // without duplicates.
  std::vector<int> events;
  const auto add_event = [&](int source) {
    if (std::find(events.begin(), events.end(), source) == events.end()) {
      events.push_back(source);
    }
  };
  add_event(scenario.source);
  for (const ExactTransitionGuard& guard : scenario.completed) {
    if (guard.kind == ExactTransitionGuardKind::SourceBefore) add_event(guard.index);
  }
  for (const ExactTransitionGuard& guard : scenario.pending) {
    if (guard.kind == ExactTransitionGuardKind::SourceNotBefore) add_event(guard.index);
  }

  // An event chained after another, or two chained after a common source,
  // share support; the region compiler orders or conditions such pairs, so
  // only unrelated overlaps are unsupported.
  for (std::size_t a = 0; a < events.size(); ++a) {
    for (std::size_t b = a + 1; b < events.size(); ++b) {
      // Example: two leaves chained after the same source are allowed when removing that source's
      // support leaves them disjoint; otherwise any shared leaf makes the scenario unsupported.
      if (!exact_source_is_onset_ancestor(state, events[a], events[b]) &&
          !exact_source_is_onset_ancestor(state, events[b], events[a]) &&
          exact_separating_onset_ancestor(state, events[a], events[b]) < 0 &&
          supports_overlap(source_support(state, events[a]), source_support(state, events[b]))) {
        return false;
      }
    }
  }

  // Pools among the relations, which include onset ancestors added by add_relation_chain, must not
  // share leaves with other such pools or with the events. Unless isolated, they also must not
  // share leaves with subexpressions named by ExprComplete and ExprIncomplete guards.
  const int leaves = state.program.leaf_count;
  const std::vector<std::int32_t>& sources = scenario.relations.sources;
  for (std::size_t a = 0; a < sources.size(); ++a) {
    const int pool = sources[a];
    if (pool < leaves || !valid_source(state, pool)) continue;
    const std::vector<int>& support = source_support(state, pool);
    // A pool that only starts a source through its onset chain is part of
    // that source's own finishing time, not a competing event.
    for (std::size_t b = a + 1; b < sources.size(); ++b) {
      if (sources[b] >= leaves && !exact_source_is_onset_ancestor(state, pool, sources[b]) &&
          !exact_source_is_onset_ancestor(state, sources[b], pool) &&
          supports_overlap(support, source_support(state, sources[b]))) {
        return false;
      }
    }
    for (int event : events) {
      if (event != pool && !exact_source_is_onset_ancestor(state, pool, event) &&
          supports_overlap(support, source_support(state, event))) {
        return false;
      }
    }
    // An isolated pool skips the expression guard checks below.
    if (state.pool_isolated[static_cast<std::size_t>(pool - leaves)]) continue;
    for (const ExactTransitionGuard& guard : scenario.completed) {
      if (guard.kind == ExactTransitionGuardKind::ExprComplete &&
          supports_overlap(support, expr_support(state, guard.index))) {
        return false;
      }
    }
    for (const ExactTransitionGuard& guard : scenario.pending) {
      if (guard.kind == ExactTransitionGuardKind::ExprIncomplete &&
          supports_overlap(support, expr_support(state, guard.index))) {
        return false;
      }
    }
  }
  return true;
}

void compile_exact_outcome_transition_scenarios(ExactVariantBuildState* state,
                                                unsigned long long outcome_code_count) {
  // Slots run from 0 to outcome_code_count inclusive, with -1 for a code that no outcome root
  // uses; a filled slot holds the outcome's position in outcome_scenarios.
  state->outcome_index_by_code.assign(static_cast<std::size_t>(outcome_code_count) + 1, -1);
  state->outcome_scenarios.clear();
  const runtime::ExactEvaluationProgram& program = state->program;
  for (std::size_t i = 0; i < program.outcome_roots.size(); ++i) {
    ScenarioList scenarios = build_expr_transition_scenarios(*state, program.outcome_roots[i]);
    for (Scenario& scenario : scenarios) {
      // Templates are canonicalized before interning, so scenarios with the same relations in
      // different orders share one id.
      canonicalize_transition_relation_template(&scenario.relations);
      scenario.relation_template_id =
          intern_transition_relation_template(state, scenario.relations);
    }
    const std::int32_t code = program.outcome_codes[i];
    // A code outside 0..outcome_code_count throws, after this outcome's templates have already
    // been interned into the state.
    if (code < 0 || static_cast<unsigned long long>(code) > outcome_code_count) {
      throw std::runtime_error("exact program contains invalid outcome code");
    }
    state->outcome_index_by_code[static_cast<std::size_t>(code)] = static_cast<std::int32_t>(i);
    state->outcome_scenarios.push_back(std::move(scenarios));
  }
}

// True for events, constants, and And or Or trees whose every descendant is one of these; Guard,
// Not, any other kind and invalid ids give false.
bool exact_expr_completion_monotone(const ExactVariantBuildState& state, int expr) {
  const int kind = expr_kind(state, expr);
  if (kind == kNoKind) return false;
  if (is_kind(kind, ExprKind::Event) || is_constant_kind(kind)) return true;
  if (!is_kind(kind, ExprKind::And) && !is_kind(kind, ExprKind::Or)) return false;
  const ExactExprKernel& kernel = kernel_of(state, expr);
  for (int n = 0; n < kernel.child_count; ++n) {
    if (!exact_expr_completion_monotone(state, child_of(state, kernel, n))) return false;
  }
  return true;
}

// Conservative test: true only when the scenario's own facts prove that expr has not completed
// before t; false means unknown, not completed.
bool expr_certainly_not_completed_by_active(const ExactVariantBuildState& state,
                                            const ExactSymbolicTransitionScenario& scenario,
                                            int expr) {
  const int kind = expr_kind(state, expr);
  if (kind == kNoKind) return false;
  const ExactExprKernel& kernel = kernel_of(state, expr);
  switch (static_cast<ExprKind>(kind)) {
    case ExprKind::Event:
      // An event is ruled out only when the scenario records it as not finished before t.
      return transition_guard_set_contains(scenario.pending, ExactTransitionGuardKind::SourceNotBefore,
                                           kernel.source);
    case ExprKind::And:
      for (int n = 0; n < kernel.child_count; ++n) {
        if (expr_certainly_not_completed_by_active(state, scenario, child_of(state, kernel, n))) {
          return true;
        }
      }
      return false;
    // An or is ruled out only when every alternative is; an or with no alternatives gives false.
    case ExprKind::Or:
      if (kernel.child_count == 0) return false;
      for (int n = 0; n < kernel.child_count; ++n) {
        if (!expr_certainly_not_completed_by_active(state, scenario,
                                                    child_of(state, kernel, n))) {
          return false;
        }
      }
      return true;
    case ExprKind::Impossible:
      return true;
    case ExprKind::Guard: {
      // A guard whose reference cannot have completed cannot have completed either. An
      // event-to-event guard with distinct sources counts as blocked in three cases: the blocker
      // finished before a reference that triggers at t; the blocker triggers at t while the
      // reference has not finished before t; or an order fact puts the blocker before the
      // reference.
      if (expr_certainly_not_completed_by_active(state, scenario, kernel.reference)) return true;
      if (!is_kind(expr_kind(state, kernel.reference), ExprKind::Event) ||
          !is_kind(expr_kind(state, kernel.blocker), ExprKind::Event)) {
        return false;
      }
      const int r = kernel_of(state, kernel.reference).source;
      const int b = kernel_of(state, kernel.blocker).source;
      if (r < 0 || b < 0 || r == b) return false;
      if (r == scenario.source &&
          transition_guard_set_contains(scenario.completed, ExactTransitionGuardKind::SourceBefore, b)) {
        return true;
      }
      if (b == scenario.source &&
          transition_guard_set_contains(scenario.pending, ExactTransitionGuardKind::SourceNotBefore, r)) {
        return true;
      }
      const ExactSourceOrderFact fact{b, r};
      return std::find(scenario.order_facts.begin(), scenario.order_facts.end(), fact) !=
             scenario.order_facts.end();
    }
    default:
      return false;
  }
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

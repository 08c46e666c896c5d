#pragma once

#include <cstdint>
#include <vector>

#include "compile/semantic_model.hpp"

namespace tervalen {
namespace eval {
namespace detail {

struct ExactVariantBuildState;

// Guard kinds, evaluated at the trigger time t.
enum class ExactTransitionGuardKind : std::uint8_t {
  SourceBefore = 0,     // source finished before t
  SourceNotBefore = 1,  // source finishes at or after t
  ExprComplete = 2,     // expression complete at t
  ExprIncomplete = 3,   // expression not complete at t
};

struct ExactTransitionGuard {
  ExactTransitionGuardKind kind = ExactTransitionGuardKind::SourceBefore;
  std::int32_t index = -1;  // -1 never matches
};

inline bool operator==(const ExactTransitionGuard& a, const ExactTransitionGuard& b) {
  return a.kind == b.kind && a.index == b.index;
}
inline bool operator!=(const ExactTransitionGuard& a, const ExactTransitionGuard& b) {
  return !(a == b);
}

// A conjunction of guards without repeated (kind, index) pairs.
using ExactTransitionGuardSet = std::vector<ExactTransitionGuard>;

// Source `before` finishes before source `after`.
struct ExactSourceOrderFact {
  std::int32_t before = -1;
  std::int32_t after = -1;
};

inline bool operator==(const ExactSourceOrderFact& a, const ExactSourceOrderFact& b) {
  return a.before == b.before && a.after == b.after;
}
inline bool operator!=(const ExactSourceOrderFact& a, const ExactSourceOrderFact& b) {
  return !(a == b);
}

// How a source's finishing time relates to t; selects CDF, density or survival.
enum class ExactRelation : std::uint8_t { none = 0, before = 1, at = 2, after = 3 };

// Parallel lists; a source occurs at most once. Canonical templates have
// strictly increasing sources.
struct ExactRelationTemplate {
  std::vector<std::int32_t> sources;
  std::vector<ExactRelation> relations;
};

inline bool operator==(const ExactRelationTemplate& a, const ExactRelationTemplate& b) {
  return a.sources == b.sources && a.relations == b.relations;
}
inline bool operator!=(const ExactRelationTemplate& a, const ExactRelationTemplate& b) {
  return !(a == b);
}

// One configuration in which an expression becomes true at the moment its
// trigger source finishes.
struct ExactSymbolicTransitionScenario {
  std::int32_t source = -1;  // trigger; -1 marks an unusable scenario
  ExactTransitionGuardSet completed;  // kinds 0 and 2
  ExactTransitionGuardSet pending;    // kinds 1 and 3
  std::vector<ExactSourceOrderFact> order_facts;
  std::int32_t relation_template_id = 0;  // 1-based; 0 none
  ExactRelationTemplate relations;
};

bool operator==(const ExactSymbolicTransitionScenario& a,
                const ExactSymbolicTransitionScenario& b);
inline bool operator!=(const ExactSymbolicTransitionScenario& a,
                       const ExactSymbolicTransitionScenario& b) {
  return !(a == b);
}

// A scenario as handed to the region builders, which place it at a time slot.
struct ExactSymbolicTransitionTime {
  std::int32_t source = -1;
  ExactTransitionGuardSet completed;
  ExactTransitionGuardSet pending;
  std::vector<ExactSourceOrderFact> order_facts;
  std::int32_t relation_template_id = 0;
  ExactRelationTemplate relations;
};

ExactSymbolicTransitionTime exact_transition_time_from_scenario(
    const ExactSymbolicTransitionScenario& scenario);

// First guard of [begin, end) with this (kind, index), or end.
ExactTransitionGuardSet::const_iterator find_transition_guard(
    ExactTransitionGuardSet::const_iterator begin, ExactTransitionGuardSet::const_iterator end,
    ExactTransitionGuardKind kind, std::int32_t index);

bool transition_guard_set_contains(const ExactTransitionGuardSet& set, ExactTransitionGuardKind kind,
                                   std::int32_t index);

// Appends the guard unless the set already holds it; true when appended.
bool insert_transition_guard(ExactTransitionGuardSet* set, ExactTransitionGuard guard);

// Adds (source, relation): no change when already present with the same
// relation; false on a conflicting relation, a source of -1 or relation none.
bool add_transition_relation(ExactRelationTemplate* relations, std::int32_t source,
                             ExactRelation relation);

// Drops entries of source -1 and sorts by source, one entry per source.
void canonicalize_transition_relation_template(ExactRelationTemplate* relations);

// 1-based id of an equal template in the state, appending a copy when new; 0
// for an empty template.
std::int32_t intern_transition_relation_template(ExactVariantBuildState* state,
                                                 const ExactRelationTemplate& relations);

std::vector<ExactSymbolicTransitionScenario> build_expr_transition_scenarios(
    const ExactVariantBuildState& state, int expr);
std::vector<ExactSymbolicTransitionScenario> build_source_transition_scenarios(
    const ExactVariantBuildState& state, int source);
std::vector<ExactSymbolicTransitionScenario> build_logical_transition_scenarios(
    const ExactVariantBuildState& state, const std::vector<int>& children,
    semantic::ExprKind kind);

// The independence test every produced scenario must pass.
bool scenario_sources_supported(const ExactVariantBuildState& state,
                                const ExactSymbolicTransitionScenario& scenario);

// Fills outcome_scenarios, outcome_index_by_code and relation_templates.
void compile_exact_outcome_transition_scenarios(ExactVariantBuildState* state,
                                                unsigned long long outcome_code_count);

// Once complete, the expression stays complete.
bool exact_expr_completion_monotone(const ExactVariantBuildState& state, int expr);

// The scenario alone guarantees that expr is not complete at t.
bool expr_certainly_not_completed_by_active(const ExactVariantBuildState& state,
                                            const ExactSymbolicTransitionScenario& scenario,
                                            int expr);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

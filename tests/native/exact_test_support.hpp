/*
 * Lowers hand-built semantic models into exact evaluation programs and prepared build states for
 * tests. It also turns the planner's transition scenarios into compact strings that tests compare
 * against expected text. render_scenarios maps render_scenario, which combines render_guards for
 * the completed and pending guards with render_template for the relations. only_node_of_kind scans
 * the canonical program's node kinds.
 */
#pragma once

// Lowered programs from hand-built models and readable renderings of
// transition scenarios, shared by the exact plan compiler tests.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "compile/exact_program.hpp"
#include "compile/semantic_model.hpp"
#include "eval/exact/exact_build_state.hpp"
#include "eval/exact/exact_plan_driver.hpp"
#include "eval/exact/exact_transition_scenarios.hpp"

namespace tervalen {
namespace testing_support {

// Lowers a model as it stands (no projection); outcome labels get codes
// 1, 2, ... in model order.
inline runtime::ExactEvaluationProgram lower_model(const semantic::SemanticModel& model) {
  // codes.size() + 1 is taken before insertion, so new labels get 1, 2, ...; emplace ignores a
  // repeated label, so labels a, b, a, c map to a=1, b=2, c=3.
  std::unordered_map<std::string, std::int32_t> codes;
  for (const semantic::OutcomeSpec& outcome : model.outcomes) {
    codes.emplace(outcome.label, static_cast<std::int32_t>(codes.size() + 1));
  }
  compile::CompiledVariant variant;
  variant.component_id = "c";
  variant.model = model;
  return compile::lower_exact_evaluation_program(variant, codes);
}

inline eval::detail::ExactVariantBuildState prepare_model(const semantic::SemanticModel& model) {
  // The lowered program is built fresh and handed over together with the number of outcome
  // entries.
  return eval::detail::make_prepared_exact_variant_build_state(lower_model(model),
                                                               model.outcomes.size(), nullptr);
}

inline std::string render_relation(eval::detail::ExactRelation relation) {
  switch (relation) {
    case eval::detail::ExactRelation::none:
      return "none";
    case eval::detail::ExactRelation::before:
      return "before";
    case eval::detail::ExactRelation::at:
      return "at";
    case eval::detail::ExactRelation::after:
      return "after";
  }
  // Returned only for a value outside the four enumerators.
  return "?";
}

inline std::string render_template(const eval::detail::ExactRelationTemplate& relations) {
  std::string out;
  for (std::size_t i = 0; i < relations.sources.size(); ++i) {
    // Each source prints as source:relation, with "-" where relations run short; sources {3, 5}
    // with relations {before} render as "3:before 5:- (ragged)".
    out += (i ? " " : "") + std::to_string(relations.sources[i]) + ":" +
           (i < relations.relations.size() ? render_relation(relations.relations[i]) : "-");
  }
  // Extra relations beyond the sources are not printed, but the size mismatch still flags the
  // template as ragged.
  if (relations.sources.size() != relations.relations.size()) out += " (ragged)";
  return out;
}

inline std::string render_guards(const char* label,
                                 const eval::detail::ExactTransitionGuardSet& guards) {
  std::string out = label;
  for (const eval::detail::ExactTransitionGuard& guard : guards) {
    // Guard kinds print as their integer value, so a guard of kind 2 on index 4 renders as "2:4".
    out += " " + std::to_string(static_cast<int>(guard.kind)) + ":" + std::to_string(guard.index);
  }
  return out;
}

// "<trigger> | done <kind:index ...> | wait <kind:index ...> | facts <b<a ...>
//  | #<template id> | <source:relation ...>"
inline std::string render_scenario(const eval::detail::ExactSymbolicTransitionScenario& s) {
  std::string facts = "facts";
  for (const eval::detail::ExactSourceOrderFact& fact : s.order_facts) {
    facts += " " + std::to_string(fact.before) + "<" + std::to_string(fact.after);
  }
  return std::to_string(s.source) + " | " + render_guards("done", s.completed) + " | " +
         render_guards("wait", s.pending) + " | " + facts + " | #" +
         std::to_string(s.relation_template_id) + " | " + render_template(s.relations);
}

inline std::vector<std::string> render_scenarios(
    const std::vector<eval::detail::ExactSymbolicTransitionScenario>& scenarios) {
  std::vector<std::string> out;
  for (const auto& scenario : scenarios) out.push_back(render_scenario(scenario));
  return out;
}

// Index of the only node of this kind in the state's canonical program.
inline int only_node_of_kind(const eval::detail::ExactVariantBuildState& state,
                             semantic::ExprKind kind) {
  int found = -1;
  for (std::size_t e = 0; e < state.program.node_kinds.size(); ++e) {
    if (state.program.node_kinds[e] != static_cast<std::uint8_t>(kind)) continue;
    // -2 signals more than one match; -1 is returned when there is none.
    if (found != -1) return -2;
    found = static_cast<int>(e);
  }
  return found;
}

}  // namespace testing_support
}  // namespace tervalen

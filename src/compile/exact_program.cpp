/*
 * Flattens the semantic model of a projected variant into the index-based ExactEvaluationProgram.
 * Leaves become fixed records, while triggers, pools, expression nodes and outcome competitor
 * lists become compressed-row arrays. Each offset is the running length of the member array after
 * its row is appended. Resolved-source entries are set to -1 because lowering copies the model's
 * references without resolving them. A model outcome label missing from the caller's code map
 * aborts lowering with an exception.
 */
#include "compile/exact_program.hpp"

#include <cstddef>
#include <stdexcept>

namespace tervalen {
namespace compile {

namespace {

// Narrows a container size to the int32 element type used by counts and offset arrays.
std::int32_t count_of(std::size_t size) { return static_cast<std::int32_t>(size); }

}  // namespace

runtime::ExactEvaluationProgram lower_exact_evaluation_program(
    const CompiledVariant& variant,
    const std::unordered_map<std::string, std::int32_t>& outcome_codes) {
  const semantic::SemanticModel& model = variant.model;
  runtime::ExactEvaluationProgram program;

  program.leaf_count = count_of(model.leaves.size());
  program.pool_count = count_of(model.pools.size());
  program.trigger_count = count_of(model.triggers.size());

  program.leaves.reserve(model.leaves.size());
  for (const semantic::LeafSpec& leaf : model.leaves) {
    runtime::ExactLeafRecord record;
    record.dist = static_cast<std::uint8_t>(leaf.dist);
    record.onset_kind = leaf.onset_kind;
    record.onset_source_kind = static_cast<std::uint8_t>(leaf.onset_source.kind);
    record.onset_source_index = leaf.onset_source.index;
    // -1 marks the onset source as unresolved; only the model's raw source kind and index are
    // copied.
    record.resolved_onset_source = -1;
    record.onset_lag = leaf.onset_lag;
    record.onset_value = leaf.onset_value;
    record.trigger = leaf.trigger;
    program.leaves.push_back(record);
  }

  program.trigger_offsets.reserve(model.triggers.size() + 1);
  // The leading 0 opens the compressed-row index. Triggers of 3 and 1 members give 4
  // trigger_members entries and trigger_offsets {0, 3, 4}.
  program.trigger_offsets.push_back(0);
  for (const semantic::TriggerSpec& trigger : model.triggers) {
    program.trigger_members.insert(program.trigger_members.end(), trigger.members.begin(),
                                   trigger.members.end());
    program.trigger_offsets.push_back(count_of(program.trigger_members.size()));
  }

  program.pool_member_offsets.reserve(model.pools.size() + 1);
  program.pool_member_offsets.push_back(0);
  for (const semantic::PoolSpec& pool : model.pools) {
    // pool_k gets one entry per pool. Member indices, kinds and resolved slots get one entry per
    // member, so they stay the same length and share pool_member_offsets.
    program.pool_k.push_back(pool.k);
    for (const semantic::SourceRef& member : pool.members) {
      program.pool_member_indices.push_back(member.index);
      program.pool_member_kinds.push_back(static_cast<std::uint8_t>(member.kind));
      program.pool_member_resolved.push_back(-1);
    }
    program.pool_member_offsets.push_back(count_of(program.pool_member_indices.size()));
  }

  // Every per-node array gets exactly one push per model node, so node i keeps index i in all of
  // them; only children vary in length, delimited by node_child_offsets.
  const std::size_t node_count = model.nodes.size();
  program.node_kinds.reserve(node_count);
  program.node_child_offsets.reserve(node_count + 1);
  program.node_reference.reserve(node_count);
  program.node_blocker.reserve(node_count);
  program.node_source_index.reserve(node_count);
  program.node_source_kind.reserve(node_count);
  program.node_resolved_source.reserve(node_count);
  program.node_tags.reserve(node_count);
  program.node_child_offsets.push_back(0);
  for (const semantic::ExprNode& node : model.nodes) {
    program.node_kinds.push_back(static_cast<std::uint8_t>(node.kind));
    program.node_children.insert(program.node_children.end(), node.args.begin(), node.args.end());
    program.node_child_offsets.push_back(count_of(program.node_children.size()));
    program.node_reference.push_back(node.reference);
    program.node_blocker.push_back(node.blocker);
    program.node_source_index.push_back(node.source.index);
    program.node_source_kind.push_back(static_cast<std::uint8_t>(node.source.kind));
    program.node_resolved_source.push_back(-1);
    program.node_tags.push_back(node.tag);
  }

  program.competitor_offsets.reserve(model.outcomes.size() + 1);
  program.competitor_offsets.push_back(0);
  for (const semantic::OutcomeSpec& outcome : model.outcomes) {
    // Codes belong to the model label; the observed label may be mapped.
    const auto code = outcome_codes.find(outcome.label);
    // A missing label stops lowering instead of emitting an outcome without a code.
    if (code == outcome_codes.end()) {
      throw std::runtime_error("exact evaluator found no prepared outcome code for '" +
                               outcome.label + "'");
    }
    program.outcome_roots.push_back(outcome.root);
    program.outcome_codes.push_back(code->second);
    for (std::size_t i = 0; i < outcome.competitor_roots.size(); ++i) {
      program.competitor_roots.push_back(outcome.competitor_roots[i]);
      // Roots beyond the listed competitor outcomes get -1, keeping both arrays the same length.
      // For example, 3 roots with 2 outcomes give {o0, o1, -1}.
      program.competitor_outcomes.push_back(i < outcome.competitor_outcomes.size()
                                                ? outcome.competitor_outcomes[i]
                                                : -1);
    }
    program.competitor_offsets.push_back(count_of(program.competitor_roots.size()));
  }

  return program;
}

}  // namespace compile
}  // namespace tervalen

#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "compile/semantic_model.hpp"

namespace tervalen {
namespace runtime {

// One leaf of a lowered variant. The lag precedes the value.
struct ExactLeafRecord {
  std::uint8_t dist = 0;
  std::uint8_t onset_kind = 0;
  std::uint8_t onset_source_kind = 0;
  std::int32_t onset_source_index = -1;
  std::int32_t resolved_onset_source = -1;
  double onset_lag = 0.0;
  double onset_value = 0.0;
  std::int32_t trigger = -1;
};

// Flat, index-based form of one projected variant. Every *_offsets array is
// a compressed-row index: count + 1 entries starting at 0, entries i and i + 1
// delimiting row i of the array that follows it.
struct ExactEvaluationProgram {
  std::int32_t leaf_count = 0;
  std::int32_t pool_count = 0;
  std::int32_t trigger_count = 0;
  std::vector<ExactLeafRecord> leaves;
  std::vector<std::int32_t> trigger_offsets;
  std::vector<std::int32_t> trigger_members;
  std::vector<std::int32_t> pool_k;
  std::vector<std::int32_t> pool_member_offsets;
  std::vector<std::int32_t> pool_member_indices;
  std::vector<std::uint8_t> pool_member_kinds;
  std::vector<std::int32_t> pool_member_resolved;
  std::vector<std::uint8_t> node_kinds;
  std::vector<std::int32_t> node_child_offsets;
  std::vector<std::int32_t> node_children;
  std::vector<std::int32_t> node_reference;
  std::vector<std::int32_t> node_blocker;
  std::vector<std::int32_t> node_source_index;
  std::vector<std::uint8_t> node_source_kind;
  std::vector<std::int32_t> node_resolved_source;
  std::vector<std::int32_t> node_tags;
  std::vector<std::int32_t> outcome_roots;
  std::vector<std::int32_t> outcome_codes;
  std::vector<std::int32_t> competitor_offsets;
  std::vector<std::int32_t> competitor_roots;
  std::vector<std::int32_t> competitor_outcomes;
};

}  // namespace runtime

namespace compile {

// Lowers a projected variant; `outcome_codes` maps each model outcome label to
// its prepared outcome code.
runtime::ExactEvaluationProgram lower_exact_evaluation_program(
    const CompiledVariant& variant,
    const std::unordered_map<std::string, std::int32_t>& outcome_codes);

}  // namespace compile
}  // namespace tervalen

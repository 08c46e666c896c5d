#pragma once

#include "eval/exact/exact_build_state.hpp"

namespace tervalen {
namespace eval {
namespace detail {

// Readies a state whose math program is complete for evaluation: execution
// plans of every root, the relation table, source programs for every plan
// and source node, integral dependencies, cache slots and the lane-frame
// slot count; then validates and drops what only building needed.
void compile_exact_variant_plan_finishing_passes(ExactVariantBuildState* state);

// Fills the relation table from the state's relation templates and gives
// every recorded channel the relation code of its source.
void compile_exact_source_relation_table(ExactVariantBuildState* state);

// Compiles the ops of every kernel's and root's plans and the source program
// of every source node, then links the programs.
void compile_exact_source_programs(ExactVariantBuildState* state);

// 1 + the largest time slot the program reads, at least 3.
std::int32_t compiled_math_lane_time_slot_count(const CompiledMathProgram& program);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

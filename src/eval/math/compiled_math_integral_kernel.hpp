#pragma once

#include <cstdint>
#include <vector>

#include "eval/math/compiled_math_program.hpp"

namespace tervalen {
namespace eval {
namespace detail {

// Kernel index for a new node: -1 unless it is an integral with an integrand
// root, which must be a planned root. Appends the kernel with both execution
// plans of its integrand.
std::int32_t compiled_math_integral_kernel_slot(CompiledMathProgram& program,
                                                const CompiledMathNode& node);

// Plan mode 0 serves frames with lane codes, mode 1 frames without, where
// availability selects take their first branch.
constexpr int kCompiledMathPlanWithLaneCodes = 0;
constexpr int kCompiledMathPlanWithoutLaneCodes = 1;

// Fills plan for evaluating node: a direct product of source factors, a sum
// of product terms, or, when the node cannot be expanded, its schedule (with
// every pool as it was). Factors of scope 0 take `scope`. Ops are compiled later.
void compile_execution_plan(CompiledMathProgram& program, std::int32_t node, std::int32_t scope,
                            int mode, CompiledMathExecutionPlan& plan);

// True, with the leaves of every source program reached appended, when the
// node reads no time slot but -1, 2 (the origin) and those on `slots`.
bool compiled_integral_dependencies(const CompiledMathProgram& program, std::int32_t node,
                                    std::vector<std::int32_t>& slots,
                                    std::vector<std::int32_t>& leaves);

// Appends the leaves of a source program and of the programs beneath it.
void compiled_integral_source_leaves(const CompiledMathProgram& program,
                                     std::int32_t source_program,
                                     std::vector<std::int32_t>& leaves);

// Fills every kernel's cumulative and support leaves; source programs must
// be compiled and linked.
void compile_cumulative_integral_dependencies(CompiledMathProgram& program);

// Gives cache slots to source programs evaluated more than once by one
// schedule or plan, and marks the nodes and ops that use them.
void compile_source_program_cache_slots(CompiledMathProgram& program);

// Raises when an op or a source node names no compiled source program.
void validate_compiled_source_program_references(const CompiledMathProgram& program);

// Whether the node's value depends on time slot `slot`. With scope_flag set,
// source nodes of scope 0 count as depending (their programs take the
// integral's scope). A slot of -1 names no time and matches nothing.
bool compiled_math_depends_on_integral_scope(const CompiledMathProgram& program,
                                             std::int32_t node, std::int32_t slot,
                                             bool scope_flag);

// Sorts the node, or its factors, into those that depend on the integration
// variable (inside) and those that do not (outside). A gate at the integral's
// upper time on the variable holds everywhere inside and is dropped.
void compiled_math_partition_integrand(const CompiledMathProgram& program, std::int32_t node,
                                       std::int32_t time_slot, std::int32_t variable_slot,
                                       std::vector<std::int32_t>& inside,
                                       std::vector<std::int32_t>& outside, bool& gate_dropped,
                                       bool scope_flag);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

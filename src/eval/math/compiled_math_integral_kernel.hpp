#pragma once

#include <cstdint>
#include <vector>

#include "eval/math/compiled_math_program.hpp"

namespace tervalen {
namespace eval {
namespace detail {

// Kernel index for a new node: -1 unless it is an integral with an integrand
// root, which must be a planned root. Appends the kernel.
std::int32_t compiled_math_integral_kernel_slot(CompiledMathProgram& program,
                                                const CompiledMathNode& node);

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

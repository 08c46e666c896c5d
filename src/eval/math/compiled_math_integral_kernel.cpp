#include "eval/math/compiled_math_integral_kernel.hpp"

#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace tervalen {
namespace eval {
namespace detail {

namespace {

bool is_slot(std::int32_t value, std::int32_t slot) { return slot != -1 && value == slot; }

bool valid_node(const CompiledMathProgram& program, std::int32_t node) {
  return node >= 0 && node < static_cast<std::int32_t>(program.nodes.size());
}

// Node of the integrand root of an integral node, or -1.
std::int32_t integrand_node(const CompiledMathProgram& program, const CompiledMathNode& node) {
  if (node.operand < 0 || node.operand >= static_cast<std::int32_t>(program.roots.size())) {
    return -1;
  }
  const std::int32_t inner = program.roots[node.operand].node;
  return valid_node(program, inner) ? inner : -1;
}

bool any_child_depends(const CompiledMathProgram& program, const CompiledMathNode& node,
                       std::int32_t slot, bool scope_flag) {
  for (std::int32_t i = 0; i < node.children.count; ++i) {
    const std::int32_t child = program.child_pool[node.children.offset + i];
    if (compiled_math_depends_on_integral_scope(program, child, slot, scope_flag)) return true;
  }
  return false;
}

}  // namespace

std::int32_t compiled_math_integral_kernel_slot(CompiledMathProgram& program,
                                                const CompiledMathNode& node) {
  if (!compiled_math_is_integral_kind(node.kind) || node.operand == -1) return -1;
  if (node.operand < 0 || node.operand >= static_cast<std::int32_t>(program.roots.size())) {
    throw std::runtime_error("compiled integral node references an unplanned integrand root");
  }
  CompiledMathIntegralKernel kernel;
  kernel.root = node.operand;
  kernel.variable_slot = node.bound_slot != -1 ? node.bound_slot : node.time_slot;
  // Both plans stay schedule plans until execution plans are compiled.
  const std::int32_t index = static_cast<std::int32_t>(program.integral_kernels.size());
  program.integral_kernels.push_back(std::move(kernel));
  return index;
}

bool compiled_math_depends_on_integral_scope(const CompiledMathProgram& program,
                                             std::int32_t node, std::int32_t slot,
                                             bool scope_flag) {
  // Depth-first over the DAG; a (node, flag) pair already walked without a
  // hit cannot hit again, so shared subgraphs are walked once.
  std::vector<std::pair<std::int32_t, bool>> stack;
  std::unordered_set<std::uint64_t> walked;
  stack.emplace_back(node, scope_flag);
  while (!stack.empty()) {
    std::int32_t index = stack.back().first;
    bool flag = stack.back().second;
    stack.pop_back();
    if (!valid_node(program, index)) continue;
    const std::uint64_t mark =
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(index)) << 1) | (flag ? 1 : 0);
    if (!walked.insert(mark).second) continue;

    const CompiledMathNode* current = &program.nodes[index];
    if (compiled_math_is_integral_kind(current->kind)) {
      // Walk through nested integrals to the first ordinary node; inside an
      // integrand the outer scope no longer applies.
      bool bound_inside = false;
      while (current != nullptr && compiled_math_is_integral_kind(current->kind)) {
        if (is_slot(current->time_slot, slot)) return true;
        if (is_slot(current->bound_slot, slot)) {
          bound_inside = true;
          break;
        }
        const std::int32_t inner = integrand_node(program, *current);
        current = inner == -1 ? nullptr : &program.nodes[inner];
        index = inner;
      }
      if (bound_inside || current == nullptr) continue;
      stack.emplace_back(index, false);
      continue;
    }

    const CompiledMathNodeKind kind = current->kind;
    if (compiled_math_is_source_kind(kind)) {
      if ((flag && current->scope == 0) || is_slot(current->time_slot, slot) ||
          is_slot(current->aux_slot, slot)) {
        return true;
      }
    } else if (compiled_math_is_conditioned_kind(kind) || compiled_math_is_gate_kind(kind)) {
      if (is_slot(current->time_slot, slot) || is_slot(current->aux_slot, slot)) return true;
    }
    // Pushed in reverse so children are examined in their stored order.
    for (std::int32_t i = current->children.count - 1; i >= 0; --i) {
      stack.emplace_back(program.child_pool[current->children.offset + i], flag);
    }
  }
  return false;
}

void compiled_math_partition_integrand(const CompiledMathProgram& program, std::int32_t node,
                                       std::int32_t time_slot, std::int32_t variable_slot,
                                       std::vector<std::int32_t>& inside,
                                       std::vector<std::int32_t>& outside, bool& gate_dropped,
                                       bool scope_flag) {
  if (!valid_node(program, node)) return;
  const CompiledMathNode& current = program.nodes[node];
  const CompiledMathNodeKind kind = current.kind;
  const bool distinct_slots = time_slot != variable_slot;

  if (compiled_math_is_gate_kind(kind) && distinct_slots && current.time_slot == time_slot) {
    if (current.aux_slot == variable_slot) {
      // variable <= upper time holds everywhere inside the integral.
      gate_dropped = true;
      for (std::int32_t i = 0; i < current.children.count; ++i) {
        compiled_math_partition_integrand(program, program.child_pool[current.children.offset + i],
                                          time_slot, variable_slot, inside, outside,
                                          gate_dropped, scope_flag);
      }
      return;
    }
    auto& target =
        any_child_depends(program, current, variable_slot, scope_flag) ? inside : outside;
    target.push_back(node);
    return;
  }
  if (kind == CompiledMathNodeKind::product) {
    for (std::int32_t i = 0; i < current.children.count; ++i) {
      compiled_math_partition_integrand(program, program.child_pool[current.children.offset + i],
                                        time_slot, variable_slot, inside, outside, gate_dropped,
                                        scope_flag);
    }
    return;
  }
  if (compiled_math_is_integral_kind(kind)) {
    bool depends = false;
    if (is_slot(current.time_slot, variable_slot)) {
      depends = true;
    } else if (!is_slot(current.bound_slot, variable_slot)) {
      depends = compiled_math_depends_on_integral_scope(
          program, integrand_node(program, current), variable_slot, false);
    }
    (depends ? inside : outside).push_back(node);
    return;
  }
  if (compiled_math_is_source_kind(kind) && scope_flag && current.scope == 0) {
    inside.push_back(node);
    return;
  }
  if ((compiled_math_is_source_kind(kind) || compiled_math_is_conditioned_kind(kind) ||
       compiled_math_is_gate_kind(kind)) &&
      (is_slot(current.time_slot, variable_slot) || is_slot(current.aux_slot, variable_slot))) {
    inside.push_back(node);
    return;
  }
  // Constants and anything else that reads no varying slot stay outside.
  auto& target = any_child_depends(program, current, variable_slot, scope_flag) ? inside : outside;
  target.push_back(node);
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

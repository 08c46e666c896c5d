#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "eval/math/compiled_math_execution_plan.hpp"

namespace tervalen {
namespace eval {
namespace detail {

enum class CompiledMathNodeKind : std::uint8_t {
  constant = 0,
  source_density = 1,
  source_cdf = 2,
  source_survival = 3,
  product = 4,
  sum = 5,
  clean_sum = 6,
  clamp_probability = 7,
  complement = 8,
  negate = 9,
  cumulative_integral = 10,
  conditioned_density = 11,
  conditioned_cdf = 12,
  availability_select = 13,
  integral = 14,
  time_gate = 15,
  strict_time_gate = 16,
};

// What a value means. Part of a node's identity, not stored in the node.
enum class CompiledMathValueKind : std::uint8_t {
  value = 0,
  source_density = 1,
  cdf = 2,
  survival = 3,
  density = 4,
};

constexpr bool compiled_math_is_source_kind(CompiledMathNodeKind kind) {
  return kind == CompiledMathNodeKind::source_density ||
         kind == CompiledMathNodeKind::source_cdf ||
         kind == CompiledMathNodeKind::source_survival;
}

constexpr bool compiled_math_is_integral_kind(CompiledMathNodeKind kind) {
  return kind == CompiledMathNodeKind::cumulative_integral ||
         kind == CompiledMathNodeKind::integral;
}

constexpr bool compiled_math_is_gate_kind(CompiledMathNodeKind kind) {
  return kind == CompiledMathNodeKind::time_gate ||
         kind == CompiledMathNodeKind::strict_time_gate;
}

constexpr bool compiled_math_is_conditioned_kind(CompiledMathNodeKind kind) {
  return kind == CompiledMathNodeKind::conditioned_density ||
         kind == CompiledMathNodeKind::conditioned_cdf;
}

// Identity of a node. Constants compare with ==, so +0 and -0 are one
// constant and a NaN constant never matches.
struct CompiledMathNodeKey {
  CompiledMathNodeKind kind = CompiledMathNodeKind::constant;
  CompiledMathValueKind value_kind = CompiledMathValueKind::value;
  std::int32_t operand = -1;
  std::int32_t time_slot = 0;
  std::int32_t aux_slot = -1;
  std::int32_t bound_slot = -1;
  std::int32_t scope = 0;
  double constant = 0.0;
  std::vector<std::int32_t> children;
  // Source nodes only: the onset ancestor whose finishing time is read from
  // bound_slot instead of being integrated over (-1 none).
  std::int32_t pin_source = -1;
};

bool operator==(const CompiledMathNodeKey& a, const CompiledMathNodeKey& b);
inline bool operator!=(const CompiledMathNodeKey& a, const CompiledMathNodeKey& b) {
  return !(a == b);
}

// One step of the 64-bit golden-ratio hash combine.
constexpr std::uint64_t compiled_math_hash_combine(std::uint64_t h, std::uint64_t v) {
  return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

struct CompiledMathNodeKeyHash {
  std::size_t operator()(const CompiledMathNodeKey& key) const;
};

struct CompiledMathNode {
  CompiledMathNodeKind kind = CompiledMathNodeKind::constant;
  std::int32_t operand = -1;
  std::int32_t time_slot = 0;
  std::int32_t aux_slot = -1;
  std::int32_t bound_slot = -1;
  std::int32_t scope = 0;
  CompiledMathIndexSpan children;  // into the program's child pool
  std::array<std::int32_t, 2> branch_roots{{-1, -1}};  // availability selects only
  std::int32_t source_program = -1;
  std::int32_t kernel_slot = -1;
  bool cacheable = false;
  double constant = 0.0;
  std::int32_t pin_source = -1;  // with bound_slot: see CompiledMathNodeKey
};

struct CompiledMathRoot {
  std::int32_t node = -1;
  CompiledMathIndexSpan schedule;  // into the program's schedule pool
  CompiledMathExecutionPlans plans;
};

using CompiledMathInternMap =
    std::unordered_map<CompiledMathNodeKey, std::int32_t, CompiledMathNodeKeyHash>;

struct CompiledMathProgram {
  std::vector<CompiledMathNode> nodes;
  std::vector<std::int32_t> child_pool;
  std::vector<CompiledMathRoot> roots;
  std::vector<std::int32_t> schedule_pool;
  std::vector<CompiledMathIntegralKernel> integral_kernels;
  CompiledMathInternMap intern;
  // Rows of the lane frame's time matrix; slots 0, 1 and 2 always exist.
  std::int32_t time_slot_count = 3;

  // Source programs and the pools that execution plans index.
  std::vector<CompiledMathSourceProductProgram> source_programs;
  std::vector<std::int32_t> source_program_members;
  std::vector<std::int32_t> source_program_cache_slots;  // per program; -1 none
  std::int32_t source_program_cache_slot_count = 0;
  std::vector<CompiledMathSourceProductOp> source_product_ops;
  std::vector<CompiledMathSourceProductTerm> source_product_terms;
  std::vector<std::int32_t> source_product_gates;
  std::vector<std::int32_t> source_product_integrals;
  std::vector<CompiledMathExprUpperFactor> source_product_upper_factors;
  // Build-only: what plans ask of sources, until ops are compiled from them.
  std::vector<CompiledMathSourceValueFactor> source_value_factors;
  std::vector<CompiledMathSourceProductChannel> source_product_channels;

  // Build-only tables: the root of each node (-1 none) and the visit marks of
  // the schedule walk (all clear between walks).
  std::vector<std::int32_t> root_of_node;
  std::vector<std::uint8_t> schedule_marks;
};

// Frees the tables only construction needs; lookups by key stop working.
void compiled_math_drop_build_tables(CompiledMathProgram& program);

// Returns the index of the node with this key, appending it when new.
std::int32_t compiled_math_intern_node(CompiledMathProgram& program,
                                       const CompiledMathNodeKey& key);

std::int32_t compiled_math_constant(CompiledMathProgram& program, double value);

// Kinds clamp_probability, complement and negate.
std::int32_t compiled_math_unary_node(CompiledMathProgram& program, CompiledMathNodeKind kind,
                                      std::int32_t child, CompiledMathValueKind value_kind);

// Kinds product, sum and clean_sum. Products and sums are order-free; a
// clean_sum keeps its children's order.
std::int32_t compiled_math_algebra_node(CompiledMathProgram& program, CompiledMathNodeKind kind,
                                        std::vector<std::int32_t> children,
                                        CompiledMathValueKind value_kind);

// Kinds source_density, source_cdf and source_survival. With pin_source set,
// the value is conditioned on that onset ancestor finishing at time[pin_slot].
std::int32_t compiled_math_source_node(CompiledMathProgram& program, CompiledMathNodeKind kind,
                                       std::int32_t source, std::int32_t time_slot,
                                       std::int32_t scope, std::int32_t aux_slot = -1,
                                       std::int32_t pin_source = -1, std::int32_t pin_slot = -1);

// The slots a source node reads: its time, aux and pin slots.
inline bool compiled_math_source_reads_slot(const CompiledMathNode& node, std::int32_t slot) {
  return slot != -1 &&
         (node.time_slot == slot || node.aux_slot == slot ||
          (node.pin_source != -1 && node.bound_slot == slot));
}

// The child where time[gate_slot] <= time[time_slot], else 0.
std::int32_t compiled_math_time_gate_node(CompiledMathProgram& program, std::int32_t child,
                                          std::int32_t time_slot, std::int32_t gate_slot,
                                          CompiledMathValueKind value_kind);

// The child where time[gate_slot] < time[time_slot], else 0.
std::int32_t compiled_math_strict_time_gate_node(CompiledMathProgram& program,
                                                 std::int32_t child, std::int32_t time_slot,
                                                 std::int32_t gate_slot,
                                                 CompiledMathValueKind value_kind);

// Integral (kind cumulative_integral or integral) of the integrand root up to
// time_slot over variable_slot (time_slot when -1). Factors that do not depend
// on the variable are moved outside, so the result may be a product that
// contains the integral node.
std::int32_t compiled_math_integral_node(CompiledMathProgram& program, CompiledMathNodeKind kind,
                                         std::int32_t integrand_root, std::int32_t time_slot,
                                         std::int32_t scope, std::int32_t variable_slot);

// Availability select over the sorted index list at list_offset (list_length
// entries) of the caller's select-list pool: per lane the first branch unless
// a listed code byte is set. Branch roots are made for non-constant branches.
std::int32_t compiled_math_availability_select_node(CompiledMathProgram& program,
                                                    std::int32_t list_offset,
                                                    std::int32_t list_length,
                                                    std::int32_t first_branch,
                                                    std::int32_t second_branch);

// Appends to schedule the post-order of node's unmarked subgraph, marking
// what it appends. The branches of a select are not walked.
void compiled_math_append_schedule_node(const CompiledMathProgram& program, std::int32_t node,
                                        std::vector<std::uint8_t>& marks,
                                        std::vector<std::int32_t>& schedule);

// Root index of the node, reusing an existing root of the same node.
std::int32_t compiled_math_make_root(CompiledMathProgram& program, std::int32_t node);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

/*
 * Finishing passes turn a compiled build state into runnable math. Each root first gets one
 * execution plan per mode, then the factor spans of kernel and root plans (and of each term of a
 * term plan) become source-product ops, and each source-kind node becomes a channel program. The
 * relation table is filled before channel status codes are computed from the state. The lane count
 * is measured once programs and ops exist, and the build-only tables are dropped last.
 */
#include "eval/exact/exact_plan_finishing.hpp"

#include <algorithm>
#include <cstddef>

#include "eval/math/compiled_math_integral_kernel.hpp"
#include "eval/math/source_product_program.hpp"

namespace tervalen {
namespace eval {
namespace detail {

namespace {

// Each root's plans are built from its node at offset 0, one per mode, written into the root's own
// plans array.
void compile_root_execution_plans(CompiledMathProgram& math) {
  for (std::size_t r = 0; r < math.roots.size(); ++r) {
    for (int mode = 0; mode < kCompiledMathPlanModeCount; ++mode) {
      compile_execution_plan(math, math.roots[r].node, 0, mode, math.roots[r].plans[mode]);
    }
  }
}

// Schedule plans are left without ops. A term plan gets ops and a finite check for its own factors
// and again for every term in the span offset to offset+count.
void compile_plan_ops(ExactVariantBuildState* state, CompiledMathExecutionPlan* plan) {
  if (plan->kind == CompiledMathPlanKind::schedule) return;
  const CompiledMathSourceProductOpSpan ops =
      compile_source_product_ops_for_factor_span(state, plan->factors);
  plan->ops = ops.ops;
  plan->finite_check = ops.finite_check;
  if (plan->kind != CompiledMathPlanKind::source_product_terms) return;
  for (std::int32_t t = plan->terms.offset; t < plan->terms.offset + plan->terms.count; ++t) {
    const CompiledMathIndexSpan factors =
        state->math.source_product_terms[static_cast<std::size_t>(t)].factors;
    const CompiledMathSourceProductOpSpan term_ops =
        compile_source_product_ops_for_factor_span(state, factors);
    CompiledMathSourceProductTerm& term = state->math.source_product_terms[static_cast<std::size_t>(t)];
    term.ops = term_ops.ops;
    term.finite_check = term_ops.finite_check;
  }
}

}  // namespace

// The table is row-major, with one row of source_count bytes per template; template 2 and source 3
// with width 4 land at index 11. A negative width gives an empty table. Unmatched pairs and
// out-of-range sources leave entries at 0.
void compile_exact_source_relation_table(ExactVariantBuildState* state) {
  const std::int32_t width = state->source_count;
  state->relation_table_width = width;
  state->source_relation_table.assign(
      state->relation_templates.size() * static_cast<std::size_t>(width < 0 ? 0 : width), 0);
  for (std::size_t t = 0; t < state->relation_templates.size(); ++t) {
    const ExactRelationTemplate& relations = state->relation_templates[t];
    const std::size_t pairs = std::min(relations.sources.size(), relations.relations.size());
    for (std::size_t i = 0; i < pairs; ++i) {
      const std::int32_t source = relations.sources[i];
      if (source < 0 || source >= width) continue;
      state->source_relation_table[t * static_cast<std::size_t>(width) +
                                   static_cast<std::size_t>(source)] =
          static_cast<std::uint8_t>(relations.relations[i]);
    }
  }
  // Channels with source -1 are left as they are. Every other channel gets a fresh status from the
  // new table, and its program is reset to -1.
  for (CompiledMathSourceProductChannel& channel : state->math.source_product_channels) {
    if (channel.source == -1) continue;
    channel.status = source_product_relation_code(*state, channel.source, channel.scope);
    channel.program = -1;
  }
}

void compile_exact_source_programs(ExactVariantBuildState* state) {
  CompiledMathProgram& math = state->math;
  // Every cache and program list is emptied first, so the ops and programs below are built from
  // empty tables.
  state->base_program_cache.clear();
  state->kernel_program_cache.clear();
  state->channel_program_cache.clear();
  math.source_programs.clear();
  math.source_program_members.clear();
  math.source_program_cache_slots.clear();
  math.source_program_cache_slot_count = 0;
  math.source_product_ops.clear();

  for (CompiledMathIntegralKernel& kernel : math.integral_kernels) {
    for (CompiledMathExecutionPlan& plan : kernel.plans) compile_plan_ops(state, &plan);
  }
  for (CompiledMathRoot& root : math.roots) {
    for (CompiledMathExecutionPlan& plan : root.plans) compile_plan_ops(state, &plan);
  }

  // Each source-kind node yields one channel; pinned sources also carry their pin source and bound
  // slot. Linking runs only after every node's program exists.
  for (CompiledMathNode& node : math.nodes) {
    if (!compiled_math_is_source_kind(node.kind)) continue;
    CompiledMathSourceProductChannel channel;
    channel.mask = compiled_math_source_channel_mask(node.kind);
    channel.source = node.operand;
    channel.time_slot = node.time_slot;
    channel.aux_slot = node.aux_slot;
    channel.scope = node.scope;
    if (node.pin_source != -1) {
      channel.pin_source = node.pin_source;
      channel.pin_slot = node.bound_slot;
    }
    channel.status = source_product_relation_code(*state, node.operand, node.scope);
    node.source_program = compile_source_product_channel_program(state, &channel);
  }
  compiled_math_link_source_product_programs(math);
}

// Returns the largest slot index seen plus one, but never below 3. A largest slot of 5 gives 6,
// and a program with no slots at all gives 3. Ops on channel 0 are not counted.
std::int32_t compiled_math_lane_time_slot_count(const CompiledMathProgram& program) {
  std::int32_t largest = -1;
  auto see = [&largest](std::int32_t slot) { largest = std::max(largest, slot); };
  for (const CompiledMathNode& node : program.nodes) {
    see(node.time_slot);
    if (compiled_math_is_source_kind(node.kind) || compiled_math_is_gate_kind(node.kind)) {
      see(node.aux_slot);
    }
    if (compiled_math_is_source_kind(node.kind) && node.pin_source != -1) see(node.bound_slot);
  }
  for (const CompiledMathIntegralKernel& kernel : program.integral_kernels) see(kernel.variable_slot);
  for (const CompiledMathSourceProductProgram& p : program.source_programs) see(p.onset_slot);
  for (const CompiledMathSourceProductOp& op : program.source_product_ops) {
    if (op.channel == 0) continue;
    see(op.time_slot);
    see(op.aux_slot);
  }
  return std::max<std::int32_t>(3, largest + 1);
}

void compile_exact_variant_plan_finishing_passes(ExactVariantBuildState* state) {
  CompiledMathProgram& math = state->math;
  compile_root_execution_plans(math);
  compile_exact_source_relation_table(state);
  compile_exact_source_programs(state);
  compile_cumulative_integral_dependencies(math);
  compile_source_program_cache_slots(math);
  // The count reads the onset slots of the source programs and the slots of the ops, so it runs
  // after those are compiled and before build data is dropped.
  math.time_slot_count = compiled_math_lane_time_slot_count(math);
  validate_compiled_source_program_references(math);
  compiled_math_drop_source_product_build_data(math);
  compiled_math_drop_build_tables(math);
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

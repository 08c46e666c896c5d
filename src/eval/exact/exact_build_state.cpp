/*
 * Turns a canonicalised exact evaluation program into the lookup tables that the scenario stages
 * read. Each raw (kind, index) reference becomes a unified source id: leaves come first, then
 * pools. Each pool is flagged as isolated or not, and flat kernels are filled per source and per
 * expression. prepare_exact_variant_build_state runs these steps in a fixed order, because
 * isolation and the kernels read the resolved ids and the support lists that the earlier steps
 * leave in the state.
 */
#include "eval/exact/exact_build_state.hpp"

#include <cstddef>

#include "eval/exact/exact_supports.hpp"

namespace tervalen {
namespace eval {
namespace detail {

std::int32_t resolve_exact_source_id(const runtime::ExactEvaluationProgram& program,
                                     std::uint8_t kind, std::int32_t index) {
  // Example: with leaf_count 3 and pool_count 2, (Pool, 1) resolves to 4. (Leaf, 3) is out of
  // range and gives -1, as does any kind other than Leaf or Pool.
  if (kind == static_cast<std::uint8_t>(semantic::SourceKind::Leaf) && index >= 0 &&
      index < program.leaf_count) {
    return index;
  }
  if (kind == static_cast<std::uint8_t>(semantic::SourceKind::Pool) && index >= 0 &&
      index < program.pool_count) {
    return program.leaf_count + index;
  }
  return -1;
}

namespace {

// A reference that names nothing is stored as -1 rather than dropped, so each resolved array stays
// index-aligned with its raw arrays.
void resolve_source_references(runtime::ExactEvaluationProgram& program) {
  for (runtime::ExactLeafRecord& leaf : program.leaves) {
    leaf.resolved_onset_source =
        resolve_exact_source_id(program, leaf.onset_source_kind, leaf.onset_source_index);
  }
  program.pool_member_resolved.resize(program.pool_member_indices.size());
  for (std::size_t m = 0; m < program.pool_member_indices.size(); ++m) {
    program.pool_member_resolved[m] = resolve_exact_source_id(
        program, program.pool_member_kinds[m], program.pool_member_indices[m]);
  }
  program.node_resolved_source.resize(program.node_kinds.size());
  for (std::size_t e = 0; e < program.node_kinds.size(); ++e) {
    program.node_resolved_source[e] = resolve_exact_source_id(
        program, program.node_source_kind[e], program.node_source_index[e]);
  }
}

// No bounds check: the caller must pass 0 <= source < source_count, so -1 ids have to be filtered
// out first.
const std::vector<int>& source_support(const ExactVariantBuildState& state, std::int32_t source) {
  const std::int32_t leaves = state.program.leaf_count;
  if (source < leaves) return state.leaf_supports[static_cast<std::size_t>(source)];
  return state.pool_supports[static_cast<std::size_t>(source - leaves)];
}

// A pool counts as one event unless it shares a leaf with another source that
// some event names directly.
void compile_pool_isolation(ExactVariantBuildState* state) {
  const runtime::ExactEvaluationProgram& program = state->program;
  // Marks only the sources that an Event node names; other node kinds and unresolved (-1) sources
  // leave their mark at zero.
  std::vector<std::uint8_t> referenced(static_cast<std::size_t>(state->source_count), 0);
  for (std::size_t e = 0; e < program.node_kinds.size(); ++e) {
    const std::int32_t source = program.node_resolved_source[e];
    if (program.node_kinds[e] == static_cast<std::uint8_t>(semantic::ExprKind::Event) &&
        source >= 0) {
      referenced[static_cast<std::size_t>(source)] = 1;
    }
  }
  const std::int32_t leaves = program.leaf_count;
  // Every pool starts out isolated and loses that only when its support overlaps a referenced
  // source other than itself.
  state->pool_isolated.assign(static_cast<std::size_t>(program.pool_count), 1);
  for (std::int32_t j = 0; j < program.pool_count; ++j) {
    const std::vector<int>& support = state->pool_supports[static_cast<std::size_t>(j)];
    for (std::int32_t s = 0; s < state->source_count; ++s) {
      // Skipping leaves + j keeps a pool from clashing with itself. Example: with leaf_count 3,
      // pool 0 is source 3; if an event names leaf 1 and the supports of leaf 1 and pool 0
      // overlap, pool 0 is marked not isolated.
      if (s == leaves + j || !referenced[static_cast<std::size_t>(s)]) continue;
      if (supports_overlap(support, source_support(*state, s))) {
        state->pool_isolated[static_cast<std::size_t>(j)] = 0;
        break;
      }
    }
  }
}

void compile_kernels(ExactVariantBuildState* state) {
  const runtime::ExactEvaluationProgram& program = state->program;
  // Resetting to defaults leaves kind at kExactSourceUnset for a leaf whose onset kind matches
  // none of the three branches.
  state->sources.assign(static_cast<std::size_t>(state->source_count), ExactSourceKernel{});
  for (std::int32_t i = 0; i < program.leaf_count; ++i) {
    const runtime::ExactLeafRecord& leaf = program.leaves[static_cast<std::size_t>(i)];
    ExactSourceKernel& kernel = state->sources[static_cast<std::size_t>(i)];
    if (leaf.onset_kind == semantic::kOnsetAbsolute) {
      kernel.kind = kExactSourceLeaf;
    } else if (leaf.onset_kind == semantic::kOnsetAfterLeaf ||
               leaf.onset_kind == semantic::kOnsetAfterPool) {
      kernel.kind = kExactSourceChainedLeaf;
    }
    kernel.source_id = i;
    kernel.leaf_index = i;
    // Copies the id resolved earlier, so resolve_source_references must already have run.
    kernel.onset_source = leaf.resolved_onset_source;
  }
  for (std::int32_t j = 0; j < program.pool_count; ++j) {
    const std::size_t at = static_cast<std::size_t>(j);
    ExactSourceKernel& kernel = state->sources[static_cast<std::size_t>(program.leaf_count + j)];
    kernel.kind = kExactSourcePool;
    kernel.source_id = program.leaf_count + j;
    // pool_member_offsets holds pool_count + 1 boundaries. Example: {0, 3, 5} gives pool 1 members
    // starting at 3, with member_count 5 - 3 = 2.
    kernel.member_begin = program.pool_member_offsets[at];
    kernel.member_count = program.pool_member_offsets[at + 1] - program.pool_member_offsets[at];
    kernel.k = program.pool_k[at];
  }

  state->expr_kernels.assign(program.node_kinds.size(), ExactExprKernel{});
  for (std::size_t e = 0; e < program.node_kinds.size(); ++e) {
    ExactExprKernel& kernel = state->expr_kernels[e];
    kernel.kind = program.node_kinds[e];
    kernel.child_begin = program.node_child_offsets[e];
    // node_child_offsets likewise needs one more entry than there are nodes.
    kernel.child_count = program.node_child_offsets[e + 1] - program.node_child_offsets[e];
    // Only Event kernels carry a source, and only Guard kernels a reference and a blocker; every
    // other kind keeps -1 in those fields.
    if (kernel.kind == static_cast<std::uint8_t>(semantic::ExprKind::Event)) {
      kernel.source = program.node_resolved_source[e];
    } else if (kernel.kind == static_cast<std::uint8_t>(semantic::ExprKind::Guard)) {
      kernel.reference = program.node_reference[e];
      kernel.blocker = program.node_blocker[e];
    }
  }
}

}  // namespace

void prepare_exact_variant_build_state(ExactVariantBuildState* state) {
  compile_exact_support_context(state);
  resolve_source_references(state->program);
  compile_pool_isolation(state);
  compile_kernels(state);
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

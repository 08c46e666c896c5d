/*
 * Projects a SemanticModel onto one component, giving a CompiledVariant that holds only what can
 * still happen there. VariantProjector first fixes the live leaves, then classifies each pool as
 * dead, aliased to its single member or kept. It simplifies the outcome expressions into a fresh
 * arena with constant results folded away, marks the nodes, leaves and pools that the kept
 * outcomes reach, and renumbers them densely. Pool results are cached per pool and depend on the
 * live set, so the cache is cleared whenever that set may have changed.
 */
#include "compile/variant_projection.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <utility>

namespace tervalen {
namespace compile {
namespace detail {

namespace {

using semantic::ExprKind;
using semantic::ExprNode;
using semantic::kInvalidIndex;
using semantic::SourceKind;
using semantic::SourceRef;

bool in_range(std::int32_t index, std::size_t size) {
  return index >= 0 && static_cast<std::size_t>(index) < size;
}

// An outcome with no component list applies to every component.
bool outcome_applies(const semantic::OutcomeSpec& outcome, const std::string& component_id) {
  return outcome.components.empty() ||
         std::find(outcome.components.begin(), outcome.components.end(), component_id) !=
             outcome.components.end();
}

SimplifiedExpr never() { return SimplifiedExpr{SimplifyVerdict::Never, kInvalidIndex}; }
SimplifiedExpr always() { return SimplifiedExpr{SimplifyVerdict::Always, kInvalidIndex}; }

SimplifiedExpr append_node(ExprNode node, std::vector<ExprNode>* arena) {
  arena->push_back(std::move(node));
  return SimplifiedExpr{SimplifyVerdict::Node, static_cast<std::int32_t>(arena->size() - 1)};
}

// A constant verdict becomes a new True or Impossible node wherever a node index is needed, such
// as an outcome root or a guard's reference.
std::int32_t materialize(const SimplifiedExpr& expr, std::vector<ExprNode>* arena) {
  if (expr.verdict == SimplifyVerdict::Node) return expr.node;
  ExprNode constant;
  constant.kind = expr.verdict == SimplifyVerdict::Always ? ExprKind::True : ExprKind::Impossible;
  return append_node(std::move(constant), arena).node;
}

}  // namespace

// active holds the component's leaves, and out-of-range indexes are ignored; live starts equal to
// it and only loses leaves in project().
VariantProjector::VariantProjector(const semantic::SemanticModel& model_in,
                                   const semantic::ComponentSpec& component_in)
    : model(model_in),
      component(component_in),
      active(model_in.leaves.size(), false),
      live(),
      pool_cache(model_in.pools.size()),
      pool_done(model_in.pools.size(), false),
      pool_visiting(model_in.pools.size(), false) {
  for (std::int32_t leaf : component.leaves) {
    if (in_range(leaf, active.size())) active[static_cast<std::size_t>(leaf)] = true;
  }
  live = active;
}

// Only the flags are reset; stale entries in pool_cache are overwritten on the next visit.
void VariantProjector::invalidate_pool_cache() {
  std::fill(pool_done.begin(), pool_done.end(), false);
  std::fill(pool_visiting.begin(), pool_visiting.end(), false);
}

// A leaf maps to itself while it is live. A pool maps to its alias member, or to itself when kept.
// Anything else gives a default reference whose index is kInvalidIndex.
SourceRef VariantProjector::project_source_ref(const SourceRef& ref) {
  const SourceRef empty;
  if (ref.kind == SourceKind::Leaf) {
    if (in_range(ref.index, live.size()) && live[static_cast<std::size_t>(ref.index)]) return ref;
    return empty;
  }
  if (ref.kind == SourceKind::Pool && in_range(ref.index, model.pools.size())) {
    const PoolProjection& projection = pool_projection(ref.index);
    if (projection.state == kPoolAlias) return projection.alias;
    if (projection.state == kPoolKept) return ref;
  }
  return empty;
}

// Projects the members, dropping dead ones, then classifies the pool: fewer live members than k is
// dead, a k of 1 with one member is an alias, and anything else is kept. For k = 1 and members {A,
// B} with B not live, the pool aliases A. The visiting flag catches a pool reached again while its
// own members are being projected.
const PoolProjection& VariantProjector::pool_projection(int pool) {
  const std::size_t p = static_cast<std::size_t>(pool);
  if (pool_done[p]) return pool_cache[p];
  if (pool_visiting[p]) {
    throw std::runtime_error("cyclic pool dependency in projected semantic model");
  }
  pool_visiting[p] = true;

  const semantic::PoolSpec& spec = model.pools[p];
  std::vector<SourceRef> members;
  members.reserve(spec.members.size());
  for (const SourceRef& member : spec.members) {
    // Members are projected recursively, so a member pool that aliases collapses into its own
    // member.
    SourceRef projected = project_source_ref(member);
    if (projected.index != kInvalidIndex) members.push_back(projected);
  }

  PoolProjection projection;
  projection.k = spec.k;
  // A negative k can never be reached, so it counts as more than any member count.
  const bool too_few = spec.k < 0 || members.size() < static_cast<std::size_t>(spec.k);
  if (too_few) {
    projection.state = kPoolDead;
  } else if (spec.k == 1 && members.size() == 1) {
    projection.state = kPoolAlias;
    projection.alias = members.front();
  } else {
    projection.state = kPoolKept;
  }
  projection.members = std::move(members);

  pool_cache[p] = std::move(projection);
  pool_done[p] = true;
  pool_visiting[p] = false;
  return pool_cache[p];
}

SimplifiedExpr VariantProjector::simplify_expr(int node, std::vector<ExprNode>* arena) {
  if (!in_range(node, model.nodes.size())) {
    throw std::runtime_error("projected expression root is out of range");
  }
  const ExprNode& source = model.nodes[static_cast<std::size_t>(node)];
  switch (source.kind) {
    case ExprKind::Event: {
      const SourceRef projected = project_source_ref(source.source);
      // An event whose source is gone can never occur.
      if (projected.index == kInvalidIndex) return never();
      ExprNode copy = source;
      copy.source = projected;
      return append_node(std::move(copy), arena);
    }
    case ExprKind::And:
    case ExprKind::Or: {
      const bool is_and = source.kind == ExprKind::And;
      // And: Never absorbs, Always is neutral; Or the other way round.
      const SimplifyVerdict absorbing = is_and ? SimplifyVerdict::Never : SimplifyVerdict::Always;
      const SimplifyVerdict neutral = is_and ? SimplifyVerdict::Always : SimplifyVerdict::Never;
      std::vector<std::int32_t> operands;
      operands.reserve(source.args.size());
      for (std::int32_t arg : source.args) {
        const SimplifiedExpr result = simplify_expr(arg, arena);
        // Returning here leaves the nodes already built for earlier operands unused in the arena,
        // and the marking in project() drops them. For and(A, B) with B not live, the whole
        // conjunction is Never.
        if (result.verdict == absorbing) return result;
        if (result.verdict == neutral) continue;
        operands.push_back(result.node);
      }
      if (operands.empty()) return SimplifiedExpr{neutral, kInvalidIndex};
      // A single remaining operand replaces the node, so or(A, B) with B dead becomes A without a
      // new node.
      if (operands.size() == 1) return SimplifiedExpr{SimplifyVerdict::Node, operands.front()};
      ExprNode copy = source;
      copy.args = std::move(operands);
      return append_node(std::move(copy), arena);
    }
    case ExprKind::Not: {
      if (source.args.size() != 1) {
        throw std::runtime_error("unknown expression kind in projector");
      }
      const SimplifiedExpr operand = simplify_expr(source.args.front(), arena);
      if (operand.verdict == SimplifyVerdict::Never) return always();
      if (operand.verdict == SimplifyVerdict::Always) return never();
      ExprNode copy = source;
      copy.args.assign(1, operand.node);
      return append_node(std::move(copy), arena);
    }
    case ExprKind::Guard: {
      // The blocker is simplified only when the reference can still occur. A guard that is always
      // blocked is Never, and one that can never be blocked is just its reference.
      const SimplifiedExpr reference = simplify_expr(source.reference, arena);
      if (reference.verdict == SimplifyVerdict::Never) return never();
      const SimplifiedExpr blocker = simplify_expr(source.blocker, arena);
      if (blocker.verdict == SimplifyVerdict::Never) return reference;
      if (blocker.verdict == SimplifyVerdict::Always) return never();
      ExprNode copy = source;
      // A reference that became Always is materialized as a True node. The blocker is a Node here,
      // since both constant cases returned above.
      copy.reference = materialize(reference, arena);
      copy.blocker = blocker.node;
      return append_node(std::move(copy), arena);
    }
    case ExprKind::Impossible:
      return never();
    case ExprKind::True:
      return always();
  }
  throw std::runtime_error("unknown expression kind in projector");
}

// Marks a source and, through it, a leaf's onset source and a pool's projected members; a mark
// that is already set stops the recursion, so cycles terminate.
void VariantProjector::mark_source(const SourceRef& ref, std::vector<bool>* leaf_marks,
                                   std::vector<bool>* pool_marks) {
  if (ref.kind == SourceKind::Leaf) {
    if (!in_range(ref.index, leaf_marks->size())) return;
    const std::size_t i = static_cast<std::size_t>(ref.index);
    if ((*leaf_marks)[i]) return;
    (*leaf_marks)[i] = true;
    const semantic::LeafSpec& leaf = model.leaves[i];
    if (leaf.onset_kind != semantic::kOnsetAbsolute) {
      // The onset source is projected first, so an aliased pool marks its member rather than
      // itself.
      mark_source(project_source_ref(leaf.onset_source), leaf_marks, pool_marks);
    }
    return;
  }
  if (ref.kind == SourceKind::Pool) {
    if (!in_range(ref.index, pool_marks->size())) return;
    const std::size_t p = static_cast<std::size_t>(ref.index);
    if ((*pool_marks)[p]) return;
    (*pool_marks)[p] = true;
    const std::vector<SourceRef> members = pool_projection(ref.index).members;
    for (const SourceRef& member : members) mark_source(member, leaf_marks, pool_marks);
  }
}

// Event sources in the arena are already projected, so they are marked without projecting again.
// Marks accumulate across calls for different roots.
void VariantProjector::mark_expr_sources(int node, const std::vector<ExprNode>& arena,
                                         std::vector<bool>* leaf_marks,
                                         std::vector<bool>* pool_marks) {
  leaf_marks->resize(model.leaves.size(), false);
  pool_marks->resize(model.pools.size(), false);
  if (!in_range(node, arena.size())) return;
  std::vector<bool> visited(arena.size(), false);
  std::vector<std::int32_t> stack{node};
  auto push = [&](std::int32_t index) {
    if (in_range(index, arena.size()) && !visited[static_cast<std::size_t>(index)]) {
      stack.push_back(index);
    }
  };
  while (!stack.empty()) {
    const std::size_t current = static_cast<std::size_t>(stack.back());
    stack.pop_back();
    if (visited[current]) continue;
    visited[current] = true;
    const ExprNode& expr = arena[current];
    if (expr.kind == ExprKind::Event) mark_source(expr.source, leaf_marks, pool_marks);
    for (std::int32_t arg : expr.args) push(arg);
    push(expr.reference);
    push(expr.blocker);
  }
}

CompiledVariant VariantProjector::project() {
  // 1. Live leaves: a chained onset whose source cannot finish never starts
  // the leaf; repeat until chains of such leaves have all been cleared.
  bool cleared = true;
  // A pass can read a pool state that was cached before a leaf was cleared in that same pass, so
  // passes repeat with a fresh cache until one clears nothing. Take leaf 0 starting after pool P,
  // whose only member is leaf 2, with leaf 1 inactive and leaf 2 after leaf 1. The first pass
  // clears leaves 1 and 2 but sees P through its cached alias of leaf 2, so leaf 0 falls only in
  // the second pass.
  while (cleared) {
    cleared = false;
    invalidate_pool_cache();
    for (std::size_t j = 0; j < live.size(); ++j) {
      if (!live[j]) continue;
      const semantic::LeafSpec& leaf = model.leaves[j];
      if (!active[j] || (leaf.onset_kind != semantic::kOnsetAbsolute &&
                         project_source_ref(leaf.onset_source).index == kInvalidIndex)) {
        live[j] = false;
        cleared = true;
      }
    }
  }
  // Pool states are rebuilt from the final live set and are not cleared again, so every later
  // pool_projection call reads this cache.
  invalidate_pool_cache();

  // 2. Outcomes that can still happen in this component.
  std::vector<ExprNode> arena;
  std::vector<semantic::OutcomeSpec> outcomes;
  for (const semantic::OutcomeSpec& source : model.outcomes) {
    if (!outcome_applies(source, component.id)) continue;
    const SimplifiedExpr root = simplify_expr(source.root, &arena);
    // Outcomes that can no longer happen are dropped, so indexes in the kept list differ from
    // those in model.outcomes.
    if (root.verdict == SimplifyVerdict::Never) continue;
    semantic::OutcomeSpec outcome = source;
    outcome.root = materialize(root, &arena);
    // The projected outcome belongs to this component alone, and its competitor lists are refilled
    // below.
    outcome.components.clear();
    outcome.competitor_roots.clear();
    outcome.competitor_outcomes.clear();
    outcomes.push_back(std::move(outcome));
  }

  // 3. Competitors: the first response decides what is observed, so every
  // other outcome competes, also one reported under the same label or as NA.
  for (std::size_t j = 0; j < outcomes.size(); ++j) {
    semantic::OutcomeSpec& outcome = outcomes[j];
    outcome.competitor_roots.reserve(outcomes.size() - 1);
    outcome.competitor_outcomes.reserve(outcomes.size() - 1);
    // With three kept outcomes, outcome 1 gets the roots of outcomes 0 and 2 and
    // competitor_outcomes {0, 2}, which are positions in the kept list.
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
      if (k == j) continue;
      outcome.competitor_roots.push_back(outcomes[k].root);
      outcome.competitor_outcomes.push_back(static_cast<std::int32_t>(k));
    }
  }

  // 4. Marking of reachable nodes and sources.
  std::vector<std::int32_t> roots;
  for (const semantic::OutcomeSpec& outcome : outcomes) {
    roots.push_back(outcome.root);
    roots.insert(roots.end(), outcome.competitor_roots.begin(), outcome.competitor_roots.end());
  }
  for (std::int32_t root : roots) {
    if (!in_range(root, arena.size())) {
      throw std::runtime_error("projected expression root is out of range");
    }
  }
  // Sorting and deduplicating lets a root shared by several outcomes be visited once.
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());

  std::vector<bool> node_marks(arena.size(), false);
  {
    std::vector<std::int32_t> stack(roots.begin(), roots.end());
    while (!stack.empty()) {
      const std::int32_t current = stack.back();
      stack.pop_back();
      if (!in_range(current, arena.size()) || node_marks[static_cast<std::size_t>(current)]) {
        continue;
      }
      node_marks[static_cast<std::size_t>(current)] = true;
      const ExprNode& expr = arena[static_cast<std::size_t>(current)];
      stack.insert(stack.end(), expr.args.begin(), expr.args.end());
      // reference and blocker are pushed even when they are kInvalidIndex; the range check above
      // skips them.
      stack.push_back(expr.reference);
      stack.push_back(expr.blocker);
    }
  }
  std::vector<bool> leaf_marks(model.leaves.size(), false);
  std::vector<bool> pool_marks(model.pools.size(), false);
  for (std::int32_t root : roots) mark_expr_sources(root, arena, &leaf_marks, &pool_marks);

  // 5. Node compaction (arena order keeps operands before their users).
  std::vector<std::int32_t> node_map(arena.size(), kInvalidIndex);
  std::vector<ExprNode> nodes;
  for (std::size_t i = 0; i < arena.size(); ++i) {
    if (!node_marks[i]) continue;
    node_map[i] = static_cast<std::int32_t>(nodes.size());
    nodes.push_back(std::move(arena[i]));
  }
  auto remap_node = [&](std::int32_t index) -> std::int32_t {
    if (index == kInvalidIndex) return kInvalidIndex;
    if (!in_range(index, node_map.size()) ||
        node_map[static_cast<std::size_t>(index)] == kInvalidIndex) {
      throw std::runtime_error("projected expression references a pruned node");
    }
    return node_map[static_cast<std::size_t>(index)];
  };
  for (ExprNode& expr : nodes) {
    for (std::int32_t& arg : expr.args) arg = remap_node(arg);
    expr.reference = remap_node(expr.reference);
    expr.blocker = remap_node(expr.blocker);
  }
  for (semantic::OutcomeSpec& outcome : outcomes) {
    outcome.root = remap_node(outcome.root);
    for (std::int32_t& root : outcome.competitor_roots) root = remap_node(root);
  }

  // 6. Leaves.
  std::vector<std::int32_t> leaf_map(model.leaves.size(), kInvalidIndex);
  std::vector<std::size_t> kept_leaves;
  for (std::size_t j = 0; j < model.leaves.size(); ++j) {
    // A leaf is kept only if it is live and reached from a kept expression, directly or through
    // onsets and pool members. New indexes follow the old order.
    if (live[j] && leaf_marks[j]) {
      leaf_map[j] = static_cast<std::int32_t>(kept_leaves.size());
      kept_leaves.push_back(j);
    }
  }

  // 7. Pools: numbered first, since members may name any kept pool.
  std::vector<std::int32_t> pool_map(model.pools.size(), kInvalidIndex);
  std::vector<std::size_t> kept_pools;
  for (std::size_t p = 0; p < model.pools.size(); ++p) {
    // Only kept pools receive an index; an aliased pool was replaced by its member wherever it was
    // referenced.
    if (pool_marks[p] && pool_projection(static_cast<int>(p)).state == kPoolKept) {
      pool_map[p] = static_cast<std::int32_t>(kept_pools.size());
      kept_pools.push_back(p);
    }
  }
  // Maps an old leaf or pool index to its new one, and anything not kept to kInvalidIndex.
  auto remap_source = [&](const SourceRef& ref) {
    SourceRef mapped = ref;
    if (ref.kind == SourceKind::Leaf && in_range(ref.index, leaf_map.size())) {
      mapped.index = leaf_map[static_cast<std::size_t>(ref.index)];
    } else if (ref.kind == SourceKind::Pool && in_range(ref.index, pool_map.size())) {
      mapped.index = pool_map[static_cast<std::size_t>(ref.index)];
    } else {
      mapped.index = kInvalidIndex;
    }
    return mapped;
  };

  CompiledVariant variant;
  variant.component_id = component.id;
  semantic::SemanticModel& out = variant.model;

  out.pools.reserve(kept_pools.size());
  for (std::size_t p : kept_pools) {
    semantic::PoolSpec pool;
    pool.id = model.pools[p].id;
    pool.k = model.pools[p].k;
    const PoolProjection& projection = pool_projection(static_cast<int>(p));
    pool.members.reserve(projection.members.size());
    // Members come from the projection, so dead ones are already gone and aliased pools appear as
    // their member.
    for (const SourceRef& member : projection.members) pool.members.push_back(remap_source(member));
    out.pools.push_back(std::move(pool));
  }

  // 8. Event sources.
  for (ExprNode& expr : nodes) {
    if (expr.kind == ExprKind::Event) expr.source = remap_source(expr.source);
  }

  out.leaves.reserve(kept_leaves.size());
  for (std::size_t j : kept_leaves) {
    semantic::LeafSpec leaf = model.leaves[j];
    // Trigger indexes are assigned again in step 9, since dropped triggers shift the numbering.
    leaf.trigger = kInvalidIndex;
    out.leaves.push_back(std::move(leaf));
  }

  // 9. Triggers keep only their kept members.
  for (const semantic::TriggerSpec& trigger : model.triggers) {
    semantic::TriggerSpec kept;
    kept.id = trigger.id;
    for (std::int32_t member : trigger.members) {
      if (in_range(member, leaf_map.size()) &&
          leaf_map[static_cast<std::size_t>(member)] != kInvalidIndex) {
        kept.members.push_back(leaf_map[static_cast<std::size_t>(member)]);
      }
    }
    // A trigger left with no kept member is dropped, and the next kept trigger takes its index.
    if (kept.members.empty()) continue;
    const std::int32_t index = static_cast<std::int32_t>(out.triggers.size());
    for (std::int32_t member : kept.members) {
      out.leaves[static_cast<std::size_t>(member)].trigger = index;
    }
    out.triggers.push_back(std::move(kept));
  }

  // 10. Onsets name the projected source (an aliased pool becomes its member).
  for (std::size_t i = 0; i < kept_leaves.size(); ++i) {
    semantic::LeafSpec& leaf = out.leaves[i];
    if (leaf.onset_kind == semantic::kOnsetAbsolute) continue;
    // The onset is projected again from the original model. A leaf that started after an aliased
    // pool now starts after that pool's member, and its onset kind changes from pool to leaf.
    const SourceRef projected = project_source_ref(model.leaves[kept_leaves[i]].onset_source);
    const SourceRef mapped = remap_source(projected);
    if (projected.index == kInvalidIndex || mapped.index == kInvalidIndex) {
      throw std::runtime_error("live projected leaf has dead onset source");
    }
    leaf.onset_kind = mapped.kind == SourceKind::Leaf ? semantic::kOnsetAfterLeaf
                                                      : semantic::kOnsetAfterPool;
    leaf.onset_source = mapped;
  }

  // 11. Result.
  out.nodes = std::move(nodes);
  out.outcomes = std::move(outcomes);
  // The variant holds one component, so the mode becomes fixed and no reference component remains.
  out.component_mode = "fixed";
  out.reference_component.clear();
  return variant;
}

}  // namespace detail
}  // namespace compile
}  // namespace tervalen

/*
 * Turns an expression's density, cdf or survival at a time slot into compiled-math nodes.
 * compile_expr_value_node adds sequence conditioning around compile_expr_value_node_raw, which
 * maps events to source nodes, Not to complements or negation, constants to constants, and sends
 * And, Or and Guard to compile_expr_distribution_node. That function memoizes each key on a stack
 * in the build state and rejects recursion into a key still being compiled. It then picks a
 * lowering: a product over independent parts, a guard product, or an order region, where a cdf may
 * instead come from a survival region or an integrated density if that costs less. Virtual all-of
 * and first-of trees over references are lowered here as products and sums of their children's
 * values, provided the children are independent.
 */
#include "eval/exact/exact_expr_distribution.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "eval/exact/exact_expr_regions.hpp"
#include "eval/exact/exact_region_algebra.hpp"
#include "eval/exact/exact_supports.hpp"
#include "eval/exact/exact_transition_scenarios.hpp"

namespace tervalen {
namespace eval {
namespace detail {

namespace {

using semantic::ExprKind;
using NodeKind = CompiledMathNodeKind;
using ValueKind = CompiledMathValueKind;
using LoweringKind = ExactExprDistributionLoweringKind;

// An id is usable only when it indexes expr_kernels, so -1 and any id past the end are rejected
// before any kernel lookup.
bool valid_expr(const ExactVariantBuildState& state, int expr) {
  return expr >= 0 && static_cast<std::size_t>(expr) < state.expr_kernels.size();
}

std::uint8_t kind_of(const ExactVariantBuildState& state, int expr) {
  return state.expr_kernels[static_cast<std::size_t>(expr)].kind;
}

bool is_kind(const ExactVariantBuildState& state, int expr, ExprKind kind) {
  return valid_expr(state, expr) && kind_of(state, expr) == static_cast<std::uint8_t>(kind);
}

// There is no check of n against child_count, so callers must keep n below it.
int child_of(const ExactVariantBuildState& state, int expr, int n) {
  const ExactExprKernel& kernel = state.expr_kernels[static_cast<std::size_t>(expr)];
  return state.program.node_children[static_cast<std::size_t>(kernel.child_begin + n)];
}

int constant(ExactVariantBuildState* state, double value) {
  return compiled_math_constant(state->math, value);
}

// A negative root id has no node and maps to -1; otherwise the root's node is returned.
int root_node(const ExactVariantBuildState& state, int root) {
  return root < 0 ? -1 : state.math.roots[static_cast<std::size_t>(root)].node;
}

// Scope is compared as stored, and keys reach this function with scope -1 already turned into 0,
// so both spellings of the outer scope share one stack entry.
bool same_key(const ExactExprDistributionKey& a, const ExactExprDistributionKey& b) {
  return a.expr == b.expr && a.value_kind == b.value_kind && a.time_slot == b.time_slot &&
         a.scope == b.scope;
}

// Any value kind other than density gets conditioned_cdf; survival never arrives here because
// compile_expr_value_node turns it into a complement of the cdf first. The node is interned, so
// equal keys share one node.
int conditioned_node(ExactVariantBuildState* state, int expr, ValueKind value_kind, int time_slot,
                     int scope, int child) {
  CompiledMathNodeKey key;
  key.kind = value_kind == ValueKind::density ? NodeKind::conditioned_density
                                              : NodeKind::conditioned_cdf;
  key.value_kind = value_kind;
  key.operand = expr;
  key.time_slot = time_slot;
  key.aux_slot = -1;
  key.bound_slot = -1;
  key.scope = scope;
  key.children = {child};
  return compiled_math_intern_node(state->math, key);
}

std::string unsupported_message(int expr) {
  return "exact expression compilation reached unsupported expression " + std::to_string(expr);
}

// Six-part cost of a set of planned cells, as the region form records it.
ExactProjectionCost region_cost(const std::vector<ExactProjectionPlanPtr>& plans,
                                std::size_t union_cells) {
  // Parts 0, 2, 4 and 5 add up over the plans, part 1 keeps the largest plan value, and part 3 is
  // the number of cells in the union rather than a sum. For example, plans whose part 1 values are
  // 2 and 3 give 3.
  ExactProjectionCost cost;
  cost.parts[3] = static_cast<std::int32_t>(union_cells);
  for (const ExactProjectionPlanPtr& plan : plans) {
    const auto& c = plan->cost.parts;
    cost.parts[0] += c[0];
    cost.parts[1] = std::max(cost.parts[1], c[1]);
    cost.parts[2] += c[2];
    cost.parts[4] += c[4];
    cost.parts[5] += c[5];
  }
  return cost;
}

}  // namespace

// ---------------------------------------------------------------------------
// Values

std::int32_t compile_expr_value_node(ExactVariantBuildState* state, int expr,
                                     CompiledMathValueKind value_kind, int time_slot, int scope) {
  // An expression counts as conditioned only if its flag exists and is nonzero; an id past the end
  // of expr_sequence_conditioned is treated as unconditioned.
  const bool conditioned = expr != -1 && valid_expr(*state, expr) &&
                           static_cast<std::size_t>(expr) < state->expr_sequence_conditioned.size() &&
                           state->expr_sequence_conditioned[static_cast<std::size_t>(expr)] != 0;
  if (!conditioned) return compile_expr_value_node_raw(state, expr, value_kind, time_slot, scope);
  // Conditioned survival is never built directly: it is one minus the conditioned cdf, computed
  // through this same function.
  if (value_kind == ValueKind::survival) {
    const int cdf = compile_expr_value_node(state, expr, ValueKind::cdf, time_slot, scope);
    return compiled_math_unary_node(state->math, NodeKind::complement, cdf, ValueKind::survival);
  }
  const int raw = compile_expr_value_node_raw(state, expr, value_kind, time_slot, scope);
  return conditioned_node(state, expr, value_kind, time_slot, scope, raw);
}

std::int32_t compile_expr_value_node_raw(ExactVariantBuildState* state, int expr,
                                         CompiledMathValueKind value_kind, int time_slot,
                                         int scope) {
  if (!valid_expr(*state, expr)) throw std::runtime_error(unsupported_message(expr));
  const std::uint8_t kind = kind_of(*state, expr);
  switch (static_cast<ExprKind>(kind)) {
    case ExprKind::Event: {
      const int source = state->expr_kernels[static_cast<std::size_t>(expr)].source;
      // Any value kind that is neither density nor cdf reads the source's survival.
      const NodeKind node_kind = value_kind == ValueKind::density ? NodeKind::source_density
                                 : value_kind == ValueKind::cdf   ? NodeKind::source_cdf
                                                                  : NodeKind::source_survival;
      return compiled_math_source_node(state->math, node_kind, source, time_slot, scope, -1);
    }
    case ExprKind::And:
    case ExprKind::Or:
    case ExprKind::Guard:
      return compile_expr_distribution_node(state, expr, value_kind, time_slot, scope);
    // For Not, the cdf is one minus the operand's cdf, the survival is the operand's cdf, and the
    // density is the operand's density negated. A Not with no children passes -1, which
    // compile_expr_value_node_raw rejects by throwing.
    case ExprKind::Not: {
      const ExactExprKernel& kernel = state->expr_kernels[static_cast<std::size_t>(expr)];
      const int operand = kernel.child_count > 0 ? child_of(*state, expr, 0) : -1;
      if (value_kind == ValueKind::cdf) {
        const int cdf = compile_expr_value_node(state, operand, ValueKind::cdf, time_slot, scope);
        return compiled_math_unary_node(state->math, NodeKind::complement, cdf, ValueKind::cdf);
      }
      if (value_kind == ValueKind::survival) {
        return compile_expr_value_node(state, operand, ValueKind::cdf, time_slot, scope);
      }
      const int density =
          compile_expr_value_node(state, operand, ValueKind::density, time_slot, scope);
      return compiled_math_unary_node(state->math, NodeKind::negate, density, ValueKind::density);
    }
    // An expression that never happens has cdf and density 0 and survival 1.
    case ExprKind::Impossible:
      return constant(state, value_kind == ValueKind::survival ? 1.0 : 0.0);
    case ExprKind::True:
      return constant(state, value_kind == ValueKind::density ? 0.0 : 1.0);
  }
  // Any kind outside the switch ends up here and throws.
  throw std::runtime_error(unsupported_message(expr));
}

// ---------------------------------------------------------------------------
// Distributions

std::int32_t compile_expr_distribution_node(ExactVariantBuildState* state, int expr,
                                            CompiledMathValueKind value_kind, int time_slot,
                                            int scope) {
  // A survival region needs completion to be monotone, so otherwise the survival is taken as the
  // complement of the cdf.
  if (value_kind == ValueKind::survival && !exact_expr_completion_monotone(*state, expr)) {
    const int cdf = compile_expr_distribution_node(state, expr, ValueKind::cdf, time_slot, scope);
    return compiled_math_unary_node(state->math, NodeKind::complement, cdf, ValueKind::survival);
  }
  ExactExprDistributionKey key;
  key.expr = expr;
  key.value_kind = value_kind;
  key.time_slot = time_slot;
  key.scope = scope == -1 ? 0 : scope;
  // Entries are searched linearly. Meeting an entry still in progress means this key's compilation
  // asked for itself, which throws; a finished entry returns its cached root's node.
  for (const ExactExprDistributionEntry& entry : state->expr_distribution_stack) {
    if (!same_key(entry.key, key)) continue;
    if (entry.in_progress) {
      throw std::runtime_error("recursive exact expression distribution compilation");
    }
    return root_node(*state, entry.root);
  }
  // Entries are found again by position: computing the root appends more.
  const std::size_t position = state->expr_distribution_stack.size();
  state->expr_distribution_stack.push_back(ExactExprDistributionEntry{key, -1, true});
  const int root = compile_expr_distribution_root_uncached(state, key);
  // The entry is looked up again here because the call above can push more entries and reallocate
  // the vector, which would invalidate an earlier reference.
  ExactExprDistributionEntry& entry = state->expr_distribution_stack[position];
  entry.root = root;
  entry.in_progress = false;
  return root_node(*state, root);
}

std::int32_t compile_expr_distribution_root_uncached(ExactVariantBuildState* state,
                                                     const ExactExprDistributionKey& key) {
  ExactExprDistributionLowering lowering;
  // The order of preference is the independent logical product, then the independent guard, then
  // the order region, which is the only form that can fail and throw.
  if (exact_expr_distribution_prepare_independent(*state, key, &lowering)) {
    return compile_expr_distribution_lowering_root(state, lowering);
  }
  // The guard product needs scope 0, a reference and blocker that can each collapse to one
  // relation, and supports that do not overlap.
  if (key.scope == 0 && is_kind(*state, key.expr, ExprKind::Guard)) {
    const ExactExprKernel& kernel = state->expr_kernels[static_cast<std::size_t>(key.expr)];
    if (exact_order_region_expr_relation_can_collapse(*state, kernel.reference) &&
        exact_order_region_expr_relation_can_collapse(*state, kernel.blocker) &&
        !supports_overlap(exact_expr_support(*state, kernel.reference),
                          exact_expr_support(*state, kernel.blocker))) {
      lowering.kind = LoweringKind::IndependentGuard;
      lowering.key = key;
      return compile_expr_distribution_lowering_root(state, lowering);
    }
  }
  if (!exact_expr_distribution_prepare_region(state, key, &lowering)) {
    throw std::runtime_error("exact expression distribution lowering failed");
  }
  // For a cdf, two alternative forms compete with the direct region: one minus the survival
  // region, and the density region integrated up to the target slot. The integral pays one extra
  // in parts 1 and 2. A candidate wins only when strictly cheaper, so on a tie the earlier form
  // stays.
  if (key.value_kind == ValueKind::cdf) {
    ExactExprDistributionKey survival_key = key;
    survival_key.value_kind = ValueKind::survival;
    ExactExprDistributionLowering survival;
    if (exact_expr_distribution_prepare_region(state, survival_key, &survival)) {
      survival.complement = true;
      if (exact_projection_cost_less(survival.cost, lowering.cost)) lowering = std::move(survival);
    }
    ExactExprDistributionKey density_key = key;
    density_key.value_kind = ValueKind::density;
    density_key.time_slot = kExactIntegrationTime;
    ExactExprDistributionLowering integral;
    if (exact_expr_distribution_prepare_region(state, density_key, &integral)) {
      integral.integral_form = true;
      integral.target_slot = key.time_slot;
      integral.cost.parts[1] += 1;
      integral.cost.parts[2] += 1;
      if (exact_projection_cost_less(integral.cost, lowering.cost)) lowering = std::move(integral);
    }
  }
  return compile_expr_distribution_lowering_root(state, lowering);
}

// Flattens runs of the same kind, so And(And(a, b), c) yields a, b, c. Invalid children are
// skipped, not reported.
void exact_expr_distribution_collect_same_kind_children(const ExactVariantBuildState& state,
                                                        int expr, std::uint8_t kind,
                                                        std::vector<int>* out) {
  if (!valid_expr(state, expr)) return;
  const ExactExprKernel& kernel = state.expr_kernels[static_cast<std::size_t>(expr)];
  for (int n = 0; n < kernel.child_count; ++n) {
    const int child = child_of(state, expr, n);
    if (!valid_expr(state, child)) continue;
    if (kind_of(state, child) == kind) {
      exact_expr_distribution_collect_same_kind_children(state, child, kind, out);
    } else {
      out->push_back(child);
    }
  }
}

// Only scope 0 And or Or with at least one child qualifies. Every flattened part must collapse to
// one relation and no two parts may share support, checked over all pairs. And becomes all-of and
// Or becomes first-of over references to the parts.
bool exact_expr_distribution_prepare_independent(const ExactVariantBuildState& state,
                                                 const ExactExprDistributionKey& key,
                                                 ExactExprDistributionLowering* lowering) {
  if (key.scope != 0 || !valid_expr(state, key.expr)) return false;
  const std::uint8_t kind = kind_of(state, key.expr);
  if (kind != static_cast<std::uint8_t>(ExprKind::And) &&
      kind != static_cast<std::uint8_t>(ExprKind::Or)) {
    return false;
  }
  if (state.expr_kernels[static_cast<std::size_t>(key.expr)].child_count < 1) return false;
  std::vector<int> parts;
  exact_expr_distribution_collect_same_kind_children(state, key.expr, kind, &parts);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!exact_order_region_expr_relation_can_collapse(state, parts[i])) return false;
    for (std::size_t j = i + 1; j < parts.size(); ++j) {
      if (supports_overlap(exact_expr_support(state, parts[i]),
                           exact_expr_support(state, parts[j]))) {
        return false;
      }
    }
  }
  std::vector<ExactVirtualExpr> children;
  for (int part : parts) {
    ExactVirtualExpr ref;
    ref.kind = ExactVirtualExprKind::Reference;
    ref.expr = part;
    children.push_back(std::move(ref));
  }
  lowering->kind = LoweringKind::IndependentLogical;
  lowering->key = key;
  lowering->virtual_expr = exact_virtual_expr_logical(
      kind == static_cast<std::uint8_t>(ExprKind::And) ? ExactVirtualExprKind::AllOf
                                                       : ExactVirtualExprKind::FirstOf,
      std::move(children));
  return true;
}

bool exact_expr_distribution_prepare_region(ExactVariantBuildState* state,
                                            const ExactExprDistributionKey& key,
                                            ExactExprDistributionLowering* lowering) {
  // Latent times begin after the target slot and no lower than kExactFirstLatentTime, so new
  // latent times never reuse the slot being evaluated.
  ExactOrderRegionBuilder builder{std::max(kExactFirstLatentTime, key.time_slot + 1)};
  ExactOrderRegionExpr region;
  bool built = false;
  switch (key.value_kind) {
    case ValueKind::density:
      built = exact_order_region_expr_at_time(*state, key.expr, key.time_slot, &builder, &region);
      break;
    case ValueKind::cdf:
      built = exact_order_region_expr_satisfied_at_time(*state, key.expr, key.time_slot, &builder,
                                                        &region);
      break;
    case ValueKind::survival:
      built = exact_expr_completion_monotone(*state, key.expr) &&
              exact_order_region_expr_not_satisfied_at_time(*state, key.expr, key.time_slot,
                                                            &builder, &region);
      break;
    default:
      built = false;
  }
  if (!built) return false;
  // The region is simplified and then minimized as a positive union before each cell is planned.
  region = exact_order_region_minimize_positive_union(exact_order_region_simplify(region));

  const ExactProjectionRelationOps& ops = exact_order_region_relation_ops();
  std::vector<ExactProjectionPlanPtr> plans;
  ExactOrderRegionExpr collected;
  // The latent time counter passes from each plan to the next, so latent times from different
  // cells stay distinct. If any cell fails to plan, the whole region form is rejected.
  for (const ExactRegionCell& cell : region.cells) {
    ExactProjectionPlanPtr plan;
    if (!exact_projection_plan_cell_memoized(state, cell, {}, {}, &ops, builder.next_time,
                                             &plan)) {
      return false;
    }
    builder.next_time = plan->next_time;
    exact_projection_collect_metric_cells_impl(*plan, {}, &collected);
    plans.push_back(std::move(plan));
  }
  // The metric cells collected from all plans are simplified again, and their count becomes part 3
  // of the cost.
  collected = exact_order_region_minimize_positive_union(exact_order_region_simplify(collected));

  lowering->kind = LoweringKind::OrderRegion;
  lowering->key = key;
  lowering->next_time = builder.next_time;
  lowering->cost = region_cost(plans, collected.cells.size());
  lowering->cells = std::move(collected.cells);
  return true;
}

std::int32_t compile_expr_distribution_lowering_root(ExactVariantBuildState* state,
                                                     const ExactExprDistributionLowering& lowering) {
  const ExactExprDistributionKey& key = lowering.key;
  int node = -1;
  // The integral form compiles the density at the integration slot through the memo stack, then
  // integrates it cumulatively up to target_slot.
  if (lowering.integral_form) {
    const int density =
        compile_expr_distribution_node(state, key.expr, ValueKind::density, kExactIntegrationTime,
                                       key.scope);
    const int root = compiled_math_make_root(state->math, density);
    node = compiled_math_integral_node(state->math, NodeKind::cumulative_integral, root,
                                       lowering.target_slot, key.scope, kExactIntegrationTime);
  } else if (lowering.kind == LoweringKind::IndependentLogical) {
    if (!exact_virtual_expr_distribution_node(state, lowering.virtual_expr, key.value_kind,
                                              key.time_slot, key.scope, &node)) {
      throw std::runtime_error("exact independent expression distribution lowering failed");
    }
  } else if (lowering.kind == LoweringKind::IndependentGuard) {
    const ExactExprKernel kernel = state->expr_kernels[static_cast<std::size_t>(key.expr)];
    // The guard density is the reference density times the blocker survival at one time. For cdf
    // or survival, that product is built at the integration slot and integrated up to the key's
    // time, and survival then takes the complement.
    const int slot = key.value_kind == ValueKind::density ? key.time_slot : kExactIntegrationTime;
    const int reference =
        compile_expr_value_node(state, kernel.reference, ValueKind::density, slot, key.scope);
    const int blocker =
        compile_expr_value_node(state, kernel.blocker, ValueKind::survival, slot, key.scope);
    node = compiled_math_algebra_node(state->math, NodeKind::product, {reference, blocker},
                                      ValueKind::density);
    if (key.value_kind != ValueKind::density) {
      const int root = compiled_math_make_root(state->math, node);
      node = compiled_math_integral_node(state->math, NodeKind::cumulative_integral, root,
                                         key.time_slot, key.scope, kExactIntegrationTime);
      if (key.value_kind == ValueKind::survival) {
        node = compiled_math_unary_node(state->math, NodeKind::complement, node,
                                        ValueKind::survival);
      }
    }
  } else {
    // Each stored cell is lowered to a term, with latent times continuing from where planning
    // stopped. The terms are summed, and an empty cell list gives the constant 0.
    ExactOrderRegionExpr region;
    region.cells = lowering.cells;
    exact_order_region_record_metrics(state->metrics, region);
    const ExactProjectionRelationOps& ops = exact_order_region_relation_ops();
    ExactOrderRegionBuilder builder{lowering.next_time};
    std::vector<std::int32_t> terms;
    for (const ExactRegionCell& cell : lowering.cells) {
      int root = -1;
      if (!exact_order_region_lower_term_root(state, cell, key.scope, &builder, &ops, &root)) {
        throw std::runtime_error("exact expression term lowering failed");
      }
      terms.push_back(root_node(*state, root));
    }
    node = terms.empty() ? constant(state, 0.0)
                         : compiled_math_algebra_node(state->math, NodeKind::clean_sum, terms,
                                                      key.value_kind);
  }
  // Set only for the survival alternative of a cdf, so one minus that survival yields the cdf.
  if (lowering.complement) {
    node = compiled_math_unary_node(state->math, NodeKind::complement, node, ValueKind::cdf);
  }
  return compiled_math_make_root(state->math, node);
}

// ---------------------------------------------------------------------------
// Virtual expressions

ExactVirtualExpr exact_virtual_expr_logical(ExactVirtualExprKind kind,
                                            std::vector<ExactVirtualExpr> children) {
  // True children drop out of an all-of. A True child in a first-of makes the whole result a
  // default-constructed expression, which is also the result when nothing is kept. Children of the
  // same kind are spliced in one level, and a single kept child is returned as it is.
  std::vector<ExactVirtualExpr> kept;
  for (ExactVirtualExpr& child : children) {
    if (child.kind == ExactVirtualExprKind::True) {
      if (kind == ExactVirtualExprKind::FirstOf) return ExactVirtualExpr{};
      continue;
    }
    if (child.kind == kind) {
      for (ExactVirtualExpr& grandchild : child.children) kept.push_back(std::move(grandchild));
    } else {
      kept.push_back(std::move(child));
    }
  }
  if (kept.empty()) return ExactVirtualExpr{};
  if (kept.size() == 1) return std::move(kept.front());
  ExactVirtualExpr out;
  out.kind = kind;
  out.children = std::move(kept);
  return out;
}

// True has no support, and a reference to an invalid expression gives the marker {-1}.
std::vector<int> exact_virtual_expr_support(const ExactVariantBuildState& state,
                                            const ExactVirtualExpr& vexpr) {
  switch (vexpr.kind) {
    case ExactVirtualExprKind::True:
      return {};
    case ExactVirtualExprKind::Reference:
      if (!valid_expr(state, vexpr.expr)) return {-1};
      return exact_expr_support(state, vexpr.expr);
    case ExactVirtualExprKind::AllOf:
    case ExactVirtualExprKind::FirstOf:
      break;
  }
  std::vector<int> support;
  for (const ExactVirtualExpr& child : vexpr.children) {
    std::vector<int> part = exact_virtual_expr_support(state, child);
    // -1 sorts first, so a merged support keeps the invalid marker visible.
    support = merge_sorted_support(std::move(support), part);
  }
  return support;
}

namespace {

// Children are independent when no support holds the -1 marker, found at the front because
// supports are sorted, and no two supports overlap.
bool children_independent(const ExactVariantBuildState& state,
                          const std::vector<ExactVirtualExpr>& children) {
  std::vector<std::vector<int>> supports;
  for (const ExactVirtualExpr& child : children) {
    supports.push_back(exact_virtual_expr_support(state, child));
    if (!supports.back().empty() && supports.back().front() == -1) return false;
  }
  for (std::size_t i = 0; i < supports.size(); ++i) {
    for (std::size_t j = i + 1; j < supports.size(); ++j) {
      if (supports_overlap(supports[i], supports[j])) return false;
    }
  }
  return true;
}

}  // namespace

namespace {

// Product of the children's values of one kind, tagged with the kind the
// caller asked for.
bool virtual_product(ExactVariantBuildState* state, const std::vector<ExactVirtualExpr>& children,
                     ValueKind child_kind, ValueKind product_kind, int time_slot, int scope,
                     std::int32_t* out) {
  // If any child fails, the function returns false and *out is not written.
  std::vector<std::int32_t> factors;
  for (const ExactVirtualExpr& child : children) {
    std::int32_t node = -1;
    if (!exact_virtual_expr_distribution_node(state, child, child_kind, time_slot, scope, &node)) {
      return false;
    }
    factors.push_back(node);
  }
  *out = compiled_math_algebra_node(state->math, NodeKind::product, factors, product_kind);
  return true;
}

}  // namespace

bool exact_virtual_expr_product_node(ExactVariantBuildState* state,
                                     const std::vector<ExactVirtualExpr>& children,
                                     CompiledMathValueKind value_kind, int time_slot, int scope,
                                     std::int32_t* out) {
  return virtual_product(state, children, value_kind, value_kind, time_slot, scope, out);
}

// Sums, over each child i, child i's density times the other children's cdfs for all-of or
// survivals for first-of. With two all-of children this gives f1·F2 + f2·F1.
bool exact_virtual_expr_density_node(ExactVariantBuildState* state, ExactVirtualExprKind inner_kind,
                                     const std::vector<ExactVirtualExpr>& children, int time_slot,
                                     int scope, std::int32_t* out) {
  // all-of: the last child to finish carries the density; first-of: the first.
  const ValueKind others = inner_kind == ExactVirtualExprKind::AllOf ? ValueKind::cdf
                                                                     : ValueKind::survival;
  std::vector<std::int32_t> terms;
  for (std::size_t i = 0; i < children.size(); ++i) {
    std::vector<std::int32_t> factors;
    std::int32_t node = -1;
    if (!exact_virtual_expr_distribution_node(state, children[i], ValueKind::density, time_slot,
                                              scope, &node)) {
      return false;
    }
    factors.push_back(node);
    for (std::size_t j = 0; j < children.size(); ++j) {
      if (j == i) continue;
      if (!exact_virtual_expr_distribution_node(state, children[j], others, time_slot, scope,
                                                &node)) {
        return false;
      }
      factors.push_back(node);
    }
    terms.push_back(
        compiled_math_algebra_node(state->math, NodeKind::product, factors, ValueKind::density));
  }
  *out = compiled_math_algebra_node(state->math, NodeKind::clean_sum, terms, ValueKind::density);
  return true;
}

bool exact_virtual_expr_distribution_node(ExactVariantBuildState* state,
                                          const ExactVirtualExpr& vexpr,
                                          CompiledMathValueKind value_kind, int time_slot,
                                          int scope, std::int32_t* out) {
  // True gives cdf 1 and survival and density 0; any other value kind fails.
  if (vexpr.kind == ExactVirtualExprKind::True) {
    if (value_kind == ValueKind::cdf) {
      *out = constant(state, 1.0);
    } else if (value_kind == ValueKind::survival || value_kind == ValueKind::density) {
      *out = constant(state, 0.0);
    } else {
      return false;
    }
    return true;
  }
  if (vexpr.kind == ExactVirtualExprKind::Reference) {
    *out = compile_expr_value_node(state, vexpr.expr, value_kind, time_slot, scope);
    return true;
  }
  // All-of and first-of trees need independent children, and the caller at the independent
  // lowering throws when this fails.
  if (!children_independent(*state, vexpr.children)) return false;
  const bool all_of = vexpr.kind == ExactVirtualExprKind::AllOf;
  std::int32_t product = -1;
  switch (value_kind) {
    case ValueKind::density:
      return exact_virtual_expr_density_node(state, vexpr.kind, vexpr.children, time_slot, scope,
                                             out);
    // All-of cdf is the product of cdfs. First-of cdf is one minus the product of survivals, and
    // all-of survival below is likewise one minus the product of cdfs.
    case ValueKind::cdf:
      if (all_of) {
        return exact_virtual_expr_product_node(state, vexpr.children, ValueKind::cdf, time_slot,
                                               scope, out);
      }
      if (!virtual_product(state, vexpr.children, ValueKind::survival, ValueKind::cdf, time_slot,
                           scope, &product)) {
        return false;
      }
      *out = compiled_math_unary_node(state->math, NodeKind::complement, product, ValueKind::cdf);
      return true;
    case ValueKind::survival:
      if (!all_of) {
        return exact_virtual_expr_product_node(state, vexpr.children, ValueKind::survival,
                                               time_slot, scope, out);
      }
      if (!virtual_product(state, vexpr.children, ValueKind::cdf, ValueKind::survival, time_slot,
                           scope, &product)) {
        return false;
      }
      *out =
          compiled_math_unary_node(state->math, NodeKind::complement, product, ValueKind::survival);
      return true;
    // Value kinds other than density, cdf and survival cannot be lowered here.
    default:
      return false;
  }
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

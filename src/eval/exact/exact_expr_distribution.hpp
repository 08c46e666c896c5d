/*
 * Declares the lowering record and the compile entry points that turn an expression distribution
 * key into a compiled math node. A preparer fills an ExactExprDistributionLowering and returns
 * whether it succeeded. compile_expr_distribution_lowering_root then turns that record into a node
 * id. The virtual-expression node builders write their node through an out pointer and return a
 * bool in the same way. The region preparer and the compile steps take a mutable build state,
 * while the independent preparer, the child collector and the support query only read it.
 */
#pragma once

// Density, CDF and survival of lowered outcome expressions as compiled math:
// product forms for independent operands, a closed form for guards with an
// independent blocker, and the order-region form otherwise.

#include <cstdint>
#include <vector>

#include "eval/exact/exact_build_state.hpp"
#include "eval/exact/exact_order_region.hpp"
#include "eval/exact/exact_projection_planner.hpp"
#include "eval/math/compiled_math_program.hpp"

namespace tervalen {
namespace eval {
namespace detail {

// Node kinds of an ExactVirtualExpr tree, stored in one byte; True is the kind a freshly built
// node starts with.
enum class ExactVirtualExprKind : std::uint8_t { True = 0, Reference = 1, AllOf = 2, FirstOf = 3 };

// A tree node whose expr defaults to -1, so a new node references no expression; children are held
// by value, so copying a node copies its whole subtree.
struct ExactVirtualExpr {
  ExactVirtualExprKind kind = ExactVirtualExprKind::True;
  int expr = -1;
  std::vector<ExactVirtualExpr> children;
};

// The forms a lowering can take, numbered from 1 so that a zero byte matches none of them;
// OrderRegion is the default of a new lowering.
enum class ExactExprDistributionLoweringKind : std::uint8_t {
  IndependentLogical = 1,
  IndependentGuard = 2,
  OrderRegion = 3,
};

struct ExactExprDistributionLowering {
  ExactExprDistributionLoweringKind kind = ExactExprDistributionLoweringKind::OrderRegion;
  ExactExprDistributionKey key;
  std::vector<ExactRegionCell> cells;
  // Starts at the first latent time, the same start exact_order_region_transitions_can_coincide
  // gives its ExactOrderRegionBuilder.
  int next_time = kExactFirstLatentTime;
  ExactProjectionCost cost;
  ExactVirtualExpr virtual_expr;
  bool integral_form = false;  // the integral of the density from 0 to target_slot
  int target_slot = 0;
  bool complement = false;  // 1 - the lowered value
};

// Value of a lowered expression at a time slot, conditioned on the trial's
// known completions when the state marks the expression so.
std::int32_t compile_expr_value_node(ExactVariantBuildState* state, int expr,
                                     CompiledMathValueKind value_kind, int time_slot, int scope);
std::int32_t compile_expr_value_node_raw(ExactVariantBuildState* state, int expr,
                                         CompiledMathValueKind value_kind, int time_slot,
                                         int scope);
std::int32_t compile_expr_distribution_node(ExactVariantBuildState* state, int expr,
                                            CompiledMathValueKind value_kind, int time_slot,
                                            int scope);
std::int32_t compile_expr_distribution_root_uncached(ExactVariantBuildState* state,
                                                     const ExactExprDistributionKey& key);

// Takes the build state read-only, whereas the region preparer below takes it mutably.
bool exact_expr_distribution_prepare_independent(const ExactVariantBuildState& state,
                                                 const ExactExprDistributionKey& key,
                                                 ExactExprDistributionLowering* lowering);
void exact_expr_distribution_collect_same_kind_children(const ExactVariantBuildState& state,
                                                        int expr, std::uint8_t kind,
                                                        std::vector<int>* out);
bool exact_expr_distribution_prepare_region(ExactVariantBuildState* state,
                                            const ExactExprDistributionKey& key,
                                            ExactExprDistributionLowering* lowering);
std::int32_t compile_expr_distribution_lowering_root(ExactVariantBuildState* state,
                                                     const ExactExprDistributionLowering& lowering);

ExactVirtualExpr exact_virtual_expr_logical(ExactVirtualExprKind kind,
                                            std::vector<ExactVirtualExpr> children);
std::vector<int> exact_virtual_expr_support(const ExactVariantBuildState& state,
                                            const ExactVirtualExpr& vexpr);
bool exact_virtual_expr_distribution_node(ExactVariantBuildState* state,
                                          const ExactVirtualExpr& vexpr,
                                          CompiledMathValueKind value_kind, int time_slot,
                                          int scope, std::int32_t* out);
bool exact_virtual_expr_product_node(ExactVariantBuildState* state,
                                     const std::vector<ExactVirtualExpr>& children,
                                     CompiledMathValueKind value_kind, int time_slot, int scope,
                                     std::int32_t* out);
bool exact_virtual_expr_density_node(ExactVariantBuildState* state, ExactVirtualExprKind inner_kind,
                                     const std::vector<ExactVirtualExpr>& children, int time_slot,
                                     int scope, std::int32_t* out);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

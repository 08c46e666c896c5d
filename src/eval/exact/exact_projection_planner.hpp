#pragma once

// Turns order-region cells into compiled math: latent times are integrated
// out analytically where a density sits between known bounds, expression
// relation factors are expanded where they cannot stay symbolic, and what is
// left is a product of leaf quantities under nested numeric integrals. Plans
// are compared by cost and memoised per canonical cell.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "eval/exact/exact_order_region.hpp"

namespace tervalen {
namespace eval {
namespace detail {

struct ExactVariantBuildState;

// Six parts compared lexicographically; smaller is better.
struct ExactProjectionCost {
  std::array<std::int32_t, 6> parts{{0, 0, 0, 0, 0, 0}};
};

bool exact_projection_cost_less(const ExactProjectionCost& a, const ExactProjectionCost& b);

enum class ExactProjectionFactorKind : std::uint8_t { SourceDensity = 0, ExprDensity = 1 };

// One analytic integration: the density of `subject` at latent `time`,
// integrated between the tightest lower and upper bounds of that time.
struct ExactProjectionFactor {
  ExactProjectionFactorKind kind = ExactProjectionFactorKind::SourceDensity;
  int subject = -1;
  int time = kExactNoTime;
  std::vector<int> lower;
  std::vector<int> upper;
};

using ExactOrderRegionProjectionCandidate = ExactProjectionFactor;

struct ExactOrderRegionProjectionBounds {
  std::vector<int> lower;
  std::vector<int> upper;
};

enum class ExactProjectionPlanKind : std::uint8_t { Terminal = 0, Project = 1, Sum = 2 };

struct ExactProjectionPlan {
  ExactProjectionPlanKind kind = ExactProjectionPlanKind::Sum;
  ExactProjectionCost cost;
  int next_time = kExactFirstLatentTime;
  std::vector<ExactProjectionFactor> factors;
  std::vector<std::shared_ptr<const ExactProjectionPlan>> children;
  ExactRegionCell cell;
};

using ExactProjectionPlanPtr = std::shared_ptr<const ExactProjectionPlan>;

// Callbacks of the caller; any may be null. Two ops values are the same when
// all three callbacks are.
struct ExactProjectionRelationOps {
  bool (*overlaps_context)(const ExactVariantBuildState& state, const ExactRegionCell& cell,
                           int expr) = nullptr;
  bool (*can_collapse)(const ExactVariantBuildState& state, int expr) = nullptr;
  bool (*expand)(const ExactVariantBuildState& state, const ExactOrderRegionExprValueFactor& factor,
                 ExactOrderRegionBuilder* builder, ExactOrderRegionExpr* out) = nullptr;
};

bool operator==(const ExactProjectionRelationOps& a, const ExactProjectionRelationOps& b);

struct ExactProjectionMemoKey {
  ExactRegionCell cell;
  std::vector<int> frozen;
  std::vector<int> keep;
  int next_time = -1;  // -1 when the cell has no materialisable factor
  int ops_id = 0;      // 1-based position in the planner's ops list, 0 none
};

bool operator==(const ExactProjectionMemoKey& a, const ExactProjectionMemoKey& b);

struct ExactProjectionMemoKeyHash {
  std::size_t operator()(const ExactProjectionMemoKey& key) const;
};

// A null plan marks a cell being planned higher up.
struct ExactProjectionMemoEntry {
  ExactProjectionPlanPtr plan;
};

struct ExactProjectionPlannerState {
  std::vector<ExactProjectionRelationOps> ops;
  std::unordered_map<ExactProjectionMemoKey, ExactProjectionMemoEntry, ExactProjectionMemoKeyHash>
      memo;
};

// Plans the cell and emits it as a math root; the builder's next time becomes
// the plan's. False when the cell cannot be planned or emitted.
bool exact_order_region_lower_term_root(ExactVariantBuildState* state, const ExactRegionCell& cell,
                                        int scope, ExactOrderRegionBuilder* builder,
                                        const ExactProjectionRelationOps* ops, int* out_root);

bool exact_projection_plan_cell_memoized(ExactVariantBuildState* state, ExactRegionCell cell,
                                         std::vector<int> frozen, std::vector<int> keep,
                                         const ExactProjectionRelationOps* ops, int next_time,
                                         ExactProjectionPlanPtr* out);

ExactProjectionPlanPtr exact_projection_make_terminal_plan(ExactRegionCell cell,
                                                           const std::vector<int>& keep,
                                                           int next_time);
ExactProjectionPlanPtr exact_projection_make_project_plan(
    ExactVariantBuildState* state, const ExactRegionCell& cell,
    const ExactOrderRegionProjectionCandidate& candidate, const std::vector<int>& frozen,
    const std::vector<int>& keep, const ExactProjectionRelationOps* ops, int next_time);
ExactProjectionPlanPtr exact_projection_make_materialized_plan(
    ExactVariantBuildState* state, const ExactRegionCell& cell,
    const ExactOrderRegionExprValueFactor& factor, const std::vector<int>& frozen,
    const std::vector<int>& keep, const ExactProjectionRelationOps* ops, int next_time,
    const ExactProjectionCost* best);

std::vector<ExactOrderRegionProjectionCandidate> exact_order_region_projection_candidates(
    const ExactVariantBuildState& state, const ExactRegionCell& cell,
    const std::vector<int>& frozen);
bool exact_order_region_projection_bounds(const ExactRegionCell& cell, int time,
                                          ExactOrderRegionProjectionBounds* bounds);
int exact_order_region_projection_latent_dependency_count(
    const ExactOrderRegionProjectionBounds& bounds, int* out);
void exact_order_region_reduce_bounds(const ExactOrderRegionTimeClosure& closure,
                                      std::vector<int>* list, bool lower);

std::vector<ExactOrderRegionExprValueFactor> exact_projection_coupled_relation_factors(
    const ExactVariantBuildState& state, const ExactRegionCell& cell,
    const ExactProjectionRelationOps* ops);
std::vector<ExactOrderRegionExprValueFactor> exact_projection_materializable_relation_factors(
    const ExactRegionCell& cell);
bool exact_projection_materialize_relation_factor(const ExactVariantBuildState& state,
                                                  const ExactRegionCell& cell,
                                                  const ExactOrderRegionExprValueFactor& factor,
                                                  const ExactProjectionRelationOps* ops,
                                                  ExactOrderRegionBuilder* builder,
                                                  ExactOrderRegionExpr* out);

void exact_projection_append_residual_latent_times(std::vector<int>* list,
                                                   const ExactRegionCell& cell);
int exact_projection_raw_integral_upper_time(const ExactRegionCell& cell, int time);

bool exact_projection_emit_plan_root(ExactVariantBuildState* state,
                                     const ExactProjectionPlan& plan, int scope,
                                     std::vector<ExactProjectionFactor> enclosing, int* out_root);
bool exact_projection_emit_terminal_node(ExactVariantBuildState* state,
                                         const ExactRegionCell& cell, int scope,
                                         const std::vector<ExactProjectionFactor>& enclosing,
                                         int* out_node, ExactRegionCell* emitted_cell,
                                         std::vector<int>* residual);

// Lowering nodes over time lists; ties go to the lowest index.
int exact_order_region_source_cdf_min_node(ExactVariantBuildState* state, int source,
                                           const std::vector<int>& upper, int scope);
int exact_order_region_source_survival_max_node(ExactVariantBuildState* state, int source,
                                                const std::vector<int>& lower, int scope);
int exact_order_region_source_interval_partition_node(ExactVariantBuildState* state, int source,
                                                      const std::vector<int>& lower,
                                                      const std::vector<int>& upper, int scope);
int exact_order_region_expr_cdf_min_node(ExactVariantBuildState* state, int expr,
                                         const std::vector<int>& upper, int scope);
int exact_order_region_expr_survival_max_node(ExactVariantBuildState* state, int expr,
                                              const std::vector<int>& lower, int scope);
int exact_order_region_expr_interval_partition_node(ExactVariantBuildState* state, int expr,
                                                    const std::vector<int>& lower,
                                                    const std::vector<int>& upper, int scope);

// Appends the explicit cells a plan stands for.
void exact_projection_collect_metric_cells_impl(const ExactProjectionPlan& plan,
                                                std::vector<ExactProjectionFactor> enclosing,
                                                ExactOrderRegionExpr* out);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

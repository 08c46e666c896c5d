#pragma once

// Probability of a conjunction of order-region factors. Factors over disjoint
// leaves and latent times are compiled apart and multiplied; a factor that
// applies only on some lanes becomes a select between the conjunction with it
// and the conjunction without it; only what is left is conjoined and lowered.

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "eval/exact/exact_build_state.hpp"
#include "eval/exact/exact_order_region.hpp"
#include "eval/exact/exact_projection_planner.hpp"

namespace tervalen {
namespace eval {
namespace detail {

class ExactConditionalRegionCompiler {
 public:
  // (factor index, conditional)
  using Term = std::pair<unsigned long long, bool>;
  using Variable = std::pair<ExactRegionVarKind, int>;

  struct Factor {
    ExactOrderRegionExpr region;
    // Outcome slots whose flag on a lane drops the factor there.
    std::vector<int> selection;
    // Leaves and latent times the region depends on, sorted.
    std::vector<Variable> variables;
  };

  // The builder starts at `next_time`; ops are the relation-factor services.
  ExactConditionalRegionCompiler(ExactVariantBuildState* state, int next_time);

  void append(ExactOrderRegionExpr region, std::vector<int> selection);
  std::int32_t compile(const std::vector<Term>& terms);
  std::int32_t project(ExactOrderRegionExpr region);
  bool drop_implied_conditions(const std::vector<Term>& terms, std::vector<Term>* needed);

  ExactVariantBuildState* state;
  ExactOrderRegionBuilder builder;
  ExactProjectionRelationOps ops;
  std::vector<Factor> factors;
  std::map<std::vector<Term>, std::int32_t> memo;
  // Single-cell expansions of relation atoms, keyed by (expr, time, by,
  // inclusive); an empty atom list marks an atom that stays symbolic.
  std::map<std::vector<int>, std::pair<bool, std::vector<ExactRegionAtom>>> expansions;
};

// The leaves (through supports) and latent times a region mentions, sorted
// by kind, then id.
std::vector<ExactConditionalRegionCompiler::Variable> exact_conditional_region_variables(
    const ExactVariantBuildState& state, const ExactOrderRegionExpr& region);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

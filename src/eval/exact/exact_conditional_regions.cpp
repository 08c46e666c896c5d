#include "eval/exact/exact_conditional_regions.hpp"

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "eval/exact/exact_expr_regions.hpp"
#include "eval/exact/exact_outcome_compiler.hpp"
#include "eval/exact/exact_region_algebra.hpp"
#include "eval/exact/exact_supports.hpp"

namespace tervalen {
namespace eval {
namespace detail {

namespace {

using Variable = ExactConditionalRegionCompiler::Variable;
using Term = ExactConditionalRegionCompiler::Term;

void add_time(std::vector<Variable>* out, int time) {
  if (time >= kExactFirstLatentTime) out->emplace_back(ExactRegionVarKind::Time, time);
}

void add_leaves(std::vector<Variable>* out, const std::vector<int>& support) {
  for (int leaf : support) out->emplace_back(ExactRegionVarKind::Source, leaf);
}

void add_side(const ExactVariantBuildState& state, const ExactRegionVar& var,
              std::vector<Variable>* out) {
  switch (var.kind) {
    case ExactRegionVarKind::Time:
      add_time(out, var.id);
      break;
    case ExactRegionVarKind::Source:
      add_leaves(out, exact_source_support(state, var.id));
      break;
    case ExactRegionVarKind::Expression:
      add_leaves(out, exact_expr_support(state, var.id));
      break;
  }
}

std::size_t find_root(std::vector<std::size_t>* parent, std::size_t i) {
  while ((*parent)[i] != i) {
    (*parent)[i] = (*parent)[(*parent)[i]];
    i = (*parent)[i];
  }
  return i;
}

}  // namespace

std::vector<Variable> exact_conditional_region_variables(const ExactVariantBuildState& state,
                                                         const ExactOrderRegionExpr& region) {
  std::vector<Variable> out;
  for (const ExactRegionCell& cell : region.cells) {
    for (const ExactRegionAtom& atom : cell.atoms) {
      add_side(state, atom.lhs, &out);
      add_side(state, atom.rhs, &out);
    }
    for (const ExactRegionEquality& equality : cell.equalities) {
      add_time(&out, equality.a);
      add_time(&out, equality.b);
    }
  }
  // Leaves are stored as source kind 0, times as kind 2: the order is leaves
  // first, then times.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

ExactConditionalRegionCompiler::ExactConditionalRegionCompiler(ExactVariantBuildState* state_in,
                                                               int next_time)
    : state(state_in), ops(exact_order_region_relation_ops()) {
  builder.next_time = next_time;
}

void ExactConditionalRegionCompiler::append(ExactOrderRegionExpr region,
                                            std::vector<int> selection) {
  Factor factor;
  factor.variables = exact_conditional_region_variables(*state, region);
  factor.region = std::move(region);
  factor.selection = std::move(selection);
  factors.push_back(std::move(factor));
}

std::int32_t ExactConditionalRegionCompiler::compile(const std::vector<Term>& terms) {
  const auto memoised = memo.find(terms);
  if (memoised != memo.end()) return memoised->second;

  std::int32_t node = -1;
  if (terms.empty()) {
    node = compiled_math_constant(state->math, 1.0);
  } else {
    // Connected components: terms sharing a leaf or a latent time.
    std::vector<std::size_t> parent(terms.size());
    std::iota(parent.begin(), parent.end(), std::size_t{0});
    std::map<Variable, std::size_t> first_user;
    for (std::size_t i = 0; i < terms.size(); ++i) {
      const Factor& factor = factors.at(static_cast<std::size_t>(terms[i].first));
      for (const Variable& variable : factor.variables) {
        const auto found = first_user.emplace(variable, i);
        if (found.second) continue;
        const std::size_t a = find_root(&parent, found.first->second);
        const std::size_t b = find_root(&parent, i);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
      }
    }
    // Roots are the smallest term of each component, so components come out
    // in the order of their first term.
    std::vector<std::vector<Term>> components;
    std::vector<int> component_of(terms.size(), -1);
    for (std::size_t i = 0; i < terms.size(); ++i) {
      const std::size_t root = find_root(&parent, i);
      if (component_of[root] == -1) {
        component_of[root] = static_cast<int>(components.size());
        components.emplace_back();
      }
      components[static_cast<std::size_t>(component_of[root])].push_back(terms[i]);
    }

    if (components.size() > 1) {
      std::vector<std::int32_t> parts;
      for (const std::vector<Term>& component : components) parts.push_back(compile(component));
      node = compiled_math_algebra_node(state->math, CompiledMathNodeKind::product, parts,
                                        CompiledMathValueKind::value);
    } else {
      const auto conditional = std::find_if(terms.begin(), terms.end(),
                                            [](const Term& term) { return term.second; });
      if (conditional != terms.end()) {
        const std::size_t p = static_cast<std::size_t>(conditional - terms.begin());
        std::vector<Term> with = terms;
        with[p].second = false;
        std::vector<Term> without = terms;
        without.erase(without.begin() + static_cast<std::ptrdiff_t>(p));
        const std::int32_t applies = compile(with);
        const std::int32_t dropped = compile(without);
        node = compile_outcome_select_node(
            state, factors.at(static_cast<std::size_t>(conditional->first)).selection, applies,
            dropped);
      } else {
        ExactRegionFreshTimeScope fresh_times(&builder);
        ExactOrderRegionExpr region = exact_order_region_one();
        for (const Term& term : terms) {
          region = exact_order_region_conjoin(
              region, factors.at(static_cast<std::size_t>(term.first)).region);
        }
        node = project(std::move(region));
      }
    }
  }
  memo.emplace(terms, node);
  return node;
}

std::int32_t ExactConditionalRegionCompiler::project(ExactOrderRegionExpr region) {
  ExactRegionFreshTimeScope fresh_times(&builder);
  region = exact_order_region_minimize_positive_union(exact_order_region_simplify(std::move(region)));

  ExactOrderRegionExpr collected;
  for (const ExactRegionCell& cell : region.cells) {
    ExactProjectionPlanPtr plan;
    if (!exact_projection_plan_cell_memoized(state, cell, {}, {}, &ops, builder.next_time,
                                             &plan)) {
      throw std::runtime_error("conditional region projection failed");
    }
    builder.next_time = plan->next_time;
    exact_projection_collect_metric_cells_impl(*plan, {}, &collected);
  }
  collected =
      exact_order_region_minimize_positive_union(exact_order_region_simplify(std::move(collected)));
  exact_order_region_record_metrics(state->metrics, collected);

  std::vector<std::int32_t> terms;
  for (const ExactRegionCell& cell : collected.cells) {
    int root = -1;
    if (!exact_order_region_lower_term_root(state, cell, 0, &builder, &ops, &root)) {
      throw std::runtime_error("conditional region lowering failed");
    }
    terms.push_back(state->math.roots[static_cast<std::size_t>(root)].node);
  }
  if (terms.empty()) return compiled_math_constant(state->math, 0.0);
  return compiled_math_algebra_node(state->math, CompiledMathNodeKind::clean_sum, terms,
                                    CompiledMathValueKind::value);
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

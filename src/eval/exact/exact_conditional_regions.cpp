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

// The sources whose finish starts `source`, nearest first.
std::vector<int> onset_ancestors(const ExactVariantBuildState& state, int source) {
  std::vector<int> chain;
  const runtime::ExactEvaluationProgram& program = state.program;
  int x = source;
  while (x >= 0 && x < program.leaf_count &&
         program.leaves[static_cast<std::size_t>(x)].onset_kind != 0 &&
         chain.size() < static_cast<std::size_t>(state.source_count)) {
    x = program.leaves[static_cast<std::size_t>(x)].resolved_onset_source;
    if (x < 0) break;
    chain.push_back(x);
  }
  return chain;
}

bool same_var(const ExactRegionVar& a, const ExactRegionVar& b) {
  return a.kind == b.kind && a.id == b.id;
}

// The source an atom constrains, with events read as their source: 0 when
// it pins the source, 1 when the source is pending, 2 when it has finished,
// -1 for any other atom.
int source_atom(const ExactVariantBuildState& state, const ExactRegionAtom& atom, int* source) {
  int kind = -1;
  if (atom.lhs.kind == ExactRegionVarKind::Source) {
    *source = atom.lhs.id;
    if (atom.kind == ExactRegionAtomKind::Exact) kind = 0;
    if (atom.kind == ExactRegionAtomKind::Lower) kind = 1;
    if (atom.kind == ExactRegionAtomKind::Upper) kind = 2;
    return kind;
  }
  if (atom.lhs.kind != ExactRegionVarKind::Expression) return -1;
  const runtime::ExactEvaluationProgram& program = state.program;
  const int e = atom.lhs.id;
  if (e < 0 || static_cast<std::size_t>(e) >= program.node_kinds.size() ||
      static_cast<std::size_t>(e) >= program.node_resolved_source.size() ||
      program.node_kinds[static_cast<std::size_t>(e)] !=
          static_cast<std::uint8_t>(semantic::ExprKind::Event)) {
    return -1;
  }
  *source = program.node_resolved_source[static_cast<std::size_t>(e)];
  if (*source < 0) return -1;
  if (atom.kind == ExactRegionAtomKind::ExprExact) kind = 0;
  if (atom.kind == ExactRegionAtomKind::ExprAfter) kind = 1;
  if (atom.kind == ExactRegionAtomKind::ExprBy) kind = 2;
  return kind;
}

// A leaf started by another source's finish comes strictly after it, but
// cells treat sources as independent. So, against the same time: a leaf
// whose ancestor is still pending is pending too (the leaf's atom is implied
// and goes), and it cannot finish or have finished (the cell is empty).
void apply_onset_order(const ExactVariantBuildState& state, ExactOrderRegionExpr* region) {
  for (ExactRegionCell& cell : region->cells) {
    const std::size_t n = cell.atoms.size();
    std::vector<int> kinds(n, -1);
    std::vector<int> sources(n, -1);
    for (std::size_t i = 0; i < n; ++i) kinds[i] = source_atom(state, cell.atoms[i], &sources[i]);
    std::vector<bool> implied(n, false);
    for (std::size_t i = 0; i < n && !cell.null; ++i) {
      if (kinds[i] < 0) continue;
      const std::vector<int> ancestors = onset_ancestors(state, sources[i]);
      if (ancestors.empty()) continue;
      for (std::size_t j = 0; j < n; ++j) {
        if (j == i || implied[j] || kinds[j] != 1 || !same_var(cell.atoms[i].rhs, cell.atoms[j].rhs) ||
            std::find(ancestors.begin(), ancestors.end(), sources[j]) == ancestors.end()) {
          continue;
        }
        if (kinds[i] == 1) {
          implied[i] = true;
        } else {
          cell.null = true;
        }
        break;
      }
    }
    if (cell.null) continue;
    std::vector<ExactRegionAtom> kept;
    for (std::size_t i = 0; i < n; ++i) {
      if (!implied[i]) kept.push_back(cell.atoms[i]);
    }
    cell.atoms = std::move(kept);
  }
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
        apply_onset_order(*state, &region);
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

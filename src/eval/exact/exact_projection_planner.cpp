/*
 * Plans and emits the compiled math for one region cell, where a cell is a product of source and
 * expression atoms over time slots, with time-order atoms and a coefficient.
 * exact_projection_plan_cell_memoized picks the lowest-cost plan among three shapes: a Terminal
 * plan that keeps every residual latent time as a numeric integral; a Project plan that removes
 * one latent density time and replaces it by an interval probability; and a Sum plan that expands
 * a relation factor through the caller's ops. Plans are memoized in the state's shared planner,
 * and costs are compared lexicographically. exact_projection_emit_plan_root then walks the chosen
 * plan, carrying projected factors down to the Terminal cells, where it builds the product, gates
 * and nested integrals.
 */
#include "eval/exact/exact_projection_planner.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <tuple>
#include <utility>

#include "eval/exact/exact_build_state.hpp"
#include "eval/exact/exact_expr_distribution.hpp"
#include "eval/exact/exact_region_algebra.hpp"
#include "eval/exact/exact_supports.hpp"
#include "eval/math/compiled_math_program.hpp"

namespace tervalen {
namespace eval {
namespace detail {

namespace {

using AtomKind = ExactRegionAtomKind;
using VarKind = ExactRegionVarKind;
using NodeKind = CompiledMathNodeKind;
using ValueKind = CompiledMathValueKind;

// Time ids at or above kExactFirstLatentTime are latent. Only latent times are projected, frozen,
// kept or wrapped in integrals in this file; lower ids pass through as fixed bounds.
bool is_latent(int time) { return time >= kExactFirstLatentTime; }

// Sorts ascending and drops duplicates. It is applied to frozen and keep lists so that two lists
// with the same members give equal memo keys whatever order they were built in.
void sort_unique(std::vector<int>* values) {
  std::sort(values->begin(), values->end());
  values->erase(std::unique(values->begin(), values->end()), values->end());
}

// Linear-scan insert that keeps first-seen order. Residual times depend on that order, because it
// decides the order in which integrals are placed during emission.
void append_once(std::vector<int>* list, int value) {
  if (std::find(list->begin(), list->end(), value) == list->end()) list->push_back(value);
}

// Any of the three expression atom kinds counts as a factor when testing support overlap and when
// collecting residual times.
bool is_expr_factor_atom(const ExactRegionAtom& atom) {
  return atom.kind == AtomKind::ExprBy || atom.kind == AtomKind::ExprAfter ||
         atom.kind == AtomKind::ExprExact;
}

// Only By and After atoms are relation factors that ops->expand may materialize. ExprExact is a
// density, and it is reached through projection candidates instead.
bool is_relation_factor_atom(const ExactRegionAtom& atom) {
  return atom.kind == AtomKind::ExprBy || atom.kind == AtomKind::ExprAfter;
}

// The lhs id is the expression and the rhs id is the time slot. density is always 0 here, and
// exact_projection_materialize_relation_factor rejects any factor whose density is non-zero.
ExactOrderRegionExprValueFactor relation_factor_of(const ExactRegionAtom& atom) {
  ExactOrderRegionExprValueFactor factor;
  factor.expr = atom.lhs.id;
  factor.time = atom.rhs.id;
  factor.by = atom.kind == AtomKind::ExprBy ? 1 : 0;
  factor.inclusive = atom.inclusive;
  factor.density = 0;
  return factor;
}

// Clamps a count to INT32_MAX, so a very large count cannot wrap negative and make a plan look
// cheap under the lexicographic cost order.
std::int32_t saturating(std::size_t n) {
  return static_cast<std::int32_t>(
      std::min<std::size_t>(n, static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
}

// Picks the source support for a source-density candidate and the expression support otherwise, so
// overlap tests compare like with like.
const std::vector<int>& subject_support(const ExactVariantBuildState& state,
                                        ExactProjectionFactorKind kind, int subject) {
  return kind == ExactProjectionFactorKind::SourceDensity ? exact_source_support(state, subject)
                                                          : exact_expr_support(state, subject);
}

// A Sum with no children and a null cell emits the constant 0. It stands for a cell that
// contributes nothing, while still passing next_time through.
ExactProjectionPlanPtr zero_plan(int next_time) {
  auto plan = std::make_shared<ExactProjectionPlan>();
  plan->kind = ExactProjectionPlanKind::Sum;
  plan->next_time = next_time;
  plan->cell.null = true;
  return plan;
}

// parts[3] starts at the number of cells in the union. Each child then adds to parts 0, 2, 3, 4
// and 5, but parts[1] takes the maximum. For example, children whose parts[1] are 2 and 3 give 3,
// not 5.
ExactProjectionCost sum_cost(const std::vector<ExactProjectionPlanPtr>& children,
                             std::size_t cell_count) {
  ExactProjectionCost cost;
  cost.parts[3] = saturating(cell_count);
  for (const ExactProjectionPlanPtr& child : children) {
    const auto& c = child->cost.parts;
    cost.parts[0] += c[0];
    cost.parts[1] = std::max(cost.parts[1], c[1]);
    cost.parts[2] += c[2];
    cost.parts[3] += c[3];
    cost.parts[4] += c[4];
    cost.parts[5] += c[5];
  }
  return cost;
}

// Interns an ops table by value so it can be part of a memo key. A null ops gives 0, and otherwise
// the id is the 1-based index of the first equal entry. For example, the first distinct ops gets
// 1, and an equal ops seen later also gets 1.
int ops_id(ExactProjectionPlannerState* planner, const ExactProjectionRelationOps* ops) {
  if (ops == nullptr) return 0;
  for (std::size_t i = 0; i < planner->ops.size(); ++i) {
    if (planner->ops[i] == *ops) return static_cast<int>(i) + 1;
  }
  planner->ops.push_back(*ops);
  return static_cast<int>(planner->ops.size());
}

// An onset ancestor pinned in the cell: the source's values are conditioned
// on it finishing at that time.
struct Pin {
  // -1 in both fields means no ancestor is pinned. Callers test source == -1.
  int source = -1;
  int time = -1;
};

// The nearest onset ancestor of the source (of a pool: of its members) that
// the cell pins to a time.
Pin pinned_ancestor(const ExactVariantBuildState& state, const ExactRegionCell& cell, int source) {
  // Ids from leaf_count upward name pools. For a pool, the search starts from each resolved member
  // instead of the pool id, and the first pinned match wins, in member order and then in
  // onset-chain order.
  const runtime::ExactEvaluationProgram& program = state.program;
  std::vector<int> starts{source};
  const int pool = source - program.leaf_count;
  if (pool >= 0 && static_cast<std::size_t>(pool) < program.pool_k.size()) {
    const std::size_t p = static_cast<std::size_t>(pool);
    starts.assign(program.pool_member_resolved.begin() + program.pool_member_offsets[p],
                  program.pool_member_resolved.begin() + program.pool_member_offsets[p + 1]);
  }
  for (int start : starts) {
    for (int x : exact_source_onset_chain(state, start)) {
      const int time = exact_order_region_exact_time_for_source(cell, x);
      if (time != kExactNoTime) return Pin{x, time};
    }
  }
  return Pin{};
}

// Node of a source or expression quantity at a time slot.
int quantity_node(ExactVariantBuildState* state, bool expression, int subject, ValueKind kind,
                  int time, int scope, Pin pin = {}) {
  // Expressions go through compile_expr_value_node and ignore the pin. For sources, any value kind
  // other than density or cdf becomes a survival node.
  if (expression) return compile_expr_value_node(state, subject, kind, time, scope);
  const NodeKind node_kind = kind == ValueKind::density ? NodeKind::source_density
                             : kind == ValueKind::cdf   ? NodeKind::source_cdf
                                                        : NodeKind::source_survival;
  return compiled_math_source_node(state->math, node_kind, subject, time, scope, -1, pin.source,
                                   pin.time);
}

// Selects the strict or non-strict gate node. The rest of the arguments are passed through
// unchanged.
int gate(ExactVariantBuildState* state, int child, int time_slot, int gate_slot, bool strict,
         ValueKind kind) {
  return strict ? compiled_math_strict_time_gate_node(state->math, child, time_slot, gate_slot, kind)
                : compiled_math_time_gate_node(state->math, child, time_slot, gate_slot, kind);
}

// CDF at the smallest of the upper times.
int cdf_min_node(ExactVariantBuildState* state, bool expression, int subject,
                 const std::vector<int>& upper, int scope, Pin pin = {}) {
  // With no upper bound the CDF factor is the constant 1, and one bound needs no gating.
  if (upper.empty()) return compiled_math_constant(state->math, 1.0);
  if (upper.size() == 1) {
    return quantity_node(state, expression, subject, ValueKind::cdf, upper[0], scope, pin);
  }
  // Builds one CDF term per upper time and gates it against every other upper time. The gate is
  // strict only against earlier indices (j < i), so two equal upper times are treated
  // asymmetrically and a tie does not keep both terms. For example, uppers {a, b} give cdf(a)
  // gated by b and cdf(b) gated strictly by a.
  std::vector<std::int32_t> terms;
  for (std::size_t i = 0; i < upper.size(); ++i) {
    int term = quantity_node(state, expression, subject, ValueKind::cdf, upper[i], scope, pin);
    for (std::size_t j = 0; j < upper.size(); ++j) {
      if (j == i) continue;
      term = gate(state, term, upper[j], upper[i], j < i, ValueKind::cdf);
    }
    terms.push_back(term);
  }
  return compiled_math_algebra_node(state->math, NodeKind::sum, terms, ValueKind::cdf);
}

// Survival at the largest of the lower times.
int survival_max_node(ExactVariantBuildState* state, bool expression, int subject,
                      const std::vector<int>& lower, int scope, Pin pin = {}) {
  // Mirror of cdf_min_node for lower bounds. No lower bound gives 1, and one bound needs no
  // gating.
  if (lower.empty()) return compiled_math_constant(state->math, 1.0);
  if (lower.size() == 1) {
    return quantity_node(state, expression, subject, ValueKind::survival, lower[0], scope, pin);
  }
  // The gate arguments are swapped compared with cdf_min_node (lower[i] before lower[j]), so the
  // kept term is the one at the largest lower time. The strict-by-index rule breaks ties in the
  // same way.
  std::vector<std::int32_t> terms;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    int term = quantity_node(state, expression, subject, ValueKind::survival, lower[i], scope, pin);
    for (std::size_t j = 0; j < lower.size(); ++j) {
      if (j == i) continue;
      term = gate(state, term, lower[i], lower[j], j < i, ValueKind::survival);
    }
    terms.push_back(term);
  }
  return compiled_math_algebra_node(state->math, NodeKind::sum, terms, ValueKind::survival);
}

// Probability of lying between the largest lower and the smallest upper time.
int interval_partition_node(ExactVariantBuildState* state, bool expression, int subject,
                            const std::vector<int>& lower, const std::vector<int>& upper,
                            int scope, Pin pin = {}) {
  // One-sided intervals reduce to a CDF or a survival factor, so the pairwise terms below are only
  // built when both sides are present.
  if (lower.empty()) return cdf_min_node(state, expression, subject, upper, scope, pin);
  if (upper.empty()) return survival_max_node(state, expression, subject, lower, scope, pin);
  // Builds |lower| × |upper| terms, each being cdf(upper j) − cdf(lower i). For example, lowers
  // {a, b} and upper {c} give two terms.
  std::vector<std::int32_t> terms;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    for (std::size_t j = 0; j < upper.size(); ++j) {
      const int hi = quantity_node(state, expression, subject, ValueKind::cdf, upper[j], scope, pin);
      const int lo = quantity_node(state, expression, subject, ValueKind::cdf, lower[i], scope, pin);
      const int minus_lo =
          compiled_math_unary_node(state->math, NodeKind::negate, lo, ValueKind::value);
      int term = compiled_math_algebra_node(state->math, NodeKind::clean_sum, {hi, minus_lo},
                                            ValueKind::value);
      // The first gate compares the pair's own upper and lower times. The two loops then gate
      // lower[i] against the other lowers and upper[j] against the other uppers, with the same
      // strict-by-index tie rule used in cdf_min_node.
      term = gate(state, term, upper[j], lower[i], false, ValueKind::value);
      for (std::size_t k = 0; k < lower.size(); ++k) {
        if (k == i) continue;
        term = gate(state, term, lower[i], lower[k], k < i, ValueKind::value);
      }
      for (std::size_t k = 0; k < upper.size(); ++k) {
        if (k == j) continue;
        term = gate(state, term, upper[k], upper[j], k < j, ValueKind::value);
      }
      terms.push_back(term);
    }
  }
  return compiled_math_algebra_node(state->math, NodeKind::sum, terms, ValueKind::value);
}

// Each subject's bounds, in subject order.
struct SubjectBounds {
  // kExactNoTime means the cell has no exact atom for the subject. When exact is set, emission
  // uses the density and ignores lower and upper.
  int exact = kExactNoTime;
  std::vector<int> lower;
  std::vector<int> upper;
};

}  // namespace

// Lexicographic over the parts array, so parts[0] dominates and the later parts only break ties.
bool exact_projection_cost_less(const ExactProjectionCost& a, const ExactProjectionCost& b) {
  return a.parts < b.parts;
}

// Two ops tables are equal when all three callbacks compare equal. ops_id relies on this to share
// memo entries.
bool operator==(const ExactProjectionRelationOps& a, const ExactProjectionRelationOps& b) {
  return a.overlaps_context == b.overlaps_context && a.can_collapse == b.can_collapse &&
         a.expand == b.expand;
}

// The atoms are compared position by position, so keys only match across orderings if the cells
// were canonicalized first, as exact_projection_plan_cell_memoized does before building a key.
bool operator==(const ExactProjectionMemoKey& a, const ExactProjectionMemoKey& b) {
  if (a.next_time != b.next_time || a.ops_id != b.ops_id || a.frozen != b.frozen ||
      a.keep != b.keep) {
    return false;
  }
  const ExactRegionCell& x = a.cell;
  const ExactRegionCell& y = b.cell;
  if (x.null != y.null || !(x.coefficient == y.coefficient) || x.atoms.size() != y.atoms.size() ||
      x.equalities != y.equalities) {
    return false;
  }
  for (std::size_t i = 0; i < x.atoms.size(); ++i) {
    if (!exact_region_atom_equal(x.atoms[i], y.atoms[i])) return false;
  }
  return true;
}

// The hash feeds in the same fields that operator== compares.
std::size_t ExactProjectionMemoKeyHash::operator()(const ExactProjectionMemoKey& key) const {
  auto widen = [](int v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); };
  std::uint64_t h = compiled_math_hash_combine(widen(key.next_time), widen(key.ops_id));
  h = compiled_math_hash_combine(h, key.cell.null ? 1 : 0);
  // A zero coefficient hashes as 0, so 0.0 and -0.0, which compare equal, cannot land in different
  // buckets through std::hash<double>.
  h = compiled_math_hash_combine(
      h, key.cell.coefficient == 0.0 ? 0 : std::hash<double>{}(key.cell.coefficient));
  for (const ExactRegionAtom& atom : key.cell.atoms) {
    h = compiled_math_hash_combine(h, static_cast<std::uint64_t>(atom.kind));
    h = compiled_math_hash_combine(h, static_cast<std::uint64_t>(atom.lhs.kind));
    h = compiled_math_hash_combine(h, widen(atom.lhs.id));
    h = compiled_math_hash_combine(h, static_cast<std::uint64_t>(atom.rhs.kind));
    h = compiled_math_hash_combine(h, widen(atom.rhs.id));
    // inclusive and strict are packed into two bits of one hashed word.
    h = compiled_math_hash_combine(h, (atom.inclusive ? 2u : 0u) | (atom.strict ? 1u : 0u));
  }
  for (const ExactRegionEquality& eq : key.cell.equalities) {
    h = compiled_math_hash_combine(h, widen(eq.a));
    h = compiled_math_hash_combine(h, widen(eq.b));
    h = compiled_math_hash_combine(h, static_cast<std::uint64_t>(eq.mass) * 4 +
                                          static_cast<std::uint64_t>(eq.origin));
  }
  for (int t : key.frozen) h = compiled_math_hash_combine(h, widen(t));
  // The separator keeps frozen {5} with keep {} from hashing the same sequence as frozen {} with
  // keep {5}.
  h = compiled_math_hash_combine(h, 0xf00dULL);
  for (int t : key.keep) h = compiled_math_hash_combine(h, widen(t));
  return static_cast<std::size_t>(h);
}

// ---------------------------------------------------------------------------
// Bounds and candidates

void exact_order_region_reduce_bounds(const ExactOrderRegionTimeClosure& closure,
                                      std::vector<int>* list, bool lower) {
  // Keeps x unless some other entry y dominates it under the closure's canonical relation. For
  // example, lowers {t5, t6} with t5 before t6 keep only t6. Repeated ids collapse through
  // append_once.
  std::vector<int> kept;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const int x = (*list)[i];
    bool dominated = false;
    for (std::size_t j = 0; j < list->size() && !dominated; ++j) {
      const int y = (*list)[j];
      if (y == x) continue;
      // A lower bound below another lower bound, or an upper bound above
      // another upper bound, says nothing more.
      dominated = lower ? exact_order_region_canonical_relation(closure, x, y) != 0
                        : exact_order_region_canonical_relation(closure, y, x) != 0;
    }
    if (!dominated) append_once(&kept, x);
  }
  *list = std::move(kept);
}

bool exact_order_region_projection_bounds(const ExactRegionCell& cell, int time,
                                          ExactOrderRegionProjectionBounds* bounds) {
  // A contradictory cell has no bounds, and the false return makes callers skip it.
  const ExactOrderRegionTimeClosure closure = exact_order_region_build_time_closure(cell);
  if (closure.contradictory) return false;
  const std::size_t pos = exact_order_region_time_pos(closure, time);
  // Works on the representative of the time's class in the closure. A time the closure does not
  // know is used as it stands.
  const int self = pos < closure.times.size() ? closure.representative[pos] : time;
  ExactOrderRegionProjectionBounds out;
  for (const int r : exact_order_region_canonical_time_ids(closure)) {
    if (r == self) continue;
    // Every other canonical time related before self becomes a lower bound, except the origin, and
    // every time related after self becomes an upper bound.
    if (r != kExactOriginTime && exact_order_region_canonical_relation(closure, r, self) != 0) {
      out.lower.push_back(r);
    }
    if (exact_order_region_canonical_relation(closure, self, r) != 0) out.upper.push_back(r);
  }
  // The evaluation time is always among the upper candidates, so an interval is closed above
  // unless a tighter upper bound removes it in the reduction.
  append_once(&out.upper, kExactEvaluationTime);
  exact_order_region_reduce_bounds(closure, &out.lower, true);
  exact_order_region_reduce_bounds(closure, &out.upper, false);
  *bounds = std::move(out);
  return true;
}

int exact_order_region_projection_latent_dependency_count(
    const ExactOrderRegionProjectionBounds& bounds, int* out) {
  // Counts distinct latent times across both bound lists. A time listed on both sides counts once,
  // and non-latent bounds count zero.
  std::vector<int> latent;
  for (int t : bounds.lower) {
    if (is_latent(t)) latent.push_back(t);
  }
  for (int t : bounds.upper) {
    if (is_latent(t)) latent.push_back(t);
  }
  sort_unique(&latent);
  const int count = static_cast<int>(latent.size());
  if (out != nullptr) *out = count;
  return count;
}

std::vector<ExactOrderRegionProjectionCandidate> exact_order_region_projection_candidates(
    const ExactVariantBuildState& state, const ExactRegionCell& cell,
    const std::vector<int>& frozen) {
  // Expression ids are only taken as candidates when they index state.expr_supports, and source
  // ids only when they are below state.source_count.
  const int expr_count = static_cast<int>(state.expr_supports.size());
  std::vector<ExactOrderRegionProjectionCandidate> out;
  for (std::size_t a = 0; a < cell.atoms.size(); ++a) {
    const ExactRegionAtom& atom = cell.atoms[a];
    ExactOrderRegionProjectionCandidate candidate;
    // Only density atoms can be candidates: an Exact atom on a source or an ExprExact atom on an
    // expression.
    if (atom.kind == AtomKind::Exact && atom.lhs.id >= 0 && atom.lhs.id < state.source_count) {
      candidate.kind = ExactProjectionFactorKind::SourceDensity;
    } else if (atom.kind == AtomKind::ExprExact && atom.lhs.id >= 0 && atom.lhs.id < expr_count) {
      candidate.kind = ExactProjectionFactorKind::ExprDensity;
    } else {
      continue;
    }
    candidate.subject = atom.lhs.id;
    candidate.time = atom.rhs.id;
    const int t = candidate.time;
    // Frozen times are bounds that an enclosing projection still needs, so they are never
    // projected here.
    if (!is_latent(t) || std::find(frozen.begin(), frozen.end(), t) != frozen.end()) continue;

    // The candidate's time may appear elsewhere only in TimeOrder atoms, and in no equality that
    // links it to a different time. That way, removing the density leaves nothing but order
    // constraints, which the bounds capture.
    bool usable = true;
    for (std::size_t b = 0; b < cell.atoms.size() && usable; ++b) {
      if (b == a) continue;
      const ExactRegionAtom& other = cell.atoms[b];
      const bool mentions = (other.lhs.kind == VarKind::Time && other.lhs.id == t) ||
                            (other.rhs.kind == VarKind::Time && other.rhs.id == t);
      if (mentions && other.kind != AtomKind::TimeOrder) usable = false;
    }
    for (const ExactRegionEquality& eq : cell.equalities) {
      if ((eq.a == t || eq.b == t) && eq.a != eq.b) usable = false;
    }
    if (!usable) continue;

    ExactOrderRegionProjectionBounds bounds;
    if (!exact_order_region_projection_bounds(cell, t, &bounds)) continue;

    // Independence checks: the subject's support must not overlap any expression factor. An
    // expression candidate also must not overlap any bounded source, and a source candidate must
    // not be an onset ancestor of another bounded source.
    const std::vector<int>& support = subject_support(state, candidate.kind, candidate.subject);
    for (std::size_t b = 0; b < cell.atoms.size() && usable; ++b) {
      if (b == a) continue;
      const ExactRegionAtom& other = cell.atoms[b];
      if (is_expr_factor_atom(other)) {
        if (supports_overlap(support, exact_expr_support(state, other.lhs.id))) usable = false;
      } else if (candidate.kind == ExactProjectionFactorKind::ExprDensity &&
                 other.lhs.kind == VarKind::Source &&
                 (other.kind == AtomKind::Exact || other.kind == AtomKind::Lower ||
                  other.kind == AtomKind::Upper)) {
        if (supports_overlap(support, exact_source_support(state, other.lhs.id))) usable = false;
      } else if (candidate.kind == ExactProjectionFactorKind::SourceDensity &&
                 other.lhs.kind == VarKind::Source &&
                 (other.kind == AtomKind::Exact || other.kind == AtomKind::Lower ||
                  other.kind == AtomKind::Upper) &&
                 exact_source_is_onset_ancestor(state, candidate.subject, other.lhs.id)) {
        // The source's values are conditioned on this pin; integrating it
        // out alone would lose the condition.
        usable = false;
      }
    }
    if (!usable) continue;
    candidate.lower = std::move(bounds.lower);
    candidate.upper = std::move(bounds.upper);
    out.push_back(std::move(candidate));
  }
  // Fewest latent dependencies first, then kind, subject and time. This gives a deterministic
  // order, and the planner's cost-bound pruning tends to see cheaper candidates early.
  auto rank = [](const ExactOrderRegionProjectionCandidate& c) {
    ExactOrderRegionProjectionBounds b{c.lower, c.upper};
    return std::make_tuple(exact_order_region_projection_latent_dependency_count(b, nullptr),
                           static_cast<int>(c.kind), c.subject, c.time);
  };
  std::stable_sort(out.begin(), out.end(),
                   [&](const ExactOrderRegionProjectionCandidate& x,
                       const ExactOrderRegionProjectionCandidate& y) { return rank(x) < rank(y); });
  return out;
}

// ---------------------------------------------------------------------------
// Relation factors

std::vector<ExactOrderRegionExprValueFactor> exact_projection_materializable_relation_factors(
    const ExactRegionCell& cell) {
  // Duplicates are sorted out, so a factor that appears in several atoms is materialized once.
  std::vector<ExactOrderRegionExprValueFactor> out;
  for (const ExactRegionAtom& atom : cell.atoms) {
    if (is_relation_factor_atom(atom)) out.push_back(relation_factor_of(atom));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<ExactOrderRegionExprValueFactor> exact_projection_coupled_relation_factors(
    const ExactVariantBuildState& state, const ExactRegionCell& cell,
    const ExactProjectionRelationOps* ops) {
  std::vector<ExactOrderRegionExprValueFactor> out;
  for (const ExactOrderRegionExprValueFactor& factor :
       exact_projection_materializable_relation_factors(cell)) {
    // A factor is coupled when its time is latent, when ops reports that the expression cannot
    // collapse, or when ops reports overlap with the cell. Without ops, only the latent-time test
    // applies. A cell with any coupled factor gets no Terminal plan.
    bool coupled = is_latent(factor.time);
    if (!coupled && ops != nullptr && ops->can_collapse != nullptr) {
      coupled = !ops->can_collapse(state, factor.expr);
    }
    if (!coupled && ops != nullptr && ops->overlaps_context != nullptr) {
      coupled = ops->overlaps_context(state, cell, factor.expr);
    }
    if (coupled) out.push_back(factor);
  }
  return out;
}

bool exact_projection_materialize_relation_factor(const ExactVariantBuildState& state,
                                                  const ExactRegionCell& cell,
                                                  const ExactOrderRegionExprValueFactor& factor,
                                                  const ExactProjectionRelationOps* ops,
                                                  ExactOrderRegionBuilder* builder,
                                                  ExactOrderRegionExpr* out) {
  // Density factors, and ops without expand, cannot be materialized. A false return makes the
  // planner drop this option.
  if (factor.density != 0 || ops == nullptr || ops->expand == nullptr) return false;
  ExactOrderRegionExpr expanded;
  if (!ops->expand(state, factor, builder, &expanded)) return false;
  // The factor is replaced by its expansion, not kept beside it.
  ExactRegionCell rest = cell;
  const AtomKind kind = factor.by ? AtomKind::ExprBy : AtomKind::ExprAfter;
  rest.atoms.erase(std::remove_if(rest.atoms.begin(), rest.atoms.end(),
                                  [&](const ExactRegionAtom& atom) {
                                    return atom.kind == kind && atom.lhs.id == factor.expr &&
                                           atom.rhs.id == factor.time &&
                                           atom.inclusive == factor.inclusive;
                                  }),
                   rest.atoms.end());
  ExactOrderRegionExpr base;
  base.cells.push_back(std::move(rest));
  *out = exact_order_region_conjoin(base, expanded);
  return true;
}

// ---------------------------------------------------------------------------
// Plans

void exact_projection_append_residual_latent_times(std::vector<int>* list,
                                                   const ExactRegionCell& cell) {
  // Collects latent times in a fixed order: rhs of Exact, then Lower, then Upper atoms, then
  // expression factor atoms, then both ends of TimeOrder atoms.
  // exact_projection_emit_terminal_node repeats this sequence.
  for (const AtomKind kind : {AtomKind::Exact, AtomKind::Lower, AtomKind::Upper}) {
    for (const ExactRegionAtom& atom : cell.atoms) {
      if (atom.kind == kind && is_latent(atom.rhs.id)) append_once(list, atom.rhs.id);
    }
  }
  for (const ExactRegionAtom& atom : cell.atoms) {
    if (is_expr_factor_atom(atom) && is_latent(atom.rhs.id)) append_once(list, atom.rhs.id);
  }
  for (const ExactRegionAtom& atom : cell.atoms) {
    if (atom.kind != AtomKind::TimeOrder) continue;
    if (is_latent(atom.lhs.id)) append_once(list, atom.lhs.id);
    if (is_latent(atom.rhs.id)) append_once(list, atom.rhs.id);
  }
}

ExactProjectionPlanPtr exact_projection_make_terminal_plan(ExactRegionCell cell,
                                                           const std::vector<int>& keep,
                                                           int next_time) {
  exact_order_region_canonicalize_term(&cell);
  // A null or zero cell yields no Terminal plan. The memoized planner turns such cells into
  // zero_plan before it ever gets here.
  if (cell.null || cell.coefficient == 0.0) return nullptr;
  // keep holds latent bounds required by enclosing projections. They count as residual times, so
  // their integrals show up in the cost.
  std::vector<int> residual = keep;
  exact_projection_append_residual_latent_times(&residual, cell);
  sort_unique(&residual);
  std::size_t relation_factors = 0;
  for (const ExactRegionAtom& atom : cell.atoms) {
    if (is_relation_factor_atom(atom)) ++relation_factors;
  }
  const std::int32_t r = saturating(residual.size());
  const std::int32_t factors = saturating(1 + relation_factors);
  auto plan = std::make_shared<ExactProjectionPlan>();
  plan->kind = ExactProjectionPlanKind::Terminal;
  // For example, 2 residual times, one By atom, 4 atoms and no equalities give factors = 2 and
  // parts {2, 2, 2, 2, 6, 2}.
  plan->cost.parts = {{r, r, r, factors,
                       saturating(static_cast<std::size_t>(factors) + cell.atoms.size() +
                                  cell.equalities.size()),
                       r}};
  plan->next_time = next_time;
  plan->cell = std::move(cell);
  return plan;
}

ExactProjectionPlanPtr exact_projection_make_project_plan(
    ExactVariantBuildState* state, const ExactRegionCell& cell,
    const ExactOrderRegionProjectionCandidate& candidate, const std::vector<int>& frozen,
    const std::vector<int>& keep, const ExactProjectionRelationOps* ops, int next_time) {
  // Removes the candidate's density atom and every order atom on its time, then canonicalizes. A
  // reduced cell that becomes null cannot be projected.
  ExactRegionCell reduced = cell;
  if (candidate.kind == ExactProjectionFactorKind::SourceDensity) {
    exact_order_region_remove_exact_source_time(&reduced, candidate.subject, candidate.time);
  } else {
    exact_order_region_remove_expr_density_time(&reduced, candidate.subject, candidate.time);
  }
  exact_order_region_remove_orders_touching_time(&reduced, candidate.time);
  exact_order_region_canonicalize_term(&reduced);
  if (reduced.null) return nullptr;

  std::vector<int> child_frozen = frozen;
  std::vector<int> child_keep = keep;
  // The projected source stays conditioned on its pinned ancestor, so that
  // pin must outlive it in the reduced cell.
  if (candidate.kind == ExactProjectionFactorKind::SourceDensity) {
    const Pin pin = pinned_ancestor(*state, cell, candidate.subject);
    if (is_latent(pin.time)) {
      child_frozen.push_back(pin.time);
      child_keep.push_back(pin.time);
    }
  }
  // Latent bounds of the projected interval are frozen so the child cannot project them away,
  // because the enclosing interval factor reads them. They are also kept so the child's terminal
  // cost counts their integrals.
  for (const std::vector<int>* list : {&candidate.lower, &candidate.upper}) {
    for (int t : *list) {
      if (!is_latent(t)) continue;
      child_frozen.push_back(t);
      child_keep.push_back(t);
    }
  }
  ExactProjectionPlanPtr child;
  if (!exact_projection_plan_cell_memoized(state, std::move(reduced), std::move(child_frozen),
                                           std::move(child_keep), ops, next_time, &child)) {
    return nullptr;
  }
  // The child's cost is extended by this projection: v latent bound dependencies are added to
  // parts 2 and 5, and the bound count plus one is added to parts 4.
  const int v = exact_order_region_projection_latent_dependency_count(
      ExactOrderRegionProjectionBounds{candidate.lower, candidate.upper}, nullptr);
  const auto& c = child->cost.parts;
  auto plan = std::make_shared<ExactProjectionPlan>();
  plan->kind = ExactProjectionPlanKind::Project;
  plan->cost.parts = {{c[0], std::max(c[1], 0), c[2] + v, c[3],
                       c[4] + saturating(candidate.lower.size() + candidate.upper.size() + 1),
                       c[5] + v}};
  // next_time comes from the child, because the child may have allocated fresh times while
  // materializing.
  plan->next_time = child->next_time;
  plan->factors.push_back(candidate);
  plan->children.push_back(std::move(child));
  plan->cell.null = true;
  return plan;
}

ExactProjectionPlanPtr exact_projection_make_materialized_plan(
    ExactVariantBuildState* state, const ExactRegionCell& cell,
    const ExactOrderRegionExprValueFactor& factor, const std::vector<int>& frozen,
    const std::vector<int>& keep, const ExactProjectionRelationOps* ops, int next_time,
    const ExactProjectionCost* best) {
  // The builder starts at next_time, and expand may allocate fresh times from it. The simplified
  // union is planned cell by cell.
  ExactOrderRegionBuilder builder{next_time};
  ExactOrderRegionExpr expanded;
  if (!exact_projection_materialize_relation_factor(*state, cell, factor, ops, &builder,
                                                    &expanded)) {
    return nullptr;
  }
  expanded = exact_order_region_minimize_positive_union(exact_order_region_simplify(expanded));
  // An expansion that simplifies to nothing contributes zero, but still passes on the times the
  // builder consumed.
  if (expanded.cells.empty()) return zero_plan(builder.next_time);

  auto plan = std::make_shared<ExactProjectionPlan>();
  plan->kind = ExactProjectionPlanKind::Sum;
  plan->cell.null = true;
  // Each child starts where the previous child's fresh times ended, so sibling cells never reuse a
  // time id.
  int time = builder.next_time;
  for (const ExactRegionCell& part : expanded.cells) {
    ExactProjectionPlanPtr child;
    if (!exact_projection_plan_cell_memoized(state, part, frozen, keep, ops, time, &child)) {
      return nullptr;
    }
    time = child->next_time;
    plan->children.push_back(std::move(child));
    // The cost is recomputed after each child, and the plan is abandoned once its partial sum is
    // not strictly cheaper than best. Child failure also abandons it.
    plan->cost = sum_cost(plan->children, expanded.cells.size());
    if (best != nullptr && !exact_projection_cost_less(plan->cost, *best)) return nullptr;
  }
  plan->next_time = time;
  return plan;
}

bool exact_projection_plan_cell_memoized(ExactVariantBuildState* state, ExactRegionCell cell,
                                         std::vector<int> frozen, std::vector<int> keep,
                                         const ExactProjectionRelationOps* ops, int next_time,
                                         ExactProjectionPlanPtr* out) {
  // Canonicalizing and sorting first make equal inputs produce equal memo keys.
  exact_order_region_canonicalize_term(&cell);
  sort_unique(&frozen);
  sort_unique(&keep);
  if (!state->projection_planner) {
    state->projection_planner = std::make_shared<ExactProjectionPlannerState>();
  }
  // Held so that a nested planning call cannot drop the planner under us.
  const std::shared_ptr<ExactProjectionPlannerState> planner = state->projection_planner;

  // Only cells that have something to materialize depend on next_time. Everywhere else next_time
  // is left out of the key so that plans are shared.
  std::vector<ExactOrderRegionExprValueFactor> materializable;
  if (ops != nullptr && ops->expand != nullptr) {
    materializable = exact_projection_materializable_relation_factors(cell);
  }

  ExactProjectionMemoKey key;
  key.cell = cell;
  key.frozen = frozen;
  key.keep = keep;
  // For example, the same cell planned at next_time 10 and at 14 shares one entry with key -1, and
  // the cached plan is returned with its next_time patched.
  key.next_time = materializable.empty() ? -1 : next_time;
  key.ops_id = ops_id(planner.get(), ops);

  const auto found = planner->memo.find(key);
  if (found != planner->memo.end()) {
    const ExactProjectionPlanPtr& plan = found->second.plan;
    // A null plan is either a cached failure or the placeholder of a planning call still running
    // for this key. Returning false breaks recursion that reaches the same key again.
    if (!plan) return false;
    if (key.next_time == -1 && plan->next_time != next_time) {
      // The copy is shallow: the children stay shared with the cached plan, and only the top-level
      // next_time changes.
      auto copy = std::make_shared<ExactProjectionPlan>(*plan);
      copy->next_time = next_time;
      *out = std::move(copy);
    } else {
      *out = plan;
    }
    return true;
  }
  // The placeholder is inserted before planning starts, so nested calls see this key as in
  // progress.
  planner->memo.emplace(key, ExactProjectionMemoEntry{});

  ExactProjectionPlanPtr best;
  if (cell.null || cell.coefficient == 0.0) {
    best = zero_plan(next_time);
  } else {
    const std::vector<ExactOrderRegionExprValueFactor> coupled =
        exact_projection_coupled_relation_factors(*state, cell, ops);
    const std::vector<ExactOrderRegionProjectionCandidate> candidates =
        exact_order_region_projection_candidates(*state, cell, frozen);
    // The Terminal plan is the baseline when no relation factor is coupled. Otherwise only
    // projection or materialization can produce a plan.
    if (coupled.empty()) best = exact_projection_make_terminal_plan(cell, keep, next_time);

    for (const ExactOrderRegionProjectionCandidate& candidate : candidates) {
      // A project plan costs its child plus these fixed additions, so the additions alone, over a
      // zero child, bound it from below. If that bound is already not cheaper than best, the
      // subplan is never built.
      if (best) {
        const int d = exact_order_region_projection_latent_dependency_count(
            ExactOrderRegionProjectionBounds{candidate.lower, candidate.upper}, nullptr);
        ExactProjectionCost estimate;
        estimate.parts = {{0, 0, d, 0,
                           saturating(candidate.lower.size() + candidate.upper.size() + 1), d}};
        if (!exact_projection_cost_less(estimate, best->cost)) continue;
      }
      ExactProjectionPlanPtr plan = exact_projection_make_project_plan(state, cell, candidate,
                                                                       frozen, keep, ops, next_time);
      if (plan && (!best || exact_projection_cost_less(plan->cost, best->cost))) {
        best = std::move(plan);
      }
    }
    // Each materializable factor is tried with best's cost passed in, so the expansion can stop
    // partway through.
    for (const ExactOrderRegionExprValueFactor& factor : materializable) {
      ExactProjectionPlanPtr plan = exact_projection_make_materialized_plan(
          state, cell, factor, frozen, keep, ops, next_time, best ? &best->cost : nullptr);
      if (plan && (!best || exact_projection_cost_less(plan->cost, best->cost))) {
        best = std::move(plan);
      }
    }
  }
  // The entry is looked up again by key instead of through the earlier iterator, because nested
  // calls may have rehashed the memo. Failures are stored too, so they are not retried.
  planner->memo[key].plan = best;
  if (!best) return false;
  *out = std::move(best);
  return true;
}

// ---------------------------------------------------------------------------
// Emission

int exact_projection_raw_integral_upper_time(const ExactRegionCell& cell, int time) {
  // Direct upper neighbours come from TimeOrder atoms that have this time on the left. For
  // example, t7 < t8 and t8 < eval reduce {t8, eval} to t8. Several incomparable uppers, or no
  // uppers at all, fall back to the evaluation time.
  std::vector<int> uppers;
  for (const ExactRegionAtom& atom : cell.atoms) {
    if (atom.kind == AtomKind::TimeOrder && atom.lhs.id == time && atom.rhs.id != time) {
      append_once(&uppers, atom.rhs.id);
    }
  }
  if (uppers.empty()) return kExactEvaluationTime;
  append_once(&uppers, kExactEvaluationTime);
  const ExactOrderRegionTimeClosure closure = exact_order_region_build_time_closure(cell);
  exact_order_region_reduce_bounds(closure, &uppers, false);
  return uppers.size() == 1 ? uppers[0] : kExactEvaluationTime;
}

// Public wrappers around the shared helpers. Source versions pass no pin, and expression versions
// route through compile_expr_value_node.
int exact_order_region_source_cdf_min_node(ExactVariantBuildState* state, int source,
                                           const std::vector<int>& upper, int scope) {
  return cdf_min_node(state, false, source, upper, scope);
}
int exact_order_region_source_survival_max_node(ExactVariantBuildState* state, int source,
                                                const std::vector<int>& lower, int scope) {
  return survival_max_node(state, false, source, lower, scope);
}
int exact_order_region_source_interval_partition_node(ExactVariantBuildState* state, int source,
                                                      const std::vector<int>& lower,
                                                      const std::vector<int>& upper, int scope) {
  return interval_partition_node(state, false, source, lower, upper, scope);
}
int exact_order_region_expr_cdf_min_node(ExactVariantBuildState* state, int expr,
                                         const std::vector<int>& upper, int scope) {
  return cdf_min_node(state, true, expr, upper, scope);
}
int exact_order_region_expr_survival_max_node(ExactVariantBuildState* state, int expr,
                                              const std::vector<int>& lower, int scope) {
  return survival_max_node(state, true, expr, lower, scope);
}
int exact_order_region_expr_interval_partition_node(ExactVariantBuildState* state, int expr,
                                                    const std::vector<int>& lower,
                                                    const std::vector<int>& upper, int scope) {
  return interval_partition_node(state, true, expr, lower, upper, scope);
}

bool exact_projection_emit_terminal_node(ExactVariantBuildState* state,
                                         const ExactRegionCell& input, int scope,
                                         const std::vector<ExactProjectionFactor>& enclosing,
                                         int* out_node, ExactRegionCell* emitted_cell,
                                         std::vector<int>* residual) {
  // The residual starts with the latent bounds of enclosing projections, because their interval
  // factors read those times and must sit inside the matching integrals.
  ExactRegionCell cell = input;
  exact_order_region_canonicalize_term(&cell);
  residual->clear();
  for (const ExactProjectionFactor& factor : enclosing) {
    for (int t : factor.lower) {
      if (is_latent(t)) append_once(residual, t);
    }
    for (int t : factor.upper) {
      if (is_latent(t)) append_once(residual, t);
    }
  }
  // A null cell emits 0, but the residual already holds the enclosing latent times.
  if (cell.null) {
    *out_node = compiled_math_constant(state->math, 0.0);
    *emitted_cell = std::move(cell);
    return true;
  }

  std::vector<std::int32_t> factors;
  // Each enclosing projection becomes one interval-probability factor. Source factors are
  // conditioned on the ancestor that the emitted cell pins, and pins_onsets records that some pin
  // was used.
  for (const ExactProjectionFactor& factor : enclosing) {
    const bool expression = factor.kind == ExactProjectionFactorKind::ExprDensity;
    const Pin pin = expression ? Pin{} : pinned_ancestor(*state, cell, factor.subject);
    if (pin.source != -1) state->pins_onsets = true;
    factors.push_back(interval_partition_node(state, expression, factor.subject, factor.lower,
                                              factor.upper, scope, pin));
  }

  const ExactOrderRegionTimeClosure closure = exact_order_region_build_time_closure(cell);
  // std::map orders subjects by id, so the product's factor order is deterministic. When a subject
  // has several Exact atoms, the last one seen is the one kept.
  std::map<int, SubjectBounds> sources;
  std::map<int, SubjectBounds> exprs;
  for (const ExactRegionAtom& atom : cell.atoms) {
    switch (atom.kind) {
      case AtomKind::Exact:
        sources[atom.lhs.id].exact = atom.rhs.id;
        break;
      case AtomKind::Lower:
        append_once(&sources[atom.lhs.id].lower, atom.rhs.id);
        break;
      case AtomKind::Upper:
        append_once(&sources[atom.lhs.id].upper, atom.rhs.id);
        break;
      case AtomKind::ExprExact:
        exprs[atom.lhs.id].exact = atom.rhs.id;
        break;
      case AtomKind::ExprAfter:
        append_once(&exprs[atom.lhs.id].lower, atom.rhs.id);
        break;
      case AtomKind::ExprBy:
        append_once(&exprs[atom.lhs.id].upper, atom.rhs.id);
        break;
      case AtomKind::TimeOrder:
        break;
    }
  }
  // Given its nearest pinned onset ancestor, a source is independent of
  // everything above it; without the condition it would be multiplied with
  // that ancestor's density as if they were independent.
  for (auto& entry : sources) {
    SubjectBounds& b = entry.second;
    const Pin pin = pinned_ancestor(*state, cell, entry.first);
    if (pin.source != -1) state->pins_onsets = true;
    if (b.exact != kExactNoTime) {
      factors.push_back(compiled_math_source_node(state->math, NodeKind::source_density,
                                                  entry.first, b.exact, scope, -1, pin.source,
                                                  pin.time));
      continue;
    }
    exact_order_region_reduce_bounds(closure, &b.lower, true);
    exact_order_region_reduce_bounds(closure, &b.upper, false);
    factors.push_back(
        interval_partition_node(state, false, entry.first, b.lower, b.upper, scope, pin));
  }
  // Expressions get no onset pin. An exact time gives a density, and otherwise the bounds are
  // reduced and turned into an interval factor.
  for (auto& entry : exprs) {
    SubjectBounds& b = entry.second;
    if (b.exact != kExactNoTime) {
      factors.push_back(
          compile_expr_value_node(state, entry.first, ValueKind::density, b.exact, scope));
      continue;
    }
    if (b.lower.empty() && b.upper.empty()) continue;
    exact_order_region_reduce_bounds(closure, &b.lower, true);
    exact_order_region_reduce_bounds(closure, &b.upper, false);
    factors.push_back(interval_partition_node(state, true, entry.first, b.lower, b.upper, scope));
  }
  // Each TimeOrder atom then gates the whole product, with the rhs passed before the lhs and the
  // atom's strict flag carried over. A negative coefficient negates the result.
  int node = compiled_math_algebra_node(state->math, NodeKind::product, factors, ValueKind::value);
  for (const ExactRegionAtom& atom : cell.atoms) {
    if (atom.kind != AtomKind::TimeOrder) continue;
    node = gate(state, node, atom.rhs.id, atom.lhs.id, atom.strict != 0, ValueKind::value);
  }
  if (cell.coefficient < 0.0) {
    node = compiled_math_unary_node(state->math, NodeKind::negate, node, ValueKind::value);
  }

  // Adds the cell's own latent times after the enclosing ones, in the same order as
  // exact_projection_append_residual_latent_times.
  for (const AtomKind kind : {AtomKind::Exact, AtomKind::Lower, AtomKind::Upper}) {
    for (const ExactRegionAtom& atom : cell.atoms) {
      if (atom.kind == kind && is_latent(atom.rhs.id)) append_once(residual, atom.rhs.id);
    }
  }
  for (const ExactRegionAtom& atom : cell.atoms) {
    if (is_expr_factor_atom(atom) && is_latent(atom.rhs.id)) append_once(residual, atom.rhs.id);
  }
  for (const ExactRegionAtom& atom : cell.atoms) {
    if (atom.kind != AtomKind::TimeOrder) continue;
    if (is_latent(atom.lhs.id)) append_once(residual, atom.lhs.id);
    if (is_latent(atom.rhs.id)) append_once(residual, atom.rhs.id);
  }
  *out_node = node;
  *emitted_cell = std::move(cell);
  return true;
}

bool exact_projection_emit_plan_root(ExactVariantBuildState* state,
                                     const ExactProjectionPlan& plan, int scope,
                                     std::vector<ExactProjectionFactor> enclosing, int* out_root) {
  // Project plans push their factor and descend. enclosing is taken by value, so sibling branches
  // of a Sum never see each other's factors.
  switch (plan.kind) {
    case ExactProjectionPlanKind::Project: {
      // Project must have exactly one child and one factor, otherwise emission fails.
      if (plan.children.size() != 1 || !plan.children[0] || plan.factors.size() != 1) return false;
      enclosing.push_back(plan.factors[0]);
      return exact_projection_emit_plan_root(state, *plan.children[0], scope, std::move(enclosing),
                                             out_root);
    }
    case ExactProjectionPlanKind::Sum: {
      std::vector<std::int32_t> nodes;
      // Each child is emitted as its own root, and its node is taken from state->math.roots for
      // the clean sum. A Sum with no children emits 0.
      for (const ExactProjectionPlanPtr& child : plan.children) {
        int root = -1;
        if (!child || !exact_projection_emit_plan_root(state, *child, scope, enclosing, &root)) {
          return false;
        }
        nodes.push_back(state->math.roots[static_cast<std::size_t>(root)].node);
      }
      const int node = nodes.empty() ? compiled_math_constant(state->math, 0.0)
                                     : compiled_math_algebra_node(state->math, NodeKind::clean_sum,
                                                                  nodes, ValueKind::value);
      *out_root = compiled_math_make_root(state->math, node);
      return true;
    }
    case ExactProjectionPlanKind::Terminal:
      break;
  }
  if (plan.cell.null || plan.cell.coefficient == 0.0) {
    *out_root = compiled_math_make_root(state->math, compiled_math_constant(state->math, 0.0));
    return true;
  }
  int node = -1;
  ExactRegionCell cell;
  std::vector<int> residual;
  if (!exact_projection_emit_terminal_node(state, plan.cell, scope, enclosing, &node, &cell,
                                           &residual)) {
    return false;
  }
  // Every time is integrated inside the integral of its upper time.
  std::vector<int> placed;
  std::vector<int> upper_of;
  // visit places a time's latent upper before the time itself, so placed lists outer integrals
  // first. For example, residual {t9}, with t9's upper t8 and t8's upper eval, gives placed [t8,
  // t9].
  std::function<void(int, int)> visit = [&](int time, int depth) {
    if (std::find(placed.begin(), placed.end(), time) != placed.end()) return;
    const int upper = exact_projection_raw_integral_upper_time(cell, time);
    // The closure is acyclic for a non-null cell; the depth bound only guards
    // malformed input.
    if (is_latent(upper) && upper != time && depth < 4096) visit(upper, depth + 1);
    // Checked again, since on malformed input the recursion into the upper chain can come back and
    // place this time.
    if (std::find(placed.begin(), placed.end(), time) != placed.end()) return;
    placed.push_back(time);
    upper_of.push_back(upper);
  };
  for (int time : residual) visit(time, 0);
  // Wraps from the last placed time outward, so placed[0] ends up outermost. In the example, t9 is
  // integrated up to t8 first, and then t8 up to eval. Each integral takes a fresh root of the
  // current node.
  for (std::size_t i = placed.size(); i-- > 0;) {
    const int root = compiled_math_make_root(state->math, node);
    node = compiled_math_integral_node(state->math, NodeKind::integral, root, upper_of[i], 0,
                                       placed[i]);
  }
  *out_root = compiled_math_make_root(state->math, node);
  return true;
}

// Entry point for one term. It plans with nothing frozen or kept, then advances the builder past
// any times the plan allocated, so later terms cannot reuse them.
bool exact_order_region_lower_term_root(ExactVariantBuildState* state, const ExactRegionCell& cell,
                                        int scope, ExactOrderRegionBuilder* builder,
                                        const ExactProjectionRelationOps* ops, int* out_root) {
  ExactProjectionPlanPtr plan;
  if (!exact_projection_plan_cell_memoized(state, cell, {}, {}, ops, builder->next_time, &plan)) {
    return false;
  }
  builder->next_time = plan->next_time;
  return exact_projection_emit_plan_root(state, *plan, scope, {}, out_root);
}

void exact_projection_collect_metric_cells_impl(const ExactProjectionPlan& plan,
                                                std::vector<ExactProjectionFactor> enclosing,
                                                ExactOrderRegionExpr* out) {
  // Rebuilds the plan's Terminal cells with every enclosing projection written back as atoms: the
  // density, and its bounds as time orders. The result is a union of cells, with materialized
  // expansions kept as expanded.
  if (plan.kind == ExactProjectionPlanKind::Project && plan.factors.size() == 1) {
    enclosing.push_back(plan.factors[0]);
  }
  if (plan.kind != ExactProjectionPlanKind::Terminal) {
    for (const ExactProjectionPlanPtr& child : plan.children) {
      if (child) exact_projection_collect_metric_cells_impl(*child, enclosing, out);
    }
    return;
  }
  ExactRegionCell cell = plan.cell;
  for (const ExactProjectionFactor& factor : enclosing) {
    if (factor.kind == ExactProjectionFactorKind::ExprDensity) {
      exact_order_region_append_expr_factor(
          &cell, ExactOrderRegionExprValueFactor{factor.subject, factor.time, 1, 0, 1});
    } else {
      exact_order_region_append_exact(&cell, factor.subject, factor.time);
    }
    for (int l : factor.lower) exact_order_region_append_time_order(&cell, l, factor.time, true);
    for (int u : factor.upper) exact_order_region_append_time_order(&cell, factor.time, u, true);
  }
  exact_order_region_canonicalize_term(&cell);
  // Cells that canonicalize to null or to a zero coefficient are left out of the union.
  if (!cell.null && cell.coefficient != 0.0) out->cells.push_back(std::move(cell));
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

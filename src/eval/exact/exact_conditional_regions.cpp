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
#include "eval/exact/exact_transition_scenarios.hpp"

namespace tervalen {
namespace eval {
namespace detail {

namespace {

using Variable = ExactConditionalRegionCompiler::Variable;
using Term = ExactConditionalRegionCompiler::Term;

void add_time(std::vector<Variable>* out, int time) {
  if (time >= kExactFirstLatentTime) out->emplace_back(ExactRegionVarKind::Time, time);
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

// The complement of a pending atom: the source has finished by the time.
ExactRegionAtom finished_instead(const ExactRegionAtom& atom) {
  ExactRegionAtom out = atom;
  out.kind = atom.kind == ExactRegionAtomKind::Lower ? ExactRegionAtomKind::Upper
                                                     : ExactRegionAtomKind::ExprBy;
  out.inclusive = atom.inclusive ? 0 : 1;
  return out;
}

// An ancestor pinned at a latent time that is only bounded above by T is an
// ancestor finished by T; folding it lets the rules below see the pair.
void fold_pinned_ancestors(const ExactVariantBuildState& state, ExactRegionCell* cell) {
  std::vector<int> ancestors;
  for (const ExactRegionAtom& atom : cell->atoms) {
    int source = -1;
    if (source_atom(state, atom, &source) < 0) continue;
    for (int x : exact_source_onset_chain(state, source)) ancestors.push_back(x);
  }
  if (ancestors.empty()) return;
  for (std::size_t i = 0; i < cell->atoms.size(); ++i) {
    const ExactRegionAtom& pin = cell->atoms[i];
    if (pin.kind != ExactRegionAtomKind::Exact || pin.lhs.kind != ExactRegionVarKind::Source ||
        pin.rhs.kind != ExactRegionVarKind::Time || pin.rhs.id < kExactFirstLatentTime ||
        std::find(ancestors.begin(), ancestors.end(), pin.lhs.id) == ancestors.end()) {
      continue;
    }
    const int u = pin.rhs.id;
    bool other_use = false;
    for (const ExactRegionEquality& e : cell->equalities) other_use |= e.a == u || e.b == u;
    std::size_t bound = cell->atoms.size();
    for (std::size_t j = 0; j < cell->atoms.size() && !other_use; ++j) {
      const ExactRegionAtom& atom = cell->atoms[j];
      if (j == i) continue;
      const bool lhs_u = atom.lhs.kind == ExactRegionVarKind::Time && atom.lhs.id == u;
      const bool rhs_u = atom.rhs.kind == ExactRegionVarKind::Time && atom.rhs.id == u;
      if (!lhs_u && !rhs_u) continue;
      if (atom.kind == ExactRegionAtomKind::TimeOrder && lhs_u && !rhs_u &&
          bound == cell->atoms.size()) {
        bound = j;
      } else {
        other_use = true;
      }
    }
    if (other_use || bound == cell->atoms.size()) continue;
    ExactRegionAtom finished = pin;
    finished.kind = ExactRegionAtomKind::Upper;
    finished.rhs = cell->atoms[bound].rhs;
    finished.inclusive = cell->atoms[bound].strict ? 0 : 1;
    cell->atoms[i] = finished;
    cell->atoms.erase(cell->atoms.begin() + static_cast<std::ptrdiff_t>(bound));
    i = static_cast<std::size_t>(-1);
  }
}

void order_onset_cell(const ExactVariantBuildState& state, ExactRegionCell cell, bool split,
                      std::vector<ExactRegionCell>* out);

bool pinned_in(const ExactRegionCell& cell, int source) {
  return exact_order_region_exact_time_for_source(cell, source) != kExactNoTime;
}

// Whether the source's only atoms say it is pending at T.
bool pending_at_evaluation_only(const ExactRegionCell& cell, int source) {
  bool pending = false;
  for (const ExactRegionAtom& atom : cell.atoms) {
    if (atom.lhs.kind != ExactRegionVarKind::Source || atom.lhs.id != source) continue;
    if (atom.kind != ExactRegionAtomKind::Lower) return false;
    pending |= atom.rhs.kind == ExactRegionVarKind::Time && atom.rhs.id == kExactEvaluationTime;
  }
  return pending;
}

// Event atoms read as the atoms of their sources, so that pins reach them.
void events_as_sources(const ExactVariantBuildState& state, ExactRegionCell* cell) {
  std::vector<ExactRegionAtom> atoms = cell->atoms;
  bool any = false;
  for (ExactRegionAtom& atom : atoms) {
    int source = -1;
    const int kind = source_atom(state, atom, &source);
    if (kind < 0 || atom.lhs.kind != ExactRegionVarKind::Expression) continue;
    atom.lhs = ExactRegionVar{ExactRegionVarKind::Source, source};
    atom.kind = kind == 0   ? ExactRegionAtomKind::Exact
                : kind == 1 ? ExactRegionAtomKind::Lower
                            : ExactRegionAtomKind::Upper;
    any = true;
  }
  if (!any) return;
  ExactRegionCell out = *cell;
  out.atoms.clear();
  for (const ExactRegionAtom& atom : atoms) exact_order_region_append_atom(&out, atom);
  exact_order_region_canonicalize_term(&out);
  *cell = std::move(out);
}

// A source whose pin would make the cell's dependent sources independent:
// an onset ancestor bounded at another time than its descendant, or the
// nearest common onset ancestor of two sources. -1 when none is needed or
// none helps.
int ancestor_to_pin(const ExactVariantBuildState& state, const ExactRegionCell& cell) {
  std::vector<int> sources;
  for (const ExactRegionAtom& atom : cell.atoms) {
    if (atom.lhs.kind == ExactRegionVarKind::Source &&
        (atom.kind == ExactRegionAtomKind::Exact || atom.kind == ExactRegionAtomKind::Lower ||
         atom.kind == ExactRegionAtomKind::Upper) &&
        std::find(sources.begin(), sources.end(), atom.lhs.id) == sources.end()) {
      sources.push_back(atom.lhs.id);
    }
  }
  for (std::size_t i = 0; i < sources.size(); ++i) {
    for (std::size_t j = i + 1; j < sources.size(); ++j) {
      const int x = sources[i];
      const int y = sources[j];
      if (!supports_overlap(exact_source_support(state, x), exact_source_support(state, y))) continue;
      int a = -1;
      if (exact_source_is_onset_ancestor(state, x, y) || exact_source_waits_on_onset(state, x, y)) {
        a = x;
      } else if (exact_source_is_onset_ancestor(state, y, x) || exact_source_waits_on_onset(state, y, x)) {
        a = y;
      } else {
        a = exact_separating_onset_ancestor(state, x, y);
      }
      // An ancestor pending at T keeps its descendants pending: no pin.
      if (a < 0 || pinned_in(cell, a) || pending_at_evaluation_only(cell, a)) continue;
      return a;
    }
  }
  return -1;
}

// With `ancestor` pending at T, every source it starts is pending up to T:
// their pending atoms go, a finished or pinned one empties the cell.
void keep_descendants_pending(const ExactVariantBuildState& state, int ancestor,
                              ExactRegionCell* cell) {
  std::vector<ExactRegionAtom> kept;
  for (const ExactRegionAtom& atom : cell->atoms) {
    if (atom.lhs.kind != ExactRegionVarKind::Source ||
        !exact_source_is_onset_ancestor(state, ancestor, atom.lhs.id)) {
      kept.push_back(atom);
    } else if (atom.kind == ExactRegionAtomKind::Exact || atom.kind == ExactRegionAtomKind::Upper) {
      cell->null = true;
      return;
    }
  }
  cell->atoms = std::move(kept);
}

// Splits the cell on the ancestor's finishing time: pinned at a fresh latent
// time u inside its bounds (u < T when it has no upper bound), and, without
// an upper bound, pending at T.
void pin_ancestor(const ExactVariantBuildState& state, const ExactRegionCell& cell, int ancestor,
                  ExactOrderRegionBuilder* builder, std::vector<ExactRegionCell>* out) {
  const int u = builder->fresh_time();
  ExactRegionCell pinned = cell;
  pinned.atoms.clear();
  std::vector<ExactRegionAtom> bounds;
  for (const ExactRegionAtom& atom : cell.atoms) {
    if (atom.lhs.kind == ExactRegionVarKind::Source && atom.lhs.id == ancestor) {
      bounds.push_back(atom);
    } else {
      pinned.atoms.push_back(atom);
    }
  }
  bool upper = false;
  for (const ExactRegionAtom& atom : bounds) {
    if (atom.rhs.kind != ExactRegionVarKind::Time) continue;
    if (atom.kind == ExactRegionAtomKind::Upper) {
      upper = true;
      exact_order_region_append_time_order(&pinned, u, atom.rhs.id, atom.inclusive == 0);
    } else if (atom.kind == ExactRegionAtomKind::Lower) {
      exact_order_region_append_time_order(&pinned, atom.rhs.id, u, atom.inclusive == 0);
    }
  }
  if (!upper) exact_order_region_append_time_order(&pinned, u, kExactEvaluationTime, true);
  exact_order_region_append_exact(&pinned, ancestor, u);
  exact_order_region_canonicalize_term(&pinned);
  if (!pinned.null) out->push_back(std::move(pinned));
  if (upper) return;
  ExactRegionCell pending = cell;
  exact_order_region_append_lower(&pending, ancestor, kExactEvaluationTime, false);
  exact_order_region_canonicalize_term(&pending);
  if (pending.null) return;
  std::vector<ExactRegionCell> ordered;
  order_onset_cell(state, std::move(pending), true, &ordered);
  for (ExactRegionCell& piece : ordered) {
    keep_descendants_pending(state, ancestor, &piece);
    if (!piece.null) out->push_back(std::move(piece));
  }
}


// An ancestor pending at T keeps its descendants pending at every earlier
// time too, which the same-time rules do not see. Returns whether the cell
// changed.
bool settle_pending_ancestors(const ExactVariantBuildState& state, ExactRegionCell* cell) {
  const std::size_t before = cell->atoms.size();
  std::vector<int> pending;
  for (const ExactRegionAtom& atom : cell->atoms) {
    if (atom.lhs.kind == ExactRegionVarKind::Source &&
        pending_at_evaluation_only(*cell, atom.lhs.id) &&
        std::find(pending.begin(), pending.end(), atom.lhs.id) == pending.end()) {
      pending.push_back(atom.lhs.id);
    }
  }
  for (int a : pending) {
    if (cell->null) break;
    keep_descendants_pending(state, a, cell);
  }
  return cell->null || cell->atoms.size() != before;
}

// Cells multiply their sources' factors as if the sources were independent.
// Sources that share a leaf without one starting the other (two
// accumulators started by one source, a pool beside one of its members) are
// not, and where no rule above orders them the cell gives a wrong value.
const char* dependent_sources(const ExactVariantBuildState& state, const ExactRegionCell& cell) {
  std::vector<int> sources;
  for (const ExactRegionAtom& atom : cell.atoms) {
    int source = -1;
    if (source_atom(state, atom, &source) >= 0 &&
        std::find(sources.begin(), sources.end(), source) == sources.end()) {
      sources.push_back(source);
    }
  }
  for (std::size_t i = 0; i < sources.size(); ++i) {
    for (std::size_t j = i + 1; j < sources.size(); ++j) {
      const int x = sources[i];
      const int y = sources[j];
      if (!supports_overlap(exact_source_support(state, x), exact_source_support(state, y))) continue;
      const std::vector<int> above_x = exact_source_onset_chain(state, x);
      const std::vector<int> above_y = exact_source_onset_chain(state, y);
      if (std::find(above_x.begin(), above_x.end(), y) != above_x.end() ||
          std::find(above_y.begin(), above_y.end(), x) != above_y.end()) {
        continue;
      }
      // Given their pinned nearest common ancestor, the two are independent;
      // so are a pool and the pinned source its members hang on.
      const int common = exact_separating_onset_ancestor(state, x, y);
      if (common >= 0 && pinned_in(cell, common)) continue;
      if ((exact_source_waits_on_onset(state, x, y) && pinned_in(cell, x)) ||
          (exact_source_waits_on_onset(state, y, x) && pinned_in(cell, y))) {
        continue;
      }
      if (above_x.empty() && above_y.empty()) {
        return "exact likelihood does not support an outcome that needs a pool together with one "
               "of its members, unless the pool waits for its first or for its last member";
      }
      return kExactDependentOnsets;
    }
  }
  return nullptr;
}

// Whether the cell contradicts the order of a first-of or last-of pool and
// one of its members at different times: a last-of pool finished by X puts
// the member before X, a member pending at or pinned to X puts the pool
// after X, and the mirror images for a first-of pool. The implied atom is
// only tried, never kept: where it holds it is redundant.
bool contradicts_pool_order(const ExactRegionCell& cell, std::size_t pool_atom, std::size_t member_atom, bool first,
                            int pool_kind, int member_kind) {
  const ExactRegionAtom& p = cell.atoms[pool_atom];
  const ExactRegionAtom& m = cell.atoms[member_atom];
  if (p.lhs.kind != ExactRegionVarKind::Source || m.lhs.kind != ExactRegionVarKind::Source) {
    return false;
  }
  ExactRegionAtom implied;
  if (!first && pool_kind == 2) {
    implied = p;
    implied.lhs = m.lhs;  // member <= pool < X
  } else if (!first && member_kind != 2) {
    implied = m;
    implied.kind = ExactRegionAtomKind::Lower;  // pool >= member > X (or = X)
    implied.inclusive = member_kind == 0 ? 1 : m.inclusive;
    implied.lhs = p.lhs;
  } else if (first && pool_kind == 1) {
    implied = p;
    implied.lhs = m.lhs;  // member >= pool > X
  } else if (first && member_kind != 1) {
    implied = m;
    implied.kind = ExactRegionAtomKind::Upper;  // pool <= member < X (or = X)
    implied.inclusive = member_kind == 0 ? 1 : m.inclusive;
    implied.lhs = p.lhs;
  } else {
    return false;
  }
  ExactRegionCell test = cell;
  exact_order_region_append_atom(&test, implied);
  exact_order_region_canonicalize_term(&test);
  return test.null;
}

// Whether the cell contradicts a leaf finishing after its onset ancestor at
// different times: an ancestor pending at or pinned to X puts the leaf after
// X, a leaf finished by or pinned to X puts the ancestor before X. As for
// pools, the implied atom is only tried.
bool contradicts_onset_order(const ExactVariantBuildState& state, const ExactRegionCell& cell) {
  const std::size_t n = cell.atoms.size();
  std::vector<int> kinds(n, -1);
  std::vector<int> sources(n, -1);
  for (std::size_t i = 0; i < n; ++i) kinds[i] = source_atom(state, cell.atoms[i], &sources[i]);
  for (std::size_t i = 0; i < n; ++i) {
    if (kinds[i] < 0 || cell.atoms[i].lhs.kind != ExactRegionVarKind::Source) continue;
    const std::vector<int> ancestors = exact_source_onset_chain(state, sources[i]);
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i || kinds[j] < 0 || cell.atoms[j].lhs.kind != ExactRegionVarKind::Source ||
          std::find(ancestors.begin(), ancestors.end(), sources[j]) == ancestors.end()) {
        continue;
      }
      for (const bool from_ancestor : {true, false}) {
        const ExactRegionAtom& from = cell.atoms[from_ancestor ? j : i];
        const int kind = kinds[from_ancestor ? j : i];
        // The ancestor bounds the leaf from below, the leaf the ancestor from above.
        if (from_ancestor ? kind == 2 : kind == 1) continue;
        ExactRegionAtom implied = from;
        implied.lhs = cell.atoms[from_ancestor ? i : j].lhs;
        implied.kind = from_ancestor ? ExactRegionAtomKind::Lower : ExactRegionAtomKind::Upper;
        implied.inclusive = kind == 0 ? 1 : from.inclusive;
        ExactRegionCell test = cell;
        exact_order_region_append_atom(&test, implied);
        exact_order_region_canonicalize_term(&test);
        if (test.null) return true;
      }
    }
  }
  return false;
}

// A pool and one of its direct members against the same time T. A 1-of-n
// pool is its first member: pending, it keeps every member pending (the
// member's atom goes) and no member can have finished (the cell is empty);
// a finished member finishes it. An n-of-n pool is its last member, the
// mirror image. Other k leave the pair dependent, except in a pool of two.
// Returns whether the cell changed.
bool order_pool_members(const ExactVariantBuildState& state, ExactRegionCell* cell) {
  const runtime::ExactEvaluationProgram& program = state.program;
  const std::size_t n = cell->atoms.size();
  std::vector<int> kinds(n, -1);
  std::vector<int> sources(n, -1);
  for (std::size_t i = 0; i < n; ++i) kinds[i] = source_atom(state, cell->atoms[i], &sources[i]);
  for (std::size_t i = 0; i < n; ++i) {
    const int pool = sources[i] - program.leaf_count;
    if (kinds[i] < 0 || pool < 0 || static_cast<std::size_t>(pool) >= program.pool_k.size()) continue;
    const std::size_t p = static_cast<std::size_t>(pool);
    const auto begin = program.pool_member_resolved.begin() + program.pool_member_offsets[p];
    const auto end = program.pool_member_resolved.begin() + program.pool_member_offsets[p + 1];
    const int members = static_cast<int>(end - begin);
    const int k = program.pool_k[p];
    const bool first = k == 1;
    const bool last = k == members;
    if (!first && !last) continue;
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i || kinds[j] < 0 || std::find(begin, end, sources[j]) == end) continue;
      if (!same_var(cell->atoms[i].rhs, cell->atoms[j].rhs)) {
        if (contradicts_pool_order(*cell, i, j, first, kinds[i], kinds[j])) {
          cell->null = true;
          return true;
        }
        continue;
      }
      const int pool_kind = kinds[i];
      const int member_kind = kinds[j];
      std::ptrdiff_t drop = -1;
      if (first && pool_kind == 1) {
        if (member_kind != 1) cell->null = true;
        drop = static_cast<std::ptrdiff_t>(j);
      } else if (first && pool_kind == 2 && member_kind == 2) {
        drop = static_cast<std::ptrdiff_t>(i);
      } else if (last && pool_kind == 2) {
        if (member_kind != 2) cell->null = true;
        drop = static_cast<std::ptrdiff_t>(j);
      } else if (last && pool_kind == 1 && member_kind == 1) {
        drop = static_cast<std::ptrdiff_t>(i);
      }
      // A pool of two with one member pinned at T: whether it has finished
      // by T is whether the other member has.
      if (drop < 0 && members == 2 && member_kind == 0 &&
          ((first && pool_kind == 2) || (last && pool_kind == 1)) &&
          cell->atoms[i].lhs.kind == ExactRegionVarKind::Source) {
        const int other = *begin == sources[j] ? *(begin + 1) : *begin;
        cell->atoms[i].lhs.id = other;
        return true;
      }
      if (cell->null) return true;
      if (drop >= 0) {
        cell->atoms.erase(cell->atoms.begin() + drop);
        return true;
      }
    }
  }
  return false;
}

// A leaf started by another source's finish comes strictly after it, but
// cells treat sources as independent. Against the same time T, with the
// ancestor pending or pinned at T the leaf is pending (its atom is implied
// and goes) and cannot have finished (the cell is empty); with the leaf
// pinned or finished by T the ancestor has finished (its atom goes). A
// pending leaf with a finished ancestor is the one dependent pair left:
// {leaf <= T} lies inside {ancestor < T}, so with `split` the cell becomes
// the cell without the leaf's atom minus the cell with the leaf finished and
// no ancestor atom. Cells go to `out`, empty ones dropped.
void order_onset_cell(const ExactVariantBuildState& state, ExactRegionCell cell, bool split,
                      std::vector<ExactRegionCell>* out) {
  fold_pinned_ancestors(state, &cell);
  if (contradicts_onset_order(state, cell)) cell.null = true;
  while (!cell.null && order_pool_members(state, &cell)) {
  }
  for (bool changed = true; changed && !cell.null;) {
    changed = false;
    const std::size_t n = cell.atoms.size();
    std::vector<int> kinds(n, -1);
    std::vector<int> sources(n, -1);
    for (std::size_t i = 0; i < n; ++i) kinds[i] = source_atom(state, cell.atoms[i], &sources[i]);
    for (std::size_t i = 0; i < n && !changed && !cell.null; ++i) {
      if (kinds[i] < 0) continue;
      const std::vector<int> ancestors = exact_source_onset_chain(state, sources[i]);
      if (ancestors.empty()) continue;
      for (std::size_t j = 0; j < n; ++j) {
        if (j == i || kinds[j] < 0 || !same_var(cell.atoms[i].rhs, cell.atoms[j].rhs) ||
            std::find(ancestors.begin(), ancestors.end(), sources[j]) == ancestors.end()) {
          continue;
        }
        if (kinds[j] != 2) {
          if (kinds[i] == 1) {
            cell.atoms.erase(cell.atoms.begin() + static_cast<std::ptrdiff_t>(i));
            changed = true;
          } else {
            cell.null = true;
          }
        } else if (kinds[i] != 1) {
          cell.atoms.erase(cell.atoms.begin() + static_cast<std::ptrdiff_t>(j));
          changed = true;
        } else if (split) {
          ExactRegionCell without_leaf = cell;
          without_leaf.atoms.erase(without_leaf.atoms.begin() + static_cast<std::ptrdiff_t>(i));
          ExactRegionCell leaf_finished = cell;
          leaf_finished.coefficient = -cell.coefficient;
          leaf_finished.atoms[i] = finished_instead(cell.atoms[i]);
          leaf_finished.atoms.erase(leaf_finished.atoms.begin() + static_cast<std::ptrdiff_t>(j));
          order_onset_cell(state, std::move(without_leaf), true, out);
          order_onset_cell(state, std::move(leaf_finished), true, out);
          return;
        } else {
          continue;
        }
        break;
      }
    }
  }
  if (!cell.null) out->push_back(std::move(cell));
}

void apply_onset_order(const ExactVariantBuildState& state, ExactOrderRegionExpr* region) {
  std::vector<ExactRegionCell> cells;
  for (ExactRegionCell& cell : region->cells) {
    order_onset_cell(state, std::move(cell), false, &cells);
  }
  region->cells = std::move(cells);
}

// A monotone expression's "completed by" or "not completed by" atom whose
// expansion is a single cell without latent times (an or of events not yet
// completed, say) is replaced by that cell. The projection would expand it
// anyway; doing it before the factors are conjoined lets cells that
// contradict it vanish at once instead of being projected one by one.
using SingleCellExpansions = std::map<std::vector<int>, std::pair<bool, std::vector<ExactRegionAtom>>>;

void expand_single_cell_relations(const ExactVariantBuildState& state,
                                  ExactOrderRegionBuilder* builder, SingleCellExpansions* cache,
                                  ExactOrderRegionExpr* region) {
  for (ExactRegionCell& cell : region->cells) {
    std::vector<ExactRegionAtom> kept;
    std::vector<ExactRegionAtom> added;
    for (const ExactRegionAtom& atom : cell.atoms) {
      const bool by = atom.kind == ExactRegionAtomKind::ExprBy;
      if ((!by && atom.kind != ExactRegionAtomKind::ExprAfter) ||
          atom.lhs.kind != ExactRegionVarKind::Expression ||
          atom.rhs.kind != ExactRegionVarKind::Time || atom.rhs.id >= kExactFirstLatentTime) {
        kept.push_back(atom);
        continue;
      }
      const std::vector<int> key{atom.lhs.id, atom.rhs.id, by ? 1 : 0, atom.inclusive};
      auto found = cache->find(key);
      if (found == cache->end()) {
        std::pair<bool, std::vector<ExactRegionAtom>> entry{false, {}};
        if (exact_expr_completion_monotone(state, atom.lhs.id)) {
          ExactOrderRegionExprValueFactor factor;
          factor.expr = atom.lhs.id;
          factor.time = atom.rhs.id;
          factor.by = by ? 1 : 0;
          factor.inclusive = atom.inclusive;
          ExactOrderRegionExpr expanded;
          ExactRegionFreshTimeScope fresh_times(builder);
          const int before = builder->next_time;
          entry.first = exact_order_region_expand_relation_factor(state, factor, builder, &expanded) &&
                        builder->next_time == before && expanded.cells.size() == 1 &&
                        !expanded.cells.front().null && expanded.cells.front().coefficient == 1.0 &&
                        expanded.cells.front().equalities.empty();
          if (entry.first) entry.second = expanded.cells.front().atoms;
        }
        found = cache->emplace(key, std::move(entry)).first;
      }
      if (!found->second.first) {
        kept.push_back(atom);
        continue;
      }
      added.insert(added.end(), found->second.second.begin(), found->second.second.end());
    }
    if (added.empty()) continue;
    cell.atoms = std::move(kept);
    for (const ExactRegionAtom& atom : added) exact_order_region_append_atom(&cell, atom);
  }
}

// `cell` with its strict source bounds made inclusive, except for sources
// `within` pins: finishing times have no atoms, so the bound's edge has
// measure zero unless a density sits on it.
ExactRegionCell with_closed_bounds(const ExactRegionCell& within, ExactRegionCell cell) {
  for (ExactRegionAtom& atom : cell.atoms) {
    if ((atom.kind != ExactRegionAtomKind::Lower && atom.kind != ExactRegionAtomKind::Upper) ||
        atom.inclusive) {
      continue;
    }
    bool pinned = false;
    for (const ExactRegionAtom& other : within.atoms) {
      pinned |= other.kind == ExactRegionAtomKind::Exact && other.lhs.kind == atom.lhs.kind &&
                other.lhs.id == atom.lhs.id;
    }
    if (!pinned) atom.inclusive = 1;
  }
  return cell;
}

// The region with every relation atom at a fixed time replaced by its
// expansion, for deciding what a region implies; atoms that cannot be
// expanded stay.
ExactOrderRegionExpr expand_relations_for_check(const ExactVariantBuildState& state,
                                                ExactOrderRegionBuilder* builder,
                                                const ExactOrderRegionExpr& region) {
  ExactOrderRegionExpr out;
  for (const ExactRegionCell& cell : region.cells) {
    ExactRegionCell rest = cell;
    rest.atoms.clear();
    ExactOrderRegionExpr expanded;
    std::vector<ExactOrderRegionExpr> parts;
    for (const ExactRegionAtom& atom : cell.atoms) {
      const bool by = atom.kind == ExactRegionAtomKind::ExprBy;
      ExactOrderRegionExpr part;
      bool done = false;
      if ((by || atom.kind == ExactRegionAtomKind::ExprAfter) &&
          atom.lhs.kind == ExactRegionVarKind::Expression &&
          atom.rhs.kind == ExactRegionVarKind::Time && atom.rhs.id < kExactFirstLatentTime) {
        ExactOrderRegionExprValueFactor factor;
        factor.expr = atom.lhs.id;
        factor.time = atom.rhs.id;
        factor.by = by ? 1 : 0;
        factor.inclusive = atom.inclusive;
        done = exact_order_region_expand_relation_factor(state, factor, builder, &part);
      }
      if (done) {
        parts.push_back(std::move(part));
      } else {
        rest.atoms.push_back(atom);
      }
    }
    expanded.cells.push_back(std::move(rest));
    for (const ExactOrderRegionExpr& part : parts) {
      expanded = exact_order_region_simplify(exact_order_region_conjoin(expanded, part));
    }
    for (ExactRegionCell& c : expanded.cells) out.cells.push_back(std::move(c));
  }
  return exact_order_region_simplify(std::move(out));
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
      std::vector<Term> needed;
      if (conditional != terms.end() && drop_implied_conditions(terms, &needed)) {
        node = compile(needed);
      } else if (conditional != terms.end()) {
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
          ExactOrderRegionExpr part = factors.at(static_cast<std::size_t>(term.first)).region;
          expand_single_cell_relations(*state, &builder, &expansions, &part);
          region = exact_order_region_simplify(exact_order_region_conjoin(region, part));
        }
        apply_onset_order(*state, &region);
        node = project(std::move(region));
      }
    }
  }
  memo.emplace(terms, node);
  return node;
}

// A conditional term whose region already holds wherever the unconditional
// terms do selects between two equal values: it is dropped. Without this a
// target that already implies every competitor's region (a stop outcome
// that needs every response pending, say) would split over every subset of
// the competitors.
bool ExactConditionalRegionCompiler::drop_implied_conditions(const std::vector<Term>& terms,
                                                             std::vector<Term>* needed) {
  ExactRegionFreshTimeScope fresh_times(&builder);
  ExactOrderRegionExpr base = exact_order_region_one();
  bool has_base = false;
  for (const Term& term : terms) {
    if (term.second) continue;
    ExactOrderRegionExpr part = factors.at(static_cast<std::size_t>(term.first)).region;
    expand_single_cell_relations(*state, &builder, &expansions, &part);
    base = exact_order_region_simplify(exact_order_region_conjoin(base, part));
    has_base = true;
  }
  if (!has_base) return false;
  bool dropped = false;
  needed->clear();
  for (const Term& term : terms) {
    bool implied = false;
    if (term.second) {
      const ExactOrderRegionExpr part = expand_relations_for_check(
          *state, &builder, factors.at(static_cast<std::size_t>(term.first)).region);
      // Every cell of the base lies in one cell of weight 1 and meets no
      // other, so conjoining leaves it as it is.
      implied = true;
      for (const ExactRegionCell& cell : base.cells) {
        int holding = 0;
        for (const ExactRegionCell& other : part.cells) {
          if (!implied) break;
          ExactOrderRegionExpr a;
          a.cells.push_back(cell);
          ExactOrderRegionExpr b;
          b.cells.push_back(other);
          if (exact_order_region_simplify(exact_order_region_conjoin(a, b)).cells.empty()) continue;
          if (other.coefficient == 1.0 &&
              exact_order_region_term_subset_of(cell, with_closed_bounds(cell, other))) {
            ++holding;
          } else {
            implied = false;
          }
        }
        implied = implied && holding == 1;
        if (!implied) break;
      }
    }
    if (implied) {
      dropped = true;
    } else {
      needed->push_back(term);
    }
  }
  return dropped;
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
  for (const ExactRegionCell& whole : collected.cells) {
    std::vector<ExactRegionCell> ordered;
    order_onset_cell(*state, whole, true, &ordered);
    // Sources that depend on each other through onset chains are made
    // independent by pinning the ancestor they depend on.
    std::vector<ExactRegionCell> pieces;
    while (!ordered.empty()) {
      ExactRegionCell cell = std::move(ordered.back());
      ordered.pop_back();
      ExactRegionCell read = cell;
      events_as_sources(*state, &read);
      const bool settled = !read.null && settle_pending_ancestors(*state, &read);
      if (read.null) continue;
      const int ancestor = ancestor_to_pin(*state, read);
      if (ancestor < 0) {
        // Cells that needed nothing keep their events as they were.
        pieces.push_back(settled ? std::move(read) : std::move(cell));
        continue;
      }
      pin_ancestor(*state, read, ancestor, &builder, &ordered);
    }
    for (const ExactRegionCell& cell : pieces) {
      const char* dependent = dependent_sources(*state, cell);
      if (state->inexact_reason.empty() && dependent != nullptr) state->inexact_reason = dependent;
      int root = -1;
      if (!exact_order_region_lower_term_root(state, cell, 0, &builder, &ops, &root)) {
        throw std::runtime_error("conditional region lowering failed");
      }
      terms.push_back(state->math.roots[static_cast<std::size_t>(root)].node);
    }
  }
  if (terms.empty()) return compiled_math_constant(state->math, 0.0);
  return compiled_math_algebra_node(state->math, CompiledMathNodeKind::clean_sum, terms,
                                    CompiledMathValueKind::value);
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

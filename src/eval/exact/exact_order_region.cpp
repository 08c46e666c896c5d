/*
 * Implements the cell algebra behind order regions. A region is a list of cells, and each cell is
 * a conjunction of atoms: exact, lower and upper times of sources, completed-by, not-completed-by
 * and completes-at facts of expressions, and orders between times, plus equalities between time
 * ids. The append functions add one constraint at a time, fold it against what the cell already
 * pins, and set `null` once the cell is empty; TimeOrderGraph answers their one-pair order
 * questions by search. exact_order_region_canonicalize_term then uses the full time closure to
 * collapse tied times onto representatives, reject contradictions and drop implied atoms, so that
 * equivalent cells come out alike. The query functions read atoms, equalities and closure facts
 * back out.
 */
#include "eval/exact/exact_order_region.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include "eval/exact/exact_order_region_internal.hpp"

namespace tervalen {
namespace eval {
namespace detail {

namespace {

using AtomKind = ExactRegionAtomKind;
using VarKind = ExactRegionVarKind;
using Mass = ExactRegionEqualityMass;
using Origin = ExactRegionEqualityOrigin;

// Atoms of kinds 0-5 as the append operations store them: always strict.
ExactRegionAtom subject_atom(AtomKind kind, VarKind subject_kind, int subject, int time,
                             bool inclusive) {
  ExactRegionAtom atom;
  atom.kind = kind;
  atom.lhs = {subject_kind, subject};
  atom.rhs = {VarKind::Time, time};
  atom.inclusive = inclusive ? 1 : 0;
  // `strict` is set even on bounds, where nothing in this file reads it. atom_key still compares
  // it, so every builder must set it the same way for duplicates to match.
  atom.strict = 1;
  return atom;
}

// `inclusive` is zeroed, so two orders between the same pair of times differ under atom_key only
// in strictness.
ExactRegionAtom time_order_atom(int before, int after, bool strict) {
  ExactRegionAtom atom;
  atom.kind = AtomKind::TimeOrder;
  atom.lhs = {VarKind::Time, before};
  atom.rhs = {VarKind::Time, after};
  atom.inclusive = 0;
  atom.strict = strict ? 1 : 0;
  return atom;
}

// Matches only atoms whose left side is a source; an expression or time with the same id does not
// match.
bool is_source_atom(const ExactRegionAtom& atom, AtomKind kind, int source) {
  return atom.kind == kind && atom.lhs.kind == VarKind::Source && atom.lhs.id == source;
}

// The evaluation and origin times are the two fixed ids. Representatives and ties treat them as
// anchors that any other (latent) time may collapse onto.
bool is_fixed_time(int time) { return time == kExactEvaluationTime || time == kExactOriginTime; }

// Strength of a chain of two related steps.
std::uint8_t compose(std::uint8_t x, std::uint8_t y) {
  // A chain is strict if either step is. For example, a < b and b <= c give a < c, while two
  // non-strict steps give only a <= c. Callers never pass Unrelated.
  return (x == kExactTimeBefore || y == kExactTimeBefore) ? kExactTimeBefore : kExactTimeAtOrBefore;
}

// Lexicographic key over every field: kind first, then sides, with `inclusive` and `strict` last.
// Atoms that differ only in those flags therefore sort next to each other, which the merge pass at
// the end of canonicalize_term relies on.
auto atom_key(const ExactRegionAtom& a) {
  return std::make_tuple(static_cast<int>(a.kind), static_cast<int>(a.lhs.kind), a.lhs.id,
                         static_cast<int>(a.rhs.kind), a.rhs.id, a.inclusive, a.strict);
}

auto equality_key(const ExactRegionEquality& e) {
  // The pair comes first, so after sorting, all equalities on one pair are adjacent for
  // normalize_equalities to merge.
  return std::make_tuple(e.a, e.b, static_cast<int>(e.mass), static_cast<int>(e.origin));
}

// A time the closure does not know maps to itself.
int representative_of(const ExactOrderRegionTimeClosure& closure, int time) {
  const std::size_t pos = exact_order_region_time_pos(closure, time);
  return pos < closure.times.size() ? closure.representative[pos] : time;
}

}  // namespace

// Strict weak order over the full atom key; it is used to sort atoms canonically and to
// deduplicate atom lists.
bool exact_region_atom_less(const ExactRegionAtom& a, const ExactRegionAtom& b) {
  return atom_key(a) < atom_key(b);
}

bool exact_region_atom_equal(const ExactRegionAtom& a, const ExactRegionAtom& b) {
  return atom_key(a) == atom_key(b);
}

bool exact_region_equality_less(const ExactRegionEquality& x, const ExactRegionEquality& y) {
  return equality_key(x) < equality_key(y);
}

// Mass and origin are compared too, so two equalities on the same pair that differ in origin are
// not equal.
bool operator==(const ExactRegionEquality& x, const ExactRegionEquality& y) {
  return equality_key(x) == equality_key(y);
}

// These orders let query results be sorted and searched; the canonical time orders are sorted with
// the TimeOrder one.
bool operator<(const ExactOrderRegionSourceTime& x, const ExactOrderRegionSourceTime& y) {
  return std::tie(x.source, x.time, x.inclusive) < std::tie(y.source, y.time, y.inclusive);
}
bool operator==(const ExactOrderRegionSourceTime& x, const ExactOrderRegionSourceTime& y) {
  return std::tie(x.source, x.time, x.inclusive) == std::tie(y.source, y.time, y.inclusive);
}
bool operator<(const ExactOrderRegionTimeOrder& x, const ExactOrderRegionTimeOrder& y) {
  return std::tie(x.before, x.after, x.strict) < std::tie(y.before, y.after, y.strict);
}
bool operator==(const ExactOrderRegionTimeOrder& x, const ExactOrderRegionTimeOrder& y) {
  return std::tie(x.before, x.after, x.strict) == std::tie(y.before, y.after, y.strict);
}
bool operator<(const ExactOrderRegionExprValueFactor& x, const ExactOrderRegionExprValueFactor& y) {
  return std::tie(x.expr, x.time, x.by, x.inclusive, x.density) <
         std::tie(y.expr, y.time, y.by, y.inclusive, y.density);
}
bool operator==(const ExactOrderRegionExprValueFactor& x,
                const ExactOrderRegionExprValueFactor& y) {
  return std::tie(x.expr, x.time, x.by, x.inclusive, x.density) ==
         std::tie(y.expr, y.time, y.by, y.inclusive, y.density);
}

// A region with one default cell and no atoms: it constrains no ordering at all.
ExactOrderRegionExpr exact_order_region_one() {
  ExactOrderRegionExpr region;
  region.cells.emplace_back();
  return region;
}

// ---------------------------------------------------------------------------
// Constraint insertion

void exact_order_region_append_exact(ExactRegionCell* cell, int source, int time) {
  // Negative ids are ignored rather than rejected, and a null cell is left as it is.
  if (cell->null || source < 0 || time < 0) return;
  const int pinned = exact_order_region_exact_time_for_source(*cell, source);
  // If the source is already pinned to another time, the two times are the same instant. The new
  // time is renamed to the pinned one across the cell, and an identity equality records the link.
  // For example, with pinned 7 and new 9, every 9 becomes 7 and then the equality (7,9) is added.
  if (pinned >= 0) {
    if (pinned != time) {
      // Rename first so the identity equality itself keeps both ids.
      exact_order_region_replace_time(cell, time, pinned);
      exact_region_append_equality(cell, pinned, time, Mass::Mass, Origin::Identity);
    }
    return;
  }
  // First pin for this source: store the exact atom, then turn each existing bound on the source
  // into a time order against the new time.
  cell->atoms.push_back(subject_atom(AtomKind::Exact, VarKind::Source, source, time, false));

  // The bounds are copied first because appending time orders pushes onto cell->atoms, which would
  // invalidate iteration over it.
  std::vector<ExactRegionAtom> bounds;
  for (const ExactRegionAtom& atom : cell->atoms) {
    if (is_source_atom(atom, AtomKind::Lower, source) ||
        is_source_atom(atom, AtomKind::Upper, source)) {
      bounds.push_back(atom);
    }
  }
  // Lower bounds are handled before upper bounds. A non-inclusive bound at exactly `time` empties
  // the cell. For example, an inclusive lower bound at 4 with `time` 6 becomes the order 4 <= 6,
  // and a non-inclusive one becomes 4 < 6.
  for (int pass = 0; pass < 2; ++pass) {
    const AtomKind kind = pass == 0 ? AtomKind::Lower : AtomKind::Upper;
    for (const ExactRegionAtom& bound : bounds) {
      if (bound.kind != kind) continue;
      const int c = bound.rhs.id;
      if (c == time && !bound.inclusive) {
        cell->null = true;
        return;
      }
      if (kind == AtomKind::Lower) {
        exact_order_region_append_time_order(cell, c, time, !bound.inclusive);
      } else {
        exact_order_region_append_time_order(cell, time, c, !bound.inclusive);
      }
      if (cell->null) return;
    }
  }
  // Once the source is pinned, its bounds are carried by the time orders just added. They are
  // removed so that later appends see only the exact atom.
  cell->atoms.erase(std::remove_if(cell->atoms.begin(), cell->atoms.end(),
                                   [&](const ExactRegionAtom& atom) {
                                     return is_source_atom(atom, AtomKind::Lower, source) ||
                                            is_source_atom(atom, AtomKind::Upper, source);
                                   }),
                    cell->atoms.end());
}

namespace {

// kind: Lower or Upper.
void append_bound(ExactRegionCell* cell, AtomKind kind, int source, int time, bool inclusive) {
  if (cell->null || source < 0 || time < 0) return;
  const int pinned = exact_order_region_exact_time_for_source(*cell, source);
  // For a pinned source, the bound becomes a time order against the pinned time: a lower bound t
  // on pinned p gives t before p, an upper bound gives p before t, strict unless inclusive. A
  // non-inclusive bound at the pinned time itself nulls the cell.
  if (pinned >= 0) {
    if (pinned != time || inclusive) {
      if (kind == AtomKind::Lower) {
        exact_order_region_append_time_order(cell, time, pinned, !inclusive);
      } else {
        exact_order_region_append_time_order(cell, pinned, time, !inclusive);
      }
    } else {
      cell->null = true;
    }
    return;
  }
  // A lower and an upper bound on the same source at the same time id null the cell, whatever
  // their inclusiveness.
  const AtomKind opposite = kind == AtomKind::Lower ? AtomKind::Upper : AtomKind::Lower;
  for (const ExactRegionAtom& atom : cell->atoms) {
    if (is_source_atom(atom, opposite, source) && atom.rhs.id == time) {
      cell->null = true;
      return;
    }
  }
  // An identical bound is not stored twice. Bounds that differ only in inclusiveness are both kept
  // here, and canonicalize_term later collapses them to the non-inclusive one.
  for (const ExactRegionAtom& atom : cell->atoms) {
    if (is_source_atom(atom, kind, source) && atom.rhs.id == time &&
        atom.inclusive == (inclusive ? 1 : 0)) {
      return;
    }
  }
  cell->atoms.push_back(subject_atom(kind, VarKind::Source, source, time, inclusive));
}

}  // namespace

void exact_order_region_append_lower(ExactRegionCell* cell, int source, int time, bool inclusive) {
  append_bound(cell, AtomKind::Lower, source, time, inclusive);
}

void exact_order_region_append_upper(ExactRegionCell* cell, int source, int time, bool inclusive) {
  append_bound(cell, AtomKind::Upper, source, time, inclusive);
}

namespace {

// Sorted distinct time ids of a cell, the origin always among them.
std::vector<int> cell_times(const ExactRegionCell& cell) {
  std::vector<int> times{kExactOriginTime};
  for (const ExactRegionAtom& atom : cell.atoms) {
    // Only time-kind sides count, because source and expression ids on a left side are a separate
    // id space.
    if (atom.lhs.kind == VarKind::Time && atom.lhs.id >= 0) times.push_back(atom.lhs.id);
    if (atom.rhs.kind == VarKind::Time && atom.rhs.id >= 0) times.push_back(atom.rhs.id);
  }
  for (const ExactRegionEquality& equality : cell.equalities) {
    if (equality.a >= 0) times.push_back(equality.a);
    if (equality.b >= 0) times.push_back(equality.b);
  }
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  return times;
}

// Returns times.size() for a time not in the list; callers read that as "not a time of this cell".
std::size_t position_in(const std::vector<int>& times, int time) {
  const auto it = std::lower_bound(times.begin(), times.end(), time);
  if (it == times.end() || *it != time) return times.size();
  return static_cast<std::size_t>(it - times.begin());
}

// The orders of a cell as a graph over its times: the origin before every
// time, identity ties both ways and the time-order atoms. It answers what the
// time closure would about one pair of times by searching, in time linear in
// the cell, where building the closure is cubic in its times; appends ask
// about one pair only.
class TimeOrderGraph {
 public:
  explicit TimeOrderGraph(const ExactRegionCell& cell);

  std::size_t size() const { return times_.size(); }
  std::size_t pos(int time) const { return position_in(times_, time); }
  // The closure's `contradictory`.
  bool contradictory() const { return contradictory_; }
  // The closure's relation between the times at two positions. Without a
  // strict cycle (else the closure is contradictory) the strongest walk is a
  // simple path, which is what the closure holds.
  std::uint8_t relation(std::size_t from, std::size_t to) const;

 private:
  // `strict` marks an edge from a strict time-order atom, meaning the target must come strictly
  // later.
  struct Edge {
    std::size_t to;
    bool strict;
  };

  std::vector<std::size_t> strong_components(std::size_t* count) const;
  bool consistent(const ExactRegionCell& cell) const;

  std::vector<int> times_;
  std::vector<std::size_t> first_edge_;  // edges of time i: [first_edge_[i], first_edge_[i + 1])
  std::vector<Edge> edges_;
  // Set by a strict self order or by a failed consistent() check.
  bool contradictory_ = false;
};

TimeOrderGraph::TimeOrderGraph(const ExactRegionCell& cell) : times_(cell_times(cell)) {
  struct Arc {
    std::size_t from;
    Edge edge;
  };
  const std::size_t n = size();
  // The origin gets a non-strict edge to every other time, so every time is at or after the
  // origin.
  const std::size_t origin = pos(kExactOriginTime);
  std::vector<Arc> arcs;
  for (std::size_t j = 0; j < n; ++j) {
    if (j != origin) arcs.push_back({origin, {j, false}});
  }
  // Identity equalities become non-strict edges in both directions, which puts the two times in
  // one class. Other equalities are not edges; only consistent() looks at them.
  for (const ExactRegionEquality& equality : cell.equalities) {
    if (equality.origin != Origin::Identity || equality.a < 0 || equality.b < 0 ||
        equality.a == equality.b) {
      continue;
    }
    arcs.push_back({pos(equality.a), {pos(equality.b), false}});
    arcs.push_back({pos(equality.b), {pos(equality.a), false}});
  }
  for (const ExactRegionAtom& atom : cell.atoms) {
    if (atom.kind != AtomKind::TimeOrder || atom.lhs.id < 0 || atom.rhs.id < 0) continue;
    // A self order cannot be an edge: if strict it is a contradiction, and if non-strict it says
    // nothing.
    if (atom.lhs.id == atom.rhs.id) {
      if (atom.strict) contradictory_ = true;
      continue;
    }
    const std::size_t from = pos(atom.lhs.id);
    const std::size_t to = pos(atom.rhs.id);
    if (from == n || to == n) continue;  // a side that is not of kind time
    arcs.push_back({from, {to, atom.strict != 0}});
  }
  // Edges are laid out grouped by their source time, counting-sort style. Out-degrees are counted
  // into first_edge_[from+1] and then prefix-summed. For example, out-degrees 2, 0, 1 give
  // first_edge_ = 0, 2, 2, 3.
  first_edge_.assign(n + 1, 0);
  for (const Arc& arc : arcs) ++first_edge_[arc.from + 1];
  for (std::size_t i = 0; i < n; ++i) first_edge_[i + 1] += first_edge_[i];
  // `fill` holds the next free slot in each time's edge range.
  std::vector<std::size_t> fill(first_edge_.begin(), first_edge_.end() - 1);
  edges_.resize(arcs.size());
  for (const Arc& arc : arcs) edges_[fill[arc.from]++] = arc.edge;
  // consistent() runs only when a strict self order has not already settled the answer.
  if (!contradictory_) contradictory_ = !consistent(cell);
}

std::uint8_t TimeOrderGraph::relation(std::size_t from, std::size_t to) const {
  // A time is at or before itself; the graph has no self loops to show that.
  if (from == to) return kExactTimeAtOrBefore;
  // States are (time, whether a strict step was taken): 2 * time + strict.
  std::vector<std::uint8_t> seen(2 * size(), 0);
  std::vector<std::size_t> pending{2 * from};
  seen[2 * from] = 1;
  while (!pending.empty()) {
    const std::size_t state = pending.back();
    pending.pop_back();
    const std::size_t time = state / 2;
    const bool strict = state % 2 != 0;
    for (std::size_t e = first_edge_[time]; e < first_edge_[time + 1]; ++e) {
      // Once a walk has taken a strict step it stays strict. Reaching `to` in the strict state
      // proves Before at once. Reaching it in the non-strict state is only recorded, and the
      // search continues in case a strict route exists. For example, edges a<=b and b<c give the
      // states (a,0), (b,0), (c,1).
      const std::size_t next = 2 * edges_[e].to + ((strict || edges_[e].strict) ? 1 : 0);
      if (seen[next]) continue;
      if (next == 2 * to + 1) return kExactTimeBefore;
      seen[next] = 1;
      pending.push_back(next);
    }
  }
  // AtOrBefore when only the non-strict state of `to` was reached; Unrelated when neither state
  // was.
  return seen[2 * to] ? kExactTimeAtOrBefore : kExactTimeUnrelated;
}

// Tarjan's algorithm without recursion; the component of every time.
std::vector<std::size_t> TimeOrderGraph::strong_components(std::size_t* count) const {
  constexpr std::size_t kUnvisited = std::numeric_limits<std::size_t>::max();
  const std::size_t n = size();
  std::vector<std::size_t> index(n, kUnvisited);
  std::vector<std::size_t> low(n, 0);
  std::vector<std::size_t> component(n, kUnvisited);
  std::vector<std::uint8_t> on_stack(n, 0);
  std::vector<std::size_t> stack;
  std::vector<std::pair<std::size_t, std::size_t>> calls;  // (time, next edge)
  std::size_t next_index = 0;
  *count = 0;
  // Gives v its DFS index and pushes it onto both the component stack and the explicit call stack.
  auto visit = [&](std::size_t v) {
    index[v] = low[v] = next_index++;
    stack.push_back(v);
    on_stack[v] = 1;
    calls.push_back({v, first_edge_[v]});
  };
  for (std::size_t root = 0; root < n; ++root) {
    if (index[root] != kUnvisited) continue;
    visit(root);
    while (!calls.empty()) {
      const std::size_t u = calls.back().first;
      const std::size_t e = calls.back().second;
      // The frame's edge cursor is advanced before descending, so that on return the frame resumes
      // with the next edge.
      if (e < first_edge_[u + 1]) {
        ++calls.back().second;
        const std::size_t v = edges_[e].to;
        if (index[v] == kUnvisited) {
          visit(v);
        } else if (on_stack[v]) {
          // An edge back to a time still on the stack lowers u's low-link to that time's index.
          low[u] = std::min(low[u], index[v]);
        }
        continue;
      }
      // All of u's edges are done: pop its frame and pass its low-link up to the parent.
      calls.pop_back();
      if (!calls.empty()) {
        const std::size_t parent = calls.back().first;
        low[parent] = std::min(low[parent], low[u]);
      }
      // u is a component root only when its low-link equals its own index. Then every time above
      // it on the stack belongs to its component, and components are numbered in the order they
      // complete.
      if (low[u] != index[u]) continue;
      for (;;) {
        const std::size_t w = stack.back();
        stack.pop_back();
        on_stack[w] = 0;
        component[w] = *count;
        if (w == u) break;
      }
      ++*count;
    }
  }
  return component;
}

// The closure's contradiction tests without its relation matrix: times
// ordered both ways are the strongly connected components of the graph.
bool TimeOrderGraph::consistent(const ExactRegionCell& cell) const {
  const std::size_t n = size();
  std::size_t count = 0;
  const std::vector<std::size_t> component = strong_components(&count);
  // A strict step inside a component is a strict cycle.
  for (std::size_t u = 0; u < n; ++u) {
    for (std::size_t e = first_edge_[u]; e < first_edge_[u + 1]; ++e) {
      if (edges_[e].strict && component[edges_[e].to] == component[u]) return false;
    }
  }
  // Representative of a component: its smallest time other than 0 and 2
  // (times are sorted), or the one an identity tie sends it to.
  std::vector<int> represented_by(count, kExactNoTime);
  for (std::size_t k = 0; k < n; ++k) {
    if (!is_fixed_time(times_[k]) && represented_by[component[k]] == kExactNoTime) {
      represented_by[component[k]] = times_[k];
    }
  }
  // Fixed times stand for themselves, so two fixed times in one component are never merged here,
  // and an identity tie between them fails the final test.
  auto representative = [&](std::size_t k) {
    return is_fixed_time(times_[k]) ? times_[k] : represented_by[component[k]];
  };
  // An identity tie between a latent-represented class and a fixed time makes the fixed time the
  // representative of the whole class. This mirrors the representative rewrite in
  // exact_order_region_build_time_closure.
  for (const ExactRegionEquality& equality : cell.equalities) {
    if (equality.origin != Origin::Identity || equality.a < 0 || equality.b < 0) continue;
    const std::size_t pa = pos(equality.a);
    const std::size_t pb = pos(equality.b);
    const bool fixed_a = is_fixed_time(representative(pa));
    if (fixed_a == is_fixed_time(representative(pb))) continue;
    // Every time sharing the latent side's representative is in its
    // component, so the whole component moves to the fixed time.
    represented_by[component[fixed_a ? pb : pa]] = representative(fixed_a ? pa : pb);
  }
  // Each equality whose two sides still have different representatives must be a Tie that neither
  // direction orders strictly. Any other origin, or a Tie with a strict order, makes the cell
  // empty.
  for (const ExactRegionEquality& equality : cell.equalities) {
    if (equality.a < 0 || equality.b < 0) continue;
    const std::size_t pa = pos(equality.a);
    const std::size_t pb = pos(equality.b);
    if (representative(pa) == representative(pb)) continue;
    const bool tie_accepted = equality.origin == Origin::Tie &&
                              relation(pa, pb) != kExactTimeBefore &&
                              relation(pb, pa) != kExactTimeBefore;
    if (!tie_accepted) return false;
  }
  return true;
}

}  // namespace

void exact_order_region_append_time_order(ExactRegionCell* cell, int before, int after,
                                          bool strict) {
  if (cell->null || before < 0 || after < 0) return;
  // With the same time on both sides, a strict order is impossible and a non-strict one adds
  // nothing.
  if (before == after) {
    if (strict) cell->null = true;
    return;
  }
  // The graph is rebuilt from the cell on every call, so each append costs time linear in the cell
  // rather than a full closure.
  const TimeOrderGraph graph(*cell);
  if (graph.contradictory()) {
    cell->null = true;
    return;
  }
  const std::size_t n = graph.size();
  const std::size_t pa = graph.pos(before);
  const std::size_t pb = graph.pos(after);
  const ExactRegionAtom atom = time_order_atom(before, after, strict);
  // A time the cell has not mentioned yet cannot be related to anything, so the atom is added
  // without checks.
  if (pa == n || pb == n) {
    cell->atoms.push_back(atom);
    return;
  }
  const std::uint8_t r = graph.relation(pa, pb);
  const std::uint8_t q = graph.relation(pb, pa);
  // Already implied: a stored Before covers any request, and a stored AtOrBefore covers a
  // non-strict one.
  if (r == kExactTimeBefore || (r == kExactTimeAtOrBefore && !strict)) return;
  // Check the reverse direction. If it is unknown, the order is new and is added. A non-strict
  // reverse with a non-strict request forces the times equal, so a measure-zero derived equality
  // is recorded and the cell is nulled. Any other reverse order contradicts the request. For
  // example, if the cell has b<=a and the request is a<=b, the equality (a,b) is added and then
  // the cell is nulled.
  if (q == kExactTimeUnrelated) {
    cell->atoms.push_back(atom);
  } else if (q == kExactTimeAtOrBefore && !strict) {
    exact_region_append_equality(cell, before, after, Mass::MeasureZero, Origin::Derived);
    cell->null = true;
  } else {
    cell->null = true;
  }
}

void exact_order_region_append_expr_factor(ExactRegionCell* cell,
                                           const ExactOrderRegionExprValueFactor& factor) {
  const int expr = factor.expr;
  const int time = factor.time;
  const bool by = factor.by != 0;
  const bool density = factor.density != 0;
  const bool inclusive = factor.inclusive != 0;
  if (cell->null || expr < 0 || time < 0) return;
  // An expression already pinned by a density atom turns each later factor into a time order.
  // Another density merges the two times as in append_exact. A by factor at t gives pinned before
  // t, and an after factor gives t before pinned, strict unless inclusive.
  const int pinned = exact_region_density_time_for_expr(*cell, expr);
  if (pinned >= 0) {
    if (density) {
      if (pinned != time) {
        exact_order_region_replace_time(cell, time, pinned);
        exact_region_append_equality(cell, pinned, time, Mass::Mass, Origin::Identity);
      }
    } else {
      exact_order_region_append_time_order(cell, by ? pinned : time, by ? time : pinned,
                                           !inclusive);
    }
    return;
  }
  // First density for this expression: each existing by or after factor becomes a time order
  // against the new time. The factors are copied before this, because appending changes
  // cell->atoms. They are then removed, leaving only the ExprExact atom.
  if (density) {
    std::vector<ExactRegionAtom> factors;
    for (const ExactRegionAtom& atom : cell->atoms) {
      if (exact_region_is_expr_atom(atom, expr)) factors.push_back(atom);
    }
    for (const ExactRegionAtom& other : factors) {
      if (other.kind == AtomKind::ExprBy) {
        exact_order_region_append_time_order(cell, time, other.rhs.id, !other.inclusive);
      } else {
        exact_order_region_append_time_order(cell, other.rhs.id, time, !other.inclusive);
      }
      if (cell->null) return;
    }
    cell->atoms.erase(std::remove_if(cell->atoms.begin(), cell->atoms.end(),
                                     [&](const ExactRegionAtom& atom) {
                                       return exact_region_is_expr_atom(atom, expr) &&
                                              atom.kind != AtomKind::ExprExact;
                                     }),
                      cell->atoms.end());
    cell->atoms.push_back(
        subject_atom(AtomKind::ExprExact, VarKind::Expression, expr, time, false));
    return;
  }
  // Without a density, a by factor and an after factor on the same expression at the same time id
  // null the cell, whatever their inclusiveness. An exact duplicate is skipped. One that differs
  // only in inclusiveness is still added, and canonicalize_term later keeps a single one.
  bool present = false;
  for (const ExactRegionAtom& atom : cell->atoms) {
    if (!exact_region_is_expr_atom(atom, expr) || atom.rhs.id != time) continue;
    const bool atom_by = atom.kind == AtomKind::ExprBy;
    if (atom_by != by) {
      cell->null = true;
      return;
    }
    if (atom.inclusive == (inclusive ? 1 : 0)) present = true;
  }
  if (present) return;
  cell->atoms.push_back(subject_atom(by ? AtomKind::ExprBy : AtomKind::ExprAfter,
                                     VarKind::Expression, expr, time, inclusive));
}

void exact_order_region_append_atom(ExactRegionCell* cell, const ExactRegionAtom& atom) {
  // Sends a stored atom back through the matching append, so re-adding it gets the same folding
  // and contradiction checks. Expression atoms are first rebuilt as factors by the
  // exact_region_expr_* helpers. Unknown kinds are ignored.
  switch (atom.kind) {
    case AtomKind::Exact:
      exact_order_region_append_exact(cell, atom.lhs.id, atom.rhs.id);
      break;
    case AtomKind::Lower:
      exact_order_region_append_lower(cell, atom.lhs.id, atom.rhs.id, atom.inclusive != 0);
      break;
    case AtomKind::Upper:
      exact_order_region_append_upper(cell, atom.lhs.id, atom.rhs.id, atom.inclusive != 0);
      break;
    case AtomKind::ExprBy:
      exact_order_region_append_expr_factor(
          cell, exact_region_expr_completed_by(atom.lhs.id, atom.rhs.id, atom.inclusive != 0));
      break;
    case AtomKind::ExprAfter:
      exact_order_region_append_expr_factor(
          cell, exact_region_expr_not_completed_by(atom.lhs.id, atom.rhs.id, atom.inclusive != 0));
      break;
    case AtomKind::ExprExact:
      exact_order_region_append_expr_factor(
          cell, exact_region_expr_completes_at(atom.lhs.id, atom.rhs.id));
      break;
    case AtomKind::TimeOrder:
      exact_order_region_append_time_order(cell, atom.lhs.id, atom.rhs.id, atom.strict != 0);
      break;
    default:
      break;
  }
}

void exact_region_append_equality(ExactRegionCell* cell, int a, int b, ExactRegionEqualityMass mass,
                                  ExactRegionEqualityOrigin origin) {
  // Identity equalities are always stored with Mass. A self equality is dropped unless it has
  // mass. The pair is stored as (min, max), and duplicates are left for normalize_equalities to
  // merge.
  if (cell->null || a < 0 || b < 0) return;
  if (origin == Origin::Identity) mass = Mass::Mass;
  if (a == b && mass != Mass::Mass) return;
  ExactRegionEquality equality;
  equality.a = std::min(a, b);
  equality.b = std::max(a, b);
  equality.mass = mass;
  equality.origin = origin;
  cell->equalities.push_back(equality);
}

// ---------------------------------------------------------------------------
// Rewriting

void exact_order_region_replace_time(ExactRegionCell* cell, int from, int to) {
  // Renames a time id on every time-kind side and in every equality; source and expression ids are
  // left alone even when they are numerically equal. It then renormalizes, because the rename can
  // create duplicate or self pairs.
  if (from == to || from < 0 || to < 0) return;
  for (ExactRegionAtom& atom : cell->atoms) {
    if (atom.lhs.kind == VarKind::Time && atom.lhs.id == from) atom.lhs.id = to;
    if (atom.rhs.kind == VarKind::Time && atom.rhs.id == from) atom.rhs.id = to;
  }
  for (ExactRegionEquality& equality : cell->equalities) {
    if (equality.a == from) equality.a = to;
    if (equality.b == from) equality.b = to;
  }
  exact_region_normalize_equalities(cell);
}

// Removes only the exact atom of that source at that time; time orders derived from it stay.
void exact_order_region_remove_exact_source_time(ExactRegionCell* cell, int source, int time) {
  cell->atoms.erase(std::remove_if(cell->atoms.begin(), cell->atoms.end(),
                                   [&](const ExactRegionAtom& atom) {
                                     return is_source_atom(atom, AtomKind::Exact, source) &&
                                            atom.rhs.id == time;
                                   }),
                    cell->atoms.end());
}

// Removes only the density atom of that expression at that time; its other factors and any orders
// stay.
void exact_order_region_remove_expr_density_time(ExactRegionCell* cell, int expr, int time) {
  cell->atoms.erase(std::remove_if(cell->atoms.begin(), cell->atoms.end(),
                                   [&](const ExactRegionAtom& atom) {
                                     return atom.kind == AtomKind::ExprExact &&
                                            exact_region_is_expr_atom(atom, expr) &&
                                            atom.rhs.id == time;
                                   }),
                    cell->atoms.end());
}

// Drops every time order and every equality that mentions the time, but leaves the source and
// expression atoms on it in place.
void exact_order_region_remove_orders_touching_time(ExactRegionCell* cell, int time) {
  cell->atoms.erase(std::remove_if(cell->atoms.begin(), cell->atoms.end(),
                                   [&](const ExactRegionAtom& atom) {
                                     return atom.kind == AtomKind::TimeOrder &&
                                            (atom.lhs.id == time || atom.rhs.id == time);
                                   }),
                    cell->atoms.end());
  cell->equalities.erase(std::remove_if(cell->equalities.begin(), cell->equalities.end(),
                                        [&](const ExactRegionEquality& equality) {
                                          return equality.a == time || equality.b == time;
                                        }),
                         cell->equalities.end());
}

void exact_region_normalize_equalities(ExactRegionCell* cell) {
  std::vector<ExactRegionEquality> kept;
  kept.reserve(cell->equalities.size());
  // Drops equalities with a negative side, stores each pair as (min, max), forces Mass on
  // identities and discards massless self pairs, the same rules append_equality applies.
  for (ExactRegionEquality equality : cell->equalities) {
    if (equality.a < 0 || equality.b < 0) continue;
    if (equality.a > equality.b) std::swap(equality.a, equality.b);
    if (equality.origin == Origin::Identity) equality.mass = Mass::Mass;
    if (equality.a == equality.b && equality.mass != Mass::Mass) continue;
    kept.push_back(equality);
  }
  // After sorting, equalities on one pair are adjacent. Each such group merges into one that gains
  // Mass if any member has it or is an identity, and takes the largest origin by enum value.
  std::sort(kept.begin(), kept.end(), exact_region_equality_less);
  std::vector<ExactRegionEquality> merged;
  merged.reserve(kept.size());
  for (const ExactRegionEquality& equality : kept) {
    if (!merged.empty() && merged.back().a == equality.a && merged.back().b == equality.b) {
      ExactRegionEquality& last = merged.back();
      if (equality.mass == Mass::Mass || equality.origin == Origin::Identity)
        last.mass = Mass::Mass;
      last.origin = std::max(last.origin, equality.origin);
      continue;
    }
    merged.push_back(equality);
  }
  cell->equalities = std::move(merged);
}

void exact_order_region_canonicalize_term(ExactRegionCell* cell) {
  if (cell->null) return;
  exact_region_normalize_equalities(cell);
  const ExactOrderRegionTimeClosure closure = exact_order_region_build_time_closure(*cell);
  if (closure.contradictory) {
    cell->null = true;
    return;
  }

  // Every time side is renamed to its class representative, so times proven equal become one id.
  // For example, with an identity tie 4~9 and representative 4, the order 9<6 becomes 4<6.
  std::vector<ExactRegionAtom> renamed;
  renamed.reserve(cell->atoms.size());
  for (ExactRegionAtom atom : cell->atoms) {
    if (atom.lhs.kind == VarKind::Time) atom.lhs.id = representative_of(closure, atom.lhs.id);
    if (atom.rhs.kind == VarKind::Time) atom.rhs.id = representative_of(closure, atom.rhs.id);
    if (atom.kind == AtomKind::TimeOrder && atom.lhs.id == atom.rhs.id) {
      // A non-strict self order is a tautology once the class is collapsed.
      if (atom.strict) {
        cell->null = true;
        return;
      }
      continue;
    }
    renamed.push_back(atom);
  }
  cell->atoms = std::move(renamed);
  for (ExactRegionEquality& equality : cell->equalities) {
    equality.a = representative_of(closure, equality.a);
    equality.b = representative_of(closure, equality.b);
  }
  exact_region_normalize_equalities(cell);

  // Renaming can leave a source with exact atoms at two different times, which is a contradiction.
  if (!exact_order_region_exact_sources_consistent(*cell)) {
    cell->null = true;
    return;
  }

  // Representatives are times of the closure, so the closure still answers
  // order questions about the renamed atoms.
  for (const ExactRegionAtom& lower : cell->atoms) {
    if (lower.kind != AtomKind::Lower || lower.lhs.kind != VarKind::Source) continue;
    for (const ExactRegionAtom& upper : cell->atoms) {
      if (!is_source_atom(upper, AtomKind::Upper, lower.lhs.id)) continue;
      if (exact_order_region_canonical_relation(closure, upper.rhs.id, lower.rhs.id) !=
          kExactTimeUnrelated) {
        cell->null = true;
        return;
      }
    }
  }

  // The same check for expressions: completed by f yet not completed by e.
  for (const ExactRegionAtom& after : cell->atoms) {
    if (after.kind != AtomKind::ExprAfter || after.lhs.kind != VarKind::Expression) continue;
    for (const ExactRegionAtom& by : cell->atoms) {
      if (by.kind != AtomKind::ExprBy || !exact_region_is_expr_atom(by, after.lhs.id)) continue;
      if (exact_order_region_canonical_relation(closure, by.rhs.id, after.rhs.id) !=
          kExactTimeUnrelated) {
        cell->null = true;
        return;
      }
    }
  }

  // Sorting first makes the choice between mutually implied bounds stable.
  std::sort(cell->atoms.begin(), cell->atoms.end(), exact_region_atom_less);
  // A lower bound is dropped when another lower bound on the same source lies at or after it, and
  // an upper bound when another lies at or before it, because the other one implies it.
  // Already-dropped atoms are not witnesses, so of two mutually implied bounds only the earlier
  // one in sorted order is dropped.
  std::vector<std::uint8_t> dropped(cell->atoms.size(), 0);
  for (std::size_t i = 0; i < cell->atoms.size(); ++i) {
    const ExactRegionAtom& atom = cell->atoms[i];
    if ((atom.kind != AtomKind::Lower && atom.kind != AtomKind::Upper) ||
        atom.lhs.kind != VarKind::Source) {
      continue;
    }
    for (std::size_t j = 0; j < cell->atoms.size(); ++j) {
      if (j == i || dropped[j]) continue;
      const ExactRegionAtom& other = cell->atoms[j];
      if (!is_source_atom(other, atom.kind, atom.lhs.id) || other.rhs.id == atom.rhs.id) continue;
      const std::uint8_t implied =
          atom.kind == AtomKind::Lower
              ? exact_order_region_canonical_relation(closure, atom.rhs.id, other.rhs.id)
              : exact_order_region_canonical_relation(closure, other.rhs.id, atom.rhs.id);
      if (implied != kExactTimeUnrelated) {
        dropped[i] = 1;
        break;
      }
    }
  }
  // Adjacent atoms with the same kind and sides collapse into one. For bounds, the result is
  // inclusive only if both were. For time orders, it is strict if either was. Other kinds keep the
  // first, which sorts non-inclusive first.
  std::vector<ExactRegionAtom> merged;
  merged.reserve(cell->atoms.size());
  for (std::size_t i = 0; i < cell->atoms.size(); ++i) {
    if (dropped[i]) continue;
    const ExactRegionAtom& atom = cell->atoms[i];
    if (!merged.empty()) {
      ExactRegionAtom& last = merged.back();
      if (last.kind == atom.kind && last.lhs.kind == atom.lhs.kind && last.lhs.id == atom.lhs.id &&
          last.rhs.kind == atom.rhs.kind && last.rhs.id == atom.rhs.id) {
        if (atom.kind == AtomKind::Lower || atom.kind == AtomKind::Upper) {
          last.inclusive = (last.inclusive && atom.inclusive) ? 1 : 0;
        } else if (atom.kind == AtomKind::TimeOrder) {
          last.strict = (last.strict || atom.strict) ? 1 : 0;
        }
        continue;
      }
    }
    merged.push_back(atom);
  }
  cell->atoms = std::move(merged);
}

// ---------------------------------------------------------------------------
// Queries

int exact_order_region_exact_time_for_source(const ExactRegionCell& cell, int source) {
  // Returns the first exact atom's time. append_exact never adds a second atom for a source, and
  // canonicalize_term nulls cells that get one through renaming.
  for (const ExactRegionAtom& atom : cell.atoms) {
    if (is_source_atom(atom, AtomKind::Exact, source)) return atom.rhs.id;
  }
  return kExactNoTime;
}

std::vector<ExactOrderRegionSourceTime> exact_region_source_atoms(const ExactRegionCell& cell,
                                                                  ExactRegionAtomKind kind) {
  std::vector<ExactOrderRegionSourceTime> out;
  // Only the three source kinds are answered; any other kind gives an empty list.
  if (kind != AtomKind::Exact && kind != AtomKind::Lower && kind != AtomKind::Upper) return out;
  for (const ExactRegionAtom& atom : cell.atoms) {
    if (atom.kind == kind && atom.lhs.kind == VarKind::Source) {
      out.push_back({atom.lhs.id, atom.rhs.id, atom.inclusive});
    }
  }
  return out;
}

std::vector<ExactOrderRegionExprValueFactor> exact_region_expr_atoms(const ExactRegionCell& cell) {
  std::vector<ExactOrderRegionExprValueFactor> out;
  for (const ExactRegionAtom& atom : cell.atoms) {
    if (atom.kind != AtomKind::ExprBy && atom.kind != AtomKind::ExprAfter &&
        atom.kind != AtomKind::ExprExact) {
      continue;
    }
    ExactOrderRegionExprValueFactor factor;
    factor.expr = atom.lhs.id;
    factor.time = atom.rhs.id;
    // ExprExact maps to by=1 with density set; only ExprAfter gives by=0.
    factor.by = atom.kind == AtomKind::ExprAfter ? 0 : 1;
    factor.inclusive = atom.inclusive;
    factor.density = atom.kind == AtomKind::ExprExact ? 1 : 0;
    out.push_back(factor);
  }
  return out;
}

std::vector<ExactOrderRegionTimeOrder> exact_region_time_order_atoms(const ExactRegionCell& cell) {
  std::vector<ExactOrderRegionTimeOrder> out;
  for (const ExactRegionAtom& atom : cell.atoms) {
    if (atom.kind == AtomKind::TimeOrder) out.push_back({atom.lhs.id, atom.rhs.id, atom.strict});
  }
  return out;
}

namespace {

// Density atoms pin a value to a time, while the boolean atoms below only bound it. The two tests
// split every atom kind this file creates.
bool is_density_atom(const ExactRegionAtom& atom) {
  return atom.kind == AtomKind::Exact || atom.kind == AtomKind::ExprExact;
}

bool is_boolean_atom(const ExactRegionAtom& atom) {
  return atom.kind == AtomKind::Lower || atom.kind == AtomKind::Upper ||
         atom.kind == AtomKind::ExprBy || atom.kind == AtomKind::ExprAfter ||
         atom.kind == AtomKind::TimeOrder;
}

std::vector<ExactRegionAtom> sorted_atoms_of(const ExactRegionCell& cell,
                                             bool (*keep)(const ExactRegionAtom&)) {
  std::vector<ExactRegionAtom> out;
  for (const ExactRegionAtom& atom : cell.atoms) {
    if (keep(atom)) out.push_back(atom);
  }
  std::sort(out.begin(), out.end(), exact_region_atom_less);
  // Duplicates are found by the full atom key, so bounds that differ only in inclusiveness both
  // stay.
  out.erase(std::unique(out.begin(), out.end(), exact_region_atom_equal), out.end());
  return out;
}

}  // namespace

std::vector<ExactRegionAtom> exact_order_region_boolean_atoms(const ExactRegionCell& cell) {
  return sorted_atoms_of(cell, is_boolean_atom);
}

std::vector<ExactRegionAtom> exact_order_region_density_atoms(const ExactRegionCell& cell) {
  return sorted_atoms_of(cell, is_density_atom);
}

// Works on a copy so the cell itself is not normalized. It returns only equalities between
// distinct times whose origin is not Identity.
std::vector<ExactRegionEquality> exact_region_constraint_equalities(const ExactRegionCell& cell) {
  ExactRegionCell copy;
  copy.equalities = cell.equalities;
  exact_region_normalize_equalities(&copy);
  std::vector<ExactRegionEquality> out;
  for (const ExactRegionEquality& equality : copy.equalities) {
    if (equality.a != equality.b && equality.origin != Origin::Identity) out.push_back(equality);
  }
  return out;
}

// Quadratic check that no source has exact atoms at two different times; the same time twice is
// allowed.
bool exact_order_region_exact_sources_consistent(const ExactRegionCell& cell) {
  for (std::size_t i = 0; i < cell.atoms.size(); ++i) {
    const ExactRegionAtom& a = cell.atoms[i];
    if (a.kind != AtomKind::Exact || a.lhs.kind != VarKind::Source) continue;
    for (std::size_t j = i + 1; j < cell.atoms.size(); ++j) {
      const ExactRegionAtom& b = cell.atoms[j];
      if (is_source_atom(b, AtomKind::Exact, a.lhs.id) && b.rhs.id != a.rhs.id) return false;
    }
  }
  return true;
}

bool exact_order_region_contains_source_time(const std::vector<ExactOrderRegionSourceTime>& list,
                                             int source, int time, bool inclusive) {
  // Matches on all three fields, including inclusiveness.
  const ExactOrderRegionSourceTime key{source, time, static_cast<std::uint8_t>(inclusive ? 1 : 0)};
  return std::find(list.begin(), list.end(), key) != list.end();
}

bool exact_order_region_cell_has_positive_measure(const ExactRegionCell& cell) {
  // Canonicalizes a copy, then requires that every pair of distinct times the closure orders in
  // both directions is accounted for. That means an equality on the pair with Mass or a
  // non-Derived origin, or, when either side is fixed, an exact or density atom on one of the two
  // times. An unexplained forced equality, a null copy or a zero coefficient means no positive
  // measure.
  ExactRegionCell copy = cell;
  exact_order_region_canonicalize_term(&copy);
  if (copy.null || copy.coefficient == 0.0) return false;
  const ExactOrderRegionTimeClosure closure = exact_order_region_build_time_closure(copy);
  if (closure.contradictory) return false;
  auto pinned = [&](int time) {
    for (const ExactRegionAtom& atom : copy.atoms) {
      if ((atom.kind == AtomKind::Exact || atom.kind == AtomKind::ExprExact) &&
          atom.rhs.id == time) {
        return true;
      }
    }
    return false;
  };
  const std::size_t n = closure.times.size();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      if (closure.relation[i * n + j] == kExactTimeUnrelated ||
          closure.relation[j * n + i] == kExactTimeUnrelated) {
        continue;
      }
      const int x = closure.times[i];
      const int y = closure.times[j];
      bool explained = false;
      for (const ExactRegionEquality& equality : copy.equalities) {
        const bool same_pair =
            (equality.a == x && equality.b == y) || (equality.a == y && equality.b == x);
        if (same_pair && (equality.mass == Mass::Mass || equality.origin != Origin::Derived)) {
          explained = true;
          break;
        }
      }
      if (!explained && (is_fixed_time(x) || is_fixed_time(y))) explained = pinned(x) || pinned(y);
      if (!explained) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Time closure

ExactOrderRegionTimeClosure exact_order_region_build_time_closure(const ExactRegionCell& cell) {
  // Relation matrix over the cell's times, stored row-major: rel[i*n+j] is how times[i] relates to
  // times[j].
  ExactOrderRegionTimeClosure closure;
  closure.times = cell_times(cell);
  const std::vector<int>& times = closure.times;

  const std::size_t n = times.size();
  std::vector<std::uint8_t>& rel = closure.relation;
  rel.assign(n * n, kExactTimeUnrelated);
  for (std::size_t i = 0; i < n; ++i) rel[i * n + i] = kExactTimeAtOrBefore;
  const std::size_t origin = exact_order_region_time_pos(closure, kExactOriginTime);
  // The origin is at or before every time, as in TimeOrderGraph.
  for (std::size_t j = 0; j < n; ++j)
    rel[origin * n + j] = std::max(rel[origin * n + j], kExactTimeAtOrBefore);

  for (const ExactRegionEquality& equality : cell.equalities) {
    if (equality.origin != Origin::Identity || equality.a < 0 || equality.b < 0 ||
        equality.a == equality.b) {
      continue;
    }
    const std::size_t pa = exact_order_region_time_pos(closure, equality.a);
    const std::size_t pb = exact_order_region_time_pos(closure, equality.b);
    rel[pa * n + pb] = std::max(rel[pa * n + pb], kExactTimeAtOrBefore);
    rel[pb * n + pa] = std::max(rel[pb * n + pa], kExactTimeAtOrBefore);
  }
  for (const ExactRegionAtom& atom : cell.atoms) {
    if (atom.kind != AtomKind::TimeOrder || atom.lhs.id < 0 || atom.rhs.id < 0) continue;
    if (atom.lhs.id == atom.rhs.id) {
      if (atom.strict) closure.contradictory = true;
      continue;
    }
    const std::size_t pa = exact_order_region_time_pos(closure, atom.lhs.id);
    const std::size_t pb = exact_order_region_time_pos(closure, atom.rhs.id);
    rel[pa * n + pb] =
        std::max(rel[pa * n + pb], atom.strict ? kExactTimeBefore : kExactTimeAtOrBefore);
  }
  // Warshall-style transitive closure with i as the middle time, keeping the stronger of the
  // stored relation and the composed chain. For example, j<=i and i<k give j<k.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint8_t ji = rel[j * n + i];
      if (ji == kExactTimeUnrelated) continue;
      for (std::size_t k = 0; k < n; ++k) {
        const std::uint8_t ik = rel[i * n + k];
        if (ik == kExactTimeUnrelated) continue;
        rel[j * n + k] = std::max(rel[j * n + k], compose(ji, ik));
      }
    }
  }
  // A time strictly before itself means a strict cycle.
  for (std::size_t i = 0; i < n; ++i) {
    if (rel[i * n + i] == kExactTimeBefore) closure.contradictory = true;
  }

  std::vector<int>& rep = closure.representative;
  rep.assign(n, kExactNoTime);
  // The representative of a latent time is the first latent time in sorted order tied to it in
  // both directions, possibly itself, since rel[k][k] starts as AtOrBefore. Fixed times represent
  // themselves.
  for (std::size_t k = 0; k < n; ++k) {
    rep[k] = times[k];
    if (is_fixed_time(times[k])) continue;
    for (std::size_t l = 0; l < n; ++l) {
      if (is_fixed_time(times[l])) continue;
      if (rel[k * n + l] == kExactTimeAtOrBefore && rel[l * n + k] == kExactTimeAtOrBefore) {
        rep[k] = times[l];
        break;
      }
    }
  }
  // An identity tie between a latent class and a fixed time rewrites every entry of that class to
  // the fixed time.
  for (const ExactRegionEquality& equality : cell.equalities) {
    if (equality.origin != Origin::Identity || equality.a < 0 || equality.b < 0) continue;
    const int ra = rep[exact_order_region_time_pos(closure, equality.a)];
    const int rb = rep[exact_order_region_time_pos(closure, equality.b)];
    if (is_fixed_time(ra) == is_fixed_time(rb)) continue;
    const int fixed = is_fixed_time(ra) ? ra : rb;
    const int other = is_fixed_time(ra) ? rb : ra;
    for (int& r : rep) {
      if (r == other) r = fixed;
    }
  }
  // Follows representative chains to a fixed point; the inner loop limits each chain to n steps.
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t guard = 0; guard < n; ++guard) {
      const int next = rep[exact_order_region_time_pos(closure, rep[k])];
      if (next == rep[k]) break;
      rep[k] = next;
    }
  }

  // Equalities still spanning two classes must be Ties with no strict order between their sides,
  // as in TimeOrderGraph::consistent.
  for (const ExactRegionEquality& equality : cell.equalities) {
    if (equality.a < 0 || equality.b < 0) continue;
    const std::size_t pa = exact_order_region_time_pos(closure, equality.a);
    const std::size_t pb = exact_order_region_time_pos(closure, equality.b);
    if (rep[pa] == rep[pb]) continue;
    const bool tie_accepted = equality.origin == Origin::Tie &&
                              rel[pa * n + pb] != kExactTimeBefore &&
                              rel[pb * n + pa] != kExactTimeBefore;
    if (!tie_accepted) closure.contradictory = true;
  }
  return closure;
}

std::size_t exact_order_region_time_pos(const ExactOrderRegionTimeClosure& closure, int time) {
  return position_in(closure.times, time);
}

std::uint8_t exact_order_region_canonical_relation(const ExactOrderRegionTimeClosure& closure,
                                                   int a, int b) {
  const std::size_t n = closure.times.size();
  const std::size_t pa = exact_order_region_time_pos(closure, a);
  const std::size_t pb = exact_order_region_time_pos(closure, b);
  if (pa == n || pb == n) return kExactTimeUnrelated;
  const std::size_t ra = exact_order_region_time_pos(closure, closure.representative[pa]);
  const std::size_t rb = exact_order_region_time_pos(closure, closure.representative[pb]);
  if (ra == n || rb == n) return kExactTimeUnrelated;
  return closure.relation[ra * n + rb];
}

std::vector<int> exact_order_region_canonical_time_ids(const ExactOrderRegionTimeClosure& closure) {
  // Distinct representatives in sorted order. The origin is always among them, because cell_times
  // always includes it and it represents itself.
  std::vector<int> ids = closure.representative;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<ExactOrderRegionTimeOrder> exact_order_region_canonical_time_orders(
    const ExactOrderRegionTimeClosure& closure) {
  const std::vector<int> reps = exact_order_region_canonical_time_ids(closure);
  const std::size_t n = closure.times.size();
  std::vector<std::size_t> pos(reps.size());
  for (std::size_t i = 0; i < reps.size(); ++i)
    pos[i] = exact_order_region_time_pos(closure, reps[i]);
  auto rel = [&](std::size_t i, std::size_t j) { return closure.relation[pos[i] * n + pos[j]]; };
  auto tied = [&](std::size_t i, std::size_t j) {
    return rel(i, j) != kExactTimeUnrelated && rel(j, i) != kExactTimeUnrelated;
  };

  // Builds a transitive reduction over the representatives. An order x->y is left out when some
  // third representative z, not the origin and not tied to x or y, gives a chain x->z->y at least
  // as strong. For example, with a<b and b<c, the implied a<c is dropped.
  std::vector<ExactOrderRegionTimeOrder> out;
  // Orders out of the origin hold by definition (up to a tie) and are left
  // out. Orders into it are kept: they tie a time to the origin, and without
  // them such a cell would compare equal to the unconstrained one.
  for (std::size_t x = 0; x < reps.size(); ++x) {
    if (reps[x] == kExactOriginTime) continue;
    for (std::size_t y = 0; y < reps.size(); ++y) {
      if (x == y) continue;
      const std::uint8_t r = rel(x, y);
      if (r == kExactTimeUnrelated) continue;
      bool implied = false;
      for (std::size_t z = 0; z < reps.size() && !implied; ++z) {
        // A time tied to x or y is no witness: within a tied class each
        // order would otherwise be explained away by the other.
        if (z == x || z == y || reps[z] == kExactOriginTime || tied(z, x) || tied(z, y)) continue;
        const std::uint8_t xz = rel(x, z);
        const std::uint8_t zy = rel(z, y);
        if (xz != kExactTimeUnrelated && zy != kExactTimeUnrelated && compose(xz, zy) >= r) {
          implied = true;
        }
      }
      if (!implied)
        out.push_back({reps[x], reps[y], static_cast<std::uint8_t>(r == kExactTimeBefore ? 1 : 0)});
    }
  }
  // Sorted, so cells with the same orders produce equal lists.
  std::sort(out.begin(), out.end());
  return out;
}

void exact_order_region_append_time_id(std::vector<int>* ids, int id) {
  // Adds a non-negative id only once, keeping first-seen order; the duplicate check is a linear
  // search on each call.
  if (id < 0) return;
  if (std::find(ids->begin(), ids->end(), id) == ids->end()) ids->push_back(id);
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

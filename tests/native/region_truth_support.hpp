#pragma once

// Brute-force reading of expressions and order regions on concrete finishing
// times: an expression's completion time is the first time one of its
// transitions fires, and a region's value is the coefficient sum of the cells
// that hold, with every latent time bound to the subject its density atom pins.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "compile/semantic_model.hpp"
#include "eval/exact/exact_build_state.hpp"
#include "eval/exact/exact_order_region.hpp"

namespace region_truth {

using namespace tervalen::eval::detail;
using tervalen::semantic::ExprKind;

constexpr double kNever = std::numeric_limits<double>::infinity();

class ExprTruth {
 public:
  // `leaves` holds one finishing time per leaf (kNever for a leaf that never
  // finishes); pools finish with their k-th member.
  ExprTruth(const ExactVariantBuildState& state, std::vector<double> leaves)
      : state_(&state), source_(static_cast<std::size_t>(state.source_count), kNever) {
    for (std::size_t i = 0; i < leaves.size() && i < source_.size(); ++i) source_[i] = leaves[i];
    for (int p = 0; p < state.program.pool_count; ++p) {
      source_[static_cast<std::size_t>(state.program.leaf_count + p)] = pool_time(p, 0);
    }
  }

  double source(int s) const {
    return s >= 0 && static_cast<std::size_t>(s) < source_.size()
               ? source_[static_cast<std::size_t>(s)]
               : kNever;
  }
  const std::vector<double>& sources() const { return source_; }

  // Whether some reading so far met a guard whose blocker completes with its
  // reference, or a not whose operand completes at the time asked: instants
  // whose side the design leaves to the builder at hand.
  bool tie() const { return tie_; }
  void clear_tie() const { tie_ = false; }

  // First time the expression fires; kNever when it never does.
  double completion(int e) const {
    const ExactExprKernel& k = kernel(e);
    switch (static_cast<ExprKind>(k.kind)) {
      case ExprKind::Event:
        return source(k.source);
      case ExprKind::And: {
        double best = kNever;
        for (int i = 0; i < k.child_count; ++i) {
          const double at = completion(child(k, i));
          if (!(at < kNever) || at >= best) continue;
          bool ready = true;
          for (int j = 0; j < k.child_count && ready; ++j) {
            if (j != i) ready = satisfied(child(k, j), at);
          }
          if (ready) best = at;
        }
        return best;
      }
      case ExprKind::Or: {
        double best = kNever;
        for (int i = 0; i < k.child_count; ++i) best = std::min(best, completion(child(k, i)));
        return best;
      }
      case ExprKind::Guard: {
        const double at = completion(k.reference);
        const double blocked = completion(k.blocker);
        // A blocker completing at the same instant lets the guard finish.
        return at < kNever && blocked >= at ? at : kNever;
      }
      default:  // not, true and impossible never fire
        return kNever;
    }
  }

  // Whether the expression holds at t.
  bool satisfied(int e, double t) const {
    const ExactExprKernel& k = kernel(e);
    switch (static_cast<ExprKind>(k.kind)) {
      case ExprKind::Event:
        return source(k.source) <= t;
      case ExprKind::And:
        for (int i = 0; i < k.child_count; ++i) {
          if (!satisfied(child(k, i), t)) return false;
        }
        return true;
      case ExprKind::Or:
        for (int i = 0; i < k.child_count; ++i) {
          if (satisfied(child(k, i), t)) return true;
        }
        return false;
      case ExprKind::Not: {
        const double done = completion(child(k, 0));
        if (done == t) tie_ = true;
        return done >= t;
      }
      case ExprKind::Guard:
        return completion(e) <= t;
      case ExprKind::True:
        return true;
      default:
        return false;
    }
  }

 private:
  const ExactExprKernel& kernel(int e) const {
    return state_->expr_kernels.at(static_cast<std::size_t>(e));
  }
  int child(const ExactExprKernel& k, int n) const {
    return state_->program.node_children.at(static_cast<std::size_t>(k.child_begin + n));
  }
  double member_time(int member, int depth) const {
    const int leaves = state_->program.leaf_count;
    if (member < 0) return kNever;
    if (member < leaves) return source(member);
    return depth > 8 ? kNever : pool_time(member - leaves, depth + 1);
  }
  double pool_time(int p, int depth) const {
    const auto& program = state_->program;
    const std::size_t j = static_cast<std::size_t>(p);
    std::vector<double> times;
    for (int m = program.pool_member_offsets[j]; m < program.pool_member_offsets[j + 1]; ++m) {
      times.push_back(
          member_time(program.pool_member_resolved[static_cast<std::size_t>(m)], depth));
    }
    const int k = program.pool_k[j];
    if (k <= 0 || static_cast<std::size_t>(k) > times.size()) return kNever;
    std::sort(times.begin(), times.end());
    return times[static_cast<std::size_t>(k - 1)];
  }

  const ExactVariantBuildState* state_;
  std::vector<double> source_;
  mutable bool tie_ = false;
};

// Values of every time id of a region: 0 the evaluation time, 2 the origin,
// latent times bound per cell.
struct RegionSample {
  const ExprTruth* truth = nullptr;
  double at = 0.0;  // time 0
};

inline bool is_density(const ExactRegionAtom& atom) {
  return atom.kind == ExactRegionAtomKind::Exact || atom.kind == ExactRegionAtomKind::ExprExact;
}

inline double subject_time(const ExactRegionAtom& atom, const ExprTruth& truth) {
  return atom.lhs.kind == ExactRegionVarKind::Source ? truth.source(atom.lhs.id)
                                                     : truth.completion(atom.lhs.id);
}

inline int max_time_id(const ExactRegionCell& cell) {
  int top = kExactOriginTime;
  for (const ExactRegionAtom& atom : cell.atoms) {
    top = std::max(top, atom.rhs.id);
    if (atom.lhs.kind == ExactRegionVarKind::Time) top = std::max(top, atom.lhs.id);
  }
  for (const ExactRegionEquality& e : cell.equalities) top = std::max({top, e.a, e.b});
  return top;
}

// Whether the cell holds; `problem` explains a cell the reading cannot
// evaluate (a latent time no density atom pins).
inline bool cell_holds(const ExactRegionCell& cell, const RegionSample& sample,
                       std::string* problem) {
  if (cell.null) return false;
  const ExprTruth& truth = *sample.truth;
  const std::size_t n = static_cast<std::size_t>(max_time_id(cell) + 1);
  std::vector<double> time(n, 0.0);
  std::vector<bool> bound(n, false);
  time[kExactEvaluationTime] = sample.at;
  bound[kExactEvaluationTime] = true;
  time[kExactOriginTime] = 0.0;
  bound[kExactOriginTime] = true;
  for (const ExactRegionAtom& atom : cell.atoms) {
    if (!is_density(atom)) continue;
    const double x = subject_time(atom, truth);
    // A density is a density of a finite time.
    if (!(x < kNever)) return false;
    const std::size_t t = static_cast<std::size_t>(atom.rhs.id);
    if (!bound[t]) {
      time[t] = x;
      bound[t] = true;
    }
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (const ExactRegionEquality& e : cell.equalities) {
      if (e.origin != ExactRegionEqualityOrigin::Identity) continue;
      const std::size_t a = static_cast<std::size_t>(e.a);
      const std::size_t b = static_cast<std::size_t>(e.b);
      if (bound[a] != bound[b]) {
        const std::size_t from = bound[a] ? a : b;
        const std::size_t to = bound[a] ? b : a;
        time[to] = time[from];
        bound[to] = true;
        changed = true;
      }
    }
  }
  auto value = [&](int id) {
    if (id < 0 || static_cast<std::size_t>(id) >= n || !bound[static_cast<std::size_t>(id)]) {
      if (problem) *problem = "unpinned time " + std::to_string(id);
      return std::numeric_limits<double>::quiet_NaN();
    }
    return time[static_cast<std::size_t>(id)];
  };
  for (const ExactRegionAtom& atom : cell.atoms) {
    const double rhs = value(atom.rhs.id);
    bool ok = false;
    switch (atom.kind) {
      case ExactRegionAtomKind::Exact:
      case ExactRegionAtomKind::ExprExact:
        ok = subject_time(atom, truth) == rhs;
        break;
      case ExactRegionAtomKind::Lower: {
        const double x = truth.source(atom.lhs.id);
        ok = atom.inclusive ? x >= rhs : x > rhs;
        break;
      }
      case ExactRegionAtomKind::Upper: {
        const double x = truth.source(atom.lhs.id);
        ok = atom.inclusive ? x <= rhs : x < rhs;
        break;
      }
      case ExactRegionAtomKind::ExprBy: {
        const double x = truth.completion(atom.lhs.id);
        ok = atom.inclusive ? x <= rhs : x < rhs;
        break;
      }
      case ExactRegionAtomKind::ExprAfter: {
        const double x = truth.completion(atom.lhs.id);
        ok = atom.inclusive ? x >= rhs : x > rhs;
        break;
      }
      case ExactRegionAtomKind::TimeOrder: {
        const double lhs = value(atom.lhs.id);
        ok = atom.strict ? lhs < rhs : lhs <= rhs;
        break;
      }
    }
    if (!ok) return false;
  }
  for (const ExactRegionEquality& e : cell.equalities) {
    if (e.a != e.b && value(e.a) != value(e.b)) return false;
  }
  return true;
}

inline double region_value(const ExactOrderRegionExpr& region, const RegionSample& sample,
                           std::string* problem) {
  double value = 0.0;
  for (const ExactRegionCell& cell : region.cells) {
    if (cell_holds(cell, sample, problem)) value += cell.coefficient;
  }
  return value;
}

// Whether every cell pins time 0 with a density atom, directly or through an
// identity equality: the cells of a density in time 0.
inline bool pins_evaluation_time(const ExactRegionCell& cell) {
  std::vector<int> pinned;
  for (const ExactRegionAtom& atom : cell.atoms) {
    if (is_density(atom)) pinned.push_back(atom.rhs.id);
  }
  if (std::find(pinned.begin(), pinned.end(), kExactEvaluationTime) != pinned.end()) return true;
  for (const ExactRegionEquality& e : cell.equalities) {
    if (e.origin != ExactRegionEqualityOrigin::Identity) continue;
    const int other = e.a == kExactEvaluationTime ? e.b : e.b == kExactEvaluationTime ? e.a : -1;
    if (other >= 0 && std::find(pinned.begin(), pinned.end(), other) != pinned.end()) return true;
  }
  return false;
}

}  // namespace region_truth

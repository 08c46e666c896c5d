/*
 * Runs one simulated trial at a time over buffers reused between trials. Each run resets source
 * and trigger state, draws leaf finish times, sets each pool's time to the k-th earliest member,
 * then evaluates expression nodes and records the outcomes whose root finished at a finite time.
 * Every source and node carries a TimePair, whose pre value breaks ties between equal times. The
 * component must list sources so that onset sources and pool members come before their readers,
 * and nodes after their arguments. node_state_ is not reset between runs; only the component's own
 * nodes are rewritten.
 */
#include "simulation/trial.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "simulation/random.hpp"
#include "simulation/sample_time.hpp"

namespace tervalen {
namespace simulation {

using semantic::ExprKind;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Time +inf means the slot never finishes; pre -inf means it has no tie-break key.
constexpr TimePair kNever{kInf, -kInf};

// k-th smallest (1-based) of values[0..n), by partial selection.
double kth_smallest(double* values, std::size_t n, std::size_t k) {
  // nth_element reorders values in place, so callers must not rely on the buffer's order
  // afterwards; the caller keeps k within 1..n.
  std::nth_element(values, values + (k - 1), values + n);
  return values[k - 1];
}

}  // namespace

// Everything is sized once from the program so that run itself allocates nothing. Source slots
// hold all leaves first, then all pools. A trigger state of -1 means not yet drawn this trial.
Trial::Trial(const Program& program)
    : program_(program),
      source_state_(program.model.leaves.size() + program.model.pools.size(), kNever),
      node_state_(program.model.nodes.size(), kNever),
      trigger_state_(program.model.triggers.size(), -1),
      pool_scratch_(program.max_pool_members),
      component_scratch_(program.components.size()) {
  fired_.reserve(program.model.outcomes.size());
}

void Trial::run(const Component& component, const double* params, int nrows,
                const double* onsets) {
  // The reset is required because a leaf that never starts or fails returns without writing its
  // slot, so kNever must already be there; trigger states go back to -1 so that each trial draws
  // them anew.
  std::fill(source_state_.begin(), source_state_.end(), kNever);
  std::fill(trigger_state_.begin(), trigger_state_.end(), -1);
  fired_.clear();

  const auto leaf_count = static_cast<std::int32_t>(program_.model.leaves.size());
  // Slots below the leaf count are leaves; the rest are pools offset by it, so with 3 leaves slot
  // 4 is pool 1.
  for (std::int32_t slot : component.sources) {
    if (slot < leaf_count) {
      run_leaf(slot, params, nrows, onsets);
    } else {
      run_pool(slot - leaf_count);
    }
  }
  for (std::int32_t n : component.nodes) run_node(n);
  for (std::int32_t j : component.outcomes) {
    // Infinite or NaN root times do not fire.
    if (std::isfinite(node_state_[program_.model.outcomes[j].root].time)) fired_.push_back(j);
  }
}

void Trial::run_leaf(std::int32_t i, const double* params, int nrows, const double* onsets) {
  const semantic::LeafSpec& leaf = program_.model.leaves[i];
  const double given = onsets != nullptr ? onsets[i] : std::numeric_limits<double>::quiet_NaN();
  double onset;
  if (leaf.onset_kind != semantic::kOnsetAbsolute) {
    // Relative onset is the given offset (0 if NaN) plus the source's finish time plus the lag,
    // e.g. source at 0.4, lag 0.1 gives 0.5; a source that never finished makes the onset
    // infinite.
    const double source_time = source_state_[source_slot(program_.model, leaf.onset_source)].time;
    onset = (std::isnan(given) ? 0.0 : given) + source_time + leaf.onset_lag;
  } else {
    onset = std::isnan(given) ? leaf.onset_value : given;
  }
  if (!std::isfinite(onset)) return;  // never starts; no draws

  // Column 0 holds q, the probability that the leaf fails to finish.
  const double q = params[i];
  bool failed;
  if (leaf.trigger < 0) {
    failed = q > random::unif(0.0, 1.0);
  } else {
    // Leaves sharing a trigger draw once per trial, using the q of the trigger's own leaf, so they
    // all fail or all succeed together.
    std::int32_t& state = trigger_state_[leaf.trigger];
    if (state == -1) {
      const double q_trigger = params[program_.trigger_leaf[leaf.trigger]];
      state = q_trigger > random::unif(0.0, 1.0) ? 1 : 0;
    }
    failed = state == 1;
  }
  if (failed) return;

  // Column 1 is t0, and the family parameters start at column 2 with stride nrows. Onset 0.5, t0
  // 0.2 and a draw of 0.3 give a finish time of 1.0.
  const double t0 = params[static_cast<std::ptrdiff_t>(nrows) + i];
  const double drawn =
      leaf::sample_time(leaf.dist, params + 2 * static_cast<std::ptrdiff_t>(nrows) + i, nrows);
  source_state_[i].time = drawn + (onset + t0);
}

void Trial::run_pool(std::int32_t p) {
  const semantic::PoolSpec& pool = program_.model.pools[p];
  TimePair& out = source_state_[program_.model.leaves.size() + p];
  const std::size_t n = pool.members.size();
  // A threshold outside 1..members can never be reached.
  if (pool.k < 1 || static_cast<std::size_t>(pool.k) > n) {
    out = kNever;
    return;
  }
  const auto k = static_cast<std::size_t>(pool.k);
  double* scratch = pool_scratch_.data();
  for (std::size_t m = 0; m < n; ++m) {
    const double t = source_state_[source_slot(program_.model, pool.members[m])].time;
    // NaN would break the selection's ordering; such a member never finished.
    scratch[m] = std::isnan(t) ? kInf : t;
  }
  // The second pass rereads member states because the selection permuted scratch. Members strictly
  // before time keep their time, members tied at time contribute their pre, and later ones give
  // inf. With times 0.3, 0.5 (pre 0.1), 0.7 and k=2, time is 0.5 and pre is 0.3.
  const double time = kth_smallest(scratch, n, k);
  for (std::size_t m = 0; m < n; ++m) {
    const TimePair& member = source_state_[source_slot(program_.model, pool.members[m])];
    const double t = std::isnan(member.time) ? kInf : member.time;
    scratch[m] = t < time ? t : (t == time ? member.pre : kInf);
  }
  out.time = time;
  out.pre = kth_smallest(scratch, n, k);
}

void Trial::run_node(std::int32_t n) {
  const semantic::ExprNode& node = program_.model.nodes[n];
  TimePair& out = node_state_[n];
  switch (node.kind) {
    case ExprKind::Event:
      out = source_state_[source_slot(program_.model, node.source)];
      return;
    // An And finishes when its last argument does, and a NaN argument makes it NaN; an empty And
    // counts as done at -inf. Its pre is the largest of the argument times before that point and
    // the pre of any argument tied with it: times 0.2 and 0.6 (pre 0.4) give {0.6, 0.4}.
    case ExprKind::And: {
      if (node.args.empty()) {
        out = {-kInf, -kInf};
        return;
      }
      double time = -kInf;
      for (std::int32_t a : node.args) {
        const double t = node_state_[a].time;
        if (std::isnan(t) || t > time) time = t;
        if (std::isnan(time)) break;
      }
      double pre = -kInf;
      for (std::int32_t a : node.args) {
        const TimePair& op = node_state_[a];
        const double candidate = op.time < time ? op.time : (op.time == time ? op.pre : -kInf);
        if (candidate > pre) pre = candidate;
      }
      out = {time, pre};
      return;
    }
    case ExprKind::Or: {
      if (node.args.empty()) {
        out = kNever;
        return;
      }
      // The first argument is kept even when its time is NaN, until some later non-NaN argument
      // replaces it.
      const TimePair* best = &node_state_[node.args[0]];
      for (std::size_t i = 1; i < node.args.size(); ++i) {
        const TimePair& op = node_state_[node.args[i]];
        // A NaN time never counts as finishing first.
        if (std::isnan(op.time)) continue;
        if (std::isnan(best->time) || op.time < best->time ||
            (op.time == best->time && op.pre < best->pre)) {
          best = &op;
        }
      }
      out = *best;
      return;
    }
    case ExprKind::Not:
      // Not finishes at 0 when its argument never finishes, and never finishes otherwise.
      out = {std::isfinite(node_state_[node.args[0]].time) ? kInf : 0.0, -kInf};
      return;
    case ExprKind::Guard: {
      const TimePair& reference = node_state_[node.reference];
      const TimePair& blocker = node_state_[node.blocker];
      // A reference later than the blocker is suppressed; a tie or a NaN comparison keeps the
      // reference time.
      out = {reference.time > blocker.time ? kInf : reference.time, reference.pre};
      return;
    }
    case ExprKind::Impossible:
      out = kNever;
      return;
    case ExprKind::True:
      out = {0.0, -kInf};
      return;
  }
  // Reached only for a kind outside the listed cases.
  out = kNever;
}

void Trial::core(std::int32_t slot, std::vector<std::int32_t>& leaves) const {
  const auto leaf_count = static_cast<std::int32_t>(program_.model.leaves.size());
  if (slot < leaf_count) {
    leaves.push_back(slot);
    return;
  }
  // Pools nested inside pools recurse until leaf slots are reached.
  for (const semantic::SourceRef& member : program_.model.pools[slot - leaf_count].members) {
    core(source_slot(program_.model, member), leaves);
  }
}

}  // namespace simulation
}  // namespace tervalen

/*
 * Turns a semantic model into a simulation Program by checking the model, the observation counts
 * and the readouts against each other, normalising the expressions, and then laying out each
 * component's evaluation order. ComponentLayout does the layout as a depth-first walk that appends
 * each source and node only after everything it depends on, so evaluating the lists front to back
 * always meets inputs first. Its seen flags cover one component, so a subexpression shared by
 * several outcomes is listed once. Pool cycles are rejected before the layout; the recursion in
 * max_core_size depends on that to end. max_core_size measures the largest leaf expansion of any
 * pool, caching each pool's size and capping the sum.
 */
#include "simulation/program.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>

#include "compile/simulation_normalize.hpp"

namespace tervalen {
namespace simulation {

using semantic::ExprKind;
using semantic::SemanticModel;

namespace {

// Depth-first visit that lists sources and nodes in post-order.
class ComponentLayout {
 public:
  // active_ holds the leaves this component switches on. source_seen_ has one flag per leaf and
  // then one per pool, in the same numbering as source_slot. node_seen_ has one flag per
  // expression node.
  ComponentLayout(const SemanticModel& model, const semantic::ComponentSpec& spec)
      : model_(model),
        active_(model.leaves.size(), false),
        source_seen_(model.leaves.size() + model.pools.size(), false),
        node_seen_(model.nodes.size(), false) {
    // The spec's leaf indices go straight into active_, and every leaf the spec does not name
    // stays off.
    for (std::int32_t leaf : spec.leaves) active_[leaf] = true;
  }

  // The node is marked before its inputs are visited, so a node reached again through another
  // outcome returns at once. Event nodes pull in their source, then the arguments are visited,
  // then a Guard's reference and blocker. The node is appended last, so node 5 with arguments 2
  // and 3 is listed as 2, 3, 5.
  void visit_node(std::int32_t n, Component& out) {
    if (node_seen_[n]) return;
    node_seen_[n] = true;
    const semantic::ExprNode& node = model_.nodes[n];
    if (node.kind == ExprKind::Event) visit_source(source_slot(model_, node.source), out);
    for (std::int32_t arg : node.args) visit_node(arg, out);
    if (node.kind == ExprKind::Guard) {
      visit_node(node.reference, out);
      visit_node(node.blocker, out);
    }
    out.nodes.push_back(n);
  }

 private:
  // A slot is marked seen even when it is a switched-off leaf, so that leaf is neither listed nor
  // checked again. A leaf with a relative onset lists its onset source first. A pool lists all its
  // members first.
  void visit_source(std::int32_t slot, Component& out) {
    if (source_seen_[slot]) return;
    source_seen_[slot] = true;
    const auto leaf_count = static_cast<std::int32_t>(model_.leaves.size());
    if (slot < leaf_count) {
      if (!active_[slot]) return;  // switched off: never finishes here
      const semantic::LeafSpec& leaf = model_.leaves[slot];
      if (leaf.onset_kind != semantic::kOnsetAbsolute) {
        visit_source(source_slot(model_, leaf.onset_source), out);
      }
    } else {
      // The pool index is the slot minus the leaf count, so with 3 leaves, slot 4 is pool 1.
      for (const semantic::SourceRef& member : model_.pools[slot - leaf_count].members) {
        visit_source(source_slot(model_, member), out);
      }
    }
    out.sources.push_back(slot);
  }

  const SemanticModel& model_;
  std::vector<bool> active_;
  std::vector<bool> source_seen_;
  std::vector<bool> node_seen_;
};

// Pool membership must not lead back to the pool itself: such a pool has
// no meaning and would make expanding it into leaves endless.
void check_pool_cycles(const SemanticModel& model) {
  // The depth-first search uses an explicit stack of (pool, next member position) pairs instead of
  // recursion. Reaching a pool that is still on the current path (state 1) means a member chain
  // has led back to it.
  const std::size_t pool_count = model.pools.size();
  std::vector<std::uint8_t> state(pool_count, 0);  // 0 new, 1 on the path, 2 done
  std::vector<std::pair<std::int32_t, std::size_t>> stack;
  for (std::size_t root = 0; root < pool_count; ++root) {
    if (state[root] != 0) continue;
    stack.assign(1, {static_cast<std::int32_t>(root), 0});
    state[root] = 1;
    while (!stack.empty()) {
      auto& top = stack.back();
      const semantic::PoolSpec& pool = model.pools[top.first];
      // All members of this pool have been tried, so it is marked done and taken off the path.
      if (top.second == pool.members.size()) {
        state[top.first] = 2;
        stack.pop_back();
        continue;
      }
      // The cursor moves forward before any child is pushed, so when the walk returns to this pool
      // it resumes at the next member.
      const semantic::SourceRef member = pool.members[top.second++];
      // Leaves have no members, so they cannot close a cycle.
      if (member.kind != semantic::SourceKind::Pool) continue;
      if (state[member.index] == 1) {
        throw std::invalid_argument("pool '" + model.pools[member.index].id +
                                    "' depends on itself through its members");
      }
      // Pools already marked done (state 2) were fully checked from an earlier root and are
      // skipped.
      if (state[member.index] == 0) {
        state[member.index] = 1;
        stack.push_back({member.index, 0});
      }
    }
  }
}

}  // namespace

// All checks run before anything is moved or normalised, so a rejected model leaves no partly
// built program.
Program build_program(SemanticModel model, const ObservationSettings& observation,
                      std::vector<Readout> readouts) {
  if (model.leaves.empty()) throw std::invalid_argument("the model has no accumulators");
  if (model.components.empty()) throw std::invalid_argument("the model has no components");
  check_pool_cycles(model);
  // At most one rank per outcome can ever be filled; more rank columns would
  // only cost memory, without bound.
  const std::size_t rankable = std::max<std::size_t>(model.outcomes.size(), 1);
  // An n_outcomes of zero or below skips this check. With 3 outcomes, a value of 4 is rejected.
  // With no outcomes, rankable is still 1, so a value of 1 passes.
  if (observation.n_outcomes > 0 && static_cast<std::size_t>(observation.n_outcomes) > rankable) {
    throw std::invalid_argument("observation n_outcomes (" +
                                std::to_string(observation.n_outcomes) +
                                ") exceeds the number of outcomes (" +
                                std::to_string(model.outcomes.size()) + ")");
  }
  if (readouts.size() != model.outcomes.size()) {
    throw std::invalid_argument("the program needs one readout per outcome");
  }
  for (std::size_t j = 0; j < readouts.size(); ++j) {
    if (readouts[j].labels.size() != readouts[j].weights.size()) {
      throw std::invalid_argument("guess of outcome '" + model.outcomes[j].label + "' has " +
                                  std::to_string(readouts[j].labels.size()) + " labels but " +
                                  std::to_string(readouts[j].weights.size()) + " weights");
    }
  }

  Program program;
  // Normalisation runs before the layout, so the node lists below refer to the normalised
  // expression nodes.
  compile::normalize_simulation_expressions(model);
  program.model = std::move(model);
  program.readouts = std::move(readouts);
  program.n_outcomes = observation.n_outcomes;
  const SemanticModel& m = program.model;

  for (const semantic::ComponentSpec& spec : m.components) {
    Component component;
    // Weight indices are numbered in component order, counting only components that name a weight
    // parameter. Components A (with a parameter), B (without) and C (with) get 0, -1 and 1.
    // Simulation reads weight column leaf_columns + index.
    if (!spec.weight_param.empty()) component.weight_index = program.weight_param_count++;
    component.n_outcomes = observation.global_n_outcomes;
    // The first entry naming this component wins; a component with no entry keeps the global
    // count.
    for (const auto& entry : observation.component_n_outcomes) {
      if (entry.first == spec.id) {
        component.n_outcomes = entry.second;
        break;
      }
    }
    if (component.n_outcomes > program.n_outcomes) {
      throw std::invalid_argument(
          "component '" + spec.id + "' ranks " + std::to_string(component.n_outcomes) +
          " outcomes but the observation has only " + std::to_string(program.n_outcomes) +
          " rank columns");
    }
    // Each component gets a fresh layout, so sources and nodes are listed again for every
    // component that needs them.
    ComponentLayout layout(m, spec);
    for (std::size_t j = 0; j < m.outcomes.size(); ++j) {
      const semantic::OutcomeSpec& outcome = m.outcomes[j];
      // An outcome that lists no components applies to every component.
      const bool applies =
          outcome.components.empty() ||
          std::find(outcome.components.begin(), outcome.components.end(), spec.id) !=
              outcome.components.end();
      if (!applies) continue;
      layout.visit_node(outcome.root, component);
      // j only grows, so component.outcomes stays in ascending order.
      component.outcomes.push_back(static_cast<std::int32_t>(j));
    }
    program.components.push_back(std::move(component));
  }

  // Each trigger is represented by its smallest member index, or by kInvalidIndex when it has no
  // members.
  for (const semantic::TriggerSpec& trigger : m.triggers) {
    program.trigger_leaf.push_back(
        trigger.members.empty()
            ? semantic::kInvalidIndex
            : *std::min_element(trigger.members.begin(), trigger.members.end()));
  }
  // This counts only a pool's direct members, not its expanded leaves.
  for (const semantic::PoolSpec& pool : m.pools) {
    program.max_pool_members =
        std::max<std::uint64_t>(program.max_pool_members, pool.members.size());
  }
  return program;
}

// Each leaf counts as 1, and a pool's size is the sum over its members, with repeats counted each
// time. If P0 = {L0, L1} and P1 = {P0, P0, L2}, then P0 is 2 and P1 is 5. A pool's size is
// computed once and reused.
std::uint64_t max_core_size(const Program& program) {
  const SemanticModel& m = program.model;
  const std::size_t leaf_count = m.leaves.size();
  // Pool cycles are rejected when the program is built and chains are bounded
  // by the prep reader, so the recursion ends and stays shallow.
  std::vector<std::uint64_t> size(m.pools.size(), 0);
  std::vector<bool> known(m.pools.size(), false);
  // The cap is half the maximum, so a running total of at most cap plus one member's size of at
  // most cap can never overflow before std::min clamps it.
  const std::uint64_t cap = std::numeric_limits<std::uint64_t>::max() / 2;
  std::function<std::uint64_t(std::int32_t)> core = [&](std::int32_t slot) -> std::uint64_t {
    if (static_cast<std::size_t>(slot) < leaf_count) return 1;
    const std::size_t p = slot - leaf_count;
    if (!known[p]) {
      std::uint64_t total = 0;
      for (const semantic::SourceRef& member : m.pools[p].members) {
        total = std::min(cap, total + core(source_slot(m, member)));
      }
      size[p] = total;
      known[p] = true;
    }
    return size[p];
  };
  // With leaves but no pools, the answer is 1. With neither, it is 0.
  std::uint64_t largest = leaf_count > 0 ? 1 : 0;
  for (std::size_t p = 0; p < m.pools.size(); ++p) {
    largest = std::max(largest, core(static_cast<std::int32_t>(leaf_count + p)));
  }
  return largest;
}

}  // namespace simulation
}  // namespace tervalen

/*
 * Builds semantic models by appending leaves, pools, triggers, expression nodes, outcomes and
 * components to a ModelBuilder's public model. Each adder returns the new element's index, and
 * later calls refer to elements only through these indices. Two render overloads print the same
 * expression kinds: one walks the semantic model's node vector and names events by their leaf or
 * pool id, the other reads a lowered program's flat arrays and names sources by kind and index.
 */
#pragma once

// Hand-built semantic models and readable renderings of their expressions,
// shared by the projection, lowering and canonicalisation tests.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "compile/exact_program.hpp"
#include "compile/semantic_model.hpp"

namespace tervalen {
namespace testing_support {

using semantic::ExprKind;
using semantic::ExprNode;
using semantic::SourceKind;
using semantic::SourceRef;

// Wraps an index as a leaf or pool source reference for events, onsets and pool members; the index
// is not checked against the model.
inline SourceRef leaf_ref(int index) { return SourceRef{SourceKind::Leaf, index}; }
inline SourceRef pool_ref(int index) { return SourceRef{SourceKind::Pool, index}; }

class ModelBuilder {
 public:
  semantic::SemanticModel model;

  // The returned position in model.leaves is the index that ev, component and trigger members use;
  // the family defaults to Lognormal.
  int leaf(const std::string& id, leaf::DistKind dist = leaf::DistKind::Lognormal) {
    semantic::LeafSpec spec;
    spec.id = id;
    spec.dist = dist;
    model.leaves.push_back(spec);
    return static_cast<int>(model.leaves.size() - 1);
  }
  // Adds a plain leaf and then makes it chained: a leaf source gives kOnsetAfterLeaf and any other
  // source kind gives kOnsetAfterPool, with the lag stored as given.
  int leaf_after(const std::string& id, SourceRef source, double lag) {
    const int index = leaf(id);
    semantic::LeafSpec& spec = model.leaves.back();
    spec.onset_kind = source.kind == SourceKind::Leaf ? semantic::kOnsetAfterLeaf
                                                      : semantic::kOnsetAfterPool;
    spec.onset_source = source;
    spec.onset_lag = lag;
    return index;
  }
  // k and members are stored unchecked; members may refer to leaves or pools through SourceRef.
  int pool(const std::string& id, int k, std::vector<SourceRef> members) {
    semantic::PoolSpec spec;
    spec.id = id;
    spec.k = k;
    spec.members = std::move(members);
    model.pools.push_back(spec);
    return static_cast<int>(model.pools.size() - 1);
  }
  // Adds a trigger and sets each member's trigger (a later trigger wins).
  int trigger(const std::string& id, std::vector<std::int32_t> members) {
    semantic::TriggerSpec spec;
    spec.id = id;
    spec.members = std::move(members);
    // The index is taken before push_back, so it equals the trigger's position once the push is
    // done.
    const int index = static_cast<int>(model.triggers.size());
    // Member indices index model.leaves directly and must name leaves already added; after
    // trigger("a",{0,1}) and then trigger("b",{1}), leaf 1 holds trigger 1.
    for (std::int32_t m : spec.members) model.leaves[static_cast<std::size_t>(m)].trigger = index;
    model.triggers.push_back(spec);
    return index;
  }

  // The tag defaults to 0, which the lowered render leaves out.
  int event(SourceRef source, int tag = 0) {
    ExprNode node;
    node.kind = ExprKind::Event;
    node.source = source;
    node.tag = tag;
    return append(node);
  }
  int ev(int leaf_index) { return event(leaf_ref(leaf_index)); }
  int logical(ExprKind kind, std::vector<std::int32_t> args) {
    ExprNode node;
    node.kind = kind;
    node.args = std::move(args);
    return append(node);
  }
  int all(std::vector<std::int32_t> args) { return logical(ExprKind::And, std::move(args)); }
  int any(std::vector<std::int32_t> args) { return logical(ExprKind::Or, std::move(args)); }
  // Not gets exactly one argument, while all and any accept any count, including none.
  int negate(int arg) { return logical(ExprKind::Not, {arg}); }
  int guard(int reference, int blocker) {
    ExprNode node;
    node.kind = ExprKind::Guard;
    node.reference = reference;
    node.blocker = blocker;
    return append(node);
  }
  // Constant nodes carry only their kind: yes() makes True and never() makes Impossible.
  int constant(ExprKind kind) {
    ExprNode node;
    node.kind = kind;
    return append(node);
  }
  int yes() { return constant(ExprKind::True); }
  int never() { return constant(ExprKind::Impossible); }

  // The returned reference points into model.outcomes and is only valid until the next outcome is
  // added, since push_back may reallocate; component behaves the same way.
  semantic::OutcomeSpec& outcome(const std::string& label, int root) {
    semantic::OutcomeSpec spec;
    spec.label = label;
    spec.root = root;
    model.outcomes.push_back(spec);
    return model.outcomes.back();
  }
  semantic::ComponentSpec& component(const std::string& id, std::vector<std::int32_t> leaves) {
    semantic::ComponentSpec spec;
    spec.id = id;
    spec.leaves = std::move(leaves);
    model.components.push_back(spec);
    return model.components.back();
  }

 private:
  int append(const ExprNode& node) {
    model.nodes.push_back(node);
    return static_cast<int>(model.nodes.size() - 1);
  }
};

// Joins with bare commas and no spaces; an empty vector gives an empty string, so an And with no
// args renders "and()".
inline std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
  return out;
}

// Renders a node of a semantic model: events by source id.
inline std::string render(const semantic::SemanticModel& model, int node) {
  // An out-of-range node renders as "#<index>" instead of throwing, which keeps a dangling
  // reference visible in the output.
  if (node < 0 || static_cast<std::size_t>(node) >= model.nodes.size()) {
    return "#" + std::to_string(node);
  }
  const ExprNode& n = model.nodes[static_cast<std::size_t>(node)];
  std::vector<std::string> parts;
  switch (n.kind) {
    case ExprKind::Event:
      if (n.source.kind == SourceKind::Leaf) {
        // .at throws std::out_of_range for a source index beyond the leaves or pools.
        return model.leaves.at(static_cast<std::size_t>(n.source.index)).id;
      }
      return model.pools.at(static_cast<std::size_t>(n.source.index)).id;
    case ExprKind::And:
    case ExprKind::Or:
      for (std::int32_t a : n.args) parts.push_back(render(model, a));
      return (n.kind == ExprKind::And ? "and(" : "or(") + join(parts) + ")";
    case ExprKind::Not:
      // Only the first argument is read, and args.at(0) throws when a Not has none.
      return "not(" + render(model, n.args.at(0)) + ")";
    case ExprKind::Guard:
      return "guard(" + render(model, n.reference) + "," + render(model, n.blocker) + ")";
    case ExprKind::Impossible:
      return "impossible";
    case ExprKind::True:
      return "true";
  }
  return "?";
}

// Renders a node of a lowered program: leaves as L<i>, pools as P<i>, a
// non-zero tag as @<tag>.
inline std::string render(const runtime::ExactEvaluationProgram& program, int node) {
  if (node < 0 || static_cast<std::size_t>(node) >= program.node_kinds.size()) {
    return "#" + std::to_string(node);
  }
  const std::size_t n = static_cast<std::size_t>(node);
  std::vector<std::string> parts;
  // The children of node n are node_children[node_child_offsets[n]] up to node_child_offsets[n+1],
  // so the offsets need one more entry than there are nodes.
  for (std::int32_t i = program.node_child_offsets[n]; i < program.node_child_offsets[n + 1]; ++i) {
    parts.push_back(render(program, program.node_children[static_cast<std::size_t>(i)]));
  }
  // The stored kind is cast to ExprKind, so both renderers use the same kind numbering.
  switch (static_cast<ExprKind>(program.node_kinds[n])) {
    case ExprKind::Event: {
      // Source kind 0 prints as L and any other value as P.
      std::string out = (program.node_source_kind[n] == 0 ? "L" : "P") +
                        std::to_string(program.node_source_index[n]);
      if (program.node_tags[n] != 0) out += "@" + std::to_string(program.node_tags[n]);
      return out;
    }
    case ExprKind::And:
      return "and(" + join(parts) + ")";
    case ExprKind::Or:
      return "or(" + join(parts) + ")";
    case ExprKind::Not:
      // Unlike the semantic render, which reads only the first argument, this prints every child
      // of a Not joined by commas.
      return "not(" + join(parts) + ")";
    case ExprKind::Guard:
      return "guard(" + render(program, program.node_reference[n]) + "," +
             render(program, program.node_blocker[n]) + ")";
    case ExprKind::Impossible:
      return "impossible";
    case ExprKind::True:
      return "true";
  }
  return "?";
}

}  // namespace testing_support
}  // namespace tervalen

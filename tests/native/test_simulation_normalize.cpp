/*
 * Tests normalize_simulation_expressions, which rewrites a model's expression arena in place. It
 * flattens nested and/or nodes, turns negated operands of a conjunction into the blocker of a
 * guard, reduces a one-operand or to that operand, and turns empty and/or into true/impossible.
 * Nodes no outcome reaches are dropped, and the rebuilt arena lists each node after its operands.
 * ExprBuilder appends nodes and hands back their indexes, so operands always exist before their
 * parents, and show prints a tree for string comparison.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "compile/semantic_model.hpp"
#include "compile/simulation_normalize.hpp"

using namespace tervalen;
using semantic::ExprKind;
using semantic::ExprNode;
using semantic::SemanticModel;

namespace {

// Builds expressions over leaves named a, b, c, d (leaf indices 0..3).
struct ExprBuilder {
  SemanticModel model;
  ExprBuilder() {
    for (const char* id : {"a", "b", "c", "d"}) {
      semantic::LeafSpec leaf;
      leaf.id = id;
      model.leaves.push_back(leaf);
    }
  }
  // The returned index is the node's position in model.nodes, which is the value that later args,
  // roots and guard fields use to refer to it.
  int add(ExprNode node) {
    model.nodes.push_back(std::move(node));
    return static_cast<int>(model.nodes.size()) - 1;
  }
  int ev(int leaf) {
    ExprNode n;
    n.kind = ExprKind::Event;
    n.source = {semantic::SourceKind::Leaf, leaf};
    return add(n);
  }
  int op(ExprKind kind, std::vector<std::int32_t> args) {
    ExprNode n;
    n.kind = kind;
    n.args = std::move(args);
    return add(n);
  }
  // Returns root unchanged, so a builder lambda's result can be passed straight through when it is
  // registered as an outcome.
  int outcome(int root) {
    semantic::OutcomeSpec o;
    o.label = "o" + std::to_string(model.outcomes.size());
    o.root = root;
    model.outcomes.push_back(o);
    return root;
  }
};

// Renders a node of the normalised arena, e.g. "guard(and(a,b),or(c,d))".
std::string show(const SemanticModel& m, int n) {
  // Prints operands recursively by index. A guard prints its reference and then its blocker, and
  // the trailing "?" covers any kind the switch does not list.
  const ExprNode& node = m.nodes[n];
  auto list = [&](const char* name) {
    std::string s = std::string(name) + "(";
    for (std::size_t i = 0; i < node.args.size(); ++i) {
      if (i) s += ",";
      s += show(m, node.args[i]);
    }
    return s + ")";
  };
  switch (node.kind) {
    case ExprKind::Event: return m.leaves[node.source.index].id;
    case ExprKind::And: return list("and");
    case ExprKind::Or: return list("or");
    case ExprKind::Not: return list("not");
    case ExprKind::Guard:
      return "guard(" + show(m, node.reference) + "," + show(m, node.blocker) + ")";
    case ExprKind::Impossible: return "impossible";
    case ExprKind::True: return "true";
  }
  return "?";
}

// Every operand, reference and blocker index must be lower than the index of the node that uses
// it.
void expect_post_order(const SemanticModel& m) {
  for (std::size_t n = 0; n < m.nodes.size(); ++n) {
    for (int a : m.nodes[n].args) EXPECT_LT(a, static_cast<int>(n));
    if (m.nodes[n].kind == ExprKind::Guard) {
      EXPECT_LT(m.nodes[n].reference, static_cast<int>(n));
      EXPECT_LT(m.nodes[n].blocker, static_cast<int>(n));
    }
  }
}

}  // namespace

TEST(SimulationNormalize, RewritesTable) {
  using K = ExprKind;
  struct Case {
    const char* expected;
    std::size_t arena_size;
    std::function<int(ExprBuilder&)> build;
  };
  // Arena sizes count the nodes that remain. and(a, not(b)) becomes guard(a, b) in three nodes,
  // with the not and the original and gone. and(a, b, not c, not d) keeps seven: a, b, and, c, d,
  // an or of the two blockers, and the guard. and(not a, not b) has no positive operand and stays
  // as it is.
  const std::vector<Case> cases = {
      {"and(a,b,c)", 4, [](ExprBuilder& b) { return b.op(K::And, {b.ev(0), b.op(K::And, {b.ev(1), b.ev(2)})}); }},
      {"guard(a,b)", 3, [](ExprBuilder& b) { return b.op(K::And, {b.ev(0), b.op(K::Not, {b.ev(1)})}); }},
      {"guard(and(a,b),or(c,d))", 7,
       [](ExprBuilder& b) {
         return b.op(K::And, {b.ev(0), b.ev(1), b.op(K::Not, {b.ev(2)}), b.op(K::Not, {b.ev(3)})});
       }},
      {"and(not(a),not(b))", 5,
       [](ExprBuilder& b) { return b.op(K::And, {b.op(K::Not, {b.ev(0)}), b.op(K::Not, {b.ev(1)})}); }},
      {"a", 1, [](ExprBuilder& b) { return b.op(K::Or, {b.ev(0)}); }},
      {"true", 1, [](ExprBuilder& b) { return b.op(K::And, {}); }},
      {"impossible", 1, [](ExprBuilder& b) { return b.op(K::Or, {}); }},
      {"or(a,not(b))", 4, [](ExprBuilder& b) { return b.op(K::Or, {b.ev(0), b.op(K::Not, {b.ev(1)})}); }},
      {"or(a,b,c)", 4, [](ExprBuilder& b) { return b.op(K::Or, {b.op(K::Or, {b.ev(0), b.ev(1)}), b.ev(2)}); }},
      // A negated operand nested inside a flattened conjunction still becomes a blocker.
      {"guard(and(a,c),b)", 5,
       [](ExprBuilder& b) { return b.op(K::And, {b.op(K::And, {b.ev(0), b.op(K::Not, {b.ev(1)})}), b.ev(2)}); }},
  };
  for (const Case& c : cases) {
    ExprBuilder b;
    b.outcome(c.build(b));
    // This node is added after the outcome's tree and nothing refers to it, so every expected
    // arena size leaves it out; a single leaf "a" gives size 1.
    b.ev(3);  // unreachable node, must be dropped
    compile::normalize_simulation_expressions(b.model);
    EXPECT_EQ(show(b.model, b.model.outcomes[0].root), c.expected);
    EXPECT_EQ(b.model.nodes.size(), c.arena_size) << c.expected;
    expect_post_order(b.model);
  }
}

// Tag 7 set on the conjunction must survive on the guard that replaces it. Two outcomes and a
// competitor list all share one root, and it is normalised once: every reference ends up at the
// same node, and the arena holds 3 nodes, not 6.
TEST(SimulationNormalize, GuardKeepsTagAndSharedRootIsNormalizedOnce) {
  ExprBuilder b;
  const int root = b.op(ExprKind::And, {b.ev(0), b.op(ExprKind::Not, {b.ev(1)})});
  b.model.nodes[root].tag = 7;
  b.outcome(root);
  b.outcome(root);
  b.model.outcomes[1].competitor_roots = {root};
  compile::normalize_simulation_expressions(b.model);
  const auto& m = b.model;
  EXPECT_EQ(m.outcomes[0].root, m.outcomes[1].root);
  EXPECT_EQ(m.outcomes[1].competitor_roots[0], m.outcomes[0].root);
  EXPECT_EQ(m.nodes[m.outcomes[0].root].kind, ExprKind::Guard);
  EXPECT_EQ(m.nodes[m.outcomes[0].root].tag, 7);
  EXPECT_EQ(m.nodes.size(), 3u);
}

/*
 * Checks that VariantProjector narrows a semantic model to the leaves one component switches on. A
 * switched-off leaf, or a leaf whose onset source dies, becomes a dead source, and that death
 * spreads through onsets until nothing changes. Each pool is dropped, reduced to its one remaining
 * member, or kept with renumbered members, according to k and its live member count. Expressions
 * are simplified with dead events as false, and outcomes that become impossible are dropped. Kept
 * leaves, pools, triggers and nodes are renumbered, competitor lists rebuilt, and the node arena
 * compacted into operand-before-user order. The helpers render leaves and outcomes as joined
 * strings and check error messages.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "compile/variant_projection.hpp"
#include "projection_test_support.hpp"

namespace tervalen {
namespace {

using compile::CompiledVariant;
using compile::detail::VariantProjector;
using semantic::ExprKind;
using semantic::SemanticModel;
using semantic::SourceKind;
using testing_support::leaf_ref;
using testing_support::ModelBuilder;
using testing_support::pool_ref;
using testing_support::render;

// model.components.at throws if component is out of range, before any projection starts.
CompiledVariant project(const SemanticModel& model, std::size_t component = 0) {
  VariantProjector projector(model, model.components.at(component));
  return projector.project();
}

// Kept leaf ids in variant order, joined by the support helper.
std::string leaf_ids(const SemanticModel& model) {
  std::vector<std::string> ids;
  for (const auto& leaf : model.leaves) ids.push_back(leaf.id);
  return testing_support::join(ids);
}

// label=rendered root for each kept outcome, in projected order.
std::string outcome_summary(const SemanticModel& model) {
  std::vector<std::string> parts;
  for (const auto& outcome : model.outcomes) {
    parts.push_back(outcome.label + "=" + render(model, outcome.root));
  }
  return testing_support::join(parts);
}

// Every operand precedes its user, and every index is in range.
void expect_post_order(const SemanticModel& model) {
  // Only Guard nodes use reference and blocker; all other nodes must leave them at -1. Every
  // operand must point strictly backward, which rules out self and forward references.
  for (std::size_t i = 0; i < model.nodes.size(); ++i) {
    const auto& node = model.nodes[i];
    std::vector<std::int32_t> operands = node.args;
    if (node.kind == ExprKind::Guard) {
      operands.push_back(node.reference);
      operands.push_back(node.blocker);
    } else {
      EXPECT_EQ(node.reference, -1);
      EXPECT_EQ(node.blocker, -1);
    }
    for (std::int32_t op : operands) {
      EXPECT_GE(op, 0) << "node " << i;
      EXPECT_LT(op, static_cast<std::int32_t>(i)) << "node " << i;
    }
  }
}

// FAIL() returns from this function, so a missing throw is reported once. Exceptions not derived
// from std::runtime_error are not caught here.
void expect_message(const std::function<void()>& action, const std::string& message) {
  try {
    action();
    FAIL() << "expected failure: " << message;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST(VariantProjection, OneOfTwoPoolWithOneMemberOffBecomesAliasInExpressionsAndOnsets) {
  ModelBuilder b;
  const int a = b.leaf("A");
  b.leaf("B");
  // P is 1-of-[A, B]. With B off it has exactly one live member, so it is replaced by A wherever
  // it appears.
  const int p = b.pool("P", 1, {leaf_ref(0), leaf_ref(1)});
  b.leaf_after("C", pool_ref(p), 0.25);
  b.outcome("p", b.event(pool_ref(p)));
  b.outcome("c", b.ev(2));
  // Leaf indices 0 and 2 are active, so A and C are on and B is off.
  b.component("c1", {a, 2});

  const CompiledVariant v = project(b.model);
  const SemanticModel& m = v.model;
  EXPECT_EQ(v.component_id, "c1");
  EXPECT_EQ(leaf_ids(m), "A,C");
  EXPECT_TRUE(m.pools.empty());
  EXPECT_EQ(outcome_summary(m), "p=A,c=C");
  // One event node per kept outcome; the pool left no node behind.
  ASSERT_EQ(m.nodes.size(), 2u);
  // C's onset named P. After aliasing it names variant leaf 0, which is A, and keeps its lag.
  EXPECT_EQ(m.leaves[1].onset_kind, semantic::kOnsetAfterLeaf);
  EXPECT_EQ(m.leaves[1].onset_source, leaf_ref(0));
  EXPECT_DOUBLE_EQ(m.leaves[1].onset_lag, 0.25);
  expect_post_order(m);
}

TEST(VariantProjection, AliasChainsThroughNestedPools) {
  ModelBuilder b;
  b.leaf("A");
  b.leaf("B");
  b.leaf("C");
  // Q names P before P is defined; P aliases A once B is off.
  const int q = b.pool("Q", 2, {pool_ref(1), leaf_ref(2)});
  b.pool("P", 1, {leaf_ref(0), leaf_ref(1)});
  b.outcome("q", b.event(pool_ref(q)));
  b.component("c1", {0, 2});

  // P aliases A, so Q becomes 2-of-[A, C]. Q is the only pool left, with A and C renumbered 0 and
  // 1.
  const SemanticModel m = project(b.model).model;
  ASSERT_EQ(m.pools.size(), 1u);
  EXPECT_EQ(m.pools[0].id, "Q");
  EXPECT_EQ(m.pools[0].k, 2);
  EXPECT_EQ(m.pools[0].members, (std::vector<semantic::SourceRef>{leaf_ref(0), leaf_ref(1)}));
  EXPECT_EQ(leaf_ids(m), "A,C");
  EXPECT_EQ(outcome_summary(m), "q=Q");
}

struct PoolCase {
  const char* name;
  int k;
  std::vector<std::int32_t> active;  // among A, B, C
  const char* outcomes;              // "" when the pool's outcome is dropped
  const char* leaves;
  std::vector<std::int32_t> members;  // variant leaf indices of the kept pool
};

TEST(VariantProjection, PoolProjectionByLiveMemberCount) {
  // A pool dies when k is negative or above its live members. With k = 1 and one live member it
  // becomes that leaf. Otherwise it is kept with its live members renumbered. A live leaf no kept
  // outcome needs is dropped, as C is in "2 of 3, two off".
  const std::vector<PoolCase> cases = {
      {"2 of 3, one off", 2, {0, 2}, "p=P", "A,C", {0, 1}},
      {"2 of 3, two off", 2, {2}, "", "", {}},
      {"2 of 3, all live", 2, {0, 1, 2}, "p=P", "A,B,C", {0, 1, 2}},
      {"1 of 3, two live", 1, {1, 2}, "p=P", "B,C", {0, 1}},
      {"1 of 3, one live", 1, {1}, "p=B", "B", {}},
      {"1 of 3, none live", 1, {}, "", "", {}},
      {"negative k", -1, {0, 1, 2}, "", "", {}},
      {"k above live members", 3, {0, 1}, "", "", {}},
      {"k above all members", 4, {0, 1, 2}, "", "", {}},
  };
  for (const PoolCase& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b;
    b.leaf("A");
    b.leaf("B");
    b.leaf("C");
    const int p = b.pool("P", c.k, {leaf_ref(0), leaf_ref(1), leaf_ref(2)});
    b.outcome("p", b.event(pool_ref(p)));
    b.component("c1", c.active);

    const SemanticModel m = project(b.model).model;
    EXPECT_EQ(outcome_summary(m), c.outcomes);
    EXPECT_EQ(leaf_ids(m), c.leaves);
    if (c.members.empty()) {
      EXPECT_TRUE(m.pools.empty());
    } else {
      ASSERT_EQ(m.pools.size(), 1u);
      EXPECT_EQ(m.pools[0].k, c.k);
      std::vector<semantic::SourceRef> expected;
      for (std::int32_t i : c.members) expected.push_back(leaf_ref(i));
      EXPECT_EQ(m.pools[0].members, expected);
    }
    // Once every outcome is dropped, no expression nodes may remain.
    if (m.outcomes.empty()) EXPECT_TRUE(m.nodes.empty());
  }
}

TEST(VariantProjection, DeadOnsetSourcesPropagateToAFixpoint) {
  ModelBuilder b;
  // Listed so that each pass clears only one more link of the chains.
  const int q = 0;
  b.leaf_after("F", pool_ref(q), 0.0);  // 0: after Q = 1-of-[B]
  b.leaf_after("D", leaf_ref(2), 0.1);  // 1: after C
  b.leaf_after("C", leaf_ref(3), 0.1);  // 2: after B
  b.leaf_after("B", leaf_ref(4), 0.1);  // 3: after A
  b.leaf("A");                          // 4: switched off
  b.leaf("E");                          // 5
  b.leaf_after("G", leaf_ref(5), 0.3);  // 6: after E
  b.pool("Q", 1, {leaf_ref(3)});
  b.outcome("f", b.ev(0));
  b.outcome("d", b.ev(1));
  b.outcome("g", b.ev(6));
  // Only A, leaf 4, is off.
  b.component("c1", {0, 1, 2, 3, 5, 6});

  VariantProjector projector(b.model, b.model.components[0]);
  const SemanticModel m = projector.project().model;
  // A off kills B, then C, then D along their onsets. B dead leaves Q with no live member, which
  // kills F. Only E and G stay live.
  EXPECT_EQ(projector.live, (std::vector<bool>{false, false, false, false, false, true, true}));
  EXPECT_EQ(outcome_summary(m), "g=G");
  // E is kept only because G's onset names it.
  EXPECT_EQ(leaf_ids(m), "E,G");
  // G is renumbered to 1, and its onset now names E at 0 with its lag unchanged.
  EXPECT_EQ(m.leaves[1].onset_kind, semantic::kOnsetAfterLeaf);
  EXPECT_EQ(m.leaves[1].onset_source, leaf_ref(0));
  EXPECT_DOUBLE_EQ(m.leaves[1].onset_lag, 0.3);
  EXPECT_TRUE(m.pools.empty());
}

TEST(VariantProjection, OnsetOnKeptPoolIsRenumbered) {
  ModelBuilder b;
  b.leaf("X");
  b.leaf("A");
  b.leaf("B");
  b.pool("Dead", 2, {leaf_ref(0), leaf_ref(1)});
  const int p = b.pool("P", 2, {leaf_ref(1), leaf_ref(2)});
  // Declared as after a leaf; the projected source decides the kind.
  const int c = b.leaf_after("C", pool_ref(p), 0.5);
  // A wrong onset kind is written over the builder's, and onset_value is set so the test can check
  // it is carried through.
  b.model.leaves[static_cast<std::size_t>(c)].onset_kind = semantic::kOnsetAfterLeaf;
  b.model.leaves[static_cast<std::size_t>(c)].onset_value = 2.0;
  b.outcome("c", b.ev(c));
  // X is off, so Dead has one of two needed members and is dropped. P becomes pool 0, and A, B, C
  // become leaves 0 to 2.
  b.component("c1", {1, 2, 3});

  const SemanticModel m = project(b.model).model;
  EXPECT_EQ(leaf_ids(m), "A,B,C");
  ASSERT_EQ(m.pools.size(), 1u);
  EXPECT_EQ(m.pools[0].id, "P");
  // The kind follows the projected source, a pool, not the stored onset_kind.
  EXPECT_EQ(m.leaves[2].onset_kind, semantic::kOnsetAfterPool);
  EXPECT_EQ(m.leaves[2].onset_source, pool_ref(0));
  EXPECT_DOUBLE_EQ(m.leaves[2].onset_lag, 0.5);
  EXPECT_DOUBLE_EQ(m.leaves[2].onset_value, 2.0);
}

struct ExprCase {
  const char* name;
  std::function<int(ModelBuilder&)> build;  // leaves A, B (off), C
  const char* outcome;                      // "" when dropped
  std::size_t node_count;
  const char* leaves;
};

TEST(VariantProjection, ExpressionSimplificationUnderDeadSources) {
  // A and C are on and B is off, so ev(B) behaves as false in every row.
  const int A = 0, B = 1, C = 2;
  // Rows: or drops false operands, collapses to a single survivor and becomes true if any operand
  // is true. and with a false operand drops the outcome and drops true operands. Empty or is false
  // and empty and is true. guard(reference, blocker) drops a false blocker and fails when its
  // reference is false or its blocker is true.
  const std::vector<ExprCase> cases = {
      {"or with a dead branch", [&](ModelBuilder& b) { return b.any({b.ev(A), b.ev(B)}); },
       "o=A", 1, "A"},
      {"or keeps live branches",
       [&](ModelBuilder& b) { return b.any({b.ev(A), b.ev(B), b.ev(C)}); }, "o=or(A,C)", 3,
       "A,C"},
      {"or with true drops the rest",
       [&](ModelBuilder& b) { return b.any({b.ev(A), b.yes(), b.ev(C)}); }, "o=true", 1, ""},
      {"empty or", [&](ModelBuilder& b) { return b.any({}); }, "", 0, ""},
      {"and with a dead operand", [&](ModelBuilder& b) { return b.all({b.ev(A), b.ev(B)}); }, "",
       0, ""},
      {"and drops true", [&](ModelBuilder& b) { return b.all({b.yes(), b.ev(C)}); }, "o=C", 1,
       "C"},
      {"empty and", [&](ModelBuilder& b) { return b.all({}); }, "o=true", 1, ""},
      {"not of a dead event", [&](ModelBuilder& b) { return b.negate(b.ev(B)); }, "o=true", 1,
       ""},
      {"not of a live event", [&](ModelBuilder& b) { return b.negate(b.ev(A)); }, "o=not(A)", 2,
       "A"},
      {"not of true", [&](ModelBuilder& b) { return b.negate(b.yes()); }, "", 0, ""},
      {"and with not of a dead event",
       [&](ModelBuilder& b) { return b.all({b.ev(A), b.negate(b.ev(B))}); }, "o=A", 1, "A"},
      {"guard with dead blocker", [&](ModelBuilder& b) { return b.guard(b.ev(A), b.ev(B)); },
       "o=A", 1, "A"},
      {"guard with dead reference", [&](ModelBuilder& b) { return b.guard(b.ev(B), b.ev(A)); },
       "", 0, ""},
      {"guard with blocker already happened",
       [&](ModelBuilder& b) { return b.guard(b.ev(A), b.negate(b.ev(B))); }, "", 0, ""},
      {"guard with reference already happened",
       [&](ModelBuilder& b) { return b.guard(b.negate(b.ev(B)), b.ev(C)); }, "o=guard(true,C)",
       3, "C"},
      {"guard simplifies both sides",
       [&](ModelBuilder& b) {
         return b.guard(b.any({b.ev(B), b.ev(A)}), b.all({b.ev(C), b.yes()}));
       },
       "o=guard(A,C)", 3, "A,C"},
      {"impossible", [&](ModelBuilder& b) { return b.never(); }, "", 0, ""},
      {"true", [&](ModelBuilder& b) { return b.yes(); }, "o=true", 1, ""},
  };
  for (const ExprCase& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b;
    b.leaf("A");
    b.leaf("B");
    b.leaf("C");
    b.outcome("o", c.build(b));
    b.component("c1", {A, C});
    const SemanticModel m = project(b.model).model;
    EXPECT_EQ(outcome_summary(m), c.outcome);
    // node_count counts the compacted arena only, e.g. or(A, C) holds A, C and the or.
    EXPECT_EQ(m.nodes.size(), c.node_count);
    EXPECT_EQ(leaf_ids(m), c.leaves);
    expect_post_order(m);
  }
}

TEST(VariantProjection, EveryOtherKeptOutcomeCompetesWhateverItsObservedLabel) {
  ModelBuilder b;
  for (const char* id : {"A", "B", "C", "D", "E", "F"}) b.leaf(id);
  b.outcome("a", b.ev(0));
  b.outcome("b", b.ev(1));
  b.outcome("c", b.ev(2)).map_outcome_to = "a";  // same observed label as "a"
  b.outcome("d", b.ev(3)).map_to_na = true;
  b.outcome("e", b.ev(4));  // E is off: dropped
  b.outcome("f", b.ev(5)).map_to_na = true;
  b.component("c1", {0, 1, 2, 3, 5});

  const SemanticModel m = project(b.model).model;
  ASSERT_EQ(outcome_summary(m), "a=A,b=B,c=C,d=D,f=F");
  // Row j lists every other kept outcome in ascending order, whatever its map_outcome_to or
  // map_to_na. Indices are positions in the projected list: with e gone, f is 4.
  const std::vector<std::vector<std::int32_t>> expected = {
      {1, 2, 3, 4}, {0, 2, 3, 4}, {0, 1, 3, 4}, {0, 1, 2, 4}, {0, 1, 2, 3}};
  for (std::size_t j = 0; j < m.outcomes.size(); ++j) {
    SCOPED_TRACE(m.outcomes[j].label);
    EXPECT_EQ(m.outcomes[j].competitor_outcomes, expected[j]);
    std::vector<std::int32_t> roots;
    // competitor_roots runs parallel to competitor_outcomes, holding each competitor's root.
    for (std::int32_t k : expected[j]) roots.push_back(m.outcomes[static_cast<std::size_t>(k)].root);
    EXPECT_EQ(m.outcomes[j].competitor_roots, roots);
  }
  EXPECT_EQ(m.outcomes[2].map_outcome_to, "a");
  EXPECT_TRUE(m.outcomes[3].map_to_na);
}

TEST(VariantProjection, SingleKeptOutcomeHasNoCompetitorsAndStaleListsAreReplaced) {
  ModelBuilder b;
  b.leaf("A");
  b.leaf("B");
  auto& a = b.outcome("a", b.ev(0));
  // These competitor lists come from the builder and must be rebuilt, not carried into the
  // variant.
  a.competitor_roots = {7};
  a.competitor_outcomes = {3};
  b.outcome("b", b.ev(1));
  b.component("c1", {0});

  const SemanticModel m = project(b.model).model;
  ASSERT_EQ(m.outcomes.size(), 1u);
  EXPECT_TRUE(m.outcomes[0].competitor_roots.empty());
  EXPECT_TRUE(m.outcomes[0].competitor_outcomes.empty());
}

TEST(VariantProjection, OutcomesRestrictedToOtherComponentsAreAbsent) {
  ModelBuilder b;
  b.leaf("A");
  b.outcome("both", b.ev(0)).components = {"c0", "c1"};
  b.outcome("other", b.ev(0)).components = {"c0"};
  // "C1" does not match "c1", so this outcome is absent from c1.
  b.outcome("case", b.ev(0)).components = {"C1"};
  b.outcome("all", b.ev(0));
  b.component("c0", {0});
  b.component("c1", {0});
  b.model.component_mode = "sample";
  b.model.reference_component = "c0";

  const CompiledVariant v = project(b.model, 1);
  const SemanticModel& m = v.model;
  EXPECT_EQ(v.component_id, "c1");
  EXPECT_EQ(outcome_summary(m), "both=A,all=A");
  // The variant is one fixed component: outcome restrictions, the component list and the reference
  // component are all cleared.
  for (const auto& outcome : m.outcomes) EXPECT_TRUE(outcome.components.empty());
  EXPECT_EQ(m.outcomes[0].competitor_outcomes, std::vector<std::int32_t>{1});
  EXPECT_TRUE(m.components.empty());
  EXPECT_EQ(m.component_mode, "fixed");
  EXPECT_EQ(m.reference_component, "");
  // Component c0 keeps both, other and all; only "case" is left out.
  EXPECT_EQ(project(b.model, 0).model.outcomes.size(), 3u);
}

TEST(VariantProjection, TriggersKeepOnlyKeptMembers) {
  ModelBuilder b;
  for (const char* id : {"A", "B", "C", "D", "E"}) b.leaf(id);
  b.trigger("T1", {0, 1, 3});
  b.trigger("T2", {0});
  b.trigger("T3", {3, 4});  // D keeps the later trigger
  b.trigger("T4", {2});     // C is live but unused
  b.outcome("x", b.all({b.ev(1), b.ev(3), b.ev(4)}));
  b.component("c1", {1, 2, 3, 4});

  const SemanticModel m = project(b.model).model;
  EXPECT_EQ(leaf_ids(m), "B,D,E");
  // T2 names only A, which is off, and T4 only C, which is live but unused, so both are dropped.
  // Kept members are renumbered B = 0, D = 1, E = 2.
  ASSERT_EQ(m.triggers.size(), 2u);
  EXPECT_EQ(m.triggers[0].id, "T1");
  EXPECT_EQ(m.triggers[0].members, (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(m.triggers[1].id, "T3");
  EXPECT_EQ(m.triggers[1].members, (std::vector<std::int32_t>{1, 2}));
  // D belongs to T1 and T3 and ends up with T3, the later trigger, as variant trigger 1.
  EXPECT_EQ(m.leaves[0].trigger, 0);
  EXPECT_EQ(m.leaves[1].trigger, 1);
  EXPECT_EQ(m.leaves[2].trigger, 1);
}

TEST(VariantProjection, NodesLeftBehindByShortCircuitsAreCompactedAway) {
  ModelBuilder b;
  b.leaf("A");
  b.leaf("B");
  b.leaf("C");
  // A's and C's nodes are built before the dead B stops the conjunction.
  b.outcome("x", b.all({b.ev(0), b.ev(2), b.ev(1), b.ev(0)}));
  b.outcome("y", b.guard(b.ev(2), b.ev(0)));
  b.component("c1", {0, 2});

  const SemanticModel m = project(b.model).model;
  EXPECT_EQ(outcome_summary(m), "y=guard(C,A)");
  // Only y's C and A events and its guard remain, with the guard last at index 2.
  ASSERT_EQ(m.nodes.size(), 3u);
  EXPECT_EQ(m.outcomes[0].root, 2);
  EXPECT_EQ(m.leaves.size(), 2u);
  expect_post_order(m);
}

TEST(VariantProjection, EqualOutcomesKeepSeparateNodes) {
  ModelBuilder b;
  b.leaf("A");
  b.leaf("B");
  b.outcome("x", b.any({b.ev(0), b.ev(1)}));
  b.outcome("y", b.any({b.ev(0), b.ev(1)}));
  b.component("c1", {0, 1});

  const SemanticModel m = project(b.model).model;
  EXPECT_EQ(outcome_summary(m), "x=or(A,B),y=or(A,B)");
  // Structurally equal outcomes keep their own nodes and still compete with each other.
  EXPECT_NE(m.outcomes[0].root, m.outcomes[1].root);
  EXPECT_EQ(m.outcomes[0].competitor_roots, std::vector<std::int32_t>{m.outcomes[1].root});
}

TEST(VariantProjection, ComponentLeavesOutOfRangeAreIgnored) {
  ModelBuilder b;
  b.leaf("A");
  b.outcome("a", b.ev(0));
  // -1 and 5 lie outside the one-leaf model and are skipped without error.
  b.component("c1", {-1, 0, 5});
  VariantProjector projector(b.model, b.model.components[0]);
  // active holds one flag per model leaf.
  EXPECT_EQ(projector.active, std::vector<bool>{true});
  EXPECT_EQ(outcome_summary(projector.project().model), "a=A");
}

TEST(VariantProjection, SourceRefProjection) {
  ModelBuilder b;
  b.leaf("A");
  b.leaf("B");
  // Alias is 1-of-[A, B], Kept is 1-of-[A, Alias] and Dead is 2-of-[B]; only A is on.
  b.pool("Alias", 1, {leaf_ref(0), leaf_ref(1)});
  b.pool("Kept", 1, {leaf_ref(0), pool_ref(0)});
  b.pool("Dead", 2, {leaf_ref(1)});
  b.component("c1", {0});
  VariantProjector projector(b.model, b.model.components[0]);
  // A default SourceRef is what dead or out-of-range references project to.
  const semantic::SourceRef empty;
  EXPECT_EQ(projector.project_source_ref(leaf_ref(0)), leaf_ref(0));
  EXPECT_EQ(projector.project_source_ref(leaf_ref(1)), empty);
  EXPECT_EQ(projector.project_source_ref(leaf_ref(-1)), empty);
  EXPECT_EQ(projector.project_source_ref(leaf_ref(9)), empty);
  EXPECT_EQ(projector.project_source_ref(pool_ref(0)), leaf_ref(0));
  // Kept has two live members once Alias resolves to A, so it stays a pool, and both of its
  // members become A.
  EXPECT_EQ(projector.project_source_ref(pool_ref(1)), pool_ref(1));
  EXPECT_EQ(projector.pool_projection(1).members,
            (std::vector<semantic::SourceRef>{leaf_ref(0), leaf_ref(0)}));
  EXPECT_EQ(projector.project_source_ref(pool_ref(2)), empty);
  EXPECT_EQ(projector.pool_projection(2).state, compile::detail::kPoolDead);
  EXPECT_EQ(projector.project_source_ref(pool_ref(9)), empty);
}

TEST(VariantProjection, Failures) {
  {
    SCOPED_TRACE("pool cycle");
    ModelBuilder b;
    b.leaf("A");
    // P needs Q and Q needs P, so resolving either one loops back.
    b.pool("P", 1, {leaf_ref(0), pool_ref(1)});
    b.pool("Q", 1, {pool_ref(0)});
    b.outcome("p", b.event(pool_ref(0)));
    b.component("c1", {0});
    expect_message([&] { project(b.model); },
                   "cyclic pool dependency in projected semantic model");
  }
  {
    SCOPED_TRACE("pool cycle reached through an onset");
    ModelBuilder b;
    // P's only member is P itself, reached through A's onset rather than through an outcome.
    b.pool("P", 1, {pool_ref(0)});
    b.leaf_after("A", pool_ref(0), 0.0);
    b.component("c1", {0});
    expect_message([&] { project(b.model); },
                   "cyclic pool dependency in projected semantic model");
  }
  {
    SCOPED_TRACE("unknown kind");
    ModelBuilder b;
    b.leaf("A");
    // Kind 9 is cast in directly, so it falls outside the kinds the projector handles.
    const int bad = b.constant(static_cast<ExprKind>(9));
    b.outcome("a", b.any({b.ev(0), bad}));
    b.component("c1", {0});
    expect_message([&] { project(b.model); }, "unknown expression kind in projector");
  }
  {
    SCOPED_TRACE("not without one operand");
    ModelBuilder b;
    b.leaf("A");
    // A Not with no operand is reported with the same unknown-kind message.
    b.outcome("a", b.logical(ExprKind::Not, {}));
    b.component("c1", {0});
    expect_message([&] { project(b.model); }, "unknown expression kind in projector");
  }
  // Only node 0 exists, made by b.ev(0), so both roots lie outside the node arena.
  for (const int root : {-1, 1}) {
    SCOPED_TRACE("root outside the arena");
    ModelBuilder b;
    b.leaf("A");
    b.ev(0);
    b.outcome("a", root);
    b.component("c1", {0});
    expect_message([&] { project(b.model); }, "projected expression root is out of range");
  }
}

}  // namespace
}  // namespace tervalen

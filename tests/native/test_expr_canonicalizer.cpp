/*
 * Tests the pass that rewrites the node arrays of a lowered ExactEvaluationProgram into canonical
 * form. Models are built with ModelBuilder, lowered through a CompiledVariant that holds only the
 * model, canonicalized in place, and compared as rendered strings or as raw node arrays. The cases
 * cover flattening, deduplication, operand ordering, constant folding, factoring of common
 * conjuncts, removal of self-negations, guard rules, node numbering, sharing of equal roots,
 * dropping of unreachable nodes and -1 for malformed input. The last test calls the
 * canonicalizer's helpers directly.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "compile/exact_program.hpp"
#include "compile/expr_canonicalizer.hpp"
#include "compile/variant_projection.hpp"
#include "projection_test_support.hpp"

namespace tervalen {
namespace {

using compile::CompiledVariant;
using eval::detail::canonicalize_exact_evaluation_program_expressions;
using eval::detail::ExactExprCanonicalizer;
using runtime::ExactEvaluationProgram;
using semantic::ExprKind;
using testing_support::leaf_ref;
using testing_support::ModelBuilder;
using testing_support::pool_ref;
using testing_support::render;

using I32 = std::vector<std::int32_t>;
using U8 = std::vector<std::uint8_t>;

// Codes follow outcome order from 1; a repeated label keeps its first code because emplace then
// inserts nothing, so labels x, x, y map to x=1 and y=2.
std::unordered_map<std::string, std::int32_t> codes_for(const semantic::SemanticModel& model) {
  std::unordered_map<std::string, std::int32_t> codes;
  for (const auto& outcome : model.outcomes) {
    codes.emplace(outcome.label, static_cast<std::int32_t>(codes.size() + 1));
  }
  return codes;
}

ExactEvaluationProgram lowered(const semantic::SemanticModel& model) {
  CompiledVariant variant;
  variant.model = model;
  return compile::lower_exact_evaluation_program(variant, codes_for(model));
}

// Canonicalizes in place, so callers that need the pre-pass arrays must call lowered separately.
ExactEvaluationProgram canonical(const semantic::SemanticModel& model) {
  ExactEvaluationProgram program = lowered(model);
  canonicalize_exact_evaluation_program_expressions(&program);
  return program;
}

// Gives every case the same four leaves A to D at indices 0 to 3, plus pool P over A and B, which
// renders as P0.
ModelBuilder four_leaves() {
  ModelBuilder b;
  for (const char* id : {"A", "B", "C", "D"}) b.leaf(id);
  b.pool("P", 2, {leaf_ref(0), leaf_ref(1)});
  return b;
}

struct Case {
  const char* name;
  std::function<int(ModelBuilder&)> build;  // leaves A..D are L0..L3
  const char* expected;
};

TEST(ExprCanonicalizer, CanonicalForms) {
  // Leaf indices named so the case expressions read like the expected strings.
  const int a = 0, b = 1, c = 2, d = 3;
  const std::vector<Case> cases = {
      {"event of a pool", [&](ModelBuilder& m) { return m.event(pool_ref(0)); }, "P0"},
      {"nested and flattens and deduplicates",
       [&](ModelBuilder& m) { return m.all({m.ev(a), m.all({m.ev(b), m.ev(a)})}); },
       "and(L0,L1)"},
      {"operands sorted by first visit",
       [&](ModelBuilder& m) { return m.any({m.ev(c), m.ev(a), m.ev(c), m.ev(b)}); },
       "or(L2,L0,L1)"},
      {"equal disjunctions merge",
       [&](ModelBuilder& m) {
         // Both disjunctions have the same operands in different order, so they become one node
         // and the and of one operand collapses to it.
         return m.all({m.any({m.ev(a), m.ev(b)}), m.any({m.ev(b), m.ev(a)})});
       },
       "or(L0,L1)"},
      {"or with true", [&](ModelBuilder& m) { return m.any({m.ev(a), m.yes()}); }, "true"},
      {"or drops impossible", [&](ModelBuilder& m) { return m.any({m.never(), m.ev(a)}); },
       "L0"},
      {"and with impossible", [&](ModelBuilder& m) { return m.all({m.ev(a), m.never()}); },
       "impossible"},
      {"and drops true", [&](ModelBuilder& m) { return m.all({m.yes(), m.ev(a), m.yes()}); },
       "L0"},
      {"empty and", [&](ModelBuilder& m) { return m.all({}); }, "true"},
      {"empty or", [&](ModelBuilder& m) { return m.any({}); }, "impossible"},
      {"double negation stays", [&](ModelBuilder& m) { return m.negate(m.negate(m.ev(a))); },
       "not(not(L0))"},
      {"equal negations merge",
       [&](ModelBuilder& m) { return m.any({m.negate(m.ev(a)), m.negate(m.ev(a))}); },
       "not(L0)"},
      {"guard inside and",
       [&](ModelBuilder& m) { return m.all({m.ev(a), m.guard(m.ev(b), m.ev(c))}); },
       "and(L0,guard(L1,L2))"},
      {"tags distinguish events",
       [&](ModelBuilder& m) {
         // A tag turns an event into a separate node, while the two tagged copies still merge.
         return m.any({m.event(leaf_ref(a), 1), m.ev(a), m.event(leaf_ref(a), 1)});
       },
       "or(L0@1,L0)"},
      {"common conjunct factored",
       [&](ModelBuilder& m) {
         // Pulling out the shared L0 leaves the remainders L1 and L2 under one or.
         return m.any({m.all({m.ev(a), m.ev(b)}), m.all({m.ev(a), m.ev(c)})});
       },
       "and(L0,or(L1,L2))"},
      {"absorption", [&](ModelBuilder& m) { return m.any({m.all({m.ev(a), m.ev(b)}), m.ev(a)}); },
       "L0"},
      {"absorption by a shorter conjunction",
       [&](ModelBuilder& m) {
         return m.any({m.all({m.ev(a), m.ev(b), m.ev(c)}), m.all({m.ev(b), m.ev(a)})});
       },
       "and(L0,L1)"},
      {"two common conjuncts",
       [&](ModelBuilder& m) {
         return m.any({m.all({m.ev(a), m.ev(b), m.ev(c)}), m.all({m.ev(b), m.ev(a), m.ev(d)})});
       },
       "and(L0,L1,or(L2,L3))"},
      {"three-way factoring",
       [&](ModelBuilder& m) {
         return m.any({m.all({m.ev(a), m.ev(b)}), m.all({m.ev(a), m.ev(c)}),
                       m.all({m.ev(d), m.ev(a)})});
       },
       "and(L0,or(L1,L2,L3))"},
      {"nothing in common",
       [&](ModelBuilder& m) {
         return m.any({m.all({m.ev(a), m.ev(b)}), m.all({m.ev(c), m.ev(d)})});
       },
       "or(and(L0,L1),and(L2,L3))"},
      {"no conjunct common to all operands",
       [&](ModelBuilder& m) {
         // No single conjunct appears in all three operands, so nothing is factored or absorbed.
         // Operands follow canonical node numbers, and L1 was numbered while its and was built, so
         // it comes first.
         return m.any({m.all({m.ev(a), m.ev(b)}), m.all({m.ev(a), m.ev(c)}), m.ev(b)});
       },
       "or(L1,and(L0,L1),and(L0,L2))"},
      {"factoring inside a conjunction flattens one level",
       [&](ModelBuilder& m) {
         // The and made by factoring merges into its parent and, giving one level.
         return m.all({m.ev(d), m.any({m.all({m.ev(a), m.ev(b)}), m.all({m.ev(a), m.ev(c)})})});
       },
       "and(L3,L0,or(L1,L2))"},
      // x & !y reads as x with y not finished before it, as in simulation.
      {"self-negation goes", [&](ModelBuilder& m) { return m.all({m.ev(a), m.negate(m.ev(a))}); },
       "L0"},
      {"self-negation inside an or",
       [&](ModelBuilder& m) {
         return m.any({m.all({m.ev(b), m.negate(m.ev(b))}), m.any({m.ev(b), m.ev(a)})});
       },
       "or(L1,L0)"},
      {"negation of the whole conjunction goes",
       [&](ModelBuilder& m) {
         // A negation is dropped when its operand equals the conjunction of the other conjuncts.
         return m.all({m.ev(a), m.ev(b), m.negate(m.all({m.ev(b), m.ev(a)}))});
       },
       "and(L0,L1)"},
      {"other negations stay",
       [&](ModelBuilder& m) {
         // Only not(L0) matches the other conjuncts, which are just L0.
         return m.all({m.ev(a), m.negate(m.ev(a)), m.negate(m.ev(b))});
       },
       "and(L0,not(L1))"},
      {"negation of one of several conjuncts stays",
       [&](ModelBuilder& m) { return m.all({m.ev(a), m.ev(b), m.negate(m.ev(a))}); },
       "and(L0,L1,not(L0))"},
      {"not of impossible", [&](ModelBuilder& m) { return m.negate(m.never()); }, "true"},
      {"not of true", [&](ModelBuilder& m) { return m.negate(m.yes()); }, "impossible"},
      {"and with not of true",
       [&](ModelBuilder& m) { return m.all({m.ev(a), m.negate(m.yes())}); }, "impossible"},
      {"guard by itself", [&](ModelBuilder& m) { return m.guard(m.ev(a), m.ev(a)); }, "L0"},
      {"guard by a self-contradiction",
       [&](ModelBuilder& m) {
         // The blocker collapses to L0 by the self-negation rule, and a guard of L0 by L0 reduces
         // to L0.
         return m.guard(m.ev(a), m.all({m.ev(a), m.negate(m.ev(a))}));
       },
       "L0"},
      {"guard by impossible", [&](ModelBuilder& m) { return m.guard(m.ev(a), m.never()); },
       "L0"},
      {"guard of impossible", [&](ModelBuilder& m) { return m.guard(m.never(), m.ev(a)); },
       "impossible"},
      {"guard of true", [&](ModelBuilder& m) { return m.guard(m.yes(), m.ev(a)); }, "true"},
      {"guard by true", [&](ModelBuilder& m) { return m.guard(m.ev(a), m.yes()); },
       "impossible"},
      {"guard of a not by true keeps the guard",
       [&](ModelBuilder& m) { return m.guard(m.negate(m.ev(a)), m.yes()); },
       "guard(not(L0),true)"},
  };
  // Each case starts from a fresh builder, so node indices never carry over from an earlier case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder m = four_leaves();
    m.outcome("o", c.build(m));
    const ExactEvaluationProgram p = canonical(m.model);
    // One outcome must give exactly one root, otherwise indexing it below would be invalid.
    ASSERT_EQ(p.outcome_roots.size(), 1u);
    EXPECT_EQ(render(p, p.outcome_roots[0]), c.expected);
  }
}

// The expected arrays show kind 0 for events, 1 for and and 2 for or.
TEST(ExprCanonicalizer, FactoringNumbersNodesInCreationOrder) {
  ModelBuilder m = four_leaves();
  m.outcome("o", m.any({m.all({m.ev(0), m.ev(1)}), m.all({m.ev(0), m.ev(2)})}));
  const ExactEvaluationProgram p = canonical(m.model);
  // 0 A, 1 B, 2 and(A,B), 3 C, 4 and(A,C), 5 or(B,C), 6 and(A, 5); the two
  // operand conjunctions stay behind unreferenced.
  EXPECT_EQ(p.node_kinds, (U8{0, 0, 1, 0, 1, 2, 1}));
  // The offsets hold one more entry than there are nodes: node i's children are node_children from
  // offsets[i] up to offsets[i+1], so node 6 owns entries 6 and 7, which are 0 and 5.
  EXPECT_EQ(p.node_child_offsets, (I32{0, 0, 0, 2, 2, 4, 6, 8}));
  EXPECT_EQ(p.node_children, (I32{0, 1, 0, 3, 1, 3, 0, 5}));
  // Event nodes keep their leaf index and composite nodes hold -1; C is leaf 2 but node 3.
  EXPECT_EQ(p.node_source_index, (I32{0, 1, -1, 2, -1, -1, -1}));
  EXPECT_EQ(p.node_resolved_source, (I32(7, -1)));
  EXPECT_EQ(p.outcome_roots, I32{6});
}

// The guard's second argument, the blocker, is canonicalized first. Its or and the leaves C and D
// take nodes 0 to 2, the reference's and takes 3 to 5, and the guard itself takes 6.
TEST(ExprCanonicalizer, GuardCanonicalizesBlockerFirst) {
  ModelBuilder m = four_leaves();
  m.outcome("o", m.guard(m.all({m.ev(0), m.ev(1)}), m.any({m.ev(2), m.ev(3)})));
  const ExactEvaluationProgram p = canonical(m.model);
  EXPECT_EQ(p.node_kinds, (U8{0, 0, 2, 0, 0, 1, 4}));
  EXPECT_EQ(p.node_source_index, (I32{2, 3, -1, 0, 1, -1, -1}));
  EXPECT_EQ(p.node_reference, (I32{-1, -1, -1, -1, -1, -1, 5}));
  EXPECT_EQ(p.node_blocker, (I32{-1, -1, -1, -1, -1, -1, 2}));
  EXPECT_EQ(p.outcome_roots, I32{6});
}

// Nodes built without being used by any root are absent from the output.
TEST(ExprCanonicalizer, EqualOutcomesShareRootsAndUnreachableNodesDisappear) {
  ModelBuilder m = four_leaves();
  m.ev(3);                           // never used
  m.all({m.ev(0), m.negate(m.ev(2))});  // never used
  const int x = m.all({m.ev(0), m.any({m.ev(1), m.ev(2)})});
  const int y = m.all({m.any({m.ev(2), m.ev(1)}), m.ev(0)});
  m.outcome("x", x).competitor_roots = {y};
  m.outcome("y", y).competitor_roots = {x, m.ev(3)};
  // The uncanonicalized program, kept to check below that only the node arrays change.
  const ExactEvaluationProgram before = lowered(m.model);
  const ExactEvaluationProgram p = canonical(m.model);

  // x and y differ only in operand order, so they reach one root.
  EXPECT_EQ(p.outcome_roots[0], p.outcome_roots[1]);
  EXPECT_EQ(render(p, p.outcome_roots[0]), "and(L0,or(L1,L2))");
  // Outcome roots first, then competitor roots: the only competitor that is
  // not an outcome root comes last.
  EXPECT_EQ(p.node_kinds.size(), 6u);
  EXPECT_EQ(p.competitor_roots, (I32{p.outcome_roots[0], p.outcome_roots[0], 5}));
  EXPECT_EQ(render(p, 5), "L3");

  // Everything but the node arrays is untouched.
  EXPECT_EQ(p.leaf_count, before.leaf_count);
  EXPECT_EQ(p.pool_k, before.pool_k);
  EXPECT_EQ(p.pool_member_offsets, before.pool_member_offsets);
  EXPECT_EQ(p.pool_member_indices, before.pool_member_indices);
  EXPECT_EQ(p.outcome_codes, before.outcome_codes);
  EXPECT_EQ(p.competitor_offsets, before.competitor_offsets);
  EXPECT_EQ(p.competitor_outcomes, before.competitor_outcomes);
  EXPECT_EQ(p.leaves.size(), before.leaves.size());
}

// Maps y onto x and projects every leaf into one component, then lowers and canonicalizes the
// projected variant.
TEST(ExprCanonicalizer, ProjectedEqualOutcomesShareOneNode) {
  ModelBuilder m = four_leaves();
  m.outcome("x", m.any({m.all({m.ev(0), m.ev(1)}), m.ev(3)}));
  m.outcome("y", m.any({m.ev(3), m.all({m.ev(1), m.ev(0)})})).map_outcome_to = "x";
  m.outcome("z", m.ev(2));
  m.component("c1", {0, 1, 2, 3});
  compile::detail::VariantProjector projector(m.model, m.model.components[0]);
  const CompiledVariant variant = projector.project();
  ExactEvaluationProgram p =
      compile::lower_exact_evaluation_program(variant, codes_for(m.model));
  canonicalize_exact_evaluation_program_expressions(&p);

  ASSERT_EQ(p.outcome_roots.size(), 3u);
  const std::int32_t shared = p.outcome_roots[0];
  EXPECT_EQ(p.outcome_roots[1], shared);
  // and(L0,L1) is numbered before L3 because x is canonicalized first, and y reuses the same node.
  EXPECT_EQ(render(p, shared), "or(and(L0,L1),L3)");
  const std::int32_t z = p.outcome_roots[2];
  // Each of the three outcomes lists the other two as competitors, so every slice holds two
  // entries.
  EXPECT_EQ(p.competitor_offsets, (I32{0, 2, 4, 6}));
  EXPECT_EQ(p.competitor_roots, (I32{shared, z, shared, z, shared, shared}));
  EXPECT_EQ(p.competitor_outcomes, (I32{1, 2, 0, 2, 0, 1}));
}

// Builds a not with two children, a constant of an unknown kind, an or holding that constant, and
// a guard without a blocker.
TEST(ExprCanonicalizer, MalformedNodesGiveMinusOne) {
  ModelBuilder m = four_leaves();
  const int a = m.ev(0);
  const int bad_not = m.logical(ExprKind::Not, {a, a});
  const int unknown = m.constant(static_cast<ExprKind>(9));
  const int or_with_unknown = m.any({unknown, a});
  semantic::ExprNode guard;
  guard.kind = ExprKind::Guard;
  guard.reference = a;  // blocker left at -1
  m.model.nodes.push_back(guard);
  const int bad_guard = static_cast<int>(m.model.nodes.size() - 1);
  // Out-of-range roots, whether negative or past the end, also give -1.
  for (int root : {bad_not, unknown, or_with_unknown, bad_guard, -1, 99, -5}) {
    m.outcome("o" + std::to_string(m.model.outcomes.size()), root);
  }
  const ExactEvaluationProgram p = canonical(m.model);
  // Only the or survives: its unknown operand is dropped, leaving L0, which becomes node 0 of the
  // output.
  EXPECT_EQ(p.outcome_roots, (I32{-1, -1, 0, -1, -1, -1, -1}));
  EXPECT_EQ(render(p, 0), "L0");
}

TEST(ExprCanonicalizer, FactoredOrNeedsTwoOperandsWithACommonConjunct) {
  ModelBuilder m = four_leaves();
  // These become model nodes 0 and 1, the events on A and B; no outcome is needed because
  // canonicalize is called on node indices directly.
  m.ev(0);
  m.ev(1);
  const ExactEvaluationProgram input = lowered(m.model);
  ExactExprCanonicalizer canonicalizer(input);
  const int a = canonicalizer.canonicalize(0);
  const int b = canonicalizer.canonicalize(1);
  // A second call on an already canonicalized node returns the same output index and adds no node.
  EXPECT_EQ(canonicalizer.canonicalize(0), a);
  EXPECT_EQ(canonicalizer.factored_or({}), -1);
  EXPECT_EQ(canonicalizer.factored_or({a}), -1);
  // factored_or gives -1 unless at least two operands share a conjunct; a and b share none.
  EXPECT_EQ(canonicalizer.factored_or({a, b}), -1);
  const int ab = canonicalizer.intern_logical(ExprKind::And, {a, b});
  // a is common to both operands and its remainder in a is empty, so the or collapses to a, which
  // is absorption.
  EXPECT_EQ(canonicalizer.factored_or({a, ab}), a);
  std::vector<int> conjuncts;
  canonicalizer.collect_conjuncts(ab, &conjuncts);
  EXPECT_EQ(conjuncts, (std::vector<int>{a, b}));
  EXPECT_EQ(canonicalizer.intern_constant(ExprKind::True),
            canonicalizer.intern_constant(ExprKind::True));
  // The four nodes are a, b, ab and one True; the factoring calls and the repeated interning added
  // none.
  EXPECT_EQ(canonicalizer.output.node_kinds.size(), 4u);
}

}  // namespace
}  // namespace tervalen

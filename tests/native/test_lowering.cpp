/*
 * Checks how lower_exact_evaluation_program flattens one compiled variant into an
 * ExactEvaluationProgram. The program holds leaf records plus offset-and-member arrays for
 * triggers, pool members, expression node children and outcome competitors, and each outcome gets
 * its code from a label-to-code map. One test traces a hand-built variant field by field, one
 * checks the layout of an empty variant, one the error for an outcome label with no code, and one
 * a variant produced by VariantProjector.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "compile/exact_program.hpp"
#include "compile/variant_projection.hpp"
#include "projection_test_support.hpp"

namespace tervalen {
namespace {

using compile::CompiledVariant;
using compile::lower_exact_evaluation_program;
using runtime::ExactEvaluationProgram;
using runtime::ExactLeafRecord;
using semantic::ExprKind;
using testing_support::leaf_ref;
using testing_support::ModelBuilder;
using testing_support::pool_ref;

using Codes = std::unordered_map<std::string, std::int32_t>;
using I32 = std::vector<std::int32_t>;
using U8 = std::vector<std::uint8_t>;

// Outcome codes as the likelihood context numbers them: labels 1, 2, ... in
// prep order, a repeated label keeping its first code.
Codes outcome_code_map(const std::vector<std::string>& labels) {
  // The size is read before the insert, and emplace leaves an existing entry untouched, so a
  // repeated label keeps its code and does not grow the map; {"zero", "second", "first"} gives 1,
  // 2 and 3.
  Codes codes;
  for (const std::string& label : labels) {
    codes.emplace(label, static_cast<std::int32_t>(codes.size() + 1));
  }
  return codes;
}

static_assert(offsetof(ExactLeafRecord, onset_lag) < offsetof(ExactLeafRecord, onset_value),
              "the lag precedes the value in a leaf record");

TEST(Lowering, FlatLayoutOfAVariant) {
  ModelBuilder b;
  b.leaf("A", leaf::DistKind::Gamma);                    // 0
  b.leaf_after("B", pool_ref(1), 0.25);                  // 1
  b.model.leaves[1].dist = leaf::DistKind::Rdm;
  b.model.leaves[1].onset_value = 0.75;
  b.leaf("C", leaf::DistKind::Lba);                      // 2
  b.model.leaves[2].onset_value = 0.5;
  b.trigger("T0", {0, 2});
  b.trigger("T1", {});
  b.trigger("T2", {1});
  b.pool("P", 2, {leaf_ref(0), leaf_ref(2), pool_ref(1)});
  b.pool("Q", 1, {leaf_ref(2)});
  const int a = b.ev(0);                                 // node 0
  const int q = b.event(pool_ref(1), 3);                 // node 1, tagged
  const int x = b.all({a, q});                           // node 2
  const int n = b.negate(b.ev(2));                       // nodes 3, 4
  const int g = b.guard(x, n);                           // node 5
  b.outcome("first", g).competitor_roots = {q, x};
  b.model.outcomes[0].competitor_outcomes = {1};         // shorter than the roots
  auto& second = b.outcome("second", q);
  second.map_outcome_to = "first";
  second.competitor_roots = {g};
  second.competitor_outcomes = {0};
  CompiledVariant variant;
  variant.component_id = "c1";
  variant.model = b.model;

  const ExactEvaluationProgram p =
      lower_exact_evaluation_program(variant, outcome_code_map({"zero", "second", "first"}));

  EXPECT_EQ(p.leaf_count, 3);
  EXPECT_EQ(p.pool_count, 2);
  EXPECT_EQ(p.trigger_count, 3);
  ASSERT_EQ(p.leaves.size(), 3u);
  const ExactLeafRecord& lb = p.leaves[1];
  EXPECT_EQ(lb.dist, static_cast<std::uint8_t>(leaf::DistKind::Rdm));
  EXPECT_EQ(lb.onset_kind, semantic::kOnsetAfterPool);
  // onset_source_kind 1 with index 1 names pool Q, the source given by pool_ref(1).
  // resolved_onset_source stays -1, like every resolved field in this program.
  EXPECT_EQ(lb.onset_source_kind, 1);
  EXPECT_EQ(lb.onset_source_index, 1);
  EXPECT_EQ(lb.resolved_onset_source, -1);
  EXPECT_EQ(lb.onset_lag, 0.25);
  EXPECT_EQ(lb.onset_value, 0.75);
  // A leaf's trigger is the trigger that lists it: B is in T2 and C in T0.
  EXPECT_EQ(lb.trigger, 2);
  const ExactLeafRecord& lc = p.leaves[2];
  EXPECT_EQ(lc.dist, static_cast<std::uint8_t>(leaf::DistKind::Lba));
  EXPECT_EQ(lc.onset_kind, semantic::kOnsetAbsolute);
  EXPECT_EQ(lc.onset_source_kind, 0);
  EXPECT_EQ(lc.onset_source_index, -1);
  EXPECT_EQ(lc.onset_lag, 0.0);
  EXPECT_EQ(lc.onset_value, 0.5);
  EXPECT_EQ(lc.trigger, 0);
  EXPECT_EQ(p.leaves[0].dist, static_cast<std::uint8_t>(leaf::DistKind::Gamma));

  // Each offsets array has one more entry than it has runs. T1 has no members, so its run is the
  // empty range from 2 to 2.
  EXPECT_EQ(p.trigger_offsets, (I32{0, 2, 2, 3}));
  EXPECT_EQ(p.trigger_members, (I32{0, 2, 1}));

  EXPECT_EQ(p.pool_k, (I32{2, 1}));
  EXPECT_EQ(p.pool_member_offsets, (I32{0, 3, 4}));
  // P's run holds leaf 0, leaf 2 and pool 1, and Q's run holds leaf 2; the kinds array tells
  // leaves (0) from pools (1).
  EXPECT_EQ(p.pool_member_indices, (I32{0, 2, 1, 2}));
  EXPECT_EQ(p.pool_member_kinds, (U8{0, 0, 1, 0}));
  EXPECT_EQ(p.pool_member_resolved, (I32{-1, -1, -1, -1}));

  // Node 2 (all) has children 0 and 1, and node 4 (negate) has child 3. The guard at node 5 lists
  // no children and stores its reference 2 and blocker 4 in their own arrays.
  EXPECT_EQ(p.node_kinds, (U8{0, 0, 1, 0, 3, 4}));
  EXPECT_EQ(p.node_child_offsets, (I32{0, 0, 0, 2, 2, 3, 3}));
  EXPECT_EQ(p.node_children, (I32{0, 1, 3}));
  EXPECT_EQ(p.node_reference, (I32{-1, -1, -1, -1, -1, 2}));
  EXPECT_EQ(p.node_blocker, (I32{-1, -1, -1, -1, -1, 4}));
  // Only nodes of kind 0 name a source: node 0 names leaf 0, node 1 names pool 1 (kind 1), and
  // node 3 names leaf 2. Node 1 also keeps its tag 3.
  EXPECT_EQ(p.node_source_index, (I32{0, 1, -1, 2, -1, -1}));
  EXPECT_EQ(p.node_source_kind, (U8{0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(p.node_resolved_source, (I32{-1, -1, -1, -1, -1, -1}));
  EXPECT_EQ(p.node_tags, (I32{0, 3, 0, 0, 0, 0}));

  EXPECT_EQ(p.outcome_roots, (I32{5, 1}));
  // Codes follow the model label, not the label "second" is reported as.
  EXPECT_EQ(p.outcome_codes, (I32{3, 2}));
  // "first" has two competitor roots, 1 and 2, but only one competitor outcome, so the second
  // entry is filled with -1; "second" has root 5 against outcome 0.
  EXPECT_EQ(p.competitor_offsets, (I32{0, 2, 3}));
  EXPECT_EQ(p.competitor_roots, (I32{1, 2, 5}));
  EXPECT_EQ(p.competitor_outcomes, (I32{1, -1, 0}));
}

TEST(Lowering, EmptyVariantHasSingleZeroOffsets) {
  // With nothing to lower, each offsets array is just its leading 0, that is, zero runs.
  const ExactEvaluationProgram p = lower_exact_evaluation_program(CompiledVariant{}, Codes{});
  EXPECT_EQ(p.leaf_count, 0);
  EXPECT_EQ(p.trigger_offsets, I32{0});
  EXPECT_EQ(p.pool_member_offsets, I32{0});
  EXPECT_EQ(p.node_child_offsets, I32{0});
  EXPECT_EQ(p.competitor_offsets, I32{0});
  EXPECT_TRUE(p.outcome_roots.empty());
}

TEST(Lowering, OutcomeWithoutPreparedCodeFails) {
  ModelBuilder b;
  b.leaf("A");
  b.outcome("a", b.ev(0));
  // Its code is looked up by its own label "b", not by the "a" it maps to, and the map holds only
  // "a".
  b.outcome("b", b.ev(0)).map_outcome_to = "a";
  CompiledVariant variant;
  variant.model = b.model;
  try {
    lower_exact_evaluation_program(variant, outcome_code_map({"a"}));
    FAIL() << "expected failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "exact evaluator found no prepared outcome code for 'b'");
  }
}

TEST(Lowering, ProjectedVariantKeepsItsCompetitorRuns) {
  ModelBuilder b;
  b.leaf("A");
  b.leaf("B");
  b.leaf("C");
  b.outcome("a", b.ev(0));
  b.outcome("b", b.ev(1));
  b.outcome("c", b.ev(2)).map_outcome_to = "a";
  // The component keeps leaves 0 and 2, so outcome b on leaf B drops out and the remaining roots
  // are renumbered 0 and 1.
  b.component("c1", {0, 2});
  compile::detail::VariantProjector projector(b.model, b.model.components[0]);
  const ExactEvaluationProgram p =
      lower_exact_evaluation_program(projector.project(), outcome_code_map({"a", "b", "c"}));
  EXPECT_EQ(p.outcome_roots, (I32{0, 1}));
  // c gets its own label's code 3, though it maps to a.
  EXPECT_EQ(p.outcome_codes, (I32{1, 3}));
  // The projection leaves each outcome with one competitor, the other outcome: a races root 1
  // (outcome 1) and c races root 0 (outcome 0).
  EXPECT_EQ(p.competitor_offsets, (I32{0, 1, 2}));
  EXPECT_EQ(p.competitor_roots, (I32{1, 0}));
  EXPECT_EQ(p.competitor_outcomes, (I32{1, 0}));
}

}  // namespace
}  // namespace tervalen

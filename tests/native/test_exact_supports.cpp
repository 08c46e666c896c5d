/*
 * Tests how exact preparation works out which leaves each leaf, pool and expression depends on,
 * how it resolves onsets and pool members into source kernels, which pools it marks isolated, and
 * how it rejects dependency cycles. Each test builds a small model with ModelBuilder, runs
 * prepare_model to get an ExactVariantBuildState, and compares that state's per-leaf, per-pool and
 * per-node vectors with hand-derived values. Sources are numbered leaves first, then pools, so in
 * the shared model source 5 is pool P and source 6 is pool Q.
 */
#include <gtest/gtest.h>

#include "error_support.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "eval/exact/exact_build_state.hpp"
#include "eval/exact/exact_supports.hpp"
#include "exact_test_support.hpp"
#include "projection_test_support.hpp"

namespace tervalen {
namespace {

using eval::detail::ExactSourceKernel;
using eval::detail::ExactVariantBuildState;
using semantic::ExprKind;
using testing_support::leaf_ref;
using testing_support::ModelBuilder;
using testing_support::pool_ref;
using testing_support::prepare_model;

using Support = std::vector<int>;

// Joins the kernel fields into one space-separated line (kind, source id, leaf index, onset
// source, member begin, member count, k), so a whole kernel list can be checked in one comparison.
std::string render_kernel(const ExactSourceKernel& k) {
  return std::to_string(k.kind) + " " + std::to_string(k.source_id) + " " +
         std::to_string(k.leaf_index) + " " + std::to_string(k.onset_source) + " " +
         std::to_string(k.member_begin) + " " + std::to_string(k.member_count) + " " +
         std::to_string(k.k);
}

// Expects the message of the exception thrown by f.
template <typename F>
void expect_failure(F f, const std::string& message) {
  EXPECT_EQ(tervalen_test::thrown_message(f), message);
}

// Merging is a sorted union that keeps shared elements once, and overlap holds only when some
// element is in both inputs: {1, 3} and {2, 4} merge to {1, 2, 3, 4} but do not overlap. Overlap
// is checked in both argument orders so it must be symmetric.
TEST(ExactSupports, MergeAndOverlapOfSortedSupports) {
  struct Case {
    Support a, b, merged;
    bool overlap;
  };
  const std::vector<Case> cases = {
      {{1, 3}, {2, 3, 5}, {1, 2, 3, 5}, true},
      {{}, {2}, {2}, false},
      {{4}, {}, {4}, false},
      {{}, {}, {}, false},
      {{1, 3}, {2, 4}, {1, 2, 3, 4}, false},
      {{0, 7, 9}, {9}, {0, 7, 9}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eval::detail::merge_sorted_support(c.a, c.b), c.merged);
    EXPECT_EQ(eval::detail::supports_overlap(c.a, c.b), c.overlap);
    EXPECT_EQ(eval::detail::supports_overlap(c.b, c.a), c.overlap);
  }
}

// Leaves A, B after A, C, D after pool P, E; P = 2 of {E, C}; Q = 1 of {P, A}.
struct SupportModel {
  ModelBuilder b;
  // Leaf indices are given in the trailing comments. Pool P has index 0 and source 5, and pool Q
  // has index 1 and source 6.
  SupportModel() {
    b.leaf("A");                       // 0
    b.leaf_after("B", leaf_ref(0), 0);  // 1
    b.leaf("C");                       // 2
    b.leaf_after("D", pool_ref(0), 0);  // 3
    b.leaf("E");                       // 4
    b.pool("P", 2, {leaf_ref(4), leaf_ref(2)});
    b.pool("Q", 1, {pool_ref(0), leaf_ref(0)});
    b.outcome("b", b.ev(1));
    b.outcome("d", b.ev(3));
    b.outcome("g", b.guard(b.ev(2), b.ev(4)));
    b.outcome("x", b.all({b.ev(1), b.event(pool_ref(0))}));
  }
};

TEST(ExactSupports, LeavesChainedOnsetsPoolsAndExpressions) {
  SupportModel m;
  const ExactVariantBuildState state = prepare_model(m.b.model);

  EXPECT_EQ(state.source_count, 7);
  // A chained leaf inherits its onset's support. B after A gives {0, 1}. D after P gives P's {2,
  // 4} plus D's own 3, which is {2, 3, 4}.
  EXPECT_EQ(state.leaf_supports,
            (std::vector<Support>{{0}, {0, 1}, {2}, {2, 3, 4}, {4}}));
  // Q holds P and A, so its support is P's {2, 4} merged with {0}.
  EXPECT_EQ(state.pool_supports, (std::vector<Support>{{2, 4}, {0, 2, 4}}));
  ASSERT_EQ(state.expr_supports.size(), state.program.node_kinds.size());
  std::vector<Support> roots;
  for (std::int32_t root : state.program.outcome_roots) {
    roots.push_back(state.expr_supports[static_cast<std::size_t>(root)]);
  }
  // The guard has no operands, yet depends on its reference and blocker.
  EXPECT_EQ(roots, (std::vector<Support>{{0, 1}, {2, 3, 4}, {2, 4}, {0, 1, 2, 4}}));
}

TEST(ExactSupports, ResolvedSourcesAndKernels) {
  SupportModel m;
  const ExactVariantBuildState state = prepare_model(m.b.model);
  const runtime::ExactEvaluationProgram& p = state.program;

  std::vector<std::int32_t> onsets;
  for (const runtime::ExactLeafRecord& leaf : p.leaves) onsets.push_back(leaf.resolved_onset_source);
  // B resolves to A's source 0, and D resolves to source 5, pool P. Leaves with no onset get -1.
  EXPECT_EQ(onsets, (std::vector<std::int32_t>{-1, 0, -1, 5, -1}));
  // The members of all pools, flattened in pool order: P's E and C are 4 and 2, and Q's P and A
  // are 5 and 0. A pool kernel's member_begin and member_count index this array.
  EXPECT_EQ(p.pool_member_resolved, (std::vector<std::int32_t>{4, 2, 5, 0}));

  std::vector<std::string> kernels;
  for (const ExactSourceKernel& k : state.sources) kernels.push_back(render_kernel(k));
  // In this model, leaves with no onset have kind 0, chained leaves have kind 1 and pools have
  // kind 2. Pool kernels carry leaf index -1 and their threshold as k: P covers members 0 and 1
  // with k 2, Q covers 2 and 3 with k 1.
  EXPECT_EQ(kernels, (std::vector<std::string>{
                         "0 0 0 -1 0 0 0",
                         "1 1 1 0 0 0 0",
                         "0 2 2 -1 0 0 0",
                         "1 3 3 5 0 0 0",
                         "0 4 4 -1 0 0 0",
                         "2 5 -1 -1 0 2 2",
                         "2 6 -1 -1 2 2 1",
                     }));

  // There is one expression kernel per program node, so a node index also indexes expr_kernels.
  ASSERT_EQ(state.expr_kernels.size(), p.node_kinds.size());
  // Outcome "g": the guard names its operands by reference and blocker only.
  const auto& guard = state.expr_kernels[static_cast<std::size_t>(p.outcome_roots[2])];
  EXPECT_EQ(guard.kind, static_cast<std::uint8_t>(ExprKind::Guard));
  EXPECT_EQ(guard.child_count, 0);
  EXPECT_EQ(guard.source, -1);
  // The guard's reference and blocker are node indices whose kernels point at sources C (2) and E
  // (4).
  EXPECT_EQ(state.expr_kernels[static_cast<std::size_t>(guard.reference)].source, 2);
  EXPECT_EQ(state.expr_kernels[static_cast<std::size_t>(guard.blocker)].source, 4);
  // Outcome "x": an and over the events of B and of pool P (source 5).
  const auto& all = state.expr_kernels[static_cast<std::size_t>(p.outcome_roots[3])];
  EXPECT_EQ(all.kind, static_cast<std::uint8_t>(ExprKind::And));
  EXPECT_EQ(all.reference, -1);
  EXPECT_EQ(all.blocker, -1);
  ASSERT_EQ(all.child_count, 2);
  std::vector<std::int32_t> child_sources;
  for (int n = 0; n < all.child_count; ++n) {
    const std::int32_t child = p.node_children[static_cast<std::size_t>(all.child_begin + n)];
    child_sources.push_back(state.expr_kernels[static_cast<std::size_t>(child)].source);
  }
  // The and's children are read through child_begin into node_children. Their kernels name source
  // 1 (leaf B) and source 5 (pool P).
  EXPECT_EQ(child_sources, (std::vector<std::int32_t>{1, 5}));
}

// pool_isolated has one byte per pool. In these cases a pool is 1 only when no other outcome,
// onset or named pool also reaches its members, as case 1 shows against the rest.
TEST(ExactSupports, PoolIsolation) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> isolated;
  };
  // Leaves a, b, c, d.
  const auto base = [] {
    ModelBuilder b;
    for (const char* id : {"a", "b", "c", "d"}) b.leaf(id);
    return b;
  };
  std::vector<std::pair<ModelBuilder, Case>> cases;
  {
    ModelBuilder b = base();
    b.pool("P", 2, {leaf_ref(0), leaf_ref(1), leaf_ref(2)});
    b.outcome("p", b.event(pool_ref(0)));
    b.outcome("d", b.ev(3));
    cases.push_back({b, {"members named by no other event", {1}}});
  }
  {
    ModelBuilder b = base();
    b.pool("P", 2, {leaf_ref(0), leaf_ref(1), leaf_ref(2)});
    b.outcome("p", b.event(pool_ref(0)));
    b.outcome("a", b.ev(0));
    cases.push_back({b, {"a member named by another outcome", {0}}});
  }
  {
    ModelBuilder b = base();
    // The onset is set on the existing leaf d directly, because leaf_after would add a new leaf.
    b.model.leaves[3].onset_kind = semantic::kOnsetAfterLeaf;
    b.model.leaves[3].onset_source = leaf_ref(0);
    b.pool("P", 2, {leaf_ref(0), leaf_ref(1), leaf_ref(2)});
    b.outcome("p", b.event(pool_ref(0)));
    b.outcome("d", b.ev(3));
    cases.push_back({b, {"a member starts another named leaf", {0}}});
  }
  {
    ModelBuilder b = base();
    b.pool("P", 1, {leaf_ref(0), leaf_ref(1)});
    b.pool("Q", 1, {leaf_ref(1), leaf_ref(2)});
    b.outcome("p", b.event(pool_ref(0)));
    b.outcome("q", b.event(pool_ref(1)));
    cases.push_back({b, {"two named pools sharing a leaf", {0, 0}}});
  }
  {
    ModelBuilder b = base();
    b.pool("P", 1, {leaf_ref(0), leaf_ref(1)});
    b.pool("Q", 1, {pool_ref(0), leaf_ref(2)});
    b.outcome("q", b.event(pool_ref(1)));
    b.outcome("d", b.ev(3));
    // Q is named and contains P, so P is not isolated while Q still is.
    cases.push_back({b, {"a nested pool inside a named pool", {0, 1}}});
  }
  for (const auto& entry : cases) {
    const ExactVariantBuildState state = prepare_model(entry.first.model);
    EXPECT_EQ(state.pool_isolated, entry.second.isolated) << entry.second.name;
  }
}

// Each block builds one cycle: two leaves starting after each other, a leaf starting after a pool
// that contains it, two pools containing each other, and two expression nodes that are each
// other's child.
TEST(ExactSupports, CyclesAreRejected) {
  {
    ModelBuilder b;
    b.leaf_after("A", leaf_ref(1), 0);
    b.leaf_after("B", leaf_ref(0), 0);
    b.outcome("a", b.ev(0));
    expect_failure([&] { prepare_model(b.model); },
                   "cyclic leaf dependency in exact support builder");
  }
  {
    ModelBuilder b;
    b.leaf_after("A", pool_ref(0), 0);
    b.leaf("B");
    b.pool("P", 1, {leaf_ref(0), leaf_ref(1)});
    b.outcome("b", b.ev(1));
    expect_failure([&] { prepare_model(b.model); },
                   "cyclic leaf dependency in exact support builder");
  }
  {
    ModelBuilder b;
    b.leaf("A");
    b.pool("P", 1, {pool_ref(1), leaf_ref(0)});
    b.pool("Q", 1, {pool_ref(0)});
    b.outcome("a", b.ev(0));
    expect_failure([&] { prepare_model(b.model); },
                   "cyclic pool dependency in exact support builder");
  }
  {
    // Canonical programs cannot hold an expression cycle; a raw one can.
    ExactVariantBuildState state;
    runtime::ExactEvaluationProgram& p = state.program;
    p.node_kinds = {static_cast<std::uint8_t>(ExprKind::Not),
                    static_cast<std::uint8_t>(ExprKind::And)};
    // With one offset per node plus an end, node 0's children are node_children[0, 1) = {1} and
    // node 1's are [1, 2) = {0}. Every other per-node array gets one entry per node.
    p.node_child_offsets = {0, 1, 2};
    p.node_children = {1, 0};
    p.node_reference = {-1, -1};
    p.node_blocker = {-1, -1};
    p.node_source_index = {-1, -1};
    p.node_source_kind = {0, 0};
    p.node_resolved_source = {-1, -1};
    p.node_tags = {0, 0};
    // Here the support context is compiled directly on the hand-filled state instead of through
    // prepare_model.
    expect_failure([&] { eval::detail::compile_exact_support_context(&state); },
                   "cyclic expression dependency in exact support builder");
  }
}

}  // namespace
}  // namespace tervalen

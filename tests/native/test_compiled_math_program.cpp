/*
 * Checks the interning layer of compiled math programs. Nodes are shared by a key of kind, value
 * kind, slots, scope, constant and children, and constants compare as doubles. Product and sum
 * children are sorted, while clean_sum keeps its order, and a bad child index throws without
 * changing the program. Each root stores a post-order schedule of distinct nodes in the shared
 * schedule pool. Availability selects make roots of their branches, and dropping the intern table
 * keeps nodes, roots and schedules usable.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include "eval/math/compiled_math_program.hpp"

namespace {

using namespace tervalen::eval::detail;
using Kind = CompiledMathNodeKind;
using Value = CompiledMathValueKind;

// Copies a node's children out of the shared child pool through its span.
std::vector<std::int32_t> children_of(const CompiledMathProgram& p, std::int32_t node) {
  const CompiledMathIndexSpan span = p.nodes[node].children;
  return {p.child_pool.begin() + span.offset, p.child_pool.begin() + span.offset + span.count};
}

// Copies a root's schedule out of the shared schedule pool through its span.
std::vector<std::int32_t> schedule_of(const CompiledMathProgram& p, std::int32_t root) {
  const CompiledMathIndexSpan span = p.roots[root].schedule;
  return {p.schedule_pool.begin() + span.offset,
          p.schedule_pool.begin() + span.offset + span.count};
}

TEST(CompiledMathInterning, ConstantsFollowDoubleEquality) {
  CompiledMathProgram p;
  const std::int32_t half = compiled_math_constant(p, 0.5);
  EXPECT_EQ(compiled_math_constant(p, 0.5), half);

  const std::int32_t zero = compiled_math_constant(p, 0.0);
  // -0.0 == 0.0, so the existing +0.0 node is found and its stored sign stays positive.
  EXPECT_EQ(compiled_math_constant(p, -0.0), zero);
  EXPECT_FALSE(std::signbit(p.nodes[zero].constant));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::int32_t nan_a = compiled_math_constant(p, nan);
  const std::int32_t nan_b = compiled_math_constant(p, nan);
  // NaN never equals itself, so each NaN makes a new node, bringing the total to four.
  EXPECT_NE(nan_a, nan_b);
  EXPECT_EQ(p.nodes.size(), 4u);
}

TEST(CompiledMathInterning, KeyHashFoldsFieldsInOrder) {
  CompiledMathNodeKey key;
  key.kind = Kind::source_cdf;
  key.value_kind = Value::cdf;
  key.operand = 4;
  key.time_slot = 3;
  key.aux_slot = -1;
  key.bound_slot = -1;
  key.scope = 2;
  key.constant = 1.5;
  key.children = {7, 9};

  // Rebuilds the expected hash with the same mixing step. The starting value is 2, then the key's
  // values are folded in the listed order and the children last. Each -1 slot enters as all ones
  // after conversion to 64 bits.
  auto step = [](std::uint64_t h, std::uint64_t v) {
    return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  };
  std::uint64_t h = 2;
  for (std::uint64_t v : {std::uint64_t{2}, std::uint64_t{4}, std::uint64_t{3},
                          ~std::uint64_t{0}, ~std::uint64_t{0}, std::uint64_t{2},
                          static_cast<std::uint64_t>(std::hash<double>{}(1.5)),
                          std::uint64_t{7}, std::uint64_t{9}}) {
    h = step(h, v);
  }
  EXPECT_EQ(CompiledMathNodeKeyHash{}(key), static_cast<std::size_t>(h));

  CompiledMathNodeKey plus_zero;
  CompiledMathNodeKey minus_zero;
  minus_zero.constant = -0.0;
  // Keys holding +0.0 and -0.0 hash alike and compare equal, in line with constant interning.
  EXPECT_EQ(CompiledMathNodeKeyHash{}(plus_zero), CompiledMathNodeKeyHash{}(minus_zero));
  EXPECT_TRUE(plus_zero == minus_zero);
}

TEST(CompiledMathInterning, EveryKeyFieldIsPartOfTheIdentity) {
  CompiledMathProgram p;
  const std::int32_t child = compiled_math_constant(p, 2.0);
  CompiledMathNodeKey base;
  base.kind = Kind::negate;
  base.children = {child};
  const std::int32_t first = compiled_math_intern_node(p, base);
  EXPECT_EQ(compiled_math_intern_node(p, base), first);

  // Each variant changes one field of the negate key. Each must intern to a new node at the
  // current end of the table.
  std::vector<CompiledMathNodeKey> variants(7, base);
  variants[0].kind = Kind::complement;
  variants[1].value_kind = Value::density;
  variants[2].operand = 0;
  variants[3].time_slot = 1;
  variants[4].aux_slot = 0;
  variants[5].bound_slot = 0;
  variants[6].scope = 1;
  for (const CompiledMathNodeKey& key : variants) {
    const std::size_t before = p.nodes.size();
    EXPECT_EQ(compiled_math_intern_node(p, key), static_cast<std::int32_t>(before));
  }
}

// A fresh source node has no children, branch roots, source program or kernel, and it is not
// cacheable.
TEST(CompiledMathInterning, NewNodeStartsUnplanned) {
  CompiledMathProgram p;
  const std::int32_t cdf = compiled_math_source_node(p, Kind::source_cdf, 4, 3, 2);
  const CompiledMathNode& node = p.nodes[cdf];
  EXPECT_EQ(node.kind, Kind::source_cdf);
  EXPECT_EQ(node.operand, 4);
  EXPECT_EQ(node.time_slot, 3);
  EXPECT_EQ(node.aux_slot, -1);
  EXPECT_EQ(node.bound_slot, -1);
  EXPECT_EQ(node.scope, 2);
  EXPECT_EQ(node.children.count, 0);
  EXPECT_EQ(node.branch_roots[0], -1);
  EXPECT_EQ(node.branch_roots[1], -1);
  EXPECT_EQ(node.source_program, -1);
  EXPECT_EQ(node.kernel_slot, -1);
  EXPECT_FALSE(node.cacheable);
  EXPECT_EQ(p.time_slot_count, 3);

  // Source nodes carry value kinds 1, 2, 3 for kinds 1, 2, 3.
  const std::vector<std::pair<Kind, Value>> kinds = {{Kind::source_density, Value::source_density},
                                                     {Kind::source_cdf, Value::cdf},
                                                     {Kind::source_survival, Value::survival}};
  // The hand-built key leaves time slot and scope unset, yet it matches the node built with 0 for
  // both and aux slot 5.
  for (const auto& kv : kinds) {
    const std::int32_t built = compiled_math_source_node(p, kv.first, 1, 0, 0, 5);
    CompiledMathNodeKey key;
    key.kind = kv.first;
    key.value_kind = kv.second;
    key.operand = 1;
    key.aux_slot = 5;
    EXPECT_EQ(compiled_math_intern_node(p, key), built);
  }
}

// Both gate kinds keep the compared slot in aux_slot and the gated node as their only child, so
// they differ only in kind.
TEST(CompiledMathInterning, GateNodesUseGateSlotAsAuxSlot) {
  CompiledMathProgram p;
  const std::int32_t x = compiled_math_source_node(p, Kind::source_density, 0, 4, 0);
  const std::int32_t gate = compiled_math_time_gate_node(p, x, 0, 4, Value::density);
  const std::int32_t strict = compiled_math_strict_time_gate_node(p, x, 0, 4, Value::density);
  EXPECT_NE(gate, strict);
  for (std::int32_t index : {gate, strict}) {
    const CompiledMathNode& node = p.nodes[index];
    EXPECT_EQ(node.time_slot, 0);
    EXPECT_EQ(node.aux_slot, 4);
    EXPECT_EQ(node.operand, -1);
    EXPECT_EQ(node.bound_slot, -1);
    EXPECT_EQ(node.scope, 0);
    EXPECT_EQ(children_of(p, index), std::vector<std::int32_t>{x});
  }
  EXPECT_EQ(p.nodes[gate].kind, Kind::time_gate);
  EXPECT_EQ(p.nodes[strict].kind, Kind::strict_time_gate);
}

// Child index 1 does not exist. The throw happens before anything is appended, so the node table
// and child pool stay as they were.
TEST(CompiledMathInterning, ChildMustAlreadyExist) {
  CompiledMathProgram p;
  compiled_math_constant(p, 1.0);
  try {
    compiled_math_unary_node(p, Kind::negate, 1, Value::value);
    FAIL() << "expected an error";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "compiled math node child index out of range");
  }
  EXPECT_EQ(p.nodes.size(), 1u);
  EXPECT_TRUE(p.child_pool.empty());
}

// An empty product becomes the constant 1, and an empty sum or clean sum the constant 0.
TEST(CompiledMathAlgebra, EmptyAndSingleChildLists) {
  CompiledMathProgram p;
  const std::int32_t one = compiled_math_algebra_node(p, Kind::product, {}, Value::value);
  EXPECT_EQ(p.nodes[one].kind, Kind::constant);
  EXPECT_EQ(p.nodes[one].constant, 1.0);
  for (Kind kind : {Kind::sum, Kind::clean_sum}) {
    const std::int32_t zero = compiled_math_algebra_node(p, kind, {}, Value::value);
    EXPECT_EQ(p.nodes[zero].kind, Kind::constant);
    EXPECT_EQ(p.nodes[zero].constant, 0.0);
  }
  const std::int32_t x = compiled_math_source_node(p, Kind::source_cdf, 0, 0, 0);
  const std::size_t count = p.nodes.size();
  for (Kind kind : {Kind::product, Kind::sum, Kind::clean_sum}) {
    // A single child is returned as is, whatever value kind is asked for, and no node is added.
    EXPECT_EQ(compiled_math_algebra_node(p, kind, {x}, Value::cdf), x);
  }
  EXPECT_EQ(p.nodes.size(), count);
}

TEST(CompiledMathAlgebra, ProductsAndSumsAreOrderFreeCleanSumsAreNot) {
  CompiledMathProgram p;
  const std::int32_t a = compiled_math_source_node(p, Kind::source_cdf, 0, 0, 0);
  const std::int32_t b = compiled_math_source_node(p, Kind::source_cdf, 1, 0, 0);
  const std::int32_t c = compiled_math_source_node(p, Kind::source_cdf, 2, 0, 0);

  const std::int32_t product = compiled_math_algebra_node(p, Kind::product, {c, a, b}, Value::value);
  EXPECT_EQ(compiled_math_algebra_node(p, Kind::product, {b, c, a}, Value::value), product);
  // Children are stored in ascending node index, so {c, a, b} becomes {a, b, c}.
  EXPECT_EQ(children_of(p, product), (std::vector<std::int32_t>{a, b, c}));

  const std::int32_t sum = compiled_math_algebra_node(p, Kind::sum, {c, a}, Value::value);
  EXPECT_EQ(compiled_math_algebra_node(p, Kind::sum, {a, c}, Value::value), sum);

  const std::int32_t clean = compiled_math_algebra_node(p, Kind::clean_sum, {c, a}, Value::value);
  const std::int32_t reordered =
      compiled_math_algebra_node(p, Kind::clean_sum, {a, c}, Value::value);
  // A clean sum keeps the given order, so {c, a} and {a, c} are two nodes.
  EXPECT_NE(clean, reordered);
  EXPECT_EQ(children_of(p, clean), (std::vector<std::int32_t>{c, a}));

  // Duplicates stay, and the value kind is part of the identity.
  const std::int32_t square = compiled_math_algebra_node(p, Kind::product, {a, a}, Value::value);
  EXPECT_EQ(children_of(p, square), (std::vector<std::int32_t>{a, a}));
  EXPECT_NE(compiled_math_algebra_node(p, Kind::product, {a, b, c}, Value::survival), product);
  // Same children under sum and product differ by kind alone.
  EXPECT_NE(sum, compiled_math_algebra_node(p, Kind::product, {a, c}, Value::value));
}

TEST(CompiledMathRoots, ScheduleIsPostOrderWithSharedNodesOnce) {
  CompiledMathProgram p;
  const std::int32_t a = compiled_math_source_node(p, Kind::source_cdf, 0, 0, 0);      // 0
  const std::int32_t b = compiled_math_source_node(p, Kind::source_cdf, 1, 0, 0);      // 1
  const std::int32_t c = compiled_math_source_node(p, Kind::source_density, 2, 0, 0);  // 2
  const std::int32_t ab = compiled_math_algebra_node(p, Kind::product, {b, a}, Value::value);
  const std::int32_t ac = compiled_math_algebra_node(p, Kind::product, {a, c}, Value::value);
  const std::int32_t neg = compiled_math_unary_node(p, Kind::negate, ac, Value::value);
  const std::int32_t top = compiled_math_algebra_node(p, Kind::clean_sum, {neg, ab}, Value::value);

  const std::int32_t root = compiled_math_make_root(p, top);
  EXPECT_EQ(root, 0);
  EXPECT_EQ(p.roots[root].node, top);
  // Post-order from top: neg leads to ac = {a, c}, giving a, c, ac, neg. Then ab is sorted to {a,
  // b}; a is already scheduled and skipped, leaving b, ab and finally top.
  EXPECT_EQ(schedule_of(p, root), (std::vector<std::int32_t>{a, c, ac, neg, b, ab, top}));
  for (const CompiledMathExecutionPlan& plan : p.roots[root].plans) {
    EXPECT_EQ(plan.kind, CompiledMathPlanKind::schedule);
    EXPECT_EQ(plan.factors.count, 0);
    EXPECT_EQ(plan.ops.count, 0);
    EXPECT_EQ(plan.terms.count, 0);
    EXPECT_EQ(plan.finite_check, 0);
    EXPECT_EQ(plan.clean, 0);
  }

  // Reuse adds nothing.
  const std::size_t pool = p.schedule_pool.size();
  EXPECT_EQ(compiled_math_make_root(p, top), root);
  EXPECT_EQ(p.roots.size(), 1u);
  EXPECT_EQ(p.schedule_pool.size(), pool);

  // A root of a shared subexpression has its own complete schedule.
  const std::int32_t sub = compiled_math_make_root(p, ab);
  EXPECT_EQ(sub, 1);
  // The new root schedules a, b, ab in full, even though all three already appear in root 0's
  // schedule.
  EXPECT_EQ(schedule_of(p, sub), (std::vector<std::int32_t>{a, b, ab}));
}

TEST(CompiledMathRoots, SelectBranchesAreSeparateRoots) {
  CompiledMathProgram p;
  const std::int32_t x = compiled_math_source_node(p, Kind::source_density, 0, 0, 0);
  const std::int32_t y = compiled_math_source_node(p, Kind::source_density, 1, 0, 0);
  const std::int32_t xy = compiled_math_algebra_node(p, Kind::product, {x, y}, Value::value);
  const std::int32_t zero = compiled_math_constant(p, 0.0);

  // The select keeps operand 6 and aux slot 2. It makes a root only for the first branch xy; the
  // second branch, a constant zero, gets -1.
  const std::int32_t select = compiled_math_availability_select_node(p, 6, 2, xy, zero);
  const CompiledMathNode& node = p.nodes[select];
  EXPECT_EQ(node.kind, Kind::availability_select);
  EXPECT_EQ(node.operand, 6);
  EXPECT_EQ(node.aux_slot, 2);
  EXPECT_EQ(node.time_slot, 0);
  EXPECT_EQ(node.bound_slot, -1);
  EXPECT_EQ(node.scope, 0);
  EXPECT_EQ(children_of(p, select), (std::vector<std::int32_t>{xy, zero}));
  ASSERT_EQ(p.roots.size(), 1u);
  EXPECT_EQ(node.branch_roots[0], 0);
  EXPECT_EQ(p.roots[0].node, xy);
  EXPECT_EQ(node.branch_roots[1], -1);

  // Repeating the call returns the interned select and adds no root.
  EXPECT_EQ(compiled_math_availability_select_node(p, 6, 2, xy, zero), select);
  EXPECT_EQ(p.roots.size(), 1u);

  const std::int32_t scaled =
      compiled_math_algebra_node(p, Kind::product, {x, select}, Value::value);
  const std::int32_t root = compiled_math_make_root(p, scaled);
  // The select is one scheduled step; its branch nodes are not in this schedule, and x appears
  // only as a direct factor.
  EXPECT_EQ(schedule_of(p, root), (std::vector<std::int32_t>{x, select, scaled}));
}

TEST(CompiledMathRoots, BothBranchRootsInBranchOrder) {
  CompiledMathProgram p;
  const std::int32_t x = compiled_math_source_node(p, Kind::source_density, 0, 0, 0);
  const std::int32_t y = compiled_math_source_node(p, Kind::source_density, 1, 0, 0);
  const std::int32_t y_root = compiled_math_make_root(p, y);
  const std::int32_t select = compiled_math_availability_select_node(p, 0, 1, x, y);
  // Branch 0 gets a new root, index 1, because y already owns root 0; branch 1 reuses that
  // existing root.
  EXPECT_EQ(p.nodes[select].branch_roots[0], 1);
  EXPECT_EQ(p.roots[1].node, x);
  EXPECT_EQ(p.nodes[select].branch_roots[1], y_root);
  EXPECT_EQ(p.roots.size(), 2u);
}

TEST(CompiledMathRoots, DroppingBuildTablesKeepsTheProgram) {
  CompiledMathProgram p;
  const std::int32_t x = compiled_math_source_node(p, Kind::source_cdf, 0, 0, 0);
  const std::int32_t y = compiled_math_source_node(p, Kind::source_cdf, 1, 0, 0);
  const std::int32_t xy = compiled_math_algebra_node(p, Kind::product, {x, y}, Value::value);
  const std::int32_t root = compiled_math_make_root(p, xy);
  // Dropping the build tables empties only the intern table. make_root still finds the existing
  // root for xy, and a new root for x gets its own schedule.
  compiled_math_drop_build_tables(p);
  EXPECT_TRUE(p.intern.empty());
  EXPECT_EQ(p.nodes.size(), 3u);
  EXPECT_EQ(schedule_of(p, root), (std::vector<std::int32_t>{x, y, xy}));
  EXPECT_EQ(compiled_math_make_root(p, xy), root);
  const std::int32_t second = compiled_math_make_root(p, x);
  EXPECT_EQ(schedule_of(p, second), std::vector<std::int32_t>{x});
}

}  // namespace

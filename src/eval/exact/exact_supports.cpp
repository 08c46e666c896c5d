/*
 * Computes, for every leaf, pool and expression node of the state's program, the sorted set of
 * leaf indices its finishing time can depend on, and answers onset-chain questions about sources.
 * ExactSupportBuilder fills its tables lazily by depth-first recursion: a leaf's support is itself
 * plus its onset source's support, a pool's is the union of its members', and an expression's is
 * the union of what it refers to. compile_exact_support_context forces every entry and moves the
 * tables into the state. After that, the free lookup and onset functions read the stored supports
 * through unified source ids, where ids below leaf_count are leaves and the rest are pools.
 */
#include "eval/exact/exact_supports.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "eval/exact/exact_build_state.hpp"

namespace tervalen {
namespace eval {
namespace detail {

namespace {

// Three-state marks of the depth-first walk: a node met again while still kInProgress lies on its
// own dependency path, which the getters report as a cycle.
constexpr std::uint8_t kUnvisited = 0;
constexpr std::uint8_t kInProgress = 1;
constexpr std::uint8_t kDone = 2;

// Shared result for out-of-range ids; being static, the returned reference stays valid after any
// call returns.
const std::vector<int>& empty_support() {
  static const std::vector<int> empty;
  return empty;
}

}  // namespace

// Both inputs must already be sorted ascending; inplace_merge keeps the order and unique then
// drops the values both sides hold. Example: a = {1, 4} and b = {2, 4} give {1, 2, 4, 4} after the
// merge and {1, 2, 4} after the erase. An empty b returns a as given, without the duplicate pass.
std::vector<int> merge_sorted_support(std::vector<int> a, const std::vector<int>& b) {
  if (b.empty()) return a;
  const std::ptrdiff_t middle = static_cast<std::ptrdiff_t>(a.size());
  a.insert(a.end(), b.begin(), b.end());
  std::inplace_merge(a.begin(), a.begin() + middle, a.end());
  a.erase(std::unique(a.begin(), a.end()), a.end());
  return a;
}

// Two-pointer walk over sorted inputs, advancing whichever side holds the smaller value, so it
// takes at most |a| + |b| steps; unsorted input can miss a shared leaf.
bool supports_overlap(const std::vector<int>& a, const std::vector<int>& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) return true;
    if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

ExactSupportBuilder::ExactSupportBuilder(const ExactVariantBuildState* state_in)
    : state(state_in) {
  const runtime::ExactEvaluationProgram& program = state->program;
  // Negative counts in the program clamp to zero, giving empty tables. Every table is sized once
  // here and never resized, so references the getters return into them stay valid while recursion
  // fills other entries.
  const std::size_t leaves = static_cast<std::size_t>(std::max(program.leaf_count, 0));
  const std::size_t pools = static_cast<std::size_t>(std::max(program.pool_count, 0));
  const std::size_t nodes = program.node_kinds.size();
  leaf_marks.assign(leaves, kUnvisited);
  pool_marks.assign(pools, kUnvisited);
  expr_marks.assign(nodes, kUnvisited);
  leaf_supports.assign(leaves, {});
  pool_supports.assign(pools, {});
  expr_supports.assign(nodes, {});
}

// Out-of-range leaves get empty support rather than failing. A finished leaf returns its cached
// set; otherwise its support is its own index merged with the support of the leaf or pool that
// starts it, unless its onset is absolute.
const std::vector<int>& ExactSupportBuilder::leaf_support(int leaf) {
  if (leaf < 0 || static_cast<std::size_t>(leaf) >= leaf_marks.size()) return empty_support();
  const std::size_t i = static_cast<std::size_t>(leaf);
  if (leaf_marks[i] == kDone) return leaf_supports[i];
  if (leaf_marks[i] == kInProgress) {
    // Reached when a leaf's onset chain leads back to the leaf itself.
    throw std::runtime_error("cyclic leaf dependency in exact support builder");
  }
  leaf_marks[i] = kInProgress;
  std::vector<int> support{leaf};
  const runtime::ExactLeafRecord& record = state->program.leaves[i];
  if (record.onset_kind != semantic::kOnsetAbsolute) {
    if (record.onset_source_kind == static_cast<std::uint8_t>(semantic::SourceKind::Leaf)) {
      support = merge_sorted_support(std::move(support), leaf_support(record.onset_source_index));
    } else if (record.onset_source_kind ==
               static_cast<std::uint8_t>(semantic::SourceKind::Pool)) {
      support = merge_sorted_support(std::move(support), pool_support(record.onset_source_index));
    }
  }
  leaf_supports[i] = std::move(support);
  leaf_marks[i] = kDone;
  return leaf_supports[i];
}

// A pool contributes no id of its own: its support is the union of its members' supports, and a
// pool with no members gets an empty one. Member kinds other than leaf and pool are skipped.
const std::vector<int>& ExactSupportBuilder::pool_support(int pool) {
  if (pool < 0 || static_cast<std::size_t>(pool) >= pool_marks.size()) return empty_support();
  const std::size_t j = static_cast<std::size_t>(pool);
  if (pool_marks[j] == kDone) return pool_supports[j];
  if (pool_marks[j] == kInProgress) {
    throw std::runtime_error("cyclic pool dependency in exact support builder");
  }
  pool_marks[j] = kInProgress;
  const runtime::ExactEvaluationProgram& program = state->program;
  std::vector<int> support;
  for (std::int32_t m = program.pool_member_offsets[j]; m < program.pool_member_offsets[j + 1];
       ++m) {
    const std::size_t at = static_cast<std::size_t>(m);
    const std::uint8_t kind = program.pool_member_kinds[at];
    const std::int32_t index = program.pool_member_indices[at];
    if (kind == static_cast<std::uint8_t>(semantic::SourceKind::Leaf)) {
      support = merge_sorted_support(std::move(support), leaf_support(index));
    } else if (kind == static_cast<std::uint8_t>(semantic::SourceKind::Pool)) {
      support = merge_sorted_support(std::move(support), pool_support(index));
    }
  }
  pool_supports[j] = std::move(support);
  pool_marks[j] = kDone;
  return pool_supports[j];
}

// An event takes its source's support, And, Or and Not take the union over their children, and a
// guard takes the union of its reference, blocker and children. Any other kind, such as a
// constant, depends on no leaf.
const std::vector<int>& ExactSupportBuilder::expr_support(int node) {
  if (node < 0 || static_cast<std::size_t>(node) >= expr_marks.size()) return empty_support();
  const std::size_t e = static_cast<std::size_t>(node);
  if (expr_marks[e] == kDone) return expr_supports[e];
  if (expr_marks[e] == kInProgress) {
    throw std::runtime_error("cyclic expression dependency in exact support builder");
  }
  expr_marks[e] = kInProgress;
  const runtime::ExactEvaluationProgram& program = state->program;
  std::vector<int> support;
  // Merges the supports of the children listed in the range [node_child_offsets[e],
  // node_child_offsets[e + 1]).
  const auto merge_children = [&]() {
    for (std::int32_t c = program.node_child_offsets[e]; c < program.node_child_offsets[e + 1];
         ++c) {
      support = merge_sorted_support(std::move(support),
                                     expr_support(program.node_children[static_cast<std::size_t>(c)]));
    }
  };
  switch (static_cast<semantic::ExprKind>(program.node_kinds[e])) {
    case semantic::ExprKind::Event: {
      const std::uint8_t kind = program.node_source_kind[e];
      if (kind == static_cast<std::uint8_t>(semantic::SourceKind::Leaf)) {
        support = leaf_support(program.node_source_index[e]);
      } else if (kind == static_cast<std::uint8_t>(semantic::SourceKind::Pool)) {
        support = pool_support(program.node_source_index[e]);
      }
      break;
    }
    case semantic::ExprKind::And:
    case semantic::ExprKind::Or:
    case semantic::ExprKind::Not:
      merge_children();
      break;
    case semantic::ExprKind::Guard:
      support = merge_sorted_support(std::move(support), expr_support(program.node_reference[e]));
      support = merge_sorted_support(std::move(support), expr_support(program.node_blocker[e]));
      merge_children();
      break;
    default:
      break;
  }
  expr_supports[e] = std::move(support);
  expr_marks[e] = kDone;
  return expr_supports[e];
}

// Visits every id in turn so each memo entry is filled, including ones no expression reaches; a
// dependency cycle throws before anything is stored in the state.
void compile_exact_support_context(ExactVariantBuildState* state) {
  ExactSupportBuilder builder(state);
  const int leaves = static_cast<int>(builder.leaf_marks.size());
  const int pools = static_cast<int>(builder.pool_marks.size());
  const int nodes = static_cast<int>(builder.expr_marks.size());
  for (int i = 0; i < leaves; ++i) builder.leaf_support(i);
  for (int j = 0; j < pools; ++j) builder.pool_support(j);
  for (int e = 0; e < nodes; ++e) builder.expr_support(e);
  state->leaf_supports = std::move(builder.leaf_supports);
  state->pool_supports = std::move(builder.pool_supports);
  state->expr_supports = std::move(builder.expr_supports);
  // Unified source ids put leaves first and pools after them, which exact_source_support relies
  // on.
  state->source_count = state->program.leaf_count + state->program.pool_count;
}

const std::vector<int>& exact_source_support(const ExactVariantBuildState& state, int source) {
  static const std::vector<int> empty;
  if (source < 0 || source >= state.source_count) return empty;
  const int leaves = state.program.leaf_count;
  // Example: with leaf_count 3, source 5 reads pool_supports[2] and source 1 reads
  // leaf_supports[1].
  const auto index = static_cast<std::size_t>(source < leaves ? source : source - leaves);
  const auto& supports = source < leaves ? state.leaf_supports : state.pool_supports;
  return index < supports.size() ? supports[index] : empty;
}

const std::vector<int>& exact_expr_support(const ExactVariantBuildState& state, int expr) {
  static const std::vector<int> empty;
  if (expr < 0 || static_cast<std::size_t>(expr) >= state.expr_supports.size()) return empty;
  return state.expr_supports[static_cast<std::size_t>(expr)];
}

// Follows resolved_onset_source upward from a leaf. The starting source itself is not in the
// chain. A pool appears at most as the last entry, since the loop only continues from leaves, and
// a pool as the start yields an empty chain. The source_count length cap stops the walk on a
// cyclic chain.
std::vector<int> exact_source_onset_chain(const ExactVariantBuildState& state, int source) {
  const runtime::ExactEvaluationProgram& program = state.program;
  std::vector<int> chain;
  int x = source;
  while (x >= 0 && x < program.leaf_count &&
         chain.size() < static_cast<std::size_t>(state.source_count)) {
    const runtime::ExactLeafRecord& leaf = program.leaves[static_cast<std::size_t>(x)];
    if (leaf.onset_kind == semantic::kOnsetAbsolute) break;
    x = leaf.resolved_onset_source;
    if (x < 0) break;
    chain.push_back(x);
  }
  return chain;
}

bool exact_source_is_onset_ancestor(const ExactVariantBuildState& state, int ancestor, int source) {
  const std::vector<int> chain = exact_source_onset_chain(state, source);
  // A negative ancestor never matches.
  return ancestor >= 0 && std::find(chain.begin(), chain.end(), ancestor) != chain.end();
}

// Walks x's chain nearest first and stops at the first ancestor that is also above y, without
// trying ones further up. That ancestor separates the two only if, once its support is removed
// from each side, the rest of x's support and y's support share no leaf. Example: shared {0}, x
// {0, 1} and y {0, 2} leave {1} and {2}, so the ancestor is returned.
int exact_separating_onset_ancestor(const ExactVariantBuildState& state, int x, int y) {
  const std::vector<int> above_y = exact_source_onset_chain(state, y);
  for (int a : exact_source_onset_chain(state, x)) {
    if (std::find(above_y.begin(), above_y.end(), a) == above_y.end()) continue;
    const std::vector<int>& shared = exact_source_support(state, a);
    auto own = [&](int source) {
      std::vector<int> out;
      const std::vector<int>& all = exact_source_support(state, source);
      std::set_difference(all.begin(), all.end(), shared.begin(), shared.end(),
                          std::back_inserter(out));
      return out;
    };
    const std::vector<int> own_x = own(x);
    const std::vector<int> own_y = own(y);
    std::vector<int> both;
    std::set_intersection(own_x.begin(), own_x.end(), own_y.begin(), own_y.end(),
                          std::back_inserter(both));
    return both.empty() ? a : -1;
  }
  return -1;
}

// Pools have no onset chain, so for a pool the question passes recursively to its resolved
// members. For a leaf the ancestor does not start, the pool index comes out negative and the
// answer is false.
bool exact_source_waits_on_onset(const ExactVariantBuildState& state, int ancestor, int source) {
  if (exact_source_is_onset_ancestor(state, ancestor, source)) return true;
  const runtime::ExactEvaluationProgram& program = state.program;
  const int pool = source - program.leaf_count;
  if (pool < 0 || static_cast<std::size_t>(pool) >= program.pool_k.size()) return false;
  const std::size_t p = static_cast<std::size_t>(pool);
  const auto begin = program.pool_member_resolved.begin() + program.pool_member_offsets[p];
  const auto end = program.pool_member_resolved.begin() + program.pool_member_offsets[p + 1];
  // Skipping a member equal to the pool itself keeps a pool listed among its own members from
  // recursing into itself.
  return std::any_of(begin, end, [&](int member) {
    return member != source && exact_source_waits_on_onset(state, ancestor, member);
  });
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

#pragma once

#include <cstdint>
#include <vector>

namespace tervalen {
namespace eval {
namespace detail {

struct ExactVariantBuildState;

// Sorted union without duplicates of two sorted supports.
std::vector<int> merge_sorted_support(std::vector<int> a, const std::vector<int>& b);

// Whether two sorted supports share a leaf.
bool supports_overlap(const std::vector<int>& a, const std::vector<int>& b);

// Computes, on first request, the leaves each leaf, pool and expression of the
// state's program can depend on; rejects dependency cycles.
class ExactSupportBuilder {
 public:
  explicit ExactSupportBuilder(const ExactVariantBuildState* state);

  const std::vector<int>& leaf_support(int leaf);
  const std::vector<int>& pool_support(int pool);
  const std::vector<int>& expr_support(int node);

  const ExactVariantBuildState* state;
  // 0 unvisited, 1 in progress, 2 done.
  std::vector<std::uint8_t> leaf_marks;
  std::vector<std::uint8_t> pool_marks;
  std::vector<std::uint8_t> expr_marks;
  std::vector<std::vector<int>> leaf_supports;
  std::vector<std::vector<int>> pool_supports;
  std::vector<std::vector<int>> expr_supports;
};

// Stores the supports of every leaf, pool and expression and the source count.
void compile_exact_support_context(ExactVariantBuildState* state);

// Stored support of a unified source id or an expression node; empty for an
// id that names nothing.
const std::vector<int>& exact_source_support(const ExactVariantBuildState& state, int source);
const std::vector<int>& exact_expr_support(const ExactVariantBuildState& state, int expr);

// The sources whose finish starts `source`, nearest first (a pool ends the
// chain: pools have no onset of their own).
std::vector<int> exact_source_onset_chain(const ExactVariantBuildState& state, int source);

// Whether `ancestor` starts `source`, directly or further up its onset chain.
bool exact_source_is_onset_ancestor(const ExactVariantBuildState& state, int ancestor, int source);

// Whether `ancestor` starts `source` or, for a pool, one of its members.
bool exact_source_waits_on_onset(const ExactVariantBuildState& state, int ancestor, int source);

// The nearest onset ancestor of both sources whose finishing time, once
// known, leaves them independent (their leaves outside its support are
// disjoint); -1 when there is none.
int exact_separating_onset_ancestor(const ExactVariantBuildState& state, int x, int y);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

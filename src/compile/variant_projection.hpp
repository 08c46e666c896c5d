#pragma once

#include <cstdint>
#include <vector>

#include "compile/semantic_model.hpp"

namespace tervalen {
namespace compile {
namespace detail {

// Pool projection states.
constexpr std::uint8_t kPoolDead = 0;   // fewer live members than k: never finishes
constexpr std::uint8_t kPoolAlias = 1;  // 1-of-1 live member: replaced by that member
constexpr std::uint8_t kPoolKept = 2;

struct PoolProjection {
  std::uint8_t state = kPoolDead;
  semantic::SourceRef alias;
  std::int32_t k = 0;
  // Projections of the live members, in member order; pool members keep the
  // source model's pool index until the variant's pools are renumbered.
  std::vector<semantic::SourceRef> members;
};

enum class SimplifyVerdict : std::uint8_t { Never = 0, Always = 1, Node = 2 };

struct SimplifiedExpr {
  SimplifyVerdict verdict = SimplifyVerdict::Never;
  std::int32_t node = semantic::kInvalidIndex;  // set for Node
};

// Projects a semantic model onto one mixture component: removes the leaves the
// component switches off (and everything that can only follow them),
// simplifies the outcome expressions and gives the variant compact indices.
class VariantProjector {
 public:
  VariantProjector(const semantic::SemanticModel& model,
                   const semantic::ComponentSpec& component);

  CompiledVariant project();

  // Empty reference (Leaf, kInvalidIndex) when the source cannot finish.
  semantic::SourceRef project_source_ref(const semantic::SourceRef& ref);
  const PoolProjection& pool_projection(int pool);
  void invalidate_pool_cache();

  // Simplifies node `node` of the source model, appending to `arena`.
  SimplifiedExpr simplify_expr(int node, std::vector<semantic::ExprNode>* arena);

  // Marks the sources that the expression rooted at `node` of `arena` can
  // reach, following chained onsets and projected pool members.
  void mark_expr_sources(int node, const std::vector<semantic::ExprNode>& arena,
                         std::vector<bool>* leaf_marks,
                         std::vector<bool>* pool_marks);

  const semantic::SemanticModel& model;
  const semantic::ComponentSpec& component;
  std::vector<bool> active;
  std::vector<bool> live;
  std::vector<PoolProjection> pool_cache;
  std::vector<bool> pool_done;
  std::vector<bool> pool_visiting;

 private:
  void mark_source(const semantic::SourceRef& ref, std::vector<bool>* leaf_marks,
                   std::vector<bool>* pool_marks);
};

}  // namespace detail
}  // namespace compile
}  // namespace tervalen

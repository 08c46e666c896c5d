/*
 * Plain data types for a compiled model. Leaves, pools, triggers, expression nodes, outcomes and
 * components refer to each other by int32 index into the vectors of one SemanticModel, and
 * kInvalidIndex marks a missing reference. CompiledVariant pairs a component id with the model
 * projected for that component.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "leaf/dist_kind.hpp"

namespace tervalen {
namespace semantic {

constexpr std::int32_t kInvalidIndex = -1;

enum class SourceKind : std::uint8_t { Leaf = 0, Pool = 1 };

enum class ExprKind : std::uint8_t {
  Event = 0,
  And = 1,
  Or = 2,
  Not = 3,
  Guard = 4,
  Impossible = 5,
  True = 6,
};

// Onset kinds stored in LeafSpec::onset_kind.
constexpr std::uint8_t kOnsetAbsolute = 0;
constexpr std::uint8_t kOnsetAfterLeaf = 1;
constexpr std::uint8_t kOnsetAfterPool = 2;

// The default is a leaf with kInvalidIndex, which the projector uses as the empty reference and
// tests by index only.
struct SourceRef {
  SourceKind kind = SourceKind::Leaf;
  std::int32_t index = kInvalidIndex;
};

inline bool operator==(const SourceRef& a, const SourceRef& b) {
  return a.kind == b.kind && a.index == b.index;
}
inline bool operator!=(const SourceRef& a, const SourceRef& b) { return !(a == b); }

// onset_value is read for an absolute onset, onset_source and onset_lag for a chained one; trigger
// is an index into SemanticModel::triggers or kInvalidIndex.
struct LeafSpec {
  std::string id;
  leaf::DistKind dist = leaf::DistKind::Lognormal;
  std::uint8_t onset_kind = kOnsetAbsolute;
  SourceRef onset_source;
  double onset_value = 0.0;
  double onset_lag = 0.0;
  std::int32_t trigger = kInvalidIndex;
};

// k is the number of live members the projector requires; with fewer the pool counts as dead.
struct PoolSpec {
  std::string id;
  std::int32_t k = 0;
  std::vector<SourceRef> members;
};

struct TriggerSpec {
  std::string id;
  std::vector<std::int32_t> members;
};

// Which fields count depends on kind: source for Event, args for And and Or and the single operand
// of Not, reference and blocker for Guard. Impossible and True use none.
struct ExprNode {
  ExprKind kind = ExprKind::Impossible;
  SourceRef source;
  std::int32_t tag = 0;
  std::vector<std::int32_t> args;
  std::int32_t reference = kInvalidIndex;
  std::int32_t blocker = kInvalidIndex;
};

// An empty components list makes the outcome apply to every component.
struct OutcomeSpec {
  std::string label;
  std::int32_t root = kInvalidIndex;
  bool map_to_na = false;
  std::string map_outcome_to;
  // Roots of every other kept outcome, whatever its observed label, and the
  // outcome each belongs to; projection fills them.
  std::vector<std::int32_t> competitor_roots;
  std::vector<std::int32_t> competitor_outcomes;
  std::vector<std::string> components;

  OutcomeSpec() = default;
  OutcomeSpec(const OutcomeSpec&) = default;
  OutcomeSpec(OutcomeSpec&&) = default;
  OutcomeSpec& operator=(const OutcomeSpec&) = default;
  OutcomeSpec& operator=(OutcomeSpec&&) = default;
  ~OutcomeSpec() = default;
};

// leaves holds indexes into SemanticModel::leaves.
struct ComponentSpec {
  std::string id;
  std::vector<std::int32_t> leaves;
  double weight = 1.0;
  std::string weight_param;
};

// nodes is the shared expression arena that OutcomeSpec::root and competitor_roots index into.
struct SemanticModel {
  std::vector<LeafSpec> leaves;
  std::vector<PoolSpec> pools;
  std::vector<TriggerSpec> triggers;
  std::vector<ExprNode> nodes;
  std::vector<OutcomeSpec> outcomes;
  std::vector<ComponentSpec> components;
  std::string component_mode = "fixed";
  std::string reference_component;

  SemanticModel() = default;
  SemanticModel(const SemanticModel&) = default;
  SemanticModel(SemanticModel&&) = default;
  SemanticModel& operator=(const SemanticModel&) = default;
  SemanticModel& operator=(SemanticModel&&) = default;
  ~SemanticModel() = default;
};

}  // namespace semantic

namespace compile {

struct CompiledVariant {
  std::string component_id;
  semantic::SemanticModel model;
};

struct CompiledModel {
  std::vector<CompiledVariant> variants;
};

}  // namespace compile
}  // namespace tervalen

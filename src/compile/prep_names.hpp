#pragma once

// Name resolution and enumeration parsing shared by the prep reader's
// expression and onset routines. R-free.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "compile/semantic_model.hpp"

namespace tervalen {
namespace compile {

// Name to index; when several objects share a name the first index is kept.
using NameMap = std::unordered_map<std::string, std::int32_t>;

NameMap build_name_map(const std::vector<std::string>& ids);

// Case-insensitive match of "lognormal", "gamma", "exgauss", "lba", "rdm".
// Fails with "unknown distribution '<dist>'" quoting the text as given.
leaf::DistKind dist_kind_from_string(std::string_view dist);

// The onset of one accumulator as read from its "onset_spec".
struct OnsetRecord {
  std::uint8_t kind = semantic::kOnsetAbsolute;
  semantic::SourceRef source;
  double value = 0.0;
  double lag = 0.0;
};

// Deepest chain of onsets and pool memberships accepted: every pass over the
// sources follows these chains recursively.
constexpr int kMaxSourceDepth = 1000;

// Fails with "accumulators and pools are chained more than 1000 levels
// deep" when a chain of chained onsets and pool memberships is longer than
// kMaxSourceDepth. Cycles are left to the passes that give them a meaning.
void check_source_nesting(const semantic::SemanticModel& model);

namespace detail {

// Exact match of the seven expression kinds; anything else fails with
// "unsupported expr kind '<kind>'".
semantic::ExprKind expr_kind_from_string(std::string_view kind);

// Leaves shadow pools of the same name. Unknown names fail with
// "unknown event source '<name>'".
semantic::SourceRef source_ref_from_name(std::string_view name, const NameMap& leaf_map,
                                         const NameMap& pool_map);

}  // namespace detail
}  // namespace compile
}  // namespace tervalen

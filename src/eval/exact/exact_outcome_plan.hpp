#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace tervalen {
namespace eval {
namespace detail {

// One way an outcome completes: the root of its probability and what the
// trial's known sequence must already hold for it.
struct ExactCompiledOutcomeBranch {
  std::int32_t root = -1;
  std::int32_t source = -1;
  std::vector<std::int32_t> required_sources;
  std::vector<std::int32_t> required_exprs;
};

// Compiled density of one outcome slot of a variant.
struct ExactCompiledOutcomePlan {
  std::vector<ExactCompiledOutcomeBranch> branches;
  std::int32_t density_root = -1;
  std::vector<std::int32_t> value_roots;
  // Per branch an (offset, count) run of branch_value_positions.
  std::vector<std::pair<std::int32_t, std::int32_t>> branch_value_spans;
  std::vector<std::int32_t> branch_value_positions;
};

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

#pragma once

#include <cstdint>

namespace tervalen {
namespace eval {
namespace detail {

struct ExactVariantBuildState;

// One joint outcome of the shared triggers: a run of factors and a row of
// trigger bytes.
struct ExactTriggerState {
  std::int32_t first_factor = 0;
  std::int32_t factor_count = 0;
  std::int32_t state_offset = 0;
};

// Weight factor: 1 - q of the leaf when fired, else q.
struct ExactTriggerFactor {
  std::int32_t trigger_leaf = -1;
  std::uint8_t fired = 0;
};

// Trigger bytes of a state.
constexpr std::uint8_t kExactTriggerNotFired = 0;
constexpr std::uint8_t kExactTriggerFired = 1;
constexpr std::uint8_t kExactTriggerNotEnumerated = 2;

// Enumerates every joint state of the triggers with more than one member; the
// first such trigger varies slowest.
void compile_shared_trigger_state_table(ExactVariantBuildState* state);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

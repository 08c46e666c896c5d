/*
 * Expands the program's shared triggers into a flat table of joint fired/not-fired states. Each
 * trigger with two or more members doubles the list of pending states and adds a weight factor for
 * its first member leaf; triggers with fewer members keep the not-enumerated byte. The pending
 * states are then flattened into trigger_states, whose records point into the shared
 * trigger_factors and trigger_state_bytes arrays.
 */
#include "eval/exact/exact_trigger_states.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "eval/exact/exact_build_state.hpp"

namespace tervalen {
namespace eval {
namespace detail {

namespace {

struct PendingTriggerState {
  std::vector<ExactTriggerFactor> factors;
  std::vector<std::uint8_t> bytes;
};

}  // namespace

void compile_shared_trigger_state_table(ExactVariantBuildState* state) {
  const runtime::ExactEvaluationProgram& program = state->program;
  state->trigger_states.clear();
  state->trigger_factors.clear();
  state->trigger_state_bytes.clear();
  state->trigger_count = program.trigger_count;

  const std::size_t width = static_cast<std::size_t>(std::max(program.trigger_count, 0));
  // The list starts with one all-not-enumerated state, so when no trigger is enumerated the table
  // holds a single state with no factors and width bytes.
  std::vector<PendingTriggerState> states(1);
  states[0].bytes.assign(width, kExactTriggerNotEnumerated);
  for (std::size_t i = 0; i < width; ++i) {
    const std::int32_t begin = program.trigger_offsets[i];
    const std::int32_t end = program.trigger_offsets[i + 1];
    if (end - begin <= 1) continue;
    const std::int32_t leaf = program.trigger_members[static_cast<std::size_t>(begin)];
    std::vector<PendingTriggerState> next;
    next.reserve(states.size() * 2);
    for (const PendingTriggerState& current : states) {
      // Each state splits into its not-fired copy and then its fired copy, so the newest trigger
      // varies fastest: with triggers A and B enumerated the order is A0B0, A0B1, A1B0, A1B1, and
      // k such triggers give 2^k states.
      for (std::uint8_t fired : {kExactTriggerNotFired, kExactTriggerFired}) {
        PendingTriggerState copy = current;
        copy.bytes[i] = fired;
        copy.factors.push_back(ExactTriggerFactor{leaf, fired});
        next.push_back(std::move(copy));
      }
    }
    states = std::move(next);
  }

  for (const PendingTriggerState& pending : states) {
    ExactTriggerState record;
    record.first_factor = static_cast<std::int32_t>(state->trigger_factors.size());
    record.factor_count = static_cast<std::int32_t>(pending.factors.size());
    // Every state has exactly width bytes, so state_offset equals the state's index times width.
    record.state_offset = static_cast<std::int32_t>(state->trigger_state_bytes.size());
    state->trigger_factors.insert(state->trigger_factors.end(), pending.factors.begin(),
                                  pending.factors.end());
    state->trigger_state_bytes.insert(state->trigger_state_bytes.end(), pending.bytes.begin(),
                                      pending.bytes.end());
    state->trigger_states.push_back(record);
  }
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

/*
 * Checks the trigger-state tables that prepare_model builds for models whose triggers share
 * members. Each case adds five leaves and a list of triggers, and table_of flattens the resulting
 * state into strings and bytes so each field can be compared. The expected tables show one state
 * for each combination of fired flags over the multi-member triggers, with the first such trigger
 * varying slowest, and one byte per trigger in each state.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "eval/exact/exact_build_state.hpp"
#include "eval/exact/exact_trigger_states.hpp"
#include "exact_test_support.hpp"
#include "projection_test_support.hpp"

namespace tervalen {
namespace {

using eval::detail::ExactVariantBuildState;
using testing_support::ModelBuilder;
using testing_support::prepare_model;

// "first count offset" per state, "leaf:fired" per factor.
struct Table {
  std::int32_t trigger_count;
  std::vector<std::string> states;
  std::vector<std::string> factors;
  std::vector<std::uint8_t> bytes;
};

// Each state prints as first factor, factor count and byte offset, and each factor as trigger leaf
// and fired flag, so a failure shows readable text instead of raw structs.
Table table_of(const ExactVariantBuildState& state) {
  Table t{state.trigger_count, {}, {}, state.trigger_state_bytes};
  for (const auto& s : state.trigger_states) {
    t.states.push_back(std::to_string(s.first_factor) + " " + std::to_string(s.factor_count) +
                       " " + std::to_string(s.state_offset));
  }
  for (const auto& f : state.trigger_factors) {
    t.factors.push_back(std::to_string(f.trigger_leaf) + ":" + std::to_string(f.fired));
  }
  return t;
}

TEST(ExactTriggerStates, EnumeratesMultiMemberTriggersFirstSlowest) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::int32_t>> triggers;
    Table expected;
  };
  // Offsets step by trigger_count: states sit at 0 and 2 with two triggers, and at 0, 3, 6 and 9
  // with three. Single-member triggers hold 2 in every state, while shared ones hold their state's
  // fired flag.
  const std::vector<Case> cases = {
      {"no triggers", {}, {0, {"0 0 0"}, {}, {}}},
      {"single-member triggers only", {{1}, {3}}, {2, {"0 0 0"}, {}, {2, 2}}},
      {"one shared trigger", {{2}, {3, 1}}, {2, {"0 1 0", "1 1 2"}, {"3:0", "3:1"}, {2, 0, 2, 1}}},
      {"two shared triggers",
       {{0, 1}, {2}, {4, 3}},
       {3,
        {"0 2 0", "2 2 3", "4 2 6", "6 2 9"},
        {"0:0", "4:0", "0:0", "4:1", "0:1", "4:0", "0:1", "4:1"},
        {0, 2, 0, 0, 2, 1, 1, 2, 0, 1, 2, 1}}},
  };
  for (const Case& c : cases) {
    ModelBuilder b;
    // Trigger members are leaf indices, so these five leaves cover indices 0 to 4.
    for (const char* id : {"a", "b", "c", "d", "e"}) b.leaf(id);
    for (std::size_t i = 0; i < c.triggers.size(); ++i) {
      b.trigger("T" + std::to_string(i), c.triggers[i]);
    }
    b.outcome("a", b.ev(0));
    const Table t = table_of(prepare_model(b.model));
    // Each expectation carries the case name so a failure says which case broke.
    EXPECT_EQ(t.trigger_count, c.expected.trigger_count) << c.name;
    EXPECT_EQ(t.states, c.expected.states) << c.name;
    EXPECT_EQ(t.factors, c.expected.factors) << c.name;
    EXPECT_EQ(t.bytes, c.expected.bytes) << c.name;
  }
}

}  // namespace
}  // namespace tervalen

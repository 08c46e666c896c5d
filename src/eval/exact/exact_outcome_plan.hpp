#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "eval/exact/exact_transition_scenarios.hpp"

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

// One node of an outcome's expression, kept so that a ranked trial can tell
// which sources a later response bounds below. Operands come first.
struct ExactOutcomeCompletionNode {
  std::uint8_t kind = 0;  // semantic ExprKind
  std::int32_t source = -1;
  // Operand positions: children in completion_children[first, first + count).
  std::int32_t first = 0;
  std::int32_t count = 0;
  std::int32_t reference = -1;
  std::int32_t blocker = -1;
};

// Compiled density of one outcome slot of a variant.
struct ExactCompiledOutcomePlan {
  std::vector<ExactCompiledOutcomeBranch> branches;
  std::int32_t density_root = -1;
  std::vector<std::int32_t> value_roots;
  // Per branch an (offset, count) run of branch_value_positions.
  std::vector<std::pair<std::int32_t, std::int32_t>> branch_value_spans;
  std::vector<std::int32_t> branch_value_positions;
  // The sources of the outcome's expression, and, when not having completed
  // by a time is more than all of them being unfinished then (an and, a
  // guard, a not), the root of the expression's CDF at the evaluation time.
  std::vector<std::int32_t> sources;
  std::int32_t completion_root = -1;
  // The expression, last node the root; only with a completion root.
  std::vector<ExactOutcomeCompletionNode> completion_nodes;
  std::vector<std::int32_t> completion_children;
  // Whether the expression is decided by which sources have finished (no
  // guard or not), and then the roots of each source's CDF at the evaluation
  // time, one per entry of `sources`.
  bool decided_by_sources = false;
  std::vector<std::int32_t> source_cdf_roots;
};

// One competitor of a target outcome and the ways it completes.
struct ExactCompetitorRegionPlan {
  std::int32_t expr = -1;
  // The competing outcome slot, when the competitor is an outcome.
  std::vector<std::int32_t> outcomes;
  std::vector<ExactSymbolicTransitionScenario> scenarios;
};

// The competitors of one target outcome, in candidate order.
using ExactTargetCompetitorPlan = std::vector<ExactCompetitorRegionPlan>;

struct ExactOutcomeRegionCompileContext {
  std::vector<ExactSymbolicTransitionScenario> targets;
  std::vector<ExactCompetitorRegionPlan> competitors;
  // Slot of the target outcome; settles a tie with a competitor that became
  // ready at the same instant (the outcome listed first wins). -1 unknown.
  std::int32_t target_outcome = -1;
};

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

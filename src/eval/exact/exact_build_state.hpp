#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "compile/exact_program.hpp"
#include "eval/exact/exact_complexity_metrics.hpp"
#include "eval/exact/exact_outcome_plan.hpp"
#include "eval/exact/exact_projection_planner.hpp"
#include "eval/exact/exact_transition_scenarios.hpp"
#include "eval/exact/exact_trigger_states.hpp"
#include "eval/math/compiled_math_program.hpp"
#include "eval/math/source_product_program.hpp"

namespace tervalen {
namespace eval {
namespace detail {

// Source kernel kinds.
constexpr std::uint8_t kExactSourceLeaf = 0;         // absolute onset
constexpr std::uint8_t kExactSourceChainedLeaf = 1;  // onset after another source
constexpr std::uint8_t kExactSourcePool = 2;
constexpr std::uint8_t kExactSourceUnset = 255;

// One per source, in source-id order: leaves, then pools.
struct ExactSourceKernel {
  std::uint8_t kind = kExactSourceUnset;
  std::int32_t source_id = -1;
  std::int32_t leaf_index = -1;
  std::int32_t onset_source = -1;
  std::int32_t member_begin = 0;
  std::int32_t member_count = 0;
  std::int32_t k = 0;
};

// One per expression node, in node order.
struct ExactExprKernel {
  std::uint8_t kind = static_cast<std::uint8_t>(semantic::ExprKind::Impossible);
  std::int32_t child_begin = 0;
  std::int32_t child_count = 0;
  std::int32_t source = -1;
  std::int32_t reference = -1;
  std::int32_t blocker = -1;
};

// Memo key of an expression distribution; a scope of -1 is stored as 0.
struct ExactExprDistributionKey {
  std::int32_t expr = -1;
  CompiledMathValueKind value_kind = CompiledMathValueKind::cdf;
  std::int32_t time_slot = 0;
  std::int32_t scope = 0;
};

// Entries are appended and never removed; one in progress marks recursion.
struct ExactExprDistributionEntry {
  ExactExprDistributionKey key;
  std::int32_t root = -1;
  bool in_progress = false;
};

// Everything the exact plan compiler knows about one variant while it builds
// the plan. Stages fill disjoint groups of fields in order.
// Why ranked trials of such a plan are refused.
constexpr const char* kExactRankedPinnedOnsets =
    "exact likelihood of ranked responses does not support accumulators whose values are "
    "conditioned on when a common onset source finishes (two accumulators started by the same "
    "source, say)";

// Why a plan whose sources depend on each other through onsets or shared
// members is refused.
constexpr const char* kExactDependentOnsets =
    "exact likelihood does not support accumulators whose onsets depend on a common source in "
    "this way (a pool whose members share an accumulator or are started by one source, or a leaf "
    "started by a pool beside a member of that pool, say)";

struct ExactVariantBuildState {
  ExactVariantBuildState() = default;
  ExactVariantBuildState(const ExactVariantBuildState&) = delete;
  ExactVariantBuildState& operator=(const ExactVariantBuildState&) = delete;
  ExactVariantBuildState(ExactVariantBuildState&&) = default;
  ExactVariantBuildState& operator=(ExactVariantBuildState&&) = default;
  ~ExactVariantBuildState() = default;

  runtime::ExactEvaluationProgram program;
  std::vector<std::int32_t> outcome_index_by_code;
  std::vector<std::vector<ExactSymbolicTransitionScenario>> outcome_scenarios;
  std::vector<ExactCompiledOutcomePlan> outcome_plans;
  std::vector<std::uint8_t> expr_sequence_conditioned;
  std::vector<std::int32_t> expr_value_roots;
  bool terminal_no_response = false;
  std::vector<std::int32_t> terminal_no_response_terms;
  std::int32_t finite_response_root = -1;
  std::int32_t terminal_response_root = -1;
  std::vector<ExactExprDistributionEntry> expr_distribution_stack;
  std::shared_ptr<ExactProjectionPlannerState> projection_planner;
  CompiledMathProgram math;
  std::vector<ExactRelationTemplate> relation_templates;
  std::vector<ExactExprKernel> expr_kernels;
  std::vector<ExactSourceKernel> sources;
  std::vector<std::vector<int>> leaf_supports;
  std::vector<std::vector<int>> pool_supports;
  std::vector<std::vector<int>> expr_supports;
  std::vector<std::uint8_t> pool_isolated;
  std::vector<std::int32_t> outcome_select_lists;
  std::map<std::vector<std::int32_t>, std::int32_t> outcome_select_offsets;
  std::int32_t source_count = 0;
  std::vector<ExactTriggerState> trigger_states;
  std::vector<ExactTriggerFactor> trigger_factors;
  std::vector<std::uint8_t> trigger_state_bytes;
  std::int32_t trigger_count = 0;
  std::vector<std::uint8_t> source_relation_table;
  std::int32_t relation_table_width = 0;
  CompiledMathSourceProgramCache base_program_cache;
  CompiledMathSourceProgramCache kernel_program_cache;
  CompiledMathSourceChannelCache channel_program_cache;
  ExactComplexityMetrics* metrics = nullptr;
  // Why some value of the plan is not exact; empty when every value is.
  std::string inexact_reason;
  // Set when some value is conditioned on a pinned onset ancestor, which
  // the conditioning on earlier ranked responses does not see.
  bool pins_onsets = false;
};

// The evaluator-facing result of compiling one variant. Moved, never copied.
// Ranked trials weigh the waiting ands' states over which of their
// accumulators had finished, case by case, up to this many accumulators.
constexpr std::size_t kExactRankedMostEnumeratedSources = 12;

struct ExactVariantPlan {
  ExactVariantPlan() = default;
  ExactVariantPlan(const ExactVariantPlan&) = delete;
  ExactVariantPlan& operator=(const ExactVariantPlan&) = delete;
  ExactVariantPlan(ExactVariantPlan&&) = default;
  ExactVariantPlan& operator=(ExactVariantPlan&&) = default;
  ~ExactVariantPlan() = default;

  std::vector<runtime::ExactLeafRecord> leaves;
  std::vector<std::int32_t> leaf_triggers;
  std::int32_t expr_count = 0;
  std::vector<std::int32_t> outcome_index_by_code;
  std::vector<ExactCompiledOutcomePlan> outcome_plans;
  bool terminal_no_response = false;
  std::vector<std::int32_t> terminal_no_response_terms;
  std::int32_t finite_response_root = -1;
  std::int32_t terminal_response_root = -1;
  CompiledMathProgram math;
  std::vector<std::int32_t> outcome_select_lists;
  std::int32_t source_count = 0;
  std::vector<ExactTriggerState> trigger_states;
  std::vector<ExactTriggerFactor> trigger_factors;
  std::vector<std::uint8_t> trigger_state_bytes;
  std::int32_t trigger_count = 0;
  // Why some value of the plan is not exact; empty when every value is. A
  // likelihood context refuses such a plan.
  std::string inexact_reason;
  // Why ranked responses cannot be evaluated exactly; empty when they can.
  std::string ranked_inexact_reason;
  // Ranked responses record outcomes completing at one instant in listed
  // order, while the plans let the one whose other parts finished earlier
  // win. True when that differs for some outcomes (an and of accumulators
  // beside an event of one of them): ranked trials, one response included,
  // then correct the plans' values for such ties.
  bool ranked_ties_by_listing = false;
  // Per outcome slot, the outcomes listed after it that the plans let take
  // a tie from it.
  std::vector<std::vector<std::int32_t>> ranked_tie_takers;
  // Slot of the outcome that happens at time 0 on every trial of the
  // variant (a TRUE outcome that nothing listed before it can tie), or -1.
  // Its probability is then one, a mass at time 0, and every other outcome's
  // zero.
  std::int32_t origin_outcome = -1;
};

// Unified source id of a (kind, index) reference: leaf i is i, pool j is
// leaf count + j; -1 when it names nothing.
std::int32_t resolve_exact_source_id(const runtime::ExactEvaluationProgram& program,
                                     std::uint8_t kind, std::int32_t index);

// Readies a state holding a canonicalised program for the scenario stages:
// supports, resolved sources, pool isolation, source and expression kernels.
void prepare_exact_variant_build_state(ExactVariantBuildState* state);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

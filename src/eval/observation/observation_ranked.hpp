#pragma once

// Log-likelihoods of trials that record several ranked responses: each lane
// carries a frontier of sequence states (what has completed and when) with
// their probabilities, advanced one rank at a time through the branches of
// the target outcome's plan.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "eval/exact/exact_build_state.hpp"
#include "eval/lanes/exact_sequence_state.hpp"
#include "eval/lanes/lane_frame.hpp"
#include "eval/observation/param_matrix_view.hpp"

namespace tervalen {
namespace eval {
namespace detail {

constexpr std::size_t kRankedLaneChunk = 256;
constexpr std::size_t kRankedStepChunk = 512;
// Beyond this many free sources the waiting outcomes' survivals are
// multiplied instead of summed over which sources have finished.
constexpr std::size_t kRankedMostEnumeratedSources = kExactRankedMostEnumeratedSources;

// One ranked trial of a chunk.
struct ExactRankedLane {
  const ParamMatrixView* params = nullptr;
  const std::int32_t* leaf_offsets = nullptr;
  std::int32_t row = 0;        // the trial's first parameter row
  std::int64_t data_row = 0;   // where its rank columns are read
  std::int32_t rank_count = 0;
  // Rank columns, index = rank (entry 0 unused).
  const std::vector<const int*>* label_columns = nullptr;
  const std::vector<const double*>* time_columns = nullptr;
};

struct ExactRankedLaneFrontierEntry {
  std::int32_t lane = 0;
  std::int32_t state = 0;
  double probability = 0.0;
};

// One frontier with its state pool; pooled states keep their buffers.
struct ExactRankedFrontier {
  std::vector<ExactRankedLaneFrontierEntry> entries;
  std::vector<ExactSequenceState> states;
  std::size_t state_count = 0;
  // Per lane, its entries (for merging equal states).
  std::vector<std::vector<std::int32_t>> lane_entries;

  void clear(std::size_t lanes);
  std::int32_t add_state(const ExactSequenceState& state);
};

// Where an expression's completion time is known to lie.
struct ExactCompletionSpan {
  double lo = 0.0;
  double hi = 0.0;
};

struct ExactStepLaneInput {
  std::int32_t lane = 0;
  const std::uint8_t* trigger_codes = nullptr;
  const ExactSequenceState* state = nullptr;
  double time = 0.0;
  const std::uint8_t* observed = nullptr;
};

struct ExactRankedLaneWorkspace {
  explicit ExactRankedLaneWorkspace(const ExactVariantPlan& plan);

  std::size_t outcome_count = 0;
  // Per lane.
  std::vector<double> trigger_weight;
  std::vector<const std::uint8_t*> trigger_codes;
  std::vector<std::uint8_t> active;
  std::vector<std::uint8_t> has_target;
  std::vector<std::int32_t> target_slot;
  std::vector<double> target_time;
  std::vector<std::uint8_t> observed;  // lanes x outcome slots
  std::vector<double> sums;
  std::vector<double> results;

  ExactRankedFrontier current;
  ExactRankedFrontier next;
  // Indices into current.entries, and per outcome slot the items that target it.
  std::vector<std::int32_t> work_items;
  std::vector<std::vector<std::int32_t>> work_by_outcome;

  // Step buffers.
  std::vector<ExactStepLaneInput> inputs;
  std::vector<double> branch_values;      // branches x inputs
  std::vector<double> value_root_values;  // value roots x inputs
  std::vector<double> root_values;
  std::vector<double> history_survival;  // per input
  std::vector<std::uint8_t> known_after;  // per source
  std::vector<ExactCompletionSpan> completion_spans;
  ExactSequenceState scratch_state;
};

// One ranked workspace per plan, made on first use.
class ExactRankedLaneWorkspacePool {
 public:
  explicit ExactRankedLaneWorkspacePool(std::size_t plan_count) : ranked_(plan_count) {}
  ExactRankedLaneWorkspace& get(const std::vector<ExactVariantPlan>& plans,
                                std::int32_t plan_index);

 private:
  std::vector<std::unique_ptr<ExactRankedLaneWorkspace>> ranked_;
};

// out[i] = the log-likelihood of lanes[i], or min_ll when it has none.
void exact_ranked_loglik_lanes(const ExactVariantPlan& plan, const ExactRankedLane* lanes,
                               std::size_t count, double min_ll, ExactStepLaneWorkspace& step,
                               ExactRankedLaneWorkspace& ranked, double* out);

// The work of rank step `rank` (0-based) for a chunk of at most 256 lanes.
void build_exact_ranked_work(const ExactVariantPlan& plan, const ExactRankedLane* lanes,
                             std::size_t count, std::size_t rank,
                             ExactRankedLaneWorkspace& ranked);

// Advances the frontier entries listed in work_items, all targeting one outcome.
void evaluate_exact_ranked_work_group(const ExactVariantPlan& plan, const ExactRankedLane* lanes,
                                      std::int32_t outcome_slot,
                                      const std::vector<std::int32_t>& work_items,
                                      ExactStepLaneWorkspace& step,
                                      ExactRankedLaneWorkspace& ranked);

// branch_values (branches x count) and value_root_values (value roots x
// count) of the outcome's plan, for every input.
void evaluate_exact_ranked_step_lanes(const ExactVariantPlan& plan, const ExactRankedLane* lanes,
                                      const ExactStepLaneInput* inputs, std::size_t count,
                                      std::int32_t outcome_slot, ExactStepLaneWorkspace& step,
                                      std::vector<double>& branch_values,
                                      std::vector<double>& value_root_values);

// Per input, the probability under its state that the outcomes still waiting
// whose expressions can stay incomplete after some of their sources finished
// (and, guard, not) had not completed by the state's time; 1 for empty states.
// Outcomes decided by which sources have finished (and, or) are taken
// together; the others (guard, not) as independent of the rest.
void exact_ranked_history_survival(const ExactVariantPlan& plan, const ExactRankedLane* lanes,
                                   const ExactStepLaneInput* inputs, std::size_t count,
                                   ExactStepLaneWorkspace& step, std::vector<double>& out);

// The probability that none of the `waiting` outcomes (each decided by which
// of its sources have finished) had completed by the state's time, when the
// free sources have finished by then with probabilities `cdf`.
double exact_ranked_unfinished_probability(const ExactVariantPlan& plan,
                                           const std::vector<std::int32_t>& waiting,
                                           const ExactSequenceState& state,
                                           const std::vector<std::int32_t>& free,
                                           const std::vector<double>& cdf);

// Sets state.free_sources for the state at its time L after `slot` responded
// (observed: the outcomes that responded before): the sources of waiting
// and/guard outcomes that may have finished by L without completing any
// waiting outcome. `after` receives the sources known not finished by L.
void mark_exact_ranked_free_sources(const ExactVariantPlan& plan, const std::uint8_t* observed,
                                    std::int32_t slot, ExactSequenceState& state,
                                    std::vector<std::uint8_t>& after,
                                    std::vector<ExactCompletionSpan>& spans);

// Frontier states are merged when equal element by element, NaN equal to NaN.
bool exact_sequence_states_equal(const ExactSequenceState& a, const ExactSequenceState& b);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

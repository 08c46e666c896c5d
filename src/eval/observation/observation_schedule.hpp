#pragma once

// The observed trials sorted into work: groups of plain observations per
// (variant plan, observation plan), groups of interval probabilities for
// censoring and truncation, and ranked observations per plan. Built once per
// data object and reused while the same object comes back.

#include <cstdint>
#include <vector>

#include "eval/exact/exact_build_state.hpp"
#include "eval/observation/observation_plans.hpp"
#include "eval/observation/param_matrix_view.hpp"

namespace tervalen {
namespace eval {
namespace detail {

// Positions of the columns of a data list (0-based, -1 absent) and the
// 1-based positions of its rank columns, as the attributes give them.
struct PreparedTrialLayout {
  std::int32_t max_rank = 1;
  std::int32_t component_col = -1;
  std::int32_t onset_col = -1;
  std::vector<std::int32_t> label_cols;
  std::vector<std::int32_t> time_cols;
};

// The columns of a checked data list. Every pointer covers `row_count`
// rows; trial-level columns are read at each trial's first row.
struct ObservedDataColumns {
  std::uint64_t row_count = 0;
  std::int32_t max_rank = 1;
  // Rows per trial in the columns: one per leaf, or one when the trials
  // point into condition cells.
  std::uint64_t trial_stride = 0;
  // Per trial, its 1-based condition cell (null: every trial has its own
  // parameter rows); the parameter matrix and onsets then hold one block of
  // leaf rows per cell.
  const int* cells = nullptr;
  std::uint64_t cell_count = 0;
  const int* component = nullptr;
  const double* onsets = nullptr;
  // LT, UT, LC, UC and missingness come together or not at all.
  const double* lower_truncation = nullptr;
  const double* upper_truncation = nullptr;
  const double* left_censoring = nullptr;
  const double* right_censoring = nullptr;
  const int* missingness = nullptr;
  // Index = rank - 1.
  std::vector<const int*> labels;
  std::vector<const double*> times;
};

struct ObservationLaneBatch {
  std::vector<const std::int32_t*> leaf_offsets;
  std::vector<std::int32_t> rows;
  std::vector<double> times;
  std::vector<std::int32_t> leaf_rows;
  std::size_t stride = 0;

  void clear() {
    leaf_offsets.clear();
    rows.clear();
    times.clear();
    leaf_rows.clear();
    stride = 0;
  }
};

struct ObservationLaneBatchView {
  const ParamMatrixView* params = nullptr;
  const std::int32_t* const* leaf_offsets = nullptr;
  const std::int32_t* rows = nullptr;
  const double* times = nullptr;
  const std::int32_t* leaf_rows = nullptr;
  std::size_t stride = 0;
  std::size_t count = 0;
};

// Lanes off ... off + count - 1 of a batch.
ObservationLaneBatchView observation_batch_view(const ParamMatrixView* params,
                                                const ObservationLaneBatch& batch,
                                                std::size_t off, std::size_t count);

struct ObservationScheduleEntry {
  std::uint64_t trial = 0;
  std::int32_t row = 0;
  double time = 0.0;
  std::int32_t slot = -1;
  std::int32_t rank = 1;
};

// A plain group (no mixture slots) is held as its batch and the trial of
// each lane only, which is a third of the memory of its entries; a group
// with slots keeps its entries and no batch.
struct ObservationScheduleGroup {
  std::int32_t plan = -1;
  const ObservationProbabilityPlan* observation = nullptr;
  std::vector<ObservationScheduleEntry> entries;
  ObservationLaneBatch batch;
  std::vector<std::uint64_t> trials;  // the batch lanes' trials

  bool plain() const { return entries.empty(); }
  std::size_t size() const { return plain() ? batch.rows.size() : entries.size(); }
};

enum class ExactResponseMeasure : std::uint8_t { OutcomeTerms = 0, AnyResponse = 1 };

struct ExactResponseScheduleEntry {
  std::uint64_t trial = 0;
  std::int32_t row = 0;
  double time = 0.0;
  std::int32_t slot = -1;
  std::int32_t rank = 1;
  double lower = 0.0;
  double upper = 0.0;
  bool normalizer = false;
};

struct ExactResponseScheduleGroup {
  std::int32_t plan = -1;
  ExactResponseMeasure measure = ExactResponseMeasure::OutcomeTerms;
  const ObservationProbabilityPlan* observation = nullptr;
  std::vector<ExactOutcomeTerm> terms;
  bool covers_all = false;
  std::vector<ExactResponseScheduleEntry> entries;
  // Prebuilt lanes; empty when the group holds mixture slots.
  ObservationLaneBatch batch;
  std::vector<double> lower;
  std::vector<double> upper;
};

constexpr std::uint8_t kTruncatedInside = 1;
constexpr std::uint8_t kTruncatedOutside = 2;

struct ObservationLikelihoodSchedule {
  std::uint64_t trial_count = 0;
  std::uint64_t slot_count = 0;
  bool direct = false;
  const double* onsets = nullptr;
  std::uint64_t trial_stride = 0;  // data rows per trial
  std::uint64_t param_rows = 0;    // rows the parameter matrix must have
  const int* cells = nullptr;      // see ObservedDataColumns
  // The first parameter row of trial v.
  std::int64_t param_row(std::uint64_t v, std::uint64_t leaf_count) const {
    const std::uint64_t block = cells != nullptr ? static_cast<std::uint64_t>(cells[v] - 1) : v;
    return static_cast<std::int64_t>(block * leaf_count);
  }
  std::vector<const int*> label_columns;
  std::vector<const double*> time_columns;
  std::vector<ObservationScheduleGroup> groups;
  std::vector<ExactResponseScheduleGroup> response_groups;
  // Per trial: 0 not truncated, else kTruncatedInside or kTruncatedOutside.
  std::vector<std::uint8_t> truncated;
  std::vector<std::vector<ObservationScheduleEntry>> ranked_by_plan;
  std::vector<std::uint64_t> mixture_trials;

  bool has_ranked() const {
    for (const auto& entries : ranked_by_plan) {
      if (!entries.empty()) return true;
    }
    return false;
  }
};

// The rank columns (entry 0 null, then ranks 1 ... max_rank).
void make_exact_trial_columns(const ObservedDataColumns& data, std::vector<const int*>* labels,
                              std::vector<const double*>* times);

ExactResponseScheduleGroup* exact_response_schedule_group(
    std::vector<ExactResponseScheduleGroup>* groups, std::int32_t plan,
    ExactResponseMeasure measure, const ObservationProbabilityPlan* observation,
    const ExactVariantPlan& variant_plan);

// `data` must satisfy the preconditions the R reader checks: a component
// column, codes in range, components with variants.
void build_observation_likelihood_schedule(
    const std::vector<ComponentObservationPlan>& observation_plans, bool direct_observation,
    const ComponentMixturePlan& mixture, const std::vector<std::int32_t>& variant_by_component,
    const std::vector<ExactVariantPlan>& plans,
    const std::vector<std::vector<std::int32_t>>& leaf_row_offsets, std::uint64_t leaf_count,
    const ObservedDataColumns& data, ObservationLikelihoodSchedule* schedule);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

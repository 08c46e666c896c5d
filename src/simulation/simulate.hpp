#pragma once

// Simulation of a block of trials into plain arrays; the R side turns them
// into the result data frame.

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "simulation/program.hpp"
#include "simulation/trial.hpp"

namespace tervalen {
namespace simulation {

constexpr std::int32_t kNaInteger = INT_MIN;  // R's NA for integers

struct SimulationInput {
  const double* params = nullptr;  // column-major, nrows rows
  int nrows = 0;
  int leaf_columns = 0;  // columns before the weight columns
  int n_trials = 0;
  const int* component_index = nullptr;  // null, or 1-based per trial (kNaInteger: draw)
  const double* onsets = nullptr;        // null, or one per parameter row
};

// Every text a rank column can hold, numbered once so trials store codes.
struct LabelTable {
  std::vector<std::string> labels;
  std::vector<std::int32_t> outcome_label;               // per outcome
  std::vector<std::int32_t> outcome_mapped;              // per outcome, -1 when not mapped
  std::vector<std::vector<std::int32_t>> guess_labels;   // per outcome
};

LabelTable make_label_table(const Program& program);

struct SimulationOutput {
  std::int32_t ranks = 0;
  // Rank-major: rank r of trial t is at r * n_trials + t. Label code -1 and a
  // NaN time mean NA.
  std::vector<std::int32_t> label_codes;
  std::vector<double> times;
  std::vector<std::int32_t> components;  // 0-based component of every trial
};

// Called once per trial, after its ranks are written.
class TrialObserver {
 public:
  virtual ~TrialObserver() = default;
  virtual void on_trial(int trial, const Trial& state, int component,
                        const SimulationOutput& output) = 0;
};

// Checks the input against the program; throws a clear message otherwise.
void validate_simulation_input(const Program& program, const SimulationInput& input,
                               int param_columns);

void simulate_trials(const Program& program, const LabelTable& labels,
                     const SimulationInput& input, SimulationOutput& output,
                     TrialObserver* observer);

}  // namespace simulation
}  // namespace tervalen

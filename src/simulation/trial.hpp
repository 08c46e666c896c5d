#pragma once

// Reusable working state that simulates one trial after another.

#include <cstdint>
#include <vector>

#include "simulation/program.hpp"

namespace tervalen {
namespace simulation {

// When a source or node finishes, and a tie-breaking key: the time of the
// latest contributing event strictly before it (-inf when there is none).
struct TimePair {
  double time;
  double pre;
};

class Trial {
 public:
  explicit Trial(const Program& program);

  // Simulates one trial of a component. params points at the trial's first
  // row; column c of leaf i is params[c * nrows + i]. onsets is null or the
  // trial's per-leaf onsets (NaN: the model's onset applies).
  void run(const Component& component, const double* params, int nrows, const double* onsets);

  // Appends the leaves underlying a source slot, pools expanded in member
  // order (a leaf reachable twice appears twice).
  void core(std::int32_t slot, std::vector<std::int32_t>& leaves) const;

  const std::vector<TimePair>& source_state() const { return source_state_; }
  const std::vector<TimePair>& node_state() const { return node_state_; }
  // Outcomes whose expression finished in the last run, in component order.
  const std::vector<std::int32_t>& fired() const { return fired_; }
  std::vector<double>& component_scratch() { return component_scratch_; }

 private:
  void run_leaf(std::int32_t leaf, const double* params, int nrows, const double* onsets);
  void run_pool(std::int32_t pool);
  void run_node(std::int32_t n);

  const Program& program_;
  std::vector<TimePair> source_state_;
  std::vector<TimePair> node_state_;
  std::vector<std::int32_t> trigger_state_;
  std::vector<double> pool_scratch_;
  std::vector<double> component_scratch_;
  std::vector<std::int32_t> fired_;
};

}  // namespace simulation
}  // namespace tervalen

#pragma once

// What has happened so far on one path of a ranked trial: read by the
// sequence-aware source programs and conditioned nodes of the lane runtime.

#include <cstdint>
#include <vector>

namespace tervalen {
namespace eval {
namespace detail {

struct ExactSequenceState {
  bool valid = false;
  double time = 0.0;                  // time of the last completion
  std::vector<double> source_times;   // per source; NaN when not completed
  std::vector<double> source_bounds;  // per source; +inf when unbounded
  std::vector<double> expr_times;     // per expression; +inf when not recorded
  std::vector<double> expr_values;    // per expression; 0 when not recorded
  // Per source; 1 when `time` is no lower bound for it: the source may have
  // finished earlier without completing an outcome (a member of an and).
  std::vector<std::uint8_t> free_sources;
};

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

#pragma once

// Scratch space of one likelihood evaluation and the observation schedule it
// caches. Their lane buffers arrive with the evaluation routines; for now a
// workspace only knows how many plans it serves.

#include <cstddef>

namespace tervalen {
namespace eval {
namespace detail {

struct ObservationLikelihoodSchedule {};

struct ObservationLikelihoodLaneWorkspace {
  explicit ObservationLikelihoodLaneWorkspace(std::size_t plan_count) : plan_count(plan_count) {}
  std::size_t plan_count = 0;
};

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

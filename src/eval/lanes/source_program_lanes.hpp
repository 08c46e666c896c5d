#pragma once

// Lane evaluation of compiled source programs (leaves, chained onsets,
// k-of-n pools, sequence wrappers and conditioned sources), the frame's
// source cache, and sums of source-product terms.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "eval/lanes/lane_frame.hpp"
#include "eval/math/compiled_math_execution_plan.hpp"

namespace tervalen {
namespace eval {
namespace detail {

struct ExactVariantPlan;

// The requested channels of the source program at times[0 .. n - 1], in the
// fill of source layer `layer`. lane_list maps positions to frame lanes.
leaf::SourceLaneFill& evaluate_source_program_lanes(
    const CompiledMathProgram& program, std::int32_t source_program,
    CompiledLaneWorkspace& workspace, const CompiledLaneFrame& frame, const std::int32_t* lane_list,
    const double* times, std::size_t n, std::uint8_t mask, std::size_t layer);

// The same through the frame's source cache; returns the fill holding the
// result (out, or the fill of source layer 1).
leaf::SourceLaneFill& evaluate_source_program_cached_lanes(
    const CompiledMathProgram& program, std::int32_t source_program,
    CompiledLaneWorkspace& workspace, CompiledLaneFrame& frame, const std::int32_t* lane_list,
    const double* times, std::size_t n, std::uint8_t mask, bool cacheable,
    leaf::SourceLaneFill& out);

// Execution plan kind 1 over lanes 0 .. n - 1.
void evaluate_source_product_terms(const ExactVariantPlan& plan,
                                   const CompiledMathExecutionPlan& execution,
                                   CompiledLaneExecutor& executor, CompiledLaneFrame& frame,
                                   std::size_t n, double* out, int depth);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

#pragma once

// Evaluation of compiled roots over the lanes of a frame: execution plans,
// schedules and direct products of source factors.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "eval/lanes/lane_frame.hpp"
#include "eval/math/compiled_math_execution_plan.hpp"

namespace tervalen {
namespace eval {
namespace detail {

struct ExactVariantPlan;

// out := the root's values for lanes 0 .. n - 1 of the frame.
void evaluate_compiled_lane_root(const ExactVariantPlan& plan, std::int32_t root,
                                 CompiledLaneExecutor& executor, CompiledLaneFrame& frame,
                                 std::size_t n, std::vector<double>& out, int depth);

// The nodes of a schedule span in order; out := the row of node.
void evaluate_compiled_lane_schedule(const ExactVariantPlan& plan, CompiledMathIndexSpan span,
                                     std::int32_t node, CompiledLaneExecutor& executor,
                                     CompiledLaneFrame& frame, std::size_t n,
                                     std::vector<double>& out, int depth);

// Product of the ops [offset, offset + count) at the frame lanes of
// lane_list (lanes 0 .. n - 1 when null); out gets n values.
void evaluate_source_factor_product(const ExactVariantPlan& plan, std::int32_t offset,
                                    std::int32_t count, std::uint8_t finite_check,
                                    CompiledLaneExecutor& executor, CompiledLaneFrame& frame,
                                    const std::int32_t* lane_list, std::size_t n, double* out,
                                    std::size_t scratch_index);

// Runs an execution plan (direct product, terms or schedule of `root`) for
// lanes 0 .. n - 1 and applies its clean step.
void evaluate_compiled_lane_plan(const ExactVariantPlan& plan,
                                 const CompiledMathExecutionPlan& execution, std::int32_t root,
                                 CompiledLaneExecutor& executor, CompiledLaneFrame& frame,
                                 std::size_t n, std::vector<double>& out, int depth);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

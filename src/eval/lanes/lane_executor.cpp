/*
 * Evaluates a compiled math program over many lanes at once, one double per lane, in a
 * CompiledLaneFrame whose slots hold per-lane times and whose rows hold per-node results. A root
 * picks one of two execution plans by whether the frame carries lane codes; a plan is a direct
 * product of source factors, a sum of gated source-product terms, or a schedule that fills node
 * rows in order. Integral nodes and availability selections work on a subset of lanes: selections
 * copy their lanes into a nested frame and evaluate a branch root at depth + 1. Scratch buffers
 * are chosen by depth and role.
 */
#include "eval/lanes/lane_executor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "eval/exact/exact_build_state.hpp"
#include "eval/lanes/integral_lanes.hpp"
#include "eval/lanes/source_program_lanes.hpp"
#include "eval/math/compiled_math_program.hpp"
#include "eval/math/compiled_math_values.hpp"

namespace tervalen {
namespace eval {
namespace detail {

namespace {

using leaf::kChannelCdf;
using leaf::kChannelDensity;
using leaf::kChannelSurvival;
using leaf::SourceLaneFill;
using NodeKind = CompiledMathNodeKind;

template <typename T>
void grow(std::vector<T>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
}

// Maps a position in a subset to its frame lane; a null list means position i is lane i.
std::size_t lane_at(const std::int32_t* lane_list, std::size_t i) {
  return lane_list != nullptr ? static_cast<std::size_t>(lane_list[i]) : i;
}

// The time of a source at each lane: the slot's time, or the smaller of it
// and the auxiliary slot's (the slot's own time when the other is NaN).
// Returns the slot's own row when no gather is needed, else `times`.
const double* gather_source_times(const CompiledLaneFrame& frame, std::int32_t time_slot,
                                  std::int32_t aux_slot, const std::int32_t* lane_list,
                                  std::size_t n, double* times) {
  const double* t = frame.slot(time_slot);
  // With no auxiliary slot and no subset, position and lane coincide, so the slot's row is
  // returned as is and `times` stays untouched.
  if (aux_slot < 0 && lane_list == nullptr) return t;
  const double* aux = aux_slot >= 0 ? frame.slot(aux_slot) : nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t lane = lane_at(lane_list, i);
    double value = t[lane];
    // For example, a slot time of 3 and an auxiliary time of 2 gives 2.
    if (aux != nullptr && aux[lane] < value) value = aux[lane];
    times[i] = value;
  }
  return times;
}

// Any channel other than density or CDF reads the survival buffer.
const double* channel_values(const SourceLaneFill& fill, std::uint8_t channel) {
  if (channel == kChannelDensity) return fill.density.data();
  if (channel == kChannelCdf) return fill.cdf.data();
  return fill.survival.data();
}

void clean_lanes(double* values, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) values[i] = compiled_math_clean_value(values[i]);
}

// Null when the executor has no source state; otherwise the state of the trial the frame maps this
// lane to.
const ExactSequenceState* lane_state(const CompiledLaneExecutor& executor,
                                     const CompiledLaneFrame& frame, std::size_t lane) {
  if (executor.source_state == nullptr) return nullptr;
  return executor.source_state->sequence_state(frame.trial(lane));
}

// The known completion time and weight of an expression at a lane; +inf and
// 0 when the trial's sequence does not know it.
void expression_record(const ExactSequenceState* state, std::int32_t expr, double& tau,
                       double& weight) {
  tau = std::numeric_limits<double>::infinity();
  weight = 0.0;
  if (state == nullptr || expr < 0) return;
  const std::size_t e = static_cast<std::size_t>(expr);
  // Each vector is bounds-checked on its own, so an index past only the values vector leaves a
  // known time with weight 0.
  if (e < state->expr_times.size()) tau = state->expr_times[e];
  if (e < state->expr_values.size()) weight = state->expr_values[e];
}

// Lanes selected for a nested evaluation get their own frame at the next
// depth, with the parent's valid slots, trials and codes.
CompiledLaneFrame& nested_frame(CompiledLaneExecutor& executor, const CompiledLaneFrame& frame,
                                const std::int32_t* lanes, std::size_t count, int depth) {
  CompiledLaneFrame& inner = executor.integral_frame(depth, count);
  // Position j of the inner frame is parent lane lanes[j], so positions are no longer trials and
  // trial_of_lane carries the mapping.
  inner.lanes_are_trials = false;
  inner.has_lane_codes = frame.has_lane_codes;
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t lane = static_cast<std::size_t>(lanes[j]);
    inner.trial_of_lane[j] = static_cast<std::int32_t>(frame.trial(lane));
    if (frame.has_lane_codes) inner.lane_codes[j] = frame.lane_codes[lane];
  }
  for (std::size_t s = 0; s < frame.time_slot_count; ++s) {
    // The origin slot and slots the parent has not filled are not copied.
    if (s == static_cast<std::size_t>(kCompiledLaneOriginSlot) || frame.slot_valid[s] == 0) {
      continue;
    }
    const double* from = frame.slot(static_cast<std::int32_t>(s));
    double* to = inner.slot(static_cast<std::int32_t>(s));
    for (std::size_t j = 0; j < count; ++j) to[j] = from[lanes[j]];
    inner.slot_valid[s] = 1;
  }
  return inner;
}

// Splits the lanes into at most two branches by their codes and the outcome list, evaluating each
// branch's root only on its own lanes and scattering the results into `row`. A negative aux_slot
// gives length 0 and a null list.
void evaluate_select(const ExactVariantPlan& plan, const CompiledMathNode& node,
                     CompiledLaneExecutor& executor, CompiledLaneFrame& frame, std::size_t n,
                     double* row, int depth, CompiledLaneScratch& scratch) {
  const CompiledMathProgram& math = plan.math;
  const std::int32_t* children = math.child_pool.data() + node.children.offset;
  const std::size_t length = static_cast<std::size_t>(std::max(node.aux_slot, 0));
  const std::int32_t* list = length > 0 ? plan.outcome_select_lists.data() + node.operand : nullptr;
  const std::uint8_t* const* codes = frame.has_lane_codes ? frame.lane_codes.data() : nullptr;
  for (int branch = 0; branch < 2 && branch < node.children.count; ++branch) {
    // Writes the positions of this branch's lanes into scratch.lanes_a and returns their count.
    const std::size_t count =
        compiled_math_select_branch_lanes(codes, list, length, branch, n, scratch.lanes_a.data());
    if (count == 0) continue;
    const CompiledMathNode& target = math.nodes[static_cast<std::size_t>(children[branch])];
    const std::int32_t root = node.branch_roots[static_cast<std::size_t>(branch)];
    // A constant target, or a branch without a root, writes target.constant to its lanes without
    // building a nested frame.
    if (target.kind == NodeKind::constant || root < 0) {
      for (std::size_t j = 0; j < count; ++j) row[scratch.lanes_a[j]] = target.constant;
      continue;
    }
    CompiledLaneFrame& inner = nested_frame(executor, frame, scratch.lanes_a.data(), count, depth);
    // The nested frame is evaluated one depth deeper, and its results come back in
    // scratch.result_a by position, hence the scatter below.
    evaluate_compiled_lane_root(plan, root, executor, inner, count, scratch.result_a, depth + 1);
    for (std::size_t j = 0; j < count; ++j) row[scratch.lanes_a[j]] = scratch.result_a[j];
  }
}

// Fills the node's row for lanes 0 .. n - 1. Child nodes are read from their frame rows, so those
// rows must already hold this pass's values when the node is evaluated.
void evaluate_node(const ExactVariantPlan& plan, std::int32_t index, CompiledLaneExecutor& executor,
                   CompiledLaneFrame& frame, std::size_t n, int depth,
                   CompiledLaneScratch& scratch) {
  const CompiledMathProgram& math = plan.math;
  const CompiledMathNode& node = math.nodes[static_cast<std::size_t>(index)];
  double* row = frame.row(index);
  const std::int32_t* children = math.child_pool.data() + node.children.offset;
  const std::size_t child_count = static_cast<std::size_t>(node.children.count);
  // Node rows are laid out in frame.values at a stride of the frame's capacity, which the sum and
  // product kernels use to locate each child's row.
  const std::size_t stride = frame.capacity;
  switch (node.kind) {
    case NodeKind::constant:
      compiled_math_constant_lanes(node.constant, n, row);
      break;
    case NodeKind::source_density:
    case NodeKind::source_cdf:
    case NodeKind::source_survival: {
      const double* times = gather_source_times(frame, node.time_slot, node.aux_slot, nullptr, n,
                                                scratch.times.data());
      // CDF and survival are requested together whichever of them this node reads.
      const std::uint8_t mask = node.kind == NodeKind::source_density
                                    ? kChannelDensity
                                    : static_cast<std::uint8_t>(kChannelCdf | kChannelSurvival);
      const SourceLaneFill& fill = evaluate_source_program_cached_lanes(
          math, node.source_program, executor, frame, nullptr, times, n, mask, node.cacheable,
          scratch.fill);
      const std::uint8_t channel = node.kind == NodeKind::source_density ? kChannelDensity
                                   : node.kind == NodeKind::source_cdf   ? kChannelCdf
                                                                         : kChannelSurvival;
      const double* values = channel_values(fill, channel);
      std::copy(values, values + n, row);
      break;
    }
    case NodeKind::product:
      compiled_math_product_lanes(frame.values.data(), stride, children, child_count, n, row);
      break;
    case NodeKind::sum:
      compiled_math_sum_lanes(frame.values.data(), stride, children, child_count, n, row);
      break;
    case NodeKind::clean_sum:
      compiled_math_clean_sum_lanes(frame.values.data(), stride, children, child_count, n, row);
      break;
    case NodeKind::clamp_probability:
      compiled_math_clamp_probability_lanes(frame.row(children[0]), n, row);
      break;
    case NodeKind::complement:
      compiled_math_complement_lanes(frame.row(children[0]), n, row);
      break;
    case NodeKind::negate:
      compiled_math_negate_lanes(frame.row(children[0]), n, row);
      break;
    case NodeKind::cumulative_integral:
    case NodeKind::integral:
      // A null lane list and null scales: the integral covers lanes 0 .. n - 1 with no relaxation
      // of the absolute tolerance.
      evaluate_compiled_lane_integral_node(plan, index, executor, frame, nullptr, n,
                                           scratch.integral.data(), depth, nullptr);
      std::copy(scratch.integral.data(), scratch.integral.data() + n, row);
      break;
    case NodeKind::conditioned_density:
    case NodeKind::conditioned_cdf: {
      double* tau = scratch.result_a.data();
      double* weight = scratch.result_b.data();
      // Each lane takes the completion time and weight of the node's operand expression from its
      // own trial's sequence state.
      for (std::size_t i = 0; i < n; ++i) {
        expression_record(lane_state(executor, frame, i), node.operand, tau[i], weight[i]);
      }
      const double* time = frame.slot(node.time_slot);
      if (node.kind == NodeKind::conditioned_density) {
        compiled_math_conditioned_density_lanes(frame.row(children[0]), time, tau, weight, n, row);
      } else {
        compiled_math_conditioned_cdf_lanes(frame.row(children[0]), time, tau, weight, n, row);
      }
      break;
    }
    case NodeKind::availability_select:
      evaluate_select(plan, node, executor, frame, n, row, depth, scratch);
      break;
    case NodeKind::time_gate:
      compiled_math_time_gate_lanes(frame.row(children[0]), frame.slot(node.time_slot),
                                    frame.slot(node.aux_slot), n, row);
      break;
    case NodeKind::strict_time_gate:
      compiled_math_strict_time_gate_lanes(frame.row(children[0]), frame.slot(node.time_slot),
                                           frame.slot(node.aux_slot), n, row);
      break;
    default:
      // Node kinds without a case here produce zeros.
      std::fill(row, row + n, 0.0);
      break;
  }
}

// Keeps the lanes whose value is finite and non-zero (and whose common
// factor is non-zero); returns the new count.
std::size_t keep_live(std::int32_t* lanes, double* values, std::size_t count,
                      const double* common) {
  std::size_t kept = 0;
  for (std::size_t j = 0; j < count; ++j) {
    const double v = values[j];
    if (!std::isfinite(v) || v == 0.0) continue;
    if (common != nullptr && common[lanes[j]] == 0.0) continue;
    lanes[kept] = lanes[j];
    values[kept] = v;
    ++kept;
  }
  return kept;
}

}  // namespace

// Writes to out[i], by position in lane_list, the product of the channel values of the source ops
// offset .. offset + count - 1. No ops give the empty product 1, and an op with channel 0 makes
// every lane 0 at once. For example, two ops reading 0.5 and 0.4 at a lane give 0.2.
void evaluate_source_factor_product(const ExactVariantPlan& plan, std::int32_t offset,
                                    std::int32_t count, std::uint8_t finite_check,
                                    CompiledLaneExecutor& executor, CompiledLaneFrame& frame,
                                    const std::int32_t* lane_list, std::size_t n, double* out,
                                    std::size_t scratch_index) {
  if (n == 0) return;
  if (count <= 0) {
    std::fill(out, out + n, 1.0);
    return;
  }
  const CompiledMathProgram& math = plan.math;
  CompiledLaneScratch& scratch = executor.scratch(scratch_index);
  scratch.ensure(n);
  for (std::int32_t k = 0; k < count; ++k) {
    const CompiledMathSourceProductOp& op =
        math.source_product_ops[static_cast<std::size_t>(offset + k)];
    if (op.channel == 0) {
      std::fill(out, out + n, 0.0);
      return;
    }
    const double* times =
        gather_source_times(frame, op.time_slot, op.aux_slot, lane_list, n, scratch.times.data());
    const SourceLaneFill& fill =
        evaluate_source_program_cached_lanes(math, op.program, executor, frame, lane_list, times,
                                             n, op.request, op.cacheable != 0, scratch.fill);
    const double* values = channel_values(fill, op.channel);
    // The first factor initialises `out` so no prior fill is needed.
    if (k == 0) {
      std::copy(values, values + n, out);
    } else {
      for (std::size_t i = 0; i < n; ++i) out[i] *= values[i];
    }
  }
  // When finite_check is set, non-finite products such as inf or NaN become 0.
  if (finite_check != 0) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isfinite(out[i])) out[i] = 0.0;
    }
  }
}

// Computes, for each lane, common × Σ over terms of coefficient × source factors × integrals,
// adjusted by upper factors, counting only the lanes that pass each term's time gates. Factor
// products use the product-role scratch; lanes, values, scales and integrals live in the
// terms-role scratch.
void evaluate_source_product_terms(const ExactVariantPlan& plan,
                                   const CompiledMathExecutionPlan& execution,
                                   CompiledLaneExecutor& executor, CompiledLaneFrame& frame,
                                   std::size_t n, double* out, int depth) {
  if (n == 0) return;
  const CompiledMathProgram& math = plan.math;
  const std::size_t product_index = compiled_lane_scratch_index(depth, kCompiledLaneRoleProduct);
  CompiledLaneScratch& scratch =
      executor.scratch(compiled_lane_scratch_index(depth, kCompiledLaneRoleTerms));
  scratch.ensure(n);
  const double* common = nullptr;
  // The plan's own ops form a factor common to every term; it is applied once at the end, and
  // lanes where it is zero are dropped from every term before any integral is evaluated.
  if (execution.ops.count > 0) {
    evaluate_source_factor_product(plan, execution.ops.offset, execution.ops.count,
                                   execution.finite_check, executor, frame, nullptr, n,
                                   scratch.result_a.data(), product_index);
    common = scratch.result_a.data();
  }
  std::fill(out, out + n, 0.0);
  std::int32_t* lanes = scratch.lanes.data();
  double* value = scratch.result_b.data();
  double* scales = scratch.times.data();
  double* integral = scratch.integral.data();
  for (std::int32_t k = 0; k < execution.terms.count; ++k) {
    const CompiledMathSourceProductTerm& term =
        math.source_product_terms[static_cast<std::size_t>(execution.terms.offset + k)];
    std::size_t count = 0;
    // Each term starts from all lanes and narrows them through its gates.
    for (std::size_t i = 0; i < n; ++i) lanes[count++] = static_cast<std::int32_t>(i);
    for (std::int32_t g = 0; g < term.gates.count && count > 0; ++g) {
      const CompiledMathNode& gate = math.nodes[static_cast<std::size_t>(
          math.source_product_gates[static_cast<std::size_t>(term.gates.offset + g)])];
      const double* time = frame.slot(gate.time_slot);
      const double* limit = frame.slot(gate.aux_slot);
      const bool strict = gate.kind == NodeKind::strict_time_gate;
      std::size_t kept = 0;
      for (std::size_t j = 0; j < count; ++j) {
        const std::int32_t lane = lanes[j];
        // A gate is open when the limit is at or before the time (strictly before for a strict
        // gate): limit 2 and time 2 pass a plain gate but not a strict one.
        const bool open = strict ? limit[lane] < time[lane] : limit[lane] <= time[lane];
        if (open) lanes[kept++] = lane;
      }
      count = kept;
    }
    if (count == 0) continue;
    evaluate_source_factor_product(plan, term.ops.offset, term.ops.count, term.finite_check,
                                   executor, frame, lanes, count, value, product_index);
    for (std::size_t j = 0; j < count; ++j) value[j] *= term.coefficient;
    count = keep_live(lanes, value, count, common);
    for (std::int32_t g = 0; g < term.integrals.count && count > 0; ++g) {
      for (std::size_t j = 0; j < count; ++j) {
        // The scale is the magnitude of everything multiplying this integral so far, including the
        // common factor: a value of -0.5 with common 0.2 gives 0.1.
        scales[j] = std::fabs(value[j] * (common != nullptr ? common[lanes[j]] : 1.0));
      }
      const std::int32_t node =
          math.source_product_integrals[static_cast<std::size_t>(term.integrals.offset + g)];
      evaluate_compiled_lane_integral_node(plan, node, executor, frame, lanes, count, integral,
                                           depth, scales);
      for (std::size_t j = 0; j < count; ++j) value[j] *= integral[j];
      // Lanes whose running product became zero or non-finite are dropped before the next
      // integral, so later integrals skip them.
      count = keep_live(lanes, value, count, nullptr);
    }
    for (std::int32_t u = 0; u < term.upper_factors.count && count > 0; ++u) {
      const CompiledMathExprUpperFactor& upper =
          math.source_product_upper_factors[static_cast<std::size_t>(term.upper_factors.offset +
                                                                     u)];
      const CompiledMathNode& condition = math.nodes[static_cast<std::size_t>(upper.node)];
      const double* time = frame.slot(condition.time_slot);
      std::size_t kept = 0;
      for (std::size_t j = 0; j < count; ++j) {
        const std::int32_t lane = lanes[j];
        double tau = 0.0;
        double weight = 0.0;
        expression_record(lane_state(executor, frame, static_cast<std::size_t>(lane)),
                          condition.operand, tau, weight);
        // An expression is known only with a finite time and a positive weight; it has completed
        // when that time is at or before the lane's condition time.
        const bool known = std::isfinite(tau) && weight > 0.0;
        const bool completed = known && tau <= time[lane];
        double v = value[j];
        // The completed mode keeps only completed lanes unchanged. Any other mode drops completed
        // lanes and divides known ones by their weight: v 0.1 with weight 0.25 becomes 0.4.
        if (upper.mode == kCompiledMathUpperCompleted) {
          if (!completed) continue;
        } else {
          if (completed) continue;
          if (known) v /= weight;
        }
        if (!std::isfinite(v) || v == 0.0) continue;
        lanes[kept] = lane;
        value[kept] = v;
        ++kept;
      }
      count = kept;
    }
    // Terms accumulate into `out` by frame lane; lanes a term dropped receive nothing from it.
    for (std::size_t j = 0; j < count; ++j) out[lanes[j]] += value[j];
  }
  if (common != nullptr) {
    // The common factor is applied last; a non-finite product becomes 0.
    for (std::size_t i = 0; i < n; ++i) {
      const double v = common[i] * out[i];
      out[i] = std::isfinite(v) ? v : 0.0;
    }
  }
}

// Runs the span's scheduled nodes in order, then copies the row of `node` into `out`. A negative
// node or no lanes gives zeros.
void evaluate_compiled_lane_schedule(const ExactVariantPlan& plan, CompiledMathIndexSpan span,
                                     std::int32_t node, CompiledLaneExecutor& executor,
                                     CompiledLaneFrame& frame, std::size_t n,
                                     std::vector<double>& out, int depth) {
  // `out` is resized before the early return, so the caller always gets n values.
  out.resize(n);
  if (node < 0 || n == 0) {
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), 0.0);
    return;
  }
  CompiledLaneScratch& scratch =
      executor.scratch(compiled_lane_scratch_index(depth, kCompiledLaneRoleSchedule));
  scratch.ensure(n);
  const std::int32_t* schedule = plan.math.schedule_pool.data() + span.offset;
  for (std::int32_t k = 0; k < span.count; ++k) {
    evaluate_node(plan, schedule[k], executor, frame, n, depth, scratch);
  }
  const double* row = frame.row(node);
  std::copy(row, row + n, out.begin());
}

// Dispatches on the plan kind; unrecognised kinds are treated as a schedule, which reads its
// schedule and result node from the root record. A set clean flag passes every result through
// compiled_math_clean_value.
void evaluate_compiled_lane_plan(const ExactVariantPlan& plan,
                                 const CompiledMathExecutionPlan& execution, std::int32_t root,
                                 CompiledLaneExecutor& executor, CompiledLaneFrame& frame,
                                 std::size_t n, std::vector<double>& out, int depth) {
  out.resize(n);
  if (root < 0 || n == 0) {
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), 0.0);
    return;
  }
  switch (execution.kind) {
    case CompiledMathPlanKind::direct_product:
      evaluate_source_factor_product(
          plan, execution.ops.offset, execution.ops.count, execution.finite_check, executor, frame,
          nullptr, n, out.data(), compiled_lane_scratch_index(depth, kCompiledLaneRoleSchedule));
      break;
    case CompiledMathPlanKind::source_product_terms:
      evaluate_source_product_terms(plan, execution, executor, frame, n, out.data(), depth);
      break;
    case CompiledMathPlanKind::schedule:
    default: {
      const CompiledMathRoot& record = plan.math.roots[static_cast<std::size_t>(root)];
      evaluate_compiled_lane_schedule(plan, record.schedule, record.node, executor, frame, n, out,
                                      depth);
      break;
    }
  }
  if (execution.clean != 0) clean_lanes(out.data(), n);
}

// Picks plans[0] when the frame has lane codes and plans[1] otherwise, then evaluates that plan
// for lanes 0 .. n - 1.
void evaluate_compiled_lane_root(const ExactVariantPlan& plan, std::int32_t root,
                                 CompiledLaneExecutor& executor, CompiledLaneFrame& frame,
                                 std::size_t n, std::vector<double>& out, int depth) {
  out.resize(n);
  if (root < 0 || n == 0) {
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), 0.0);
    return;
  }
  const CompiledMathRoot& record = plan.math.roots[static_cast<std::size_t>(root)];
  const CompiledMathExecutionPlan& execution = record.plans[frame.has_lane_codes ? 0 : 1];
  evaluate_compiled_lane_plan(plan, execution, root, executor, frame, n, out, depth);
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

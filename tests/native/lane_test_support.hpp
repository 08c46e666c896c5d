/*
 * Compiles variants end to end for the lane runtime tests and sets up a lane step workspace over a
 * column-major parameter matrix. compile_lane_variant projects, lowers, compiles, runs the
 * finishing passes and finalizes, keeping the canonical program for the reference interpreter.
 * random_leaf_params draws per-family parameters, LaneParamMatrix lays them out, and LaneHarness
 * points the step's source state at that matrix. It then maps times to trials into frames and
 * evaluates plan roots. Edits made through param take effect in the source state only after point
 * is called again.
 */
#pragma once

// Variants compiled end to end for the lane runtime tests, random leaf
// parameters per trial, and a parameter matrix the source state can point at.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compile/exact_program.hpp"
#include "compile/variant_projection.hpp"
#include "eval/exact/exact_build_state.hpp"
#include "eval/exact/exact_plan_driver.hpp"
#include "eval/exact/exact_plan_finishing.hpp"
#include "eval/lanes/lane_executor.hpp"
#include "eval/lanes/lane_frame.hpp"
#include "exact_test_support.hpp"
#include "leaf/dist_kind.hpp"
#include "math_reference.hpp"
#include "projection_test_support.hpp"

namespace tervalen_test {

using tervalen::leaf::DistKind;
using tervalen::testing_support::leaf_ref;
using tervalen::testing_support::ModelBuilder;
using tervalen::testing_support::pool_ref;

// A named test case whose callback fills a ModelBuilder with the model to compile.
struct LaneVariantCase {
  std::string name;
  std::function<void(ModelBuilder&)> build;
};

// A plan and the canonical program the reference interpreter reads.
struct CompiledLaneVariant {
  tervalen::runtime::ExactEvaluationProgram program;
  tervalen::eval::detail::ExactVariantPlan plan;
};

// Projected onto one component holding every leaf, then lowered and
// compiled as the plan driver does.
inline std::unique_ptr<CompiledLaneVariant> compile_lane_variant(
    tervalen::semantic::SemanticModel model) {
  using namespace tervalen::eval::detail;
  // A model without components gets one, "c", holding every leaf in order; otherwise only the
  // first component is projected onto.
  if (model.components.empty()) {
    tervalen::semantic::ComponentSpec component;
    component.id = "c";
    for (std::size_t i = 0; i < model.leaves.size(); ++i) {
      component.leaves.push_back(static_cast<std::int32_t>(i));
    }
    model.components.push_back(component);
  }
  tervalen::compile::detail::VariantProjector projector(model, model.components.front());
  const tervalen::compile::CompiledVariant projected = projector.project();
  // Outcome codes are numbered as in lower_model: 1, 2, ... by first appearance of each label.
  std::unordered_map<std::string, std::int32_t> codes;
  for (const tervalen::semantic::OutcomeSpec& o : model.outcomes) {
    codes.emplace(o.label, static_cast<std::int32_t>(codes.size() + 1));
  }
  ExactVariantBuildState state = make_prepared_exact_variant_build_state(
      tervalen::compile::lower_exact_evaluation_program(projected, codes), codes.size(), nullptr);
  compile_exact_variant_outcomes(&state);
  compile_exact_variant_plan_finishing_passes(&state);
  auto out = std::make_unique<CompiledLaneVariant>();
  // The program is copied out before state is moved into finalize_exact_variant_plan, after which
  // state must not be read.
  out->program = state.program;
  out->plan = finalize_exact_variant_plan(std::move(state));
  return out;
}

inline ReferenceLeafParams random_leaf_params(DistKind dist, std::mt19937_64& rng) {
  // Each call draws fresh from rng, and uniform_real_distribution yields values in [a, b), so q
  // and t0 lie in [0, 0.2).
  auto u = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  ReferenceLeafParams p;
  p.q = u(0.0, 0.2);
  p.t0 = u(0.0, 0.2);
  switch (dist) {
    case DistKind::Lognormal:
      p.params = {u(-1.0, 0.2), u(0.3, 0.9)};
      break;
    case DistKind::Gamma:
      p.params = {u(1.0, 3.0), u(1.5, 4.0)};
      break;
    case DistKind::Exgauss:
      p.params = {u(0.2, 0.6), u(0.05, 0.2), u(0.1, 0.5)};
      break;
    case DistKind::Lba:
      p.params = {u(1.0, 3.0), u(0.3, 1.0), u(0.2, 0.8), u(0.5, 1.5)};
      break;
    case DistKind::Rdm:
      // The last Rdm parameter is fixed at 1.0 rather than drawn.
      p.params = {u(1.0, 3.0), u(0.5, 1.5), u(0.2, 0.8), 1.0};
      break;
  }
  return p;
}

// Column-major parameter matrix with one row per trial and leaf (trial
// rows consecutive), columns q, t0 and up to four family parameters.
struct LaneParamMatrix {
  std::size_t leaf_count = 0;
  std::size_t trials = 0;
  std::vector<double> values;
  std::vector<std::int32_t> first_rows;
  std::vector<std::int32_t> offsets;  // 0, 1, ..., leaf_count - 1
  std::vector<const std::int32_t*> offset_lists;

  // Row r of column c sits at r + rows * c, with rows = trials * leaf_count. With 2 trials of 3
  // leaves, trial 1's leaf 2 has its t0 at 5 + 6 = 11. Every trial is assumed to have as many
  // leaves as the first, and each leaf at most four family parameters, since there are six
  // columns.
  explicit LaneParamMatrix(const std::vector<std::vector<ReferenceLeafParams>>& sets) {
    trials = sets.size();
    leaf_count = trials > 0 ? sets[0].size() : 0;
    const std::size_t rows = trials * leaf_count;
    values.assign(rows * 6, 0.0);
    for (std::size_t t = 0; t < trials; ++t) {
      for (std::size_t l = 0; l < leaf_count; ++l) {
        const std::size_t r = t * leaf_count + l;
        const ReferenceLeafParams& p = sets[t][l];
        values[r] = p.q;
        values[r + rows] = p.t0;
        for (std::size_t j = 0; j < p.params.size(); ++j) values[r + rows * (2 + j)] = p.params[j];
      }
      // first_rows[t] is the row where trial t's leaves begin.
      first_rows.push_back(static_cast<std::int32_t>(t * leaf_count));
    }
    // Identity offsets make leaf l of trial t read row first_rows[t] + l.
    for (std::size_t l = 0; l < leaf_count; ++l) offsets.push_back(static_cast<std::int32_t>(l));
  }
  // The stride is the total row count, which is the distance between consecutive columns.
  std::int32_t stride() const { return static_cast<std::int32_t>(trials * leaf_count); }
};

// A step workspace pointed at a parameter matrix whose trials are the given
// leaf parameter sets; frames map lanes to those trials.
class LaneHarness {
 public:
  LaneHarness(const tervalen::eval::detail::ExactVariantPlan& plan,
              std::vector<std::vector<ReferenceLeafParams>> sets)
      : plan_(plan), matrix(sets), step(plan) {
    // Every trial shares the same offset list.
    offsets.assign(matrix.trials, matrix.offsets.data());
    point();
  }
  // Re-points the source state at the matrix (after it changed).
  void point() {
    auto& state = step.source_state;
    state.params = matrix.values.data();
    state.param_stride = matrix.stride();
    state.base_rows = matrix.first_rows.data();
    state.leaf_offsets = offsets.data();
    state.trial_count = matrix.trials;
    state.advance_generation();
  }
  tervalen::eval::detail::CompiledLaneFrame& frame(const std::vector<double>& times,
                                                   const std::vector<std::int32_t>& trials) {
    // times[i] is evaluated for trial trials[i]; both vectors must be equally long, since only
    // times.size() is passed.
    return step.prepare_mapped_times(times.data(), trials.data(), times.size());
  }
  std::vector<double> root(std::int32_t root, tervalen::eval::detail::CompiledLaneFrame& frame,
                           std::size_t n) {
    std::vector<double> out;
    tervalen::eval::detail::evaluate_compiled_lane_root(plan_, root, step.executor, frame, n, out,
                                                        0);
    return out;
  }
  double& param(std::size_t trial, std::size_t leaf, std::size_t column) {
    // This uses the same layout as the matrix constructor, so writing through the reference
    // changes values the source state already points at.
    const std::size_t rows = matrix.trials * matrix.leaf_count;
    return matrix.values[trial * matrix.leaf_count + leaf + rows * column];
  }

 private:
  const tervalen::eval::detail::ExactVariantPlan& plan_;

 public:
  // The source state holds raw pointers into matrix and offsets, so anything that reallocates them
  // requires point again.
  LaneParamMatrix matrix;
  std::vector<const std::int32_t*> offsets;
  tervalen::eval::detail::ExactStepLaneWorkspace step;
};

}  // namespace tervalen_test

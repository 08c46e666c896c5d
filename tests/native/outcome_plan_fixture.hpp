#pragma once

// A model projected onto one component that holds every leaf, compiled
// through the driver's outcome stages; outcome densities are evaluated with
// the reference interpreter, mixed over trigger states by hand (the
// interpreter knows no trigger states: a state is a set of leaf parameters).

#include <boost/math/quadrature/gauss_kronrod.hpp>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compile/exact_program.hpp"
#include "compile/variant_projection.hpp"
#include "eval/exact/exact_build_state.hpp"
#include "eval/exact/exact_plan_driver.hpp"
#include "eval/exact/exact_plan_finishing.hpp"
#include "expr_distribution_fixture.hpp"
#include "math_reference.hpp"
#include "projection_test_support.hpp"

namespace tervalen_test {

struct LeafState {
  double weight = 1.0;
  std::vector<ClosedLeaf> leaves;
};

class OutcomeFixture {
 public:
  tervalen::testing_support::ModelBuilder builder;
  std::vector<ClosedLeaf> leaves;
  // Empty: one state with `leaves`.
  std::vector<LeafState> states;

  int leaf(const ClosedLeaf& closed) {
    leaves.push_back(closed);
    return builder.leaf("L" + std::to_string(leaves.size() - 1), closed.dist());
  }
  int leaf_after(const ClosedLeaf& closed, tervalen::semantic::SourceRef source, double lag) {
    leaves.push_back(closed);
    const int index = builder.leaf_after("L" + std::to_string(leaves.size() - 1), source, lag);
    builder.model.leaves.back().dist = closed.dist();
    return index;
  }
  tervalen::semantic::OutcomeSpec& outcome(const std::string& label, int node) {
    return builder.outcome(label, node);
  }

  void compile() {
    tervalen::semantic::SemanticModel& model = builder.model;
    if (model.components.empty()) {
      std::vector<std::int32_t> all;
      for (std::size_t i = 0; i < model.leaves.size(); ++i) all.push_back(static_cast<int>(i));
      builder.component("c", all);
    }
    tervalen::compile::detail::VariantProjector projector(model, model.components.front());
    const tervalen::compile::CompiledVariant variant = projector.project();
    std::unordered_map<std::string, std::int32_t> codes;
    for (const tervalen::semantic::OutcomeSpec& o : model.outcomes) {
      codes.emplace(o.label, static_cast<std::int32_t>(codes.size() + 1));
    }
    state_ = tervalen::eval::detail::make_prepared_exact_variant_build_state(
        tervalen::compile::lower_exact_evaluation_program(variant, codes), codes.size(), nullptr);
    tervalen::eval::detail::compile_exact_variant_outcomes(&state_);
    compiled_ = true;
  }
  tervalen::eval::detail::ExactVariantBuildState& state() {
    if (!compiled_) compile();
    return state_;
  }
  int outcome_count() { return static_cast<int>(state().outcome_plans.size()); }

  // The driver's remaining steps on the compiled state, as make_exact_variant_plan
  // runs them; the state keeps its program so the interpreter can still read it.
  void finish(tervalen::eval::detail::ExactComplexityMetrics* metrics = nullptr) {
    auto& s = state();
    s.metrics = metrics;
    tervalen::eval::detail::compile_exact_variant_plan_finishing_passes(&s);
    tervalen::eval::detail::exact_complexity_finalize(&s);
  }

  double root_value(int root, double t) {
    auto& s = state();
    double sum = 0.0;
    for (const LeafState& ls : effective_states()) {
      std::vector<ReferenceLeafParams> params;
      for (const ClosedLeaf& l : ls.leaves) params.push_back(l.params());
      MathReferenceInterpreter interpreter(s.program, s.math, std::move(params));
      std::vector<double> slots(static_cast<std::size_t>(s.math.time_slot_count) + 256, 0.0);
      slots[0] = t;
      sum += ls.weight * interpreter.root(root, slots);
    }
    return sum;
  }
  double density(int outcome, double t) {
    return root_value(state().outcome_plans.at(static_cast<std::size_t>(outcome)).density_root, t);
  }
  // Integral of the outcome's density over (0, inf), split at `breaks`.
  double probability(int outcome, const std::vector<double>& breaks) {
    namespace bq = boost::math::quadrature;
    std::vector<double> points{0.0};
    for (double b : breaks) points.push_back(b);
    points.push_back(std::numeric_limits<double>::infinity());
    auto f = [&](double t) { return density(outcome, t); };
    double sum = 0.0;
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
      sum += bq::gauss_kronrod<double, 15>::integrate(f, points[i], points[i + 1], 6, 1e-9);
    }
    return sum;
  }

 private:
  std::vector<LeafState> effective_states() const {
    if (!states.empty()) return states;
    return {LeafState{1.0, leaves}};
  }

  tervalen::eval::detail::ExactVariantBuildState state_;
  bool compiled_ = false;
};

}  // namespace tervalen_test

#pragma once

// Compiles values of outcome expressions of a hand-built model and evaluates
// them with the reference interpreter; closed forms of the leaf families the
// tests compare against.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "eval/exact/exact_build_state.hpp"
#include "eval/exact/exact_expr_distribution.hpp"
#include "eval/math/compiled_math_program.hpp"
#include "exact_test_support.hpp"
#include "math_reference.hpp"
#include "math_render.hpp"
#include "projection_test_support.hpp"

namespace tervalen_test {

using tervalen::eval::detail::CompiledMathValueKind;

// One leaf's closed form: lognormal, or exponential (gamma with shape 1).
struct ClosedLeaf {
  bool exponential = false;
  double a = 0.0;  // meanlog, or rate
  double b = 1.0;  // sdlog
  double q = 0.0;
  double t0 = 0.0;

  double raw_cdf(double x) const {
    if (!(x > 0.0)) return 0.0;
    if (exponential) return 1.0 - std::exp(-a * x);
    return 0.5 * std::erfc(-(std::log(x) - a) / (b * std::sqrt(2.0)));
  }
  double raw_density(double x) const {
    if (!(x > 0.0)) return 0.0;
    if (exponential) return a * std::exp(-a * x);
    const double z = (std::log(x) - a) / b;
    return std::exp(-0.5 * z * z) / (x * b * std::sqrt(2.0 * M_PI));
  }
  double f(double t) const { return (1.0 - q) * raw_density(t - t0); }
  double F(double t) const { return (1.0 - q) * raw_cdf(t - t0); }
  double S(double t) const { return 1.0 - F(t); }

  ReferenceLeafParams params() const {
    ReferenceLeafParams p;
    p.q = q;
    p.t0 = t0;
    p.params = exponential ? std::vector<double>{1.0, a} : std::vector<double>{a, b};
    return p;
  }
  tervalen::leaf::DistKind dist() const {
    return exponential ? tervalen::leaf::DistKind::Gamma : tervalen::leaf::DistKind::Lognormal;
  }
};

// A model whose outcomes are the expressions under test, compiled in one
// build state so that memoised pieces are shared as in a real variant.
class ExprFixture {
 public:
  tervalen::testing_support::ModelBuilder builder;
  std::vector<ClosedLeaf> leaves;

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
  // Registers an expression as an outcome; returns its outcome slot.
  int expression(int node) {
    builder.outcome("o" + std::to_string(outcomes_++), node);
    return outcomes_ - 1;
  }

  void prepare() {
    state_ = tervalen::testing_support::prepare_model(builder.model);
    prepared_ = true;
  }
  tervalen::eval::detail::ExactVariantBuildState& state() {
    if (!prepared_) prepare();
    return state_;
  }
  // Canonical expression index of an outcome.
  int expr_of(int outcome) {
    return state().program.outcome_roots[static_cast<std::size_t>(outcome)];
  }

  int root(int outcome, CompiledMathValueKind kind) {
    auto& s = state();
    const int node =
        tervalen::eval::detail::compile_expr_value_node(&s, expr_of(outcome), kind, 0, 0);
    return tervalen::eval::detail::compiled_math_make_root(s.math, node);
  }
  std::string render(int outcome, CompiledMathValueKind kind) {
    return render_root(state().math, root(outcome, kind));
  }
  double value(int outcome, CompiledMathValueKind kind, double t) {
    const int r = root(outcome, kind);
    std::vector<ReferenceLeafParams> params;
    for (const ClosedLeaf& l : leaves) params.push_back(l.params());
    MathReferenceInterpreter interpreter(state().program, state().math, std::move(params));
    std::vector<double> slots(static_cast<std::size_t>(state().math.time_slot_count) + 256, 0.0);
    slots[0] = t;
    return interpreter.root(r, slots);
  }

 private:
  tervalen::eval::detail::ExactVariantBuildState state_;
  bool prepared_ = false;
  int outcomes_ = 0;
};

}  // namespace tervalen_test

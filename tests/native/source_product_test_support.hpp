/*
 * Renders source-product factors, gates, term builds, stored terms and execution plans from a
 * CompiledMathProgram as short strings, and computes one plan's scalar value for a set of slot
 * times. Stored terms and plans hold offset/count spans into the program's shared pools, so the
 * renderers walk those spans, and render_plan builds on render_factor_span and render_term.
 * PlanReference keeps references to a program and a MathReferenceInterpreter, which must outlive
 * it. Its plan method dispatches on the plan kind: ops multiplies source channel values, term
 * applies gates, integrals and upper factors, and schedules go to the interpreter.
 */
#pragma once

// Readable renderings of source-product terms and plans, and a scalar
// evaluation of execution plans through the reference interpreter's source
// values, as the lane runtime reads them in frames without lane codes.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "eval/math/compiled_math_program.hpp"
#include "eval/math/compiled_math_values.hpp"
#include "eval/math/source_product_program.hpp"
#include "math_reference.hpp"
#include "math_render.hpp"

namespace tervalen_test {

using tervalen::eval::detail::CompiledMathExecutionPlan;
using tervalen::eval::detail::CompiledMathIndexSpan;
using tervalen::eval::detail::CompiledMathNodeKind;
using tervalen::eval::detail::CompiledMathPlanKind;
using tervalen::eval::detail::CompiledMathProgram;
using tervalen::eval::detail::CompiledMathSourceProductTerm;
using tervalen::eval::detail::CompiledMathSourceProductTermBuild;
using tervalen::eval::detail::CompiledMathSourceValueFactor;

// The time slot is always printed, the aux slot only when it is not -1, and the scope only when it
// is nonzero. Slots 2 and -1 with scope 0 give "(t2)"; slots 2 and 5 with scope 3 give
// "(t2,t5;#3)".
inline std::string render_slot_suffix(std::int32_t time_slot, std::int32_t aux_slot,
                                      std::int32_t scope) {
  std::string out = "(t" + std::to_string(time_slot);
  if (aux_slot != -1) out += ",t" + std::to_string(aux_slot);
  if (scope != 0) out += ";#" + std::to_string(scope);
  return out + ")";
}

inline const char* render_source_letter(CompiledMathNodeKind kind) {
  return kind == CompiledMathNodeKind::source_density ? "f"
         : kind == CompiledMathNodeKind::source_cdf   ? "F"
                                                      : "S";
}

inline std::string render_factor(const CompiledMathSourceValueFactor& f) {
  return render_source_letter(f.kind) + std::to_string(f.source) +
         render_slot_suffix(f.time_slot, f.aux_slot, f.scope);
}

// Gates as [tA<=tB], integrals and conditions by node index: "I7", "u9:0".
inline std::string render_gate(const CompiledMathProgram& p, std::int32_t node) {
  const auto& n = p.nodes[static_cast<std::size_t>(node)];
  // Only time_gate prints "<="; any other kind prints the strict "<". The aux slot is the left
  // side and the time slot the right, matching how the gates open in PlanReference::term.
  const char* op = n.kind == CompiledMathNodeKind::time_gate ? "<=" : "<";
  return "[t" + std::to_string(n.aux_slot) + op + "t" + std::to_string(n.time_slot) + "]";
}

// "<coefficient> <values...> <gates...> <integrals...> <conditions...>"
inline std::string render_build(const CompiledMathProgram& p,
                                const CompiledMathSourceProductTermBuild& t) {
  std::string out = render_number(t.coefficient);
  for (std::int32_t v : t.values) out += " " + render_node(p, v);
  for (std::int32_t g : t.gates) out += " " + render_gate(p, g);
  for (std::int32_t i : t.integrals) out += " I" + std::to_string(i);
  for (const auto& u : t.upper_factors) {
    out += " u" + std::to_string(u.node) + ":" + std::to_string(u.mode);
  }
  return out;
}

inline std::vector<std::string> render_builds(
    const CompiledMathProgram& p, const std::vector<CompiledMathSourceProductTermBuild>& terms) {
  std::vector<std::string> out;
  for (const auto& t : terms) out.push_back(render_build(p, t));
  return out;
}

inline std::string render_factor_span(const CompiledMathProgram& p, CompiledMathIndexSpan span) {
  std::string out;
  // Covers indices offset through offset + count - 1, separated by spaces with none in front.
  // Offset 3 with count 2 renders pool entries 3 and 4, and a zero count renders an empty string.
  for (std::int32_t i = span.offset; i < span.offset + span.count; ++i) {
    out += (i == span.offset ? "" : " ") +
           render_factor(p.source_value_factors[static_cast<std::size_t>(i)]);
  }
  return out;
}

// A stored term, rendered like a build from its pools.
inline std::string render_term(const CompiledMathProgram& p, const CompiledMathSourceProductTerm& t) {
  std::string out = render_number(t.coefficient);
  // The space is added only for a nonempty factor span, so a term with no parts at all renders as
  // just its coefficient.
  if (t.factors.count > 0) out += " " + render_factor_span(p, t.factors);
  for (std::int32_t i = t.gates.offset; i < t.gates.offset + t.gates.count; ++i) {
    out += " " + render_gate(p, p.source_product_gates[static_cast<std::size_t>(i)]);
  }
  for (std::int32_t i = t.integrals.offset; i < t.integrals.offset + t.integrals.count; ++i) {
    out += " I" + std::to_string(p.source_product_integrals[static_cast<std::size_t>(i)]);
  }
  for (std::int32_t i = t.upper_factors.offset; i < t.upper_factors.offset + t.upper_factors.count;
       ++i) {
    const auto& u = p.source_product_upper_factors[static_cast<std::size_t>(i)];
    out += " u" + std::to_string(u.node) + ":" + std::to_string(u.mode);
  }
  return out;
}

// "direct: <factors>", "terms: <common> | <term> | <term>" or "schedule";
// " clean" when the plan cleans its result.
inline std::string render_plan(const CompiledMathProgram& p, const CompiledMathExecutionPlan& plan) {
  std::string out;
  switch (plan.kind) {
    case CompiledMathPlanKind::direct_product:
      out = "direct: " + render_factor_span(p, plan.factors);
      break;
    case CompiledMathPlanKind::source_product_terms:
      // The plan's own factor span is the part common to all terms. It is printed before the first
      // " | " even when empty, which gives "terms:  | ..." with two spaces.
      out = "terms: " + render_factor_span(p, plan.factors);
      for (std::int32_t t = plan.terms.offset; t < plan.terms.offset + plan.terms.count; ++t) {
        out += " | " + render_term(p, p.source_product_terms[static_cast<std::size_t>(t)]);
      }
      break;
    case CompiledMathPlanKind::schedule:
      out = "schedule";
      break;
  }
  return plan.clean ? out + " clean" : out;
}

// Evaluates compiled plans (ops, not factors) for one trial without lane
// codes or sequence states: ops go through their programs' alternatives,
// integrals and schedules through the interpreter.
class PlanReference {
 public:
  PlanReference(const CompiledMathProgram& math, const MathReferenceInterpreter& ref)
      : math_(math), ref_(ref) {}

  // Multiplies the channel values of the ops in the span, and an empty span yields 1.0. Slot times
  // are read with at(), so a slot beyond times throws std::out_of_range.
  double ops(CompiledMathIndexSpan span, bool finite_check, const std::vector<double>& times) const {
    double value = 1.0;
    for (std::int32_t i = span.offset; i < span.offset + span.count; ++i) {
      const auto& op = math_.source_product_ops[static_cast<std::size_t>(i)];
      // A channel-0 op makes the whole product 0 at once, before later ops are read and without
      // the finite check.
      if (op.channel == 0) return 0.0;
      double t = times.at(static_cast<std::size_t>(op.time_slot));
      // The aux slot's time replaces the main one only when it is smaller. Times {5, 2} with time
      // slot 0 and aux slot 1 evaluate the channel at 2.
      if (op.aux_slot != -1 && times.at(static_cast<std::size_t>(op.aux_slot)) < t) {
        t = times[static_cast<std::size_t>(op.aux_slot)];
      }
      const double x = channel_value(op.program, op.channel, t);
      value = i == span.offset ? x : value * x;
    }
    if (finite_check && !std::isfinite(value)) value = 0.0;
    return value;
  }

  // The root argument is read only for schedule plans, which hand the whole evaluation to the
  // interpreter's root.
  double plan(const CompiledMathExecutionPlan& plan, std::int32_t root,
              const std::vector<double>& times) const {
    double out = 0.0;
    switch (plan.kind) {
      case CompiledMathPlanKind::direct_product:
        out = ops(plan.ops, plan.finite_check != 0, times);
        break;
      case CompiledMathPlanKind::source_product_terms: {
        const bool has_common = plan.ops.count > 0;
        const double common = has_common ? ops(plan.ops, plan.finite_check != 0, times) : 1.0;
        for (std::int32_t t = plan.terms.offset; t < plan.terms.offset + plan.terms.count; ++t) {
          out += term(math_.source_product_terms[static_cast<std::size_t>(t)], common, times);
        }
        // The term sum is scaled and a non-finite result zeroed only when there are common ops. A
        // plan without them returns the raw sum, changed only by the clean step.
        if (has_common) {
          out *= common;
          if (!std::isfinite(out)) out = 0.0;
        }
        break;
      }
      case CompiledMathPlanKind::schedule:
        out = ref_.root(root, times);
        break;
    }
    return plan.clean ? tervalen::eval::detail::compiled_math_clean_value(out) : out;
  }

 private:
  // Channel 1 reads the program's density alternative, and every other channel reads its cdf
  // alternative. A never sentinel gives 1 only on channel 4, and a finished sentinel gives 1 only
  // on channel 2; both give 0 otherwise. Any other alternative is a program index, and its source
  // is read as density for channel 1, cdf for channel 2 and survival for anything else.
  double channel_value(std::int32_t program, std::uint8_t channel, double t) const {
    const auto& p = math_.source_programs.at(static_cast<std::size_t>(program));
    const std::int32_t alt = channel == 1 ? p.alt_density : p.alt_cdf;
    if (alt == tervalen::eval::detail::kCompiledMathSourceNever) return channel == 4 ? 1.0 : 0.0;
    if (alt == tervalen::eval::detail::kCompiledMathSourceFinished) return channel == 2 ? 1.0 : 0.0;
    const int source = math_.source_programs.at(static_cast<std::size_t>(alt)).source;
    if (channel == 1) return ref_.source_density(source, t);
    if (channel == 2) return ref_.source_cdf(source, t);
    return ref_.source_survival(source, t);
  }

  // Checks run cheapest first. A closed gate returns 0 before any op is evaluated. A zero or
  // non-finite op product, or a zero common factor, returns 0 before any integral is computed.
  // Each integral ends the loop as soon as the running value turns zero or non-finite.
  double term(const CompiledMathSourceProductTerm& t, double common,
              const std::vector<double>& times) const {
    for (std::int32_t i = t.gates.offset; i < t.gates.offset + t.gates.count; ++i) {
      const auto& g = math_.nodes[static_cast<std::size_t>(
          math_.source_product_gates[static_cast<std::size_t>(i)])];
      const double time = times.at(static_cast<std::size_t>(g.time_slot));
      const double gate = times.at(static_cast<std::size_t>(g.aux_slot));
      // time_gate opens when the aux slot's time is at most the time slot's, the strict kind only
      // when it is less. Two equal times of 3 open a time_gate but close a strict one.
      const bool open = g.kind == CompiledMathNodeKind::time_gate ? gate <= time : gate < time;
      if (!open) return 0.0;
    }
    double value = ops(t.ops, t.finite_check != 0, times) * t.coefficient;
    if (value == 0.0 || !std::isfinite(value) || common == 0.0) return 0.0;
    for (std::int32_t i = t.integrals.offset; i < t.integrals.offset + t.integrals.count; ++i) {
      // Each integral goes through the interpreter's node, which builds a fresh frame, so no
      // memoised values carry between integrals.
      value *= ref_.node(math_.source_product_integrals[static_cast<std::size_t>(i)], times);
      if (value == 0.0 || !std::isfinite(value)) return 0.0;
    }
    // Without a sequence state no expression is known complete.
    for (std::int32_t i = t.upper_factors.offset; i < t.upper_factors.offset + t.upper_factors.count;
         ++i) {
      if (math_.source_product_upper_factors[static_cast<std::size_t>(i)].mode == 1) return 0.0;
    }
    return value;
  }

  const CompiledMathProgram& math_;
  const MathReferenceInterpreter& ref_;
};

}  // namespace tervalen_test

/*
 * Turns a compiled math program's node graph into nested text by recursive descent: render_root
 * looks up a root's node and passes it to render_node, which switches on the node kind and
 * recurses into children through the program's child pool. Integral nodes are the exception,
 * reaching their integrand through the roots table instead of children. Node or root indices out
 * of range render as "?" instead of throwing, so a broken reference stays visible inside the
 * rendered formula.
 */
#pragma once

// Compiled math nodes as short text, so structural tests read like formulas:
//   f0(t3) F0(t0) S0(t0)        source density, CDF, survival (source 0)
//   (a * b) (a + b) csum(a, b)   product, sum, clean_sum
//   -(a) 1-(a) clamp(a)          negate, complement, clamp_probability
//   [t3<=t0](a) [t3<t0](a)       time gate, strict time gate
//   int[t3<t0](a) cint[t1<t0](a) integral and cumulative integral over the
//                                variable slot up to the time slot
//   cd7(a) cc7(a)                conditioned density / CDF of expression 7
//   sel(a | b)                   availability select

#include <sstream>
#include <string>

#include "eval/math/compiled_math_program.hpp"

namespace tervalen_test {

// Default stream formatting keeps six significant digits, so 0.1234567 renders as 0.123457;
// constants that differ only past the sixth digit render alike.
inline std::string render_number(double x) {
  std::ostringstream out;
  out << x;
  return out.str();
}

inline std::string render_node(const tervalen::eval::detail::CompiledMathProgram& math, int index) {
  using tervalen::eval::detail::CompiledMathNodeKind;
  // This bounds check is what turns a dangling child or root index into "?" instead of an
  // out-of-range read.
  if (index < 0 || static_cast<std::size_t>(index) >= math.nodes.size()) return "?";
  const auto& node = math.nodes[static_cast<std::size_t>(index)];
  // Child n of this node is child_pool[children.offset + n]; each call recurses, so rendering goes
  // as deep as the tree nests.
  auto child = [&](int n) {
    return render_node(math, math.child_pool[static_cast<std::size_t>(node.children.offset + n)]);
  };
  auto children = [&](const std::string& sep) {
    std::string out;
    // The separator goes before every child but the first; a node with zero children yields an
    // empty string, so an empty product renders "()".
    for (int n = 0; n < node.children.count; ++n) out += (n ? sep : "") + child(n);
    return out;
  };
  auto t = [](int slot) { return "t" + std::to_string(slot); };
  auto source = [&](const char* f) {
    // For example, source 2 at slot 3 with aux slot 5 and scope 4 renders "f2(t3,t5;#4)"; an aux
    // slot of -1 and a scope of 0 are left out.
    std::string out = f + std::to_string(node.operand) + "(" + t(node.time_slot);
    if (node.aux_slot != -1) out += "," + t(node.aux_slot);
    if (node.scope != 0) out += ";#" + std::to_string(node.scope);
    return out + ")";
  };
  // For integral nodes operand is a root index rather than a node, so the integrand is rendered
  // through math.roots; a bad root index gives "?".
  auto integrand = [&]() {
    const int root = node.operand;
    if (root < 0 || static_cast<std::size_t>(root) >= math.roots.size()) return std::string("?");
    return render_node(math, math.roots[static_cast<std::size_t>(root)].node);
  };
  switch (node.kind) {
    case CompiledMathNodeKind::constant:
      return render_number(node.constant);
    case CompiledMathNodeKind::source_density:
      return source("f");
    case CompiledMathNodeKind::source_cdf:
      return source("F");
    case CompiledMathNodeKind::source_survival:
      return source("S");
    case CompiledMathNodeKind::product:
      return "(" + children(" * ") + ")";
    case CompiledMathNodeKind::sum:
      return "(" + children(" + ") + ")";
    case CompiledMathNodeKind::clean_sum:
      return "csum(" + children(", ") + ")";
    case CompiledMathNodeKind::clamp_probability:
      return "clamp(" + child(0) + ")";
    case CompiledMathNodeKind::complement:
      return "1-(" + child(0) + ")";
    case CompiledMathNodeKind::negate:
      return "-(" + child(0) + ")";
    case CompiledMathNodeKind::cumulative_integral:
      // A bound_slot of -1 falls back to the time slot, so time_slot 0 with no bound renders
      // "cint[t0<t0](...)".
      return "cint[" + t(node.bound_slot == -1 ? node.time_slot : node.bound_slot) + "<" +
             t(node.time_slot) + "](" + integrand() + ")";
    case CompiledMathNodeKind::integral:
      return "int[" + t(node.bound_slot == -1 ? node.time_slot : node.bound_slot) + "<" +
             t(node.time_slot) + "](" + integrand() + ")";
    case CompiledMathNodeKind::conditioned_density:
      // Here operand is the expression number printed after "cd" or "cc", while child 0 is the
      // rendered argument.
      return "cd" + std::to_string(node.operand) + "(" + child(0) + ")";
    case CompiledMathNodeKind::conditioned_cdf:
      return "cc" + std::to_string(node.operand) + "(" + child(0) + ")";
    case CompiledMathNodeKind::availability_select:
      return "sel(" + children(" | ") + ")";
    case CompiledMathNodeKind::time_gate:
      return "[" + t(node.aux_slot) + "<=" + t(node.time_slot) + "](" + child(0) + ")";
    case CompiledMathNodeKind::strict_time_gate:
      return "[" + t(node.aux_slot) + "<" + t(node.time_slot) + "](" + child(0) + ")";
  }
  // Every named kind returns inside the switch, so this is reached only for a kind value that no
  // case names.
  return "?";
}

inline std::string render_root(const tervalen::eval::detail::CompiledMathProgram& math, int root) {
  if (root < 0 || static_cast<std::size_t>(root) >= math.roots.size()) return "?";
  return render_node(math, math.roots[static_cast<std::size_t>(root)].node);
}

}  // namespace tervalen_test

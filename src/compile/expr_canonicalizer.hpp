#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "compile/exact_program.hpp"
#include "compile/semantic_model.hpp"

namespace tervalen {
namespace eval {
namespace detail {

// Rebuilds the expression nodes of a program reachable from its outcome and
// competitor roots so that structurally equal expressions share one node.
// Output nodes are numbered in creation order, so the numbering follows the
// order in which roots and operands are visited.
class ExactExprCanonicalizer {
 public:
  explicit ExactExprCanonicalizer(const runtime::ExactEvaluationProgram& input);

  // Output node of input node `node`; -1 for -1, an index out of range, a
  // malformed node or an unknown kind.
  int canonicalize(int node);
  int canonical_not(int node);
  int canonical_logical(int node, semantic::ExprKind kind);
  int canonical_guard(int reference, int blocker);
  void drop_self_negations(std::vector<int>* operands);
  // Factors the conjuncts common to all operands out of a disjunction of
  // sorted, distinct operands; -1 when nothing can be factored.
  int factored_or(const std::vector<int>& operands);
  void collect_conjuncts(int node, std::vector<int>* out);
  int intern_logical(semantic::ExprKind kind, const std::vector<int>& operands);
  int intern_constant(semantic::ExprKind kind);
  int intern_node(std::vector<std::int32_t> key, semantic::ExprKind kind,
                  const std::vector<int>& children, int reference, int blocker,
                  semantic::SourceKind source_kind, int source_index, int tag);

  const runtime::ExactEvaluationProgram& input;
  // Only the node arrays are filled; the rest of the program is left as is.
  runtime::ExactEvaluationProgram output;
  std::vector<std::int32_t> memo;
  std::map<std::vector<std::int32_t>, std::int32_t> interned;

 private:
  semantic::ExprKind output_kind(int node) const;
  std::vector<int> output_children(int node) const;
};

void canonicalize_exact_evaluation_program_expressions(runtime::ExactEvaluationProgram* program);

// Whether expression `expr` of `program` can complete at time 0: through a
// not (its operand never finishes) or TRUE. Finishing times of sources are
// positive, so nothing else can.
bool exact_expr_can_complete_at_origin(const runtime::ExactEvaluationProgram& program, int expr);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

/*
 * Rewrites expression trees into a fresh arena. SimulationNormalizer reads the old nodes through a
 * reference, memoizes each old index to its new one, and appends each new node after its operands.
 * normalize_simulation_expressions drives it from every outcome root and competitor root, then
 * replaces model.nodes, so the old nodes must stay unchanged until take_arena.
 */
#include "compile/simulation_normalize.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace tervalen {
namespace compile {

using semantic::ExprKind;
using semantic::ExprNode;

namespace {

class SimulationNormalizer {
 public:
  explicit SimulationNormalizer(const std::vector<ExprNode>& source)
      : source_(source), memo_(source.size(), semantic::kInvalidIndex) {}

  // Results are memoized by old index, so a node reached from several outcomes is rewritten once
  // and shared.
  std::int32_t normalize(std::int32_t n) {
    if (memo_[n] != semantic::kInvalidIndex) return memo_[n];
    const ExprNode& node = source_[n];
    std::int32_t result;
    switch (node.kind) {
      case ExprKind::And:
        result = normalize_and(n);
        break;
      // or(a, or(b, c)) becomes or(a, b, c) before its operands are normalized.
      case ExprKind::Or: {
        std::vector<std::int32_t> ops;
        flatten(n, ExprKind::Or, ops);
        for (std::int32_t& op : ops) op = normalize(op);
        result = make(ExprKind::Or, std::move(ops));
        break;
      }
      case ExprKind::Not: {
        ExprNode copy = node;
        copy.args[0] = normalize(node.args[0]);
        result = append(std::move(copy));
        break;
      }
      case ExprKind::Guard: {
        ExprNode copy = node;
        copy.reference = normalize(node.reference);
        copy.blocker = normalize(node.blocker);
        result = append(std::move(copy));
        break;
      }
      // Event, Impossible and True nodes are copied unchanged.
      default:
        result = append(node);
        break;
    }
    memo_[n] = result;
    return result;
  }

  std::vector<ExprNode> take_arena() { return std::move(arena_); }

 private:
  // Collects the operands of a run of nested nodes of one kind, left to right; the nodes of the
  // run are not appended themselves.
  void flatten(std::int32_t n, ExprKind kind, std::vector<std::int32_t>& out) const {
    const ExprNode& node = source_[n];
    if (node.kind != kind) {
      out.push_back(n);
      return;
    }
    for (std::int32_t op : node.args) flatten(op, kind, out);
  }

  std::int32_t append(ExprNode node) {
    arena_.push_back(std::move(node));
    return static_cast<std::int32_t>(arena_.size()) - 1;
  }

  // One operand is returned without a new node; no operand gives True for and and Impossible for
  // or.
  std::int32_t make(ExprKind kind, std::vector<std::int32_t> ops) {
    if (ops.size() == 1) return ops[0];
    if (ops.empty()) kind = kind == ExprKind::And ? ExprKind::True : ExprKind::Impossible;
    ExprNode node;
    node.kind = kind;
    node.args = std::move(ops);
    return append(std::move(node));
  }

  // Not operands are held apart unnormalized while the rest are normalized at once. For and(a,
  // not(b), not(c)) the result is guard(reference a, blocker or(b, c)), which keeps the original
  // node's source and tag.
  std::int32_t normalize_and(std::int32_t n) {
    std::vector<std::int32_t> ops;
    flatten(n, ExprKind::And, ops);
    std::vector<std::int32_t> positives;
    std::vector<std::int32_t> negated;
    for (std::int32_t op : ops) {
      if (source_[op].kind == ExprKind::Not) {
        negated.push_back(op);
      } else {
        positives.push_back(normalize(op));
      }
    }
    if (!positives.empty() && !negated.empty()) {
      for (std::int32_t& op : negated) op = normalize(source_[op].args[0]);
      const std::int32_t reference = make(ExprKind::And, std::move(positives));
      const std::int32_t blocker = make(ExprKind::Or, std::move(negated));
      const ExprNode& original = source_[n];
      ExprNode guard;
      guard.kind = ExprKind::Guard;
      guard.source = original.source;
      guard.tag = original.tag;
      guard.reference = reference;
      guard.blocker = blocker;
      return append(std::move(guard));
    }
    // With only negated operands no guard forms and the Not nodes stay, so and(not(b), not(c))
    // remains a conjunction of two Nots.
    if (!negated.empty()) {
      for (std::int32_t& op : negated) op = normalize(op);
      return make(ExprKind::And, std::move(negated));
    }
    return make(ExprKind::And, std::move(positives));
  }

  const std::vector<ExprNode>& source_;
  std::vector<std::int32_t> memo_;
  std::vector<ExprNode> arena_;
};

}  // namespace

void normalize_simulation_expressions(semantic::SemanticModel& model) {
  SimulationNormalizer normalizer(model.nodes);
  for (semantic::OutcomeSpec& outcome : model.outcomes) {
    outcome.root = normalizer.normalize(outcome.root);
    for (std::int32_t& root : outcome.competitor_roots) root = normalizer.normalize(root);
  }
  model.nodes = normalizer.take_arena();
}

}  // namespace compile
}  // namespace tervalen

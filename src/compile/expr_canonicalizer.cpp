/*
 * Rebuilds and simplifies the expression nodes of an ExactEvaluationProgram so that structurally
 * equal expressions share one node. canonicalize walks an input node depth-first, memoized per
 * input node, and hands each kind to a helper. Every output node is made through intern_node,
 * whose key of kind code and operand indices returns an existing node when an equal one was built
 * before. The rewrites fold constants, flatten, sort and deduplicate And/Or operands, drop
 * self-negations, factor shared conjuncts out of disjunctions and collapse trivial guards. The
 * driver at the end canonicalizes outcome roots, then competitor roots, and swaps the rebuilt node
 * arrays into the program.
 */
#include "compile/expr_canonicalizer.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

namespace tervalen {
namespace eval {
namespace detail {

namespace {

using semantic::ExprKind;
using semantic::SourceKind;

// canonicalize rejects raw kind codes at or above this bound, taking True as the highest ExprKind
// code.
constexpr std::int32_t kKindCount = static_cast<std::int32_t>(ExprKind::True) + 1;

std::int32_t kind_code(ExprKind kind) { return static_cast<std::int32_t>(kind); }

// Sorting and deduplicating makes operand lists order-independent, so And(b, a) and And(a, a, b)
// get the same key as And(a, b).
void sort_unique(std::vector<int>* values) {
  std::sort(values->begin(), values->end());
  values->erase(std::unique(values->begin(), values->end()), values->end());
}

}  // namespace

// memo has one slot per input node, and -1 means not yet computed. A node whose result is -1
// therefore is recomputed on each visit.
ExactExprCanonicalizer::ExactExprCanonicalizer(const runtime::ExactEvaluationProgram& input_in)
    : input(input_in), output(), memo(input_in.node_kinds.size(), -1), interned() {
  // The leading 0 lets output node i's children lie between offsets i and i + 1 as nodes are
  // appended.
  output.node_child_offsets.push_back(0);
}

ExprKind ExactExprCanonicalizer::output_kind(int node) const {
  return static_cast<ExprKind>(output.node_kinds[static_cast<std::size_t>(node)]);
}

std::vector<int> ExactExprCanonicalizer::output_children(int node) const {
  const std::size_t n = static_cast<std::size_t>(node);
  return std::vector<int>(output.node_children.begin() + output.node_child_offsets[n],
                          output.node_children.begin() + output.node_child_offsets[n + 1]);
}

int ExactExprCanonicalizer::intern_node(std::vector<std::int32_t> key, ExprKind kind,
                                        const std::vector<int>& children, int reference,
                                        int blocker, SourceKind source_kind, int source_index,
                                        int tag) {
  // A key already present returns the stored node and ignores the other arguments, so the key must
  // hold everything that tells nodes apart. The kind code leads every key, keeping keys of
  // different kinds distinct.
  const auto found = interned.find(key);
  if (found != interned.end()) return found->second;
  const std::int32_t index = static_cast<std::int32_t>(output.node_kinds.size());
  // All per-node arrays grow by one together, keeping the new index valid in each. Guards keep
  // their operands in reference and blocker, not in the child list.
  output.node_kinds.push_back(static_cast<std::uint8_t>(kind));
  output.node_children.insert(output.node_children.end(), children.begin(), children.end());
  output.node_child_offsets.push_back(static_cast<std::int32_t>(output.node_children.size()));
  output.node_reference.push_back(reference);
  output.node_blocker.push_back(blocker);
  output.node_source_index.push_back(source_index);
  output.node_source_kind.push_back(static_cast<std::uint8_t>(source_kind));
  output.node_resolved_source.push_back(-1);
  output.node_tags.push_back(tag);
  interned.emplace(std::move(key), index);
  return index;
}

int ExactExprCanonicalizer::intern_constant(ExprKind kind) {
  // A constant's key is its kind code alone, so TRUE and Impossible each get at most one output
  // node.
  return intern_node({kind_code(kind)}, kind, {}, -1, -1, SourceKind::Leaf, -1, 0);
}

int ExactExprCanonicalizer::intern_logical(ExprKind kind, const std::vector<int>& operands) {
  std::vector<std::int32_t> key;
  key.reserve(operands.size() + 2);
  key.push_back(kind_code(kind));
  // drop_self_negations rebuilds this exact layout of kind, operand count and operands to find an
  // interned And, so the two must stay in step.
  key.push_back(static_cast<std::int32_t>(operands.size()));
  key.insert(key.end(), operands.begin(), operands.end());
  return intern_node(std::move(key), kind, operands, -1, -1, SourceKind::Leaf, -1, 0);
}

int ExactExprCanonicalizer::canonicalize(int node) {
  if (node < 0 || static_cast<std::size_t>(node) >= memo.size()) return -1;
  const std::size_t n = static_cast<std::size_t>(node);
  if (memo[n] != -1) return memo[n];
  const std::int32_t raw_kind = input.node_kinds[n];
  // An unknown kind code gives -1.
  if (raw_kind >= kKindCount) return -1;
  const ExprKind kind = static_cast<ExprKind>(raw_kind);
  int result = -1;
  switch (kind) {
    case ExprKind::Event: {
      const std::int32_t source_kind = input.node_source_kind[n];
      const std::int32_t source_index = input.node_source_index[n];
      const std::int32_t tag = input.node_tags[n];
      // An event is identified by source kind, source index and tag, so events with the same
      // source and tag share a node.
      result = intern_node({kind_code(ExprKind::Event), source_kind, source_index, tag},
                           ExprKind::Event, {}, -1, -1, static_cast<SourceKind>(source_kind),
                           source_index, tag);
      break;
    }
    case ExprKind::Not:
      result = canonical_not(node);
      break;
    case ExprKind::Guard: {
      // The blocker goes first: later stages rely on this numbering.
      const int blocker = canonicalize(input.node_blocker[n]);
      const int reference = canonicalize(input.node_reference[n]);
      // If either operand fails, the guard gives -1.
      if (blocker != -1 && reference != -1) result = canonical_guard(reference, blocker);
      break;
    }
    case ExprKind::Impossible:
    case ExprKind::True:
      result = intern_constant(kind);
      break;
    case ExprKind::And:
    case ExprKind::Or:
      result = canonical_logical(node, kind);
      break;
  }
  // The memo is written only after all children are done, so shared subexpressions are built once.
  memo[n] = result;
  return result;
}

int ExactExprCanonicalizer::canonical_not(int node) {
  const std::size_t n = static_cast<std::size_t>(node);
  const std::int32_t begin = input.node_child_offsets[n];
  const std::int32_t end = input.node_child_offsets[n + 1];
  // A not needs exactly one child; any other count gives -1.
  if (end - begin != 1) return -1;
  const int operand = canonicalize(input.node_children[static_cast<std::size_t>(begin)]);
  if (operand == -1) return -1;
  // A never-finishing operand makes the not hold from time 0, and TRUE
  // has always finished.
  if (output_kind(operand) == ExprKind::Impossible) return intern_constant(ExprKind::True);
  if (output_kind(operand) == ExprKind::True) return intern_constant(ExprKind::Impossible);
  return intern_node({kind_code(ExprKind::Not), operand}, ExprKind::Not, {operand}, -1, -1,
                     SourceKind::Leaf, -1, 0);
}

int ExactExprCanonicalizer::canonical_logical(int node, ExprKind kind) {
  const std::size_t n = static_cast<std::size_t>(node);
  const std::int32_t begin = input.node_child_offsets[n];
  const std::int32_t end = input.node_child_offsets[n + 1];
  std::vector<int> collected;
  for (std::int32_t i = begin; i < end; ++i) {
    const int child = canonicalize(input.node_children[static_cast<std::size_t>(i)]);
    // A failed child is left out of the operand list rather than failing the whole And or Or.
    if (child == -1) continue;
    if (output_kind(child) == kind) {
      // Canonical operands are already flat, so one level is enough.
      const std::vector<int> grandchildren = output_children(child);
      collected.insert(collected.end(), grandchildren.begin(), grandchildren.end());
    } else {
      collected.push_back(child);
    }
  }

  const bool is_and = kind == ExprKind::And;
  const ExprKind absorbing = is_and ? ExprKind::Impossible : ExprKind::True;
  const ExprKind neutral = is_and ? ExprKind::True : ExprKind::Impossible;
  std::vector<int> operands;
  operands.reserve(collected.size());
  for (int operand : collected) {
    const ExprKind operand_kind = output_kind(operand);
    // One absorbing operand decides the whole result, and neutral constants are dropped. For
    // example, Or(a, Impossible, a) keeps {a} and returns a.
    if (operand_kind == absorbing) return intern_constant(absorbing);
    if (operand_kind != neutral) operands.push_back(operand);
  }
  sort_unique(&operands);
  if (is_and) drop_self_negations(&operands);

  // With no operand left, the result is the neutral constant, so an And of only TRUEs is TRUE.
  if (operands.empty()) return intern_constant(neutral);
  if (operands.size() == 1) return operands.front();
  if (!is_and) {
    // Only disjunctions are factored, and only after their operands are sorted and distinct, as
    // factored_or expects.
    const int factored = factored_or(operands);
    if (factored != -1) return factored;
  }
  return intern_logical(kind, operands);
}

// A guard finishes with its reference unless the blocker finished strictly
// before; nothing finishes before time 0.
int ExactExprCanonicalizer::canonical_guard(int reference, int blocker) {
  const ExprKind reference_kind = output_kind(reference);
  const ExprKind blocker_kind = output_kind(blocker);
  // A constant reference is returned whatever the blocker: Impossible never finishes, and at time
  // 0 no blocker can have finished strictly before TRUE.
  if (reference_kind == ExprKind::Impossible || reference_kind == ExprKind::True) {
    return reference;
  }
  // A blocker that never finishes, or finishes together with the
  // reference, never blocks.
  if (blocker_kind == ExprKind::Impossible || blocker == reference) return reference;
  // A TRUE blocker has finished at time 0, so it blocks any reference that cannot itself complete
  // at 0, and that guard becomes Impossible.
  if (blocker_kind == ExprKind::True && !exact_expr_can_complete_at_origin(output, reference)) {
    return intern_constant(ExprKind::Impossible);
  }
  // The key orders reference before blocker, so Guard(a, b) and Guard(b, a) stay distinct.
  return intern_node({kind_code(ExprKind::Guard), reference, blocker}, ExprKind::Guard, {},
                     reference, blocker, SourceKind::Leaf, -1, 0);
}

// `x & !x` reads as x and x not finished before it, which always holds:
// the not of the conjunction of the other operands goes.
void ExactExprCanonicalizer::drop_self_negations(std::vector<int>* operands) {
  std::vector<int> positives;
  for (int operand : *operands) {
    if (output_kind(operand) != ExprKind::Not) positives.push_back(operand);
  }
  // Nothing changes when there are no positive operands or no Not operands.
  if (positives.empty() || positives.size() == operands->size()) return;
  int conjunction = positives.front();
  if (positives.size() > 1) {
    // positives are sorted because operands are, matching the key order that intern_logical was
    // given.
    std::vector<std::int32_t> key{kind_code(ExprKind::And),
                                  static_cast<std::int32_t>(positives.size())};
    key.insert(key.end(), positives.begin(), positives.end());
    const auto found = interned.find(key);
    // The conjunction is only looked up, never created: with no interned And of exactly these
    // operands, nothing is dropped. For example, {a, b, Not(And(a, b))} loses the Not when And(a,
    // b) exists.
    if (found == interned.end()) return;
    conjunction = found->second;
  }
  operands->erase(std::remove_if(operands->begin(), operands->end(),
                                 [&](int operand) {
                                   return output_kind(operand) == ExprKind::Not &&
                                          output_children(operand).front() == conjunction;
                                 }),
                  operands->end());
}

void ExactExprCanonicalizer::collect_conjuncts(int node, std::vector<int>* out) {
  // Nested conjunctions expand recursively so every non-And conjunct lands in out; the caller
  // removes duplicates.
  if (output_kind(node) != ExprKind::And) {
    out->push_back(node);
    return;
  }
  for (int child : output_children(node)) collect_conjuncts(child, out);
}

int ExactExprCanonicalizer::factored_or(const std::vector<int>& operands) {
  if (operands.size() < 2) return -1;

  std::vector<std::vector<int>> conjuncts;
  conjuncts.reserve(operands.size());
  for (int operand : operands) {
    std::vector<int> set;
    if (output_kind(operand) == ExprKind::And) {
      for (int child : output_children(operand)) collect_conjuncts(child, &set);
    } else {
      set.push_back(operand);
    }
    sort_unique(&set);
    if (set.empty()) return -1;
    conjuncts.push_back(std::move(set));
  }

  // common is intersected across all operands, and an empty intersection at any step means no
  // shared conjunct, so the result is -1.
  std::vector<int> common = conjuncts.front();
  for (std::size_t i = 1; i < conjuncts.size(); ++i) {
    std::vector<int> next;
    std::set_intersection(common.begin(), common.end(), conjuncts[i].begin(), conjuncts[i].end(),
                          std::back_inserter(next));
    common = std::move(next);
    if (common.empty()) return -1;
  }

  auto conjunction = [this](std::vector<int> items) {
    sort_unique(&items);
    return items.size() == 1 ? items.front() : intern_logical(ExprKind::And, items);
  };

  std::vector<int> residual_nodes;
  residual_nodes.reserve(conjuncts.size());
  for (const std::vector<int>& set : conjuncts) {
    std::vector<int> residual;
    std::set_difference(set.begin(), set.end(), common.begin(), common.end(),
                        std::back_inserter(residual));
    // An operand made only of common conjuncts absorbs the others.
    if (residual.empty()) return conjunction(common);
    residual_nodes.push_back(residual.size() == 1 ? residual.front()
                                                  : intern_logical(ExprKind::And, residual));
  }
  sort_unique(&residual_nodes);

  int rest = residual_nodes.front();
  if (residual_nodes.size() > 1) {
    // Residuals are factored again, falling back to a plain Or. For example, And(a, b) or And(a,
    // c) gives common {a}, residuals b and c, rest Or(b, c), and result And(a, Or(b, c)).
    rest = factored_or(residual_nodes);
    if (rest == -1) rest = intern_logical(ExprKind::Or, residual_nodes);
  }
  common.push_back(rest);
  // conjunction sorts common together with rest before interning, so the result shares a node with
  // any equal And built elsewhere.
  return conjunction(std::move(common));
}

bool exact_expr_can_complete_at_origin(const runtime::ExactEvaluationProgram& program, int expr) {
  // An index out of range cannot complete at 0.
  if (expr < 0 || static_cast<std::size_t>(expr) >= program.node_kinds.size()) return false;
  const std::size_t e = static_cast<std::size_t>(expr);
  const std::int32_t begin = program.node_child_offsets[e];
  const std::int32_t end = program.node_child_offsets[e + 1];
  switch (static_cast<ExprKind>(program.node_kinds[e])) {
    case ExprKind::Not:
    case ExprKind::True:
      return true;
    // Every child must be able to complete, so an empty And gives true.
    case ExprKind::And:
      for (std::int32_t c = begin; c < end; ++c) {
        if (!exact_expr_can_complete_at_origin(program,
                                               program.node_children[static_cast<std::size_t>(c)])) {
          return false;
        }
      }
      return true;
    // Only one child is needed, so an empty Or gives false.
    case ExprKind::Or:
      for (std::int32_t c = begin; c < end; ++c) {
        if (exact_expr_can_complete_at_origin(program,
                                              program.node_children[static_cast<std::size_t>(c)])) {
          return true;
        }
      }
      return false;
    case ExprKind::Guard:
      return exact_expr_can_complete_at_origin(program, program.node_reference[e]);
    // Events, Impossible and unknown kinds give false.
    default:
      return false;
  }
}

void canonicalize_exact_evaluation_program_expressions(runtime::ExactEvaluationProgram* program) {
  // The canonicalizer reads the node arrays through a reference to this program, so those arrays
  // are replaced only after every root is done.
  ExactExprCanonicalizer canonicalizer(*program);
  // Roots first, in outcome order, then competitor roots: this fixes the numbering.
  for (std::int32_t& root : program->outcome_roots) root = canonicalizer.canonicalize(root);
  // An invalid root becomes -1.
  for (std::int32_t& root : program->competitor_roots) root = canonicalizer.canonicalize(root);

  // Only the node arrays are replaced. Leaves, pools, triggers and outcome arrays stay as they
  // are, with the roots rewritten above.
  runtime::ExactEvaluationProgram& output = canonicalizer.output;
  program->node_kinds = std::move(output.node_kinds);
  program->node_child_offsets = std::move(output.node_child_offsets);
  program->node_children = std::move(output.node_children);
  program->node_reference = std::move(output.node_reference);
  program->node_blocker = std::move(output.node_blocker);
  program->node_source_index = std::move(output.node_source_index);
  program->node_source_kind = std::move(output.node_source_kind);
  program->node_resolved_source = std::move(output.node_resolved_source);
  program->node_tags = std::move(output.node_tags);
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

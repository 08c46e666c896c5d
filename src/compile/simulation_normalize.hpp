#pragma once

#include "compile/semantic_model.hpp"

namespace tervalen {
namespace compile {

// Rewrites the outcome expressions into the form the trial evaluator
// computes: nested and/or flattened, and a conjunction with negated operands
// turned into a guard whose blocker is the disjunction of the negated events.
// The node arena is rebuilt with only the nodes the outcomes reach.
void normalize_simulation_expressions(semantic::SemanticModel& model);

}  // namespace compile
}  // namespace tervalen

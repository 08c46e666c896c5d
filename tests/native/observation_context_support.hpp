#pragma once

// A native likelihood context built as the R-side maker builds it, for a
// model whose outcomes are plain labels: one projected variant per
// component and the identity observation plan for each.

#include <cstddef>
#include <string>
#include <vector>

#include "compile/variant_projection.hpp"
#include "eval/observation/likelihood_context.hpp"
#include "projection_test_support.hpp"

namespace tervalen {
namespace testing_support {

inline void complete_identity_context(const ModelBuilder& b, const std::vector<std::string>& ids,
                                      const std::vector<std::string>& labels,
                                      compile::CompiledModel* compiled,
                                      eval::detail::NativeLikelihoodContext* context) {
  using namespace eval::detail;
  for (const auto& component : b.model.components) {
    compile::detail::VariantProjector projector(b.model, component);
    compiled->variants.push_back(projector.project());
  }
  const CodeMap components = make_code_map(ids);
  const CodeMap outcomes = make_code_map(labels);
  context->leaf_count = b.model.leaves.size();
  context->outcome_count = labels.size();
  context->observation_plans.resize(ids.size() + 1);
  for (const auto& variant : compiled->variants) {
    auto& plan = context->observation_plans[components.at(variant.component_id)];
    plan.present = true;
    plan.branches_by_code.resize(labels.size() + 1);
    plan.rt_missing_branches_by_code.resize(labels.size() + 1);
    for (const auto& outcome : variant.model.outcomes) {
      add_observed_branches(
          &plan, make_outcome_branches(outcomes.at(outcome.label), nullptr, outcomes), false, -1);
    }
  }
  complete_native_likelihood_context(context, b.model, *compiled, components, outcomes, false,
                                     nullptr);
}

}  // namespace testing_support
}  // namespace tervalen

/*
 * Builds a native likelihood context for a race of three leaves with two weighted components and
 * one identifier without a variant, and checks what completing it fills in. Each component is
 * projected into a compiled variant, identity observation plans are filed under component codes,
 * and complete_native_likelihood_context then derives the per-variant plans, mixture weights and
 * workspace pool from them. Further tests check how code maps number repeated labels, how
 * build_exact_plan_cache maps component codes to variants, and how workspace pool leases are
 * handed out and returned.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "compile/variant_projection.hpp"
#include "error_support.hpp"
#include "eval/observation/likelihood_context.hpp"
#include "projection_test_support.hpp"

namespace tervalen {
namespace {

using namespace eval::detail;
using testing_support::ModelBuilder;

// A race of A, B and C; component x switches C off, y switches A off and z
// is an identifier without a variant.
ModelBuilder mixture_model() {
  ModelBuilder b;
  b.leaf("A");
  b.leaf("B");
  b.leaf("C");
  b.outcome("A", b.ev(0));
  b.outcome("B", b.ev(1));
  b.outcome("C", b.ev(2));
  b.component("x", {0, 1}).weight = 1.0;
  b.component("y", {1, 2}).weight = 3.0;
  return b;
}

// Variants come out in component order, so variants[0] is x and variants[1] is y; every
// component's projection is appended, even one whose id repeats another.
compile::CompiledModel project_all(const semantic::SemanticModel& model) {
  compile::CompiledModel compiled;
  for (const semantic::ComponentSpec& component : model.components) {
    compile::detail::VariantProjector projector(model, component);
    compiled.variants.push_back(projector.project());
  }
  return compiled;
}

// Each variant's outcomes observed as themselves, as the prep reader side
// files them when no outcome has options.
std::vector<ComponentObservationPlan> identity_plans(const compile::CompiledModel& compiled,
                                                     const CodeMap& component_codes,
                                                     const CodeMap& outcome_codes) {
  // Component codes start at 1, so slot 0 stays an absent plan and the vector needs one more entry
  // than there are components; z has no variant, so its plan is never marked present.
  std::vector<ComponentObservationPlan> plans(component_codes.size() + 1);
  for (const auto& variant : compiled.variants) {
    // at() throws if a variant's component has no code.
    auto& plan = plans[component_codes.at(variant.component_id)];
    plan.present = true;
    // Branch tables are indexed by outcome code the same way, hence the extra entry here too.
    plan.branches_by_code.resize(outcome_codes.size() + 1);
    plan.rt_missing_branches_by_code.resize(outcome_codes.size() + 1);
    for (const auto& outcome : variant.model.outcomes) {
      const std::int32_t code = outcome_codes.at(outcome.label);
      add_observed_branches(&plan, make_outcome_branches(code, nullptr, outcome_codes), false, -1);
    }
  }
  return plans;
}

// Keeps the builder whose model the compiled variants and context were made from alongside them.
struct Built {
  ModelBuilder builder;
  compile::CompiledModel compiled;
  NativeLikelihoodContext context;
};

Built build(bool diagnostics) {
  // The compiled model and context start empty and are filled below from the builder's model.
  Built built{mixture_model(), {}, {}};
  const auto& model = built.builder.model;
  built.compiled = project_all(model);
  const CodeMap components = make_code_map({"x", "y", "z"});
  const CodeMap outcomes = make_code_map({"A", "B", "C"});
  built.context.leaf_count = model.leaves.size();
  built.context.outcome_count = 3;
  built.context.observation_plans = identity_plans(built.compiled, components, outcomes);
  // Runs after the observation plans are filed, as it works on them: afterwards the plans of x and
  // y carry a code_count. The diagnostics flag decides whether complexity metrics are collected.
  complete_native_likelihood_context(&built.context, model, built.compiled, components, outcomes,
                                     diagnostics, nullptr);
  return built;
}

TEST(LikelihoodContext, CodeMapsKeepTheFirstCodeOfARepeat) {
  // Codes are 1-based positions in the list: the second "b" is dropped but still uses up position
  // 3, so "c" gets 4 rather than 3.
  const CodeMap codes = make_code_map({"b", "a", "b", "c"});
  EXPECT_EQ(codes.size(), 3u);
  EXPECT_EQ(codes.at("b"), 1);
  EXPECT_EQ(codes.at("a"), 2);
  EXPECT_EQ(codes.at("c"), 4);
}

TEST(LikelihoodContext, MixtureOfTwoVariantsAndAnIdentifierWithout) {
  for (bool diagnostics : {false, true}) {
    SCOPED_TRACE(diagnostics);
    const Built built = build(diagnostics);
    const NativeLikelihoodContext& c = built.context;
    // Indexed by component code: slot 0 is unused, x (code 1) maps to variant 0, y (code 2) to
    // variant 1 and z (code 3) to none.
    EXPECT_EQ(c.variant_by_component, (std::vector<std::int32_t>{-1, 0, 1, -1}));
    ASSERT_EQ(c.plans.size(), 2u);
    EXPECT_EQ(c.complexity_metrics.size(), diagnostics ? 2u : 0u);
    EXPECT_EQ(c.leaf_row_offsets,
              (std::vector<std::vector<std::int32_t>>{{0, 1}, {1, 2}}));
    EXPECT_TRUE(c.direct_observation);
    // Active entries are component codes, and weights are normalised over them: 1 / (1 + 3) = 0.25
    // for x and 3 / 4 = 0.75 for y. The reference here is code 1, x.
    EXPECT_EQ(c.mixture.active, (std::vector<std::int32_t>{1, 2}));
    EXPECT_NEAR(c.mixture.entries[1].weight, 0.25, 1e-15);
    EXPECT_NEAR(c.mixture.entries[2].weight, 0.75, 1e-15);
    EXPECT_EQ(c.mixture.reference, 1);
    // Compiled only where there is a variant; z keeps its raw state.
    EXPECT_EQ(c.observation_plans[1].code_count, 4);
    EXPECT_EQ(c.observation_plans[2].code_count, 4);
    EXPECT_EQ(c.observation_plans[3].code_count, -1);
    EXPECT_EQ(c.observation_plans[0].code_count, -1);
    // x never produces C: its plan for label C is the constant log -inf.
    const auto& x_c = c.observation_plans[1].log_plans[3];
    EXPECT_EQ(x_c.nodes.at(x_c.root).op, ObservationPlanOp::Constant);
    // log_plans are indexed by outcome code, 1 being A and 3 being C.
    const auto& x_a = c.observation_plans[1].log_plans[1];
    EXPECT_EQ(x_a.nodes.at(x_a.root).op, ObservationPlanOp::OutcomeLogDensity);
    // One workspace plan per variant; no lease has been taken yet, so nothing is idle.
    ASSERT_NE(c.workspace_pool, nullptr);
    EXPECT_EQ(c.workspace_pool->plan_count, 2u);
    EXPECT_EQ(c.workspace_pool->idle_count(), 0u);
  }
}

TEST(LikelihoodContext, VariantOfAnUnknownComponentFails) {
  // The component code map holds only x, so the variant projected from y has no code to file
  // under.
  const ModelBuilder b = mixture_model();
  const compile::CompiledModel compiled = project_all(b.model);
  std::vector<std::int32_t> by_component;
  std::vector<ExactVariantPlan> plans;
  EXPECT_EQ(tervalen_test::thrown_message([&] {
              build_exact_plan_cache(compiled, make_code_map({"x"}), make_code_map({"A", "B", "C"}),
                                     1, 3, &by_component, &plans, nullptr);
            }),
            "exact evaluator found no prepared component code for 'y'");
}

TEST(LikelihoodContext, LaterVariantOfOneCodeWins) {
  ModelBuilder b = mixture_model();
  // Renaming y to x gives both variants code 1; the entry for code 1 then points at the second
  // variant (index 1), while both exact plans are still built.
  b.model.components[1].id = "x";
  const compile::CompiledModel compiled = project_all(b.model);
  std::vector<std::int32_t> by_component;
  std::vector<ExactVariantPlan> plans;
  build_exact_plan_cache(compiled, make_code_map({"x"}), make_code_map({"A", "B", "C"}), 1, 3,
                         &by_component, &plans, nullptr);
  EXPECT_EQ(by_component, (std::vector<std::int32_t>{-1, 1}));
  EXPECT_EQ(plans.size(), 2u);
}

int cells_made = 0;
// Cell factory for the pool: counts its calls and hands the owner back as the cell, so the test
// can see when a cell was made and from what.
void* count_cell(void* owner) {
  ++cells_made;
  return owner;
}

TEST(LikelihoodWorkspacePool, LeasesComeBackOnEveryExitPath) {
  cells_made = 0;
  int owner = 0;
  // 3 is the plan count each pooled workspace is made with, as the first lease shows.
  LikelihoodWorkspacePool pool(3, &count_cell);
  const PooledLikelihoodWorkspace* first = nullptr;
  {
    LikelihoodWorkspacePool::Lease lease(&pool);  // no owner yet: no cell
    first = &lease.entry();
    EXPECT_EQ(lease.workspace().plan_count, 3u);
    EXPECT_EQ(lease.entry().protect_cell, nullptr);
  }
  // The lease's destructor put its entry back.
  EXPECT_EQ(pool.idle_count(), 1u);
  pool.set_owner(&owner);
  // An idle entry is reused before a new one is made, and unwinding from the throw still returns
  // it.
  EXPECT_THROW(
      {
        LikelihoodWorkspacePool::Lease lease(&pool);
        EXPECT_EQ(&lease.entry(), first);
        throw std::runtime_error("evaluation failed midway");
      },
      std::runtime_error);
  EXPECT_EQ(pool.idle_count(), 1u);
  {
    LikelihoodWorkspacePool::Lease a(&pool);
    LikelihoodWorkspacePool::Lease b(&pool);
    EXPECT_EQ(&a.entry(), first);
    // With the one idle entry taken by a, b gets a fresh entry, and since an owner is now set, its
    // cell is made from that owner.
    EXPECT_NE(&b.entry(), first);
    EXPECT_EQ(b.entry().protect_cell, &owner);
    EXPECT_EQ(pool.idle_count(), 0u);
  }
  // Only b's fresh entry had a cell made; the first entry was made while there was no owner, and
  // reusing it called the factory neither time.
  EXPECT_EQ(cells_made, 1);
  EXPECT_EQ(pool.idle_count(), 2u);
  // Locals are destroyed in reverse order, so b went back before a.
  LikelihoodWorkspacePool::Lease again(&pool);
  EXPECT_EQ(&again.entry(), first);  // a went back last, so it heads the list
}

}  // namespace
}  // namespace tervalen

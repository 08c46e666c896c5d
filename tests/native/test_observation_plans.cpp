/*
 * Unit tests for the observation plan builders, from single weighted plans up to compiled
 * per-component plans and the component mixture. Weighted probability and log-density plans are
 * checked by their node shape and root, and log wrapping by its constant folding. Guess options,
 * label mapping and NA mappings are checked by the branches they place under each observed code.
 * Compilation is checked through the probability and log plan of each code, with and without a
 * time. The direct flag, outcome-term merging and mixture weights each have their own cases, while
 * empty_plan, shape and root build a blank plan or read a built one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "error_support.hpp"
#include "eval/observation/observation_plans.hpp"

namespace tervalen {
namespace {

using namespace eval::detail;
using Op = ObservationPlanOp;
using Kind = ObservationPlanValueKind;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Observed labels take codes 1 to 3; code 0 is left out, and add_observed_branches rejects it
// below.
const CodeMap kCodes = {{"A", 1}, {"B", 2}, {"C", 3}};

// Both branch tables are sized to outcome_count + 1, so a table is indexed by code 1 to
// outcome_count directly. Index 0 stays empty because add_observed_branches rejects code 0.
ComponentObservationPlan empty_plan(int outcome_count) {
  ComponentObservationPlan plan;
  plan.present = true;
  plan.branches_by_code.resize(outcome_count + 1);
  plan.rt_missing_branches_by_code.resize(outcome_count + 1);
  return plan;
}

// Ops of the plan's nodes in order, then the root, e.g. "2 2 5 | 2".
std::string shape(const ObservationProbabilityPlan& plan) {
  std::string out;
  // Ops are written as their enum integers, so every expected string changes if ObservationPlanOp
  // is renumbered.
  for (const auto& node : plan.nodes) out += std::to_string(static_cast<int>(node.op)) + " ";
  return out + "| " + std::to_string(plan.root);
}

const ObservationPlanNode& root(const ObservationProbabilityPlan& plan) {
  // at() throws on a root outside nodes instead of reading past the vector.
  return plan.nodes.at(static_cast<std::size_t>(plan.root));
}

TEST(ObservationPlanBuilders, WeightedPlansKeepOnlyUsableWeights) {
  struct Case {
    std::vector<double> weights;
    std::string probability_shape;
    std::string log_shape;
  };
  // A zero, negative, infinite or NaN weight is dropped. With no usable weight the plan is one
  // constant node, and with one it is a single node. With two, a combining node is appended as
  // root 2 over the two kept branches.
  const std::vector<Case> cases = {
      {{}, "0 | 0", "0 | 0"},
      {{0.0, -1.0, kInf, std::nan("")}, "0 | 0", "0 | 0"},
      {{0.5}, "2 | 0", "1 | 0"},
      {{0.5, 0.0, 0.25}, "2 2 5 | 2", "1 1 5 | 2"},
  };
  for (const Case& c : cases) {
    std::vector<ObservedBranch> branches;
    for (double w : c.weights) branches.push_back(ObservedBranch{2, w, false});
    const auto probability = make_weighted_probability_plan(branches);
    const auto log_density = make_weighted_log_density_plan(branches);
    EXPECT_EQ(shape(probability), c.probability_shape);
    EXPECT_EQ(shape(log_density), c.log_shape);
    EXPECT_EQ(probability.kind, Kind::Probability);
    EXPECT_EQ(log_density.kind, Kind::Log);
    // The constant of an empty plan is 0 as a probability and -inf as a log density.
    if (root(probability).op == Op::Constant) {
      EXPECT_EQ(root(probability).value, 0.0);
      EXPECT_EQ(root(log_density).value, -kInf);
    }
  }
  const auto sum = make_weighted_probability_plan(
      {ObservedBranch{1, 0.5, false}, ObservedBranch{3, 0.25, true}});
  // The combining node lists its children by index, and each branch node keeps its branch's
  // outcome and weight, here outcome 3 and weight 0.25.
  EXPECT_EQ(sum.children, (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(root(sum).child_count, 2);
  EXPECT_EQ(sum.nodes[1].outcome, 3);
  EXPECT_EQ(sum.nodes[1].weight, 0.25);
}

TEST(ObservationPlanBuilders, LogWrapFoldsConstantsAndWrapsTheRest) {
  ObservationProbabilityPlan empty;
  // A plan with no nodes wraps to the constant -inf.
  EXPECT_EQ(root(wrap_observation_plan_log(empty)).value, -kInf);

  // Constants are folded instead of wrapped: probability 1 gives log 0 and 0.5 gives log(0.5),
  // while 0, a negative value or infinity give -inf.
  const auto one = wrap_observation_plan_log(make_constant_observation_plan(Kind::Probability, 1.0));
  EXPECT_EQ(shape(one), "0 | 0");
  EXPECT_EQ(one.kind, Kind::Log);
  EXPECT_EQ(root(one).value, 0.0);
  const auto half = wrap_observation_plan_log(make_constant_observation_plan(Kind::Probability, 0.5));
  EXPECT_NEAR(root(half).value, std::log(0.5), 1e-15);
  for (double bad : {0.0, -0.5, kInf}) {
    EXPECT_EQ(root(wrap_observation_plan_log(make_constant_observation_plan(Kind::Probability, bad)))
                  .value,
              -kInf);
  }

  // A plan that is already a log density comes back unchanged.
  const auto log_plan = make_weighted_log_density_plan({ObservedBranch{1, 1.0, false}});
  EXPECT_EQ(shape(wrap_observation_plan_log(log_plan)), "1 | 0");

  // Any other probability plan gets one wrap node appended, here index 3 over the former root 2,
  // and its kind becomes Log.
  const auto wrapped = wrap_observation_plan_log(
      make_weighted_probability_plan({ObservedBranch{1, 1.0, false}, ObservedBranch{2, 1.0, false}}));
  EXPECT_EQ(shape(wrapped), "2 2 5 6 | 3");
  EXPECT_EQ(wrapped.kind, Kind::Log);
  EXPECT_EQ(wrapped.children.back(), 2);
}

TEST(ObservationBranches, OptionsFailWithTheirMessages) {
  GuessOption unequal{{"A", "B"}, {1.0}, "keep"};
  GuessOption policy{{"A"}, {1.0}, "drop"};
  GuessOption unreadable_policy{{"A"}, {1.0}, ""};
  GuessOption unknown{{"A", "Z"}, {0.5, 0.5}, "na"};
  struct Case {
    const GuessOption* guess;
    std::string message;
  };
  // Each bad input throws its own message: labels and weights of unequal length, an rt_policy
  // other than keep or na (the empty string included), and a label missing from the code map.
  for (const Case& c : std::vector<Case>{
           {&unequal, "guess option requires labels and weights of equal length"},
           {&policy, "guess rt_policy must be 'keep' or 'na'"},
           {&unreadable_policy, "guess rt_policy must be 'keep' or 'na'"},
           {&unknown, "guess option refers to unknown observed label 'Z'"}}) {
    EXPECT_EQ(tervalen_test::thrown_message([&] { make_outcome_branches(1, c.guess, kCodes); }),
              c.message);
  }
  EXPECT_EQ(tervalen_test::thrown_message([] { mapped_outcome_code("Q", kCodes); }),
            "map_outcome_to refers to unknown observed label 'Q'");
  // With three outcomes only codes 1 to 3 are accepted, so both 4 and 0 are rejected.
  ComponentObservationPlan plan = empty_plan(3);
  EXPECT_EQ(tervalen_test::thrown_message([&] {
              add_observed_branches(&plan, {{4, ObservedBranch{1, 1.0, false}}}, false, -1);
            }),
            "observation plan produced an invalid observed outcome code");
  EXPECT_EQ(tervalen_test::thrown_message([&] {
              add_observed_branches(&plan, {{0, ObservedBranch{1, 1.0, false}}}, false, -1);
            }),
            "observation plan produced an invalid observed outcome code");
}

TEST(ObservationBranches, GuessesMappingsAndDroppedWeightsLandOnTheirCodes) {
  ComponentObservationPlan plan = empty_plan(3);
  // Outcome A guessed as A 0.8 / B 0.2 with its time; outcome B guessed with
  // the time missing; outcome C mapped to A.
  GuessOption keep{{"A", "B"}, {0.8, 0.2}, "keep"};
  GuessOption na{{"A", "B"}, {0.3, 0.7}, "na"};
  // With policy keep, each guessed label lands under branches_by_code of its own code, A with 0.8
  // and B with 0.2.
  add_observed_branches(&plan, make_outcome_branches(1, &keep, kCodes), false, -1);
  // With policy na, the guesses go to rt_missing_branches_by_code instead, A with 0.3 and B with
  // 0.7.
  add_observed_branches(&plan, make_outcome_branches(2, &na, kCodes), false, -1);
  // The last argument sends outcome 3's own branch to code 1 (A), so code 3 gets nothing; five
  // branches are recorded in all.
  add_observed_branches(&plan, make_outcome_branches(3, nullptr, kCodes), false,
                        mapped_outcome_code("A", kCodes));
  ASSERT_EQ(plan.branches_by_code[1].size(), 2u);
  EXPECT_EQ(plan.branches_by_code[1][0].outcome, 1);
  EXPECT_EQ(plan.branches_by_code[1][0].weight, 0.8);
  EXPECT_EQ(plan.branches_by_code[1][1].outcome, 3);
  ASSERT_EQ(plan.branches_by_code[2].size(), 1u);
  EXPECT_EQ(plan.branches_by_code[2][0].weight, 0.2);
  ASSERT_EQ(plan.rt_missing_branches_by_code[1].size(), 1u);
  EXPECT_EQ(plan.rt_missing_branches_by_code[1][0].outcome, 2);
  EXPECT_EQ(plan.rt_missing_branches_by_code[1][0].weight, 0.3);
  EXPECT_EQ(plan.rt_missing_branches_by_code[2][0].weight, 0.7);
  EXPECT_TRUE(plan.branches_by_code[3].empty());
  EXPECT_EQ(plan.all_branches.size(), 5u);
  EXPECT_FALSE(plan.has_na_mapping);

  // All weights zero: nothing kept, and not an NA mapping either.
  GuessOption zero{{"A", "B"}, {0.0, 0.0}, "keep"};
  // With the NA flag set, zero weights leave nothing. The unmapped outcome 3 below sets
  // has_na_mapping without adding a branch.
  add_observed_branches(&plan, make_outcome_branches(3, &zero, kCodes), true, -1);
  EXPECT_FALSE(plan.has_na_mapping);
  EXPECT_EQ(plan.all_branches.size(), 5u);
  add_observed_branches(&plan, make_outcome_branches(3, nullptr, kCodes), true, -1);
  EXPECT_TRUE(plan.has_na_mapping);
  EXPECT_EQ(plan.all_branches.size(), 5u);
}

TEST(ObservationCompile, LabelPlansAndBothNoLabelCases) {
  struct Case {
    bool terminal;
    bool na_outcome;
    bool observed;
    std::string no_label_shape;
  };
  // A terminal plan without an NA mapping gets a single no-label node. An NA mapping or a
  // non-terminal plan gives one minus the sum of the observed branches, with the combining node at
  // index 2 and the one-minus node as root 3.
  const std::vector<Case> cases = {
      {true, false, true, "3 | 0"},
      {true, true, true, "2 2 5 4 | 3"},
      {false, false, true, "2 2 5 4 | 3"},
      // Nothing observed: 1 minus the constant 0 of the empty branch list.
      {false, false, false, "0 4 | 1"},
      {true, true, false, "0 4 | 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no_label_shape);
    ComponentObservationPlan plan = empty_plan(2);
    if (c.observed) {
      GuessOption na{{"A"}, {1.0}, "na"};
      add_observed_branches(&plan, make_outcome_branches(1, nullptr, kCodes), false, -1);
      add_observed_branches(&plan, make_outcome_branches(2, &na, kCodes), false, -1);
    }
    if (c.na_outcome) {
      add_observed_branches(&plan, make_outcome_branches(2, nullptr, kCodes), true, -1);
    }
    // Compilation clears the branch tables and fills 2 * code_count plans of each kind. Code c
    // with its time sits at index c, and with its time missing at code_count + c. Here code_count
    // is 3, one more than the outcome count.
    compile_component_observation_probability_plans(&plan, c.terminal);
    EXPECT_EQ(plan.code_count, 3);
    ASSERT_EQ(plan.log_plans.size(), 6u);
    ASSERT_EQ(plan.probability_plans.size(), 6u);
    EXPECT_EQ(shape(plan.probability_plans[0]), c.no_label_shape);
    if (!c.observed) EXPECT_EQ(plan.probability_plans[0].nodes[0].value, 0.0);
    EXPECT_EQ(plan.log_plans[0].kind, Kind::Log);
    EXPECT_TRUE(plan.branches_by_code.empty());
    EXPECT_TRUE(plan.all_branches.empty());
    EXPECT_FALSE(plan.has_na_mapping);
    // Entry code_count (code 0 with the time missing) is never filled.
    EXPECT_EQ(root(plan.log_plans[3]).value, -kInf);
    EXPECT_EQ(root(plan.probability_plans[3]).value, 0.0);
    if (!c.observed) continue;
    // Label A: the density of outcome 1; with the time missing, outcome 1
    // observed as itself plus outcome 2 guessed as A without its time.
    EXPECT_EQ(shape(plan.log_plans[1]), "1 | 0");
    EXPECT_EQ(shape(plan.probability_plans[1]), "2 2 5 | 2");
    EXPECT_EQ(plan.probability_plans[1].nodes[1].outcome, 2);
    EXPECT_EQ(shape(plan.probability_plans[4]), "2 2 5 | 2");
    // The log plan of a probability sum is that sum with a wrap node appended as root 3.
    EXPECT_EQ(shape(plan.log_plans[4]), "2 2 5 6 | 3");
    // Label B is never observed.
    EXPECT_EQ(root(plan.log_plans[2]).value, -kInf);
    EXPECT_EQ(root(plan.probability_plans[5]).value, 0.0);
    // Label B with its time missing has the single constant -inf as its log plan, not a wrapped
    // node.
    EXPECT_EQ(shape(plan.log_plans[5]), "0 | 0");
    EXPECT_EQ(root(plan.log_plans[5]).value, -kInf);
  }
}

TEST(ObservationCompile, DirectFlagNeedsEveryPresentPlanToBeTheIdentity) {
  auto identity = [] {
    ComponentObservationPlan plan = empty_plan(2);
    add_observed_branches(&plan, make_outcome_branches(1, nullptr, kCodes), false, -1);
    add_observed_branches(&plan, make_outcome_branches(2, nullptr, kCodes), false, -1);
    return plan;
  };
  // A lone default plan and an identity plan, with each outcome on its own code at weight 1, are
  // both direct.
  std::vector<ComponentObservationPlan> plans(1);
  EXPECT_TRUE(observation_plans_are_direct(plans));
  plans.push_back(identity());
  EXPECT_TRUE(observation_plans_are_direct(plans));

  struct Case {
    std::string name;
    std::int32_t outcome;
    double weight;
    bool rt_missing;
    std::int32_t mapped;
    bool direct;
  };
  // A weight within 1e-12 of 1 still counts as 1. A weight 1e-9 off, a branch with its time
  // missing, or outcome 1 landing on code 2 each make the set not direct.
  for (const Case& c : std::vector<Case>{{"weight within 1e-12", 2, 1.0 + 5e-13, false, -1, true},
                                         {"weight off by 1e-9", 2, 1.0 - 1e-9, false, -1, false},
                                         {"time missing", 2, 1.0, true, -1, false},
                                         {"mapped elsewhere", 1, 1.0, false, 2, false}}) {
    SCOPED_TRACE(c.name);
    std::vector<ComponentObservationPlan> set(2);
    set[1] = empty_plan(2);
    add_observed_branches(&set[1], make_outcome_branches(1, nullptr, kCodes), false, -1);
    add_observed_branches(&set[1], {{2, ObservedBranch{c.outcome, c.weight, c.rt_missing}}}, false,
                          c.mapped);
    EXPECT_EQ(observation_plans_are_direct(set), c.direct);
    // An absent component does not count.
    set[1].present = false;
    EXPECT_TRUE(observation_plans_are_direct(set));
  }
}

TEST(ObservationCompile, OutcomeTermsMergeBySlot) {
  ExactVariantPlan variant;
  // Outcome codes 1, 2 and 3 map to slots 1, 0 and 2; index 0 has no slot.
  variant.outcome_index_by_code = {-1, 1, 0, 2};
  const auto plan = make_weighted_probability_plan({ObservedBranch{1, 0.5, false},
                                                    ObservedBranch{2, 0.25, true},
                                                    ObservedBranch{1, 0.125, false}});
  std::vector<ExactOutcomeTerm> terms;
  // Branches on the same slot merge by adding weights, 0.5 + 0.125 = 0.625 for outcome 1. The
  // time-missing flag of outcome 2 does not keep it out, and here terms follow the order in which
  // their slots first appear.
  append_exact_outcome_term(variant, plan, plan.root, &terms);
  ASSERT_EQ(terms.size(), 2u);
  EXPECT_EQ(terms[0].outcome_slot, 1);
  EXPECT_EQ(terms[0].weight, 0.625);
  EXPECT_EQ(terms[1].outcome_slot, 0);
  EXPECT_EQ(terms[1].weight, 0.25);
  const auto constant = make_constant_observation_plan(Kind::Probability, 1.0);
  // A constant plan has no outcome, so it adds no term.
  append_exact_outcome_term(variant, constant, constant.root, &terms);
  EXPECT_EQ(terms.size(), 2u);
}

// An empty weight_param means the component has none, as with u below, which gets -1.
semantic::ComponentSpec component(const std::string& id, double weight,
                                  const std::string& weight_param = "") {
  semantic::ComponentSpec spec;
  spec.id = id;
  spec.weight = weight;
  spec.weight_param = weight_param;
  return spec;
}

TEST(ComponentMixture, FixedWeightsAreNormalisedOverActiveComponents) {
  semantic::SemanticModel model;
  model.components = {component("x", 2.0), component("y", 6.0), component("z", 4.0)};
  model.reference_component = "y";
  const CodeMap codes = {{"x", 1}, {"y", 2}, {"z", 3}};
  std::vector<ComponentObservationPlan> plans(4);
  plans[1].present = plans[2].present = true;  // z has no variant
  // The last vector gives a variant per code, and only x and y have one, so only they are active.
  // Their weights are normalised over 2 + 6: 2/8 = 0.25 and 6/8 = 0.75. z keeps its raw 4.0, code
  // 0 gets 0, and the reference is y's code 2.
  const auto mixture = build_component_mixture_plan(model, codes, plans, {-1, 0, 1, -1});
  EXPECT_FALSE(mixture.sample_mode);
  EXPECT_EQ(mixture.reference, 2);
  EXPECT_EQ(mixture.active, (std::vector<std::int32_t>{1, 2}));
  ASSERT_EQ(mixture.entries.size(), 4u);
  EXPECT_NEAR(mixture.entries[1].weight, 0.25, 1e-15);
  EXPECT_NEAR(mixture.entries[2].weight, 0.75, 1e-15);
  EXPECT_EQ(mixture.entries[3].weight, 4.0);
  EXPECT_EQ(mixture.entries[0].weight, 0.0);
  EXPECT_EQ(mixture.weight_param_count, 0);
}

TEST(ComponentMixture, SampleModeKeepsWeightsAndNumbersDistinctParameters) {
  semantic::SemanticModel model;
  model.component_mode = "sample";
  model.components = {component("x", 2.0, "wx"), component("y", 6.0, "wy"),
                      component("z", 1.0, "wx"), component("u", 3.0)};
  const CodeMap codes = {{"x", 1}, {"y", 2}, {"z", 3}, {"u", 4}};
  std::vector<ComponentObservationPlan> plans(5);
  plans[2].present = plans[3].present = plans[4].present = true;
  // In sample mode weights stay raw, so y keeps 6.0. Weight parameters are numbered by distinct
  // name in component order, wx as 0 and wy as 1. z therefore reuses 0, u without one gets -1, and
  // x is numbered though inactive.
  const auto mixture = build_component_mixture_plan(model, codes, plans, {-1, -1, 0, 1, 2});
  EXPECT_TRUE(mixture.sample_mode);
  EXPECT_EQ(mixture.active, (std::vector<std::int32_t>{2, 3, 4}));
  EXPECT_EQ(mixture.reference, 2);  // first active, as none is named
  EXPECT_EQ(mixture.weight_param_count, 2);
  EXPECT_EQ(mixture.entries[1].weight_param, 0);
  EXPECT_EQ(mixture.entries[2].weight_param, 1);
  EXPECT_EQ(mixture.entries[3].weight_param, 0);
  EXPECT_EQ(mixture.entries[4].weight_param, -1);
  EXPECT_EQ(mixture.entries[2].weight, 6.0);
}

}  // namespace
}  // namespace tervalen

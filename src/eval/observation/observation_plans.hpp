#pragma once

// How each component's modelled outcomes show up in the data: observed
// labels, guesses, mappings and missing response times, as small node
// programs per observed label, plus the weighting of mixture components.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "compile/semantic_model.hpp"
#include "eval/exact/exact_build_state.hpp"

namespace tervalen {
namespace eval {
namespace detail {

using CodeMap = std::unordered_map<std::string, std::int32_t>;

struct ObservedBranch {
  std::int32_t outcome = -1;
  double weight = 1.0;
  bool rt_missing = false;
};

enum class ObservationPlanValueKind : std::uint8_t { Probability = 0, Log = 1 };

enum class ObservationPlanOp : std::uint8_t {
  Constant = 0,
  OutcomeLogDensity = 1,
  OutcomeProbability = 2,
  NoResponseProbability = 3,
  Complement = 4,
  Sum = 5,
  Log = 6
};

struct ObservationPlanNode {
  ObservationPlanOp op = ObservationPlanOp::Constant;
  ObservationPlanValueKind kind = ObservationPlanValueKind::Probability;
  std::int32_t outcome = -1;
  double weight = 1.0;
  double value = 0.0;
  std::int32_t child_begin = 0;
  std::int32_t child_count = 0;
};

struct ObservationProbabilityPlan {
  std::vector<ObservationPlanNode> nodes;
  std::vector<std::int32_t> children;
  std::int32_t root = -1;
  ObservationPlanValueKind kind = ObservationPlanValueKind::Probability;
};

struct ComponentObservationPlan {
  bool present = false;
  std::int32_t code_count = -1;
  std::vector<std::vector<ObservedBranch>> branches_by_code;
  std::vector<std::vector<ObservedBranch>> rt_missing_branches_by_code;
  std::vector<ObservedBranch> all_branches;
  bool has_na_mapping = false;
  ObservationProbabilityPlan any_observed;
  std::vector<ObservationProbabilityPlan> log_plans;
  std::vector<ObservationProbabilityPlan> probability_plans;
};

struct ComponentMixtureEntry {
  double weight = 0.0;
  std::int32_t weight_param = -1;
};

struct ComponentMixturePlan {
  bool sample_mode = false;
  std::int32_t reference = -1;
  std::int32_t weight_param_count = 0;
  std::vector<ComponentMixtureEntry> entries;
  std::vector<std::int32_t> active;
};

struct ExactOutcomeTerm {
  std::int32_t outcome_slot = -1;
  double weight = 0.0;
};

// A "guess" option as read from the prep: labels and weights of any length
// and the raw rt policy (empty when it was not a usable string).
struct GuessOption {
  std::vector<std::string> labels;
  std::vector<double> weights;
  std::string rt_policy = "keep";
};

// The branches of one outcome before mapping: its own label, or one branch
// per guessed label. Checks lengths, the policy and the guessed labels.
std::vector<std::pair<std::int32_t, ObservedBranch>> make_outcome_branches(
    std::int32_t outcome_code, const GuessOption* guess, const CodeMap& outcome_codes);

// Code of the label that "map_outcome_to" names.
std::int32_t mapped_outcome_code(const std::string& label, const CodeMap& outcome_codes);

// Files the branches (observed code first) of one outcome into the plan;
// `unobserved` is a mapping to NA, `mapped_code` a mapping to a label (-1: none).
void add_observed_branches(ComponentObservationPlan* plan,
                           const std::vector<std::pair<std::int32_t, ObservedBranch>>& branches,
                           bool unobserved, std::int32_t mapped_code);

ObservationProbabilityPlan make_constant_observation_plan(ObservationPlanValueKind kind,
                                                          double value);
ObservationProbabilityPlan make_weighted_probability_plan(
    const std::vector<ObservedBranch>& branches);
ObservationProbabilityPlan make_weighted_log_density_plan(
    const std::vector<ObservedBranch>& branches);
ObservationProbabilityPlan wrap_observation_plan_log(const ObservationProbabilityPlan& plan);

void compile_component_observation_probability_plans(ComponentObservationPlan* plan,
                                                     bool terminal_no_response);

void append_exact_outcome_term(const ExactVariantPlan& variant_plan,
                               const ObservationProbabilityPlan& plan, std::int32_t node_index,
                               std::vector<ExactOutcomeTerm>* terms);

// True when every present component observes each outcome as itself, with
// its time and weight 1.
bool observation_plans_are_direct(const std::vector<ComponentObservationPlan>& plans);

ComponentMixturePlan build_component_mixture_plan(
    const semantic::SemanticModel& model, const CodeMap& component_codes,
    const std::vector<ComponentObservationPlan>& observation_plans,
    const std::vector<std::int32_t>& variant_by_component);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

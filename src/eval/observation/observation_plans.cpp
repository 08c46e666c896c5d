/*
 * These routines build small expression trees, each a node array, a child index list and a root
 * index, that give the probability or the log density of an observation for one component and
 * observed outcome code, and they also build the component mixture. Observed branches, taken
 * either from a guess option or from the outcome directly, are sorted by code into a component
 * plan. The compile step turns them into weighted-sum plans per code, fills a second half of the
 * tables indexed code_count + c, and adds a no-label plan at code 0. It then empties the collected
 * branch lists, so any routine that reads those lists must run before it. Exact terms flatten
 * probability sums into weighted outcome slots.
 */
#include "eval/observation/observation_plans.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace tervalen {
namespace eval {
namespace detail {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// True only for a positive, finite weight; zero, negative values, NaN and +infinity are all
// rejected, and callers skip such branches entirely.
bool usable_weight(double weight) {
  return weight > 0.0 && weight <= std::numeric_limits<double>::max();
}

// A copy of `plan` whose new root applies `op` to the old root.
ObservationProbabilityPlan wrap_root(const ObservationProbabilityPlan& plan, ObservationPlanOp op,
                                     ObservationPlanValueKind kind) {
  // The copy keeps every node index valid; the new node is appended, takes the old root as its
  // single child at the end of `children`, and becomes the root. For example, a plan with 3 nodes,
  // root 2 and 3 children gains node 3, with children[3] = 2 and root 3.
  ObservationProbabilityPlan out = plan;
  ObservationPlanNode node;
  node.op = op;
  node.kind = kind;
  node.child_begin = static_cast<std::int32_t>(out.children.size());
  node.child_count = 1;
  out.children.push_back(plan.root);
  out.nodes.push_back(node);
  out.root = static_cast<std::int32_t>(out.nodes.size() - 1);
  out.kind = kind;
  return out;
}

// Each usable branch becomes a leaf at node indexes 0..k-1. With no leaves the result is the
// constant `empty_value`; a single leaf is itself the root; otherwise a Sum node is appended at
// index k over children 0..k-1. For example, weights 0.7, 0 and 0.3 give two leaves plus a sum at
// index 2 over [0, 1].
ObservationProbabilityPlan make_weighted_plan(const std::vector<ObservedBranch>& branches,
                                              ObservationPlanOp leaf_op,
                                              ObservationPlanValueKind kind, double empty_value) {
  ObservationProbabilityPlan plan;
  for (const ObservedBranch& branch : branches) {
    if (!usable_weight(branch.weight)) continue;
    ObservationPlanNode node;
    node.op = leaf_op;
    node.kind = kind;
    node.outcome = branch.outcome;
    node.weight = branch.weight;
    plan.nodes.push_back(node);
  }
  if (plan.nodes.empty()) return make_constant_observation_plan(kind, empty_value);
  plan.kind = kind;
  if (plan.nodes.size() == 1) {
    plan.root = 0;
    return plan;
  }
  ObservationPlanNode sum;
  sum.op = ObservationPlanOp::Sum;
  sum.kind = kind;
  sum.child_begin = 0;
  sum.child_count = static_cast<std::int32_t>(plan.nodes.size());
  for (std::int32_t i = 0; i < sum.child_count; ++i) plan.children.push_back(i);
  plan.nodes.push_back(sum);
  plan.root = static_cast<std::int32_t>(plan.nodes.size() - 1);
  return plan;
}

bool empty_plan(const ObservationProbabilityPlan& plan) {
  return plan.root < 0 || plan.nodes.empty();
}

}  // namespace

// Each pair holds the observed code under which its branch is filed and the branch itself, whose
// `outcome` stays the true `outcome_code`. Without a guess there is one pair with weight 1. With a
// guess, true outcome 2, labels A and B and weights 0.8 and 0.2 give (code(A), {2, 0.8}) and
// (code(B), {2, 0.2}); the policy "na" marks every branch rt_missing, and any unknown label
// throws.
std::vector<std::pair<std::int32_t, ObservedBranch>> make_outcome_branches(
    std::int32_t outcome_code, const GuessOption* guess, const CodeMap& outcome_codes) {
  std::vector<std::pair<std::int32_t, ObservedBranch>> branches;
  if (guess == nullptr) {
    branches.push_back({outcome_code, ObservedBranch{outcome_code, 1.0, false}});
    return branches;
  }
  if (guess->labels.size() != guess->weights.size()) {
    throw std::runtime_error("guess option requires labels and weights of equal length");
  }
  if (guess->rt_policy != "keep" && guess->rt_policy != "na") {
    throw std::runtime_error("guess rt_policy must be 'keep' or 'na'");
  }
  const bool rt_missing = guess->rt_policy == "na";
  for (std::size_t k = 0; k < guess->labels.size(); ++k) {
    auto found = outcome_codes.find(guess->labels[k]);
    if (found == outcome_codes.end()) {
      throw std::runtime_error("guess option refers to unknown observed label '" +
                               guess->labels[k] + "'");
    }
    branches.push_back({found->second, ObservedBranch{outcome_code, guess->weights[k], rt_missing}});
  }
  return branches;
}

std::int32_t mapped_outcome_code(const std::string& label, const CodeMap& outcome_codes) {
  auto found = outcome_codes.find(label);
  if (found == outcome_codes.end()) {
    throw std::runtime_error("map_outcome_to refers to unknown observed label '" + label + "'");
  }
  return found->second;
}

// A branch with an unusable weight is dropped. When `unobserved` is set, a usable branch only sets
// has_na_mapping. A non-negative `mapped_code` overrides the code of every pair; code -1 is
// dropped, and any other code outside 1..size-1 throws. Branches marked rt_missing are kept apart
// from the others, and every kept branch also goes to all_branches.
void add_observed_branches(ComponentObservationPlan* plan,
                           const std::vector<std::pair<std::int32_t, ObservedBranch>>& branches,
                           bool unobserved, std::int32_t mapped_code) {
  for (const auto& entry : branches) {
    const ObservedBranch& branch = entry.second;
    if (!usable_weight(branch.weight)) continue;
    if (unobserved) {
      plan->has_na_mapping = true;
      continue;
    }
    const std::int32_t code = mapped_code >= 0 ? mapped_code : entry.first;
    if (code == -1) continue;
    if (code < 1 || static_cast<std::size_t>(code) >= plan->branches_by_code.size()) {
      throw std::runtime_error("observation plan produced an invalid observed outcome code");
    }
    if (branch.rt_missing) {
      plan->rt_missing_branches_by_code[code].push_back(branch);
    } else {
      plan->branches_by_code[code].push_back(branch);
    }
    plan->all_branches.push_back(branch);
  }
}

ObservationProbabilityPlan make_constant_observation_plan(ObservationPlanValueKind kind,
                                                          double value) {
  ObservationProbabilityPlan plan;
  ObservationPlanNode node;
  node.op = ObservationPlanOp::Constant;
  node.kind = kind;
  node.outcome = -1;
  node.weight = 1.0;
  node.value = value;
  plan.nodes.push_back(node);
  plan.root = 0;
  plan.kind = kind;
  return plan;
}

ObservationProbabilityPlan make_weighted_probability_plan(
    const std::vector<ObservedBranch>& branches) {
  return make_weighted_plan(branches, ObservationPlanOp::OutcomeProbability,
                            ObservationPlanValueKind::Probability, 0.0);
}

ObservationProbabilityPlan make_weighted_log_density_plan(
    const std::vector<ObservedBranch>& branches) {
  return make_weighted_plan(branches, ObservationPlanOp::OutcomeLogDensity,
                            ObservationPlanValueKind::Log, kNegInf);
}

// An empty plan becomes the constant log 0, that is -infinity; a plan that is already in log form
// is returned unchanged; otherwise the plan gets a Log root.
ObservationProbabilityPlan wrap_observation_plan_log(const ObservationProbabilityPlan& plan) {
  if (empty_plan(plan)) return make_constant_observation_plan(ObservationPlanValueKind::Log, kNegInf);
  if (plan.kind == ObservationPlanValueKind::Log) return plan;
  const ObservationPlanNode& root = plan.nodes[static_cast<std::size_t>(plan.root)];
  if (root.op == ObservationPlanOp::Constant) {
    // The constant is a probability; its log is folded here.
    const double c = root.value;
    const bool usable = std::isfinite(c) && c > 0.0;
    return make_constant_observation_plan(ObservationPlanValueKind::Log,
                                          usable ? std::log(c) : kNegInf);
  }
  return wrap_root(plan, ObservationPlanOp::Log, ObservationPlanValueKind::Log);
}

void compile_component_observation_probability_plans(ComponentObservationPlan* plan,
                                                     bool terminal_no_response) {
  const std::int32_t code_count = static_cast<std::int32_t>(plan->branches_by_code.size());
  plan->code_count = code_count;
  // The tables are twice code_count in size; each entry starts as a constant -infinity log plan or
  // a zero probability plan, so entries that are never filled, including index 0 when it is left
  // unset, keep those values.
  const std::size_t size = 2 * static_cast<std::size_t>(code_count);
  plan->log_plans.assign(size, make_constant_observation_plan(ObservationPlanValueKind::Log, kNegInf));
  plan->probability_plans.assign(
      size, make_constant_observation_plan(ObservationPlanValueKind::Probability, 0.0));
  // any_observed sums every kept branch, including the rt_missing ones.
  plan->any_observed = make_weighted_probability_plan(plan->all_branches);
  for (std::int32_t c = 1; c < code_count; ++c) {
    // Log plans at c sum log densities over the branches that are not rt_missing only, while the
    // probability plan at c also includes the rt_missing branches.
    plan->log_plans[c] = make_weighted_log_density_plan(plan->branches_by_code[c]);
    std::vector<ObservedBranch> all = plan->branches_by_code[c];
    const auto& missing = plan->rt_missing_branches_by_code[c];
    all.insert(all.end(), missing.begin(), missing.end());
    plan->probability_plans[c] = make_weighted_probability_plan(all);
    plan->probability_plans[code_count + c] = plan->probability_plans[c];
    // Entry code_count + c shares the probability plan of c, but its log plan is the log of that
    // probability rather than a log density.
    plan->log_plans[code_count + c] = wrap_observation_plan_log(plan->probability_plans[c]);
  }
  ObservationProbabilityPlan no_label;
  // The no-label plan is the Complement of any_observed, or the constant 1 when nothing is
  // observed, unless the component has a terminal no-response and no NA mapping, in which case it
  // is a single NoResponseProbability node.
  if (!terminal_no_response || plan->has_na_mapping) {
    if (empty_plan(plan->any_observed)) {
      no_label = make_constant_observation_plan(ObservationPlanValueKind::Probability, 1.0);
    } else {
      no_label = wrap_root(plan->any_observed, ObservationPlanOp::Complement,
                           ObservationPlanValueKind::Probability);
    }
  } else {
    ObservationPlanNode node;
    node.op = ObservationPlanOp::NoResponseProbability;
    node.kind = ObservationPlanValueKind::Probability;
    no_label.nodes.push_back(node);
    no_label.root = 0;
  }
  // With code_count 0 both tables are empty, so slot 0 cannot be written.
  if (code_count > 0) {
    plan->log_plans[0] = wrap_observation_plan_log(no_label);
    plan->probability_plans[0] = std::move(no_label);
  }
  // The branch lists are emptied here, so observation_plans_are_direct must run before this call;
  // afterwards it finds no branches and reports every plan as direct.
  plan->branches_by_code = {};
  plan->rt_missing_branches_by_code = {};
  plan->all_branches = {};
  plan->has_na_mapping = false;
}

// Probability leaves are converted to slots through outcome_index_by_code, with -1 for an outcome
// out of range, and weights are merged per slot. For example, leaves for outcome 2 with weights
// 0.5 and 0.25 give one term with weight 0.75. A Sum node recurses into its children, and any
// other op adds nothing.
void append_exact_outcome_term(const ExactVariantPlan& variant_plan,
                               const ObservationProbabilityPlan& plan, std::int32_t node_index,
                               std::vector<ExactOutcomeTerm>* terms) {
  if (node_index < 0 || static_cast<std::size_t>(node_index) >= plan.nodes.size()) return;
  const ObservationPlanNode& node = plan.nodes[static_cast<std::size_t>(node_index)];
  if (node.op == ObservationPlanOp::OutcomeProbability) {
    std::int32_t slot = -1;
    if (node.outcome >= 0 &&
        static_cast<std::size_t>(node.outcome) < variant_plan.outcome_index_by_code.size()) {
      slot = variant_plan.outcome_index_by_code[static_cast<std::size_t>(node.outcome)];
    }
    for (ExactOutcomeTerm& term : *terms) {
      if (term.outcome_slot == slot) {
        term.weight += node.weight;
        return;
      }
    }
    terms->push_back(ExactOutcomeTerm{slot, node.weight});
  } else if (node.op == ObservationPlanOp::Sum) {
    for (std::int32_t i = 0; i < node.child_count; ++i) {
      append_exact_outcome_term(variant_plan, plan,
                                plan.children[static_cast<std::size_t>(node.child_begin + i)],
                                terms);
    }
  }
}

// True when, for every present component from index 1 and every code j of at least 1, there are no
// rt_missing branches and at most one branch, and that branch has outcome j and a weight within
// 1e-12 of 1. Index 0 is not checked.
bool observation_plans_are_direct(const std::vector<ComponentObservationPlan>& plans) {
  for (std::size_t i = 1; i < plans.size(); ++i) {
    const ComponentObservationPlan& plan = plans[i];
    if (!plan.present) continue;
    for (std::size_t j = 1; j < plan.branches_by_code.size(); ++j) {
      if (!plan.rt_missing_branches_by_code[j].empty()) return false;
      const auto& branches = plan.branches_by_code[j];
      if (branches.empty()) continue;
      if (branches.size() != 1) return false;
      const ObservedBranch& b = branches.front();
      if (b.outcome != static_cast<std::int32_t>(j) || b.rt_missing ||
          std::fabs(b.weight - 1.0) > 1e-12) {
        return false;
      }
    }
  }
  return true;
}

ComponentMixturePlan build_component_mixture_plan(
    const semantic::SemanticModel& model, const CodeMap& component_codes,
    const std::vector<ComponentObservationPlan>& observation_plans,
    const std::vector<std::int32_t>& variant_by_component) {
  ComponentMixturePlan mixture;
  mixture.sample_mode = model.component_mode == "sample";
  mixture.entries.assign(observation_plans.size(), ComponentMixtureEntry{});
  std::unordered_map<std::string, std::int32_t> weight_params;
  for (const semantic::ComponentSpec& component : model.components) {
    auto found = component_codes.find(component.id);
    if (found == component_codes.end() || found->second < 0 ||
        static_cast<std::size_t>(found->second) >= mixture.entries.size()) {
      throw std::logic_error("mixture plan found no prepared component code for '" +
                             component.id + "'");
    }
    const std::int32_t code = found->second;
    ComponentMixtureEntry& entry = mixture.entries[static_cast<std::size_t>(code)];
    entry.weight = component.weight;
    if (!component.weight_param.empty()) {
      // Weight parameters are numbered in the order they are first seen, and a repeated name
      // reuses its number: "w1", "w2", "w1" give 0, 1, 0 and a count of 2.
      auto param = weight_params
                       .emplace(component.weight_param,
                                static_cast<std::int32_t>(weight_params.size()))
                       .first;
      entry.weight_param = param->second;
    }
    if (component.id == model.reference_component) mixture.reference = code;
  }
  mixture.weight_param_count = static_cast<std::int32_t>(weight_params.size());
  // A component is active when its observation plan is present and it has a variant other than -1;
  // when no reference was named, the first active component becomes the reference.
  for (std::size_t i = 1; i < observation_plans.size(); ++i) {
    if (!observation_plans[i].present) continue;
    if (i >= variant_by_component.size() || variant_by_component[i] == -1) continue;
    mixture.active.push_back(static_cast<std::int32_t>(i));
  }
  if (mixture.reference == -1 && !mixture.active.empty()) mixture.reference = mixture.active.front();
  // Outside sample mode, the fixed weights are normalised over the active components: 2 and 6
  // become 0.25 and 0.75. In sample mode they are left as they are.
  if (!mixture.sample_mode && !mixture.active.empty()) {
    double total = 0.0;
    for (std::int32_t code : mixture.active) total += mixture.entries[code].weight;
    for (std::int32_t code : mixture.active) mixture.entries[code].weight /= total;
  }
  return mixture;
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

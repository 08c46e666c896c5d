/*
 * Builds the native likelihood context from a compiled model and keeps a pool of reusable
 * likelihood workspaces. complete_native_likelihood_context runs after the observation plans are
 * stored. It sets the direct flag, then lowers each variant to an exact plan while filling the
 * component-code-to-variant table. Next it builds the mixture plan, compiles each component's
 * observation plan against its variant, maps variant leaves to model leaf rows and installs a new
 * pool. The pool is a mutex-guarded singly linked free list: a Lease pops an entry or makes one,
 * and pushes it back when the lease ends.
 */
#include "eval/observation/likelihood_context.hpp"

#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "compile/exact_program.hpp"
#include "eval/exact/exact_plan_driver.hpp"
#include "interrupt_check.hpp"

namespace tervalen {
namespace eval {
namespace detail {

LikelihoodWorkspacePool::~LikelihoodWorkspacePool() {
  // Unlinked one by one: a long free list must not recurse through `next`.
  while (free_head_) free_head_ = std::move(free_head_->next);
}

// Walks the free list under the lock, so the cost grows with the number of idle entries.
std::size_t LikelihoodWorkspacePool::idle_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t count = 0;
  for (const PooledLikelihoodWorkspace* e = free_head_.get(); e != nullptr; e = e->next.get()) {
    ++count;
  }
  return count;
}

// The lock is held only while popping the head; a new entry and its protect cell are made outside
// it.
LikelihoodWorkspacePool::Lease::Lease(LikelihoodWorkspacePool* pool) : pool_(pool) {
  {
    std::lock_guard<std::mutex> lock(pool->mutex_);
    if (pool->free_head_) {
      entry_ = std::move(pool->free_head_);
      pool->free_head_ = std::move(entry_->next);
    }
  }
  // A reused entry keeps its cached schedule, data pointer and protect cell from its previous
  // lease.
  if (entry_) return;
  entry_ = std::make_unique<PooledLikelihoodWorkspace>(static_cast<std::size_t>(pool->plan_count));
  // A new entry gets a protect cell only when both the hook and the owner are set; entries made
  // while the owner is still null keep a null cell.
  if (pool->make_protect_cell_ != nullptr && pool->owner_ != nullptr) {
    entry_->protect_cell = pool->make_protect_cell_(pool->owner_);
  }
}

// The constructor always leaves entry_ set, and the entry goes back on the head. The free list is
// therefore last-in first-out, and the pool must outlive every lease.
LikelihoodWorkspacePool::Lease::~Lease() {
  std::lock_guard<std::mutex> lock(pool_->mutex_);
  entry_->next = std::move(pool_->free_head_);
  pool_->free_head_ = std::move(entry_);
}

// Codes start at 1, so tables sized count + 1 can be indexed by code directly, with slot 0 unused.
CodeMap make_code_map(const std::vector<std::string>& keys) {
  CodeMap codes;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    codes.emplace(keys[i], static_cast<std::int32_t>(i + 1));
  }
  return codes;
}

void build_exact_plan_cache(const compile::CompiledModel& compiled_model,
                            const CodeMap& component_codes, const CodeMap& outcome_codes,
                            std::size_t component_count, std::size_t outcome_count,
                            std::vector<std::int32_t>* variant_by_component,
                            std::vector<ExactVariantPlan>* plans,
                            std::vector<ExactComplexityMetrics>* metrics) {
  // One slot per code from 0 to component_count; -1 marks a code with no compiled variant.
  variant_by_component->assign(component_count + 1, -1);
  plans->clear();
  plans->reserve(compiled_model.variants.size());
  if (metrics != nullptr) {
    metrics->clear();
    metrics->reserve(compiled_model.variants.size());
  }
  for (const compile::CompiledVariant& variant : compiled_model.variants) {
    // Polled once per variant so that a long lowering can be interrupted from R.
    runtime::poll_interrupt();
    // The variant's slot receives the index its plan is about to take. If two variants share a
    // component, the later one wins the slot.
    auto found = component_codes.find(variant.component_id);
    if (found == component_codes.end()) {
      throw std::runtime_error("exact evaluator found no prepared component code for '" +
                               variant.component_id + "'");
    }
    (*variant_by_component)[static_cast<std::size_t>(found->second)] =
        static_cast<std::int32_t>(plans->size());
    // The record is filled only when metrics were requested; otherwise a null pointer is passed.
    ExactComplexityMetrics record;
    plans->push_back(make_exact_variant_plan(
        compile::lower_exact_evaluation_program(variant, outcome_codes), outcome_count,
        metrics != nullptr ? &record : nullptr));
    // A plan that could not be made exact aborts the whole build with its reason, leaving plans
    // partly filled.
    if (!plans->back().inexact_reason.empty()) throw std::runtime_error(plans->back().inexact_reason);
    if (metrics != nullptr) metrics->push_back(record);
  }
}

// For each variant, gives the index in model.leaves of each of its leaves, in the variant's order.
// For example, model leaves [A, B, C] and variant leaves [C, A] give {2, 0}. A repeated model leaf
// id keeps its first index.
std::vector<std::vector<std::int32_t>> make_exact_leaf_row_offsets_by_variant(
    const semantic::SemanticModel& model, const compile::CompiledModel& compiled_model) {
  std::unordered_map<std::string, std::int32_t> leaf_index;
  for (std::size_t i = 0; i < model.leaves.size(); ++i) {
    leaf_index.emplace(model.leaves[i].id, static_cast<std::int32_t>(i));
  }
  std::vector<std::vector<std::int32_t>> offsets;
  offsets.reserve(compiled_model.variants.size());
  for (const compile::CompiledVariant& variant : compiled_model.variants) {
    std::vector<std::int32_t> rows;
    rows.reserve(variant.model.leaves.size());
    for (const semantic::LeafSpec& leaf : variant.model.leaves) {
      auto found = leaf_index.find(leaf.id);
      if (found == leaf_index.end()) {
        throw std::logic_error("variant leaf '" + leaf.id + "' is not a leaf of the model");
      }
      rows.push_back(found->second);
    }
    offsets.push_back(std::move(rows));
  }
  return offsets;
}

void complete_native_likelihood_context(NativeLikelihoodContext* context,
                                        const semantic::SemanticModel& model,
                                        const compile::CompiledModel& compiled_model,
                                        const CodeMap& component_codes,
                                        const CodeMap& outcome_codes, bool diagnostics,
                                        ProtectCellMaker make_protect_cell) {
  context->direct_observation = observation_plans_are_direct(context->observation_plans);
  // Observation plans have one slot per component code plus the unused slot 0, hence size - 1; an
  // empty vector gives 0.
  const std::size_t component_count =
      context->observation_plans.empty() ? 0 : context->observation_plans.size() - 1;
  // Must run before the mixture plan, which reads variant_by_component.
  build_exact_plan_cache(compiled_model, component_codes, outcome_codes, component_count,
                         static_cast<std::size_t>(context->outcome_count),
                         &context->variant_by_component, &context->plans,
                         diagnostics ? &context->complexity_metrics : nullptr);
  context->mixture = build_component_mixture_plan(model, component_codes,
                                                  context->observation_plans,
                                                  context->variant_by_component);
  // Skips codes without a variant and codes beyond the observation plans; each remaining plan is
  // compiled with its own variant's terminal_no_response.
  for (std::size_t code = 0; code < context->variant_by_component.size(); ++code) {
    const std::int32_t variant = context->variant_by_component[code];
    if (variant == -1 || static_cast<std::size_t>(variant) >= context->plans.size()) continue;
    if (code >= context->observation_plans.size()) continue;
    compile_component_observation_probability_plans(
        &context->observation_plans[code],
        context->plans[static_cast<std::size_t>(variant)].terminal_no_response);
  }
  context->leaf_row_offsets = make_exact_leaf_row_offsets_by_variant(model, compiled_model);
  // Replacing the pool drops any idle entries of an earlier one; each new workspace is built with
  // the plan count.
  context->workspace_pool =
      std::make_unique<LikelihoodWorkspacePool>(context->plans.size(), make_protect_cell);
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

#pragma once

// Everything the likelihood routines need about one compiled model. Built
// once; afterwards only the workspace pool changes.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "compile/semantic_model.hpp"
#include "eval/exact/exact_build_state.hpp"
#include "eval/exact/exact_complexity_metrics.hpp"
#include "eval/observation/observation_plans.hpp"
#include "eval/observation/observation_workspace.hpp"

namespace tervalen {
namespace eval {
namespace detail {

// The R side of the pool stays behind these hooks so that the pool itself
// needs no R headers: the owner is the context's handle, and a new entry gets
// a cell of the handle's protect chain.
using ProtectCellMaker = void* (*)(void* owner);

struct PooledLikelihoodWorkspace {
  explicit PooledLikelihoodWorkspace(std::size_t plan_count) : workspace(plan_count) {}
  ObservationLikelihoodLaneWorkspace workspace;
  ObservationLikelihoodSchedule cached_schedule;
  const void* cached_data = nullptr;
  void* protect_cell = nullptr;
  std::unique_ptr<PooledLikelihoodWorkspace> next;
};

class LikelihoodWorkspacePool {
 public:
  explicit LikelihoodWorkspacePool(std::uint64_t plan_count,
                                   ProtectCellMaker make_protect_cell = nullptr)
      : plan_count(plan_count), make_protect_cell_(make_protect_cell) {}
  ~LikelihoodWorkspacePool();
  LikelihoodWorkspacePool(const LikelihoodWorkspacePool&) = delete;
  LikelihoodWorkspacePool& operator=(const LikelihoodWorkspacePool&) = delete;

  // Borrows an idle entry, or a new one, until the lease ends.
  class Lease {
   public:
    explicit Lease(LikelihoodWorkspacePool* pool);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    PooledLikelihoodWorkspace& entry() { return *entry_; }
    ObservationLikelihoodLaneWorkspace& workspace() { return entry_->workspace; }

   private:
    LikelihoodWorkspacePool* pool_;
    std::unique_ptr<PooledLikelihoodWorkspace> entry_;
  };

  void set_owner(void* owner) { owner_ = owner; }
  void* owner() const { return owner_; }
  std::size_t idle_count();

  const std::uint64_t plan_count;

 private:
  void* owner_ = nullptr;
  ProtectCellMaker make_protect_cell_;
  std::mutex mutex_;
  std::unique_ptr<PooledLikelihoodWorkspace> free_head_;
};

struct NativeLikelihoodContext {
  ComponentMixturePlan mixture;
  std::vector<ComponentObservationPlan> observation_plans;
  bool direct_observation = true;
  std::uint64_t leaf_count = 0;
  std::uint64_t outcome_count = 0;
  std::vector<std::int32_t> variant_by_component;
  std::vector<ExactVariantPlan> plans;
  std::vector<ExactComplexityMetrics> complexity_metrics;
  std::vector<std::vector<std::int32_t>> leaf_row_offsets;
  // Last, so that it is destroyed first.
  std::unique_ptr<LikelihoodWorkspacePool> workspace_pool;
};

// Code maps: labels and identifiers numbered 1, 2, ... in order; a repeated
// key keeps its first code.
CodeMap make_code_map(const std::vector<std::string>& keys);

void build_exact_plan_cache(const compile::CompiledModel& compiled_model,
                            const CodeMap& component_codes, const CodeMap& outcome_codes,
                            std::size_t component_count, std::size_t outcome_count,
                            std::vector<std::int32_t>* variant_by_component,
                            std::vector<ExactVariantPlan>* plans,
                            std::vector<ExactComplexityMetrics>* metrics);

std::vector<std::vector<std::int32_t>> make_exact_leaf_row_offsets_by_variant(
    const semantic::SemanticModel& model, const compile::CompiledModel& compiled_model);

// The building steps after the observation plans are in the context: the
// direct flag, plans, mixture, compiled observation plans, row offsets and
// a fresh pool.
void complete_native_likelihood_context(NativeLikelihoodContext* context,
                                        const semantic::SemanticModel& model,
                                        const compile::CompiledModel& compiled_model,
                                        const CodeMap& component_codes,
                                        const CodeMap& outcome_codes, bool diagnostics,
                                        ProtectCellMaker make_protect_cell);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

#pragma once

// Reads the observation side of a prep list and builds the whole context.

#include <Rcpp.h>

#include <memory>
#include <string>
#include <vector>

#include "compile/semantic_model.hpp"
#include "eval/observation/likelihood_context.hpp"

namespace tervalen {
namespace eval {
namespace detail {

std::unique_ptr<NativeLikelihoodContext> build_native_likelihood_context(const Rcpp::List& prep,
                                                                         bool diagnostics);

std::vector<std::string> prepared_outcome_labels(const Rcpp::List& prep);
std::vector<std::string> prepared_component_ids(const Rcpp::List& prep);

std::vector<ComponentObservationPlan> build_component_observation_plans(
    const Rcpp::List& prep, const compile::CompiledModel& compiled_model,
    const CodeMap& component_codes, const CodeMap& outcome_codes, std::size_t component_count,
    std::size_t outcome_count);

std::int32_t resolve_outcome_def_index(const Rcpp::List& outcomes, SEXP outcome_names,
                                       const std::string& label, const std::string& component_id);
bool component_matches_outcome(SEXP options, const std::string& component_id);
std::vector<std::string> as_string_vector_checked(SEXP x);

// Hangs a new cell on the protect chain of a context handle (the pool owner).
void* make_likelihood_protect_cell(void* owner);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

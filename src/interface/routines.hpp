#pragma once

// Native bodies of the registered .Call routines. Each runs inside the common
// routine frame (see registration.cpp) and may throw; the frame turns every
// failure into an R error condition.

#include <Rcpp.h>
#include <R_ext/Rdynload.h>

namespace tervalen {
namespace interface {

SEXP semantic_make_likelihood_context_prep_cpp(SEXP prep, bool diagnostics);
SEXP semantic_complexity_metrics_context_cpp(SEXP context);
// TRUE while a handle holds a live likelihood context (FALSE for one
// restored from a saved session).
SEXP likelihood_context_valid_cpp(SEXP context);
SEXP semantic_loglik_context_cpp(SEXP context, SEXP params, SEXP data, SEXP ok, SEXP min_ll);
SEXP semantic_response_probabilities_context_cpp(SEXP context, SEXP query);
// The native function of make_loglik(): made once per model and data, then
// called with parameter vectors; a NULL result asks R to check them first.
SEXP loglik_function_make_cpp(SEXP context, SEXP data, SEXP map, SEXP min_ll);
SEXP loglik_function_valid_cpp(SEXP handle);
SEXP loglik_function_order_cpp(SEXP handle, SEXP names, SEXP order);
SEXP loglik_function_call_cpp(SEXP handle, SEXP pars, SEXP per_trial);
// Codes of the distinct rows of a list of columns by first appearance, or
// NULL for columns of other types.
SEXP row_codes_cpp(SEXP columns);
// A copy that shares no memory with `x`.
SEXP deep_copy_cpp(SEXP x);
SEXP make_simulation_context_cpp();
SEXP simulate_cpp(SEXP prep, SEXP sim_context, SEXP params, SEXP component_index, SEXP onsets,
                  bool keep_detail, bool keep_component);
SEXP leaf_distribution_cpp(SEXP dist, SEXP times, SEXP params, SEXP mask);
SEXP acc_distribution_cpp(SEXP t, SEXP dist, SEXP params, SEXP q, SEXP t0, SEXP channels,
                          SEXP log_values, SEXP matrix_result);

// Registers the .Call routines and C-callables; only registered routines
// can be found.
void register_routines(DllInfo* dll);

}  // namespace interface
}  // namespace tervalen

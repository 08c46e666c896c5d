#pragma once

// Bodies of the log-likelihood and response-probability routines: argument
// checks, the leased workspace with its schedule cache, and the "expand"
// mapping of the results.

#include <Rcpp.h>

#include "eval/observation/likelihood_context.hpp"

namespace tervalen {
namespace eval {
namespace detail {

SEXP semantic_loglik(NativeLikelihoodContext& context, SEXP params, SEXP data, SEXP ok,
                     SEXP min_ll);

SEXP semantic_response_probabilities(NativeLikelihoodContext& context, SEXP query);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

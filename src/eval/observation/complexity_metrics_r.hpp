#pragma once

// The complexity metrics of a likelihood context as an R list.

#include <Rcpp.h>

#include "eval/observation/likelihood_context.hpp"

namespace tervalen {
namespace eval {
namespace detail {

// list(variants = data frame with "variant_index" and one column per
// counter, total = list of the counters' totals).
SEXP complexity_metrics_table(const NativeLikelihoodContext& context);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

#pragma once

// Reads and checks the observed-data list of the likelihood routines and the
// parameter matrix that goes with it. Every check runs before the engine
// reads a value, so out-of-range data fails with an R error that names the
// column or attribute instead of being read past its end.

#include <Rcpp.h>

#include <cstdint>

#include "eval/observation/likelihood_context.hpp"
#include "eval/observation/observation_schedule.hpp"

namespace tervalen {
namespace eval {
namespace detail {

// The columns of `data`, checked against the context: layout, types,
// lengths, codes and the rank columns.
ObservedDataColumns read_observed_data(SEXP data, const NativeLikelihoodContext& context);

// The schedule of `data` for the context (the reader's checks included).
void build_observation_likelihood_schedule(const NativeLikelihoodContext& context, SEXP data,
                                           ObservationLikelihoodSchedule* schedule);

// Columns a parameter matrix needs: q, t0, the widest family's parameters
// and the mixture weights.
int required_parameter_columns(const NativeLikelihoodContext& context);

// Checks that `params` is a double matrix with `rows` rows and enough
// columns for every leaf of every plan and the mixture weights.
void check_parameter_matrix(SEXP params, const NativeLikelihoodContext& context,
                            std::uint64_t rows);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

/*
 * The R-facing routines for the log-likelihood and the response probabilities read and check their
 * R arguments, lease a pooled workspace, and pass raw pointers to the native evaluators.
 * semantic_loglik builds the schedule of the data object, or reuses it from the leased entry, and
 * evaluates every trial under the parameter matrix. It then maps the per-trial values through the
 * data's "expand" attribute, giving NA and a single warning for any index outside 1..trials.
 * semantic_response_probabilities checks for a double matrix and evaluates the cached response
 * probabilities on the parameter columns that remain once the weight columns are set aside.
 */
#include "eval/observation/observation_likelihood_r.hpp"

#include <stdexcept>
#include <string>

#include "eval/observation/observation_data_r.hpp"
#include "eval/observation/observation_likelihood.hpp"
#include "eval/observation/response_probabilities.hpp"

namespace tervalen {
namespace eval {
namespace detail {

namespace {

// Accepts a double or integer vector of length at least one and uses only its first element; an
// integer NA becomes R's real NA, while a double NA or NaN passes through unchanged.
double read_min_ll(SEXP min_ll) {
  if ((TYPEOF(min_ll) != REALSXP && TYPEOF(min_ll) != INTSXP) || Rf_xlength(min_ll) < 1) {
    throw std::invalid_argument("'min_ll' must be a number");
  }
  if (TYPEOF(min_ll) == INTSXP) {
    const int value = INTEGER(min_ll)[0];
    return value == NA_INTEGER ? R_NaReal : static_cast<double>(value);
  }
  return REAL(min_ll)[0];
}

// The schedule of `data` on the leased entry: reused while the same object
// comes back. The protect cell keeps the cached object alive, so its address
// cannot be taken by another object while it is cached.
const ObservationLikelihoodSchedule& leased_schedule(const NativeLikelihoodContext& context,
                                                     PooledLikelihoodWorkspace& entry,
                                                     SEXP data) {
  // The protect cell is pointed at `data` before the comparison, so the object is kept alive both
  // when its schedule is reused and when a new one is built.
  if (entry.protect_cell != nullptr) SETCAR(static_cast<SEXP>(entry.protect_cell), data);
  if (entry.cached_data != data) {
    // The cached object is cleared before the build, so a build that throws leaves no entry that
    // claims a half-built schedule for `data`.
    entry.cached_data = nullptr;
    build_observation_likelihood_schedule(context, data, &entry.cached_schedule);
    entry.cached_data = data;
  }
  return entry.cached_schedule;
}

// R's warning for an index past the end, raised under unwind protection so
// that a warning turned into an error still unwinds our frames.
void warn_out_of_bounds(R_xlen_t index, R_xlen_t size) {
  const std::string message = "subscript out of bounds (index " + std::to_string(index) +
                              " >= vector size " + std::to_string(size) + ")";
  Rcpp::unwindProtect([&] {
    Rf_warningcall(R_NilValue, "%s", message.c_str());
    return R_NilValue;
  });
}

}  // namespace

SEXP semantic_loglik(NativeLikelihoodContext& context, SEXP params, SEXP data, SEXP ok,
                     SEXP min_ll_value) {
  const double min_ll = read_min_ll(min_ll_value);
  if (TYPEOF(data) != VECSXP || Rf_xlength(data) == 0) {
    read_observed_data(data, context);  // its message
  }
  // The lease lasts to the end of the call, and `schedule` refers into the leased entry, so
  // neither the schedule nor the workspace may be used after the lease ends.
  LikelihoodWorkspacePool::Lease lease(context.workspace_pool.get());
  const ObservationLikelihoodSchedule& schedule = leased_schedule(context, lease.entry(), data);
  const R_xlen_t trials = static_cast<R_xlen_t>(schedule.trial_count);
  Rcpp::NumericVector result(trials);
  // This check comes after the schedule is built because the expected length of `ok` is the
  // schedule's trial count.
  if (!Rf_isNull(ok) && (TYPEOF(ok) != LGLSXP || Rf_xlength(ok) != trials)) {
    throw std::invalid_argument("'ok' must be NULL or a logical vector with one value per trial (" +
                                std::to_string(trials) + ")");
  }
  check_parameter_matrix(params, context, schedule.param_rows);
  // The dimensions are read only after check_parameter_matrix has accepted `params`, which is what
  // makes reading the dim attribute's two entries here valid.
  const std::int32_t matrix_rows = INTEGER(Rf_getAttrib(params, R_DimSymbol))[0];
  const std::int32_t matrix_cols = INTEGER(Rf_getAttrib(params, R_DimSymbol))[1];
  evaluate_schedule(context, schedule, REAL(params), matrix_rows, matrix_cols, min_ll,
                    Rf_isNull(ok) ? nullptr : LOGICAL(ok), lease.workspace(), REAL(result));

  // "expand" holds 1-based trial indexes; when it is absent, not an integer vector, or empty, the
  // per-trial results are returned as they are. For example, with 2 trials, expand c(1, 1, 2)
  // gives r1, r1, r2, while c(1, 3) gives r1, NA.
  SEXP expand = Rf_getAttrib(data, Rf_install("expand"));
  if (TYPEOF(expand) != INTSXP || Rf_xlength(expand) == 0) return result;
  const R_xlen_t n = Rf_xlength(expand);
  Rcpp::NumericVector expanded(n);
  R_xlen_t first_bad = -1;
  for (R_xlen_t i = 0; i < n; ++i) {
    const int index = INTEGER(expand)[i];
    if (index == NA_INTEGER || index < 1 || index > trials) {
      // Never read: such an element is NA.
      expanded[i] = R_NaReal;
      if (first_bad < 0) first_bad = i;
      continue;
    }
    expanded[i] = result[index - 1];
  }
  // Only the first bad element is reported, and the index in the message is zero-based: index 3
  // with 2 trials reads "index 2 >= vector size 2", and an NA index is reported as -1.
  if (first_bad >= 0) {
    const int index = INTEGER(expand)[first_bad];
    warn_out_of_bounds(index == NA_INTEGER ? -1 : static_cast<R_xlen_t>(index) - 1, trials);
  }
  return expanded;
}

SEXP semantic_response_probabilities(NativeLikelihoodContext& context, SEXP query) {
  SEXP dim = Rf_getAttrib(query, R_DimSymbol);
  if (TYPEOF(query) != REALSXP || TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2) {
    throw std::invalid_argument("the parameter matrix must be a double matrix");
  }
  const std::int32_t rows = INTEGER(dim)[0];
  check_parameter_matrix(query, context, static_cast<std::uint64_t>(rows));
  std::vector<double> values;
  {
    LikelihoodWorkspacePool::Lease lease(context.workspace_pool.get());
    // The matrix handed to the evaluator is narrowed to the response parameters: its column count
    // leaves out the mixture's weight_param_count columns.
    const TrustedParamMatrix trusted{REAL(query), rows,
                                     INTEGER(dim)[1] - context.mixture.weight_param_count};
    values = evaluate_response_probabilities_cached(
        context.mixture, context.observation_plans, context.variant_by_component, context.plans,
        context.leaf_row_offsets, context.outcome_count, context.leaf_count, trusted,
        lease.workspace());
  }
  return Rcpp::NumericVector(values.begin(), values.end());
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

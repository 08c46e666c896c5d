/* How another package's C code reaches Tervalen's likelihood. Build it with
 * LinkingTo: Tervalen (or PKG_CPPFLAGS = -I<Tervalen's include directory>)
 * and call it from R with Tervalen loaded:
 *
 *   context <- Tervalen:::new_likelihood_context(model$prep)
 *   data <- Tervalen:::observed_data_list(trials, model$prep, onsets = NULL)
 *   params <- parameter_matrix(model, pars, trials)
 *   .Call("client_loglik", context, data, params, nrow(trials))
 */
#include <math.h>
#include <R.h>
#include <Rinternals.h>
#include <Tervalen/likelihood_api.h>

SEXP client_loglik(SEXP context, SEXP data, SEXP params, SEXP n_trials) {
  const TervalenLikelihoodApi* api = tervalen_likelihood_api();
  SEXP dim = Rf_getAttrib(params, R_DimSymbol);
  /* An R error (with nothing left allocated) when the data or the matrix's
   * shape do not fit the context. */
  TervalenLikelihoodProblem* problem =
      api->create_problem(context, data, INTEGER(dim)[0], INTEGER(dim)[1], log(1e-10));
  TervalenLikelihoodWorkspace* workspace = api->create_workspace(problem);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, Rf_asInteger(n_trials)));
  /* In a sampler this line runs many times, with new parameter values. */
  api->evaluate(problem, workspace, REAL(params), NULL, REAL(out));
  api->free_workspace(workspace);
  api->free_problem(problem);
  UNPROTECT(1);
  return out;
}

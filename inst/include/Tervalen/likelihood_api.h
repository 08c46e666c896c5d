/* Tervalen's C-callable likelihood API.
 *
 * Native code of another package fetches the table once and then evaluates
 * per-trial log-likelihoods without R-level calls:
 *
 *   const TervalenLikelihoodApi* api = tervalen_likelihood_api();
 *   TervalenLikelihoodProblem* p = api->create_problem(context, data, rows, cols, min_ll);
 *   TervalenLikelihoodWorkspace* w = api->create_workspace(p);
 *   api->evaluate(p, w, values, NULL, out);   (as often as needed)
 *   api->free_workspace(w);
 *   api->free_problem(p);
 *
 * `context` comes from Tervalen:::new_likelihood_context(), `data` from
 * Tervalen:::observed_data_list(); `values` is a rows x cols parameter
 * matrix stored by columns; `out` receives one log-likelihood per trial.
 * create_problem signals an R error when the data or the shape do not fit
 * the context. One workspace serves one evaluation at a time: give each
 * concurrent evaluator (thread) its own. evaluate touches no R object, so it
 * may run off R's main thread while the problem and its R objects live.
 * The table's layout never changes; the version below is the header's.
 */
#ifndef TERVALEN_LIKELIHOOD_API_H
#define TERVALEN_LIKELIHOOD_API_H

#define TERVALEN_LIKELIHOOD_API_HEADER_VERSION 1

#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TervalenLikelihoodProblem TervalenLikelihoodProblem;
typedef struct TervalenLikelihoodWorkspace TervalenLikelihoodWorkspace;

typedef struct TervalenLikelihoodApi {
  TervalenLikelihoodProblem* (*create_problem)(SEXP context, SEXP data, int rows, int cols,
                                               double min_ll);
  void (*free_problem)(TervalenLikelihoodProblem* problem);
  TervalenLikelihoodWorkspace* (*create_workspace)(TervalenLikelihoodProblem* problem);
  void (*free_workspace)(TervalenLikelihoodWorkspace* workspace);
  /* ok: one int per trial (a trial counts when 1) or NULL for all. */
  void (*evaluate)(TervalenLikelihoodProblem* problem, TervalenLikelihoodWorkspace* workspace,
                   const double* values, const int* ok, double* out);
} TervalenLikelihoodApi;

/* The table registered by Tervalen under "likelihood_api"; Tervalen must be
 * loaded (requireNamespace("Tervalen")). */
static inline const TervalenLikelihoodApi* tervalen_likelihood_api(void) {
  typedef const TervalenLikelihoodApi* (*getter)(void);
  getter get = (getter)R_GetCCallable("Tervalen", "likelihood_api");
  return get();
}

#ifdef __cplusplus
}
#endif

#endif

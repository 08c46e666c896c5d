# The C-callable likelihood table, reached from C code compiled here the way
# another package would compile it.

api_client <- local({
  lib <- NULL
  function() {
    if (!is.null(lib)) return(lib)
    dir <- tempfile("api-client-")
    dir.create(dir)
    file.copy(system.file("examples", "likelihood_api_client.c", package = "Tervalen"), dir)
    writeLines(c(
      "#include <math.h>", "#include <pthread.h>", "#include <string.h>",
      "#include <R.h>", "#include <Rinternals.h>", "#include <Tervalen/likelihood_api.h>",
      "typedef struct { const TervalenLikelihoodApi* api; TervalenLikelihoodProblem* p;",
      "  TervalenLikelihoodWorkspace* w; const double* v; double* out; int reps; } job;",
      "static void* run(void* arg) { job* j = (job*) arg;",
      "  for (int r = 0; r < j->reps; ++r) j->api->evaluate(j->p, j->w, j->v, NULL, j->out);",
      "  return NULL; }",
      "SEXP api_side_by_side(SEXP context, SEXP data, SEXP params, SEXP n_trials) {",
      "  const TervalenLikelihoodApi* api = tervalen_likelihood_api();",
      "  SEXP dim = Rf_getAttrib(params, R_DimSymbol); int n = Rf_asInteger(n_trials);",
      "  TervalenLikelihoodProblem* p = api->create_problem(context, data, INTEGER(dim)[0],",
      "    INTEGER(dim)[1], log(1e-10));",
      "  TervalenLikelihoodWorkspace* w1 = api->create_workspace(p);",
      "  TervalenLikelihoodWorkspace* w2 = api->create_workspace(p);",
      "  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, n, 4));",
      "  double* o = REAL(out);",
      "  api->evaluate(p, w1, REAL(params), NULL, o);",
      "  api->evaluate(p, w2, REAL(params), NULL, o + n);",
      "  job a = {api, p, w1, REAL(params), o + 2 * n, 25};",
      "  job b = {api, p, w2, REAL(params), o + 3 * n, 25};",
      "  pthread_t ta, tb; pthread_create(&ta, NULL, run, &a); pthread_create(&tb, NULL, run, &b);",
      "  pthread_join(ta, NULL); pthread_join(tb, NULL);",
      "  api->free_workspace(w1); api->free_workspace(w2); api->free_problem(p);",
      "  api->free_workspace(NULL); api->free_problem(NULL);",
      "  UNPROTECT(1); return out; }",
      "SEXP api_same_table(void) {",
      "  return Rf_ScalarLogical(tervalen_likelihood_api() == tervalen_likelihood_api()); }"),
      file.path(dir, "side_by_side.c"))
    include <- system.file("include", package = "Tervalen")
    out <- system2(file.path(R.home("bin"), "R"),
                   c("CMD", "SHLIB", "-o", file.path(dir, "client.so"),
                     file.path(dir, "likelihood_api_client.c"), file.path(dir, "side_by_side.c")),
                   env = c(paste0("PKG_CPPFLAGS=-I", include), "PKG_LIBS=-lpthread"),
                   stdout = TRUE, stderr = TRUE)
    if (!file.exists(file.path(dir, "client.so"))) stop(paste(out, collapse = "\n"))
    lib <<- dyn.load(file.path(dir, "client.so"))
    lib
  }
})

api_setup <- function() {
  m <- race_model(
    accumulators = list(a = accumulator("lognormal"), b = accumulator("gamma"),
                        s = accumulator("exgauss", onset = ~ SSD)),
    outcomes = list(A = ~ guard(a, s), B = ~ guard(b, s), S = Tervalen::outcome(s, map_to = NA)),
    parameters = list(meanlog ~ 1, sdlog = 0.5, shape = 4, rate ~ 1, mu = 0.2, sigma = 0.05,
                      tau = 0.1, t0 = 0.1))
  pars <- c(meanlog = -0.4, rate = log(7))
  trials <- data.frame(SSD = rep(c(NA, 0.2, 0.35), length.out = 700))
  d <- simulate(m, pars = pars, data = trials, seed = 4)
  list(model = m, pars = pars, data = d,
       context = Tervalen:::new_likelihood_context(m$prep),
       observed = Tervalen:::observed_data_list(d, m$prep, onsets = Tervalen:::parameter_map(m, d)$onsets),
       params = parameter_matrix(m, pars, d))
}

test_that("the C table gives the R routine's values, on two workspaces and two threads", {
  lib <- api_client()
  s <- api_setup()
  expected <- loglik(s$model, s$pars, s$data)
  expect_true(.Call(getNativeSymbolInfo("api_same_table", lib)))
  side <- .Call(getNativeSymbolInfo("api_side_by_side", lib), s$context, s$observed, s$params,
                nrow(s$data))
  expect_equal(side[, 1], expected, tolerance = 1e-12)
  for (k in 2:4) expect_identical(side[, k], side[, 1])
  one <- .Call(getNativeSymbolInfo("client_loglik", lib), s$context, s$observed, s$params,
               nrow(s$data))
  expect_identical(one, side[, 1])
})

test_that("a problem that does not fit its context is an R error", {
  lib <- api_client()
  s <- api_setup()
  client <- getNativeSymbolInfo("client_loglik", lib)
  expect_error(.Call(client, s$context, s$observed, s$params[-1, ], nrow(s$data)),
               paste0("the parameter matrix has ", nrow(s$params) - 1, " rows, but the data has ",
                      nrow(s$params)), fixed = TRUE)
  expect_error(.Call(client, s$context, s$observed, s$params[, 1:3], nrow(s$data)),
               "the parameter matrix has 3 columns, but the model needs", fixed = TRUE)
  expect_error(.Call(client, s$model, s$observed, s$params, nrow(s$data)),
               "Expecting an external pointer", fixed = TRUE)
})

#' Tervalen: exact likelihoods and simulation for race models
#'
#' Tervalen describes evidence-accumulation ("race") models of choice and
#' response time, simulates data from them with R's random number generators
#' and evaluates their exact per-trial log-likelihoods, with which it fits
#' them by maximum likelihood.
#'
#' A model is built from [accumulator()]s (lognormal, gamma, ex-Gaussian,
#' linear ballistic or racing-diffusion finishing times; see [dacc()]),
#' chained onsets ([after()]), k-of-n [pool()]s, shared start triggers,
#' outcomes written as logical expressions over these events ([outcome()])
#' and [mixture()]s of components, put together by [race_model()], whose
#' parameters are formulas over the columns of a data frame of trials.
#'
#' The usual path:
#' * [race_model()] describes the model and [parameter_names()] lists its
#'   free coefficients for a data set;
#' * [`simulate()`][simulate.tervalen_model] draws responses and response
#'   times;
#' * [loglik()] gives per-trial log-likelihoods, and [make_loglik()] a fast
#'   function of the parameters for optimisers and samplers of your own;
#' * [fit()] estimates the parameters; [`summary()`][summary.tervalen_fit],
#'   [`confint()`][confint.tervalen_fit], [`predict()`][predict.tervalen_fit]
#'   and [`plot()`][plot.tervalen_fit] read the fit, and
#'   [response_probabilities()] gives each trial's predicted response
#'   probabilities;
#' * [sample_hierarchical()] estimates a hierarchical model of many
#'   participants by Bayesian sampling, with summaries, posterior predictions
#'   and [loo()][loo.tervalen_samples] for model comparison.
#'
#' The vignette (`vignette("tervalen", package = "Tervalen")`) goes through
#' this path with a stop-signal model, a linear ballistic accumulator fitted
#' to real data and a racing diffusion model.
#'
#' @useDynLib Tervalen, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats simulate coef vcov nobs logLik predict confint fitted residuals
#' @importFrom graphics plot
"_PACKAGE"

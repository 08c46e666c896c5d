#' Tervalen: exact likelihoods and simulation for race models
#'
#' Tervalen describes evidence-accumulation ("race") models of choice and
#' response time and simulates data from them with R's random number
#' generators. Models are described with \code{\link{race_model}} and simulated
#' with \code{\link{simulate.tervalen_model}}.
#'
#' @keywords internal
#' @useDynLib Tervalen, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"

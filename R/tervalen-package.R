#' Tervalen: exact likelihoods and simulation for race models
#'
#' Tervalen describes evidence-accumulation ("race") models of choice and
#' response time and simulates data from them with R's random number
#' generators. A model is a prep list (see \code{\link{simulate_prep}}).
#'
#' @keywords internal
#' @useDynLib Tervalen, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"

# Density, CDF and survival of one accumulator, with the exact recipes the
# likelihood uses, and random finishing times drawn as simulation draws them.
# The wrappers stay thin: a call on one value should cost little more than
# dlnorm's, so every check happens in the native routine.

acc_family_params <- list(
  lognormal = c("meanlog", "sdlog"),
  gamma = c("shape", "rate"),
  exgauss = c("mu", "sigma", "tau"),
  lba = c("v", "B", "A", "sv"),
  rdm = c("v", "B", "A", "s")
)

#' Distribution of one accumulator's finishing time
#'
#' Density (`dacc`), distribution function (`pacc`), survival function
#' (`sacc`), several of them at once (`dpsacc`) and random finishing times
#' (`racc`) of a single accumulator. Densities and probabilities are computed
#' with the same numerical recipes as the likelihood; random times are drawn
#' as a simulation of a model draws them.
#'
#' @param t Numeric vector of times.
#' @param n Number of finishing times to draw. If `length(n) > 1`, the length
#'   is taken to be the number required.
#' @param dist Family name: `"lognormal"`, `"gamma"`, `"exgauss"`, `"lba"` or
#'   `"rdm"`, in any letter case.
#' @param ... The family parameters, all of them and by name (see Families):
#'   `meanlog`, `sdlog` (lognormal); `shape`, `rate` (gamma); `mu`, `sigma`,
#'   `tau` (ex-Gaussian); `v`, `B`, `A`, `sv` (linear ballistic accumulator);
#'   `v`, `B`, `A`, `s` (racing diffusion).
#' @param q Probability that the accumulator never finishes (fails to start).
#' @param t0 Non-decision time, subtracted from `t` before the family is
#'   evaluated (added to drawn times by `racc`).
#' @param log,log.p If `TRUE`, values are given as their logarithms.
#' @param lower.tail If `TRUE`, `pacc` gives the probability of having
#'   finished by `t`; otherwise of not having finished (as `sacc`).
#' @param which The channels that `dpsacc` returns, in this order: any of
#'   `"density"`, `"cdf"` and `"survival"`.
#'
#' @details
#' All arguments except `dist`, `which` and the flags are vectorised and
#' recycled to the length of the longest; a zero-length argument gives a
#' zero-length result. As with R's own distribution functions, a missing
#' (`NA` or `NaN`) time or parameter gives `NA` or `NaN` in that element.
#'
#' Other values are those the likelihood uses: at `t - t0` the density is
#' scaled by `1 - q` and the distribution function is `(1 - q)` times the
#' family's; times outside the family's support, and invalid parameters (`q`
#' outside \[0, 1\] among them), give density 0, distribution function 0 and
#' survival 1. At `t = Inf` the distribution function is `1 - q` times the
#' family's total mass (below 1 only for a racing diffusion with a negative
#' drift). The survival function is one minus the distribution function,
#' computed from the family's upper tail where it is the smaller of the two,
#' so that it keeps its relative accuracy far into the tail; with
#' `log.p = TRUE`, survivals and distribution functions that underflow double
#' precision are taken in log space where the family allows it (lognormal,
#' gamma, and the ex-Gaussian's upper tail).
#'
#' `dpsacc` evaluates the family once and returns every requested channel;
#' use it where two or three of them are needed for the same times.
#'
#' `racc` first decides with one uniform draw whether the accumulator starts
#' (it does not with probability `q`; its time is then `Inf`) and then draws
#' the time with R's random number generators, exactly as the simulation of a
#' model with that one accumulator does. Missing parameters give `NA`, and
#' parameters outside the family's range (for example a non-positive `sdlog`,
#' or `q` outside \[0, 1\]) give `NaN`, both with a warning.
#'
#' @section Families:
#' Each family gives the decision time, the time after `t0` (and after the
#' accumulator's onset in a model):
#' * `"lognormal"`: `meanlog` and `sdlog`, the mean and standard deviation of
#'   the log time, as in [stats::dlnorm()].
#' * `"gamma"`: `shape` and `rate`, as in [stats::dgamma()].
#' * `"exgauss"`: the sum of a normal time (mean `mu`, standard deviation
#'   `sigma`) and an exponential time with mean `tau`, truncated to positive
#'   times.
#' * `"lba"`: a linear ballistic accumulator. Its start point is uniform
#'   between 0 and `A` (the start-point range), its threshold is `B + A`, so
#'   that `B` is the threshold minus `A`: the distance from the top of the
#'   start-point range to the threshold. Evidence rises linearly with a rate
#'   drawn from a normal distribution with mean `v` and standard deviation
#'   `sv`, truncated to positive values; the time is the distance to the
#'   threshold over the rate.
#' * `"rdm"`: a racing diffusion: a Wiener process with drift `v` and noise
#'   `s` from a start point uniform between 0 and `A` to the threshold `B + A`
#'   (`B` again the threshold minus `A`), so that the time is a Wald time with
#'   a distance uniform between `B` and `B + A`. With `A = 0` it is the Wald
#'   (inverse Gaussian) time of the distance `B`. A negative drift leaves a
#'   probability of never finishing.
#'
#' Some authors write the LBA and RDM threshold as `b`; here `b = B + A`, and
#' estimating `B` (on the log scale) keeps the threshold above the start
#' points.
#'
#' @return `dacc`, `pacc`, `sacc` and `racc` return a numeric vector;
#'   `dpsacc` a numeric matrix with one named column per requested channel.
#' @seealso [accumulator()], whose parameters in a [race_model()] are these.
#' @examples
#' dacc(c(0.5, 1, 2), "lognormal", meanlog = -0.4, sdlog = 0.7)
#' dacc(c(0.5, NA), "lognormal", meanlog = -0.4, sdlog = 0.7, log = TRUE)
#' pacc(1, "lba", v = 1.2, B = 0.6, A = 0.5, sv = 0.8, t0 = 0.2)
#' pacc(1, "lba", v = 1.2, B = 0.6, A = 0.5, sv = 0.8, t0 = 0.2, lower.tail = FALSE)
#' sacc(1, "rdm", v = 2, B = 1, A = 0.5, s = 1, q = 0.1)
#' dpsacc(c(0.4, 0.8), "exgauss", mu = 0.4, sigma = 0.05, tau = 0.1)
#' set.seed(1)
#' racc(5, "gamma", shape = 4, rate = 8, q = 0.2, t0 = 0.1)
#'
#' # B is the threshold minus A: an LBA with no drift variability and A = 0
#' # finishes at B / v.
#' pacc(c(0.49, 0.51), "lba", v = 2, B = 1, A = 0, sv = 1e-8)
#' @export
dacc <- function(t, dist, ..., q = 0, t0 = 0, log = FALSE) {
  .Call(`_Tervalen_acc_distribution_cpp`, t, dist, list(...), q, t0, 1L, log, FALSE)
}

#' @rdname dacc
#' @export
pacc <- function(t, dist, ..., q = 0, t0 = 0, lower.tail = TRUE, log.p = FALSE) {
  channel <- if (isTRUE(lower.tail)) 2L else if (isFALSE(lower.tail)) 3L else
    stop("'lower.tail' must be TRUE or FALSE", call. = FALSE)
  .Call(`_Tervalen_acc_distribution_cpp`, t, dist, list(...), q, t0, channel, log.p, FALSE)
}

#' @rdname dacc
#' @export
sacc <- function(t, dist, ..., q = 0, t0 = 0, log.p = FALSE) {
  .Call(`_Tervalen_acc_distribution_cpp`, t, dist, list(...), q, t0, 3L, log.p, FALSE)
}

#' @rdname dacc
#' @export
dpsacc <- function(t, dist, ..., q = 0, t0 = 0,
                   which = c("density", "cdf", "survival"), log = FALSE) {
  if (!is.character(which) || length(which) == 0L || anyNA(which) ||
      !all(which %in% c("density", "cdf", "survival")) || anyDuplicated(which)) {
    stop("'which' must name distinct channels among \"density\", \"cdf\" and \"survival\"",
         call. = FALSE)
  }
  channels <- match(which, c("density", "cdf", "survival"))
  .Call(`_Tervalen_acc_distribution_cpp`, t, dist, list(...), q, t0, channels, log, TRUE)
}

#' @rdname dacc
#' @export
racc <- function(n, dist, ..., q = 0, t0 = 0) {
  if (length(n) > 1L) n <- length(n)
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 0 || n != floor(n) ||
      n > .Machine$integer.max) {
    stop("'n' must be a non-negative whole number", call. = FALSE)
  }
  params <- list(...)
  # Checks dist, the parameter names and types exactly as dacc does.
  .Call(`_Tervalen_acc_distribution_cpp`, numeric(0), dist, params, q, t0, 1L, FALSE, FALSE)
  family <- tolower(dist)
  n <- as.integer(n)
  if (n == 0L) return(numeric(0))
  columns <- c(list(q, t0), params[acc_family_params[[family]]])
  columns <- lapply(columns, function(x) rep_len(as.double(x), n))
  valid <- acc_valid_values(family, columns)
  rows <- do.call(cbind, columns)
  # Rows that would only give NaN draws are not simulated; they must still
  # be well-formed for the engine.
  rows[!valid, ] <- rep(c(1, 0, acc_placeholder_values[[family]]), each = sum(!valid))
  prep <- acc_single_prep(family)
  times <- simulate_prep(prep, rows)$rt
  times[is.na(times)] <- Inf
  if (any(!valid)) {
    missing_input <- Reduce(`+`, columns)[!valid]
    times[!valid] <- ifelse(is.na(missing_input), missing_input, NaN)
    warning("NAs produced", call. = FALSE)
  }
  times
}

# Values that make a valid row for an invalid draw (never sampled: q = 1).
acc_placeholder_values <- list(
  lognormal = c(0, 1), gamma = c(1, 1), exgauss = c(0, 1, 1), lba = c(1, 1, 1, 1),
  rdm = c(1, 1, 1, 1)
)

# Per element: q in [0, 1], t0 finite and the family parameters in the range
# where the finishing time is a proper random variable.
acc_valid_values <- function(family, columns) {
  q <- columns[[1L]]
  t0 <- columns[[2L]]
  p <- columns[-(1:2)]
  positive <- function(x) !is.na(x) & x > 0 & is.finite(x)
  non_negative <- function(x) !is.na(x) & x >= 0 & is.finite(x)
  real <- function(x) !is.na(x) & is.finite(x)
  ok <- !is.na(q) & q >= 0 & q <= 1 & real(t0)
  ok & switch(family,
    lognormal = real(p[[1]]) & positive(p[[2]]),
    gamma = non_negative(p[[1]]) & positive(p[[2]]),
    exgauss = real(p[[1]]) & positive(p[[2]]) & positive(p[[3]]),
    lba = real(p[[1]]) & non_negative(p[[2]]) & non_negative(p[[3]]) & positive(p[[4]]),
    rdm = non_negative(p[[1]]) & non_negative(p[[2]]) & non_negative(p[[3]]) &
      positive(p[[4]]) & (p[[2]] + p[[3]] > 0)
  )
}

acc_single_prep <- function(family) {
  list(
    accumulators = list(acc = list(dist = family, onset_spec = list(kind = "absolute", value = 0),
                                   components = NULL)),
    pools = list(), shared_triggers = list(),
    outcomes = list(finish = list(expr = list(kind = "event", source = "acc"), options = NULL)),
    components = list(mode = "fixed", reference = "__default__", ids = "__default__",
                      weights = 1, attrs = list(`__default__` = NULL)),
    observation = list(n_outcomes = 1L, global_n_outcomes = 1L, component_n_outcomes = list())
  )
}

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

#' @export
dacc <- function(t, dist, ..., q = 0, t0 = 0, log = FALSE) {
  .Call(`_Tervalen_acc_distribution_cpp`, t, dist, list(...), q, t0, 1L, log, FALSE)
}

#' @export
pacc <- function(t, dist, ..., q = 0, t0 = 0, lower.tail = TRUE, log.p = FALSE) {
  channel <- if (isTRUE(lower.tail)) 2L else if (isFALSE(lower.tail)) 3L else
    stop("'lower.tail' must be TRUE or FALSE", call. = FALSE)
  .Call(`_Tervalen_acc_distribution_cpp`, t, dist, list(...), q, t0, channel, log.p, FALSE)
}

#' @export
sacc <- function(t, dist, ..., q = 0, t0 = 0, log.p = FALSE) {
  .Call(`_Tervalen_acc_distribution_cpp`, t, dist, list(...), q, t0, 3L, log.p, FALSE)
}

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

# What a missing time, a missing label and a missing later rank mean to the
# likelihood, as the help of loglik() states it, through the user's API and
# against integrals of the accumulators' own densities and survivals.

ln_par <- list(a = c(-0.5, 0.5), b = c(-0.2, 0.6), g = c(-0.3, 0.4))
q_all <- 0.2
t0_all <- 0.2
f_of <- function(id) function(t) {
  dacc(t, "lognormal", meanlog = ln_par[[id]][[1L]], sdlog = ln_par[[id]][[2L]],
       q = q_all, t0 = t0_all)
}
s_of <- function(id) function(t) {
  sacc(t, "lognormal", meanlog = ln_par[[id]][[1L]], sdlog = ln_par[[id]][[2L]],
       q = q_all, t0 = t0_all)
}
# Density of `id` finishing first at t among `ids`.
first_density <- function(id, ids) {
  function(t) {
    out <- f_of(id)(t)
    for (other in setdiff(ids, id)) out <- out * s_of(other)(t)
    out
  }
}
first_probability <- function(id, ids) {
  stats::integrate(first_density(id, ids), 0, Inf, rel.tol = 1e-10)$value
}

three_race <- function(outcomes, ranks = 1) {
  race_model(
    accumulators = list(a = accumulator("lognormal"), b = accumulator("lognormal"),
                        g = accumulator("lognormal")),
    outcomes = outcomes,
    parameters = list(meanlog ~ 0 + accumulator, sdlog ~ 0 + accumulator, t0 = t0_all,
                      q = q_all),
    ranks = ranks)
}
three_pars <- unname(c(vapply(ln_par, `[[`, 0, 1L), log(vapply(ln_par, `[[`, 0, 2L))))

test_that("a label without its time scores the label's probability, a missing label no response", {
  # g's outcome is reported as A or B by a guess that keeps no time.
  m <- three_race(list(A = ~ a, B = ~ b,
                       G = Tervalen::outcome(g, guess = c(A = 0.7, B = 0.3), rt = "na")))
  ids <- c("a", "b", "g")
  d <- data.frame(R = c("A", "A", "B", NA, NA), rt = c(0.6, NA, NA, NA, 0.6))
  expected <- c(
    # With its time, A is only a's density: the guess reports no time.
    log(first_density("a", ids)(0.6)),
    log(first_probability("a", ids) + 0.7 * first_probability("g", ids)),
    log(first_probability("b", ids) + 0.3 * first_probability("g", ids)),
    # No response: no accumulator starts; a time beside a missing label is not read.
    log(q_all^3), log(q_all^3))
  expect_equal(loglik(m, three_pars, d, min_ll = -Inf), expected, tolerance = 1e-7)
  # The missing-time values are the response probabilities of the same trials.
  p <- response_probabilities(m, three_pars, d[2:4, ])
  expect_equal(exp(loglik(m, three_pars, d[2:4, ], min_ll = -Inf)),
               unname(c(p[1, "A"], p[2, "B"], p[3, "none"])), tolerance = 1e-9)
})

test_that("ranks are read up to the first missing label, with later ranks integrated out", {
  ids <- c("a", "b", "g")
  m <- three_race(list(A = ~ a, B = ~ b, G = ~ g), ranks = 3)
  na <- NA_character_
  d <- data.frame(R = c("A", "A", "A", "A"), rt = c(0.5, 0.5, 0.5, 0.5),
                  R2 = c(na, "B", "B", "B"), rt2 = c(NA, 0.7, 0.7, 0.4),
                  R3 = c(na, na, "G", na), rt3 = c(NA, NA, 0.9, NA))
  fa <- f_of("a")(0.5)
  sb5 <- s_of("b")(0.5)
  sg5 <- s_of("g")(0.5)
  fb7 <- f_of("b")(0.7)
  sg7 <- s_of("g")(0.7)
  expected <- c(
    # Only the first response: whether and when others came is not scored.
    log(fa * sb5 * sg5),
    # Two ranks, the third integrated out (g may finish later or never).
    log(fa * fb7 * sg7),
    log(fa * fb7 * f_of("g")(0.9)),
    # A second response before the first is impossible.
    -Inf)
  expect_equal(loglik(m, three_pars, d, min_ll = -Inf), expected, tolerance = 1e-7)
  # A third rank after a missing second cannot be placed.
  gap <- data.frame(R = "A", rt = 0.5, R2 = na, rt2 = NA, R3 = "G", rt3 = 0.9)
  expect_error(loglik(m, three_pars, gap),
               paste("data column 'R3' has 'G' in trial 1 after a missing label in 'R2';",
                     "ranked responses come in order, NA ending a trial's ranks"), fixed = TRUE)
  # The one-rank trial scores as the same trial of a model without ranks.
  plain <- three_race(list(A = ~ a, B = ~ b, G = ~ g))
  expect_equal(loglik(m, three_pars, d[1, ], min_ll = -Inf),
               loglik(plain, three_pars, d[1, c("R", "rt")], min_ll = -Inf), tolerance = 1e-12)
})

# Hostile and unusual observations: each case against a value computed here
# from the lognormal closed forms, with min_ll = -Inf so the floor hides
# nothing.

edge_race <- function(outcomes = list(A = ~ a1, B = ~ a2), onset1 = 0, q = FALSE) {
  L <- function(onset = 0) accumulator("lognormal", onset = onset)
  race_model(
    accumulators = list(a1 = L(onset1), a2 = L()),
    outcomes = outcomes,
    parameters = c(list(meanlog ~ 0 + accumulator, sdlog = 0.5, t0 = 0.1),
                   if (q) list(q ~ 0 + accumulator)))
}
edge_pars <- c(meanlog.accumulatora1 = -1, meanlog.accumulatora2 = 0)

# Defective densities of the race above, and their integrals.
f_a1 <- function(t) dlnorm(t - 0.1, -1, 0.5) * plnorm(t - 0.1, 0, 0.5, lower.tail = FALSE)
f_a2 <- function(t) dlnorm(t - 0.1, 0, 0.5) * plnorm(t - 0.1, -1, 0.5, lower.tail = FALSE)
window <- function(f, lo, hi) integrate(f, max(lo, 0.1), hi, rel.tol = 1e-12)$value

test_that("observations are scored by what they can be under truncation and censoring", {
  cases <- list(
    list(what = "inside the window",
         d = data.frame(R = "A", rt = 0.29, LT = 0, UT = 0.3),
         ll = log(f_a1(0.29) / (window(f_a1, 0, 0.3) + window(f_a2, 0, 0.3)))),
    list(what = "outside the window above",
         d = data.frame(R = "A", rt = 0.58, LT = 0, UT = 0.3), ll = -Inf),
    list(what = "outside the window below",
         d = data.frame(R = "B", rt = 0.2, LT = 0.25, UT = Inf), ll = -Inf),
    list(what = "a label without its time lies inside the window",
         d = data.frame(R = "B", rt = NA_real_, LT = 0.2, UT = 0.6),
         ll = log(window(f_a2, 0.2, 0.6) / (window(f_a1, 0.2, 0.6) + window(f_a2, 0.2, 0.6)))),
    list(what = "no response cannot pass a truncation window",
         d = data.frame(R = NA_character_, rt = NA_real_, LT = 0.05, UT = 5), ll = -Inf),
    list(what = "censored on both sides inside a window",
         d = data.frame(R = "A", rt = NA_real_, LT = 0.2, UT = 2, missingness = "both",
                        LC = 0.3, UC = 0.5),
         ll = log((window(f_a1, 0.2, 0.3) + window(f_a1, 0.5, 2)) /
                    (window(f_a1, 0.2, 2) + window(f_a2, 0.2, 2)))),
    list(what = "an inert window changes nothing",
         d = data.frame(R = "B", rt = 0.7, LT = 0, UT = Inf), ll = log(f_a2(0.7)))
  )
  m <- edge_race()
  for (case in cases) {
    expect_equal(loglik(m, edge_pars, case$d, min_ll = -Inf), case$ll, tolerance = 1e-8,
                 info = case$what)
  }
  # The same trial mapped to no response: neither the mapped label nor the
  # missing one has a time inside the window.
  mapped <- edge_race(list(A = Tervalen::outcome(~ a1, map_to = NA), B = ~ a2))
  expect_identical(loglik(mapped, edge_pars,
                          data.frame(R = NA_character_, rt = NA_real_, LT = 0.05, UT = 5),
                          min_ll = -Inf), -Inf)
})

test_that("malformed bounds and times are refused with the trial and the rule", {
  m <- edge_race()
  cases <- list(
    list(d = data.frame(R = "A", rt = NA_real_, missingness = "both", LC = 0.8, UC = 0.3),
         msg = paste("data columns 'LC' and 'UC' have 0.8 and 0.3 in trial 1;",
                     "censoring on both sides needs LC <= UC")),
    list(d = data.frame(R = c("A", "A"), rt = c(0.5, NA), missingness = c(NA, 3),
                        LC = c(0, 0.9), UC = c(0, 0.2)),
         msg = paste("data columns 'LC' and 'UC' have 0.9 and 0.2 in trial 2;",
                     "censoring on both sides needs LC <= UC")),
    list(d = data.frame(R = "A", rt = 0.5, LT = 0.6, UT = 0.6),
         msg = "data columns 'LT' and 'UT' have 0.6 and 0.6 in trial 1; the truncation window needs LT < UT"),
    list(d = data.frame(R = c("A", "B"), rt = 0.5, LT = c(0, NA)),
         msg = "data column 'LT' has NA in trial 2; bounds must be numbers (-Inf and Inf for none)"),
    list(d = data.frame(R = "A", rt = 0.5, UT = NaN),
         msg = "data column 'UT' has NaN in trial 1; bounds must be numbers (-Inf and Inf for none)"),
    list(d = data.frame(R = c("A", "B"), rt = c(0.5, NaN)),
         msg = "data column 'rt' has NaN in trial 2; response times are at least 0 (NA when not observed)")
  )
  for (case in cases) {
    expect_error(loglik(m, edge_pars, case$d), case$msg, fixed = TRUE)
    expect_error(make_loglik(m, case$d), case$msg, fixed = TRUE)
  }
  # A column of NA alone (logical in R) is a missing time, not a type error.
  expect_identical(loglik(m, edge_pars, data.frame(R = "A", rt = NA), min_ll = -Inf),
                   loglik(m, edge_pars, data.frame(R = "A", rt = NA_real_), min_ll = -Inf))
})

test_that("an accumulator that never starts cannot respond", {
  m <- edge_race(onset1 = ~ SSD, q = TRUE)
  p <- c(edge_pars, q.accumulatora1 = qlogis(0.2), q.accumulatora2 = qlogis(0.3))
  d <- data.frame(SSD = c(NA, 0.1, NA), R = c(NA, NA, "A"), rt = c(NA, NA, 0.5))
  expect_equal(loglik(m, p, d, min_ll = -Inf), c(log(0.3), log(0.2 * 0.3), -Inf),
               tolerance = 1e-12)
  # Censored to the right: a response after 0.4, which only a2 can give.
  cens <- data.frame(SSD = NA, R = NA, rt = NA_real_, missingness = "right", LC = 0, UC = 0.4)
  expect_equal(loglik(m, p, cens, min_ll = -Inf),
               log(0.7 * plnorm(0.3, 0, 0.5, lower.tail = FALSE)), tolerance = 1e-7)
})

test_that("min_ll floors every path, and make_loglik floors out-of-range values", {
  m <- edge_race()
  d <- data.frame(R = "A", rt = 3)
  exact <- log(f_a1(3))
  expect_equal(loglik(m, edge_pars, d, min_ll = -Inf), exact, tolerance = 1e-8)
  expect_identical(loglik(m, edge_pars, d, min_ll = -1), -1)
  expect_identical(loglik(m, edge_pars, cbind(d, LT = 0, UT = 100), min_ll = -1), -1)
  expect_identical(loglik(m, edge_pars, cbind(d, LT = 0, UT = 100), min_ll = -100),
                   loglik(m, edge_pars, d, min_ll = -100))

  # t0 estimated on the identity scale: a negative value is out of range.
  free <- race_model(
    accumulators = list(a1 = accumulator("lognormal"), a2 = accumulator("lognormal")),
    outcomes = list(A = ~ a1, B = ~ a2),
    parameters = list(meanlog ~ 0 + accumulator, sdlog = 0.5, t0 ~ 1),
    transforms = list(t0 = "identity"))
  trials <- data.frame(R = rep(c("A", "B"), 5), rt = 0.5)
  f <- make_loglik(free, trials)
  expect_identical(f(c(edge_pars, t0 = -0.1)), 10 * log(1e-10))
  expect_identical(make_loglik(free, trials, min_ll = -Inf)(c(edge_pars, t0 = -0.1),
                                                            per_trial = TRUE), rep(-Inf, 10))
  expect_error(loglik(free, c(edge_pars, t0 = -0.1), trials), "t0", fixed = TRUE)
  expect_equal(f(c(edge_pars, t0 = 0.1)), sum(loglik(free, c(edge_pars, t0 = 0.1), trials)),
               tolerance = 1e-12)
})

test_that("a model whose every outcome means no response predicts none = 1", {
  m <- race_model(list(a = accumulator("lognormal"), b = accumulator("lognormal")),
                  outcomes = list(A = Tervalen::outcome(~ a, map_to = NA),
                                  B = Tervalen::outcome(~ b, map_to = NA)),
                  parameters = list(meanlog = -0.5, sdlog = 0.4, t0 = 0.1))
  expect_identical(response_probabilities(m, numeric(0), 2),
                   matrix(1, 2, 1, dimnames = list(NULL, "none")))
  expect_equal(loglik(m, numeric(0), data.frame(R = NA_character_, rt = NA_real_), min_ll = -Inf), 0)
})

# Ranked trials (first, second, third response) against closed forms of
# races: the product of the ranked densities times the survivals, at the last
# ranked time, of the accumulators that did not respond.

ll_of <- function(prep, params, data, ...) {
  Tervalen:::loglik_context(Tervalen:::new_likelihood_context(prep), params, data, ...)
}

expect_log_close <- function(object, expected, tol) {
  expect_equal(length(object), length(expected))
  worst <- max(abs(object - expected))
  expect_true(worst <= tol, info = paste("largest difference", format(worst, digits = 3)))
}

# Lognormal leaf with onset t0 that fails to start with probability q.
ranked_leaf <- function(p, t) {
  x <- pmax(t - p$t0, 0)
  list(d = (1 - p$q) * dlnorm(x, p$par[1], p$par[2]),
       s = 1 - (1 - p$q) * plnorm(x, p$par[1], p$par[2]))
}

race_leaves <- list(
  a = list(q = 0.1, t0 = 0.1, par = c(-0.5, 0.8)),
  b = list(q = 0, t0 = 0.15, par = c(-0.2, 0.6)),
  c = list(q = 0.2, t0 = 0.05, par = c(0, 0.5)),
  d = list(q = 0, t0 = 0.2, par = c(-0.3, 0.7)))

race_rows <- function(leaves) lapply(leaves, function(p) c(p$q, p$t0, p$par))

# log of f_r1(t1) ... f_rk(tk) x prod over the rest of S(tk).
ranked_race_ll <- function(leaves, labels, times) {
  ids <- tolower(labels)
  v <- 0
  for (i in seq_along(ids)) v <- v + log(ranked_leaf(leaves[[ids[[i]]]], times[[i]])$d)
  for (o in setdiff(names(leaves), ids)) {
    v <- v + log(ranked_leaf(leaves[[o]], times[[length(times)]])$s)
  }
  v
}

ranked_rows <- function(d, max_rank) {
  lapply(seq_len(nrow(d)), function(i) {
    labels <- character(0)
    times <- numeric(0)
    for (k in seq_len(max_rank)) {
      suffix <- if (k == 1L) "" else k
      label <- d[[paste0("R", suffix)]][[i]]
      if (is.na(label)) break
      labels <- c(labels, label)
      times <- c(times, d[[paste0("rt", suffix)]][[i]])
    }
    list(labels = labels, times = times)
  })
}

expected_race_ll <- function(leaves, d, max_rank) {
  vapply(ranked_rows(d, max_rank), function(r) ranked_race_ll(leaves, r$labels, r$times), 0)
}

test_that("two ranked responses of a race give both densities times the others' survival", {
  leaves <- race_leaves[c("a", "b", "c")]
  prep <- race_prep(names(leaves))
  d <- data.frame(R = c("A", "B", "C", "A", "C"), rt = c(0.4, 0.5, 0.6, 0.3, 0.8),
                  R2 = c("B", "C", "A", "C", "B"), rt2 = c(0.7, 0.9, 1.3, 0.31, 2.5))
  params <- param_matrix(race_rows(leaves), n = nrow(d))
  ll <- ll_of(prep, params, Tervalen:::observed_data_list(d, prep, max_rank = 2), min_ll = -1e10)
  expect_log_close(ll, expected_race_ll(leaves, d, 2), 1e-6)
})

test_that("three ranks, and trials with two and three ranks in one chunk", {
  leaves <- race_leaves
  prep <- race_prep(names(leaves))
  d <- data.frame(R = c("A", "B", "D", "C", "B", "A"), rt = c(0.4, 0.5, 0.6, 0.35, 0.45, 0.5),
                  R2 = c("B", "A", "C", "D", "C", "D"), rt2 = c(0.7, 0.9, 1.3, 0.5, 0.8, 0.6),
                  R3 = c("C", NA, "A", "A", NA, "B"), rt3 = c(1.1, NA, 1.6, 0.9, NA, 1.8))
  params <- param_matrix(race_rows(leaves), n = nrow(d))
  ll <- ll_of(prep, params, Tervalen:::observed_data_list(d, prep, max_rank = 3), min_ll = -1e10)
  expect_log_close(ll, expected_race_ll(leaves, d, 3), 1e-6)
  # A trial with one rank among ranked ones is a plain observation.
  d1 <- d
  d1$R2[2] <- NA
  d1$rt2[2] <- NA
  ll1 <- ll_of(prep, params, Tervalen:::observed_data_list(d1, prep, max_rank = 3),
               min_ll = -1e10)
  expect_log_close(ll1, expected_race_ll(leaves, d1, 3), 1e-6)
})

test_that("more than one chunk of ranked trials keeps every trial's own value", {
  leaves <- race_leaves[c("a", "b", "c")]
  prep <- race_prep(names(leaves))
  n <- 600
  set.seed(11)
  first <- sample(c("A", "B", "C"), n, replace = TRUE)
  second <- vapply(first, function(f) sample(setdiff(c("A", "B", "C"), f), 1), "")
  rt <- round(runif(n, 0.3, 1), 3)
  d <- data.frame(R = first, rt = rt, R2 = second, rt2 = rt + round(runif(n, 0.01, 1), 3),
                  R3 = NA_character_, rt3 = NA_real_)
  third <- seq(1, n, by = 3)
  d$R3[third] <- vapply(third, function(i) setdiff(c("A", "B", "C"), c(first[i], second[i])), "")
  d$rt3[third] <- d$rt2[third] + 0.2
  params <- param_matrix(race_rows(leaves), n = n)
  ll <- ll_of(prep, params, Tervalen:::observed_data_list(d, prep, max_rank = 3), min_ll = -1e10)
  expect_log_close(ll, expected_race_ll(leaves, d, 3), 1e-6)
})

test_that("a shared trigger weights the ranked probabilities of its two states", {
  leaves <- race_leaves
  leaves$a$q <- 0.25
  leaves$b$q <- 0.25
  prep <- race_prep(names(leaves))
  prep$shared_triggers <- list(go = list(members = c("a", "b")))
  d <- data.frame(R = c("A", "C", "D", "B"), rt = c(0.4, 0.5, 0.45, 0.6),
                  R2 = c("C", "D", "C", "A"), rt2 = c(0.7, 0.9, 1.2, 0.8))
  params <- param_matrix(race_rows(leaves), n = nrow(d))
  ll <- ll_of(prep, params, Tervalen:::observed_data_list(d, prep, max_rank = 2), min_ll = -1e10)
  # The trigger fires with probability 0.75 (then a and b run without their
  # own q) or not at all (then neither can respond).
  fired <- leaves
  fired$a$q <- 0
  fired$b$q <- 0
  silent <- leaves[c("c", "d")]
  expected <- vapply(ranked_rows(d, 2), function(r) {
    p <- 0.75 * exp(ranked_race_ll(fired, r$labels, r$times))
    if (all(tolower(r$labels) %in% names(silent))) {
      p <- p + 0.25 * exp(ranked_race_ll(silent, r$labels, r$times))
    }
    log(p)
  }, 0)
  expect_log_close(ll, expected, 1e-6)
})

test_that("impossible ranked sequences get min_ll", {
  leaves <- race_leaves[c("a", "b", "c")]
  prep <- race_prep(names(leaves))
  # The same accumulator twice; a second response before the first; a
  # possible trial for reference.
  d <- data.frame(R = c("A", "B", "A"), rt = c(0.4, 0.9, 0.4), R2 = c("A", "C", "B"),
                  rt2 = c(0.8, 0.5, 0.8))
  params <- param_matrix(race_rows(leaves), n = nrow(d))
  ll <- ll_of(prep, params, Tervalen:::observed_data_list(d, prep, max_rank = 2), min_ll = -77)
  expect_equal(ll[1:2], c(-77, -77))
  expect_log_close(ll[3], expected_race_ll(leaves, d[3, ], 2), 1e-6)
  # The third rank cannot follow when only two accumulators can respond.
  two <- race_prep(c("a", "b"))
  d3 <- data.frame(R = "A", rt = 0.4, R2 = "B", rt2 = 0.6, R3 = "A", rt3 = 0.9)
  p2 <- param_matrix(race_rows(leaves[c("a", "b")]), n = 1)
  expect_equal(ll_of(two, p2, Tervalen:::observed_data_list(d3, two, max_rank = 3),
                     min_ll = -77), -77)
})

test_that("a ranked label without an outcome in the trial's component gets min_ll", {
  prep <- mixture_prep()
  leaf <- c(0, 0.1, -0.3, 0.6)
  params <- param_matrix(list(leaf, leaf, leaf), n = 3)
  # Component x has a and b; y has a and c.
  d <- data.frame(R = c("A", "A", "A"), rt = c(0.4, 0.4, 0.4), R2 = c("C", "B", "C"),
                  rt2 = c(0.8, 0.8, 0.8), component = c("x", "x", "y"))
  ll <- ll_of(prep, params, Tervalen:::observed_data_list(d, prep, max_rank = 2), min_ll = -77)
  f <- ranked_leaf(list(q = 0, t0 = 0.1, par = leaf[3:4]), c(0.4, 0.8))
  expect_equal(ll[1], -77)
  expect_log_close(ll[2:3], rep(log(f$d[1] * f$d[2]), 2), 1e-6)
})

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

test_that("a guard's blocker that responded first leaves the guard unable to win", {
  leaves <- race_leaves[c("a", "c", "d")]
  names(leaves) <- c("a", "c", "s")
  accs <- list(a = acc(), c = acc(), s = acc())
  outs <- list(P = outcome(ev("a")), C = outcome(guard_(ev("c"), ev("s"))), S = outcome(ev("s")))
  prep <- make_prep(accs, outs, n_outcomes = 2L)
  d <- data.frame(R = c("S", "S", "S", "C", "P"), rt = c(0.5, 0.6, 0.75, 0.6, 0.7),
                  R2 = c("P", "P", "P", "P", "C"), rt2 = c(0.61, 1, 1.4, 0.9, 1.2))
  params <- param_matrix(race_rows(leaves), n = nrow(d))
  ll <- ll_of(prep, params, Tervalen:::observed_data_list(d, prep, max_rank = 2), min_ll = -1e10)
  f <- function(id, t) ranked_leaf(leaves[[id]], t)
  # After s, c may finish at any time; a later c needs s still running.
  expected <- log(c(
    f("s", d$rt[1:3])$d * f("c", d$rt[1:3])$s * f("a", d$rt2[1:3])$d,
    f("c", 0.6)$d * f("a", 0.9)$d * f("s", 0.9)$s,
    f("a", 0.7)$d * f("c", 1.2)$d * f("s", 1.2)$s))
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

# Gauss-Legendre nodes and weights on (-1, 1) (Golub-Welsch).
gauss_legendre <- function(n) {
  i <- seq_len(n - 1L)
  b <- i / sqrt(4 * i^2 - 1)
  J <- matrix(0, n, n)
  J[cbind(i, i + 1L)] <- b
  J[cbind(i + 1L, i)] <- b
  e <- eigen(J, symmetric = TRUE)
  list(x = e$values, w = 2 * e$vectors[1, ]^2)
}

# Nodes and weights of (lo, hi), hi possibly Inf (then t = lo + u / (1 - u)).
bin_nodes <- function(lo, hi, gl) {
  if (is.finite(hi)) {
    return(list(t = lo + (hi - lo) * (gl$x + 1) / 2, w = (hi - lo) / 2 * gl$w))
  }
  u <- (gl$x + 1) / 2
  list(t = lo + u / (1 - u), w = gl$w / 2 / (1 - u)^2)
}

# Predicted and simulated counts of (first label, second label, first-time
# bin, gap bin) cells of trials with two responses; bins are terciles of the
# simulated times.
ranked_pair_counts <- function(prep, block, labels, n, seed) {
  leaves <- nrow(block)
  set.seed(seed)
  s <- sim(prep, block[rep(seq_len(leaves), n), , drop = FALSE])
  two <- !is.na(s$R2)
  b1 <- c(0, unname(stats::quantile(s$rt[two], c(1, 2) / 3)), Inf)
  b2 <- c(0, unname(stats::quantile((s$rt2 - s$rt)[two], c(1, 2) / 3)), Inf)
  pairs <- expand.grid(first = labels, second = labels, stringsAsFactors = FALSE)
  pairs <- pairs[pairs$first != pairs$second, ]
  cells <- expand.grid(i = 1:3, j = 1:3, pair = seq_len(nrow(pairs)))
  gl <- gauss_legendre(14)
  rows <- do.call(rbind, lapply(seq_len(nrow(cells)), function(k) {
    x <- bin_nodes(b1[cells$i[k]], b1[cells$i[k] + 1L], gl)
    g <- bin_nodes(b2[cells$j[k]], b2[cells$j[k] + 1L], gl)
    data.frame(cell = k, R = pairs$first[cells$pair[k]], rt = rep(x$t, each = length(g$t)),
               R2 = pairs$second[cells$pair[k]], rt2 = rep(x$t, each = length(g$t)) + g$t,
               w = rep(x$w, each = length(g$w)) * g$w)
  }))
  params <- block[rep(seq_len(leaves), nrow(rows)), , drop = FALSE]
  ll <- ll_of(prep, params, Tervalen:::observed_data_list(rows[, 2:5], prep, max_rank = 2),
              min_ll = -Inf)
  predicted <- as.vector(tapply(rows$w * exp(ll), rows$cell, sum))
  observed <- vapply(seq_len(nrow(cells)), function(k) {
    sum(two & s$R == pairs$first[cells$pair[k]] & s$R2 == pairs$second[cells$pair[k]] &
          findInterval(s$rt, b1) == cells$i[k] & findInterval(s$rt2 - s$rt, b2) == cells$j[k])
  }, 0)
  list(first = pairs$first[cells$pair], second = pairs$second[cells$pair], predicted = predicted,
       expected = n * c(predicted, max(0, 1 - sum(predicted))),
       observed = c(observed, sum(!two)))
}

# Pearson's test of ranked_pair_counts, cells expected below 5 pooled.
expect_pair_counts_agree <- function(counts) {
  small <- counts$expected < 5
  o <- c(counts$observed[!small], sum(counts$observed[small]))
  e <- c(counts$expected[!small], sum(counts$expected[small]))
  keep <- e > 0
  expect_equal(sum(o[!keep]), 0)
  stat <- sum((o[keep] - e[keep])^2 / e[keep])
  expect_gt(pchisq(stat, df = sum(keep) - 1L, lower.tail = FALSE), 0.001)
}

test_that("ranked pairs of a model with a pool and a guard agree with simulation", {
  # P: the first of a and b; C: c unless s finished first; S: s.
  accs <- list(a = acc(), b = acc(), c = acc(), s = acc("exgauss"))
  outs <- list(P = outcome(ev("p")), C = outcome(guard_(ev("c"), ev("s"))),
               S = outcome(ev("s")))
  prep <- make_prep(accs, outs, pools = list(p = list(k = 1, members = c("a", "b"))),
                    n_outcomes = 2L)
  block <- param_matrix(list(c(0, 0, -0.2, 0.5), c(0, 0, 0, 0.4), c(0, 0, -0.4, 0.6),
                             c(0.1, 0, 0.5, 0.1, 0.2)))
  counts <- ranked_pair_counts(prep, block, c("P", "C", "S"), 20000L, 2024)
  # The guard: after s, c can no longer respond.
  s_then_c <- counts$first == "S" & counts$second == "C"
  expect_equal(sum(counts$observed[s_then_c]), 0)
  expect_lt(max(counts$predicted[s_then_c]), 1e-12)
  expect_pair_counts_agree(counts)
})

test_that("ranked trials of an unknown component mix the components; ok = FALSE gives min_ll", {
  prep <- mixture_prep()
  la <- c(0, 0.1, -0.3, 0.6); lb <- c(0, 0.05, -0.1, 0.5); lc <- c(0, 0, 0.2, 0.4)
  params <- param_matrix(list(la, lb, lc), n = 3)
  # Weights 2 and 6: x (a, b) a quarter, y (a, c) three quarters.
  d <- data.frame(R = c("A", "A", "C"), rt = c(0.4, 0.5, 0.6), R2 = c("B", "C", "A"),
                  rt2 = c(0.8, 0.9, 1.1), component = NA)
  dl <- Tervalen:::observed_data_list(d, prep, max_rank = 2)
  ll <- ll_of(prep, params, dl, min_ll = -1e10)
  f <- function(p, t) ranked_leaf(list(q = p[1], t0 = p[2], par = p[3:4]), t)
  expected <- log(c(0.25 * f(la, 0.4)$d * f(lb, 0.8)$d,
                    0.75 * f(la, 0.5)$d * f(lc, 0.9)$d,
                    0.75 * f(lc, 0.6)$d * f(la, 1.1)$d))
  expect_log_close(ll, expected, 1e-6)
  ll_ok <- ll_of(prep, params, dl, ok = c(TRUE, FALSE, TRUE), min_ll = -55)
  expect_equal(ll_ok[2], -55)
  expect_log_close(ll_ok[-2], expected[-2], 1e-6)
})

# X = a, Y = and(b, c), Z = d: at a later rank, Y has not completed, yet b
# or c alone may have finished before the previous response.
and_pars <- list(a = c(-0.2, 0.5), b = c(-0.6, 0.5), c = c(-0.5, 0.6), d = c(0, 0.4),
                 e = c(0.1, 0.45))
and_prep <- function(ids = c("a", "b", "c", "d"), n_outcomes = 2L) {
  outs <- list(X = outcome(ev("a")), Y = outcome(and_(ev("b"), ev("c"))),
               Z = outcome(ev("d")))
  if ("e" %in% ids) outs$W <- outcome(ev("e"))
  make_prep(stats::setNames(lapply(ids, function(i) acc()), ids), outs,
            n_outcomes = n_outcomes)
}
and_f <- function(id, t) dlnorm(t, and_pars[[id]][1], and_pars[[id]][2])
and_F <- function(id, t) plnorm(t, and_pars[[id]][1], and_pars[[id]][2])
and_fmax <- function(t) and_f("b", t) * and_F("c", t) + and_f("c", t) * and_F("b", t)
and_smax <- function(t) 1 - and_F("b", t) * and_F("c", t)

test_that("a second rank after an outcome over two accumulators (and)", {
  prep <- and_prep()
  params <- param_matrix(lapply(and_pars[1:4], function(x) c(0, 0, x)), n = 3)
  d <- data.frame(R = c("X", "X", "Y"), rt = 0.5, R2 = c("Y", "Z", "X"), rt2 = 0.9)
  ll <- ll_of(prep, params, Tervalen:::observed_data_list(d, prep, max_rank = 2), min_ll = -1e10)
  f <- and_f
  F <- and_F
  fmax <- and_fmax
  smax <- and_smax
  expect_log_close(ll, log(c(f("a", 0.5) * fmax(0.9) * (1 - F("d", 0.9)),
                             f("a", 0.5) * f("d", 0.9) * smax(0.9),
                             fmax(0.5) * f("a", 0.9) * (1 - F("d", 0.9)))), 1e-6)
})

test_that("three ranks around an outcome over two accumulators", {
  prep <- and_prep(c("a", "b", "c", "d", "e"), n_outcomes = 3L)
  params <- param_matrix(lapply(and_pars, function(x) c(0, 0, x)), n = 6)
  # Y waits through two responses, is the second or the third, or is left
  # over; one trial has two ranks only.
  d <- data.frame(R = c("X", "X", "Y", "Z", "W", "W"), rt = c(0.5, 0.5, 0.45, 0.4, 0.6, 0.3),
                  R2 = c("Z", "Y", "Z", "X", "Y", "X"), rt2 = c(0.8, 0.9, 0.7, 0.6, 0.9, 0.55),
                  R3 = c("W", "W", "X", "Y", NA, "Z"), rt3 = c(1.2, 1.3, 1.1, 1, NA, 0.75))
  ll <- ll_of(prep, params, Tervalen:::observed_data_list(d, prep, max_rank = 3), min_ll = -1e10)
  f <- and_f
  S <- function(id, t) 1 - and_F(id, t)
  expected <- log(c(
    f("a", 0.5) * f("d", 0.8) * f("e", 1.2) * and_smax(1.2),
    f("a", 0.5) * and_fmax(0.9) * f("e", 1.3) * S("d", 1.3),
    and_fmax(0.45) * f("d", 0.7) * f("a", 1.1) * S("e", 1.1),
    f("d", 0.4) * f("a", 0.6) * and_fmax(1) * S("e", 1),
    f("e", 0.6) * and_fmax(0.9) * S("a", 0.9) * S("d", 0.9),
    f("e", 0.3) * f("a", 0.55) * f("d", 0.75) * and_smax(0.75)))
  expect_log_close(ll, expected, 1e-6)
})

test_that("ranked trials of two and outcomes that share an accumulator are refused", {
  # X = a, Y = and(b, c), V = and(c, e): c may complete both ands at once.
  # Ranked data record such a tie in listed order (Y first), while the
  # densities let the and whose other accumulator finished first respond:
  # these trials would be scored under the wrong rule, so they are refused.
  prep <- make_prep(list(a = acc(), b = acc(), c = acc(), e = acc()),
                    list(X = outcome(ev("a")), Y = outcome(and_(ev("b"), ev("c"))),
                         V = outcome(and_(ev("c"), ev("e")))), n_outcomes = 2L)
  params <- param_matrix(lapply(and_pars[c("a", "b", "c", "e")], function(x) c(0, 0, x)), n = 4)
  d <- data.frame(R = "X", rt = c(0.5, 0.5, 0.3, 0.7), R2 = c("Y", "V", "V", "Y"),
                  rt2 = c(0.9, 0.9, 1.1, 0.8))
  expect_error(ll_of(prep, params, Tervalen:::observed_data_list(d, prep, max_rank = 2),
                     min_ll = -1e10),
               "exact likelihood of ranked responses does not support outcomes that can complete")
})

test_that("ranked pairs of a model with an and outcome agree with simulation", {
  # c fails to start a fifth of the time, and then Y never responds.
  block <- param_matrix(list(c(0, 0.1, -0.3, 0.5), c(0, 0.05, -0.6, 0.5),
                             c(0.2, 0.05, -0.5, 0.6), c(0, 0.15, -0.1, 0.4)))
  expect_pair_counts_agree(ranked_pair_counts(and_prep(), block, c("X", "Y", "Z"), 20000L, 77))
})

test_that("ranked trials of accumulators started by a common source are refused", {
  # The ranked conditioning does not see the shared onset source's time.
  prep <- make_prep(list(a = acc(), b = acc(onset = after("a", lag = 0.05)),
                         c = acc(onset = after("a", lag = 0.05)), x = acc()),
                    list(B = outcome(ev("b")), C = outcome(ev("c")), X = outcome(ev("x"))))
  ln <- function(m, s) c(0, 0.05, m, s)
  params <- param_matrix(list(ln(-1.2, 0.4), ln(-1.2, 0.5), ln(-1.1, 0.6), ln(-0.5, 0.3)), n = 2)
  ranked <- data.frame(R = c("B", "C"), rt = c(0.5, 0.6), R2 = c("C", NA), rt2 = c(0.7, NA))
  expect_error(ll_of(prep, params, Tervalen:::observed_data_list(ranked, prep, max_rank = 2)),
               paste("exact likelihood of ranked responses does not support accumulators whose",
                     "values are conditioned on when a common onset source finishes (two",
                     "accumulators started by the same source, say)"), fixed = TRUE)
  # One response per trial is still exact.
  plain <- ranked[, c("R", "rt")]
  expect_true(all(is.finite(ll_of(prep, params, Tervalen:::observed_data_list(plain, prep)))))
})

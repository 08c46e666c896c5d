# Simulation draws from R's generators in a fixed order: the same draws made
# here in R code with the same seed must give the same times and leave
# .Random.seed in the same place.

positive_normal <- function(m, sd) {
  if (m > 0) {
    repeat {
      x <- rnorm(1, m, sd)
      if (x > 0) return(x)
    }
  }
  alpha <- -m / sd
  lambda <- (alpha + sqrt(alpha^2 + 4)) / 2
  repeat {
    e <- rexp(1, lambda)
    u <- runif(1)
    if (u <= exp(-0.5 * (e - 1 / lambda)^2)) return(sd * e)
  }
}

ref_sample <- function(dist, p) {
  switch(dist,
    lognormal = rlnorm(1, p[1], p[2]),
    gamma = rgamma(1, shape = p[1], scale = 1 / p[2]),
    exgauss = {
      mu <- p[1]; sigma <- p[2]; tau <- p[3]
      c <- mu / sigma
      prob <- plogis(pnorm(c, log.p = TRUE) -
                       (0.5 * (sigma / tau)^2 + mu / tau + pnorm(-c - sigma / tau, log.p = TRUE)))
      u <- runif(1)
      e <- rexp(1, 1 / tau)
      e + if (u < prob) positive_normal(mu, sigma) else 0
    },
    lba = {
      u <- runif(1)
      d <- positive_normal(p[1], p[4])
      (p[3] * u + p[2]) / d
    },
    rdm = {
      u <- runif(1)
      z <- rnorm(1)
      b <- (p[3] * u + p[2]) / p[4]
      a <- p[1] / p[4]
      y <- z^2 / (2 * b)
      e <- a + y + sqrt(2) * sqrt(y) * sqrt(y / 2 + a)
      if (a == 0) return(b / e)
      u2 <- runif(1)
      if (u2 <= 1 / (1 + a / e)) b / e else (b / a) * (e / a)
    })
}

# Reference for independent leaves with absolute onsets and no triggers.
ref_race <- function(dists, params, onset = 0) {
  L <- length(dists)
  n <- nrow(params) %/% L
  out <- matrix(Inf, n, L)
  for (t in seq_len(n)) {
    for (i in seq_len(L)) {
      row <- params[(t - 1) * L + i, ]
      u <- runif(1)
      if (row[1] > u) next
      out[t, i] <- ref_sample(dists[i], row[-(1:2)]) + (onset + row[2])
    }
  }
  out
}

acc_time_matrix <- function(d) {
  do.call(rbind, lapply(attr(d, "details"), function(x) unlist(x$acc_times)))
}

test_that("every family draws in the designed order", {
  cases <- list(
    lognormal = list(c(0.1, 0.2, -0.5, 0.4), c(0, 0.1, 0.2, 1)),
    gamma = list(c(0.1, 0.2, 2, 3), c(0, 0, 0.5, 1.5)),
    exgauss = list(c(0.1, 0.2, 0.4, 0.1, 0.5), c(0, 0, -0.2, 0.3, 0.25)),
    lba = list(c(0.1, 0.2, 1.5, 1, 0.5, 1), c(0, 0.1, -0.5, 0.8, 0.3, 0.5)),
    rdm = list(c(0.1, 0.2, 2, 1, 0.5, 1), c(0, 0.1, 0, 1.2, 0.4, 1))
  )
  for (dist in names(cases)) {
    prep <- race_prep(c("a", "b"), dist = dist)
    params <- param_matrix(cases[[dist]], n = 40)
    set.seed(42)
    d <- sim(prep, params, keep_detail = TRUE)
    seed_after <- .Random.seed
    set.seed(42)
    expected <- ref_race(c(dist, dist), params)
    expect_identical(.Random.seed, seed_after, info = dist)
    times <- acc_time_matrix(d)
    expect_equal(unname(times), expected, tolerance = 1e-12, info = dist)
    winner <- apply(expected, 1, function(r) if (all(is.infinite(r))) NA else which.min(r))
    expect_identical(d$R, c("A", "B")[winner], info = dist)
    expect_equal(d$rt, ifelse(is.na(winner), NA, apply(expected, 1, min)), info = dist)
  }
})

test_that("the result has the designed shape", {
  # c never starts, so rank 3 is never filled.
  prep <- race_prep(c("a", "b", "c"), n_outcomes = 3L, global_n_outcomes = 3L)
  params <- param_matrix(list(c(0, 0, 0, 1), c(0.5, 0, 0, 1), c(1, 0, 0, 1)), n = 7)
  d <- sim(prep, params, keep_component = TRUE)
  expect_s3_class(d, "data.frame")
  expect_identical(names(d), c("trials", "R", "rt", "R2", "rt2", "R3", "rt3", "component"))
  expect_identical(d$trials, 1:7)
  expect_identical(.row_names_info(d, 0L), c(NA_integer_, -7L))
  expect_true(all(is.na(d$R3)) && all(is.na(d$rt3)))
  expect_identical(d$component, rep("__default__", 7))
  expect_null(attr(d, "details"))
  # Rows beyond n * L are ignored.
  extra <- rbind(params, params[1, ])
  expect_identical(nrow(sim(prep, extra)), 7L)
})

test_that("triggers, chained onsets, pools and guards", {
  prep <- make_prep(
    accumulators = list(
      a = acc(), b = acc(), s = acc(onset = after("a", lag = 0.5)),
      t1 = acc(), t2 = acc(onset = after("p", "pool", lag = 0.1))),
    pools = list(p = list(k = 2, members = c("a", "b", "t1"))),
    shared_triggers = list(g = list(members = c("t2", "t1"))),
    outcomes = list(
      S = outcome(guard_(ev("s"), ev("t2"))),
      P = outcome(and_(ev("p"), not_(ev("s")))),
      T = outcome(ev("t2")))
  )
  rows <- list(c(0, 0, 0, 1), c(0, 0, 0, 1), c(0, 0, -1, 1), c(0.4, 0, 0, 1), c(0.9, 0, 0, 1))
  params <- param_matrix(rows, n = 30)
  onsets <- rep(c(NA, 0.2, NA, NA, NA), 30)
  set.seed(7)
  d <- sim(prep, params, onsets = onsets, keep_detail = TRUE)
  seed_after <- .Random.seed

  # Reference, in the order the outcomes reach the sources: a, s (after a),
  # b, t1 (the trigger is drawn with q of t1, its smallest member), p, t2
  # (after p; shares the trigger draw).
  set.seed(7)
  for (t in 1:30) {
    r <- function(i) params[(t - 1) * 5 + i, ]
    tm <- rep(Inf, 5)
    if (!(r(1)[1] > runif(1))) tm[1] <- rlnorm(1, 0, 1)
    if (is.finite(tm[1])) {
      if (!(r(3)[1] > runif(1))) tm[3] <- rlnorm(1, -1, 1) + tm[1] + 0.5
    }
    if (!(r(2)[1] > runif(1))) tm[2] <- rlnorm(1, 0, 1) + 0.2
    trig <- r(4)[1] > runif(1)
    if (!trig) tm[4] <- rlnorm(1, 0, 1)
    p <- sort(tm[c(1, 2, 4)])[2]
    if (is.finite(p) && !trig) tm[5] <- rlnorm(1, 0, 1) + p + 0.1
    det <- attr(d, "details")[[t]]
    expect_equal(unname(unlist(det$acc_times)), tm, tolerance = 1e-12)
    expect_equal(det$pool_times$p$time, p, tolerance = 1e-12)
    expect_identical(names(det$pool_times$p$core), c("a", "b", "t1"))
    s_ok <- is.finite(tm[3]) && tm[3] <= tm[5]
    p_ok <- is.finite(p) && !(tm[3] < p)
    cand <- c(S = if (s_ok) tm[3] else Inf, P = if (p_ok) p else Inf, T = tm[5])
    expect_identical(det$outcome_candidates$label, names(cand)[is.finite(cand)])
    if (any(is.finite(cand))) {
      expect_identical(d$R[t], names(which.min(cand)))
    } else {
      expect_true(is.na(d$R[t]))
    }
  }
  expect_identical(.Random.seed, seed_after)
})

test_that("guesses, label mapping and their draws", {
  prep <- race_prep(c("a", "b"))
  prep$outcomes$A$options <- list(guess = list(labels = c("A", "B"), weights = c(0.75, 0.25),
                                               rt_policy = "na"))
  prep$outcomes$B$options <- list(guess = list(labels = c("x", "y"), weights = c(1, 1)),
                                  map_outcome_to = NA)
  params <- param_matrix(list(c(0, 0, 0, 1), c(0, 0, 0, 1)), n = 50)
  set.seed(5)
  d <- sim(prep, params)
  seed_after <- .Random.seed
  set.seed(5)
  for (t in 1:50) {
    tm <- c(runif(1), rlnorm(1), runif(1), rlnorm(1))[c(2, 4)]
    if (tm[1] < tm[2]) {
      u <- runif(1, 0, 1)
      expect_identical(d$R[t], if (u < 0.75) "A" else "B")
      expect_true(is.na(d$rt[t]))
    } else {
      runif(1, 0, 2)  # the guess is drawn even though B maps to NA
      expect_true(is.na(d$R[t]) && is.na(d$rt[t]))
    }
  }
  expect_identical(.Random.seed, seed_after)

  # A mapped label overrides the guess; rt_policy other than "na" keeps the time.
  prep$outcomes$B$options <- list(guess = list(labels = "x", weights = 1, rt_policy = "NA"),
                                  map_outcome_to = c("b", "ignored"))
  d <- sim(prep, params)
  expect_true(all(d$R %in% c("A", "B", "b")))
  expect_false(any(is.na(d$rt[d$R == "b"])))
})

test_that("mixtures draw components in both modes", {
  components <- list(mode = "fixed", reference = "one", ids = c("one", "two"),
                     weights = c(0.2, 0.6), attrs = list(one = NULL, two = NULL))
  prep <- make_prep(
    accumulators = list(a = acc(components = "one"), b = acc(components = "two")),
    outcomes = list(A = outcome(ev("a")), B = outcome(ev("b"))),
    components = components)
  params <- param_matrix(list(c(0, 0, 0, 1), c(0, 0, 0, 1)), n = 60)
  set.seed(9)
  d <- sim(prep, params, keep_component = TRUE)
  seed_after <- .Random.seed
  set.seed(9)
  for (t in 1:60) {
    u <- runif(1, 0, 0.8)
    comp <- if (u - 0.2 < 0) "one" else "two"
    runif(1); rlnorm(1)
    expect_identical(d$component[t], comp)
    expect_identical(d$R[t], if (comp == "one") "A" else "B")
  }
  expect_identical(.Random.seed, seed_after)

  # component_index: NA draws, a value fixes the component and draws nothing.
  idx <- rep(c(2L, NA), 30)
  set.seed(9)
  d2 <- sim(prep, params, component_index = idx, keep_component = TRUE)
  expect_true(all(d2$component[idx %in% 2L] == "two"))
  set.seed(9)
  for (t in 1:60) {
    if (is.na(idx[t])) {
      u <- runif(1, 0, 0.8)
      expect_identical(d2$component[t], if (u - 0.2 < 0) "one" else "two")
    }
    runif(1); rlnorm(1)
  }

  # "sample" mode: the weight column gives "one" 0.3, the rest goes to "two".
  prep$components$mode <- "sample"
  prep$components$attrs <- list(one = list(weight_param = "w1"), two = NULL)
  params_w <- param_matrix(list(c(0, 0, 0, 1), c(0, 0, 0, 1)), n = 60,
                           extra = rep(c(0.3, 99), 60))
  set.seed(10)
  d3 <- sim(prep, params_w, keep_component = TRUE)
  set.seed(10)
  for (t in 1:60) {
    u <- runif(1, 0, 1)
    expect_identical(d3$component[t], if (u - 0.3 < 0) "one" else "two")
    runif(1); rlnorm(1)
  }

  # A single component never draws one.
  single <- race_prep("a")
  p1 <- param_matrix(list(c(0, 0, 0, 1)), n = 5)
  set.seed(1); sim(single, p1); s1 <- .Random.seed
  set.seed(1); for (t in 1:5) { runif(1); rlnorm(1) }
  expect_identical(.Random.seed, s1)
})

test_that("ranked outcomes and ties", {
  prep <- race_prep(c("a", "b", "c"), n_outcomes = 3L, global_n_outcomes = 2L,
                    component_n_outcomes = list(other = 1L))
  params <- param_matrix(list(c(0, 0, 0, 1), c(0, 0, 0.5, 1), c(0.5, 0, 0, 1)), n = 40)
  set.seed(2)
  d <- sim(prep, params, keep_detail = TRUE)
  times <- acc_time_matrix(d)
  for (t in 1:40) {
    o <- order(times[t, ])
    fin <- o[is.finite(times[t, o])]
    expect_identical(d$R[t], c("A", "B", "C")[fin[1]])
    expect_identical(d$R2[t], c("A", "B", "C")[fin[2]])
    expect_true(is.na(d$R3[t]))
    ranked <- attr(d, "details")[[t]]$ranked_outcomes
    expect_identical(ranked$rank, 1:2)
    expect_identical(ranked$label, c(d$R[t], d$R2[t]))
    expect_equal(ranked$time, c(d$rt[t], d$rt2[t]))
  }

  # Equal times: with several ranks the earlier outcome comes first.
  tie <- make_prep(
    accumulators = list(a = acc()),
    outcomes = list(X = outcome(ev("a")), Y = outcome(ev("a"))),
    n_outcomes = 2L)
  d <- sim(tie, param_matrix(list(c(0, 0, 0, 1)), n = 3), keep_detail = TRUE)
  expect_identical(d$R, rep("X", 3))
  expect_identical(d$R2, rep("Y", 3))
  expect_equal(d$rt, d$rt2)

  # One rank: equal times go to the smaller pre. and(a, b) finishing with b
  # after a has pre a; and(b, c) with c at the same time as b... here
  # Y = and(a, b) and X = b: both finish at b's time when b is last, and X
  # (no earlier contributing event) has pre -Inf, so X wins although listed
  # second.
  pre <- make_prep(
    accumulators = list(a = acc(), b = acc(onset = after("a"))),
    outcomes = list(Y = outcome(and_(ev("a"), ev("b"))), X = outcome(ev("b"))))
  d <- sim(pre, param_matrix(list(c(0, 0, 0, 1), c(0, 0, 0, 1)), n = 5))
  expect_identical(d$R, rep("X", 5))
})

test_that("trials in which nothing fires stay NA", {
  prep <- race_prep(c("a", "b"), n_outcomes = 2L)
  d <- sim(prep, param_matrix(list(c(1, 0, 0, 1), c(1, 0, 0, 1)), n = 4), keep_detail = TRUE)
  expect_true(all(is.na(d$R)) && all(is.na(d$rt)) && all(is.na(d$R2)))
  det <- attr(d, "details")[[1]]
  expect_identical(nrow(det$outcome_candidates), 0L)
  expect_identical(det$ranked_outcomes$rank, 1:2)
  expect_identical(det$acc_times$a, Inf)
})

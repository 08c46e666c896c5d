# Per-trial log-likelihoods against closed forms written here: to 1e-6 on
# the log scale where the closed form needs no integral, 1e-5 where it does.

# Density and survival of one leaf: family parameters p, onset shift t0,
# failure probability q.
leaf_df <- function(dist, t, p, t0 = 0, q = 0) {
  x <- t - t0
  pos <- !is.na(x) & x > 0
  d <- numeric(length(x))
  cdf <- numeric(length(x))
  xs <- x[pos]
  r <- switch(dist,
    lognormal = list(d = dlnorm(xs, p[1], p[2]), p = plnorm(xs, p[1], p[2])),
    gamma = list(d = dgamma(xs, p[1], p[2]), p = pgamma(xs, p[1], p[2])),
    exgauss = exgauss_ref(xs, p[1], p[2], p[3]),
    lba = lba_ref(xs, p[1], p[2], p[3], p[4]),
    rdm = list(d = wald_d(xs, p[2], p[1], p[4]), p = wald_p(xs, p[2], p[1], p[4])))
  d[pos] <- r$d
  cdf[pos] <- r$p
  list(d = (1 - q) * d, s = 1 - (1 - q) * cdf)
}

ll_of <- function(prep, params, data, ...) {
  ctx <- Tervalen:::new_likelihood_context(prep)
  Tervalen:::loglik_context(ctx, params, data, ...)
}

expect_log_close <- function(object, expected, tol) {
  expect_equal(length(object), length(expected))
  worst <- max(abs(object - expected))
  expect_true(worst <= tol, info = paste("largest difference", format(worst, digits = 3)))
}

integral <- function(f, lower, upper) {
  integrate(f, lower, upper, rel.tol = 1e-10, abs.tol = 0, subdivisions = 1000L)$value
}

family_params <- list(lognormal = c(-0.4, 0.6), gamma = c(3, 5), exgauss = c(0.4, 0.08, 0.25),
                      lba = c(1.4, 0.6, 0.4, 0.7), rdm = c(2, 1.1, 0, 0.9))

test_that("two-accumulator races of every family give density times survival", {
  times <- c(0.35, 0.6, 0.9, 1.7)
  for (dist in names(family_params)) {
    pa <- family_params[[dist]]
    pb <- c(-0.2, 0.5)
    prep <- race_prep(c("a", "b"))
    prep$accumulators$a$dist <- dist
    rows <- list(c(0.1, 0.15, pa), c(0, 0.2, pb))
    params <- param_matrix(rows, n = 2 * length(times))
    d <- data.frame(R = rep(c("A", "B"), each = length(times)), rt = rep(times, 2))
    ll <- ll_of(prep, params, Tervalen:::observed_data_list(d, prep), min_ll = -1e10)
    a <- leaf_df(dist, d$rt, pa, 0.15, 0.1)
    b <- leaf_df("lognormal", d$rt, pb, 0.2)
    expected <- log(ifelse(d$R == "A", a$d * b$s, b$d * a$s))
    expect_log_close(ll, expected, 1e-6)
  }
})

stop_data <- function(prep, R, rt, ssd) {
  n <- length(R)
  onsets <- as.vector(rbind(0, 0, ssd))  # go1, go2, stop (Inf: no stop signal)
  Tervalen:::observed_data_list(data.frame(R = R, rt = rt), prep, onsets = onsets)
}

test_that("the stop-signal shape: guards, go and trigger failures, per-trial delays", {
  prep <- stop_signal_prep()
  go1 <- c(-0.3, 0.4); go2 <- c(0, 0.4); stp <- c(0.15, 0.05, 0.1)
  for (q in list(c(0, 0, 0), c(0.1, 0.05, 0.2))) {
    params <- param_matrix(list(c(q[1], 0.1, go1), c(q[2], 0.1, go2), c(q[3], 0.05, stp)), n = 6)
    R <- c("G1", "G2", "STOP", "G1", "STOP", "G2")
    rt <- c(0.7, 0.9, 0.45, 0.6, 0.5, 1.2)
    ssd <- c(0.2, 0.3, 0.25, Inf, 0.1, Inf)
    ll <- ll_of(prep, params, stop_data(prep, R, rt, ssd), min_ll = -1e10)
    f1 <- leaf_df("lognormal", rt, go1, 0.1, q[1])
    f2 <- leaf_df("lognormal", rt, go2, 0.1, q[2])
    fs <- leaf_df("exgauss", rt, stp, 0.05 + ssd, q[3])
    fs$d[!is.finite(ssd)] <- 0
    fs$s[!is.finite(ssd)] <- 1
    expected <- log(ifelse(R == "G1", f1$d * f2$s * fs$s,
                    ifelse(R == "G2", f2$d * f1$s * fs$s, fs$d * f1$s * f2$s)))
    expect_log_close(ll, expected, 1e-6)
  }
})

test_that("a 2-of-3 pool and onsets chained after a leaf and after a pool", {
  rate <- c(2, 3, 4)
  exp_leaf <- function(r) c(0, 0, 1, r)  # gamma with shape 1
  pool_prep <- make_prep(
    list(a = acc("gamma"), b = acc("gamma"), c = acc("gamma")),
    list(P = outcome(ev("p"))), pools = list(p = list(k = 2, members = c("a", "b", "c"))))
  params <- param_matrix(lapply(rate, exp_leaf), n = 3)
  t <- c(0.2, 0.5, 1.1)
  ll <- ll_of(pool_prep, params, Tervalen:::observed_data_list(data.frame(R = "P", rt = t), pool_prep))
  # Density of the second of three exponential finishing times.
  dens <- function(t) {
    f <- function(i) rate[i] * exp(-rate[i] * t)
    F <- function(i) 1 - exp(-rate[i] * t)
    S <- function(i) exp(-rate[i] * t)
    f(1) * (F(2) * S(3) + F(3) * S(2)) + f(2) * (F(1) * S(3) + F(3) * S(1)) +
      f(3) * (F(1) * S(2) + F(2) * S(1))
  }
  expect_log_close(ll, log(dens(t)), 1e-6)

  # b starts 0.1 after a; B is b's finish: a hypoexponential density.
  after_leaf <- make_prep(list(a = acc("gamma"), b = acc("gamma", onset = after("a", lag = 0.1))),
                          list(B = outcome(ev("b"))))
  params <- param_matrix(list(exp_leaf(2), exp_leaf(5)), n = 3)
  ll <- ll_of(after_leaf, params, Tervalen:::observed_data_list(data.frame(R = "B", rt = t), after_leaf))
  hypo <- function(t, r1, r2) ifelse(t > 0, r1 * r2 / (r2 - r1) * (exp(-r1 * t) - exp(-r2 * t)), 0)
  expect_log_close(ll, log(hypo(t - 0.1, 2, 5)), 1e-5)

  # c starts when the pool of a and b (1 of 2) finishes: the pool's first
  # finish is exponential with rate 2 + 3.
  after_pool <- make_prep(
    list(a = acc("gamma"), b = acc("gamma"), c = acc("gamma", onset = after("p", "pool"))),
    list(C = outcome(ev("c"))), pools = list(p = list(k = 1, members = c("a", "b"))))
  params <- param_matrix(lapply(c(2, 3, 4), exp_leaf), n = 3)
  ll <- ll_of(after_pool, params, Tervalen:::observed_data_list(data.frame(R = "C", rt = t), after_pool))
  expect_log_close(ll, log(hypo(t, 5, 4)), 1e-5)
})

lognormal_race <- function(labels = c("a", "b")) {
  prep <- race_prep(labels)
  list(prep = prep, pa = c(-0.5, 0.8), pb = c(-0.2, 0.6),
       params = function(n) param_matrix(list(c(0, 0.1, -0.5, 0.8), c(0, 0.2, -0.2, 0.6)), n = n))
}

test_that("censoring with and without a label, and truncation", {
  m <- lognormal_race()
  fA <- function(t) leaf_df("lognormal", t, m$pa, 0.1)$d * leaf_df("lognormal", t, m$pb, 0.2)$s
  fB <- function(t) leaf_df("lognormal", t, m$pb, 0.2)$d * leaf_df("lognormal", t, m$pa, 0.1)$s
  fany <- function(t) fA(t) + fB(t)
  d <- data.frame(
    R = c("A", "A", NA, "B", NA, "A", "B"),
    rt = c(NA, NA, NA, NA, NA, 0.8, NA),
    LT = c(0, 0, 0, 0, 0.2, 0.3, 0.25),
    UT = c(Inf, Inf, Inf, Inf, 3, 2, 2.5),
    LC = c(0.5, 0, 0.4, 0.45, 0.5, 0, 0.4),
    UC = c(Inf, 1.2, 1.5, 1.1, 1.5, Inf, 1.3),
    missingness = c("left", "right", "both", "both", "both", NA, "right"))
  ll <- ll_of(m$prep, m$params(nrow(d)), Tervalen:::observed_data_list(d, m$prep))
  expected <- c(
    log(integral(fA, 0, 0.5)),
    log(integral(fA, 1.2, Inf)),
    log(integral(fany, 0, 0.4) + integral(fany, 1.5, Inf)),
    log(integral(fB, 0, 0.45) + integral(fB, 1.1, Inf)),
    log(integral(fany, 0.2, 0.5) + integral(fany, 1.5, 3)) - log(integral(fany, 0.2, 3)),
    log(fA(0.8)) - log(integral(fany, 0.3, 2)),
    log(integral(fB, 1.3, 2.5)) - log(integral(fany, 0.25, 2.5)))
  expect_log_close(ll, expected, 1e-5)
  # A missing time without censoring columns: the label's probability.
  plain <- Tervalen:::observed_data_list(data.frame(R = "B", rt = NA_real_), m$prep)
  expect_log_close(ll_of(m$prep, m$params(1), plain), log(integral(fB, 0, Inf)), 1e-5)
})

test_that("right-censored labels keep the whole tail in any time unit", {
  # The same race in seconds and in milliseconds; a label's probability
  # beyond UC does not depend on the unit.
  pa <- c(-0.5, 0.8); pb <- c(-0.2, 0.6)
  race <- race_prep(c("a", "b"))
  fA <- function(t) leaf_df("lognormal", t, pa, 0.1)$d * leaf_df("lognormal", t, pb, 0.2)$s
  fB <- function(t) leaf_df("lognormal", t, pb, 0.2)$d * leaf_df("lognormal", t, pa, 0.1)$s
  uc <- c(0.4, 0.9, 1.5, 3)
  d <- data.frame(R = c("A", "B", "A", "B"), rt = NA_real_, LT = 0, UT = Inf, UC = uc,
                  missingness = "right")
  expected <- log(c(integral(fA, uc[1], Inf), integral(fB, uc[2], Inf),
                    integral(fA, uc[3], Inf), integral(fB, uc[4], Inf)))
  seconds <- param_matrix(list(c(0, 0.1, pa), c(0, 0.2, pb)), n = 4)
  ll <- ll_of(race, seconds, Tervalen:::observed_data_list(d, race))
  expect_log_close(ll, expected, 1e-5)
  ms <- param_matrix(list(c(0, 100, pa[1] + log(1000), pa[2]),
                          c(0, 200, pb[1] + log(1000), pb[2])), n = 4)
  d_ms <- transform(d, UC = 1000 * uc)
  ll <- ll_of(race, ms, Tervalen:::observed_data_list(d_ms, race))
  expect_log_close(ll, expected, 1e-5)

  # Slow leaves in seconds: much of the mass lies beyond 30.
  slow_a <- c(3, 1); slow_b <- c(3.2, 0.9)
  gA <- function(t) leaf_df("lognormal", t, slow_a)$d * leaf_df("lognormal", t, slow_b)$s
  gB <- function(t) leaf_df("lognormal", t, slow_b)$d * leaf_df("lognormal", t, slow_a)$s
  slow <- param_matrix(list(c(0, 0, slow_a), c(0, 0, slow_b)), n = 2)
  d_slow <- data.frame(R = c("A", "B"), rt = NA_real_, LT = 0, UT = Inf, UC = c(10, 40),
                       missingness = "right")
  ll <- ll_of(race, slow, Tervalen:::observed_data_list(d_slow, race))
  expect_log_close(ll, log(c(integral(gA, 10, Inf), integral(gB, 40, Inf))), 1e-5)
})

test_that("guesses with both rt policies, and mappings to a label and to NA", {
  m <- lognormal_race()
  fA <- function(t) leaf_df("lognormal", t, m$pa, 0.1)$d * leaf_df("lognormal", t, m$pb, 0.2)$s
  fB <- function(t) leaf_df("lognormal", t, m$pb, 0.2)$d * leaf_df("lognormal", t, m$pa, 0.1)$s
  PA <- integral(fA, 0, Inf)
  PB <- integral(fB, 0, Inf)
  d <- data.frame(R = c("A", "B", "A", "B"), rt = c(0.6, 0.7, NA, NA))
  guess <- function(policy) {
    with_options(m$prep, "A", list(guess = list(labels = c("A", "B"), weights = c(0.8, 0.2),
                                                rt_policy = policy)))
  }
  keep <- guess("keep")
  ll <- ll_of(keep, m$params(4), Tervalen:::observed_data_list(d, keep), min_ll = -50)
  expect_log_close(ll, log(c(0.8 * fA(0.6), fB(0.7) + 0.2 * fA(0.7), 0.8 * PA, PB + 0.2 * PA)),
                   1e-5)
  na <- guess("na")
  ll <- ll_of(na, m$params(4), Tervalen:::observed_data_list(d, na), min_ll = -50)
  expect_log_close(ll, c(-50, log(fB(0.7)), log(0.8 * PA), log(PB + 0.2 * PA)), 1e-5)

  # With t0 > 0: the densities start at a kink, which outcome probabilities
  # over all times must integrate as exactly as the complement of an
  # unobserved outcome needs.
  three <- race_prep(c("a", "b", "c"))
  pc <- c(0.1, 0.5)
  params3 <- param_matrix(list(c(0, 0.15, m$pa), c(0, 0.1, m$pb), c(0, 0.2, pc)), n = 3)
  f3 <- function(t, i) {
    leaves <- list(leaf_df("lognormal", t, m$pa, t0 = 0.15), leaf_df("lognormal", t, m$pb, t0 = 0.1),
                   leaf_df("lognormal", t, pc, t0 = 0.2))
    leaves[[i]]$d * Reduce(`*`, lapply(leaves[-i], `[[`, "s"))
  }
  to_a <- with_options(three, "C", list(map_outcome_to = "A"))
  d3 <- data.frame(R = c("A", "B", NA), rt = c(0.6, 0.8, NA))
  ll <- ll_of(to_a, params3, Tervalen:::observed_data_list(d3, to_a))
  expect_log_close(ll[1:2], log(c(f3(0.6, 1) + f3(0.6, 3), f3(0.8, 2))), 1e-6)
  to_na <- with_options(three, "C", list(map_outcome_to = NA_character_))
  ll <- ll_of(to_na, params3, Tervalen:::observed_data_list(d3, to_na))
  pc_total <- integral(function(t) f3(t, 3), 0, Inf)
  expect_log_close(ll, log(c(f3(0.6, 1), f3(0.8, 2), pc_total)), 1e-5)
})

test_that("mixtures in both modes, with known and unknown components", {
  # x: a and b race; y: a and c race.
  pa <- c(-0.3, 0.5); pb <- c(0, 0.4); pc <- c(-0.6, 0.7)
  rows <- list(c(0, 0, pa), c(0, 0, pb), c(0, 0, pc))
  fa <- function(t) leaf_df("lognormal", t, pa)
  fb <- function(t) leaf_df("lognormal", t, pb)
  fc <- function(t) leaf_df("lognormal", t, pc)
  d <- data.frame(R = c("A", "A", "B", "C", "A"), rt = c(0.5, 0.5, 0.8, 0.4, 1.1),
                  component = c(NA, "x", NA, NA, "y"))
  t <- d$rt
  x_dens <- ifelse(d$R == "A", fa(t)$d * fb(t)$s, ifelse(d$R == "B", fb(t)$d * fa(t)$s, 0))
  y_dens <- ifelse(d$R == "A", fa(t)$d * fc(t)$s, ifelse(d$R == "C", fc(t)$d * fa(t)$s, 0))

  fixed <- mixture_prep()
  ll <- ll_of(fixed, param_matrix(rows, n = 5), Tervalen:::observed_data_list(d, fixed))
  expected <- ifelse(is.na(d$component), log(0.25 * x_dens + 0.75 * y_dens),
                     ifelse(d$component == "x", log(x_dens), log(y_dens)))
  expect_log_close(ll, expected, 1e-6)

  sample <- mixture_prep("sample", reference = "y",
                         attrs = list(x = list(weight_param = "w"), y = NULL))
  w <- c(0.1, 0.3, 0.6, 0, 0.9)
  params <- param_matrix(rows, n = 5)
  params <- cbind(params, rep(w, each = 3))
  ll <- ll_of(sample, params, Tervalen:::observed_data_list(d, sample))
  expected <- ifelse(is.na(d$component), log(w * x_dens + (1 - w) * y_dens),
                     ifelse(d$component == "x", log(x_dens), log(y_dens)))
  expect_log_close(ll, expected, 1e-6)
})

test_that("ok, min_ll, expand and a cached schedule behave as designed", {
  m <- lognormal_race()
  d <- data.frame(R = c("A", "B", "A"), rt = c(0.5, 0.7, 0.05))
  dl <- Tervalen:::observed_data_list(d, m$prep, expand = c(1L, 1L, 2L))
  ctx <- Tervalen:::new_likelihood_context(m$prep)
  full <- Tervalen:::loglik_context(ctx, m$params(3), Tervalen:::observed_data_list(d, m$prep),
                                    min_ll = -20)
  expect_identical(full[3], -20)  # rt below both t0: density 0
  expect_identical(Tervalen:::loglik_context(ctx, m$params(3), dl, min_ll = -20),
                   full[c(1, 1, 2)])
  expect_identical(Tervalen:::loglik_context(ctx, m$params(3), Tervalen:::observed_data_list(d, m$prep),
                                             ok = c(TRUE, FALSE, TRUE), min_ll = -20),
                   c(full[1], -20, -20))
  # The floor holds on the direct path as on every other.
  low <- Tervalen:::loglik_context(ctx, m$params(3), Tervalen:::observed_data_list(d, m$prep),
                                   min_ll = 5)
  expect_identical(low, c(5, 5, 5))
  bad <- dl
  attr(bad, "expand") <- c(1L, 4L)
  expect_warning(out <- Tervalen:::loglik_context(ctx, m$params(3), bad, min_ll = -20),
                 "subscript out of bounds (index 3 >= vector size 3)", fixed = TRUE)
  expect_identical(out, c(full[1], NA))

  # Same data object, new parameters: the cached schedule gives what a fresh
  # context gives.
  dl2 <- Tervalen:::observed_data_list(d[1:2, ], m$prep)
  p2 <- m$params(2)
  p2[, 3] <- p2[, 3] + 0.3
  first <- Tervalen:::loglik_context(ctx, m$params(2), dl2)
  second <- Tervalen:::loglik_context(ctx, p2, dl2)
  fresh <- ll_of(m$prep, p2, Tervalen:::observed_data_list(d[1:2, ], m$prep))
  expect_identical(second, fresh)
  expect_false(identical(first, second))
})

test_that("a failing call returns its workspace, and the context survives gc()", {
  m <- lognormal_race()
  ctx <- Tervalen:::new_likelihood_context(m$prep)
  dl <- Tervalen:::observed_data_list(data.frame(R = "A", rt = 0.6), m$prep)
  good <- Tervalen:::loglik_context(ctx, m$params(1), dl)
  expect_error(Tervalen:::loglik_context(ctx, m$params(2), dl), "the parameter matrix has 4 rows")
  bad <- dl
  bad$R[1] <- 9L
  expect_error(Tervalen:::loglik_context(ctx, m$params(1), bad), "label code 9")
  # A warning turned into an error after the evaluation.
  expanded <- dl
  attr(expanded, "expand") <- 2L
  expect_error(with_warnings_as_errors(Tervalen:::loglik_context(ctx, m$params(1), expanded)),
               "subscript out of bounds")
  gc()
  expect_identical(Tervalen:::loglik_context(ctx, m$params(1), dl), good)
  expect_identical(Tervalen:::loglik_context(ctx, m$params(1),
                                             Tervalen:::observed_data_list(data.frame(R = "A", rt = 0.6), m$prep)),
                   good)
})

test_that("response probabilities average over parameter blocks", {
  m <- lognormal_race()
  fA <- function(t) leaf_df("lognormal", t, m$pa, 0.1)$d * leaf_df("lognormal", t, m$pb, 0.2)$s
  PA <- integral(fA, 0, Inf)
  ctx <- Tervalen:::new_likelihood_context(m$prep)
  p1 <- Tervalen:::response_probabilities_context(ctx, m$params(1))
  expect_equal(p1, c(PA, 1 - PA), tolerance = 1e-5)
  shifted <- m$params(3)
  shifted[3:4, 3] <- shifted[3:4, 3] + 0.4
  p3 <- Tervalen:::response_probabilities_context(ctx, shifted)
  p_mid <- Tervalen:::response_probabilities_context(ctx, shifted[3:4, ])
  expect_equal(p3, (2 * p1 + p_mid) / 3, tolerance = 1e-12)
  expect_identical(Tervalen:::response_probabilities_context(ctx, m$params(1)[1, , drop = FALSE]),
                   c(0, 0))

  # Fixed mixture 0.25 / 0.75; C mapped to NA adds nothing; a guess splits.
  mix <- mixture_prep()
  rows <- list(c(0, 0, -0.3, 0.5), c(0, 0, 0, 0.4), c(0, 0, -0.6, 0.7))
  q <- param_matrix(rows)
  pm <- Tervalen:::response_probabilities_context(Tervalen:::new_likelihood_context(mix), q)
  expect_equal(sum(pm), 1, tolerance = 1e-5)
  fa <- function(t) dlnorm(t, -0.3, 0.5)
  Pxa <- integral(function(t) fa(t) * plnorm(t, 0, 0.4, lower.tail = FALSE), 0, Inf)
  Pya <- integral(function(t) fa(t) * plnorm(t, -0.6, 0.7, lower.tail = FALSE), 0, Inf)
  expect_equal(pm, c(0.25 * Pxa + 0.75 * Pya, 0.25 * (1 - Pxa), 0.75 * (1 - Pya)),
               tolerance = 1e-5)
  na_c <- with_options(mix, "C", list(map_outcome_to = NA_character_))
  expect_equal(Tervalen:::response_probabilities_context(Tervalen:::new_likelihood_context(na_c), q),
               c(pm[1:2], 0), tolerance = 1e-12)
  split <- with_options(mix, "B", list(guess = list(labels = c("A", "B"), weights = c(0.5, 0.5))))
  ps <- Tervalen:::response_probabilities_context(Tervalen:::new_likelihood_context(split), q)
  expect_equal(ps, c(pm[1] + pm[2] / 2, pm[2] / 2, pm[3]), tolerance = 1e-12)
})

test_that("ranked data: trials with a second label are ranked, the others plain", {
  prep <- race_prep(c("a", "b"), n_outcomes = 2L)
  ctx <- Tervalen:::new_likelihood_context(prep)
  params <- param_matrix(list(c(0, 0, -0.5, 0.8), c(0, 0, -0.2, 0.6)), n = 2)
  d <- data.frame(R = c("A", "B"), rt = c(0.5, 0.6), R2 = c("B", NA), rt2 = c(0.9, NA))
  ranked <- Tervalen:::observed_data_list(d, prep, max_rank = 2L)
  # No component column: the labels and times come first.
  expect_identical(attr(ranked, "label_cols"), c(1L, 3L))
  a <- leaf_df("lognormal", c(0.5, 0.6), c(-0.5, 0.8))
  b <- leaf_df("lognormal", c(0.9, 0.6), c(-0.2, 0.6))
  expect_log_close(Tervalen:::loglik_context(ctx, params, ranked),
                   log(c(a$d[1] * b$d[1], b$d[2] * a$s[2])), 1e-6)
  # Only rank 1 when no trial has a second label, or when the plans are not
  # the identity.
  first_only <- Tervalen:::observed_data_list(transform(d, R2 = NA_character_), prep,
                                              max_rank = 2L)
  expect_identical(Tervalen:::loglik_context(ctx, params, first_only),
                   Tervalen:::loglik_context(ctx, params,
                                             Tervalen:::observed_data_list(d[, 1:2], prep)))
  guessed <- with_options(prep, "A", list(guess = list(labels = c("A", "B"), weights = c(0.9, 0.1))))
  gctx <- Tervalen:::new_likelihood_context(guessed)
  expect_identical(
    Tervalen:::loglik_context(gctx, params, Tervalen:::observed_data_list(d, guessed, max_rank = 2L)),
    Tervalen:::loglik_context(gctx, params, Tervalen:::observed_data_list(d[, 1:2], guessed)))
})

test_that("shared triggers weight their states and failures leave no response", {
  prep <- race_prep(c("a", "b"))
  prep$shared_triggers <- list(go = list(members = c("a", "b")))
  pa <- c(-0.5, 0.8); pb <- c(-0.2, 0.6)
  params <- param_matrix(list(c(0.25, 0, pa), c(0.25, 0, pb)), n = 3)
  d <- data.frame(R = c("A", "B", NA), rt = c(0.5, 0.9, NA), LT = 0, UT = Inf, LC = c(0, 0, Inf),
                  missingness = c(NA, NA, "left"))
  d$LT[3] <- -Inf
  ll <- ll_of(prep, params, Tervalen:::observed_data_list(d, prep))
  a <- leaf_df("lognormal", d$rt[1:2], pa)
  b <- leaf_df("lognormal", d$rt[1:2], pb)
  # The trigger fires with probability 0.75; a response in (-Inf, Inf) is
  # one minus the probability that none comes.
  expect_log_close(ll, c(log(0.75 * c(a$d[1] * b$s[1], b$d[2] * a$s[2])), log(0.75)), 1e-6)

  free <- race_prep(c("a", "b"))
  params <- param_matrix(list(c(0.2, 0, pa), c(0.3, 0, pb)), n = 2)
  d <- data.frame(R = NA, rt = NA_real_, LT = c(-Inf, 0), UT = Inf, LC = c(Inf, 0.7),
                  missingness = c("left", "left"))
  d$LC[2] <- 0.7
  ll <- ll_of(free, params, Tervalen:::observed_data_list(d, free))
  fany <- function(t) {
    a <- leaf_df("lognormal", t, pa, q = 0.2)
    b <- leaf_df("lognormal", t, pb, q = 0.3)
    a$d * b$s + b$d * a$s
  }
  expect_log_close(ll, log(c(1 - 0.2 * 0.3, integral(fany, 0, 0.7))), 1e-6)
})

# Single-accumulator distributions against R's own distributions and against
# closed forms written here independently of the engine's recipes.

expect_close <- function(object, expected) {
  tol <- pmax(1e-9 * abs(expected), 1e-12)
  bad <- !(abs(object - expected) <= tol)
  expect_false(any(bad), info = paste(
    "worst at", which.max(abs(object - expected) / tol), ":",
    format(object[which.max(abs(object - expected) / tol)], digits = 17), "vs",
    format(expected[which.max(abs(object - expected) / tol)], digits = 17)))
}

leaf_distribution <- function(dist, times, params, mask) {
  .Call(Tervalen:::`_Tervalen_leaf_distribution_cpp`, dist, times, params, mask)
}

grid_t <- c(0.05, 0.2, 0.45, 0.8, 1.3, 2, 3.5, 6)

test_that("lognormal and gamma match dlnorm/plnorm and dgamma/pgamma", {
  for (p in list(c(-0.5, 0.8), c(0.3, 0.25), c(-1.2, 1.6))) {
    for (q in c(0, 0.35)) {
      expect_close(dacc(grid_t, "lognormal", meanlog = p[1], sdlog = p[2], q = q),
                   (1 - q) * dlnorm(grid_t, p[1], p[2]))
      expect_close(pacc(grid_t, "lognormal", meanlog = p[1], sdlog = p[2], q = q),
                   (1 - q) * plnorm(grid_t, p[1], p[2]))
    }
  }
  for (p in list(c(0.7, 2.5), c(2, 3), c(9.5, 6), c(1, 0.4))) {
    expect_close(dacc(grid_t, "gamma", shape = p[1], rate = p[2], q = 0.1),
                 0.9 * dgamma(grid_t, p[1], p[2]))
    expect_close(pacc(grid_t, "gamma", shape = p[1], rate = p[2], q = 0.1),
                 0.9 * pgamma(grid_t, p[1], p[2]))
  }
})

test_that("the ex-Gaussian is the positive part of a normal plus exponential", {
  # The normal tail ratio is good to about 1e-8 relative for arguments from
  # 5.5 to 12, so these sets keep G's lower-side argument out of that band
  # wherever the density exceeds 1e-12.
  for (p in list(c(0.4, 0.05, 0.2), c(0.6, 0.1, 0.3), c(0.1, 0.2, 0.5), c(1, 0.3, 0.15))) {
    ref <- exgauss_ref(grid_t, p[1], p[2], p[3])
    expect_close(dacc(grid_t, "exgauss", mu = p[1], sigma = p[2], tau = p[3]), ref$d)
    expect_close(pacc(grid_t, "exgauss", mu = p[1], sigma = p[2], tau = p[3]), ref$p)
  }
})

test_that("the LBA matches the closed form with positive-drift normalisation", {
  for (p in list(c(1.2, 0.6, 0.5, 0.8), c(2.5, 1, 0.3, 1), c(-0.5, 0.4, 1, 1.5),
                 c(0.8, 0.2, 2, 0.3))) {
    ref <- lba_ref(grid_t, p[1], p[2], p[3], p[4])
    expect_close(dacc(grid_t, "lba", v = p[1], B = p[2], A = p[3], sv = p[4]), ref$d)
    expect_close(pacc(grid_t, "lba", v = p[1], B = p[2], A = p[3], sv = p[4]), ref$p)
  }
  # Without start-point range the accumulator hits B at B / drift.
  zero_d <- function(t, v, B, sv) B / (t^2 * sv) * dnorm((B / t - v) / sv) / pnorm(v / sv)
  zero_p <- function(t, v, B, sv) pnorm((B / t - v) / sv, lower.tail = FALSE) / pnorm(v / sv)
  expect_close(dacc(grid_t, "lba", v = 1.5, B = 0.9, A = 0, sv = 0.6), zero_d(grid_t, 1.5, 0.9, 0.6))
  expect_close(pacc(grid_t, "lba", v = 1.5, B = 0.9, A = 0, sv = 0.6), zero_p(grid_t, 1.5, 0.9, 0.6))
})

test_that("the RDM is the Wald distribution averaged over a uniform start point", {
  for (p in list(c(2, 1, 0.5, 1), c(1.5, 0.8, 1.2, 1), c(0.5, 1, 2, 0.7), c(3, 0.4, 0.2, 1.3))) {
    v <- p[1]; B <- p[2]; A <- p[3]; s <- p[4]
    ref_d <- vapply(grid_t, function(t) {
      integrate(function(b) wald_d(t, b, v, s), B, B + A, rel.tol = 1e-13)$value / A
    }, numeric(1))
    ref_p <- vapply(grid_t, function(t) {
      integrate(function(b) wald_p(t, b, v, s), B, B + A, rel.tol = 1e-13)$value / A
    }, numeric(1))
    expect_close(dacc(grid_t, "rdm", v = v, B = B, A = A, s = s), ref_d)
    expect_close(pacc(grid_t, "rdm", v = v, B = B, A = A, s = s), ref_p)
  }
  # Early on: with u = (b - v t) / sqrt(t) the averaged density is
  # (v (Q(u1) - Q(u2)) + (phi(u1) - phi(u2)) / sqrt(t)) / A, Q the upper tail.
  early <- c(0.002, 0.005, 0.01, 0.02)
  u1 <- (1 - 2 * early) / sqrt(early)
  u2 <- (1.5 - 2 * early) / sqrt(early)
  log_early <- dnorm(u1, log = TRUE) +
    log((2 * exp(pnorm(u1, lower.tail = FALSE, log.p = TRUE) - dnorm(u1, log = TRUE)) +
           1 / sqrt(early)) -
          exp(dnorm(u2, log = TRUE) - dnorm(u1, log = TRUE)) *
          (2 * exp(pnorm(u2, lower.tail = FALSE, log.p = TRUE) - dnorm(u2, log = TRUE)) +
             1 / sqrt(early))) - log(0.5)
  expect_equal(dacc(early, "rdm", v = 2, B = 1, A = 0.5, s = 1, log = TRUE), log_early,
               tolerance = 1e-10)
  expect_close(dacc(grid_t, "rdm", v = 1.7, B = 1.1, A = 0, s = 0.9), wald_d(grid_t, 1.1, 1.7, 0.9))
  expect_close(pacc(grid_t, "rdm", v = 1.7, B = 1.1, A = 0, s = 0.9), wald_p(grid_t, 1.1, 1.7, 0.9))
})

test_that("a Wald accumulator with a large drift-threshold product keeps its CDF", {
  # alpha * nu = 600: exp(2 alpha nu) overflows; near the mode Phi is cut off.
  t <- c(0.4, 0.6, 2 / 3, 0.75, 1)
  cdf <- pacc(t, "rdm", v = 3, B = 2, A = 0, s = 0.1)
  by_integration <- vapply(t, function(u) {
    integrate(function(x) dacc(x, "rdm", v = 3, B = 2, A = 0, s = 0.1), 0, u,
              rel.tol = 1e-12)$value
  }, numeric(1))
  expect_equal(cdf, by_integration, tolerance = 1e-8)
  expect_gt(cdf[5], 0.99)
})

test_that("edge values are those of an accumulator that has not finished", {
  # Missing times give NA in dacc and friends (tested below); the engine
  # routine treats them as invalid times.
  bad_t <- c(-1, 0)
  none <- c(0, 0)
  routine <- leaf_distribution("lba", c(NaN, NA), matrix(c(0, 0, 1, 0.5, 0.4, 1), 1), 7L)
  expect_identical(unname(routine), cbind(c(0, 0), c(0, 0), c(1, 1)))
  specs <- list(
    list(dist = "exgauss", mu = 0.4, sigma = 0.1, tau = 0.2),
    list(dist = "lba", v = 1, B = 0.5, A = 0.4, sv = 1),
    list(dist = "lba", v = 1, B = 0.5, A = 0, sv = 1),
    list(dist = "rdm", v = 1, B = 0.5, A = 0.4, s = 1),
    list(dist = "rdm", v = 1, B = 0.5, A = 0, s = 1))
  for (spec in specs) {
    expect_identical(do.call(dacc, c(list(bad_t), spec)), none)
    expect_identical(do.call(pacc, c(list(bad_t), spec)), none)
    expect_identical(do.call(sacc, c(list(bad_t), spec)), none + 1)
  }
  # At t = Inf every family has finished unless it never does (q).
  for (spec in c(specs, list(list(dist = "lognormal", meanlog = 0, sdlog = 1),
                             list(dist = "gamma", shape = 2, rate = 1)))) {
    for (q in c(0, 0.25, 0.8)) {
      where <- paste(spec$dist, "A =", spec$A, "q =", q)
      expect_identical(do.call(dacc, c(list(Inf), spec, q = q)), 0, info = where)
      expect_identical(do.call(pacc, c(list(Inf), spec, q = q)), 1 - q, info = where)
      expect_identical(do.call(sacc, c(list(Inf), spec, q = q)), q, info = where)
      expect_identical(do.call(pacc, c(list(Inf), spec, q = q, lower.tail = FALSE)), q,
                       info = where)
    }
  }
  # A negative RDM drift leaves mass exp(2 v B / s^2) that never finishes.
  expect_equal(pacc(Inf, "rdm", v = -0.5, B = 1, A = 0, s = 1), exp(-1), tolerance = 1e-14)
  expect_equal(sacc(Inf, "rdm", v = -0.5, B = 1, A = 0, s = 1, q = 0.2), 1 - 0.8 * exp(-1),
               tolerance = 1e-14)
  # q = 1 never finishes.
  all_specs <- c(specs, list(list(dist = "lognormal", meanlog = 0, sdlog = 1),
                             list(dist = "gamma", shape = 2, rate = 1)))
  for (spec in all_specs) {
    expect_identical(do.call(dacc, c(list(c(0.3, 1, 2)), spec, q = 1)), c(0, 0, 0))
    expect_identical(do.call(sacc, c(list(c(0.3, 1, 2)), spec, q = 1)), c(1, 1, 1))
  }
  # Gamma: shape 0 finishes at once; a non-positive rate never.
  expect_identical(dacc(c(0.5, 2), "gamma", shape = 0, rate = 1, q = 0.2), c(0, 0))
  expect_identical(pacc(c(0.5, 2), "gamma", shape = 0, rate = 1, q = 0.2), c(0.8, 0.8))
  expect_identical(pacc(c(0.5, 2, 0.5), "gamma", shape = 2, rate = c(0, -1, -Inf)), c(0, 0, 0))
  expect_identical(sacc(c(0.5, 2), "gamma", shape = 2, rate = c(0, -1)), c(1, 1))
  expect_identical(pacc(1, "gamma", shape = NaN, rate = 0), NaN)
})

test_that("far normal tails stay representable until they underflow", {
  far <- exp(c(-37.5, -37, 37.5, -39))
  cdf <- pacc(far, "lognormal", meanlog = 0, sdlog = 1, q = 0.5)
  expect_equal(cdf[1:2], 0.5 * plnorm(far[1:2]), tolerance = 1e-12)
  expect_identical(cdf[3:4], c(0.5, 0))
  # An ex-Gaussian whose positive mass underflows never finishes.
  expect_identical(pacc(c(0.5, 3), "exgauss", mu = -100, sigma = 1, tau = 0.01), c(0, 0))
  expect_identical(sacc(c(0.5, 3), "exgauss", mu = -100, sigma = 1, tau = 0.01), c(1, 1))
})

test_that("t0 shifts the time and channels follow q", {
  expect_equal(dacc(1.2, "lognormal", meanlog = 0, sdlog = 1, t0 = 0.2, q = 0.3),
               0.7 * dlnorm(1, 0, 1))
  expect_equal(pacc(1.2, "lba", v = 1, B = 0.5, A = 0.4, sv = 1, t0 = 0.2) +
                 sacc(1.2, "lba", v = 1, B = 0.5, A = 0.4, sv = 1, t0 = 0.2), 1)
  expect_identical(dacc(0.1, "exgauss", mu = 0.4, sigma = 0.1, tau = 0.2, t0 = 0.2), 0)
})

test_that("the group thresholds of LBA and RDM pick the formulas", {
  # A = 1e-10 is zero range (exact B/t formula); 2e-10 is regular, whose
  # cancellation at that range shows as a different value.
  zero <- dacc(0.6, "lba", v = 1, B = 0.5, A = 0, sv = 1)
  expect_identical(dacc(0.6, "lba", v = 1, B = 0.5, A = 1e-10, sv = 1), zero)
  expect_false(identical(dacc(0.6, "lba", v = 1, B = 0.5, A = 2e-10, sv = 1), zero))
  # LBA normaliser is floored at 1e-10.
  raw <- lba_ref(1, -10, 0.5, 0.5, 1)$d * pnorm(-10)
  expect_close(dacc(1, "lba", v = -10, B = 0.5, A = 0.5, sv = 1), raw / 1e-10)
  # RDM: drift 0 evaluates as 1e-4; A = 1e-4 is regular with half range floored.
  expect_identical(pacc(c(0.5, 3), "rdm", v = 0, B = 1, A = 0.5, s = 1),
                   pacc(c(0.5, 3), "rdm", v = 1e-4, B = 1, A = 0.5, s = 1))
  expect_identical(dacc(0.8, "rdm", v = 1, B = 1, A = 1e-4, s = 1),
                   dacc(0.8, "rdm", v = 1, B = 1, A = 2e-4, s = 1))
  expect_identical(dacc(0.8, "rdm", v = 1, B = 1, A = 0.99e-4, s = 1),
                   dacc(0.8, "rdm", v = 1, B = 1, A = 0, s = 1))
  expect_false(identical(dacc(0.8, "rdm", v = 1, B = 1, A = 1e-4, s = 1),
                         dacc(0.8, "rdm", v = 1, B = 1, A = 0, s = 1)))
})

test_that("the routine returns the requested channels and NA elsewhere", {
  params <- matrix(c(0.1, 0.05, -0.2, 0.6), nrow = 1)
  all <- leaf_distribution("lognormal", c(0.3, 1, 2), params, 7L)
  expect_identical(colnames(all), c("density", "cdf", "survival"))
  for (mask in 1:7) {
    out <- leaf_distribution("LogNormal", c(0.3, 1, 2), params, mask)
    for (channel in 1:3) {
      if (bitwAnd(mask, 2^(channel - 1)) != 0) {
        expect_identical(out[, channel], all[, channel])
      } else {
        expect_identical(out[, channel], rep(NA_real_, 3))
      }
    }
  }
  # One row per time.
  rows <- cbind(0, c(0, 0.1, 0.2), c(-0.2, 0, 0.2), 0.6, 99)
  out <- leaf_distribution("lognormal", c(0.5, 1, 1.5), rows, 3L)
  expect_equal(out[, "density"], dlnorm(c(0.5, 0.9, 1.3), c(-0.2, 0, 0.2), 0.6))
  expect_identical(dim(leaf_distribution("gamma", numeric(0), matrix(1, 1, 4), 7L)), c(0L, 3L))
})

test_that("bad routine arguments are R errors with clear messages", {
  p4 <- matrix(1, 1, 4)
  expect_error(leaf_distribution("weibull", 1, p4, 1L), "unknown distribution 'weibull'", fixed = TRUE)
  expect_error(leaf_distribution(c("gamma", "lba"), 1, p4, 1L),
               "'dist' must be a single distribution name", fixed = TRUE)
  expect_error(leaf_distribution("gamma", "1", p4, 1L), "'times' must be a numeric vector", fixed = TRUE)
  expect_error(leaf_distribution("gamma", 1, c(1, 1, 1, 1), 1L), "'params' must be a numeric matrix",
               fixed = TRUE)
  expect_error(leaf_distribution("lba", 1, p4, 1L),
               "'params' has 4 columns but distribution 'lba' needs 6 (q, t0, then 4 family parameters)",
               fixed = TRUE)
  expect_error(leaf_distribution("gamma", c(1, 2, 3), matrix(1, 2, 4), 1L),
               "'params' has 2 rows but needs 1 or one per time (3)", fixed = TRUE)
  for (mask in list(0L, 8L, NA_integer_, 1.5, c(1L, 2L), "1")) {
    expect_error(leaf_distribution("gamma", 1, p4, mask),
                 "'mask' must be one integer from 1 to 7 (1 density, 2 CDF, 4 survival)", fixed = TRUE)
  }
})

test_that("the R functions check their parameters and recycle", {
  expect_error(dacc(1, "lba", v = 1, B = 1, A = 1), "missing parameter 'sv' for distribution 'lba'",
               fixed = TRUE)
  expect_error(dacc(1, "gamma", shape = 1, rate = 1, scale = 2),
               "unknown parameter 'scale' for distribution 'gamma' (expected shape, rate)", fixed = TRUE)
  expect_error(pacc(1, "gamma", shape = 1, rate = "2"), "'rate' must be numeric", fixed = TRUE)
  expect_error(pacc("1", "gamma", shape = 1, rate = 2), "'t' must be numeric", fixed = TRUE)
  expect_error(sacc(1, "gamma", 1, 2),
               "family parameters of distribution 'gamma' must be named (shape, rate)", fixed = TRUE)
  expect_error(dacc(1, "beta", a = 1), "unknown distribution 'beta'", fixed = TRUE)
  expect_identical(dacc(numeric(0), "gamma", shape = 1, rate = 1), numeric(0))
  expect_identical(dacc(1, "gamma", shape = 1, rate = numeric(0)), numeric(0))
  expect_equal(dacc(c(0.5, 1, 1.5, 2), "Gamma", shape = c(1, 2), rate = 3),
               dgamma(c(0.5, 1, 1.5, 2), c(1, 2, 1, 2), 3))
  expect_equal(pacc(1, "gamma", shape = c(1, 2, 3), rate = 3, q = c(0, 0.5, 1)),
               c(1, 0.5, 0) * pgamma(1, c(1, 2, 3), 3))
})

test_that("missing times and parameters give NA as R's own functions do", {
  t <- c(0.5, NA, NaN, 1)
  expect_identical(dacc(t, "lognormal", meanlog = -0.4, sdlog = 0.7),
                   dlnorm(t, -0.4, 0.7))
  expect_equal(pacc(t, "lognormal", meanlog = -0.4, sdlog = 0.7),
               plnorm(t, -0.4, 0.7), tolerance = 1e-12)
  expect_identical(is.nan(pacc(t, "lognormal", meanlog = -0.4, sdlog = 0.7)), is.nan(t))
  expect_identical(is.na(sacc(t, "gamma", shape = 2, rate = 1)), is.na(t))
  # Parameters, q and t0 too, element by element with recycling.
  expect_identical(is.na(dacc(c(1, 2), "lba", v = c(1, NA), B = 1, A = 0.5, sv = 1)),
                   c(FALSE, TRUE))
  expect_identical(is.na(pacc(1:4, "rdm", v = 1, B = 1, A = 0.5, s = 1, q = c(0, NA))),
                   c(FALSE, TRUE, FALSE, TRUE))
  expect_identical(is.na(dacc(1:3, "exgauss", mu = 0.4, sigma = 0.1, tau = 0.2,
                              t0 = c(0, 0, NA))), c(FALSE, FALSE, TRUE))
  expect_identical(dacc(1, "gamma", shape = NA, rate = 1), NA_real_)
  expect_identical(dacc(NA, "gamma", shape = 1, rate = 1), NA_real_)
  expect_identical(dpsacc(c(1, NA), "gamma", shape = 1, rate = 1)[2, ],
                   c(density = NA_real_, cdf = NA_real_, survival = NA_real_))
})

test_that("far upper tails keep their digits and their logs", {
  # plnorm's own upper tail is the reference: survivals from 1e-3 down to
  # far below the double range.
  z <- c(3, 8, 15, 30, 37, 38.5, 40, 100, 1000)
  t <- exp(-0.3 + 0.6 * z)
  expect_equal(pacc(t, "lognormal", meanlog = -0.3, sdlog = 0.6, lower.tail = FALSE, log.p = TRUE),
               plnorm(t, -0.3, 0.6, lower.tail = FALSE, log.p = TRUE), tolerance = 1e-12)
  expect_equal(sacc(t, "lognormal", meanlog = -0.3, sdlog = 0.6, log.p = TRUE),
               plnorm(t, -0.3, 0.6, lower.tail = FALSE, log.p = TRUE), tolerance = 1e-12)
  represented <- z <= 37
  expect_equal(sacc(t[represented], "lognormal", meanlog = -0.3, sdlog = 0.6),
               plnorm(t[represented], -0.3, 0.6, lower.tail = FALSE), tolerance = 1e-12)
  # The lower tail the same way.
  expect_equal(pacc(1 / t, "lognormal", meanlog = 0.3, sdlog = 0.6, log.p = TRUE),
               plnorm(1 / t, 0.3, 0.6, log.p = TRUE), tolerance = 1e-12)
  # With q the survival is q + (1 - q) S.
  expect_equal(sacc(t, "lognormal", meanlog = -0.3, sdlog = 0.6, q = 0.1, log.p = TRUE),
               log(0.1 + 0.9 * plnorm(t, -0.3, 0.6, lower.tail = FALSE)), tolerance = 1e-12)
  # Gamma: pgamma's upper tail, past the double range too.
  t <- c(2, 20, 100, 240, 300, 1000)
  expect_equal(sacc(t, "gamma", shape = 2.5, rate = 3, log.p = TRUE),
               pgamma(t, 2.5, 3, lower.tail = FALSE, log.p = TRUE), tolerance = 1e-12)
  # Ex-Gaussian: its upper tail is exponential, with log S(t) close to
  # -(t - mu) / tau + sigma^2 / (2 tau^2) - log P0 far out.
  t <- c(10, 50, 80, 200)
  log_s <- sacc(t, "exgauss", mu = 0.4, sigma = 0.05, tau = 0.1, log.p = TRUE)
  p0 <- 1 - pnorm(0, 0.4, 0.05) +
    exp(0.05^2 / (2 * 0.1^2) + 0.4 / 0.1) * pnorm(-0.4 / 0.05 - 0.05 / 0.1)
  expect_equal(log_s, -(t - 0.4) / 0.1 + 0.05^2 / (2 * 0.1^2) - log(p0), tolerance = 1e-12)
  expect_true(all(is.finite(log_s)))
  # The RDM (Wald) survival: finite far past where 1 - CDF would be 0.
  t <- c(5, 10, 20)
  wald_s <- pnorm((1 - 3 * t) / sqrt(t)) - exp(6) * pnorm(-(1 + 3 * t) / sqrt(t))
  log_wald <- pnorm((1 - 3 * t) / sqrt(t), log.p = TRUE) +
    log1p(-exp(6 + pnorm(-(1 + 3 * t) / sqrt(t), log.p = TRUE) -
                 pnorm((1 - 3 * t) / sqrt(t), log.p = TRUE)))
  expect_equal(sacc(t, "rdm", v = 3, B = 1, A = 0, s = 1, log.p = TRUE), log_wald,
               tolerance = 1e-10)
})

# log of (1 / Phi(v / sv)) times the integral of dnorm(d, v, sv) w(d) over
# d in the pieces between `breaks`, with the normal density scaled by its
# value at `at` so that no part underflows.
drift_log_integral <- function(w, breaks, at, v, sv) {
  scale <- dnorm(at, v, sv, log = TRUE)
  f <- function(d) exp(dnorm(d, v, sv, log = TRUE) - scale) * w(d)
  pieces <- vapply(seq_len(length(breaks) - 1L), function(i) {
    integrate(f, breaks[i], breaks[i + 1L], rel.tol = 1e-12)$value
  }, numeric(1))
  scale + log(sum(pieces)) - pnorm(v / sv, log.p = TRUE)
}

test_that("the LBA keeps its relative accuracy far in both tails", {
  # References over the drift d ~ N(v, sv) given d > 0, with the start
  # uniform on [0, A]: given d the finishing time is (B + A - start) / d, so
  # f(t) = E[d / A on B / t < d < (B + A) / t] and F(t) = E[min(1, (d t - B) / A)
  # for d > B / t]. Early on the integrands fall within sv^2 / (B / t - v)
  # of d = B / t, late they rise to d = (B + A) / t. Far out (t up to 1e9
  # times the thresholds over sv) the density and the survival fall as 1 / t^2
  # and 1 / t while the recipes' terms stay of order 1 / t.
  far <- c(1e3, 1e5, 1e7, 1e9)
  cases <- list(
    list(v = 2, B = 0.5, A = 0.3, sv = 0.8, early = c(0.1, 0.05, 0.03, 0.02, 0.0165),
         late = c(3, 10, 100, far)),
    # P(drift < 0) = 3e-19, below the rounding of Phi(v / sv).
    list(v = 4, B = 0.5, A = 0.3, sv = 0.45, early = c(0.05, 0.03),
         late = c(1, 3, 10, 100, far)),
    list(v = -1, B = 0.5, A = 0.3, sv = 0.8, early = c(0.05, 0.02), late = c(3, 10, 100, far)),
    # A start range far below B, and one far above it.
    list(v = 1, B = 2, A = 1e-4, sv = 0.3, early = 0.5, late = c(20, 200, far)),
    list(v = 1, B = 0.01, A = 2, sv = 0.3, early = 0.003, late = c(20, 200, far)))
  for (cs in cases) {
    with(cs, {
      log_d <- log_p <- numeric(length(early))
      for (i in seq_along(early)) {
        t <- early[i]
        d0 <- B / t
        reach <- min((B + A) / t, d0 + 60 * sv^2 / (d0 - v))
        log_d[i] <- drift_log_integral(function(d) d / A, c(d0, reach), d0, v, sv)
        top <- d0 + 60 * sv^2 / (d0 - v)
        log_p[i] <- drift_log_integral(function(d) pmin(1, (d * t - B) / A),
                                       c(d0, if ((B + A) / t < top) (B + A) / t, top),
                                       d0, v, sv)
      }
      log_s <- vapply(late, function(t) {
        drift_log_integral(function(d) pmin(1, (B + A - d * t) / A), c(0, B / t, (B + A) / t),
                           (B + A) / t, v, sv)
      }, numeric(1))
      expect_close(exp(dacc(early, "lba", v = v, B = B, A = A, sv = sv, log = TRUE) - log_d),
                   rep(1, length(early)))
      expect_close(exp(pacc(early, "lba", v = v, B = B, A = A, sv = sv, log.p = TRUE) - log_p),
                   rep(1, length(early)))
      log_late_d <- vapply(late, function(t) {
        drift_log_integral(function(d) d / A, c(B / t, (B + A) / t), (B + A) / t, v, sv)
      }, numeric(1))
      expect_close(exp(sacc(late, "lba", v = v, B = B, A = A, sv = sv, log.p = TRUE) - log_s),
                   rep(1, length(late)))
      expect_close(exp(dacc(late, "lba", v = v, B = B, A = A, sv = sv, log = TRUE) - log_late_d),
                   rep(1, length(late)))
    })
  }
})

test_that("densities below the double range keep finite logs", {
  # Each reference is written in log space: R's own log densities, the
  # ex-Gaussian's closed form, the LBA's drift integral and the RDM's
  # Wald density averaged over its threshold range by integrate.
  ex_log <- function(t, mu, sigma, tau) {
    h <- (t - mu) / sigma
    e <- sigma / tau
    log_p0 <- log(pnorm(mu / sigma) +
                    exp(e^2 / 2 + e * mu / sigma + pnorm(-mu / sigma - e, log.p = TRUE)))
    e^2 / 2 - e * h + pnorm(h - e, log.p = TRUE) - log(tau) - log_p0
  }
  lba_log <- function(t, v, B, A, sv) {
    d0 <- B / t
    drift_log_integral(function(d) d / A, c(d0, min((B + A) / t, d0 + 60 * sv^2 / (d0 - v))),
                       d0, v, sv)
  }
  rdm_log <- function(t, v, B, A, s) {
    log_w <- function(b) log(b) - 0.5 * log(2 * pi * t^3) - (b - v / s * t)^2 / (2 * t)
    lo <- B / s
    hi <- (B + A) / s
    top <- max(log_w(lo), log_w(hi))
    top + log(integrate(function(b) exp(log_w(b) - top), lo, hi, rel.tol = 1e-12)$value /
                (hi - lo))
  }
  cases <- list(
    list(t = c(100, 1e3), dist = "lognormal", p = list(meanlog = 0, sdlog = 0.1, q = 0.2),
         ref = function(t) log(0.8) + dlnorm(t, 0, 0.1, log = TRUE)),
    list(t = c(1e-3, 0.01), dist = "lognormal", p = list(meanlog = 0, sdlog = 0.1),
         ref = function(t) dlnorm(t, 0, 0.1, log = TRUE)),
    list(t = c(1000, 5000), dist = "gamma", p = list(shape = 2, rate = 1),
         ref = function(t) dgamma(t, 2, 1, log = TRUE)),
    list(t = c(20, 100), dist = "exgauss", p = list(mu = 0.5, sigma = 0.05, tau = 0.01),
         ref = function(t) ex_log(t, 0.5, 0.05, 0.01)),
    list(t = c(0.01, 0.05), dist = "exgauss", p = list(mu = 0.5, sigma = 0.01, tau = 0.1),
         ref = function(t) ex_log(t, 0.5, 0.01, 0.1)),
    list(t = c(0.005, 0.01), dist = "lba", p = list(v = 2, B = 0.5, A = 0.3, sv = 0.2),
         ref = function(t) vapply(t, lba_log, 0, v = 2, B = 0.5, A = 0.3, sv = 0.2)),
    list(t = c(2e-4, 5e-4), dist = "rdm", p = list(v = 2, B = 1, A = 0.5, s = 1),
         ref = function(t) vapply(t, rdm_log, 0, v = 2, B = 1, A = 0.5, s = 1)))
  for (cs in cases) {
    ref <- cs$ref(cs$t)
    expect_true(all(ref < -745), info = cs$dist)
    got <- do.call(dacc, c(list(cs$t, cs$dist), cs$p, log = TRUE))
    expect_equal(got, ref, tolerance = 1e-10, info = cs$dist)
  }
})

test_that("small CDFs keep their relative accuracy and finite logs", {
  # log F(t) by integrating the log-density scaled by its value at the top
  # end of a window that holds all but e^-60 of the mass below t.
  log_cdf_by_density <- function(log_f, t, window) {
    lo <- max(0, t - window)
    top <- log_f(t)
    top + log(integrate(function(s) exp(log_f(s) - top), lo, t, rel.tol = 1e-12)$value)
  }
  # Ex-Gaussian: the positive part, tau f from pnorm's log tail.
  exgauss_log_cdf <- function(t, mu, sigma, tau) {
    e <- sigma / tau
    log_g <- function(s) e^2 / 2 - e * (s - mu) / sigma + pnorm((s - mu) / sigma - e, log.p = TRUE)
    log_mass <- log(pnorm(mu / sigma) + exp(log_g(0)))
    slope <- max(1, e - (t - mu) / sigma) / sigma
    log_cdf_by_density(log_g, t, 60 / slope) - log(tau) - log_mass
  }
  # RDM: the Wald CDF (both terms lower tails early on) averaged over the
  # threshold's range, integrated over the threshold.
  rdm_log_cdf <- function(t, v, B, A, s) {
    nu <- v / s
    log_wald <- function(b) {
      a1 <- pnorm((nu * t - b) / sqrt(t), log.p = TRUE)
      a2 <- 2 * nu * b + pnorm(-(nu * t + b) / sqrt(t), log.p = TRUE)
      pmax(a1, a2) + log1p(exp(-abs(a1 - a2)))
    }
    if (A == 0) return(log_wald(B / s))
    top <- log_wald(B / s)
    hi <- min((B + A) / s, B / s + 60 * t / (B / s - nu * t))
    top + log(integrate(function(b) exp(log_wald(b) - top), B / s, hi, rel.tol = 1e-12)$value /
                (A / s))
  }
  cases <- list(
    list("exgauss", list(mu = 0.4, sigma = 0.05, tau = 0.1), c(0.2, 0.1, 0.01, 1e-4, 1e-8),
         exgauss_log_cdf),
    list("exgauss", list(mu = 0.5, sigma = 0.1, tau = 0.01), c(0.1, 0.01, 1e-4, 1e-8),
         exgauss_log_cdf),
    list("exgauss", list(mu = -0.2, sigma = 0.1, tau = 0.3), c(1e-4, 1e-8, 1e-12),
         exgauss_log_cdf),
    # log F from -280 to below the double range (-805 at t = 1e-100).
    list("exgauss", list(mu = 1, sigma = 0.03, tau = 0.05), c(0.3, 0.1, 1e-100), exgauss_log_cdf),
    # log F down to -425 (t = 0.0012), and about -1000 past the double range.
    list("rdm", list(v = 1.5, B = 1, A = 0.5, s = 1), c(0.1, 0.03, 0.01, 0.003, 0.0012, 5e-4),
         rdm_log_cdf),
    list("rdm", list(v = -1, B = 0.8, A = 0.3, s = 0.7), c(0.1, 0.02, 0.005, 5e-4), rdm_log_cdf),
    list("rdm", list(v = 3, B = 1, A = 0, s = 1), c(0.05, 0.01, 0.002, 0.0012, 5e-4),
         rdm_log_cdf))
  for (cs in cases) {
    args <- cs[[2]]
    ref <- vapply(cs[[3]], function(t) do.call(cs[[4]], c(list(t), unname(args))), numeric(1))
    got <- do.call(pacc, c(list(cs[[3]], cs[[1]]), args, log.p = TRUE))
    expect_true(all(is.finite(got)), info = cs[[1]])
    expect_close(exp(got - ref), rep(1, length(ref)))
  }
  # The LBA below the double range: its far lower tail from upper-tail
  # partial means, against the integral over the drift.
  t <- c(0.015, 0.01)
  log_p <- vapply(t, function(t) {
    d0 <- 0.5 / t
    drift_log_integral(function(d) pmin(1, (d * t - 0.5) / 0.3),
                       c(d0, d0 + 60 * 0.8^2 / (d0 - 2)), d0, 2, 0.8)
  }, numeric(1))
  expect_close(exp(pacc(t, "lba", v = 2, B = 0.5, A = 0.3, sv = 0.8, log.p = TRUE) - log_p),
               rep(1, length(t)))
})

test_that("a q outside [0, 1] is an invalid parameter", {
  for (q in c(-1, -1e-12, 1 + 1e-12, 2, Inf, -Inf)) {
    expect_identical(dacc(c(0.5, 2), "lognormal", meanlog = 0, sdlog = 1, q = q), c(0, 0),
                     info = q)
    expect_identical(pacc(c(0.5, 2), "lognormal", meanlog = 0, sdlog = 1, q = q), c(0, 0),
                     info = q)
    expect_identical(sacc(c(0.5, 2), "lba", v = 1, B = 0.5, A = 0.4, sv = 1, q = q), c(1, 1),
                     info = q)
  }
  # Only the lanes whose q is invalid; NaN stays missing.
  expect_equal(pacc(2, "lognormal", meanlog = 0, sdlog = 1, q = c(0, -1, 1, NaN)),
               c(plnorm(2), 0, 0, NaN), tolerance = 1e-14)
  expect_identical(dpsacc(2, "gamma", shape = 2, rate = 1, q = c(0.5, 1.5), log = TRUE)[2, ],
                   c(density = -Inf, cdf = -Inf, survival = 0))
})

test_that("log, lower.tail and log.p follow R's conventions", {
  t <- c(0.3, 1, 2.5)
  expect_equal(dacc(t, "lognormal", meanlog = 0, sdlog = 1, log = TRUE),
               dlnorm(t, log = TRUE), tolerance = 1e-12)
  expect_equal(pacc(t, "gamma", shape = 2, rate = 3, lower.tail = FALSE),
               pgamma(t, 2, 3, lower.tail = FALSE), tolerance = 1e-12)
  expect_equal(pacc(t, "gamma", shape = 2, rate = 3, log.p = TRUE),
               pgamma(t, 2, 3, log.p = TRUE), tolerance = 1e-12)
  expect_identical(sacc(t, "gamma", shape = 2, rate = 3, log.p = TRUE),
                   log(sacc(t, "gamma", shape = 2, rate = 3)))
  expect_identical(dacc(-1, "gamma", shape = 2, rate = 3, log = TRUE), -Inf)
  expect_error(dacc(1, "gamma", shape = 1, rate = 1, log = NA),
               "'log' must be TRUE or FALSE", fixed = TRUE)
  expect_error(pacc(1, "gamma", shape = 1, rate = 1, lower.tail = "no"),
               "'lower.tail' must be TRUE or FALSE", fixed = TRUE)
  expect_error(pacc(1, "gamma", shape = 1, rate = 1, log.p = c(TRUE, FALSE)),
               "'log.p' must be TRUE or FALSE", fixed = TRUE)
})

test_that("dpsacc gives the channels of dacc, pacc and sacc from one evaluation", {
  t <- c(0.2, 0.7, 1.5, 4)
  args <- list(t, "rdm", v = 2, B = 1, A = 0.5, s = 1, q = 0.1, t0 = 0.1)
  all <- do.call(dpsacc, args)
  expect_identical(colnames(all), c("density", "cdf", "survival"))
  expect_identical(all[, "density"], do.call(dacc, args))
  expect_identical(all[, "cdf"], do.call(pacc, args))
  expect_identical(all[, "survival"], do.call(sacc, args))
  two <- do.call(dpsacc, c(args, list(which = c("survival", "density"), log = TRUE)))
  expect_identical(two, log(all[, c("survival", "density")]))
  expect_identical(dim(dpsacc(numeric(0), "gamma", shape = 1, rate = 1)), c(0L, 3L))
  for (bad in list("pdf", c("cdf", "cdf"), character(0), NA_character_)) {
    expect_error(dpsacc(1, "gamma", shape = 1, rate = 1, which = bad),
                 "'which' must name distinct channels among \"density\", \"cdf\" and \"survival\"",
                 fixed = TRUE)
  }
})

test_that("long vectors recycle their parameters lane by lane", {
  t <- seq(0.05, 3, length.out = 2500)
  meanlog <- c(-0.5, 0, 0.3)
  expect_equal(dacc(t, "lognormal", meanlog = meanlog, sdlog = 0.8),
               dlnorm(t, meanlog, 0.8), tolerance = 1e-12)
  expect_equal(pacc(t, "lognormal", meanlog = meanlog, sdlog = 0.8, t0 = c(0, 0.01)),
               plnorm(t - c(0, 0.01), meanlog, 0.8), tolerance = 1e-12)
  expect_equal(dacc(1:2, "gamma", shape = c(1, 2, 3), rate = 1), dgamma(c(1, 2, 1), 1:3, 1),
               tolerance = 1e-12)
})

test_that("racc draws finishing times as a one-accumulator model simulates them", {
  set.seed(11)
  x <- racc(6, "lognormal", meanlog = -0.2, sdlog = 0.5, q = 0.3, t0 = 0.1)
  set.seed(11)
  expected <- vapply(1:6, function(i) {
    if (0.3 > runif(1)) Inf else rlnorm(1, -0.2, 0.5) + 0.1
  }, numeric(1))
  expect_identical(x, expected)
  # The finishing times follow pacc.
  set.seed(12)
  y <- racc(4000, "lba", v = 1.2, B = 0.6, A = 0.5, sv = 0.8, t0 = 0.2)
  grid <- c(0.5, 0.8, 1.2, 2)
  expected_cdf <- pacc(grid, "lba", v = 1.2, B = 0.6, A = 0.5, sv = 0.8, t0 = 0.2)
  expect_true(all(abs(ecdf(y)(grid) - expected_cdf) < 4 * sqrt(0.25 / 4000)))
  expect_identical(racc(0, "gamma", shape = 1, rate = 1), numeric(0))
  expect_length(racc(c(5, 5, 5), "gamma", shape = 1, rate = 1), 3L)
})

test_that("racc gives NA for missing and NaN for invalid parameters, with a warning", {
  set.seed(1)
  expect_warning(x <- racc(4, "gamma", shape = c(1, NA, -1, 2), rate = 1), "NAs produced",
                 fixed = TRUE)
  expect_true(is.finite(x[1]) && is.finite(x[4]))
  expect_identical(is.na(x[2]) && !is.nan(x[2]), TRUE)
  expect_true(is.nan(x[3]))
  expect_warning(z <- racc(1, "lognormal", meanlog = 0, sdlog = 1, q = 2), "NAs produced",
                 fixed = TRUE)
  expect_true(is.nan(z))
  for (bad in list(-1, NA, 1.5, "3")) {
    expect_error(racc(bad, "gamma", shape = 1, rate = 1),
                 "'n' must be a non-negative whole number", fixed = TRUE)
  }
  expect_error(racc(3, "gamma", shape = 1), "missing parameter 'rate' for distribution 'gamma'",
               fixed = TRUE)
  expect_error(racc(3, "normal", mean = 1), "unknown distribution 'normal'", fixed = TRUE)
})

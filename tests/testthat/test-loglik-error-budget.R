# An error budget for every numerical approximation of the exact likelihood:
# one sweep over the unit of time, the width of a leaf and the position of its
# kinks (t0, lags), each value against a reference built here from base R
# closed forms and integrate() split at the kinks.

# Largest error allowed: absolute on log-densities, relative on probabilities.
# The closed-form race is exact in the reference; the rest integrate there.
error_budget <- c(
  family_tails = 1e-9,        # log-density of a race from each family's density and survival
  outcome_probability = 1e-8, # response_probabilities() of a race
  no_response = 1e-8,         # a trial with R = NA
  censoring = 1e-8,           # missingness "left", "right", "both" over LC / UC
  truncation = 1e-8,          # the normaliser of an LT / UT window
  onset_convolution = 1e-8,   # a leaf started after another, with a lag
  common_source = 1e-8        # two leaves started after one source
)

# Density and survival of a family at times x since its start, written so
# that neither takes 1 - F: LBA survival from upper tails early and lower
# tails late, RDM from the start-point integral of the Wald survival.
family_ds <- function(family, p, x) {
  xx <- pmax(x, 1e-300)
  r <- switch(family,
    lognormal = list(d = dlnorm(xx, p$meanlog, p$sdlog),
                     s = plnorm(xx, p$meanlog, p$sdlog, lower.tail = FALSE)),
    gamma = list(d = dgamma(xx, p$shape, p$rate),
                 s = pgamma(xx, p$shape, p$rate, lower.tail = FALSE)),
    exgauss = with(p, {
      g <- function(y) exp(sigma^2 / (2 * tau^2) - (y - mu) / tau +
                             pnorm((y - mu) / sigma - sigma / tau, log.p = TRUE))
      mass <- pnorm(mu / sigma) + g(0)
      list(d = g(xx) / tau / mass, s = (pnorm(-(xx - mu) / sigma) + g(xx)) / mass)
    }),
    lba = with(p, {
      z1 <- (B - v * xx) / (sv * xx)
      z2 <- (B + A - v * xx) / (sv * xx)
      up <- function(z) pnorm(z, lower.tail = FALSE)
      gap <- ifelse(z1 > 0, up(z1) - up(z2), pnorm(z2) - pnorm(z1))
      early <- 1 - (xx * sv * (dnorm(z1) - dnorm(z2)) + (v * xx - B) * up(z1) -
                      (v * xx - B - A) * up(z2)) / A / pnorm(v / sv)
      late <- (((v * xx - B) * pnorm(z1) - (v * xx - B - A) * pnorm(z2) -
                  xx * sv * (dnorm(z1) - dnorm(z2))) / A - pnorm(-v / sv)) / pnorm(v / sv)
      list(d = (v * gap + sv * (dnorm(z1) - dnorm(z2))) / A / pnorm(v / sv),
           s = ifelse(z1 > 0, early, late))
    }),
    rdm = with(p, {
      root <- sqrt(xx)
      u1 <- (B - v * xx) / (s * root)
      u2 <- (B + A - v * xx) / (s * root)
      ew <- function(b) exp(2 * v * b / s^2 + pnorm(-(v * xx + b) / (s * root), log.p = TRUE))
      m <- function(u) u * pnorm(u) + dnorm(u)
      list(d = (v * (pnorm(u2) - pnorm(u1)) + s / root * (dnorm(u1) - dnorm(u2))) / A,
           s = (s * root * (m(u2) - m(u1)) -
                  s^2 / (2 * v) * (ew(B + A) - ew(B) + pnorm(u2) - pnorm(u1))) / A)
    }))
  list(d = ifelse(x > 0, r$d, 0), s = ifelse(x > 0, r$s, 1))
}

# A leaf: family, parameters and t0, in the unit `c` (times multiplied by c).
# `width` 1 narrow .. 3 wide; `mid` places its body (in seconds after t0).
leaf <- function(family, width, mid, t0, c) {
  k <- width
  p <- switch(family,
    lognormal = list(meanlog = log(mid) + log(c), sdlog = c(0.01, 0.3, 2)[k]),
    gamma = { shape <- c(1e4, 4, 0.25)[k]; list(shape = shape, rate = shape / mid / c) },
    exgauss = list(mu = mid * c, sigma = c(0.003, 0.05, 0.3)[k] * c,
                   tau = c(0.002, 0.1, 0.6)[k] * c),
    lba = { A <- c(0.02, 0.3, 1.5)[k]
            list(v = (0.5 + A / 2) / mid / c, B = 0.5, A = A, sv = c(0.1, 0.8, 2.5)[k] / c) },
    rdm = { A <- c(0.01, 0.5, 2)[k]
            list(v = (1 + A / 2) / mid / c, B = 1, A = A, s = 1 / sqrt(c)) })
  list(family = family, p = p, t0 = t0 * c)
}
leaf_d <- function(l, t) family_ds(l$family, l$p, t - l$t0)$d
leaf_s <- function(l, t) family_ds(l$family, l$p, t - l$t0)$s
# Density in the leaf's own time x = t - t0: a gamma of shape < 1 holds
# mass within rounding of t0, which only its own time resolves.
leaf_dx <- function(l, x) family_ds(l$family, l$p, x)$d
# Times since the leaf's start of its body, for break points and observed times.
leaf_qx <- function(l, prob) vapply(prob, function(pr) {
  f <- function(y) family_ds(l$family, l$p, exp(y))$s - (1 - pr)
  exp(uniroot(f, c(-80, 20), tol = 1e-12)$root)
}, numeric(1))
leaf_q <- function(l, prob) l$t0 + leaf_qx(l, prob)
leaf_breaks <- function(l) leaf_q(l, c(1e-6, 0.01, 0.5, 0.99, 0.9999))
local_breaks <- function(l) c(0, leaf_qx(l, c(1e-6, 0.01, 0.5, 0.99, 0.9999)))

leaf_spec <- function(l, id) {
  stats::setNames(c(l$p, l$t0), sprintf("%s[%s]", c(names(l$p), "t0"), id))
}

# integrate() over [lo, hi] split at the break points (and a few points past
# the last one) at rel.tol 1e-12. A rough first pass sets an absolute floor
# far below the total, so that pieces holding almost nothing do not stop
# integrate at rounding.
ref_integral <- function(f, lo, hi, breaks = numeric(0)) {
  cuts <- sort(unique(c(lo, breaks[breaks > lo & breaks < hi], hi)))
  cuts <- cuts[c(TRUE, diff(cuts) > 1e-12 * cuts[-1L] | is.infinite(cuts[-1L]))]
  if (is.infinite(hi) && length(cuts) > 2L) {
    last <- cuts[length(cuts) - 1L]
    cuts <- sort(c(cuts, last + (last - cuts[1L]) * c(0.5, 2, 10, 100)))
  }
  piece <- function(a, b, rel, abs, depth = 0) {
    # Log time over pieces that span decades from a start: a gamma density
    # of shape < 1 is infinite at 0.
    in_log <- a >= 0 && is.finite(b) && b > 4 * a
    r <- tryCatch(if (in_log) {
      integrate(function(y) { x <- exp(y); ifelse(x > 0, f(x) * x, 0) },
                if (a == 0) -Inf else log(a), log(b),
                rel.tol = rel, abs.tol = abs, subdivisions = 2000L)$value
    } else {
      integrate(f, a, b, rel.tol = rel, abs.tol = abs, subdivisions = 2000L)$value
    }, error = function(e) NULL)
    if (!is.null(r)) return(r)
    # The last piece lies past every leaf's 0.9999 quantile: 1e-9 suffices.
    if (!is.finite(b) && rel < 1e-9) return(piece(a, b, 1e-9, abs, depth))
    # Halve a piece where integrate stops at rounding.
    if (depth >= 8 || !is.finite(b)) stop("integrate failed on [", a, ", ", b, "]")
    mid <- if (a == 0) b / 2 else (a + b) / 2
    piece(a, mid, rel, abs, depth + 1) + piece(mid, b, rel, abs, depth + 1)
  }
  pieces <- function(rel, abs) vapply(seq_len(length(cuts) - 1L), function(i) {
    piece(cuts[i], cuts[i + 1L], rel, abs)
  }, numeric(1))
  rough <- sum(pieces(1e-3, 1e-20))
  if (rough == 0) return(0)
  sum(pieces(1e-12, 1e-15 * rough))
}

# One row per sweep point: family of the leaf under test, its width, the unit
# of time and where the kinks sit.
sweep <- expand.grid(family = c("lognormal", "gamma", "exgauss", "lba", "rdm"),
                     width = 1:3, unit = c(1e-3, 1, 1e3),
                     kink = c("at zero", "shifted"), stringsAsFactors = FALSE)
kinks <- list(`at zero` = c(t0 = 0, lag = 0), shifted = c(t0 = 0.2, lag = 0.15))
# A gamma of shape 0.25 started after 0 loses the mass within one rounding
# step of its start, about 1e-4 here: its own test below bounds that.
known_fault <- with(sweep, family == "gamma" & width == 3 & kink == "shifted")

results <- list()
record <- function(approx, case, what, value, ref, log_scale = FALSE) {
  err <- if (log_scale) abs(value - ref) else abs(value - ref) / abs(ref)
  err[value == ref] <- 0
  results[[length(results) + 1L]] <<- data.frame(approx = approx, case = case, what = what,
                                                 value = value, ref = ref, err = err)
}
expect_within_budget <- function(approximations) {
  all <- do.call(rbind, results)
  all$budget <- error_budget[all$approx]
  over <- !(all$err <= all$budget)
  expect_setequal(unique(all$approx), approximations)
  expect(!any(over), paste(c("beyond the error budget:",
                             utils::capture.output(print(all[over, ], digits = 12))),
                           collapse = "\n"))
}

test_that("a race from every family is within budget in any unit, width and t0", {
  results <<- list()
  for (i in which(!known_fault)) {
    s <- sweep[i, ]
    c <- s$unit
    k <- kinks[[s$kink]]
    case <- paste(s$family, s$width, c, s$kink)
    a <- leaf(s$family, s$width, 0.4, k[["t0"]], c)
    b <- leaf(s$family, 2, 0.5, 0.1, c)
    n <- leaf("lognormal", 2, 0.6, 0, c)
    m <- race_model(
      accumulators = list(a = accumulator(s$family), b = accumulator(s$family),
                          n = accumulator("lognormal")),
      outcomes = list(A = ~ a, B = ~ b, N = Tervalen::outcome(~ n, map_to = NA)),
      parameters = as.list(c(leaf_spec(a, "a"), leaf_spec(b, "b"), leaf_spec(n, "n"))))
    f_a <- function(t) leaf_d(a, t) * leaf_s(b, t) * leaf_s(n, t)
    f_b <- function(t) leaf_d(b, t) * leaf_s(a, t) * leaf_s(n, t)
    f_n <- function(t) leaf_d(n, t) * leaf_s(a, t) * leaf_s(b, t)
    # A integrated in the own time of a, the others in absolute time.
    P_a <- function(lo, hi) {
      ref_integral(function(x) leaf_dx(a, x) * leaf_s(b, a$t0 + x) * leaf_s(n, a$t0 + x),
                   max(lo - a$t0, 0), hi - a$t0, local_breaks(a))
    }
    br <- c(leaf_breaks(a), leaf_breaks(b), leaf_breaks(n))
    P <- function(f, lo, hi) ref_integral(f, lo, hi, br)

    qa <- leaf_q(a, c(0.05, 0.5, 0.95))
    rts <- c(qa, leaf_q(b, 0.5))
    ll <- loglik(m, numeric(0), data.frame(R = c("A", "A", "A", "B"), rt = rts), min_ll = -Inf)
    record("family_tails", case, paste("log f at", signif(rts, 4)), ll,
           log(c(f_a(qa), f_b(rts[4]))), log_scale = TRUE)

    probs <- response_probabilities(m, numeric(0), data.frame(x = 1))
    record("outcome_probability", case, c("P(A)", "P(B)"), unname(probs[1, c("A", "B")]),
           c(P_a(0, Inf), P(f_b, 0, Inf)))
    none <- exp(loglik(m, numeric(0), data.frame(R = NA, rt = NA_real_), min_ll = -Inf))
    p_none <- P(f_n, 0, Inf)
    record("no_response", case, c("R = NA", "none column"), c(none, probs[1, "none"]),
           rep(p_none, 2))

    cens <- data.frame(R = c("A", "A", "A", NA), rt = NA_real_,
                       missingness = c("left", "right", "both", "left"),
                       LC = c(qa[2], 0, qa[1], qa[2]), UC = c(Inf, qa[2], qa[3], Inf))
    record("censoring", case, c("A left", "A right", "A both", "NA left"),
           exp(loglik(m, numeric(0), cens, min_ll = -Inf)),
           c(P_a(0, qa[2]), P_a(qa[2], Inf), P_a(0, qa[1]) + P_a(qa[3], Inf),
             P_a(0, qa[2]) + P(f_b, 0, qa[2])))

    # A window around the body of a, and one that cuts into it.
    win <- data.frame(R = "A", rt = qa[2], LT = c(qa[1], qa[2] / 2), UT = c(qa[3], Inf))
    record("truncation", case, c("window", "lower bound"),
           exp(loglik(m, numeric(0), win, min_ll = -Inf) - log(f_a(qa[2]))),
           1 / c(P_a(qa[1], qa[3]) + P(f_b, qa[1], qa[3]),
                 P_a(qa[2] / 2, Inf) + P(f_b, qa[2] / 2, Inf)))
  }
  expect_within_budget(c("family_tails", "outcome_probability", "no_response", "censoring",
                         "truncation"))
})

test_that("onset convolutions and common sources are within budget over the same sweep", {
  results <<- list()
  for (i in which(!known_fault)) {
    s <- sweep[i, ]
    c <- s$unit
    k <- kinks[[s$kink]]
    lag <- k[["lag"]] * c
    case <- paste(s$family, s$width, c, s$kink)
    src <- leaf(s$family, s$width, 0.3, k[["t0"]], c)
    brk <- local_breaks(src)
    # All started leaves are lognormal; the source is the leaf under test.
    r1 <- leaf("lognormal", 2, 0.3, 0.05, c)
    r2 <- leaf("lognormal", 2, 0.4, 0.05, c)
    other <- leaf("lognormal", 2, 0.8, 0, c)

    # Chained: r1 starts `lag` after the source; `other` is never reported.
    chain <- race_model(
      accumulators = list(src = accumulator(s$family),
                          r1 = accumulator("lognormal", onset = Tervalen::after("src", lag = lag)),
                          other = accumulator("lognormal")),
      outcomes = list(RA = ~ r1, RB = Tervalen::outcome(~ other, map_to = NA)),
      parameters = as.list(c(leaf_spec(src, "src"), leaf_spec(r1, "r1"),
                             leaf_spec(other, "other"))))
    # r1 starts at src$t0 + x + lag, x the source's own time.
    start <- function(x) src$t0 + x + lag
    f_ra <- function(t) leaf_s(other, t) * ref_integral(
      function(x) leaf_dx(src, x) * leaf_d(r1, t - start(x)), 0, t - start(0) - r1$t0, brk)
    rts <- start(leaf_qx(src, 0.5)) + r1$t0 + c(0.15, 0.3, 0.6) * c
    record("onset_convolution", case, paste("chain log f at", signif(rts, 4)),
           loglik(chain, numeric(0), data.frame(R = "RA", rt = rts), min_ll = -Inf),
           log(vapply(rts, f_ra, numeric(1))), log_scale = TRUE)
    # P(RA): r1 beats `other` once started. The inner expectation over the
    # lognormal r1 is the trapezoid rule in its normal score, which converges
    # geometrically for so smooth an integrand; the outer one integrates.
    zeta <- seq(-12, 12, length.out = 801)
    weight <- dnorm(zeta) * (zeta[2] - zeta[1])
    u <- exp(r1$p$meanlog + r1$p$sdlog * zeta)
    beats <- function(x) {
      drop(matrix(leaf_s(other, outer(start(x) + r1$t0, u, "+")), length(x)) %*% weight)
    }
    # The double integral in seconds only (a probability has no unit).
    if (c == 1) {
      p_ra <- ref_integral(function(x) leaf_dx(src, x) * beats(x), 0, Inf, brk)
      probs <- response_probabilities(chain, numeric(0), data.frame(x = 1))
      record("onset_convolution", case, "chain P(RA)", probs[1, "RA"], p_ra)
      record("no_response", case, "chain none", probs[1, "none"], 1 - p_ra)
    }

    # Common source: r1 starts `lag` after it, r2 at once.
    common <- race_model(
      accumulators = list(src = accumulator(s$family),
                          r1 = accumulator("lognormal", onset = Tervalen::after("src", lag = lag)),
                          r2 = accumulator("lognormal", onset = Tervalen::after("src"))),
      outcomes = list(R1 = ~ r1, R2 = ~ r2),
      parameters = as.list(c(leaf_spec(src, "src"), leaf_spec(r1, "r1"), leaf_spec(r2, "r2"))))
    f_r1 <- function(t) ref_integral(function(x) {
      leaf_dx(src, x) * leaf_d(r1, t - start(x)) * leaf_s(r2, t - src$t0 - x)
    }, 0, t - start(0) - r1$t0, brk)
    record("common_source", case, paste("common log f at", signif(rts, 4)),
           loglik(common, numeric(0), data.frame(R = "R1", rt = rts), min_ll = -Inf),
           log(vapply(rts, f_r1, numeric(1))), log_scale = TRUE)
    # Which racer wins does not depend on when the source finishes.
    p_r1 <- ref_integral(function(u) leaf_dx(r1, u) * leaf_s(r2, lag + r1$t0 + u), 0, Inf,
                         local_breaks(r1))
    record("common_source", case, "common P(R1)",
           response_probabilities(common, numeric(0), data.frame(x = 1))[1, "R1"], p_r1)
  }
  expect_within_budget(c("onset_convolution", "no_response", "common_source"))
})

test_that("a gamma of shape < 1 started after 0 loses at most the mass within one rounding step of its start", {
  # Times are absolute, so a leaf started at t0 > 0 cannot be evaluated
  # closer to its start than one rounding step of t0; below shape 1 the
  # density is unbounded there and that sliver holds about
  # pgamma(eps * t0 / 2, shape, rate) of the probability. Exact above it.
  cases <- expand.grid(shape = c(0.25, 0.5, 0.75, 0.9), t0 = c(1e-3, 0.2))
  for (i in seq_len(nrow(cases))) {
    sh <- cases$shape[i]
    t0 <- cases$t0[i]
    m <- race_model(
      accumulators = list(a = accumulator("gamma"), b = accumulator("lognormal")),
      outcomes = list(A = ~ a, B = ~ b),
      parameters = list(`shape[a]` = sh, `rate[a]` = 0.625, `t0[a]` = t0,
                        `meanlog[b]` = log(0.5), `sdlog[b]` = 0.3, `t0[b]` = 0.1))
    # In log time, where the singular start is a smooth tail.
    f <- function(y) {
      u <- exp(y)
      dgamma(u, sh, 0.625) * plnorm(u + t0 - 0.1, log(0.5), 0.3, lower.tail = FALSE) * u
    }
    breaks <- c(-700, -100, -40, -20, -10, -5, -3, -2, -1, 0, log(60))
    ref <- sum(vapply(seq_len(length(breaks) - 1L), function(k) {
      integrate(f, breaks[k], breaks[k + 1L], rel.tol = 1e-13)$value
    }, 0))
    got <- unname(response_probabilities(m, numeric(0), data.frame(x = 1))[1, "A"])
    sliver <- pgamma(.Machine$double.eps * t0 / 2, sh, 0.625)
    expect_lte(abs(got - ref), 2 * sliver + error_budget[["outcome_probability"]] * ref)
    if (sliver < 1e-12 * ref) {
      expect_equal(got, ref, tolerance = error_budget[["outcome_probability"]],
                   info = paste(sh, t0))
    }
  }
  # A window just past the start: b cannot finish before 10, so A by LC is
  # the gamma CDF.
  m <- race_model(
    accumulators = list(a = accumulator("gamma"), b = accumulator("lognormal")),
    outcomes = list(A = ~ a, B = ~ b),
    parameters = list(`shape[a]` = 0.9, `rate[a]` = 0.625, `t0[a]` = 0.2, `meanlog[b]` = 0,
                      `sdlog[b]` = 0.1, `t0[b]` = 10))
  lc <- 0.2 + c(1e-5, 0.04, 3)
  cens <- data.frame(R = "A", rt = NA_real_, missingness = "left", LC = lc)
  expect_equal(exp(loglik(m, numeric(0), cens, min_ll = -Inf)), pgamma(lc - 0.2, 0.9, 0.625),
               tolerance = error_budget[["censoring"]])
})

test_that("a wide source with t0 > 0 gives the probability of the leaf it starts", {
  # A source of t0 0.35 and lag 0 is the same model; the engine gets that one.
  chain <- function(t0, lag) race_model(
    accumulators = list(src = accumulator("lognormal"),
                        r1 = accumulator("lognormal", onset = Tervalen::after("src", lag = lag)),
                        other = accumulator("lognormal")),
    outcomes = list(RA = ~ r1, RB = Tervalen::outcome(~ other, map_to = NA)),
    parameters = list(`meanlog[src]` = log(0.3), `sdlog[src]` = 2, `t0[src]` = t0,
                      `meanlog[r1]` = log(0.3), `sdlog[r1]` = 0.3, `t0[r1]` = 0.05,
                      `meanlog[other]` = log(0.8), `sdlog[other]` = 0.3, `t0[other]` = 0))
  p <- function(m) unname(response_probabilities(m, numeric(0), data.frame(x = 1))[1, "RA"])
  # 0.267632359834 from integrate, in both orders of the double integral.
  expect_equal(p(chain(0.2, 0.15)), 0.267632359834, tolerance = error_budget[["onset_convolution"]])
  expect_equal(p(chain(0.2, 0.15)), p(chain(0.35, 0)), tolerance = 1e-9)
})

# Values that need integrals: onset convolutions over narrow sources, common
# sources, outcome and no-response probabilities and censoring in any unit of
# time, each against a reference integrated here with R's integrate.

acc_L <- function(...) accumulator("lognormal", ...)
ref_int <- function(f, lo, hi, ...) integrate(f, lo, hi, rel.tol = 1e-12, subdivisions = 1000L, ...)$value

test_that("a leaf started by a narrow source is integrated, not stepped over", {
  chained <- race_model(
    accumulators = list(a1 = acc_L(), a2 = acc_L(onset = Tervalen::after("a1")), a3 = acc_L()),
    outcomes = list(RA = ~ a2, RB = ~ a3),
    parameters = list(meanlog ~ 0 + accumulator, sdlog ~ 0 + accumulator, t0 = 0.1))
  for (sd1 in c(0.05, 0.02, 0.005)) {
    p <- c(meanlog.accumulatora1 = log(0.3), meanlog.accumulatora2 = log(0.3),
           meanlog.accumulatora3 = log(0.8), sdlog.accumulatora1 = log(sd1),
           sdlog.accumulatora2 = log(0.3), sdlog.accumulatora3 = log(0.3))
    # The source lives in a narrow window, where integrate resolves it.
    lo <- 0.1 + 0.3 * exp(-12 * sd1)
    hi <- 0.1 + 0.3 * exp(12 * sd1)
    f_chain <- function(t) vapply(t, function(tt) {
      if (tt - 0.1 <= lo) return(0)
      ref_int(function(s) dlnorm(s - 0.1, log(0.3), sd1) * dlnorm(tt - s - 0.1, log(0.3), 0.3),
              lo, min(hi, tt - 0.1))
    }, numeric(1))
    f_ra <- function(t) f_chain(t) * plnorm(t - 0.1, log(0.8), 0.3, lower.tail = FALSE)
    p_ra <- ref_int(f_ra, lo + 0.1, Inf)
    probs <- response_probabilities(chained, p, data.frame(x = 1))
    expect_equal(unname(probs[1, "RA"]), p_ra, tolerance = 1e-7, info = sd1)
    none <- exp(loglik(chained, p, data.frame(x = 1, R = NA, rt = NA_real_), min_ll = -Inf))
    expect_equal(sum(probs[1, c("RA", "RB")]) + none, 1, tolerance = 1e-9, info = sd1)
    expect_equal(loglik(chained, p, data.frame(R = "RA", rt = c(0.9, 1.4)), min_ll = -Inf),
                 log(f_ra(c(0.9, 1.4))), tolerance = 1e-8, info = sd1)
  }

  # An ex-Gaussian source of a few milliseconds' spread.
  ex <- race_model(
    accumulators = list(a1 = accumulator("exgauss"), a2 = acc_L(onset = Tervalen::after("a1")), a3 = acc_L()),
    outcomes = list(RA = ~ a2, RB = ~ a3),
    parameters = list(mu = 0.3, sigma = 0.0028, tau = 0.0124, meanlog ~ 0 + accumulator,
                      sdlog = 0.3, t0 = 0.1))
  p <- c(meanlog.accumulatora2 = log(0.3), meanlog.accumulatora3 = log(0.8))
  f_src <- function(s) exgauss_ref(s - 0.1, 0.3, 0.0028, 0.0124)$d
  f_ra <- function(t) ref_int(function(s) f_src(s) * dlnorm(t - s - 0.1, log(0.3), 0.3),
                              0.38, t - 0.1) *
    plnorm(t - 0.1, log(0.8), 0.3, lower.tail = FALSE)
  expect_equal(loglik(ex, p, data.frame(R = "RA", rt = 0.9), min_ll = -Inf), log(f_ra(0.9)),
               tolerance = 1e-8)
})

test_that("a late response after a chained onset keeps the whole tail of its source", {
  # At rt far past the source's span the source's tail beyond its marks is
  # a sliver of the convolution's last panel unless panels grade into it.
  m <- race_model(
    accumulators = list(a1 = acc_L(), a2 = acc_L(onset = Tervalen::after("a1"))),
    outcomes = list(RA = ~ a2),
    parameters = list(meanlog ~ 0 + accumulator, sdlog ~ 0 + accumulator, t0 = 0.1))
  p <- c(meanlog.accumulatora1 = log(0.6), meanlog.accumulatora2 = log(0.5),
         sdlog.accumulatora1 = log(0.4), sdlog.accumulatora2 = log(2))
  f_ra <- function(t) {
    g <- function(s) dlnorm(s - 0.1, log(0.6), 0.4) * dlnorm(t - s - 0.1, log(0.5), 2)
    ref_int(g, 0.1, 20) + ref_int(g, 20, t - 0.1)
  }
  rts <- c(50, 1e3, 1e4)
  expect_equal(loglik(m, p, data.frame(R = "RA", rt = rts), min_ll = -Inf),
               log(vapply(rts, f_ra, numeric(1))), tolerance = 1e-9)
})

test_that("racers after one common source are exact in the body and far in the tails", {
  lba <- function(...) accumulator("lba", ...)
  m <- race_model(
    accumulators = list(enc = lba(), r1 = lba(onset = Tervalen::after("enc")), r2 = lba(onset = Tervalen::after("enc"))),
    outcomes = list(R1 = ~ r1, R2 = ~ r2),
    parameters = list(v = 2, B = 0.5, A = 0.3, sv = 0.8, t0 = 0.1))
  # The LBA density and survival from upper normal tails, which keep their
  # relative accuracy where a response is very fast.
  lba_tail <- function(t, v = 2, B = 0.5, A = 0.3, sv = 0.8) {
    z1 <- (B - v * t) / (sv * t)
    z2 <- (B + A - v * t) / (sv * t)
    up <- function(z) pnorm(z, lower.tail = FALSE)
    d <- (v * (up(z1) - up(z2)) + sv * (dnorm(z1) - dnorm(z2))) / A / pnorm(v / sv)
    # P(not done by t) = 1 - F, with 1 - F written through upper tails.
    s <- 1 - (1 + (B - v * t) / A * pnorm(z1) - (B + A - v * t) / A * pnorm(z2) +
                t * sv / A * (dnorm(z1) - dnorm(z2))) / pnorm(v / sv)
    list(d = d, s = s)
  }
  d1 <- function(t) ifelse(t > 0, lba_tail(pmax(t, 1e-300))$d, 0)
  s1 <- function(t) ifelse(t > 0, lba_tail(pmax(t, 1e-300))$s, 1)
  f_r1 <- function(t) ref_int(function(s) d1(s - 0.1) * d1(t - s - 0.1) * s1(t - s - 0.1),
                              0.1, t - 0.1)
  rts <- c(0.9, 1.2, 2.0)
  expect_equal(loglik(m, numeric(0), data.frame(R = "R1", rt = rts), min_ll = -Inf),
               log(vapply(rts, f_r1, numeric(1))), tolerance = 1e-7)

  # A source that may never finish: no response has exactly its q.
  q_model <- race_model(
    accumulators = list(enc = acc_L(), r1 = acc_L(onset = Tervalen::after("enc")),
                        r2 = acc_L(onset = Tervalen::after("enc"))),
    outcomes = list(R1 = ~ r1, R2 = ~ r2),
    parameters = list(meanlog = -1, sdlog = 0.4, t0 = 0.1, q ~ 0 + accumulator))
  q <- c(q.accumulatorenc = qlogis(0.08), q.accumulatorr1 = qlogis(1e-12),
         q.accumulatorr2 = qlogis(1e-12))
  expect_equal(loglik(q_model, q, data.frame(R = NA, rt = NA_real_), min_ll = -Inf),
               log(0.08 + 0.92 * 1e-24), tolerance = 1e-9)
})

test_that("outcome probabilities hold in any unit of time and for no-response trials", {
  # A stop-signal race: no response is the stop process winning.
  ss <- race_model(
    accumulators = list(go = acc_L(), stop = accumulator("exgauss", onset = ~ SSD)),
    outcomes = list(go = ~ guard(go, stop), stop = Tervalen::outcome(~ stop, map_to = NA)),
    parameters = list(meanlog = -0.5, sdlog = 0.35, t0 = 0.15, mu = 0.18, sigma = 0.03,
                      tau = 0.06))
  s_stop <- function(t) {
    x <- t - 0.35
    ifelse(x <= 0, 1, 1 - exgauss_ref(pmax(x, 1e-12), 0.18, 0.03, 0.06)$p)
  }
  p_go <- ref_int(function(t) dlnorm(t - 0.15, -0.5, 0.35) * s_stop(t), 0.15, Inf)
  expect_equal(loglik(ss, numeric(0), data.frame(SSD = 0.2, R = NA, rt = NA_real_),
                      min_ll = -Inf), log(1 - p_go), tolerance = 1e-8)

  # The same race in seconds and in milliseconds.
  race <- function(t0) race_model(
    accumulators = list(a = acc_L(), b = acc_L()), outcomes = list(A = ~ a, B = ~ b),
    parameters = list(meanlog ~ 0 + accumulator, sdlog = 0.35, t0 = t0))
  p_a <- ref_int(function(t) dlnorm(t, log(0.7), 0.35) * plnorm(t, log(0.8), 0.35, lower.tail = FALSE),
                 0, Inf)
  for (unit in c(1, 1000)) {
    m <- race(0.15 * unit)
    p <- c(meanlog.accumulatora = log(0.7 * unit), meanlog.accumulatorb = log(0.8 * unit))
    probs <- response_probabilities(m, p, data.frame(x = 1))
    expect_equal(unname(probs[1, ]), c(p_a, 1 - p_a, 0), tolerance = 1e-9, info = unit)
    # Right-censored at 0 (the label alone), and left-censored far past the
    # response times.
    cens <- data.frame(R = c("B", "A", "A", "A"), rt = NA_real_,
                       missingness = c("right", "left", "left", "left"),
                       LC = c(0, 100, 1000, Inf) * unit, UC = c(0, Inf, Inf, Inf))
    expect_equal(exp(loglik(m, p, cens, min_ll = -Inf)), c(1 - p_a, p_a, p_a, p_a),
                 tolerance = 1e-9, info = unit)
  }
})

test_that("a fast leaf beside one that starts far later keeps its whole mass", {
  # The integration scale follows the slow leaf; the fast leaf's mass and
  # its tail lie in the first 1e-15 of the map.
  m <- race_model(
    accumulators = list(a = acc_L(), b = acc_L()), outcomes = list(A = ~ a, B = ~ b),
    parameters = list(meanlog = -0.5, sdlog = 0.4, t0 ~ 0 + accumulator),
    transforms = list(t0 = "identity"))
  for (t0b in c(3, 10, 1e5, 1e10, 1e15)) {
    p_b <- ref_int(function(t) dlnorm(t - t0b, -0.5, 0.4) *
                     plnorm(t - 0.1, -0.5, 0.4, lower.tail = FALSE), t0b, Inf)
    probs <- response_probabilities(m, c(t0.accumulatora = 0.1, t0.accumulatorb = t0b), 1)
    expect_equal(unname(probs[1, ]), c(1 - p_b, p_b, 0), tolerance = 1e-10, info = t0b)
    cens <- data.frame(R = "A", rt = NA_real_, missingness = "right", LC = 0, UC = 0.3)
    expect_equal(exp(loglik(m, c(t0.accumulatora = 0.1, t0.accumulatorb = t0b), cens,
                            min_ll = -Inf)),
                 diff(plnorm(c(0.2, t0b - 0.1), -0.5, 0.4)) +
                   ref_int(function(t) dlnorm(t - 0.1, -0.5, 0.4) *
                             plnorm(t - t0b, -0.5, 0.4, lower.tail = FALSE), t0b, Inf),
                 tolerance = 1e-9, info = t0b)
  }
})

test_that("an LBA density far below its mode keeps its relative accuracy", {
  # A response far faster than the threshold allows (z1 = 10, z2 = 17.5): the
  # density, near 1e-22, is a difference of upper tails.
  expect_equal(log(dacc(0.05, "lba", v = 2, B = 0.5, A = 0.3, sv = 0.8)),
               log((2 * (pnorm(10, lower.tail = FALSE) - pnorm(17.5, lower.tail = FALSE)) +
                      0.8 * (dnorm(10) - dnorm(17.5))) / 0.3 / pnorm(2.5)),
               tolerance = 1e-9)
})

# A random three-accumulator model with every family, a chained onset in half
# of them, widths from very narrow to wide, in a unit of time `unit` times
# smaller than seconds.
random_scaled_model <- function(seed, unit = 1) {
  set.seed(seed)
  families <- sample(c("lognormal", "gamma", "exgauss", "lba", "rdm"), 3, replace = TRUE)
  chained <- runif(1) < 0.5
  accs <- list(
    a1 = accumulator(families[1]),
    a2 = accumulator(families[2], onset = if (chained) Tervalen::after("a1", lag = 0.05 * unit) else 0),
    a3 = accumulator(families[3]))
  pars <- list()
  for (i in 1:3) {
    id <- paste0("a", i)
    set <- function(name, value) pars[[sprintf("%s[%s]", name, id)]] <<- value
    width <- exp(runif(1, log(0.01), log(1)))
    mean <- runif(1, 0.2, 1)
    switch(families[i],
      lognormal = { set("meanlog", log(mean * unit)); set("sdlog", width) },
      gamma = { shape <- 1 / width^2; set("shape", shape); set("rate", shape / mean / unit) },
      exgauss = { set("mu", mean * unit); set("sigma", width * mean * unit / 3);
                  set("tau", runif(1, 0.01, 0.3) * unit) },
      lba = { set("v", runif(1, 1, 4) / unit); set("B", runif(1, 0.2, 1)); set("A", runif(1, 0.1, 0.5));
              set("sv", runif(1, 0.3, 1.5) / unit) },
      rdm = { set("v", runif(1, 1, 4) / unit); set("B", runif(1, 0.5, 2)); set("A", runif(1, 0.1, 0.5));
              set("s", 1 / sqrt(unit)) })
    set("t0", runif(1, 0, 0.3) * unit)
  }
  race_model(accumulators = accs,
             outcomes = list(RA = ~ a2, RB = ~ a3, RC = ~ guard(a1, a3)),
             parameters = pars)
}

test_that("random models: probabilities sum to 1 and do not depend on the unit of time", {
  for (seed in 1:8) {
    probs <- list()
    for (unit in c(1, 1e-3, 1e3)) {
      m <- random_scaled_model(seed, unit)
      p <- response_probabilities(m, numeric(0), data.frame(x = 1))
      none <- exp(loglik(m, numeric(0), data.frame(x = 1, R = NA, rt = NA_real_), min_ll = -Inf))
      expect_equal(sum(p[1, c("RA", "RB", "RC")]) + none, 1, tolerance = 1e-9,
                   info = paste(seed, unit))
      probs[[as.character(unit)]] <- p[1, c("RA", "RB", "RC")]
      d <- simulate(m, pars = numeric(0), data = 20, seed = seed)
      ll <- loglik(m, numeric(0), d, min_ll = -Inf)
      expect_true(all(is.finite(ll)), info = paste(seed, unit))
      if (unit == 1) {
        base <- list(d = d, ll = ll)
        # Interval probabilities lie in [0, 1], grow with the interval and
        # reach the label's probability; a window excludes what lies outside.
        grid <- c(0, sort(d$rt[is.finite(d$rt)]), Inf)
        for (label in c("RA", "RB", "RC")) {
          cdf <- exp(loglik(m, numeric(0),
                            data.frame(R = label, rt = NA_real_, missingness = "left", LC = grid),
                            min_ll = -Inf))
          expect_true(all(cdf >= 0 & cdf <= 1 + 1e-12), info = paste(seed, label))
          expect_true(all(diff(cdf) >= -1e-12), info = paste(seed, label))
          expect_equal(cdf[length(cdf)], unname(p[1, label]), tolerance = 1e-9,
                       info = paste(seed, label))
        }
        seen <- d[is.finite(d$rt), ]
        if (nrow(seen) > 0) {
          inside <- transform(seen, LT = rt / 2, UT = rt * 2)
          outside <- transform(seen, LT = rt * 1.5, UT = rt * 3)
          expect_true(all(is.finite(loglik(m, numeric(0), inside, min_ll = -Inf))),
                      info = seed)
          expect_true(all(loglik(m, numeric(0), outside, min_ll = -Inf) == -Inf), info = seed)
        }
      } else {
        scaled <- base$d
        scaled$rt <- scaled$rt * unit
        expect_equal(loglik(m, numeric(0), scaled, min_ll = -Inf), base$ll - log(unit),
                     tolerance = 1e-9, info = paste(seed, unit))
      }
    }
    expect_equal(probs[["0.001"]], probs[["1"]], tolerance = 1e-9, info = seed)
    expect_equal(probs[["1000"]], probs[["1"]], tolerance = 1e-9, info = seed)
  }
})

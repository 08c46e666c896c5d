# The reproducers of the reported faults, one table per report, each row
# against a value computed here from closed forms or integrate (min_ll = -Inf
# wherever the floor could hide a fault). Broader tests of each behaviour live
# beside the code they exercise; these rows keep the reports themselves.

L <- function(...) accumulator("lognormal", ...)
rint <- function(f, lo, hi) integrate(f, lo, hi, rel.tol = 1e-12, subdivisions = 1000L)$value

# A race of a1 and a2 with meanlog ~ 0 + accumulator, sdlog 0.5, t0 0.1.
two <- function(outcomes, onset1 = 0, q = FALSE, ...) {
  race_model(
    accumulators = list(a1 = L(onset = onset1), a2 = L()), outcomes = outcomes,
    parameters = c(list(meanlog ~ 0 + accumulator, sdlog = 0.5, t0 = 0.1),
                   if (q) list(q ~ 0 + accumulator)), ...)
}
p2 <- c(meanlog.accumulatora1 = -1, meanlog.accumulatora2 = -1)
p3 <- c(meanlog.accumulatora1 = -1, meanlog.accumulatora2 = 0)
S <- function(t, m) plnorm(t - 0.1, m, 0.5, lower.tail = FALSE)
F <- function(t, m) plnorm(t - 0.1, m, 0.5)
f <- function(t, m) dlnorm(t - 0.1, m, 0.5)
p_a1_first <- rint(function(t) f(t, -1) * S(t, 0), 0.1, Inf)
AB <- list(A = ~ a1, B = ~ a2)

test_that("reported observation faults give their right values", {
  cases <- list(
    list(what = "1: a trial outside its truncation window is impossible",
         value = function() loglik(two(AB), p2, data.frame(R = "A", rt = 0.58, LT = 0, UT = 0.3),
                                   min_ll = -Inf),
         right = -Inf),
    list(what = "1: inside the window, the density over the window's probability",
         value = function() loglik(two(AB), p2, data.frame(R = "A", rt = 0.29, LT = 0, UT = 0.3),
                                   min_ll = -Inf),
         right = log(f(0.29, -1) * S(0.29, -1) / (1 - S(0.3, -1)^2))),
    list(what = "1: no response cannot lie inside a truncation window",
         value = function() loglik(two(list(A = Tervalen::outcome(~ a1, map_to = NA), B = ~ a2)),
                                   p2, data.frame(R = NA, rt = NA_real_, LT = 0.05, UT = 5),
                                   min_ll = -Inf),
         right = -Inf),
    list(what = "3: an accumulator that never starts leaves no response to the other's q",
         value = function() loglik(two(AB, onset1 = ~ SSD, q = TRUE),
                                   c(p2, q.accumulatora1 = qlogis(0.2), q.accumulatora2 = qlogis(0.3)),
                                   data.frame(SSD = NA, R = NA, rt = NA_real_), min_ll = -Inf),
         right = log(0.3)),
    list(what = "4: ~ TRUE happens at time 0 with probability 1",
         value = function() {
           m <- two(list(RA = ~ a1, RB = ~ TRUE))
           sim <- simulate(m, pars = p2, data = 50, seed = 4)
           c(unique(as.character(sim$R)), unique(sim$rt), unique(loglik(m, p2, sim, min_ll = -Inf)),
             response_probabilities(m, p2, 1)[1, "RB"])
         },
         right = c("RB", "0", "0", "1")),
    list(what = "5: a contradictory alternative drops out of an or",
         value = function() response_probabilities(
           two(list(RA = ~ a1, RB = ~ (a2 & !a2) | (a2 | a1))), p3, 1)[1, c("RA", "RB")],
         right = c(RA = p_a1_first, RB = 1 - p_a1_first)),
    list(what = "5: a guard by a contradiction never blocks, and wins the tie by its order",
         value = function() response_probabilities(
           two(list(RA = ~ guard(a1, a1 & !a1), RB = ~ a1)), p3, 1)[1, c("RA", "RB")],
         right = c(RA = 1, RB = 0)),
    list(what = "6: a ranked tie in the simulator's order, and the other order",
         value = function() loglik(two(list(RA = ~ a1 | a2, RB = ~ a2), ranks = 2), p3,
                                   data.frame(R = c("RA", "RB"), rt = 0.8, R2 = c("RB", "RA"),
                                              rt2 = 0.8), min_ll = -Inf),
         right = c(log(f(0.8, 0) * S(0.8, -1)), -Inf)),
    list(what = "6: a tie through an and: a2 at the time, a1 before it; the other order",
         value = function() loglik(two(list(RA = ~ a1 & a2, RB = ~ a2), ranks = 2), p3,
                                   data.frame(R = c("RA", "RB"), rt = 0.8, R2 = c("RB", "RA"),
                                              rt2 = 0.8), min_ll = -Inf),
         right = c(log(f(0.8, 0) * F(0.8, -1)), -Inf)),
    list(what = "9: a guard of a leaf by its own source never completes, so the or is a",
         value = function() {
           m <- race_model(
             accumulators = list(a = L(), b = L(), d = L(onset = Tervalen::after("b"))),
             outcomes = list(RA = ~ guard(d, b) | a, RB = ~ b),
             parameters = list(meanlog = -0.5, sdlog = 0.4, t0 = 0.1))
           c(response_probabilities(m, numeric(0), 1)[1, ],
             loglik(m, numeric(0), data.frame(R = "RA", rt = 0.7), min_ll = -Inf))
         },
         right = c(RA = 0.5, RB = 0.5, none = 0,
                   log(dlnorm(0.6, -0.5, 0.4) * plnorm(0.6, -0.5, 0.4, lower.tail = FALSE)))),
    list(what = "7: min_ll floors the plain path",
         value = function() loglik(two(AB), p3, data.frame(R = "A", rt = 3), min_ll = -1),
         right = -1),
    list(what = "7: make_loglik floors a negative t0 on the identity scale",
         value = function() {
           m <- race_model(accumulators = list(a1 = L(), a2 = L()), outcomes = AB,
                           parameters = list(meanlog ~ 0 + accumulator, sdlog = 0.5, t0 ~ 1),
                           transforms = list(t0 = "identity"))
           make_loglik(m, data.frame(R = rep(c("A", "B"), 5), rt = 0.5))(c(p3, t0 = -0.1))
         },
         right = 10 * log(1e-10)),
    list(what = "8: every family has finished by t = Inf",
         value = function() c(
           pacc(Inf, "exgauss", mu = 0.4, sigma = 0.05, tau = 0.1),
           pacc(Inf, "lba", v = 1, B = 0.5, A = 0.3, sv = 1),
           pacc(Inf, "rdm", v = 1, B = 0.5, A = 0.3, s = 1),
           sacc(Inf, "exgauss", mu = 0.4, sigma = 0.05, tau = 0.1),
           sacc(Inf, "lba", v = 1, B = 0.5, A = 0.3, sv = 1),
           sacc(Inf, "rdm", v = 1, B = 0.5, A = 0.3, s = 1)),
         right = c(1, 1, 1, 0, 0, 0)),
    list(what = "8: q < 0 is not a valid parameter",
         value = function() c(pacc(2, "lognormal", meanlog = 0, sdlog = 1, q = -1),
                              dacc(2, "lognormal", meanlog = 0, sdlog = 1, q = -1)),
         right = c(0, 0))
  )
  for (case in cases) {
    value <- case$value()
    if (is.character(case$right)) {
      expect_identical(as.character(value), case$right, info = case$what)
    } else {
      expect_equal(value, case$right, tolerance = 1e-9, info = case$what)
    }
  }
})

test_that("reported malformed inputs stop with the trial and the rule", {
  cases <- list(
    list(what = "2: inverted censoring bounds",
         data = data.frame(R = "A", rt = NA_real_, missingness = "both", LC = 0.8, UC = 0.3),
         message = paste("data columns 'LC' and 'UC' have 0.8 and 0.3 in trial 1;",
                         "censoring on both sides needs LC <= UC")),
    list(what = "9: a not among the alternatives of an or is refused in documented words",
         model = two(list(A = ~ a1 | !a2, B = ~ a2)),
         data = data.frame(R = "A", rt = 0.4),
         message = paste("exact likelihood does not support an outcome with a not among the",
                         "alternatives of an or (~ a | !b, say, which happens at time 0 when b",
                         "never finishes)")),
    list(what = "a label ranked after a missing one",
         model = two(AB, ranks = 2),
         data = data.frame(R = c("A", NA), rt = c(0.4, NA), R2 = c("B", "B"), rt2 = 0.7),
         message = paste("data column 'R2' has 'B' in trial 2 after a missing label in 'R';",
                         "ranked responses come in order, NA ending a trial's ranks")),
    list(what = "a ranked label without its time",
         model = two(AB, ranks = 2),
         data = data.frame(R = "A", rt = 0.4, R2 = "B", rt2 = NA_real_),
         message = paste("data column 'rt2' has NA in trial 1 beside the label in 'R2'; a trial",
                         "of two or more ranked responses needs each one's time")),
    list(what = "11: a NaN response time",
         data = data.frame(R = c("A", "B"), rt = c(0.5, NaN)),
         message = paste("data column 'rt' has NaN in trial 2; response times are at least 0",
                         "(NA when not observed)")))
  for (case in cases) {
    m <- if (is.null(case$model)) two(AB) else case$model
    expect_error(loglik(m, p3, case$data), case$message, fixed = TRUE, info = case$what)
  }
})

test_that("reported accuracy faults give their right values", {
  # 1: a2 started by a narrow a1, racing a3; and an ex-Gaussian source of a
  # few milliseconds' spread.
  chained <- function(first) race_model(
    accumulators = list(a1 = first, a2 = L(onset = Tervalen::after("a1")), a3 = L()),
    outcomes = list(RA = ~ a2, RB = ~ a3),
    parameters = c(list(meanlog ~ 0 + accumulator, sdlog ~ 0 + accumulator, t0 = 0.1)))
  p_chain <- c(meanlog.accumulatora1 = log(0.3), meanlog.accumulatora2 = log(0.3),
               meanlog.accumulatora3 = log(0.8), sdlog.accumulatora1 = log(0.02),
               sdlog.accumulatora2 = log(0.3), sdlog.accumulatora3 = log(0.3))
  f_chain <- function(t) vapply(t, function(tt) {
    lo <- 0.3 * exp(-0.24)
    if (tt - 0.2 <= lo) return(0)
    rint(function(s) dlnorm(s, log(0.3), 0.02) * dlnorm(tt - s - 0.2, log(0.3), 0.3),
         lo, min(0.3 * exp(0.24), tt - 0.2))
  }, numeric(1))
  f_ra <- function(t) f_chain(t) * plnorm(t - 0.1, log(0.8), 0.3, lower.tail = FALSE)
  ex <- race_model(
    accumulators = list(a1 = accumulator("exgauss"), a2 = L(onset = Tervalen::after("a1")),
                        a3 = L()),
    outcomes = list(RA = ~ a2, RB = ~ a3),
    parameters = list(mu = 0.3, sigma = 0.0028, tau = 0.0124, meanlog ~ 0 + accumulator,
                      sdlog = 0.3, t0 = 0.1))
  f_ex <- function(t) {
    rint(function(s) exgauss_ref(s - 0.1, 0.3, 0.0028, 0.0124)$d *
           dlnorm(t - s - 0.1, log(0.3), 0.3), 0.38, t - 0.1) *
      plnorm(t - 0.1, log(0.8), 0.3, lower.tail = FALSE)
  }

  # 2: two LBA racers after one LBA source; a lognormal source of q 0.08.
  lba <- function(...) accumulator("lba", ...)
  common <- race_model(
    accumulators = list(enc = lba(), r1 = lba(onset = Tervalen::after("enc")),
                        r2 = lba(onset = Tervalen::after("enc"))),
    outcomes = list(R1 = ~ r1, R2 = ~ r2),
    parameters = list(v = 2, B = 0.5, A = 0.3, sv = 0.8, t0 = 0.1))
  lba_ds <- function(t) {
    # Density and survival through upper tails, which keep their digits early.
    z1 <- (0.5 - 2 * t) / (0.8 * t)
    z2 <- (0.8 - 2 * t) / (0.8 * t)
    up <- function(z) pnorm(z, lower.tail = FALSE)
    d <- (2 * (up(z1) - up(z2)) + 0.8 * (dnorm(z1) - dnorm(z2))) / 0.3 / pnorm(2.5)
    s <- 1 - (1 + (0.5 - 2 * t) / 0.3 * pnorm(z1) - (0.8 - 2 * t) / 0.3 * pnorm(z2) +
                t * 0.8 / 0.3 * (dnorm(z1) - dnorm(z2))) / pnorm(2.5)
    list(d = ifelse(t > 0, d, 0), s = ifelse(t > 0, s, 1))
  }
  f_r1 <- function(t) rint(function(s) {
    a <- lba_ds(pmax(s - 0.1, 1e-300))
    b <- lba_ds(pmax(t - s - 0.1, 1e-300))
    ifelse(s > 0.1 & t - s > 0.1, a$d * b$d * b$s, 0)
  }, 0.1, t - 0.1)
  q_common <- race_model(
    accumulators = list(enc = L(), r1 = L(onset = Tervalen::after("enc")),
                        r2 = L(onset = Tervalen::after("enc"))),
    outcomes = list(R1 = ~ r1, R2 = ~ r2),
    parameters = list(meanlog = -1, sdlog = 0.4, t0 = 0.1, q ~ 0 + accumulator))

  # 3: a stop-signal race whose stop process wins on no-response trials.
  ss <- race_model(
    accumulators = list(go = L(), stop = accumulator("exgauss", onset = ~ SSD)),
    outcomes = list(go = ~ guard(go, stop), stop = Tervalen::outcome(~ stop, map_to = NA)),
    parameters = list(meanlog = -0.5, sdlog = 0.35, t0 = 0.15, mu = 0.18, sigma = 0.03,
                      tau = 0.06))
  p_go <- rint(function(t) {
    x <- t - 0.35
    dlnorm(t - 0.15, -0.5, 0.35) *
      ifelse(x <= 0, 1, 1 - exgauss_ref(pmax(x, 1e-12), 0.18, 0.03, 0.06)$p)
  }, 0.15, Inf)

  # 4: a lognormal race in milliseconds, and the same in seconds.
  ab <- function(unit) race_model(
    accumulators = list(a = L(), b = L()), outcomes = list(A = ~ a, B = ~ b),
    parameters = list(meanlog ~ 0 + accumulator, sdlog = 0.35, t0 = 0.15 * unit))
  p_ab <- function(unit) c(meanlog.accumulatora = log(0.7 * unit),
                           meanlog.accumulatorb = log(0.8 * unit))
  p_a <- rint(function(t) dlnorm(t, log(0.7), 0.35) *
                plnorm(t, log(0.8), 0.35, lower.tail = FALSE), 0, Inf)

  # 5: trials up to 30 s, where the survival of the loser is about 1e-29.
  rts <- c(2, 10, 30)
  log_win <- dlnorm(rts - 0.15, log(0.7), 0.35, log = TRUE) +
    plnorm(rts - 0.15, log(0.8), 0.35, lower.tail = FALSE, log.p = TRUE)

  cases <- list(
    list(what = "1: P(RA) after a narrow source",
         value = function() response_probabilities(chained(L()), p_chain, 1)[1, "RA"],
         right = rint(f_ra, 0.3 * exp(-0.24) + 0.2, Inf), tol = 1e-7),
    list(what = "1: label probabilities and no response sum to 1",
         value = function() sum(response_probabilities(chained(L()), p_chain, 1)[1, 1:2]) +
           exp(loglik(chained(L()), p_chain, data.frame(R = NA, rt = NA_real_), min_ll = -Inf)),
         right = 1, tol = 1e-9),
    list(what = "1: an RA trial after a narrow source",
         value = function() loglik(chained(L()), p_chain, data.frame(R = "RA", rt = 0.9),
                                   min_ll = -Inf),
         right = log(f_ra(0.9)), tol = 1e-6),
    list(what = "1: an RA trial after an ex-Gaussian source",
         value = function() loglik(ex, c(meanlog.accumulatora2 = log(0.3),
                                         meanlog.accumulatora3 = log(0.8)),
                                   data.frame(R = "RA", rt = 0.9), min_ll = -Inf),
         right = log(f_ex(0.9)), tol = 1e-6),
    list(what = "2: racers after a common LBA source, in the body and far in the tail",
         value = function() loglik(common, numeric(0), data.frame(R = "R1", rt = c(0.3, 0.9, 1.2, 2)),
                                   min_ll = -Inf),
         right = log(vapply(c(0.3, 0.9, 1.2, 2), f_r1, numeric(1))), tol = 1e-5),
    list(what = "2: no response is the q of the common source",
         value = function() loglik(q_common, c(q.accumulatorenc = qlogis(0.08),
                                               q.accumulatorr1 = qlogis(1e-12),
                                               q.accumulatorr2 = qlogis(1e-12)),
                                   data.frame(R = NA, rt = NA_real_), min_ll = -Inf),
         right = log(0.08 + 0.92 * 1e-24), tol = 1e-9),
    list(what = "3: the no-response trial of a stop-signal race",
         value = function() loglik(ss, numeric(0), data.frame(SSD = 0.2, R = NA, rt = NA_real_),
                                   min_ll = -Inf),
         right = log(1 - p_go), tol = 1e-6),
    list(what = "4: probabilities in milliseconds",
         value = function() response_probabilities(ab(1000), p_ab(1000), 1)[1, ],
         right = c(A = p_a, B = 1 - p_a, none = 0), tol = 1e-9),
    list(what = "4: a label right-censored at 0, in milliseconds",
         value = function() loglik(ab(1000), p_ab(1000),
                                   data.frame(R = "B", rt = NA_real_, missingness = "right",
                                              LC = 0, UC = 0), min_ll = -Inf),
         right = log(1 - p_a), tol = 1e-6),
    list(what = "4: left-censored far past every response, in seconds",
         value = function() loglik(ab(1), p_ab(1),
                                   data.frame(R = "A", rt = NA_real_, missingness = "left",
                                              LC = c(100, 1000, Inf), UC = Inf), min_ll = -Inf),
         right = rep(log(p_a), 3), tol = 1e-6),
    list(what = "5: late trials keep the loser's survival",
         value = function() loglik(ab(1), p_ab(1), data.frame(R = "A", rt = rts), min_ll = -Inf),
         right = log_win, tol = 1e-6),
    list(what = "5: pacc's upper tail in log space",
         value = function() pacc(rts - 0.15, "lognormal", meanlog = log(0.8), sdlog = 0.35,
                                 lower.tail = FALSE, log.p = TRUE),
         right = plnorm(rts - 0.15, log(0.8), 0.35, lower.tail = FALSE, log.p = TRUE),
         tol = 1e-9)
  )
  # Absolute differences: on the log scale, as the reports state them.
  for (case in cases) {
    value <- unname(case$value())
    right <- unname(case$right)
    expect_identical(is.finite(value), is.finite(right), info = case$what)
    expect_lte(max(abs(value - right)[is.finite(right)], 0), case$tol, label = case$what)
  }
})

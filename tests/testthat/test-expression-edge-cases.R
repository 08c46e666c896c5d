# Outcome expressions that contradict themselves, hold constants or can never
# complete: the likelihood must say what the simulator does, checked against
# closed forms of a two-accumulator lognormal race.

m1 <- -1
m2 <- -0.7
sdl <- 0.5
t0 <- 0.1
pars2 <- c(meanlog.accumulatora1 = m1, meanlog.accumulatora2 = m2)

lnacc <- function(...) accumulator("lognormal", ...)
race2 <- function(outcomes, ...) {
  race_model(accumulators = list(a1 = lnacc(), a2 = lnacc()), outcomes = outcomes,
             parameters = list(meanlog ~ 0 + accumulator, sdlog = sdl, t0 = t0), ...)
}

# P(a1 finishes before a2); t0 is common, so it cancels.
p_a1_first <- integrate(function(t) dlnorm(t, m1, sdl) * plnorm(t, m2, sdl, lower.tail = FALSE),
                        0, Inf, rel.tol = 1e-10)$value
# Closed-form log densities of an a1 / a2 win at rt.
log_win1 <- function(rt) log(dlnorm(rt - t0, m1, sdl) * plnorm(rt - t0, m2, sdl, lower.tail = FALSE))
log_win2 <- function(rt) log(dlnorm(rt - t0, m2, sdl) * plnorm(rt - t0, m1, sdl, lower.tail = FALSE))
log_alone1 <- function(rt) dlnorm(rt - t0, m1, sdl, log = TRUE)

# kind "race": RA is a1, RB is a2 (ties go to RA, listed first); "A": RA
# always, at a1; "first": RA always, at the first of a1 and a2 (it wins the
# tie with RB at a1); "A0" / "B0": RA / RB always, at time 0 (a mass).
cases <- list(
  list(RA = ~ a1, RB = ~ (a2 & !a2) | (a2 | a1), kind = "race"),
  list(RA = ~ guard(a1, a1 & !a1), RB = ~ a1, kind = "A"),
  list(RA = ~ a1, RB = ~ a2 & !a2, kind = "race"),
  list(RA = ~ a1, RB = ~ guard(a2, a2), kind = "race"),
  list(RA = ~ a1, RB = ~ a2 & !(a2 | a1), kind = "race"),
  list(RA = ~ a1 | FALSE, RB = ~ guard(a2, FALSE), kind = "race"),
  list(RA = ~ a1, RB = ~ a2 & !FALSE, kind = "race"),
  list(RA = ~ a1, RB = ~ a2 & TRUE, kind = "race"),
  list(RA = ~ a1, RB = ~ guard(a2, TRUE), kind = "A"),
  list(RA = ~ a1, RB = ~ a2 & !TRUE, kind = "A"),
  list(RA = ~ a1, RB = ~ TRUE, kind = "B0"),
  list(RA = ~ a1, RB = ~ a2 | TRUE, kind = "B0"),
  list(RA = ~ a1, RB = ~ guard(TRUE, a2), kind = "B0"),
  list(RA = ~ a1, RB = ~ !FALSE, kind = "B0"),
  list(RA = ~ TRUE, RB = ~ TRUE, kind = "A0"),
  list(RA = ~ (a1 & !a1) | a2 | a1, RB = ~ guard(a1, FALSE), kind = "first")
)

test_that("edge-case expressions give the simulator's probabilities and closed-form likelihoods", {
  n <- 4000
  for (case in cases) {
    what <- paste(deparse1(case$RA), "/", deparse1(case$RB))
    m <- race2(list(RA = case$RA, RB = case$RB))
    expected <- switch(case$kind,
                       race = c(RA = p_a1_first, RB = 1 - p_a1_first),
                       A = , A0 = , first = c(RA = 1, RB = 0),
                       B0 = c(RA = 0, RB = 1))
    predicted <- response_probabilities(m, pars2, 1)
    expect_equal(predicted[1, c("RA", "RB")], expected, tolerance = 1e-6, info = what)
    expect_equal(unname(predicted[1, "none"]), 0, tolerance = 1e-6, info = what)

    sim <- simulate(m, pars = pars2, data = n, seed = 11)
    freq <- mean(sim$R == "RA")
    se <- sqrt(expected[["RA"]] * (1 - expected[["RA"]]) / n)
    expect_lte(abs(freq - expected[["RA"]]), 5 * se, label = what)

    ll <- loglik(m, pars2, sim, min_ll = -Inf)
    expect_true(all(is.finite(ll)), info = what)
    at <- data.frame(R = c("RA", "RB"), rt = c(0.35, 0.35))
    got <- loglik(m, pars2, at, min_ll = -Inf)
    want <- switch(case$kind,
                   race = c(log_win1(0.35), log_win2(0.35)),
                   A = c(log_alone1(0.35), -Inf),
                   first = c(log(exp(log_win1(0.35)) + exp(log_win2(0.35))), -Inf),
                   A0 = , B0 = c(-Inf, -Inf))
    expect_equal(got, want, tolerance = 1e-6, info = what)
    if (case$kind %in% c("A0", "B0")) {
      # A mass at time 0: the simulated trials all carry log 1.
      label <- if (case$kind == "A0") "RA" else "RB"
      expect_true(all(sim$R == label & sim$rt == 0), info = what)
      expect_equal(ll, rep(0, n), info = what)
    }
  }
})

test_that("a TRUE outcome in one mixture component is a mass of that component's weight", {
  m <- race2(list(RA = ~ a1, RB = ~ a2, RT = Tervalen::outcome(TRUE, components = "fast")),
             mixture = mixture(race = component(), fast = component(), weights = c(3, 1)))
  predicted <- response_probabilities(m, pars2, 1)
  expect_equal(predicted[1, c("RA", "RB", "RT", "none")],
               c(RA = 0.75 * p_a1_first, RB = 0.75 * (1 - p_a1_first), RT = 0.25, none = 0),
               tolerance = 1e-6)
  n <- 4000
  sim <- simulate(m, pars = pars2, data = n, seed = 5)
  freq <- mean(sim$R == "RT")
  expect_lte(abs(freq - 0.25), 5 * sqrt(0.25 * 0.75 / n))
  expect_true(all(sim$rt[sim$R == "RT"] == 0))
  at <- data.frame(R = c("RA", "RB", "RT", "RT"), rt = c(0.35, 0.35, 0, 0.35))
  expect_equal(loglik(m, pars2, at, min_ll = -Inf),
               c(log(0.75) + log_win1(0.35), log(0.75) + log_win2(0.35), log(0.25), -Inf),
               tolerance = 1e-6)
  # Censored at time 0 or later: the mass counts when the interval reaches 0.
  censored <- data.frame(R = "RT", rt = NA_real_, missingness = c("left", "right"),
                         LC = c(0.2, 0), UC = c(Inf, 0.2))
  expect_equal(loglik(m, pars2, censored, min_ll = -Inf), c(log(0.25), -Inf), tolerance = 1e-6)
})

test_that("an or alternative that can never complete drops out", {
  # d starts when b finishes, so b has always finished before d: the guard
  # never completes and A is just a.
  m <- race_model(
    accumulators = list(a = lnacc(), b = lnacc(), d = lnacc(onset = Tervalen::after("b"))),
    outcomes = list(A = ~ guard(d, b) | a, B = ~ b),
    parameters = list(meanlog ~ 0 + accumulator, sdlog = sdl, t0 = t0))
  p <- c(meanlog.accumulatora = m1, meanlog.accumulatorb = m2, meanlog.accumulatord = -2)
  predicted <- response_probabilities(m, p, 1)
  expect_equal(predicted[1, c("A", "B")], c(A = p_a1_first, B = 1 - p_a1_first), tolerance = 1e-6)
  n <- 4000
  sim <- simulate(m, pars = p, data = n, seed = 3)
  expect_lte(abs(mean(sim$R == "A") - p_a1_first), 5 * sqrt(p_a1_first * (1 - p_a1_first) / n))
  expect_equal(loglik(m, p, data.frame(R = c("A", "B"), rt = 0.35), min_ll = -Inf),
               c(log_win1(0.35), log_win2(0.35)), tolerance = 1e-6)
})

test_that("shapes the exact likelihood refuses say so in its own words", {
  d <- data.frame(R = "RA", rt = 0.4)
  refusals <- list(
    list(outcomes = list(RA = ~ a1 | !a2, RB = ~ a2),
         message = paste("exact likelihood does not support an outcome with a not among the",
                         "alternatives of an or (~ a | !b, say, which happens at time 0 when b",
                         "never finishes)")),
    list(outcomes = list(RA = ~ !a1, RB = ~ TRUE),
         message = paste("exact likelihood does not support a TRUE outcome listed after an",
                         "outcome that can also happen at time 0 (one with a not, say)")),
    # With q[a2] > 0 the simulator gives RB at time 0 on about q of trials.
    list(outcomes = list(RA = ~ a1, RB = ~ !a2),
         message = paste("exact likelihood does not support an outcome that can happen at time 0",
                         "through a not (~ !b, say, which happens at time 0 when b never",
                         "finishes)")))
  # The simulator gives RA on about a third of the trials of this one.
  pooled <- race_model(
    accumulators = list(a1 = lnacc(), a2 = lnacc(), a3 = lnacc()),
    pools = list(p = pool(c("a1", "a2"), k = 2)), outcomes = list(RA = ~ a3 & p, RB = ~ p),
    parameters = list(meanlog = -0.5, sdlog = 0.4, t0 = 0))
  expect_error(response_probabilities(pooled, numeric(0), 1),
               paste("exact likelihood does not support an and over a pool of several members",
                     "beside an outcome that pool completes (~ a & p beside ~ p, say), which tie",
                     "when the pool finishes"), fixed = TRUE)
  for (r in refusals) {
    m <- race2(r$outcomes)
    expect_error(loglik(m, pars2, d), r$message, fixed = TRUE)
    # Simulation still works.
    expect_identical(nrow(simulate(m, pars = pars2, data = 10, seed = 1)), 10L)
  }
  ranked <- race2(list(RA = ~ a1, RB = ~ TRUE), ranks = 2)
  two_ranks <- data.frame(R = "RB", rt = 0, R2 = "RA", rt2 = 0.4)
  expect_error(loglik(ranked, pars2, two_ranks),
               paste("exact likelihood of ranked responses does not support an outcome that",
                     "happens at time 0 (TRUE)"), fixed = TRUE)
})

# Ranked ties: one accumulator finishing completes two outcomes at once. The
# simulator records them in the order the outcomes are listed, both at that
# time; such a trial scores the density of that time times the probability of
# what else the two outcomes need, and the other order is impossible.

tie_acc <- function(...) accumulator("lognormal", ...)
tie_t0 <- 0.1
tie_meanlog <- c(a1 = -1, a2 = -0.8, a3 = -1.2)
tie_sdlog <- 0.5

tie_model <- function(outcomes, accs = c("a1", "a2"), pools = list(), ranks = 2) {
  accumulators <- setNames(lapply(accs, function(a) tie_acc()), accs)
  race_model(accumulators = accumulators, outcomes = outcomes, pools = pools,
             parameters = list(meanlog ~ 0 + accumulator, sdlog = tie_sdlog, t0 = tie_t0),
             ranks = ranks)
}

tie_pars <- function(accs) {
  setNames(unname(tie_meanlog[accs]), paste0("meanlog.accumulator", accs))
}

# Closed forms of one accumulator at time t.
tie_f <- function(a, t) dlnorm(t - tie_t0, tie_meanlog[[a]], tie_sdlog)
tie_F <- function(a, t) plnorm(t - tie_t0, tie_meanlog[[a]], tie_sdlog)
tie_S <- function(a, t) 1 - tie_F(a, t)

tie_times <- c(0.35, 0.5, 0.8)

tie_cases <- list(
  list(name = "or beside its first member",
       outcomes = list(RA = ~ a1 | a2, RB = ~ a2), accs = c("a1", "a2"),
       labels = c("RA", "RB"),
       expected = function(t) tie_f("a2", t) * tie_S("a1", t)),
  list(name = "an event listed before an or it completes",
       outcomes = list(RA = ~ a2, RB = ~ a1 | a2), accs = c("a1", "a2"),
       labels = c("RA", "RB"),
       expected = function(t) tie_f("a2", t) * tie_S("a1", t)),
  list(name = "two ors sharing a member",
       outcomes = list(RA = ~ a1 | a2, RB = ~ a2 | a3), accs = c("a1", "a2", "a3"),
       labels = c("RA", "RB"),
       expected = function(t) tie_f("a2", t) * tie_S("a1", t) * tie_S("a3", t)),
  list(name = "an or with a third outcome still racing",
       outcomes = list(RA = ~ a1 | a2, RB = ~ a2, RC = ~ a3), accs = c("a1", "a2", "a3"),
       labels = c("RA", "RB"),
       expected = function(t) tie_f("a2", t) * tie_S("a1", t) * tie_S("a3", t)),
  list(name = "a tie of two ors with a third outcome it completes left unrecorded",
       outcomes = list(RA = ~ a1 | a2, RB = ~ a2 | a3, RC = ~ a2), accs = c("a1", "a2", "a3"),
       labels = c("RA", "RB"),
       expected = function(t) tie_f("a2", t) * tie_S("a1", t) * tie_S("a3", t)))

tie_data <- function(labels, times) {
  data.frame(R = labels[[1]], rt = times, R2 = labels[[2]], rt2 = times)
}

test_that("a tie scores the common time's density times the probability of the rest", {
  for (case in tie_cases) {
    m <- tie_model(case$outcomes, case$accs, pools = if (is.null(case$pools)) list() else case$pools)
    d <- tie_data(case$labels, tie_times)
    ll <- loglik(m, tie_pars(case$accs), d, min_ll = -Inf)
    expect_equal(ll, log(case$expected(tie_times)), tolerance = 1e-8, info = case$name)
    # The order the simulator never writes.
    swapped <- tie_data(rev(case$labels), tie_times)
    expect_equal(loglik(m, tie_pars(case$accs), swapped, min_ll = -Inf),
                 rep(-Inf, length(tie_times)), info = case$name)
  }
})

test_that("a tie that skips an outcome completing with it, listed in between, is impossible", {
  # a2 completes RA, RB and RC at once; RC cannot come second.
  m <- tie_model(list(RA = ~ a1 | a2, RB = ~ a2, RC = ~ a2 | a3), c("a1", "a2", "a3"), ranks = 3)
  p <- tie_pars(c("a1", "a2", "a3"))
  t <- tie_times
  skip <- data.frame(R = "RA", rt = t, R2 = "RC", rt2 = t, R3 = NA_character_, rt3 = NA_real_)
  expect_equal(loglik(m, p, skip, min_ll = -Inf), rep(-Inf, length(t)))
  all3 <- data.frame(R = "RA", rt = t, R2 = "RB", rt2 = t, R3 = "RC", rt3 = t)
  expect_equal(loglik(m, p, all3, min_ll = -Inf),
               log(tie_f("a2", t) * tie_S("a1", t) * tie_S("a3", t)), tolerance = 1e-8)
})

test_that("a tie then a later third response", {
  m <- tie_model(list(RA = ~ a1 | a2, RB = ~ a2, RC = ~ a3), c("a1", "a2", "a3"), ranks = 3)
  t <- tie_times
  t3 <- t + 0.2
  d <- data.frame(R = "RA", rt = t, R2 = "RB", rt2 = t, R3 = "RC", rt3 = t3)
  expect_equal(loglik(m, tie_pars(c("a1", "a2", "a3")), d, min_ll = -Inf),
               log(tie_f("a2", t) * tie_S("a1", t) * tie_f("a3", t3)), tolerance = 1e-8)
})

# Ties the ranked likelihood cannot score: an and sharing an accumulator with
# another outcome scores some tied and some later second responses wrongly
# (for RA = a1 & a2, RB = a2 & a3 the tie at 0.35 came out as -1.54 against
# log f2 F1 F3 = -2.08), and a pool tied with one of its members came out
# impossible. Their ranked trials are refused; first responses still score.
refused_ties <- list(
  list(name = "two ands sharing their last member",
       outcomes = list(RA = ~ a1 & a2, RB = ~ a2 & a3), accs = c("a1", "a2", "a3")),
  list(name = "an and beside its last member",
       outcomes = list(RA = ~ a1 & a2, RB = ~ a2), accs = c("a1", "a2")),
  list(name = "an event listed before the and it completes",
       outcomes = list(RA = ~ a2, RB = ~ a1 & a2), accs = c("a1", "a2")),
  list(name = "a pool beside one of its members",
       outcomes = list(RA = ~ p, RB = ~ a2), accs = c("a1", "a2", "a3"),
       pools = list(p = pool(c("a1", "a2", "a3"), k = 2))))

test_that("ranked trials of outcomes tying in ways not scored are refused", {
  t <- tie_times
  for (case in refused_ties) {
    m <- tie_model(case$outcomes, case$accs,
                   pools = if (is.null(case$pools)) list() else case$pools)
    p <- tie_pars(case$accs)
    expect_error(loglik(m, p, tie_data(c("RA", "RB"), t), min_ll = -Inf),
                 "exact likelihood of ranked responses does not support", info = case$name)
    later <- data.frame(R = "RB", rt = t, R2 = "RA", rt2 = t + 0.2)
    expect_error(loglik(m, p, later, min_ll = -Inf),
                 "exact likelihood of ranked responses does not support", info = case$name)
    # A trial with one response scores as in the model without ranks.
    one <- tie_model(case$outcomes, case$accs,
                     pools = if (is.null(case$pools)) list() else case$pools, ranks = 1)
    for (label in c("RA", "RB")) {
      first <- data.frame(R = label, rt = t, R2 = NA_character_, rt2 = NA_real_)
      expect_equal(loglik(m, p, first, min_ll = -Inf),
                   loglik(one, p, data.frame(R = label, rt = t), min_ll = -Inf),
                   info = case$name)
    }
  }
})

test_that("a guard sharing only its blocker with another outcome is still scored", {
  # RA = a1 unless a2 came first: RA and RB never complete at one instant.
  m <- tie_model(list(RA = ~ guard(a1, a2), RB = ~ a2), c("a1", "a2"))
  p <- tie_pars(c("a1", "a2"))
  t <- tie_times
  d <- data.frame(R = "RA", rt = t, R2 = "RB", rt2 = t + 0.2)
  expect_equal(loglik(m, p, d, min_ll = -Inf),
               log(tie_f("a1", t) * tie_f("a2", t + 0.2)), tolerance = 1e-8)
})

tie_sim_models <- list(
  list(outcomes = list(RA = ~ a1 | a2, RB = ~ a2), accs = c("a1", "a2"), ranks = 2),
  list(outcomes = list(RA = ~ a2, RB = ~ a1 | a2), accs = c("a1", "a2"), ranks = 2),
  list(outcomes = list(RA = ~ a1 | a2, RB = ~ a2 | a3), accs = c("a1", "a2", "a3"), ranks = 2),
  list(outcomes = list(RA = ~ a1 | a2, RB = ~ a2, RC = ~ a3), accs = c("a1", "a2", "a3"),
       ranks = 3))

test_that("no simulated trial of a model with ties is scored impossible", {
  for (i in seq_along(tie_sim_models)) {
    spec <- tie_sim_models[[i]]
    m <- tie_model(spec$outcomes, spec$accs, ranks = spec$ranks)
    p <- tie_pars(spec$accs)
    d <- simulate(m, pars = p, data = 4000, seed = 10 + i)
    ties <- sum(!is.na(d$rt2) & d$rt == d$rt2)
    expect_true(ties > 0, info = paste("model", i, "simulated no tie"))
    ll <- loglik(m, p, d, min_ll = -Inf)
    expect_true(all(is.finite(ll)), info = paste("model", i, ":", sum(!is.finite(ll)), "trials"))
  }
})

test_that("the tie probability the likelihood implies matches simulation", {
  spec <- tie_sim_models[[3]]
  m <- tie_model(spec$outcomes, spec$accs)
  p <- tie_pars(spec$accs)
  implied <- integrate(function(t) {
    exp(loglik(m, p, tie_data(c("RA", "RB"), t), min_ll = -Inf))
  }, tie_t0, Inf)$value
  closed <- integrate(function(t) tie_f("a2", t) * tie_S("a1", t) * tie_S("a3", t),
                      tie_t0, Inf)$value
  expect_equal(implied, closed, tolerance = 1e-6)
  n <- 4000
  d <- simulate(m, pars = p, data = n, seed = 7)
  share <- mean(!is.na(d$rt2) & d$rt == d$rt2)
  # Four binomial standard errors.
  expect_lt(abs(share - implied), 4 * sqrt(implied * (1 - implied) / n))
})

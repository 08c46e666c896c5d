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
  list(name = "and beside its last member",
       outcomes = list(RA = ~ a1 & a2, RB = ~ a2), accs = c("a1", "a2"),
       labels = c("RA", "RB"),
       expected = function(t) tie_f("a2", t) * tie_F("a1", t)),
  list(name = "or beside its first member",
       outcomes = list(RA = ~ a1 | a2, RB = ~ a2), accs = c("a1", "a2"),
       labels = c("RA", "RB"),
       expected = function(t) tie_f("a2", t) * tie_S("a1", t)),
  list(name = "an event listed before the and it completes",
       outcomes = list(RA = ~ a2, RB = ~ a1 & a2), accs = c("a1", "a2"),
       labels = c("RA", "RB"),
       expected = function(t) tie_f("a2", t) * tie_F("a1", t)),
  list(name = "an and with a third outcome still racing",
       outcomes = list(RA = ~ a1 & a2, RB = ~ a2, RC = ~ a3), accs = c("a1", "a2", "a3"),
       labels = c("RA", "RB"),
       expected = function(t) tie_f("a2", t) * tie_F("a1", t) * tie_S("a3", t)))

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
  m <- tie_model(list(RA = ~ a1 & a2, RB = ~ a2, RC = ~ a2 | a3), c("a1", "a2", "a3"), ranks = 3)
  p <- tie_pars(c("a1", "a2", "a3"))
  t <- tie_times
  skip <- data.frame(R = "RA", rt = t, R2 = "RC", rt2 = t, R3 = NA_character_, rt3 = NA_real_)
  expect_equal(loglik(m, p, skip, min_ll = -Inf), rep(-Inf, length(t)))
  all3 <- data.frame(R = "RA", rt = t, R2 = "RB", rt2 = t, R3 = "RC", rt3 = t)
  expect_equal(loglik(m, p, all3, min_ll = -Inf),
               log(tie_f("a2", t) * tie_F("a1", t) * tie_S("a3", t)), tolerance = 1e-8)
})

test_that("a tie then a later third response", {
  m <- tie_model(list(RA = ~ a1 & a2, RB = ~ a2, RC = ~ a3), c("a1", "a2", "a3"), ranks = 3)
  t <- tie_times
  t3 <- t + 0.2
  d <- data.frame(R = "RA", rt = t, R2 = "RB", rt2 = t, R3 = "RC", rt3 = t3)
  expect_equal(loglik(m, tie_pars(c("a1", "a2", "a3")), d, min_ll = -Inf),
               log(tie_f("a2", t) * tie_F("a1", t) * tie_f("a3", t3)), tolerance = 1e-8)
})

test_that("no simulated trial of a model with ties is scored impossible", {
  models <- list(
    list(outcomes = list(RA = ~ a1 & a2, RB = ~ a2), accs = c("a1", "a2"), ranks = 2),
    list(outcomes = list(RA = ~ a1 | a2, RB = ~ a2), accs = c("a1", "a2"), ranks = 2),
    list(outcomes = list(RA = ~ a1 & a2, RB = ~ a2 & a3), accs = c("a1", "a2", "a3"), ranks = 2),
    list(outcomes = list(RA = ~ a1 & a2, RB = ~ a2, RC = ~ a3), accs = c("a1", "a2", "a3"),
         ranks = 3))
  for (i in seq_along(models)) {
    spec <- models[[i]]
    m <- tie_model(spec$outcomes, spec$accs, pools = if (is.null(spec$pools)) list() else spec$pools,
                   ranks = spec$ranks)
    p <- tie_pars(spec$accs)
    d <- simulate(m, pars = p, data = 400, seed = 10 + i)
    ties <- sum(!is.na(d$rt2) & d$rt == d$rt2)
    expect_true(ties > 0, info = paste("model", i, "simulated no tie"))
    ll <- loglik(m, p, d, min_ll = -Inf)
    expect_true(all(is.finite(ll)), info = paste("model", i, ":", sum(!is.finite(ll)), "trials"))
  }
})

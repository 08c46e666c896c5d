# Ranked ties: one accumulator finishing completes two outcomes at once. The
# simulator records them in the order the outcomes are listed, both at that
# time; such a trial scores the density of that time times the probability of
# what else the two outcomes need, and the other order is impossible.

tie_acc <- function(...) accumulator("lognormal", ...)
tie_t0 <- 0.1
tie_meanlog <- c(a1 = -1, a2 = -0.8, a3 = -1.2, a4 = -0.9)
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

# Ties the ranked likelihood cannot score: two ands sharing an accumulator
# scored some tied and some later second responses wrongly (for RA = a1 & a2,
# RB = a2 & a3 the tie at 0.35 came out as -1.54 against log f2 F1 F3 =
# -2.08), a pool tied with one of its members came out impossible, and an
# or completed by another source says of the and's member only that it is
# later, which later ranks cannot keep. Their ranked trials are refused;
# first responses still score as without ranks.
refused_ties <- list(
  list(name = "two ands sharing their last member",
       outcomes = list(RA = ~ a1 & a2, RB = ~ a2 & a3), accs = c("a1", "a2", "a3")),
  list(name = "an and beside an or of its member",
       outcomes = list(RA = ~ a1 & a2, RB = ~ a2 | a3), accs = c("a1", "a2", "a3")),
  list(name = "an and beside its member, another member blocking a guard",
       outcomes = list(RA = ~ a1 & a2, RB = ~ a2, RC = ~ guard(a3, a1)),
       accs = c("a1", "a2", "a3")),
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
  # An or completed by a3 says its blocker a2 is later still: RA then needs
  # a1 at t2 before a2 (through a2 the guard is blocked for good).
  m <- tie_model(list(RA = ~ guard(a1, a2), RB = ~ a2 | a3), c("a1", "a2", "a3"))
  p <- tie_pars(c("a1", "a2", "a3"))
  d <- data.frame(R = "RB", rt = t, R2 = "RA", rt2 = t + 0.2)
  expect_equal(loglik(m, p, d, min_ll = -Inf),
               log(tie_f("a3", t) * tie_f("a1", t + 0.2) * tie_S("a2", t + 0.2)), tolerance = 1e-8)
})

# An and of accumulators beside an event of one of its members: when that
# member finishes last both complete at once, recorded in listed order. The
# first-response plans give such a tie to the event, so ranked trials of
# these models, one response included, are corrected for it.
and_cases <- list(
  list(name = "an and beside its last member",
       outcomes = list(RA = ~ a1 & a2, RB = ~ a2),
       tie = function(t) tie_f("a2", t) * tie_F("a1", t),
       AB = function(t, t2) 0 * t,
       BA = function(t, t2) tie_f("a2", t) * tie_f("a1", t2),
       A = function(t) tie_f("a2", t) * tie_F("a1", t),
       B = function(t) tie_f("a2", t) * tie_S("a1", t)),
  list(name = "an event listed before the and it completes",
       outcomes = list(RA = ~ a2, RB = ~ a1 & a2),
       tie = function(t) tie_f("a2", t) * tie_F("a1", t),
       AB = function(t, t2) tie_f("a2", t) * tie_f("a1", t2),
       BA = function(t, t2) 0 * t,
       A = function(t) tie_f("a2", t),
       B = function(t) 0 * t))

# Every observation of two ranks: a tie, the order never recorded, the two
# orders at two times, and one response alone (what came later integrated out).
and_observations <- function(t, t2) {
  none <- NA_character_
  list(tie = data.frame(R = "RA", rt = t, R2 = "RB", rt2 = t),
       swapped = data.frame(R = "RB", rt = t, R2 = "RA", rt2 = t),
       AB = data.frame(R = "RA", rt = t, R2 = "RB", rt2 = t2),
       BA = data.frame(R = "RB", rt = t, R2 = "RA", rt2 = t2),
       A = data.frame(R = "RA", rt = t, R2 = none, rt2 = NA_real_),
       B = data.frame(R = "RB", rt = t, R2 = none, rt2 = NA_real_))
}

test_that("an and tied with an event of its member scores every observation in closed form", {
  t <- tie_times
  t2 <- t + c(0.2, 0.05, 0.6)
  p <- tie_pars(c("a1", "a2"))
  obs <- and_observations(t, t2)
  for (case in and_cases) {
    m <- tie_model(case$outcomes)
    right <- list(tie = case$tie(t), swapped = 0 * t, AB = case$AB(t, t2), BA = case$BA(t, t2),
                  A = case$A(t), B = case$B(t))
    for (what in names(obs)) {
      expect_equal(loglik(m, p, obs[[what]], min_ll = -Inf), log(right[[what]]),
                   tolerance = 1e-8, info = paste(case$name, what))
    }
    # Mixed in one data set, as the schedule sorts them.
    expect_equal(loglik(m, p, do.call(rbind, obs), min_ll = -Inf),
                 log(unlist(right, use.names = FALSE)), tolerance = 1e-8, info = case$name)
  }
})

# By brute force: each accumulator finishes in a gap between the recorded
# times or at one of them, and an outcome is its formula over which have
# finished. A history counts when the completed outcomes change only at
# recorded times, each change naming in listed order what is recorded there
# (all of it, but a prefix at the last time).
ranked_brute_force <- function(outcomes, accs, labels, times) {
  at_times <- sort(unique(times))
  g <- length(at_times)
  lo <- c(tie_t0, at_times)
  hi <- c(at_times, Inf)
  places <- expand.grid(rep(list(seq_len(2 * g + 1)), length(accs)))
  completed <- function(done) {
    names(outcomes)[vapply(outcomes, function(o) eval(o[[2]], as.list(done)), logical(1))]
  }
  total <- 0
  for (r in seq_len(nrow(places))) {
    # Place k <= g + 1: the gap before time k; k > g + 1: at time k - g - 1.
    place <- unname(unlist(places[r, ]))
    if (!identical(sort(place[place > g + 1]) - g - 1L, seq_len(g))) next
    w <- 1
    for (i in seq_along(accs)) {
      k <- place[[i]]
      w <- w * if (k <= g + 1) {
        plnorm(hi[k] - tie_t0, tie_meanlog[[accs[i]]], tie_sdlog) -
          plnorm(lo[k] - tie_t0, tie_meanlog[[accs[i]]], tie_sdlog)
      } else {
        tie_f(accs[i], at_times[k - g - 1])
      }
    }
    # Finished in the gaps before `gap` or at the times up to `at`.
    done <- function(gap, at) setNames(place < gap | (place > g + 1 & place - g - 1 <= at), accs)
    ok <- TRUE
    for (j in seq_len(g)) {
      if (!ok) break
      before <- completed(done(j + 1, j - 1))
      ok <- identical(before, completed(done(j, j - 1)))
      new <- setdiff(completed(done(j + 1, j)), before)
      seen <- labels[times == at_times[j]]
      ok <- ok && if (j < g) identical(new, seen) else identical(new[seq_along(seen)], seen)
    }
    if (ok) total <- total + w
  }
  total
}

test_that("ands beside events of their members agree with brute force", {
  models <- list(
    list(outcomes = list(RA = ~ a1 & a2 & a3, RB = ~ a2), accs = c("a1", "a2", "a3"), ranks = 2),
    list(outcomes = list(RA = ~ a2, RB = ~ a1 & a2, RC = ~ a3), accs = c("a1", "a2", "a3"),
         ranks = 3),
    list(outcomes = list(RA = ~ a1, RB = ~ a1 & a2, RC = ~ a2), accs = c("a1", "a2"), ranks = 3),
    list(outcomes = list(RA = ~ a1 & a2, RB = ~ a2, RC = ~ a1), accs = c("a1", "a2"), ranks = 2),
    list(outcomes = list(RA = ~ a1 & a3, RB = ~ a2, RC = ~ a2 & a4),
         accs = c("a1", "a2", "a3", "a4"), ranks = 3))
  set.seed(3)
  for (spec in models) {
    m <- tie_model(spec$outcomes, spec$accs, ranks = spec$ranks)
    labels <- names(spec$outcomes)
    # Every order of up to `ranks` outcomes, each rank tied with the one
    # before or later than it.
    rows <- list()
    for (k in seq_len(spec$ranks)) {
      orders <- expand.grid(rep(list(labels), k), stringsAsFactors = FALSE)
      orders <- orders[!apply(orders, 1, anyDuplicated), , drop = FALSE]
      for (i in seq_len(nrow(orders))) {
        for (ties in seq_len(2^(k - 1)) - 1L) {
          later <- bitwAnd(ties, 2^(seq_len(k - 1) - 1)) > 0
          gaps <- ifelse(later, runif(k - 1, 0.05, 0.3), 0)
          rows[[length(rows) + 1]] <- list(labels = unname(unlist(orders[i, ])),
                                           times = cumsum(c(runif(1, 0.3, 0.6), gaps)))
        }
      }
    }
    d <- do.call(rbind, lapply(rows, function(r) {
      out <- data.frame(R = r$labels[1], rt = r$times[1])
      for (k in seq_len(spec$ranks)[-1]) {
        out[[paste0("R", k)]] <- if (k <= length(r$labels)) r$labels[k] else NA_character_
        out[[paste0("rt", k)]] <- if (k <= length(r$labels)) r$times[k] else NA_real_
      }
      out
    }))
    right <- vapply(rows, function(r) {
      ranked_brute_force(spec$outcomes, spec$accs, r$labels, r$times)
    }, numeric(1))
    expect_equal(loglik(m, tie_pars(spec$accs), d, min_ll = -Inf), log(right), tolerance = 1e-7,
                 info = paste(names(spec$outcomes), collapse = " "))
    expect_true(any(right == 0) && any(right > 0))
  }
})

test_that("simulated ties and orders of an and beside its member match the likelihood", {
  p <- tie_pars(c("a1", "a2"))
  n <- 20000
  for (i in seq_along(and_cases)) {
    case <- and_cases[[i]]
    m <- tie_model(case$outcomes)
    d <- simulate(m, pars = p, data = n, seed = 20 + i)
    expect_true(all(is.finite(loglik(m, p, d, min_ll = -Inf))), info = case$name)
    density <- function(R, t, R2 = NA_character_, t2 = NA_real_) {
      exp(loglik(m, p, data.frame(R = R, rt = t, R2 = R2, rt2 = t2), min_ll = -Inf))
    }
    both <- function(R, R2) {
      # The second response later than the first, integrated over both times.
      integrate(function(t) vapply(t, function(u) {
        integrate(function(t2) density(R, u, R2, t2), u, Inf, rel.tol = 1e-8)$value
      }, numeric(1)), tie_t0, Inf, rel.tol = 1e-6)$value
    }
    cells <- list(
      list(R = "RA", R2 = "RB", tie = TRUE,
           p = integrate(function(t) density("RA", t, "RB", t), tie_t0, Inf)$value),
      list(R = "RA", R2 = "RB", tie = FALSE, p = both("RA", "RB")),
      list(R = "RB", R2 = "RA", tie = FALSE, p = both("RB", "RA")))
    expect_equal(sum(vapply(cells, `[[`, 0, "p")), 1, tolerance = 1e-5, info = case$name)
    tied <- !is.na(d$rt2) & d$rt == d$rt2
    for (cell in cells) {
      seen <- mean(d$R == cell$R & d$R2 == cell$R2 & tied == cell$tie)
      expect_lt(abs(seen - cell$p), 4 * sqrt(max(cell$p * (1 - cell$p), 1 / n) / n))
    }
    # One response alone integrates to its share of first responses.
    for (label in c("RA", "RB")) {
      first <- integrate(function(t) density(label, t), tie_t0, Inf)$value
      expect_lt(abs(mean(d$R == label) - first), 4 * sqrt(max(first * (1 - first), 1 / n) / n))
      expect_equal(first, sum(vapply(cells, function(c) if (c$R == label) c$p else 0, 0)),
                   tolerance = 1e-5, info = paste(case$name, label))
    }
  }
})

test_that("one response of such a model without its time is refused, and so are its labels", {
  m <- tie_model(list(RA = ~ a1 & a2, RB = ~ a2))
  p <- tie_pars(c("a1", "a2"))
  message <- paste("exact likelihood of ranked responses does not support a response without",
                   "its time (censored, or the label probabilities of response_probabilities()",
                   "and predict(), say) when an and of accumulators can complete at one instant",
                   "with an event of one of them (~ a1 & a2 beside ~ a2, say)")
  censored <- data.frame(R = "RA", rt = NA_real_, R2 = NA_character_, rt2 = NA_real_,
                         missingness = "right", UC = 0.5)
  expect_error(loglik(m, p, censored), message, fixed = TRUE)
  untimed <- data.frame(R = "RB", rt = NA_real_, R2 = NA_character_, rt2 = NA_real_)
  expect_error(loglik(m, p, untimed), message, fixed = TRUE)
  expect_error(response_probabilities(m, p, 1), message, fixed = TRUE)
  # Without ranks the first response is the model's own: a2 takes the tie.
  one <- tie_model(list(RA = ~ a1 & a2, RB = ~ a2), ranks = 1)
  expect_equal(unname(response_probabilities(one, p, 1)[1, ]), c(0, 1, 0))
})

test_that("a ranked trial under truncation is divided by the probability of its window", {
  p <- tie_pars(c("a1", "a2"))
  # The first response lies in [0, 0.45]: either accumulator by then, or a2
  # when every response needs it.
  cases <- list(list(outcomes = list(RA = ~ a1, RB = ~ a2),
                     window = 1 - tie_S("a1", 0.45) * tie_S("a2", 0.45)),
                list(outcomes = list(RA = ~ a1 & a2, RB = ~ a2), window = tie_F("a2", 0.45)))
  for (case in cases) {
    m <- tie_model(case$outcomes)
    window <- case$window
    d <- data.frame(R = c("RB", "RB"), rt = 0.4, R2 = c("RA", NA), rt2 = c(0.6, NA))
    free <- loglik(m, p, d, min_ll = -Inf)
    d$LT <- 0
    d$UT <- 0.45
    expect_equal(loglik(m, p, d, min_ll = -Inf), free - log(window), tolerance = 1e-8)
  }
})

tie_sim_models <- list(
  list(outcomes = list(RA = ~ a1 | a2, RB = ~ a2), accs = c("a1", "a2"), ranks = 2),
  list(outcomes = list(RA = ~ a2, RB = ~ a1 | a2), accs = c("a1", "a2"), ranks = 2),
  list(outcomes = list(RA = ~ a1 | a2, RB = ~ a2 | a3), accs = c("a1", "a2", "a3"), ranks = 2),
  list(outcomes = list(RA = ~ a1 | a2, RB = ~ a2, RC = ~ a3), accs = c("a1", "a2", "a3"),
       ranks = 3),
  list(outcomes = list(RA = ~ a1 & a2, RB = ~ a2), accs = c("a1", "a2"), ranks = 2),
  list(outcomes = list(RA = ~ a2, RB = ~ a1 & a2, RC = ~ a3), accs = c("a1", "a2", "a3"),
       ranks = 3),
  list(outcomes = list(RA = ~ a1, RB = ~ a1 & a2, RC = ~ a2), accs = c("a1", "a2"), ranks = 3))

test_that("no simulated trial of a model with ties is scored impossible", {
  for (i in seq_along(tie_sim_models)) {
    spec <- tie_sim_models[[i]]
    m <- tie_model(spec$outcomes, spec$accs, ranks = spec$ranks)
    p <- tie_pars(spec$accs)
    d <- simulate(m, pars = p, data = 4000, seed = 10 + i)
    times <- as.matrix(d[grep("^rt", names(d))])
    ties <- sum(rowSums(times[, -1, drop = FALSE] == times[, -ncol(times), drop = FALSE],
                        na.rm = TRUE) > 0)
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

# simulate() of a described model: the same trials as the engine simulates
# from the equivalent prep list and parameter matrix, in the user's data frame.

stop_signal <- function() {
  race_model(
    accumulators = list(
      go_left = accumulator("lognormal", match = ~ stimulus == "left"),
      go_right = accumulator("lognormal", match = ~ stimulus == "right"),
      stop = accumulator("exgauss", onset = ~ SSD)),
    triggers = list(go = c("go_left", "go_right")),
    outcomes = list(
      left = ~ guard(go_left, stop),
      right = ~ guard(go_right, stop),
      stop = Tervalen::outcome(stop, map_to = NA)),
    parameters = list(meanlog ~ 0 + match, sdlog ~ 1, "t0[go_left,go_right]" = 0.2,
                      "t0[stop]" = 0, mu ~ 1, sigma = 0.05, tau ~ 1, q[go] ~ 1))
}
ss_pars <- c(meanlog.matchFALSE = -0.3, meanlog.matchTRUE = -0.9, sdlog = log(0.4), mu = 0.2,
             tau = log(0.05), "q[go]" = qlogis(0.1))
ss_trials <- data.frame(stimulus = factor(rep(c("left", "right"), 30)),
                        SSD = rep(c(NA, 0.15, NA, 0.3, NA, NA), 10))

test_that("tags given as formulas are read per trial", {
  m <- stop_signal()
  expect_error(parameter_names(m, data.frame(SSD = 1)),
               "the tag match = ~stimulus == \"left\" of accumulator 'go_left' uses 'stimulus', which is not a column of the data",
               fixed = TRUE)
  expect_identical(parameter_names(m, ss_trials)[1:2], c("meanlog.matchFALSE", "meanlog.matchTRUE"))
})

test_that("simulate draws the trials the engine draws for the same prep and matrix", {
  m <- stop_signal()
  set.seed(4)
  s <- simulate(m, pars = ss_pars, data = ss_trials)
  seed_after <- .Random.seed

  n <- nrow(ss_trials)
  left <- ss_trials$stimulus == "left"
  rows <- lapply(seq_len(n), function(i) rbind(
    c(0.1, 0.2, if (left[i]) -0.9 else -0.3, 0.4, 0),
    c(0.1, 0.2, if (left[i]) -0.3 else -0.9, 0.4, 0),
    c(0, 0, 0.2, 0.05, 0.05)))
  params <- do.call(rbind, rows)
  onsets <- as.vector(rbind(0, 0, ifelse(is.na(ss_trials$SSD), Inf, ss_trials$SSD)))
  set.seed(4)
  expected <- sim(m$prep, params, onsets = onsets)
  expect_identical(.Random.seed, seed_after)

  expect_identical(names(s), c("stimulus", "SSD", "R", "rt"))
  expect_identical(s$stimulus, ss_trials$stimulus)
  expect_identical(s$R, factor(expected$R, levels = c("left", "right")))
  expect_identical(s$rt, expected$rt)
  # Go trials are never stopped; some stop trials are.
  go <- is.na(ss_trials$SSD)
  expect_identical(is.na(s$R[go]), is.na(s$rt[go]))
  expect_true(any(is.na(s$R[!is.na(ss_trials$SSD)])))
})

test_that("the seed, nsim, rank and component columns follow simulate()'s conventions", {
  m <- stop_signal()
  a <- simulate(m, pars = ss_pars, data = ss_trials, seed = 10)
  b <- simulate(m, pars = ss_pars, data = ss_trials, seed = 10)
  expect_identical(a, b)
  expect_identical(attr(a, "seed")[[1]], 10)
  set.seed(1)
  before <- .Random.seed
  simulate(m, pars = ss_pars, data = ss_trials, seed = 3)
  expect_identical(.Random.seed, before)

  # By position, as simulate(model, pars, data); earlier responses are replaced.
  set.seed(2)
  positional <- simulate(m, ss_pars, ss_trials)
  set.seed(2)
  expect_identical(simulate(m, pars = ss_pars, data = transform(ss_trials, R = 1, rt = 2)),
                   positional)
  expect_identical(simulate(m, ss_pars, ss_trials, seed = 3),
                   simulate(m, pars = ss_pars, data = ss_trials, seed = 3))
  expect_identical(simulate(m, ss_pars, ss_trials, nsim = 2, seed = 3),
                   simulate(m, nsim = 2, seed = 3, pars = ss_pars, data = ss_trials))
  expect_identical(simulate(m, ss_pars, data = ss_trials, seed = 3),
                   simulate(m, pars = ss_pars, data = ss_trials, seed = 3))
  expect_error(simulate(m, ss_pars), "simulate() needs the trials, 'data'", fixed = TRUE)

  twice <- simulate(m, pars = ss_pars, data = ss_trials, nsim = 2, seed = 5)
  expect_identical(nrow(twice), 2L * nrow(ss_trials))
  expect_identical(twice$sim, rep(1:2, each = nrow(ss_trials)))

  ranked <- race_model(
    accumulators = list(a = accumulator("gamma"), b = accumulator("gamma"),
                        c = accumulator("gamma")),
    outcomes = list(A = ~ a, B = ~ b, C = ~ c),
    mixture = mixture(all = component(), no_c = component(off = "c"), weights = c(1, 1)),
    parameters = list(shape ~ 0 + accumulator, rate = 4, t0 = 0.1), ranks = 3)
  s <- simulate(ranked, pars = log(c(2, 3, 4)), data = 50, seed = 8, keep_component = TRUE)
  expect_identical(names(s), c("R", "rt", "R2", "rt2", "R3", "rt3", "component"))
  expect_identical(levels(s$R2), c("A", "B", "C"))
  expect_identical(levels(s$component), c("all", "no_c"))
  expect_true(all(is.na(s$R3[s$component == "no_c"])))
  expect_true(all(s$rt <= s$rt2 & s$rt2 <= s$rt3, na.rm = TRUE))
})

test_that("estimated weights reach the engine's weight columns", {
  m <- race_model(
    accumulators = list(a = accumulator("gamma"), b = accumulator("gamma")),
    outcomes = list(A = ~ a, B = ~ b),
    mixture = mixture(a_only = component(off = "b"), b_only = component(off = "a")),
    parameters = list(shape = 2, rate = 4, t0 = 0, weight ~ 0 + block))
  d <- data.frame(block = factor(rep(c("x", "y"), each = 2000)))
  s <- simulate(m, pars = c(weight.blockx = qlogis(0.2), weight.blocky = qlogis(0.9)), data = d,
                seed = 1)
  share_b <- tapply(s$R == "B", d$block, mean)
  expect_true(abs(share_b[["x"]] - 0.2) < 0.03 && abs(share_b[["y"]] - 0.9) < 0.03)
})

test_that("bad calls end in errors that name the problem", {
  m <- stop_signal()
  expect_error(simulate(m, pars = ss_pars), "simulate() needs the trials, 'data'", fixed = TRUE)
  expect_error(simulate(m, data = ss_trials), "simulate() needs the parameters, 'pars'",
               fixed = TRUE)
  expect_error(simulate(m, nsim = 0, pars = ss_pars, data = ss_trials),
               "'nsim' must be a whole number of at least 1", fixed = TRUE)
  expect_error(simulate(m, pars = ss_pars[-1], data = ss_trials),
               "'pars' lacks the parameter 'meanlog.matchFALSE'", fixed = TRUE)
  expect_error(simulate(m, pars = ss_pars, data = transform(ss_trials, SSD = -SSD)),
               "the onset ~SSD of accumulator 'stop' is negative in trial 2", fixed = TRUE)
  expect_error(simulate(m, pars = ss_pars, data = ss_trials[, "stimulus", drop = FALSE]),
               "the onset ~SSD of accumulator 'stop' uses 'SSD', which is not a column of the data",
               fixed = TRUE)
})

# Parameters from conditions: names, the engine's parameter matrix built from
# formulas, constants and transforms, and the checks of pars and data.

two_choice <- function(parameters, ...) {
  race_model(
    accumulators = list(
      left = accumulator("lognormal", response = "left", match = ~ stimulus == "left"),
      right = accumulator("lognormal", response = "right", match = ~ stimulus == "right")),
    outcomes = list(left = ~ left, right = ~ right),
    parameters = parameters, ...)
}

trials <- data.frame(stimulus = factor(c("left", "right", "right")),
                     difficulty = c(0.5, 1, 2))

test_that("formulas over trials and accumulators give readable names and matrix rows", {
  m <- two_choice(list(meanlog ~ 0 + stimulus:response, sdlog ~ match, t0 = 0.2))
  expect_identical(parameter_names(m, trials), c(
    "meanlog.stimulusleft:responseleft", "meanlog.stimulusright:responseleft",
    "meanlog.stimulusleft:responseright", "meanlog.stimulusright:responseright",
    "sdlog.(Intercept)", "sdlog.matchTRUE"))
  pars <- c("meanlog.stimulusleft:responseleft" = -1, "meanlog.stimulusright:responseleft" = -0.2,
            "meanlog.stimulusleft:responseright" = -0.3, "meanlog.stimulusright:responseright" = -0.9,
            "sdlog.(Intercept)" = log(0.6), "sdlog.matchTRUE" = log(0.5))
  # Rows: trial 1 left, trial 1 right, trial 2 left, ...
  expected <- cbind(q = 0, t0 = 0.2,
                    meanlog = c(-1, -0.3, -0.2, -0.9, -0.2, -0.9),
                    sdlog = c(0.3, 0.6, 0.6, 0.3, 0.6, 0.3))
  expect_equal(parameter_matrix(m, pars, trials), expected, tolerance = 1e-14)
  # By name in any order, or unnamed in the order of parameter_names().
  expect_identical(parameter_matrix(m, rev(pars), trials), parameter_matrix(m, pars, trials))
  expect_identical(parameter_matrix(m, unname(pars), trials), parameter_matrix(m, pars, trials))
})

test_that("subsets of accumulators, constants, offsets and transforms", {
  m <- race_model(
    accumulators = list(a = accumulator("lba"), b = accumulator("lba"), r = accumulator("rdm")),
    outcomes = list(A = ~ a, B = ~ b, R = ~ r),
    parameters = list(v[a, b] ~ difficulty, "v[r]" = 2, B ~ 1 + offset(log(difficulty)),
                      A = 0.5, sv ~ 1, s = 1, t0 ~ 1, q[a] ~ 1),
    transforms = c(sv = "identity"))
  expect_identical(parameter_names(m, trials), c(
    "v[a,b].(Intercept)", "v[a,b].difficulty", "B", "sv", "t0", "q[a]"))
  pars <- c("v[a,b].(Intercept)" = 1, "v[a,b].difficulty" = -0.5, B = log(0.8), sv = 0.9,
            t0 = log(0.15), "q[a]" = qlogis(0.2))
  pm <- parameter_matrix(m, pars, trials)
  expect_identical(colnames(pm), c("q", "t0", "par1", "par2", "par3", "par4"))
  d <- rep(trials$difficulty, each = 3)
  expected <- cbind(q = rep(c(0.2, 0, 0), 3), t0 = 0.15,
                    v = ifelse(rep(1:3, 3) == 3, 2, 1 - 0.5 * d), B = 0.8 * d, A = 0.5,
                    last = rep(c(0.9, 0.9, 1), 3))
  expect_equal(unname(pm), unname(expected), tolerance = 1e-14)
  # Without conditions: a number of trials.
  plain <- two_choice(list(meanlog ~ 0 + accumulator, sdlog = 1, t0 = 0))
  expect_identical(parameter_names(plain, 4), c("meanlog.accumulatorleft", "meanlog.accumulatorright"))
  expect_identical(dim(parameter_matrix(plain, c(0, 1), 4)), c(8L, 4L))
})

test_that("a shared trigger has one q for all its members", {
  m <- race_model(
    accumulators = list(a = accumulator("gamma"), b = accumulator("gamma"),
                        c = accumulator("gamma")),
    triggers = list(go = c("c", "a")),
    outcomes = list(A = ~ a, B = ~ b, C = ~ c),
    parameters = list(shape = 2, rate = 3, t0 = 0, q ~ 0 + accumulator))
  expect_identical(parameter_names(m, 2), c("q.accumulatorb", "q.accumulatorgo"))
  pm <- parameter_matrix(m, c(q.accumulatorb = qlogis(0.1), q.accumulatorgo = qlogis(0.3)), 2)
  expect_equal(pm[, "q"], rep(c(0.3, 0.1, 0.3), 2), tolerance = 1e-14)
  expect_error(race_model(
    accumulators = list(a = accumulator("gamma"), b = accumulator("gamma")),
    triggers = list(go = c("a", "b")), outcomes = list(A = ~ a, B = ~ b),
    parameters = list(shape = 2, rate = 3, t0 = 0, "q[a]" = 0.1)),
    "accumulator 'a' shares trigger 'go': give its q as q[go]", fixed = TRUE)
})

test_that("estimated mixture weights are log odds against the reference", {
  m <- race_model(
    accumulators = list(a = accumulator("gamma"), b = accumulator("gamma")),
    outcomes = list(A = ~ a, B = ~ b),
    mixture = mixture(both = component(), only_a = component(off = "b"),
                      only_b = component(off = "a")),
    parameters = list(shape = 2, rate = 3, t0 = 0, weight[only_a] ~ stimulus, weight[only_b] ~ 1))
  expect_identical(parameter_names(m, trials), c(
    "weight[only_a].(Intercept)", "weight[only_a].stimulusright", "weight[only_b]"))
  pm <- parameter_matrix(m, c(log(2), -log(2), log(3)), trials)
  expect_identical(colnames(pm)[5:6], c("weight[only_a]", "weight[only_b]"))
  # Trial 1: odds 2 and 3 against 1; trials 2 and 3: 1 and 3.
  w <- rbind(c(2, 3) / 6, c(1, 3) / 5, c(1, 3) / 5)
  expect_equal(unname(pm[, 5:6]), w[rep(1:3, each = 2), ], tolerance = 1e-14)
})

test_that("pars are checked by name, length and value", {
  m <- two_choice(list(meanlog ~ 0 + accumulator, sdlog ~ 1, t0 = 0.2))
  good <- c(meanlog.accumulatorleft = 0, meanlog.accumulatorright = 0, sdlog = 0)
  cases <- list(
    list(c(1, 2), paste0("'pars' has 2 values but the model has 3 parameters ",
                         "(meanlog.accumulatorleft, meanlog.accumulatorright, sdlog)")),
    list(c(good, extra = 1), paste0("'pars' has 'extra', which is not a parameter of the model ",
                                    "(meanlog.accumulatorleft, meanlog.accumulatorright, sdlog)")),
    list(good[-3], "'pars' lacks the parameter 'sdlog'"),
    list(c(good, sdlog = 1), "'pars' gives 'sdlog' twice"),
    list(replace(good, 2, NA), "the parameter 'meanlog.accumulatorright' in 'pars' is NA"),
    list(replace(good, 3, Inf), "the parameter 'sdlog' in 'pars' is Inf"),
    list(as.character(good), "'pars' must be a named numeric vector"),
    list(stats::setNames(good, c("a", "", "b")), "every value in 'pars' needs a name"))
  for (case in cases) {
    expect_error(parameter_matrix(m, case[[1L]], trials), case[[2L]], fixed = TRUE)
  }
  expect_error(parameter_matrix(m, c(good[1:2], sdlog = 800), trials),
               "sdlog of accumulator 'left' must be positive and finite, but 'sdlog ~ 1' gives Inf in trial 1",
               fixed = TRUE)
  ident <- two_choice(list(meanlog ~ 0 + accumulator, sdlog ~ difficulty, t0 = 0.2),
                      transforms = c(sdlog = "identity"))
  expect_error(parameter_matrix(ident, c(0, 0, 1, -0.8), trials),
               "sdlog of accumulator 'left' must be positive and finite, but 'sdlog ~ difficulty' gives -0.6 in trial 3",
               fixed = TRUE)
})

test_that("declarations and data are checked, naming the problem", {
  spec_error <- function(parameters, message, ...) {
    expect_error(two_choice(parameters, ...), message, fixed = TRUE)
  }
  spec_error(list(meanlog ~ 1, t0 = 0.2),
             "sdlog of accumulator 'left' has no value: give a formula or a constant for it in 'parameters'")
  spec_error(list(meanlog ~ 1, sdlog ~ 1, t0 = 0.2, "sdlog[right]" = 1),
             "sdlog of accumulator 'right' is given twice: by 'sdlog ~ 1' and by 'sdlog[right] = 1'")
  spec_error(list(meanlog ~ 1, sdlog ~ 1, t0 = 0.2, rate ~ 1),
             "the model has no parameter 'rate' (its parameters are q, t0, meanlog, sdlog)")
  spec_error(list(meanlog ~ 1, sdlog ~ 1, t0 = 0.2, weight ~ 1),
             "'weight' is a parameter only of a mixture with estimated weights")
  spec_error(list(meanlog ~ 1, sdlog ~ 1, t0 = 0.2, meanlog[up] ~ 1),
             "'up' in 'meanlog[up]' is not an accumulator")
  spec_error(list(meanlog ~ 1, sdlog ~ 1, t0 = -0.2),
             "t0 of accumulator 'left' must be at least 0 and finite, but the constant gives -0.2")
  spec_error(list(meanlog ~ 1, sdlog ~ 1, t0 = 0.2, "q" = 1.5),
             "q of accumulator 'left' must be between 0 and 1, but the constant gives 1.5")
  spec_error(list(meanlog ~ 1, sdlog ~ 1, t0 = 0.2, f(q) ~ 1),
             "cannot read the parameter 'f(q)'; write a parameter name such as sdlog, or sdlog[acc1, acc2] for some accumulators")
  spec_error(list(meanlog ~ 1, sdlog ~ 1, 0.2),
             "element 3 of 'parameters' must be a formula such as meanlog ~ condition or a named constant such as t0 = 0.2")
  spec_error(list(meanlog ~ 1, sdlog ~ 1, t0 = 0.2), "'transforms' names 'rate', which is not a parameter of the model (q, t0, meanlog, sdlog)",
             transforms = c(rate = "log"))
  spec_error(list(meanlog ~ 1, sdlog ~ 1, t0 = 0.2), "the transform of 'sdlog' must be \"identity\", \"log\" or \"logit\"",
             transforms = c(sdlog = "sqrt"))

  m <- two_choice(list(meanlog ~ 0 + stimulus:response, sdlog ~ condition, t0 = 0.2))
  expect_error(parameter_names(m, trials),
               "'sdlog ~ condition' uses 'condition', which is not a column of the data, the accumulator or a tag",
               fixed = TRUE)
  expect_error(parameter_names(m, list(stimulus = "left")),
               "'data' must be a data frame of trials (or a number of trials)", fixed = TRUE)
  m <- two_choice(list(meanlog ~ 0 + stimulus, sdlog ~ difficulty, t0 = 0.2))
  expect_error(parameter_names(m, transform(trials, difficulty = c(1, NA, 2))),
               "'sdlog ~ difficulty' is NA for sdlog of accumulator 'left' in trial 2 (a column it uses is NA there)",
               fixed = TRUE)
  expect_error(parameter_names(m, transform(trials, response = 1)),
               "the data has a column 'response', a name that formulas use for an accumulator tag; rename that column",
               fixed = TRUE)
  expect_error(parameter_names(two_choice(list(meanlog ~ 1, sdlog ~ difficulty + I(2 * difficulty),
                                              t0 = 0)), trials),
               "'sdlog ~ difficulty + I(2 * difficulty)' has coefficients that this data cannot tell apart ((Intercept), difficulty, I(2 * difficulty))",
               fixed = TRUE)
  expect_error(parameter_names(two_choice(list(meanlog ~ stimulus, sdlog = 1, t0 = 0)), trials[2:3, ]),
               "'meanlog ~ stimulus' cannot be used with this data: contrasts can be applied only to factors with 2 or more levels",
               fixed = TRUE)
})

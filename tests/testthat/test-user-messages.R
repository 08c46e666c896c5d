# Calls that once failed with messages from deep inside (or not at all):
# each now works as documented or stops in the user's terms.

msg_race <- function() {
  race_model(
    accumulators = list(a = accumulator("lognormal"), b = accumulator("lognormal")),
    outcomes = list(A = ~ a, B = ~ b),
    parameters = list(meanlog ~ 0 + accumulator, sdlog ~ 1, t0 = 0.2))
}
msg_pars <- c(meanlog.accumulatora = -0.6, meanlog.accumulatorb = -0.3, sdlog = log(0.5))

test_that("simulate(model, pars, data) works by position, as its help says", {
  m <- msg_race()
  d <- data.frame(block = rep(c("x", "y"), 10))
  named <- simulate(m, pars = msg_pars, data = d, seed = 3)
  expect_identical(simulate(m, unname(msg_pars), d, seed = 3), named)
  expect_identical(simulate(m, msg_pars, d, seed = 3), named)
  expect_identical(simulate(m, unname(msg_pars), data = d, seed = 3), named)
  expect_identical(simulate(m, unname(msg_pars), 20, seed = 3),
                   simulate(m, pars = msg_pars, data = 20, seed = 3))
  # nsim and seed follow pars and data by position.
  expect_identical(simulate(m, unname(msg_pars), d, 2, 3),
                   simulate(m, pars = msg_pars, data = d, nsim = 2, seed = 3))
  # With pars and data named, a leading number is still nsim.
  expect_identical(simulate(m, 2, pars = msg_pars, data = d, seed = 3),
                   simulate(m, nsim = 2, pars = msg_pars, data = d, seed = 3))
  expect_error(simulate(m, unname(msg_pars)), "simulate() needs the trials, 'data'",
               fixed = TRUE)
  expect_error(simulate(m, 2, data = d),
               "'pars' has 1 value but the model has 3 parameters (meanlog.accumulatora, meanlog.accumulatorb, sdlog)",
               fixed = TRUE)
})

test_that("an onset column of logical NA means an accumulator that never starts", {
  ss <- race_model(
    accumulators = list(go = accumulator("lognormal"),
                        stop = accumulator("lognormal", onset = ~ SSD)),
    outcomes = list(go = ~ guard(go, stop), stop = Tervalen::outcome(stop, map_to = NA)),
    parameters = list(meanlog ~ 0 + accumulator, sdlog ~ 1, t0 = 0.1))
  pars <- c(meanlog.accumulatorgo = log(0.5), meanlog.accumulatorstop = log(0.2), sdlog = log(0.3))
  logical_na <- data.frame(SSD = rep(NA, 300))
  numeric_na <- data.frame(SSD = rep(NA_real_, 300))
  expect_true(is.logical(logical_na$SSD))
  p <- response_probabilities(ss, pars, logical_na)
  expect_identical(p, response_probabilities(ss, pars, numeric_na))
  expect_equal(unname(p[1, ]), c(1, 0), tolerance = 1e-12)
  sim <- simulate(ss, pars, logical_na, seed = 1)
  expect_identical(sim[c("R", "rt")], simulate(ss, pars, numeric_na, seed = 1)[c("R", "rt")])
  expect_true(all(sim$R == "go"))
  # Only the go accumulator races: its own density.
  expect_equal(loglik(ss, pars, sim), dlnorm(sim$rt - 0.1, log(0.5), 0.3, log = TRUE),
               tolerance = 1e-8)
  expect_identical(loglik(ss, pars, sim), loglik(ss, pars, transform(sim, SSD = NA_real_)))
  # The stop parameter is unidentified here, so the fit warns about its
  # Hessian; the go estimates are those of the numeric column.
  f <- suppressWarnings(fit(ss, sim, starts = 1))
  g <- suppressWarnings(fit(ss, transform(sim, SSD = NA_real_), starts = 1))
  expect_identical(coef(f), coef(g))
})

test_that("a model whose every outcome means no response predicts none = 1 for any data", {
  m <- race_model(list(a = accumulator("lognormal"), b = accumulator("lognormal")),
                  outcomes = list(A = Tervalen::outcome(~ a, map_to = NA),
                                  B = Tervalen::outcome(~ b, map_to = NA)),
                  parameters = list(meanlog ~ 0 + accumulator, sdlog ~ 1, t0 = 0.1))
  none <- function(n) matrix(1, n, 1, dimnames = list(NULL, "none"))
  expect_identical(response_probabilities(m, msg_pars, 1), none(1))
  expect_identical(response_probabilities(m, msg_pars, 0), none(0))
  expect_identical(response_probabilities(m, msg_pars, data.frame(x = 1)), none(1))
  expect_identical(response_probabilities(m, msg_pars, data.frame(x = 1:3, R = NA, rt = NA)),
                   none(3))
})

test_that("bad model parts and forged models stop in the user's terms", {
  parts <- list(a = accumulator("lognormal"), b = accumulator("lognormal"))
  build <- function(parameters = list(meanlog ~ 1, sdlog ~ 1, t0 = 0.2), pools = list(),
                    outcomes = list(A = ~ a, B = ~ b)) {
    race_model(parts, outcomes = outcomes, pools = pools, parameters = parameters)
  }
  forged <- structure(list(), class = "tervalen_model")
  lacking <- msg_race()
  lacking$ranks <- NULL
  edited <- msg_race()
  edited$accumulators$a <- list(dist = "lognormal")
  d <- data.frame(R = "A", rt = 0.5)
  no_model <- "'model' is not a race model built by race_model(): it has no 'accumulators'"
  cases <- list(
    list(quote(build(pools = list(p = pool(c("a", "b"), k = 1e10)),
                     outcomes = list(A = ~ a, B = ~ p))),
         "pool 'p' needs 1e+10 of its 2 members"),
    list(quote(build(list(meanlog ~ 1, sdlog ~ 1, t0 = NA))),
         "the constant 't0' must be one number, not NA"),
    list(quote(build(list(meanlog ~ 1, sdlog ~ 1, t0 = NA_real_))),
         "the constant 't0' must be one number, not NA"),
    list(quote(build(list(meanlog ~ 1, sdlog ~ 1, t0 = "0.2"))),
         "the constant 't0' must be one number, not \"0.2\" (a string)"),
    list(quote(build(list(meanlog ~ 1, sdlog = list(0.5), t0 = 0.2))),
         "the constant 'sdlog' must be one number, not a value of class list"),
    list(quote(loglik(forged, msg_pars, d)), no_model),
    list(quote(make_loglik(forged, d)), no_model),
    list(quote(simulate(forged, msg_pars, 3)), no_model),
    list(quote(fit(forged, d)), no_model),
    list(quote(response_probabilities(forged, msg_pars, 1)), no_model),
    list(quote(parameter_names(forged, 1)), no_model),
    list(quote(parameter_matrix(forged, msg_pars, 1)), no_model),
    list(quote(print(forged)), no_model),
    list(quote(loglik(lacking, msg_pars, d)),
         "'model' is not a race model built by race_model(): it has no 'ranks'"),
    list(quote(loglik(edited, msg_pars, d)),
         "'model' is not a race model built by race_model(): its parts were changed by hand"),
    list(quote(loglik(list(), msg_pars, d)), "'model' must be a model made by race_model()"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse1(case[[1]]))
  }
})

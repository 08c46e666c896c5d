# Fits from data-based starts, the warnings of doubtful fits, and the
# natural scale of estimates.

two_race <- function(dist, parameters) {
  race_model(accumulators = list(a = accumulator(dist), b = accumulator(dist)),
             outcomes = list(A = ~ a, B = ~ b), parameters = parameters)
}

# Per family, a model and its generating values with times in units of k
# seconds (k = 1000: milliseconds). Times scale as k for the shifts and
# scales, and as sqrt(k) for diffusion thresholds at a fixed noise.
recovery_cases <- list(
  lognormal = function(k) list(
    model = two_race("lognormal", list(meanlog ~ 0 + accumulator, sdlog ~ 1, t0 ~ 1)),
    truth = c(meanlog.accumulatora = -0.6 + log(k), meanlog.accumulatorb = -0.3 + log(k),
              sdlog = log(0.5), t0 = log(0.2 * k))),
  gamma = function(k) list(
    model = two_race("gamma", list(shape ~ 1, rate ~ 0 + accumulator, t0 ~ 1)),
    truth = c(shape = log(4), rate.accumulatora = log(9 / k), rate.accumulatorb = log(7 / k),
              t0 = log(0.2 * k))),
  exgauss = function(k) list(
    model = two_race("exgauss", list(mu ~ 0 + accumulator, sigma ~ 1, tau ~ 1, t0 = 0)),
    truth = c(mu.accumulatora = 0.5 * k, mu.accumulatorb = 0.6 * k, sigma = log(0.05 * k),
              tau = log(0.15 * k))),
  lba = function(k) list(
    model = two_race("lba", list(v ~ 0 + accumulator, B ~ 1, A ~ 1, sv = 1, t0 ~ 1)),
    truth = c(v.accumulatora = 2.5, v.accumulatorb = 1.2, B = log(0.6 * k), A = log(0.4 * k),
              t0 = log(0.2 * k))),
  rdm = function(k) list(
    model = two_race("rdm", list(v ~ 0 + accumulator, B ~ 1, A = 0.3 * sqrt(k), s = 1, t0 ~ 1)),
    truth = c(v.accumulatora = log(3 / sqrt(k)), v.accumulatorb = log(2 / sqrt(k)),
              B = log(sqrt(k)), t0 = log(0.2 * k))))

test_that("default starts recover every family in seconds and in milliseconds", {
  for (family in names(recovery_cases)) {
    for (k in c(1, 1000)) {
      case <- recovery_cases[[family]](k)
      d <- simulate(case$model, pars = case$truth, data = 300, seed = 3)
      label <- paste(family, "with times in units of", k / 1000, "s")
      f <- with_warnings_as_errors(fit(case$model, d))
      expect_identical(f$convergence, 0L, label = label)
      expect_recovers(f, case$truth, label)
      expect_gte(f$loglik, sum(loglik(case$model, case$truth, d)) - 1e-3)
    }
  }
})

test_that("the default start follows the data", {
  # Lognormal: t0 at a fraction of the fastest response, meanlog and sdlog
  # from the log times after it; gamma: shape and rate from their moments.
  # Every level of a factor starts at the same value.
  starts <- list(
    lognormal = function(dt) c(rep(log(median(dt)), 2), log(min(max(sd(log(dt)), 0.1), 2))),
    gamma = function(dt) {
      shape <- min(max(mean(dt)^2 / var(dt), 0.5), 100)
      c(log(shape), rep(log(shape / mean(dt)), 2))
    })
  for (family in names(starts)) {
    case <- recovery_cases[[family]](1)
    d <- simulate(case$model, pars = case$truth, data = 300, seed = 4)
    # Only the start is read: the one-step fit warns of course.
    f <- suppressWarnings(fit(case$model, d, starts = 1, control = list(iter.max = 1, eval.max = 1)))
    # Of t0 at 0.5, 0.8 and 0.2 of the fastest response, the start with the
    # highest log-likelihood.
    candidates <- lapply(c(0.5, 0.8, 0.2), function(fraction) {
      t0 <- fraction * min(d$rt)
      stats::setNames(c(starts[[family]](d$rt - t0), log(t0)), names(case$truth))
    })
    values <- vapply(candidates, function(s) sum(loglik(case$model, s, d)), 0)
    expect_equal(f$start, candidates[[which.max(values)]], tolerance = 1e-12, label = family)
  }
  # Responses all faster than a constant t0 leave every candidate at the
  # floor: the start falls back to 0.
  m <- two_race("lognormal", list(meanlog ~ 1, sdlog ~ 1, t0 = 0.5))
  d <- data.frame(R = c("A", "B", "A"), rt = c(0.3, 0.4, 0.45))
  f <- suppressWarnings(fit(m, d, starts = 1, control = list(iter.max = 1, eval.max = 1)))
  expect_identical(f$start, c(meanlog = 0, sdlog = 0))
})

test_that("doubtful fits warn in full", {
  lognormal <- two_race("lognormal", list(meanlog ~ 1, sdlog ~ 1, t0 ~ 1))
  with_fast <- simulate(lognormal, pars = c(-1, log(0.4), log(0.3)), data = 100, seed = 1)
  # Two trials faster than the rest: t0 below them is a lower maximum.
  with_fast$rt[1:2] <- c(0.08, 0.1)
  # The LBA is unchanged when v, sv, B and A are multiplied by one number.
  lba <- two_race("lba", list(v ~ 0 + accumulator, B ~ 1, A ~ 1, sv ~ 1, t0 = 0.2))
  lba_data <- simulate(lba, pars = c(2, 1, log(0.5), log(0.4), 0), data = 200, seed = 1)
  # From 0 on the fitting scale, times in milliseconds are all at the floor.
  ms <- recovery_cases$lognormal(1000)
  ms_data <- simulate(ms$model, pars = ms$truth, data = 300, seed = 3)
  cases <- list(
    list(fit = function() fit(ms$model, ms_data, start = ms$truth * 0, starts = 1),
         messages = c(paste("the Hessian of the log-likelihood at the estimates is not positive",
                            "definite (flattest along meanlog.accumulatora): standard errors are",
                            "NA"),
                      paste("300 trials have the floor log-likelihood min_ll = -23.03 at the",
                            "estimates: the model gives them almost no probability"))),
    list(fit = function() fit(lognormal, with_fast, starts = 1, control = list(iter.max = 2)),
         messages = c(paste("the optimiser did not converge from the best of 1 start (nlminb:",
                            "iteration limit reached without convergence (10)); the estimates",
                            "may not be a maximum of the log-likelihood"),
                      paste("2 trials have the floor log-likelihood min_ll = -23.03 at the",
                            "estimates: the model gives them almost no probability"))),
    list(fit = function() fit(lognormal, with_fast),
         messages = c(paste("1 of 3 starts converged to a lower maximum of the log-likelihood",
                            "than the best (-6.82); the best may also be a local maximum"),
                      paste("2 trials are faster than t0 at the estimates: their log-likelihood",
                            "is the floor min_ll = -23.03"))),
    list(fit = function() fit(lba, lba_data),
         messages = c(paste("starts 1 and 3 reach the same log-likelihood at different",
                            "parameters (v.accumulatora differs by 0.22): the data may not",
                            "identify all parameters"),
                      paste("the Hessian of the log-likelihood at the estimates is not positive",
                            "definite (flattest along v.accumulatora): standard errors are NA"))))
  for (case in cases) {
    out <- collect_warnings(case$fit())
    expect_identical(out$messages, case$messages)
  }
  # Without a positive definite Hessian no standard error is 0.
  f <- suppressWarnings(fit(lba, lba_data))
  expect_true(all(is.na(vcov(f))))
  expect_true(all(is.na(summary(f)$coefficients[, c("Std. Error", "z value")])))
  expect_true(all(is.na(summary(f)$natural[, "Std. Error"])))
  expect_output(print(summary(f)), "v.accumulatora +[-0-9.]+ +NA +NA")
})

test_that("fits refuse data without trials and weights that the data cannot inform", {
  m <- race_model(
    accumulators = list(a = accumulator("lognormal"), b = accumulator("lognormal")),
    outcomes = list(A = ~ a, B = ~ b), mixture = mixture(x = component(), y = component(off = "b")),
    parameters = list(meanlog ~ 0 + accumulator, sdlog ~ 1, t0 = 0.2, weight ~ 1))
  d <- simulate(m, pars = c(-0.5, -0.3, log(0.5), 0), data = 100, seed = 1, keep_component = TRUE)
  expect_error(fit(m, d[0, ]), "'data' has no trials", fixed = TRUE)
  expect_error(fit(m, d), paste(
    "'data' has a column 'component' that names the component of every trial, so the mixture",
    "weights cannot be estimated (the likelihood of a trial given its component does not depend",
    "on them); drop the column to estimate the weights from the responses, or fix the weights in",
    "mixture()"), fixed = TRUE)
  # With some components unknown, those trials inform the weights.
  d$component[1:50] <- NA
  f <- make_loglik(m, d)
  expect_false(f(c(-0.5, -0.3, log(0.5), 0)) == f(c(-0.5, -0.3, log(0.5), 2)))
})

test_that("natural-scale standard errors and intervals follow the transforms", {
  m <- race_model(
    accumulators = list(a = accumulator("lognormal"), b = accumulator("lognormal")),
    outcomes = list(A = ~ a, B = ~ b), mixture = mixture(x = component(), y = component(off = "b")),
    parameters = list(meanlog ~ 0 + accumulator, sdlog ~ 1, t0 ~ 1, weight ~ 1))
  d <- simulate(m, pars = c(-0.5, -0.3, log(0.5), log(0.2), 0), data = 300, seed = 1)
  f <- with_warnings_as_errors(fit(m, d))
  # The natural values as the model defines them, differentiated numerically.
  natural <- function(b) c(b[1:2], exp(b[3:4]), 1 / (1 + exp(-b[[5]])))
  b <- coef(f)
  h <- 1e-6
  jacobian <- vapply(seq_along(b), function(j) {
    e <- replace(numeric(length(b)), j, h)
    (natural(b + e) - natural(b - e)) / (2 * h)
  }, numeric(length(b)))
  s <- summary(f)$natural
  expect_identical(rownames(s), names(b))
  expect_equal(unname(s[, "Estimate"]), unname(natural(b)), tolerance = 1e-12)
  expect_equal(unname(s[, "Std. Error"]),
               unname(sqrt(diag(jacobian %*% vcov(f) %*% t(jacobian)))), tolerance = 1e-6)

  se <- sqrt(diag(vcov(f)))
  wald <- cbind(b - qnorm(0.95) * se, b + qnorm(0.95) * se)
  fitting <- confint(f, level = 0.9)
  expect_identical(colnames(fitting), c("5 %", "95 %"))
  expect_equal(unname(fitting), unname(wald), tolerance = 1e-12)
  nat <- confint(f, level = 0.9, scale = "natural")
  expect_equal(unname(nat), unname(rbind(wald[1:2, ], exp(wald[3:4, ]), plogis(wald[5, ]))),
               tolerance = 1e-12)
  expect_equal(confint(f, "sdlog"), confint(f)["sdlog", , drop = FALSE])
  expect_error(confint(f, "shape"), "'parm' names 'shape', which is not a coefficient of the fit",
               fixed = TRUE)
  expect_output(print(summary(f)), "Parameters (natural scale, delta-method standard errors):",
                fixed = TRUE)
  # A contrast is no parameter value: only intercepts and factor levels
  # without intercept have a natural scale.
  contrast <- two_race("lognormal", list(meanlog ~ accumulator, sdlog ~ 1, t0 = 0.2))
  g <- fit(contrast, simulate(contrast, pars = c(-0.5, 0.2, log(0.5)), data = 100, seed = 2),
           starts = 1)
  expect_identical(rownames(summary(g)$natural), "sdlog")
  expect_identical(rownames(confint(g, scale = "natural")), "sdlog")
})

test_that("fitted and residuals point to predict", {
  m <- two_race("lognormal", list(meanlog ~ 1, sdlog ~ 1, t0 = 0.2))
  f <- fit(m, simulate(m, pars = c(-0.5, log(0.5)), data = 50, seed = 1), starts = 1)
  expect_error(fitted(f), paste("a race model has no fitted value per trial; use predict() for",
                                "the predicted response probabilities and response-time quantiles",
                                "per condition"), fixed = TRUE)
  expect_error(residuals(f), paste("a race model has no residuals per trial; compare the data",
                                   "with predict() (predicted response probabilities and",
                                   "response-time quantiles per condition) or plot()"),
               fixed = TRUE)
})

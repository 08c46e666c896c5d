# The user's verbs for described models: loglik, make_loglik, fit and its
# methods, predict and plot.

two_choice <- function() {
  race_model(
    accumulators = list(a = accumulator("lognormal"), b = accumulator("lognormal")),
    outcomes = list(A = ~ a, B = ~ b),
    parameters = list(meanlog ~ 0 + accumulator, sdlog ~ 1, t0 = 0.2))
}
two_choice_truth <- c(meanlog.accumulatora = -0.6, meanlog.accumulatorb = -0.3,
                      sdlog = log(0.5))

test_that("loglik of a lognormal race is the closed form, trial by trial", {
  m <- two_choice()
  d <- simulate(m, pars = two_choice_truth, data = 200, seed = 3)
  winner <- ifelse(d$R == "A", -0.6, -0.3)
  loser <- ifelse(d$R == "A", -0.3, -0.6)
  expected <- dlnorm(d$rt - 0.2, winner, 0.5, log = TRUE) +
    plnorm(d$rt - 0.2, loser, 0.5, lower.tail = FALSE, log.p = TRUE)
  expect_equal(loglik(m, two_choice_truth, d), expected, tolerance = 1e-6)

  f <- make_loglik(m, d)
  expect_identical(attr(f, "parameter_names"), names(two_choice_truth))
  expect_equal(f(two_choice_truth), sum(expected), tolerance = 1e-6)
  expect_equal(f(two_choice_truth, per_trial = TRUE), expected, tolerance = 1e-6)
  # Unnamed values are read in the model's order.
  expect_equal(f(unname(two_choice_truth)), sum(expected), tolerance = 1e-6)
})

test_that("response probabilities are the closed form, with onsets per trial", {
  m <- two_choice()
  p <- response_probabilities(m, two_choice_truth, data.frame(x = 1:3))
  expect_identical(dim(p), c(3L, 3L))
  expect_identical(colnames(p), c("A", "B", "none"))
  expect_equal(p[, "A"], rep(pnorm((-0.3 + 0.6) / (0.5 * sqrt(2))), 3), tolerance = 1e-6)
  expect_equal(p[, "none"], rep(0, 3), tolerance = 1e-6)
  # A stop accumulator that starts at a per-trial delay: later delays leave
  # more responses.
  ss <- race_model(
    accumulators = list(go = accumulator("lognormal"), stop = accumulator("lognormal", onset = ~ SSD)),
    outcomes = list(go = ~ guard(go, stop), stop = Tervalen::outcome(stop, map_to = NA)),
    parameters = list(meanlog ~ 0 + accumulator, sdlog = 0.3, t0 = 0))
  pars <- c(meanlog.accumulatorgo = log(0.5), meanlog.accumulatorstop = log(0.2))
  q <- response_probabilities(ss, pars, data.frame(SSD = c(0.1, 0.3, 0.6)))
  expect_true(all(diff(q[, "go"]) > 0))
  expect_equal(q[, "go"] + q[, "none"], rep(1, 3), tolerance = 1e-12)
  exact <- vapply(c(0.1, 0.3, 0.6), function(ssd) integrate(function(t)
    dlnorm(t, log(0.5), 0.3) * plnorm(t - ssd, log(0.2), 0.3, lower.tail = FALSE), 0, Inf)$value,
    numeric(1))
  expect_equal(q[, "go"], exact, tolerance = 1e-5)
})

test_that("bad data and parameters are refused in the user's terms", {
  m <- two_choice()
  d <- simulate(m, pars = two_choice_truth, data = 5, seed = 1)
  cases <- list(
    list(d[, c("rt"), drop = FALSE], "'data' needs a column 'R' with the observed responses"),
    list(d[, c("R"), drop = FALSE], "'data' needs a column 'rt' with the response times"),
    list(transform(d, R = c("A", "B", "C", "A", "B")),
         "data column 'R' has 'C' in trial 3, which is not a response of the model (A, B)"),
    list(transform(d, rt = c(0.5, -1, 0.5, 0.5, 0.5)),
         "data column 'rt' has -1 in trial 2; response times are at least 0 (NA when not observed)"),
    list(transform(d, rt = as.character(rt)), "data column 'rt' must be numeric"),
    list(as.list(d), "'data' must be a data frame of trials"))
  for (case in cases) {
    expect_error(loglik(m, two_choice_truth, case[[1]]), case[[2]], fixed = TRUE)
  }
  expect_error(loglik(m, two_choice_truth[1:2], d),
               "'pars' lacks the parameter 'sdlog'", fixed = TRUE)
  expect_error(loglik(m, two_choice_truth, d, min_ll = "low"), "'min_ll' must be one number",
               fixed = TRUE)
  expect_error(fit(m, d, starts = 0), "'starts' must be a whole number of at least 1", fixed = TRUE)
  expect_error(fit(m, d, start = two_choice_truth[1:2]),
               "'start' lacks the parameter 'sdlog'", fixed = TRUE)
  expect_error(fit(m, d, by = "subject"), "'by' must name a column of the data", fixed = TRUE)
})

# Recovery: estimates within three standard errors of the generating values.
expect_recovers <- function(f, truth) {
  se <- sqrt(diag(vcov(f)))
  expect_true(all(is.finite(se)))
  z <- (coef(f)[names(truth)] - truth) / se[names(truth)]
  expect_true(all(abs(z) < 3), label = paste(names(truth), format(z, digits = 3), collapse = ", "))
}

test_that("fits recover a lognormal race, and logLik, AIC and BIC agree with loglik", {
  m <- two_choice()
  d <- simulate(m, pars = two_choice_truth, data = 2000, seed = 11)
  f <- fit(m, d, starts = 2)
  expect_s3_class(f, "tervalen_fit")
  expect_identical(f$convergence, 0L)
  expect_recovers(f, two_choice_truth)
  ll <- sum(loglik(m, coef(f), d))
  expect_equal(as.numeric(logLik(f)), ll, tolerance = 1e-8)
  expect_identical(attr(logLik(f), "df"), 3L)
  expect_identical(nobs(f), 2000L)
  expect_equal(AIC(f), -2 * ll + 2 * 3, tolerance = 1e-8)
  expect_equal(BIC(f), -2 * ll + log(2000) * 3, tolerance = 1e-8)
  s <- summary(f)
  expect_identical(colnames(s$coefficients), c("Estimate", "Std. Error", "z value"))
  expect_output(print(s), "log-likelihood")
  expect_output(print(f), "Race model fit by maximum likelihood")
})

test_that("fits recover an LBA race with a condition effect on the drift", {
  m <- race_model(
    accumulators = list(left = accumulator("lba", match = ~ stimulus == "left"),
                        right = accumulator("lba", match = ~ stimulus == "right")),
    outcomes = list(left = ~ left, right = ~ right),
    parameters = list(v ~ 0 + match, B ~ 1, A = 0.5, sv = 1, t0 = 0.2))
  trials <- data.frame(stimulus = factor(rep(c("left", "right"), 1000)))
  names <- parameter_names(m, trials)
  truth <- stats::setNames(c(0.8, 2.2, log(0.6)), names)
  d <- simulate(m, pars = truth, data = trials, seed = 21)
  f <- fit(m, d, starts = 2)
  expect_recovers(f, truth)
})

test_that("fits recover a stop-signal model with go failures", {
  m <- race_model(
    accumulators = list(
      go_left = accumulator("lognormal", match = ~ stimulus == "left"),
      go_right = accumulator("lognormal", match = ~ stimulus == "right"),
      stop = accumulator("exgauss", onset = ~ SSD)),
    triggers = list(go = c("go_left", "go_right")),
    outcomes = list(left = ~ guard(go_left, stop), right = ~ guard(go_right, stop),
                    stop = Tervalen::outcome(stop, map_to = NA)),
    parameters = list(meanlog ~ 0 + match, sdlog = 0.4, "t0[go_left,go_right]" = 0.2,
                      "t0[stop]" = 0, mu ~ 1, sigma = 0.05, tau = 0.05, q[go] ~ 1))
  trials <- data.frame(stimulus = factor(rep(c("left", "right"), 1000)),
                       SSD = rep(c(NA, 0.1, NA, 0.25, NA), 400))
  names <- parameter_names(m, trials)
  truth <- stats::setNames(c(-0.3, -0.9, 0.2, qlogis(0.1)), names)
  d <- simulate(m, pars = truth, data = trials, seed = 31)
  f <- fit(m, d, start = truth * 0.8, starts = 1)
  expect_recovers(f, truth)
})

test_that("predict gives response probabilities and quantiles per condition", {
  m <- two_choice()
  d <- simulate(m, pars = two_choice_truth, data = 400, seed = 5)
  d$block <- rep(c("x", "y"), 200)
  f <- fit(m, d, starts = 1)
  frame <- predict(f, conditions = "block")
  expect_identical(names(frame), c("block", "response", "kind", "source", "level", "time",
                                   "probability", "n"))
  p <- frame[frame$kind == "cdf" & frame$time == Inf & frame$source == "predicted", ]
  expect_identical(nrow(p), 6L)
  expect_identical(as.character(p$response), rep(c("A", "B", "none"), 2))
  expect_equal(as.vector(tapply(p$probability, p$block, sum)), c(1, 1), tolerance = 1e-6)
  # The quantiles invert the defective CDF of each response.
  q <- frame[frame$kind == "quantile" & frame$source == "predicted" & frame$block == "x" &
               frame$response == "A", ]
  a <- list(p = p$probability[p$block == "x" & p$response == "A"],
            q0.5 = q$time[q$level == 0.5])
  mu <- coef(f)[c("meanlog.accumulatora", "meanlog.accumulatorb")]
  sd <- exp(coef(f)[["sdlog"]])
  joint <- function(t) integrate(function(u) dlnorm(u - 0.2, mu[[1]], sd) *
                                   plnorm(u - 0.2, mu[[2]], sd, lower.tail = FALSE),
                                 0.2, t)$value
  expect_equal(joint(Inf), a$p, tolerance = 1e-5)
  expect_equal(joint(a$q0.5), 0.5 * a$p, tolerance = 1e-4)
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  expect_invisible(plot(f, conditions = "block"))
  grDevices::dev.off()
  expect_gt(file.size(file), 0)
})

test_that("fits by subject run per part and collect their coefficients", {
  m <- two_choice()
  d <- rbind(cbind(simulate(m, pars = two_choice_truth, data = 300, seed = 7), subject = "s1"),
             cbind(simulate(m, pars = two_choice_truth + 0.2, data = 300, seed = 8), subject = "s2"))
  fits <- fit(m, d, by = "subject", starts = 1)
  expect_s3_class(fits, "tervalen_fits")
  expect_identical(rownames(coef(fits)), c("s1", "s2"))
  expect_equal(coef(fits)["s1", ], coef(fit(m, d[d$subject == "s1", ], starts = 1)),
               tolerance = 1e-8)
})

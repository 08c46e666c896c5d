# Hierarchical estimation: the Gibbs steps of the group level against their
# closed forms, the particle step against a conjugate normal posterior,
# recovery of a simulated hierarchical lognormal race, the methods of the
# samples and the argument checks.

# A statistic within `k` Monte Carlo standard errors of its expected value.
expect_within_mcse <- function(estimate, expected, mcse, k = 5, label = "") {
  ok <- abs(estimate - expected) <= k * mcse
  expect(all(ok), sprintf("%s: %s differs from %s by more than %g MC standard errors (%s)",
                          label, paste(format(estimate, digits = 4), collapse = " "),
                          paste(format(expected, digits = 4), collapse = " "), k,
                          paste(format(mcse, digits = 3), collapse = " ")))
}

test_that("each Gibbs step draws from its closed-form conditional", {
  set.seed(11)
  free <- c("x", "y")
  prior <- Tervalen:::complete_prior(
    hierarchical_prior(mean = c(x = 0.5, y = -1), variance = c(x = 2, y = 0.5), nu = 4,
                       scale = c(x = 1, y = 0.3)), free)
  alpha <- matrix(c(0.1, 0.4, 0.9, -0.2, 0.3, -1.2, -0.8, -0.5, -1.5, -0.9), 5, 2,
                  dimnames = list(NULL, free))
  sigma <- matrix(c(0.3, 0.1, 0.1, 0.2), 2)
  sigma_inv <- solve(sigma)
  n <- 20000

  # mu | alpha, Sigma: normal with precision prior + J Sigma^-1.
  V <- solve(diag(c(1 / 2, 1 / 0.5)) + 5 * sigma_inv)
  m <- V %*% (diag(c(1 / 2, 1 / 0.5)) %*% c(0.5, -1) + sigma_inv %*% colSums(alpha))
  mu <- t(replicate(n, Tervalen:::gibbs_mu(alpha, sigma_inv, prior)))
  expect_within_mcse(colMeans(mu), drop(m), sqrt(diag(V) / n), label = "mean of mu")
  # The variance of a normal sample has standard error var * sqrt(2 / n).
  expect_within_mcse(diag(stats::cov(mu)), diag(V), diag(V) * sqrt(2 / n), label = "var of mu")
  expect_within_mcse(stats::cor(mu)[1, 2], stats::cov2cor(V)[1, 2],
                     (1 - stats::cov2cor(V)[1, 2]^2) / sqrt(n), label = "cor of mu")

  # Sigma | mu, alpha, a: inverse Wishart with nu + p - 1 + J degrees of
  # freedom and scale 2 nu diag(1/a) + S, whose mean is scale / (df - p - 1).
  a <- c(0.7, 1.6)
  centre <- c(0.2, -0.8)
  scale <- diag(2 * 4 / a) + crossprod(sweep(alpha, 2, centre))
  df <- 4 + 2 - 1 + 5
  draws <- replicate(n, Tervalen:::gibbs_sigma(alpha, centre, a, prior)$sigma)
  mean_sigma <- apply(draws, c(1, 2), mean)
  mcse <- apply(draws, c(1, 2), stats::sd) / sqrt(n)
  expect_within_mcse(c(mean_sigma), c(scale / (df - 2 - 1)), c(mcse), label = "mean of Sigma")
  inverse_ok <- Tervalen:::gibbs_sigma(alpha, centre, a, prior)
  expect_equal(inverse_ok$sigma %*% inverse_ok$sigma_inv, diag(2))

  # a_k | Sigma: inverse gamma with shape (nu + p) / 2 and rate
  # nu (Sigma^-1)_kk + 1 / scale_k^2; compared through its CDF.
  a_draws <- t(replicate(n, Tervalen:::gibbs_a(sigma_inv, prior)))
  rate <- 4 * diag(sigma_inv) + 1 / c(1, 0.3)^2
  for (k in 1:2) {
    # The empirical CDF at the true quartiles.
    points <- 1 / stats::qgamma(c(0.75, 0.5, 0.25), shape = 3, rate = rate[[k]])
    empirical <- vapply(points, function(x) mean(a_draws[, k] <= x), 0)
    expect_within_mcse(empirical, c(0.25, 0.5, 0.75), sqrt(c(0.25, 0.5, 0.75) *
                                                            c(0.75, 0.5, 0.25) / n),
                       label = paste("CDF of a", k))
  }
})

test_that("the particle step leaves a conjugate normal posterior invariant in every stage", {
  # With a normal likelihood N(y; x, Lambda) and the group N(mu, Sigma), a
  # participant's posterior is normal with known mean and covariance.
  mu <- c(0.3, -0.5)
  sigma <- matrix(c(0.5, 0.2, 0.2, 0.4), 2)
  y <- c(1, 0.2)
  lambda <- matrix(c(0.2, -0.05, -0.05, 0.1), 2)
  V <- solve(solve(sigma) + solve(lambda))
  m <- drop(V %*% (solve(sigma) %*% mu + solve(lambda) %*% y))
  f <- function(P) {
    z <- backsolve(chol(lambda), t(P) - y, transpose = TRUE)
    -0.5 * colSums(z^2)
  }
  stages <- list(burn = c(0.5, 0.5, 0), sample = c(0.1, 0.2, 0.7))
  for (stage in names(stages)) {
    set.seed(3)
    common <- list(token = paste("conjugate", stage), mu = mu, chol_sigma = chol(sigma),
                   epsilon = 0.5, mix = stages[[stage]], particles = 8L,
                   fixed = numeric(0), free = c("x", "y"), all = c("x", "y"))
    holder <- new.env()
    holder$f <- f
    # A conditional proposal deliberately off centre and too narrow.
    task <- list(key = "p1", holder = holder, alpha = c(3, 3), cond_mean = m + c(0.2, -0.1),
                 cond_chol = chol(V / 2))
    n <- 12000
    chain <- matrix(NA_real_, n, 2)
    for (i in seq_len(n)) {
      r <- Tervalen:::particle_step(task, common)
      task$alpha <- r$alpha
      chain[i, ] <- r$alpha
    }
    chain <- chain[-(1:500), ]
    for (k in 1:2) {
      expect_within_mcse(mean(chain[, k]), m[[k]], posterior::mcse_mean(chain[, k]),
                         label = paste(stage, "mean", k))
      expect_within_mcse(stats::sd(chain[, k]), sqrt(V[k, k]), posterior::mcse_sd(chain[, k]),
                         label = paste(stage, "sd", k))
    }
  }
})

test_that("a worker keeps the first likelihood function of each participant for a run", {
  on.exit(Tervalen:::clear_sampler_registry("run 2"))
  f1 <- function(P) 1
  f2 <- function(P) 2
  expect_identical(Tervalen:::registered_loglik("run 1", "p", f1), f1)
  expect_identical(Tervalen:::registered_loglik("run 1", "p", f2), f1)
  expect_identical(Tervalen:::registered_loglik("run 1", "q", f2), f2)
  # A new run forgets the functions of the last.
  expect_identical(Tervalen:::registered_loglik("run 2", "p", f2), f2)
})

# 20 participants x 400 trials of a two-choice lognormal race whose
# coefficients vary with group SDs 0.3 on the fitting scale.
hierarchical_race <- function() {
  model <- race_model(
    accumulators = list(a = accumulator("lognormal", match = ~ stimulus == "a"),
                        b = accumulator("lognormal", match = ~ stimulus == "b")),
    outcomes = list(A = ~ a, B = ~ b),
    parameters = list(meanlog ~ 0 + match, sdlog ~ 1, t0 = 0.2))
  mu <- c(meanlog.matchFALSE = -0.2, meanlog.matchTRUE = -0.8, sdlog = log(0.4))
  set.seed(1)
  truth <- t(replicate(20, mu + stats::rnorm(3, sd = 0.3)))
  trials <- data.frame(stimulus = factor(rep(c("a", "b"), 200)))
  data <- do.call(rbind, lapply(1:20, function(s) {
    cbind(subject = s, simulate(model, pars = truth[s, ], data = trials, seed = s))
  }))
  list(model = model, mu = mu, truth = truth, data = data)
}

# The first n trials of participants 1 to `subjects`.
first_trials <- function(h, subjects, n) {
  h$data[h$data$subject <= subjects & stats::ave(h$data$subject, h$data$subject, FUN = seq_along) <= n, ]
}

test_that("the sampler recovers a hierarchical lognormal race and agrees with fits by participant", {
  h <- hierarchical_race()
  s <- sample_hierarchical(h$model, h$data, iterations = c(burn = 60, adapt = 60, sample = 150),
                           particles = 20, chains = 2, seed = 1)
  expect_s3_class(s, "tervalen_samples")
  group <- summary(s)$group[paste0("mu[", names(h$mu), "]"), ]
  inside <- h$mu >= group[, "Q2.5"] & h$mu <= group[, "Q97.5"]
  expect_gte(mean(inside), 0.8)

  est <- coef(s)
  expect_identical(dim(est), c(20L, 3L))
  expect_identical(rownames(est), as.character(1:20))
  for (k in names(h$mu)) expect_gt(stats::cor(est[, k], h$truth[, k]), 0.9)

  fits <- fit(h$model, h$data, by = "subject")
  draws <- posterior::summarise_draws(as_draws(s, "participants"), mean, sd)
  expect_identical(draws$variable[1:2], c("alpha[1,meanlog.matchFALSE]", "alpha[2,meanlog.matchFALSE]"))
  post_mean <- matrix(draws$mean, 20)
  post_sd <- matrix(draws$sd, 20)
  expect_equal(post_mean, unname(est), tolerance = 1e-12)
  expect_gte(mean(abs(coef(fits)[, names(h$mu)] - post_mean) < 2 * post_sd), 0.8)
})

test_that("samples are reproducible from the seed, sequentially and on parallel workers", {
  h <- hierarchical_race()
  small <- first_trials(h, 4, 100)
  run <- function(seed) {
    suppressWarnings(sample_hierarchical(h$model, small,
                                         iterations = c(burn = 5, adapt = 15, sample = 5),
                                         particles = 5, chains = 2, seed = seed))
  }
  set.seed(99)
  before <- stats::runif(1)
  set.seed(99)
  a <- run(7)
  # The caller's random state is left as it was.
  expect_identical(stats::runif(1), before)
  # Two worker processes, each preparing its participants' functions.
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  b <- run(7)
  future::plan(old_plan)
  expect_identical(a$mu, b$mu)
  expect_identical(a$alpha, b$alpha)
  expect_false(identical(a$alpha, run(8)$alpha))
  # The stages are kept in order with every draw.
  expect_identical(as.character(a$stage), rep(c("burn", "adapt", "sample"), c(5, 15, 5)))
  expect_identical(dim(a$sigma), c(25L, 2L, 3L, 3L))
})

test_that("summary, print, as_draws and coef describe the sampling stage on both scales", {
  h <- hierarchical_race()
  small <- first_trials(h, 5, 200)
  s <- suppressWarnings(sample_hierarchical(h$model, small, fixed = c(meanlog.matchFALSE = -0.2),
                                            iterations = c(burn = 20, adapt = 20, sample = 30),
                                            particles = 10, chains = 2, seed = 2))
  keep <- s$stage == "sample"
  expect_identical(s$free, c("meanlog.matchTRUE", "sdlog"))

  d <- as_draws(s)
  expect_s3_class(d, "draws_array")
  expect_identical(posterior::variables(d), c("mu[meanlog.matchTRUE]", "mu[sdlog]",
                                              "sd[meanlog.matchTRUE]", "sd[sdlog]"))
  expect_identical(posterior::niterations(d), 30L)
  expect_identical(posterior::nchains(d), 2L)
  expect_equal(unclass(d)[, , "sd[sdlog]"], sqrt(s$sigma[keep, , 2, 2]), ignore_attr = TRUE)
  expect_equal(unclass(as_draws(s, "participants"))[, 2, "alpha[3,sdlog]"],
               s$alpha[keep, 2, 3, "sdlog"], ignore_attr = TRUE)
  expect_identical(posterior::variables(as_draws(s, "all"))[5], "alpha[1,meanlog.matchTRUE]")

  # coef: posterior means of every participant's coefficients, the fixed one
  # included; on the natural scale, means of the transformed draws.
  est <- coef(s)
  expect_identical(colnames(est), c("meanlog.matchFALSE", "meanlog.matchTRUE", "sdlog"))
  expect_equal(est[, "meanlog.matchFALSE"], rep(-0.2, 5), ignore_attr = TRUE)
  expect_equal(est[, "sdlog"], apply(s$alpha[keep, , , "sdlog"], 3, mean))
  expect_equal(coef(s, scale = "natural")[, "sdlog"], apply(exp(s$alpha[keep, , , "sdlog"]), 3, mean))

  # Natural-scale mean and SD of lognormal participants' values in closed form.
  sm <- summary(s)
  mu <- s$mu[keep, , "sdlog"]
  v <- s$sigma[keep, , 2, 2]
  expect_equal(sm$natural["natural_mean[sdlog]", "Estimate"], mean(exp(mu + v / 2)),
               tolerance = 1e-10)
  expect_equal(sm$natural["natural_sd[sdlog]", "Estimate"],
               mean(sqrt(exp(v) - 1) * exp(mu + v / 2)), tolerance = 1e-10)
  expect_equal(sm$group["mu[sdlog]", c("Estimate", "Q2.5")],
               c(Estimate = mean(mu), Q2.5 = stats::quantile(mu, 0.025, names = FALSE)))
  expect_equal(sm$group["mu[sdlog]", "Rhat"], posterior::rhat(mu))
  # 30 draws per chain cannot be mixed: every row is reported.
  expect_true(all(rownames(sm$group) %in% sm$unmixed))
  expect_output(print(sm), "Group level \\(fitting scale\\):")
  expect_output(print(sm), "Fixed for everyone:\n\\s*meanlog.matchFALSE\\s*\n\\s*-0.2")
  expect_output(print(s), "Note: not mixed \\(rhat > 1.01 or ESS < 100 per chain\\): mu\\[meanlog.matchTRUE\\]")
  expect_output(print(s), "Hierarchical race model: 5 participants, 2 chains x 30 sampling iterations")
})

test_that("chains that have not mixed give a warning", {
  h <- hierarchical_race()
  small <- first_trials(h, 3, 100)
  # Chains of 2 draws from starts far apart.
  start <- matrix(c(-2, 2, 0, -2, 2, 0, -2, 2, 0), 3, 3,
                  dimnames = list(NULL, names(h$mu)))
  expect_warning(
    sample_hierarchical(h$model, small, iterations = c(burn = 0, adapt = 13, sample = 4),
                        particles = 3, chains = 1, start = start, seed = 1),
    "^the chains have not mixed: rhat is above 1.05 for .*; run more iterations$")
})

test_that("arguments are checked with messages that say what is wrong", {
  m <- race_model(
    accumulators = list(a = accumulator("lognormal", match = ~ stimulus == "a"),
                        b = accumulator("lognormal", match = ~ stimulus == "b")),
    outcomes = list(A = ~ a, B = ~ b),
    parameters = list(meanlog ~ 0 + match, sdlog ~ 0 + cond, t0 = 0.2))
  trials <- data.frame(stimulus = factor(rep(c("a", "b"), 30)),
                       cond = factor(rep(c("x", "y", "z"), each = 20)))
  d <- simulate(m, pars = c(-0.2, -0.8, log(0.4), log(0.5), log(0.3)), data = trials, seed = 1)
  d$subject <- rep(1:2, 30)
  coefs <- "meanlog.matchFALSE, meanlog.matchTRUE, sdlog.condx, sdlog.condy, sdlog.condz"
  one_subject <- d
  one_subject$subject <- 1
  missing_level <- d
  missing_level$subject[missing_level$subject == 2 & missing_level$cond == "z"] <- 1
  one_level <- d
  one_level$subject[one_level$cond != "x"] <- 1
  missing_id <- d
  missing_id$subject[3] <- NA
  cases <- list(
    list(quote(sample_hierarchical(m, d, subject = "id")),
         "'subject' must name a column of the data"),
    list(quote(sample_hierarchical(m, missing_id)),
         "the subject column 'subject' has missing values"),
    list(quote(sample_hierarchical(m, as.list(d))), "'data' must be a data frame"),
    list(quote(sample_hierarchical(m, one_subject)),
         "hierarchical estimation needs at least 2 participants; the subject column 'subject' has 1"),
    list(quote(sample_hierarchical(m, missing_level)),
         paste("participant '2' has no data for coefficient 'sdlog.condz': every participant",
               "needs trials for every coefficient (or fix it with 'fixed')")),
    list(quote(sample_hierarchical(m, one_level)),
         paste("participant '2': 'sdlog ~ 0 + cond' cannot be used with this data: contrasts",
               "can be applied only to factors with 2 or more levels")),
    list(quote(sample_hierarchical(m, d, iterations = c(burn = 10, warmup = 5))),
         "'iterations' must be whole numbers of at least 0 named 'burn', 'adapt' and 'sample'"),
    list(quote(sample_hierarchical(m, d, iterations = c(10, 10, 10))),
         "'iterations' must be whole numbers of at least 0 named 'burn', 'adapt' and 'sample'"),
    list(quote(sample_hierarchical(m, d, iterations = c(sample = 0))),
         "'iterations' must have at least 1 'sample' iteration"),
    list(quote(sample_hierarchical(m, d, iterations = c(adapt = 25))),
         paste("the conditional proposal of 5 coefficients needs more than 25 adaptation",
               "iterations; 'iterations' has 25")),
    list(quote(sample_hierarchical(m, d, particles = 1)),
         "'particles' must be a whole number of at least 2"),
    list(quote(sample_hierarchical(m, d, chains = 1.5)),
         "'chains' must be a whole number of at least 1"),
    list(quote(sample_hierarchical(m, d, epsilon = -1)), "'epsilon' must be one positive number"),
    list(quote(sample_hierarchical(m, d, fixed = c(sdlog = 1))),
         paste0("'fixed' names 'sdlog', not a coefficient of the model; coefficients: ", coefs)),
    list(quote(sample_hierarchical(m, d, fixed = c(sdlog.condx = NA))),
         "'fixed' must be finite numbers named by coefficients"),
    list(quote(sample_hierarchical(m, d, fixed = c(meanlog.matchFALSE = 0, meanlog.matchTRUE = 0,
                                                   sdlog.condx = 0, sdlog.condy = 0,
                                                   sdlog.condz = 0))),
         "'fixed' holds every coefficient: nothing is left to estimate"),
    list(quote(sample_hierarchical(m, d, prior = list(mean = 0))),
         "'prior' must come from hierarchical_prior()"),
    list(quote(sample_hierarchical(m, d, prior = hierarchical_prior(mean = c(a = 1)))),
         paste0("prior 'mean' must be one number or be named by the estimated coefficients: ",
                coefs)),
    list(quote(sample_hierarchical(m, d, prior = hierarchical_prior(variance = diag(3)))),
         paste("prior 'variance' as a matrix must be 5 x 5, one row and column per estimated",
               "coefficient")),
    list(quote(sample_hierarchical(m, d, prior = hierarchical_prior(variance = -diag(5)))),
         "prior 'variance' must be a symmetric positive definite matrix"),
    list(quote(sample_hierarchical(m, d, start = c(a = 1))),
         paste0("'start' must be named by the estimated coefficients: ", coefs)),
    list(quote(sample_hierarchical(m, d, start = matrix(0, 3, 5))),
         paste("'start' as a matrix must have one row per participant (2) and columns named by",
               "the estimated coefficients")),
    list(quote(hierarchical_prior(scale = -1)), "'scale' must be positive"),
    list(quote(hierarchical_prior(variance = 0)), "'variance' must be positive"),
    list(quote(hierarchical_prior(mean = NA)), "'mean' must be finite numbers"),
    list(quote(hierarchical_prior(nu = 0.5)), "'nu' must be one number of at least 1"))
  for (case in cases) {
    message <- tryCatch({
      eval(case[[1]])
      "no error"
    }, error = conditionMessage)
    expect_identical(message, case[[2]], info = paste(deparse(case[[1]]), collapse = ""))
  }
})

test_that("loo scores every trial with its participant's draws and prefers the true model", {
  h <- hierarchical_race()
  small <- first_trials(h, 4, 100)
  # Mixed subject order: pointwise values follow the rows of the data.
  small <- small[order(small$rt), ]
  run <- function(fixed = NULL) {
    suppressWarnings(sample_hierarchical(h$model, small, fixed = fixed,
                                         iterations = c(burn = 40, adapt = 60, sample = 250),
                                         particles = 20, chains = 2, seed = 3))
  }
  s <- run()
  # A few trials close to t0 are influential; loo's warning about them is
  # its own diagnostic, not what is tested here.
  pareto <- function(w) if (grepl("Pareto k", conditionMessage(w))) invokeRestart("muffleWarning")
  l <- withCallingHandlers(loo(s, draws = 500), warning = pareto)
  expect_s3_class(l, "psis_loo")
  expect_identical(dim(l$pointwise)[[1]], nrow(small))

  # The same matrix from loglik() draw by draw, participant by participant.
  keep <- which(s$stage == "sample")
  at <- keep[unique(round(seq(1, length(keep), length.out = 10)))]
  reference <- matrix(NA_real_, 20, nrow(small))
  for (c in 1:2) for (i in seq_along(at)) for (j in dimnames(s$alpha)[[3]]) {
    rows <- which(as.character(small$subject) == j)
    reference[(c - 1) * 10 + i, rows] <- loglik(h$model, s$alpha[at[[i]], c, j, ], small[rows, ])
  }
  expect_equal(Tervalen:::pointwise_loglik(s, 20)$values, reference, tolerance = 1e-12)
  # All 500 draws, with their chains' relative efficiencies.
  values <- Tervalen:::pointwise_loglik(s, 500)$values
  expect_identical(dim(values), c(500L, nrow(small)))
  r_eff <- loo::relative_eff(exp(values), chain_id = rep(1:2, each = 250))
  expect_equal(l$estimates,
               withCallingHandlers(loo::loo(values, r_eff = r_eff), warning = pareto)$estimates,
               tolerance = 1e-10)

  # A model with sdlog held far from the truth predicts worse.
  wrong <- withCallingHandlers(loo(run(fixed = c(sdlog = log(1.2))), draws = 500),
                               warning = pareto)
  comparison <- loo_compare(list(true = l, wrong = wrong))
  expect_identical(rownames(comparison)[1], "true")
  expect_gt(-comparison["wrong", "elpd_diff"], 4 * comparison["wrong", "se_diff"])
  expect_error(loo(s, draws = 0), "^'draws' must be a whole number of at least 1$")
})

test_that("posterior predictions average every participant's trials at each draw, with bands", {
  h <- hierarchical_race()
  small <- first_trials(h, 3, 100)
  s <- suppressWarnings(sample_hierarchical(h$model, small,
                                            iterations = c(burn = 20, adapt = 20, sample = 20),
                                            particles = 10, chains = 2, seed = 4))
  p <- predict(s, draws = 6)
  expect_identical(levels(p$response), c("A", "B", "none"))
  expect_true(all(c("lower", "upper") %in% names(p)))

  # Response probabilities per stimulus from response_probabilities(), trial
  # by trial with each participant's coefficients, averaged over the draws.
  pick <- Tervalen:::thinned_draws(s, 6)
  expect_identical(pick$chain, rep(1:2, each = 3))
  reference <- 0
  for (d in seq_along(pick$chain)) {
    coefs <- Tervalen:::draw_coefficients(s, pick$iteration[[d]], pick$chain[[d]])
    probs <- do.call(rbind, lapply(seq_len(nrow(small)), function(i) {
      response_probabilities(h$model, coefs[as.character(small$subject[i]), ], small[i, ])
    }))
    reference <- reference + rowsum(probs[, c("A", "B")], small$stimulus) / as.vector(table(small$stimulus)) / 6
  }
  total <- subset(p, kind == "cdf" & source == "predicted" & time == Inf & response != "none")
  expect_equal(total$probability[order(total$response, total$stimulus)], as.vector(reference),
               tolerance = 1e-10)
  predicted <- subset(p, source == "predicted" & !is.na(lower))
  expect_true(all(predicted$lower <= predicted$upper))
  expect_true(all(subset(predicted, kind == "quantile")$time >= subset(predicted, kind == "quantile")$lower &
                    subset(predicted, kind == "quantile")$time <= subset(predicted, kind == "quantile")$upper))
  expect_true(all(is.na(subset(p, source == "observed")$lower)))
  # Observed rows are those of the data, as a fit reports them.
  f <- fit(h$model, small, starts = 1)
  observed_fit <- subset(predict(f), source == "observed")
  expect_equal(subset(p, source == "observed")[names(observed_fit)], observed_fit,
               ignore_attr = TRUE)

  # The trials of one participant give that participant's predictions.
  one <- predict(s, newdata = small[small$subject == 2, ], draws = 6, probs = 0.5)
  expect_identical(unique(one$n), 50L)

  pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  drawn <- plot(s, draws = 4)
  expect_identical(nrow(drawn$panels), 2L)
  drawn <- plot(s, type = "qp", draws = 4)
  expect_true(all(c("lower", "upper") %in% names(drawn$data)))

  bad <- small
  bad$subject[1] <- 99
  expect_error(predict(s, newdata = bad), "^'newdata' has participants that were not sampled: '99'$")
  expect_error(predict(s, newdata = small[, c("stimulus", "R", "rt")]),
               "^'newdata' needs the subject column 'subject'$")
  expect_error(predict(s, level = 1), "^'level' must be one number between 0 and 1$")
})

test_that("the sampler recovers a hierarchical LBA (slow: set TERVALEN_SLOW_TESTS=true)", {
  skip_if_not(identical(Sys.getenv("TERVALEN_SLOW_TESTS"), "true"),
              "slow test: set TERVALEN_SLOW_TESTS=true")
  model <- race_model(
    accumulators = list(left = accumulator("lba", match = ~ stimulus == "left"),
                        right = accumulator("lba", match = ~ stimulus == "right")),
    outcomes = list(left = ~ left, right = ~ right),
    parameters = list(v ~ 0 + match, B ~ 1, A ~ 1, sv = 1, t0 ~ 1))
  mu <- c(v.matchFALSE = 1, v.matchTRUE = 2.5, B = log(0.6), A = log(0.5), t0 = log(0.2))
  set.seed(2)
  truth <- t(replicate(20, mu + stats::rnorm(5, sd = 0.3)))
  trials <- data.frame(stimulus = factor(rep(c("left", "right"), 200)))
  data <- do.call(rbind, lapply(1:20, function(s) {
    cbind(subject = s, simulate(model, pars = truth[s, ], data = trials, seed = s))
  }))
  s <- sample_hierarchical(model, data, iterations = c(burn = 150, adapt = 150, sample = 300),
                           particles = 50, chains = 2, seed = 1)
  group <- summary(s)$group[paste0("mu[", names(mu), "]"), ]
  expect_gte(mean(mu >= group[, "Q2.5"] & mu <= group[, "Q97.5"]), 0.8)
  est <- coef(s)
  for (k in names(mu)) expect_gt(stats::cor(est[, k], truth[, k]), 0.9)
  fits <- suppressWarnings(fit(model, data, by = "subject"))
  draws <- posterior::summarise_draws(as_draws(s, "participants"), mean, sd)
  expect_gte(mean(abs(coef(fits)[, names(mu)] - matrix(draws$mean, 20)) < 2 * matrix(draws$sd, 20)),
             0.8)
})

# Methods of fits: likelihood-ratio tests, refits, tidy tables, and fits by
# part.

# Two lognormal races: meanlog per accumulator (3 parameters), one meanlog
# for both (2), and the first with t0 free as well (4).
race_of <- function(meanlog, t0 = 0.2) {
  race_model(
    accumulators = list(a = accumulator("lognormal"), b = accumulator("lognormal")),
    outcomes = list(A = ~ a, B = ~ b),
    parameters = list(meanlog, sdlog ~ 1, t0 = t0))
}
m_common <- race_of(meanlog ~ 1)
m_each <- race_of(meanlog ~ 0 + accumulator)
m_t0 <- race_model(
  accumulators = list(a = accumulator("lognormal"), b = accumulator("lognormal")),
  outcomes = list(A = ~ a, B = ~ b),
  parameters = list(meanlog ~ 0 + accumulator, sdlog ~ 1, t0 ~ 1))
each_truth <- c(meanlog.accumulatora = -0.6, meanlog.accumulatorb = -0.3, sdlog = log(0.5))
common_truth <- c(meanlog = -0.5, sdlog = log(0.5))

test_that("anova tests nested fits by their likelihood ratio", {
  d <- simulate(m_each, pars = each_truth, data = 400, seed = 2)
  f0 <- fit(m_common, d, starts = 1)
  f1 <- fit(m_each, d, starts = 1)
  f2 <- fit(m_t0, d, starts = 1)
  # Given in any order, the fits come out by their number of parameters.
  a <- anova(f2, f0, f1)
  expect_s3_class(a, "anova")
  expect_identical(rownames(a), c("f0", "f1", "f2"))
  expect_identical(names(a), c("npar", "logLik", "AIC", "BIC", "Chisq", "Df", "Pr(>Chisq)"))
  expect_identical(a$npar, 2:4)
  fits <- list(f0, f1, f2)
  ll <- vapply(fits, function(f) sum(loglik(f$model, coef(f), d)), 0)
  expect_equal(a$logLik, ll, tolerance = 1e-8)
  expect_equal(a$AIC, vapply(fits, AIC, 0), tolerance = 1e-10)
  expect_equal(a$BIC, vapply(fits, BIC, 0), tolerance = 1e-10)
  expect_equal(a$Chisq, c(NA, 2 * diff(ll)), tolerance = 1e-8)
  expect_identical(a$Df, c(NA, 1L, 1L))
  expect_equal(a[["Pr(>Chisq)"]], c(NA, pchisq(2 * diff(ll), 1, lower.tail = FALSE)),
               tolerance = 1e-8)
  # Accumulators that differ by 0.3 in meanlog over 400 trials: rejected.
  expect_lt(a[["Pr(>Chisq)"]][[2]], 1e-4)
  out <- capture.output(print(a))
  expect_true(any(grepl("f0: meanlog ~ 1, sdlog ~ 1, t0 = 0.2$", out)))
  expect_true(any(grepl("Likelihood-ratio tests of nested race model fits (400 trials)", out,
                        fixed = TRUE)))
  # Long argument expressions are replaced by their position.
  b <- anova(fit(m_common, d, starts = 1), f1)
  expect_identical(rownames(b), c("fit 1", "f1"))
})

test_that("on data from the smaller model the likelihood ratio follows its chi-squared law", {
  # One fixed data set: not rejected.
  d <- simulate(m_common, pars = common_truth, data = 300, seed = 4)
  f0 <- fit(m_common, d, starts = 1)
  a <- anova(f0, update(f0, model = m_each))
  expect_gt(a[["Pr(>Chisq)"]][[2]], 0.05)
  # Forty data sets: the statistics against chi-squared with 1 df.
  stat <- vapply(1:40, function(seed) {
    d <- simulate(m_common, pars = common_truth, data = 200, seed = seed)
    f0 <- fit(m_common, d, starts = 1)
    anova(f0, update(f0, model = m_each))$Chisq[[2]]
  }, 0)
  expect_true(all(stat >= -1e-6))
  expect_gt(suppressWarnings(ks.test(stat, "pchisq", 1))$p.value, 0.01)
})

test_that("anova refuses fits of other data, fits that are not nested, and other objects", {
  d <- simulate(m_each, pars = each_truth, data = 200, seed = 5)
  f0 <- fit(m_common, d, starts = 1)
  f1 <- fit(m_each, d, starts = 1)
  other_rt <- d
  other_rt$rt[[7]] <- other_rt$rt[[7]] + 0.01
  censored <- cbind(d, missingness = NA, LC = 0, UC = Inf)
  fewer <- fit(m_each, d[-1, ], starts = 1)
  moved <- fit(m_each, other_rt, starts = 1)
  with_bounds <- fit(m_each, censored, starts = 1)
  # Columns besides the observed ones may differ in which are present.
  extra <- fit(m_each, cbind(d, block = 1), starts = 1)
  expect_identical(nrow(anova(f0, extra)), 2L)
  fits <- fit(m_each, cbind(d, subject = rep(1:2, 100)), by = "subject", starts = 1)
  cases <- list(
    list(quote(anova(f0, fewer)),
         "fits f0 and fewer are not of the same data: they have 200 and 199 trials; a likelihood-ratio test needs fits of the same trials"),
    list(quote(anova(f0, moved)),
         "fits f0 and moved are not of the same data: column 'rt' differs in trial 7; a likelihood-ratio test needs fits of the same trials"),
    list(quote(anova(f0, with_bounds)),
         "fits f0 and with_bounds are not of the same data: only the data of with_bounds have the column 'missingness'; a likelihood-ratio test needs fits of the same trials"),
    list(quote(anova(f1, fit(m_each, d, starts = 2))),
         "fits f1 and fit 2 both have 3 parameters, so neither is nested in the other; compare them with AIC() or BIC()"),
    list(quote(anova(f0)), "anova() needs two or more fits of the same data to compare"),
    list(quote(anova(f0, lm(rt ~ 1, d))),
         "anova() compares fits made by fit(); argument 2 is of class 'lm'"),
    list(quote(anova(f0, fits)),
         "anova() compares fits made by fit(); argument 2 is a set of fits by part (compare one part's fits, or logLik() of the sets)"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)

  # A larger fit stopped short of its maximum: the test warns instead of
  # reporting a negative statistic as evidence.
  short <- suppressWarnings(update(f1, start = c(0, 0, 0), starts = 1,
                                   control = list(iter.max = 1, eval.max = 2)))
  expect_lt(short$loglik, f0$loglik)
  expect_warning(a <- anova(f0, short),
                 paste0("fit short has more parameters than f0 but a lower log-likelihood (",
                        format(round(short$loglik, 3), nsmall = 3), " against ",
                        format(round(f0$loglik, 3), nsmall = 3),
                        "): the models are not nested, or short did not reach its maximum"),
                 fixed = TRUE)
  expect_identical(a[["Pr(>Chisq)"]][[2]], 1)
})

test_that("a fit keeps its arguments, and update refits with some of them changed", {
  d <- simulate(m_each, pars = each_truth, data = 300, seed = 6)
  f <- fit(m_each, d, starts = 2, control = list(eval.max = 300), seed = 9, min_ll = -50)
  expect_identical(f$model, m_each)
  expect_identical(f$data, d)
  expect_identical(f$starts, 2L)
  expect_identical(f$control, list(eval.max = 300))
  expect_identical(f$seed, 9)
  expect_identical(f$min_ll, -50)
  expect_identical(f$call, quote(fit(model = m_each, data = d, starts = 2,
                                     control = list(eval.max = 300), seed = 9, min_ll = -50)))

  # New data: the first start is the old estimates, the rest is kept.
  half <- d[1:150, ]
  g <- update(f, data = half)
  expect_identical(g$start, coef(f))
  same <- fit(m_each, half, start = coef(f), starts = 2, control = list(eval.max = 300),
              seed = 9, min_ll = -50)
  expect_identical(coef(g), coef(same))
  expect_identical(g$loglik, same$loglik)
  expect_identical(g$call, quote(fit(model = m_each, data = half, starts = 2,
                                     control = list(eval.max = 300), seed = 9, min_ll = -50)))
  # Changed settings are kept by the new fit.
  h <- update(f, starts = 1, min_ll = -30)
  expect_identical(c(h$starts, h$min_ll), c(1, -30))
  expect_equal(coef(h), coef(f), tolerance = 1e-5)

  # A larger model: the parameters both share start at the estimates, the
  # new one (t0) from the data, as fit() would start it.
  small <- fit(m_each, d, starts = 1)
  big <- update(small, model = m_t0, starts = 1)
  expect_identical(big$start[names(coef(small))], coef(small))
  data_based <- suppressWarnings(fit(m_t0, d, starts = 1,
                                     control = list(iter.max = 1, eval.max = 1)))$start
  expect_identical(big$start[["t0"]], data_based[["t0"]])
  expect_gte(big$loglik, small$loglik - 1e-8)
  # start = NULL asks for the data-based start; a given start is used as is.
  expect_identical(update(small, start = NULL)$start, fit(m_each, d, starts = 1)$start)
  given <- c(meanlog.accumulatora = -1, meanlog.accumulatorb = -1, sdlog = 0)
  expect_identical(update(small, start = given)$start, given)

  # A fit saved before fits kept their settings refits with fit()'s defaults.
  old <- small
  old[c("starts", "control", "seed", "min_ll", "call")] <- NULL
  expect_identical(coef(update(old)), coef(fit(m_each, d, start = coef(small))))
})

test_that("update refuses what it cannot use", {
  d <- simulate(m_each, pars = each_truth, data = 50, seed = 7)
  f <- fit(m_each, d, starts = 1)
  cases <- list(
    list(quote(update(f, by = "subject")),
         "update() of a fit takes data, model, start, starts, control, seed and min_ll; 'by' is none of them"),
    list(quote(update(f, d, m_each, NULL, 1, list(), 1, -20, "more")),
         "update() of a fit takes data, model, start, starts, control, seed and min_ll; an unnamed argument is none of them"),
    list(quote(update(f, starts = 0)), "'starts' must be a whole number of at least 1"),
    list(quote(update(f, model = list())), "'model' must be a model made by race_model()"),
    list(quote(update(f, start = c(meanlog = 0))),
         "'start' has 'meanlog', which is not a parameter of the model (meanlog.accumulatora, meanlog.accumulatorb, sdlog)"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("tidy and glance give the fit's tables, on both scales", {
  expect_true(all(c("tidy", "glance") %in% getNamespaceExports("Tervalen")))
  expect_identical(Tervalen::tidy, generics::tidy)
  expect_identical(Tervalen::glance, generics::glance)
  d <- simulate(m_each, pars = each_truth, data = 300, seed = 8)
  f <- fit(m_each, d, starts = 1)
  se <- sqrt(diag(vcov(f)))
  t1 <- tidy(f)
  expect_identical(names(t1), c("term", "estimate", "std.error", "statistic"))
  expect_identical(t1$term, names(coef(f)))
  expect_equal(t1$estimate, unname(coef(f)), tolerance = 1e-15)
  expect_equal(t1$std.error, unname(se), tolerance = 1e-12)
  expect_equal(t1$statistic, unname(coef(f) / se), tolerance = 1e-12)
  t2 <- tidy(f, conf.int = TRUE, conf.level = 0.9)
  z <- qnorm(0.95)
  expect_equal(t2$conf.low, unname(coef(f) - z * se), tolerance = 1e-12)
  expect_equal(t2$conf.high, unname(coef(f) + z * se), tolerance = 1e-12)
  # Natural scale: sdlog = exp(coefficient), its SE by the delta method and
  # its interval the exponentiated fitting-scale one.
  n1 <- tidy(f, conf.int = TRUE, scale = "natural")
  sd_row <- n1[n1$term == "sdlog", ]
  expect_equal(sd_row$estimate, exp(coef(f)[["sdlog"]]), tolerance = 1e-12)
  expect_equal(sd_row$std.error, exp(coef(f)[["sdlog"]]) * se[["sdlog"]], tolerance = 1e-8)
  expect_equal(c(sd_row$conf.low, sd_row$conf.high),
               exp(coef(f)[["sdlog"]] + c(-1, 1) * qnorm(0.975) * se[["sdlog"]]),
               tolerance = 1e-10)
  expect_equal(n1$estimate, unname(summary(f)$natural[n1$term, "Estimate"]), tolerance = 1e-12)
  g <- glance(f)
  expect_identical(names(g), c("logLik", "AIC", "BIC", "nobs", "npar", "converged"))
  expect_identical(nrow(g), 1L)
  expect_equal(g$logLik, as.numeric(logLik(f)), tolerance = 1e-12)
  expect_equal(c(g$AIC, g$BIC), c(AIC(f), BIC(f)), tolerance = 1e-12)
  expect_identical(c(g$nobs, g$npar), c(300L, 3L))
  expect_true(g$converged)
  expect_error(tidy(f, conf.int = "yes"), "'conf.int' must be TRUE or FALSE", fixed = TRUE)
})

test_that("fits by part give a coefficient frame, a summed logLik and a summary", {
  d <- rbind(cbind(simulate(m_each, pars = each_truth, data = 200, seed = 10), subject = 3),
             cbind(simulate(m_each, pars = each_truth + 0.2, data = 200, seed = 11), subject = 1))
  fits <- fit(m_each, d, by = "subject", starts = 1)
  one <- fit(m_each, d[d$subject == 1, ], starts = 1)
  three <- fit(m_each, d[d$subject == 3, ], starts = 1)
  # Parts in the order of the by column's values, which keep their type.
  expect_identical(rownames(coef(fits)), c("1", "3"))
  expect_identical(coef(fits), rbind(`1` = coef(one), `3` = coef(three)))
  frame <- coef(fits, frame = TRUE)
  expect_identical(frame, data.frame(subject = c(1, 3), rbind(coef(one), coef(three)),
                                     check.names = FALSE))
  expect_identical(as.data.frame(fits), frame)

  ll <- logLik(fits)
  expect_s3_class(ll, "logLik")
  expect_equal(as.numeric(ll), one$loglik + three$loglik, tolerance = 1e-12)
  expect_identical(attr(ll, "df"), 6L)
  expect_identical(attr(ll, "nobs"), 400L)
  expect_identical(nobs(fits), 400L)
  expect_equal(AIC(fits), -2 * (one$loglik + three$loglik) + 12, tolerance = 1e-10)
  expect_equal(BIC(fits), -2 * (one$loglik + three$loglik) + 6 * log(400), tolerance = 1e-10)

  tf <- tidy(fits, conf.int = TRUE)
  expect_identical(names(tf), c("subject", "term", "estimate", "std.error", "statistic",
                                "conf.low", "conf.high"))
  expect_identical(tf$subject, rep(c(1, 3), each = 3))
  expect_identical(tf[4:6, -1], `rownames<-`(tidy(three, conf.int = TRUE), 4:6))
  gf <- glance(fits)
  expect_identical(gf, cbind(subject = c(1, 3), rbind(glance(one), glance(three))))

  s <- summary(fits)
  expect_identical(s$fits, gf)
  expect_identical(s$coefficients, tidy(fits))
  expect_identical(summary(fits, scale = "natural")$coefficients, tidy(fits, scale = "natural"))
  out <- capture.output(print(s))
  expect_identical(out[[1]], "Fits of a race model by 'subject': 2 parts, 400 trials")
  expect_identical(out[[2]], sprintf(
    "log-likelihood %.3f (sum over parts), 6 parameters, AIC %.2f, BIC %.2f",
    as.numeric(ll), AIC(fits), BIC(fits)))
  # One row of estimates per part, each with its standard error.
  row <- out[grepl("^1 ", out)]
  expect_length(row, 1L)
  expect_match(row, paste0(format(signif(coef(one)[["sdlog"]], 3)), " (",
                           format(signif(sqrt(vcov(one)["sdlog", "sdlog"]), 2)), ")"),
               fixed = TRUE)
})

test_that("coefficients of parts that lack a parameter line up by name", {
  m <- race_model(
    accumulators = list(a = accumulator("lognormal"), b = accumulator("lognormal")),
    outcomes = list(A = ~ a, B = ~ b),
    parameters = list(meanlog ~ 0 + cond, sdlog ~ 1, t0 = 0.2))
  # Subject s2 never saw condition z.
  trials <- data.frame(cond = factor(c(rep(c("x", "y", "z"), 100), rep(c("x", "y"), 100))),
                       subject = rep(c("s1", "s2"), c(300, 200)))
  d <- simulate(m, pars = c(meanlog.condx = -0.5, meanlog.condy = -0.2, meanlog.condz = 0,
                           sdlog = log(0.5)), data = trials, seed = 12)
  fits <- fit(m, d, by = "subject", starts = 1)
  s2 <- fit(m, d[d$subject == "s2", ], starts = 1)
  expect_identical(names(coef(s2)), c("meanlog.condx", "meanlog.condy", "sdlog"))
  co <- coef(fits)
  expect_identical(colnames(co), c("meanlog.condx", "meanlog.condy", "meanlog.condz", "sdlog"))
  expect_identical(co["s2", ], c(coef(s2)[1:2], meanlog.condz = NA, coef(s2)[3]))
  expect_identical(attr(logLik(fits), "df"), 7L)
  expect_identical(coef(fits, frame = TRUE)$meanlog.condz, c(co[["s1", "meanlog.condz"]], NA))
})

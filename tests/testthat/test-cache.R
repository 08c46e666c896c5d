# The cache of compiled models and prepared data behind loglik(), predict(),
# plot() and response_probabilities(): a hit gives the values a fresh
# computation gives, any change of the model, of the data columns the model
# reads or of the values its formulas find outside the data is a miss, saved
# objects come back working, and the stores stay within their bounds.

cache <- function() Tervalen:::cache_store

# Runs `expr` with an empty cache of `size` entries per store.
with_cache <- function(expr, size = 8L) {
  old <- options(tervalen.cache_size = size)
  on.exit(options(old))
  Tervalen:::clear_cache()
  expr
}

cache_model <- function(t0 = 0.2, meanlog = meanlog ~ 0 + accumulator:cond) {
  race_model(
    accumulators = list(a = accumulator("lognormal"), b = accumulator("lognormal")),
    outcomes = list(A = ~ a, B = ~ b),
    parameters = list(meanlog, sdlog ~ 1, t0 = t0))
}
cache_pars <- c(`meanlog.accumulatora:condx` = -0.6, `meanlog.accumulatorb:condx` = -0.2,
                `meanlog.accumulatora:condy` = -0.1, `meanlog.accumulatorb:condy` = -0.5,
                sdlog = log(0.4))
cache_trials <- data.frame(cond = factor(rep(c("x", "y"), 30)), note = "none")
cache_data <- simulate(cache_model(), cache_pars, cache_trials, seed = 11)

# Closed form of the lognormal race: the winner's density times the
# loser's survivor function, both shifted by t0; `shift` is added to the
# meanlogs of condition y.
race_reference <- function(d, pars, t0 = 0.2, shift = 0) {
  meanlog <- function(acc) {
    pars[paste0("meanlog.accumulator", acc, ":cond", d$cond)] + shift * (d$cond == "y")
  }
  a <- d$R == "A"
  win <- ifelse(a, meanlog("a"), meanlog("b"))
  lose <- ifelse(a, meanlog("b"), meanlog("a"))
  s <- exp(pars[["sdlog"]])
  unname(stats::dlnorm(d$rt - t0, win, s, log = TRUE) +
           stats::plnorm(d$rt - t0, lose, s, lower.tail = FALSE, log.p = TRUE))
}

# P(R = A) of one trial by quadrature.
p_first <- function(ma, mb, s) {
  stats::integrate(function(t) stats::dlnorm(t, ma, s) * stats::plnorm(t, mb, s, lower.tail = FALSE),
                   0, Inf, rel.tol = 1e-10)$value
}

test_that("a repeated loglik() call hits the cache and gives the same values", {
  with_cache({
    m <- cache_model()
    first <- loglik(m, cache_pars, cache_data)
    expect_identical(c(cache()$misses, cache()$hits), c(1L, 0L))
    expect_equal(first, race_reference(cache_data, cache_pars), tolerance = 1e-10)
    expect_identical(loglik(m, cache_pars, cache_data), first)
    # Another parameter vector and min_ll are not part of the key.
    other <- cache_pars + 0.1
    expect_equal(loglik(m, other, cache_data), race_reference(cache_data, other),
                 tolerance = 1e-10)
    expect_identical(loglik(m, cache_pars, cache_data, min_ll = -Inf), first)
    # A copy of the data is the same content.
    expect_identical(loglik(m, cache_pars, unserialize(serialize(cache_data, NULL))), first)
    # A column the model does not read may change.
    expect_identical(loglik(m, cache_pars, transform(cache_data, note = "changed")), first)
    expect_identical(c(cache()$misses, cache()$hits), c(1L, 5L))
    # A restored model has new formula environments, so its data are mapped
    # again; its compiled model is found by content.
    expect_identical(loglik(unserialize(serialize(m, NULL)), cache_pars, cache_data), first)
    expect_identical(c(cache()$misses, cache()$hits), c(2L, 5L))
    expect_length(cache()$setups, 2L)
    expect_length(cache()$contexts, 1L)
  })
})

test_that("changed data or a changed model gives fresh values", {
  m <- cache_model()
  d <- cache_data
  flipped <- d
  flipped$R[[3]] <- setdiff(c("A", "B"), as.character(d$R[[3]]))
  moved <- d
  moved$cond[[5]] <- setdiff(c("x", "y"), as.character(d$cond[[5]]))
  later <- d
  later$rt[[1]] <- later$rt[[1]] + 0.05
  fewer <- d[-2, ]
  relevelled <- transform(d, cond = factor(cond, levels = c("y", "x")))
  cases <- list(
    list(name = "rt", data = later, model = m, ref = race_reference(later, cache_pars)),
    list(name = "R", data = flipped, model = m, ref = race_reference(flipped, cache_pars)),
    list(name = "condition", data = moved, model = m, ref = race_reference(moved, cache_pars)),
    list(name = "rows", data = fewer, model = m, ref = race_reference(fewer, cache_pars)),
    list(name = "levels", data = relevelled, model = m, ref = race_reference(d, cache_pars)),
    list(name = "t0", data = d, model = cache_model(t0 = 0.25),
         ref = race_reference(d, cache_pars, t0 = 0.25)))
  with_cache({
    base <- loglik(m, cache_pars, d)
    for (case in cases) {
      misses <- cache()$misses
      value <- loglik(case$model, cache_pars, case$data)
      expect_identical(cache()$misses, misses + 1L, info = case$name)
      expect_equal(value, case$ref, tolerance = 1e-10, info = case$name)
      # The entry of the unchanged data is still there and still right.
      expect_identical(loglik(m, cache_pars, d), base, info = case$name)
    }
  })
})

test_that("a value a formula reads outside the data is part of the key", {
  env <- new.env()
  env$shift <- 0
  form <- meanlog ~ 0 + accumulator:cond + offset(shift * (cond == "y"))
  environment(form) <- env
  m <- cache_model(meanlog = form)
  with_cache({
    expect_equal(loglik(m, cache_pars, cache_data), race_reference(cache_data, cache_pars),
                 tolerance = 1e-10)
    env$shift <- 0.3
    expect_equal(loglik(m, cache_pars, cache_data),
                 race_reference(cache_data, cache_pars, shift = 0.3), tolerance = 1e-10)
    expect_identical(cache()$hits, 0L)
  })
  # So are the contrasts in force: sum contrasts give other coefficients.
  m <- cache_model(meanlog = meanlog ~ 0 + accumulator + cond)
  treatment <- c(meanlog.accumulatora = -0.6, meanlog.accumulatorb = -0.2, meanlog.condy = 0.3,
                 sdlog = log(0.4))
  with_cache({
    ll <- loglik(m, treatment, cache_data)
    old <- options(contrasts = c("contr.sum", "contr.poly"))
    on.exit(options(old))
    expect_error(loglik(m, treatment, cache_data),
                 "'pars' has 'meanlog.condy', which is not a parameter of the model")
    options(old)
    expect_identical(loglik(m, treatment, cache_data), ll)
  })
})

test_that("a data.table changed in place is not mistaken for the cached data", {
  skip_if_not_installed("data.table")
  with_cache({
    m <- cache_model()
    dt <- data.table::as.data.table(cache_data)
    expect_equal(loglik(m, cache_pars, dt), race_reference(cache_data, cache_pars),
                 tolerance = 1e-10)
    data.table::set(dt, i = 1L, j = "rt", value = dt$rt[[1]] + 0.1)
    changed <- cache_data
    changed$rt[[1]] <- changed$rt[[1]] + 0.1
    expect_equal(loglik(m, cache_pars, dt), race_reference(changed, cache_pars),
                 tolerance = 1e-10)
  })
})

test_that("response probabilities and predictions from the cache equal fresh ones", {
  m <- cache_model()
  trials <- data.frame(cond = factor(c("x", "y", "x")))
  with_cache({
    p <- response_probabilities(m, cache_pars, trials)
    expect_identical(response_probabilities(m, cache_pars, trials), p)
    s <- exp(cache_pars[["sdlog"]])
    expect_equal(unname(p[1, "A"]), p_first(cache_pars[[1]], cache_pars[[2]], s), tolerance = 1e-7)
    # A changed model: sdlog fixed at another value.
    fixed <- race_model(
      accumulators = list(a = accumulator("lognormal"), b = accumulator("lognormal")),
      outcomes = list(A = ~ a, B = ~ b),
      parameters = list(meanlog ~ 0 + accumulator:cond, sdlog = 0.7, t0 = 0.2))
    q <- response_probabilities(fixed, cache_pars[1:4], trials)
    expect_equal(unname(q[2, "A"]), p_first(cache_pars[[3]], cache_pars[[4]], 0.7),
                 tolerance = 1e-7)
  })
  f <- suppressWarnings(fit(m, cache_data, start = cache_pars, starts = 1,
                            control = list(iter.max = 2)))
  fresh <- with_cache(predict(f), size = 0L)
  expect_length(cache()$setups, 0L)
  expect_length(cache()$contexts, 0L)
  with_cache({
    expect_identical(predict(f), fresh)
    hits <- cache()$hits
    expect_identical(predict(f), fresh)
    expect_gt(cache()$hits, hits)
    pdf(NULL)
    on.exit(grDevices::dev.off())
    expect_silent(plot(f))
    # New data with trials moved to the other condition: the pooled
    # prediction follows.
    pooled <- predict(f, conditions = character(0))
    moved <- cache_data
    moved$cond[1:9] <- "y"
    changed <- predict(f, newdata = moved, conditions = character(0))
    expect_identical(changed,
                     with_cache(predict(f, newdata = moved, conditions = character(0)), size = 0L))
    expect_false(isTRUE(all.equal(changed$p, pooled$p)))
  })
})

test_that("saved and restored objects work and a lost compiled model is rebuilt", {
  m <- cache_model()
  f <- suppressWarnings(fit(m, cache_data, start = cache_pars, starts = 1,
                            control = list(iter.max = 2)))
  ll_fn <- make_loglik(m, cache_data)
  predicted <- predict(f)
  total <- ll_fn(cache_pars)
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  saveRDS(list(fit = f, ll_fn = ll_fn), path)
  restored <- readRDS(path)
  valid <- function(x) Tervalen:::context_valid(x)
  expect_false(valid(environment(restored$ll_fn)$setup$context))
  with_cache({
    expect_identical(predict(restored$fit), predicted)
    expect_identical(loglik(restored$fit$model, coef(restored$fit), restored$fit$data),
                     loglik(m, coef(f), cache_data))
    expect_equal(restored$ll_fn(cache_pars), total, tolerance = 1e-12)
    expect_true(valid(environment(restored$ll_fn)$setup$context))
    expect_equal(restored$ll_fn(cache_pars, per_trial = TRUE),
                 race_reference(cache_data, cache_pars), tolerance = 1e-10)
    # A cached handle that lost its native object is compiled again.
    first <- loglik(m, cache_pars, cache_data)
    store <- cache()
    store$contexts[[1]]$context <- unserialize(serialize(store$contexts[[1]]$context, NULL))
    expect_false(valid(cache()$contexts[[1]]$context))
    expect_identical(loglik(m, cache_pars, cache_data), first)
    expect_true(valid(cache()$contexts[[1]]$context))
  })
  # Anything but a live likelihood context is not one.
  expect_false(valid(NULL))
  expect_false(valid(1))
  expect_false(valid(Tervalen:::new_simulation_context()))
})

test_that("the stores keep at most tervalen.cache_size entries, newest first", {
  m <- cache_model()
  parts <- lapply(1:4, function(k) cache_data[seq_len(20L + k), ])
  with_cache(size = 2L, {
    for (d in parts) loglik(m, cache_pars, d)
    expect_length(cache()$setups, 2L)
    expect_identical(vapply(cache()$setups, `[[`, 0L, "n"), c(24L, 23L))
    expect_length(cache()$contexts, 1L)
    misses <- cache()$misses
    loglik(m, cache_pars, parts[[3]])
    expect_identical(cache()$misses, misses)
    expect_identical(vapply(cache()$setups, `[[`, 0L, "n"), c(23L, 24L))
    expect_equal(loglik(m, cache_pars, parts[[1]]), race_reference(parts[[1]], cache_pars),
                 tolerance = 1e-10)
    expect_identical(cache()$misses, misses + 1L)
    # Races of 2, 3 and 4 accumulators: the oldest compiled model goes.
    races <- lapply(2:4, function(k) {
      ids <- letters[seq_len(k)]
      race_model(accumulators = stats::setNames(rep(list(accumulator("lognormal")), k), ids),
                 outcomes = stats::setNames(lapply(ids, function(i) stats::as.formula(paste("~", i))),
                                            toupper(ids)),
                 parameters = list(meanlog ~ 1, sdlog ~ 1, t0 = 0.2))
    })
    for (r in races) {
      p <- response_probabilities(r, c(meanlog = -0.5, sdlog = log(0.4)), 1)
      expect_equal(sum(p[1, -ncol(p)]), 1, tolerance = 1e-8)
      expect_equal(unname(p[1, 1]), 1 / (ncol(p) - 1), tolerance = 1e-8)
    }
    expect_length(cache()$contexts, 2L)
    expect_identical(vapply(cache()$contexts, function(e) length(e$prep$accumulators), 0L), 4:3)
  })
  with_cache(size = 0L, {
    expect_equal(loglik(m, cache_pars, cache_data), race_reference(cache_data, cache_pars),
                 tolerance = 1e-10)
    expect_length(cache()$setups, 0L)
    expect_length(cache()$contexts, 0L)
  })
  for (bad in list(-1, 1.5, NA, "4", c(1, 2))) {
    expect_error(with_cache(loglik(m, cache_pars, cache_data), size = bad),
                 "the option 'tervalen.cache_size' must be a whole number of at least 0 (0 keeps nothing)",
                 fixed = TRUE)
  }
  # Past the byte bound only the newest entries stay; the newest always does.
  store <- cache()
  on.exit(rm("scratch", envir = store))
  store$scratch <- list()
  with_cache({
    mib <- 2^20
    for (size in c(100, 300, 200)) Tervalen:::cache_keep("scratch", list(bytes = size * mib))
    expect_identical(vapply(store$scratch, `[[`, 0, "bytes") / mib, c(200, 300))
    Tervalen:::cache_keep("scratch", list(bytes = 600 * mib))
    expect_identical(vapply(store$scratch, `[[`, 0, "bytes") / mib, 600)
  })
})

test_that("fit, predict, plot, loglik and response_probabilities compile a model once", {
  # The tracer runs in the traced function's frame: it counts in an
  # environment of its own.
  counter <- new.env()
  counter$n <- 0L
  suppressMessages(trace("new_likelihood_context", where = asNamespace("Tervalen"),
                         tracer = bquote(assign("n", get("n", .(counter)) + 1L, envir = .(counter))),
                         print = FALSE))
  on.exit(suppressMessages(untrace("new_likelihood_context", where = asNamespace("Tervalen"))))
  m <- cache_model()
  with_cache({
    f <- suppressWarnings(fit(m, cache_data, start = cache_pars, starts = 1,
                              control = list(iter.max = 2)))
    predict(f)
    predict(f, newdata = cache_data[1:7, ])
    pdf(NULL)
    plot(f)
    grDevices::dev.off()
    loglik(m, cache_pars, cache_data)
    response_probabilities(m, cache_pars, cache_data)
    make_loglik(m, cache_data[1:9, ])(cache_pars)
  })
  expect_identical(counter$n, 1L)
})

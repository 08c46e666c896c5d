# make_loglik()'s function maps coefficients to the parameter rows of
# condition cells in native code. Its values must equal those of the
# per-trial route (a parameter row per trial, mapped in R) on every path.

per_trial_route <- function(m, p, d, min_ll = log(1e-10)) {
  map <- Tervalen:::parameter_map(m, d)
  values <- Tervalen:::check_pars(p, map$names)
  params <- Tervalen:::map_parameters(map, values, check = FALSE)
  bad <- Tervalen:::out_of_range_trials(map, values)
  data <- Tervalen:::observed_data_list(d, m$prep, onsets = map$onsets, max_rank = m$ranks)
  Tervalen:::loglik_context(Tervalen:::cached_context(m$prep), params, data,
                            ok = if (!is.null(bad)) !bad, min_ll = min_ll)
}

L2 <- function(dist = "lognormal", ...) {
  list(a = accumulator(dist, ...), b = accumulator(dist, ...))
}

# Designs with few cells, one cell per trial, and a formula over whole
# columns; onsets from a column; censoring, truncation, ranks, mixtures with
# estimated weights, and shared triggers.
function_cases <- function() {
  set.seed(11)
  n <- 240
  cond <- data.frame(stim = factor(sample(c("s1", "s2"), n, TRUE)),
                     instr = sample(c("speed", "accuracy"), n, TRUE),
                     x = round(stats::runif(n), 3))
  list(
    list(name = "lognormal race, 4 cells from a factor and a character column",
         model = race_model(L2(), list(A = ~ a, B = ~ b),
                            parameters = list(meanlog ~ 0 + accumulator + stim + instr,
                                              sdlog ~ 0 + instr, t0 = 0.15)),
         pars = c(-0.4, -0.1, -0.2, 0.2, log(0.4), log(0.6)), trials = cond),
    list(name = "LBA race, threshold by instruction",
         model = race_model(L2("lba"), list(A = ~ a, B = ~ b),
                            parameters = list(v ~ 0 + accumulator:stim, B ~ 0 + instr, A ~ 1,
                                              sv = 1, t0 = 0.2)),
         pars = c(1.2, 0.7, 0.8, 1.3, log(0.5), log(0.9), log(0.4)), trials = cond),
    list(name = "numeric covariate: a cell per trial",
         model = race_model(L2(), list(A = ~ a, B = ~ b),
                            parameters = list(meanlog ~ 0 + accumulator + x, sdlog ~ 1,
                                              t0 = 0.1)),
         pars = c(-0.4, -0.2, 0.5, log(0.5)), trials = cond),
    list(name = "poly() looks at the whole column",
         model = race_model(L2(), list(A = ~ a, B = ~ b),
                            parameters = list(meanlog ~ accumulator + poly(x, 2), sdlog ~ 1,
                                              t0 = 0.1)),
         pars = c(-0.4, 0.2, 1.5, -2, log(0.5)), trials = cond),
    list(name = "stop signal: onsets from a column, a tag formula",
         model = race_model(
           list(go_a = accumulator("lognormal", match = ~ stim == "s1"),
                go_b = accumulator("lognormal", match = ~ stim == "s2"),
                stop = accumulator("lognormal", onset = ~ SSD)),
           list(A = ~ guard(go_a, stop), B = ~ guard(go_b, stop),
                stop = Tervalen::outcome(stop, map_to = NA)),
           parameters = list(meanlog[go_a, go_b] ~ 0 + match, meanlog[stop] ~ 1, sdlog = 0.4,
                             t0 = 0.1)),
         pars = c(-0.3, -0.8, log(0.25)),
         trials = transform(cond, SSD = sample(c(NA, 0.05, 0.15, 0.25), n, TRUE))),
    list(name = "a mixture weight by condition, some components known",
         model = race_model(L2(), list(A = ~ a, B = ~ b),
                            mixture = mixture(x = component(), y = component(off = "a")),
                            parameters = list(meanlog ~ 0 + accumulator, sdlog ~ 1, t0 = 0.1,
                                              weight ~ stim)),
         pars = c(-0.5, -0.3, log(0.5), 0.4, -0.8), trials = cond,
         extra = function(d) {
           d$component <- ifelse(seq_len(nrow(d)) %% 3 == 0, as.character(d$component), NA)
           d
         }),
    list(name = "a shared trigger whose q depends on the condition",
         model = race_model(L2(), list(A = ~ a, B = ~ b), triggers = list(go = c("a", "b")),
                            parameters = list(meanlog ~ 0 + accumulator, sdlog ~ 1, t0 = 0.1,
                                              q[go] ~ instr)),
         pars = c(-0.5, -0.3, log(0.5), -2, 1), trials = cond),
    list(name = "ranked responses",
         model = race_model(list(a = accumulator("lognormal"), b = accumulator("lognormal"),
                                 c = accumulator("lognormal")),
                            list(A = ~ a, B = ~ b, C = ~ c), ranks = 2,
                            parameters = list(meanlog ~ 0 + accumulator:stim, sdlog ~ 1,
                                              t0 = 0.1)),
         pars = c(-0.5, -0.3, -0.1, -0.2, -0.4, 0, log(0.5)), trials = cond),
    list(name = "censoring and truncation",
         model = race_model(L2(), list(A = ~ a, B = ~ b),
                            parameters = list(meanlog ~ 0 + accumulator:stim, sdlog ~ 1,
                                              t0 = 0.1)),
         pars = c(-0.5, -0.3, -0.1, -0.6, log(0.5)), trials = cond,
         extra = function(d) {
           d$LT <- 0.05
           d$UT <- ifelse(d$instr == "speed", 1.5, Inf)
           d <- d[is.na(d$rt) | d$rt <= d$UT, ]
           late <- !is.na(d$rt) & d$rt > 0.9 & d$instr == "accuracy"
           d$missingness <- ifelse(late, "right", NA)
           d$UC <- 0.9
           d$rt[late] <- NA
           d
         })
  )
}

test_that("the function equals the per-trial route, for single vectors and batches", {
  for (case in function_cases()) {
    m <- case$model
    p <- stats::setNames(case$pars, parameter_names(m, case$trials))
    d <- simulate(m, pars = p, data = case$trials, seed = 7)
    if (!is.null(case$extra)) d <- case$extra(d)
    f <- make_loglik(m, d)
    expected <- per_trial_route(m, p, d)
    expect_true(all(expected > log(1e-10)), info = case$name)
    expect_equal(f(p, per_trial = TRUE), expected, tolerance = 1e-14, info = case$name)
    expect_equal(f(p), sum(expected), tolerance = 1e-14, info = case$name)
    # A batch: names in another order, one row per vector.
    set.seed(3)
    batch <- rbind(p, p + stats::rnorm(length(p), sd = 0.1), p - 0.05)
    rownames(batch) <- NULL
    batch <- batch[, rev(seq_along(p)), drop = FALSE]
    each <- lapply(seq_len(nrow(batch)), function(i) per_trial_route(m, batch[i, ], d))
    expect_equal(f(batch), vapply(each, sum, 0), tolerance = 1e-14, info = case$name)
    expect_equal(f(batch, per_trial = TRUE), do.call(cbind, each), tolerance = 1e-14,
                 info = case$name)
    # Unnamed values are read in the model's order.
    expect_identical(f(unname(p)), f(p), info = case$name)
  }
})

test_that("cells are found by the columns the model reads, not by whole-column functions", {
  cases <- function_cases()
  cell_count <- function(case) {
    max(Tervalen:::trial_cells(case$model, case$trials))
  }
  counts <- vapply(cases, cell_count, 0)
  names(counts) <- vapply(cases, `[[`, "", "name")
  expect_identical(unname(counts[c(1, 2, 3, 4)]), c(4, 4, length(unique(cases[[3]]$trials$x)), 240))
  # Stimulus (a tag formula reads it) by delay, NA a delay of its own.
  expect_identical(unname(counts[[5]]), 8)
  # A vector from the formula's environment, one value per trial, keeps
  # every trial apart; one value does not.
  make <- function(shift) {
    race_model(list(a = accumulator("lognormal")), list(A = ~ a),
               parameters = list(meanlog ~ 1 + I(shift), sdlog ~ 1, t0 = 0.1))
  }
  trials <- data.frame(x = rep(1, 6))
  expect_identical(Tervalen:::trial_cells(make(seq(0, 1, length.out = 6)), trials), 1:6)
  expect_identical(as.vector(Tervalen:::trial_cells(make(0.5), trials)), rep(1L, 6))
})

test_that("a vector whose values leave a range floors its trials only", {
  m <- race_model(L2(), list(A = ~ a, B = ~ b), transforms = c(t0 = "identity"),
                  parameters = list(meanlog ~ 0 + accumulator, sdlog ~ 1, t0 ~ 0 + instr))
  trials <- data.frame(instr = factor(rep(c("speed", "accuracy"), 50)))
  p <- stats::setNames(c(-0.5, -0.3, log(0.5), 0.05, 0.1), parameter_names(m, trials))
  d <- simulate(m, pars = p, data = trials, seed = 2)
  f <- make_loglik(m, d)
  bad <- replace(p, "t0.instrspeed", -0.2)
  ll <- f(bad, per_trial = TRUE)
  speed <- d$instr == "speed"
  expect_identical(ll[speed], rep(log(1e-10), sum(speed)))
  expect_identical(ll[!speed], f(p, per_trial = TRUE)[!speed])
  expect_identical(ll, per_trial_route(m, bad, d))
  # The same inside a batch; min_ll is the floor of every row.
  expect_identical(f(rbind(p, bad, p), per_trial = TRUE),
                   cbind(f(p, per_trial = TRUE), ll, f(p, per_trial = TRUE), deparse.level = 0))
  g <- make_loglik(m, d, min_ll = -50)
  expect_identical(g(bad, per_trial = TRUE)[speed], rep(-50, sum(speed)))
})

test_that("the function's values agree with closed forms in every cell", {
  m <- race_model(L2(), list(A = ~ a, B = ~ b),
                  parameters = list(meanlog ~ 0 + accumulator:stim, sdlog ~ 1, t0 = 0.2))
  d <- data.frame(stim = factor(c("s1", "s2", "s2", "s1")), R = c("A", "B", "A", "B"),
                  rt = c(0.5, 0.7, 0.45, 1.9))
  p <- stats::setNames(c(-0.5, -0.2, -0.3, -0.9, log(0.4)), parameter_names(m, d))
  mu <- matrix(p[1:4], 2, dimnames = list(c("A", "B"), c("s1", "s2")))
  expected <- vapply(seq_len(nrow(d)), function(i) {
    win <- d$R[[i]]
    lose <- setdiff(c("A", "B"), win)
    t <- d$rt[[i]] - 0.2
    stats::dlnorm(t, mu[win, d$stim[[i]]], 0.4, log = TRUE) +
      stats::plnorm(t, mu[lose, d$stim[[i]]], 0.4, lower.tail = FALSE, log.p = TRUE)
  }, 0)
  f <- make_loglik(m, d, min_ll = -Inf)
  expect_equal(f(p, per_trial = TRUE), expected, tolerance = 1e-12)
  # Hundreds of vectors in one call, each against its own closed form.
  set.seed(4)
  batch <- matrix(p, 300, 5, byrow = TRUE, dimnames = list(NULL, names(p))) +
    matrix(stats::rnorm(1500, sd = 0.3), 300)
  closed <- apply(batch, 1, function(q) {
    mu <- matrix(q[1:4], 2, dimnames = list(c("A", "B"), c("s1", "s2")))
    s <- exp(q[[5]])
    sum(vapply(seq_len(nrow(d)), function(i) {
      win <- d$R[[i]]
      lose <- setdiff(c("A", "B"), win)
      t <- d$rt[[i]] - 0.2
      stats::dlnorm(t, mu[win, d$stim[[i]]], s, log = TRUE) +
        stats::plnorm(t, mu[lose, d$stim[[i]]], s, lower.tail = FALSE, log.p = TRUE)
    }, 0))
  })
  got <- f(batch)
  expect_lt(max(abs(got - closed) / abs(closed)), 1e-12)
})

test_that("the function checks what it is given and names the row of a batch", {
  m <- race_model(L2(), list(A = ~ a, B = ~ b),
                  parameters = list(meanlog ~ 0 + accumulator, sdlog ~ 1, t0 = 0.2))
  p <- c(meanlog.accumulatora = -0.5, meanlog.accumulatorb = -0.3, sdlog = log(0.5))
  d <- simulate(m, pars = p, data = 50, seed = 1)
  f <- make_loglik(m, d)
  all_names <- "(meanlog.accumulatora, meanlog.accumulatorb, sdlog)"
  cases <- list(
    list(pars = c(p, x = 1),
         message = paste("'pars' has 'x', which is not a parameter of the model", all_names)),
    list(pars = p[-2], message = "'pars' lacks the parameter 'meanlog.accumulatorb'"),
    list(pars = replace(p, 2, NA), message = "the parameter 'meanlog.accumulatorb' in 'pars' is NA"),
    list(pars = unname(p[1:2]),
         message = paste("'pars' has 2 values but the model has 3 parameters", all_names)),
    list(pars = "a", message = "'pars' must be a named numeric vector"),
    list(pars = rbind(p, replace(p, 3, Inf)),
         message = "the parameter 'sdlog' in 'pars' is Inf (row 2 of 'pars')"),
    list(pars = rbind(p, p)[, 1:2],
         message = "'pars' lacks the parameter 'sdlog'"))
  for (case in cases) {
    expect_error(f(case$pars), case$message, fixed = TRUE, info = case$message)
  }
  # Integers, a class on the vector and an empty batch are fine.
  expect_identical(f(structure(p, class = "numeric_version_like")), f(p))
  expect_identical(f(p[c(3, 1, 2)]), f(p))
  expect_identical(f(matrix(numeric(0), 0L, 3L, dimnames = list(NULL, names(p)))), numeric(0))
  q <- c(meanlog.accumulatora = -1L, meanlog.accumulatorb = 0L, sdlog = 0L)
  expect_identical(f(q), f(stats::setNames(as.double(q), names(q))))
})

test_that("a function restored from a file evaluates as before", {
  m <- race_model(L2(), list(A = ~ a, B = ~ b),
                  parameters = list(meanlog ~ 0 + accumulator, sdlog ~ 1, t0 = 0.2))
  p <- c(meanlog.accumulatora = -0.5, meanlog.accumulatorb = -0.3, sdlog = log(0.5))
  d <- simulate(m, pars = p, data = 30, seed = 1)
  f <- make_loglik(m, d)
  value <- f(p)
  g <- unserialize(serialize(f, NULL))
  expect_identical(g(p), value)
  expect_identical(g(rbind(p, p)), c(value, value))
})

test_that("errors of a design built over cells name the trial of the whole data", {
  m <- race_model(
    list(a = accumulator("lognormal"), b = accumulator("lognormal", onset = ~ delay)),
    list(A = ~ a, B = ~ b), transforms = c(t0 = "identity"),
    parameters = list(meanlog ~ 0 + accumulator:stim, sdlog ~ 1, t0 ~ 1 + x))
  d <- data.frame(stim = factor(rep(c("s1", "s2"), 30)), x = rep(c(0, 0, 0, 1), 15), delay = 0.1,
                  R = "A", rt = 1)
  p <- stats::setNames(c(-0.5, -0.2, -0.3, -0.9, log(0.4), 0.1, 0.05), parameter_names(m, d))
  na <- replace(d, "stim", replace(d$stim, 47, NA))
  expect_error(make_loglik(m, na),
               "'meanlog ~ 0 + accumulator:stim' is NA for meanlog of accumulator 'a' in trial 47",
               fixed = TRUE)
  negative <- replace(d, "delay", replace(d$delay, 38, -1))
  expect_error(make_loglik(m, negative),
               "the onset ~delay of accumulator 'b' is negative in trial 38", fixed = TRUE)
  # Trial 4 is the third cell.
  expect_error(loglik(m, replace(p, "t0.x", -0.2), d),
               "t0 of accumulator 'a' must be at least 0 and finite, but 't0 ~ 1 + x' gives -0.1 in trial 4",
               fixed = TRUE)
})

test_that("distinct rows are coded by exact values in order of first appearance", {
  columns <- list(
    factor(c("b", "a", "b", NA, "a", "b")),
    c(0, -0, 0, NA, NaN, 0),
    c("x", "y", "x", "x", NA, "x"),
    c(TRUE, NA, TRUE, FALSE, FALSE, TRUE))
  codes <- Tervalen:::row_codes(columns, first = TRUE)
  # Rows 1, 3 and 6 agree; every other row is its own.
  expect_identical(as.vector(codes), c(1L, 2L, 1L, 3L, 4L, 1L))
  expect_identical(attr(codes, "first"), c(1L, 2L, 4L, 5L))
  # The same codes as R's own matching of the pasted rows.
  set.seed(5)
  big <- list(sample(c(0.5, -0, 0, NA, NaN), 500, TRUE), sample(letters[1:3], 500, TRUE),
              factor(sample(c("u", "v"), 500, TRUE)))
  text <- do.call(paste, c(lapply(big, function(x) {
    x <- as.character(x)
    x[x == "0"] <- "zero"
    x
  }), sep = "\r"))
  expect_identical(as.vector(Tervalen:::row_codes(big)), match(text, unique(text)))
  # Other column types take the R route with the same result.
  expect_identical(Tervalen:::row_codes(list(as.complex(c(1, 2, 1)), c(1, 1, 1))), c(1L, 2L, 1L))
})

# Predictions of fits and evaluation on subsets: every trial with its own
# parameters, condition cells averaging their trials' defective CDFs.

lba_condition_model <- function(B = B ~ 0 + SA) {
  race_model(
    accumulators = list(left = accumulator("lba", match = ~ stimulus == "left"),
                        right = accumulator("lba", match = ~ stimulus == "right")),
    outcomes = list(left = ~ left, right = ~ right),
    parameters = list(v ~ 0 + match, B, A = 0.5, sv = 1, t0 = 0.2))
}
lba_trials <- data.frame(stimulus = factor(rep(c("left", "right"), each = 2, length.out = 80)),
                         SA = factor(rep(c("speed", "accuracy"), 40)))
lba_truth <- c(v.matchFALSE = 0.8, v.matchTRUE = 2.2, B.SAaccuracy = log(0.9),
               B.SAspeed = log(0.5))

# Rows of a prediction frame: each response's probability per cell (the
# defective CDF at Inf) and its quantiles, predicted unless asked otherwise.
response_rows <- function(pred, source = "predicted") {
  pred[pred$kind == "cdf" & pred$time == Inf & pred$source == source &
         pred$response != "none", , drop = FALSE]
}
quantile_rows <- function(pred, source = "predicted") {
  pred[pred$kind == "quantile" & pred$source == source, , drop = FALSE]
}

# A quick fit: the predictions below need a fit object, not a good fit (so
# its warning that the optimiser stopped early is expected).
quick_fit <- function(m, d, start) {
  suppressWarnings(fit(m, d, start = start, starts = 1, control = list(iter.max = 2)))
}

# Left-censored likelihoods: P(R = label, rt <= time) of one trial at each time.
defective <- function(m, pars, trial, label, time) {
  q <- trial[rep(1L, length(time)), , drop = FALSE]
  q <- transform(q, R = factor(label, levels = m$labels), rt = NA_real_,
                 missingness = "left", LC = time, UC = Inf)
  exp(loglik(m, pars, q, min_ll = -Inf))
}

test_that("one trial of a factor design evaluates as it does within the whole data", {
  dummies <- transform(lba_trials, speed = as.numeric(SA == "speed"),
                       accuracy = as.numeric(SA == "accuracy"))
  cases <- list(
    list(name = "factor", model = lba_condition_model(), data = lba_trials, pars = lba_truth),
    list(name = "numeric dummies", model = lba_condition_model(B ~ 0 + speed + accuracy),
         data = dummies, pars = stats::setNames(lba_truth, c("v.matchFALSE", "v.matchTRUE",
                                                            "B.speed", "B.accuracy"))))
  for (case in cases) {
    d <- simulate(case$model, case$pars, case$data, seed = 4)
    full_ll <- loglik(case$model, case$pars, d)
    full_p <- response_probabilities(case$model, case$pars, d)
    full_sim <- simulate(case$model, case$pars, d, seed = 9)
    for (i in c(1L, 2L, 7L)) {
      expect_equal(loglik(case$model, case$pars, d[i, ]), full_ll[[i]], tolerance = 1e-12,
                   info = case$name)
      expect_equal(response_probabilities(case$model, case$pars, d[i, ]), full_p[i, , drop = FALSE],
                   tolerance = 1e-12, info = case$name)
    }
    expect_equal(simulate(case$model, case$pars, d[1, ], seed = 9)[, c("R", "rt")],
                 full_sim[1, c("R", "rt")], tolerance = 1e-12, info = case$name)
  }
  # A level unused where the parameters were estimated has no coefficient:
  # named or unnamed, they are read for the levels present.
  d <- simulate(lba_condition_model(), lba_truth, lba_trials, seed = 4)
  unused <- transform(d, SA = factor(SA, levels = c("accuracy", "neutral", "speed")))
  expect_equal(loglik(lba_condition_model(), lba_truth, unused),
               loglik(lba_condition_model(), lba_truth, d), tolerance = 1e-12)
  expect_equal(loglik(lba_condition_model(), unname(lba_truth), unused),
               loglik(lba_condition_model(), lba_truth, d), tolerance = 1e-12)
})

test_that("character columns on a subset: a fit's levels map them, a bare model says what to do", {
  m <- lba_condition_model()
  d <- simulate(m, lba_truth, lba_trials, seed = 5)
  dc <- transform(d, SA = as.character(SA))
  expect_equal(loglik(m, lba_truth, dc[1:4, ]), loglik(m, lba_truth, d[1:4, ]), tolerance = 1e-12)
  expect_error(loglik(m, lba_truth, dc[1, ]),
               paste0("'B ~ 0 + SA' uses the character column 'SA', whose values in this data ",
                      "do not give the parameters in 'pars'; make 'SA' a factor with all its levels"),
               fixed = TRUE)
  f <- quick_fit(m, dc, lba_truth)
  expect_identical(f$xlevels[["B ~ 0 + SA"]], list(SA = c("accuracy", "speed")))
  # The condition column keeps its type; the predictions are the factor's.
  expect_equal(predict(f, newdata = dc[1, ])[, -2], predict(f, newdata = d[1, ])[, -2],
               tolerance = 1e-12)
  expect_error(predict(f, newdata = transform(dc[1, ], SA = "neutral")),
               "'B ~ 0 + SA' cannot be used with this data: factor SA has new level neutral",
               fixed = TRUE)
})

test_that("predictions on a one-level subset equal those rows' predictions within the data", {
  m <- lba_condition_model()
  d <- simulate(m, lba_truth, lba_trials, seed = 6)
  f <- quick_fit(m, d, lba_truth)
  all_cells <- predict(f)
  expect_identical(names(all_cells)[1:2], c("stimulus", "SA"))
  expect_identical(nrow(response_rows(all_cells)), 8L)
  for (s in c("left", "right")) {
    for (sa in c("speed", "accuracy")) {
      part <- predict(f, newdata = d[d$stimulus == s & d$SA == sa, ])
      whole <- all_cells[all_cells$stimulus == s & all_cells$SA == sa, ]
      rownames(whole) <- NULL
      expect_equal(part, whole, tolerance = 1e-6, info = paste(s, sa))
      # A cell of identical trials predicts that trial's probabilities.
      one <- response_probabilities(m, coef(f), d[d$stimulus == s & d$SA == sa, ][1, ])
      expect_equal(response_rows(part)$probability, unname(one[1, m$labels]), tolerance = 1e-10)
    }
  }
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  expect_invisible(plot(f))
  grDevices::dev.off()
  expect_gt(file.size(file), 0)
})

test_that("a cell's prediction averages its trials' defective CDFs, quantiles included", {
  m <- race_model(
    accumulators = list(a = accumulator("lognormal"), b = accumulator("lognormal")),
    outcomes = list(A = ~ a, B = ~ b),
    parameters = list(meanlog ~ 0 + accumulator + x, sdlog ~ 1, t0 = 0.2))
  truth <- c(meanlog.accumulatora = -0.6, meanlog.accumulatorb = -0.3, meanlog.x = 0.8,
             sdlog = log(0.5))
  trials <- data.frame(x = rep(1:8 / 8, 25))
  d <- simulate(m, truth, trials, seed = 8)
  f <- quick_fit(m, d, truth)
  frame <- predict(f)
  pred <- response_rows(frame)
  # x has 8 values: 4 quantile bins of two values each (breaks at the
  # quantiles 0.125, 0.34375, 0.5625, 0.78125 and 1).
  expect_identical(levels(pred$x), c("[0.125,0.3438]", "(0.3438,0.5625]", "(0.5625,0.7812]",
                                     "(0.7812,1]"))
  expect_identical(as.character(pred$x), rep(levels(pred$x), each = 2))
  pars <- coef(f)
  # Quantiles are found to 1e-6 of the data's time scale.
  delta <- 1e-6 * max(d$rt)
  sd <- exp(pars[["sdlog"]])
  # x shifts both accumulators alike, so P(A) is the same closed form for
  # every trial; the times differ between the bin's two values.
  p_a <- pnorm((pars[["meanlog.accumulatorb"]] - pars[["meanlog.accumulatora"]]) / (sd * sqrt(2)))
  expect_equal(pred$probability, rep(c(p_a, 1 - p_a), 4), tolerance = 1e-6)
  bin_values <- split(1:8 / 8, rep(1:4, each = 2))
  for (k in 1:4) {
    cell <- data.frame(x = bin_values[[k]])
    # The average of the two trials' probabilities, each computed alone.
    each <- rbind(response_probabilities(m, pars, cell[1, , drop = FALSE]),
                  response_probabilities(m, pars, cell[2, , drop = FALSE]))
    expect_equal(pred$probability[pred$x == levels(pred$x)[k]], unname(colMeans(each)[m$labels]),
                 tolerance = 1e-8)
    for (j in 1:2) {
      row <- pred[pred$x == levels(pred$x)[k] & pred$response == m$labels[[j]], ]
      qs <- quantile_rows(frame)
      qs <- qs[qs$x == levels(pred$x)[k] & qs$response == m$labels[[j]], ]
      expect_identical(qs$level, c(0.1, 0.3, 0.5, 0.7, 0.9))
      expect_identical(qs$probability, rep(row$probability, 5))
      q <- qs$time
      # The averaged CDF, from each trial's censored likelihood, reaches
      # prob * p within the quantiles' tolerance in time.
      averaged <- function(t) (defective(m, pars, cell[1, , drop = FALSE], m$labels[[j]], t) +
                                 defective(m, pars, cell[2, , drop = FALSE], m$labels[[j]], t)) / 2
      target <- c(0.1, 0.3, 0.5, 0.7, 0.9) * row$probability
      expect_true(all(averaged(q - delta) < target & averaged(q + delta) > target))
    }
  }
  # One quantile against the closed form: the lognormal race's joint density
  # integrated up to the median, averaged over the bin's two trials.
  joint <- function(t, x) integrate(function(u) {
    dlnorm(u - 0.2, pars[["meanlog.accumulatora"]] + pars[["meanlog.x"]] * x, sd) *
      plnorm(u - 0.2, pars[["meanlog.accumulatorb"]] + pars[["meanlog.x"]] * x, sd,
             lower.tail = FALSE)
  }, 0.2, t, rel.tol = 1e-10)$value
  qs <- quantile_rows(frame)
  median_a <- qs$time[qs$x == levels(qs$x)[1] & qs$response == "A" & qs$level == 0.5]
  averaged <- function(t) (joint(t, 0.125) + joint(t, 0.25)) / 2
  expect_lt(averaged(median_a - delta), 0.5 * p_a)
  expect_gt(averaged(median_a + delta), 0.5 * p_a)
})

# A go/stop race: the stop accumulator starts at the trial's stop-signal
# delay and, finishing first, leaves the trial without a response.
stop_signal_model <- function() {
  race_model(
    accumulators = list(
      go_left = accumulator("lognormal", match = ~ stimulus == "left"),
      go_right = accumulator("lognormal", match = ~ stimulus == "right"),
      stop = accumulator("lognormal", onset = ~ SSD)),
    outcomes = list(left = ~ guard(go_left, stop), right = ~ guard(go_right, stop),
                    stop = Tervalen::outcome(stop, map_to = NA)),
    parameters = list(meanlog[go_left, go_right] ~ 0 + match, meanlog[stop] ~ 1, sdlog = 0.4,
                      t0 = 0))
}

test_that("a stop-signal model's default conditions are its stimulus and binned delays", {
  m <- stop_signal_model()
  truth <- stats::setNames(c(-0.3, -0.9, log(0.2)), parameter_names(m, data.frame(
    stimulus = factor(c("left", "right")), SSD = 0.1)))
  trials <- data.frame(subject = "s1", stimulus = factor(rep(c("left", "right"), 80)),
                       SSD = rep(c(NA, 0.05, 0.1, NA, 0.15, 0.2, 0.25, NA, 0.3, 0.35, 0.4), length.out = 160))
  d <- simulate(m, truth, trials, seed = 12)
  f <- quick_fit(m, d, truth)
  pred <- response_rows(predict(f))
  expect_identical(names(pred)[1:3], c("stimulus", "SSD", "response"))
  # Nine delays: four bins at the quartiles of the delays given.
  expect_identical(unname(quantile(d$SSD, 0:4 / 4, na.rm = TRUE)), c(0.05, 0.1, 0.2, 0.3, 0.4))
  expect_identical(levels(pred$SSD), c("[0.05,0.1]", "(0.1,0.2]", "(0.2,0.3]", "(0.3,0.4]"))
  # Two stimuli by four delay bins and no delay (go trials), two responses each.
  expect_identical(nrow(pred), 2L * 5L * 2L)
  expect_identical(as.character(unique(pred$SSD)), c(levels(pred$SSD), NA))
  # Each cell's probabilities average those of its own trials.
  bins <- cut(d$SSD, c(0.05, 0.1, 0.2, 0.3, 0.4), include.lowest = TRUE)
  for (s in c("left", "right")) {
    for (k in c(levels(bins), NA)) {
      rows <- d$stimulus == s & (if (is.na(k)) is.na(bins) else !is.na(bins) & bins == k)
      expected <- colMeans(response_probabilities(m, coef(f), d[rows, ]))[m$labels]
      got <- pred$probability[pred$stimulus == s &
                                (if (is.na(k)) is.na(pred$SSD) else pred$SSD %in% k)]
      expect_equal(got, unname(expected), tolerance = 1e-8, info = paste(s, k))
    }
  }
})

# ---------------------------------------------------------------------------
# The long prediction frame and the plots drawn from it

stop_signal_fit <- function() {
  m <- stop_signal_model()
  trials <- data.frame(stimulus = factor(rep(c("right", "left"), 120)),
                       SSD = rep(c(NA, 0.3, 0.1, NA, 0.2), length.out = 240))
  truth <- stats::setNames(c(-0.3, -0.9, log(0.25)), parameter_names(m, trials))
  quick_fit(m, simulate(m, truth, trials, seed = 21), truth)
}
# The speed-accuracy LBA on trials whose first rows are of the last cell, so
# that data order and condition order differ.
lba_fit <- function(n = 160) {
  m <- lba_condition_model()
  trials <- data.frame(stimulus = factor(rep(c("right", "left"), each = 2, length.out = n)),
                       SA = factor(rep(c("accuracy", "speed"), length.out = n),
                                   levels = c("speed", "accuracy")))
  truth <- stats::setNames(lba_truth[c(1, 2, 4, 3)], parameter_names(m, trials))
  quick_fit(m, simulate(m, truth, trials, seed = 22), truth)
}
frame_columns <- c("response", "kind", "source", "level", "time", "probability", "n")

test_that("the prediction frame has every cell's observed and predicted CDFs, shares and quantiles", {
  f <- lba_fit()
  m <- f$model
  d <- f$data
  pars <- coef(f)
  times <- c(0.3, 0.5, 0.8, 1.2)
  probs <- c(0.1, 0.5, 0.9)
  pred <- predict(f, times = rev(times), probs = probs)
  expect_identical(names(pred), c("stimulus", "SA", frame_columns))
  expect_identical(levels(pred$response), c("left", "right", "none"))
  # Cells in the order of the factor levels, not of the data.
  cells <- unique(pred[c("stimulus", "SA")])
  expect_identical(as.character(cells$stimulus), c("left", "left", "right", "right"))
  expect_identical(as.character(cells$SA), c("speed", "accuracy", "speed", "accuracy"))
  # Per cell and source: each response at the four times and at Inf, the
  # no-response share, and each response's three quantiles.
  expect_identical(nrow(pred), 4L * 2L * (2L * 5L + 1L + 2L * 3L))
  for (i in seq_len(nrow(cells))) {
    in_cell <- d$stimulus == cells$stimulus[[i]] & d$SA == cells$SA[[i]]
    trials <- d[in_cell, ]
    rows <- pred[pred$stimulus == cells$stimulus[[i]] & pred$SA == cells$SA[[i]], ]
    expect_true(all(rows$n == sum(in_cell)))
    get <- function(kind, source, response) {
      rows[rows$kind == kind & rows$source == source & rows$response == response, ]
    }
    probabilities <- response_probabilities(m, pars, trials)
    for (label in m$labels) {
      observed <- get("cdf", "observed", label)
      expect_identical(observed$time, c(times, Inf))
      expect_equal(observed$probability,
                   vapply(c(times, Inf), function(t) mean(trials$R %in% label & trials$rt <= t), 0))
      # Every trial of the cell has the same parameters: its defective CDF
      # from the censored likelihood is the cell's.
      predicted <- get("cdf", "predicted", label)
      expect_equal(predicted$probability,
                   c(defective(m, pars, trials[1, ], label, times), mean(probabilities[, label])),
                   tolerance = 1e-8)
      q <- get("quantile", "observed", label)
      expect_identical(q$level, probs)
      expect_equal(q$time, unname(quantile(trials$rt[trials$R %in% label], probs, type = 7)))
      expect_identical(q$probability, rep(mean(trials$R %in% label), 3))
      q <- get("quantile", "predicted", label)
      expect_equal(q$probability, rep(mean(probabilities[, label]), 3), tolerance = 1e-8)
      expect_equal(defective(m, pars, trials[1, ], label, q$time), probs * q$probability,
                   tolerance = 1e-5)
    }
    # No response: the LBA's drifts are positive, so neither shows any.
    expect_identical(get("cdf", "observed", "none")$probability, 0)
    expect_equal(get("cdf", "predicted", "none")$probability, mean(probabilities[, "none"]),
                 tolerance = 1e-12)
    expect_true(all(is.na(rows$level[rows$kind == "cdf"])))
  }
})

test_that("no-response shares, trials without responses and name clashes in the frame", {
  f <- stop_signal_fit()
  d <- f$data
  pred <- predict(f)
  none <- pred[pred$response == "none", ]
  expect_identical(unique(none$kind), "cdf")
  expect_true(all(none$time == Inf))
  # Delays in increasing order, go trials (no delay) last.
  cells <- unique(pred[c("stimulus", "SSD")])
  expect_identical(cells$SSD, rep(c(0.1, 0.2, 0.3, NA), 2))
  for (i in seq_len(nrow(cells))) {
    in_cell <- d$stimulus == cells$stimulus[[i]] & d$SSD %in% cells$SSD[[i]]
    here <- none[none$stimulus == cells$stimulus[[i]] & none$SSD %in% cells$SSD[[i]], ]
    expect_identical(here$source, c("observed", "predicted"))
    expect_equal(here$probability[[1]], mean(is.na(d$R[in_cell])))
    expect_equal(here$probability[[2]],
                 mean(response_probabilities(f$model, coef(f), d[in_cell, ])[, "none"]),
                 tolerance = 1e-10)
    expect_true(all(here$n == sum(in_cell)))
  }
  expect_gt(min(none$probability[!is.na(none$SSD)]), 0)

  # Trials without responses give the predicted rows alone.
  trials <- d[, c("stimulus", "SSD")]
  alone <- predict(f, newdata = trials)
  expect_identical(unique(alone$source), "predicted")
  with_data <- pred[pred$source == "predicted", ]
  rownames(with_data) <- NULL
  expect_equal(alone, with_data, tolerance = 1e-12)

  # A condition column keeps its name beside the frame's own columns.
  renamed <- transform(d, source = stimulus, n = SSD)
  clash <- predict(f, newdata = renamed, conditions = c("source", "n"))
  expect_identical(names(clash), c("source", "n", "response", "kind", ".source", "level",
                                   "time", "probability", ".n"))
  expect_identical(sort(unique(clash$.source)), c("observed", "predicted"))
  expect_equal(clash[-(1:2)], setNames(pred[-(1:2)], names(clash)[-(1:2)]), tolerance = 1e-12)

  # A response called "none" leaves no response as NA.
  m <- race_model(
    accumulators = list(a = accumulator("lognormal"), b = accumulator("lognormal")),
    outcomes = list(none = ~ a, B = ~ b),
    parameters = list(meanlog ~ 1, sdlog = 0.5, t0 = 0.1, "q[a]" = 0.2, q[b] ~ 1))
  truth <- stats::setNames(c(-0.5, qlogis(0.1)), parameter_names(m, data.frame(x = 1)))
  g <- quick_fit(m, simulate(m, truth, 100, seed = 3), truth)
  pred <- predict(g, times = numeric(0))
  expect_identical(levels(pred$response), c("none", "B"))
  missing <- pred[is.na(pred$response), ]
  expect_identical(missing$source, c("observed", "predicted"))
  expect_equal(missing$probability, c(mean(is.na(g$data$R)), 0.2 * plogis(coef(g)[[2]])),
               tolerance = 1e-8)

  expect_error(predict(f, times = c(0.5, -1)),
               "'times' must be numbers of at least 0 (response times)", fixed = TRUE)
  expect_error(predict(f, times = "1"),
               "'times' must be numbers of at least 0 (response times)", fixed = TRUE)
})

test_that("numeric conditions are ordered by value", {
  f <- lba_fit(90)
  d <- transform(f$data, block = rep(c(3, 1, 2), 30))
  pred <- predict(f, newdata = d, conditions = "block", times = 0.5)
  expect_identical(unique(pred$block), c(1, 2, 3))
  expect_true(all(pred$n == 30L))
})

# Draws on a device that writes nothing, and closes it.
drawn <- function(...) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  before <- graphics::par("mfrow", "mar", "oma")
  out <- withVisible(plot(...))
  # The plot puts the device's layout back.
  expect_identical(graphics::par("mfrow", "mar", "oma"), before)
  expect_false(out$visible)
  out$value
}

test_that("defective-CDF plots draw the cells in condition order with n and no-response shares", {
  cases <- list(list(name = "speed-accuracy LBA", fit = lba_fit(), conditions = c("stimulus", "SA"),
                     none = FALSE),
                list(name = "stop-signal race", fit = stop_signal_fit(),
                     conditions = c("stimulus", "SSD"), none = TRUE))
  for (case in cases) {
    f <- case$fit
    pred <- predict(f)
    cdf <- pred[pred$kind == "cdf", ]
    rownames(cdf) <- NULL
    out <- drawn(f)
    panels <- out$panels
    # What was drawn is the prediction frame's CDF rows, panel by panel.
    expect_equal(out$data, cdf, tolerance = 1e-12, info = case$name)
    cells <- unique(pred[case$conditions])
    rownames(cells) <- NULL
    expect_identical(panels[case$conditions], cells, info = case$name)
    key <- interaction(f$data[case$conditions], drop = TRUE, lex.order = TRUE)
    for (i in seq_len(nrow(panels))) {
      here <- Reduce(`&`, Map(function(col, v) cdf[[col]] %in% v, case$conditions,
                              panels[i, case$conditions]))
      n <- unique(cdf$n[here])
      expect_identical(panels$n[[i]], n, info = case$name)
      expect_match(panels$title[[i]], paste0("\nn = ", n, "(;|$)"), info = case$name)
      drawn_cdf <- here & is.finite(cdf$time) & cdf$response != "none"
      expect_equal(panels$ymax[[i]], max(1.08 * max(cdf$probability[drawn_cdf]), 0.05),
                   info = case$name)
      shares <- cdf$probability[here & cdf$response == "none"]
      expect_identical(c(panels$no_response_observed[[i]], panels$no_response_predicted[[i]]),
                       shares, info = case$name)
      expect_identical(grepl("no response", panels$title[[i]]), case$none, info = case$name)
      if (case$none) {
        expect_match(panels$title[[i]], sprintf("no response %.1f%% observed, %.1f%% predicted",
                                                100 * shares[[1]], 100 * shares[[2]]),
                     fixed = TRUE, info = case$name)
      }
    }
    expect_identical(sum(panels$n), nrow(f$data), info = case$name)
    fixed <- drawn(f, free_y = FALSE)$panels
    expect_identical(fixed$ymax, rep(1, nrow(panels)), info = case$name)
  }
  # The stop-signal panels with a delay end far below 1, where their curves are.
  ss <- drawn(stop_signal_fit())$panels
  expect_true(all(ss$ymax[!is.na(ss$SSD)] < 0.8))
  # Graphical arguments reach every panel; a custom grid is drawn as given.
  f <- lba_fit(40)
  out <- drawn(f, times = c(0.4, 0.2, 1), xlim = c(0, 2), main = "fit", ylim = c(0, 1))
  expect_identical(unique(out$data$time), c(0.2, 0.4, 1, Inf))
  expect_error(drawn(f, free_y = NA), "'free_y' must be TRUE or FALSE", fixed = TRUE)
  expect_error(drawn(f, type = "pp"),
               "'type' must be \"cdf\" (defective CDFs) or \"qp\" (quantile-probability plot)",
               fixed = TRUE)
})

test_that("quantile-probability plots draw the quantile rows, in one panel or split by conditions", {
  f <- lba_fit()
  pred <- predict(f, probs = c(0.25, 0.75))
  q <- pred[pred$kind == "quantile", ]
  rownames(q) <- NULL
  out <- drawn(f, type = "qp", probs = c(0.25, 0.75))
  expect_equal(out$data, q, tolerance = 1e-12)
  expect_identical(out$panels$n, nrow(f$data))
  split <- drawn(f, type = "qp", by = "SA")
  expect_identical(as.character(split$panels$SA), c("speed", "accuracy"))
  expect_identical(split$panels$n, as.vector(table(f$data$SA)))
  expect_identical(split$panels$title, paste0("SA = ", c("speed", "accuracy"), "\nn = ",
                                              table(f$data$SA)))
  ss <- drawn(stop_signal_fit(), type = "qp", by = "SSD")
  expect_identical(ss$panels$SSD, c(0.1, 0.2, 0.3, NA))
  expect_error(drawn(f, type = "qp", by = "SSD"),
               "'by' must name condition columns of the plot (stimulus, SA)", fixed = TRUE)
  expect_error(drawn(f, type = "qp", probs = 1),
               "'probs' must be numbers between 0 and 1 (both excluded)", fixed = TRUE)
})

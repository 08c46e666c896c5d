# The whole fit-check loop on five standard designs, each in seconds and in
# milliseconds: default fit, recovery of the truth, predictions that agree
# with the model's response probabilities, plots, and predictions on a part
# of the data that equal those of the same trials within the whole.

# Per design, with times in units of k seconds (k = 1000: milliseconds): the
# model, its trials, the generating values and a one-level subset. Shifts,
# scales and delays scale as k; LBA drifts with thresholds and start points
# in units of k are unchanged; diffusion thresholds scale as sqrt(k) and
# drifts as 1 / sqrt(k) at a fixed noise.
workflow_designs <- list(
  "speed-accuracy LBA" = function(k) list(
    model = race_model(
      accumulators = list(left = accumulator("lba", match = ~ stimulus == "left"),
                          right = accumulator("lba", match = ~ stimulus == "right")),
      outcomes = list(left = ~ left, right = ~ right),
      parameters = list(v ~ 0 + match, B ~ 0 + SA, A ~ 1, sv = 1, t0 ~ 1)),
    trials = data.frame(stimulus = factor(rep(c("left", "right"), 400)),
                        SA = factor(rep(c("speed", "accuracy"), each = 2, length.out = 800))),
    truth = c(v.matchFALSE = 1, v.matchTRUE = 2.5, B.SAaccuracy = log(0.9 * k),
              B.SAspeed = log(0.35 * k), A = log(0.5 * k), t0 = log(0.2 * k)),
    subset = function(d) d$SA == "speed"),
  "3-choice lognormal race" = function(k) list(
    model = race_model(
      accumulators = list(a = accumulator("lognormal", match = ~ stimulus == "a"),
                          b = accumulator("lognormal", match = ~ stimulus == "b"),
                          c = accumulator("lognormal", match = ~ stimulus == "c")),
      outcomes = list(A = ~ a, B = ~ b, C = ~ c),
      parameters = list(meanlog ~ 0 + match, sdlog ~ 1, t0 ~ 1)),
    trials = data.frame(stimulus = factor(rep(c("a", "b", "c"), 200))),
    truth = c(meanlog.matchFALSE = -0.2 + log(k), meanlog.matchTRUE = -0.8 + log(k),
              sdlog = log(0.4), t0 = log(0.2 * k)),
    subset = function(d) d$stimulus == "b"),
  # The stop accumulator starts at the trial's delay (none on go trials) and,
  # finishing first, leaves the trial without a response.
  "stop-signal race" = function(k) list(
    model = race_model(
      accumulators = list(go_left = accumulator("lognormal", match = ~ stimulus == "left"),
                          go_right = accumulator("lognormal", match = ~ stimulus == "right"),
                          stop = accumulator("exgauss", onset = ~ SSD)),
      outcomes = list(left = ~ guard(go_left, stop), right = ~ guard(go_right, stop),
                      stop = Tervalen::outcome(stop, map_to = NA)),
      parameters = list(meanlog[go_left, go_right] ~ 0 + match, sdlog[go_left, go_right] ~ 1,
                        t0[go_left, go_right] ~ 1, mu[stop] ~ 1, sigma[stop] ~ 1,
                        tau[stop] ~ 1, "t0[stop]" = 0)),
    trials = data.frame(stimulus = factor(rep(c("left", "right"), 800)),
                        SSD = k * rep(c(NA, 0.1, 0.2, 0.3), each = 2, length.out = 1600)),
    truth = c(`meanlog[go_left,go_right].matchFALSE` = -0.3 + log(k),
              `meanlog[go_left,go_right].matchTRUE` = -0.8 + log(k),
              `sdlog[go_left,go_right]` = log(0.3), `t0[go_left,go_right]` = log(0.15 * k),
              `mu[stop]` = 0.2 * k, `sigma[stop]` = log(0.04 * k), `tau[stop]` = log(0.06 * k)),
    subset = function(d) d$stimulus == "left"),
  # Engaged trials race a and b; guessing trials have a fast guess that
  # reports A or B with equal probability.
  "guessing mixture" = function(k) list(
    model = race_model(
      accumulators = list(a = accumulator("lognormal", match = ~ stimulus == "A"),
                          b = accumulator("lognormal", match = ~ stimulus == "B"),
                          g = accumulator("lognormal")),
      outcomes = list(A = ~ a, B = ~ b, G = Tervalen::outcome(g, guess = c(A = 0.5, B = 0.5))),
      mixture = mixture(engaged = component(off = "g"), guessing = component(off = c("a", "b"))),
      parameters = list(meanlog[a, b] ~ 0 + match, meanlog[g] ~ 1, sdlog ~ 1, t0 ~ 1,
                        weight ~ 1)),
    trials = data.frame(stimulus = factor(rep(c("A", "B"), 400))),
    truth = c(`meanlog[a,b].matchFALSE` = -0.2 + log(k), `meanlog[a,b].matchTRUE` = -0.8 + log(k),
              `meanlog[g]` = -1.2 + log(k), sdlog = log(0.4), t0 = log(0.2 * k),
              weight = qlogis(0.2)),
    subset = function(d) d$stimulus == "B"),
  "RDM race" = function(k) list(
    model = race_model(
      accumulators = list(left = accumulator("rdm", match = ~ stimulus == "left"),
                          right = accumulator("rdm", match = ~ stimulus == "right")),
      outcomes = list(left = ~ left, right = ~ right),
      parameters = list(v ~ 0 + match, B ~ 1, A = 0.3 * sqrt(k), s = 1, t0 ~ 1)),
    trials = data.frame(stimulus = factor(rep(c("left", "right"), 300))),
    truth = c(v.matchFALSE = log(1.5 / sqrt(k)), v.matchTRUE = log(3.5 / sqrt(k)),
              B = log(sqrt(k)), t0 = log(0.2 * k)),
    subset = function(d) d$stimulus == "right"))

# One key per row of condition values, NA a value of its own.
cell_key <- function(frame, conditions) {
  do.call(paste, c(lapply(frame[conditions], function(x) {
    x <- as.character(x)
    ifelse(is.na(x), "<NA>", x)
  }), sep = "\r"))
}

predicted_rows <- function(pred, keys = NULL, conditions = character(0)) {
  out <- pred[pred$source == "predicted", , drop = FALSE]
  if (!is.null(keys)) out <- out[cell_key(out, conditions) %in% keys, , drop = FALSE]
  rownames(out) <- NULL
  out
}

frame_columns <- c("response", "kind", "source", "level", "time", "probability", "n")

# One test per design, so that a failing design leaves the others reported.
for (design in names(workflow_designs)) test_that(paste(
  "the", design, "fits, predicts and plots from default starts in seconds and milliseconds"), {
  for (k in c(1, 1000)) {
    case <- workflow_designs[[design]](k)
    label <- paste(design, "with times in units of", k / 1000, "s")
    expect_identical(parameter_names(case$model, case$trials), names(case$truth), label = label)
    d <- simulate(case$model, pars = case$truth, data = case$trials, seed = 1)
    # A random restart may end on a truthful local maximum (the stop-signal
    # race's stop mu far below 0, say); any other warning fails, and the
    # best fit must lie above the truth.
    out <- collect_warnings(fit(case$model, d))
    f <- out$value
    warned <- out$messages
    expect_true(all(grepl("starts? converged to a lower maximum of the log-likelihood", warned)),
                label = paste(label, ":", paste(warned, collapse = "; ")))
    expect_gte(f$loglik, sum(loglik(case$model, case$truth, d)) - 1e-3)
    expect_identical(f$convergence, 0L, label = label)
    expect_recovers(f, case$truth, label)

    # The long frame: every cell's predicted share of each response (and
    # of none) is the mean of its trials' response probabilities.
    pred <- predict(f)
    conditions <- setdiff(names(pred), frame_columns)
    expect_identical(names(pred), c(conditions, frame_columns), label = label)
    expect_setequal(unique(pred$kind), c("cdf", "quantile"))
    expect_setequal(unique(pred$source), c("observed", "predicted"))
    shares <- pred[pred$source == "predicted" & pred$kind == "cdf" & pred$time == Inf, ]
    probabilities <- response_probabilities(case$model, coef(f), d)
    trial_keys <- cell_key(d, conditions)
    expected <- rowsum(probabilities, trial_keys) / as.vector(table(trial_keys)[
      rownames(rowsum(probabilities, trial_keys))])
    response <- as.character(shares$response)
    response[is.na(response) | response == "none"] <- "none"
    expect_equal(shares$probability,
                 unname(expected[cbind(cell_key(shares, conditions), response)]),
                 tolerance = 1e-8, label = label)
    expect_identical(sort(unique(cell_key(shares, conditions))), sort(unique(trial_keys)),
                     label = label)

    grDevices::pdf(NULL)
    expect_invisible(plot(f))
    expect_invisible(plot(f, type = "qp"))
    grDevices::dev.off()

    # A one-level subset predicts its cells as the whole data does.
    part <- predict(f, newdata = d[case$subset(d), ])
    keys <- unique(cell_key(part, conditions))
    expect_lt(length(keys), length(unique(trial_keys)))
    expect_equal(predicted_rows(part), predicted_rows(pred, keys, conditions),
                 tolerance = 1e-6, label = label)
  }
})

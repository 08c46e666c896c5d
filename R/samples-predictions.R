# Posterior predictive defective CDFs and quantiles of hierarchical samples.

#' Posterior predictions of hierarchical samples
#'
#' `predict` gives, per condition cell, the posterior predictive defective
#' CDFs, response probabilities and response-time quantiles of the trials,
#' with credible bands, beside the observed values; `plot` draws them as the
#' plots of a fit do ([plot.tervalen_fit()]), with the bands shaded (CDFs)
#' or as vertical bars (quantiles).
#'
#' At each of `draws` posterior draws (spread evenly over each chain's
#' sampling stage), every trial is evaluated with its own participant's
#' coefficients at that draw, and a cell's defective CDF is the average of
#' its trials' (as for a fit; cells pool participants). The predicted
#' defective CDFs and probabilities are the means over the draws (the
#' posterior predictive values); predicted quantiles are the medians over
#' the draws of each draw's quantile. `lower` and `upper` bound the central
#' `level` share of the draws' values: of the probability for `"cdf"` rows,
#' of the time for `"quantile"` rows.
#'
#' @param object,x Samples from [sample_hierarchical()].
#' @param newdata Trials to predict for, of participants in the samples
#'   (with their subject column); the sampled data by default.
#' @param conditions,probs,bins,times As in [predict.tervalen_fit()].
#' @param draws The number of posterior draws evaluated.
#' @param level The probability of the credible bands.
#' @param type,free_y,by As in [plot.tervalen_fit()].
#' @param ... Unused by `predict`; passed to [graphics::plot()] by `plot`.
#' @return `predict`: the data frame of [predict.tervalen_fit()] with the
#'   columns `lower` and `upper` (`NA` for observed rows). `plot`: invisibly,
#'   the panels and the rows drawn, as for a fit.
#' @seealso [sample_hierarchical()], [predict.tervalen_fit()]
#' @export
predict.tervalen_samples <- function(object, newdata = NULL, conditions = NULL,
                                     probs = c(0.1, 0.3, 0.5, 0.7, 0.9), bins = 4L,
                                     times = NULL, draws = 50, level = 0.95, ...) {
  data <- as_trials(if (is.null(newdata)) object$data else newdata)
  probs <- check_probs(probs)
  if (!is.null(times)) times <- check_times(times)
  cells <- condition_cells(object$model, data, conditions, bins)
  posterior_prediction(object, data, cells, probs, times, draws, level)$frame
}

#' @rdname predict.tervalen_samples
#' @export
plot.tervalen_samples <- function(x, type = c("cdf", "qp"), conditions = NULL, times = NULL,
                                  bins = 4L, free_y = TRUE, probs = c(0.1, 0.3, 0.5, 0.7, 0.9),
                                  by = NULL, draws = 50, level = 0.95, ...) {
  type <- check_plot_type(type, free_y)
  cells <- condition_cells(x$model, x$data, conditions, bins)
  if (type == "cdf") {
    if (!is.null(times)) times <- check_times(times)
    plot_cdf(x, posterior_prediction(x, x$data, cells, numeric(0), times, draws, level),
             free_y, ...)
  } else {
    plot_qp(x, posterior_prediction(x, x$data, cells, check_probs(probs), numeric(0), draws,
                                    level), by, ...)
  }
}

# (iteration, chain) pairs of about `draws` draws, evenly over each chain's
# sampling stage.
thinned_draws <- function(object, draws) {
  keep <- sampling_draws(object)
  chains <- dim(object$alpha)[2L]
  per_chain <- max(1L, min(length(keep), ceiling(draws / chains)))
  at <- keep[unique(round(seq(1, length(keep), length.out = per_chain)))]
  list(iteration = rep(at, chains), chain = rep(seq_len(chains), each = length(at)))
}

# Every participant's full coefficient vector at one draw (participants x
# coefficients).
draw_coefficients <- function(object, iteration, chain) {
  alpha <- matrix(object$alpha[iteration, chain, , ], dim(object$alpha)[3L],
                  dimnames = list(dimnames(object$alpha)[[3L]], object$free))
  if (length(object$fixed)) {
    alpha <- cbind(alpha, matrix(object$fixed, nrow(alpha), length(object$fixed), byrow = TRUE,
                                 dimnames = list(NULL, names(object$fixed))))
  }
  alpha[, object$parameter_names, drop = FALSE]
}

posterior_prediction <- function(object, data, cells, probs, times, draws, level) {
  draws <- check_whole(draws, "draws", 1)
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1) {
    stop("'level' must be one number between 0 and 1", call. = FALSE)
  }
  if (is.null(data[[object$subject]])) {
    stop("'newdata' needs the subject column '", object$subject, "'", call. = FALSE)
  }
  subjects <- dimnames(object$alpha)[[3L]]
  who <- match(as.character(data[[object$subject]]), subjects)
  if (anyNA(who)) {
    stop("'newdata' has participants that were not sampled: ",
         paste0("'", unique(as.character(data[[object$subject]])[is.na(who)]), "'",
                collapse = ", "), call. = FALSE)
  }
  model <- object$model
  pick <- thinned_draws(object, draws)
  map <- cached_evaluation_map(model, data, stats::setNames(numeric(length(object$parameter_names)),
                                                            object$parameter_names),
                               levels = object$xlevels)
  L <- length(model$accumulators)
  # Rows of the parameter matrix of each participant's trials.
  rows <- lapply(split(seq_along(who), who), function(t) as.vector(outer(seq_len(L), (t - 1L) * L, `+`)))
  if (is.null(times)) {
    seen <- response_times(object$data)
    times <- default_times(seen, if (length(seen)) max(seen) else 1)
  }
  predicted <- NULL
  built <- NULL
  for (d in seq_along(pick$iteration)) {
    coefs <- draw_coefficients(object, pick$iteration[[d]], pick$chain[[d]])
    params <- map$base
    for (j in names(rows)) {
      values <- check_pars(coefs[as.integer(j), ], map$names)
      params[rows[[j]], ] <- map_parameters(map, values)[rows[[j]], , drop = FALSE]
    }
    pred <- cell_predictions_from(model, map, params, cells, group = who)
    one <- prediction_frame(object, data, cells, probs, times, pred = pred, observed = d == 1L)
    if (d == 1L) built <- one
    p <- one$rows[one$rows$source == "predicted", , drop = FALSE]
    if (is.null(predicted)) {
      predicted <- list(time = matrix(NA_real_, nrow(p), length(pick$iteration)),
                        probability = matrix(NA_real_, nrow(p), length(pick$iteration)))
    }
    predicted$time[, d] <- p$time
    predicted$probability[, d] <- p$probability
  }
  at <- built$rows$source == "predicted"
  cdf <- built$rows$kind[at] == "cdf"
  tails <- c((1 - level) / 2, (1 + level) / 2)
  band <- function(m) {
    t(apply(m, 1L, function(v) {
      if (all(is.na(v))) c(NA_real_, NA_real_) else stats::quantile(v, tails, na.rm = TRUE, names = FALSE)
    }))
  }
  prob_band <- band(predicted$probability)
  time_band <- band(predicted$time)
  rows <- built$rows
  rows$lower <- rows$upper <- NA_real_
  rows$probability[at] <- rowMeans(predicted$probability)
  rows$time[at] <- ifelse(cdf, rows$time[at], apply(predicted$time, 1L, stats::median, na.rm = TRUE))
  rows$lower[at] <- ifelse(cdf, prob_band[, 1L], time_band[, 1L])
  rows$upper[at] <- ifelse(cdf, prob_band[, 2L], time_band[, 2L])
  attr(rows, "band") <- level
  frame <- built$frame
  frame$probability <- rows$probability
  frame$time <- rows$time
  frame$lower <- rows$lower
  frame$upper <- rows$upper
  list(frame = frame, rows = rows, cells = built$cells, n = built$n)
}

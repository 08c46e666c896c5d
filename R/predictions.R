# A fit's observed and predicted responses per condition cell as one long
# data frame, and the plots drawn from it.

# The response level of trials without a response; NA when a response of the
# model is itself called "none".
none_level <- function(labels) if ("none" %in% labels) NA_character_ else "none"

check_times <- function(times) {
  if (!is.numeric(times) || anyNA(times) || any(times < 0)) {
    stop("'times' must be numbers of at least 0 (response times)", call. = FALSE)
  }
  sort(unique(times[is.finite(times)]))
}

check_probs <- function(probs) {
  if (!is.numeric(probs) || length(probs) == 0L || anyNA(probs) || any(probs <= 0 | probs >= 1)) {
    stop("'probs' must be numbers between 0 and 1 (both excluded)", call. = FALSE)
  }
  as.double(probs)
}

# Finite positive response times of trials with a response.
response_times <- function(data) {
  if (is.null(data$rt) || is.null(data$R)) return(numeric(0))
  rt <- data$rt[!is.na(data$R)]
  rt[is.finite(rt) & rt > 0]
}

# Half the points evenly from 0 to past the slowest response, half at
# quantiles of the response times, where the CDFs rise: a few outliers then
# do not leave the bulk of the responses with a handful of points.
default_times <- function(rt, scale) {
  even <- seq(0, 1.05 * scale, length.out = 50L)
  if (length(rt) == 0L) return(even)
  sort(unique(c(even, stats::quantile(rt, seq(0.01, 0.99, length.out = 50L), names = FALSE))))
}

# Observed and predicted rows of every cell: the defective CDF of each
# response at `times` and at Inf (its probability, and the no-response share),
# and the quantiles at `probs` of each response's times. Returns the frame,
# the same rows with the cell and response (J + 1 for none) as numbers, and
# the cells.
prediction_frame <- function(object, data, cells, probs, times, pred = NULL, observed = TRUE) {
  model <- object$model
  labels <- model$labels
  J <- length(labels)
  k <- nrow(cells$table)
  n <- tabulate(cells$key, k)
  observed <- observed && all(c("R", "rt") %in% names(data))
  if (observed) check_observed(model, data)
  if (is.null(pred)) pred <- cell_predictions(object, data, cells)
  p <- matrix(pred$cdf(rep(seq_len(k), each = J), rep(seq_len(J), k), Inf), J, k)
  none <- pred$cdf(seq_len(k), NA_integer_, Inf)

  # The time grid and the tolerance of the quantiles follow the time scale of
  # the fitted data, so that any subset of trials is predicted alike.
  seen <- response_times(object$data)
  scale <- if (length(seen)) max(seen) else 1
  if (is.null(times)) times <- default_times(seen, scale)

  # Pieces of rows gathered as plain vectors: one data frame at the end.
  pieces <- list()
  add <- function(cell, response, kind, source, level, time, probability) {
    m <- max(length(cell), length(response), length(time), length(probability))
    pieces[[length(pieces) + 1L]] <<- list(
      cell = rep_len(as.integer(cell), m), response = rep_len(as.integer(response), m),
      kind = rep_len(kind, m), source = rep_len(source, m), level = rep_len(as.double(level), m),
      time = rep_len(as.double(time), m), probability = rep_len(as.double(probability), m))
  }
  # Predicted: the averaged defective CDFs, then each cell's totals.
  if (length(times)) {
    g <- expand.grid(time = seq_along(times), label = seq_len(J), cell = seq_len(k))
    add(g$cell, g$label, "cdf", "predicted", NA_real_, times[g$time], as.vector(pred$grid(times)))
  }
  add(rep(seq_len(k), each = J), rep(seq_len(J), k), "cdf", "predicted", NA_real_, Inf,
      as.vector(p))
  add(seq_len(k), J + 1L, "cdf", "predicted", NA_real_, Inf, none)
  if (length(probs)) {
    e <- expand.grid(level = seq_along(probs), label = seq_len(J), cell = seq_len(k))
    pe <- p[cbind(e$label, e$cell)]
    q <- cell_quantiles(pred, e$cell, e$label, probs[e$level] * pe, scale)
    add(e$cell, e$label, "quantile", "predicted", probs[e$level], q, pe)
  }
  if (observed) observed_rows(data, labels, cells$key, n, probs, times, add)

  rows <- lapply(stats::setNames(nm = names(pieces[[1L]])),
                 function(col) unlist(lapply(pieces, `[[`, col), use.names = FALSE))
  rows <- as.data.frame(rows, stringsAsFactors = FALSE)
  rows <- rows[order(rows$cell, rows$response, rows$kind, rows$source, rows$level, rows$time), ]
  rownames(rows) <- NULL
  none <- none_level(labels)
  response <- factor(c(labels, none)[rows$response], levels = c(labels, stats::na.omit(none)))
  frame <- beside_conditions(cells, rows$cell, data.frame(
    response = response, kind = rows$kind, source = rows$source, level = rows$level,
    time = rows$time, probability = rows$probability, n = n[rows$cell],
    stringsAsFactors = FALSE))
  list(frame = frame, rows = rows, cells = cells, n = n)
}

# The condition values of cells `cell` beside columns of our own. A condition
# column keeps its name; one of ours with the same name takes a leading dot.
beside_conditions <- function(cells, cell, own) {
  clash <- names(own) %in% cells$conditions
  names(own)[clash] <- paste0(".", names(own)[clash])
  data.frame(cells$table[cell, , drop = FALSE], own, check.names = FALSE,
             stringsAsFactors = FALSE, row.names = NULL)
}

# The observed counterparts of the predicted rows: empirical defective CDFs,
# response shares and quantiles (type 7) of each response's times in a cell.
observed_rows <- function(data, labels, key, n, probs, times, add) {
  J <- length(labels)
  k <- length(n)
  R <- data$R
  if (is.factor(R)) R <- as.character(R)
  code <- match(R, labels)
  code[is.na(R)] <- J + 1L
  group <- factor((key - 1L) * (J + 1L) + code, levels = seq_len(k * (J + 1L)))
  count <- matrix(tabulate(group, k * (J + 1L)), J + 1L, k)
  share <- t(t(count) / n)
  rts <- split(data$rt, group)
  add(rep(seq_len(k), each = J), rep(seq_len(J), k), "cdf", "observed", NA_real_, Inf,
      as.vector(share[seq_len(J), , drop = FALSE]))
  add(seq_len(k), J + 1L, "cdf", "observed", NA_real_, Inf, share[J + 1L, ])
  for (cell in seq_len(k)) {
    for (j in seq_len(J)) {
      x <- rts[[(cell - 1L) * (J + 1L) + j]]
      x <- sort(x[!is.na(x)])
      if (length(times)) {
        add(cell, j, "cdf", "observed", NA_real_, times, findInterval(times, x) / n[[cell]])
      }
      if (length(probs)) {
        q <- if (length(x)) stats::quantile(x, probs, names = FALSE, type = 7) else NA_real_
        add(cell, j, "quantile", "observed", probs, q, share[j, cell])
      }
    }
  }
}

# The title of a cell's panel: its condition values.
cell_title <- function(cells, i) {
  if (length(cells$conditions) == 0L) return("all trials")
  values <- vapply(cells$table[i, , drop = FALSE], function(v) {
    v <- as.character(v)
    if (is.na(v)) "NA" else v
  }, "")
  paste(cells$conditions, values, sep = " = ", collapse = ", ")
}

response_colours <- function(J) grDevices::hcl.colors(max(J, 2L), "Dark 3")[seq_len(J)]

# Rows and columns of k panels, wider than tall.
panel_grid <- function(k) rev(grDevices::n2mfrow(k))

# A legend across the bottom of the device, below every panel (in the outer
# margin the plots left free).
bottom_legend <- function(legend, ...) {
  graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0), new = TRUE)
  graphics::plot.new()
  # Entries as wide as the widest, so that a line symbol never runs into
  # the text before it.
  width <- max(graphics::strwidth(legend, cex = 0.9)) + graphics::strwidth("mm", cex = 0.9)
  graphics::legend("bottom", legend = legend, horiz = TRUE, bty = "n", xpd = NA, inset = 0.005,
                   seg.len = 2.5, text.width = width, cex = 0.9, ...)
}

# Posterior predictions carry the level of their credible band.
predicted_label <- function(rows) {
  band <- attr(rows, "band")
  if (is.null(band)) "predicted" else sprintf("predicted, %g%% band", 100 * band)
}

# One panel per cell: observed (steps) and predicted (dashed) defective CDFs
# of each response, with the cell's n and no-response shares in the title.
plot_cdf <- function(x, built, free_y, ...) {
  rows <- built$rows
  labels <- x$model$labels
  J <- length(labels)
  k <- length(built$n)
  colours <- response_colours(J)
  finite <- rows$kind == "cdf" & is.finite(rows$time)
  at_inf <- rows$kind == "cdf" & !is.finite(rows$time)
  share <- function(source) {
    out <- rep(NA_real_, k)
    hit <- at_inf & rows$response > J & rows$source == source
    out[rows$cell[hit]] <- rows$probability[hit]
    out
  }
  none_observed <- share("observed")
  none_predicted <- share("predicted")
  # The share is reported wherever the data or the model allow no response.
  show_none <- any(none_observed > 0, na.rm = TRUE) || any(none_predicted >= 5e-4)
  tops <- vapply(seq_len(k), function(i) {
    here <- finite & rows$cell == i
    y <- c(rows$probability[here], rows$upper[here])
    y <- y[!is.na(y)]
    if (length(y)) max(y) else 0
  }, 0)
  upper <- if (free_y) pmax(1.08 * tops, 0.05) else rep(1, k)
  titles <- vapply(seq_len(k), function(i) {
    line <- paste0("n = ", built$n[[i]])
    if (show_none) {
      line <- paste0(line, "; no response ",
                     if (!is.na(none_observed[[i]])) sprintf("%.1f%% observed, ", 100 * none_observed[[i]]),
                     sprintf("%.1f%% predicted", 100 * none_predicted[[i]]))
    }
    paste0(cell_title(built$cells, i), "\n", line)
  }, "")
  times <- rows$time[finite]
  xlim <- if (length(times)) range(times) else c(0, 1)

  old <- graphics::par(mfrow = panel_grid(k), mar = c(4, 4, 3.2, 1), oma = c(2.5, 0, 0, 0))
  on.exit(graphics::par(old))
  for (i in seq_len(k)) {
    args <- utils::modifyList(list(x = xlim, y = c(0, upper[[i]]), type = "n",
                                   xlab = "response time", ylab = "P(response, time <= t)",
                                   main = titles[[i]], cex.main = 0.9, font.main = 1),
                              list(...))
    do.call(graphics::plot, args)
    for (j in seq_len(J)) {
      hit <- finite & rows$cell == i & rows$response == j
      observed <- hit & rows$source == "observed"
      predicted <- hit & rows$source == "predicted"
      # Credible bands of posterior predictions, under the lines.
      if (!is.null(rows$lower) && any(predicted)) {
        t <- rows$time[predicted]
        graphics::polygon(c(t, rev(t)), c(rows$lower[predicted], rev(rows$upper[predicted])),
                          col = grDevices::adjustcolor(colours[[j]], 0.25), border = NA)
      }
      graphics::lines(rows$time[observed], rows$probability[observed], type = "s",
                      col = colours[[j]])
      graphics::lines(rows$time[predicted], rows$probability[predicted], col = colours[[j]],
                      lwd = 2, lty = 2)
    }
  }
  bottom_legend(legend = c(labels, "observed", predicted_label(rows)),
                col = c(colours, "black", "black"), lty = c(rep(1, J), 1, 2),
                lwd = c(rep(2, J), 1, 2))
  panels <- beside_conditions(built$cells, seq_len(k), data.frame(
    n = built$n, no_response_observed = none_observed, no_response_predicted = none_predicted,
    ymax = upper, title = titles, stringsAsFactors = FALSE))
  drawn <- built$frame[finite | at_inf, , drop = FALSE]
  rownames(drawn) <- NULL
  invisible(list(panels = panels, data = drawn))
}

# Quantile-probability plots: each response's quantiles in each cell against
# its probability there, observed as points, predicted as crosses joined
# across cells for each quantile level; one panel per value of the `by`
# columns, on a common time axis.
plot_qp <- function(x, built, by, ...) {
  rows <- built$rows
  cells <- built$cells
  labels <- x$model$labels
  colours <- response_colours(length(labels))
  if (!is.null(by) && (!is.character(by) || !all(by %in% cells$conditions))) {
    stop("'by' must name condition columns of the plot (",
         if (length(cells$conditions)) paste(cells$conditions, collapse = ", ") else "there are none",
         ")", call. = FALSE)
  }
  by <- unique(by)
  k <- nrow(cells$table)
  # The panel of each cell, panels in the order of their values.
  panel <- if (length(by)) row_codes(as.list(cells$table[by])) else rep(1L, k)
  first <- which(new_codes(panel))
  if (length(by)) first <- first[do.call(order, unname(as.list(cells$table[first, by, drop = FALSE])))]
  panel <- match(panel, panel[first])
  quantile <- rows$kind == "quantile"
  probs <- sort(unique(rows$level[quantile]))
  y <- c(rows$time, rows$lower, rows$upper)[rep(quantile, if (is.null(rows$lower)) 1L else 3L)]
  y <- y[is.finite(y)]
  ylim <- if (length(y)) range(y) else c(0, 1)
  heading <- paste("Quantiles", paste(format(probs), collapse = ", "), "of each response's times")
  titles <- vapply(seq_along(first), function(i) {
    n <- sum(built$n[panel == i])
    if (length(by) == 0L) return(paste0(heading, "\nn = ", n))
    values <- vapply(cells$table[first[[i]], by, drop = FALSE], function(v) {
      v <- as.character(v)
      if (is.na(v)) "NA" else v
    }, "")
    paste0(paste(by, values, sep = " = ", collapse = ", "), "\nn = ", n)
  }, "")

  old <- graphics::par(mfrow = panel_grid(length(first)), mar = c(4, 4, 3.2, 1),
                       oma = c(2.5, 0, if (length(by)) 1.5 else 0, 0))
  on.exit(graphics::par(old))
  finite <- quantile & is.finite(rows$time)
  for (i in seq_along(first)) {
    args <- utils::modifyList(list(x = c(0, 1), y = ylim, type = "n",
                                   xlab = "response probability", ylab = "response time quantile",
                                   main = titles[[i]], cex.main = 0.9, font.main = 1),
                              list(...))
    do.call(graphics::plot, args)
    here <- finite & panel[rows$cell] == i
    predicted <- here & rows$source == "predicted"
    for (level in probs) {
      hit <- which(predicted & rows$level == level)
      hit <- hit[order(rows$probability[hit])]
      graphics::lines(rows$probability[hit], rows$time[hit], col = "grey50")
    }
    if (!is.null(rows$lower)) {
      graphics::segments(rows$probability[predicted], rows$lower[predicted],
                         rows$probability[predicted], rows$upper[predicted],
                         col = grDevices::adjustcolor(colours[rows$response[predicted]], 0.5),
                         lwd = 3)
    }
    graphics::points(rows$probability[predicted], rows$time[predicted], pch = 4,
                     col = colours[rows$response[predicted]])
    observed <- here & rows$source == "observed"
    graphics::points(rows$probability[observed], rows$time[observed], pch = 16,
                     col = colours[rows$response[observed]])
  }
  if (length(by)) graphics::mtext(heading, outer = TRUE, cex = 0.9)
  bottom_legend(legend = c(labels, "observed", predicted_label(rows)),
                col = c(colours, "black", "grey50"), pch = c(rep(15, length(labels)), 16, 4),
                lty = c(rep(NA, length(labels)), NA, 1))
  panels <- beside_conditions(
    list(table = cells$table[by], conditions = by), first,
    data.frame(n = vapply(seq_along(first), function(i) sum(built$n[panel == i]), 0L),
               title = titles, stringsAsFactors = FALSE))
  drawn <- built$frame[quantile, , drop = FALSE]
  rownames(drawn) <- NULL
  invisible(list(panels = panels, data = drawn))
}

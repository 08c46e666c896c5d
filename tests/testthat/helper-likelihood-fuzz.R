# Random models through the public API and the checks of their exact
# likelihood against the package's own simulation. Used by
# test-fuzz-likelihood.R (a few seeds) and by fuzz/likelihood_vs_simulation.R
# (make fuzz-likelihood, many seeds). The constructors are written with
# Tervalen:: because helper-models.R defines prep-list versions of outcome()
# and after().

lf_refusal <- "^exact likelihood (of ranked responses )?does not support"

# Time parameters of one accumulator whose finishing time has mean about
# `mean` and relative spread `width`, in units of `unit` (1 s or 1000 ms).
lf_family_pars <- function(family, mean, width, unit) {
  switch(family,
    lognormal = c(meanlog = log(mean * unit), sdlog = width),
    gamma = {
      shape <- 1 / width^2
      c(shape = shape, rate = shape / mean / unit)
    },
    exgauss = c(mu = mean * unit, sigma = width * mean * unit / 3,
                tau = stats::runif(1, 0.01, 0.5) * mean * unit),
    lba = c(v = stats::runif(1, -0.5, 4) / unit, B = stats::runif(1, 0.1, 1),
            A = if (stats::runif(1) < 0.15) 0 else stats::runif(1, 0.05, 0.8),
            sv = stats::runif(1, 0.1, 1.5) / unit),
    rdm = c(v = stats::runif(1, 0.5, 4) / unit, B = stats::runif(1, 0.2, 2),
            A = if (stats::runif(1) < 0.15) 0 else stats::runif(1, 0.05, 0.5),
            s = stats::runif(1, 0.5, 1.5) / sqrt(unit)))
}

# A random model of seed `seed`: list(model, pars, row (the one condition
# it is evaluated under), unit, window (LT, UT) or NULL, deadline or NULL).
lf_random_model <- function(seed) {
  set.seed(seed)
  u <- function() stats::runif(1)
  unit <- if (u() < 0.3) 1000 else 1
  n_acc <- sample(2:4, 1)
  ids <- paste0("a", seq_len(n_acc))
  families <- sample(c("lognormal", "gamma", "exgauss", "lba", "rdm"), n_acc, replace = TRUE)

  pools <- list()
  if (n_acc >= 3 && u() < 0.35) {
    members <- sample(ids[-n_acc], sample(2:(n_acc - 1), 1))
    pools$p <- Tervalen::pool(members, k = sample(seq_along(members), 1))
  }
  ssd <- NULL
  onsets <- vector("list", n_acc)
  for (i in seq_len(n_acc)) {
    v <- u()
    onsets[[i]] <- if (i > 1 && v < 0.2) {
      Tervalen::after(ids[sample(i - 1, 1)], lag = round(stats::runif(1, 0, 0.2), 2) * unit)
    } else if (i == n_acc && length(pools) > 0 && v < 0.35) {
      Tervalen::after("p", lag = round(stats::runif(1, 0, 0.1), 2) * unit)
    } else if (is.null(ssd) && v < 0.45) {
      ssd <- if (u() < 0.25) NA_real_ else round(stats::runif(1, 0, 0.4), 2) * unit
      ~ SSD
    } else if (v < 0.6) {
      round(stats::runif(1, 0, 0.2), 2) * unit
    } else {
      0
    }
  }
  accs <- stats::setNames(lapply(seq_len(n_acc), function(i) {
    Tervalen::accumulator(families[[i]], onset = onsets[[i]])
  }), ids)

  triggers <- list()
  if (n_acc >= 2 && u() < 0.2) triggers$go <- sample(ids, 2)

  parameters <- list()
  set <- function(name, id, value) parameters[[sprintf("%s[%s]", name, id)]] <<- value
  for (i in seq_len(n_acc)) {
    width <- if (u() < 0.15) 0.01 else exp(stats::runif(1, log(0.05), log(1.2)))
    if (families[[i]] == "gamma") width <- min(width, 2)
    fp <- lf_family_pars(families[[i]], stats::runif(1, 0.2, 1), width, unit)
    for (name in names(fp)) set(name, ids[[i]], fp[[name]])
    set("t0", ids[[i]], round(stats::runif(1, 0, 0.3), 3) * unit)
    if (!ids[[i]] %in% unlist(triggers) && u() < 0.25) set("q", ids[[i]], stats::runif(1, 0.01, 0.3))
  }
  if (length(triggers) > 0) parameters[["q[go]"]] <- stats::runif(1, 0.05, 0.5)

  mixture <- NULL
  pars <- numeric(0)
  if (u() < 0.2) {
    off <- sample(ids, 1)
    if (u() < 0.5) {
      w <- stats::runif(1, 0.2, 0.8)
      mixture <- Tervalen::mixture(x = Tervalen::component(), y = Tervalen::component(off = off),
                                   weights = c(w, 1 - w))
    } else {
      mixture <- Tervalen::mixture(x = Tervalen::component(), y = Tervalen::component(off = off))
      parameters <- c(parameters, list(weight ~ 1))
      pars <- c(weight = stats::runif(1, -1.5, 1.5))
    }
  }

  sources <- c(ids, names(pools))
  expr <- function() {
    s <- sample(sources, 2)
    v <- u()
    if (v < 0.45) as.name(s[1]) else if (v < 0.6) call("&", as.name(s[1]), as.name(s[2])) else
      if (v < 0.75) call("|", as.name(s[1]), as.name(s[2])) else
        if (v < 0.9) call("guard", as.name(s[1]), as.name(s[2])) else
          call("&", as.name(s[1]), call("!", as.name(s[2])))
  }
  n_out <- sample(2:3, 1)
  labels <- LETTERS[seq_len(n_out)]
  ranks <- if (u() < 0.2) 2L else 1L
  outs <- stats::setNames(lapply(labels, function(label) {
    e <- expr()
    v <- u()
    if (ranks > 1 || v < 0.75) return(e)
    others <- setdiff(labels, label)
    if (v < 0.85) {
      do.call(Tervalen::outcome, list(e, map_to = if (u() < 0.5) NA else sample(others, 1)))
    } else {
      g <- stats::runif(1, 0.1, 0.9)
      do.call(Tervalen::outcome,
              list(e, guess = stats::setNames(c(g, 1 - g), c(label, sample(others, 1)))))
    }
  }), labels)
  if (ranks > 1 && u() < 0.5) {
    # Two outcomes completed by one accumulator at once: ranked ties.
    shared <- sample(ids, 1)
    outs[[1]] <- call("|", as.name(sample(setdiff(sources, shared), 1)), as.name(shared))
    outs[[2]] <- as.name(shared)
  }

  build <- function(ranks) {
    Tervalen::race_model(accumulators = accs, outcomes = outs, pools = pools, triggers = triggers,
                         mixture = mixture, parameters = parameters, ranks = ranks)
  }
  model <- build(ranks)
  row <- if (is.null(ssd)) data.frame(x = 1) else data.frame(SSD = ssd)
  # Where accumulators with a known onset start: a gamma density with shape
  # below 1 is infinite there, which integrate() must see as an endpoint.
  starts <- unlist(lapply(seq_len(n_acc), function(i) {
    onset <- if (is.numeric(onsets[[i]])) onsets[[i]] else if (inherits(onsets[[i]], "formula")) ssd
    if (length(onset) == 1L && !is.na(onset)) onset + parameters[[sprintf("t0[%s]", ids[[i]])]]
  }))
  # The first response of a ranked model is scored as a single response,
  # whose ties between outcomes follow other rules than the ranked order;
  # its frequencies come from the same model observed once per trial. (Where
  # an and ties with an event of its member, the first response follows the
  # ranked order instead, and the censored queries below are refused.)
  list(seed = seed, model = model, single = if (ranks > 1L) build(1L), pars = pars, row = row,
       unit = unit, starts = starts,
       window = if (ranks == 1L && u() < 0.3) c(stats::runif(1, 0, 0.3), stats::runif(1, 0.7, 1)),
       deadline = if (u() < 0.3) stats::runif(1, 0.5, 0.95))
}

lf_describe <- function(x) {
  c(sprintf("seed %d, unit %g, row %s, pars %s", x$seed, x$unit, paste(deparse(x$row), collapse = ""),
            paste(deparse(x$pars), collapse = "")),
    utils::capture.output(print(x$model)))
}

# Data frame of n copies of `row` with observation columns; ranked models
# get the second rank unobserved unless given.
lf_queries <- function(x, n, ...) {
  d <- x$row[rep(1L, n), , drop = FALSE]
  rownames(d) <- NULL
  cols <- list(...)
  for (name in names(cols)) d[[name]] <- rep_len(cols[[name]], n)
  if (x$model$ranks > 1L && !"R2" %in% names(d)) {
    d$R2 <- NA_character_
    d$rt2 <- NA_real_
  }
  d
}

lf_ll <- function(x, d) loglik(x$model, x$pars, d, min_ll = -Inf)

# Two-sided z of observed counts against n * p; impossible cells observed are
# flagged with z = Inf.
lf_z <- function(observed, p, n) {
  z <- (observed - n * p) / sqrt(pmax(n * p * (1 - p), 1))
  z[p <= 0 & observed > 0] <- Inf
  z
}

# Runs every check on model x with n_sim simulated trials. Returns
# list(status = "ok", "refused" or "finding", problems, stats).
lf_check <- function(x, n_sim = 20000L, n_floor = 2000L) {
  problems <- character(0)
  fail <- function(...) problems <<- c(problems, paste0(...))
  m <- x$model
  labels <- m$labels
  stats <- list(ties = 0L, max_z = 0)
  probs <- tryCatch(response_probabilities(m, x$pars, x$row), error = function(e) e)
  if (inherits(probs, "error")) {
    msg <- conditionMessage(probs)
    if (grepl(lf_refusal, msg)) return(list(status = "refused", problems = msg, stats = stats))
    return(list(status = "finding", problems = paste("response_probabilities failed:", msg),
                stats = stats))
  }
  result <- tryCatch({
    p <- probs[1, ]
    if (any(!is.finite(p)) || any(p < -1e-12) || any(p > 1 + 1e-12)) {
      fail("probabilities outside [0, 1]: ", paste(format(p, digits = 15), collapse = " "))
    }
    if (!isTRUE(abs(sum(p) - 1) <= 1e-9)) {
      fail(sprintf("label probabilities plus no response sum to %.15g", sum(p)))
    }

    single <- if (is.null(x$single)) m else x$single
    s <- stats::simulate(single, pars = x$pars, data = x$row, nsim = n_sim, seed = x$seed)
    s$sim <- NULL
    ranked <- if (m$ranks > 1L) {
      stats::simulate(m, pars = x$pars, data = x$row, nsim = n_floor, seed = x$seed)
    } else s
    ranked$sim <- NULL
    r1 <- as.character(s$R)
    n_none <- sum(is.na(r1))
    z <- lf_z(c(table(factor(r1, levels = labels)), n_none), p, n_sim)
    stats$max_z <- max(stats$max_z, abs(z))
    if (any(abs(z) > 5)) {
      fail("label frequencies ", paste(format(c(table(factor(r1, levels = labels)), n_none) / n_sim,
                                              digits = 4), collapse = " "),
           " against probabilities ", paste(format(p, digits = 4), collapse = " "))
    }
    if (m$ranks > 1L) stats$ties <- sum(!is.na(ranked$rt2) & ranked$rt2 == ranked$rt)

    # Binned times of each label: bin probabilities from left-censored
    # queries at the edges; interior bins again from censoring on both sides.
    times <- s$rt[!is.na(r1)]
    deadline <- if (!is.null(x$deadline) && length(times) > 0) {
      unname(stats::quantile(times, x$deadline))
    }
    edges <- list()
    for (label in labels) {
      rt <- s$rt[!is.na(r1) & r1 == label]
      if (length(rt) < 20L) next
      e <- sort(unique(c(stats::quantile(rt, c(0.25, 0.5, 0.75), names = FALSE), deadline)))
      edges[[label]] <- e[e > 0]
    }
    if (length(edges) > 0) {
      q_label <- rep(names(edges), lengths(edges))
      q_edge <- unlist(edges, use.names = FALSE)
      left <- exp(lf_ll(x, lf_queries(x, length(q_edge), R = q_label, rt = NA_real_,
                                      missingness = "left", LC = q_edge, UC = Inf)))
      right <- exp(lf_ll(x, lf_queries(x, length(q_edge), R = q_label, rt = NA_real_,
                                       missingness = "right", LC = 0, UC = q_edge)))
      lower <- unlist(lapply(edges, function(e) c(0, e[-length(e)])), use.names = FALSE)
      both <- exp(lf_ll(x, lf_queries(x, length(q_edge), R = q_label, rt = NA_real_,
                                      missingness = "both", LC = lower, UC = q_edge)))
      for (label in names(edges)) {
        k <- which(q_label == label)
        e <- edges[[label]]
        pl <- p[[label]]
        bins <- diff(c(0, left[k], pl))
        if (any(bins < -1e-9) || !isTRUE(all(abs(left[k] + right[k] - pl) <= 1e-9))) {
          fail(sprintf("label %s: left-censored %s and right-censored %s at edges %s do not add to %.15g",
                       label, paste(format(left[k], digits = 15), collapse = " "),
                       paste(format(right[k], digits = 15), collapse = " "),
                       paste(format(e, digits = 15), collapse = " "), pl))
        }
        inner <- pl - both[k]
        if (!isTRUE(all(abs(inner - bins[seq_along(e)]) <= 1e-9))) {
          fail(sprintf("label %s: intervals from censoring on both sides %s, from the CDF %s",
                       label, paste(format(inner, digits = 15), collapse = " "),
                       paste(format(bins[seq_along(e)], digits = 15), collapse = " ")))
        }
        rt <- s$rt[!is.na(r1) & r1 == label]
        counts <- tabulate(findInterval(rt, e) + 1L, length(e) + 1L)
        z <- lf_z(counts, pmax(bins, 0), n_sim)
        stats$max_z <- max(stats$max_z, abs(z))
        if (any(abs(z) > 5)) {
          fail(sprintf("label %s: bin counts %s against expected %s (edges %s)", label,
                       paste(counts, collapse = " "), paste(format(n_sim * bins, digits = 5), collapse = " "),
                       paste(format(e, digits = 6), collapse = " ")))
        }
      }
      # The density integrated over one bin of one label against the
      # censored probability of that bin; the bin is split at simulated
      # quantiles so that integrate() sees where the mass is, and at the
      # starts of accumulators, where t = a + (b - a) v^4 on each piece
      # takes away an infinite density at a.
      # The open last bin is left out: integrate() misjudges heavy tails
      # (an LBA with small drifts) by more than the check allows.
      label <- names(edges)[[sample.int(length(edges), 1L)]]
      e <- c(0, edges[[label]])
      j <- sample.int(length(e) - 1L, 1L)
      rt <- s$rt[!is.na(r1) & r1 == label]
      inside <- rt[rt >= e[j] & rt < e[j + 1L]]
      if (length(inside) >= 10L) {
        cuts <- sort(unique(c(e[j], stats::quantile(inside, seq(0, 1, 0.1), names = FALSE),
                              x$starts, e[j + 1L])))
        cuts <- cuts[cuts >= e[j] & cuts <= e[j + 1L]]
        density <- function(t) exp(lf_ll(x, lf_queries(x, length(t), R = label, rt = t)))
        pieces <- lapply(seq_len(length(cuts) - 1L), function(i) {
          a <- cuts[i]
          b <- cuts[i + 1L]
          stats::integrate(function(v) density(a + (b - a) * v^4) * 4 * (b - a) * v^3, 0, 1,
                           rel.tol = 1e-10, abs.tol = 0, subdivisions = 1000L, stop.on.error = FALSE)
        })
        integral <- sum(vapply(pieces, `[[`, 0, "value"))
        err <- sum(vapply(pieces, `[[`, 0, "abs.error"))
        k <- which(q_label == label)
        target <- diff(c(0, left[k], p[[label]]))[j]
        if (!isTRUE(abs(integral - target) <= max(1e-7 * target, 10 * err, 1e-12))) {
          fail(sprintf("label %s: density integrated over (%.10g, %.10g) is %.12g (error %.2g), censoring gives %.12g",
                       label, e[j], e[j + 1L], integral, err, target))
        }
      }
    }

    # Simulated trials as data: deadline censoring and a truncation window.
    d <- ranked[seq_len(min(n_floor, nrow(ranked))), , drop = FALSE]
    d$R <- as.character(d$R)
    if (m$ranks > 1L) d$R2 <- as.character(d$R2)
    if (!is.null(deadline)) {
      late <- !is.na(d$rt) & d$rt > deadline
      d$missingness <- ifelse(late, "right", NA_character_)
      d$LC <- 0
      d$UC <- deadline
      d$rt[late] <- NA_real_
      if (m$ranks > 1L) {
        d$R2[late] <- NA_character_
        d$rt2[late] <- NA_real_
      }
    }
    ll <- lf_ll(x, d)
    if (any(!is.finite(ll))) {
      bad <- which(!is.finite(ll))
      fail(sprintf("%d of %d simulated trials score %s, first trial %s", length(bad), nrow(d),
                   format(ll[bad[1]]), paste(utils::capture.output(print(d[bad[1], ])), collapse = " | ")))
    }

    # Truncation windows are drawn for models without ranks only.
    if (!is.null(x$window) && m$ranks == 1L && length(times) > 50L) {
      w <- unname(stats::quantile(times, x$window))
      any_both <- exp(lf_ll(x, lf_queries(x, 1L, R = NA_character_, rt = NA_real_,
                                          missingness = "both", LC = w[1], UC = w[2])))
      z_window <- unname(1 - p[["none"]] - any_both)
      by_label <- exp(lf_ll(x, lf_queries(x, 2L * length(labels), R = rep(labels, 2),
                                          rt = NA_real_, missingness = "left",
                                          LC = rep(w, each = length(labels)), UC = Inf)))
      z_labels <- sum(by_label[length(labels) + seq_along(labels)] - by_label[seq_along(labels)])
      if (!isTRUE(abs(z_window - z_labels) <= 1e-9)) {
        fail(sprintf("window (%.10g, %.10g): any response %.15g, sum of the labels %.15g",
                     w[1], w[2], z_window, z_labels))
      }
      inside <- sum(times > w[1] & times < w[2])
      zz <- lf_z(inside, z_window, n_sim)
      stats$max_z <- max(stats$max_z, abs(zz))
      if (abs(zz) > 5) {
        fail(sprintf("window (%.10g, %.10g): %d of %d simulated trials inside, expected %.1f",
                     w[1], w[2], inside, n_sim, n_sim * z_window))
      }
      t <- s[seq_len(min(n_floor, nrow(s))), , drop = FALSE]
      t <- t[!is.na(t$rt) & t$rt > w[1] & t$rt < w[2], , drop = FALSE]
      if (nrow(t) > 0 && z_window > 0) {
        t$R <- as.character(t$R)
        if (m$ranks > 1L) t$R2 <- as.character(t$R2)
        plain <- lf_ll(x, t)
        t$LT <- w[1]
        t$UT <- w[2]
        truncated <- lf_ll(x, t)
        shift <- truncated - plain + log(z_window)
        if (!isTRUE(all(abs(shift) <= 1e-8))) {
          fail(sprintf("window (%.10g, %.10g): truncated minus plain log-likelihood is off -log P(window) = %.12g by up to %.3g",
                       w[1], w[2], -log(z_window), max(abs(shift))))
        }
      }
    }
    NULL
  }, error = function(e) e)
  if (inherits(result, "error")) {
    msg <- conditionMessage(result)
    # A refusal met after some checks ran still reports what they found.
    if (grepl(lf_refusal, msg) && length(problems) == 0) {
      return(list(status = "refused", problems = msg, stats = stats))
    }
    fail("error: ", msg)
  }
  list(status = if (length(problems) > 0) "finding" else "ok", problems = problems, stats = stats)
}

# Starting values of fits from the data, and the natural scale of estimates.

link_function <- function(link) {
  switch(link,
    identity = function(x) x,
    log = log,
    logit = stats::qlogis)
}

# Derivative of a link's inverse at eta: what the delta method multiplies by.
inverse_link_slope <- function(link, eta) {
  switch(link,
    identity = rep(1, length(eta)),
    log = exp(eta),
    logit = stats::dlogis(eta))
}

# Whether every coefficient of a formula is itself a parameter value: an
# intercept or the levels of one factor without intercept.
plain_formula <- function(f) {
  x <- f$x
  nrow(x) > 0L && all(x == 0 | x == 1) && all(rowSums(x) == 1) && all(f$offset == 0)
}

# Value of a constant parameter of one accumulator (NULL when it is free).
constant_value <- function(model, param, unit) {
  for (spec in model$parameters) {
    if (spec$kind == "constant" && spec$param == param && unit %in% spec$units) {
      return(spec$value)
    }
  }
  NULL
}

# Natural-scale starts of one accumulator's parameters from response times
# since its onset, with t0 a fraction of the fastest (or the model's
# constant t0). Times after t0 give the family's location and spread; for
# the LBA and the RDM drift and threshold are set so that a lone
# accumulator's mean time is near the observed median.
unit_starts <- function(model, unit, rt, fraction) {
  if (length(rt) == 0L) return(NULL)
  family <- model$accumulators[[unit]]$dist
  fixed <- function(param) constant_value(model, param, unit)
  t0 <- fixed("t0")
  if (is.null(t0)) t0 <- fraction * min(rt)
  dt <- rt - t0
  dt <- dt[dt > 0]
  if (length(dt) == 0L) return(NULL)
  med <- stats::median(dt)
  m <- mean(dt)
  s <- if (length(dt) > 1L) stats::sd(dt) else m / 2
  if (!is.finite(s) || s <= 0) s <- m / 2
  clamp <- function(x, lo, hi) min(max(x, lo), hi)
  out <- switch(family,
    lognormal = c(meanlog = log(med),
                  sdlog = if (length(dt) > 1L) clamp(stats::sd(log(dt)), 0.1, 2) else 0.5),
    gamma = {
      shape <- clamp(m^2 / s^2, 0.5, 100)
      c(shape = shape, rate = shape / m)
    },
    exgauss = {
      skew <- mean((dt - m)^3) / s^3
      tau <- s * clamp(skew / 2, 0.1, 0.9)^(1 / 3)
      c(mu = m - tau, sigma = sqrt(max(s^2 - tau^2, (0.1 * s)^2)), tau = tau)
    },
    lba = , rdm = {
      noise <- if (family == "lba") "sv" else "s"
      sn <- fixed(noise)
      if (is.null(sn)) sn <- 1
      v <- fixed("v")
      A <- fixed("A")
      B <- fixed("B")
      if (is.null(v)) {
        # A Wald time has mean b / v and variance b s^2 / v^3.
        v <- if (!is.null(A) && !is.null(B)) (B + A / 2) / med else
          if (family == "lba") 2 * sn else sn * sqrt(med / s^2)
      }
      # Threshold above the mean start point: B + A / 2 = v * median.
      total <- v * med
      if (is.null(A)) A <- if (is.null(B)) total / 2 else max(2 * (total - B), 0.1 * total)
      if (is.null(B)) B <- max(total - A / 2, 0.1 * total)
      out <- c(v = v, B = B, A = A, sn)
      names(out)[[4L]] <- noise
      out
    })
  c(q = 0.05, t0 = t0, out)
}

# The data-based start of `fit`: plain formulas start every coefficient at
# the link of the natural start, the intercept of other formulas too, and all
# other coefficients at 0. Of the candidates (t0 at several fractions of the
# fastest response), the best one whose log-likelihood is finite with most
# trials above the floor is used; failing all, every coefficient starts at 0.
data_start <- function(model, setup, data, objective, min_ll) {
  map <- setup$map
  names_all <- map$names
  zero <- stats::setNames(rep(0, length(names_all)), names_all)
  rt <- data$rt
  if (is.null(rt)) return(zero)
  responded <- if (is.null(data$R)) rep(TRUE, length(rt)) else !is.na(data$R)
  rt[!(responded & is.finite(rt) & rt > 0)] <- NA
  if (all(is.na(rt))) return(zero)
  ids <- names(model$accumulators)
  # Times since each accumulator's onset, where it had started.
  absolute <- vapply(model$accumulators, function(a) {
    if (a$onset$kind == "absolute") a$onset$value else 0
  }, 0)
  onsets <- matrix(if (is.null(map$onsets)) absolute else map$onsets, length(ids), map$n)
  if (!is.null(map$cell)) onsets <- onsets[, map$cell, drop = FALSE]
  since <- lapply(seq_along(ids), function(i) {
    x <- rt - onsets[i, ]
    x[!is.na(x) & x > 0]
  })
  names(since) <- ids
  candidate <- function(fraction) {
    natural <- lapply(ids, function(u) unit_starts(model, u, since[[u]], fraction))
    names(natural) <- ids
    start <- zero
    for (f in map$formulas) {
      if (f$spec$link == "mlogit") next
      values <- vapply(f$spec$units, function(u) {
        if (!u %in% ids) u <- model$triggers[[u]][[1L]]
        v <- natural[[u]][f$spec$param]
        if (is.null(v) || is.na(v)) NA_real_ else link_function(f$spec$link)(v)
      }, 0)
      values <- values[is.finite(values)]
      if (length(values) == 0L) next
      value <- mean(values)
      if (plain_formula(f)) {
        start[f$coef] <- value
      } else {
        at <- match("(Intercept)", colnames(f$x))
        if (!is.na(at)) start[f$coef[[at]]] <- value
      }
    }
    start
  }
  best <- zero
  best_ll <- -Inf
  for (fraction in c(0.5, 0.8, 0.2)) {
    start <- candidate(fraction)
    ll <- tryCatch(objective(start, per_trial = TRUE), error = function(e) NA_real_)
    if (length(ll) == 0L || anyNA(ll) || any(!is.finite(ll))) next
    if (mean(ll <= min_ll + 1e-8) >= 0.5) next
    if (sum(ll) > best_ll) {
      best <- start
      best_ll <- sum(ll)
    }
  }
  best
}

# Natural-scale values of the coefficients that are parameter values (those
# of plain formulas, and intercept-only mixture weights), with the Jacobian
# of the map from all coefficients.
natural_coefficients <- function(map, par) {
  values <- numeric(0)
  jacobian <- matrix(0, 0L, length(par), dimnames = list(NULL, names(par)))
  one_to_one <- logical(0)
  weights <- list()
  for (f in map$formulas) {
    if (!plain_formula(f)) next
    if (f$spec$link == "mlogit") {
      if (ncol(f$x) == 1L) weights[[length(weights) + 1L]] <- f
      next
    }
    eta <- par[f$coef]
    values <- c(values, stats::setNames(inverse_link(f$spec$link)(eta), names(par)[f$coef]))
    rows <- matrix(0, length(f$coef), length(par))
    rows[cbind(seq_along(f$coef), f$coef)] <- inverse_link_slope(f$spec$link, eta)
    jacobian <- rbind(jacobian, rows)
    one_to_one <- c(one_to_one, rep(TRUE, length(f$coef)))
  }
  # Weights of components against the reference: w = e^eta / (1 + sum e^eta),
  # known only when every weight is one intercept.
  if (length(weights) && length(weights) == length(map$weight_units) &&
      all(lengths(lapply(weights, function(f) f$spec$units)) == 1L)) {
    index <- vapply(weights, function(f) f$coef, 0L)
    eta <- par[index]
    w <- exp(eta - max(eta, 0)) / (exp(-max(eta, 0)) + sum(exp(eta - max(eta, 0))))
    rows <- matrix(0, length(index), length(par))
    rows[, index] <- -outer(w, w)
    rows[cbind(seq_along(index), index)] <- w * (1 - w)
    values <- c(values, stats::setNames(w, names(par)[index]))
    jacobian <- rbind(jacobian, rows)
    one_to_one <- c(one_to_one, rep(length(index) == 1L, length(index)))
  }
  rownames(jacobian) <- names(values)
  list(values = values, jacobian = jacobian, one_to_one = stats::setNames(one_to_one, names(values)),
       links = natural_links(map, names(values)))
}

natural_links <- function(map, names) {
  out <- stats::setNames(rep(NA_character_, length(names)), names)
  for (f in map$formulas) {
    hit <- intersect(map$names[f$coef], names)
    out[hit] <- f$spec$link
  }
  out
}

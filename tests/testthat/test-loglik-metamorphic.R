# Metamorphic checks of the exact likelihood: changes that leave a model the
# same (the order of its declarations, a lag moved into t0, the unit of time)
# must leave every per-trial log-likelihood and response probability the same.

# A model spec: leaves with family, parameters in seconds and an optional
# source and lag; outcomes, pools and mixture as race_model() takes them.
spec_leaf <- function(dist, ..., after = NULL, lag = 0) {
  list(dist = dist, pars = list(...), after = after, lag = lag)
}

# Parameters in a unit `c` times seconds (times multiplied by c).
scale_par <- function(name, value, c) {
  switch(name,
    meanlog = value + log(c), rate = value / c, mu = , sigma = , tau = , t0 = value * c,
    v = , sv = value / c, s = value / sqrt(c), value)
}

# The race_model() of a spec. `lag_in_t0` moves each lag into the t0 of the
# leaf it starts; `leaves`, `outcomes` and `members` reorder declarations.
build <- function(spec, c = 1, lag_in_t0 = FALSE, leaves = NULL, outcomes = NULL,
                  members = identity) {
  ids <- names(spec$leaves)
  accs <- list()
  pars <- list()
  for (id in ids) {
    l <- spec$leaves[[id]]
    p <- l$pars
    lag <- l$lag
    if (lag_in_t0 && !is.null(l$after)) {
      p$t0 <- p$t0 + lag
      lag <- 0
    }
    onset <- if (is.null(l$after)) 0 else Tervalen::after(l$after, lag = lag * c)
    accs[[id]] <- accumulator(l$dist, onset = onset)
    for (name in names(p)) pars[[sprintf("%s[%s]", name, id)]] <- scale_par(name, p[[name]], c)
  }
  pools <- lapply(spec$pools, function(p) pool(members(p$members), k = p$k))
  race_model(accumulators = accs[if (is.null(leaves)) ids else leaves],
             outcomes = spec$outcomes[if (is.null(outcomes)) names(spec$outcomes) else outcomes],
             pools = pools, mixture = spec$mixture, parameters = pars)
}

L <- function(m, s, t0 = 0, ...) spec_leaf("lognormal", meanlog = log(m), sdlog = s, t0 = t0, ...)
specs <- list(
  race = list(
    leaves = list(a = L(0.5, 0.3, 0.1),
                  b = spec_leaf("gamma", shape = 4, rate = 10, t0 = 0.15),
                  c = spec_leaf("exgauss", mu = 0.4, sigma = 0.05, tau = 0.15, t0 = 0),
                  d = spec_leaf("lba", v = 2, B = 0.5, A = 0.3, sv = 0.8, t0 = 0.1),
                  e = spec_leaf("rdm", v = 2, B = 1, A = 0.5, s = 1, t0 = 0.1)),
    outcomes = list(A = ~ a, B = ~ b, C = ~ c, D = ~ d, E = ~ e)),
  chained = list(
    leaves = list(a1 = L(0.2, 0.2, 0.05),
                  a2 = spec_leaf("gamma", shape = 3, rate = 12, t0 = 0.03, after = "a1", lag = 0.1),
                  b = spec_leaf("exgauss", mu = 0.6, sigma = 0.08, tau = 0.2, t0 = 0.1)),
    outcomes = list(A2 = ~ a2, B = ~ b)),
  common = list(
    leaves = list(enc = spec_leaf("lba", v = 3, B = 0.4, A = 0.2, sv = 1, t0 = 0.05),
                  r1 = L(0.3, 0.3, 0.05, after = "enc", lag = 0.08),
                  r2 = spec_leaf("rdm", v = 3, B = 1, A = 0.3, s = 1, t0 = 0.02, after = "enc"),
                  n = L(1.2, 0.4)),
    outcomes = list(R1 = ~ r1, R2 = ~ r2, N = Tervalen::outcome(~ n, map_to = NA))),
  guards = list(
    leaves = list(go1 = L(0.5, 0.3, 0.1), go2 = L(0.6, 0.3, 0.1),
                  stop = spec_leaf("exgauss", mu = 0.3, sigma = 0.04, tau = 0.08, t0 = 0.1)),
    outcomes = list(G1 = ~ guard(go1, stop), G2 = ~ guard(go2, stop),
                    S = Tervalen::outcome(~ stop & !(go1 | go2), map_to = NA))),
  pools = list(
    leaves = list(a = L(0.5, 0.3, 0.1), b = spec_leaf("gamma", shape = 5, rate = 9, t0 = 0.1),
                  c = L(0.7, 0.3, 0.1), d = L(0.2, 0.4), f = L(0.25, 0.3),
                  g = spec_leaf("exgauss", mu = 0.2, sigma = 0.03, tau = 0.05, t0 = 0),
                  e = L(0.2, 0.3, 0.05, after = "p2", lag = 0.05)),
    pools = list(p1 = list(members = c("a", "b"), k = 1),
                 p2 = list(members = c("d", "f", "g"), k = 2)),
    outcomes = list(P = ~ p1, E = ~ e, C = ~ c)),
  mixture = list(
    leaves = list(a = L(0.5, 0.3, 0.1), b = L(0.4, 0.2, 0.1),
                  c = spec_leaf("gamma", shape = 4, rate = 6, t0 = 0.1)),
    outcomes = list(A = ~ a, B = ~ b, C = ~ c),
    mixture = mixture(x = component(), y = component(off = "b"), weights = c(0.3, 0.7)))
)

# Simulated trials, and the same trials censored and truncated.
trial_sets <- function(m, seed) {
  d <- simulate(m, pars = numeric(0), data = 24, seed = seed)
  d$R <- as.character(d$R)
  seen <- which(is.finite(d$rt))
  cens <- d
  cens$missingness <- NA_character_
  cens$LC <- 0
  cens$UC <- Inf
  k <- seen[seq(1, length(seen), by = 2)]
  cens$missingness[k] <- rep_len(c("left", "right", "both"), length(k))
  cens$LC[k] <- d$rt[k] * rep_len(c(1.2, 0, 0.7), length(k))
  cens$UC[k] <- d$rt[k] * rep_len(c(Inf, 0.8, 1.4), length(k))
  cens$rt[k] <- NA_real_
  # Some censored trials without their label.
  cens$R[k[seq(1, length(k), by = 5)]] <- NA
  trunc <- d
  trunc$LT <- ifelse(is.finite(d$rt), d$rt * 0.6, 0)
  trunc$UT <- ifelse(is.finite(d$rt), d$rt * 1.8, Inf)
  list(plain = d, censored = cens, truncated = trunc)
}

# Elementwise closeness: absolute below 1, relative above.
expect_close <- function(x, y, tol, info) {
  expect_identical(is.finite(x), is.finite(y), info = info)
  ok <- is.finite(y)
  err <- abs(x[ok] - y[ok]) / pmax(1, abs(y[ok]))
  expect_true(all(err <= tol), info = paste(info, "largest error", format(max(c(0, err)))))
}

ll_of <- function(m, data) loglik(m, numeric(0), data, min_ll = -Inf)
probs_of <- function(m) {
  p <- response_probabilities(m, numeric(0), data.frame(x = 1))
  p[, sort(colnames(p)), drop = FALSE]
}

test_that("the order of declarations changes no value", {
  for (name in names(specs)) {
    spec <- specs[[name]]
    base <- build(spec)
    sets <- trial_sets(base, seed = match(name, names(specs)))
    ids <- names(spec$leaves)
    labels <- names(spec$outcomes)
    base_ll <- lapply(sets, ll_of, m = base)
    base_p <- probs_of(base)
    orders <- list(list(leaves = rev(ids), outcomes = rev(labels), members = rev),
                   list(leaves = ids[c(seq(2, length(ids), 2), seq(1, length(ids), 2))],
                        outcomes = labels[c(length(labels), seq_len(length(labels) - 1L))],
                        members = identity))
    for (o in orders) {
      perm <- build(spec, leaves = o$leaves, outcomes = o$outcomes, members = o$members)
      info <- paste(name, paste(o$leaves, collapse = " "))
      expect_close(probs_of(perm), base_p, 1e-12, info)
      for (set in names(sets)) {
        expect_close(ll_of(perm, sets[[set]]), base_ll[[set]], 1e-12, paste(info, set))
      }
    }
  }
})

test_that("a lag moved into the t0 of the leaf it starts changes no value", {
  for (name in c("chained", "common", "pools")) {
    spec <- specs[[name]]
    base <- build(spec)
    moved <- build(spec, lag_in_t0 = TRUE)
    expect_close(probs_of(moved), probs_of(base), 1e-9, name)
    sets <- trial_sets(base, seed = 10 + match(name, names(specs)))
    for (set in names(sets)) {
      expect_close(ll_of(moved, sets[[set]]), ll_of(base, sets[[set]]), 1e-9, paste(name, set))
    }
  }
})

test_that("a change of unit keeps probabilities and lowers log-densities by log c", {
  times <- c("rt", "LC", "UC", "LT", "UT")
  for (name in names(specs)) {
    spec <- specs[[name]]
    base <- build(spec)
    sets <- trial_sets(base, seed = 20 + match(name, names(specs)))
    base_ll <- lapply(sets, ll_of, m = base)
    base_p <- probs_of(base)
    for (c in c(1e-3, 1e3)) {
      scaled <- build(spec, c = c)
      info <- paste(name, c)
      expect_close(probs_of(scaled), base_p, 1e-9, info)
      for (set in names(sets)) {
        d <- sets[[set]]
        dc <- d
        for (col in intersect(times, names(d))) dc[[col]] <- d[[col]] * c
        # A trial with a time is a density; without one, a probability.
        shift <- ifelse(is.finite(d$rt), log(c), 0)
        expect_close(ll_of(scaled, dc) + shift, base_ll[[set]], 1e-9, paste(info, set))
      }
    }
  }
})

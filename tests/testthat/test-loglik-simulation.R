# The likelihood against the package's own simulation: binned label and
# response-time frequencies of simulated trials agree with the probabilities
# that censored likelihoods predict for the same bins (chi-squared, fixed
# seeds), and label frequencies with the response probabilities.

n_sim <- 20000L

# Probability of every (label, time bin) cell and of no response, for one
# parameter block: P(label, rt < e) by left censoring at each edge, the last
# bin by right censoring.
cell_probabilities <- function(ctx, prep, block, edges, onsets = NULL) {
  labels <- Tervalen:::prep_outcome_labels(prep)
  k <- length(edges)
  per_label <- k + 1L
  d <- data.frame(R = rep(labels, each = per_label), rt = NA_real_, LT = 0, UT = Inf,
                  LC = rep(c(edges, 0), length(labels)),
                  UC = rep(c(rep(Inf, k), edges[k]), length(labels)),
                  missingness = rep(c(rep("left", k), "right"), length(labels)))
  n <- nrow(d)
  params <- block[rep(seq_len(nrow(block)), n), , drop = FALSE]
  dl <- Tervalen:::observed_data_list(d, prep, onsets = if (!is.null(onsets)) rep(onsets, n))
  p <- matrix(exp(Tervalen:::loglik_context(ctx, params, dl, min_ll = -Inf)), per_label)
  bins <- rbind(p[1, ], diff(p[seq_len(k), , drop = FALSE]), p[per_label, ])
  cells <- c(as.vector(bins), 1 - sum(p[per_label, ]) - sum(p[k, ]))
  names(cells) <- c(paste(rep(labels, each = per_label), seq_len(per_label)), "none")
  cells
}

observed_cells <- function(s, labels, edges) {
  bin <- findInterval(s$rt, edges) + 1L
  key <- ifelse(is.na(s$R), "none", paste(s$R, bin))
  table(factor(key, levels = c(paste(rep(labels, each = length(edges) + 1L),
                                     seq_len(length(edges) + 1L)), "none")))
}

# Pearson's test; cells expected below 5 are pooled into one.
chi_squared_p <- function(observed, expected) {
  small <- expected < 5
  o <- c(observed[!small], sum(observed[small]))
  e <- c(expected[!small], sum(expected[small]))
  keep <- e > 0
  stat <- sum((o[keep] - e[keep])^2 / e[keep])
  if (any(o[!keep] > 0)) return(0)
  pchisq(stat, df = sum(keep) - 1L, lower.tail = FALSE)
}

check_against_simulation <- function(prep, block, seed, onsets = NULL, name = "") {
  ctx <- Tervalen:::new_likelihood_context(prep)
  labels <- Tervalen:::prep_outcome_labels(prep)
  set.seed(seed)
  n_rows <- nrow(block)
  params <- block[rep(seq_len(n_rows), n_sim), , drop = FALSE]
  s <- sim(prep, params, onsets = if (!is.null(onsets)) rep(onsets, n_sim))
  edges <- unname(stats::quantile(s$rt, c(0.2, 0.4, 0.6, 0.8), na.rm = TRUE))
  predicted <- cell_probabilities(ctx, prep, block, edges, onsets)
  observed <- observed_cells(s, labels, edges)
  p <- chi_squared_p(as.vector(observed), n_sim * pmax(predicted, 0))
  expect_gt(p, 0.001, label = paste("chi-squared p of the binned times of", name))

  # Response probabilities know only the fixed onsets.
  if (!is.null(onsets)) return(invisible())
  probs <- Tervalen:::response_probabilities_context(ctx, block)
  counts <- table(factor(s$R, levels = labels))
  p_labels <- chi_squared_p(c(as.vector(counts), sum(is.na(s$R))),
                            n_sim * c(probs, max(0, 1 - sum(probs))))
  expect_gt(p_labels, 0.001, label = paste("chi-squared p of the labels of", name))
}

test_that("races and the stop-signal shape agree with simulated frequencies", {
  race <- race_prep(c("a", "b"))
  race$accumulators$b$dist <- "gamma"
  check_against_simulation(race, param_matrix(list(c(0.1, 0.1, -0.4, 0.6), c(0, 0.15, 3, 5))),
                           101, name = "a lognormal-gamma race")

  families <- race_prep(c("a", "b", "c"))
  families$accumulators$a$dist <- "exgauss"
  families$accumulators$b$dist <- "lba"
  families$accumulators$c$dist <- "rdm"
  check_against_simulation(
    families,
    param_matrix(list(c(0, 0.1, 0.5, 0.08, 0.3), c(0, 0.1, 1.4, 0.6, 0.4, 0.7),
                      c(0, 0.1, 2, 1.1, 0.5, 1))),
    102, name = "an ex-Gaussian, LBA and RDM race")

  stop <- stop_signal_prep()
  block <- param_matrix(list(c(0.05, 0.1, -0.3, 0.4), c(0, 0.1, 0, 0.4),
                             c(0.15, 0.05, 0.15, 0.05, 0.1)))
  for (ssd in c(0.15, 0.3, Inf)) {
    check_against_simulation(stop, block, 103, onsets = c(0, 0, ssd),
                             name = paste("the stop-signal shape at delay", ssd))
  }
  check_against_simulation(stop, block, 104, name = "the stop-signal shape at its fixed onset")
})

test_that("pools, chained onsets, mixtures, guesses and mappings agree with simulation", {
  after_pool <- make_prep(
    list(a = acc(), b = acc("gamma"), d = acc(onset = after("p", "pool", lag = 0.05)), x = acc()),
    list(D = outcome(ev("d")), X = outcome(ev("x"))),
    pools = list(p = list(k = 1, members = c("a", "b"))))
  check_against_simulation(
    after_pool,
    param_matrix(list(c(0, 0.05, -0.6, 0.5), c(0, 0.05, 2, 4), c(0, 0, -1.5, 0.5),
                      c(0.3, 0.1, 0, 0.5))),
    208, name = "a leaf started after a pool against a leaf that may fail")

  three_pool <- make_prep(list(a = acc(), b = acc(), c = acc(), x = acc()),
                          list(P = outcome(ev("p")), X = outcome(ev("x"))),
                          pools = list(p = list(k = 2, members = c("a", "b", "c"))))
  check_against_simulation(
    three_pool,
    param_matrix(list(c(0, 0, -0.5, 0.5), c(0, 0, -0.3, 0.5), c(0, 0, 0, 0.5),
                      c(0.2, 0, -0.1, 0.4))),
    202, name = "a 2-of-3 pool against a leaf that may fail")

  rows <- list(c(0, 0.1, -0.3, 0.5), c(0, 0.1, 0, 0.4), c(0, 0.1, -0.6, 0.7))
  check_against_simulation(mixture_prep(), param_matrix(rows), 203, name = "a fixed mixture")
  sample <- mixture_prep("sample", reference = "y",
                         attrs = list(x = list(weight_param = "w"), y = NULL))
  check_against_simulation(sample, param_matrix(rows, extra = 0.3), 204,
                           name = "a sampled mixture")

  race3 <- race_prep()
  block3 <- param_matrix(rows)
  guess <- with_options(race3, "A", list(guess = list(labels = c("A", "C"), weights = c(0.7, 0.3))))
  check_against_simulation(guess, block3, 205, name = "a guess")
  to_na <- with_options(race3, "B", list(map_outcome_to = NA_character_))
  check_against_simulation(to_na, block3, 206, name = "an outcome mapped to NA")
  to_a <- with_options(race3, "C", list(map_outcome_to = "A"))
  check_against_simulation(to_a, block3, 207, name = "an outcome mapped to another label")
})

test_that("an outcome whose source starts after a competing outcome never wins", {
  # d starts when a finishes, so A always comes first.
  chained <- make_prep(list(a = acc(), d = acc(onset = after("a"))),
                       list(A = outcome(ev("a")), D = outcome(ev("d"))))
  block <- param_matrix(list(c(0, 0, -0.6, 0.5), c(0, 0, -1.5, 0.5)))
  ctx <- Tervalen:::new_likelihood_context(chained)
  expect_equal(Tervalen:::response_probabilities_context(ctx, block), c(1, 0), tolerance = 1e-6)
  check_against_simulation(chained, block, 209, name = "a leaf chained after a competitor")
})

test_that("an outcome whose source starts after a competing pool never wins", {
  # d starts when the pool p finishes, so P always comes first.
  after_pool <- make_prep(list(a = acc(), b = acc(), d = acc(onset = after("p", "pool"))),
                          list(P = outcome(ev("p")), D = outcome(ev("d"))),
                          pools = list(p = list(k = 2, members = c("a", "b"))))
  block <- param_matrix(list(c(0, 0, -0.6, 0.5), c(0, 0, -0.6, 0.5), c(0, 0, -1.5, 0.5)))
  ctx <- Tervalen:::new_likelihood_context(after_pool)
  expect_equal(Tervalen:::response_probabilities_context(ctx, block), c(1, 0), tolerance = 1e-6)
  check_against_simulation(after_pool, block, 210, name = "a leaf chained after a pool competitor")
})

test_that("a competitor chained after a member the target has seen finish depends on it", {
  # A 2-of-2 pool P against c, which starts 0.1 after P's member a. When b
  # completes P at t, c has not finished by t exactly when a finished
  # before t and c did not: f_a F_b + f_b (F_a - F_c), not f_b F_a S_c.
  pool <- make_prep(
    list(a = acc(), b = acc("gamma"), c = acc("lba", onset = after("a", lag = 0.1))),
    list(P = outcome(ev("p")), C = outcome(ev("c"))),
    pools = list(p = list(k = 2, members = c("a", "b"))))
  check_against_simulation(
    pool,
    param_matrix(list(c(0, 0.05, -0.6, 0.5), c(0, 0.05, 2, 4), c(0, 0.05, 1.5, 0.5, 0.4, 0.6))),
    201, name = "a 2-of-2 pool against a leaf started after one of its members")
})

test_that("outcomes over a leaf and a source chained after it agree with the simulation", {
  # c starts 0.1 after a: the cells pair a finished with c pending, inside
  # a conjunction on the target side and on the competitor side.
  ln <- function(m, s) c(0, 0.05, m, s)
  cases <- list(
    list(name = "and(a, b) against c chained after a",
         outcomes = list(AB = outcome(and_(ev("a"), ev("b"))), C = outcome(ev("c"))),
         seed = 202),
    list(name = "b against and(a, c) with c chained after a",
         outcomes = list(B = outcome(ev("b")), AC = outcome(and_(ev("a"), ev("c")))),
         seed = 203))
  for (x in cases) {
    prep <- make_prep(list(a = acc(), b = acc(), c = acc(onset = after("a", lag = 0.1))),
                      x$outcomes)
    check_against_simulation(prep, param_matrix(list(ln(-0.8, 0.5), ln(-0.4, 0.5), ln(-1.2, 0.6))),
                             x$seed, name = x$name)
  }
})

test_that("models whose outcomes the cells cannot separate are refused, not mis-evaluated", {
  # A pool of b and c, which both start when a finishes; or(a, p) with a
  # inside p.
  cases <- list(
    list(prep = make_prep(list(a = acc(), b = acc(onset = after("a", lag = 0.05)),
                               c = acc(onset = after("a", lag = 0.05)), x = acc()),
                          list(P = outcome(ev("p")), X = outcome(ev("x"))),
                          pools = list(p = list(k = 2, members = c("b", "c")))),
         message = paste("exact likelihood does not support accumulators whose onsets depend on a",
                         "common source in this way (a pool whose members share an accumulator or",
                         "are started by one source, or a leaf started by a pool beside a member",
                         "of that pool, say)")),
    list(prep = make_prep(list(a = acc(), b = acc(), c = acc()),
                          list(A = outcome(or_(ev("a"), ev("p"))), C = outcome(ev("c"))),
                          pools = list(p = list(k = 2, members = c("a", "b")))),
         message = paste("exact likelihood does not support an outcome whose events share",
                         "accumulators (an event together with a pool that contains it, say)")))
  for (x in cases) {
    expect_error(Tervalen:::new_likelihood_context(x$prep), x$message, fixed = TRUE)
  }
})

test_that("an or over a pool against one of its members agrees with the simulation", {
  # P = 2 of {c, a} never comes before c, and at c's finish C, ready first,
  # takes the tie: or(P, b) wins only through b (f_b S_c).
  prep <- make_prep(list(a = acc(), b = acc(), c = acc()),
                    list(A = outcome(or_(ev("p"), ev("b"))), C = outcome(ev("c"))),
                    pools = list(p = list(k = 2, members = c("c", "a"))))
  check_against_simulation(
    prep, param_matrix(list(c(0.05, 0.05, -0.5, 0.5), c(0.05, 0.05, -0.7, 0.5),
                            c(0.05, 0.05, -0.4, 0.5))),
    204, name = "or over a pool against one of its members")
})

test_that("a leaf finished before a time its onset ancestor is pinned at is impossible", {
  # B = last of {a, c} wins at t through a only if guard(c, b) has not
  # fired, which needs b before c < t: but b starts when a = t. Found by
  # make fuzz-likelihood (no response was 0.021 against 0.039 simulated).
  prep <- make_prep(list(a = acc(), b = acc(onset = after("a")), c = acc(),
                         d = acc(onset = after("c", lag = 0.07))),
                    list(A = outcome(guard_(ev("c"), ev("b"))), B = outcome(ev("p"))),
                    pools = list(p = list(k = 2, members = c("a", "c"))))
  block <- param_matrix(list(c(0.09, 0.05, -0.61, 0.56), c(0.08, 0.05, -0.82, 0.42),
                             c(0.04, 0.05, -0.15, 0.61), c(0.07, 0.05, -0.12, 0.60)))
  check_against_simulation(
    prep, block, 205,
    name = "a guard against a pool over the guard's reference and its blocker's ancestor")
})

test_that("accumulators started by a common source agree with the simulation", {
  # Given the finishing time of the source they share, the accumulators it
  # starts are independent; the cells condition on it.
  ln <- function(m, s) c(0, 0.05, m, s)
  cases <- list(
    list(name = "two children with different lags beside an independent leaf",
         accs = list(a = acc(), b = acc(onset = after("a", lag = 0.05)),
                     c = acc(onset = after("a", lag = 0.2)), x = acc()),
         outs = list(B = outcome(ev("b")), C = outcome(ev("c")), X = outcome(ev("x"))),
         rows = list(ln(-1, 0.4), ln(-0.8, 0.5), ln(-0.9, 0.6), ln(-0.2, 0.3)), seed = 311),
    list(name = "a grandchild against a child",
         accs = list(a = acc(), b = acc(onset = after("a", lag = 0.05)),
                     c = acc(onset = after("a", lag = 0.1)), d = acc(onset = after("b"))),
         outs = list(D = outcome(ev("d")), C = outcome(ev("c"))),
         rows = list(ln(-1.5, 0.4), ln(-1.5, 0.5), ln(-0.7, 0.6), ln(-1.4, 0.4)), seed = 312),
    list(name = "or over two children against a leaf",
         accs = list(a = acc(), b = acc(onset = after("a", lag = 0.05)),
                     c = acc(onset = after("a", lag = 0.05)), x = acc()),
         outs = list(BC = outcome(or_(ev("b"), ev("c"))), X = outcome(ev("x"))),
         rows = list(ln(-1.0, 0.4), ln(-0.8, 0.5), ln(-0.7, 0.6), ln(-0.5, 0.3)), seed = 313),
    list(name = "and over the parent and a leaf beside its two children",
         accs = list(a = acc(), b = acc(onset = after("a", lag = 0.05)),
                     c = acc(onset = after("a", lag = 0.05)), x = acc()),
         outs = list(AX = outcome(and_(ev("a"), ev("x"))), B = outcome(ev("b")),
                     C = outcome(ev("c"))),
         rows = list(ln(-1.0, 0.4), ln(-0.8, 0.5), ln(-0.7, 0.6), ln(-0.6, 0.5)), seed = 314),
    list(name = "and over three leaves against a child of one of them",
         accs = list(a = acc(), b = acc(onset = after("a", lag = 0.05)), x = acc(), y = acc()),
         outs = list(AXY = outcome(and_(ev("a"), ev("x"), ev("y"))), B = outcome(ev("b"))),
         rows = list(ln(-1.0, 0.5), ln(-0.9, 0.5), ln(-1.0, 0.6), ln(-0.9, 0.5)), seed = 315),
    list(name = "a 1-of-2 pool with a member started by a leaf of an and",
         accs = list(a = acc(), b = acc(onset = after("a", lag = 0.05)), x = acc(), y = acc()),
         outs = list(AY = outcome(and_(ev("a"), ev("y"))), P = outcome(ev("p"))),
         pools = list(p = list(k = 1, members = c("b", "x"))),
         rows = list(ln(-1.0, 0.5), ln(-0.9, 0.5), ln(-0.3, 0.6), ln(-0.6, 0.5)), seed = 316))
  for (x in cases) {
    pools <- if (is.null(x$pools)) list() else x$pools
    check_against_simulation(make_prep(x$accs, x$outs, pools = pools), param_matrix(x$rows),
                             x$seed, name = x$name)
  }
})

test_that("an and over two children of one source matches its closed form", {
  # and(b, c) completes at t with density int f_a(u) (f_b F_c + f_c F_b)(t - u - lag) du;
  # x wins at t with f_x(t) (1 - int f_a(u) F_b F_c (t - u - lag) du).
  prep <- make_prep(list(a = acc(), b = acc(onset = after("a", lag = 0.05)),
                         c = acc(onset = after("a", lag = 0.05)), x = acc()),
                    list(BC = outcome(and_(ev("b"), ev("c"))), X = outcome(ev("x"))))
  ln <- function(m, s) c(0, 0.05, m, s)
  block <- param_matrix(list(ln(-1.2, 0.4), ln(-1.2, 0.5), ln(-1.1, 0.6), ln(-0.5, 0.3)))
  ts <- c(0.5, 0.8, 1.2)
  d <- data.frame(R = rep(c("BC", "X"), each = 3), rt = c(ts, ts))
  ll <- Tervalen:::loglik_context(Tervalen:::new_likelihood_context(prep), block[rep(1:4, 6), ],
                                  Tervalen:::observed_data_list(d, prep), min_ll = -Inf)
  f <- function(s, m, sd) dlnorm(s - 0.05, m, sd)
  F <- function(s, m, sd) plnorm(s - 0.05, m, sd)
  over_a <- function(t, g) {
    stats::integrate(function(u) {
      s <- t - u - 0.05
      f(u, -1.2, 0.4) * ifelse(s > 0, g(s), 0)
    }, 0, t, rel.tol = 1e-10)$value
  }
  both <- function(s) f(s, -1.2, 0.5) * F(s, -1.1, 0.6) + f(s, -1.1, 0.6) * F(s, -1.2, 0.5)
  done <- function(s) F(s, -1.2, 0.5) * F(s, -1.1, 0.6)
  expected <- c(vapply(ts, function(t) log(over_a(t, both) * (1 - F(t, -0.5, 0.3))), 0),
                vapply(ts, function(t) log(f(t, -0.5, 0.3) * (1 - over_a(t, done))), 0))
  expect_equal(ll, expected, tolerance = 1e-5)
})

# Per-trial log-likelihoods of two-accumulator races through the
# likelihood routine, against hand-vectorised base R (lognormal), rtdists'
# n1PDF (LBA) and R's integrate per trial (right-censored lognormal trials).
# The data object is passed again on every repetition, as an optimiser does.

race_prep <- function(dist) {
  accs <- list(a = list(dist = dist, onset_spec = list(kind = "absolute", value = 0), components = NULL),
               b = list(dist = dist, onset_spec = list(kind = "absolute", value = 0), components = NULL))
  outs <- list(A = list(expr = list(kind = "event", source = "a"), options = NULL),
               B = list(expr = list(kind = "event", source = "b"), options = NULL))
  list(accumulators = accs, pools = list(), shared_triggers = list(), outcomes = outs,
       components = list(mode = "fixed", reference = "__default__", ids = "__default__",
                         weights = 1, attrs = list(`__default__` = NULL)),
       observation = list(n_outcomes = 1L, global_n_outcomes = 1L, component_n_outcomes = list()))
}

set.seed(2)
n <- 100000L
win_a <- stats::runif(n) < 0.6
rt <- stats::runif(n, 0.3, 2)

# Lognormal: per-trial meanlogs (two conditions), shared sdlogs and t0.
ln <- race_prep("lognormal")
ctx <- Tervalen:::new_likelihood_context(ln)
cond <- rep_len(c(-0.5, -0.2), n)
params <- matrix(0, 2L * n, 4L)
params[, 2] <- 0.2
params[, 3] <- as.vector(rbind(cond, cond + 0.3))
params[, 4] <- rep(c(0.6, 0.7), n)
data <- Tervalen:::observed_data_list(data.frame(R = ifelse(win_a, "A", "B"), rt = rt), ln)
ours <- bench_time(Tervalen:::loglik_context(ctx, params, data))
reference <- bench_time({
  first <- seq.int(1L, 2L * n, by = 2L)
  win <- ifelse(win_a, first, first + 1L)
  lose <- ifelse(win_a, first + 1L, first)
  stats::dlnorm(rt - params[win, 2], params[win, 3], params[win, 4], log = TRUE) +
    stats::plnorm(rt - params[lose, 2], params[lose, 3], params[lose, 4], lower.tail = FALSE,
                  log.p = TRUE)
})
bench_report("lognormal race, 1e5 trials vs dlnorm+plnorm by hand", ours, reference, 0.67)

# LBA: the same trials; rtdists' b is B + A.
lba <- race_prep("lba")
ctx_lba <- Tervalen:::new_likelihood_context(lba)
v <- as.vector(rbind(rep_len(c(1.2, 1.5), n), 0.9))
lba_params <- cbind(0, 0.2, v, 0.6, 0.5, 0.8)
data_lba <- Tervalen:::observed_data_list(data.frame(R = ifelse(win_a, "A", "B"), rt = rt), lba)
ours <- bench_time(Tervalen:::loglik_context(ctx_lba, lba_params, data_lba))
reference <- bench_time({
  va <- v[c(TRUE, FALSE)]
  vb <- v[c(FALSE, TRUE)]
  out <- numeric(n)
  out[win_a] <- rtdists::n1PDF(rt[win_a], A = 0.5, b = 1.1, t0 = 0.2,
                               mean_v = list(va[win_a], vb[win_a]), sd_v = c(0.8, 0.8),
                               silent = TRUE)
  out[!win_a] <- rtdists::n1PDF(rt[!win_a], A = 0.5, b = 1.1, t0 = 0.2,
                                mean_v = list(vb[!win_a], va[!win_a]), sd_v = c(0.8, 0.8),
                                silent = TRUE)
  log(out)
}, reps = 3L)
bench_report("lba race, 1e5 trials vs rtdists n1PDF", ours, reference, 0.1)

# Right-censored lognormal trials: P(label, rt > UC) by adaptive quadrature
# in lanes against integrate() once per trial, both held to a relative
# error near 1e-8 or better.
m <- 2000L
uc <- stats::runif(m, 0.5, 1.5)
cens <- data.frame(R = ifelse(win_a[seq_len(m)], "A", "B"), rt = NA_real_, LT = 0, UT = Inf,
                   UC = uc, missingness = "right")
cens_data <- Tervalen:::observed_data_list(cens, ln)
cens_params <- params[seq_len(2L * m), ]
ours <- bench_time(Tervalen:::loglik_context(ctx, cens_params, cens_data))
reference <- bench_time({
  vapply(seq_len(m), function(i) {
    w <- if (win_a[i]) 2L * i - 1L else 2L * i
    l <- if (win_a[i]) 2L * i else 2L * i - 1L
    f <- function(t) {
      stats::dlnorm(t - cens_params[w, 2], cens_params[w, 3], cens_params[w, 4]) *
        stats::plnorm(t - cens_params[l, 2], cens_params[l, 3], cens_params[l, 4],
                      lower.tail = FALSE)
    }
    log(stats::integrate(f, uc[i], Inf, rel.tol = 1e-8)$value)
  }, numeric(1))
}, reps = 3L)
bench_report("right-censored lognormal race, 2000 trials vs integrate", ours, reference, 1 / 30)

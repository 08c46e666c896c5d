# Hierarchical sampling on a 17-participant LBA the size of rtdists'
# speed_acc (31,522 trials; drift by match, threshold by instruction), under
# the sequential future plan: the share of a sampling iteration spent inside
# the likelihood, and one iteration with 100 particles per participant
# against evaluating each participant's 100 parameter vectors in batch.
m <- race_model(
  accumulators = list(left = accumulator("lba", match = ~ stimulus == "left"),
                      right = accumulator("lba", match = ~ stimulus == "right")),
  outcomes = list(left = ~ left, right = ~ right),
  parameters = list(v ~ 0 + match, B ~ 0 + instruction, A ~ 1, sv = 1, t0 ~ 1))
set.seed(5)
J <- 17L
n <- rep(c(1854L, 1855L), c(13L, 4L))
mu <- c(v.matchFALSE = 1, v.matchTRUE = 2.5, B.instructionaccuracy = log(0.9),
        B.instructionspeed = log(0.35), A = log(0.5), t0 = log(0.2))
d <- do.call(rbind, lapply(seq_len(J), function(s) {
  trials <- data.frame(stimulus = factor(rep(c("left", "right"), length.out = n[[s]])),
                       instruction = factor(rep(c("speed", "accuracy"), each = 2,
                                                length.out = n[[s]])))
  cbind(subject = s, simulate(m, pars = mu + stats::rnorm(6, sd = 0.1), data = trials, seed = s))
}))
stopifnot(nrow(d) == 31522L)
parts <- split(d, d$subject)
functions <- lapply(parts, function(p) make_loglik(m, p))
free <- attr(functions[[1L]], "parameter_names")
particles <- 100L

# Each participant's 100 vectors around its start, evaluated in one call each.
starts <- t(vapply(names(parts), function(s) {
  Tervalen:::data_start(m, Tervalen:::likelihood_setup(m, parts[[s]]), parts[[s]],
                        functions[[s]], log(1e-10))
}, numeric(length(free))))
vectors <- lapply(seq_len(J), function(j) {
  P <- matrix(starts[j, ], particles, length(free), byrow = TRUE, dimnames = list(NULL, free))
  P + matrix(stats::rnorm(length(P), sd = 0.05), particles)
})
batch <- bench_time(for (j in seq_len(J)) functions[[j]](vectors[[j]]), reps = 3L)

# Burn-in iterations of the sampler, the likelihood calls timed inside.
inside <- new.env()
inside$time <- 0
timed <- lapply(functions, function(f) {
  force(f)
  function(P, ...) {
    t <- proc.time()[["elapsed"]]
    on.exit(inside$time <- inside$time + proc.time()[["elapsed"]] - t)
    f(P, ...)
  }
})
prior <- Tervalen:::complete_prior(hierarchical_prior(), free)
mix <- list(burn = c(0.5, 0.5, 0), adapt = c(0.5, 0.5, 0), sample = c(0.1, 0.2, 0.7))
run <- function(fs, iterations) {
  Tervalen:::pmwg_run(fs, free, numeric(0), free, prior, list(alpha = list(starts)),
                      c(burn = iterations, adapt = 0L, sample = 0L), particles, 1L, 0.5, mix)
}
future::plan(future::sequential)
k <- 4L
run(timed, 1L)
inside$time <- 0
total <- system.time(run(timed, k))[["elapsed"]]
cat(sprintf("%d iterations: %.3fs, %.3fs inside the likelihood (%.1f%%)\n", k, total,
            inside$time, 100 * inside$time / total))
bench_report("sampler iteration vs its time inside the likelihood", total, inside$time, 1 / 0.75)
iteration <- bench_time(run(functions, 1L), reps = 3L)
bench_report("one iteration, 17 x 100 particles vs their batch calls", iteration, batch, 1.3)

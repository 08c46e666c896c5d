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

starts <- t(vapply(names(parts), function(s) {
  Tervalen:::data_start(m, Tervalen:::likelihood_setup(m, parts[[s]]), parts[[s]],
                        functions[[s]], log(1e-10))
}, numeric(length(free))))

# Burn-in iterations of the sampler, the likelihood calls timed inside.
inside <- new.env()
inside$time <- 0
timed <- lapply(functions, function(f) {
  force(f)
  function(P, ...) {
    inside$last[[length(inside$last) + 1L]] <- P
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
# Three runs from the same seed evaluate the same vectors; medians of them.
runs <- vapply(1:3, function(r) {
  set.seed(7)
  inside$time <- 0
  inside$last <- list()
  gc(FALSE)
  c(total = system.time(run(timed, k))[["elapsed"]], inside = inside$time)
}, c(total = 0, inside = 0))
total <- stats::median(runs["total", ])
within <- stats::median(runs["inside", ])
cat(sprintf("%d iterations: %.3fs, %.3fs inside the likelihood (%.1f%%)\n", k, total,
            within, 100 * within / total))
bench_report("sampler iteration vs its time inside the likelihood", total, within, 1 / 0.75)
# The same vectors, participant by participant in batch calls: what the
# iterations cost beyond them is the sampler's.
vectors <- inside$last
owner <- rep(seq_len(J), k)
batch <- bench_time(for (i in seq_along(vectors)) functions[[owner[[i]]]](vectors[[i]]), reps = 3L)
bench_report("one iteration, 17 x 100 particles vs their batch calls", total / k, batch / k, 1.3)

# The user's verbs against the function make_loglik() returns, on a
# two-accumulator LBA with the threshold by instruction and the drift by
# stimulus: 10,000 trials in 8 condition cells. A repeated loglik() call
# finds the compiled model and the mapped data in the cache; predict() is
# timed both from an empty cache and with its map cached.
m <- race_model(
  accumulators = list(a = accumulator("lba"), b = accumulator("lba")),
  outcomes = list(A = ~ a, B = ~ b),
  parameters = list(v ~ 0 + accumulator:stim, B ~ 0 + instr, A ~ 1, sv = 1, t0 = 0.2))
n <- 10000L
set.seed(3)
trials <- data.frame(stim = factor(sample(c("s1", "s2"), n, TRUE)),
                     instr = factor(sample(c("speed", "neutral", "accuracy", "deadline"), n, TRUE)))
pars <- stats::setNames(c(1.2, 0.8, 0.7, 1.1, log(c(0.8, 0.6, 0.7, 0.5)), log(0.4)),
                        parameter_names(m, trials))
d <- simulate(m, pars = pars, data = trials, seed = 3)
f <- make_loglik(m, d)
one_call <- bench_time(f(pars))

loglik(m, pars, d)
repeated <- bench_time(loglik(m, pars, d))
bench_report("repeated loglik(), 1e4 lba trials vs a make_loglik call", repeated, one_call, 3)

fitted <- fit(m, d, start = pars, starts = 1L)
cells <- unique(predict(fitted)[c("stim", "instr")])
stopifnot(nrow(cells) == 8L)
cold <- bench_time({
  Tervalen:::clear_cache()
  predict(fitted)
}, reps = 3L)
warm <- bench_time(predict(fitted), reps = 3L)
cat(sprintf("predict, 8 cells: %.4fs from an empty cache, %.4fs with the map cached\n", cold, warm))
bench_report("predict, 8 cells of 1e4 lba trials vs 50 make_loglik calls", cold, 50 * one_call, 1)

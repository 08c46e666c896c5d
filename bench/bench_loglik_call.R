# What a likelihood call costs the user against what the engine costs alone.
# "Engine alone" is the likelihood routine on a precomputed per-trial
# parameter matrix and per-trial data; make_loglik()'s function maps the
# coefficients to the parameter rows of condition cells natively and
# evaluates every trial on its cell's rows.

engine_alone <- function(m, pars, d) {
  map <- Tervalen:::parameter_map(m, d)
  params <- Tervalen:::map_parameters(map, pars)
  data <- Tervalen:::observed_data_list(d, m$prep, onsets = map$onsets, max_rank = m$ranks)
  ctx <- Tervalen:::cached_context(m$prep)
  list(run = function() sum(Tervalen:::loglik_context(ctx, params, data)), map = map, data = data,
       ctx = ctx)
}

lognormal_race <- race_model(
  accumulators = list(a = accumulator("lognormal"), b = accumulator("lognormal")),
  outcomes = list(A = ~ a, B = ~ b),
  parameters = list(meanlog ~ 0 + accumulator:stim, sdlog ~ 1, t0 = 0.2))
lba_race <- race_model(
  accumulators = list(a = accumulator("lba"), b = accumulator("lba")),
  outcomes = list(A = ~ a, B = ~ b),
  parameters = list(v ~ 0 + accumulator:stim, B ~ 0 + instr, A ~ 1, sv = 1, t0 = 0.2))
conditions <- function(n) {
  data.frame(stim = factor(rep_len(c("s1", "s2"), n)),
             instr = factor(rep_len(c("speed", "speed", "accuracy", "accuracy"), n)))
}
ln_pars <- function(d) {
  stats::setNames(c(-0.5, -0.2, -0.3, -0.6, log(0.5)), parameter_names(lognormal_race, d))
}
lba_pars <- function(d) {
  stats::setNames(c(1.2, 0.8, 0.7, 1.1, log(0.8), log(0.6), log(0.4)), parameter_names(lba_race, d))
}

# N = 100, the size of one participant's data in a hierarchical sampler.
d100 <- simulate(lognormal_race, pars = ln_pars(conditions(100)), data = conditions(100), seed = 1)
p100 <- ln_pars(d100)
f100 <- make_loglik(lognormal_race, d100)
engine100 <- engine_alone(lognormal_race, p100, d100)
stopifnot(abs(f100(p100) - engine100$run()) < 1e-9)
# The best hand-written base R: columns of each trial's winner and loser
# found once, outside the timed call.
a_won <- d100$R == "A"
s1 <- d100$stim == "s1"
winner <- ifelse(a_won, ifelse(s1, 1L, 3L), ifelse(s1, 2L, 4L))
loser <- ifelse(a_won, ifelse(s1, 2L, 4L), ifelse(s1, 1L, 3L))
decision <- d100$rt - 0.2
hand <- function(p) {
  s <- exp(p[[5]])
  sum(stats::dlnorm(decision, p[winner], s, log = TRUE) +
        stats::plnorm(decision, p[loser], s, lower.tail = FALSE, log.p = TRUE))
}
stopifnot(abs(hand(p100) - f100(p100)) < 1e-9)
call100 <- bench_time(f100(p100))
bench_report("f(pars), lognormal race, N = 100 vs dlnorm+plnorm by hand", call100,
             bench_time(hand(p100)), 0.5)
bench_report("f(pars), lognormal race, N = 100 vs the engine alone", call100,
             bench_time(engine100$run()), 2)
batch <- matrix(p100, 100L, length(p100), byrow = TRUE,
                dimnames = list(NULL, names(p100))) + stats::rnorm(100L * length(p100), sd = 0.05)
stopifnot(abs(f100(batch)[[7]] - f100(batch[7, ])) < 1e-9)
bench_report("f(batch of 100 vectors), N = 100 vs 100 single calls", bench_time(f100(batch)),
             bench_time(for (i in 1:100) f100(batch[i, ])), 0.2)

# N = 1e5: the lognormal race and the LBA race in 4 cells.
big <- conditions(1e5)
d_ln <- simulate(lognormal_race, pars = ln_pars(big), data = big, seed = 2)
f_ln <- make_loglik(lognormal_race, d_ln)
p_ln <- ln_pars(d_ln)
engine_ln <- engine_alone(lognormal_race, p_ln, d_ln)
bench_report("f(pars), lognormal race, N = 1e5 vs the engine alone", bench_time(f_ln(p_ln)),
             bench_time(engine_ln$run()), 1.3)
d_lba <- simulate(lba_race, pars = lba_pars(big), data = big, seed = 3)
f_lba <- make_loglik(lba_race, d_lba)
p_lba <- lba_pars(d_lba)
engine_lba <- engine_alone(lba_race, p_lba, d_lba)
bench_report("f(pars), LBA race in 4 cells, N = 1e5 vs the engine alone", bench_time(f_lba(p_lba)),
             bench_time(engine_lba$run()), 1.3)

# A numeric covariate gives every trial its own cell: no slower than the
# per-trial mapping in R that came before.
covariate_race <- race_model(
  accumulators = list(a = accumulator("lognormal"), b = accumulator("lognormal")),
  outcomes = list(A = ~ a, B = ~ b),
  parameters = list(meanlog ~ 0 + accumulator + x, sdlog ~ 1, t0 = 0.2))
cov_trials <- data.frame(x = stats::runif(1e5))
cov_pars <- stats::setNames(c(-0.5, -0.3, 0.4, log(0.5)), parameter_names(covariate_race, cov_trials))
d_cov <- simulate(covariate_race, pars = cov_pars, data = cov_trials, seed = 4)
f_cov <- make_loglik(covariate_race, d_cov)
engine_cov <- engine_alone(covariate_race, cov_pars, d_cov)
before <- function(p) {
  values <- Tervalen:::check_pars(p, engine_cov$map$names)
  params <- Tervalen:::map_parameters(engine_cov$map, values, check = FALSE)
  Tervalen:::out_of_range_trials(engine_cov$map, values)
  sum(Tervalen:::loglik_context(engine_cov$ctx, params, engine_cov$data))
}
stopifnot(abs(before(cov_pars) - f_cov(cov_pars)) < 1e-6)
bench_report("f(pars), numeric covariate, N = 1e5 vs per-trial mapping in R",
             bench_time(f_cov(cov_pars)), bench_time(before(cov_pars)), 1)

# Set-up against a later call, N = 1e4 in 4 cells.
d_set <- d_lba[seq_len(1e4), ]
f_set <- make_loglik(lba_race, d_set)
p_set <- lba_pars(d_set)
bench_report("make_loglik set-up, LBA N = 1e4 vs one later call",
             bench_time({
               Tervalen:::clear_cache()
               make_loglik(lba_race, d_set)
             }, reps = 3L), bench_time(f_set(p_set)), 20)

# Memory of loglik() at 1e6 trials above the loaded data: peak resident size
# of a child that loads the data and calls loglik(), less that of one that
# only loads it.
mem_file <- tempfile(fileext = ".rds")
d_mem <- simulate(lognormal_race, pars = ln_pars(conditions(1e6)), data = conditions(1e6),
                  seed = 5)
saveRDS(list(m = lognormal_race, d = d_mem, p = ln_pars(d_mem)), mem_file)
rm(d_mem)
peak <- function(call) {
  code <- sprintf(paste0(
    ".libPaths(%s); suppressPackageStartupMessages(library(Tervalen)); x <- readRDS(%s); ",
    "invisible(%s); status <- readLines('/proc/self/status'); ",
    "cat(sub('[^0-9]*([0-9]+).*', '\\\\1', grep('^VmHWM', status, value = TRUE)))"),
    paste(deparse(.libPaths()), collapse = ""), deparse(mem_file), call)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", "-e", shQuote(code)),
                 stdout = TRUE)
  as.numeric(out[[length(out)]]) * 1024
}
loaded <- peak("nrow(x$d)")
called <- peak("loglik(x$m, x$p, x$d)")
unlink(mem_file)
per_trial <- (called - loaded) / 1e6
cat(sprintf("loglik() at 1e6 trials: %.0f bytes per trial above the data\n", per_trial))
bench_report("loglik() memory per trial at 1e6 vs 64 bytes", per_trial, 64, 1, unit = "B")

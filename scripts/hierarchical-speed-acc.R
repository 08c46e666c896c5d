# Hierarchical LBA of rtdists' speed_acc (Wagenmakers et al., 2008): 17
# participants deciding whether a letter string is a word, under speed or
# accuracy instructions. Two models, with the threshold by instruction and
# with one threshold, are sampled with 3 chains each and compared by loo.
# The small results the vignette shows are written to
# inst/hierarchical/speed-acc.rds. Run from the package root:
#   Rscript --vanilla scripts/hierarchical-speed-acc.R [particles] [burn adapt sample]
# It takes about half an hour on one core; set a future::plan() at the top
# to spread participants over cores.
.libPaths(c(".lib", .libPaths()))
suppressPackageStartupMessages(library(Tervalen))
args <- as.numeric(commandArgs(trailingOnly = TRUE))
particles <- if (length(args) >= 1L) args[[1L]] else 50
iterations <- if (length(args) >= 4L) {
  c(burn = args[[2L]], adapt = args[[3L]], sample = args[[4L]])
} else c(burn = 200, adapt = 200, sample = 400)

# Cleaning: trials flagged by `censor`, the 6 trials whose response is
# "error", and response times outside [0.2, 2.5] s are dropped.
data(speed_acc, package = "rtdists")
d <- speed_acc[!speed_acc$censor & speed_acc$response != "error" &
                 speed_acc$rt >= 0.2 & speed_acc$rt <= 2.5, ]
trials <- data.frame(subject = droplevels(d$id), instruction = d$condition,
                     stimulus = droplevels(d$stim_cat), R = droplevels(d$response), rt = d$rt)

lba <- function(threshold) {
  race_model(
    accumulators = list(word = accumulator("lba", match = ~ stimulus == "word"),
                        nonword = accumulator("lba", match = ~ stimulus == "nonword")),
    outcomes = list(word = ~ word, nonword = ~ nonword),
    parameters = list(v ~ 0 + match, threshold, A ~ 1, sv = 1, t0 ~ 1))
}
models <- list(instruction = lba(B ~ 0 + instruction), single = lba(B ~ 1))

started <- Sys.time()
samples <- lapply(models, function(m) {
  progressr::with_progress(
    sample_hierarchical(m, trials, subject = "subject", iterations = iterations,
                        particles = particles, chains = 3, seed = 2008))
})
sampling_minutes <- as.numeric(difftime(Sys.time(), started, units = "mins"))
loos <- lapply(samples, loo, draws = 600)
summaries <- lapply(samples, summary)
threshold_draws <- posterior::as_draws_df(as_draws(samples$instruction))
speed_lower <- mean(threshold_draws[["mu[B.instructionspeed]"]] <
                      threshold_draws[["mu[B.instructionaccuracy]"]])

results <- list(
  trials = nrow(trials), dropped = nrow(speed_acc) - nrow(trials),
  participants = nlevels(trials$subject), particles = particles, iterations = iterations,
  minutes = sampling_minutes,
  group = lapply(summaries, `[[`, "group"), natural = lapply(summaries, `[[`, "natural"),
  moved = lapply(summaries, function(s) rowMeans(s$moved)),
  speed_lower = speed_lower,
  loo = lapply(loos, function(l) l$estimates),
  pareto_k_above_0.7 = vapply(loos, function(l) sum(l$diagnostics$pareto_k > 0.7), 0),
  compare = unclass(loo_compare(loos)))
saveRDS(results, "inst/hierarchical/speed-acc.rds", version = 2)
print(results)

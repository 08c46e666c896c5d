# Random models (every family, pools, chained and data onsets, shared
# triggers, mixtures, guesses, mappings, ranked responses, seconds and
# milliseconds) checked against the package's own simulation: probabilities
# summing to 1, label and binned response-time frequencies within 5 standard
# errors of censored-likelihood probabilities, the density integrated over a
# bin, truncation windows, and simulated trials scored off the floor. The
# generator and the checks live in tests/testthat/helper-likelihood-fuzz.R,
# shared with a small seeded run under make test.
# Prints one line per model and a summary; exits with 1 on any finding.
# Usage: Rscript fuzz/likelihood_vs_simulation.R LIB [MODELS] [SEED] [CORES] [N_SIM]
args <- commandArgs(TRUE)
.libPaths(c(if (length(args) >= 1L) args[[1L]] else ".lib", .libPaths()))
n_models <- if (length(args) >= 2L) as.integer(args[[2L]]) else 1000L
seed <- if (length(args) >= 3L) as.integer(args[[3L]]) else 1L
cores <- if (length(args) >= 4L) as.integer(args[[4L]]) else 2L
n_sim <- if (length(args) >= 5L) as.integer(args[[5L]]) else 20000L
suppressPackageStartupMessages(library(Tervalen))
source(file.path("tests", "testthat", "helper-likelihood-fuzz.R"))

model_seed <- function(m) as.integer(seed * 100000L + m)

run_one <- function(m) {
  s <- model_seed(m)
  started <- Sys.time()
  x <- tryCatch(lf_random_model(s), error = function(e) e)
  r <- if (inherits(x, "error")) {
    list(status = "finding", problems = paste("the generator made no model:", conditionMessage(x)),
         stats = list(ties = 0L, max_z = 0))
  } else {
    tryCatch(lf_check(x, n_sim = n_sim), error = function(e) {
      list(status = "finding", problems = paste("the check failed:", conditionMessage(e)),
           stats = list(ties = 0L, max_z = 0))
    })
  }
  r$seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  r$text <- sprintf("%4d (model seed %d) %-8s %5.1f s  max|z| %4.1f%s", m, s, r$status, r$seconds,
                    r$stats$max_z, if (r$stats$ties > 0) sprintf("  %d ranked ties", r$stats$ties) else "")
  if (r$status != "ok") {
    r$text <- paste(c(r$text, paste0("     ", r$problems)), collapse = "\n")
  }
  if (r$status == "finding" && !inherits(x, "error")) {
    r$text <- paste(c(r$text, paste0("     | ", lf_describe(x)),
                      sprintf("     replay: lf_check(lf_random_model(%d), n_sim = %d)", s, n_sim)),
                    collapse = "\n")
  }
  r
}

started <- Sys.time()
results <- list()
chunks <- split(seq_len(n_models), ceiling(seq_len(n_models) / 100L))
for (chunk in chunks) {
  part <- parallel::mclapply(chunk, run_one, mc.cores = cores, mc.preschedule = FALSE)
  for (r in part) {
    if (!is.list(r)) r <- list(status = "finding", problems = paste("a worker failed:", r),
                               text = paste("a worker failed:", r))
    cat(r$text, "\n", sep = "")
  }
  results <- c(results, part)
}
status <- vapply(results, function(r) if (is.list(r)) r$status else "finding", "")
elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
cat(sprintf("likelihood fuzz: %d models, %d ok, %d refusals, %d findings (seed %d, %d simulated trials per model, %.0f s on %d cores)\n",
            n_models, sum(status == "ok"), sum(status == "refused"), sum(status == "finding"),
            seed, n_sim, elapsed, cores))
quit(status = if (any(status == "finding")) 1L else 0L)

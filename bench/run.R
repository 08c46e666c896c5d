# Runs every bench/bench_*.R file. Each file calls bench_report() for every
# ratio it measures against a reference timed in the same run. The run fails
# when any ratio misses its target.
suppressPackageStartupMessages(library(Tervalen))

bench_results <- new.env()
bench_results$rows <- list()

# Median wall time of one evaluation of expr over `reps` timings (after one
# warm-up). A fast expression is repeated within each timing until it lasts
# about 50 ms, since the clock's resolution is a millisecond.
bench_time <- function(expr, reps = 5L) {
  f <- eval(substitute(function() expr), parent.frame())
  first <- system.time(f())[["elapsed"]]
  k <- max(1L, as.integer(ceiling(0.05 / max(first, 1e-4))))
  times <- vapply(seq_len(reps), function(i) {
    gc(FALSE)
    system.time(for (j in seq_len(k)) f())[["elapsed"]] / k
  }, numeric(1))
  stats::median(times)
}

bench_report <- function(name, time, reference_time, target, unit = "s") {
  ratio <- time / reference_time
  ok <- is.finite(ratio) && ratio <= target
  bench_results$rows[[length(bench_results$rows) + 1L]] <- ok
  cat(sprintf("%-58s %9.3g%s vs %9.3g%s  ratio %6.3f  target <= %6.3f  %s\n",
              name, time, unit, reference_time, unit, ratio, target, if (ok) "ok" else "MISSED"))
  invisible(ok)
}

files <- sort(list.files("bench", pattern = "^bench_.*\\.R$", full.names = TRUE))
for (f in files) {
  cat(sprintf("== %s\n", basename(f)))
  source(f, local = new.env())
}
ok <- unlist(bench_results$rows)
cat(sprintf("%d of %d targets met\n", sum(ok), length(ok)))
if (!all(ok)) quit(status = 1)

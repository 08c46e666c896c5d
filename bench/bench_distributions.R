# Single-accumulator density and CDF through the leaf distribution routine,
# against base R (lognormal) and rtdists (LBA) on the same times.
leaf_distribution <- function(dist, times, params, mask) {
  .Call(Tervalen:::`_Tervalen_leaf_distribution_cpp`, dist, times, params, mask)
}

set.seed(1)
n <- 1000000L
times <- stats::runif(n, 0.05, 3)

# Lognormal: q = 0, t0 = 0, meanlog, sdlog.
ln_params <- matrix(c(0, 0, -0.4, 0.7), nrow = 1L)
ours <- bench_time(leaf_distribution("lognormal", times, ln_params, 3L))
reference <- bench_time({
  stats::dlnorm(times, -0.4, 0.7)
  stats::plnorm(times, -0.4, 0.7)
})
bench_report("lognormal density+cdf, 1e6 lanes vs dlnorm+plnorm", ours, reference, 0.5)

# LBA: q = 0, t0 = 0, v, B, A, sv; rtdists' b is B + A.
lba <- c(v = 1.2, B = 0.6, A = 0.5, sv = 0.8)
lba_params <- matrix(c(0, 0, lba), nrow = 1L)
ours <- bench_time(leaf_distribution("lba", times, lba_params, 3L))
reference <- bench_time({
  rtdists::dlba_norm(times, A = lba[["A"]], b = lba[["B"]] + lba[["A"]], t0 = 0,
                     mean_v = lba[["v"]], sd_v = lba[["sv"]], posdrift = TRUE)
  rtdists::plba_norm(times, A = lba[["A"]], b = lba[["B"]] + lba[["A"]], t0 = 0,
                     mean_v = lba[["v"]], sd_v = lba[["sv"]], posdrift = TRUE)
})
bench_report("lba density+cdf, 1e6 lanes vs rtdists dlba_norm+plba_norm", ours, reference, 0.1)

# The R functions: small calls against dlnorm (both timed as loops of many
# calls, compiled), long calls against the routine evaluating the same
# channel.
loop_calls <- 20000L
repeat_calls <- compiler::cmpfun(function(f) for (i in seq_len(loop_calls)) f())
one <- 0.7
ten <- seq(0.2, 2, length.out = 10L)
ours <- bench_time(repeat_calls(function() dacc(one, "lognormal", meanlog = -0.4, sdlog = 0.7)))
reference <- bench_time(repeat_calls(function() stats::dlnorm(one, -0.4, 0.7)))
bench_report("dacc on 1 value vs dlnorm, per call", ours, reference, 3)
ours <- bench_time(repeat_calls(function() dacc(ten, "lognormal", meanlog = -0.4, sdlog = 0.7)))
reference <- bench_time(repeat_calls(function() stats::dlnorm(ten, -0.4, 0.7)))
bench_report("dacc on 10 values vs dlnorm, per call", ours, reference, 3)

ours <- bench_time(dacc(times, "lognormal", meanlog = -0.4, sdlog = 0.7))
reference <- bench_time(leaf_distribution("lognormal", times, ln_params, 1L))
bench_report("dacc on 1e6 values vs the density routine", ours, reference, 1.2)
ours <- bench_time(pacc(times, "lba", v = 1.2, B = 0.6, A = 0.5, sv = 0.8))
reference <- bench_time(leaf_distribution("lba", times, lba_params, 2L))
bench_report("pacc (lba) on 1e6 values vs the CDF routine", ours, reference, 1.2)
ours <- bench_time(dpsacc(times, "lognormal", meanlog = -0.4, sdlog = 0.7))
reference <- bench_time(leaf_distribution("lognormal", times, ln_params, 7L))
bench_report("dpsacc on 1e6 values vs the three-channel routine", ours, reference, 1.2)

# Wide lane kernels: the same routine with run-time dispatch here and, in a
# child R process started with TERVALEN_SIMD=scalar (read once per process),
# with the scalar path forced.
scalar_child <- function(dist, params) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(dirname(find.package("Tervalen")))),
    "suppressPackageStartupMessages(library(Tervalen))",
    sprintf("set.seed(1); times <- stats::runif(%dL, 0.05, 3)", n),
    sprintf("params <- matrix(%s, nrow = 1L)", paste(deparse(as.vector(params)), collapse = "")),
    sprintf("f <- function() .Call(Tervalen:::`_Tervalen_leaf_distribution_cpp`, %s, times, params, 3L)",
            deparse(dist)),
    "f()",
    "cat(stats::median(vapply(1:5, function(i) { gc(FALSE); system.time(f())[['elapsed']] }, 0)))"
  ), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                 env = "TERVALEN_SIMD=scalar", stdout = TRUE)
  as.numeric(out[length(out)])
}
for (case in list(list("lognormal", ln_params), list("lba", lba_params))) {
  wide_time <- bench_time(leaf_distribution(case[[1]], times, case[[2]], 3L))
  scalar_time <- scalar_child(case[[1]], case[[2]])
  cat(sprintf("%s density+cdf: %.1f M lanes/s dispatched, %.1f M lanes/s with TERVALEN_SIMD=scalar\n",
              case[[1]], n / wide_time / 1e6, n / scalar_time / 1e6))
  bench_report(sprintf("%s density+cdf, dispatched vs forced scalar", case[[1]]),
               wide_time, scalar_time, 1 / 3)
}

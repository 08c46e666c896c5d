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

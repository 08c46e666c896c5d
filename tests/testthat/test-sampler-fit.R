# Each family's sampler against its own CDF: 20,000 draws binned at the
# deciles of the finishing-time distribution, plus a bin for "never finished"
# when q > 0 or the distribution is defective.

sampler_cases <- list(
  list(dist = "lognormal", args = list(meanlog = -0.4, sdlog = 0.6), q = 0, t0 = 0.2),
  list(dist = "lognormal", args = list(meanlog = 0.3, sdlog = 1.4), q = 0.15, t0 = 0),
  list(dist = "gamma", args = list(shape = 0.7, rate = 2), q = 0, t0 = 0.1),
  list(dist = "gamma", args = list(shape = 6, rate = 9), q = 0.3, t0 = 0),
  list(dist = "exgauss", args = list(mu = 0.5, sigma = 0.05, tau = 0.2), q = 0, t0 = 0),
  list(dist = "exgauss", args = list(mu = 0.1, sigma = 0.2, tau = 0.05), q = 0.1, t0 = 0.3),
  list(dist = "lba", args = list(v = 1.2, B = 0.6, A = 0.5, sv = 0.8), q = 0, t0 = 0.2),
  # A negative mean drift leaves part of the mass unfinished.
  list(dist = "lba", args = list(v = -0.3, B = 0.2, A = 0.4, sv = 1), q = 0, t0 = 0),
  list(dist = "lba", args = list(v = 2, B = 0, A = 0.6, sv = 0.4), q = 0.2, t0 = 0.1),
  list(dist = "rdm", args = list(v = 2.5, B = 0.8, A = 0.4, s = 1), q = 0, t0 = 0.15),
  list(dist = "rdm", args = list(v = 1, B = 1.5, A = 0, s = 1), q = 0.25, t0 = 0)
)

sampler_bins <- function(case) {
  cdf <- function(t) do.call(pacc, c(list(t, case$dist), case$args, list(q = case$q, t0 = case$t0)))
  # Ex-Gaussian, LBA and RDM read t = Inf as invalid (CDF 0), so the finished
  # mass is taken far out instead.
  finished <- cdf(case$t0 + 1e7)
  # Cut points at the deciles of the finished mass, found on the CDF itself.
  cuts <- vapply(seq(0.1, 0.9, by = 0.1) * finished, function(p) {
    uniroot(function(t) cdf(t) - p, c(case$t0, case$t0 + 1), extendInt = "upX",
            tol = 1e-12)$root
  }, numeric(1))
  probs <- diff(c(0, cdf(cuts), finished))
  list(cuts = cuts, probs = c(probs, 1 - finished))
}

test_that("every family's sampler follows its CDF (chi-squared, p > 0.001)", {
  n <- 20000
  for (i in seq_along(sampler_cases)) {
    case <- sampler_cases[[i]]
    bins <- sampler_bins(case)
    set.seed(4200 + i)
    x <- do.call(racc, c(list(n, case$dist), case$args, list(q = case$q, t0 = case$t0)))
    expect_false(anyNA(x))
    bin <- ifelse(is.finite(x), findInterval(x, bins$cuts) + 1L, length(bins$probs))
    observed <- tabulate(bin, nbins = length(bins$probs))
    keep <- bins$probs > 0
    expect_true(all(observed[!keep] == 0), label = paste(case$dist, "draws where the CDF has no mass"))
    test <- suppressWarnings(chisq.test(observed[keep], p = bins$probs[keep] / sum(bins$probs[keep])))
    expect_gt(test$p.value, 0.001, label = sprintf("case %d (%s) p-value", i, case$dist))
  }
})

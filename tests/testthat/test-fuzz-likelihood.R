# A small seeded run of make fuzz-likelihood: random models through the
# public API against their own simulation (see helper-likelihood-fuzz.R).

test_that("random models agree with their simulation", {
  for (seed in 1:16) {
    x <- lf_random_model(seed)
    r <- lf_check(x, n_sim = 20000L)
    expect_true(r$status %in% c("ok", "refused"),
                label = paste(c(sprintf("model seed %d: %s", seed, r$status), r$problems,
                                lf_describe(x)), collapse = "\n"))
  }
})

# Inputs the fuzzer (make fuzz) once crashed R with, kept as regressions.

acc_routine <- function(...) .Call(Tervalen:::`_Tervalen_acc_distribution_cpp`, ...)

test_that("a vector result takes one channel: two were written past its end", {
  lba <- list(v = 1.5, B = 0.5, A = 0.4, sv = 1)
  expect_error(acc_routine(c(-1, 0, 0.3, 1, Inf, NA), "lba", lba, 0.1, 0.05, c(1L, 1L), FALSE, FALSE),
               "'channels' must hold one channel number unless 'matrix' is TRUE", fixed = TRUE)
  # A matrix result takes several, repeated ones included.
  m <- acc_routine(c(0.3, 1), "lba", lba, 0.1, 0.05, c(2L, 2L, 1L), FALSE, TRUE)
  expect_identical(dim(m), c(2L, 3L))
  expect_identical(m[, 1], m[, 2])
  expect_equal(m[, 3], dacc(c(0.3, 1), "lba", v = 1.5, B = 0.5, A = 0.4, sv = 1, q = 0.1, t0 = 0.05),
               tolerance = 1e-15)
})

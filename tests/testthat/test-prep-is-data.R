# A prep may come from a file someone else wrote: reading it never runs code,
# never reads the caller's variables and never dispatches to methods.

prep_ab <- function() {
  make_prep(
    accumulators = list(a = acc(), b = acc()),
    outcomes = list(A = outcome(ev("a")), B = outcome(ev("b")))
  )
}
params_ab <- param_matrix(list(c(0, 0, 0, 1), c(0, 0, 0, 1)))

test_that("stored calls, symbols and functions are refused, naming the element", {
  side_effect <- new.env()
  side_effect$ran <- FALSE
  assign("tervalen_test_flag", side_effect, envir = globalenv())
  on.exit(rm("tervalen_test_flag", envir = globalenv()))
  cases <- list(
    list("prep element 'accumulators$a' must be a list or an atomic vector, not language",
         function(p) { p$accumulators$a <- quote({ tervalen_test_flag$ran <- TRUE; list() }); p }),
    list("prep element 'onset_spec' must be a list or an atomic vector, not symbol",
         function(p) { p$accumulators$a$onset_spec <- as.symbol("x"); p }),
    list("prep element 'expression' must be a list or an atomic vector, not closure",
         function(p) { p$outcomes$A$expr <- function() list(kind = "event", source = "a"); p }),
    list("prep element 'pools$p$k' must be a list or an atomic vector, not language",
         function(p) { p$pools <- list(p = list(k = quote(stop("ran")), members = "a")); p }),
    list("prep element 'outcomes$A$options' must be a list or an atomic vector, not environment",
         function(p) { p$outcomes$A$options <- new.env(); p })
  )
  for (case in cases) {
    err <- tryCatch(sim(case[[2]](prep_ab()), params_ab), error = conditionMessage)
    expect_identical(err, case[[1]])
  }
  expect_false(side_effect$ran)
})

test_that("classed elements are read as their data, without methods", {
  calls <- 0L
  as.list.tervalen_trap <- function(x, ...) { calls <<- calls + 1L; list() }
  as.character.tervalen_trap <- function(x, ...) { calls <<- calls + 1L; "b" }
  registerS3method("as.list", "tervalen_trap", as.list.tervalen_trap)
  registerS3method("as.character", "tervalen_trap", as.character.tervalen_trap)
  p <- prep_ab()
  p$outcomes <- structure(p$outcomes, class = "tervalen_trap")
  p$pools <- list(p = list(k = structure(1, class = "tervalen_trap"),
                           members = factor(c("a", "b"))))
  p$outcomes$P <- outcome(ev("p"))
  set.seed(1)
  d <- sim(p, param_matrix(list(c(0, 0, 0, 1), c(0, 0, 0, 1)), n = 50L))
  expect_identical(calls, 0L)
  # The factor's labels name the pool's members; 1 of {a, b} always wins.
  expect_true(all(as.character(d$R) %in% c("A", "B", "P")))
  expect_identical(nrow(d), 50L)
})

test_that("an R error raised while a prep is converted unwinds cleanly", {
  p <- prep_ab()
  p$pools <- list(p = list(k = "many", members = "a"))
  err <- tryCatch(with_warnings_as_errors(sim(p, params_ab)), error = conditionMessage)
  expect_match(err, "NAs introduced by coercion")
  # The same call afterwards still works: nothing was left half built.
  expect_s3_class(sim(prep_ab(), params_ab), "data.frame")
})

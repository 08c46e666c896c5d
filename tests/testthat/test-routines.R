call_routine <- function(name, ...) {
  .Call(getNativeSymbolInfo(name, "Tervalen"), ...)
}

error_message <- function(expr) {
  tryCatch({ expr; NA_character_ }, error = function(e) conditionMessage(e))
}

test_that("the routines are registered with their argument counts", {
  routines <- getDLLRegisteredRoutines("Tervalen")$.Call
  counts <- vapply(routines, function(r) r$numParameters, integer(1))
  expect_identical(
    counts[order(names(counts))],
    c(`_Tervalen_acc_distribution_cpp` = 8L,
      `_Tervalen_deep_copy_cpp` = 1L,
      `_Tervalen_leaf_distribution_cpp` = 4L,
      `_Tervalen_likelihood_context_valid_cpp` = 1L,
      `_Tervalen_loglik_function_call_cpp` = 3L,
      `_Tervalen_loglik_function_make_cpp` = 4L,
      `_Tervalen_loglik_function_order_cpp` = 3L,
      `_Tervalen_loglik_function_valid_cpp` = 1L,
      `_Tervalen_make_simulation_context_cpp` = 0L,
      `_Tervalen_row_codes_cpp` = 1L,
      `_Tervalen_semantic_complexity_metrics_context_cpp` = 1L,
      `_Tervalen_semantic_loglik_context_cpp` = 5L,
      `_Tervalen_semantic_make_likelihood_context_prep_cpp` = 2L,
      `_Tervalen_semantic_response_probabilities_context_cpp` = 2L,
      `_Tervalen_simulate_cpp` = 7L))
  # Dynamic lookup is off: an exported symbol that is not registered is not found.
  expect_error(getNativeSymbolInfo("R_init_Tervalen", "Tervalen"))
})

test_that("simulation contexts are independent and keep their first program", {
  prep_a <- race_prep("a")
  prep_b <- race_prep(c("x", "y"))
  params <- param_matrix(list(c(0, 0, 0, 1)), n = 3)
  ctx1 <- call_routine("_Tervalen_make_simulation_context_cpp")
  ctx2 <- call_routine("_Tervalen_make_simulation_context_cpp")
  expect_identical(typeof(ctx1), "externalptr")
  d1 <- sim(prep_a, params, context = ctx1)
  expect_identical(unique(d1$R), "A")
  # The filled context ignores a different prep.
  expect_identical(unique(sim(prep_b, params, context = ctx1)$R), "A")
  # The other context is still empty and builds its own program.
  d2 <- sim(prep_b, param_matrix(list(c(0, 0, 0, 1), c(0, 0, 0, 1)), n = 3), context = ctx2)
  expect_true(all(d2$R %in% c("X", "Y")))
  rm(ctx1, ctx2)
  gc()
})

test_that("handles are checked before use", {
  prep <- race_prep("a")
  params <- param_matrix(list(c(0, 0, 0, 1)))
  expect_identical(
    error_message(call_routine("_Tervalen_simulate_cpp", prep, "ctx", params, NULL, NULL,
                               FALSE, FALSE)),
    "Expecting an external pointer: [type=character].")
  # A restored handle has a null address.
  restored <- unserialize(serialize(Tervalen:::new_simulation_context(), NULL))
  for (name in c("_Tervalen_semantic_complexity_metrics_context_cpp")) {
    expect_identical(error_message(call_routine(name, restored)),
                     "external pointer is not valid")
    expect_identical(error_message(call_routine(name, 1)),
                     "Expecting an external pointer: [type=double].")
  }
  expect_identical(
    error_message(call_routine("_Tervalen_semantic_loglik_context_cpp", restored, NULL, NULL,
                               NULL, -1e10)),
    "external pointer is not valid")
  expect_identical(
    error_message(call_routine("_Tervalen_semantic_response_probabilities_context_cpp",
                               list(), NULL)),
    "Expecting an external pointer: [type=list].")
})

test_that("boolean arguments use Rcpp's scalar conversion", {
  prep <- race_prep("a")
  params <- param_matrix(list(c(0, 0, 0, 1)))
  ctx <- Tervalen:::new_simulation_context()
  expect_s3_class(call_routine("_Tervalen_simulate_cpp", prep, ctx, params, NULL, NULL, 1L, 0),
                  "data.frame")
  expect_error(call_routine("_Tervalen_simulate_cpp", prep, ctx, params, NULL, NULL, "yes", 0))
})

test_that("a failing routine still saves the random-number state", {
  prep <- race_prep("a")
  prep$accumulators$a$dist <- "normal"
  if (exists(".Random.seed", globalenv())) rm(".Random.seed", envir = globalenv())
  expect_error(sim(prep, param_matrix(list(c(0, 0, 0, 1)))), "unknown distribution 'normal'")
  expect_true(exists(".Random.seed", globalenv()))
})

test_that("simulation arguments are checked", {
  prep <- race_prep(c("a", "b"))
  params <- param_matrix(list(c(0, 0, 0, 1), c(0, 0, 0, 1)), n = 3)
  ctx <- function() Tervalen:::new_simulation_context()
  raw <- function(p, ci = NULL, on = NULL) {
    error_message(call_routine("_Tervalen_simulate_cpp", prep, ctx(), p, ci, on, FALSE, FALSE))
  }
  cases <- list(
    list(raw(as.vector(params)), "params must be a numeric (double) matrix"),
    list(raw(matrix(as.character(params), 6)), "params must be a numeric (double) matrix"),
    list(raw(params[, 1:3]),
         "params has 3 columns but the model needs 4 (q, t0, 2 distribution parameters and 0 weight columns)"),
    list(raw(params, ci = c(1L, 1L)), "component_index has 2 elements but there are 3 trials"),
    list(raw(params, ci = c(1L, 2L, NA)), "component_index 2 of trial 2 is outside 1..1"),
    list(raw(params, ci = "1"), "component_index must be an integer vector or NULL"),
    list(raw(params, on = rep(0, 5)), "onsets has 5 elements but params has 6 rows"),
    list(raw(params, on = list(1)), "onsets must be a numeric vector or NULL")
  )
  for (case in cases) expect_identical(case[[1]], case[[2]])
  # Integer matrices are accepted by the R wrapper.
  int_params <- matrix(c(0L, 0L, 0L, 1L), nrow = 2, ncol = 4, byrow = TRUE)
  expect_s3_class(sim(prep, int_params), "data.frame")
})

test_that("an R error raised while converting the prep is resumed as that error", {
  as.list.tervalen_bad <- function(x, ...) stop("conversion failed here")
  registerS3method("as.list", "tervalen_bad", as.list.tervalen_bad)
  bad <- structure(1, class = "tervalen_bad")
  err <- tryCatch(sim(bad, param_matrix(list(c(0, 0, 0, 1)))), error = function(e) e)
  expect_identical(conditionMessage(err), "conversion failed here")
  expect_s3_class(err, "simpleError")
})

test_that("hostile input ends in R errors, not crashes", {
  p1 <- param_matrix(list(c(0, 0, 0, 1)))
  prep <- race_prep("a")

  # External pointers that are not ours, or of the other kind, are refused.
  foreign <- getNativeSymbolInfo("_Tervalen_simulate_cpp", "Tervalen")$address
  expect_identical(error_message(sim(prep, p1, context = foreign)),
                   "external pointer is not valid")
  filled <- Tervalen:::new_simulation_context()
  sim(prep, p1, context = filled)
  expect_identical(
    error_message(call_routine("_Tervalen_semantic_complexity_metrics_context_cpp", filled)),
    "external pointer is not valid")

  deep <- ev("a")
  for (i in 1:1000) deep <- not_(deep)
  nested <- prep
  nested$outcomes$A$expr <- deep
  expect_identical(error_message(sim(nested, p1)), "expression nesting exceeds 1000 levels")

  chain <- c(list(a0 = acc()), stats::setNames(
    lapply(0:999, function(i) acc(onset = after(paste0("a", i)))), paste0("a", 1:1000)))
  long <- make_prep(chain, list(A = outcome(ev("a1000"))))
  expect_identical(error_message(sim(long, p1)),
                   "accumulators and pools are chained more than 1000 levels deep")

  many_ranks <- race_prep("a", n_outcomes = .Machine$integer.max, global_n_outcomes = 1L)
  expect_identical(error_message(sim(many_ranks, p1)),
                   "observation n_outcomes (2147483647) exceeds the number of outcomes (1)")
  missing_ranks <- race_prep("a", n_outcomes = NA_integer_, global_n_outcomes = 1L)
  expect_identical(error_message(sim(missing_ranks, p1)),
                   "observation n_outcomes must not be missing")

  # Pools listing the previous pool twice: 2^21 leaf times per trial in details.
  pools <- list(p1 = list(k = 1, members = c("a", "a")))
  for (i in 2:21) pools[[paste0("p", i)]] <- list(k = 1, members = rep(paste0("p", i - 1), 2))
  doubling <- make_prep(list(a = acc()), list(P = outcome(ev("p21"))), pools = pools)
  expect_identical(nrow(sim(doubling, p1)), 1L)
  expect_identical(error_message(sim(doubling, p1, keep_detail = TRUE)),
                   "keep_detail would expand a pool into more than 1000000 accumulator times")

  two <- race_prep(c("a", "b"))
  p2 <- param_matrix(list(c(0, 0, 0, 1), c(0, 0, 0, 1)), n = 2)
  expect_identical(error_message(sim(two, p2, component_index = c(1, 1.5))),
                   "component_index must hold whole numbers or NA")
  expect_identical(error_message(sim(two, p2, component_index = c(1, 2^31))),
                   "component_index must hold whole numbers or NA")

  # Negative drift scale with a negative mean drift: no endless rejection loop.
  lba <- race_prep("a", dist = "lba")
  d <- sim(lba, param_matrix(list(c(0, 0, -1, 1, 0.5, -2e-8)), n = 3))
  expect_true(all(is.na(d$R)))
})

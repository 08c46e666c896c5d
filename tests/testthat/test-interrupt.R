# A user interrupt (SIGINT) stops long native calls within about a second,
# reaches tryCatch(interrupt =) under Rscript, and leaves the likelihood
# function as it was. Each case runs in its own Rscript child process.

run_interrupted_child <- function(setup, long_call, after) {
  skip_on_os("windows")
  skip_if_not_installed("processx")
  lib <- dirname(system.file(package = "Tervalen"))
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  started <- file.path(dir, "started")
  result <- file.path(dir, "result.rds")
  script <- file.path(dir, "child.R")
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "suppressPackageStartupMessages(library(Tervalen))",
    setup,
    sprintf("file.create(%s)", deparse(started)),
    "began <- Sys.time()",
    "outcome <- tryCatch({",
    long_call,
    "  'finished'",
    "}, interrupt = function(e) 'interrupted')",
    "caught <- Sys.time()",
    after,
    sprintf("saveRDS(list(outcome = outcome, caught = caught, began = began, check = check), %s)",
            deparse(result))),
    script)
  child <- processx::process$new(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                                 stdout = "|", stderr = "|")
  on.exit(if (child$is_alive()) child$kill(), add = TRUE)
  waited <- 0
  while (!file.exists(started) && child$is_alive() && waited < 120) {
    Sys.sleep(0.05)
    waited <- waited + 0.05
  }
  expect_true(file.exists(started), info = child$read_all_error())
  Sys.sleep(0.5)
  sent <- Sys.time()
  child$signal(tools::SIGINT)
  child$wait(60000)
  expect_true(file.exists(result), info = child$read_all_error())
  r <- readRDS(result)
  list(outcome = r$outcome, delay = as.numeric(difftime(r$caught, sent, units = "secs")),
       check = r$check)
}

interrupt_model_setup <- c(
  "L <- function(...) accumulator('lognormal', ...)",
  "m <- race_model(accumulators = list(s = L(), a = L(onset = after('s')),",
  "                                    b = L(onset = after('s')), c = L()),",
  "  outcomes = list(A = ~ a & b, C = ~ c),",
  "  parameters = list(meanlog ~ 0 + accumulator, sdlog = 0.6, t0 = 0.05))",
  "p <- c(meanlog.accumulators = -1.5, meanlog.accumulatora = -1,",
  "       meanlog.accumulatorb = -1.2, meanlog.accumulatorc = -0.2)",
  "d <- simulate(m, pars = p, data = 2000, seed = 3)",
  "d$missingness <- ifelse(seq_len(nrow(d)) %% 2 == 0, 'right', NA)",
  "d$UC <- d$rt",
  "d$rt[!is.na(d$missingness)] <- NA",
  "f <- make_loglik(m, d, min_ll = -Inf)",
  "before <- f(p)")

test_that("an interrupt stops a long likelihood call, which then gives the same values", {
  r <- run_interrupted_child(interrupt_model_setup, "  f(p)",
                             c("again <- f(p)",
                               "check <- identical(before, again) && all(is.finite(again))"))
  expect_equal(r$outcome, "interrupted")
  expect_lt(r$delay, 1)
  expect_true(r$check)
})

# Runs the testthat suite against the package installed in the local library
# and writes "<passed> <failed> <skipped>" (counted per test block) to a file.
args <- commandArgs(trailingOnly = TRUE)
lib <- args[[1]]
out <- args[[2]]
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(testthat))
res <- testthat::test_dir(
  "tests/testthat",
  package = "Tervalen",
  load_package = "installed",
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE,
  stop_on_warning = FALSE
)
df <- as.data.frame(res)
failed <- df$failed > 0 | df$error
skipped <- !failed & df$skipped
passed <- !failed & !skipped
writeLines(sprintf("%d %d %d", sum(passed), sum(failed), sum(skipped)), out)

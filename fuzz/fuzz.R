# Mutation fuzzer of the package's native routines. Batches of inputs run in
# forked children; a child that dies is a crash, one whose progress stalls
# for `hang_seconds` is a hang. An input that is a valid model with a
# supported exact likelihood also has its output checked (fz_check in
# mutate.R): simulated trials scored off the floor, label probabilities
# summing to at most 1 and, for every `frequency_every`-th input, label
# frequencies of simulated trials within 5 SE of them; a failed check is a
# finding too. Each finding is saved with a script that replays it. Usage:
#   Rscript fuzz/fuzz.R [library] [inputs] [seed] [output directory]

args <- commandArgs(TRUE)
lib <- if (length(args) >= 1L) args[[1L]] else ".lib"
total <- if (length(args) >= 2L) as.integer(args[[2L]]) else 100000L
seed <- if (length(args) >= 3L) as.integer(args[[3L]]) else 1L
out_dir <- if (length(args) >= 4L) args[[4L]] else file.path("build", "fuzz")
batch_size <- 2000L
hang_seconds <- 20
frequency_every <- 10L

.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(Tervalen))
source(file.path("fuzz", "mutate.R"))
invisible(fz_seeds())
dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)

# Input i of a run is drawn under its own seed, so it can be rebuilt alone.
input_seed <- function(i) as.integer((seed * 1000003 + i) %% .Machine$integer.max)
make_input <- function(i) {
  set.seed(input_seed(i))
  fz_input()
}

run_batch <- function(first, last, progress, checks_file) {
  con <- file(progress, "w")
  on.exit(close(con))
  checked <- 0L
  for (i in first:last) {
    input <- make_input(i)
    writeLines(as.character(i), con)
    flush(con)
    fz_run(input)
    problem <- fz_check(input, frequencies = i %% frequency_every == 0L)
    if (!is.null(problem)) checked <- checked + 1L
    if (length(problem) == 1L && nzchar(problem)) {
      cat(i, "\t", gsub("[\t\n]", " ", problem), "\n", sep = "", file = checks_file,
          append = TRUE)
    }
    # Writes past an R vector stay silent until the allocator trips on them;
    # collecting and allocating often makes that happen inside the batch.
    if (i %% 100L == 0L) {
      invisible(gc())
      invisible(lapply(seq_len(2000L), function(k) numeric(k %% 40L)))
    }
  }
  list(done = TRUE, checked = checked)
}

last_started <- function(progress) {
  lines <- tryCatch(readLines(progress, warn = FALSE), error = function(e) character(0))
  if (length(lines) == 0L) NA_integer_ else as.integer(lines[[length(lines)]])
}

# A crash may surface inputs after the one that corrupted memory, so the
# reproducer replays the batch up to the failing input, in order.
record_finding <- function(kind, first, i, problem = NULL) {
  inputs <- lapply(first:i, make_input)
  stem <- file.path(out_dir, sprintf("%s-seed%d-input%d", kind, seed, i))
  saveRDS(inputs, paste0(stem, ".rds"))
  # A failed check replays the input and its check alone.
  check <- if (kind == "check") {
    c(sprintf("# %s", problem),
      sprintf("print(fz_check(inputs[[1L]], frequencies = %s))", i %% frequency_every == 0L))
  }
  writeLines(c(sprintf("# %s found by make fuzz (seed %d, inputs %d to %d)", kind, seed, first, i),
               sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
               "library(Tervalen)",
               "source(file.path(\"fuzz\", \"mutate.R\"))",
               sprintf("inputs <- readRDS(%s)", deparse(paste0(stem, ".rds"))),
               "for (input in inputs) {",
               "  fz_run(input)",
               "  invisible(gc())",
               "}",
               "str(inputs[[length(inputs)]])", check),
             paste0(stem, ".R"))
  message(sprintf("%s at input %d: replay with Rscript %s.R", kind, i, stem))
}

crashes <- 0L
check_failures <- 0L
checked <- 0L
checks_file <- file.path(out_dir, "checks")
unlink(checks_file)
hangs <- 0L
tried <- 0L
next_input <- 1L
started <- Sys.time()
while (next_input <= total) {
  last <- min(total, next_input + batch_size - 1L)
  # Not in tempdir(): a child that aborts removes the session's temporary
  # directory, which it shares with this process.
  progress <- file.path(out_dir, "progress")
  job <- parallel::mcparallel(run_batch(next_input, last, progress, checks_file), silent = TRUE)
  seen <- NA_integer_
  seen_at <- Sys.time()
  result <- NULL
  repeat {
    collected <- parallel::mccollect(job, wait = FALSE, timeout = 0.5)
    if (!is.null(collected)) {
      result <- collected[[1L]]
      break
    }
    now <- last_started(progress)
    if (!identical(now, seen)) {
      seen <- now
      seen_at <- Sys.time()
    } else if (as.numeric(difftime(Sys.time(), seen_at, units = "secs")) > hang_seconds) {
      tools::pskill(job$pid, tools::SIGKILL)
      parallel::mccollect(job, wait = TRUE)
      result <- "hang"
      break
    }
  }
  stopped_at <- last_started(progress)
  unlink(progress)
  if (inherits(result, "try-error")) stop("the fuzzer itself failed: ", result, call. = FALSE)
  # Failed checks of the batch, also of one that crashed later on.
  if (file.exists(checks_file)) {
    for (line in readLines(checks_file, warn = FALSE)) {
      fields <- strsplit(line, "\t", fixed = TRUE)[[1L]]
      check_failures <- check_failures + 1L
      record_finding("check", as.integer(fields[[1L]]), as.integer(fields[[1L]]), fields[[2L]])
      message("  ", fields[[2L]])
    }
    unlink(checks_file)
  }
  if (is.list(result) && isTRUE(result$done)) {
    checked <- checked + result$checked
    tried <- tried + (last - next_input + 1L)
    next_input <- last + 1L
  } else {
    kind <- if (identical(result, "hang")) "hang" else "crash"
    if (is.na(stopped_at)) stopped_at <- next_input
    if (kind == "hang") hangs <- hangs + 1L else crashes <- crashes + 1L
    record_finding(kind, next_input, stopped_at)
    tried <- tried + (stopped_at - next_input + 1L)
    next_input <- stopped_at + 1L
  }
  if (tried %% (10L * batch_size) == 0L || next_input > total) {
    cat(sprintf("%d inputs, %d crashes, %d hangs, %d failed checks of %d\n", tried, crashes,
                hangs, check_failures, checked))
  }
}
cat(sprintf("fuzz: %d inputs in %.0f s, %d crashes, %d hangs, %d failed output checks (%d inputs checked; seed %d)\n",
            tried, as.numeric(difftime(Sys.time(), started, units = "secs")), crashes, hangs,
            check_failures, checked, seed))
quit(status = if (crashes + hangs + check_failures > 0L) 1L else 0L)

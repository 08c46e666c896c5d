# Random models with chained onsets, pools and logical outcomes: predicted
# label probabilities against the frequencies of 20,000 simulated trials.
# Prints one line per model (ok, BAD with the model, or the refusal) and
# exits with 1 when some model disagrees by more than 5 standard errors.
# Usage: Rscript fuzz/likelihood_vs_simulation.R LIB [MODELS] [SEED]
args <- commandArgs(TRUE)
.libPaths(c(if (length(args) >= 1L) args[[1L]] else ".lib", .libPaths()))
n_models <- if (length(args) >= 2L) as.integer(args[[2L]]) else 40L
seed <- if (length(args) >= 3L) as.integer(args[[3L]]) else 1L
for (f in list.files("tests/testthat", "^helper-models", full.names = TRUE)) source(f)
n_sim <- 20000L

random_model <- function() {
  n_acc <- sample(3:5, 1)
  ids <- letters[seq_len(n_acc)]
  accs <- list()
  for (i in seq_len(n_acc)) {
    onset <- list(kind = "absolute", value = 0)
    if (i > 1 && stats::runif(1) < 0.4) {
      onset <- after(ids[sample(i - 1, 1)], lag = round(stats::runif(1, 0, 0.2), 2))
    }
    accs[[ids[i]]] <- acc(onset = onset)
  }
  pools <- list()
  sources <- ids
  if (stats::runif(1) < 0.5) {
    members <- sample(ids, sample(2:min(3, n_acc), 1))
    pools$p <- list(k = sample(seq_along(members), 1), members = members)
    sources <- c(sources, "p")
  }
  expr <- function() {
    u <- stats::runif(1)
    s <- sample(sources, 2)
    if (u < 0.5) ev(s[1]) else if (u < 0.7) and_(ev(s[1]), ev(s[2])) else
      if (u < 0.85) or_(ev(s[1]), ev(s[2])) else guard_(ev(s[1]), ev(s[2]))
  }
  n_out <- sample(2:3, 1)
  outs <- stats::setNames(lapply(seq_len(n_out), function(i) outcome(expr())),
                          LETTERS[seq_len(n_out)])
  rows <- lapply(seq_len(n_acc), function(i) {
    c(round(stats::runif(1, 0, 0.1), 2), 0.05, round(stats::runif(1, -1, 0), 2),
      round(stats::runif(1, 0.3, 0.7), 2))
  })
  list(prep = make_prep(accs, outs, pools = pools), block = param_matrix(rows))
}

describe <- function(prep) {
  onsets <- vapply(prep$accumulators, function(a) {
    if (a$onset_spec$kind == "after") paste0("after ", a$onset_spec$source) else "-"
  }, "")
  paste(deparse(list(onsets = onsets, pools = prep$pools,
                     outcomes = lapply(prep$outcomes, `[[`, "expr"))), collapse = "")
}

bad <- 0L
for (m in seq_len(n_models)) {
  set.seed(seed * 1000L + m)
  model <- random_model()
  probs <- tryCatch({
    ctx <- Tervalen:::new_likelihood_context(model$prep)
    Tervalen:::response_probabilities_context(ctx, model$block)
  }, error = function(e) conditionMessage(e))
  if (is.character(probs)) {
    cat(sprintf("%3d refused: %s\n", m, probs))
    next
  }
  block <- model$block
  s <- Tervalen:::simulate_prep(model$prep, block[rep(seq_len(nrow(block)), n_sim), , drop = FALSE])
  labels <- names(model$prep$outcomes)
  p <- c(probs, max(0, 1 - sum(probs)))
  o <- c(as.vector(table(factor(s$R, levels = labels))), sum(is.na(s$R)))
  z <- (o - n_sim * p) / sqrt(pmax(n_sim * p * (1 - p), 1))
  if (any(abs(z) > 5)) {
    bad <- bad + 1L
    cat(sprintf("%3d BAD max|z| = %.1f %s\n", m, max(abs(z)), describe(model$prep)))
    cat("    predicted", format(p, digits = 4), "\n    simulated", format(o / n_sim, digits = 4), "\n")
  } else {
    cat(sprintf("%3d ok  max|z| = %.1f\n", m, max(abs(z))))
  }
}
cat(sprintf("%d models, %d disagree with the simulation\n", n_models, bad))
quit(status = if (bad > 0L) 1L else 0L)

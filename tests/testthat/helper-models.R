# Small prep-list builders shared by the tests.

acc <- function(dist = "lognormal", components = NULL,
                onset = list(kind = "absolute", value = 0)) {
  list(dist = dist, onset_spec = onset, components = components)
}

after <- function(source, source_kind = "accumulator", lag = 0) {
  list(kind = "after", source = source, source_kind = source_kind, lag = lag)
}

ev <- function(source) list(kind = "event", source = source)
and_ <- function(...) list(kind = "and", args = list(...))
or_ <- function(...) list(kind = "or", args = list(...))
not_ <- function(x) list(kind = "not", arg = x)
guard_ <- function(reference, blocker) {
  list(kind = "guard", reference = reference, blocker = blocker)
}

outcome <- function(expr, options = NULL) list(expr = expr, options = options)

default_components <- function() {
  list(mode = "fixed", reference = "__default__", ids = "__default__",
       weights = 1, attrs = list(`__default__` = NULL))
}

make_prep <- function(accumulators, outcomes, pools = list(), shared_triggers = list(),
                      components = default_components(), n_outcomes = 1L,
                      global_n_outcomes = n_outcomes, component_n_outcomes = list()) {
  list(accumulators = accumulators, pools = pools, shared_triggers = shared_triggers,
       outcomes = outcomes, components = components,
       observation = list(n_outcomes = n_outcomes, global_n_outcomes = global_n_outcomes,
                          component_n_outcomes = component_n_outcomes))
}

# One event outcome per accumulator, labelled by its upper-cased name.
race_prep <- function(ids = c("a", "b", "c"), dist = "lognormal", ...) {
  accs <- stats::setNames(lapply(ids, function(i) acc(dist)), ids)
  outs <- stats::setNames(lapply(ids, function(i) outcome(ev(i))), toupper(ids))
  make_prep(accs, outs, ...)
}

# Parameter matrix: rows (trial, leaf); `rows` is a list of per-leaf rows
# (q, t0, parameters...) repeated for n trials.
param_matrix <- function(rows, n = 1L, extra = NULL) {
  width <- max(lengths(rows))
  block <- t(vapply(rows, function(r) c(r, rep(0, width - length(r))), numeric(width)))
  m <- block[rep(seq_len(nrow(block)), n), , drop = FALSE]
  if (!is.null(extra)) m <- cbind(m, extra)
  storage.mode(m) <- "double"
  unname(m)
}

sim <- function(prep, params, ...) Tervalen:::simulate_prep(prep, params, ...)

# Evaluates expr with warnings turned into errors.
with_warnings_as_errors <- function(expr) {
  old <- options(warn = 2)
  on.exit(options(old))
  expr
}

# Components x (a, b) and y (a, c) with weights 2 and 6.
mixture_prep <- function(mode = "fixed", reference = "x", attrs = list(x = NULL, y = NULL)) {
  accs <- list(a = acc(components = c("x", "y")), b = acc(components = "x"),
               c = acc(components = "y"))
  outs <- list(A = outcome(ev("a")), B = outcome(ev("b")), C = outcome(ev("c")))
  make_prep(accs, outs, components = list(mode = mode, reference = reference, ids = c("x", "y"),
                                          weights = c(2, 6), attrs = attrs))
}

stop_signal_prep <- function() {
  accs <- list(go1 = acc(), go2 = acc(), stop = acc("exgauss"))
  outs <- list(
    G1 = outcome(guard_(ev("go1"), ev("stop"))),
    G2 = outcome(guard_(ev("go2"), ev("stop"))),
    STOP = outcome(and_(ev("stop"), not_(or_(ev("go1"), ev("go2"))))))
  make_prep(accs, outs)
}

with_options <- function(prep, label, options) {
  prep$outcomes[[label]]$options <- options
  prep
}

# Every warning an expression gives, in order, with its value.
collect_warnings <- function(expr) {
  messages <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    messages <<- c(messages, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, messages = messages)
}

# Finite standard errors, and every estimate within 3 of them of the truth.
expect_recovers <- function(f, truth, label) {
  se <- sqrt(diag(vcov(f)))[names(truth)]
  expect_true(all(is.finite(se)), label = label)
  z <- (coef(f)[names(truth)] - truth) / se
  expect_true(all(abs(z) < 3), label = paste(label, ":", paste(names(z), format(z, digits = 2),
                                                              collapse = ", ")))
}

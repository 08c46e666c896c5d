# Simulates a small model with a pool, a chained onset and a guard, and
# prints response proportions and response-time quantiles per label.
suppressPackageStartupMessages(library(Tervalen))

absolute <- list(kind = "absolute", value = 0)
acc <- function(dist, onset = absolute) list(dist = dist, onset_spec = onset, components = NULL)
ev <- function(source) list(kind = "event", source = source)

prep <- list(
  accumulators = list(
    left1 = acc("lognormal"),
    left2 = acc("lognormal"),
    right = acc("gamma"),
    # A stop process that starts once "left1" has finished.
    stop = acc("lognormal", list(kind = "after", source = "left1",
                                 source_kind = "accumulator", lag = 0.05))
  ),
  pools = list(left = list(k = 2, members = c("left1", "left2"))),
  shared_triggers = list(),
  outcomes = list(
    left = list(expr = ev("left"), options = NULL),
    # "left" needs both left accumulators (a 2-of-2 pool); "right" counts
    # only when the stop process has not finished before it.
    right = list(expr = list(kind = "guard", reference = ev("right"), blocker = ev("stop")),
                 options = NULL)
  ),
  components = list(mode = "fixed", reference = "__default__", ids = "__default__",
                    weights = 1, attrs = list(`__default__` = NULL)),
  observation = list(n_outcomes = 1L, global_n_outcomes = 1L, component_n_outcomes = list())
)

n <- 5000L
leaf_rows <- rbind(
  left1 = c(q = 0, t0 = 0.15, -0.6, 0.4, 0),
  left2 = c(0, 0.15, -0.5, 0.4, 0),
  right = c(0.05, 0.15, 4, 8, 0),
  stop = c(0, 0, -2.5, 0.5, 0)
)
params <- leaf_rows[rep(seq_len(nrow(leaf_rows)), n), ]

set.seed(2024)
data <- Tervalen:::simulate_prep(prep, params)

cat(sprintf("Simulated %d trials\n\n", nrow(data)))
label <- ifelse(is.na(data$R), "(none)", data$R)
props <- prop.table(table(label))
cat("Response proportions:\n")
print(round(props, 3))
cat("\nResponse-time quantiles (s) per label:\n")
qs <- t(vapply(split(data$rt, data$R), function(rt) {
  stats::quantile(rt, c(0.1, 0.3, 0.5, 0.7, 0.9))
}, numeric(5)))
print(round(qs, 3))

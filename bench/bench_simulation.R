# Simulating a three-accumulator lognormal race against base R making the
# same raw draws (one uniform start draw and one lognormal time per leaf).
n <- 200000L
ids <- c("a", "b", "c")
acc <- list(dist = "lognormal", onset_spec = list(kind = "absolute", value = 0),
            components = NULL)
prep <- list(
  accumulators = stats::setNames(rep(list(acc), 3), ids),
  pools = list(), shared_triggers = list(),
  outcomes = stats::setNames(lapply(ids, function(i) {
    list(expr = list(kind = "event", source = i), options = NULL)
  }), toupper(ids)),
  components = list(mode = "fixed", reference = "__default__", ids = "__default__",
                    weights = 1, attrs = list(`__default__` = NULL)),
  observation = list(n_outcomes = 1L, global_n_outcomes = 1L, component_n_outcomes = list())
)
block <- cbind(0, 0.2, c(-0.5, -0.3, 0), 0.5)
params <- block[rep(1:3, n), ]
storage.mode(params) <- "double"
ctx <- Tervalen:::new_simulation_context()
Tervalen:::simulate_prep(prep, params[1:3, , drop = FALSE], context = ctx)

set.seed(1)
t_sim <- bench_time(Tervalen:::simulate_prep(prep, params, context = ctx))
set.seed(1)
t_ref <- bench_time({
  runif(3L * n)
  rlnorm(3L * n, 0, 0.5)
})
bench_report("simulate 200k trials, 3 lognormal leaves vs runif+rlnorm", t_sim, t_ref, 2)

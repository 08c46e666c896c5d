# Complexity metrics of a likelihood context: one row per compiled variant and
# totals formed as sums or maxima.

metrics_of <- function(prep, diagnostics = TRUE) {
  context <- .Call(Tervalen:::`_Tervalen_semantic_make_likelihood_context_prep_cpp`, prep,
                   diagnostics)
  .Call(Tervalen:::`_Tervalen_semantic_complexity_metrics_context_cpp`, context)
}

counter_names <- c("symbolic_regions", "symbolic_cells", "max_symbolic_cells_per_region",
                   "negative_symbolic_cells", "overlapping_symbolic_cell_pairs",
                   "expr_relation_atoms", "compiled_roots", "compiled_nodes", "integral_nodes",
                   "integral_kernels", "source_product_integral_kernels",
                   "generic_integral_kernels", "max_integral_depth")

test_that("a race of three leaves has the counts the compile-cost table gives it", {
  m <- metrics_of(race_prep(c("a", "b", "c")))
  expect_s3_class(m$variants, "data.frame")
  expect_identical(names(m$variants), c("variant_index", counter_names))
  expect_identical(names(m$total), counter_names)
  expect_identical(m$variants$variant_index, 0L)
  v <- m$variants
  expect_identical(c(v$compiled_roots, v$compiled_nodes, v$symbolic_cells), c(10L, 14L, 9L))
  expect_identical(c(v$integral_nodes, v$integral_kernels, v$max_integral_depth), c(0L, 0L, 0L))
})

test_that("totals over variants are sums, and maxima for the two largest-of counters", {
  # Component "all" needs integrals (the pool's members race a named member);
  # component "no_pool" switches the pool's members off.
  model <- race_model(
    accumulators = list(a = accumulator("gamma"), b = accumulator("gamma"),
                        c = accumulator("gamma"), z = accumulator("gamma")),
    pools = list(p = pool(c("a", "b", "c"), k = 3)),
    outcomes = list(P = ~ p, Z = ~ z, A = ~ a),
    mixture = mixture(all = component(), no_pool = component(off = c("b", "c")),
                      weights = c(1, 1)),
    parameters = list(shape ~ 1, rate ~ 1, t0 = 0))
  m <- metrics_of(model$prep)
  v <- m$variants
  expect_identical(v$variant_index, c(0L, 1L))
  expect_gt(v$max_integral_depth[1], 0L)
  expect_gt(v$integral_kernels[1], 0L)
  for (name in counter_names) {
    expected <- if (name %in% c("max_symbolic_cells_per_region", "max_integral_depth")) {
      max(0L, v[[name]])
    } else sum(v[[name]])
    expect_identical(m$total[[name]], expected, label = name)
  }
  expect_identical(v$integral_kernels,
                   v$source_product_integral_kernels + v$generic_integral_kernels)
})

test_that("metrics need a context built with diagnostics", {
  expect_error(metrics_of(race_prep(), diagnostics = FALSE),
               "complexity metrics were not collected; create the context with diagnostics = TRUE",
               fixed = TRUE)
})

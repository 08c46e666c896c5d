# The likelihood context maker: which models it builds and the messages by
# which it refuses malformed observation options.

make_context <- function(prep, diagnostics = FALSE) {
  .Call(getNativeSymbolInfo("_Tervalen_semantic_make_likelihood_context_prep_cpp", "Tervalen"),
        prep, diagnostics)
}

context_error <- function(prep) {
  tryCatch({ make_context(prep); NA_character_ }, error = function(e) conditionMessage(e))
}

# The metrics routine reads the handle: with a valid one it returns the table,
# or says that diagnostics were off.
no_metrics <- "complexity metrics were not collected; create the context with diagnostics = TRUE"
handle_state <- function(ctx) {
  tryCatch({
    .Call(getNativeSymbolInfo("_Tervalen_semantic_complexity_metrics_context_cpp", "Tervalen"),
          ctx)
    "valid"
  }, error = function(e) if (identical(conditionMessage(e), no_metrics)) "valid" else conditionMessage(e))
}
valid_handle <- "valid"

test_that("contexts build for races, guards, pools, onsets, mixtures and options", {
  pool_prep <- make_prep(
    list(a = acc(), b = acc("gamma"), c = acc("lba", onset = after("a", lag = 0.1))),
    list(P = outcome(ev("p")), C = outcome(ev("c"))),
    pools = list(p = list(k = 2, members = c("a", "b"))))
  preps <- list(
    race = race_prep(),
    families = race_prep(c("a", "b", "c", "d", "e"))[],
    stop_signal = stop_signal_prep(),
    pool_onset = pool_prep,
    fixed_mixture = mixture_prep(),
    sample_mixture = mixture_prep("sample", reference = "",
                                  attrs = list(x = list(weight_param = "w"), y = NULL)),
    guess = with_options(race_prep(c("a", "b")), "A",
                         list(guess = list(labels = c("A", "B"), weights = c(0.8, 0.2),
                                           rt_policy = "na"))),
    map_label = with_options(race_prep(), "C", list(map_outcome_to = "A")),
    map_na = with_options(race_prep(), "C", list(map_outcome_to = NA_character_)),
    restricted = {
      p <- mixture_prep()
      p$outcomes <- c(p$outcomes, list(A = outcome(ev("b"), list(component = "x"))))
      p
    })
  dists <- c("lognormal", "gamma", "exgauss", "lba", "rdm")
  for (i in seq_along(dists)) preps$families$accumulators[[i]]$dist <- dists[[i]]
  for (name in names(preps)) {
    for (diagnostics in c(FALSE, TRUE)) {
      ctx <- make_context(preps[[name]], diagnostics)
      expect_identical(typeof(ctx), "externalptr", info = name)
      expect_identical(handle_state(ctx), valid_handle, info = name)
    }
  }
  # A pairlist goes through as.list.
  expect_identical(typeof(make_context(as.pairlist(race_prep()))), "externalptr")
})

test_that("the context of the demo model builds", {
  demo <- testthat::test_path("..", "..", "scripts", "demo.R")
  skip_if_not(file.exists(demo))
  exprs <- parse(demo)
  env <- new.env(parent = asNamespace("Tervalen"))
  for (e in exprs) {
    if (is.call(e) && identical(e[[1]], as.name("<-")) &&
        identical(as.character(e[[2]]), "model")) eval(e, env)
  }
  expect_identical(handle_state(make_context(env$model$prep)), valid_handle)
})

test_that("a context outlives gc() while R holds it, and a restored handle is refused", {
  ctx <- make_context(mixture_prep())
  others <- lapply(1:3, function(i) make_context(race_prep()))
  rm(others)
  gc()
  gc()
  expect_identical(handle_state(ctx), valid_handle)
  restored <- unserialize(serialize(ctx, NULL))
  expect_identical(handle_state(restored), "external pointer is not valid")
  # Two contexts of one prep are two objects.
  expect_false(identical(ctx, make_context(mixture_prep())))
})

test_that("malformed observation options fail with their messages", {
  race <- race_prep()
  # A second definition of A, restricted by a number, is looked at first.
  numeric_component <- race
  numeric_component$outcomes <- c(list(A = outcome(ev("b"), list(component = 1))),
                                  race$outcomes)
  cases <- list(
    list(numeric_component, "observation options must use character vectors"),
    list(with_options(race, "A", list(guess = list(labels = 1, weights = 1))),
         "observation options must use character vectors"),
    list(with_options(race, "A", list(guess = list(labels = "A"))),
         "guess option requires labels and weights"),
    list(with_options(race, "A", list(guess = list("A", 1))),
         "guess option requires labels and weights"),
    list(with_options(race, "A", list(guess = list(labels = "A", weights = NULL))),
         "guess option requires labels and weights"),
    list(with_options(race, "A", list(guess = list(labels = c("A", "B"), weights = 1))),
         "guess option requires labels and weights of equal length"),
    list(with_options(race, "A", list(guess = list(labels = "A", weights = 1, rt_policy = "drop"))),
         "guess rt_policy must be 'keep' or 'na'"),
    list(with_options(race, "A", list(guess = list(labels = "A", weights = 1, rt_policy = 1))),
         "guess rt_policy must be 'keep' or 'na'"),
    list(with_options(race, "A", list(guess = list(labels = c("A", "Z"), weights = c(1, 1)))),
         "guess option refers to unknown observed label 'Z'"),
    list(with_options(race, "A", list(map_outcome_to = NA)),
         "map_outcome_to must be character or NA"),
    list(with_options(race, "A", list(map_outcome_to = "Q")),
         "map_outcome_to refers to unknown observed label 'Q'")
  )
  for (case in cases) expect_identical(context_error(case[[1]]), case[[2]])
  # Options that are fine: a zero guess weight, a mapping of length 0.
  ok <- list(
    with_options(race, "A", list(guess = list(labels = c("A", "B"), weights = c(1, 0)))),
    with_options(race, "A", list(guess = list(labels = c("A", "B"), weights = c(0, 0)))),
    with_options(race, "A", list(map_outcome_to = character(0))),
    with_options(race, "A", list(guess = list(labels = "A", weights = 1, rt_policy = NULL))))
  for (prep in ok) expect_identical(handle_state(make_context(prep)), valid_handle)
})

test_that("outcome lists without usable names fail with their messages", {
  no_outcomes <- race_prep()
  no_outcomes["outcomes"] <- list(NULL)
  expect_identical(context_error(no_outcomes), "prep must contain outcomes")
  unnamed <- race_prep()
  unnamed$outcomes <- list()
  expect_identical(context_error(unnamed), "prep outcomes must be named")
  na_name <- race_prep()
  names(na_name$outcomes)[2] <- NA
  expect_identical(context_error(na_name), "prep outcomes must not have missing names")
})

test_that("a repeated outcome label is one label", {
  p <- race_prep(c("a", "b"))
  p$outcomes <- c(p$outcomes, list(A = outcome(ev("b"), list(component = "nowhere"))))
  expect_identical(handle_state(make_context(p)), valid_handle)
})

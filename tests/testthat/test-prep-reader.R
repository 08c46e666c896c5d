# Malformed preps are rejected with the reader's exact messages. The reader is
# reached through simulation, the entry point that exists so far.

base_prep <- function() {
  make_prep(
    accumulators = list(a = acc(), b = acc()),
    outcomes = list(A = outcome(ev("a")), B = outcome(ev("b")))
  )
}

p1 <- param_matrix(list(c(0, 0, 0, 1), c(0, 0, 0, 1)))

modify <- function(f) { p <- base_prep(); f(p) }

test_that("malformed preps fail with their exact messages", {
  cases <- list(
    list("prep must contain accumulators and outcomes",
         modify(function(p) { p$outcomes <- NULL; p })),
    list("prep must contain accumulators and outcomes",
         modify(function(p) { p$accumulators <- NULL; p })),
    list("Index out of bounds: [index='pools'].",
         modify(function(p) { p$pools <- NULL; p })),
    list("Index out of bounds: [index='shared_triggers'].",
         modify(function(p) { p$shared_triggers <- NULL; p })),
    list("Index out of bounds: [index='observation'].",
         modify(function(p) { p$observation <- NULL; p })),
    list("unknown distribution 'normal'",
         modify(function(p) { p$accumulators$a$dist <- "normal"; p })),
    list("unknown event source 'z'",
         modify(function(p) { p$outcomes$A$expr <- ev("z"); p })),
    list("unknown event source 'z'",
         modify(function(p) { p$pools <- list(q = list(k = 1, members = c("a", "z"))); p })),
    list("unknown event source 'z'",
         modify(function(p) { p$accumulators$b$onset_spec <- after("z"); p })),
    list("shared trigger member 'q' is not a known leaf",
         modify(function(p) {
           p$pools <- list(q = list(k = 1, members = "a"))
           p$shared_triggers <- list(t = list(members = c("a", "q")))
           p
         })),
    list("model ids must not be missing",
         modify(function(p) { p$accumulators$a$components <- c("x", NA); p })),
    list("model ids must not be missing",
         modify(function(p) { p$pools <- list(q = list(k = 1, members = NA_character_)); p })),
    list("expression node must not be NULL",
         modify(function(p) { p$outcomes$A$expr <- and_(ev("a"), NULL); p })),
    list("expression node must not be NULL",
         modify(function(p) { p$outcomes$A$expr <- list(kind = "not", arg = NULL); p })),
    list("unsupported expr kind 'AND'",
         modify(function(p) { p$outcomes$A$expr <- list(kind = "AND", args = list()); p })),
    list("unsupported onset kind 'before'",
         modify(function(p) { p$accumulators$a$onset_spec <- list(kind = "before"); p })),
    list("unsupported onset source_kind 'leaf'",
         modify(function(p) { p$accumulators$b$onset_spec <- after("a", "leaf"); p })),
    list("Object was created without names.",
         modify(function(p) { p$accumulators$a["onset_spec"] <- list(NULL); p })),
    list("Object was created without names.",
         modify(function(p) { names(p$accumulators) <- NULL; p })),
    list("Object was created without names.",
         modify(function(p) { names(p$outcomes) <- NULL; p })),
    list("Object was created without names.",
         modify(function(p) { p$pools <- list(list(k = 1, members = "a")); p })),
    list("Object was created without names.",
         modify(function(p) { p$shared_triggers <- list(list(members = "a")); p })),
    list("Index out of bounds: [index='options'].",
         modify(function(p) { p$outcomes$A$options <- NULL; p })),
    list("Index out of bounds: [index='lag'].",
         modify(function(p) { p$accumulators$b$onset_spec <- after("a")[1:3]; p })),
    list("Expecting a single string value: [type=character; extent=2].",
         modify(function(p) { p$accumulators$a$dist <- c("lba", "rdm"); p })),
    list("Expecting a single value: [extent=2].",
         modify(function(p) { p$accumulators$a$onset_spec$value <- c(1, 2); p })),
    list("Not compatible with STRSXP: [type=list].",
         modify(function(p) { p$accumulators$a$components <- list("x"); p })),
    list("pool 'q' has k = 0; k must be at least 1",
         modify(function(p) { p$pools <- list(q = list(k = 0, members = "a")); p })),
    list("component 'c2' has no weight: \"weights\" needs one element per id",
         modify(function(p) {
           p$components <- list(mode = "fixed", reference = "c1", ids = c("c1", "c2"),
                                weights = 1, attrs = list(c1 = NULL, c2 = NULL))
           p
         })),
    list("Index out of bounds: [index='c2'].",
         modify(function(p) {
           p$components <- list(mode = "fixed", reference = "c1", ids = c("c1", "c2"),
                                weights = c(1, 1), attrs = list(c1 = NULL))
           p
         })),
    list("Expecting a string vector: [type=double; required=STRSXP].",
         modify(function(p) {
           p$outcomes$A$options <- list(guess = list(labels = 1, weights = 1)); p
         })),
    list("guess of outcome 'A' has 2 labels but 1 weights",
         modify(function(p) {
           p$outcomes$A$options <- list(guess = list(labels = c("A", "B"), weights = 1)); p
         })),
    list("component '__default__' ranks 2 outcomes but the observation has only 1 rank columns",
         modify(function(p) { p$observation$global_n_outcomes <- 2L; p })),
    list("the model has no components",
         modify(function(p) { p$components["ids"] <- list(NULL); p$components$weights <- numeric(0); p })),
    list("the model has no accumulators",
         modify(function(p) { p$accumulators <- list(); p$outcomes <- list(); p })),
    list("pool 'p' depends on itself through its members",
         modify(function(p) {
           p$pools <- list(p = list(k = 1, members = c("a", "q")), q = list(k = 1, members = "p"))
           p
         }))
  )
  for (case in cases) {
    expect_error(sim(case[[2]], p1), case[[1]], fixed = TRUE, info = case[[1]])
    err <- tryCatch(sim(case[[2]], p1), error = function(e) conditionMessage(e))
    expect_identical(err, case[[1]])
  }
})

test_that("accepted variants of the prep format", {
  # Case-insensitive families; pools referencing later pools; as.list conversion;
  # a leaf shadowing a pool of the same name.
  prep <- make_prep(
    accumulators = list(a = acc("Lognormal"), b = acc("GAMMA"), x = acc("lognormal")),
    pools = list(p = list(k = 1, members = c("a", "q")), q = list(k = 2, members = c("b", "a")),
                 x = list(k = 1, members = "b")),
    outcomes = list(P = outcome(ev("p")), X = outcome(ev("x")))
  )
  params <- param_matrix(list(c(0, 0, 0, 1), c(0, 0, 2, 1), c(0, 0, -1, 0.1)), n = 50)
  set.seed(3)
  d <- sim(prep, params, keep_detail = TRUE)
  expect_setequal(unique(d$R), c("P", "X"))
  # "x" means the accumulator x (lognormal near exp(-1)), not pool x.
  det <- attr(d, "details")
  x_time <- vapply(det, function(z) z$acc_times$x, numeric(1))
  x_rows <- which(d$R == "X")
  expect_equal(d$rt[x_rows], x_time[x_rows])

  # An "after" onset declared as a pool but naming a leaf chains to the leaf;
  # an absolute onset ignores keys it does not use.
  chained <- make_prep(
    accumulators = list(
      a = acc(onset = list(kind = "absolute", value = 0.5, source = "zz", lag = "x")),
      b = acc(onset = after("a", "pool", lag = 0.25))),
    outcomes = list(B = outcome(ev("b"))))
  d <- sim(chained, param_matrix(list(c(0, 0, 0, 1), c(0, 0, 0, 1)), n = 5),
           keep_detail = TRUE)
  for (det in attr(d, "details")) {
    expect_gt(det$acc_times$b, det$acc_times$a + 0.25)
    expect_gt(det$acc_times$a, 0.5)
  }

  # A pairlist prep is converted through as.list.
  expect_s3_class(sim(as.pairlist(base_prep()), p1), "data.frame")
})

test_that("component ids, default component and outcome options", {
  prep <- make_prep(
    accumulators = list(a = acc(components = c("m1", "ghost")), b = acc(components = "m2"),
                        c = acc(components = c("m1", "m2"))),
    outcomes = list(A = outcome(ev("a"), list(component = "m1")),
                    B = outcome(ev("b"), list(map_outcome_to = c("b1", "b2"))),
                    C = outcome(ev("c"), list(map_outcome_to = NA))),
    components = list(mode = "fixed", reference = "m1", ids = c("m1", "m2"),
                      weights = c(0.5, 0.5), attrs = list(m1 = NULL, m2 = list(other = 1)))
  )
  params <- param_matrix(list(c(0, 0, 0, 1), c(0, 0, 0, 1), c(0, 0, 0, 1)), n = 400)
  set.seed(11)
  d <- sim(prep, params, keep_component = TRUE)
  # m1 has a and c; m2 has b and c. B is reported as b1, C as NA.
  expect_true(all(d$R[d$component == "m1"] %in% c("A", NA)))
  expect_true(all(d$R[d$component == "m2"] %in% c("b1", NA)))
  expect_true(all(is.na(d$rt[is.na(d$R)])))
  expect_true(any(is.na(d$R)))
})

# Describing models: the prep list a description builds, the checks made when
# it is built, and the printed form. The prep helpers of helper-models.R have
# their own outcome() and after(), so the package's are named in full.

ss_model <- function(...) {
  race_model(
    accumulators = list(
      go_left = accumulator("lognormal", response = "left"),
      go_right = accumulator("lognormal", response = "right"),
      stop = accumulator("ExGauss", onset = ~ SSD),
      late = accumulator("gamma", onset = Tervalen::after("any_go", lag = 0.05))),
    pools = list(any_go = pool(c("go_left", "go_right"), k = 1)),
    triggers = list(go = c("go_left", "go_right")),
    outcomes = list(
      left = ~ guard(go_left, stop),
      right = Tervalen::outcome(guard(go_right, stop) & !late),
      none = Tervalen::outcome(stop | late, map_to = NA)),
    parameters = list(meanlog ~ 1, sdlog ~ 1, t0 = 0.2, mu ~ 1, sigma ~ 1, tau ~ 1,
                      shape = 2, rate = 4),
    ...)
}

test_that("a description builds the prep list the engine reads", {
  m <- ss_model()
  expected <- make_prep(
    accumulators = list(
      go_left = acc("lognormal"), go_right = acc("lognormal"),
      stop = acc("exgauss"), late = acc("gamma", onset = after("any_go", "pool", lag = 0.05))),
    pools = list(any_go = list(k = 1L, members = c("go_left", "go_right"))),
    shared_triggers = list(go = list(members = c("go_left", "go_right"))),
    outcomes = list(
      left = outcome(guard_(ev("go_left"), ev("stop"))),
      right = outcome(and_(guard_(ev("go_right"), ev("stop")), not_(ev("late")))),
      none = outcome(or_(ev("stop"), ev("late")), options = list(map_outcome_to = NA_character_))))
  expect_identical(m$prep, expected)
  expect_identical(m$labels, c("left", "right"))
})

test_that("chains of & and | become one node, and TRUE and FALSE are kept", {
  m <- race_model(
    accumulators = list(a = accumulator("gamma"), b = accumulator("gamma"),
                        c = accumulator("gamma")),
    outcomes = list(X = ~ a & (b & c), Y = ~ (a | b) | "c", Z = ~ !(a & b) & TRUE,
                    W = Tervalen::outcome(FALSE)),
    parameters = list(shape = 1, rate = 1, t0 = 0))
  nodes <- lapply(m$prep$outcomes, `[[`, "expr")
  expect_identical(nodes$X, and_(ev("a"), ev("b"), ev("c")))
  expect_identical(nodes$Y, or_(ev("a"), ev("b"), ev("c")))
  expect_identical(nodes$Z, and_(not_(and_(ev("a"), ev("b"))), list(kind = "true")))
  expect_identical(nodes$W, list(kind = "impossible"))
})

test_that("mixtures, guesses and ranks reach the prep list", {
  m <- race_model(
    accumulators = list(a = accumulator("lba"), b = accumulator("lba"), g = accumulator("lba")),
    outcomes = list(A = ~ a, B = ~ b,
                    G = Tervalen::outcome(g, guess = c(A = 0.3, B = 0.7), rt = "na", components = "guess")),
    mixture = mixture(attend = component(off = "g"), guess = component(off = c("a", "b")),
                      weights = c(3, 1)),
    parameters = list(v = 1, B = 1, A = 0.5, sv = 1, t0 = 0.1))
  p <- m$prep
  expect_identical(lapply(p$accumulators, `[[`, "components"),
                   list(a = "attend", b = "attend", g = "guess"))
  expect_identical(p$components, list(mode = "fixed", reference = "attend",
                                      ids = c("attend", "guess"), weights = c(0.75, 0.25),
                                      attrs = list(attend = NULL, guess = NULL)))
  expect_identical(p$outcomes$G$options, list(
    component = "guess", guess = list(labels = c("A", "B"), weights = c(0.3, 0.7), rt_policy = "na")))
  expect_identical(m$labels, c("A", "B"))

  sampled <- race_model(
    accumulators = list(a = accumulator("lba"), b = accumulator("lba")),
    outcomes = list(A = ~ a, B = ~ b),
    mixture = mixture(one = component(), two = component(off = "b"), three = component(off = "a"),
                      reference = "two"),
    parameters = list(v = 1, B = 1, A = 0.5, sv = 1, t0 = 0.1, weight ~ 1), ranks = 2)
  expect_identical(sampled$prep$components$mode, "sample")
  expect_identical(sampled$prep$components$attrs,
                   list(one = list(weight_param = "weight[one]"), two = NULL,
                        three = list(weight_param = "weight[three]")))
  expect_identical(sampled$prep$observation,
                   list(n_outcomes = 2L, global_n_outcomes = 2L, component_n_outcomes = list()))
})

test_that("descriptions are checked when built, naming the user's objects", {
  a <- accumulator("lognormal")
  base <- list(accumulators = list(a = a, b = a), outcomes = list(A = ~ a, B = ~ b),
               parameters = list(meanlog = 0, sdlog = 1, t0 = 0))
  build <- function(...) {
    args <- list(...)
    base[names(args)] <- args
    do.call(race_model, base)
  }
  cases <- list(
    list(quote(accumulator("normal")),
         "unknown distribution 'normal' (use lognormal, gamma, exgauss, lba or rdm)"),
    list(quote(accumulator("gamma", onset = -1)),
         "a fixed onset must be one finite number of at least 0"),
    list(quote(accumulator("gamma", onset = "SSD")),
         "'onset' must be a number, after(...) or a one-sided formula such as ~ SSD"),
    list(quote(accumulator("gamma", 0, "left")),
         "accumulator tags must be named, as in accumulator(\"lognormal\", response = \"left\")"),
    list(quote(accumulator("gamma", accumulator = 1)), "'accumulator' cannot be an accumulator tag"),
    list(quote(Tervalen::after("a", lag = -0.1)), "the lag of after() must be one finite number of at least 0"),
    list(quote(pool(c("a", "b"), k = 0)), "a pool's k must be a whole number of at least 1"),
    list(quote(Tervalen::outcome(a, map_to = c("A", "B"))), "'map_to' must be one outcome label or NA"),
    list(quote(Tervalen::outcome(a, guess = c(A = 0.5, B = 0.6))),
         "the probabilities in 'guess' must be at least 0 and sum to 1"),
    list(quote(Tervalen::outcome(a, guess = c(A = 1), map_to = "B")),
         "an outcome takes 'guess' or 'map_to', not both"),
    list(quote(mixture(x = component())), "mixture() takes two or more named component() objects"),
    list(quote(mixture(x = component(), y = component(), weights = c(1, -1))),
         "'weights' must hold one non-negative weight per component"),
    list(quote(build(accumulators = list(a = a, b = 1))),
         "element 'b' of 'accumulators' is not a accumulator() object"),
    list(quote(build(pools = list(a = pool("b")))), "the name 'a' is used by an accumulator and a pool"),
    list(quote(build(pools = list(p = pool(c("a", "x"))))),
         "pool 'p' names 'x', which is neither an accumulator nor a pool"),
    list(quote(build(pools = list(p = pool(c("a", "b"), k = 3)))), "pool 'p' needs 3 of its 2 members"),
    list(quote(build(pools = list(p = pool(c("a", "q")), q = pool(c("b", "p"))))),
         "accumulators and pools form a cycle: p -> q -> p"),
    list(quote(build(accumulators = list(a = accumulator("lognormal", onset = Tervalen::after("b")),
                                         b = accumulator("lognormal", onset = Tervalen::after("a"))))),
         "accumulators and pools form a cycle: a -> b -> a"),
    list(quote(build(accumulators = list(a = accumulator("lognormal", onset = Tervalen::after("c")), b = a))),
         "accumulator 'a' starts after 'c', which is neither an accumulator nor a pool"),
    list(quote(build(triggers = list(g = c("a", "p")))),
         "shared trigger 'g' names 'p', which is not an accumulator"),
    list(quote(build(triggers = list(g = c("a", "b"), h = c("b")))),
         "accumulator 'b' is in shared triggers 'g' and 'h'"),
    list(quote(build(outcomes = list(A = ~ a & c))),
         "outcome 'A': unknown event 'c' (events are the accumulators and pools: a, b)"),
    list(quote(build(outcomes = list(A = ~ a && b))),
         "outcome 'A': unsupported operator '&&' in 'a && b' (use &, |, !, guard(), TRUE and FALSE)"),
    list(quote(build(outcomes = list(A = ~ guard(a)))),
         "outcome 'A': guard() takes two arguments, the reference and the blocker, in 'guard(a)'"),
    list(quote(build(outcomes = list(A = ~ a, A = ~ b))),
         "outcome label 'A' is given twice (use map_to to report two outcomes under one label)"),
    list(quote(build(outcomes = list(A = ~ a, B = Tervalen::outcome(b, map_to = "C")))),
         "outcome 'B' is reported as 'C', which is not an outcome label"),
    list(quote(build(outcomes = list(A = ~ a, B = Tervalen::outcome(b, components = "x")))),
         "outcome 'B' names component 'x', which is not defined (the model has no mixture)"),
    list(quote(build(mixture = mixture(x = component(off = "c"), y = component()))),
         "component 'x' switches off 'c', which is not an accumulator"),
    list(quote(build(ranks = 3)), "'ranks' (3) must not exceed the number of outcomes (2)"),
    list(quote(build(outcomes = list(A = ~ a, B = Tervalen::outcome(b, map_to = "A")), ranks = 2)),
         "ranked observation (ranks > 1) needs outcomes without 'guess' or 'map_to'")
  )
  for (case in cases) {
    expect_error(eval(case[[1L]]), case[[2L]], fixed = TRUE, info = deparse1(case[[1L]]))
  }
})

test_that("the print method draws the race", {
  m <- ss_model()
  expect_identical(capture.output(print(m)), c(
    "Race model: 4 accumulators, 3 outcomes",
    "",
    "Accumulators",
    "  go_left   lognormal  starts at 0  [trigger go]  response = left",
    "  go_right  lognormal  starts at 0  [trigger go]  response = right",
    "  stop      exgauss    starts at SSD (from the data)",
    "  late      gamma      starts 0.05 after any_go finishes",
    "",
    "Pools",
    "  any_go  finishes when 1 of go_left, go_right has finished",
    "",
    "Shared triggers (one start failure probability q each)",
    "  go  go_left, go_right",
    "",
    "Outcomes",
    "  left   guard(go_left, stop)",
    "  right  guard(go_right, stop) & !late",
    "  none   stop | late  reported as no response",
    "",
    "Parameters",
    "  meanlog ~ 1",
    "  sdlog ~ 1        (log scale)",
    "  t0 = 0.2",
    "  mu ~ 1",
    "  sigma ~ 1        (log scale)",
    "  tau ~ 1          (log scale)",
    "  shape = 2",
    "  rate = 4",
    "  q = 0 (default)"))
})

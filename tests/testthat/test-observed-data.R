# The observed-data list: built from a trials data frame, and refused with a
# message that names the column or attribute when it does not fit the context.

loglik_error <- function(ctx, params, data, ok = NULL, min_ll = -30) {
  tryCatch({ Tervalen:::loglik_context(ctx, params, data, ok, min_ll); NA_character_ },
           error = function(e) conditionMessage(e))
}

two_race <- function() race_prep(c("a", "b"))

test_that("a trials data frame becomes the per-row data list", {
  prep <- mixture_prep()
  d <- data.frame(R = factor(c("B", NA, "C")), rt = c(0.4, NA, 0.9),
                  component = c("x", NA, "y"), LT = c(0, 0.1, 0), UT = c(Inf, 3, Inf),
                  UC = c(Inf, 2, Inf), missingness = c(NA, "right", NA))
  onsets <- as.double(1:9)
  dl <- Tervalen:::observed_data_list(d, prep, onsets = onsets, expand = c(1L, 1L, 3L))
  expect_identical(names(dl), c("component", "onset", "LT", "UT", "LC", "UC", "missingness",
                                "R", "rt"))
  expect_identical(dl$component, rep(c(1L, NA, 2L), each = 3))
  expect_identical(dl$R, rep(c(2L, NA, 3L), each = 3))
  expect_identical(dl$missingness, rep(c(NA, 2L, NA), each = 3))
  expect_identical(dl$LC, rep(0, 9))
  expect_identical(dl$onset, onsets)
  expect_identical(attr(dl, "layout_cols"),
                   c(component = 1L, onset = 2L, LT = 3L, UT = 4L, LC = 5L, UC = 6L,
                     missingness = 7L))
  expect_identical(attr(dl, "label_cols"), 8L)
  expect_identical(attr(dl, "time_cols"), 9L)
  expect_identical(attr(dl, "max_rank"), 1L)
  expect_identical(attr(dl, "expand"), c(1L, 1L, 3L))

  plain <- Tervalen:::observed_data_list(data.frame(R = "A", rt = 1), two_race())
  expect_identical(attr(plain, "layout_cols")[["LT"]], NA_integer_)
  # No component column: every component unknown (the only one here).
  expect_null(plain$component)
  expect_identical(attr(plain, "layout_cols")[["component"]], NA_integer_)

  expect_error(Tervalen:::observed_data_list(data.frame(R = "Z", rt = 1), two_race()),
               "data column 'R' has 'Z' in trial 1, which is not an outcome label of the model (A, B)",
               fixed = TRUE)
  expect_error(Tervalen:::observed_data_list(data.frame(R = "A", rt = 1, component = "w"), prep),
               "data column 'component' has 'w' in trial 1, which is not a component of the model (x, y)",
               fixed = TRUE)
  expect_error(Tervalen:::observed_data_list(data.frame(R = "A", rt = 1, LT = 0,
                                                        missingness = "up"), two_race()),
               "data column 'missingness' has 'up' in trial 1", fixed = TRUE)
})

test_that("malformed data lists fail before any read, naming what is wrong", {
  prep <- mixture_prep()
  ctx <- Tervalen:::new_likelihood_context(prep)
  d <- data.frame(R = c("A", "C"), rt = c(0.5, 0.6), component = c("x", "y"))
  good <- Tervalen:::observed_data_list(d, prep)
  pm <- param_matrix(list(c(0, 0, 0, 1), c(0, 0, 0, 1), c(0, 0, 0, 1)), n = 2)
  edit <- function(f) { x <- good; f(x) }
  cases <- list(
    list(unclass(1:6),
         "observed data: the data must be a list of columns"),
    list(structure(list(), layout_cols = c(component = 1L)),
         "observed data: the data has no columns"),
    list(edit(function(x) { attr(x, "layout_cols") <- NULL; x }),
         "observed data: the attribute 'layout_cols' is missing"),
    list(edit(function(x) { attr(x, "layout_cols") <- unname(attr(x, "layout_cols")); x }),
         "observed data: the attribute 'layout_cols' must be a named integer vector"),
    list(edit(function(x) { attr(x, "layout_cols")[["component"]] <- 9L; x }),
         "observed data: the component is at position 9, but the data has 3 columns"),
    list(edit(function(x) { x$component <- as.double(x$component); x }),
         "observed data: column 'component' (component) must be an integer vector"),
    list(edit(function(x) { x$component[4] <- 3L; x }),
         "observed data: column 'component' has the code 3 in trial 2, but the model's components are numbered 1 to 2"),
    list(edit(function(x) { x$R[1] <- 0L; x }),
         "observed data: column 'R' has the label code 0 in trial 1, but the model's labels are numbered 1 to 3"),
    list(edit(function(x) { x$rt <- 1:6; x }),
         "observed data: column 'rt' (response time) must be a double vector"),
    list(edit(function(x) { x$rt <- c(x$rt, 1); x }),
         "observed data: column 'rt' has 7 values, but the first column has 6"),
    list(edit(function(x) { x$component <- x$component[1:5]; x }),
         "observed data: the first column has 5 rows, which is not a whole number of trials of 3 rows (one per accumulator)"),
    list(edit(function(x) { attr(x, "max_rank") <- 2L; x }),
         "observed data: the attribute 'label_cols' has 1 positions, but 'max_rank' is 2"),
    list(edit(function(x) { attr(x, "max_rank") <- 0L; x }),
         "observed data: the attribute 'max_rank' must be one integer of at least 1"),
    list(edit(function(x) { attr(x, "time_cols") <- c(3L, 3L); x }),
         "observed data: the attribute 'time_cols' has 2 positions, but 'max_rank' is 1"),
    list(edit(function(x) { attr(x, "label_cols") <- 2.0; x }),
         "observed data: the attribute 'label_cols' must be an integer vector"),
    list(edit(function(x) { attr(x, "expand") <- c(1, 2); x }),
         "observed data: the attribute 'expand' must be an integer vector"),
    list(edit(function(x) {
      x$LT <- rep(0, 6)
      attr(x, "layout_cols")[["LT"]] <- 4L
      x
    }), "observed data: 'layout_cols' gives an 'LT' column but no 'UT' column")
  )
  for (case in cases) expect_identical(loglik_error(ctx, pm, case[[1]]), case[[2]])

  censored <- Tervalen:::observed_data_list(
    data.frame(R = c("A", NA), rt = c(0.5, NA), component = "x", LT = 0, missingness = c(NA, 2L)),
    prep)
  censored$missingness[4] <- 4L
  expect_identical(loglik_error(ctx, pm, censored),
                   "observed data: column 'missingness' has the code 4 in trial 2, but censoring codes are 1, 2, 3 or NA")

  # A repeated identifier keeps its first code: code 3 has no compiled variant.
  p3 <- mixture_prep()
  p3$components$ids <- c("x", "y", "x")
  p3$components$weights <- c(1, 1, 1)
  ctx3 <- Tervalen:::new_likelihood_context(p3)
  z <- good
  z$component[1:3] <- 3L
  expect_identical(loglik_error(ctx3, pm, z),
                   "observed data: column 'component' has the code 3 in trial 1, a component without a compiled variant")
})

test_that("parameter matrices, ok and min_ll must fit the data and the model", {
  prep <- two_race()
  ctx <- Tervalen:::new_likelihood_context(prep)
  dl <- Tervalen:::observed_data_list(data.frame(R = c("A", "B"), rt = c(0.5, 0.6)), prep)
  pm <- param_matrix(list(c(0, 0, 0, 1), c(0, 0, 0, 1)), n = 2)
  expect_identical(loglik_error(ctx, pm[1:3, ], dl),
                   "the parameter matrix has 3 rows, but the data has 4")
  expect_identical(loglik_error(ctx, pm[, 1:3], dl),
                   "the parameter matrix has 3 columns, but the model needs 4 (q, t0, 2 family parameters and 0 mixture weights)")
  expect_identical(loglik_error(ctx, as.vector(pm), dl),
                   "the parameter matrix must be a double matrix")
  expect_identical(loglik_error(ctx, pm, dl, ok = c(TRUE, FALSE, TRUE)),
                   "'ok' must be NULL or a logical vector with one value per trial (2)")
  expect_identical(loglik_error(ctx, pm, dl, min_ll = "low"), "'min_ll' must be a number")
  # A sample-mode mixture needs its weight columns.
  sp <- mixture_prep("sample", reference = "y", attrs = list(x = list(weight_param = "w"), y = NULL))
  sctx <- Tervalen:::new_likelihood_context(sp)
  sdl <- Tervalen:::observed_data_list(data.frame(R = "A", rt = 0.5), sp)
  expect_identical(loglik_error(sctx, param_matrix(list(c(0, 0, 0, 1), c(0, 0, 0, 1),
                                                          c(0, 0, 0, 1))), sdl),
                   "the parameter matrix has 4 columns, but the model needs 5 (q, t0, 2 family parameters and 1 mixture weights)")
  expect_identical(
    tryCatch(Tervalen:::response_probabilities_context(ctx, pm[, 1:2]),
             error = function(e) conditionMessage(e)),
    "the parameter matrix has 2 columns, but the model needs 4 (q, t0, 2 family parameters and 0 mixture weights)")
})

# Likelihood, prediction and fitting for described models: the user's verbs
# on top of the internal likelihood wrappers.

# Response columns a likelihood reads; the rest of a data frame describes the
# trials (conditions, onsets, censoring bounds, components).
observed_columns <- c("R", "rt", "LT", "UT", "LC", "UC", "missingness", "component")

# Checks what the engine would otherwise report in its own words.
check_observed <- function(model, data) {
  if (!is.data.frame(data)) stop("'data' must be a data frame of trials", call. = FALSE)
  suffixes <- c("", if (model$ranks > 1L) seq.int(2L, model$ranks))
  for (s in suffixes) {
    r <- paste0("R", s)
    rt <- paste0("rt", s)
    if (!r %in% names(data)) {
      stop("'data' needs a column '", r, "' with the observed responses", call. = FALSE)
    }
    if (!rt %in% names(data)) {
      stop("'data' needs a column '", rt, "' with the response times", call. = FALSE)
    }
    labels <- data[[r]]
    if (!is.factor(labels) && !is.character(labels) && !all(is.na(labels))) {
      stop("data column '", r, "' must hold response labels (character or factor)", call. = FALSE)
    }
    # A factor's levels are checked first: its codes are looked at only when
    # a level that is no response is used.
    foreign <- if (is.factor(labels)) !levels(labels) %in% model$labels
    if (!is.factor(labels) || any(foreign)) {
      unknown <- if (is.factor(labels)) which(as.integer(labels) %in% which(foreign)) else
        which(!is.na(labels) & !labels %in% model$labels)
      if (length(unknown) > 0L) {
        stop("data column '", r, "' has '", as.character(labels[[unknown[[1L]]]]), "' in trial ",
             unknown[[1L]], ", which is not a response of the model (",
             paste(model$labels, collapse = ", "), ")", call. = FALSE)
      }
    }
    times <- data[[rt]]
    if (!is.numeric(times) && !(is.logical(times) && all(is.na(times)))) {
      stop("data column '", rt, "' must be numeric", call. = FALSE)
    }
    # NaN is no missing value here: it is what a failed computation leaves.
    # Complete times at least 0 pass without a vector of flags.
    if (is.numeric(times) && length(times) && !anyNA(times) && min(times) >= 0) next
    bad <- which(is.nan(times) | (!is.na(times) & times < 0))
    if (length(bad) > 0L) {
      stop("data column '", rt, "' has ", format(times[[bad[[1L]]]]), " in trial ", bad[[1L]],
           "; response times are at least 0 (NA when not observed)", call. = FALSE)
    }
  }
  if (length(suffixes) > 1L) check_ranks(data, suffixes)
  check_bounds(data)
  invisible(data)
}

# Ranked trials list their responses in order: a label after a missing one
# cannot be placed, and a trial of two or more ranks has no meaning for a
# label without its time; both are malformed, not improbable.
check_ranks <- function(data, suffixes) {
  labelled <- vapply(suffixes, function(s) !is.na(data[[paste0("R", s)]]), logical(nrow(data)))
  if (is.null(dim(labelled))) labelled <- matrix(labelled, nrow = 1L)
  for (k in seq_along(suffixes)[-1L]) {
    bad <- which(labelled[, k] & !labelled[, k - 1L])
    if (length(bad) > 0L) {
      label <- as.character(data[[paste0("R", suffixes[[k]])]][[bad[[1L]]]])
      stop("data column 'R", suffixes[[k]], "' has '", label, "' in trial ", bad[[1L]],
           " after a missing label in 'R", suffixes[[k - 1L]],
           "'; ranked responses come in order, NA ending a trial's ranks", call. = FALSE)
    }
  }
  ranked <- labelled[, 2L]
  for (k in seq_along(suffixes)) {
    rt <- paste0("rt", suffixes[[k]])
    bad <- which(ranked & labelled[, k] & is.na(data[[rt]]))
    if (length(bad) > 0L) {
      stop("data column '", rt, "' has NA in trial ", bad[[1L]], " beside the label in 'R",
           suffixes[[k]], "'; a trial of two or more ranked responses needs each one's time",
           call. = FALSE)
    }
  }
}

# Truncation and censoring bounds: present columns must be numbers, and a
# window must not be empty or inverted, or its probability means nothing.
check_bounds <- function(data) {
  for (col in intersect(c("LT", "UT", "LC", "UC"), names(data))) {
    x <- data[[col]]
    if (!is.numeric(x)) stop("data column '", col, "' must be numeric", call. = FALSE)
    bad <- which(is.na(x))
    if (length(bad) > 0L) {
      stop("data column '", col, "' has ", format(x[[bad[[1L]]]]), " in trial ", bad[[1L]],
           "; bounds must be numbers (-Inf and Inf for none)", call. = FALSE)
    }
  }
  n <- nrow(data)
  column <- function(name, default) if (name %in% names(data)) data[[name]] else rep(default, n)
  if (!any(c("LT", "UT", "missingness") %in% names(data))) return(invisible(data))
  lt <- column("LT", 0)
  ut <- column("UT", Inf)
  bad <- which(!(lt < ut))
  if (length(bad) > 0L) {
    stop("data columns 'LT' and 'UT' have ", format(lt[[bad[[1L]]]]), " and ",
         format(ut[[bad[[1L]]]]), " in trial ", bad[[1L]],
         "; the truncation window needs LT < UT", call. = FALSE)
  }
  if (!"missingness" %in% names(data)) return(invisible(data))
  m <- data$missingness
  if (is.factor(m)) m <- as.character(m)
  both <- !is.na(m) & (m == "both" | m == "3")
  lc <- column("LC", 0)
  uc <- column("UC", Inf)
  bad <- which(both & !(lc <= uc))
  if (length(bad) > 0L) {
    stop("data columns 'LC' and 'UC' have ", format(lc[[bad[[1L]]]]), " and ",
         format(uc[[bad[[1L]]]]), " in trial ", bad[[1L]],
         "; censoring on both sides needs LC <= UC", call. = FALSE)
  }
  invisible(data)
}

# Everything that depends on the model and the data but not on the
# parameter values: built once, evaluated many times. Without `pars` the
# design is the one estimation needs; with them, the one that evaluates them.
# Both come from the cache when the model and the data columns it reads are
# unchanged since an earlier call.
likelihood_setup <- function(model, data, pars = NULL) {
  check_model(model)
  ranked <- if (model$ranks > 1L) paste0(c("R", "rt"), rep(seq.int(2L, model$ranks), each = 2L))
  key <- if (is.null(pars)) list("estimation") else list("evaluation", pars_key(pars))
  prepared <- cached_value(model, data, key, c(observed_columns, ranked), function() {
    check_observed(model, data)
    map <- if (is.null(pars)) parameter_map(model, data, cells = TRUE) else
      evaluation_map(model, data, pars, cells = TRUE)
    list(map = map,
         data = observed_data_list(data, model$prep, onsets = map$onsets, max_rank = model$ranks,
                                   cells = map$cell))
  })
  list(map = prepared$map, context = cached_context(model$prep), data = prepared$data)
}

#' Per-trial log-likelihoods of a race model
#'
#' `loglik` gives the exact log-likelihood of every trial of a data set under
#' a described model and a vector of its free parameters. `make_loglik`
#' compiles the model and prepares the data once and returns a fast function
#' of the parameters, for optimisers and samplers. `response_probabilities`
#' gives each trial's predicted probability of every response and of no
#' response.
#'
#' @param model A model from [race_model()].
#' @param pars A numeric vector of the free parameters on their estimation
#'   scales, named as [parameter_names()] names them, or unnamed in that
#'   order.
#' @param data A data frame with one row per trial: the columns the model's
#'   formulas and onsets use, the observed response `R` (a label of the
#'   model, or `NA` when no response was given) and its time `rt` (`NA` when
#'   it was not recorded); `R2`, `rt2`, ... for ranked responses. Optional
#'   columns: `LC`, `UC` and `missingness` (`"left"`, `"right"`, `"both"`)
#'   for censored times, `LT` and `UT` for truncation, `component` for a known
#'   mixture component (`NA` where unknown). See Observed responses.
#'   `response_probabilities` reads only the columns the formulas and onsets
#'   use (responses, if present, are ignored), and takes a number of trials
#'   for models whose parameters use no columns.
#' @param min_ll The smallest log-likelihood reported for one trial, on every
#'   path; `-Inf` reports impossible trials as `-Inf`.
#'
#' @return `loglik`: a numeric vector with one log-likelihood per trial.
#'
#'   `make_loglik`: a function `f(pars, per_trial = FALSE)` returning the
#'   summed log-likelihood (or the per-trial values); its attribute
#'   `"parameter_names"` lists the parameters in order. Unlike `loglik`, it
#'   does not stop when a parameter value leaves its range: such trials get
#'   `min_ll`, which keeps optimisers going. Given a matrix with one parameter
#'   vector per row (columns named as `pars`, or in that order), `f` returns
#'   one summed log-likelihood per row, or with `per_trial = TRUE` a matrix
#'   with one column of per-trial values per row; a batch costs little more
#'   than its evaluations, which is what particle samplers and
#'   population-based optimisers need.
#'
#'   `response_probabilities`: a matrix with one row per trial, one column per
#'   response label and a column `"none"` for the probability of no response.
#'
#' @section Observed responses:
#' Each trial scores the probability of what was observed:
#' * a label in `R` with a time in `rt`: the density of that label at that
#'   time (with guesses, the share of each outcome that reports the label
#'   with its time).
#' * a label with `rt = NA`: the response was given but its time was not
#'   recorded. The trial scores the probability of that label at any time,
#'   from every outcome and guess that reports it, with or without a time
#'   (an outcome with `rt = "na"` in [outcome()] reports its label only this
#'   way). Under truncation it is the probability of the label inside the
#'   window; with `missingness` it is censored (below).
#' * `R = NA`: no response. The trial scores the probability that no outcome
#'   happens or that the first one is reported as no response (`map_to = NA`
#'   in [outcome()]); a time in `rt` is not read.
#'
#' Ranked data (`ranks > 1` in [race_model()]) record the first, second, ...
#' responses of a trial in `R`, `rt`, `R2`, `rt2`, and so on. The ranks are
#' read in order up to the first `NA` label: a trial with `R2 = NA` scores
#' its first response alone, and its likelihood says nothing about later
#' responses (whether another came or not, and when, is integrated out); a
#' trial with `R = NA` is a trial without a
#' response. A label after an `NA` label (`R = NA` with `R2 = "B"`, say) is
#' an error, as is a missing time beside a label in a trial of two or more
#' ranks. Otherwise a trial scores the density of its responses at their
#' times, each given those before it. Each time must be later than the one
#' before, and an outcome can be recorded once: a trial with times out of
#' order or an outcome twice is impossible (`min_ll`).
#'
#' @section Truncation and censoring:
#' A truncated trial (`LT > 0` or a finite `UT`) is one that was kept because
#' its response time lay in `[LT, UT]`: its likelihood is the probability of
#' what was observed divided by the probability of a response in that
#' window. A response time outside the window, or a trial with neither a
#' response time nor censoring, is impossible under truncation (`min_ll`); a
#' response label without its time counts as a response inside the window.
#'
#' A censored trial has `rt = NA` and a `missingness`: `"left"` when the
#' response came before `LC` (from `LT`, 0 by default), `"right"` when it
#' came after `UC` (up to `UT`, `Inf` by default), `"both"` when it came in
#' either of these intervals. It scores the probability of its label in the
#' interval, or of any labelled response there when `R` is `NA`.
#'
#' Censoring on both sides needs `LC <= UC`; a window needs `LT < UT`; bounds
#' and response times must not be `NaN`. These are checked before
#' evaluation, with an error naming the column and trial.
#'
#' @section Conditions on part of the data:
#' With given parameters, a factor keeps all its levels on any subset of the
#' data, so one trial evaluates as it does within the whole data set. A
#' character column has only the values present; when those do not give the
#' parameters named in `pars` (a subset without some value), the call stops
#' and asks for a factor with all its levels. A factor level that was unused
#' where the parameters were estimated is dropped when `pars` has no
#' coefficient for it. Whether the data can tell coefficients apart is
#' checked only by `make_loglik` and [fit()], which estimate them.
#'
#' @section Models that are refused:
#' The likelihood is exact or refused, never approximated. Accumulators
#' started by a common source are evaluated exactly, conditioned on when that
#' source finishes. These models stop with a message when the likelihood is
#' first asked for (they can still be simulated): a pool whose members share
#' an accumulator or are started by one source, or an accumulator started by
#' a pool beside one of that pool's members; an outcome that combines an
#' event with a pool containing it (`~ a | p` with `a` in `p`); an outcome
#' that needs a pool together with one of its members, unless the pool waits
#' for its first or for its last member; an outcome with a not among the
#' alternatives of an or (`~ a | !b`, which happens at time 0 when `b` never
#' finishes); an and over a pool of several members beside an outcome that
#' pool completes (`~ a & p` beside `~ p`); an outcome that can happen at
#' time 0 through a not (`~ !b`, when `b` may never finish); an outcome
#' `TRUE` listed after an outcome that can also happen at time 0 (one with a
#' not).
#'
#' Ranked trials of models whose accumulators are started by a common
#' source, or with an outcome `TRUE`, are refused too, and so are ranked
#' trials of models in which one accumulator's finishing can complete two
#' outcomes at once, unless both are events or ors of it, or one is an and
#' of accumulators whose members appear in other outcomes only as events of
#' their own (`~ a1 & a2` beside `~ a2` is scored; two ands sharing an
#' accumulator, `~ a1 & a2` beside `~ a2 | a3`, a guard or not sharing one,
#' and a pool beside one of its members are refused; a trial with one
#' response of these models scores as it would without ranks). Ties of the
#' outcomes scored are recorded in the order the outcomes are listed, at one
#' time: such a trial scores the density of that time times the probability
#' of the rest (for `~ a1 & a2` before `~ a2`, a2 at that time and a1 before
#' it), and the other order is impossible. In a ranked model with such an and,
#' the first response is the outcome listed first among those completing
#' together, as ranked data record it; without ranks it is the one whose
#' other parts finished first (`~ a2` in this example), so a trial with one
#' response can score differently in the two models. There, a first response
#' without its time (censored, or a label alone) is refused, and so are
#' `response_probabilities()`, `predict()` and `plot()` of the ranked model.
#'
#' An outcome `TRUE` happens at time 0 on every trial: a trial observed with
#' it at time 0 gets log-likelihood 0 (a probability, not a density).
#'
#' @section Speed:
#' `make_loglik` prepares the design once: trials that agree on every column
#' the formulas, tags and onsets read form a condition cell, and a call maps
#' the coefficients to the parameters of each cell in native code, then
#' evaluates every trial with its cell's parameters. A formula that looks at
#' a whole column (`poly()`, `scale()`, splines) gives every trial a cell of
#' its own, as does a numeric covariate with a value per trial.
#'
#' @section Repeated calls:
#' The compiled model and the data prepared for it are kept for later calls
#' (also of [predict()][predict.tervalen_fit], [plot()][plot.tervalen_fit] and
#' [response_probabilities()]), so that calling `loglik()` again on the same
#' model and data costs about as much as one call of the function from
#' [make_loglik()]. Calls are matched by content, not by object: any change
#' of the model, of a data column the model reads (including a column
#' changed in place, as by `data.table`), of a value its formulas take from
#' their environment or of the contrasts in force is computed afresh. The
#' option `tervalen.cache_size` (default 8) bounds the number of entries kept
#' for each kind, and older entries are dropped once they hold more than
#' about 512 MB; `options(tervalen.cache_size = 0)` keeps nothing. A compiled
#' model does not survive saving: functions from `make_loglik()` and objects
#' restored from a file compile it again when first used.
#'
#' @seealso [fit()], which maximises the summed log-likelihood.
#' @examples
#' m <- race_model(
#'   accumulators = list(a = accumulator("lognormal"), b = accumulator("lognormal")),
#'   outcomes = list(A = ~ a, B = ~ b),
#'   parameters = list(meanlog ~ 0 + accumulator, sdlog ~ 1, t0 = 0.2))
#' pars <- c(meanlog.accumulatora = -0.5, meanlog.accumulatorb = -0.2, sdlog = log(0.5))
#' d <- simulate(m, pars = pars, data = 100, seed = 1)
#' head(loglik(m, pars, d))
#' f <- make_loglik(m, d)
#' f(pars)
#' response_probabilities(m, pars, d[1:2, ])
#'
#' # A response whose time was not recorded scores the probability of its
#' # label; no response scores the probability of none (0 here).
#' exp(loglik(m, pars, data.frame(R = c("A", "B", NA), rt = NA), min_ll = -Inf))
#' @export
loglik <- function(model, pars, data, min_ll = log(1e-10)) {
  setup <- likelihood_setup(model, data, pars)
  params <- map_parameters(setup$map, check_pars(pars, setup$map$names))
  loglik_context(setup$context, params, setup$data, min_ll = check_min_ll(min_ll))
}

check_min_ll <- function(min_ll) {
  if (!is.numeric(min_ll) || length(min_ll) != 1L || is.na(min_ll)) {
    stop("'min_ll' must be one number", call. = FALSE)
  }
  as.double(min_ll)
}

#' @rdname loglik
#' @export
make_loglik <- function(model, data, min_ll = log(1e-10)) {
  loglik_function(likelihood_setup(model, data), check_min_ll(min_ll))
}

loglik_function <- function(setup, min_ll) {
  names_all <- setup$map$names
  native <- native_loglik(setup, min_ll)
  f <- function(pars, per_trial = FALSE) {
    value <- .Call(`_Tervalen_loglik_function_call_cpp`, native, pars, per_trial)
    if (!is.null(value)) return(value)
    # Checked in R when the native call cannot take `pars` as they come: a
    # new order of names, values to refuse with a message, or a function
    # restored from a saved session (whose handles are empty).
    if (!isTRUE(.Call(`_Tervalen_loglik_function_valid_cpp`, native))) {
      setup$context <<- cached_context(setup$map$model$prep)
      native <<- native_loglik(setup, min_ll)
    }
    check_pars_rows(pars, names_all)
    if (is.matrix(pars)) {
      pars <- unclass(pars)
      storage.mode(pars) <- "double"
    } else {
      pars <- stats::setNames(as.double(pars), names(pars))
    }
    given <- if (is.matrix(pars)) colnames(pars) else names(pars)
    if (!is.null(given)) {
      .Call(`_Tervalen_loglik_function_order_cpp`, native, given, match(names_all, given))
    }
    value <- .Call(`_Tervalen_loglik_function_call_cpp`, native, pars, isTRUE(per_trial))
    if (is.null(value)) stop("internal error: checked parameters were refused", call. = FALSE)
    value
  }
  attr(f, "parameter_names") <- names_all
  f
}

# The native state of make_loglik()'s function: the cells' design as the
# native mapping reads it, with the compiled model and the data.
native_loglik <- function(setup, min_ll) {
  .Call(`_Tervalen_loglik_function_make_cpp`, setup$context, setup$data,
        native_cell_map(setup$map), as.double(min_ll))
}

native_cell_map <- function(map) {
  L <- length(map$model$accumulators)
  cells <- map$n
  ranges <- c(real = 1L, positive = 2L, "non-negative" = 3L, probability = 4L)
  links <- c(identity = 0L, log = 1L, logit = 2L, mlogit = 3L)
  formulas <- lapply(map$formulas, function(f) {
    n <- f$n
    if (f$spec$link == "mlogit") {
      # Targets in the cells x weights matrix of log odds.
      k <- rep(seq_along(f$spec$units), each = n)
      w <- match(f$spec$units, map$weight_units)[k]
      target <- (w - 1) * cells + rep(seq_len(n), length(f$spec$units)) - 1
      source <- f$index
      range <- rep(0L, length(target))
    } else {
      target <- f$cells - 1
      source <- f$source
      range <- unlist(lapply(seq_along(f$spec$units), function(k) {
        unit <- f$spec$units[[k]]
        size <- if (unit %in% names(map$model$accumulators)) 1L else
          length(map$model$triggers[[unit]])
        rep(ranges[[unit_range(map$model, f$spec$param, unit)]], size * n)
      }))
    }
    x <- f$x
    list(link = links[[f$spec$link]], rows = nrow(x), x = as.double(x),
         offset = as.double(f$offset), coef = as.integer(f$coef - 1L), target = as.double(target),
         source = as.integer(source - 1L),
         cell = as.integer((target %% (cells * L)) %/% L),
         range = as.integer(range))
  })
  # A weight's cell comes from its own row of the log-odds matrix.
  for (i in seq_along(formulas)) {
    if (map$formulas[[i]]$spec$link == "mlogit") {
      formulas[[i]]$cell <- as.integer(formulas[[i]]$target %% cells)
    }
  }
  list(cells = as.integer(cells), leaf_count = as.integer(L), columns = ncol(map$base),
       weight_column = as.integer(2L + map$width), weights = length(map$weight_units),
       coef_count = length(map$names), base = as.double(map$base), formulas = formulas)
}

# check_pars() for a vector or for each row of a matrix of parameter vectors.
check_pars_rows <- function(pars, names_all) {
  if (!is.matrix(pars)) return(check_pars(pars, names_all))
  if (!is.numeric(pars)) stop("'pars' must be a named numeric vector", call. = FALSE)
  given <- colnames(pars)
  # The columns first, then the values of each row.
  check_pars(stats::setNames(numeric(ncol(pars)), given), names_all)
  for (i in seq_len(nrow(pars))) {
    tryCatch(check_pars(stats::setNames(pars[i, ], given), names_all), error = function(e) {
      stop(conditionMessage(e), if (nrow(pars) > 1L) paste0(" (row ", i, " of 'pars')"),
           call. = FALSE)
    })
  }
  invisible(pars)
}

# ---------------------------------------------------------------------------
# Predictions

# Columns that change a trial's parameters or onsets: those the formulas use,
# the onsets read and the tags that the formulas use compute from.
model_columns <- function(model, data) {
  vars <- unlist(lapply(model$parameters, function(s) if (s$kind == "formula") all.vars(s$rhs)))
  for (a in model$accumulators) {
    if (a$onset$kind == "column") vars <- c(vars, all.vars(a$onset$formula))
    for (tag in intersect(names(a$tags), vars)) {
      if (inherits(a$tags[[tag]], "formula")) vars <- c(vars, all.vars(a$tags[[tag]]))
    }
  }
  setdiff(intersect(names(data), vars), c(observed_columns, response_columns(data, model)))
}

# A numeric column with many values (a staircase, a stimulus strength) is
# cut at its quantiles, or every cell would hold a trial or two.
condition_column <- function(x, bins) {
  if (!is.numeric(x) || !is.finite(bins) || length(unique(x[!is.na(x)])) <= 6L) return(x)
  breaks <- unique(stats::quantile(x, seq(0, 1, length.out = bins + 1L), na.rm = TRUE,
                                   names = FALSE))
  if (length(breaks) < 2L) return(x)
  cut(x, breaks, include.lowest = TRUE, dig.lab = 4L)
}

# The condition cell of every trial, and one row of condition values per
# cell (cells in the order of those values).
condition_cells <- function(model, data, conditions, bins) {
  if (!is.numeric(bins) || length(bins) != 1L || is.na(bins) || bins < 1 ||
      (is.finite(bins) && bins != floor(bins))) {
    stop("'bins' must be a whole number of at least 1 (Inf for none)", call. = FALSE)
  }
  if (is.null(conditions)) conditions <- model_columns(model, data)
  if (!is.character(conditions)) {
    stop("'conditions' must name columns of the data", call. = FALSE)
  }
  missing <- setdiff(conditions, names(data))
  if (length(missing) > 0L) {
    stop("'conditions' names '", missing[[1L]], "', which is not a column of the data",
         call. = FALSE)
  }
  if (nrow(data) == 0L) stop("'data' has no trials to predict", call. = FALSE)
  if (length(conditions) == 0L) {
    return(list(key = rep(1L, nrow(data)), table = data.frame(row.names = 1L),
                conditions = character(0)))
  }
  values <- lapply(data[conditions], condition_column, bins = bins)
  names(values) <- conditions
  values <- as.data.frame(values, stringsAsFactors = FALSE, optional = TRUE)
  key <- row_codes(values)
  first <- which(new_codes(key))
  first <- first[do.call(order, unname(as.list(values[first, , drop = FALSE])))]
  key <- match(key, key[first])
  table <- values[first, , drop = FALSE]
  rownames(table) <- NULL
  list(key = key, table = table, conditions = conditions)
}

# Defective CDFs P(R = label, rt <= time) of single trials, for vectors of
# (trial, label, time) in one likelihood call: left-censored at a finite
# time, right-censored at 0 for time Inf (P(R = label)); label NA asks for no
# response. The map and parameters are those of the whole data.
trial_cdf <- function(model, map, params) {
  context <- cached_context(model$prep)
  labels <- model$labels
  function(trial, label, time) {
    if (length(trial) == 0L) return(numeric(0))
    m <- length(trial)
    label <- rep_len(as.integer(label), m)
    time <- rep_len(as.double(time), m)
    finite <- is.finite(time)
    # Built as a list: data.frame() would cost more than evaluating a few
    # hundred trials, once per root-finding step. Censoring codes 1 and 2 are
    # left and right. Each query points at the parameter rows of its trial.
    code <- function(x) structure(x, levels = labels, class = "factor")
    cols <- list(R = code(label), rt = rep(NA_real_, m),
                 missingness = ifelse(is.na(label), NA_integer_, ifelse(finite, 1L, 2L)),
                 LC = ifelse(finite, time, 0), UC = ifelse(finite, Inf, 0))
    if (model$ranks > 1L) {
      for (k in seq.int(2L, model$ranks)) {
        cols[[paste0("R", k)]] <- code(rep(NA_integer_, m))
        cols[[paste0("rt", k)]] <- rep(NA_real_, m)
      }
    }
    query <- structure(cols, class = "data.frame", row.names = c(NA, -m))
    observed <- observed_data_list(query, model$prep, onsets = map$onsets, max_rank = model$ranks,
                                   cells = trial, cell_count = map$n)
    exp(loglik_context(context, params, observed, min_ll = -Inf))
  }
}

#' @rdname loglik
#' @export
response_probabilities <- function(model, pars, data) {
  check_model(model)
  data <- as_trials(data)
  map <- cached_evaluation_map(model, data, pars, cells = TRUE)
  params <- map_parameters(map, check_pars(pars, map$names))
  labels <- model$labels
  n <- nrow(data)
  if (n == 0L) {
    return(matrix(numeric(0), 0L, length(labels) + 1L, dimnames = list(NULL, c(labels, "none"))))
  }
  cdf <- trial_cdf(model, map, params)
  # No response is evaluated as its own observation, not as what the labels
  # leave, so that a fault in either shows as a sum away from 1. Once per
  # condition cell: its trials share their parameters.
  label <- c(seq_along(labels), NA)
  p <- cdf(rep(seq_len(map$n), each = length(label)), rep(label, map$n), Inf)
  p <- matrix(p, map$n, length(label), byrow = TRUE, dimnames = list(NULL, c(labels, "none")))
  p[map$cell, , drop = FALSE]
}

# A fit's predictions per condition cell. Trials with the same parameters
# and onsets are evaluated once; a cell's defective CDF is the average of its
# trials' (as the observed proportions pool them). `cdf(cell, label, time)`
# evaluates vectors of cells in one likelihood call, `grid(times)` every
# cell and label at each time (an array time x label x cell).
cell_predictions <- function(object, data, cells) {
  model <- object$model
  pars <- object$coefficients
  map <- cached_evaluation_map(model, data, pars, levels = object$xlevels, cells = TRUE)
  params <- map_parameters(map, check_pars(pars, map$names))
  cell_predictions_from(model, map, params, cells)
}

# The same from any parameter map and its matrix: of condition cells (with
# `cell`, each trial's row) or of every trial. Rows of different `group`s
# (participants with their own coefficients) never share a representative.
cell_predictions_from <- function(model, map, params, cells, group = NULL) {
  n <- map$n
  # A row's parameters follow from the design rows it uses and its onsets:
  # rows that agree on these are evaluated once.
  columns <- lapply(map$formulas, function(f) matrix(f$index, n))
  columns <- unlist(lapply(columns, function(x) lapply(seq_len(ncol(x)), function(j) x[, j])),
                    recursive = FALSE)
  if (!is.null(group)) columns <- c(columns, list(group))
  if (!is.null(map$onsets)) {
    onsets <- matrix(map$onsets, n, byrow = TRUE)
    columns <- c(columns, lapply(seq_len(ncol(onsets)), function(j) onsets[, j]))
  }
  cell_type <- if (length(columns) && n > 0L) row_codes(columns) else rep(1L, n)
  representative <- match(seq_len(max(cell_type, 0L)), cell_type)
  type <- if (is.null(map$cell)) cell_type else cell_type[map$cell]
  pair <- row_codes(list(cells$key, type))
  first <- new_codes(pair)
  pairs <- data.frame(cell = cells$key[first], type = type[first])
  pairs$w <- tabulate(pair, nrow(pairs)) / tabulate(cells$key, max(cells$key))[pairs$cell]
  weights <- matrix(0, max(cells$key), max(type))
  weights[cbind(pairs$cell, pairs$type)] <- pairs$w
  members <- split(seq_len(nrow(pairs)), pairs$cell)
  one <- trial_cdf(model, map, params)
  labels <- model$labels
  list(
    cdf = function(cell, label, time) {
      if (length(cell) == 0L) return(numeric(0))
      time <- rep_len(time, length(cell))
      label <- rep_len(label, length(cell))
      hit <- members[cell]
      size <- lengths(hit)
      at <- unlist(hit, use.names = FALSE)
      f <- one(representative[pairs$type[at]], rep(label, size), rep(time, size))
      as.vector(rowsum(f * pairs$w[at], rep(seq_along(cell), size), reorder = TRUE))
    },
    grid = function(times) {
      k <- max(type)
      g <- expand.grid(time = seq_along(times), label = seq_along(labels), type = seq_len(k))
      f <- one(representative[g$type], g$label, times[g$time])
      out <- matrix(f, length(times) * length(labels), k) %*% t(weights)
      array(out, c(length(times), length(labels), nrow(weights)))
    })
}

# Times at which each averaged defective CDF reaches its target: bracketed
# on a grid, then narrowed by regula falsi with the Illinois step, all
# (cell, label, level) together, one likelihood call per step.
cell_quantiles <- function(pred, cell, label, target, scale) {
  m <- length(cell)
  out <- rep(NA_real_, m)
  todo <- which(target > 0)
  if (length(todo) == 0L) return(out)
  tol <- 1e-6 * scale
  upper <- rep(scale, m)
  for (k in 1:60) {
    short <- todo[pred$cdf(cell[todo], label[todo], upper[todo]) < target[todo]]
    if (length(short) == 0L) break
    upper[short] <- upper[short] * 2
  }
  top <- max(upper[todo])
  times <- seq(0, top, length.out = 17L)
  values <- pred$grid(times)
  lo <- hi <- flo <- fhi <- numeric(m)
  active <- integer(0)
  for (e in todo) {
    g <- values[, label[[e]], cell[[e]]] - target[[e]]
    i <- which(g >= 0)[1L]
    # Never reached (a target beyond what the computed CDF attains): NA.
    if (is.na(i)) next
    if (i == 1L) {
      out[[e]] <- 0
      next
    }
    lo[[e]] <- times[[i - 1L]]
    hi[[e]] <- times[[i]]
    flo[[e]] <- g[[i - 1L]]
    fhi[[e]] <- g[[i]]
    active <- c(active, e)
  }
  bracketed <- active
  side <- integer(m)
  for (iteration in 1:200) {
    active <- active[hi[active] - lo[active] > tol]
    if (length(active) == 0L) break
    a <- active
    x <- lo[a] - flo[a] * (hi[a] - lo[a]) / (fhi[a] - flo[a])
    # Keep strictly inside the bracket so that it always narrows.
    x <- pmin(pmax(x, lo[a] + 0.25 * tol), hi[a] - 0.25 * tol)
    fx <- pred$cdf(cell[a], label[a], x) - target[a]
    up <- fx >= 0
    hit <- fx == 0
    lo[a[hit]] <- hi[a[hit]] <- x[hit]
    # Illinois: halve the end kept twice in a row.
    keep_lo <- up & !hit
    fhi[a[keep_lo]] <- fx[keep_lo]
    hi[a[keep_lo]] <- x[keep_lo]
    twice <- keep_lo & side[a] == 1L
    flo[a[twice]] <- flo[a[twice]] / 2
    keep_hi <- !up
    flo[a[keep_hi]] <- fx[keep_hi]
    lo[a[keep_hi]] <- x[keep_hi]
    twice <- keep_hi & side[a] == -1L
    fhi[a[twice]] <- fhi[a[twice]] / 2
    side[a] <- ifelse(keep_lo, 1L, ifelse(keep_hi, -1L, 0L))
  }
  out[bracketed] <- (lo[bracketed] + hi[bracketed]) / 2
  out
}

# ---------------------------------------------------------------------------
# Fitting

#' Fit a race model by maximum likelihood
#'
#' Maximises the exact log-likelihood over the free parameters on their
#' estimation scales with [stats::nlminb()], from several starting points,
#' and takes standard errors from the numerical Hessian at the best one.
#'
#' @param model A model from [race_model()].
#' @param data Observed trials, as for [loglik()].
#' @param start Starting values, named as [parameter_names()] names them, on
#'   the estimation scale; by default starting values from the data (see
#'   Starting values).
#' @param starts The number of starting points: the first is `start`, the
#'   others add normal noise with standard deviation 0.5 to it.
#' @param by Optional name of a column (a subject identifier, say) that
#'   splits the data: each part is fitted on its own through
#'   [future.apply::future_lapply()], so a `future::plan()` set by the user
#'   runs the fits in parallel, and progress is reported through
#'   \pkg{progressr} (wrap the call in `progressr::with_progress()` to see
#'   it).
#' @param control A list passed to [stats::nlminb()].
#' @param seed The seed of the random starting points (the caller's random
#'   state is restored afterwards); `NULL` uses the current state.
#' @param min_ll The smallest log-likelihood counted for one trial.
#' @param object,x A fit; for the methods of `"tervalen_fits"`, the fits
#'   from `by`; for `print.summary.tervalen_fit`, the summary of a fit.
#' @param parm Names or numbers of the coefficients whose intervals are
#'   wanted; all by default.
#' @param level The confidence level.
#' @param scale `"fitting"` for Wald intervals on the estimation scale;
#'   `"natural"` for those intervals with their ends transformed to the
#'   natural scale.
#' @param nsim Number of simulated data sets.
#' @param ... Unused, or passed on: `simulate` passes them to
#'   [simulate.tervalen_model()] (`keep_component`, say).
#'
#' @return An object of class `"tervalen_fit"` with the estimates (`coef`),
#'   their covariance (`vcov`, the inverse Hessian of the negative
#'   log-likelihood), the log-likelihood (`logLik`, so that `AIC` and `BIC`
#'   work), the number of trials (`nobs`), the convergence code and message
#'   of the best run, the first starting point (`start`), a table of all runs
#'   with nlminb's messages, and the factor levels of the fitted data
#'   (`xlevels`, per formula, as for [stats::lm()]), with which predictions
#'   map new or partial data. With `by`, a list of such fits of class
#'   `"tervalen_fits"` whose `coef` is a matrix with one row per part (see
#'   [tervalen_fits]). The fit also keeps its `starts`, `control`, `seed`,
#'   `min_ll` and `call`, with which [update.tervalen_fit()] refits;
#'   [anova.tervalen_fit()] compares nested fits, and [tidy.tervalen_fit()]
#'   and [glance.tervalen_fit()] give tidy tables.
#'
#'   `simulate` returns new responses and times for the fitted trials, drawn
#'   with the estimates, as [simulate.tervalen_model()] returns them.
#'
#' @section Starting values:
#' Without `start`, the first starting point comes from the observed response
#' times (of trials with a response; the first response of ranked data), for
#' each accumulator measured from its onset (for an onset read from a column,
#' on the trials where it starts before the response). Each parameter of each
#' accumulator gets a start on its natural scale, which its transform maps to
#' the estimation scale (a formula over several accumulators takes the mean
#' of their starts there):
#' * `t0`: a fraction of the fastest of these times (0.5, 0.8 or 0.2; see
#'   below). The decision times below are the response times less this `t0`,
#'   or less the model's constant `t0`.
#' * lognormal: `meanlog` the log of the median decision time, `sdlog` the
#'   standard deviation of the log decision times (within 0.1 and 2).
#' * gamma: `shape` the squared mean over the variance of the decision times
#'   (within 0.5 and 100), `rate` the shape over the mean.
#' * ex-Gaussian: `tau` the standard deviation times the cube root of half
#'   the skewness (that half kept within 0.1 and 0.9), `mu` the mean less
#'   `tau`, `sigma` what remains of the variance.
#' * LBA: `sv` 1 unless constant, `v` twice `sv`, and `A` and `B` with
#'   `B + A/2 = v` times the median decision time (`A` half of that), so that
#'   one accumulator alone takes about the observed time; constants of the
#'   model are kept and the free parameters fitted around them (with `A` and
#'   `B` constant, `v` follows from them).
#' * RDM: as the LBA, with `s` 1 unless constant and `v` from the mean and
#'   variance of a Wald time: `v = s sqrt(m / var)`, with `m` the median and
#'   `var` the variance of the decision times.
#' * `q` 0.05; mixture weights 0 (equal odds).
#'
#' These starts are given to the coefficients of formulas that are an
#' intercept (`~ 1`) or the levels of one factor without intercept
#' (`~ 0 + f`, every level the same start); of other formulas only the
#' intercept gets the start, and all other coefficients start at 0. Of the
#' three fractions for `t0`, the start with the highest log-likelihood is
#' used among those whose log-likelihood is finite and above the floor
#' `min_ll` for at least half the trials; if none is, every coefficient
#' starts at 0. The other starting points add normal noise with standard
#' deviation 0.5 to the first.
#'
#' @section Warnings:
#' A fit warns, in this order, when nlminb reports no convergence for the
#' best run (with its message); when two starts reach the same
#' log-likelihood (within 1e-4) at parameters more than 0.01 apart (the data
#' may not identify the parameters); when some converged starts reach a lower
#' maximum (by more than 0.01); when the Hessian at the estimates is not
#' positive definite (then `vcov` and every standard error are `NA`); when
#' trials are faster than `t0` at the estimates (faster than every
#' accumulator's `t0` plus onset: their log-likelihood is the floor
#' `min_ll`); and when other trials have the floor log-likelihood at the
#' estimates (all of them, for instance, when the optimiser is stranded
#' where the likelihood is flat at the floor).
#'
#' It stops on data without trials, and on data whose column `component`
#' names the component of every trial when the mixture weights are
#' estimated: the likelihood of a trial given its component does not depend
#' on the weights (drop the column, or fix the weights in [mixture()]).
#'
#' @section Natural scale:
#' `summary` shows the coefficients on the estimation scale and, for those
#' that are parameter values (intercepts and levels of a factor without
#' intercept, and intercept-only mixture weights as the probabilities of
#' their components), their natural values with delta-method standard errors
#' through the transform. `confint` gives Wald intervals on the estimation
#' scale; with `scale = "natural"` their ends are transformed (for weights
#' only when there is one estimated weight). `fitted` and `residuals` stop
#' with a message: a trial has no single fitted value;
#' [`predict()`][predict.tervalen_fit] gives predicted response probabilities
#' and response-time quantiles.
#'
#' @seealso [predict.tervalen_fit()], [plot.tervalen_fit()], [loglik()]
#' @examples
#' m <- race_model(
#'   accumulators = list(a = accumulator("lognormal"), b = accumulator("lognormal")),
#'   outcomes = list(A = ~ a, B = ~ b),
#'   parameters = list(meanlog ~ 0 + accumulator, sdlog ~ 1, t0 = 0.2))
#' truth <- c(meanlog.accumulatora = -0.5, meanlog.accumulatorb = -0.2, sdlog = log(0.5))
#' d <- simulate(m, pars = truth, data = 300, seed = 1)
#' f <- fit(m, d, starts = 2)
#' summary(f)
#' confint(f, scale = "natural")
#' AIC(f)
#' @aliases tervalen_fit tervalen_fits
#' @export
fit <- function(model, data, start = NULL, starts = 3L, by = NULL, control = list(),
                seed = 1L, min_ll = log(1e-10)) {
  check_model(model)
  check_starts(starts)
  call <- match.call()
  if (!is.null(by)) return(fit_by(model, data, by, start, starts, control, seed, min_ll, call))
  fit_one(model, data, start, starts, control, seed, min_ll, call)
}

check_starts <- function(starts) {
  if (!is.numeric(starts) || length(starts) != 1L || is.na(starts) || starts < 1) {
    stop("'starts' must be a whole number of at least 1", call. = FALSE)
  }
}

# One fit. `previous` (from update()) gives starting values for the
# parameters it names; the others start from the data.
fit_one <- function(model, data, start, starts, control, seed, min_ll, call, previous = NULL) {
  if (is.data.frame(data) && nrow(data) == 0L) stop("'data' has no trials", call. = FALSE)
  setup <- likelihood_setup(model, data)
  check_known_components(model, data)
  min_ll <- check_min_ll(min_ll)
  objective <- loglik_function(setup, min_ll)
  names_all <- attr(objective, "parameter_names")
  if (length(names_all) == 0L) stop("the model has no free parameters to fit", call. = FALSE)
  if (is.null(start)) {
    carried <- intersect(names(previous), names_all)
    start <- if (length(carried) < length(names_all)) {
      data_start(model, setup, data, objective, min_ll)
    } else stats::setNames(numeric(length(names_all)), names_all)
    start[carried] <- previous[carried]
  } else {
    start <- check_pars(start, names_all, "start")
  }
  negative <- function(p) {
    value <- -objective(stats::setNames(p, names_all))
    if (is.finite(value)) value else 1e300
  }
  runs <- with_seed(seed, lapply(seq_len(starts), function(k) {
    s <- if (k == 1L) start else start + stats::rnorm(length(start), sd = 0.5)
    r <- stats::nlminb(s, negative, control = control)
    list(start = s, par = r$par, objective = r$objective, convergence = r$convergence,
         message = r$message, iterations = r$iterations)
  }))
  objectives <- vapply(runs, `[[`, 0, "objective")
  best_run <- which.min(objectives)
  best <- runs[[best_run]]
  par <- stats::setNames(best$par, names_all)
  hessian <- stats::optimHess(best$par, negative)
  dimnames(hessian) <- list(names_all, names_all)
  vcov <- covariance(hessian)
  weakest <- attr(vcov, "weakest")
  attr(vcov, "weakest") <- NULL
  fitted <- structure(list(
    model = model, data = data, xlevels = setup$map$levels, coefficients = par, vcov = vcov,
    hessian = hessian,
    loglik = -best$objective, nobs = nrow(data), convergence = best$convergence,
    message = best$message, start = start,
    runs = data.frame(run = seq_along(runs), objective = objectives,
                      convergence = vapply(runs, `[[`, 0L, "convergence"),
                      message = vapply(runs, `[[`, "", "message")),
    # What update() refits with when it is not told otherwise.
    starts = as.integer(starts), control = control, seed = seed, min_ll = min_ll, call = call),
    class = "tervalen_fit")
  fit_warnings(fitted, runs, best_run, weakest, setup, data, objective, min_ll)
  fitted
}

# The inverse Hessian of the negative log-likelihood, or NA throughout when
# the Hessian is not positive definite (no variance is then trustworthy).
covariance <- function(hessian) {
  names_all <- rownames(hessian)
  none <- matrix(NA_real_, nrow(hessian), ncol(hessian), dimnames = list(names_all, names_all))
  if (any(!is.finite(hessian))) return(structure(none, weakest = NA_integer_))
  e <- eigen((hessian + t(hessian)) / 2, symmetric = TRUE)
  if (min(e$values) <= 1e-10 * max(abs(e$values), 1e-300)) {
    # The parameter that leans most on the flattest direction.
    return(structure(none, weakest = which.max(abs(e$vectors[, length(e$values)]))))
  }
  v <- solve(hessian)
  v <- (v + t(v)) / 2
  dimnames(v) <- list(names_all, names_all)
  v
}

# Data that name every trial's component give the likelihood of a trial
# given its component, in which the mixture weights do not appear.
check_known_components <- function(model, data) {
  mix <- model$mixture
  if (is.null(mix) || !mix$sampled || !"component" %in% names(data)) return(invisible())
  if (all(!is.na(data$component))) {
    stop("'data' has a column 'component' that names the component of every trial, so the ",
         "mixture weights cannot be estimated (the likelihood of a trial given its component ",
         "does not depend on them); drop the column to estimate the weights from the ",
         "responses, or fix the weights in mixture()", call. = FALSE)
  }
  invisible()
}

fit_warnings <- function(fitted, runs, best_run, weakest, setup, data, objective, min_ll) {
  best <- runs[[best_run]]
  n <- length(runs)
  if (best$convergence != 0L) {
    warning("the optimiser did not converge from the best of ", n,
            if (n == 1L) " start" else " starts", " (nlminb: ", best$message,
            "); the estimates may not be a maximum of the log-likelihood", call. = FALSE)
  }
  converged <- which(vapply(runs, `[[`, 0L, "convergence") == 0L)
  # Runs that reach the best value at other parameters: a flat likelihood.
  if (best$convergence == 0L) {
    for (k in setdiff(converged, best_run)) {
      if (abs(runs[[k]]$objective - best$objective) > 1e-4) next
      gap <- abs(runs[[k]]$par - best$par)
      if (max(gap) <= 0.01) next
      name <- names(fitted$coefficients)[[which.max(gap)]]
      warning("starts ", min(k, best_run), " and ", max(k, best_run),
              " reach the same log-likelihood at different parameters (", name,
              " differs by ", format(signif(max(gap), 2)),
              "): the data may not identify all parameters", call. = FALSE)
      break
    }
    lower <- converged[vapply(runs[converged], `[[`, 0, "objective") > best$objective + 0.01]
    if (length(lower)) {
      warning(length(lower), " of ", n, " starts converged to a lower maximum of the ",
              "log-likelihood than the best (", format(round(-best$objective, 2), nsmall = 2),
              "); the best may also be a local maximum", call. = FALSE)
    }
  }
  if (!is.null(weakest)) {
    warning("the Hessian of the log-likelihood at the estimates is not positive definite",
            if (!is.na(weakest)) paste0(" (flattest along ", names(fitted$coefficients)[[weakest]], ")"),
            ": standard errors are NA", call. = FALSE)
  }
  faster <- faster_than_t0(setup, fitted$coefficients, data)
  early <- sum(faster)
  if (early > 0L) {
    warning(early, if (early == 1L) " trial is" else " trials are",
            " faster than t0 at the estimates: ", if (early == 1L) "its" else "their",
            " log-likelihood is the floor min_ll = ", format(signif(min_ll, 4)), call. = FALSE)
  }
  # Other trials the estimates make (nearly) impossible, such as all of them
  # when a fit is stranded where the likelihood is flat at the floor.
  floored <- sum(!faster & objective(fitted$coefficients, per_trial = TRUE) <= min_ll + 1e-8)
  if (floored > 0L) {
    warning(floored, if (early > 0L) " other", if (floored == 1L) " trial has" else " trials have",
            " the floor log-likelihood min_ll = ", format(signif(min_ll, 4)),
            " at the estimates: the model gives ", if (floored == 1L) "it" else "them",
            " almost no probability", call. = FALSE)
  }
}

# Trials answered before any accumulator can have started (t0 plus onset).
faster_than_t0 <- function(setup, par, data) {
  map <- setup$map
  if (map$n == 0L || is.null(data$rt)) return(logical(nrow(data)))
  params <- map_parameters(map, par, check = FALSE)
  L <- nrow(params) %/% map$n
  onsets <- map$onsets
  if (is.null(onsets)) {
    onsets <- rep(vapply(map$model$accumulators, function(a) {
      if (a$onset$kind == "absolute") a$onset$value else 0
    }, 0), map$n)
  }
  first <- apply(matrix(params[, "t0"] + onsets, L), 2L, min)
  if (!is.null(map$cell)) first <- first[map$cell]
  responded <- if (is.null(data$R)) TRUE else !is.na(data$R)
  responded & is.finite(data$rt) & data$rt < first
}

# Runs `expr` under `seed` and puts the caller's random state back.
with_seed <- function(seed, expr) {
  if (is.null(seed)) return(expr)
  had <- exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = .GlobalEnv)
  on.exit(if (had) assign(".Random.seed", old, envir = .GlobalEnv) else
    rm(".Random.seed", envir = .GlobalEnv))
  set.seed(seed)
  expr
}

fit_by <- function(model, data, by, start, starts, control, seed, min_ll, call) {
  if (!is.character(by) || length(by) != 1L || !by %in% names(data)) {
    stop("'by' must name a column of the data", call. = FALSE)
  }
  parts <- split(data, data[[by]], drop = TRUE)
  # The value of the by column in each part, kept with its type (names are
  # only strings).
  values <- data[[by]][match(names(parts), as.character(as.factor(data[[by]])))]
  call$by <- NULL
  progress <- progressr::progressor(along = parts)
  fits <- future.apply::future_lapply(parts, function(part) {
    f <- fit_one(model, part, start, starts, control, seed, min_ll, call)
    progress()
    f
  }, future.seed = TRUE)
  structure(fits, by = by, values = values, class = "tervalen_fits")
}

#' @rdname fit
#' @export
print.tervalen_fits <- function(x, ...) {
  cat("Fits of a race model by '", attr(x, "by"), "': ", length(x), " parts\n\n", sep = "")
  print(coef(x))
  invisible(x)
}

#' @rdname fit
#' @export
coef.tervalen_fit <- function(object, ...) object$coefficients

#' @rdname fit
#' @export
vcov.tervalen_fit <- function(object, ...) object$vcov

#' @rdname fit
#' @export
nobs.tervalen_fit <- function(object, ...) object$nobs

#' @rdname fit
#' @export
logLik.tervalen_fit <- function(object, ...) {
  structure(object$loglik, df = length(object$coefficients), nobs = object$nobs,
            class = "logLik")
}

#' @rdname fit
#' @export
print.tervalen_fit <- function(x, ...) {
  cat("Race model fit by maximum likelihood\n")
  cat(sprintf("log-likelihood %.3f on %d trials, %d parameters%s\n\n", x$loglik, x$nobs,
              length(x$coefficients),
              if (x$convergence == 0L) "" else paste0(" (did not converge: ", x$message, ")")))
  print(x$coefficients)
  invisible(x)
}

#' @rdname fit
#' @export
summary.tervalen_fit <- function(object, ...) {
  se <- standard_errors(object)
  table <- cbind(Estimate = object$coefficients, `Std. Error` = se,
                 `z value` = object$coefficients / se)
  natural <- natural_table(object)
  structure(list(coefficients = table, natural = natural$table, loglik = object$loglik,
                 nobs = object$nobs, aic = stats::AIC(object), bic = stats::BIC(object),
                 convergence = object$convergence, message = object$message,
                 runs = object$runs),
            class = "summary.tervalen_fit")
}

# NA, never 0, where the covariance gives no positive variance.
standard_errors <- function(object) {
  v <- diag(object$vcov)
  stats::setNames(ifelse(is.finite(v) & v > 0, sqrt(pmax(v, 0)), NA_real_),
                  names(object$coefficients))
}

# Natural-scale estimates of the coefficients that are parameter values, with
# delta-method standard errors through the transform.
natural_table <- function(object) {
  map <- parameter_map(object$model, object$data, levels = object$xlevels, estimate = FALSE)
  nat <- natural_coefficients(map, object$coefficients)
  j <- nat$jacobian
  se <- sqrt(pmax(diag(j %*% object$vcov %*% t(j)), 0))
  se[!is.finite(se) | se == 0] <- NA_real_
  list(table = cbind(Estimate = nat$values, `Std. Error` = se), natural = nat)
}

#' @rdname fit
#' @export
print.summary.tervalen_fit <- function(x, ...) {
  cat("Race model fit by maximum likelihood\n\n")
  cat("Coefficients (fitting scale):\n")
  stats::printCoefmat(x$coefficients, has.Pvalue = FALSE, na.print = "NA")
  if (nrow(x$natural)) {
    cat("\nParameters (natural scale, delta-method standard errors):\n")
    stats::printCoefmat(x$natural, has.Pvalue = FALSE, na.print = "NA")
  }
  cat(sprintf("\nlog-likelihood %.3f, AIC %.2f, BIC %.2f, %d trials\n", x$loglik, x$aic,
              x$bic, x$nobs))
  best <- sum(abs(x$runs$objective - min(x$runs$objective)) < 1e-6)
  cat(sprintf("%d of %d starts reached the best value; nlminb: %s\n", best, nrow(x$runs),
              x$message))
  invisible(x)
}

#' @rdname fit
#' @export
confint.tervalen_fit <- function(object, parm, level = 0.95, scale = c("fitting", "natural"),
                                 ...) {
  scale <- match.arg(scale)
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1) {
    stop("'level' must be one number between 0 and 1", call. = FALSE)
  }
  est <- object$coefficients
  z <- stats::qnorm((1 + level) / 2)
  ends <- cbind(est - z * standard_errors(object), est + z * standard_errors(object))
  if (scale == "natural") {
    nat <- natural_table(object)$natural
    keep <- names(nat$values)
    ends <- ends[keep, , drop = FALSE]
    for (name in keep) {
      ends[name, ] <- if (nat$links[[name]] == "mlogit") {
        # One weight against the reference: w = plogis(eta).
        if (nat$one_to_one[[name]]) stats::plogis(ends[name, ]) else NA_real_
      } else inverse_link(nat$links[[name]])(ends[name, ])
    }
  }
  names_all <- rownames(ends)
  if (!missing(parm)) {
    if (is.numeric(parm)) parm <- names_all[parm]
    unknown <- setdiff(parm, names_all)
    if (length(unknown)) {
      stop("'parm' names '", unknown[[1L]], "', which is not ",
           if (scale == "natural") "a parameter with a natural scale" else "a coefficient",
           " of the fit", call. = FALSE)
    }
    ends <- ends[parm, , drop = FALSE]
  }
  probs <- c((1 - level) / 2, (1 + level) / 2)
  colnames(ends) <- paste(format(100 * probs, trim = TRUE, scientific = FALSE, digits = 3), "%")
  ends
}

#' @rdname fit
#' @export
fitted.tervalen_fit <- function(object, ...) {
  stop("a race model has no fitted value per trial; use predict() for the predicted ",
       "response probabilities and response-time quantiles per condition", call. = FALSE)
}

#' @rdname fit
#' @export
residuals.tervalen_fit <- function(object, ...) {
  stop("a race model has no residuals per trial; compare the data with predict() (predicted ",
       "response probabilities and response-time quantiles per condition) or plot()",
       call. = FALSE)
}

#' @rdname fit
#' @export
simulate.tervalen_fit <- function(object, nsim = 1, seed = NULL, ...) {
  trials <- object$data[, setdiff(names(object$data), response_columns(object$data, object$model)),
                        drop = FALSE]
  stats::simulate(object$model, nsim = nsim, seed = seed, pars = object$coefficients,
                  data = trials, ...)
}

#' Observed and predicted responses per condition cell
#'
#' Every trial is evaluated with its own parameters, mapped with the factor
#' levels of the fitted data; a condition cell's defective CDF is the average
#' of its trials' defective CDFs, and its quantiles are read from that
#' average, as observed quantiles pool the cell's trials. Quantiles are
#' found to within 1e-6 times the slowest fitted response time. Observed values come
#' from the same trials, when they have responses (columns `R` and `rt`).
#'
#' The result is a long data frame that plotting packages use directly. With
#' ggplot2, for example, the defective CDFs are
#' `ggplot(subset(p, kind == "cdf" & is.finite(time)), aes(time, probability,
#' colour = response, linetype = source)) + geom_line() + facet_wrap(~ SA)`,
#' and a quantile-probability plot is
#' `ggplot(subset(p, kind == "quantile"), aes(probability, time, shape = source)) + geom_point()`.
#'
#' @param object,x A fit from [fit()].
#' @param newdata Trials to predict for; the fitted data by default.
#' @param conditions Names of the columns that define a condition cell; by
#'   default the columns that the model's formulas, onsets and (used) tags
#'   read, so that other columns of raw data do not split the cells.
#' @param probs Quantile levels of the response time given each response,
#'   between 0 and 1.
#' @param bins A numeric condition column with more than 6 distinct values is
#'   cut at its quantiles into `bins` groups (`Inf` keeps every value).
#' @param times Response times at which the defective CDFs are given; by
#'   default 100 points from the fitted data: 50 evenly from 0 to 1.05 times
#'   the slowest response and 50 at quantiles (0.01 to 0.99) of the response
#'   times.
#'   Time `Inf` is always added (the probability of each response).
#' @param ... Unused.
#' @return A data frame with one row per condition cell, response, kind,
#'   source and point, cells in the order of their condition values (factor
#'   levels, numbers in increasing order). Columns:
#'   \describe{
#'     \item{the condition columns}{The cell's values (binned numeric columns
#'       as factors of intervals; `NA` is a value, such as go trials without
#'       a stop-signal delay).}
#'     \item{`response`}{Factor of the model's response labels and `"none"`
#'       for no response (`NA` if the model has a response called "none").}
#'     \item{`kind`}{`"cdf"`: `probability` is the defective CDF
#'       P(response, response time <= `time`); at `time = Inf` it is the
#'       response's probability in the cell, and the row of response
#'       `"none"` (only at `Inf`) is the share of trials without a response.
#'       `"quantile"`: `time` is the quantile at level `level` of the
#'       response's times, and `probability` is the response's probability,
#'       so that `time` against `probability` is a quantile-probability plot.}
#'     \item{`source`}{`"observed"` (from the trials' responses; observed
#'       quantiles are [stats::quantile()] of type 7, `NA` for a response
#'       the cell never shows) or `"predicted"` (from the fitted model;
#'       `NA` for a response it gives probability 0).}
#'     \item{`level`}{The quantile level of `"quantile"` rows; `NA` otherwise.}
#'     \item{`time`, `probability`}{As described for `kind`.}
#'     \item{`n`}{The number of trials in the cell.}
#'   }
#'   A condition column keeps its name; a column above with the same name
#'   takes a leading dot (`.source` beside a condition column `source`).
#' @examples
#' m <- race_model(
#'   accumulators = list(a = accumulator("lognormal"), b = accumulator("lognormal")),
#'   outcomes = list(A = ~ a, B = ~ b),
#'   parameters = list(meanlog ~ 0 + accumulator + block, sdlog ~ 1, t0 = 0.2))
#' trials <- data.frame(block = factor(rep(c("x", "y"), 150)))
#' truth <- c(meanlog.accumulatora = -0.5, meanlog.accumulatorb = -0.2,
#'            meanlog.blocky = 0.3, sdlog = log(0.5))
#' f <- fit(m, simulate(m, pars = truth, data = trials, seed = 1), starts = 1)
#' p <- predict(f)
#' # Response probabilities and no-response shares, observed and predicted
#' subset(p, kind == "cdf" & time == Inf)
#' # Median response times
#' subset(p, kind == "quantile" & level == 0.5)
#' @export
predict.tervalen_fit <- function(object, newdata = NULL, conditions = NULL,
                                 probs = c(0.1, 0.3, 0.5, 0.7, 0.9), bins = 4L, times = NULL,
                                 ...) {
  data <- as_trials(if (is.null(newdata)) object$data else newdata)
  probs <- check_probs(probs)
  if (!is.null(times)) times <- check_times(times)
  cells <- condition_cells(object$model, data, conditions, bins)
  prediction_frame(object, data, cells, probs, times)$frame
}

# The plot type asked for (the default "cdf"), after checking it and free_y.
check_plot_type <- function(type, free_y) {
  if (identical(type, c("cdf", "qp"))) type <- "cdf"
  if (!is.character(type) || length(type) != 1L || !type %in% c("cdf", "qp")) {
    stop("'type' must be \"cdf\" (defective CDFs) or \"qp\" (quantile-probability plot)",
         call. = FALSE)
  }
  if (!is.logical(free_y) || length(free_y) != 1L || is.na(free_y)) {
    stop("'free_y' must be TRUE or FALSE", call. = FALSE)
  }
  type
}

#' Observed against predicted responses of a fit
#'
#' `type = "cdf"` draws one panel per condition cell, in the order of the
#' condition values (factor levels, numbers in increasing order): for each
#' response, the observed proportion of the cell's trials with that response
#' by each time (thin steps) and the fitted model's prediction for the same
#' trials (thick dashed lines). Each panel's title gives its condition
#' values, its number of trials and, when the data or the model allow no
#' response, the observed and predicted shares of trials without one.
#'
#' `type = "qp"` draws a quantile-probability plot: for each response in
#' each cell, the quantiles of its response times (y) against its
#' probability in the cell (x); observed as filled points, predicted as
#' crosses joined across cells for each quantile level. Responses are told
#' apart by colour. All cells share one panel unless `by` splits them; the
#' lines are meant to follow what changes the probabilities (difficulty,
#' correct against error responses), so conditions that change the times at
#' similar probabilities (such as a speed-accuracy instruction) are best
#' given to `by`.
#'
#' The plots are drawn with base graphics from [predict.tervalen_fit()]; its
#' data frame serves for plots of one's own.
#'
#' @param x A fit from [fit()].
#' @param type `"cdf"` for defective CDFs per condition cell, `"qp"` for a
#'   quantile-probability plot.
#' @param conditions,bins As in [predict.tervalen_fit()]: the columns that
#'   define a cell (by default those the model uses).
#' @param times Time grid of the defective CDFs; by default as in
#'   [predict.tervalen_fit()], 100 points from the fitted data's response
#'   times.
#' @param free_y If `TRUE` (the default), each panel's y axis runs from 0 to
#'   a little above that panel's highest defective CDF, so that rare
#'   responses (errors, responses on stop-signal trials) are readable; if
#'   `FALSE`, every panel runs from 0 to 1, for comparisons of heights across
#'   panels.
#' @param probs Quantile levels of the quantile-probability plot.
#' @param by Condition columns that split the quantile-probability plot into
#'   panels, one per combination of their values (in the order of those
#'   values), on a common time axis; `NULL` (the default) draws one panel.
#' @param ... Passed to [graphics::plot()] for each panel (such as `xlim` or
#'   `main`).
#' @return Invisibly, what was drawn: a list with `panels`, a data frame with
#'   one row per panel in drawing order (for `"cdf"`: the condition values,
#'   `n`, the observed and predicted no-response shares, the top of the y
#'   axis `ymax` and the `title`; for `"qp"`: the values of `by`, `n` and
#'   the `title`), and `data`, the rows of [predict.tervalen_fit()] that were
#'   drawn.
#' @examples
#' m <- race_model(
#'   accumulators = list(a = accumulator("lognormal"), b = accumulator("lognormal")),
#'   outcomes = list(A = ~ a, B = ~ b),
#'   parameters = list(meanlog ~ 0 + accumulator + block, sdlog ~ 1, t0 = 0.2))
#' trials <- data.frame(block = factor(rep(c("x", "y"), 150)))
#' truth <- c(meanlog.accumulatora = -0.5, meanlog.accumulatorb = -0.2,
#'            meanlog.blocky = 0.3, sdlog = log(0.5))
#' f <- fit(m, simulate(m, pars = truth, data = trials, seed = 1), starts = 1)
#' plot(f)
#' plot(f, type = "qp")
#' plot(f, type = "qp", by = "block")
#' @export
plot.tervalen_fit <- function(x, type = c("cdf", "qp"), conditions = NULL, times = NULL,
                              bins = 4L, free_y = TRUE, probs = c(0.1, 0.3, 0.5, 0.7, 0.9),
                              by = NULL, ...) {
  type <- check_plot_type(type, free_y)
  cells <- condition_cells(x$model, x$data, conditions, bins)
  if (type == "cdf") {
    if (!is.null(times)) times <- check_times(times)
    plot_cdf(x, prediction_frame(x, x$data, cells, numeric(0), times), free_y, ...)
  } else {
    plot_qp(x, prediction_frame(x, x$data, cells, check_probs(probs), numeric(0)), by, ...)
  }
}

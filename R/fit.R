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
    if (is.factor(labels)) labels <- as.character(labels)
    if (!is.character(labels) && !all(is.na(labels))) {
      stop("data column '", r, "' must hold response labels (character or factor)", call. = FALSE)
    }
    unknown <- which(!is.na(labels) & !labels %in% model$labels)
    if (length(unknown) > 0L) {
      stop("data column '", r, "' has '", labels[[unknown[[1L]]]], "' in trial ", unknown[[1L]],
           ", which is not a response of the model (", paste(model$labels, collapse = ", "), ")",
           call. = FALSE)
    }
    times <- data[[rt]]
    if (!is.numeric(times) && !(is.logical(times) && all(is.na(times)))) {
      stop("data column '", rt, "' must be numeric", call. = FALSE)
    }
    # NaN is no missing value here: it is what a failed computation leaves.
    bad <- which(is.nan(times) | (!is.na(times) & times < 0))
    if (length(bad) > 0L) {
      stop("data column '", rt, "' has ", format(times[[bad[[1L]]]]), " in trial ", bad[[1L]],
           "; response times are at least 0 (NA when not observed)", call. = FALSE)
    }
  }
  check_bounds(data)
  invisible(data)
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
    map <- if (is.null(pars)) parameter_map(model, data) else evaluation_map(model, data, pars)
    list(map = map,
         data = observed_data_list(data, model$prep, onsets = map$onsets, max_rank = model$ranks))
  })
  list(map = prepared$map, context = cached_context(model$prep), data = prepared$data)
}

#' Per-trial log-likelihoods of a described model
#'
#' @param model A model from [race_model()].
#' @param pars Named numeric vector of the model's free parameters, on the
#'   scale of [parameter_names()] (after transforms).
#' @param data Data frame of trials: the columns the parameter formulas and
#'   onsets use, the observed response `R` (a label of the model or `NA` for
#'   no response) and its time `rt`; optionally censoring (`LC`, `UC` and
#'   `missingness`), truncation (`LT`, `UT`) and a known `component`.
#'   Under truncation a trial counts only when its response time lies in
#'   `[LT, UT]`; one outside, or one with no response time that is not
#'   censored, is impossible.
#' @param min_ll Smallest log-likelihood reported for one trial, on every
#'   path (`-Inf` reports impossible trials as `-Inf`).
#' @return Numeric vector with one log-likelihood per trial.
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
#' pool completes (`~ a & p` beside `~ p`); an outcome that can happen at time
#' 0 through a not (`~ !b`,
#' when `b` may never finish); an outcome `TRUE` listed after an outcome that
#' can also happen at time 0 (one with a not). Ranked trials of models whose accumulators are
#' started by a common source, or with an outcome `TRUE`, are refused too.
#' An outcome `TRUE` happens at time 0 on every trial: a trial observed with
#' it at time 0 gets log-likelihood 0 (a probability, not a density).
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
#' @examples
#' m <- race_model(
#'   accumulators = list(a = accumulator("lognormal"), b = accumulator("lognormal")),
#'   outcomes = list(A = ~ a, B = ~ b),
#'   parameters = list(meanlog ~ 0 + accumulator, sdlog ~ 1, t0 = 0.2))
#' pars <- c(meanlog.accumulatora = -0.5, meanlog.accumulatorb = -0.2, sdlog = log(0.5))
#' d <- simulate(m, pars = pars, data = 100, seed = 1)
#' sum(loglik(m, pars, d))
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

#' A fast log-likelihood function of the parameters
#'
#' Compiles the model and prepares the data once; the returned function then
#' only maps parameters and evaluates, which is what optimisers and samplers
#' call many times.
#'
#' @inheritParams loglik
#' @return A function `f(pars, per_trial = FALSE)` giving the summed (or
#'   per-trial) log-likelihood; its attribute "parameter_names" lists the
#'   parameters in order. Parameter values that map outside a parameter's
#'   range give the floor `min_ll` per trial rather than an error.
#' @examples
#' m <- race_model(
#'   accumulators = list(a = accumulator("gamma"), b = accumulator("gamma")),
#'   outcomes = list(A = ~ a, B = ~ b),
#'   parameters = list(shape ~ 1, rate ~ 0 + accumulator, t0 = 0.1))
#' pars <- c(shape = log(3), rate.accumulatora = log(8), rate.accumulatorb = log(6))
#' d <- simulate(m, pars = pars, data = 200, seed = 2)
#' f <- make_loglik(m, d)
#' f(pars)
#' @export
make_loglik <- function(model, data, min_ll = log(1e-10)) {
  loglik_function(likelihood_setup(model, data), check_min_ll(min_ll))
}

loglik_function <- function(setup, min_ll) {
  names_all <- setup$map$names
  force(setup)
  f <- function(pars, per_trial = FALSE) {
    # A function restored from a saved session holds a handle without its
    # compiled model.
    if (!context_valid(setup$context)) setup$context <<- cached_context(setup$map$model$prep)
    values <- check_pars(pars, names_all)
    params <- map_parameters(setup$map, values, check = FALSE)
    # Values outside a parameter's range make a trial impossible, not an error.
    bad <- out_of_range_trials(setup$map, values)
    ok <- if (!is.null(bad)) !bad
    ll <- loglik_context(setup$context, params, setup$data, ok = ok, min_ll = min_ll)
    if (isTRUE(per_trial)) ll else sum(ll)
  }
  attr(f, "parameter_names") <- names_all
  f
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
  L <- length(model$accumulators)
  labels <- model$labels
  function(trial, label, time) {
    if (length(trial) == 0L) return(numeric(0))
    m <- length(trial)
    rows <- as.vector(outer(seq_len(L), (trial - 1L) * L, `+`))
    label <- rep_len(as.integer(label), m)
    time <- rep_len(as.double(time), m)
    finite <- is.finite(time)
    # Built as a list: data.frame() would cost more than evaluating a few
    # hundred trials, once per root-finding step. Censoring codes 1 and 2 are
    # left and right.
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
    observed <- observed_data_list(query, model$prep, onsets = map$onsets[rows],
                                   max_rank = model$ranks)
    exp(loglik_context(context, params[rows, , drop = FALSE], observed, min_ll = -Inf))
  }
}

#' Predicted response probabilities of a described model
#'
#' @inheritParams loglik
#' @param data Data frame of trials with the columns the parameter formulas
#'   and onsets use (observed responses, if present, are ignored).
#' @return A matrix with one row per trial and one column per response label,
#'   plus a column `"none"` for the probability of no response.
#' @export
response_probabilities <- function(model, pars, data) {
  check_model(model)
  data <- as_trials(data)
  map <- cached_evaluation_map(model, data, pars)
  params <- map_parameters(map, check_pars(pars, map$names))
  labels <- model$labels
  n <- nrow(data)
  if (n == 0L) {
    return(matrix(numeric(0), 0L, length(labels) + 1L, dimnames = list(NULL, c(labels, "none"))))
  }
  cdf <- trial_cdf(model, map, params)
  # No response is evaluated as its own observation, not as what the labels
  # leave, so that a fault in either shows as a sum away from 1.
  label <- c(seq_along(labels), NA)
  p <- cdf(rep(seq_len(n), each = length(label)), rep(label, n), Inf)
  matrix(p, n, length(label), byrow = TRUE, dimnames = list(NULL, c(labels, "none")))
}

# A fit's predictions per condition cell. Trials with the same parameters
# and onsets are evaluated once; a cell's defective CDF is the average of its
# trials' (as the observed proportions pool them). `cdf(cell, label, time)`
# evaluates vectors of cells in one likelihood call, `grid(times)` every
# cell and label at each time (an array time x label x cell).
cell_predictions <- function(object, data, cells) {
  model <- object$model
  pars <- object$coefficients
  map <- cached_evaluation_map(model, data, pars, levels = object$xlevels)
  params <- map_parameters(map, check_pars(pars, map$names))
  n <- nrow(data)
  # A trial's parameters follow from the design rows it uses and its onsets.
  columns <- lapply(map$formulas, function(f) matrix(f$index, n))
  columns <- unlist(lapply(columns, function(x) lapply(seq_len(ncol(x)), function(j) x[, j])),
                    recursive = FALSE)
  if (!is.null(map$onsets)) {
    onsets <- matrix(map$onsets, n, byrow = TRUE)
    columns <- c(columns, lapply(seq_len(ncol(onsets)), function(j) onsets[, j]))
  }
  type <- if (length(columns)) row_codes(columns) else rep(1L, n)
  representative <- match(seq_len(max(type)), type)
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

#' Fit a described model by maximum likelihood
#'
#' Maximises the log-likelihood on the transformed parameter scale with
#' [stats::nlminb()] from several starting points, and takes standard errors
#' from the numerical Hessian at the best of them.
#'
#' @inheritParams loglik
#' @param start Named starting values on the transformed scale; by default
#'   starts from the response times (t0 below the fastest, each family's
#'   location and spread from the times after it), checked against the
#'   likelihood, else 0 for every parameter.
#' @param starts Number of starting points: the first is `start`, the others
#'   add normal noise (sd 0.5) to it.
#' @param by Optional name of a column that splits the data (for example
#'   `"subject"`); each part is fitted separately through
#'   [future.apply::future_lapply()], so a [future::plan()] set by the user
#'   spreads the fits, with progress reported through `progressr`.
#' @param control Passed to [stats::nlminb()].
#' @param seed Seed of the random starting points.
#' @return A `tervalen_fit` object (a `tervalen_fits` list with `by`); its
#'   `xlevels` keep the factor levels of the fitted data per formula, with
#'   which predictions map new or partial data.
#' @examples
#' m <- race_model(
#'   accumulators = list(a = accumulator("lognormal"), b = accumulator("lognormal")),
#'   outcomes = list(A = ~ a, B = ~ b),
#'   parameters = list(meanlog ~ 0 + accumulator, sdlog ~ 1, t0 = 0.2))
#' truth <- c(meanlog.accumulatora = -0.5, meanlog.accumulatorb = -0.2, sdlog = log(0.5))
#' d <- simulate(m, pars = truth, data = 300, seed = 1)
#' f <- fit(m, d, starts = 2)
#' summary(f)
#' @export
fit <- function(model, data, start = NULL, starts = 3L, by = NULL, control = list(),
                seed = 1L, min_ll = log(1e-10)) {
  check_model(model)
  if (!is.numeric(starts) || length(starts) != 1L || is.na(starts) || starts < 1) {
    stop("'starts' must be a whole number of at least 1", call. = FALSE)
  }
  if (!is.null(by)) return(fit_by(model, data, by, start, starts, control, seed, min_ll))
  if (is.data.frame(data) && nrow(data) == 0L) stop("'data' has no trials", call. = FALSE)
  setup <- likelihood_setup(model, data)
  check_known_components(model, data)
  min_ll <- check_min_ll(min_ll)
  objective <- loglik_function(setup, min_ll)
  names_all <- attr(objective, "parameter_names")
  if (length(names_all) == 0L) stop("the model has no free parameters to fit", call. = FALSE)
  start <- if (is.null(start)) data_start(model, setup, data, objective, min_ll) else
    check_pars(start, names_all)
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
                      message = vapply(runs, `[[`, "", "message"))),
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
  if (map$n == 0L || is.null(data$rt)) return(logical(map$n))
  params <- map_parameters(map, par, check = FALSE)
  L <- nrow(params) %/% map$n
  onsets <- map$onsets
  if (is.null(onsets)) {
    onsets <- rep(vapply(map$model$accumulators, function(a) {
      if (a$onset$kind == "absolute") a$onset$value else 0
    }, 0), map$n)
  }
  first <- apply(matrix(params[, "t0"] + onsets, L), 2L, min)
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

fit_by <- function(model, data, by, start, starts, control, seed, min_ll) {
  if (!is.character(by) || length(by) != 1L || !by %in% names(data)) {
    stop("'by' must name a column of the data", call. = FALSE)
  }
  parts <- split(data, data[[by]], drop = TRUE)
  progress <- progressr::progressor(along = parts)
  fits <- future.apply::future_lapply(parts, function(part) {
    f <- fit(model, part, start = start, starts = starts, control = control, seed = seed,
             min_ll = min_ll)
    progress()
    f
  }, future.seed = TRUE)
  structure(fits, by = by, class = "tervalen_fits")
}

#' @export
print.tervalen_fits <- function(x, ...) {
  cat("Fits of a race model by '", attr(x, "by"), "': ", length(x), " parts\n\n", sep = "")
  print(coef(x))
  invisible(x)
}

#' @export
coef.tervalen_fits <- function(object, ...) {
  do.call(rbind, lapply(object, coef))
}

#' @export
coef.tervalen_fit <- function(object, ...) object$coefficients

#' @export
vcov.tervalen_fit <- function(object, ...) object$vcov

#' @export
nobs.tervalen_fit <- function(object, ...) object$nobs

#' @export
logLik.tervalen_fit <- function(object, ...) {
  structure(object$loglik, df = length(object$coefficients), nobs = object$nobs,
            class = "logLik")
}

#' @export
print.tervalen_fit <- function(x, ...) {
  cat("Race model fit by maximum likelihood\n")
  cat(sprintf("log-likelihood %.3f on %d trials, %d parameters%s\n\n", x$loglik, x$nobs,
              length(x$coefficients),
              if (x$convergence == 0L) "" else paste0(" (did not converge: ", x$message, ")")))
  print(x$coefficients)
  invisible(x)
}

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

#' @export
fitted.tervalen_fit <- function(object, ...) {
  stop("a race model has no fitted value per trial; use predict() for the predicted ",
       "response probabilities and response-time quantiles per condition", call. = FALSE)
}

#' @export
residuals.tervalen_fit <- function(object, ...) {
  stop("a race model has no residuals per trial; compare the data with predict() (predicted ",
       "response probabilities and response-time quantiles per condition) or plot()",
       call. = FALSE)
}

#' @export
simulate.tervalen_fit <- function(object, nsim = 1, seed = NULL, ...) {
  trials <- object$data[, setdiff(names(object$data), response_columns(object$data, object$model)),
                        drop = FALSE]
  stats::simulate(object$model, nsim = nsim, seed = seed, pars = object$coefficients,
                  data = trials, ...)
}

#' Predicted response probabilities and response-time quantiles
#'
#' Every trial is evaluated with its own parameters, mapped with the factor
#' levels of the fitted data; a condition cell's defective CDF is the average
#' of its trials' defective CDFs, and its quantiles are read from that
#' average, as observed quantiles pool the cell's trials. Quantiles are
#' found to within 1e-6 times the slowest fitted response time.
#'
#' @param object A fit from [fit()].
#' @param newdata Trials to predict for; the fitted data by default.
#' @param conditions Columns that define a condition cell; by default the
#'   columns the model's formulas, onsets and tags use.
#' @param probs Quantile levels of the response times of each response,
#'   between 0 and 1.
#' @param bins A numeric condition column with more than 6 distinct values is
#'   cut at its quantiles into `bins` groups (`Inf` keeps every value).
#' @param ... Unused.
#' @return A data frame with one row per condition cell and response: the
#'   condition columns, `R`, the predicted probability `p` and one column per
#'   quantile of the response time given that response.
#' @export
predict.tervalen_fit <- function(object, newdata = NULL, conditions = NULL,
                                 probs = c(0.1, 0.3, 0.5, 0.7, 0.9), bins = 4L, ...) {
  model <- object$model
  data <- as_trials(if (is.null(newdata)) object$data else newdata)
  if (!is.numeric(probs) || length(probs) == 0L || anyNA(probs) || any(probs <= 0 | probs >= 1)) {
    stop("'probs' must be numbers between 0 and 1 (both excluded)", call. = FALSE)
  }
  cells <- condition_cells(model, data, conditions, bins)
  pred <- cell_predictions(object, data, cells)
  labels <- model$labels
  k <- nrow(cells$table)
  J <- length(labels)
  p <- matrix(pred$cdf(rep(seq_len(k), each = J), rep(seq_len(J), k), Inf), J, k)
  # The tolerance of the quantiles follows the time scale of the fitted data.
  observed <- object$data$rt[is.finite(object$data$rt) & object$data$rt > 0]
  scale <- if (length(observed)) max(observed) else 1
  e <- expand.grid(prob = seq_along(probs), label = seq_len(J), cell = seq_len(k))
  q <- cell_quantiles(pred, e$cell, e$label, probs[e$prob] * p[cbind(e$label, e$cell)], scale)
  q <- matrix(q, length(probs), J * k)
  out <- data.frame(cells$table[rep(seq_len(k), each = J), , drop = FALSE],
                    R = factor(rep(labels, k), levels = labels), p = as.vector(p),
                    t(q), check.names = FALSE, row.names = NULL)
  names(out)[length(cells$conditions) + 2L + seq_along(probs)] <- paste0("q", probs)
  out
}

#' Observed against predicted defective CDFs
#'
#' One panel per condition cell: for each response, the observed proportion
#' of the cell's trials with that response by each time (steps) and the
#' fitted model's prediction for the same trials (lines).
#'
#' @param x A fit from [fit()].
#' @param conditions,bins As in [predict.tervalen_fit()].
#' @param times Time grid of the predictions; by default 100 points over the
#'   observed response times.
#' @param ... Passed to [graphics::plot()].
#' @export
plot.tervalen_fit <- function(x, conditions = NULL, times = NULL, bins = 4L, ...) {
  model <- x$model
  data <- x$data
  groups <- condition_cells(model, data, conditions, bins)
  if (is.null(times)) {
    observed <- data$rt[is.finite(data$rt)]
    times <- seq(0, if (length(observed)) max(observed) * 1.05 else 2, length.out = 100)
  }
  predicted <- cell_predictions(x, data, groups)$grid(times)
  k <- nrow(groups$table)
  old <- graphics::par(mfrow = grDevices::n2mfrow(k), mar = c(4, 4, 2, 1))
  on.exit(graphics::par(old))
  colours <- grDevices::hcl.colors(max(length(model$labels), 2L), "Dark 3")
  for (i in seq_len(k)) {
    in_group <- data[groups$key == i, , drop = FALSE]
    title <- if (length(groups$conditions)) {
      paste(groups$conditions, vapply(groups$table[i, , drop = FALSE], as.character, ""),
            sep = " = ", collapse = ", ")
    } else "all trials"
    graphics::plot(range(times), c(0, 1), type = "n", xlab = "response time",
                   ylab = "P(response, time <= t)", main = title, ...)
    for (j in seq_along(model$labels)) {
      graphics::lines(times, predicted[, j, i], col = colours[[j]], lwd = 2)
      hits <- sort(in_group$rt[!is.na(in_group$R) & in_group$R == model$labels[[j]]])
      if (length(hits)) {
        graphics::lines(c(0, hits, max(times)), c(0, seq_along(hits), length(hits)) / nrow(in_group),
                        type = "s", col = colours[[j]])
      }
    }
    graphics::legend("topleft", legend = model$labels, col = colours[seq_along(model$labels)],
                     lwd = 2, bty = "n")
  }
  invisible(x)
}

# Internal wrappers around the simulation routines. The user-facing model
# builder and simulate/fit functions sit on top of these.

#' Make an empty simulation context
#'
#' The first simulation with a context compiles the prep list into a
#' simulation program and keeps it; later simulations with the same context
#' reuse that program and ignore their prep argument.
#'
#' @return An external pointer.
#' @noRd
new_simulation_context <- function() {
  .Call(`_Tervalen_make_simulation_context_cpp`)
}

#' Simulate trials from a prep list
#'
#' @param prep The prep list describing the model.
#' @param params Numeric matrix with one row per trial and accumulator (the
#'   rows of trial t are consecutive, accumulators in model order); columns
#'   q, t0, the family parameters, then one column per component with a
#'   weight parameter.
#' @param component_index Integer vector with the 1-based component of every
#'   trial, NA to draw it, or NULL to draw all.
#' @param onsets Numeric vector with one onset per row of params, NA to keep
#'   the model's onset, or NULL.
#' @param keep_detail Attach per-trial details as attribute "details".
#' @param keep_component Add a "component" column.
#' @param context A simulation context from new_simulation_context(); a fresh
#'   one by default.
#' @return A data frame with columns trials, R, rt (and R2, rt2, ... for
#'   ranked responses).
#' @noRd
simulate_prep <- function(prep, params, component_index = NULL, onsets = NULL,
                          keep_detail = FALSE, keep_component = FALSE,
                          context = new_simulation_context()) {
  if (is.numeric(params) && is.matrix(params) && storage.mode(params) != "double") {
    storage.mode(params) <- "double"
  }
  .Call(`_Tervalen_simulate_cpp`, prep, context, params, component_index, onsets,
        keep_detail, keep_component)
}

#' Simulate trials from a race model
#'
#' Simulates a response and response time for every trial of a data frame,
#' from a model and a vector of its parameters, with R's random number
#' generators.
#'
#' @param object A model from [race_model()].
#' @param nsim The number of simulated data sets, stacked in the result.
#' @param seed `NULL`, or a seed for [set.seed()]; the random number state is
#'   then restored afterwards, as for [stats::simulate()].
#' @param pars The model's free coefficients; see [parameter_matrix()].
#' @param data A data frame of trials with the columns that the model's
#'   formulas and onsets use, or a number of trials.
#' @param keep_component Add the mixture component of each trial as a column
#'   `component`.
#' @param ... Not used.
#'
#' @details
#' `simulate(model, pars, data)` also works by position. Columns `R`, `rt`
#' (and those of later ranks) already in `data` are replaced.
#'
#' @return The data frame `data` with the columns `R`, a factor of the labels
#'   the model can report (`NA` for no response), and `rt`, the response time
#'   (`NA` when there is no response or a guess keeps no time); with
#'   `ranks > 1` also `R2`, `rt2`, and so on (`NA` where a trial has no
#'   response at that rank); with `nsim > 1` a column `sim` numbers the data
#'   sets.
#'   The attribute `"seed"` holds the random number state used, as for
#'   [stats::simulate()].
#' @seealso [simulate.tervalen_fit()] to simulate from a fit.
#' @examples
#' model <- race_model(
#'   accumulators = list(
#'     left = accumulator("lognormal", match = ~ stimulus == "left"),
#'     right = accumulator("lognormal", match = ~ stimulus == "right")),
#'   outcomes = list(left = ~ left, right = ~ right),
#'   parameters = list(meanlog ~ 0 + match, sdlog ~ 1, t0 = 0.2))
#' trials <- data.frame(stimulus = factor(rep(c("left", "right"), 100)))
#' pars <- c(meanlog.matchFALSE = -0.2, meanlog.matchTRUE = -0.8, sdlog = log(0.5))
#' sim <- simulate(model, pars, trials, seed = 1)
#' head(sim)
#' table(sim$stimulus, sim$R)
#' @importFrom stats simulate
#' @export
simulate.tervalen_model <- function(object, nsim = 1, seed = NULL, pars, data,
                                    keep_component = FALSE, ...) {
  have_pars <- !missing(pars)
  have_data <- !missing(data)
  # simulate(model, pars, data) by position: R matched those values to nsim
  # and seed (or to whichever formals were not named). Without pars or data
  # no simulation can run, so unless both are named, or when the first value
  # is a named vector, read them again in the order object, pars, data.
  check_model(object)
  standard <- c("object", "nsim", "seed", "pars", "data", "keep_component")
  matched <- positional_values(sys.call(), environment(), standard)
  args <- matched$positional
  by_position <- !all(c("pars", "data") %in% matched$named)
  if (length(args) >= 2L && (by_position || is.numeric(args[[2L]]$value) &&
                             !is.null(names(args[[2L]]$value)))) {
    took <- vapply(args, `[[`, "", "formal")
    order <- setdiff(c("object", "pars", "data", "nsim", "seed", "keep_component"),
                     matched$named)[seq_along(args)]
    if ("nsim" %in% took) nsim <- 1
    if ("seed" %in% took) seed <- NULL
    if ("keep_component" %in% took) keep_component <- FALSE
    if ("pars" %in% took) have_pars <- FALSE
    if ("data" %in% took) have_data <- FALSE
    for (k in seq_along(args)[-1L]) assign(order[[k]], args[[k]]$value)
    have_pars <- have_pars || "pars" %in% order
    have_data <- have_data || "data" %in% order
  }
  if (!have_pars) stop("simulate() needs the parameters, 'pars'", call. = FALSE)
  if (!have_data) stop("simulate() needs the trials, 'data'", call. = FALSE)
  if (!is.numeric(nsim) || length(nsim) != 1L || is.na(nsim) || nsim < 1 ||
      nsim != floor(nsim)) {
    stop("'nsim' must be a whole number of at least 1", call. = FALSE)
  }
  if (!isTRUE(keep_component) && !isFALSE(keep_component)) {
    stop("'keep_component' must be TRUE or FALSE", call. = FALSE)
  }
  model <- object
  data <- as_trials(data)
  # Same seed handling as simulate() for lm fits.
  if (!exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    rng_state <- get(".Random.seed", envir = .GlobalEnv)
  } else {
    old_seed <- get(".Random.seed", envir = .GlobalEnv)
    on.exit(assign(".Random.seed", old_seed, envir = .GlobalEnv))
    set.seed(seed)
    rng_state <- structure(seed, kind = as.list(RNGkind()))
  }
  trials <- data[, setdiff(names(data), response_columns(data, model)), drop = FALSE]
  if (nsim > 1) {
    trials <- trials[rep(seq_len(nrow(trials)), times = nsim), , drop = FALSE]
    rownames(trials) <- NULL
  }
  map <- evaluation_map(model, trials, pars)
  params <- map_parameters(map, check_pars(pars, map$names))
  sim <- simulate_prep(model$prep, params, onsets = map$onsets,
                       keep_component = keep_component)
  out <- trials
  if (nsim > 1) out$sim <- rep(seq_len(nsim), each = nrow(data))
  rank_suffix <- c("", if (model$ranks > 1L) seq.int(2L, model$ranks))
  for (suffix in rank_suffix) {
    out[[paste0("R", suffix)]] <- factor(sim[[paste0("R", suffix)]], levels = model$labels)
    out[[paste0("rt", suffix)]] <- sim[[paste0("rt", suffix)]]
  }
  if (keep_component) {
    ids <- if (is.null(model$mixture)) "__default__" else model$mixture$ids
    out$component <- factor(sim$component, levels = ids)
  }
  attr(out, "seed") <- rng_state
  out
}

# Response columns of an earlier data set that a simulation replaces.
response_columns <- function(data, model) {
  intersect(names(data), c("R", "rt", "sim",
                           paste0(c("R", "rt"), rep(seq_len(max(model$ranks, 1L))[-1L], each = 2L))))
}

# The formals that received positional arguments of a call, in order, with
# their values, and the formals that were named.
positional_values <- function(call, frame, formal_order) {
  given <- names(as.list(call))[-1L]
  if (is.null(given)) given <- rep("", length(call) - 1L)
  named <- formal_order[stats::na.omit(pmatch(given[nzchar(given)], formal_order))]
  positional <- setdiff(formal_order, named)[seq_len(sum(!nzchar(given)))]
  list(named = named, positional = lapply(positional[!is.na(positional)], function(f) {
    list(formal = f, value = if (f == "object") NULL else get(f, envir = frame))
  }))
}

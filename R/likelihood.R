# Internal wrappers around the likelihood routines: the context, the
# observed-data list built from a trials data frame, per-trial
# log-likelihoods and predicted label probabilities. The user-facing fit
# functions sit on top of these.

#' Compile a prep list into a likelihood context
#' @return An external pointer.
#' @noRd
new_likelihood_context <- function(prep, diagnostics = FALSE) {
  .Call(`_Tervalen_semantic_make_likelihood_context_prep_cpp`, prep, diagnostics)
}

# Outcome labels of a prep list in code order (a repeated name counts once).
prep_outcome_labels <- function(prep) unique(names(prep$outcomes))

prep_component_ids <- function(prep) as.character(prep$components$ids)

prep_leaf_count <- function(prep) length(prep$accumulators)

# Codes of `values` (factor, character or NULL) among `levels`; NA stays NA.
# `what` names the column in the message about a value that is not a level.
level_codes <- function(values, levels, what, kind) {
  if (is.factor(values)) {
    # Through the levels: a text per trial would cost more than the codes.
    at <- match(levels(values), levels)
    codes <- as.integer(values)
    if (!anyNA(at[tabulate(codes, length(at)) > 0L])) return(at[codes])
    values <- as.character(values)
  }
  if (!is.character(values) && !(is.logical(values) && all(is.na(values)))) {
    stop("data column '", what, "' must hold ", kind, " names (character or factor)",
         call. = FALSE)
  }
  codes <- match(values, levels)
  bad <- which(!is.na(values) & is.na(codes))
  if (length(bad) > 0L) {
    stop("data column '", what, "' has '", values[[bad[[1L]]]], "' in trial ", bad[[1L]],
         ", which is not ", kind, " of the model (", paste(levels, collapse = ", "), ")",
         call. = FALSE)
  }
  as.integer(codes)
}

numeric_column <- function(data, name, default, n) {
  if (!name %in% names(data)) return(rep(as.double(default), n))
  x <- data[[name]]
  if (is.logical(x) && all(is.na(x))) return(rep(NA_real_, n))
  if (!is.numeric(x)) stop("data column '", name, "' must be numeric", call. = FALSE)
  as.double(x)
}

censoring_codes <- c(left = 1L, right = 2L, both = 3L)

#' The observed-data list of a trials data frame
#'
#' @param data Data frame, one row per trial: labels in `R` (and `R2`, ...
#'   for ranked data), response times in `rt` (`rt2`, ...); optional `LT`,
#'   `UT` (truncation bounds), `LC`, `UC` (upper edge of left censoring,
#'   lower edge of right censoring) and `missingness` ("left", "right",
#'   "both", the codes 1, 2, 3, or NA) for censored trials with a missing
#'   `rt`; optional `component` (component ids, NA for unknown).
#' @param prep The model's prep list (labels, components and leaf count).
#' @param onsets Optional per-row onsets (one per trial and accumulator).
#' @param max_rank Ranks recorded per trial.
#' @param expand Optional 1-based trial index per result element.
#' @param cells Optional condition cell of every trial (1-based, numbered as
#'   the rows of a parameter map with `cells`); the list then holds one row per
#'   trial, and `onsets` one value per cell and accumulator (`cell_count`
#'   cells).
#' @return A list of per-row columns with the attributes "layout_cols",
#'   "label_cols", "time_cols", "max_rank" (and "expand"; with cells "cells",
#'   "cell_count" and "cell_onsets").
#' @noRd
observed_data_list <- function(data, prep, onsets = NULL, max_rank = 1L, expand = NULL,
                               cells = NULL, cell_count = max(cells, 0L)) {
  if (!is.data.frame(data)) stop("'data' must be a data frame of trials", call. = FALSE)
  labels <- prep_outcome_labels(prep)
  ids <- prep_component_ids(prep)
  L <- prep_leaf_count(prep)
  n <- nrow(data)
  per_row <- if (is.null(cells)) function(x) rep(x, each = L) else identity
  cols <- list()
  cell_onsets <- NULL
  if (!is.null(cells)) {
    cell_onsets <- if (!is.null(onsets)) as.double(onsets)
    onsets <- NULL
  }

  # Without the column every trial's component is unknown (for a model of
  # one component, that one).
  if ("component" %in% names(data)) {
    cols$component <- per_row(level_codes(data$component, ids, "component", "a component"))
  }

  if (!is.null(onsets)) {
    if (!is.numeric(onsets) || length(onsets) != n * L) {
      stop("'onsets' must hold one number per trial and accumulator (", n * L, ")",
           call. = FALSE)
    }
    cols$onset <- as.double(onsets)
  }

  bounds <- c("LT", "UT", "LC", "UC", "missingness")
  if (any(bounds %in% names(data))) {
    lt <- numeric_column(data, "LT", 0, n)
    ut <- numeric_column(data, "UT", Inf, n)
    m <- if ("missingness" %in% names(data)) data$missingness else rep(NA_integer_, n)
    if (is.factor(m)) m <- as.character(m)
    if (is.character(m)) {
      codes <- censoring_codes[m]
      bad <- which(!is.na(m) & is.na(codes))
      if (length(bad) > 0L) {
        stop("data column 'missingness' has '", m[[bad[[1L]]]], "' in trial ", bad[[1L]],
             "; use \"left\", \"right\", \"both\" or NA", call. = FALSE)
      }
      m <- unname(codes)
    } else if (is.numeric(m) || is.logical(m)) {
      if (any(!is.na(m) & !m %in% 1:3)) {
        stop("data column 'missingness' must hold 1, 2, 3 or NA", call. = FALSE)
      }
      m <- as.integer(m)
    } else {
      stop("data column 'missingness' must be character or integer", call. = FALSE)
    }
    cols$LT <- per_row(lt)
    cols$UT <- per_row(ut)
    cols$LC <- per_row(numeric_column(data, "LC", 0, n))
    cols$UC <- per_row(numeric_column(data, "UC", Inf, n))
    cols$missingness <- per_row(m)
  }

  max_rank <- as.integer(max_rank)
  suffixes <- c("", if (max_rank > 1L) seq.int(2L, max_rank))
  for (s in suffixes) {
    r_name <- paste0("R", s)
    rt_name <- paste0("rt", s)
    if (!r_name %in% names(data)) stop("'data' has no column '", r_name, "'", call. = FALSE)
    if (!rt_name %in% names(data)) stop("'data' has no column '", rt_name, "'", call. = FALSE)
    cols[[r_name]] <- per_row(level_codes(data[[r_name]], labels, r_name, "an outcome label"))
    cols[[rt_name]] <- per_row(numeric_column(data, rt_name, NA_real_, n))
  }

  layout_names <- c("component", "onset", bounds)
  structure(cols,
            layout_cols = stats::setNames(match(layout_names, names(cols)), layout_names),
            label_cols = match(paste0("R", suffixes), names(cols)),
            time_cols = match(paste0("rt", suffixes), names(cols)),
            max_rank = max_rank,
            expand = if (!is.null(expand)) as.integer(expand),
            cells = if (!is.null(cells)) as.integer(cells),
            cell_count = if (!is.null(cells)) as.integer(cell_count),
            cell_onsets = cell_onsets)
}

#' Per-trial log-likelihoods
#'
#' @param context From new_likelihood_context().
#' @param params Parameter matrix (one row per trial and accumulator).
#' @param data From observed_data_list(); passing the same object again
#'   reuses the engine's schedule of it.
#' @param ok Optional logical per trial; FALSE gives `min_ll`.
#' @param min_ll Smallest log-likelihood reported.
#' @noRd
loglik_context <- function(context, params, data, ok = NULL, min_ll = log(1e-10)) {
  .Call(`_Tervalen_semantic_loglik_context_cpp`, context, params, data, ok, min_ll)
}

#' Predicted probability of each outcome label, averaged over the parameter
#' blocks of `query`
#' @noRd
response_probabilities_context <- function(context, query) {
  .Call(`_Tervalen_semantic_response_probabilities_context_cpp`, context, query)
}

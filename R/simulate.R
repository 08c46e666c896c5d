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

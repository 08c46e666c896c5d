# Describing a race model: constructors for its parts, race_model() which
# checks them together and builds the prep list, and the print method.

is_name_string <- function(x) is.character(x) && length(x) == 1L && !is.na(x) && nzchar(x)

is_one_sided_formula <- function(x) inherits(x, "formula") && length(x) == 2L

#' Accumulators, chained onsets and pools of a race model
#'
#' `accumulator` describes one accumulator of a [race_model()]: its
#' finishing-time family and when it starts. `after` makes an onset that
#' starts an accumulator when another accumulator or pool finishes. `pool`
#' describes a pool that finishes when `k` of its members have finished.
#'
#' @param dist Family name: `"lognormal"`, `"gamma"`, `"exgauss"`, `"lba"` or
#'   `"rdm"`, in any letter case; see [dacc()] for their parameters (for the
#'   linear ballistic accumulator and the racing diffusion, `B` is the
#'   threshold minus the start-point range `A`).
#' @param onset When the accumulator starts: a fixed time (a number of at
#'   least 0), `after(...)`, or a one-sided formula such as `~ SSD` giving the
#'   onset of every trial from the trials data frame. A trial whose onset is
#'   `NA` (a go trial without stop signal) does not start the accumulator.
#' @param ... Tags: named values that parameter formulas can use as columns,
#'   such as `response = "left"`. A tag can be a single string, number or
#'   logical, or a one-sided formula evaluated in the trials, such as
#'   `match = ~ stimulus == "left"`.
#' @param source The name of the accumulator or pool whose finishing starts
#'   this accumulator.
#' @param lag The time between the source's finishing and this accumulator's
#'   start (at least 0).
#' @param members The names of the pool's members: accumulators or other
#'   pools.
#' @param k How many members must have finished for the pool to finish.
#'
#' @details
#' An accumulator's time is its onset plus its `t0` plus a draw from its
#' family, unless it fails to start (with probability `q`). Chains of onsets
#' and pool memberships must not form cycles; [race_model()] checks the names
#' and the cycles.
#'
#' @return Objects to be used in [race_model()].
#' @seealso [dacc()] for the families and their parameters.
#' @examples
#' accumulator("lba", response = "left")
#' stop <- accumulator("exgauss", onset = ~ SSD)
#' second <- accumulator("gamma", onset = after("first", lag = 0.05))
#' both <- pool(c("left1", "left2"), k = 2)
#' @export
accumulator <- function(dist, onset = 0, ...) {
  if (!is_name_string(dist)) stop("'dist' must be a single distribution name", call. = FALSE)
  family <- tolower(dist)
  if (!family %in% names(acc_family_params)) {
    stop("unknown distribution '", dist, "' (use lognormal, gamma, exgauss, lba or rdm)",
         call. = FALSE)
  }
  if (is.numeric(onset) && !is.object(onset)) {
    if (length(onset) != 1L || is.na(onset) || !is.finite(onset) || onset < 0) {
      stop("a fixed onset must be one finite number of at least 0", call. = FALSE)
    }
    onset <- list(kind = "absolute", value = as.double(onset))
  } else if (is_one_sided_formula(onset)) {
    onset <- list(kind = "column", formula = onset)
  } else if (!inherits(onset, "tervalen_after")) {
    stop("'onset' must be a number, after(...) or a one-sided formula such as ~ SSD",
         call. = FALSE)
  }
  tags <- list(...)
  if (length(tags) > 0L) {
    tag_names <- names(tags)
    if (is.null(tag_names) || any(!nzchar(tag_names))) {
      stop("accumulator tags must be named, as in accumulator(\"lognormal\", response = \"left\")",
           call. = FALSE)
    }
    if (anyDuplicated(tag_names)) {
      stop("accumulator tag '", tag_names[anyDuplicated(tag_names)], "' is given twice",
           call. = FALSE)
    }
    reserved <- intersect(tag_names, c("accumulator", "dist"))
    if (length(reserved) > 0L) {
      stop("'", reserved[[1L]], "' cannot be an accumulator tag", call. = FALSE)
    }
    for (name in tag_names) {
      value <- tags[[name]]
      if (is_one_sided_formula(value)) next
      if (!(is.character(value) || is.numeric(value) || is.logical(value)) ||
          length(value) != 1L || is.na(value)) {
        stop("accumulator tag '", name, "' must be one value (a string, number or logical) ",
             "or a one-sided formula over the trials", call. = FALSE)
      }
    }
  }
  structure(list(dist = family, onset = onset, tags = tags), class = "tervalen_accumulator")
}

#' @rdname accumulator
#' @export
after <- function(source, lag = 0) {
  if (!is_name_string(source)) {
    stop("after() needs the name of an accumulator or pool, as a string", call. = FALSE)
  }
  if (!is.numeric(lag) || length(lag) != 1L || is.na(lag) || !is.finite(lag) || lag < 0) {
    stop("the lag of after() must be one finite number of at least 0", call. = FALSE)
  }
  structure(list(kind = "after", source = source, lag = as.double(lag)),
            class = "tervalen_after")
}

#' @rdname accumulator
#' @export
pool <- function(members, k = 1) {
  if (!is.character(members) || length(members) == 0L || anyNA(members) ||
      any(!nzchar(members))) {
    stop("pool members must be the names of accumulators or pools", call. = FALSE)
  }
  if (!is.numeric(k) || length(k) != 1L || is.na(k) || k < 1 || k != floor(k)) {
    stop("a pool's k must be a whole number of at least 1", call. = FALSE)
  }
  # A k beyond the integer range stays a number, so that race_model() can
  # compare it with the members rather than meet NA.
  structure(list(members = members, k = if (k <= .Machine$integer.max) as.integer(k) else k),
            class = "tervalen_pool")
}

#' An outcome of a race model
#'
#' Describes one outcome of a [race_model()]: the expression over event names
#' that says when it happens and how it is reported.
#'
#' @param expr The expression, written directly (it is not evaluated) or as a
#'   one-sided formula; see [race_model()] for its operators.
#' @param map_to `NULL`, another outcome label under which this outcome is
#'   reported, or `NA`: the outcome is reported as no response.
#' @param guess `NULL`, or a numeric vector of probabilities that sum to 1,
#'   named by outcome labels: when this outcome happens, each label is
#'   reported with its probability.
#' @param rt With `guess`: `"keep"` reports the outcome's time, `"na"` reports
#'   no time (the response label with `rt = NA`).
#' @param components `NULL`, or the names of the mixture components in which
#'   the outcome can happen.
#'
#' @details
#' What is reported changes what the likelihood scores: a trial with a label
#' and a time scores the density of that label at that time, summed over the
#' outcomes and guesses that report it with their time; a trial with a label
#' and `rt = NA` scores the probability of that label at any time, whether
#' the time was dropped by `rt = "na"` or not recorded; a trial without a
#' label scores the probability of no response, including outcomes mapped to
#' `NA`. See [loglik()].
#'
#' @return An object to be used in the `outcomes` of [race_model()].
#' @examples
#' outcome(guard(go, stop))
#' outcome(stop, map_to = NA)
#' outcome(TRUE, guess = c(left = 0.5, right = 0.5), components = "guessing")
#' @export
outcome <- function(expr, map_to = NULL, guess = NULL, rt = c("keep", "na"),
                    components = NULL) {
  if (missing(expr)) stop("outcome() needs an expression over event names", call. = FALSE)
  e <- substitute(expr)
  # A one-sided formula (~ a & b) stands for its right-hand side.
  if (is.call(e) && identical(e[[1L]], as.name("~")) && length(e) == 2L) e <- e[[2L]]
  if (!is.null(map_to) && !(length(map_to) == 1L &&
                             (is.na(map_to) || is_name_string(map_to)))) {
    stop("'map_to' must be one outcome label or NA", call. = FALSE)
  }
  if (!is.null(map_to)) map_to <- as.character(map_to)
  if (!is.null(guess)) {
    if (!is.null(map_to)) stop("an outcome takes 'guess' or 'map_to', not both", call. = FALSE)
    labels <- names(guess)
    if (!is.numeric(guess) || length(guess) == 0L || is.null(labels) || anyNA(labels) ||
        any(!nzchar(labels)) || anyDuplicated(labels)) {
      stop("'guess' must be a numeric vector named by distinct outcome labels", call. = FALSE)
    }
    if (anyNA(guess) || any(guess < 0) || abs(sum(guess) - 1) > 1e-9) {
      stop("the probabilities in 'guess' must be at least 0 and sum to 1", call. = FALSE)
    }
  }
  if (!is.character(rt) || anyNA(rt) || !all(rt %in% c("keep", "na"))) {
    stop("'rt' must be \"keep\" or \"na\"", call. = FALSE)
  }
  rt <- rt[[1L]]
  if (!is.null(components) && (!is.character(components) || length(components) == 0L ||
                               anyNA(components))) {
    stop("'components' must name mixture components", call. = FALSE)
  }
  structure(list(expr = e, map_to = map_to, guess = guess, rt = rt, components = components),
            class = "tervalen_outcome")
}

#' @rdname mixture
#' @export
component <- function(off = NULL) {
  if (!is.null(off) && (!is.character(off) || anyNA(off))) {
    stop("'off' must name accumulators", call. = FALSE)
  }
  structure(list(off = unique(as.character(off))), class = "tervalen_component")
}

#' Mixtures of model components
#'
#' A mixture lets each trial come from one of several components, each of
#' which switches some accumulators off. Its weights are fixed, or estimated
#' as parameters that may depend on the trials.
#'
#' @param ... Two or more named `component()` objects.
#' @param weights Fixed weights, one per component (they are scaled to sum to
#'   1), or `NULL`: the weights are parameters of the model.
#' @param reference With estimated weights, the component whose weight is
#'   what the others leave; the first by default.
#' @param off The names of the accumulators that are switched off (never
#'   start) in this component.
#'
#' @details
#' With estimated weights, each component other than the reference has the
#' parameter `weight` (`weight[name]` for one of them) in the model's
#' `parameters`, on the scale of log odds against the reference: a component
#' with value \eqn{\eta} has weight \eqn{e^\eta / (1 + \sum_j e^{\eta_j})}.
#'
#' A data column `component` naming a trial's component (`NA` where unknown)
#' makes the likelihood of that trial the one of its component; when it names
#' the component of every trial, the weights cannot be estimated and [fit()]
#' stops.
#'
#' @return Objects to be used in [race_model()].
#' @examples
#' model <- race_model(
#'   accumulators = list(a = accumulator("lognormal"), b = accumulator("lognormal")),
#'   outcomes = list(A = ~ a, B = ~ b),
#'   mixture = mixture(engaged = component(), lapse = component(off = "b")),
#'   parameters = list(meanlog ~ 0 + accumulator, sdlog = 0.5, t0 = 0.2,
#'                     weight ~ block))
#' model
#' @export
mixture <- function(..., weights = NULL, reference = NULL) {
  parts <- list(...)
  ids <- names(parts)
  if (length(parts) < 2L || is.null(ids) || anyNA(ids) || any(!nzchar(ids)) ||
      !all(vapply(parts, inherits, logical(1), "tervalen_component"))) {
    stop("mixture() takes two or more named component() objects", call. = FALSE)
  }
  if (anyDuplicated(ids)) {
    stop("component '", ids[anyDuplicated(ids)], "' is given twice", call. = FALSE)
  }
  if ("__default__" %in% ids) stop("'__default__' cannot name a component", call. = FALSE)
  if (!is.null(weights)) {
    if (!is.numeric(weights) || length(weights) != length(ids) || anyNA(weights) ||
        any(!is.finite(weights)) || any(weights < 0) || sum(weights) <= 0) {
      stop("'weights' must hold one non-negative weight per component", call. = FALSE)
    }
    if (!is.null(names(weights))) {
      if (!setequal(names(weights), ids)) {
        stop("the names of 'weights' must be the component names", call. = FALSE)
      }
      weights <- weights[ids]
    }
    weights <- stats::setNames(as.double(weights) / sum(weights), ids)
  }
  if (is.null(reference)) reference <- ids[[1L]]
  if (!is_name_string(reference) || !reference %in% ids) {
    stop("'reference' must name one of the components", call. = FALSE)
  }
  structure(list(ids = ids, off = lapply(parts, `[[`, "off"), weights = weights,
                 reference = reference, sampled = is.null(weights)),
            class = "tervalen_mixture")
}

named_list_of <- function(x, what, class_name, constructor) {
  if (length(x) == 0L) return(list())
  if (!is.list(x) || inherits(x, class_name)) {
    stop("'", what, "' must be a named list of ", constructor, " objects", call. = FALSE)
  }
  ids <- names(x)
  if (is.null(ids) || anyNA(ids) || any(!nzchar(ids))) {
    stop("every element of '", what, "' needs a name", call. = FALSE)
  }
  ok <- vapply(x, inherits, logical(1), class_name)
  if (!all(ok)) {
    stop("element '", ids[!ok][[1L]], "' of '", what, "' is not a ", constructor, " object",
         call. = FALSE)
  }
  x
}

# Names of accumulators, pools and shared triggers share one name space.
check_unique_names <- function(accumulators, pools, triggers) {
  all_ids <- c(names(accumulators), names(pools), names(triggers))
  kinds <- rep(c("accumulator", "pool", "shared trigger"),
               c(length(accumulators), length(pools), length(triggers)))
  dup <- anyDuplicated(all_ids)
  if (dup > 0L) {
    first <- match(all_ids[[dup]], all_ids)
    stop("the name '", all_ids[[dup]], "' is used by ",
         if (kinds[[first]] == kinds[[dup]]) paste("two", paste0(kinds[[dup]], "s")) else
           paste("an", kinds[[first]], "and a", kinds[[dup]]),
         call. = FALSE)
  }
}

# Pools, chained onsets and their members must not depend on themselves.
check_cycles <- function(accumulators, pools) {
  deps <- c(
    lapply(accumulators, function(a) if (identical(a$onset$kind, "after")) a$onset$source),
    lapply(pools, `[[`, "members"))
  state <- stats::setNames(integer(length(deps)), names(deps))
  visit <- function(id, path) {
    if (state[[id]] == 2L) return(invisible())
    if (state[[id]] == 1L) {
      cycle <- c(path[seq.int(match(id, path), length(path))], id)
      stop("accumulators and pools form a cycle: ", paste(cycle, collapse = " -> "),
           call. = FALSE)
    }
    state[[id]] <<- 1L
    for (d in deps[[id]]) visit(d, c(path, id))
    state[[id]] <<- 2L
  }
  for (id in names(deps)) visit(id, character(0))
}

as_outcome <- function(x, label) {
  if (inherits(x, "tervalen_outcome")) return(x)
  if (is.language(x) || is_name_string(x)) return(do.call(outcome, list(x)))
  stop("outcome '", label, "' must be outcome(...), a one-sided formula or an expression",
       call. = FALSE)
}

#' Describe a race model
#'
#' Describes an evidence-accumulation ("race") model: its accumulators,
#' pools, shared triggers, outcomes, mixture and parameters. The description
#' is checked when it is built; errors name the accumulator, pool, outcome or
#' parameter concerned.
#'
#' @param accumulators A named list of [accumulator()] objects; the names
#'   identify the accumulators.
#' @param outcomes A named list of outcomes; the names are the response
#'   labels. Each element is an [outcome()], or a one-sided formula whose
#'   right-hand side is the outcome's expression, such as
#'   `~ guard(go, stop)`.
#' @param pools A named list of [pool()] objects.
#' @param triggers A named list of shared triggers, each a character vector of
#'   accumulator names. The members of a shared trigger fail to start
#'   together, with one probability `q`.
#' @param mixture `NULL`, or a [mixture()] of components.
#' @param parameters A list of formulas and constants that give every
#'   parameter of every accumulator; see Parameters.
#' @param transforms A named character vector that changes the scale on which
#'   parameters are estimated, such as `c(t0 = "identity")`; values are
#'   `"identity"`, `"log"` and `"logit"`.
#' @param ranks The number of responses observed per trial, in order of time
#'   (1 for the usual single response); see [loglik()] for ranked data.
#' @param x A model.
#' @param ... Not used.
#'
#' @details
#' ## Outcomes
#' An outcome's expression is written over event names, the names of
#' accumulators and pools (a pool's event is its finishing), with `a & b`
#' (both have finished; the outcome happens when the last does), `a | b` (the
#' first of them), `!a` (a never finishes), `guard(a, b)` (a finishes and b
#' has not finished before it; a tie lets it finish), `a & !b` (read as
#' `guard(a, b)`, so `a & !a` is `a`), `TRUE` (happens at time 0) and `FALSE`
#' (never happens). On each trial the outcome that happens first is the
#' response. An outcome can be reported under another label or as no
#' response (`map_to`), or turned into guesses among labels; see [outcome()].
#'
#' ## Parameters
#' Every accumulator has a start failure probability `q`, a non-decision time
#' `t0` and the parameters of its family (see [dacc()]; for the linear
#' ballistic accumulator and the racing diffusion, `B` is the threshold minus
#' the start-point range `A`). Elements of `parameters` give them:
#' * a formula such as `meanlog ~ 0 + stimulus:response` gives a parameter of
#'   every accumulator that has it, linear on its estimation scale in the
#'   columns of the trials data frame; `meanlog[a, b] ~ ...` gives it for
#'   accumulators `a` and `b` only. Besides the data columns, formulas can use
#'   `accumulator` (a factor of accumulator names) and the accumulators' tags
#'   (see [accumulator()]), which is how accumulators are matched to
#'   responses or stimuli. One formula gives one set of coefficients, so the
#'   accumulators it covers share them: that is how parameters are made equal
#'   across accumulators.
#' * a named number such as `t0 = 0.2` or `"sdlog[stop]" = 1` fixes a
#'   parameter on its natural scale.
#'
#' Every parameter of every accumulator must be given exactly once, except
#' `q`, which is 0 where it is not given. The `q` of the members of a shared
#' trigger is one parameter, given by the trigger's name (`q[go] ~ 1`).
#' Mixtures with estimated weights have the parameter `weight` for every
#' component but the reference.
#'
#' Free coefficients are estimated on a transformed scale so that their
#' natural bounds hold: `log` for `t0`, `sdlog`, `shape`, `rate`, `sigma`,
#' `tau`, `B`, `A`, `sv`, `s` and the racing diffusion's `v`; `logit` for
#' `q`; the identity for `meanlog`, `mu` and the linear ballistic
#' accumulator's `v`; mixture weights are log odds against the reference
#' component. Their names, from [parameter_names()], are the parameter (with
#' its accumulators when a formula covers only some), followed after a dot by
#' the column of the formula's design matrix unless the formula has only an
#' intercept, for example `"sdlog"`, `"meanlog.stimulusleft:responseleft"`
#' and `"q[go]"`.
#'
#' @return A model of class `"tervalen_model"`, used by
#'   [`simulate()`][simulate.tervalen_model], [loglik()], [fit()],
#'   [parameter_names()] and [parameter_matrix()]. The `print` method shows
#'   the race: accumulators with their families and onsets, pools, shared
#'   triggers, outcomes, the mixture and the parameters.
#' @seealso [accumulator()], [outcome()], [mixture()],
#'   [simulate.tervalen_model()], [fit()]
#' @examples
#' # A two-choice lognormal race: the accumulator that matches the stimulus is
#' # faster.
#' model <- race_model(
#'   accumulators = list(
#'     left = accumulator("lognormal", match = ~ stimulus == "left"),
#'     right = accumulator("lognormal", match = ~ stimulus == "right")),
#'   outcomes = list(left = ~ left, right = ~ right),
#'   parameters = list(meanlog ~ 0 + match, sdlog ~ 1, t0 = 0.2))
#' model
#'
#' # A linear ballistic accumulator whose threshold (B, above the start-point
#' # range A) depends on an instruction column, as in speed-accuracy designs.
#' lba <- race_model(
#'   accumulators = list(
#'     left = accumulator("lba", match = ~ stimulus == "left"),
#'     right = accumulator("lba", match = ~ stimulus == "right")),
#'   outcomes = list(left = ~ left, right = ~ right),
#'   parameters = list(v ~ 0 + match, B ~ 0 + instruction, A ~ 1, sv = 1, t0 ~ 1))
#' parameter_names(lba, data.frame(stimulus = c("left", "right"),
#'                                 instruction = factor(c("speed", "accuracy"))))
#'
#' # A stop-signal model: the stop accumulator starts at the stop-signal delay
#' # (no stop signal where SSD is NA) and a stop response is no response. The go
#' # accumulators share a trigger that fails to start with probability q[go].
#' stop_model <- race_model(
#'   accumulators = list(
#'     go_left = accumulator("lognormal", response = "left"),
#'     go_right = accumulator("lognormal", response = "right"),
#'     stop = accumulator("exgauss", onset = ~ SSD)),
#'   triggers = list(go = c("go_left", "go_right")),
#'   outcomes = list(
#'     left = ~ guard(go_left, stop),
#'     right = ~ guard(go_right, stop),
#'     stopped = outcome(stop, map_to = NA)),
#'   parameters = list(meanlog[go_left, go_right] ~ I(stimulus == response),
#'                     sdlog ~ 1, t0[go_left, go_right] ~ 1, "t0[stop]" = 0,
#'                     mu ~ 1, sigma ~ 1, tau ~ 1, q[go] ~ 1))
#' stop_model
#' @export
race_model <- function(accumulators, outcomes, pools = list(), triggers = list(),
                       mixture = NULL, parameters = list(), transforms = NULL, ranks = 1) {
  if (missing(accumulators) || length(accumulators) == 0L) {
    stop("a race model needs at least one accumulator", call. = FALSE)
  }
  accumulators <- named_list_of(accumulators, "accumulators", "tervalen_accumulator",
                                "accumulator()")
  pools <- named_list_of(pools, "pools", "tervalen_pool", "pool()")
  if (length(triggers) > 0L) {
    if (!is.list(triggers) || is.null(names(triggers)) || anyNA(names(triggers)) ||
        any(!nzchar(names(triggers)))) {
      stop("'triggers' must be a named list of character vectors of accumulator names",
           call. = FALSE)
    }
  } else {
    triggers <- list()
  }
  check_unique_names(accumulators, pools, triggers)
  acc_ids <- names(accumulators)
  sources <- c(acc_ids, names(pools))

  for (id in names(pools)) {
    members <- pools[[id]]$members
    unknown <- setdiff(members, sources)
    if (length(unknown) > 0L) {
      stop("pool '", id, "' names '", unknown[[1L]], "', which is neither an accumulator nor a pool",
           call. = FALSE)
    }
    if (anyDuplicated(members)) {
      stop("pool '", id, "' lists '", members[anyDuplicated(members)], "' twice", call. = FALSE)
    }
    if (pools[[id]]$k > length(members)) {
      stop("pool '", id, "' needs ", format(pools[[id]]$k), " of its ", length(members), " members",
           call. = FALSE)
    }
  }
  for (id in acc_ids) {
    onset <- accumulators[[id]]$onset
    if (identical(onset$kind, "after") && !onset$source %in% sources) {
      stop("accumulator '", id, "' starts after '", onset$source,
           "', which is neither an accumulator nor a pool", call. = FALSE)
    }
  }
  check_cycles(accumulators, pools)

  trigger_of <- stats::setNames(rep(NA_character_, length(acc_ids)), acc_ids)
  for (id in names(triggers)) {
    members <- triggers[[id]]
    if (!is.character(members) || length(members) == 0L || anyNA(members)) {
      stop("shared trigger '", id, "' must list accumulator names", call. = FALSE)
    }
    unknown <- setdiff(members, acc_ids)
    if (length(unknown) > 0L) {
      stop("shared trigger '", id, "' names '", unknown[[1L]], "', which is not an accumulator",
           call. = FALSE)
    }
    if (anyDuplicated(members)) {
      stop("shared trigger '", id, "' lists '", members[anyDuplicated(members)], "' twice",
           call. = FALSE)
    }
    taken <- members[!is.na(trigger_of[members])]
    if (length(taken) > 0L) {
      stop("accumulator '", taken[[1L]], "' is in shared triggers '", trigger_of[[taken[[1L]]]],
           "' and '", id, "'", call. = FALSE)
    }
    trigger_of[members] <- id
  }

  if (!is.null(mixture) && !inherits(mixture, "tervalen_mixture")) {
    stop("'mixture' must be made by mixture()", call. = FALSE)
  }
  component_ids <- if (is.null(mixture)) character(0) else mixture$ids
  for (cid in component_ids) {
    unknown <- setdiff(mixture$off[[cid]], acc_ids)
    if (length(unknown) > 0L) {
      stop("component '", cid, "' switches off '", unknown[[1L]], "', which is not an accumulator",
           call. = FALSE)
    }
  }

  if (missing(outcomes) || length(outcomes) == 0L || !is.list(outcomes) ||
      inherits(outcomes, "tervalen_outcome")) {
    stop("'outcomes' must be a named list of outcomes", call. = FALSE)
  }
  labels <- names(outcomes)
  if (is.null(labels) || anyNA(labels) || any(!nzchar(labels))) {
    stop("every outcome needs a label (a name in 'outcomes')", call. = FALSE)
  }
  if (anyDuplicated(labels)) {
    stop("outcome label '", labels[anyDuplicated(labels)],
         "' is given twice (use map_to to report two outcomes under one label)", call. = FALSE)
  }
  outcomes <- stats::setNames(Map(as_outcome, outcomes, labels), labels)
  for (label in labels) {
    o <- outcomes[[label]]
    o$node <- expr_node(o$expr, label, sources)
    reported <- c(if (!is.null(o$map_to) && !is.na(o$map_to)) o$map_to, names(o$guess))
    unknown <- setdiff(reported, labels)
    if (length(unknown) > 0L) {
      stop("outcome '", label, "' is reported as '", unknown[[1L]],
           "', which is not an outcome label", call. = FALSE)
    }
    if (!is.null(o$components)) {
      unknown <- setdiff(o$components, component_ids)
      if (length(unknown) > 0L) {
        stop("outcome '", label, "' names component '", unknown[[1L]], "', which is not ",
             if (length(component_ids) == 0L) "defined (the model has no mixture)" else
               "a component of the mixture", call. = FALSE)
      }
    }
    outcomes[[label]] <- o
  }
  # The labels the data can show, in outcome order.
  reported <- unlist(lapply(labels, function(label) {
    o <- outcomes[[label]]
    if (!is.null(o$guess)) names(o$guess)[o$guess > 0] else if (is.null(o$map_to)) label else
      if (is.na(o$map_to)) character(0) else o$map_to
  }))
  observed <- labels[labels %in% reported]

  if (!is.numeric(ranks) || length(ranks) != 1L || is.na(ranks) || ranks < 1 ||
      ranks != floor(ranks)) {
    stop("'ranks' must be a whole number of at least 1", call. = FALSE)
  }
  ranks <- as.integer(ranks)
  if (ranks > length(labels)) {
    stop("'ranks' (", ranks, ") must not exceed the number of outcomes (", length(labels), ")",
         call. = FALSE)
  }
  if (ranks > 1L && any(vapply(outcomes, function(o) !is.null(o$guess) || !is.null(o$map_to),
                               logical(1)))) {
    stop("ranked observation (ranks > 1) needs outcomes without 'guess' or 'map_to'",
         call. = FALSE)
  }

  model <- structure(list(
    accumulators = accumulators, pools = pools, triggers = triggers,
    trigger_of = trigger_of, outcomes = outcomes, mixture = mixture, ranks = ranks,
    labels = observed
  ), class = "tervalen_model")
  model$transforms <- resolve_transforms(model, transforms)
  model$parameters <- parse_parameters(model, parameters)
  model$prep <- model_prep(model)
  model
}

# Name of the weight parameter of a sampled component.
weight_parameter_name <- function(id) paste0("weight[", id, "]")

model_prep <- function(model) {
  mix <- model$mixture
  component_ids <- if (is.null(mix)) "__default__" else mix$ids
  accumulators <- lapply(names(model$accumulators), function(id) {
    a <- model$accumulators[[id]]
    onset <- switch(a$onset$kind,
      absolute = list(kind = "absolute", value = a$onset$value),
      column = list(kind = "absolute", value = 0),
      after = list(kind = "after", source = a$onset$source,
                   source_kind = if (a$onset$source %in% names(model$accumulators))
                     "accumulator" else "pool",
                   lag = a$onset$lag))
    on <- if (is.null(mix)) NULL else
      mix$ids[!vapply(mix$off, function(off) id %in% off, logical(1))]
    list(dist = a$dist, onset_spec = onset, components = on)
  })
  names(accumulators) <- names(model$accumulators)
  outcomes <- lapply(model$outcomes, function(o) {
    options <- list()
    if (!is.null(o$components)) options$component <- o$components
    if (!is.null(o$map_to)) options$map_outcome_to <- o$map_to
    if (!is.null(o$guess)) {
      options$guess <- list(labels = names(o$guess), weights = unname(as.double(o$guess)),
                            rt_policy = o$rt)
    }
    list(expr = o$node, options = if (length(options) > 0L) options)
  })
  components <- if (is.null(mix)) {
    list(mode = "fixed", reference = "__default__", ids = "__default__", weights = 1,
         attrs = list(`__default__` = NULL))
  } else {
    attrs <- lapply(mix$ids, function(id) {
      if (mix$sampled && id != mix$reference) list(weight_param = weight_parameter_name(id))
    })
    names(attrs) <- mix$ids
    list(mode = if (mix$sampled) "sample" else "fixed", reference = mix$reference,
         ids = mix$ids,
         weights = if (mix$sampled) rep(1, length(mix$ids)) else unname(mix$weights),
         attrs = attrs)
  }
  list(
    accumulators = accumulators,
    pools = lapply(model$pools, function(p) list(k = p$k, members = p$members)),
    shared_triggers = lapply(model$triggers, function(m) list(members = m)),
    outcomes = outcomes,
    components = components,
    observation = list(n_outcomes = model$ranks, global_n_outcomes = model$ranks,
                       component_n_outcomes = list())
  )
}

onset_text <- function(onset) {
  switch(onset$kind,
    absolute = paste("starts at", format(onset$value)),
    column = paste("starts at", deparse1(onset$formula[[2L]]), "(from the data)"),
    after = if (onset$lag == 0) paste("starts when", onset$source, "finishes") else
      paste("starts", format(onset$lag), "after", onset$source, "finishes"))
}

#' @rdname race_model
#' @export
print.tervalen_model <- function(x, ...) {
  check_model(x)
  n_acc <- length(x$accumulators)
  cat("Race model: ", n_acc, if (n_acc == 1L) " accumulator, " else " accumulators, ",
      length(x$outcomes), if (length(x$outcomes) == 1L) " outcome" else " outcomes",
      if (x$ranks > 1L) paste0(", ", x$ranks, " ranked responses per trial"), "\n", sep = "")
  table_lines <- function(rows) {
    rows <- lapply(rows, function(r) r[nzchar(r) | seq_along(r) == 1L])
    width <- max(nchar(vapply(rows, `[[`, "", 1L)))
    vapply(rows, function(r) {
      paste0("  ", formatC(r[[1L]], width = -width), "  ", paste(r[-1L], collapse = "  "))
    }, "")
  }
  cat("\nAccumulators\n")
  ids <- names(x$accumulators)
  family_width <- max(nchar(vapply(x$accumulators, `[[`, "", "dist")))
  cat(table_lines(lapply(ids, function(id) {
    a <- x$accumulators[[id]]
    tags <- if (length(a$tags)) paste(names(a$tags), "=", vapply(a$tags, function(v) {
      if (inherits(v, "formula")) deparse1(v) else format(v)
    }, ""), collapse = ", ") else ""
    trigger <- if (!is.na(x$trigger_of[[id]])) paste0("[trigger ", x$trigger_of[[id]], "]") else ""
    c(id, formatC(a$dist, width = -family_width), onset_text(a$onset), trigger, tags)
  })), sep = "\n")
  if (length(x$pools) > 0L) {
    cat("\nPools\n")
    cat(table_lines(lapply(names(x$pools), function(id) {
      p <- x$pools[[id]]
      c(id, paste0("finishes when ", p$k, " of ", paste(p$members, collapse = ", "),
                   if (p$k == 1L) " has" else " have", " finished"))
    })), sep = "\n")
  }
  if (length(x$triggers) > 0L) {
    cat("\nShared triggers (one start failure probability q each)\n")
    cat(table_lines(lapply(names(x$triggers), function(id) {
      c(id, paste(x$triggers[[id]], collapse = ", "))
    })), sep = "\n")
  }
  cat("\nOutcomes\n")
  cat(table_lines(lapply(names(x$outcomes), function(label) {
    o <- x$outcomes[[label]]
    report <- if (!is.null(o$map_to)) {
      if (is.na(o$map_to)) "reported as no response" else paste("reported as", o$map_to)
    } else if (!is.null(o$guess)) {
      paste0("guessed as ", paste0(names(o$guess), " ", format(o$guess), collapse = ", "),
             if (o$rt == "na") " (time not kept)" else "")
    } else ""
    only <- if (!is.null(o$components)) paste("only in", paste(o$components, collapse = ", ")) else ""
    c(label, deparse1(o$expr), report, only)
  })), sep = "\n")
  if (!is.null(x$mixture)) {
    mix <- x$mixture
    cat("\nMixture", if (mix$sampled) paste0("(weights estimated; reference ", mix$reference, ")")
        else "(fixed weights)", "\n")
    cat(table_lines(lapply(mix$ids, function(id) {
      c(id, if (mix$sampled) "" else paste("weight", format(mix$weights[[id]])),
        if (length(mix$off[[id]])) paste("switches off", paste(mix$off[[id]], collapse = ", "))
        else "all accumulators on")
    })), sep = "\n")
  }
  cat("\nParameters\n")
  cat(parameter_spec_lines(x), sep = "\n")
  invisible(x)
}

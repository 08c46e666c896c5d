# Parameters from conditions. A model declares its parameters as formulas
# over the columns of a trials data frame and as constants. Compiling them
# against a data frame gives a parameter map; applying the map to a vector of
# free parameters gives the engine's parameter matrix (one row per trial and
# accumulator) without rebuilding any design matrix.

# Link of every parameter: estimates live on the link scale, formulas are
# linear there, constants are given on the natural scale.
default_links <- list(
  lognormal = c(meanlog = "identity", sdlog = "log"),
  gamma = c(shape = "log", rate = "log"),
  exgauss = c(mu = "identity", sigma = "log", tau = "log"),
  lba = c(v = "identity", B = "log", A = "log", sv = "log"),
  rdm = c(v = "log", B = "log", A = "log", s = "log")
)

# Where each parameter is valid on the natural scale.
natural_ranges <- list(
  lognormal = c(meanlog = "real", sdlog = "positive"),
  gamma = c(shape = "positive", rate = "positive"),
  exgauss = c(mu = "real", sigma = "positive", tau = "positive"),
  lba = c(v = "real", B = "non-negative", A = "non-negative", sv = "positive"),
  rdm = c(v = "non-negative", B = "non-negative", A = "non-negative", s = "positive")
)

range_text <- c(real = "finite", positive = "positive and finite",
                "non-negative" = "at least 0 and finite", probability = "between 0 and 1")

in_range <- function(x, range) {
  ok <- !is.na(x) & is.finite(x)
  switch(range,
    real = ok,
    positive = ok & x > 0,
    "non-negative" = ok & x >= 0,
    probability = ok & x >= 0 & x <= 1)
}

inverse_link <- function(link) {
  switch(link,
    identity = function(x) x,
    log = exp,
    logit = stats::plogis)
}

link_names <- c("identity", "log", "logit")

# Per family, the link of q, t0 and each family parameter.
resolve_transforms <- function(model, transforms) {
  families <- unique(vapply(model$accumulators, `[[`, "", "dist"))
  links <- lapply(stats::setNames(families, families), function(f) {
    c(q = "logit", t0 = "log", default_links[[f]])
  })
  if (is.null(transforms) || length(transforms) == 0L) return(links)
  if (is.list(transforms)) transforms <- unlist(transforms)
  given <- names(transforms)
  if (!is.character(transforms) || is.null(given) || anyNA(given) || any(!nzchar(given))) {
    stop("'transforms' must be a named character vector, as in c(t0 = \"identity\")",
         call. = FALSE)
  }
  known <- unique(unlist(lapply(links, names)))
  for (name in given) {
    if (!name %in% known) {
      stop("'transforms' names '", name, "', which is not a parameter of the model (",
           paste(known, collapse = ", "), ")", call. = FALSE)
    }
    if (!transforms[[name]] %in% link_names) {
      stop("the transform of '", name, "' must be \"identity\", \"log\" or \"logit\"",
           call. = FALSE)
    }
  }
  lapply(links, function(l) {
    hit <- intersect(names(l), given)
    l[hit] <- transforms[hit]
    l
  })
}

unit_text <- function(param, unit, model) {
  kind <- if (identical(param, "weight")) "component" else
    if (unit %in% names(model$triggers)) "shared trigger" else "accumulator"
  paste0(param, " of ", kind, " '", unit, "'")
}

# The units a parameter is given for: accumulators, shared triggers (for q)
# or sampled mixture components (for weight).
parameter_units <- function(model, param) {
  acc <- model$accumulators
  if (param == "q") {
    free <- names(acc)[is.na(model$trigger_of)]
    return(c(free, names(model$triggers)))
  }
  if (param == "weight") {
    mix <- model$mixture
    if (is.null(mix) || !mix$sampled) return(character(0))
    return(setdiff(mix$ids, mix$reference))
  }
  if (param == "t0") return(names(acc))
  names(acc)[vapply(acc, function(a) param %in% acc_family_params[[a$dist]], logical(1))]
}

model_parameter_kinds <- function(model) {
  families <- unique(vapply(model$accumulators, `[[`, "", "dist"))
  kinds <- c("q", "t0", unique(unlist(acc_family_params[families])))
  if (!is.null(model$mixture) && model$mixture$sampled) kinds <- c(kinds, "weight")
  kinds
}

# Reads "meanlog" or "meanlog[a, b]" (as a string or an expression).
parse_target <- function(target, model) {
  text <- if (is.character(target)) target else deparse1(target)
  e <- if (is.character(target)) tryCatch(str2lang(target), error = function(err) NULL) else target
  bad <- function() {
    stop("cannot read the parameter '", text,
         "'; write a parameter name such as sdlog, or sdlog[acc1, acc2] for some accumulators",
         call. = FALSE)
  }
  ids <- NULL
  if (is.call(e) && identical(e[[1L]], as.name("["))) {
    if (length(e) < 3L) bad()
    ids <- vapply(as.list(e)[-(1:2)], function(x) {
      if (is.symbol(x) || is_name_string(x)) as.character(x) else bad()
    }, "")
    e <- e[[2L]]
  }
  if (!is.symbol(e)) bad()
  param <- as.character(e)
  kinds <- model_parameter_kinds(model)
  if (!param %in% kinds) {
    if (param == "weight") {
      stop("'weight' is a parameter only of a mixture with estimated weights", call. = FALSE)
    }
    stop("the model has no parameter '", param, "' (its parameters are ",
         paste(kinds, collapse = ", "), ")", call. = FALSE)
  }
  units <- parameter_units(model, param)
  if (!is.null(ids)) {
    if (anyDuplicated(ids)) stop("'", ids[anyDuplicated(ids)], "' is named twice in '", text, "'",
                                 call. = FALSE)
    for (id in ids) {
      if (id %in% units) next
      if (param == "q" && id %in% names(model$trigger_of) && !is.na(model$trigger_of[[id]])) {
        stop("accumulator '", id, "' shares trigger '", model$trigger_of[[id]],
             "': give its q as q[", model$trigger_of[[id]], "]", call. = FALSE)
      }
      if (id %in% names(model$accumulators)) {
        stop("accumulator '", id, "' (", model$accumulators[[id]]$dist,
             ") has no parameter '", param, "'", call. = FALSE)
      }
      stop("'", id, "' in '", text, "' is not ",
           if (param == "weight") "a component with an estimated weight" else
             if (param == "q") "an accumulator or shared trigger" else "an accumulator",
           call. = FALSE)
    }
    units <- ids
    label <- paste0(param, "[", paste(ids, collapse = ","), "]")
  } else {
    label <- param
  }
  list(param = param, units = units, label = label)
}

unit_link <- function(model, param, unit) {
  if (param == "weight") return("mlogit")
  family <- if (unit %in% names(model$accumulators)) model$accumulators[[unit]]$dist else
    model$accumulators[[model$triggers[[unit]][[1L]]]]$dist
  model$transforms[[family]][[param]]
}

unit_range <- function(model, param, unit) {
  if (param == "q") return("probability")
  if (param == "t0") return("non-negative")
  natural_ranges[[model$accumulators[[unit]]$dist]][[param]]
}

parse_parameters <- function(model, parameters) {
  if (inherits(parameters, "formula")) parameters <- list(parameters)
  if (!is.list(parameters)) {
    stop("'parameters' must be a list of formulas and constants", call. = FALSE)
  }
  given_names <- names(parameters)
  if (is.null(given_names)) given_names <- rep("", length(parameters))
  specs <- list()
  for (i in seq_along(parameters)) {
    x <- parameters[[i]]
    name <- given_names[[i]]
    if (inherits(x, "formula") && length(x) == 3L) {
      if (nzchar(name)) {
        stop("the formula '", deparse1(x), "' has a name in 'parameters'; ",
             "write it either as name = ~ rhs or as name ~ rhs", call. = FALSE)
      }
      target <- parse_target(x[[2L]], model)
      rhs <- x
      rhs[[2L]] <- NULL
      spec <- c(target, list(kind = "formula", formula = x, rhs = rhs,
                             text = deparse1(x)))
    } else if (inherits(x, "formula") && length(x) == 2L && nzchar(name)) {
      target <- parse_target(name, model)
      full <- x
      full[[3L]] <- x[[2L]]
      full[[2L]] <- str2lang(target$label)
      spec <- c(target, list(kind = "formula", formula = full, rhs = x, text = deparse1(full)))
    } else if (is.numeric(x) && nzchar(name)) {
      target <- parse_target(name, model)
      if (target$param == "weight") {
        stop("weights of a mixture with estimated weights are parameters; ",
             "give fixed weights in mixture() instead", call. = FALSE)
      }
      if (length(x) != 1L) {
        stop("the constant '", name, "' must be one number", call. = FALSE)
      }
      if (is.na(x)) stop("the constant '", name, "' must be one number, not NA", call. = FALSE)
      spec <- c(target, list(kind = "constant", value = as.double(x),
                             text = paste(target$label, "=", format(x))))
      for (unit in spec$units) {
        range <- unit_range(model, spec$param, unit)
        if (!in_range(spec$value, range)) {
          stop(unit_text(spec$param, unit, model), " must be ", range_text[[range]],
               ", but the constant gives ", format(spec$value), call. = FALSE)
        }
      }
    } else if (nzchar(name) && !is.function(x) && !is.environment(x)) {
      # A name says the user meant a constant: say what is wrong with its value.
      stop("the constant '", name, "' must be one number, not ",
           if (length(x) == 1L && is.atomic(x) && is.na(x)) "NA" else
             if (is.character(x) && length(x) == 1L) paste0('"', x, '" (a string)') else
               paste0("a value of class ", class(x)[[1L]]), call. = FALSE)
    } else {
      stop("element ", i, " of 'parameters' must be a formula such as meanlog ~ condition ",
           "or a named constant such as t0 = 0.2", call. = FALSE)
    }
    if (spec$kind == "formula") {
      links <- vapply(spec$units, function(u) unit_link(model, spec$param, u), "")
      if (length(unique(links)) > 1L) {
        stop("'", spec$text, "' covers ", spec$param, " parameters with different transforms (",
             paste(unique(paste(spec$units, links, sep = ": ")), collapse = ", "),
             "); give them separate formulas", call. = FALSE)
      }
      spec$link <- links[[1L]]
    }
    specs[[length(specs) + 1L]] <- spec
  }

  # Every unit of every parameter is given exactly once; q defaults to 0.
  for (param in model_parameter_kinds(model)) {
    units <- parameter_units(model, param)
    by <- stats::setNames(rep(NA_integer_, length(units)), units)
    for (j in seq_along(specs)) {
      if (specs[[j]]$param != param) next
      for (u in specs[[j]]$units) {
        if (!is.na(by[[u]])) {
          stop(unit_text(param, u, model), " is given twice: by '", specs[[by[[u]]]]$text,
               "' and by '", specs[[j]]$text, "'", call. = FALSE)
        }
        by[[u]] <- j
      }
    }
    missing_units <- units[is.na(by)]
    if (length(missing_units) == 0L) next
    if (param == "q") {
      specs[[length(specs) + 1L]] <- list(
        param = "q", units = missing_units, label = "q", kind = "constant", value = 0,
        text = "q = 0 (default)")
    } else {
      stop(unit_text(param, missing_units[[1L]], model), " has no value: give a formula or a ",
           "constant for it in 'parameters'", call. = FALSE)
    }
  }
  specs
}

parameter_spec_lines <- function(model) {
  scale <- function(spec) {
    if (spec$kind != "formula") return("")
    switch(spec$link, identity = "", log = "(log scale)", logit = "(logit scale)",
           mlogit = "(log odds against the reference)")
  }
  texts <- vapply(model$parameters, `[[`, "", "text")
  scales <- vapply(model$parameters, scale, "")
  sub(" +$", "", paste0("  ", formatC(texts, width = -max(nchar(texts))), "  ", scales))
}

# Trials data: a data frame, or a number of trials without conditions.
as_trials <- function(data) {
  if (is.numeric(data) && length(data) == 1L && !is.na(data) && data >= 0 &&
      data == floor(data)) {
    return(data.frame(row.names = seq_len(data)))
  }
  if (!is.data.frame(data)) {
    stop("'data' must be a data frame of trials (or a number of trials)", call. = FALSE)
  }
  data
}

# Columns that formulas see besides the data: the accumulator and its tags,
# one value per trial and unit (units stacked). A tag given as a one-sided
# formula is evaluated in the trials, so it can say whether the accumulator
# matches the stimulus.
unit_columns <- function(model, units, data, used) {
  acc <- model$accumulators
  n <- nrow(data)
  tag_names <- unique(unlist(lapply(acc, function(a) names(a$tags))))
  columns <- list(accumulator = factor(rep(units, each = n), levels = units))
  for (tag in intersect(tag_names, used)) {
    columns[[tag]] <- unlist(lapply(units, function(u) {
      value <- if (u %in% names(acc)) acc[[u]]$tags[[tag]]
      if (is.null(value)) return(rep(NA, n))
      if (!inherits(value, "formula")) return(rep(value, n))
      env <- environment(value)
      if (is.null(env)) env <- baseenv()
      for (v in setdiff(all.vars(value), names(data))) {
        if (!has_value(v, env)) {
          stop("the tag ", tag, " = ", deparse1(value), " of accumulator '", u, "' uses '", v,
               "', which is not a column of the data", call. = FALSE)
        }
      }
      out <- tryCatch(eval(value[[2L]], data, env), error = function(err) {
        stop("the tag ", tag, " = ", deparse1(value), " of accumulator '", u,
             "' cannot be read from the data: ", conditionMessage(err), call. = FALSE)
      })
      if (is.factor(out)) out <- as.character(out)
      if (!is.atomic(out) || !(length(out) %in% c(1L, n))) {
        stop("the tag ", tag, " = ", deparse1(value), " of accumulator '", u,
             "' must give one value per trial", call. = FALSE)
      }
      rep_len(out, n)
    }), use.names = FALSE)
  }
  columns
}

# `estimate` builds the design that fitting needs: unused factor levels
# dropped, and coefficients the data cannot tell apart refused. Evaluating
# given parameters keeps every level (a subset still maps as the whole), and
# `levels` (from the fitted data, as in .getXlevels) fixes them outright.
formula_design <- function(spec, model, data, levels = NULL, estimate = TRUE, drop = estimate,
                           trial_ids = seq_len(nrow(data))) {
  n <- nrow(data)
  units <- spec$units
  fail <- function(...) stop("'", spec$text, "' ", ..., call. = FALSE)
  rhs <- spec$rhs
  used <- all.vars(rhs)
  tag_names <- unique(c("accumulator",
                        unlist(lapply(model$accumulators, function(a) names(a$tags)))))
  clash <- if (spec$param == "weight") character(0) else intersect(tag_names, names(data))
  if (length(clash) > 0L) {
    stop("the data has a column '", clash[[1L]], "', a name that formulas use for ",
         if (clash[[1L]] == "accumulator") "the accumulator" else "an accumulator tag",
         "; rename that column", call. = FALSE)
  }
  env <- environment(rhs)
  if (is.null(env)) env <- baseenv()
  if (spec$param == "weight") tag_names <- character(0)
  for (v in setdiff(used, c(names(data), tag_names))) {
    if (!has_value(v, env)) {
      fail("uses '", v, "', which is not a column of the data",
           if (spec$param != "weight") ", the accumulator or a tag")
    }
  }
  # Stacked column by column: row subsetting would make unique row names.
  frame <- lapply(as.list(data)[intersect(used, names(data))], rep, times = length(units))
  if (spec$param != "weight") {
    extra <- unit_columns(model, units, data, used)
    for (name in intersect(used, names(extra))) frame[[name]] <- extra[[name]]
  }
  frame <- structure(frame, class = "data.frame", row.names = c(NA, -n * length(units)))
  if (length(used) == 0L) frame <- data.frame(row.names = seq_len(n * length(units)))
  design <- tryCatch({
    mf <- stats::model.frame(rhs, data = frame, na.action = stats::na.pass,
                             drop.unused.levels = drop, xlev = levels)
    list(x = stats::model.matrix(attr(mf, "terms"), mf), offset = stats::model.offset(mf),
         levels = stats::.getXlevels(attr(mf, "terms"), mf))
  }, error = function(err) fail("cannot be used with this data: ", conditionMessage(err)))
  x <- design$x
  offset <- design$offset
  if (is.null(offset)) offset <- numeric(nrow(x))
  if (ncol(x) == 0L) fail("has no coefficients; give a constant instead")
  if (nrow(x) != n * length(units)) fail("cannot be used with this data")
  bad <- which(!stats::complete.cases(x) | is.na(offset))
  if (length(bad) > 0L) {
    r <- bad[[1L]] - 1L
    fail("is NA for ", unit_text(spec$param, units[[r %/% n + 1L]], model), " in trial ",
         trial_ids[[r %% n + 1L]], " (a column it uses is NA there)")
  }
  # Designs have few distinct rows (conditions by accumulators): keep those.
  key <- row_codes(c(lapply(seq_len(ncol(x)), function(j) x[, j]), list(offset)))
  first <- new_codes(key)
  index <- key
  unique_x <- x[first, , drop = FALSE]
  if (estimate && nrow(unique_x) > 0L && qr(unique_x)$rank < ncol(unique_x)) {
    fail("has coefficients that this data cannot tell apart (",
         paste(colnames(x), collapse = ", "), ")")
  }
  columns <- colnames(x)
  names <- if (length(columns) == 1L && columns == "(Intercept)") spec$label else
    paste0(spec$label, ".", columns)
  list(x = unique_x, offset = offset[first], index = index, names = names,
       levels = design$levels)
}

# Codes of the distinct rows of equally long columns, numbered in order of
# first appearance, by exact values (0 and -0 alike, NA and NaN apart, as
# match() has them). `first` keeps the attribute "first": where each code
# first appears. In R, small whole numbers and factors are coded by
# arithmetic, since hashing in R is what makes large designs slow.
row_codes <- function(columns, first = FALSE) {
  # Natively for the usual column types (a factor by its codes), with where
  # each code first appears; in R for others.
  native <- .Call(`_Tervalen_row_codes_cpp`, as.list(columns))
  if (!is.null(native)) {
    if (!first) attr(native, "first") <- NULL
    return(native)
  }
  n <- length(columns[[1L]])
  key <- rep(1, n)
  size <- 1
  for (x in columns) {
    code <- column_codes(x)
    k <- attr(code, "size")
    if (size * k > 2^52) {
      key <- first_appearance(key, size)
      size <- max(key, 1)
    }
    key <- (key - 1) * k + code
    size <- size * k
  }
  first_appearance(key, size)
}

column_codes <- function(x) {
  if (is.factor(x) || is.logical(x)) {
    k <- if (is.factor(x)) nlevels(x) + 1L else 3L
    code <- as.integer(x) + if (is.logical(x)) 1L else 0L
    code[is.na(code)] <- k
    return(structure(code, size = k))
  }
  if (is.numeric(x) && length(x) > 0L && !anyNA(x) && all(is.finite(x))) {
    low <- min(x)
    high <- max(x)
    if (high - low < 1e6 && all(x == floor(x))) return(structure(x - low + 1, size = high - low + 1))
  }
  code <- match(x, unique(x))
  structure(code, size = max(code, 1L))
}

# Where codes numbered by first appearance appear first.
new_codes <- function(code) code > c(0L, cummax(code)[-length(code)])

# Renumbers whole-number keys in 1..size by first appearance.
first_appearance <- function(key, size) {
  if (length(key) == 0L) return(integer(0))
  if (size > 4 * length(key) + 1e5) {
    return(match(key, unique(key)))
  }
  first <- rep(NA_integer_, size)
  first[rev(key)] <- rev(seq_along(key))
  present <- which(!is.na(first))
  number <- integer(size)
  number[present[order(first[present])]] <- seq_along(present)
  number[key]
}

#' Parameters of a race model for a data frame of trials
#'
#' `parameter_names` gives the names of a model's free coefficients for a
#' data frame of trials, in the order in which unnamed vectors are read.
#' `parameter_matrix` maps a vector of them to the engine's parameter matrix.
#'
#' @param model A model from [race_model()].
#' @param data A data frame with one row per trial and the columns that the
#'   model's formulas use, or a number of trials for models whose parameters
#'   use no columns.
#' @param pars A numeric vector of the free coefficients on their estimation
#'   scales, named as `parameter_names` names them (in any order), or unnamed
#'   in that order.
#'
#' @details
#' Names follow R's model formulas, so they depend on the factor levels found
#' in `data`, as coefficients of [stats::lm()] do. Values that leave a
#' parameter's range (a negative `t0`, say, when it is estimated on the
#' identity scale) are errors that name the accumulator and the trial.
#'
#' @return `parameter_names`: a character vector. `parameter_matrix`: a
#'   numeric matrix with one row per trial and accumulator (the rows of a
#'   trial together, accumulators in model order) and the columns `q`, `t0`,
#'   the family parameters (named by family when all accumulators share one,
#'   else `par1`, `par2`, ...) and, for mixtures with estimated weights, one
#'   weight column per component other than the reference.
#' @examples
#' model <- race_model(
#'   accumulators = list(
#'     left = accumulator("lognormal", response = "left"),
#'     right = accumulator("lognormal", response = "right")),
#'   outcomes = list(left = ~ left, right = ~ right),
#'   parameters = list(meanlog ~ 0 + stimulus:response, sdlog ~ 1, t0 = 0.2))
#' trials <- data.frame(stimulus = factor(c("left", "right")))
#' parameter_names(model, trials)
#' parameter_matrix(model, c(-1, -0.3, -0.2, -0.9, log(0.5)), trials)
#' @rdname parameter_matrix
#' @export
parameter_names <- function(model, data) {
  check_model(model)
  parameter_map(model, as_trials(data))$names
}

check_model <- function(model) {
  if (!inherits(model, "tervalen_model")) {
    stop("'model' must be a model made by race_model()", call. = FALSE)
  }
  # The class alone can be set on anything; the parts every verb reads must
  # be there and of their kind, or errors come from deep inside.
  parts <- c("accumulators", "outcomes", "labels", "ranks", "parameters", "transforms", "prep")
  lacking <- setdiff(parts, names(model))
  if (length(lacking)) {
    stop("'model' is not a race model built by race_model(): it has no '", lacking[[1L]],
         "'", call. = FALSE)
  }
  ok <- is.list(model$accumulators) && length(model$accumulators) > 0L &&
    !is.null(names(model$accumulators)) &&
    all(vapply(model$accumulators, inherits, logical(1), "tervalen_accumulator")) &&
    is.list(model$outcomes) && length(model$outcomes) > 0L &&
    is.character(model$labels) &&
    is.numeric(model$ranks) && length(model$ranks) == 1L && !is.na(model$ranks) &&
    model$ranks >= 1 && is.list(model$parameters) && is.list(model$prep)
  if (!ok) {
    stop("'model' is not a race model built by race_model(): its parts were changed by hand",
         call. = FALSE)
  }
  invisible(model)
}

# Compiles the model's parameters against a data frame of trials. `levels`
# holds, per formula text, the factor levels of the data it was fitted to.
#
# With `cells`, the map is built over one trial of each condition cell (the
# trials that share every value the formulas and onsets read): `n` counts
# cells, `cell` gives each trial's cell and `trials` their number. Messages
# name trials of the whole data (`trial_ids`).
parameter_map <- function(model, data, levels = NULL, estimate = TRUE, drop = estimate,
                          cells = FALSE, trial_ids = NULL) {
  if (cells) {
    cell <- trial_cells(model, data)
    first <- attr(cell, "first")
    if (is.null(first)) first <- which(new_codes(cell))
    attr(cell, "first") <- NULL
    map <- parameter_map(model, if (length(first) == nrow(data)) data else
                           data[first, , drop = FALSE],
                         levels = levels, estimate = estimate, drop = drop, trial_ids = first)
    map$cell <- cell
    map$trials <- nrow(data)
    return(map)
  }
  n <- nrow(data)
  if (is.null(trial_ids)) trial_ids <- seq_len(n)
  acc_ids <- names(model$accumulators)
  L <- length(acc_ids)
  width <- max(lengths(acc_family_params[vapply(model$accumulators, `[[`, "", "dist")]))
  weight_units <- parameter_units(model, "weight")
  column_names <- c("q", "t0", {
    families <- unique(vapply(model$accumulators, `[[`, "", "dist"))
    if (length(families) == 1L) acc_family_params[[families]] else paste0("par", seq_len(width))
  }, if (length(weight_units)) weight_parameter_name(weight_units))
  base <- matrix(0, n * L, length(column_names), dimnames = list(NULL, column_names))
  trial_rows <- (seq_len(n) - 1L) * L

  # Matrix cells of a unit's parameter, trial by trial: a shared trigger's q
  # fills the rows of all its members, a weight the rows of every accumulator.
  unit_cells <- function(param, unit) {
    if (param == "weight") {
      column <- 2L + width + match(unit, weight_units)
      rows <- outer(seq_len(L), trial_rows, `+`)
      return(list(cells = as.vector(rows) + (column - 1L) * n * L,
                  trial = rep(seq_len(n), each = L)))
    }
    members <- if (unit %in% acc_ids) unit else model$triggers[[unit]]
    column <- if (param == "q") 1L else if (param == "t0") 2L else
      2L + match(param, acc_family_params[[model$accumulators[[unit]]$dist]])
    rows <- outer(match(members, acc_ids), trial_rows, `+`)
    list(cells = as.vector(rows) + (column - 1L) * n * L,
         trial = rep(seq_len(n), each = length(members)))
  }

  formulas <- list()
  names_all <- character(0)
  seen <- list()
  for (spec in model$parameters) {
    if (spec$kind == "constant") {
      for (unit in spec$units) base[unit_cells(spec$param, unit)$cells] <- spec$value
      next
    }
    design <- formula_design(spec, model, data, levels = levels[[spec$text]],
                             estimate = estimate, drop = drop, trial_ids = trial_ids)
    seen[[spec$text]] <- design$levels
    cells <- integer(0)
    source <- integer(0)
    checks <- list()
    for (k in seq_along(spec$units)) {
      unit <- spec$units[[k]]
      where <- unit_cells(spec$param, unit)
      rows_of_unit <- design$index[(k - 1L) * n + seq_len(n)]
      cells <- c(cells, where$cells)
      source <- c(source, rows_of_unit[where$trial])
      if (spec$param != "weight") {
        checks[[k]] <- list(unit = unit, rows = unique(rows_of_unit),
                            range = unit_range(model, spec$param, unit))
      }
    }
    formulas[[length(formulas) + 1L]] <- list(
      spec = spec, x = design$x, offset = design$offset, index = design$index,
      coef = length(names_all) + seq_along(design$names), cells = cells, source = source,
      checks = checks, n = n)
    names_all <- c(names_all, design$names)
  }
  dup <- anyDuplicated(names_all)
  if (dup > 0L) {
    stop("two formulas give the parameter name '", names_all[[dup]], "'", call. = FALSE)
  }

  onsets <- NULL
  if (any(vapply(model$accumulators, function(a) a$onset$kind == "column", logical(1)))) {
    onsets <- matrix(0, L, n)
    for (i in seq_len(L)) {
      a <- model$accumulators[[i]]
      onsets[i, ] <- switch(a$onset$kind,
        absolute = a$onset$value,
        after = 0,
        column = column_onset(a$onset$formula, acc_ids[[i]], data, trial_ids))
    }
    onsets <- as.vector(onsets)
  }

  structure(list(model = model, n = n, base = base, formulas = formulas, names = names_all,
                 weight_units = weight_units, width = width, onsets = onsets, levels = seen,
                 trial_ids = trial_ids),
            class = "tervalen_parameter_map")
}

# The map for evaluating given parameters. The fitted data's levels fix the
# design; without them a factor keeps its declared levels, or drops unused
# ones when that is what the names in `pars` were made for (a fit on data
# with an unused level).
evaluation_map <- function(model, data, pars, levels = NULL, cells = FALSE) {
  if (!is.null(levels)) {
    return(parameter_map(model, data, levels = levels, estimate = FALSE, cells = cells))
  }
  given <- names(pars)
  first <- tryCatch(parameter_map(model, data, estimate = FALSE, cells = cells), error = identity)
  # Unnamed values are read in order: their number is all there is to match.
  fits <- function(map) {
    !inherits(map, "error") &&
      if (is.null(given)) length(map$names) == length(pars) else setequal(map$names, given)
  }
  if (fits(first)) return(first)
  dropped <- tryCatch(parameter_map(model, data, estimate = FALSE, drop = TRUE, cells = cells),
                      error = identity)
  if (fits(dropped)) return(dropped)
  if (!is.null(given)) refuse_character_levels(model, data, first, given)
  if (inherits(first, "error")) stop(first)
  first
}

# A character column has only the values a data set happens to hold, so a
# subset may not give the coefficients `pars` names: say so rather than
# report a missing parameter or a contrasts failure.
refuse_character_levels <- function(model, data, map, given) {
  for (spec in model$parameters) {
    if (spec$kind != "formula") next
    chars <- Filter(function(v) is.character(data[[v]]), intersect(all.vars(spec$rhs), names(data)))
    if (length(chars) == 0L) next
    involved <- if (inherits(map, "error")) {
      startsWith(conditionMessage(map), paste0("'", spec$text, "'"))
    } else {
      odd <- c(setdiff(map$names, given), setdiff(given, map$names))
      any(odd == spec$label | startsWith(odd, paste0(spec$label, ".")))
    }
    if (involved) {
      stop("'", spec$text, "' uses the character column '", chars[[1L]],
           "', whose values in this data do not give the parameters in 'pars'; make '",
           chars[[1L]], "' a factor with all its levels", call. = FALSE)
    }
  }
}

# A variable of a formula that is not a column: found where the formula was
# written, and not a function (stats::SSD must not stand in for a column).
has_value <- function(name, env) {
  value <- get0(name, envir = env, inherits = TRUE, ifnotfound = has_value)
  !identical(value, has_value) && !is.function(value)
}

column_onset <- function(formula, id, data, trial_ids = seq_len(nrow(data))) {
  text <- deparse1(formula)
  env <- environment(formula)
  if (is.null(env)) env <- baseenv()
  for (v in setdiff(all.vars(formula), names(data))) {
    if (!has_value(v, env)) {
      stop("the onset ", text, " of accumulator '", id, "' uses '", v,
           "', which is not a column of the data", call. = FALSE)
    }
  }
  value <- tryCatch(eval(formula[[2L]], data, env), error = function(err) {
    stop("the onset ", text, " of accumulator '", id, "' cannot be read from the data: ",
         conditionMessage(err), call. = FALSE)
  })
  if (is.logical(value) && all(is.na(value))) value <- as.double(value)
  if (!is.numeric(value) || !(length(value) == nrow(data) || length(value) == 1L)) {
    stop("the onset ", text, " of accumulator '", id, "' must give one number per trial",
         call. = FALSE)
  }
  value <- rep_len(as.double(value), nrow(data))
  bad <- which(!is.na(value) & value < 0)
  if (length(bad) > 0L) {
    stop("the onset ", text, " of accumulator '", id, "' is negative in trial ",
         trial_ids[[bad[[1L]]]], call. = FALSE)
  }
  # A trial without an onset (a go trial without stop signal) never starts it.
  value[is.na(value)] <- Inf
  value
}

check_pars <- function(pars, names_all, arg = "pars") {
  if (!is.numeric(pars) || is.object(pars) && !is.numeric(unclass(pars))) {
    stop("'", arg, "' must be a named numeric vector", call. = FALSE)
  }
  given <- names(pars)
  if (is.null(given)) {
    if (length(pars) != length(names_all)) {
      stop("'", arg, "' has ", length(pars), if (length(pars) == 1L) " value" else " values",
           " but the model has ", length(names_all), " parameters (",
           paste(names_all, collapse = ", "), ")", call. = FALSE)
    }
    given <- names_all
  } else {
    if (anyNA(given) || any(!nzchar(given))) {
      stop("every value in '", arg, "' needs a name", call. = FALSE)
    }
    if (anyDuplicated(given)) {
      stop("'", arg, "' gives '", given[anyDuplicated(given)], "' twice", call. = FALSE)
    }
    unknown <- setdiff(given, names_all)
    if (length(unknown) > 0L) {
      stop("'", arg, "' has '", unknown[[1L]], "', which is not a parameter of the model (",
           paste(names_all, collapse = ", "), ")", call. = FALSE)
    }
    absent <- setdiff(names_all, given)
    if (length(absent) > 0L) {
      stop("'", arg, "' lacks the parameter '", absent[[1L]], "'", call. = FALSE)
    }
  }
  values <- stats::setNames(as.double(pars), given)[names_all]
  bad <- which(is.na(values) | !is.finite(values))
  if (length(bad) > 0L) {
    stop("the parameter '", names_all[[bad[[1L]]]], "' in '", arg, "' is ",
         format(values[[bad[[1L]]]]), call. = FALSE)
  }
  values
}

# The engine's parameter matrix for a vector of free parameters (already in
# the map's order).
map_parameters <- function(map, values, check = TRUE) {
  out <- map$base
  weight_eta <- if (length(map$weight_units)) matrix(0, map$n, length(map$weight_units))
  for (f in map$formulas) {
    eta <- drop(f$x %*% values[f$coef]) + f$offset
    if (f$spec$link == "mlogit") {
      # Log odds against the reference; normalised over components below.
      for (k in seq_along(f$spec$units)) {
        weight_eta[, match(f$spec$units[[k]], map$weight_units)] <-
          eta[f$index[(k - 1L) * map$n + seq_len(map$n)]]
      }
      next
    }
    value <- inverse_link(f$spec$link)(eta)
    if (check) check_values(f, value, map$model, map$trial_ids)
    out[f$cells] <- value[f$source]
  }
  if (!is.null(weight_eta) && map$n > 0L) {
    top <- pmax(apply(weight_eta, 1L, max), 0)
    e <- exp(weight_eta - top)
    w <- e / (exp(-top) + rowSums(e))
    cols <- 2L + map$width + seq_along(map$weight_units)
    out[, cols] <- w[rep(seq_len(map$n), each = nrow(out) %/% map$n), , drop = FALSE]
  }
  out
}

check_values <- function(f, value, model, trial_ids = seq_len(f$n)) {
  for (chk in f$checks) {
    ok <- in_range(value[chk$rows], chk$range)
    if (all(ok)) next
    r <- chk$rows[!ok][[1L]]
    k <- match(chk$unit, f$spec$units)
    trial <- match(r, f$index[(k - 1L) * f$n + seq_len(f$n)])
    stop(unit_text(f$spec$param, chk$unit, model), " must be ", range_text[[chk$range]],
         ", but '", f$spec$text, "' gives ", format(value[[r]]), " in trial ", trial_ids[[trial]],
         call. = FALSE)
  }
}

# Per trial, whether some parameter maps outside its range (NULL when none
# does): the values a call of make_loglik's function must floor.
out_of_range_trials <- function(map, values) {
  bad <- NULL
  for (f in map$formulas) {
    if (length(f$checks) == 0L) next
    value <- inverse_link(f$spec$link)(drop(f$x %*% values[f$coef]) + f$offset)
    for (chk in f$checks) {
      ok <- in_range(value[chk$rows], chk$range)
      if (all(ok)) next
      k <- match(chk$unit, f$spec$units)
      hit <- f$index[(k - 1L) * f$n + seq_len(f$n)] %in% chk$rows[!ok]
      bad <- if (is.null(bad)) hit else bad | hit
    }
  }
  if (!is.null(bad) && !is.null(map$cell)) bad <- bad[map$cell]
  bad
}

# Functions a formula may apply while its design over the distinct trials
# equals its design over all trials: value by value, or by factor levels,
# which the distinct trials all hold. Others (poly(), scale(), splines) look
# at the whole column.
cell_safe_functions <- c(
  "~", "+", "-", "*", "/", ":", "^", "(", "%in%", "I", "offset", "c", "log", "exp", "sqrt",
  "abs", "log1p", "expm1", "log2", "log10", "round", "floor", "ceiling", "sign", "factor",
  "as.factor", "ordered", "as.ordered", "relevel", "interaction", "as.numeric", "as.integer",
  "as.double", "as.character", "as.logical", "==", "!=", "<", ">", "<=", ">=", "&", "|", "!",
  "ifelse", "pmin", "pmax")

cell_safe <- function(e) {
  if (!is.call(e)) return(TRUE)
  head <- e[[1L]]
  if (!is.symbol(head) || !as.character(head) %in% cell_safe_functions) return(FALSE)
  all(vapply(as.list(e)[-1L], function(a) missing_arg(a) || cell_safe(a), logical(1)))
}

missing_arg <- function(a) is.symbol(a) && !nzchar(as.character(a))

# The condition cell of every trial: trials that agree on every column the
# parameter formulas, tags and onsets read, numbered by first appearance.
# Every trial is its own cell when a formula looks at whole columns.
trial_cells <- function(model, data) {
  n <- nrow(data)
  formulas <- c(
    lapply(Filter(function(s) s$kind == "formula", model$parameters), `[[`, "rhs"),
    lapply(Filter(function(a) a$onset$kind == "column", model$accumulators),
           function(a) a$onset$formula),
    Filter(function(x) inherits(x, "formula"),
           unlist(lapply(model$accumulators, `[[`, "tags"), recursive = FALSE)))
  if (!all(vapply(formulas, cell_safe, logical(1)))) return(seq_len(n))
  all_vars <- unique(unlist(lapply(formulas, all.vars)))
  # A variable from a formula's environment must be one value, or it could
  # differ between the trials of a cell. (The accumulator and its tags are
  # no such variables; they are found nowhere.)
  for (f in formulas) {
    env <- environment(f)
    if (is.null(env)) env <- baseenv()
    for (v in setdiff(all.vars(f), names(data))) {
      value <- get0(v, envir = env, inherits = TRUE)
      if (!is.null(value) && !is.function(value) && length(value) != 1L) return(seq_len(n))
    }
  }
  vars <- intersect(all_vars, names(data))
  if (n == 0L) return(integer(0))
  if (length(vars) == 0L) return(rep(1L, n))
  row_codes(unname(as.list(data)[vars]), first = TRUE)
}

#' @rdname parameter_matrix
#' @export
parameter_matrix <- function(model, pars, data) {
  check_model(model)
  map <- evaluation_map(model, as_trials(data), pars)
  map_parameters(map, check_pars(pars, map$names))
}

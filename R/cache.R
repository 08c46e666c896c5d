# Compiled models and prepared data kept between calls, so that loglik(),
# predict(), plot() and response_probabilities() compile a model and map
# its data once however often they are called with them.
#
# Entries are found by content, never by object identity alone: a compiled
# model by its prep list, prepared data by the model, the data columns it
# reads (compared with stored copies), the values that its formulas take
# from their environments and whatever else it was built from. A data frame
# with one value changed is a miss. Both stores are small LRU lists (most
# recent first) bounded by the option tervalen.cache_size; older entries also
# go once the stored data pass cache_max_bytes.

cache_store <- new.env(parent = emptyenv())
cache_store$contexts <- list()
cache_store$setups <- list()
cache_store$hits <- 0L
cache_store$misses <- 0L

cache_max_bytes <- 512 * 2^20

cache_limit <- function() {
  size <- getOption("tervalen.cache_size", 8L)
  if (!is.numeric(size) || length(size) != 1L || is.na(size) || size < 0 || size != floor(size)) {
    stop("the option 'tervalen.cache_size' must be a whole number of at least 0 ",
         "(0 keeps nothing)", call. = FALSE)
  }
  as.integer(min(size, .Machine$integer.max))
}

# Empties both stores (the compiled models go when R collects them).
clear_cache <- function() {
  cache_store$contexts <- list()
  cache_store$setups <- list()
  cache_store$hits <- 0L
  cache_store$misses <- 0L
  invisible()
}

# Puts `entry` first (taking it out of place `from`) and trims the store to
# the count limit and, past the newest entry, to the byte limit.
cache_keep <- function(store, entry, from = NULL) {
  entries <- cache_store[[store]]
  if (!is.null(from)) entries <- entries[-from]
  entries <- c(list(entry), entries)
  entries <- entries[seq_len(min(length(entries), cache_limit()))]
  bytes <- cumsum(vapply(entries, function(e) if (is.null(e$bytes)) 0 else e$bytes, 0))
  cache_store[[store]] <- entries[seq_along(entries) == 1L | bytes <= cache_max_bytes]
  invisible()
}

# Bytes of the vectors in a nested list, near enough to bound the store.
vector_bytes <- function(x) {
  if (is.list(x)) return(sum(vapply(x, vector_bytes, 0)))
  if (is.atomic(x)) return(8 * length(x))
  0
}

context_valid <- function(context) {
  .Call(`_Tervalen_likelihood_context_valid_cpp`, context)
}

# The compiled likelihood context of a prep list. A handle whose native
# object is gone (one restored from a saved session) is compiled again.
cached_context <- function(prep) {
  entries <- cache_store$contexts
  for (i in seq_along(entries)) {
    e <- entries[[i]]
    if (!identical(e$prep, prep)) next
    if (!context_valid(e$context)) {
      e$context <- new_likelihood_context(prep)
      cache_keep("contexts", e, i)
    } else if (i > 1L) {
      cache_keep("contexts", e, i)
    }
    return(e$context)
  }
  context <- new_likelihood_context(prep)
  if (cache_limit() > 0L) cache_keep("contexts", list(prep = prep, context = context))
  context
}

# Formulas whose variables a model reads from the trials: parameter
# formulas, column onsets and tags computed from the trials.
model_formulas <- function(model) {
  forms <- lapply(Filter(function(s) s$kind == "formula", model$parameters), `[[`, "rhs")
  for (a in model$accumulators) {
    if (a$onset$kind == "column") forms <- c(forms, list(a$onset$formula))
    for (tag in a$tags) if (inherits(tag, "formula")) forms <- c(forms, list(tag))
  }
  forms
}

# Variables of the formulas that the data do not hold: looked up where each
# formula was written, so a changed value there is a changed key.
outside_variables <- function(forms, columns) {
  out <- list()
  for (f in forms) {
    env <- environment(f)
    if (is.null(env)) env <- baseenv()
    for (v in setdiff(all.vars(f), columns)) out[[length(out) + 1L]] <- list(name = v, env = env)
  }
  out
}

outside_values <- function(variables) {
  lapply(variables, function(v) get0(v$name, envir = v$env, inherits = TRUE))
}

# A copy that shares no memory with `x`: a column changed in place (as
# data.table's := does) must not change the stored key with it.
deep_copy <- function(x) .Call(`_Tervalen_deep_copy_cpp`, x)

# The value `build()` gives for `model` and `data`, from the store when an
# entry was built from the same model, the same values of the data columns
# the model reads (and of `columns`), the same outside values and the same
# `key`. Errors are not stored: a failing build fails again.
cached_value <- function(model, data, key, columns, build) {
  if (!is.data.frame(data) || cache_limit() == 0L) return(build())
  n <- nrow(data)
  names_data <- names(data)
  # Designs also follow the contrasts in force.
  key <- list(key, getOption("contrasts"))
  entries <- cache_store$setups
  for (i in seq_along(entries)) {
    e <- entries[[i]]
    if (e$n != n || !identical(e$names, names_data) || !identical(e$key, key) ||
        !identical(e$model, model) ||
        !identical(.subset(data, e$columns), e$copies, num.eq = FALSE) ||
        !identical(outside_values(e$outside), e$outside_values)) {
      next
    }
    cache_store$hits <- cache_store$hits + 1L
    if (i > 1L) cache_keep("setups", e, i)
    return(e$value)
  }
  cache_store$misses <- cache_store$misses + 1L
  value <- build()
  forms <- model_formulas(model)
  used <- intersect(names_data, c(unlist(lapply(forms, all.vars)), columns))
  outside <- outside_variables(forms, names_data)
  copies <- deep_copy(.subset(data, used))
  cache_keep("setups", list(
    n = n, names = names_data, key = key, model = model, columns = used, copies = copies,
    outside = outside, outside_values = outside_values(outside), value = value,
    bytes = vector_bytes(value) + vector_bytes(copies)))
  value
}

# What a parameter map made to evaluate `pars` depends on: their names, or
# their number when unnamed.
pars_key <- function(pars) if (is.null(names(pars))) length(pars) else names(pars)

# The map that evaluates `pars` on `data` (see evaluation_map()).
cached_evaluation_map <- function(model, data, pars, levels = NULL, cells = FALSE) {
  cached_value(model, data, list("evaluation", levels, pars_key(pars), cells), character(0),
               function() evaluation_map(model, data, pars, levels = levels, cells = cells))
}

# Seed inputs and mutations for the fuzzer. Everything here is driven by R's
# RNG, so an input is fully determined by the seed it was generated under.

# Valid models built through the package's own description layer, so that
# mutations start from inputs that reach deep into the engine.
fz_models <- function() {
  T <- asNamespace("Tervalen")
  list(
    T$race_model(
      accumulators = list(a = T$accumulator("lognormal"), b = T$accumulator("gamma")),
      outcomes = list(A = ~ a, B = ~ b),
      parameters = list(meanlog ~ 1, sdlog ~ 1, shape ~ 1, rate ~ 1, t0 = 0.1)),
    T$race_model(
      accumulators = list(go1 = T$accumulator("lognormal"), go2 = T$accumulator("lognormal"),
                          stop = T$accumulator("exgauss", onset = ~ SSD)),
      triggers = list(go = c("go1", "go2")),
      outcomes = list(L = ~ guard(go1, stop), R = ~ guard(go2, stop),
                      S = T$outcome(stop, map_to = NA)),
      parameters = list(meanlog ~ 1, sdlog ~ 1, t0 = 0.2, mu ~ 1, sigma = 0.05, tau ~ 1,
                        q[go] ~ 1)),
    T$race_model(
      accumulators = list(a = T$accumulator("lba"), b = T$accumulator("lba"),
                          c = T$accumulator("lba"),
                          d = T$accumulator("rdm", onset = T$after("p", lag = 0.1))),
      pools = list(p = T$pool(c("a", "b", "c"), k = 2)),
      outcomes = list(P = ~ p, D = ~ d, N = T$outcome(a & !b, guess = c(P = 0.3, D = 0.7))),
      parameters = list("v[a,b,c]" ~ 1, "v[d]" ~ 1, B ~ 1, A ~ 1, sv = 1, s = 1, t0 = 0.1)),
    T$race_model(
      accumulators = list(a = T$accumulator("gamma"), b = T$accumulator("gamma"),
                          c = T$accumulator("gamma", onset = T$after("a"))),
      outcomes = list(A = ~ a, B = ~ b | c),
      mixture = T$mixture(one = T$component(), two = T$component(off = "b")),
      parameters = list(shape ~ 1, rate ~ 1, t0 = 0, weight ~ 1), ranks = 2))
}

fz_family_row <- list(lognormal = c(-0.5, 0.6), gamma = c(3, 8), exgauss = c(0.4, 0.05, 0.1),
                      lba = c(1.5, 0.5, 0.4, 1), rdm = c(2, 1, 0.3, 1))

fz_family_names <- list(lognormal = c("meanlog", "sdlog"), gamma = c("shape", "rate"),
                        exgauss = c("mu", "sigma", "tau"), lba = c("v", "B", "A", "sv"),
                        rdm = c("v", "B", "A", "s"))

fz_seed_cache <- new.env()

fz_seeds <- function() {
  if (!is.null(fz_seed_cache$seeds)) return(fz_seed_cache$seeds)
  trials <- data.frame(SSD = c(NA, 0.2, 0.3))
  fz_seed_cache$seeds <- lapply(fz_models(), function(m) {
    names <- Tervalen::parameter_names(m, trials)
    pars <- stats::setNames(seq(-0.3, 0.3, length.out = length(names)), names)
    data <- stats::simulate(m, pars = pars, data = trials, seed = 1)
    onsets <- Tervalen:::parameter_map(m, trials)$onsets
    observed <- Tervalen:::observed_data_list(data, m$prep, onsets = onsets, max_rank = m$ranks)
    list(prep = m$prep, params = Tervalen::parameter_matrix(m, pars, trials),
         observed = observed, query = Tervalen::parameter_matrix(m, pars, trials[1L, , drop = FALSE]))
  })
  fz_seed_cache$seeds
}

fz_pick <- function(x) x[[sample.int(length(x), 1L)]]

# Values a careless or hostile caller might put anywhere.
fz_value <- function() {
  switch(sample.int(22L, 1L),
         NULL, NA, NA_real_, NaN, Inf, -Inf, 0, -1, 1e10, -.Machine$integer.max,
         .Machine$integer.max, "", "lognormal", c("a", "b", NA), character(0), numeric(0),
         list(), runif(sample.int(50L, 1L), -2, 2), factor(c("x", "y")),
         quote(stop("evaluated")), as.symbol("fz_secret"), new.env())
}

# A path of names/indices into a nested list, chosen uniformly along the walk.
fz_random_path <- function(x) {
  path <- list()
  while (is.list(x) && length(x) > 0L && runif(1) < 0.75) {
    i <- sample.int(length(x), 1L)
    path[[length(path) + 1L]] <- i
    x <- x[[i]]
  }
  path
}

fz_get <- function(x, path) {
  for (i in path) x <- x[[i]]
  x
}

fz_set <- function(x, path, value) {
  if (length(path) == 0L) return(value)
  i <- path[[1L]]
  inner <- fz_set(x[[i]], path[-1L], value)
  if (is.null(inner)) x[i] <- list(NULL) else x[[i]] <- inner
  x
}

fz_mutate_once <- function(x) {
  path <- fz_random_path(x)
  target <- fz_get(x, path)
  replacement <- switch(sample.int(9L, 1L),
    fz_value(),
    if (is.list(target) && length(target) > 0L) target[-sample.int(length(target), 1L)] else NULL,
    if (length(target) > 0L) rep(target, 2L) else target,
    if (is.atomic(target) && length(target) > 0L) {
      target[sample.int(length(target), 1L)] <- fz_value()[1L]
      target
    } else fz_value(),
    if (!is.null(names(target))) {
      names(target)[sample.int(length(target), 1L)] <- fz_pick(list("", NA, "a", "__default__", "p"))
      target
    } else target,
    if (is.numeric(target)) as.character(target) else if (is.character(target))
      suppressWarnings(as.numeric(target)) else target,
    structure(target, class = "fz_class"),
    if (is.atomic(target) && length(target) > 1L) target[seq_len(sample.int(length(target), 1L) - 1L)]
    else target,
    if (is.list(target) && length(target) > 1L) rev(target) else target)
  fz_set(x, path, replacement)
}

fz_mutate <- function(x, max_mutations = 4L) {
  # A mutation R itself cannot apply (a call into a double vector) is skipped.
  for (k in seq_len(sample.int(max_mutations, 1L))) {
    x <- tryCatch(fz_mutate_once(x), error = function(e) x)
  }
  x
}

# One input: a target routine and its arguments.
fz_input <- function() {
  seed <- fz_pick(fz_seeds())
  seed_index <- which(vapply(fz_seeds(), identical, TRUE, seed))[[1L]]
  target <- fz_pick(list("simulate", "distribution", "leaf", "user", "context", "loglik",
                          "probabilities"))
  mutate_if <- function(x, p = 0.5) if (runif(1) < p) fz_mutate(x) else x
  switch(target,
    simulate = {
      args <- list(prep = seed$prep, params = seed$params, component_index = NULL, onsets = NULL,
                   keep_detail = runif(1) < 0.5, keep_component = runif(1) < 0.5)
      args <- fz_mutate(args)
      list(target = target, args = args)
    },
    distribution = {
      dist <- fz_pick(names(fz_family_row))
      matrix <- runif(1) < 0.5
      channels <- if (matrix) sort(sample.int(3L, sample.int(3L, 1L))) else sample.int(3L, 1L)
      args <- list(t = c(-1, 0, 0.3, 1, Inf, NA), dist = dist,
                   params = setNames(as.list(fz_family_row[[dist]]), fz_family_names[[dist]]),
                   q = 0.1, t0 = 0.05, channels = channels, log = runif(1) < 0.5, matrix = matrix)
      list(target = target, args = mutate_if(args, 0.8))
    },
    leaf = {
      dist <- fz_pick(names(fz_family_row))
      params <- matrix(c(0.1, 0.05, fz_family_row[[dist]]), nrow = 1)
      args <- list(dist = dist, times = c(-1, 0, 0.3, 1, Inf, NA), params = params,
                   mask = sample.int(7L, 1L))
      list(target = target, args = mutate_if(args, 0.9))
    },
    user = {
      fun <- fz_pick(list("dacc", "pacc", "sacc", "dpsacc", "racc"))
      dist <- fz_pick(names(fz_family_row))
      names <- fz_family_names[[dist]]
      first <- if (fun == "racc") sample.int(20L, 1L) else c(0.2, 0.5, 1)
      args <- c(list(first, dist), setNames(as.list(fz_family_row[[dist]]), names),
                list(q = 0.1, t0 = 0.05))
      list(target = target, fun = fun, args = mutate_if(args, 0.9))
    },
    context = list(target = target, seed = seed_index,
                   args = list(prep = fz_mutate(seed$prep), diagnostics = runif(1) < 0.5)),
    loglik = {
      # The data list and matrix of a valid model, mutated; the prep sometimes.
      args <- list(prep = mutate_if(seed$prep, 0.2), params = seed$params,
                   data = seed$observed, ok = NULL, min_ll = log(1e-10))
      if (runif(1) < 0.3) args$ok <- rep(c(TRUE, FALSE), length.out = nrow(seed$params) / 3)
      for (name in c("params", "data", "ok", "min_ll")) {
        if (runif(1) < (if (name == "data") 0.7 else 0.25)) args[name] <- list(fz_mutate(args[[name]]))
      }
      list(target = target, args = args, twice = runif(1) < 0.3)
    },
    probabilities = list(target = target, args = list(prep = mutate_if(seed$prep, 0.2),
                                                      query = fz_mutate(seed$query))))
}

# Runs one input; R errors and warnings are expected outcomes, not findings.
fz_run <- function(input) {
  call_native <- function(name, ...) .Call(getNativeSymbolInfo(name, "Tervalen"), ...)
  a <- input$args
  outcome <- "ok"
  tryCatch(suppressWarnings(switch(input$target,
    simulate = {
      ctx <- call_native("_Tervalen_make_simulation_context_cpp")
      call_native("_Tervalen_simulate_cpp", a$prep, ctx, a$params, a$component_index, a$onsets,
                  a$keep_detail, a$keep_component)
    },
    leaf = call_native("_Tervalen_leaf_distribution_cpp", a$dist, a$times, a$params, a$mask),
    distribution = call_native("_Tervalen_acc_distribution_cpp", a$t, a$dist, a$params, a$q, a$t0,
                               a$channels, a$log, a$matrix),
    user = {
      # A racc of a huge n is slow, not a finding.
      n <- a[[1L]]
      huge <- length(n) > 1e5 || (input$fun == "racc" && is.numeric(n) && length(n) == 1L &&
                                    !is.na(n) && n > 1e5)
      if (huge) outcome <- "skipped" else do.call(getExportedValue("Tervalen", input$fun), a)
    },
    context = call_native("_Tervalen_semantic_make_likelihood_context_prep_cpp", a$prep,
                          a$diagnostics),
    loglik = {
      ctx <- call_native("_Tervalen_semantic_make_likelihood_context_prep_cpp", a$prep, FALSE)
      call_native("_Tervalen_semantic_loglik_context_cpp", ctx, a$params, a$data, a$ok, a$min_ll)
      # The same data object again reads the cached schedule.
      if (isTRUE(input$twice)) {
        call_native("_Tervalen_semantic_loglik_context_cpp", ctx, a$params, a$data, a$ok, a$min_ll)
      }
    },
    probabilities = {
      ctx <- call_native("_Tervalen_semantic_make_likelihood_context_prep_cpp", a$prep, FALSE)
      call_native("_Tervalen_semantic_response_probabilities_context_cpp", ctx, a$query)
    })), error = function(e) outcome <<- "error")
  outcome
}

# Output checks of an input whose model is valid and whose exact likelihood
# is supported: the model's prep list with one trial's parameter block, or
# NULL when the input has no such pair.
fz_model_of <- function(input) {
  a <- input$args
  seed <- if (!is.null(input$seed)) fz_seeds()[[input$seed]]
  switch(input$target,
    simulate = , loglik = list(prep = a$prep, params = a$params),
    probabilities = list(prep = a$prep, params = a$query),
    context = if (!is.null(seed)) list(prep = a$prep, params = seed$query))
}

fz_ranges <- list(real = function(x) is.finite(x), positive = function(x) is.finite(x) && x > 0,
                  "non-negative" = function(x) is.finite(x) && x >= 0)

# A prep list race_model() could have made: onsets and lags finite and at
# least 0, outcome names repeated only by outcomes mapped to another label,
# component weights finite, at least 0 and not all 0, and one number of
# ranks. The native reader accepts more, and the simulation and the
# likelihood may then read it differently; that is no check of the output.
fz_valid_prep <- function(prep) {
  ok_time <- function(x) is.numeric(x) && length(x) == 1L && is.finite(x) && x >= 0
  for (a in prep$accumulators) {
    o <- a$onset_spec
    if (!is.list(o) || !is.character(o$kind) || length(o$kind) != 1L) return(FALSE)
    if (o$kind == "absolute" && !ok_time(o$value)) return(FALSE)
    if (o$kind == "after" && !ok_time(o$lag)) return(FALSE)
  }
  labels <- names(prep$outcomes)
  if (is.null(labels) || anyNA(labels) || any(!nzchar(labels))) return(FALSE)
  repeated <- duplicated(labels) | duplicated(labels, fromLast = TRUE)
  mapped <- vapply(prep$outcomes, function(o) !is.null(o$options$map_outcome_to), TRUE)
  if (any(repeated & !mapped)) return(FALSE)
  comp <- prep$components
  w <- comp$weights
  if (!is.numeric(w) || any(!is.finite(w)) || any(w < 0) || sum(w) <= 0 ||
      length(w) != length(comp$ids)) return(FALSE)
  if (!is.list(comp$attrs) || !identical(names(comp$attrs), as.character(comp$ids))) return(FALSE)
  for (id in comp$ids) {
    a <- comp$attrs[[id]]
    expected <- if (identical(comp$mode, "sample") && id != comp$reference) {
      list(weight_param = paste0("weight[", id, "]"))
    }
    if (!identical(a, expected)) return(FALSE)
  }
  obs <- prep$observation
  identical(obs$n_outcomes, obs$global_n_outcomes) && length(obs$component_n_outcomes) == 0L
}

# One trial's parameter rows when every value is in its family's range.
fz_valid_block <- function(prep, params) {
  if (!isTRUE(fz_valid_prep(prep))) return(NULL)
  L <- length(prep$accumulators)
  if (!is.matrix(params) || !is.double(params) || L == 0L || nrow(params) < L) return(NULL)
  block <- params[seq_len(L), , drop = FALSE]
  if (any(!is.finite(block))) return(NULL)
  families <- Tervalen:::acc_family_params
  ranges <- Tervalen:::natural_ranges
  for (i in seq_len(L)) {
    dist <- prep$accumulators[[i]]$dist
    if (!is.character(dist) || length(dist) != 1L || !dist %in% names(families)) return(NULL)
    names <- families[[dist]]
    if (ncol(block) < 2L + length(names)) return(NULL)
    q <- block[i, 1L]
    if (q < 0 || q > 1 || block[i, 2L] < 0) return(NULL)
    for (k in seq_along(names)) {
      if (!fz_ranges[[ranges[[dist]][[names[[k]]]]]](block[i, 2L + k])) return(NULL)
    }
  }
  # Weights of a sampled mixture come after the widest family's columns;
  # race_model() gives probabilities, the same on every row of the trial.
  n_weights <- sum(vapply(prep$components$attrs, Negate(is.null), TRUE))
  if (n_weights > 0L) {
    w <- block[, ncol(block) - n_weights + seq_len(n_weights), drop = FALSE]
    if (any(w < 0) || any(rowSums(w) > 1) || any(w != rep(w[1L, ], each = nrow(w)))) return(NULL)
  }
  block
}

# Runs the output checks; returns NULL when the input is no valid, supported
# model, "" when the checks pass, or a description of the failed check.
# `frequencies` adds the comparison of simulated label frequencies with the
# predicted probabilities.
fz_check <- function(input, frequencies = FALSE, n_floor = 200L, n_freq = 4000L) {
  quiet <- function(expr) tryCatch(suppressWarnings(expr), error = function(e) NULL)
  model <- quiet(fz_model_of(input))
  if (!is.list(model)) return(NULL)
  prep <- model$prep
  # Mutated inputs are anything; what R cannot even read is not a model.
  block <- if (is.list(prep)) quiet(fz_valid_block(prep, model$params))
  if (is.null(block)) return(NULL)
  T <- asNamespace("Tervalen")
  ctx <- quiet(T$new_likelihood_context(prep))
  if (is.null(ctx)) return(NULL)
  probs <- quiet(T$response_probabilities_context(ctx, block))
  if (is.null(probs)) return(NULL)
  ranks <- quiet(prep$observation$n_outcomes)
  if (!is.numeric(ranks) || length(ranks) != 1L || is.na(ranks)) return(NULL)
  set.seed(1L)
  n <- if (frequencies) n_freq else n_floor
  rows <- block[rep(seq_len(nrow(block)), n), , drop = FALSE]
  sims <- quiet(T$simulate_prep(prep, rows))
  if (is.null(sims)) return(NULL)
  data <- quiet(T$observed_data_list(sims, prep, max_rank = ranks))
  if (is.null(data)) return(NULL)
  ll <- quiet(T$loglik_context(ctx, rows, data, min_ll = -Inf))
  # A likelihood refused for these data (ranked trials, say) checks nothing.
  if (is.null(ll)) return(NULL)
  problems <- character(0)
  if (any(!is.finite(probs)) || any(probs < -1e-12) || sum(probs) > 1 + 1e-9) {
    problems <- c(problems, paste("label probabilities", paste(format(probs, digits = 15),
                                                               collapse = " ")))
  }
  # A time drawn exactly at a leaf's start (a spread below the resolution of
  # doubles) has no density; only rounding puts a trial there.
  starts <- vapply(seq_len(nrow(block)), function(i) {
    o <- prep$accumulators[[i]]$onset_spec
    if (identical(o$kind, "absolute")) o$value + block[i, 2L] else NA_real_
  }, 0)
  at_start <- sims$rt %in% starts
  if (!is.null(sims$rt2)) at_start <- at_start | sims$rt2 %in% starts
  bad <- which(!is.finite(ll) & !at_start)
  if (length(bad) > 0L) {
    problems <- c(problems, sprintf("%d of %d simulated trials score %s (first: %s)",
                                    length(bad), n, format(ll[bad[[1L]]]),
                                    paste(format(unlist(sims[bad[[1L]], ])), collapse = " ")))
  }
  if (frequencies && length(problems) == 0L) {
    labels <- T$prep_outcome_labels(prep)
    observed <- c(table(factor(sims$R, levels = labels)), sum(is.na(sims$R)))
    p <- c(probs, max(0, 1 - sum(probs)))
    z <- (observed - n * p) / sqrt(pmax(n * p * (1 - p), 1))
    z[p <= 0 & observed > 0] <- Inf
    if (any(abs(z) > 5)) {
      problems <- c(problems, sprintf("label frequencies %s against probabilities %s",
                                      paste(format(observed / n, digits = 4), collapse = " "),
                                      paste(format(p, digits = 4), collapse = " ")))
    }
  }
  paste(problems, collapse = "; ")
}

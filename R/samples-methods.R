# Methods of hierarchical samples: summaries, draws and coefficients.

#' Methods for hierarchical samples
#'
#' Summaries, draws and per-participant coefficients of the posterior sample
#' from [sample_hierarchical()]. Only the sampling stage's draws are used.
#'
#' `summary` gives, for each estimated coefficient, the posterior of the
#' group mean (`mu`) and of the group standard deviation (`sd`, the square
#' root of the diagonal of `Sigma`) on the fitting scale, and, for the
#' coefficients that are parameter values (intercepts and levels of a factor
#' without intercept; see [fit()]), the mean and standard deviation of the
#' participants' values on the natural scale (the transform of the fitting
#' scale's normal, computed by Gauss-Hermite quadrature draw by draw). Each
#' row has the posterior mean, standard deviation and 95% interval, rhat and
#' the bulk and tail effective sample sizes of \pkg{posterior}. Rows with
#' rhat above 1.01 or an effective sample size below 100 per chain are
#' listed as not mixed: their summaries are not to be trusted yet.
#'
#' `as_draws` (the generic of \pkg{posterior}) returns a `draws_array` with
#' the variables `mu[<coefficient>]` and `sd[<coefficient>]` for the group,
#' and `alpha[<participant>,<coefficient>]` for the participants.
#'
#' `coef` gives the posterior means of every participant's coefficients (the
#' fixed ones included), one row per participant; with `scale = "natural"`,
#' the posterior means of the natural-scale values of the coefficients that
#' are parameter values.
#'
#' @param object,x Samples from [sample_hierarchical()], or for
#'   `print.summary.tervalen_samples` their summary.
#' @param which For `as_draws`: `"group"`, `"participants"` or `"all"`.
#' @param scale `"fitting"` or `"natural"`.
#' @param digits Number of significant digits printed.
#' @param ... Unused.
#'
#' @return `summary`: a list of class `"summary.tervalen_samples"` with the
#'   tables `group` (fitting scale) and `natural`, the share of iterations in
#'   which each participant's value moved, per stage (`moved`), the names of
#'   the rows not mixed (`unmixed`) and the settings. `as_draws`: a
#'   [posterior::draws_array()]. `coef`: a matrix.
#' @seealso [sample_hierarchical()], [loo.tervalen_samples()]
#' @name summary.tervalen_samples
NULL

#' @importFrom posterior as_draws
#' @export
posterior::as_draws

sampling_draws <- function(object) which(object$stage == "sample")

group_draws <- function(object) {
  keep <- sampling_draws(object)
  mu <- object$mu[keep, , , drop = FALSE]
  p <- length(object$free)
  sd <- mu
  for (k in seq_len(p)) sd[, , k] <- sqrt(object$sigma[keep, , k, k])
  dimnames(mu)[[3L]] <- paste0("mu[", object$free, "]")
  dimnames(sd)[[3L]] <- paste0("sd[", object$free, "]")
  out <- array(c(mu, sd), c(dim(mu)[1:2], 2L * p))
  dimnames(out) <- list(NULL, NULL, c(dimnames(mu)[[3L]], dimnames(sd)[[3L]]))
  out
}

participant_draws <- function(object) {
  keep <- sampling_draws(object)
  alpha <- object$alpha[keep, , , , drop = FALSE]
  d <- dim(alpha)
  out <- array(alpha, c(d[1:2], d[3] * d[4]))
  grid <- expand.grid(s = dimnames(alpha)[[3L]], k = dimnames(alpha)[[4L]],
                      stringsAsFactors = FALSE)
  dimnames(out) <- list(NULL, NULL, paste0("alpha[", grid$s, ",", grid$k, "]"))
  out
}

as_draws_array3 <- function(x) {
  dimnames(x)[1:2] <- list(as.character(seq_len(dim(x)[1L])), as.character(seq_len(dim(x)[2L])))
  posterior::as_draws_array(x)
}

#' @rdname summary.tervalen_samples
#' @export
as_draws.tervalen_samples <- function(x, which = c("group", "participants", "all"), ...) {
  which <- match.arg(which)
  parts <- switch(which,
    group = list(group_draws(x)),
    participants = list(participant_draws(x)),
    all = list(group_draws(x), participant_draws(x)))
  values <- do.call(c, lapply(parts, c))
  d <- dim(parts[[1L]])
  arr <- array(values, c(d[1:2], sum(vapply(parts, function(a) dim(a)[3L], 0L))))
  dimnames(arr) <- list(NULL, NULL, unlist(lapply(parts, function(a) dimnames(a)[[3L]])))
  as_draws_array3(arr)
}

# Probabilists' Gauss-Hermite rule: E g(Z) for Z ~ N(0, 1).
gauss_hermite <- function(n = 40L) {
  J <- matrix(0, n, n)
  off <- sqrt(seq_len(n - 1L))
  J[cbind(seq_len(n - 1L), 2:n)] <- off
  J[cbind(2:n, seq_len(n - 1L))] <- off
  e <- eigen(J, symmetric = TRUE)
  list(nodes = e$values, weights = e$vectors[1L, ]^2)
}

natural_inverse <- function(object, name) {
  link <- object$natural$links[[name]]
  if (is.na(link)) return(NULL)
  if (link == "mlogit") return(if (isTRUE(object$natural$one_to_one[[name]])) stats::plogis)
  inverse_link(link)
}

# Draws of the natural-scale mean and SD of the participants' values, for
# the coefficients that are parameter values.
natural_draws <- function(object) {
  keep <- sampling_draws(object)
  rule <- gauss_hermite()
  out <- list()
  for (k in seq_along(object$free)) {
    name <- object$free[[k]]
    g <- natural_inverse(object, name)
    if (is.null(g)) next
    mu <- object$mu[keep, , k]
    s <- sqrt(object$sigma[keep, , k, k])
    values <- g(c(mu) + outer(c(s), rule$nodes))
    m1 <- drop(values %*% rule$weights)
    m2 <- drop(values^2 %*% rule$weights)
    out[[paste0("natural_mean[", name, "]")]] <- array(m1, dim(mu))
    out[[paste0("natural_sd[", name, "]")]] <- array(sqrt(pmax(m2 - m1^2, 0)), dim(mu))
  }
  if (!length(out)) return(NULL)
  arr <- array(unlist(out), c(dim(out[[1L]]), length(out)))
  dimnames(arr) <- list(NULL, NULL, names(out))
  arr
}

draws_table <- function(arr) {
  if (is.null(arr)) return(NULL)
  d <- as_draws_array3(arr)
  s <- posterior::summarise_draws(d, mean = mean, sd = stats::sd,
                                  ~ stats::quantile(.x, c(0.025, 0.975), names = FALSE),
                                  posterior::rhat, posterior::ess_bulk, posterior::ess_tail)
  out <- as.matrix(as.data.frame(s)[, -1L])
  dimnames(out) <- list(s$variable, c("Estimate", "Est.Error", "Q2.5", "Q97.5", "Rhat",
                                      "Bulk_ESS", "Tail_ESS"))
  out
}

# Rows whose chains have not mixed: rhat above 1.01 or too few effective
# draws for their tails or bulk.
unmixed_rows <- function(table, chains) {
  if (is.null(table)) return(character(0))
  bad <- !is.finite(table[, "Rhat"]) | table[, "Rhat"] > 1.01 |
    !is.finite(table[, "Bulk_ESS"]) | table[, "Bulk_ESS"] < 100 * chains |
    !is.finite(table[, "Tail_ESS"]) | table[, "Tail_ESS"] < 100 * chains
  rownames(table)[bad]
}

warn_unmixed <- function(object) {
  table <- draws_table(group_draws(object))
  high <- rownames(table)[!is.finite(table[, "Rhat"]) | table[, "Rhat"] > 1.05]
  if (length(high)) {
    warning("the chains have not mixed: rhat is above 1.05 for ",
            paste(high, collapse = ", "), "; run more iterations", call. = FALSE)
  }
  invisible(object)
}

moved_shares <- function(object) {
  t(vapply(levels(object$stage), function(s) {
    at <- object$stage == s
    if (!any(at)) return(rep(NA_real_, dim(object$moved)[3L]))
    apply(object$moved[at, , , drop = FALSE], 3L, mean)
  }, numeric(dim(object$moved)[3L])))
}

#' @rdname summary.tervalen_samples
#' @export
summary.tervalen_samples <- function(object, ...) {
  group <- draws_table(group_draws(object))
  natural <- draws_table(natural_draws(object))
  chains <- object$settings$chains
  structure(list(group = group, natural = natural, moved = moved_shares(object),
                 unmixed = c(unmixed_rows(group, chains), unmixed_rows(natural, chains)),
                 fixed = object$fixed, settings = object$settings,
                 participants = length(object$subjects), nobs = nrow(object$data)),
            class = "summary.tervalen_samples")
}

#' @rdname summary.tervalen_samples
#' @export
print.summary.tervalen_samples <- function(x, digits = 3, ...) {
  s <- x$settings
  cat(sprintf("Hierarchical race model: %d participants, %d trials\n", x$participants, x$nobs))
  cat(sprintf("Particle Metropolis within Gibbs: %d chains, %d particles; iterations burn %d, adapt %d, sample %d\n\n",
              s$chains, s$particles, s$iterations[["burn"]], s$iterations[["adapt"]],
              s$iterations[["sample"]]))
  cat("Group level (fitting scale):\n")
  print(signif(x$group, digits))
  if (!is.null(x$natural)) {
    cat("\nParticipants' mean and SD (natural scale):\n")
    print(signif(x$natural, digits))
  }
  if (length(x$fixed)) {
    cat("\nFixed for everyone:\n")
    print(x$fixed)
  }
  cat(sprintf("\nParticipants' values moved in %.0f%% of sampling iterations (lowest %.0f%%)\n",
              100 * mean(x$moved["sample", ]), 100 * min(x$moved["sample", ])))
  if (length(x$unmixed)) {
    cat("Note: not mixed (rhat > 1.01 or ESS < 100 per chain): ",
        paste(x$unmixed, collapse = ", "), "\n", sep = "")
  }
  invisible(x)
}

#' @rdname summary.tervalen_samples
#' @export
print.tervalen_samples <- function(x, digits = 3, ...) {
  s <- summary(x)
  cat(sprintf("Hierarchical race model: %d participants, %d chains x %d sampling iterations\n\n",
              s$participants, s$settings$chains, s$settings$iterations[["sample"]]))
  print(signif(s$group[, c("Estimate", "Est.Error", "Q2.5", "Q97.5", "Rhat")], digits))
  if (length(s$unmixed)) {
    cat("Note: not mixed (rhat > 1.01 or ESS < 100 per chain): ",
        paste(s$unmixed, collapse = ", "), "\n", sep = "")
  }
  invisible(x)
}

#' @rdname summary.tervalen_samples
#' @export
coef.tervalen_samples <- function(object, scale = c("fitting", "natural"), ...) {
  scale <- match.arg(scale)
  keep <- sampling_draws(object)
  alpha <- object$alpha[keep, , , , drop = FALSE]
  J <- dim(alpha)[3L]
  out <- matrix(NA_real_, J, length(object$parameter_names),
                dimnames = list(dimnames(alpha)[[3L]], object$parameter_names))
  for (name in object$parameter_names) {
    values <- if (name %in% names(object$fixed)) {
      array(object$fixed[[name]], c(1L, 1L, J))
    } else alpha[, , , name, drop = FALSE]
    if (scale == "natural") {
      g <- natural_inverse(object, name)
      values <- if (is.null(g)) NA_real_ else g(values)
    }
    out[, name] <- if (length(values) == 1L) values else
      apply(array(values, c(prod(dim(values)[1:2]), J)), 2L, mean)
  }
  if (scale == "natural") out <- out[, colSums(!is.na(out)) > 0, drop = FALSE]
  out
}

# ---------------------------------------------------------------------------
# Model comparison by leave-one-out cross-validation

#' @importFrom loo loo
#' @export
loo::loo

#' @importFrom loo loo_compare
#' @export
loo::loo_compare

#' Leave-one-trial-out cross-validation of hierarchical samples
#'
#' Estimates the expected log predictive density of new trials of the same
#' participants by Pareto-smoothed importance sampling ([loo::loo()]), from
#' the per-trial log-likelihoods at a thinned set of posterior draws: each
#' trial is scored with its own participant's coefficients. Compare models
#' fitted to the same trials with [loo::loo_compare()].
#'
#' Each participant's trials are evaluated at all the chosen draws in one
#' call of its [make_loglik()] function, spread over the workers of the
#' `future::plan()` in force.
#'
#' @param x Samples from [sample_hierarchical()].
#' @param draws The number of draws used, taken evenly from each chain's
#'   sampling stage (all of them when there are fewer).
#' @param ... Passed to [loo::loo()]'s matrix method (`cores`, `save_psis`).
#'
#' @return An object of class `"psis_loo"` from \pkg{loo}, whose pointwise
#'   values are in the order of the rows of the data.
#' @seealso [sample_hierarchical()], [loo::loo_compare()]
#' @examples
#' \donttest{
#' # With s1 and s2 samples of two models of the same data:
#' # loo_compare(loo(s1), loo(s2))
#' }
#' @export
loo.tervalen_samples <- function(x, draws = 400, ...) {
  draws <- check_whole(draws, "draws", 1)
  ll <- pointwise_loglik(x, draws)
  r_eff <- loo::relative_eff(exp(ll$values - apply(ll$values, 2L, max)[col(ll$values)]),
                             chain_id = ll$chain)
  loo::loo(ll$values, r_eff = r_eff, ...)
}

# A package function, so that workers receive the task, not the caller's frame.
trial_loglik_task <- function(task, model, min_ll) {
  make_loglik(model, task$data, min_ll = min_ll)(task$P, per_trial = TRUE)
}

# Per-trial log-likelihoods (draws x trials, trials in data order) at
# `draws` draws spread evenly over each chain's sampling stage.
pointwise_loglik <- function(object, draws) {
  keep <- sampling_draws(object)
  chains <- dim(object$alpha)[2L]
  per_chain <- max(1L, min(length(keep), ceiling(draws / chains)))
  at <- keep[unique(round(seq(1, length(keep), length.out = per_chain)))]
  subjects <- as.character(as.factor(object$data[[object$subject]]))
  rows <- split(seq_len(nrow(object$data)), subjects)[dimnames(object$alpha)[[3L]]]
  tasks <- lapply(names(rows), function(s) {
    P <- do.call(rbind, lapply(seq_len(chains), function(c) {
      matrix(object$alpha[at, c, s, ], length(at), dimnames = list(NULL, object$free))
    }))
    if (length(object$fixed)) {
      P <- cbind(P, matrix(object$fixed, nrow(P), length(object$fixed), byrow = TRUE,
                           dimnames = list(NULL, names(object$fixed))))
    }
    list(data = object$data[rows[[s]], , drop = FALSE], P = P[, object$parameter_names, drop = FALSE])
  })
  parts <- future.apply::future_lapply(tasks, trial_loglik_task, model = object$model,
                                       min_ll = object$settings$min_ll, future.seed = NULL,
                                       future.packages = "Tervalen")
  values <- matrix(NA_real_, length(at) * chains, nrow(object$data))
  for (i in seq_along(rows)) values[, rows[[i]]] <- t(parts[[i]])
  list(values = values, chain = rep(seq_len(chains), each = length(at)))
}

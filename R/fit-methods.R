# Methods of fits beyond the basics: likelihood-ratio tests, refits, tidy
# tables for the generics package, and per-part fits (fit(by = )).

# ---------------------------------------------------------------------------
# Likelihood-ratio tests

#' Likelihood-ratio tests of nested fits
#'
#' Compares fits of the same data by their log-likelihoods. The fits are
#' ordered by their number of parameters, and each is tested against the one
#' before it: the statistic is twice the gain in log-likelihood, referred to
#' a chi-squared distribution with the difference in the number of
#' parameters as its degrees of freedom.
#'
#' Whether one model is nested in the other (the smaller one is the larger
#' one with some parameters fixed or tied) cannot be read from the fits;
#' only the numbers of parameters are checked. Fits with equal numbers of
#' parameters are not nested; compare them with [stats::AIC()] or
#' [stats::BIC()]. The fits must be of the same trials: the same number of
#' them, and equal values in every column both data frames have (and in the
#' response, time and censoring columns, which both must have alike).
#'
#' @param object A fit from [fit()].
#' @param ... Further fits of the same data.
#' @return A data frame of class `"anova"` with one row per fit (in order of
#'   their number of parameters) and the columns `npar`, `logLik`, `AIC`,
#'   `BIC`, and, from the second row on, the test against the row before:
#'   `Chisq`, `Df` and `Pr(>Chisq)`.
#' @examples
#' m1 <- race_model(
#'   accumulators = list(a = accumulator("lognormal"), b = accumulator("lognormal")),
#'   outcomes = list(A = ~ a, B = ~ b),
#'   parameters = list(meanlog ~ 0 + accumulator, sdlog ~ 1, t0 = 0.2))
#' m0 <- race_model(
#'   accumulators = list(a = accumulator("lognormal"), b = accumulator("lognormal")),
#'   outcomes = list(A = ~ a, B = ~ b),
#'   parameters = list(meanlog ~ 1, sdlog ~ 1, t0 = 0.2))
#' d <- simulate(m1, pars = c(-0.6, -0.3, log(0.5)), data = 300, seed = 1)
#' f1 <- fit(m1, d, starts = 1)
#' f0 <- update(f1, model = m0)
#' anova(f0, f1)
#' @importFrom stats anova
#' @export
anova.tervalen_fit <- function(object, ...) {
  fits <- c(list(object), list(...))
  exprs <- as.list(substitute(list(object, ...)))[-1L]
  labels <- vapply(exprs, function(e) deparse1(e, collapse = " "), "")
  given <- names(list(...))
  if (!is.null(given)) labels[-1L][nzchar(given)] <- given[nzchar(given)]
  # Fits given by a name keep it; others are named by their position.
  unnamed <- !vapply(exprs, is.name, logical(1))
  if (!is.null(given)) unnamed[-1L][nzchar(given)] <- FALSE
  labels[unnamed] <- paste("fit", which(unnamed))
  labels <- make.unique(labels, sep = " ")
  for (i in seq_along(fits)) {
    if (!inherits(fits[[i]], "tervalen_fit")) {
      stop("anova() compares fits made by fit(); ",
           if (i == 1L) "'object'" else paste0("argument ", i), " is ",
           if (inherits(fits[[i]], "tervalen_fits")) {
             "a set of fits by part (compare one part's fits, or logLik() of the sets)"
           } else paste0("of class '", class(fits[[i]])[[1L]], "'"), call. = FALSE)
    }
  }
  if (length(fits) < 2L) {
    stop("anova() needs two or more fits of the same data to compare", call. = FALSE)
  }
  for (i in seq_along(fits)[-1L]) same_trials(fits[[1L]], fits[[i]], labels[[1L]], labels[[i]])
  npar <- vapply(fits, function(f) length(f$coefficients), 1L)
  o <- order(npar)
  fits <- fits[o]
  labels <- labels[o]
  npar <- npar[o]
  tied <- which(diff(npar) == 0L)
  if (length(tied)) {
    k <- tied[[1L]]
    stop("fits ", labels[[k]], " and ", labels[[k + 1L]], " both have ", npar[[k]],
         " parameters, so neither is nested in the other; compare them with AIC() or BIC()",
         call. = FALSE)
  }
  ll <- vapply(fits, `[[`, 0, "loglik")
  n <- fits[[1L]]$nobs
  chisq <- c(NA, 2 * diff(ll))
  df <- c(NA, diff(npar))
  lower <- which(chisq < -1e-6)
  if (length(lower)) {
    k <- lower[[1L]]
    warning("fit ", labels[[k]], " has more parameters than ", labels[[k - 1L]],
            " but a lower log-likelihood (", format(round(ll[[k]], 3), nsmall = 3), " against ",
            format(round(ll[[k - 1L]], 3), nsmall = 3), "): the models are not nested, or ",
            labels[[k]], " did not reach its maximum", call. = FALSE)
  }
  table <- data.frame(npar = npar, logLik = ll, AIC = -2 * ll + 2 * npar,
                      BIC = -2 * ll + log(n) * npar, Chisq = chisq, Df = df,
                      `Pr(>Chisq)` = stats::pchisq(pmax(chisq, 0), df, lower.tail = FALSE),
                      check.names = FALSE, row.names = labels)
  models <- vapply(fits, function(f) {
    texts <- vapply(f$model$parameters, `[[`, "", "text")
    paste(texts[!endsWith(texts, "(default)")], collapse = ", ")
  }, "")
  structure(table, class = c("anova", "data.frame"),
            heading = c(paste0("Likelihood-ratio tests of nested race model fits (", n,
                               " trials)\n"),
                        paste0("Models:\n", paste0(labels, ": ", models, collapse = "\n"), "\n")))
}

# Fits compared by their likelihoods must be of the same trials.
same_trials <- function(a, b, label_a, label_b) {
  differ <- function(what) {
    stop("fits ", label_a, " and ", label_b, " are not of the same data: ", what,
         "; a likelihood-ratio test needs fits of the same trials", call. = FALSE)
  }
  if (a$nobs != b$nobs) differ(paste("they have", a$nobs, "and", b$nobs, "trials"))
  da <- a$data
  db <- b$data
  # What was observed must be there in both; other columns only where shared.
  kept <- function(d, model) {
    intersect(names(d), c(observed_columns, response_columns(d, model)))
  }
  only <- setdiff(union(kept(da, a$model), kept(db, b$model)), intersect(names(da), names(db)))
  if (length(only)) {
    differ(paste0("only the data of ", if (only[[1L]] %in% names(da)) label_a else label_b,
                  " have the column '", only[[1L]], "'"))
  }
  for (col in intersect(names(da), names(db))) {
    x <- da[[col]]
    y <- db[[col]]
    if (is.factor(x)) x <- as.character(x)
    if (is.factor(y)) y <- as.character(y)
    if (is.numeric(x) && is.numeric(y)) {
      x <- as.double(x)
      y <- as.double(y)
    }
    same <- (is.na(x) & is.na(y)) | (!is.na(x) & !is.na(y) & x == y)
    bad <- which(!same | is.na(same))
    if (length(bad)) differ(paste0("column '", col, "' differs in trial ", bad[[1L]]))
  }
  invisible(TRUE)
}

# ---------------------------------------------------------------------------
# Refits

#' Refit with changed arguments
#'
#' Fits again with some of the arguments of [fit()] changed; the others are
#' those of the original fit, which keeps them.
#'
#' By default the first start is the previous estimates: a parameter of the
#' new fit whose name is a coefficient of `object` starts at its estimate,
#' and the others start from the data as in [fit()]. So a refit of a larger
#' model starts from the smaller model's maximum, and a refit on changed data
#' from the old maximum. `start = NULL` asks for the data-based start of
#' [fit()] instead.
#'
#' @param object A fit from [fit()].
#' @param data,model,starts,control,seed,min_ll As in [fit()]; those not
#'   given are taken from `object`.
#' @param start Named starting values on the fitting scale; see Details for
#'   the default.
#' @param ... Nothing else: other arguments are an error.
#' @return A new fit (`tervalen_fit`).
#' @examples
#' m <- race_model(
#'   accumulators = list(a = accumulator("lognormal"), b = accumulator("lognormal")),
#'   outcomes = list(A = ~ a, B = ~ b),
#'   parameters = list(meanlog ~ 0 + accumulator, sdlog ~ 1, t0 = 0.2))
#' d <- simulate(m, pars = c(-0.6, -0.3, log(0.5)), data = 300, seed = 1)
#' f <- fit(m, d, starts = 1)
#' f2 <- update(f, data = d[1:150, ])
#' coef(f2)
#' @importFrom stats update
#' @export
update.tervalen_fit <- function(object, data, model, start, starts, control, seed, min_ll,
                                ...) {
  extra <- list(...)
  if (length(extra)) {
    given <- names(extra)
    what <- if (is.null(given) || !nzchar(given[[1L]])) "an unnamed argument" else
      paste0("'", given[[1L]], "'")
    stop("update() of a fit takes data, model, start, starts, control, seed and min_ll; ",
         what, " is none of them", call. = FALSE)
  }
  # Fits saved before they kept their settings refit with fit()'s defaults.
  kept <- function(name, default) if (is.null(object[[name]])) default else object[[name]]
  previous <- if (missing(start)) object$coefficients
  if (missing(start)) start <- NULL
  if (missing(data)) data <- object$data
  if (missing(model)) model <- object$model
  if (missing(starts)) starts <- kept("starts", 3L)
  if (missing(control)) control <- kept("control", list())
  if (missing(seed)) seed <- kept("seed", 1L)
  if (missing(min_ll)) min_ll <- kept("min_ll", log(1e-10))
  check_model(model)
  check_starts(starts)
  # The call of the refit: the original one with the changed arguments.
  call <- object$call
  if (is.call(call)) {
    changed <- as.list(match.call())[-1L]
    changed$object <- NULL
    for (name in names(changed)) call[name] <- list(changed[[name]])
  }
  fit_one(model, data, start, starts, control, seed, min_ll, call, previous = previous)
}

# ---------------------------------------------------------------------------
# Tidy tables (generics' tidy and glance, re-exported)

#' @importFrom generics tidy
#' @export
generics::tidy

#' @importFrom generics glance
#' @export
generics::glance

#' Tidy tables of fits
#'
#' Methods for the `generics` package's [generics::tidy()] and
#' [generics::glance()] (re-exported by Tervalen, and used by broom): one row
#' per coefficient, and one row per fit.
#'
#' On the natural scale only the coefficients that are parameter values are
#' listed (those of formulas with one coefficient per value, such as
#' `sdlog ~ 1` or `meanlog ~ 0 + accumulator`), as in [summary()] of a fit;
#' their standard errors come from the delta method and their intervals are
#' the fitting-scale intervals mapped through the inverse transform, as in
#' [confint()] of a fit.
#'
#' @param x A fit from [fit()], or fits by part (`fit(by = )`).
#' @param conf.int Add the columns `conf.low` and `conf.high` of Wald
#'   confidence intervals.
#' @param conf.level Confidence level of the intervals.
#' @param scale `"fitting"` for the coefficients as estimated (after the
#'   transforms), `"natural"` for the parameter values.
#' @param ... Unused.
#' @return `tidy()`: a data frame with the columns `term`, `estimate`,
#'   `std.error` (NA where the Hessian gives no positive variance) and
#'   `statistic` (`estimate / std.error`), and with `conf.int = TRUE` also
#'   `conf.low` and `conf.high`. `glance()`: a data frame with one row and the
#'   columns `logLik`, `AIC`, `BIC`, `nobs`, `npar` and `converged` (whether
#'   the optimiser reported convergence from the best start). For fits by
#'   part both tables get a first column named after the `by` column, with
#'   its values.
#' @examples
#' m <- race_model(
#'   accumulators = list(a = accumulator("lognormal"), b = accumulator("lognormal")),
#'   outcomes = list(A = ~ a, B = ~ b),
#'   parameters = list(meanlog ~ 0 + accumulator, sdlog ~ 1, t0 = 0.2))
#' d <- simulate(m, pars = c(-0.6, -0.3, log(0.5)), data = 300, seed = 1)
#' f <- fit(m, d, starts = 1)
#' tidy(f, conf.int = TRUE)
#' tidy(f, scale = "natural")
#' glance(f)
#' @name tidy.tervalen_fit
#' @export
tidy.tervalen_fit <- function(x, conf.int = FALSE, conf.level = 0.95,
                              scale = c("fitting", "natural"), ...) {
  scale <- match.arg(scale)
  if (!isTRUE(conf.int) && !isFALSE(conf.int)) {
    stop("'conf.int' must be TRUE or FALSE", call. = FALSE)
  }
  if (scale == "fitting") {
    est <- x$coefficients
    se <- standard_errors(x)
  } else {
    table <- natural_table(x)$table
    est <- table[, "Estimate"]
    se <- table[, "Std. Error"]
  }
  out <- data.frame(term = names(est), estimate = unname(est), std.error = unname(se),
                    statistic = unname(est / se), stringsAsFactors = FALSE)
  if (conf.int) {
    ends <- stats::confint(x, level = conf.level, scale = scale)
    out$conf.low <- unname(ends[out$term, 1L])
    out$conf.high <- unname(ends[out$term, 2L])
  }
  out
}

#' @rdname tidy.tervalen_fit
#' @export
glance.tervalen_fit <- function(x, ...) {
  npar <- length(x$coefficients)
  data.frame(logLik = x$loglik, AIC = -2 * x$loglik + 2 * npar,
             BIC = -2 * x$loglik + log(x$nobs) * npar, nobs = as.integer(x$nobs),
             npar = npar, converged = x$convergence == 0L)
}

#' @rdname tidy.tervalen_fit
#' @export
tidy.tervalen_fits <- function(x, ...) {
  by_parts(x, lapply(x, tidy.tervalen_fit, ...))
}

#' @rdname tidy.tervalen_fit
#' @export
glance.tervalen_fits <- function(x, ...) {
  by_parts(x, lapply(x, glance.tervalen_fit))
}

# Stacks one table per part under a first column with the part's value of
# the by column.
by_parts <- function(fits, tables) {
  rows <- vapply(tables, nrow, 1L)
  out <- do.call(rbind, unname(tables))
  part <- data.frame(by_values(fits)[rep(seq_along(fits), rows)])
  names(part) <- attr(fits, "by")
  out <- cbind(part, out)
  rownames(out) <- NULL
  out
}

# The by column's value of each part, with the column's type (names for
# sets of fits made before the values were kept).
by_values <- function(fits) {
  values <- attr(fits, "values")
  if (is.null(values)) names(fits) else values
}

# ---------------------------------------------------------------------------
# Fits by part

#' Fits by part: coefficients, log-likelihood and summary
#'
#' `fit(model, data, by = "subject")` fits each part of the data separately
#' and returns them as a `tervalen_fits` list; these methods summarise the
#' set. The parts are independent, so the log-likelihood of the set is the
#' sum of the parts' log-likelihoods, with the parameters and trials summed
#' too ([stats::AIC()] and [stats::BIC()] of the set follow from it).
#'
#' @param object,x Fits by part, from `fit(by = )` (for `print()`, their summary).
#' @param frame `FALSE` for a matrix with one row per part, named by the
#'   part, `TRUE` for a data frame whose first column (named after the `by`
#'   column) holds the part's value.
#' @param scale As in [tidy.tervalen_fit()]: the table of `summary()` on the
#'   fitting or the natural scale.
#' @param row.names,optional Unused (for [as.data.frame()]).
#' @param ... Unused.
#' @return `coef()`: the estimates, one row per part and one column per
#'   parameter (`NA` where a part's fit has no such parameter, as when its
#'   data lack a level of a factor). `as.data.frame()`: the same as
#'   `coef(x, frame = TRUE)`. `logLik()`: a `"logLik"` object, the sum over
#'   parts, with attributes `df` and `nobs` summed over parts. `nobs()`: the
#'   number of trials of all parts. `summary()`: an object whose print shows
#'   the totals, one line per part (log-likelihood, AIC, BIC, trials,
#'   parameters, convergence) and the estimates with their standard errors,
#'   one row per part; its elements `fits` and `coefficients` hold these
#'   tables (as [glance()] and [tidy()] give them).
#' @examples
#' m <- race_model(
#'   accumulators = list(a = accumulator("lognormal"), b = accumulator("lognormal")),
#'   outcomes = list(A = ~ a, B = ~ b),
#'   parameters = list(meanlog ~ 0 + accumulator, sdlog ~ 1, t0 = 0.2))
#' d <- simulate(m, pars = c(-0.6, -0.3, log(0.5)), data = 400, seed = 1)
#' d$subject <- rep(c("s1", "s2"), each = 200)
#' fits <- fit(m, d, by = "subject", starts = 1)
#' coef(fits, frame = TRUE)
#' logLik(fits)
#' summary(fits)
#' @name tervalen_fits
#' @export
coef.tervalen_fits <- function(object, frame = FALSE, ...) {
  if (!isTRUE(frame) && !isFALSE(frame)) stop("'frame' must be TRUE or FALSE", call. = FALSE)
  estimates <- lapply(object, coef)
  terms <- unique(unlist(lapply(estimates, names)))
  out <- matrix(NA_real_, length(object), length(terms), dimnames = list(names(object), terms))
  for (i in seq_along(estimates)) out[i, names(estimates[[i]])] <- estimates[[i]]
  if (!frame) return(out)
  by_parts(object, lapply(seq_along(object), function(i) {
    as.data.frame(out[i, , drop = FALSE], optional = TRUE)
  }))
}

#' @rdname tervalen_fits
#' @export
as.data.frame.tervalen_fits <- function(x, row.names = NULL, optional = FALSE, ...) {
  coef.tervalen_fits(x, frame = TRUE)
}

#' @rdname tervalen_fits
#' @export
logLik.tervalen_fits <- function(object, ...) {
  parts <- lapply(object, stats::logLik)
  structure(sum(vapply(parts, as.numeric, 0)),
            df = sum(vapply(parts, attr, 1L, "df")),
            nobs = sum(vapply(parts, attr, 1L, "nobs")), class = "logLik")
}

#' @rdname tervalen_fits
#' @export
nobs.tervalen_fits <- function(object, ...) sum(vapply(object, stats::nobs, 1L))

#' @rdname tervalen_fits
#' @export
summary.tervalen_fits <- function(object, scale = c("fitting", "natural"), ...) {
  scale <- match.arg(scale)
  structure(list(by = attr(object, "by"), fits = glance(object),
                 coefficients = tidy(object, scale = scale), scale = scale,
                 loglik = stats::logLik(object)),
            class = "summary.tervalen_fits")
}

#' @rdname tervalen_fits
#' @param digits Significant digits of the printed estimates.
#' @export
print.summary.tervalen_fits <- function(x, digits = 3L, ...) {
  ll <- x$loglik
  parts <- nrow(x$fits)
  cat("Fits of a race model by '", x$by, "': ", parts, if (parts == 1L) " part, " else " parts, ",
      attr(ll, "nobs"), " trials\n", sep = "")
  cat(sprintf("log-likelihood %.3f (sum over parts), %d parameters, AIC %.2f, BIC %.2f\n",
              as.numeric(ll), attr(ll, "df"), stats::AIC(ll), stats::BIC(ll)))
  cat("\nPer part:\n")
  fits <- x$fits
  fits[c("logLik", "AIC", "BIC")] <- lapply(fits[c("logLik", "AIC", "BIC")], round, 2L)
  print(fits, row.names = FALSE)
  cat("\nEstimates (standard errors), ", x$scale, " scale:\n", sep = "")
  co <- x$coefficients
  parts <- unique(co[[1L]])
  each <- function(x, d) vapply(x, function(v) format(signif(v, d)), "")
  cell <- paste0(each(co$estimate, digits), " (", each(co$std.error, 2L), ")")
  terms <- unique(co$term)
  table <- matrix("", length(parts), length(terms),
                  dimnames = list(as.character(parts), terms))
  table[cbind(match(co[[1L]], parts), match(co$term, terms))] <- cell
  print(noquote(table), right = TRUE)
  failed <- sum(!x$fits$converged)
  if (failed) {
    cat("\n", failed, if (failed == 1L) " part's fit" else " parts' fits",
        " did not converge\n", sep = "")
  }
  invisible(x)
}

# Hierarchical Bayesian estimation by Particle Metropolis within Gibbs.

#' Priors of hierarchical estimation
#'
#' The group-level priors of [sample_hierarchical()]: a normal prior on the
#' group mean and the marginally non-informative prior of Huang and Wand
#' (2013) on the group covariance.
#'
#' The participants' coefficient vectors (on the fitting scale of
#' [parameter_names()]) are drawn from a multivariate normal with mean `mu`
#' and covariance `Sigma`. The prior of `mu` is normal with mean `mean` and
#' covariance `variance`. The prior of `Sigma` is inverse Wishart with
#' `nu + p - 1` degrees of freedom and scale matrix `2 nu diag(1 / a)`, for
#' `p` coefficients, where each `a_k` is inverse gamma with shape 1/2 and
#' scale `1 / scale_k^2`. Marginally each group standard deviation is then
#' half-t with `nu` degrees of freedom and scale `scale_k`, and with the
#' default `nu = 2` every correlation is uniform on (-1, 1).
#'
#' @param mean Prior mean of the group mean: one number for every
#'   coefficient, or a vector named by the coefficients.
#' @param variance Prior variance of the group mean: one number, a vector
#'   (named by the coefficients) of variances, or a covariance matrix.
#' @param nu Degrees of freedom of the half-t prior of the group standard
#'   deviations (at least 1).
#' @param scale Scale of the half-t prior of the group standard deviations:
#'   one number or a vector named by the coefficients.
#'
#' @return A list of class `"tervalen_prior"` with these settings, to be
#'   completed for a model's coefficients by [sample_hierarchical()].
#' @references
#' Huang, A., & Wand, M. P. (2013). Simple marginally noninformative prior
#' distributions for covariance matrices. *Bayesian Analysis, 8*(2), 439-452.
#' @seealso [sample_hierarchical()]
#' @examples
#' hierarchical_prior(variance = 4, scale = 0.5)
#' @export
hierarchical_prior <- function(mean = 0, variance = 1, nu = 2, scale = 1) {
  check_number_vector <- function(x, what) {
    if (!is.numeric(x) || length(x) == 0L || anyNA(x) || any(!is.finite(x))) {
      stop("'", what, "' must be finite numbers", call. = FALSE)
    }
  }
  check_number_vector(mean, "mean")
  check_number_vector(variance, "variance")
  check_number_vector(scale, "scale")
  if (any(scale <= 0)) stop("'scale' must be positive", call. = FALSE)
  if (!is.matrix(variance) && any(variance <= 0)) {
    stop("'variance' must be positive", call. = FALSE)
  }
  if (!is.numeric(nu) || length(nu) != 1L || is.na(nu) || !is.finite(nu) || nu < 1) {
    stop("'nu' must be one number of at least 1", call. = FALSE)
  }
  structure(list(mean = mean, variance = variance, nu = as.double(nu), scale = scale),
            class = "tervalen_prior")
}

#' @export
print.tervalen_prior <- function(x, ...) {
  show <- function(v) if (is.matrix(v)) "a matrix" else paste(format(v), collapse = ", ")
  cat("Group mean: normal, mean ", show(x$mean), ", variance ", show(x$variance), "\n", sep = "")
  cat("Group covariance: Huang-Wand, nu = ", format(x$nu), ", scale ", show(x$scale), "\n",
      sep = "")
  invisible(x)
}

# One value per coefficient from a number or a named vector.
prior_vector <- function(x, names, what) {
  if (length(x) == 1L && is.null(names(x))) return(stats::setNames(rep(as.double(x), length(names)), names))
  if (is.null(names(x)) || anyDuplicated(names(x)) || !setequal(names(x), names)) {
    stop("prior '", what, "' must be one number or be named by the estimated coefficients: ",
         paste(names, collapse = ", "), call. = FALSE)
  }
  as.double(x[names])
}

# The prior completed for the estimated coefficients, with the precision of
# the group mean's prior ready for the Gibbs step.
complete_prior <- function(prior, names) {
  if (!inherits(prior, "tervalen_prior")) {
    stop("'prior' must come from hierarchical_prior()", call. = FALSE)
  }
  p <- length(names)
  mean <- prior_vector(prior$mean, names, "mean")
  variance <- if (is.matrix(prior$variance)) {
    v <- prior$variance
    if (!identical(dim(v), c(p, p))) {
      stop("prior 'variance' as a matrix must be ", p, " x ", p, ", one row and column per ",
           "estimated coefficient", call. = FALSE)
    }
    if (!is.null(rownames(v))) v <- v[names, names]
    if (!isSymmetric(unname(v)) || inherits(try(chol(v), silent = TRUE), "try-error")) {
      stop("prior 'variance' must be a symmetric positive definite matrix", call. = FALSE)
    }
    v
  } else {
    diag(prior_vector(prior$variance, names, "variance"), p)
  }
  dimnames(variance) <- list(names, names)
  scale <- prior_vector(prior$scale, names, "scale")
  precision <- chol2inv(chol(variance))
  list(mean = stats::setNames(mean, names), variance = variance, nu = prior$nu,
       scale = stats::setNames(scale, names), precision = precision,
       precision_mean = drop(precision %*% mean))
}

# ---------------------------------------------------------------------------
# Gibbs steps of the group level, each given the others and the
# participants' coefficients (a J x p matrix).

gibbs_mu <- function(alpha, sigma_inv, prior) {
  J <- nrow(alpha)
  precision <- prior$precision + J * sigma_inv
  U <- chol(precision)
  mean <- backsolve(U, forwardsolve(t(U), prior$precision_mean + sigma_inv %*% colSums(alpha)))
  # U^-1 e has covariance precision^-1.
  drop(mean + backsolve(U, stats::rnorm(ncol(alpha))))
}

# Sigma | mu, alpha, a is inverse Wishart with nu + p - 1 + J degrees of
# freedom and scale 2 nu diag(1/a) + sum of (alpha_j - mu)(alpha_j - mu)'.
gibbs_sigma <- function(alpha, mu, a, prior) {
  p <- ncol(alpha)
  centred <- sweep(alpha, 2L, mu)
  scale <- diag(2 * prior$nu / a, p) + crossprod(centred)
  df <- prior$nu + p - 1 + nrow(alpha)
  inv_scale <- chol2inv(chol(scale))
  sigma_inv <- stats::rWishart(1L, df, inv_scale)[, , 1L]
  sigma_inv <- (sigma_inv + t(sigma_inv)) / 2
  sigma <- chol2inv(chol(sigma_inv))
  list(sigma = (sigma + t(sigma)) / 2, sigma_inv = sigma_inv)
}

# a_k | Sigma is inverse gamma with shape (nu + p) / 2 and scale
# nu (Sigma^-1)_kk + 1 / scale_k^2.
gibbs_a <- function(sigma_inv, prior) {
  p <- nrow(sigma_inv)
  1 / stats::rgamma(p, shape = (prior$nu + p) / 2,
                    rate = prior$nu * diag(sigma_inv) + 1 / prior$scale^2)
}

# ---------------------------------------------------------------------------
# The particle step of one participant.

# Log densities of the rows of X under N(mean, U'U).
mvn_logdens <- function(X, mean, U) {
  z <- backsolve(U, t(X) - mean, transpose = TRUE)
  -0.5 * ncol(X) * log(2 * pi) - sum(log(diag(U))) - 0.5 * colSums(z^2)
}

mvn_draws <- function(n, mean, U) {
  if (n == 0L) return(matrix(0, 0L, length(mean)))
  t(mean + crossprod(U, matrix(stats::rnorm(n * length(mean)), length(mean))))
}

# Likelihood functions kept by the process that evaluates them, so that a
# worker prepares each participant's function once per run, not once per
# iteration (a compiled model does not travel between processes). Only the
# latest run's functions are kept.
sampler_registry <- new.env(parent = emptyenv())

registered_loglik <- function(token, key, f) {
  if (!identical(sampler_registry$token, token)) {
    sampler_registry$token <- token
    sampler_registry$functions <- list()
  }
  kept <- sampler_registry$functions[[key]]
  if (!is.null(kept)) return(kept)
  sampler_registry$functions[[key]] <- f
  f
}

clear_sampler_registry <- function(token) {
  if (identical(sampler_registry$token, token)) {
    sampler_registry$token <- NULL
    sampler_registry$functions <- list()
  }
  invisible()
}

# Conditional importance sampling of one participant's coefficients. The
# particles are the current value and draws from a mixture of the group
# distribution, a normal around an auxiliary centre z ~ N(current,
# eps^2 Sigma), and (when sampling) the participant's conditional proposal.
# The centre makes the kernel leave the posterior exactly invariant: given z
# the mixture does not depend on the current value, and the target of the
# coefficients given z gains the factor N(z; x, eps^2 Sigma).
particle_step <- function(task, common) {
  f <- registered_loglik(common$token, task$key, task$holder$f)
  alpha <- task$alpha
  p <- length(alpha)
  mix <- common$mix
  counts <- drop(stats::rmultinom(1L, common$particles - 1L, mix))
  U <- common$chol_sigma
  eps_U <- common$epsilon * U
  centre <- alpha + drop(crossprod(eps_U, stats::rnorm(p)))
  X <- rbind(alpha,
             mvn_draws(counts[[1L]], common$mu, U),
             mvn_draws(counts[[2L]], centre, eps_U),
             if (mix[[3L]] > 0) mvn_draws(counts[[3L]], task$cond_mean, task$cond_chol))
  group <- mvn_logdens(X, common$mu, U)
  around <- mvn_logdens(X, centre, eps_U)
  parts <- cbind(log(mix[[1L]]) + group, log(mix[[2L]]) + around,
                 if (mix[[3L]] > 0) log(mix[[3L]]) + mvn_logdens(X, task$cond_mean, task$cond_chol))
  top <- do.call(pmax, lapply(seq_len(ncol(parts)), function(k) parts[, k]))
  proposal <- top + log(rowSums(exp(parts - top)))
  P <- X
  if (length(common$fixed)) {
    P <- cbind(P, matrix(common$fixed, nrow(X), length(common$fixed), byrow = TRUE))
  }
  colnames(P) <- c(common$free, names(common$fixed))
  P <- P[, common$all, drop = FALSE]
  ll <- f(P)
  lw <- ll + group + around - proposal
  lw[is.na(lw)] <- -Inf
  pick <- if (all(lw == -Inf)) 1L else sample.int(nrow(X), 1L, prob = exp(lw - max(lw)))
  list(alpha = X[pick, ], moved = pick != 1L, loglik = ll[[pick]])
}

# A package function, so that what a worker receives is the task and the
# group values, not the sampler's frame.
particle_task <- function(task, commons) particle_step(task, commons[[task$chain]])

# ---------------------------------------------------------------------------
# The conditional proposal: a normal fitted to a participant's adaptation
# draws of (alpha, mu, log-Cholesky of Sigma), conditioned on the current
# group values.

group_vector <- function(mu, sigma) {
  L <- t(chol(sigma))
  diag(L) <- log(diag(L))
  c(mu, L[lower.tri(L, diag = TRUE)])
}

# Draws: n x (p + q) with alpha first. Returns what conditioning needs. A
# participant whose value barely moved gets `fallback` as its covariance.
conditional_fit <- function(draws, p, fallback) {
  m <- colMeans(draws)
  S <- stats::cov(draws)
  a <- seq_len(p)
  b <- setdiff(seq_len(ncol(draws)), a)
  Sbb <- S[b, b, drop = FALSE]
  # A pseudo-inverse: group values that barely moved carry no information.
  e <- eigen((Sbb + t(Sbb)) / 2, symmetric = TRUE)
  keep <- e$values > max(e$values, 0) * 1e-10
  Sbb_inv <- e$vectors[, keep, drop = FALSE] %*% (t(e$vectors[, keep, drop = FALSE]) / e$values[keep])
  B <- S[a, b, drop = FALSE] %*% Sbb_inv
  cond <- S[a, a, drop = FALSE] - B %*% S[b, a, drop = FALSE]
  ev <- eigen((cond + t(cond)) / 2, symmetric = TRUE)
  top <- max(ev$values, 0)
  if (top <= 1e-12) {
    cond <- fallback
  } else {
    cond <- ev$vectors %*% (t(ev$vectors) * pmax(ev$values, top * 1e-6))
  }
  list(mean_a = m[a], mean_b = m[b], B = B, chol = chol((cond + t(cond)) / 2))
}

# ---------------------------------------------------------------------------
# The sampler on likelihood functions: `functions` has one f(P) per
# participant, P with columns `all` (the free coefficients and the fixed
# ones). Returns the draws of every stage.

pmwg_run <- function(functions, free, fixed, all, prior, start, iterations, particles, chains,
                     epsilon, mix, progress = NULL) {
  J <- length(functions)
  p <- length(free)
  stages <- rep(c("burn", "adapt", "sample"), iterations)
  total <- length(stages)
  mu_draws <- array(NA_real_, c(total, chains, p), list(NULL, NULL, free))
  sigma_draws <- array(NA_real_, c(total, chains, p, p), list(NULL, NULL, free, free))
  alpha_draws <- array(NA_real_, c(total, chains, J, p), list(NULL, NULL, names(functions), free))
  moved <- array(NA, c(total, chains, J), list(NULL, NULL, names(functions)))
  token <- paste0(Sys.getpid(), "-", format(as.numeric(Sys.time()), digits = 17), "-",
                  sampler_counter())
  on.exit(clear_sampler_registry(token), add = TRUE)

  alpha <- start$alpha
  sigma <- lapply(seq_len(chains), function(c) diag(p))
  sigma_inv <- sigma
  a <- lapply(seq_len(chains), function(c) rep(1, p))
  mu <- vector("list", chains)
  conditional <- NULL
  keys <- names(functions)
  # Functions inside environments: future searches the bodies of functions
  # it is given for globals, at every iteration, but not the contents of
  # environments.
  holders <- lapply(functions, function(f) {
    e <- new.env(parent = emptyenv())
    e$f <- f
    e
  })
  for (it in seq_len(total)) {
    stage <- stages[[it]]
    if (stage == "sample" && is.null(conditional)) {
      adapt <- which(stages == "adapt")
      conditional <- lapply(seq_len(chains), function(c) {
        groups <- t(vapply(adapt, function(t) {
          group_vector(mu_draws[t, c, ], matrix(sigma_draws[t, c, , ], p))
        }, numeric(p + p * (p + 1L) / 2L)))
        fallback <- epsilon^2 * apply(sigma_draws[adapt, c, , , drop = FALSE], c(3L, 4L), mean)
        lapply(seq_len(J), function(j) {
          conditional_fit(cbind(matrix(alpha_draws[adapt, c, j, ], length(adapt)), groups), p,
                          fallback)
        })
      })
    }
    commons <- vector("list", chains)
    tasks <- vector("list", chains * J)
    for (c in seq_len(chains)) {
      mu[[c]] <- gibbs_mu(alpha[[c]], sigma_inv[[c]], prior)
      s <- gibbs_sigma(alpha[[c]], mu[[c]], a[[c]], prior)
      sigma[[c]] <- s$sigma
      sigma_inv[[c]] <- s$sigma_inv
      a[[c]] <- gibbs_a(sigma_inv[[c]], prior)
      weights <- mix[[stage]]
      commons[[c]] <- list(token = token, mu = mu[[c]], chol_sigma = chol(sigma[[c]]),
                           epsilon = epsilon, mix = weights, particles = particles,
                           fixed = fixed, free = free, all = all)
      gv <- if (stage == "sample") group_vector(mu[[c]], sigma[[c]])
      for (j in seq_len(J)) {
        task <- list(key = keys[[j]], holder = holders[[j]], alpha = alpha[[c]][j, ], chain = c)
        if (stage == "sample") {
          cf <- conditional[[c]][[j]]
          task$cond_mean <- drop(cf$mean_a + cf$B %*% (gv - cf$mean_b))
          task$cond_chol <- cf$chol
        }
        tasks[[(c - 1L) * J + j]] <- task
      }
    }
    results <- future.apply::future_lapply(tasks, particle_task, commons = commons,
                                           future.seed = TRUE, future.packages = "Tervalen")
    for (c in seq_len(chains)) {
      for (j in seq_len(J)) {
        r <- results[[(c - 1L) * J + j]]
        alpha[[c]][j, ] <- r$alpha
        moved[it, c, j] <- r$moved
      }
      mu_draws[it, c, ] <- mu[[c]]
      sigma_draws[it, c, , ] <- sigma[[c]]
      alpha_draws[it, c, , ] <- alpha[[c]]
    }
    if (!is.null(progress)) progress(message = stage)
  }
  list(mu = mu_draws, sigma = sigma_draws, alpha = alpha_draws, moved = moved,
       stage = factor(stages, c("burn", "adapt", "sample")))
}

sampler_state <- new.env(parent = emptyenv())
sampler_state$runs <- 0L
sampler_counter <- function() {
  sampler_state$runs <- sampler_state$runs + 1L
  sampler_state$runs
}

# ---------------------------------------------------------------------------
# The user's entry point.

#' Hierarchical Bayesian estimation of a race model
#'
#' Samples the posterior of a hierarchical race model by Particle Metropolis
#' within Gibbs (Gunawan et al., 2020): every participant's coefficients are
#' drawn from a multivariate normal group distribution whose mean and
#' covariance are estimated together with them.
#'
#' @section The model:
#' Each participant's vector of estimated coefficients (the free
#' coefficients of [parameter_names()], on their fitting scales) is drawn
#' from a multivariate normal with group mean `mu` and group covariance
#' `Sigma`; given them, a participant's trials are independent with the
#' model's exact likelihood. The priors are set by [hierarchical_prior()]:
#' by default a standard normal on each element of `mu` and the marginally
#' non-informative prior of Huang and Wand (2013) on `Sigma`, under which
#' every group standard deviation is half-t with 2 degrees of freedom and
#' scale 1 and every correlation is uniform. Coefficients named in `fixed`
#' take the given value for everyone and are not estimated.
#'
#' @section The sampler:
#' Each iteration draws `mu`, `Sigma` and the auxiliary variables of its
#' prior from their conditional distributions (normal, inverse Wishart,
#' inverse gamma) and then updates each participant by conditional
#' importance sampling: the current value is kept as one particle, the other
#' `particles - 1` are drawn from a mixture of the group distribution, a
#' normal around the current value with covariance `epsilon^2 Sigma` and,
#' in the sampling stage, the participant's conditional proposal, and one
#' particle is kept with probability proportional to its weight. All
#' particles of a participant are evaluated in one call of the function of
#' [make_loglik()].
#'
#' There are three stages: `burn` (the mixture weights are 1/2 for the group
#' distribution and 1/2 around the current value), `adapt` (the same; its
#' draws are kept to build the conditional proposal) and `sample`, which
#' draws 10% of the particles from the group distribution, 20% around the
#' current value and 70% from a normal fitted to the participant's
#' adaptation draws of its coefficients, `mu` and the log-Cholesky factor of
#' `Sigma`, conditioned on the current `mu` and `Sigma`. Only the sampling
#' stage's draws are the posterior sample; the others are kept for
#' inspection. The normal around the current value is centred on a point
#' drawn around it (with the same covariance), so that every stage leaves
#' the posterior exactly invariant.
#'
#' Chains are independent runs from dispersed starts, updated side by side;
#' their agreement is summarised by rhat and the effective sample sizes of
#' \pkg{posterior}, and the sampler warns when a group-level rhat exceeds
#' 1.05.
#'
#' The participants' particle steps of an iteration are spread over the
#' workers of the `future::plan()` set by the user (the same code runs
#' sequentially, on the cores of one machine or on a cluster backend such
#' as \pkg{future.batchtools}); each worker prepares a participant's
#' likelihood once per run and keeps it. Progress is reported through
#' \pkg{progressr} (wrap the call in `progressr::with_progress()`). Random
#' numbers come from parallel-safe streams derived from `seed`, so that the
#' draws are the same under every plan.
#'
#' @param model A model from [race_model()].
#' @param data Observed trials, as for [loglik()], of all participants.
#' @param subject Name of the column of `data` that identifies participants.
#' @param iterations Numbers of iterations of the three stages, named
#'   `burn`, `adapt` and `sample` (the defaults fill in stages not named).
#' @param particles Number of particles per participant and iteration,
#'   including the current value.
#' @param chains Number of independent chains.
#' @param prior The group-level prior, from [hierarchical_prior()].
#' @param fixed A named vector of coefficients held at the given values (on
#'   the fitting scale) for every participant.
#' @param start Starting values: a vector of the estimated coefficients for
#'   every participant, or a matrix with one row per participant (in the
#'   order of the levels of `factor(data[[subject]])`, or with the
#'   participants as row names). By
#'   default each participant starts at [fit()]'s data-based start for its
#'   own data; chains after the first add normal noise (SD 0.2) to it.
#' @param epsilon Scale of the proposal around the current value, relative
#'   to the group covariance; by default 0.5 for up to 10 estimated
#'   coefficients, 0.3 for more.
#' @param seed Seed of the random numbers (the caller's random state is
#'   restored afterwards); `NULL` uses the current state.
#' @param min_ll The smallest log-likelihood counted for one trial.
#'
#' @return An object of class `"tervalen_samples"`: the draws of every
#'   iteration and chain of the group mean (`mu`, iterations x chains x
#'   coefficients), covariance (`sigma`) and participants' coefficients
#'   (`alpha`, iterations x chains x participants x coefficients), the
#'   stage of each iteration, whether each participant's value moved, and
#'   the model, data, prior and settings. See [summary.tervalen_samples()]
#'   for its methods.
#' @references
#' Gunawan, D., Hawkins, G. E., Tran, M.-N., Kohn, R., & Brown, S. D. (2020).
#' New estimation approaches for the hierarchical linear ballistic
#' accumulator model. *Journal of Mathematical Psychology, 96*, 102368.
#'
#' Huang, A., & Wand, M. P. (2013). Simple marginally noninformative prior
#' distributions for covariance matrices. *Bayesian Analysis, 8*(2), 439-452.
#' @seealso [hierarchical_prior()], [summary.tervalen_samples()], [fit()]
#'   with `by` for maximum likelihood per participant.
#' @examples
#' \donttest{
#' m <- race_model(
#'   accumulators = list(a = accumulator("lognormal"), b = accumulator("lognormal")),
#'   outcomes = list(A = ~ a, B = ~ b),
#'   parameters = list(meanlog ~ 0 + accumulator, sdlog ~ 1, t0 = 0.2))
#' d <- do.call(rbind, lapply(1:6, function(s) {
#'   pars <- c(meanlog.accumulatora = -0.5, meanlog.accumulatorb = -0.2,
#'             sdlog = log(0.5)) + rnorm(3, sd = 0.2)
#'   cbind(subject = s, simulate(m, pars = pars, data = 100, seed = s))
#' }))
#' s <- sample_hierarchical(m, d, iterations = c(burn = 50, adapt = 50, sample = 100),
#'                          particles = 30, chains = 2)
#' summary(s)
#' coef(s)
#' }
#' @export
sample_hierarchical <- function(model, data, subject = "subject",
                                iterations = c(burn = 500, adapt = 500, sample = 1000),
                                particles = 100, chains = 3, prior = hierarchical_prior(),
                                fixed = NULL, start = NULL, epsilon = NULL, seed = 1L,
                                min_ll = log(1e-10)) {
  check_model(model)
  if (!is.data.frame(data)) stop("'data' must be a data frame", call. = FALSE)
  if (!is.character(subject) || length(subject) != 1L || !subject %in% names(data)) {
    stop("'subject' must name a column of the data", call. = FALSE)
  }
  if (anyNA(data[[subject]])) {
    stop("the subject column '", subject, "' has missing values", call. = FALSE)
  }
  iterations <- check_iterations(iterations)
  particles <- check_whole(particles, "particles", 2)
  chains <- check_whole(chains, "chains", 1)
  min_ll <- check_min_ll(min_ll)
  call <- match.call()

  parts <- split(data, data[[subject]], drop = TRUE)
  if (length(parts) < 2L) {
    stop("hierarchical estimation needs at least 2 participants; the subject column '",
         subject, "' has 1", call. = FALSE)
  }
  names_all <- parameter_names(model, data)
  if (length(names_all) == 0L) stop("the model has no free parameters to estimate", call. = FALSE)
  functions <- lapply(names(parts), function(s) {
    f <- tryCatch(make_loglik(model, parts[[s]], min_ll = min_ll), error = function(e) {
      stop("participant '", s, "': ", conditionMessage(e), call. = FALSE)
    })
    own <- attr(f, "parameter_names")
    if (!identical(own, names_all)) {
      stop("participant '", s, "' has no data for coefficient",
           if (length(setdiff(names_all, own)) > 1L) "s", " ",
           paste0("'", setdiff(names_all, own), "'", collapse = ", "),
           ": every participant needs trials for every coefficient (or fix it with 'fixed')",
           call. = FALSE)
    }
    f
  })
  names(functions) <- names(parts)

  fixed <- check_fixed(fixed, names_all)
  free <- setdiff(names_all, names(fixed))
  p <- length(free)
  if (iterations[["sample"]] > 0L && iterations[["adapt"]] <= 2L * p + p * (p + 1L) / 2L) {
    stop("the conditional proposal of ", p, " coefficients needs more than ",
         2L * p + p * (p + 1L) / 2L, " adaptation iterations; 'iterations' has ",
         iterations[["adapt"]], call. = FALSE)
  }
  prior <- complete_prior(prior, free)
  if (is.null(epsilon)) epsilon <- if (p <= 10L) 0.5 else 0.3
  if (!is.numeric(epsilon) || length(epsilon) != 1L || is.na(epsilon) || epsilon <= 0) {
    stop("'epsilon' must be one positive number", call. = FALSE)
  }
  starts <- participant_starts(model, parts, functions, start, names_all, free, min_ll)

  mix <- list(burn = c(0.5, 0.5, 0), adapt = c(0.5, 0.5, 0), sample = c(0.1, 0.2, 0.7))
  progress <- progressr::progressor(steps = sum(iterations))
  run <- with_seed(seed, {
    alpha <- lapply(seq_len(chains), function(c) {
      if (c == 1L) starts else starts + stats::rnorm(length(starts), sd = 0.2)
    })
    pmwg_run(functions, free, fixed, names_all, prior, list(alpha = alpha), iterations,
             particles, chains, epsilon, mix, progress)
  })
  map <- parameter_map(model, data)
  natural <- natural_coefficients(map, stats::setNames(numeric(length(names_all)), names_all))
  values <- data[[subject]][match(names(parts), as.character(as.factor(data[[subject]])))]
  samples <- structure(c(run, list(
    model = model, data = data, subject = subject, subjects = values, free = free, fixed = fixed,
    parameter_names = names_all, xlevels = map$levels, prior = prior,
    natural = list(links = natural$links, one_to_one = natural$one_to_one),
    settings = list(iterations = iterations, particles = particles, chains = chains,
                    epsilon = epsilon, mix = mix, seed = seed, min_ll = min_ll),
    call = call)), class = "tervalen_samples")
  warn_unmixed(samples)
  samples
}

check_whole <- function(x, what, least) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < least || x != floor(x)) {
    stop("'", what, "' must be a whole number of at least ", least, call. = FALSE)
  }
  as.integer(x)
}

check_iterations <- function(iterations) {
  defaults <- c(burn = 500L, adapt = 500L, sample = 1000L)
  stages <- names(defaults)
  if (!is.numeric(iterations) || is.null(names(iterations)) || anyNA(iterations) ||
      !all(names(iterations) %in% stages) || anyDuplicated(names(iterations)) ||
      any(iterations < 0) || any(iterations != floor(iterations))) {
    stop("'iterations' must be whole numbers of at least 0 named 'burn', 'adapt' and 'sample'",
         call. = FALSE)
  }
  defaults[names(iterations)] <- as.integer(iterations)
  if (defaults[["sample"]] < 1L) stop("'iterations' must have at least 1 'sample' iteration",
                                      call. = FALSE)
  defaults
}

check_fixed <- function(fixed, names_all) {
  if (is.null(fixed) || length(fixed) == 0L) return(stats::setNames(numeric(0), character(0)))
  if (!is.numeric(fixed) || is.null(names(fixed)) || anyNA(fixed) || any(!is.finite(fixed)) ||
      anyDuplicated(names(fixed))) {
    stop("'fixed' must be finite numbers named by coefficients", call. = FALSE)
  }
  unknown <- setdiff(names(fixed), names_all)
  if (length(unknown)) {
    stop("'fixed' names ", paste0("'", unknown, "'", collapse = ", "),
         ", not a coefficient of the model; coefficients: ", paste(names_all, collapse = ", "),
         call. = FALSE)
  }
  if (length(fixed) == length(names_all)) {
    stop("'fixed' holds every coefficient: nothing is left to estimate", call. = FALSE)
  }
  stats::setNames(as.double(fixed), names(fixed))
}

# A J x p matrix of starting coefficients.
participant_starts <- function(model, parts, functions, start, names_all, free, min_ll) {
  J <- length(parts)
  if (is.null(start)) {
    out <- t(vapply(names(parts), function(s) {
      setup <- likelihood_setup(model, parts[[s]])
      data_start(model, setup, parts[[s]], functions[[s]], min_ll)[free]
    }, numeric(length(free))))
    dimnames(out) <- list(names(parts), free)
    return(out)
  }
  if (is.matrix(start)) {
    if (nrow(start) != J || is.null(colnames(start)) || !all(free %in% colnames(start))) {
      stop("'start' as a matrix must have one row per participant (", J,
           ") and columns named by the estimated coefficients", call. = FALSE)
    }
    if (!is.null(rownames(start))) {
      if (!setequal(rownames(start), names(parts))) {
        stop("the row names of 'start' must be the participants", call. = FALSE)
      }
      start <- start[names(parts), , drop = FALSE]
    }
    out <- start[, free, drop = FALSE]
  } else {
    if (!is.numeric(start) || is.null(names(start)) || !all(free %in% names(start))) {
      stop("'start' must be named by the estimated coefficients: ",
           paste(free, collapse = ", "), call. = FALSE)
    }
    out <- matrix(start[free], J, length(free), byrow = TRUE)
  }
  storage.mode(out) <- "double"
  if (anyNA(out) || any(!is.finite(out))) stop("'start' must be finite numbers", call. = FALSE)
  dimnames(out) <- list(names(parts), free)
  out
}

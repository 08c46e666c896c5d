# Density, CDF and survival of one accumulator, with the exact recipes the
# likelihood uses.

acc_family_params <- list(
  lognormal = c("meanlog", "sdlog"),
  gamma = c("shape", "rate"),
  exgauss = c("mu", "sigma", "tau"),
  lba = c("v", "B", "A", "sv"),
  rdm = c("v", "B", "A", "s")
)

acc_channels <- function(t, dist, params, q, t0, mask, column) {
  if (!is.character(dist) || length(dist) != 1L || is.na(dist)) {
    stop("'dist' must be a single distribution name", call. = FALSE)
  }
  family <- acc_family_params[[tolower(dist)]]
  if (is.null(family)) stop("unknown distribution '", dist, "'", call. = FALSE)
  given <- names(params)
  if (length(params) > 0L && (is.null(given) || any(given == ""))) {
    stop("family parameters of distribution '", dist, "' must be named (",
         paste(family, collapse = ", "), ")", call. = FALSE)
  }
  unknown <- setdiff(given, family)
  if (length(unknown) > 0L) {
    stop("unknown parameter '", unknown[[1L]], "' for distribution '", dist,
         "' (expected ", paste(family, collapse = ", "), ")", call. = FALSE)
  }
  duplicated_names <- unique(given[duplicated(given)])
  if (length(duplicated_names) > 0L) {
    stop("parameter '", duplicated_names[[1L]], "' is given more than once", call. = FALSE)
  }
  missing_names <- setdiff(family, given)
  if (length(missing_names) > 0L) {
    stop("missing parameter '", missing_names[[1L]], "' for distribution '", dist, "'",
         call. = FALSE)
  }
  values <- c(list(t = t, q = q, t0 = t0), params[family])
  for (name in names(values)) {
    value <- values[[name]]
    if (!(is.numeric(value) || is.logical(value) && all(is.na(value)))) {
      stop("'", name, "' must be numeric", call. = FALSE)
    }
  }
  sizes <- lengths(values)
  n <- if (any(sizes == 0L)) 0L else max(sizes)
  columns <- values[-1L]
  if (all(sizes[-1L] == 1L)) {
    param_matrix <- matrix(as.double(unlist(columns)), nrow = 1L)
  } else {
    param_matrix <- vapply(columns, function(x) rep_len(as.double(x), n), numeric(n))
    dim(param_matrix) <- c(n, length(columns))
  }
  times <- rep_len(as.double(t), n)
  unname(.Call(`_Tervalen_leaf_distribution_cpp`, dist, times, param_matrix, mask)[, column])
}

#' Distribution of one accumulator's finishing time
#'
#' Density, distribution function and survival function of the finishing
#' time of a single accumulator, computed with the same numerical recipes as
#' the likelihood.
#'
#' @param t Numeric vector of times.
#' @param dist Family name: "lognormal", "gamma", "exgauss", "lba" or "rdm"
#'   (any letter case).
#' @param ... The family parameters, by name: \code{meanlog}, \code{sdlog}
#'   (lognormal); \code{shape}, \code{rate} (gamma); \code{mu}, \code{sigma},
#'   \code{tau} (exgauss); \code{v}, \code{B}, \code{A}, \code{sv} (lba);
#'   \code{v}, \code{B}, \code{A}, \code{s} (rdm).
#' @param q Probability that the accumulator never finishes.
#' @param t0 Non-decision time subtracted from \code{t}.
#' @return A numeric vector.
#' @export
dacc <- function(t, dist, ..., q = 0, t0 = 0) {
  acc_channels(t, dist, list(...), q, t0, 1L, 1L)
}

#' @rdname dacc
#' @export
pacc <- function(t, dist, ..., q = 0, t0 = 0) {
  acc_channels(t, dist, list(...), q, t0, 2L, 2L)
}

#' @rdname dacc
#' @export
sacc <- function(t, dist, ..., q = 0, t0 = 0) {
  acc_channels(t, dist, list(...), q, t0, 4L, 3L)
}

\name{fit}
\alias{fit}
\alias{tervalen_fit}
\alias{print.tervalen_fit}
\alias{summary.tervalen_fit}
\alias{print.summary.tervalen_fit}
\alias{coef.tervalen_fit}
\alias{vcov.tervalen_fit}
\alias{nobs.tervalen_fit}
\alias{logLik.tervalen_fit}
\alias{simulate.tervalen_fit}
\alias{print.tervalen_fits}
\alias{coef.tervalen_fits}
\title{Fit a race model by maximum likelihood}
\description{
Maximises the exact log-likelihood over the free parameters on their
estimation scales with \code{\link[stats]{nlminb}}, from several starting
points, and takes standard errors from the numerical Hessian at the best
one.
}
\usage{
fit(model, data, start = NULL, starts = 3L, by = NULL, control = list(),
    seed = 1L, min_ll = log(1e-10))
\method{summary}{tervalen_fit}(object, ...)
\method{coef}{tervalen_fit}(object, ...)
\method{vcov}{tervalen_fit}(object, ...)
\method{logLik}{tervalen_fit}(object, ...)
\method{nobs}{tervalen_fit}(object, ...)
\method{simulate}{tervalen_fit}(object, nsim = 1, seed = NULL, ...)
}
\arguments{
\item{model}{A model from \code{\link{race_model}}.}
\item{data}{Observed trials, as for \code{\link{loglik}}.}
\item{start}{Starting values, named as \code{\link{parameter_names}} names
  them; by default 0 for every parameter on its estimation scale.}
\item{starts}{The number of starting points: the first is \code{start}, the
  others add normal noise with standard deviation 0.5 to it.}
\item{by}{Optional name of a column (a subject identifier, say) that splits
  the data: each part is fitted on its own through
  \code{\link[future.apply]{future_lapply}}, so a \code{future::plan()} set
  by the user runs the fits in parallel, and progress is reported through
  \pkg{progressr} (wrap the call in \code{progressr::with_progress()} to
  see it).}
\item{control}{A list passed to \code{\link[stats]{nlminb}}.}
\item{seed}{The seed of the random starting points (the caller's random
  state is restored afterwards); \code{NULL} uses the current state.}
\item{min_ll}{The smallest log-likelihood counted for one trial.}
\item{object}{A fit.}
\item{nsim}{Number of simulated data sets.}
\item{...}{Unused, or passed on.}
}
\value{
An object of class \code{"tervalen_fit"} with the estimates
(\code{coef}), their covariance (\code{vcov}, the inverse Hessian of the
negative log-likelihood), the log-likelihood (\code{logLik}, so that
\code{AIC} and \code{BIC} work), the number of trials (\code{nobs}), the
convergence code and message of the best run, a table of all runs, and the
factor levels of the fitted data (\code{xlevels}, per formula, as for
\code{\link{lm}}), with which predictions map new or partial data. With
\code{by}, a list of such fits of class \code{"tervalen_fits"} whose
\code{coef} is a matrix with one row per part.
}
\seealso{\code{\link{predict.tervalen_fit}}, \code{\link{plot.tervalen_fit}}}
\examples{
m <- race_model(
  accumulators = list(a = accumulator("lognormal"), b = accumulator("lognormal")),
  outcomes = list(A = ~ a, B = ~ b),
  parameters = list(meanlog ~ 0 + accumulator, sdlog ~ 1, t0 = 0.2))
truth <- c(meanlog.accumulatora = -0.5, meanlog.accumulatorb = -0.2, sdlog = log(0.5))
d <- simulate(m, pars = truth, data = 300, seed = 1)
f <- fit(m, d, starts = 2)
summary(f)
AIC(f)
}

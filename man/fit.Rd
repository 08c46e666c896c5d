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
\alias{confint.tervalen_fit}
\alias{fitted.tervalen_fit}
\alias{residuals.tervalen_fit}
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
\method{confint}{tervalen_fit}(object, parm, level = 0.95,
        scale = c("fitting", "natural"), ...)
\method{fitted}{tervalen_fit}(object, ...)
\method{residuals}{tervalen_fit}(object, ...)
\method{nobs}{tervalen_fit}(object, ...)
\method{simulate}{tervalen_fit}(object, nsim = 1, seed = NULL, ...)
}
\arguments{
\item{model}{A model from \code{\link{race_model}}.}
\item{data}{Observed trials, as for \code{\link{loglik}}.}
\item{start}{Starting values, named as \code{\link{parameter_names}} names
  them, on the estimation scale; by default starting values from the data
  (see Starting values).}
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
\item{parm}{Names or numbers of the coefficients whose intervals are
  wanted; all by default.}
\item{level}{The confidence level.}
\item{scale}{\code{"fitting"} for Wald intervals on the estimation scale;
  \code{"natural"} for those intervals with their ends transformed to the
  natural scale.}
\item{nsim}{Number of simulated data sets.}
\item{...}{Unused, or passed on.}
}
\value{
An object of class \code{"tervalen_fit"} with the estimates
(\code{coef}), their covariance (\code{vcov}, the inverse Hessian of the
negative log-likelihood), the log-likelihood (\code{logLik}, so that
\code{AIC} and \code{BIC} work), the number of trials (\code{nobs}), the
convergence code and message of the best run, the first starting point
(\code{start}), a table of all runs with nlminb's messages, and the
factor levels of the fitted data (\code{xlevels}, per formula, as for
\code{\link{lm}}), with which predictions map new or partial data. With
\code{by}, a list of such fits of class \code{"tervalen_fits"} whose
\code{coef} is a matrix with one row per part.
}
\section{Starting values}{
Without \code{start}, the first starting point comes from the observed
response times (of trials with a response; the first response of ranked
data), for each accumulator measured from its onset (for an onset read from
a column, on the trials where it starts before the response). Each
parameter of each accumulator gets a start on its natural scale, which its
transform maps to the estimation scale (a formula over several
accumulators takes the mean of their starts there):
\itemize{
  \item \code{t0}: a fraction of the fastest of these times (0.5, 0.8 or
    0.2; see below). The decision times below are the response times less
    this \code{t0}, or less the model's constant \code{t0}.
  \item lognormal: \code{meanlog} the log of the median decision time,
    \code{sdlog} the standard deviation of the log decision times (within
    0.1 and 2).
  \item gamma: \code{shape} the squared mean over the variance of the
    decision times (within 0.5 and 100), \code{rate} the shape over the
    mean.
  \item ex-Gaussian: \code{tau} the standard deviation times the cube root
    of half the skewness (that half kept within 0.1 and 0.9), \code{mu} the
    mean less \code{tau}, \code{sigma} what remains of the variance.
  \item LBA: \code{sv} 1 unless constant, \code{v} twice \code{sv}, and
    \code{A} and \code{B} with \code{B + A/2 = v} times the median decision
    time (\code{A} half of that), so that one accumulator alone takes about
    the observed time; constants of the model are kept and the free
    parameters fitted around them (with \code{A} and \code{B} constant,
    \code{v} follows from them).
  \item RDM: as the LBA, with \code{s} 1 unless constant and \code{v} from
    the mean and variance of a Wald time: \code{v = s sqrt(m / var)}, with
    \code{m} the median and \code{var} the variance of the decision
    times.
  \item \code{q} 0.05; mixture weights 0 (equal odds).
}
These starts are given to the coefficients of formulas that are an
intercept (\code{~ 1}) or the levels of one factor without intercept
(\code{~ 0 + f}, every level the same start); of other formulas only the
intercept gets the start, and all other coefficients start at 0. Of the
three fractions for \code{t0}, the start with the highest log-likelihood
is used among those whose log-likelihood is finite and above the floor
\code{min_ll} for at least half the trials; if none is, every coefficient
starts at 0. The other starting points add normal noise with standard
deviation 0.5 to the first.
}
\section{Warnings}{
A fit warns, in this order, when nlminb reports no convergence for the
best run (with its message); when two starts reach the same
log-likelihood (within 1e-4) at parameters more than 0.01 apart (the data
may not identify the parameters); when some converged starts reach a
lower maximum (by more than 0.01); when the Hessian at the estimates is
not positive definite (then \code{vcov} and every standard error are
\code{NA}); and when trials are faster than \code{t0} at the estimates
(faster than every accumulator's \code{t0} plus onset: their
log-likelihood is the floor \code{min_ll}); and when other trials have
the floor log-likelihood at the estimates (all of them, for instance, when
the optimiser is stranded where the likelihood is flat at the floor). It
stops on data without
trials, and on data whose column \code{component} names the component of
every trial when the mixture weights are estimated: the likelihood of a
trial given its component does not depend on the weights (drop the column,
or fix the weights in \code{\link{mixture}}).
}
\section{Natural scale}{
\code{summary} shows the coefficients on the estimation scale and, for
those that are parameter values (intercepts and levels of a factor without
intercept, and intercept-only mixture weights as the probabilities of their
components), their natural values with delta-method standard errors
through the transform. \code{confint} gives Wald intervals on the
estimation scale; with \code{scale = "natural"} their ends are
transformed (for weights only when there is one estimated weight).
\code{fitted} and \code{residuals} stop with a message: a trial has no
single fitted value; \code{\link{predict.tervalen_fit}} gives predicted
response probabilities and response-time quantiles.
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
confint(f, scale = "natural")
AIC(f)
}

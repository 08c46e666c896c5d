\name{predict.tervalen_fit}
\alias{predict.tervalen_fit}
\alias{plot.tervalen_fit}
\title{Predictions and plots of a fitted race model}
\description{
\code{predict} gives, per condition, the predicted probability of each
response and quantiles of its response time. \code{plot} draws, per
condition, the observed proportion of trials with each response by each
time (steps) against the fitted defective cumulative distribution (lines).
Both are exact: they come from censored likelihoods, not from simulation.

Every trial is evaluated with its own parameters, mapped with the factor
levels of the fitted data (so one trial, or new data with fewer levels, maps
as within the fitted data). A condition cell's predicted defective
cumulative distribution is the average of its trials' ones, and its
quantiles are read from that average, as observed quantiles pool the cell's
trials; observed and predicted come from the same trials. Quantiles are
found to within \eqn{10^{-6}} times the slowest fitted response time.
}
\usage{
\method{predict}{tervalen_fit}(object, newdata = NULL, conditions = NULL,
        probs = c(0.1, 0.3, 0.5, 0.7, 0.9), bins = 4L, ...)
\method{plot}{tervalen_fit}(x, conditions = NULL, times = NULL, bins = 4L, ...)
}
\arguments{
\item{object, x}{A fit from \code{\link{fit}}.}
\item{newdata}{Trials to predict for; the fitted data by default.}
\item{conditions}{Names of the columns that define a condition cell; by
  default the columns that the model's formulas, onsets and (used) tags
  read, so that other columns of raw data do not split the cells.}
\item{probs}{Quantile levels of the response time given each response,
  between 0 and 1.}
\item{bins}{A numeric condition column with more than 6 distinct values (a
  stop-signal delay staircase, a stimulus strength) is cut at its quantiles
  into \code{bins} groups, labelled by their intervals, as with
  \code{\link{cut}}; missing values form their own cell. \code{Inf} keeps
  every value.}
\item{times}{Time grid of the predicted curves; by default 100 points up to
  a little beyond the slowest observed response.}
\item{...}{Unused by \code{predict}; passed to \code{plot} for each panel.}
}
\value{
\code{predict}: a data frame with one row per condition cell and response:
the condition columns (binned ones as factors of intervals), the response
\code{R}, its probability \code{p} and one column per quantile level.
\code{plot}: the fit, invisibly.
}
\examples{
m <- race_model(
  accumulators = list(a = accumulator("lognormal"), b = accumulator("lognormal")),
  outcomes = list(A = ~ a, B = ~ b),
  parameters = list(meanlog ~ 0 + accumulator, sdlog ~ 1, t0 = 0.2))
truth <- c(meanlog.accumulatora = -0.5, meanlog.accumulatorb = -0.2, sdlog = log(0.5))
d <- simulate(m, pars = truth, data = 300, seed = 1)
f <- fit(m, d, starts = 1)
predict(f)
plot(f)
}

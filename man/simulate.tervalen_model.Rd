\name{simulate.tervalen_model}
\alias{simulate.tervalen_model}
\title{Simulate trials from a race model}
\description{
Simulates a response and response time for every trial of a data frame,
from a model and a vector of its parameters, with R's random number
generators.
}
\usage{
\method{simulate}{tervalen_model}(object, nsim = 1, seed = NULL, pars, data,
         keep_component = FALSE, ...)
}
\arguments{
\item{object}{A model from \code{\link{race_model}}.}
\item{nsim}{The number of simulated data sets, stacked in the result.}
\item{seed}{\code{NULL}, or a seed for \code{\link{set.seed}}; the random
  number state is then restored afterwards, as for \code{\link{simulate}}.}
\item{pars}{The model's free coefficients; see \code{\link{parameter_matrix}}.}
\item{data}{A data frame of trials with the columns that the model's formulas
  and onsets use, or a number of trials.}
\item{keep_component}{Add the mixture component of each trial as a column
  \code{component}.}
\item{...}{Not used.}
}
\details{
\code{simulate(model, pars, data)} also works by position. Columns \code{R},
\code{rt} (and those of later ranks) already in \code{data} are replaced.
}
\value{
The data frame \code{data} with the columns \code{R}, a factor of the labels
the model can report (\code{NA} for no response), and \code{rt}, the response
time (\code{NA} when there is no response or a guess keeps no time); with
\code{ranks > 1} also \code{R2}, \code{rt2}, and so on; with \code{nsim > 1} a
column \code{sim} numbers the data sets. The attribute \code{"seed"} holds the
random number state used, as for \code{\link{simulate}}.
}
\examples{
model <- race_model(
  accumulators = list(
    left = accumulator("lognormal", match = ~ stimulus == "left"),
    right = accumulator("lognormal", match = ~ stimulus == "right")),
  outcomes = list(left = ~ left, right = ~ right),
  parameters = list(meanlog ~ 0 + match, sdlog ~ 1, t0 = 0.2))
trials <- data.frame(stimulus = factor(rep(c("left", "right"), 100)))
pars <- c(meanlog.matchFALSE = -0.2, meanlog.matchTRUE = -0.8, sdlog = log(0.5))
sim <- simulate(model, pars, trials, seed = 1)
head(sim)
table(sim$stimulus, sim$R)
}

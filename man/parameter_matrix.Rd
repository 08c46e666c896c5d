\name{parameter_matrix}
\alias{parameter_matrix}
\alias{parameter_names}
\title{Parameters of a race model for a data frame of trials}
\description{
\code{parameter_names} gives the names of a model's free coefficients for a
data frame of trials, in the order in which unnamed vectors are read.
\code{parameter_matrix} maps a vector of them to the engine's parameter
matrix.
}
\usage{
parameter_names(model, data)
parameter_matrix(model, pars, data)
}
\arguments{
\item{model}{A model from \code{\link{race_model}}.}
\item{data}{A data frame with one row per trial and the columns that the
  model's formulas use, or a number of trials for models whose parameters
  use no columns.}
\item{pars}{A numeric vector of the free coefficients on their estimation
  scales, named as \code{parameter_names} names them (in any order), or
  unnamed in that order.}
}
\details{
Names follow R's model formulas, so they depend on the factor levels found
in \code{data}, as coefficients of \code{\link{lm}} do. Values that leave a
parameter's range (a negative \code{t0}, say, when it is estimated on the
identity scale) are errors that name the accumulator and the trial.
}
\value{
\code{parameter_names}: a character vector. \code{parameter_matrix}: a numeric
matrix with one row per trial and accumulator (the rows of a trial together,
accumulators in model order) and the columns \code{q}, \code{t0}, the family
parameters (named by family when all accumulators share one, else
\code{par1}, \code{par2}, ...) and, for mixtures with estimated weights, one
weight column per component other than the reference.
}
\examples{
model <- race_model(
  accumulators = list(
    left = accumulator("lognormal", response = "left"),
    right = accumulator("lognormal", response = "right")),
  outcomes = list(left = ~ left, right = ~ right),
  parameters = list(meanlog ~ 0 + stimulus:response, sdlog ~ 1, t0 = 0.2))
trials <- data.frame(stimulus = factor(c("left", "right")))
parameter_names(model, trials)
parameter_matrix(model, c(-1, -0.3, -0.2, -0.9, log(0.5)), trials)
}

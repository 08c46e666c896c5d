\name{mixture}
\alias{mixture}
\alias{component}
\title{Mixtures of model components}
\description{
A mixture lets each trial come from one of several components, each of
which switches some accumulators off. Its weights are fixed, or estimated as
parameters that may depend on the trials.
}
\usage{
mixture(..., weights = NULL, reference = NULL)
component(off = NULL)
}
\arguments{
\item{...}{Two or more named \code{component()} objects.}
\item{weights}{Fixed weights, one per component (they are scaled to sum to
  1), or \code{NULL}: the weights are parameters of the model.}
\item{reference}{With estimated weights, the component whose weight is what
  the others leave; the first by default.}
\item{off}{The names of the accumulators that are switched off (never start)
  in this component.}
}
\details{
With estimated weights, each component other than the reference has the
parameter \code{weight} (\code{weight[name]} for one of them) in the model's
\code{parameters}, on the scale of log odds against the reference: a
component with value \eqn{\eta} has weight \eqn{e^\eta / (1 + \sum e^{\eta_j})}.
}
\value{Objects to be used in \code{\link{race_model}}.}
\examples{
model <- race_model(
  accumulators = list(a = accumulator("lognormal"), b = accumulator("lognormal")),
  outcomes = list(A = ~ a, B = ~ b),
  mixture = mixture(engaged = component(), lapse = component(off = "b")),
  parameters = list(meanlog ~ 0 + accumulator, sdlog = 0.5, t0 = 0.2,
                    weight ~ block))
model
}

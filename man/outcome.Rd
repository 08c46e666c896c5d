\name{outcome}
\alias{outcome}
\title{An outcome of a race model}
\description{
Describes one outcome of a \code{\link{race_model}}: the expression over
event names that says when it happens and how it is reported.
}
\usage{
outcome(expr, map_to = NULL, guess = NULL, rt = c("keep", "na"),
        components = NULL)
}
\arguments{
\item{expr}{The expression, written directly (it is not evaluated) or as a
  one-sided formula; see \code{\link{race_model}} for its operators.}
\item{map_to}{\code{NULL}, another outcome label under which this outcome is
  reported, or \code{NA}: the outcome is reported as no response.}
\item{guess}{\code{NULL}, or a numeric vector of probabilities that sum to
  1, named by outcome labels: when this outcome happens, each label is
  reported with its probability.}
\item{rt}{With \code{guess}: \code{"keep"} reports the outcome's time,
  \code{"na"} reports no time.}
\item{components}{\code{NULL}, or the names of the mixture components in
  which the outcome can happen.}
}
\value{An object to be used in the \code{outcomes} of \code{\link{race_model}}.}
\examples{
outcome(guard(go, stop))
outcome(stop, map_to = NA)
outcome(TRUE, guess = c(left = 0.5, right = 0.5), components = "guessing")
}

\name{dacc}
\alias{dacc}
\alias{pacc}
\alias{sacc}
\title{Distribution of one accumulator's finishing time}
\description{
Density (\code{dacc}), distribution function (\code{pacc}) and survival
function (\code{sacc}) of the finishing time of a single accumulator,
computed with the same numerical recipes as the likelihood.
}
\usage{
dacc(t, dist, ..., q = 0, t0 = 0)
pacc(t, dist, ..., q = 0, t0 = 0)
sacc(t, dist, ..., q = 0, t0 = 0)
}
\arguments{
\item{t}{Numeric vector of times.}
\item{dist}{Family name: \code{"lognormal"}, \code{"gamma"}, \code{"exgauss"},
  \code{"lba"} or \code{"rdm"}, in any letter case.}
\item{...}{The family parameters, all of them and by name:
  \code{meanlog}, \code{sdlog} (lognormal);
  \code{shape}, \code{rate} (gamma);
  \code{mu}, \code{sigma}, \code{tau} (ex-Gaussian truncated to positive times);
  \code{v} (mean drift), \code{B} (threshold minus start-point range),
  \code{A} (start-point range), \code{sv} (drift standard deviation) (linear
  ballistic accumulator with drift truncated to positive values);
  \code{v} (drift), \code{B} (threshold minus start-point range), \code{A}
  (start-point range), \code{s} (diffusion noise) (racing diffusion with
  uniform start point).}
\item{q}{Probability that the accumulator never finishes.}
\item{t0}{Non-decision time, subtracted from \code{t} before the family is
  evaluated.}
}
\details{
All arguments except \code{dist} are vectorised and recycled to the length
of the longest; a zero-length argument gives a zero-length result. Values are
those the likelihood uses: at \code{t - t0} the density is scaled by
\code{1 - q} and the distribution function is \code{(1 - q)} times the
family's; times outside the family's support, and invalid parameters, give
density 0, distribution function 0 and survival 1.
}
\value{A numeric vector.}
\examples{
dacc(c(0.5, 1, 2), "lognormal", meanlog = -0.4, sdlog = 0.7)
pacc(1, "lba", v = 1.2, B = 0.6, A = 0.5, sv = 0.8, t0 = 0.2)
sacc(1, "rdm", v = 2, B = 1, A = 0.5, s = 1, q = 0.1)
}

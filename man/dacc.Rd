\name{dacc}
\alias{dacc}
\alias{pacc}
\alias{sacc}
\alias{dpsacc}
\alias{racc}
\title{Distribution of one accumulator's finishing time}
\description{
Density (\code{dacc}), distribution function (\code{pacc}), survival
function (\code{sacc}), several of them at once (\code{dpsacc}) and random
finishing times (\code{racc}) of a single accumulator. Densities and
probabilities are computed with the same numerical recipes as the likelihood;
random times are drawn as a simulation of a model draws them.
}
\usage{
dacc(t, dist, ..., q = 0, t0 = 0, log = FALSE)
pacc(t, dist, ..., q = 0, t0 = 0, lower.tail = TRUE, log.p = FALSE)
sacc(t, dist, ..., q = 0, t0 = 0, log.p = FALSE)
dpsacc(t, dist, ..., q = 0, t0 = 0, which = c("density", "cdf", "survival"),
       log = FALSE)
racc(n, dist, ..., q = 0, t0 = 0)
}
\arguments{
\item{t}{Numeric vector of times.}
\item{n}{Number of finishing times to draw. If \code{length(n) > 1}, the
  length is taken to be the number required.}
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
  evaluated (added to drawn times by \code{racc}).}
\item{log, log.p}{If \code{TRUE}, values are given as their logarithms.}
\item{lower.tail}{If \code{TRUE}, \code{pacc} gives the probability of having
  finished by \code{t}; otherwise of not having finished (as \code{sacc}).}
\item{which}{The channels that \code{dpsacc} returns, in this order: any of
  \code{"density"}, \code{"cdf"} and \code{"survival"}.}
}
\details{
All arguments except \code{dist}, \code{which} and the flags are vectorised
and recycled to the length of the longest; a zero-length argument gives a
zero-length result. As with R's own distribution functions, a missing
(\code{NA} or \code{NaN}) time or parameter gives \code{NA} or \code{NaN} in
that element.

Other values are those the likelihood uses: at \code{t - t0} the density is
scaled by \code{1 - q} and the distribution function is \code{(1 - q)} times
the family's; times outside the family's support, and invalid parameters
(\code{q} outside [0, 1] among them), give density 0, distribution function 0
and survival 1. At \code{t = Inf} the distribution function is \code{1 - q}
times the family's total mass (below 1 only for a racing diffusion with a
negative drift). The survival function is one minus the distribution
function, computed from the family's upper tail where it is the smaller of
the two, so that it keeps its relative accuracy far into the tail; with
\code{log.p = TRUE}, survivals and distribution functions that underflow
double precision are taken in log space where the family allows it
(lognormal, gamma, and the ex-Gaussian's upper tail).

\code{dpsacc} evaluates the family once and returns every requested channel;
use it where two or three of them are needed for the same times.

\code{racc} first decides with one uniform draw whether the accumulator
starts (it does not with probability \code{q}; its time is then \code{Inf})
and then draws the time with R's random number generators, exactly as the
simulation of a model with that one accumulator does. Missing parameters give
\code{NA}, and parameters outside the family's range (for example a
non-positive \code{sdlog}, or \code{q} outside [0, 1]) give \code{NaN}, both
with a warning.
}
\value{
\code{dacc}, \code{pacc}, \code{sacc} and \code{racc} return a numeric
vector; \code{dpsacc} a numeric matrix with one named column per requested
channel.
}
\examples{
dacc(c(0.5, 1, 2), "lognormal", meanlog = -0.4, sdlog = 0.7)
dacc(c(0.5, NA), "lognormal", meanlog = -0.4, sdlog = 0.7, log = TRUE)
pacc(1, "lba", v = 1.2, B = 0.6, A = 0.5, sv = 0.8, t0 = 0.2)
pacc(1, "lba", v = 1.2, B = 0.6, A = 0.5, sv = 0.8, t0 = 0.2, lower.tail = FALSE)
sacc(1, "rdm", v = 2, B = 1, A = 0.5, s = 1, q = 0.1)
dpsacc(c(0.4, 0.8), "exgauss", mu = 0.4, sigma = 0.05, tau = 0.1)
set.seed(1)
racc(5, "gamma", shape = 4, rate = 8, q = 0.2, t0 = 0.1)
}

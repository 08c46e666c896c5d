\name{accumulator}
\alias{accumulator}
\alias{after}
\alias{pool}
\title{Accumulators, chained onsets and pools of a race model}
\description{
\code{accumulator} describes one accumulator of a \code{\link{race_model}}:
its finishing-time family and when it starts. \code{after} makes an onset
that starts an accumulator when another accumulator or pool finishes.
\code{pool} describes a pool that finishes when \code{k} of its members have
finished.
}
\usage{
accumulator(dist, onset = 0, ...)
after(source, lag = 0)
pool(members, k = 1)
}
\arguments{
\item{dist}{Family name: \code{"lognormal"}, \code{"gamma"},
  \code{"exgauss"}, \code{"lba"} or \code{"rdm"}, in any letter case; see
  \code{\link{dacc}} for their parameters.}
\item{onset}{When the accumulator starts: a fixed time (a number of at least
  0), \code{after(...)}, or a one-sided formula such as \code{~ SSD} giving the
  onset of every trial from the trials data frame. A trial whose onset is
  \code{NA} (a go trial without stop signal) does not start the accumulator.}
\item{...}{Tags: named values that parameter formulas can use as columns,
  such as \code{response = "left"}. A tag can be a single string, number or
  logical, or a one-sided formula evaluated in the trials, such as
  \code{match = ~ stimulus == "left"}.}
\item{source}{The name of the accumulator or pool whose finishing starts
  this accumulator.}
\item{lag}{The time between the source's finishing and this accumulator's
  start (at least 0).}
\item{members}{The names of the pool's members: accumulators or other pools.}
\item{k}{How many members must have finished for the pool to finish.}
}
\details{
An accumulator's time is its onset plus its \code{t0} plus a draw from its
family, unless it fails to start (with probability \code{q}). Chains of
onsets and pool memberships must not form cycles; \code{\link{race_model}}
checks the names and the cycles.
}
\value{Objects to be used in \code{\link{race_model}}.}
\examples{
accumulator("lba", response = "left")
stop <- accumulator("exgauss", onset = ~ SSD)
second <- accumulator("gamma", onset = after("first", lag = 0.05))
both <- pool(c("left1", "left2"), k = 2)
}

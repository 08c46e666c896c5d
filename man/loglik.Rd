\name{loglik}
\alias{loglik}
\alias{make_loglik}
\alias{response_probabilities}
\title{Per-trial log-likelihoods of a race model}
\description{
\code{loglik} gives the exact log-likelihood of every trial of a data set
under a described model and a vector of its free parameters.
\code{make_loglik} compiles the model and prepares the data once and returns
a fast function of the parameters, for optimisers and samplers.
\code{response_probabilities} gives each trial's predicted probability of
every response and of no response.
}
\usage{
loglik(model, pars, data, min_ll = log(1e-10))
make_loglik(model, data, min_ll = log(1e-10))
response_probabilities(model, pars, data)
}
\arguments{
\item{model}{A model from \code{\link{race_model}}.}
\item{pars}{A numeric vector of the free parameters on their estimation
  scales, named as \code{\link{parameter_names}} names them, or unnamed in
  that order.}
\item{data}{A data frame with one row per trial: the columns the model's
  formulas and onsets use, the observed response \code{R} (a label of the
  model, or \code{NA} when no response was given) and its time \code{rt}
  (\code{R2}, \code{rt2}, ... for ranked responses). Optional columns:
  \code{LC}, \code{UC} and \code{missingness} (\code{"left"},
  \code{"right"}, \code{"both"}) for censored times, \code{LT} and
  \code{UT} for truncation, \code{component} for a known mixture
  component.}
\item{min_ll}{The smallest log-likelihood reported for one trial, on every
  path; \code{-Inf} reports impossible trials as \code{-Inf}.}
}
\value{
\code{loglik}: a numeric vector with one log-likelihood per trial.
\code{make_loglik}: a function \code{f(pars, per_trial = FALSE)} returning
the summed log-likelihood (or the per-trial values); its attribute
\code{"parameter_names"} lists the parameters. \code{response_probabilities}:
a matrix with one row per trial, one column per response label and a column
\code{"none"}; observed responses in \code{data} are ignored. Unlike \code{loglik}, it does
not stop when a parameter value leaves its range: such trials get
\code{min_ll}, which keeps optimisers going.
}
\section{Conditions on part of the data}{
With given parameters, a factor keeps all its levels on any subset of the
data, so one trial evaluates as it does within the whole data set. A
character column has only the values present; when those do not give the
parameters named in \code{pars} (a subset without some value), the call
stops and asks for a factor with all its levels. A factor level that was
unused where the parameters were estimated is dropped when \code{pars}
has no coefficient for it. Whether the data can tell coefficients apart is
checked only by \code{make_loglik} and \code{\link{fit}}, which estimate them.
}
\section{Truncation and censoring}{
A truncated trial (\code{LT > 0} or a finite \code{UT}) is one that was kept
because its response time lay in \code{[LT, UT]}: its likelihood is the
probability of what was observed divided by the probability of a response in
that window. A response time outside the window, or a trial with neither a
response time nor censoring, is impossible under truncation (\code{min_ll});
a response label without its time counts as a response inside the window.
Censoring on both sides needs \code{LC <= UC}; a window needs
\code{LT < UT}; bounds and response times must not be \code{NaN}. These
are checked before evaluation, with an error naming the column and trial.
}
\section{Models that are refused}{
The likelihood is exact or refused, never approximated. Accumulators started
by a common source are evaluated exactly, conditioned on when that source
finishes. These models stop with a message when the likelihood is first asked
for (they can still be simulated): a pool whose members share an accumulator
or are started by one source, or an accumulator started by a pool beside one
of that pool's members; an outcome that
combines an event with a pool containing it (\code{~ a | p} with \code{a} in
\code{p}); an outcome that needs a pool together with one of its members,
unless the pool waits for its first or for its last member; an outcome with
a not among the alternatives of an or (\code{~ a | !b}, which happens at time
0 when \code{b} never finishes); an and over a pool of several members
beside an outcome that pool completes (\code{~ a & p} beside \code{~ p}); an
outcome that can happen at time 0
through a not (\code{~ !b}, when \code{b} may never finish); an outcome
\code{TRUE} listed after an
outcome that can also happen at time 0 (one with a not). Ranked trials of
models whose accumulators are started by a common source, or with an outcome
\code{TRUE}, are refused too, and so are ranked trials of models in which one
accumulator's finishing can complete two outcomes at once unless both are
events or ors of it (\code{~ a1 & a2} beside \code{~ a2}, or a pool beside
one of its members). Ties of the outcomes still scored are recorded in the
order the outcomes are listed, at one time: such a trial scores the density
of that time times the probability of the rest, and the other order is
impossible. An outcome \code{TRUE} happens at time 0 on every trial: a trial
observed with it at time 0 gets log-likelihood 0 (a probability, not a
density).
}
\examples{
m <- race_model(
  accumulators = list(a = accumulator("lognormal"), b = accumulator("lognormal")),
  outcomes = list(A = ~ a, B = ~ b),
  parameters = list(meanlog ~ 0 + accumulator, sdlog ~ 1, t0 = 0.2))
pars <- c(meanlog.accumulatora = -0.5, meanlog.accumulatorb = -0.2, sdlog = log(0.5))
d <- simulate(m, pars = pars, data = 100, seed = 1)
head(loglik(m, pars, d))
f <- make_loglik(m, d)
f(pars)
response_probabilities(m, pars, d[1:2, ])
}

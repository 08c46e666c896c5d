\name{race_model}
\alias{race_model}
\alias{print.tervalen_model}
\title{Describe a race model}
\description{
Describes an evidence-accumulation ("race") model: its accumulators, pools,
shared triggers, outcomes, mixture and parameters. The description is checked
when it is built; errors name the accumulator, pool, outcome or parameter
concerned.
}
\usage{
race_model(accumulators, outcomes, pools = list(), triggers = list(),
           mixture = NULL, parameters = list(), transforms = NULL, ranks = 1)

\method{print}{tervalen_model}(x, ...)
}
\arguments{
\item{accumulators}{A named list of \code{\link{accumulator}()} objects; the
  names identify the accumulators.}
\item{outcomes}{A named list of outcomes; the names are the response labels.
  Each element is an \code{\link{outcome}()}, or a one-sided formula whose
  right-hand side is the outcome's expression, such as \code{~ guard(go, stop)}.}
\item{pools}{A named list of \code{\link{pool}()} objects.}
\item{triggers}{A named list of shared triggers, each a character vector of
  accumulator names. The members of a shared trigger fail to start together,
  with one probability \code{q}.}
\item{mixture}{\code{NULL}, or a \code{\link{mixture}()} of components.}
\item{parameters}{A list of formulas and constants that give every parameter
  of every accumulator; see Details.}
\item{transforms}{A named character vector that changes the scale on which
  parameters are estimated, such as \code{c(t0 = "identity")}; values are
  \code{"identity"}, \code{"log"} and \code{"logit"}.}
\item{ranks}{The number of responses observed per trial, in order of time
  (1 for the usual single response).}
\item{x}{A model.}
\item{...}{Not used.}
}
\details{
\subsection{Outcomes}{
An outcome's expression is written over event names, the names of
accumulators and pools (a pool's event is its finishing), with
\code{a & b} (both have finished; the outcome happens when the last does),
\code{a | b} (the first of them), \code{!a} (a never finishes),
\code{guard(a, b)} (a finishes and b has not finished before it; a tie lets
it finish), \code{a & !b} (read as \code{guard(a, b)}, so \code{a & !a} is
\code{a}),
\code{TRUE} (happens at time 0) and \code{FALSE} (never happens). On each
trial the outcome that happens first is the response. An outcome can be
reported under another label or as no response (\code{map_to}), or turned into
guesses among labels; see \code{\link{outcome}}.
}
\subsection{Parameters}{
Every accumulator has a start failure probability \code{q}, a non-decision
time \code{t0} and the parameters of its family (see \code{\link{dacc}}).
Elements of \code{parameters} give them:
\itemize{
\item a formula such as \code{meanlog ~ 0 + stimulus:response} gives a
  parameter of every accumulator that has it, linear on its estimation scale
  in the columns of the trials data frame; \code{meanlog[a, b] ~ ...} gives it
  for accumulators \code{a} and \code{b} only. Besides the data columns,
  formulas can use \code{accumulator} (a factor of accumulator names) and the
  accumulators' tags (see \code{\link{accumulator}}), which is how accumulators
  are matched to responses or stimuli. One formula gives one set of
  coefficients, so the accumulators it covers share them: that is how
  parameters are made equal across accumulators.
\item a named number such as \code{t0 = 0.2} or \code{"sdlog[stop]" = 1} fixes
  a parameter on its natural scale.
}
Every parameter of every accumulator must be given exactly once, except
\code{q}, which is 0 where it is not given. The \code{q} of the members of a
shared trigger is one parameter, given by the trigger's name
(\code{q[go] ~ 1}). Mixtures with estimated weights have the parameter
\code{weight} for every component but the reference.

Free coefficients are estimated on a transformed scale so that their natural
bounds hold: \code{log} for \code{t0}, \code{sdlog}, \code{shape}, \code{rate},
\code{sigma}, \code{tau}, \code{B}, \code{A}, \code{sv}, \code{s} and the
racing diffusion's \code{v}; \code{logit} for \code{q}; the identity for
\code{meanlog}, \code{mu} and the linear ballistic accumulator's \code{v};
mixture weights are log odds against the reference component. Their names,
from \code{\link{parameter_names}}, are the parameter (with its accumulators
when a formula covers only some), followed after a dot by the column of the
formula's design matrix unless the formula has only an intercept, for
example \code{"sdlog"}, \code{"meanlog.stimulusleft:responseleft"} and
\code{"q[go]"}.
}
}
\value{
A model of class \code{"tervalen_model"}, used by \code{\link{simulate.tervalen_model}},
\code{\link{parameter_names}} and \code{\link{parameter_matrix}}. The
\code{print} method shows the race: accumulators with their families and
onsets, pools, shared triggers, outcomes, the mixture and the parameters.
}
\seealso{\code{\link{accumulator}}, \code{\link{outcome}}, \code{\link{mixture}},
\code{\link{simulate.tervalen_model}}}
\examples{
# A two-choice lognormal race: the accumulator that matches the stimulus is
# faster.
model <- race_model(
  accumulators = list(
    left = accumulator("lognormal", match = ~ stimulus == "left"),
    right = accumulator("lognormal", match = ~ stimulus == "right")),
  outcomes = list(left = ~ left, right = ~ right),
  parameters = list(meanlog ~ 0 + match, sdlog ~ 1, t0 = 0.2))
model

# A stop-signal model: the stop accumulator starts at the stop-signal delay
# (no stop signal where SSD is NA) and a stop response is no response. The go
# accumulators share a trigger that fails to start with probability q[go].
stop_model <- race_model(
  accumulators = list(
    go_left = accumulator("lognormal", response = "left"),
    go_right = accumulator("lognormal", response = "right"),
    stop = accumulator("exgauss", onset = ~ SSD)),
  triggers = list(go = c("go_left", "go_right")),
  outcomes = list(
    left = ~ guard(go_left, stop),
    right = ~ guard(go_right, stop),
    stopped = outcome(stop, map_to = NA)),
  parameters = list(meanlog[go_left, go_right] ~ I(stimulus == response),
                    sdlog ~ 1, t0[go_left, go_right] ~ 1, "t0[stop]" = 0,
                    mu ~ 1, sigma ~ 1, tau ~ 1, q[go] ~ 1))
stop_model
}

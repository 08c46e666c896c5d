# 200 log-likelihood calls on a stop-signal model with censored and guessed
# trials, some of them failing on purpose; run under valgrind:
#   R -d "valgrind --leak-check=full" --vanilla -f scripts/loglik-loop.R
.libPaths(c(".lib", .libPaths()))
suppressPackageStartupMessages(library(Tervalen))
m <- race_model(
  accumulators = list(go = accumulator("lognormal"), other = accumulator("lba"),
                      stop = accumulator("exgauss", onset = ~ SSD)),
  outcomes = list(A = ~ guard(go, stop), B = ~ guard(other, stop),
                  S = outcome(stop, map_to = NA)),
  parameters = list(meanlog ~ 1, sdlog = 0.4, v ~ 1, B = 0.5, A = 0.4, sv = 1, mu = 0.2,
                    sigma = 0.05, tau = 0.1, t0 = 0.15))
trials <- data.frame(SSD = rep(c(NA, 0.15, 0.3), 100))
pars <- c(meanlog = -0.5, v = 1.5)
d <- simulate(m, pars = pars, data = trials, seed = 1)
d$missingness <- ifelse(seq_len(nrow(d)) %% 10 == 0, "right", NA)
d$UC <- ifelse(is.na(d$missingness), Inf, 0.4)
d$rt[!is.na(d$missingness)] <- NA
f <- make_loglik(m, d)
for (i in 1:200) {
  f(pars + c(0.01, -0.01) * (i %% 7))
  if (i %% 20 == 0) try(loglik(m, pars[1], d), silent = TRUE)
}
cat("done:", f(pars), "\n")

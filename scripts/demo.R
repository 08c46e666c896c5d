# The package's main job on simulated data: describe a stop-signal model,
# simulate trials from known parameters, fit the model to them, compare the
# estimates with the truth and plot observed against predicted responses.
suppressPackageStartupMessages(library(Tervalen))

# Two go accumulators that start (or fail to start) together, and a stop
# accumulator that starts at the trial's stop-signal delay (SSD). A response
# counts only when its go accumulator beats the stop accumulator; a stop
# finishing first means no response.
model <- race_model(
  accumulators = list(
    go_left = accumulator("lognormal", match = ~ stimulus == "left"),
    go_right = accumulator("lognormal", match = ~ stimulus == "right"),
    stop = accumulator("exgauss", onset = ~ SSD)),
  triggers = list(go = c("go_left", "go_right")),
  outcomes = list(
    left = ~ guard(go_left, stop),
    right = ~ guard(go_right, stop),
    stop = outcome(stop, map_to = NA)),
  parameters = list(meanlog ~ 0 + match, sdlog ~ 1, "t0[go_left,go_right]" = 0.2,
                    "t0[stop]" = 0, mu ~ 1, sigma = 0.05, tau ~ 1, q[go] ~ 1))
print(model)

# 2,000 trials: half with a stop signal at one of three delays.
set.seed(2024)
n <- 2000L
trials <- data.frame(stimulus = factor(sample(c("left", "right"), n, replace = TRUE)),
                     SSD = sample(c(NA, NA, NA, 0.1, 0.2, 0.3), n, replace = TRUE))
truth <- c(meanlog.matchFALSE = -0.2, meanlog.matchTRUE = -0.8, sdlog = log(0.35),
           mu = 0.2, tau = log(0.05), "q[go]" = qlogis(0.05))
data <- simulate(model, pars = truth, data = trials, seed = 1)
cat(sprintf("\nSimulated %d trials: %.1f%% without a response\n", n, 100 * mean(is.na(data$R))))

fitted <- fit(model, data, starts = 3)
print(summary(fitted))

cat("\nTrue against recovered parameters (estimation scale):\n")
se <- sqrt(diag(vcov(fitted)))
print(round(cbind(true = truth, estimate = coef(fitted)[names(truth)],
                  std.error = se[names(truth)]), 3))

file <- file.path(Sys.getenv("TERVALEN_DEMO_DIR", "build"), "demo-fit.png")
dir.create(dirname(file), showWarnings = FALSE, recursive = TRUE)
grDevices::png(file, width = 900, height = 600)
plot(fitted, conditions = c("stimulus", "SSD"))
invisible(grDevices::dev.off())
cat("\nObserved against predicted response-time distributions written to", file, "\n")

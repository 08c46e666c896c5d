# The package's main jobs: fit a model to real data and check the fit by
# plots, then describe a stop-signal model, simulate trials from known
# parameters and recover them. Plots go to TERVALEN_DEMO_DIR (build/ by
# default).
suppressPackageStartupMessages(library(Tervalen))
out_dir <- Sys.getenv("TERVALEN_DEMO_DIR", "build")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
save_plot <- function(name, width, height, draw) {
  file <- file.path(out_dir, name)
  grDevices::png(file, width = width, height = height)
  on.exit(grDevices::dev.off())
  draw()
  file
}

# ---------------------------------------------------------------------------
# Brightness discrimination (Ratcliff & Rouder, 1998; rtdists' rr98),
# participant jf: was a patch of pixels "dark" or "light", under speed or
# accuracy instructions?
if (!requireNamespace("rtdists", quietly = TRUE)) stop("the demo needs the rtdists package (rr98)")
rr98 <- get(utils::data("rr98", package = "rtdists", envir = environment()))
jf <- rr98[rr98$id == "jf", ]
# Responses faster than 0.2 s or slower than 2.5 s are dropped: the authors'
# own criterion, which rr98 flags as outliers.
jf <- jf[jf$rt >= 0.2 & jf$rt <= 2.5, ]
jf <- data.frame(instruction = jf$instruction, stimulus = jf$source, R = jf$response, rt = jf$rt)
cat(sprintf("rr98, participant jf: %d trials after trimming\n", nrow(jf)))

# A linear ballistic accumulator per response; the one that matches the
# stimulus has its own mean drift, and the instruction sets the threshold
# (B is the threshold minus the start-point range A).
lba <- race_model(
  accumulators = list(dark = accumulator("lba", match = ~ stimulus == "dark"),
                      light = accumulator("lba", match = ~ stimulus == "light")),
  outcomes = list(dark = ~ dark, light = ~ light),
  parameters = list(v ~ 0 + match, B ~ 0 + instruction, A ~ 1, sv = 1, t0 ~ 1))
time <- system.time(rr98_fit <- fit(lba, jf))[["elapsed"]]
cat(sprintf("Fitted from the default starts in %.1f s\n", time))
print(summary(rr98_fit))

# predict() gives observed and predicted rows per condition cell; the
# defective CDF at time Inf is each response's probability.
pred <- predict(rr98_fit)
shares <- pred[pred$kind == "cdf" & pred$time == Inf & pred$response != "none", ]
observed <- shares[shares$source == "observed", ]
cat("\nResponse probabilities per condition cell:\n")
print(data.frame(observed[c("instruction", "stimulus", "response", "n")],
                 observed = round(observed$probability, 3),
                 predicted = round(shares$probability[shares$source == "predicted"], 3)),
      row.names = FALSE)

file <- save_plot("demo-rr98-cdf.png", 900, 700, function() plot(rr98_fit))
cat("\nObserved against predicted defective CDFs written to", file, "\n")
# The instruction changes the times at similar probabilities: a panel each.
file <- save_plot("demo-rr98-qp.png", 900, 450,
                  function() plot(rr98_fit, type = "qp", by = "instruction"))
cat("Quantile-probability plot written to", file, "\n")

# ---------------------------------------------------------------------------
# A stop-signal task, simulated. Two go accumulators that start (or fail to
# start) together, and a stop accumulator that starts at the trial's
# stop-signal delay (SSD). A response counts only when its go accumulator
# beats the stop accumulator; a stop finishing first means no response.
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

# Each panel's y axis ends a little above its highest curve, so the rare
# responses on stop-signal trials are readable; titles give the shares of
# trials without a response.
file <- save_plot("demo-stop-signal-cdf.png", 1000, 700, function() plot(fitted))
cat("\nObserved against predicted defective CDFs written to", file, "\n")

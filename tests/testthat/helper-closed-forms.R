# Closed forms of the leaf families, written independently of the engine.

exgauss_ref <- function(t, mu, sigma, tau) {
  untruncated_cdf <- function(x) {
    pnorm((x - mu) / sigma) -
      exp(sigma^2 / (2 * tau^2) - (x - mu) / tau +
            pnorm((x - mu) / sigma - sigma / tau, log.p = TRUE))
  }
  dens <- exp(sigma^2 / (2 * tau^2) - (t - mu) / tau +
                pnorm((t - mu) / sigma - sigma / tau, log.p = TRUE)) / tau
  mass <- 1 - untruncated_cdf(0)
  list(d = dens / mass, p = (untruncated_cdf(t) - untruncated_cdf(0)) / mass)
}

lba_ref <- function(t, v, B, A, sv) {
  b <- B + A
  z1 <- (b - A - t * v) / (t * sv)
  z2 <- (b - t * v) / (t * sv)
  d <- (-v * pnorm(z1) + sv * dnorm(z1) + v * pnorm(z2) - sv * dnorm(z2)) / A
  p <- 1 + (b - A - t * v) / A * pnorm(z1) - (b - t * v) / A * pnorm(z2) +
    t * sv / A * dnorm(z1) - t * sv / A * dnorm(z2)
  list(d = d / pnorm(v / sv), p = p / pnorm(v / sv))
}

wald_d <- function(t, b, v, s) {
  alpha <- b / s
  nu <- v / s
  alpha / sqrt(2 * pi * t^3) * exp(-(nu * t - alpha)^2 / (2 * t))
}
wald_p <- function(t, b, v, s) {
  alpha <- b / s
  nu <- v / s
  pnorm((nu * t - alpha) / sqrt(t)) + exp(2 * alpha * nu) * pnorm(-(nu * t + alpha) / sqrt(t))
}

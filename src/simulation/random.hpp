#pragma once

// The random draws of simulation. The package implements these with R's
// generators (random_r.cpp), so draws advance R's seed exactly as the same
// calls from R code would; the native tests link a scripted stand-in.

namespace tervalen {
namespace simulation {
namespace random {

double unif(double a, double b);
double norm(double mean, double sd);
double lnorm(double meanlog, double sdlog);
double gamma(double shape, double scale);
double exp(double scale);

// log of the standard normal CDF; no draw.
double log_normal_cdf(double x);
// Standard logistic CDF; no draw.
double logistic_cdf(double x);

}  // namespace random
}  // namespace simulation
}  // namespace tervalen

/*
 * Each draw calls R's own C-level generator, so it uses R's random stream in the same way R code
 * would. The two CDF helpers use location 0 and scale 1 and take the lower tail; log_normal_cdf
 * returns its value on the log scale.
 */
#include <Rmath.h>

#include "simulation/random.hpp"

namespace tervalen {
namespace simulation {
namespace random {

double unif(double a, double b) { return ::Rf_runif(a, b); }
double norm(double mean, double sd) { return ::Rf_rnorm(mean, sd); }
double lnorm(double meanlog, double sdlog) { return ::Rf_rlnorm(meanlog, sdlog); }
double gamma(double shape, double scale) { return ::Rf_rgamma(shape, scale); }
double exp(double scale) { return ::Rf_rexp(scale); }
double log_normal_cdf(double x) { return ::Rf_pnorm5(x, 0.0, 1.0, 1, 1); }
double logistic_cdf(double x) { return ::Rf_plogis(x, 0.0, 1.0, 1, 0); }

}  // namespace random
}  // namespace simulation
}  // namespace tervalen

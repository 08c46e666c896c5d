/*
 * Replaces the simulation's random draws with scripted values. Each draw appends a "name(a,b)"
 * entry to the shared log and takes the next value from its own queue, or a fixed default when
 * that queue is empty.
 */
#include "support_random.hpp"

#include <cmath>
#include <sstream>

#include "simulation/random.hpp"

namespace tervalen_test {

// The function-local static gives every draw and every test the same script, which is created on
// first use.
RandomScript& random_script() {
  static RandomScript script;
  return script;
}

// Assigning a fresh script clears all five queues and the log in one step.
void reset_random_script() { random_script() = RandomScript(); }

namespace {

// An empty queue returns the fallback and leaves the queue unchanged; otherwise values are
// consumed front first.
double next(std::deque<double>& values, double fallback) {
  if (values.empty()) return fallback;
  const double v = values.front();
  values.pop_front();
  return v;
}

void record(const char* name, double a, double b) {
  std::ostringstream out;
  out << name << "(" << a << "," << b << ")";
  random_script().log.push_back(out.str());
}

}  // namespace
}  // namespace tervalen_test

namespace tervalen {
namespace simulation {
namespace random {

using tervalen_test::random_script;

double unif(double a, double b) {
  tervalen_test::record("unif", a, b);
  return a + (b - a) * tervalen_test::next(random_script().unif, 0.5);
}
double norm(double mean, double sd) {
  tervalen_test::record("norm", mean, sd);
  return mean + sd * tervalen_test::next(random_script().norm, 0.0);
}
double lnorm(double meanlog, double sdlog) {
  tervalen_test::record("lnorm", meanlog, sdlog);
  // Scripted lnorm and gamma values are returned unscaled; their defaults are exp(meanlog) and
  // shape*scale, so gamma(2,3) gives 6.
  return tervalen_test::next(random_script().lnorm, std::exp(meanlog));
}
double gamma(double shape, double scale) {
  tervalen_test::record("gamma", shape, scale);
  return tervalen_test::next(random_script().gamma, shape * scale);
}
double exp(double scale) {
  tervalen_test::record("exp", scale, 0);
  return scale * tervalen_test::next(random_script().exp, 1.0);
}
double log_normal_cdf(double x) { return std::log(0.5 * std::erfc(-x / std::sqrt(2.0))); }
double logistic_cdf(double x) { return 1.0 / (1.0 + std::exp(-x)); }

}  // namespace random
}  // namespace simulation
}  // namespace tervalen

#pragma once

// Scripted stand-in for R's generators: every draw is logged and takes the
// next scripted value of its kind (or a fixed default when none is left).

#include <deque>
#include <string>
#include <vector>

namespace tervalen_test {

struct RandomScript {
  std::deque<double> unif;   // values in [0, 1), scaled to [a, b)
  std::deque<double> norm;   // standard normal values, scaled by mean and sd
  std::deque<double> lnorm;  // returned as given
  std::deque<double> gamma;  // returned as given
  std::deque<double> exp;    // standard exponential values, scaled by scale
  std::vector<std::string> log;
};

// Resets the script; every draw after this reads from it.
RandomScript& random_script();
void reset_random_script();

}  // namespace tervalen_test

#pragma once

#include <Rcpp.h>

#include "simulation/program.hpp"

namespace tervalen {
namespace simulation {

// Simulates the trials of a parameter matrix and returns the data frame.
SEXP simulate(const Program& program, SEXP params, SEXP component_index, SEXP onsets,
              bool keep_detail, bool keep_component);

}  // namespace simulation
}  // namespace tervalen

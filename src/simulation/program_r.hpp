#pragma once

#include <Rcpp.h>

#include "simulation/program.hpp"

namespace tervalen {
namespace simulation {

// Reads the prep list (model, "observation" settings and guess options) and
// builds the simulation program.
Program read_program(const Rcpp::List& prep);

}  // namespace simulation
}  // namespace tervalen

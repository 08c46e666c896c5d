/*
 * Runs simulations for R through a context handle that starts empty. On its first use the handle
 * adopts a Program read from the prepared model, and every later call runs on that same Program.
 */
#include <memory>

#include "interface/handles.hpp"
#include "interface/routines.hpp"
#include "simulation/program_r.hpp"
#include "simulation/simulate_r.hpp"

namespace tervalen {
namespace interface {

// The null pointer marks a context with no program yet, which is what makes simulate_cpp build one
// on its first call.
SEXP make_simulation_context_cpp() { return R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue); }

SEXP simulate_cpp(SEXP prep, SEXP sim_context, SEXP params, SEXP component_index, SEXP onsets,
                  bool keep_detail, bool keep_component) {
  simulation::Program* program = handle_object_or_null<simulation::Program>(sim_context);
  if (program == nullptr) {
    // The first call builds the program; later calls reuse it and ignore prep.
    std::unique_ptr<simulation::Program> built =
        std::make_unique<simulation::Program>(simulation::read_program(Rcpp::List(prep)));
    program = built.release();
    adopt_handle_object(sim_context, program);
  }
  return simulation::simulate(*program, params, component_index, onsets, keep_detail,
                              keep_component);
}

}  // namespace interface
}  // namespace tervalen

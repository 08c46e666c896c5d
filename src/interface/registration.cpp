// Registration tables and the common frame of every .Call routine.
//
// Each wrapper is the frame Rcpp generates for exported functions: the RNG
// scope is entered before the native call and left on the way out, also when
// it throws; the result stays protected while the scope is left; failures
// become R error conditions carrying their message text, and R errors raised
// inside R code that we called are resumed once the native frames are gone.

#include <R_ext/Rdynload.h>

#include "interface/likelihood_api.hpp"
#include "interface/routines.hpp"
#include "interrupt_check.hpp"

namespace ti = tervalen::interface;

namespace {

void check_user_interrupt(void*) { R_CheckUserInterrupt(); }

// A pending interrupt jumps out of R_ToplevelExec instead of out of our C++
// frames; we learn of it from the FALSE it returns.
bool r_interrupt_pending() { return R_ToplevelExec(check_user_interrupt, nullptr) == FALSE; }

// Runs a long routine body with the interrupt probe installed. An interrupt
// unwinds the body as an exception; the frame's END_RCPP then hands it to R
// (Rf_onintr) once every C++ frame is gone, so tryCatch(interrupt =) sees it.
template <class Body>
SEXP interruptible(Body body) {
  tervalen::runtime::InterruptScope scope(&r_interrupt_pending);
  try {
    return body();
  } catch (const tervalen::runtime::Interrupted&) {
    throw Rcpp::internal::InterruptedException();
  }
}

}  // namespace

extern "C" {

SEXP _Tervalen_semantic_make_likelihood_context_prep_cpp(SEXP prep, SEXP diagnostics) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const bool diagnostics_flag = Rcpp::as<bool>(diagnostics);
  result = interruptible(
      [&] { return ti::semantic_make_likelihood_context_prep_cpp(prep, diagnostics_flag); });
  return result;
  END_RCPP
}

SEXP _Tervalen_semantic_complexity_metrics_context_cpp(SEXP context) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  result = ti::semantic_complexity_metrics_context_cpp(context);
  return result;
  END_RCPP
}

SEXP _Tervalen_likelihood_context_valid_cpp(SEXP context) {
  BEGIN_RCPP
  return ti::likelihood_context_valid_cpp(context);
  END_RCPP
}

SEXP _Tervalen_semantic_loglik_context_cpp(SEXP context, SEXP params, SEXP data, SEXP ok,
                                           SEXP min_ll) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  result = interruptible(
      [&] { return ti::semantic_loglik_context_cpp(context, params, data, ok, min_ll); });
  return result;
  END_RCPP
}

SEXP _Tervalen_semantic_response_probabilities_context_cpp(SEXP context, SEXP query) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  result = interruptible(
      [&] { return ti::semantic_response_probabilities_context_cpp(context, query); });
  return result;
  END_RCPP
}

SEXP _Tervalen_make_simulation_context_cpp() {
  BEGIN_RCPP
  Rcpp::RObject result;
  result = ti::make_simulation_context_cpp();
  return result;
  END_RCPP
}

SEXP _Tervalen_simulate_cpp(SEXP prep, SEXP sim_context, SEXP params, SEXP component_index,
                            SEXP onsets, SEXP keep_detail, SEXP keep_component) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const bool detail = Rcpp::as<bool>(keep_detail);
  const bool component = Rcpp::as<bool>(keep_component);
  result = interruptible([&] {
    return ti::simulate_cpp(prep, sim_context, params, component_index, onsets, detail,
                            component);
  });
  return result;
  END_RCPP
}

SEXP _Tervalen_leaf_distribution_cpp(SEXP dist, SEXP times, SEXP params, SEXP mask) {
  BEGIN_RCPP
  Rcpp::RObject result;
  result = ti::leaf_distribution_cpp(dist, times, params, mask);
  return result;
  END_RCPP
}

SEXP _Tervalen_acc_distribution_cpp(SEXP t, SEXP dist, SEXP params, SEXP q, SEXP t0,
                                    SEXP channels, SEXP log_values, SEXP matrix_result) {
  BEGIN_RCPP
  Rcpp::RObject result;
  result = ti::acc_distribution_cpp(t, dist, params, q, t0, channels, log_values, matrix_result);
  return result;
  END_RCPP
}

SEXP _Tervalen_loglik_function_make_cpp(SEXP context, SEXP data, SEXP map, SEXP min_ll) {
  BEGIN_RCPP
  Rcpp::RObject result;
  result = interruptible([&] { return ti::loglik_function_make_cpp(context, data, map, min_ll); });
  return result;
  END_RCPP
}

SEXP _Tervalen_loglik_function_valid_cpp(SEXP handle) {
  BEGIN_RCPP
  return ti::loglik_function_valid_cpp(handle);
  END_RCPP
}

SEXP _Tervalen_loglik_function_order_cpp(SEXP handle, SEXP names, SEXP order) {
  BEGIN_RCPP
  return ti::loglik_function_order_cpp(handle, names, order);
  END_RCPP
}

// No random numbers are drawn: without the RNG scope a call costs less than
// a microsecond beyond its evaluation, which samplers make millions of.
SEXP _Tervalen_loglik_function_call_cpp(SEXP handle, SEXP pars, SEXP per_trial) {
  BEGIN_RCPP
  Rcpp::RObject result;
  result = interruptible([&] { return ti::loglik_function_call_cpp(handle, pars, per_trial); });
  return result;
  END_RCPP
}

SEXP _Tervalen_row_codes_cpp(SEXP columns) {
  BEGIN_RCPP
  return ti::row_codes_cpp(columns);
  END_RCPP
}

SEXP _Tervalen_deep_copy_cpp(SEXP x) {
  BEGIN_RCPP
  return ti::deep_copy_cpp(x);
  END_RCPP
}

static const R_CallMethodDef call_routines[] = {
    {"_Tervalen_semantic_make_likelihood_context_prep_cpp",
     (DL_FUNC)&_Tervalen_semantic_make_likelihood_context_prep_cpp, 2},
    {"_Tervalen_semantic_complexity_metrics_context_cpp",
     (DL_FUNC)&_Tervalen_semantic_complexity_metrics_context_cpp, 1},
    {"_Tervalen_likelihood_context_valid_cpp", (DL_FUNC)&_Tervalen_likelihood_context_valid_cpp, 1},
    {"_Tervalen_semantic_loglik_context_cpp", (DL_FUNC)&_Tervalen_semantic_loglik_context_cpp, 5},
    {"_Tervalen_semantic_response_probabilities_context_cpp",
     (DL_FUNC)&_Tervalen_semantic_response_probabilities_context_cpp, 2},
    {"_Tervalen_loglik_function_make_cpp", (DL_FUNC)&_Tervalen_loglik_function_make_cpp, 4},
    {"_Tervalen_loglik_function_valid_cpp", (DL_FUNC)&_Tervalen_loglik_function_valid_cpp, 1},
    {"_Tervalen_loglik_function_order_cpp", (DL_FUNC)&_Tervalen_loglik_function_order_cpp, 3},
    {"_Tervalen_loglik_function_call_cpp", (DL_FUNC)&_Tervalen_loglik_function_call_cpp, 3},
    {"_Tervalen_row_codes_cpp", (DL_FUNC)&_Tervalen_row_codes_cpp, 1},
    {"_Tervalen_deep_copy_cpp", (DL_FUNC)&_Tervalen_deep_copy_cpp, 1},
    {"_Tervalen_make_simulation_context_cpp", (DL_FUNC)&_Tervalen_make_simulation_context_cpp, 0},
    {"_Tervalen_simulate_cpp", (DL_FUNC)&_Tervalen_simulate_cpp, 7},
    {"_Tervalen_leaf_distribution_cpp", (DL_FUNC)&_Tervalen_leaf_distribution_cpp, 4},
    {"_Tervalen_acc_distribution_cpp", (DL_FUNC)&_Tervalen_acc_distribution_cpp, 8},
    {NULL, NULL, 0}};

}  // extern "C"

namespace tervalen {
namespace interface {

void register_routines(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  tervalen_register_ccallables(dll);
}

}  // namespace interface
}  // namespace tervalen

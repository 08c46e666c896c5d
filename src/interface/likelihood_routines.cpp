// Likelihood routines. The likelihood engine is not built yet: each routine
// checks its handle where it takes one and then says so.

#include "interface/handles.hpp"
#include "interface/routines.hpp"

namespace tervalen {
namespace interface {

namespace {

[[noreturn]] void likelihood_not_built() {
  throw Rcpp::exception("the likelihood engine is not built yet in this version of Tervalen",
                        false);
}

}  // namespace

SEXP semantic_make_likelihood_context_prep_cpp(SEXP, bool) { likelihood_not_built(); }

SEXP semantic_complexity_metrics_context_cpp(SEXP context) {
  checked_external_pointer_address(context);
  likelihood_not_built();
}

SEXP semantic_loglik_context_cpp(SEXP context, SEXP, SEXP, SEXP, SEXP) {
  checked_external_pointer_address(context);
  likelihood_not_built();
}

SEXP semantic_response_probabilities_context_cpp(SEXP context, SEXP) {
  checked_external_pointer_address(context);
  likelihood_not_built();
}

}  // namespace interface
}  // namespace tervalen

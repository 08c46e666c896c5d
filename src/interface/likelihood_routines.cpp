// Likelihood routines. The likelihood engine is not built yet: each routine
// checks its handle where it takes one and then says so.

#include "interface/handles.hpp"
#include "interface/routines.hpp"

namespace tervalen {
namespace interface {

namespace {

// The context type arrives with the likelihood engine; until then no address
// is ever registered for it, so every non-null handle is rejected.
struct NativeLikelihoodContext {};

[[noreturn]] void likelihood_not_built() {
  throw Rcpp::exception("the likelihood engine is not built yet in this version of Tervalen",
                        false);
}

}  // namespace

SEXP semantic_make_likelihood_context_prep_cpp(SEXP, bool) { likelihood_not_built(); }

SEXP semantic_complexity_metrics_context_cpp(SEXP context) {
  handle_object<NativeLikelihoodContext>(context);
  likelihood_not_built();
}

SEXP semantic_loglik_context_cpp(SEXP context, SEXP, SEXP, SEXP, SEXP) {
  handle_object<NativeLikelihoodContext>(context);
  likelihood_not_built();
}

SEXP semantic_response_probabilities_context_cpp(SEXP context, SEXP) {
  handle_object<NativeLikelihoodContext>(context);
  likelihood_not_built();
}

}  // namespace interface
}  // namespace tervalen

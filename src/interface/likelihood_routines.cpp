// Likelihood routines. The context maker is complete; the evaluation
// routines check their handle and then say that they are not built yet.

#include <memory>

#include "eval/observation/complexity_metrics_r.hpp"
#include "eval/observation/likelihood_context_r.hpp"
#include "interface/handles.hpp"
#include "interface/routines.hpp"

namespace tervalen {
namespace interface {

namespace {

using eval::detail::NativeLikelihoodContext;

[[noreturn]] void likelihood_not_built() {
  throw Rcpp::exception("the likelihood engine is not built yet in this version of Tervalen",
                        false);
}

}  // namespace

SEXP semantic_make_likelihood_context_prep_cpp(SEXP prep, bool diagnostics) {
  // A pairlist or data frame goes through R's as.list.
  const Rcpp::List prep_list(prep);
  std::unique_ptr<NativeLikelihoodContext> context =
      eval::detail::build_native_likelihood_context(prep_list, diagnostics);
  Rcpp::RObject handle(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  NativeLikelihoodContext* object = context.release();
  adopt_handle_object(handle, object);
  if (R_ExternalPtrAddr(handle) == nullptr) {
    throw Rcpp::exception("external pointer is not valid", false);
  }
  object->workspace_pool->set_owner(handle);
  return handle;
}

SEXP semantic_complexity_metrics_context_cpp(SEXP context) {
  return eval::detail::complexity_metrics_table(*handle_object<NativeLikelihoodContext>(context));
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

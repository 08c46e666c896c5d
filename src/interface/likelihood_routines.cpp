// Likelihood routines: the context maker, the metrics table and the
// evaluation routines, each on the context its handle holds.

#include <memory>

#include "eval/observation/complexity_metrics_r.hpp"
#include "eval/observation/likelihood_context_r.hpp"
#include "eval/observation/observation_likelihood_r.hpp"
#include "interface/handles.hpp"
#include "interface/routines.hpp"

namespace tervalen {
namespace interface {

using eval::detail::NativeLikelihoodContext;

// Builds the native context, gives it to a new handle, then points its workspace pool at that
// handle.
SEXP semantic_make_likelihood_context_prep_cpp(SEXP prep, bool diagnostics) {
  // A pairlist or data frame goes through R's as.list.
  const Rcpp::List prep_list(prep);
  std::unique_ptr<NativeLikelihoodContext> context =
      eval::detail::build_native_likelihood_context(prep_list, diagnostics);
  // Made empty so adopt_handle_object can register the object and attach the finalizer that
  // deletes it when R collects the handle.
  Rcpp::RObject handle(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  // From here the handle owns the object.
  NativeLikelihoodContext* object = context.release();
  adopt_handle_object(handle, object);
  if (R_ExternalPtrAddr(handle) == nullptr) {
    throw Rcpp::exception("external pointer is not valid", false);
  }
  object->workspace_pool->set_owner(handle);
  return handle;
}

SEXP likelihood_context_valid_cpp(SEXP context) {
  // Answers FALSE instead of throwing, for any non-pointer, a null address such as a handle from a
  // saved session, or another kind of handle.
  if (TYPEOF(context) != EXTPTRSXP) return Rf_ScalarLogical(FALSE);
  const void* address = R_ExternalPtrAddr(context);
  return Rf_ScalarLogical(address != nullptr &&
                          is_handle_object(address, typeid(NativeLikelihoodContext)));
}

SEXP semantic_complexity_metrics_context_cpp(SEXP context) {
  // handle_object throws for a null, foreign or other-typed address before anything is
  // dereferenced.
  return eval::detail::complexity_metrics_table(*handle_object<NativeLikelihoodContext>(context));
}

SEXP semantic_loglik_context_cpp(SEXP context, SEXP params, SEXP data, SEXP ok, SEXP min_ll) {
  return eval::detail::semantic_loglik(*handle_object<NativeLikelihoodContext>(context), params,
                                       data, ok, min_ll);
}

SEXP semantic_response_probabilities_context_cpp(SEXP context, SEXP query) {
  return eval::detail::semantic_response_probabilities(
      *handle_object<NativeLikelihoodContext>(context), query);
}

}  // namespace interface
}  // namespace tervalen

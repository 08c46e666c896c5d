#include "interface/handles.hpp"

namespace tervalen {
namespace interface {

void* external_pointer_address(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP) {
    throw Rcpp::not_compatible("Expecting an external pointer: [type=%s].",
                               Rf_type2char(TYPEOF(handle)));
  }
  return R_ExternalPtrAddr(handle);
}

void* checked_external_pointer_address(SEXP handle) {
  void* address = external_pointer_address(handle);
  if (address == nullptr) throw Rcpp::exception("external pointer is not valid", false);
  return address;
}

}  // namespace interface
}  // namespace tervalen

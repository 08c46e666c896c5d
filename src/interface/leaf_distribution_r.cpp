#include "interface/routines.hpp"

namespace tervalen {
namespace interface {

SEXP leaf_distribution_cpp(SEXP, SEXP, SEXP, SEXP) {
  throw Rcpp::exception("leaf distributions are not built yet in this version of Tervalen", false);
}

}  // namespace interface
}  // namespace tervalen

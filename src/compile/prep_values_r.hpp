#pragma once

// A prep list may come from a file someone else wrote, so its elements are
// read as data only: NULL, lists and atomic vectors. A list is used as it
// stands (no as.list, so no method runs), a classed atomic vector is read
// without its class, and a factor as its labels. A call, a symbol, a function,
// an environment or any other object is refused with a message naming the
// element; nothing in a prep is ever evaluated. Coercions that can raise an R
// condition run under unwind protection, so an R error (a warning turned into
// one) still unwinds the C++ frames.

#include <Rcpp.h>

#include <string>

namespace tervalen {
namespace compile {

// The element as data, or an error naming `what`.
SEXP prep_data(SEXP value, const std::string& what);

// A list element: NULL gives an empty list, an atomic vector its elements.
Rcpp::List prep_list(SEXP value, const std::string& what);

// A numeric vector element.
Rcpp::NumericVector prep_numeric(SEXP value, const std::string& what);

// Scalars, with Rcpp's designed messages for a value that is not single.
std::string prep_string(SEXP value, const std::string& what);
double prep_double(SEXP value, const std::string& what);
int prep_int(SEXP value, const std::string& what);

// The element of a list by name (Rcpp's missing-key and no-names messages).
SEXP prep_element(const Rcpp::List& list, const char* key);

}  // namespace compile
}  // namespace tervalen

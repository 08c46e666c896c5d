/*
 * Turns R values from a prep list into plain data. prep_data admits NULL, lists and atomic
 * vectors, drops classes and turns factors into their labels. Each typed reader passes its value
 * through prep_data before coercing it to the target type.
 */
#include "compile/prep_values_r.hpp"

#include <stdexcept>

namespace tervalen {
namespace compile {

namespace {

bool is_atomic(SEXP value) {
  switch (TYPEOF(value)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case STRSXP:
    case RAWSXP:
      return true;
    default:
      return false;
  }
}

// A value already of the type is returned unchanged; any other value is coerced under
// unwindProtect, so an R error also unwinds the C++ frames.
SEXP coerce(SEXP value, SEXPTYPE type) {
  if (TYPEOF(value) == type) return value;
  return Rcpp::unwindProtect([&] { return Rf_coerceVector(value, type); });
}

}  // namespace

SEXP prep_data(SEXP value, const std::string& what) {
  if (Rf_isNull(value) || TYPEOF(value) == VECSXP) return value;
  if (!is_atomic(value)) {
    throw std::invalid_argument("prep element '" + what +
                                "' must be a list or an atomic vector, not " +
                                Rf_type2char(TYPEOF(value)));
  }
  // An atomic vector without the object bit has no class to drop and is returned as is.
  if (!OBJECT(value)) return value;
  if (Rf_isFactor(value)) {
    return Rcpp::unwindProtect([&] { return Rf_asCharacterFactor(value); });
  }
  return Rcpp::unwindProtect([&] {
    // The shallow copy leaves the caller's vector classed; PROTECT holds it while its class
    // attribute is cleared.
    SEXP plain = PROTECT(Rf_shallow_duplicate(value));
    Rf_setAttrib(plain, R_ClassSymbol, R_NilValue);
    UNPROTECT(1);
    return plain;
  });
}

Rcpp::List prep_list(SEXP value, const std::string& what) {
  Rcpp::RObject data(prep_data(value, what));
  // NULL reads as an empty list, so optional sections simply have no elements.
  if (Rf_isNull(data)) return Rcpp::List(0);
  return Rcpp::List(coerce(data, VECSXP));
}

Rcpp::NumericVector prep_numeric(SEXP value, const std::string& what) {
  Rcpp::RObject data(prep_data(value, what));
  if (Rf_isNull(data)) return Rcpp::NumericVector(0);
  return Rcpp::NumericVector(coerce(data, REALSXP));
}

std::string prep_string(SEXP value, const std::string& what) {
  return Rcpp::as<std::string>(prep_data(value, what));
}

double prep_double(SEXP value, const std::string& what) {
  Rcpp::RObject data(prep_data(value, what));
  // Only a single value is coerced first; a vector of length 0 or 2 reaches Rcpp::as as given.
  if (Rf_length(data) != 1) return Rcpp::as<double>(data);  // Rcpp's message
  return Rcpp::as<double>(coerce(data, REALSXP));
}

int prep_int(SEXP value, const std::string& what) {
  Rcpp::RObject data(prep_data(value, what));
  if (Rf_length(data) != 1) return Rcpp::as<int>(data);  // Rcpp's message
  return Rcpp::as<int>(coerce(data, INTSXP));
}

SEXP prep_element(const Rcpp::List& list, const char* key) { return list[key]; }

}  // namespace compile
}  // namespace tervalen

// Codes of the distinct rows of equally long columns, numbered by first
// appearance: one pass per column over a hash of (code so far, value), so
// that the memory used is the codes and one entry per distinct row.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "interface/routines.hpp"

namespace tervalen {
namespace interface {

namespace {

struct Key {
  std::int32_t code;
  std::uint64_t value;
  bool operator==(const Key& other) const { return code == other.code && value == other.value; }
};

struct KeyHash {
  std::size_t operator()(const Key& k) const {
    std::uint64_t h = k.value * 0x9E3779B97F4A7C15ULL;
    h ^= static_cast<std::uint64_t>(static_cast<std::uint32_t>(k.code)) + 0x7F4A7C15ULL +
         (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

// The value of row i as 64 bits that are equal exactly when R's match()
// finds the values equal: 0 and -0 alike, NA and NaN apart; strings by their
// cached address.
bool value_bits(SEXP column, R_xlen_t i, std::uint64_t* out) {
  switch (TYPEOF(column)) {
    case INTSXP:
      *out = static_cast<std::uint32_t>(INTEGER(column)[i]);
      return true;
    case LGLSXP:
      *out = static_cast<std::uint32_t>(LOGICAL(column)[i]);
      return true;
    case REALSXP: {
      double x = REAL(column)[i];
      if (std::isnan(x)) {
        *out = R_IsNA(x) ? 1 : 2;
        *out |= 0x7FF8000000000000ULL;
        return true;
      }
      if (x == 0.0) x = 0.0;
      std::memcpy(out, &x, sizeof x);
      return true;
    }
    case STRSXP:
      *out = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(STRING_ELT(column, i)));
      return true;
    default:
      return false;
  }
}

}  // namespace

SEXP row_codes_cpp(SEXP columns) {
  if (TYPEOF(columns) != VECSXP || Rf_xlength(columns) == 0) return R_NilValue;
  const R_xlen_t n = Rf_xlength(VECTOR_ELT(columns, 0));
  for (R_xlen_t j = 0; j < Rf_xlength(columns); ++j) {
    SEXP column = VECTOR_ELT(columns, j);
    const int type = TYPEOF(column);
    if ((type != INTSXP && type != LGLSXP && type != REALSXP && type != STRSXP) ||
        Rf_xlength(column) != n) {
      return R_NilValue;
    }
  }
  if (n > INT32_MAX) return R_NilValue;
  Rcpp::IntegerVector codes(n, 0);
  int* code = codes.begin();
  std::unordered_map<Key, std::int32_t, KeyHash> seen;
  for (R_xlen_t j = 0; j < Rf_xlength(columns); ++j) {
    SEXP column = VECTOR_ELT(columns, j);
    seen.clear();
    std::int32_t next = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
      Key key{code[i], 0};
      value_bits(column, i, &key.value);
      const auto found = seen.emplace(key, next + 1);
      if (found.second) ++next;
      code[i] = found.first->second;
    }
  }
  // Where each code first appears (1-based), since callers want one trial
  // of each row.
  std::int32_t count = 0;
  for (R_xlen_t i = 0; i < n; ++i) count = std::max(count, code[i]);
  Rcpp::IntegerVector first(count);
  std::int32_t found = 0;
  for (R_xlen_t i = 0; i < n && found < count; ++i) {
    if (code[i] > found) first[found++] = static_cast<int>(i + 1);
  }
  codes.attr("first") = first;
  return codes;
}

SEXP deep_copy_cpp(SEXP x) { return Rf_duplicate(x); }

}  // namespace interface
}  // namespace tervalen

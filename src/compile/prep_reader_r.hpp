#pragma once

// Reads a prep list (the R description of one model) into a SemanticModel.

#include <Rcpp.h>

#include <string>
#include <vector>

#include "compile/prep_names.hpp"
#include "compile/semantic_model.hpp"

namespace tervalen {
namespace compile {

// Returns the complete model or throws with the reader's message.
semantic::SemanticModel compile_prep(const Rcpp::List& prep);

// NULL is empty; anything else is converted as R's as.character does. An NA
// element fails with "model ids must not be missing"; `what` names the
// element when it is not data at all.
std::vector<std::string> as_string_vector(SEXP value, const std::string& what = "model ids");

// Element names of a named list; a non-empty list without names fails with
// "Object was created without names.".
std::vector<std::string> list_element_names(const Rcpp::List& list);

// Deepest expression nesting the reader accepts: every pass over an
// expression recurses, and a deeper one would overflow the C stack.
constexpr int kMaxExprDepth = 1000;

namespace detail {

std::int32_t compile_expr(const Rcpp::RObject& node, semantic::SemanticModel* model,
                          const NameMap& leaf_map, const NameMap& pool_map);

OnsetRecord compile_onset(const Rcpp::List& accumulator, const NameMap& leaf_map,
                          const NameMap& pool_map);

}  // namespace detail
}  // namespace compile
}  // namespace tervalen

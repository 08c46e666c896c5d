/*
 * Reads the prep list given from R and builds the whole NativeLikelihoodContext. The builder
 * compiles the prep to a semantic model and projects one variant per component. It numbers outcome
 * labels and component ids from the prep, builds per-component observation plans, then finishes
 * with complete_native_likelihood_context and a hook that hangs protect cells on the context
 * handle. For each outcome of each variant, the matching definition in prep$outcomes is found by
 * label and component. Its guess option becomes weighted branches, and map_outcome_to redirects or
 * hides the outcome.
 */
#include "eval/observation/likelihood_context_r.hpp"

#include <stdexcept>
#include <utility>

#include "compile/prep_reader_r.hpp"
#include "compile/prep_values_r.hpp"
#include "compile/variant_projection.hpp"

namespace tervalen {
namespace eval {
namespace detail {

namespace {

// A zero-length list answers false before any name lookup.
bool has_key(const Rcpp::List& list, const char* key) {
  return list.size() > 0 && list.containsElementNamed(key);
}

// A key that is present and not NULL.
bool has_value(const Rcpp::List& list, const char* key) {
  return has_key(list, key) && !Rf_isNull(compile::prep_element(list, key));
}

// Gives the options of the definition at index, or an empty list when the definition has no
// options key.
Rcpp::List definition_options(const Rcpp::List& outcomes, R_xlen_t index, const std::string& label) {
  const Rcpp::List definition = compile::prep_list(outcomes[index], "outcomes$" + label);
  if (!has_key(definition, "options")) return Rcpp::List(0);
  return compile::prep_list(compile::prep_element(definition, "options"),
                            "outcomes$" + label + "$options");
}

// A missing or NULL rt_policy means "keep". A non-character value, an empty vector or an NA first
// element gives "", and only the first element is read.
std::string guess_rt_policy(const Rcpp::List& guess, const std::string& what) {
  if (!has_value(guess, "rt_policy")) return "keep";
  SEXP policy = compile::prep_data(compile::prep_element(guess, "rt_policy"), what + "$rt_policy");
  if (TYPEOF(policy) != STRSXP || Rf_xlength(policy) == 0) return "";
  SEXP first = STRING_ELT(policy, 0);
  if (first == NA_STRING) return "";
  return CHAR(first);
}

// The guess list must carry names and non-NULL labels and weights. Labels go through
// as_string_vector_checked, so an NA label becomes "".
GuessOption read_guess(SEXP value, const std::string& what) {
  const Rcpp::List guess = compile::prep_list(value, what);
  const bool named = !Rf_isNull(Rf_getAttrib(guess, R_NamesSymbol));
  if (!named || !has_value(guess, "labels") || !has_value(guess, "weights")) {
    throw std::runtime_error("guess option requires labels and weights");
  }
  GuessOption option;
  option.labels = as_string_vector_checked(compile::prep_element(guess, "labels"));
  const Rcpp::NumericVector weights =
      compile::prep_numeric(compile::prep_element(guess, "weights"), what + "$weights");
  option.weights.assign(weights.begin(), weights.end());
  option.rt_policy = guess_rt_policy(guess, what);
  return option;
}

}  // namespace

// NULL gives an empty vector, each NA element becomes "", and any other non-character type throws.
std::vector<std::string> as_string_vector_checked(SEXP x) {
  std::vector<std::string> out;
  SEXP value = compile::prep_data(x, "observation options");
  if (Rf_isNull(value)) return out;
  if (TYPEOF(value) != STRSXP) {
    throw std::runtime_error("observation options must use character vectors");
  }
  const R_xlen_t n = Rf_xlength(value);
  out.reserve(static_cast<std::size_t>(n));
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP element = STRING_ELT(value, i);
    out.emplace_back(element == NA_STRING ? "" : CHAR(element));
  }
  return out;
}

// True only when the options hold a non-NULL component entry that lists this id; for example,
// component = c("a", "b") matches "b".
bool component_matches_outcome(SEXP options, const std::string& component_id) {
  if (Rf_isNull(options)) return false;
  const Rcpp::List list = compile::prep_list(options, "outcome options");
  if (!has_value(list, "component")) return false;
  for (const std::string& id : as_string_vector_checked(compile::prep_element(list, "component"))) {
    if (id == component_id) return true;
  }
  return false;
}

std::int32_t resolve_outcome_def_index(const Rcpp::List& outcomes, SEXP outcome_names,
                                       const std::string& label, const std::string& component_id) {
  // Candidates are the positions whose name equals the label, looked at only up to the shorter of
  // the names and the list. Non-character names give no candidates and so -1.
  std::vector<R_xlen_t> candidates;
  if (TYPEOF(outcome_names) == STRSXP) {
    const R_xlen_t n = std::min(Rf_xlength(outcome_names), outcomes.size());
    for (R_xlen_t i = 0; i < n; ++i) {
      SEXP name = STRING_ELT(outcome_names, i);
      if (name != NA_STRING && label == CHAR(name)) candidates.push_back(i);
    }
  }
  std::vector<SEXP> options;
  // Each options value is stored in an R list, so the raw SEXPs in options stay reachable from a
  // protected object while later calls allocate.
  Rcpp::List keep_alive(static_cast<R_xlen_t>(candidates.size()));
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const Rcpp::List definition =
        compile::prep_list(outcomes[candidates[k]], "outcomes$" + label);
    SEXP value = has_key(definition, "options") ? compile::prep_element(definition, "options")
                                                : R_NilValue;
    keep_alive[static_cast<R_xlen_t>(k)] = value;
    options.push_back(value);
  }
  // The first pass takes the first candidate whose component entry lists this id. The second pass
  // falls back to the first candidate with no options or no component entry. For two "x"
  // definitions, one limited to "a" and one unlimited, component "a" gets the first and "b" gets
  // the second.
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    if (component_matches_outcome(options[k], component_id)) {
      return static_cast<std::int32_t>(candidates[k]);
    }
  }
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    if (Rf_isNull(options[k])) return static_cast<std::int32_t>(candidates[k]);
    const Rcpp::List list = compile::prep_list(options[k], "outcomes$" + label + "$options");
    if (!has_value(list, "component")) return static_cast<std::int32_t>(candidates[k]);
  }
  return -1;
}

std::vector<ComponentObservationPlan> build_component_observation_plans(
    const Rcpp::List& prep, const compile::CompiledModel& compiled_model,
    const CodeMap& component_codes, const CodeMap& outcome_codes, std::size_t component_count,
    std::size_t outcome_count) {
  if (!has_value(prep, "outcomes")) {
    throw std::runtime_error("prep must contain outcomes for observed likelihood evaluation");
  }
  // Indexed by component code with slot 0 unused. The first pass marks each variant's component
  // present and sizes its branch tables to outcome_count + 1 before any branch is added.
  std::vector<ComponentObservationPlan> plans(component_count + 1);
  for (const compile::CompiledVariant& variant : compiled_model.variants) {
    auto found = component_codes.find(variant.component_id);
    if (found == component_codes.end()) {
      throw std::runtime_error("observation plan found no prepared component code for '" +
                               variant.component_id + "'");
    }
    ComponentObservationPlan& plan = plans[static_cast<std::size_t>(found->second)];
    plan.present = true;
    plan.branches_by_code.assign(outcome_count + 1, {});
    plan.rt_missing_branches_by_code.assign(outcome_count + 1, {});
  }
  const Rcpp::List outcomes = compile::prep_list(compile::prep_element(prep, "outcomes"), "outcomes");
  const Rcpp::RObject names(Rf_getAttrib(outcomes, R_NamesSymbol));

  for (const compile::CompiledVariant& variant : compiled_model.variants) {
    // at() cannot miss here: the first pass already threw for any component id without a code.
    ComponentObservationPlan& plan =
        plans[static_cast<std::size_t>(component_codes.at(variant.component_id))];
    for (const semantic::OutcomeSpec& outcome : variant.model.outcomes) {
      const std::string& label = outcome.label;
      // Each outcome needs both a definition and a prepared code, or the build throws.
      const std::int32_t index =
          resolve_outcome_def_index(outcomes, names, label, variant.component_id);
      if (index < 0) {
        throw std::runtime_error("observation plan found no outcome definition for '" + label +
                                 "'");
      }
      auto code = outcome_codes.find(label);
      if (code == outcome_codes.end()) {
        throw std::runtime_error("observation plan found no prepared outcome code for '" + label +
                                 "'");
      }
      const std::string what = "outcomes$" + label + "$options";
      const Rcpp::List options = definition_options(outcomes, index, label);

      std::vector<std::pair<std::int32_t, ObservedBranch>> branches;
      // Without a guess option, the outcome gets its plain branches from a null guess.
      if (has_value(options, "guess")) {
        const GuessOption guess = read_guess(compile::prep_element(options, "guess"), what + "$guess");
        branches = make_outcome_branches(code->second, &guess, outcome_codes);
      } else {
        branches = make_outcome_branches(code->second, nullptr, outcome_codes);
      }

      bool unobserved = false;
      std::int32_t mapped = -1;
      // Only the first element counts. NA marks the outcome unobserved, a label maps it to that
      // label's code, and an empty character vector leaves both unset. Any non-character value
      // throws.
      if (has_value(options, "map_outcome_to")) {
        SEXP target = compile::prep_data(compile::prep_element(options, "map_outcome_to"),
                                         what + "$map_outcome_to");
        if (TYPEOF(target) != STRSXP) {
          throw std::runtime_error("map_outcome_to must be character or NA");
        }
        if (Rf_xlength(target) > 0) {
          SEXP first = STRING_ELT(target, 0);
          if (first == NA_STRING) {
            unobserved = true;
          } else {
            mapped = mapped_outcome_code(CHAR(first), outcome_codes);
          }
        }
      }
      add_observed_branches(&plan, branches, unobserved, mapped);
    }
  }
  return plans;
}

// Labels follow the names order, with repeats dropped at their first appearance. make_code_map
// numbers them in this order, so names c("x", "y", "x") give x = 1 and y = 2.
std::vector<std::string> prepared_outcome_labels(const Rcpp::List& prep) {
  if (!has_value(prep, "outcomes")) throw std::runtime_error("prep must contain outcomes");
  const Rcpp::List outcomes = compile::prep_list(compile::prep_element(prep, "outcomes"), "outcomes");
  SEXP names = Rf_getAttrib(outcomes, R_NamesSymbol);
  if (Rf_isNull(names)) throw std::runtime_error("prep outcomes must be named");
  std::vector<std::string> labels;
  for (R_xlen_t i = 0; i < Rf_xlength(names); ++i) {
    SEXP name = STRING_ELT(names, i);
    if (name == NA_STRING) throw std::runtime_error("prep outcomes must not have missing names");
    std::string label = CHAR(name);
    bool seen = false;
    for (const std::string& earlier : labels) seen = seen || earlier == label;
    if (!seen) labels.push_back(std::move(label));
  }
  return labels;
}

std::vector<std::string> prepared_component_ids(const Rcpp::List& prep) {
  const Rcpp::List components =
      compile::prep_list(compile::prep_element(prep, "components"), "components");
  return compile::as_string_vector(compile::prep_element(components, "ids"), "components$ids");
}

// Conses a new cell whose tail is the handle's current protected chain and makes it the new head,
// so the chain grows by one per call. The cell's value starts as NULL. PROTECT covers the cell
// between its allocation and its attachment.
void* make_likelihood_protect_cell(void* owner) {
  SEXP handle = static_cast<SEXP>(owner);
  SEXP cell = PROTECT(Rf_cons(R_NilValue, R_ExternalPtrProtected(handle)));
  R_SetExternalPtrProtected(handle, cell);
  UNPROTECT(1);
  return cell;
}

std::unique_ptr<NativeLikelihoodContext> build_native_likelihood_context(const Rcpp::List& prep,
                                                                         bool diagnostics) {
  const semantic::SemanticModel model = compile::compile_prep(prep);
  compile::CompiledModel compiled;
  // One variant per component, in model.components order.
  compiled.variants.reserve(model.components.size());
  for (const semantic::ComponentSpec& component : model.components) {
    compile::detail::VariantProjector projector(model, component);
    compiled.variants.push_back(projector.project());
  }
  const std::vector<std::string> labels = prepared_outcome_labels(prep);
  const std::vector<std::string> ids = prepared_component_ids(prep);
  auto context = std::make_unique<NativeLikelihoodContext>();
  context->leaf_count = model.leaves.size();
  context->outcome_count = labels.size();
  const CodeMap outcome_codes = make_code_map(labels);
  const CodeMap component_codes = make_code_map(ids);
  // Observation plans must be in the context before completion, which reads them to set the direct
  // flag, count components and compile them.
  context->observation_plans = build_component_observation_plans(
      prep, compiled, component_codes, outcome_codes, ids.size(), labels.size());
  complete_native_likelihood_context(context.get(), model, compiled, component_codes,
                                     outcome_codes, diagnostics, &make_likelihood_protect_cell);
  return context;
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

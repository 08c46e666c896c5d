/*
 * Reads an R prep list into a Program. The model is compiled first, because reading the
 * observation counts needs the component ids and reading the guesses needs the outcome count. All
 * three parts then go to build_program, which does the cross-checks, such as one readout per
 * outcome and labels matching weights.
 */
#include "simulation/program_r.hpp"

#include "compile/prep_reader_r.hpp"
#include "compile/prep_values_r.hpp"

namespace tervalen {
namespace simulation {

namespace {

// An NA count is rejected here, because the integer sentinel would otherwise pass on as an actual
// number.
int read_count(const Rcpp::List& list, const char* key, const std::string& what) {
  const int value = compile::prep_int(list[key], what);
  if (value == NA_INTEGER) throw std::invalid_argument(what + " must not be missing");
  return value;
}

// Only the entries of the model's components are read.
ObservationSettings read_observation(const Rcpp::List& prep,
                                     const semantic::SemanticModel& model) {
  // Per-component entries are looked up by the model's component ids. Entries naming no model
  // component are never read, and the settings list follows the model's component order.
  Rcpp::List observation = compile::prep_list(prep["observation"], "observation");
  ObservationSettings settings;
  settings.n_outcomes = read_count(observation, "n_outcomes", "observation n_outcomes");
  settings.global_n_outcomes =
      read_count(observation, "global_n_outcomes", "observation global_n_outcomes");
  Rcpp::List per_component = compile::prep_list(observation["component_n_outcomes"],
                                                "observation$component_n_outcomes");
  // An empty list skips the name lookup entirely and leaves no per-component overrides.
  if (per_component.size() > 0) {
    const std::vector<std::string> ids = compile::list_element_names(per_component);
    for (const semantic::ComponentSpec& component : model.components) {
      // The inner loop stops at the first matching name, so each component gets at most one entry.
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] != component.id) continue;
        settings.component_n_outcomes.emplace_back(
            component.id, read_count(per_component, component.id.c_str(),
                                     "component_n_outcomes of '" + component.id + "'"));
        break;
      }
    }
  }
  return settings;
}

// Readout j is taken from position j of the prep's outcomes, matching model outcome j. An outcome
// with no options or no guess gets an empty readout, which means no guessing during simulation.
std::vector<Readout> read_readouts(const Rcpp::List& prep, std::size_t outcome_count) {
  Rcpp::List outcomes = compile::prep_list(prep["outcomes"], "outcomes");
  std::vector<Readout> readouts;
  readouts.reserve(outcome_count);
  for (std::size_t j = 0; j < outcome_count; ++j) {
    Readout readout;
    Rcpp::List outcome = compile::prep_list(outcomes[j], "outcomes");
    SEXP options_value = outcome["options"];
    if (!Rf_isNull(options_value)) {
      Rcpp::List options = compile::prep_list(options_value, "outcome options");
      SEXP guess_value = R_NilValue;
      // The name is checked before indexing, so options without a guess entry count as no guess.
      if (options.size() > 0 && options.containsElementNamed("guess")) guess_value = options["guess"];
      if (!Rf_isNull(guess_value)) {
        Rcpp::List guess = compile::prep_list(guess_value, "guess");
        readout.labels = Rcpp::as<std::vector<std::string>>(
            compile::prep_data(guess["labels"], "guess$labels"));
        readout.weights = Rcpp::as<std::vector<double>>(
            compile::prep_numeric(guess["weights"], "guess$weights"));
        SEXP policy = R_NilValue;
        // rt_policy is optional; only the exact string "na" sets rt_na, and any other value leaves
        // times untouched.
        if (guess.containsElementNamed("rt_policy")) policy = guess["rt_policy"];
        if (!Rf_isNull(policy)) {
          readout.rt_na = compile::prep_string(policy, "guess$rt_policy") == "na";
        }
      }
    }
    readouts.push_back(std::move(readout));
  }
  return readouts;
}

}  // namespace

Program read_program(const Rcpp::List& prep) {
  semantic::SemanticModel model = compile::compile_prep(prep);
  const ObservationSettings observation = read_observation(prep, model);
  std::vector<Readout> readouts = read_readouts(prep, model.outcomes.size());
  return build_program(std::move(model), observation, std::move(readouts));
}

}  // namespace simulation
}  // namespace tervalen

/*
 * This is the R entry point. It checks the params matrix and the optional component_index and
 * onsets, wraps them in a SimulationInput, validates them, simulates, and turns the rank-major
 * codes and times into a data frame. The frame has a trials column, then R and rt per rank (R, rt,
 * R2, rt2, and so on), and optionally a component column. With keep_detail, a DetailRecorder
 * observer builds a per-trial list of leaf, pool and event times with their leaf expansions, the
 * fired candidates, and, for components with at least two ranks, the ranked outcomes. This list is
 * attached as the frame's "details" attribute. Label codes become text through one shared vector
 * built from the label table.
 */
#include "simulation/simulate_r.hpp"

#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "simulation/simulate.hpp"
#include "simulation/trial.hpp"

namespace tervalen {
namespace simulation {

namespace {

// The row names c(NA, -rows) are R's compact form for rows 1 to rows, so no explicit row-name
// vector is stored.
Rcpp::List compact_data_frame(Rcpp::List columns, int rows) {
  columns.attr("class") = "data.frame";
  columns.attr("row.names") = Rcpp::IntegerVector::create(NA_INTEGER, -rows);
  return columns;
}

// Rank 0 has no suffix and rank 1 gets "2", which gives the column names R, rt, R2, rt2.
std::string rank_suffix(int r) { return r == 0 ? std::string() : std::to_string(r + 1); }

// Builds the per-trial "details" records.
class DetailRecorder : public TrialObserver {
 public:
  // Slot names list the leaves first and then the pools, the same order as source_slot.
  // label_text_ is kept by reference, so the vector passed in must outlive the recorder.
  DetailRecorder(const Program& program, const Rcpp::CharacterVector& label_text, int n_trials)
      : program_(program), label_text_(label_text), details_(n_trials) {
    const auto& model = program.model;
    leaf_names_ = Rcpp::CharacterVector(model.leaves.size());
    for (std::size_t i = 0; i < model.leaves.size(); ++i) leaf_names_[i] = model.leaves[i].id;
    pool_names_ = Rcpp::CharacterVector(model.pools.size());
    for (std::size_t p = 0; p < model.pools.size(); ++p) pool_names_[p] = model.pools[p].id;
    slot_names_ = Rcpp::CharacterVector(model.leaves.size() + model.pools.size());
    for (R_xlen_t s = 0; s < slot_names_.size(); ++s) {
      slot_names_[s] = s < leaf_names_.size() ? leaf_names_[s] : pool_names_[s - leaf_names_.size()];
    }
  }

  // Every detail field is indexed by source slot. The event_times entries for pools reuse the
  // lists already built for pool_times instead of expanding the pools again.
  void on_trial(int t, const Trial& trial, int c, const SimulationOutput& output) override {
    const auto& model = program_.model;
    const auto& sources = trial.source_state();
    const std::size_t leaf_count = model.leaves.size();

    Rcpp::List acc_times(leaf_count);
    for (std::size_t i = 0; i < leaf_count; ++i) {
      acc_times[i] = Rcpp::NumericVector::create(sources[i].time);
    }
    acc_times.names() = leaf_names_;

    Rcpp::List pool_times(model.pools.size());
    for (std::size_t p = 0; p < model.pools.size(); ++p) {
      pool_times[p] = time_and_core(trial, static_cast<std::int32_t>(leaf_count + p));
    }
    pool_times.names() = pool_names_;

    Rcpp::List event_times(sources.size());
    for (std::size_t s = 0; s < sources.size(); ++s) {
      event_times[s] = s < leaf_count ? time_and_core(trial, static_cast<std::int32_t>(s))
                                      : pool_times[s - leaf_count];
    }
    event_times.names() = slot_names_;

    const std::vector<std::int32_t>& fired = trial.fired();
    Rcpp::CharacterVector candidate_labels(fired.size());
    Rcpp::NumericVector candidate_times(fired.size());
    for (std::size_t i = 0; i < fired.size(); ++i) {
      const semantic::OutcomeSpec& outcome = model.outcomes[fired[i]];
      candidate_labels[i] = outcome.label;
      // A candidate's time is the time of its outcome's root node in this trial.
      candidate_times[i] = trial.node_state()[outcome.root].time;
    }
    Rcpp::List candidates = compact_data_frame(
        Rcpp::List::create(Rcpp::Named("label") = candidate_labels,
                           Rcpp::Named("time") = candidate_times),
        static_cast<int>(fired.size()));

    Rcpp::List detail = Rcpp::List::create(
        Rcpp::Named("component") = Rcpp::CharacterVector::create(model.components[c].id),
        Rcpp::Named("acc_times") = acc_times, Rcpp::Named("pool_times") = pool_times,
        Rcpp::Named("event_times") = event_times,
        Rcpp::Named("outcome_candidates") = candidates);

    // The ranked table is only added for components with at least two ranks; single-rank details
    // omit it.
    const int ranks = program_.components[c].n_outcomes;
    if (ranks >= 2) {
      // output.components has one entry per trial, so its size is the trial count used in
      // rank-major indexing.
      const int n = static_cast<int>(output.components.size());
      Rcpp::IntegerVector rank(ranks);
      Rcpp::CharacterVector label(ranks);
      Rcpp::NumericVector time(ranks);
      for (int r = 0; r < ranks; ++r) {
        const std::size_t cell = static_cast<std::size_t>(r) * n + t;
        rank[r] = r + 1;
        const std::int32_t code = output.label_codes[cell];
        // Code -1 marks an empty rank and becomes NA; any other code indexes the shared label
        // text.
        label[r] = code < 0 ? NA_STRING : STRING_ELT(label_text_, code);
        time[r] = std::isnan(output.times[cell]) ? NA_REAL : output.times[cell];
      }
      detail["ranked_outcomes"] = compact_data_frame(
          Rcpp::List::create(Rcpp::Named("rank") = rank, Rcpp::Named("label") = label,
                             Rcpp::Named("time") = time),
          ranks);
    }
    details_[t] = detail;
  }

  const Rcpp::List& details() const { return details_; }

 private:
  // core_ is cleared and refilled on every call to avoid allocations. Its entries are used as leaf
  // indices for both times and names.
  Rcpp::List time_and_core(const Trial& trial, std::int32_t slot) {
    core_.clear();
    trial.core(slot, core_);
    Rcpp::NumericVector core(core_.size());
    Rcpp::CharacterVector names(core_.size());
    for (std::size_t i = 0; i < core_.size(); ++i) {
      core[i] = trial.source_state()[core_[i]].time;
      names[i] = leaf_names_[core_[i]];
    }
    core.names() = names;
    return Rcpp::List::create(Rcpp::Named("time") = trial.source_state()[slot].time,
                              Rcpp::Named("core") = core);
  }

  const Program& program_;
  const Rcpp::CharacterVector& label_text_;
  Rcpp::List details_;
  Rcpp::CharacterVector leaf_names_;
  Rcpp::CharacterVector pool_names_;
  Rcpp::CharacterVector slot_names_;
  std::vector<std::int32_t> core_;
};

}  // namespace

SEXP simulate(const Program& program, SEXP params, SEXP component_index, SEXP onsets,
              bool keep_detail, bool keep_component) {
  // Only a double matrix is accepted; an integer matrix is rejected here rather than converted.
  if (TYPEOF(params) != REALSXP || !Rf_isMatrix(params)) {
    throw std::invalid_argument("params must be a numeric (double) matrix");
  }
  Rcpp::NumericMatrix matrix(params);
  const int nrows = matrix.nrow();
  const int ncols = matrix.ncol();
  const auto leaf_count = static_cast<int>(program.model.leaves.size());

  SimulationInput input;
  input.params = matrix.begin();
  input.nrows = nrows;
  // The weight columns are the last weight_param_count columns of the matrix.
  input.leaf_columns = ncols - program.weight_param_count;
  // Each trial uses leaf_count consecutive rows, so 12 rows with 3 leaves give 4 trials.
  input.n_trials = nrows / leaf_count;

  Rcpp::IntegerVector components_given;
  if (!Rf_isNull(component_index)) {
    if (TYPEOF(component_index) != INTSXP && TYPEOF(component_index) != REALSXP &&
        TYPEOF(component_index) != LGLSXP) {
      throw std::invalid_argument("component_index must be an integer vector or NULL");
    }
    // Doubles are checked before the conversion to integers, so a value such as 1.5 is rejected
    // instead of being converted. NaN and NA pass and mean the component is drawn.
    if (TYPEOF(component_index) == REALSXP) {
      const double* values = REAL(component_index);
      for (R_xlen_t i = 0; i < XLENGTH(component_index); ++i) {
        const double v = values[i];
        if (!std::isnan(v) && !(v == std::floor(v) && std::fabs(v) <= INT_MAX)) {
          throw std::invalid_argument("component_index must hold whole numbers or NA");
        }
      }
    }
    components_given = Rcpp::IntegerVector(component_index);
    if (components_given.size() != input.n_trials) {
      throw std::invalid_argument("component_index has " + std::to_string(components_given.size()) +
                                  " elements but there are " + std::to_string(input.n_trials) +
                                  " trials");
    }
    // The pointer refers to components_given, which stays alive in this scope until the simulation
    // finishes.
    input.component_index = components_given.begin();
  }
  Rcpp::NumericVector onset_values;
  if (!Rf_isNull(onsets)) {
    if (TYPEOF(onsets) != REALSXP && TYPEOF(onsets) != INTSXP && TYPEOF(onsets) != LGLSXP) {
      throw std::invalid_argument("onsets must be a numeric vector or NULL");
    }
    onset_values = Rcpp::NumericVector(onsets);
    // At least one onset per parameter row is needed; any extra values are not read.
    if (onset_values.size() < nrows) {
      throw std::invalid_argument("onsets has " + std::to_string(onset_values.size()) +
                                  " elements but params has " + std::to_string(nrows) + " rows");
    }
    input.onsets = onset_values.begin();
  }
  validate_simulation_input(program, input, ncols);

  const LabelTable labels = make_label_table(program);
  Rcpp::CharacterVector label_text(labels.labels.size());
  for (std::size_t i = 0; i < labels.labels.size(); ++i) {
    // Labels are stored as UTF-8 marked strings, and each code indexes this vector.
    label_text[i] = Rf_mkCharCE(labels.labels[i].c_str(), CE_UTF8);
  }

  // Details expand pools into leaf times; nested pools that list a pool
  // twice grow this exponentially.
  constexpr std::uint64_t kMaxDetailCore = 1000000;
  // The check runs before any trial is simulated, so a model whose detail expansion is too large
  // fails without drawing any random numbers.
  if (keep_detail && max_core_size(program) > kMaxDetailCore) {
    throw std::invalid_argument(
        "keep_detail would expand a pool into more than 1000000 accumulator times");
  }

  SimulationOutput output;
  std::unique_ptr<DetailRecorder> recorder;
  if (keep_detail) recorder = std::make_unique<DetailRecorder>(program, label_text, input.n_trials);
  simulate_trials(program, labels, input, output, recorder.get());

  const int n = input.n_trials;
  const int ranks = output.ranks;
  // The frame has one trials column, a label and a time column for each rank, and the component
  // column last when requested.
  Rcpp::List columns(1 + 2 * ranks + (keep_component ? 1 : 0));
  Rcpp::CharacterVector names(columns.size());
  Rcpp::IntegerVector trials(n);
  for (int t = 0; t < n; ++t) trials[t] = t + 1;
  columns[0] = trials;
  names[0] = "trials";
  for (int r = 0; r < ranks; ++r) {
    Rcpp::CharacterVector label(n);
    Rcpp::NumericVector time(n);
    // Rank r's values for all trials form the contiguous block starting at r * n.
    const std::int32_t* codes = output.label_codes.data() + static_cast<std::size_t>(r) * n;
    const double* times = output.times.data() + static_cast<std::size_t>(r) * n;
    for (int t = 0; t < n; ++t) {
      SET_STRING_ELT(label, t, codes[t] < 0 ? NA_STRING : STRING_ELT(label_text, codes[t]));
      time[t] = std::isnan(times[t]) ? NA_REAL : times[t];
    }
    columns[1 + 2 * r] = label;
    columns[2 + 2 * r] = time;
    names[1 + 2 * r] = "R" + rank_suffix(r);
    names[2 + 2 * r] = "rt" + rank_suffix(r);
  }
  if (keep_component) {
    Rcpp::CharacterVector component(n);
    Rcpp::CharacterVector ids(program.components.size());
    for (std::size_t j = 0; j < program.components.size(); ++j) {
      ids[j] = program.model.components[j].id;
    }
    // Each trial's 0-based component index selects its id.
    for (int t = 0; t < n; ++t) SET_STRING_ELT(component, t, STRING_ELT(ids, output.components[t]));
    columns[columns.size() - 1] = component;
    names[columns.size() - 1] = "component";
  }
  columns.names() = names;
  Rcpp::List frame = compact_data_frame(columns, n);
  if (keep_detail) frame.attr("details") = recorder->details();
  return frame;
}

}  // namespace simulation
}  // namespace tervalen

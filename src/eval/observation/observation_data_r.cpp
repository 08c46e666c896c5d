/*
 * Checks the observed-data list given from R and turns it into ObservedDataColumns: raw pointers
 * into its columns, plus sizes. Those columns then feed the likelihood schedule, and a separate
 * check covers the parameter matrix. Layout comes from attributes. layout_cols names optional
 * columns by 1-based position, and label_cols and time_cols give one column per rank. Rows come
 * either in blocks of leaf_count per trial or, when cells is present, one per trial with a cell
 * code. Every failure throws invalid_argument with an "observed data: " prefix. The pointers stay
 * valid only while the data vectors live unchanged.
 */
#include "eval/observation/observation_data_r.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "leaf/dist_kind.hpp"

namespace tervalen {
namespace eval {
namespace detail {

namespace {

[[noreturn]] void fail(const std::string& message) {
  throw std::invalid_argument("observed data: " + message);
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// How messages name the column at 0-based position `col`.
std::string column_text(SEXP data, R_xlen_t col) {
  SEXP names = Rf_getAttrib(data, R_NamesSymbol);
  if (TYPEOF(names) == STRSXP && col < Rf_xlength(names)) {
    SEXP name = STRING_ELT(names, col);
    if (name != NA_STRING && CHAR(name)[0] != '\0') return "column " + quoted(CHAR(name));
  }
  return "column " + std::to_string(col + 1);
}

// 1-based positions of an attribute that must be an integer vector.
std::vector<std::int32_t> position_attribute(SEXP data, const char* name, bool required) {
  // Values are copied as given, including NA; Reader::column checks each position when it is used.
  SEXP value = Rf_getAttrib(data, Rf_install(name));
  std::vector<std::int32_t> out;
  if (Rf_isNull(value)) {
    if (required) fail("the attribute " + quoted(name) + " is missing");
    return out;
  }
  if (TYPEOF(value) != INTSXP) fail("the attribute " + quoted(name) + " must be an integer vector");
  const R_xlen_t n = Rf_xlength(value);
  for (R_xlen_t i = 0; i < n; ++i) out.push_back(INTEGER(value)[i]);
  return out;
}

// rows is the length of the first column, and every column fetched must match it.
struct Reader {
  SEXP data;
  R_xlen_t column_count;
  R_xlen_t rows;

  // The column at a 1-based position, which must exist.
  SEXP column(std::int32_t position, const std::string& role) const {
    // For example, position 5 in a four-column list fails, as do NA and anything below 1.
    if (position == NA_INTEGER || position < 1 || position > column_count) {
      fail("the " + role + " is at position " +
           (position == NA_INTEGER ? std::string("NA") : std::to_string(position)) +
           ", but the data has " + std::to_string(column_count) + " columns");
    }
    return VECTOR_ELT(data, position - 1);
  }

  void check_length(SEXP value, std::int32_t position) const {
    if (Rf_xlength(value) != rows) {
      fail(column_text(data, position - 1) + " has " + std::to_string(Rf_xlength(value)) +
           " values, but the first column has " + std::to_string(rows));
    }
  }

  const int* integers(std::int32_t position, const std::string& role) const {
    SEXP value = column(position, role);
    // Factors are integer vectors in R but are refused here, since label and component codes must
    // be plain integers.
    if (TYPEOF(value) != INTSXP || Rf_isFactor(value)) {
      fail(column_text(data, position - 1) + " (" + role + ") must be an integer vector");
    }
    check_length(value, position);
    return INTEGER(value);
  }

  const double* doubles(std::int32_t position, const std::string& role) const {
    SEXP value = column(position, role);
    if (TYPEOF(value) != REALSXP) {
      fail(column_text(data, position - 1) + " (" + role + ") must be a double vector");
    }
    check_length(value, position);
    return REAL(value);
  }
};

// The 1-based position that "layout_cols" gives `name`, NA_INTEGER if none.
std::int32_t layout_position(SEXP layout, const char* name) {
  // Gives the first matching entry. An entry whose value is NA reads the same as a missing one.
  SEXP names = Rf_getAttrib(layout, R_NamesSymbol);
  for (R_xlen_t i = 0; i < Rf_xlength(layout); ++i) {
    SEXP entry = STRING_ELT(names, i);
    if (entry != NA_STRING && std::string(CHAR(entry)) == name) return INTEGER(layout)[i];
  }
  return NA_INTEGER;
}

}  // namespace

ObservedDataColumns read_observed_data(SEXP data, const NativeLikelihoodContext& context) {
  if (TYPEOF(data) != VECSXP) fail("the data must be a list of columns");
  // Zero columns are refused before the first column's length is taken as the row count.
  Reader reader{data, Rf_xlength(data), 0};
  if (reader.column_count == 0) fail("the data has no columns");
  reader.rows = Rf_xlength(VECTOR_ELT(data, 0));

  SEXP layout = Rf_getAttrib(data, Rf_install("layout_cols"));
  if (Rf_isNull(layout)) fail("the attribute 'layout_cols' is missing");
  if (TYPEOF(layout) != INTSXP || TYPEOF(Rf_getAttrib(layout, R_NamesSymbol)) != STRSXP) {
    fail("the attribute 'layout_cols' must be a named integer vector");
  }

  SEXP max_rank = Rf_getAttrib(data, Rf_install("max_rank"));
  // max_rank must be one non-NA integer of at least 1. label_cols and time_cols must then have
  // exactly that many positions; max_rank 2 needs two of each.
  if (TYPEOF(max_rank) != INTSXP || Rf_xlength(max_rank) != 1 || INTEGER(max_rank)[0] == NA_INTEGER ||
      INTEGER(max_rank)[0] < 1) {
    fail("the attribute 'max_rank' must be one integer of at least 1");
  }
  ObservedDataColumns out;
  out.max_rank = INTEGER(max_rank)[0];
  const std::vector<std::int32_t> label_cols = position_attribute(data, "label_cols", true);
  const std::vector<std::int32_t> time_cols = position_attribute(data, "time_cols", true);
  const std::size_t ranks = static_cast<std::size_t>(out.max_rank);
  if (label_cols.size() != ranks) {
    fail("the attribute 'label_cols' has " + std::to_string(label_cols.size()) +
         " positions, but 'max_rank' is " + std::to_string(ranks));
  }
  if (time_cols.size() != ranks) {
    fail("the attribute 'time_cols' has " + std::to_string(time_cols.size()) +
         " positions, but 'max_rank' is " + std::to_string(ranks));
  }
  SEXP expand = Rf_getAttrib(data, Rf_install("expand"));
  if (!Rf_isNull(expand) && TYPEOF(expand) != INTSXP) {
    fail("the attribute 'expand' must be an integer vector");
  }

  const std::uint64_t leaf_count = context.leaf_count;
  SEXP cells = Rf_getAttrib(data, Rf_install("cells"));
  const bool by_cell = !Rf_isNull(cells);
  // Without cells, rows must split into whole trials: 12 rows with 3 leaves give 4 trials and a
  // stride of 3. A model with zero leaves fails here.
  if (!by_cell && (leaf_count == 0 || static_cast<std::uint64_t>(reader.rows) % leaf_count != 0)) {
    fail("the first column has " + std::to_string(reader.rows) +
         " rows, which is not a whole number of trials of " + std::to_string(leaf_count) +
         " rows (one per accumulator)");
  }
  out.row_count = static_cast<std::uint64_t>(reader.rows);
  // With cells, each row is a trial, so the trial count equals the row count.
  out.trial_stride = by_cell ? 1 : leaf_count;
  const std::uint64_t trials = out.row_count / out.trial_stride;
  if (by_cell) {
    // One row per trial, each pointing at the parameter rows of its cell.
    SEXP count = Rf_getAttrib(data, Rf_install("cell_count"));
    // cell_count may be 0, but then every cell code is out of range, so only data with no trials
    // passes.
    if (TYPEOF(count) != INTSXP || Rf_xlength(count) != 1 || INTEGER(count)[0] == NA_INTEGER ||
        INTEGER(count)[0] < 0) {
      fail("the attribute 'cell_count' must be one integer of at least 0");
    }
    out.cell_count = static_cast<std::uint64_t>(INTEGER(count)[0]);
    if (TYPEOF(cells) != INTSXP || static_cast<std::uint64_t>(Rf_xlength(cells)) != trials) {
      fail("the attribute 'cells' must be an integer vector with one cell per trial (" +
           std::to_string(trials) + ")");
    }
    const int* code = INTEGER(cells);
    for (std::uint64_t v = 0; v < trials; ++v) {
      if (code[v] == NA_INTEGER || code[v] < 1 || static_cast<std::uint64_t>(code[v]) > out.cell_count) {
        fail("the attribute 'cells' has " +
             (code[v] == NA_INTEGER ? std::string("NA") : std::to_string(code[v])) +
             " in trial " + std::to_string(v + 1) + ", but there are " +
             std::to_string(out.cell_count) + " cells");
      }
    }
    out.cells = code;
    // cell_onsets is optional and holds one onset per cell and leaf: 4 cells with 3 leaves need 12
    // values.
    SEXP onsets = Rf_getAttrib(data, Rf_install("cell_onsets"));
    if (!Rf_isNull(onsets)) {
      if (TYPEOF(onsets) != REALSXP ||
          static_cast<std::uint64_t>(Rf_xlength(onsets)) != out.cell_count * leaf_count) {
        fail("the attribute 'cell_onsets' must be a double vector with one onset per cell and "
             "accumulator (" + std::to_string(out.cell_count * leaf_count) + ")");
      }
      out.onsets = REAL(onsets);
    }
  }

  // Without a component column every trial's component is unknown: for a
  // model of one component, that component.
  const std::int32_t component_col = layout_position(layout, "component");
  // Without a layout entry the component pointer stays null, and every trial's component reads as
  // NA.
  if (component_col != NA_INTEGER) out.component = reader.integers(component_col, "component");
  const std::int32_t onset_col = layout_position(layout, "onset");
  // A per-row onset column is refused with cells, whose onsets come per cell.
  if (onset_col != NA_INTEGER) {
    if (by_cell) fail("onsets of trials in cells go in the attribute 'cell_onsets'");
    out.onsets = reader.doubles(onset_col, "onset");
  }
  const std::int32_t lt_col = layout_position(layout, "LT");
  // An LT column requires UT, LC, UC and missingness columns. Without LT, none of these is read,
  // even if layout_cols names them.
  if (lt_col != NA_INTEGER) {
    out.lower_truncation = reader.doubles(lt_col, "LT");
    const char* companions[] = {"UT", "LC", "UC", "missingness"};
    std::int32_t positions[4];
    for (int i = 0; i < 4; ++i) {
      positions[i] = layout_position(layout, companions[i]);
      if (positions[i] == NA_INTEGER) {
        fail("'layout_cols' gives an 'LT' column but no " + quoted(companions[i]) + " column");
      }
    }
    out.upper_truncation = reader.doubles(positions[0], "UT");
    out.left_censoring = reader.doubles(positions[1], "LC");
    out.right_censoring = reader.doubles(positions[2], "UC");
    out.missingness = reader.integers(positions[3], "missingness");
  }
  // Messages count ranks from 1, and the first rank gets no suffix.
  for (std::size_t r = 0; r < ranks; ++r) {
    const std::string suffix = r == 0 ? "" : " of rank " + std::to_string(r + 1);
    out.labels.push_back(reader.integers(label_cols[r], "label" + suffix));
    out.times.push_back(reader.doubles(time_cols[r], "response time" + suffix));
  }

  // Codes, trial by trial at the first row; the engine indexes plans with them.
  const std::size_t component_count = context.variant_by_component.size() - 1;
  const int outcome_count = static_cast<int>(context.outcome_count);
  const std::string component_text =
      component_col != NA_INTEGER ? column_text(data, component_col - 1) : std::string();
  // Only the first row of each trial is checked: with stride 3, rows 0, 3, 6 and so on.
  for (std::uint64_t v = 0; v < trials; ++v) {
    const std::uint64_t row = v * out.trial_stride;
    // Made only for a message: a string per trial costs more than the checks.
    const auto where = [v] { return " in trial " + std::to_string(v + 1); };
    // NA is allowed; any other component code must lie in 1 to component_count and have a compiled
    // variant.
    const int k = out.component != nullptr ? out.component[row] : NA_INTEGER;
    if (k != NA_INTEGER) {
      if (k < 1 || static_cast<std::size_t>(k) > component_count) {
        fail(component_text + " has the code " + std::to_string(k) + where() +
             ", but the model's components are numbered 1 to " + std::to_string(component_count));
      }
      if (context.variant_by_component[static_cast<std::size_t>(k)] < 0) {
        fail(component_text + " has the code " + std::to_string(k) + where() +
             ", a component without a compiled variant");
      }
    }
    for (std::size_t r = 0; r < ranks; ++r) {
      const int label = out.labels[r][row];
      // An NA label passes, and any other label code must lie in 1 to outcome_count.
      if (label != NA_INTEGER && (label < 1 || label > outcome_count)) {
        fail(column_text(data, label_cols[r] - 1) + " has the label code " +
             std::to_string(label) + where() + ", but the model's labels are numbered 1 to " +
             std::to_string(outcome_count));
      }
    }
    if (out.missingness != nullptr) {
      const int m = out.missingness[row];
      // Missingness codes must be 1, 2, 3 or NA.
      if (m != NA_INTEGER && (m < 1 || m > 3)) {
        fail(column_text(data, layout_position(layout, "missingness") - 1) + " has the code " +
             std::to_string(m) + where() + ", but censoring codes are 1, 2, 3 or NA");
      }
    }
  }
  return out;
}

void build_observation_likelihood_schedule(const NativeLikelihoodContext& context, SEXP data,
                                           ObservationLikelihoodSchedule* schedule) {
  // The columns point into data, so the schedule is built while data is still held by the caller.
  const ObservedDataColumns columns = read_observed_data(data, context);
  build_observation_likelihood_schedule(context.observation_plans, context.direct_observation,
                                        context.mixture, context.variant_by_component,
                                        context.plans, context.leaf_row_offsets,
                                        context.leaf_count, columns, schedule);
}

// Gives 2 (q and t0), plus the widest parameter count of any leaf distribution in any plan, plus
// the mixture weight count. Leaves with 2 and 3 parameters and one weight need 2 + 3 + 1 = 6.
int required_parameter_columns(const NativeLikelihoodContext& context) {
  int family_cols = 0;
  for (const ExactVariantPlan& plan : context.plans) {
    for (const runtime::ExactLeafRecord& leaf : plan.leaves) {
      family_cols = std::max(family_cols, leaf::dist_param_count(static_cast<leaf::DistKind>(leaf.dist)));
    }
  }
  return 2 + family_cols + context.mixture.weight_param_count;
}

void check_parameter_matrix(SEXP params, const NativeLikelihoodContext& context,
                            std::uint64_t rows) {
  // Needs a double matrix with a two-element integer dim, exactly as many rows as the data and at
  // least the needed columns; extra columns are allowed.
  SEXP dim = Rf_getAttrib(params, R_DimSymbol);
  if (TYPEOF(params) != REALSXP || TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2) {
    throw std::invalid_argument("the parameter matrix must be a double matrix");
  }
  const std::uint64_t matrix_rows = static_cast<std::uint64_t>(INTEGER(dim)[0]);
  if (matrix_rows != rows) {
    throw std::invalid_argument("the parameter matrix has " + std::to_string(matrix_rows) +
                                " rows, but the data has " + std::to_string(rows));
  }
  const int needed = required_parameter_columns(context);
  // Recovers the family count from needed, only for the message.
  const int family_cols = needed - 2 - context.mixture.weight_param_count;
  if (INTEGER(dim)[1] < needed) {
    throw std::invalid_argument(
        "the parameter matrix has " + std::to_string(INTEGER(dim)[1]) +
        " columns, but the model needs " + std::to_string(needed) + " (q, t0, " +
        std::to_string(family_cols) + " family parameters and " +
        std::to_string(context.mixture.weight_param_count) + " mixture weights)");
  }
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

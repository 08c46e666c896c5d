// The function make_loglik() returns, in native code: coefficients are
// mapped to the parameter rows of condition cells and every trial is
// evaluated on its cell's rows, for one parameter vector or a batch of them,
// without R work per trial or per call.

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "eval/observation/likelihood_context.hpp"
#include "eval/observation/observation_data_r.hpp"
#include "eval/observation/observation_likelihood.hpp"
#include "eval/observation/parameter_cells.hpp"
#include "interface/handles.hpp"
#include "interface/routines.hpp"

namespace tervalen {
namespace interface {

namespace ed = eval::detail;

namespace {

// The handle's protected list: the context handle, the data list and the
// names of the last parameter order seen (kept alive so that their strings
// cannot be freed and their addresses reused by other names).
enum ProtectedSlot { kContext = 0, kData = 1, kNames = 2, kSlots = 3 };

// State behind one loglik handle: the borrowed context, a schedule built once from the data, the
// coefficient-to-cell map, and buffers sized at creation and refilled on every call.
struct LoglikFunction {
  // Kept alive by the kContext slot of this handle's protected list.
  ed::NativeLikelihoodContext* context = nullptr;
  ed::ObservationLikelihoodSchedule schedule;
  ed::CellParameterMap map;
  double min_ll = 0.0;
  // Position in the caller's vector of each coefficient, for the names in
  // the kNames slot.
  std::vector<int> order;
  bool has_names = false;

  std::vector<double> coef;
  std::vector<double> params;
  // One flag per cell from map_cell_parameters; nonzero means the cell's values fell outside a
  // range.
  std::vector<std::uint8_t> bad;
  // Per-trial 0/1, filled only in calls where some cell is bad.
  std::vector<int> ok;
  std::vector<double> values;
  ed::CellParameterScratch scratch;
};

// Copies an integer or double R vector into std::vector<T>, converting each element; any other
// type, logical included, throws naming the field.
template <class T>
std::vector<T> vector_of(SEXP x, const char* what) {
  std::vector<T> out;
  if (TYPEOF(x) == REALSXP) {
    out.assign(REAL(x), REAL(x) + Rf_xlength(x));
  } else if (TYPEOF(x) == INTSXP) {
    out.assign(INTEGER(x), INTEGER(x) + Rf_xlength(x));
  } else {
    throw std::invalid_argument(std::string("parameter cells: '") + what + "' must be numeric");
  }
  return out;
}

int int_of(const Rcpp::List& list, const char* name) {
  // Rcpp throws for a missing entry or one that is not a single number.
  return Rcpp::as<int>(list[name]);
}

ed::CellParameterMap read_cell_map(SEXP spec) {
  const Rcpp::List list(spec);
  ed::CellParameterMap map;
  map.cells = int_of(list, "cells");
  map.leaf_count = int_of(list, "leaf_count");
  map.columns = int_of(list, "columns");
  map.weight_column = int_of(list, "weight_column");
  map.weights = int_of(list, "weights");
  map.coef_count = int_of(list, "coef_count");
  map.base = vector_of<double>(list["base"], "base");
  const Rcpp::List formulas(list["formulas"]);
  for (R_xlen_t i = 0; i < formulas.size(); ++i) {
    const Rcpp::List f(formulas[i]);
    ed::CellFormula formula;
    formula.link = static_cast<ed::CellLink>(int_of(f, "link"));
    formula.rows = int_of(f, "rows");
    formula.x = vector_of<double>(f["x"], "x");
    formula.offset = vector_of<double>(f["offset"], "offset");
    formula.coef = vector_of<std::int32_t>(f["coef"], "coef");
    // Targets come in as doubles and are converted to 64-bit, so indices past the int range are
    // kept; a fraction is truncated.
    for (double t : vector_of<double>(f["target"], "target")) {
      formula.target.push_back(static_cast<std::int64_t>(t));
    }
    formula.source = vector_of<std::int32_t>(f["source"], "source");
    formula.cell = vector_of<std::int32_t>(f["cell"], "cell");
    for (int r : vector_of<int>(f["range"], "range")) {
      formula.range.push_back(static_cast<ed::CellRange>(r));
    }
    map.formulas.push_back(std::move(formula));
  }
  ed::check_cell_parameter_map(map);
  return map;
}

// The names of a vector or the column names of a matrix.
SEXP parameter_names_of(SEXP pars, bool matrix) {
  if (!matrix) return Rf_getAttrib(pars, R_NamesSymbol);
  SEXP dimnames = Rf_getAttrib(pars, R_DimNamesSymbol);
  // A matrix without dimnames or without column names yields NULL, and the call then reads columns
  // by position.
  return Rf_isNull(dimnames) ? R_NilValue : VECTOR_ELT(dimnames, 1);
}

bool same_names(SEXP a, SEXP b) {
  if (a == b) return true;
  if (TYPEOF(a) != STRSXP || TYPEOF(b) != STRSXP || Rf_xlength(a) != Rf_xlength(b)) return false;
  // Strings are cached by R: one address per text and encoding.
  for (R_xlen_t i = 0; i < Rf_xlength(a); ++i) {
    // So equal text in different encodings compares unequal, and the call falls back to R.
    if (STRING_ELT(a, i) != STRING_ELT(b, i)) return false;
  }
  return true;
}

}  // namespace

// Fails before anything is adopted if the map disagrees with the model or the data; the handle
// made last owns the object.
SEXP loglik_function_make_cpp(SEXP context_handle, SEXP data, SEXP map_spec, SEXP min_ll) {
  ed::NativeLikelihoodContext* context = handle_object<ed::NativeLikelihoodContext>(context_handle);
  auto object = std::make_unique<LoglikFunction>();
  object->context = context;
  object->map = read_cell_map(map_spec);
  // Every cell holds one parameter row per leaf, so the leaf counts must agree.
  if (static_cast<std::uint64_t>(object->map.leaf_count) != context->leaf_count) {
    throw std::invalid_argument("parameter cells: the map has " +
                                std::to_string(object->map.leaf_count) +
                                " leaves, but the model has " + std::to_string(context->leaf_count));
  }
  if (object->map.columns < ed::required_parameter_columns(*context)) {
    throw std::invalid_argument("parameter cells: the map has too few parameter columns");
  }
  // Only a double of length one passes; an integer min_ll is refused.
  if (TYPEOF(min_ll) != REALSXP || Rf_xlength(min_ll) != 1) {
    throw std::invalid_argument("'min_ll' must be a number");
  }
  object->min_ll = REAL(min_ll)[0];
  ed::build_observation_likelihood_schedule(*context, data, &object->schedule);
  // Rows are cells times leaves: 4 cells of a 3-leaf model make 12, and the data's schedule must
  // ask for exactly that many.
  if (object->schedule.param_rows !=
      static_cast<std::uint64_t>(object->map.cells) * context->leaf_count) {
    throw std::invalid_argument("parameter cells: the data has " +
                                std::to_string(object->schedule.param_rows) +
                                " parameter rows, but the map makes " +
                                std::to_string(static_cast<std::uint64_t>(object->map.cells) *
                                               context->leaf_count));
  }
  const std::size_t trials = static_cast<std::size_t>(object->schedule.trial_count);
  object->coef.resize(static_cast<std::size_t>(object->map.coef_count));
  object->params.resize(object->map.matrix_size());
  object->bad.resize(static_cast<std::size_t>(object->map.cells));
  object->ok.resize(trials);
  object->values.resize(trials);

  // kNames stays NULL until an order is recorded; context and data stay protected for the handle's
  // life.
  Rcpp::List protect(kSlots);
  protect[kContext] = context_handle;
  protect[kData] = data;
  Rcpp::RObject handle(R_MakeExternalPtr(nullptr, R_NilValue, protect));
  adopt_handle_object(handle, object.release());
  return handle;
}

SEXP loglik_function_valid_cpp(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP) return Rf_ScalarLogical(FALSE);
  const void* address = R_ExternalPtrAddr(handle);
  return Rf_ScalarLogical(address != nullptr && is_handle_object(address, typeid(LoglikFunction)));
}

SEXP loglik_function_order_cpp(SEXP handle, SEXP names, SEXP order) {
  LoglikFunction& f = *handle_object<LoglikFunction>(handle);
  // Names must be character and positions integer, one of each per coefficient.
  if (TYPEOF(names) != STRSXP || TYPEOF(order) != INTSXP ||
      Rf_xlength(names) != f.map.coef_count || Rf_xlength(order) != f.map.coef_count) {
    throw std::invalid_argument("parameter cells: an order needs one name and position per "
                                "coefficient");
  }
  std::vector<int> positions(INTEGER(order), INTEGER(order) + Rf_xlength(order));
  for (int& p : positions) {
    // Positions come 1-based from R and are kept 0-based: 3 becomes 2.
    if (p == NA_INTEGER || p < 1 || p > f.map.coef_count) {
      throw std::invalid_argument("parameter cells: a position is out of range");
    }
    p -= 1;
  }
  SET_VECTOR_ELT(R_ExternalPtrProtected(handle), kNames, names);
  f.order = std::move(positions);
  // From now on named input takes the native path only with exactly these names in this order.
  f.has_names = true;
  return R_NilValue;
}

// Input the native path cannot take gives NULL rather than an error; otherwise the result is one
// sum per parameter vector, or each trial's value.
SEXP loglik_function_call_cpp(SEXP handle, SEXP pars, SEXP per_trial_value) {
  // NULL asks the R side to check `pars` (and say what is wrong), to record
  // a new order of names or to rebuild a handle restored from a file.
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrAddr(handle) == nullptr) return R_NilValue;
  LoglikFunction& f = *handle_object<LoglikFunction>(handle);
  // Integer vectors and classed objects go back to R.
  if (TYPEOF(pars) != REALSXP || Rf_isObject(pars)) return R_NilValue;
  const bool per_trial = TYPEOF(per_trial_value) == LGLSXP && Rf_xlength(per_trial_value) == 1 &&
                         LOGICAL(per_trial_value)[0] == TRUE;
  SEXP dim = Rf_getAttrib(pars, R_DimSymbol);
  const bool matrix = !Rf_isNull(dim);
  if (matrix && (TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2)) return R_NilValue;
  // A matrix holds one parameter vector per row; a plain vector is one.
  const R_xlen_t count = matrix ? INTEGER(dim)[0] : 1;
  const R_xlen_t width = matrix ? INTEGER(dim)[1] : Rf_xlength(pars);
  const int coef_count = f.map.coef_count;
  if (width != coef_count) return R_NilValue;
  SEXP names = parameter_names_of(pars, matrix);
  const int* order = nullptr;
  if (!Rf_isNull(names)) {
    // Names must match the recorded ones element by element; unnamed input is read in map order.
    if (!f.has_names || !same_names(names, VECTOR_ELT(R_ExternalPtrProtected(handle), kNames))) {
      return R_NilValue;
    }
    order = f.order.data();
  }
  const double* values = REAL(pars);
  // One NA, NaN or Inf anywhere hands the whole call back to R.
  for (R_xlen_t i = 0; i < count * width; ++i) {
    if (!std::isfinite(values[i])) return R_NilValue;
  }

  const std::size_t trials = static_cast<std::size_t>(f.schedule.trial_count);
  // Per-trial output holds trials values per parameter vector, a trials x count matrix for matrix
  // input; sums give one value per vector.
  Rcpp::NumericVector result(per_trial ? static_cast<R_xlen_t>(trials) * count : count);
  if (per_trial && matrix) {
    result.attr("dim") = Rcpp::IntegerVector::create(static_cast<int>(trials),
                                                     static_cast<int>(count));
  }
  ed::NativeLikelihoodContext& context = *f.context;
  const std::int32_t rows = f.map.cells * f.map.leaf_count;
  // One workspace from the context's pool serves the whole batch.
  ed::LikelihoodWorkspacePool::Lease lease(context.workspace_pool.get());
  for (R_xlen_t b = 0; b < count; ++b) {
    for (int k = 0; k < coef_count; ++k) {
      const R_xlen_t column = order != nullptr ? order[k] : k;
      // Column-major input: with 10 vectors, the value at column 2 for vector 3 is values[3 + 2 *
      // 10] = values[23].
      f.coef[static_cast<std::size_t>(k)] = values[b + column * count];
    }
    // A nonzero count means some cells' values fell outside their ranges, flagged in f.bad.
    const std::size_t bad = ed::map_cell_parameters(f.map, f.coef.data(), f.params.data(),
                                                    f.bad.data(), f.scratch);
    const int* ok = nullptr;
    if (bad > 0) {
      // Values outside a parameter's range make their trials impossible.
      for (std::size_t v = 0; v < trials; ++v) {
        // schedule.cells gives each trial's 1-based cell; without it trial v uses cell v.
        const std::size_t cell = f.schedule.cells != nullptr
                                     ? static_cast<std::size_t>(f.schedule.cells[v] - 1)
                                     : v;
        f.ok[v] = f.bad[cell] == 0;
      }
      // ok stays null when no cell is bad, so f.ok is not read.
      ok = f.ok.data();
    }
    // Per-trial values go straight into the result's column b; sums go through f.values.
    double* out = per_trial ? REAL(result) + static_cast<std::size_t>(b) * trials : f.values.data();
    ed::evaluate_schedule(context, f.schedule, f.params.data(), rows, f.map.columns, f.min_ll, ok,
                          lease.workspace(), out);
    if (!per_trial) {
      // As R's sum() adds.
      long double total = 0.0L;
      for (std::size_t v = 0; v < trials; ++v) total += out[v];
      REAL(result)[b] = static_cast<double>(total);
    }
  }
  return result;
}

}  // namespace interface
}  // namespace tervalen

// dacc, pacc, sacc and dpsacc of the R package: checks the arguments, recycles
// them into lane batches and evaluates the family once for every requested
// channel. Small calls are common (loops, objective functions), so all checks
// happen here rather than in R, and the batch is kept between calls.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "compile/prep_names.hpp"
#include "interface/routines.hpp"
#include "leaf/dist_kind.hpp"
#include "leaf/leaf_batch.hpp"
#include "leaf/log_tail.hpp"

namespace tervalen {
namespace interface {

namespace {

constexpr R_xlen_t kChunkLanes = 1024;
constexpr int kMaxInputs = 3 + leaf::kMaxDistParamCount;

const std::vector<std::string>& family_param_names(leaf::DistKind kind) {
  static const std::vector<std::string> names[leaf::kDistKindCount] = {
      {"meanlog", "sdlog"}, {"shape", "rate"}, {"mu", "sigma", "tau"},
      {"v", "B", "A", "sv"}, {"v", "B", "A", "s"}};
  return names[static_cast<int>(kind)];
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

bool is_numeric_argument(SEXP x) {
  if ((TYPEOF(x) == REALSXP || TYPEOF(x) == INTSXP) && !Rf_isFactor(x)) return true;
  // A bare NA (or a vector of them) is logical in R.
  if (TYPEOF(x) != LGLSXP) return false;
  const int* v = LOGICAL(x);
  for (R_xlen_t i = 0, n = XLENGTH(x); i < n; ++i) {
    if (v[i] != NA_LOGICAL) return false;
  }
  return true;
}

bool read_flag(SEXP x, const char* name) {
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL) {
    throw std::invalid_argument(std::string("'") + name + "' must be TRUE or FALSE");
  }
  return LOGICAL(x)[0] != 0;
}

// One recycled input: lane i reads values[i % length].
struct Input {
  const double* values = nullptr;
  R_xlen_t length = 0;
};

void fill_column(double* out, const Input& in, R_xlen_t start, R_xlen_t count) {
  if (in.length == 1) {
    std::fill(out, out + count, in.values[0]);
  } else if (start + count <= in.length) {
    std::memcpy(out, in.values + start, count * sizeof(double));
  } else {
    R_xlen_t j = start % in.length;
    for (R_xlen_t i = 0; i < count; ++i) {
      out[i] = in.values[j];
      if (++j == in.length) j = 0;
    }
  }
}

double input_at(const Input& in, R_xlen_t i) {
  return in.values[in.length == 1 ? 0 : i % in.length];
}

// A never-finishing probability outside [0, 1] is an invalid parameter like
// the others: the lane never finishes. (NaN is missing, handled apart.)
bool invalid_q(double q) { return q < 0.0 || q > 1.0; }

// Lanes with an invalid q get the values of a leaf that has not finished.
void clear_invalid_q_lanes(const double* q, std::size_t count, leaf::SourceLaneFill& fill) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!invalid_q(q[i])) continue;
    leaf::source_lane_store_fill(fill, i, leaf::ExactSourceFill{});
  }
}

// log of one channel's lanes; densities, CDFs and survivals below the
// normal range are taken again in log space where the family allows, so
// that a far tail keeps a finite log.
void log_channel(leaf::DistKind kind, int channel, const leaf::PreparedSourceLeafBatch& batch,
                 int param_count, const double* src, double* dest, R_xlen_t count) {
  for (R_xlen_t i = 0; i < count; ++i) dest[i] = std::log(src[i]);
  double params[leaf::kMaxDistParamCount];
  for (R_xlen_t i = 0; i < count; ++i) {
    if (!(src[i] < 0x1p-1022)) continue;
    for (int j = 0; j < param_count; ++j) params[j] = batch.column(2 + j)[i];
    const double t = batch.column(0)[i];
    const double q = batch.column(1)[i];
    if (channel == 1) {
      const double value = leaf::log_density_value(kind, t, q, params);
      if (!std::isnan(value) && value < -700.0) dest[i] = value;
    } else {
      const double value = leaf::log_tail_value(kind, t, q, params, channel == 3);
      if (!std::isnan(value) && value <= 0.0) dest[i] = value;
    }
  }
}

}  // namespace

SEXP acc_distribution_cpp(SEXP t, SEXP dist, SEXP params, SEXP q, SEXP t0, SEXP channels,
                          SEXP log_values, SEXP matrix_result) {
  if (TYPEOF(dist) != STRSXP || XLENGTH(dist) != 1 || STRING_ELT(dist, 0) == NA_STRING) {
    throw std::invalid_argument("'dist' must be a single distribution name");
  }
  const std::string dist_name = CHAR(STRING_ELT(dist, 0));
  const leaf::DistKind kind = compile::dist_kind_from_string(dist_name);
  const std::vector<std::string>& family = family_param_names(kind);
  const int k = static_cast<int>(family.size());

  // Family parameters by name, in the family's order.
  const R_xlen_t given_count = TYPEOF(params) == VECSXP ? XLENGTH(params) : 0;
  SEXP given_names = Rf_getAttrib(params, R_NamesSymbol);
  SEXP by_position[leaf::kMaxDistParamCount] = {R_NilValue, R_NilValue, R_NilValue, R_NilValue};
  for (R_xlen_t i = 0; i < given_count; ++i) {
    const char* name = Rf_isNull(given_names) ? "" : CHAR(STRING_ELT(given_names, i));
    if (name[0] == '\0') {
      throw std::invalid_argument("family parameters of distribution '" + dist_name +
                                  "' must be named (" + joined(family) + ")");
    }
  }
  for (R_xlen_t i = 0; i < given_count; ++i) {
    const std::string name = CHAR(STRING_ELT(given_names, i));
    const auto it = std::find(family.begin(), family.end(), name);
    if (it == family.end()) {
      throw std::invalid_argument("unknown parameter '" + name + "' for distribution '" +
                                  dist_name + "' (expected " + joined(family) + ")");
    }
  }
  for (R_xlen_t i = 0; i < given_count; ++i) {
    const std::string name = CHAR(STRING_ELT(given_names, i));
    const std::size_t j = std::find(family.begin(), family.end(), name) - family.begin();
    if (by_position[j] != R_NilValue) {
      throw std::invalid_argument("parameter '" + name + "' is given more than once");
    }
    by_position[j] = VECTOR_ELT(params, i);
  }
  for (int j = 0; j < k; ++j) {
    if (by_position[j] == R_NilValue) {
      throw std::invalid_argument("missing parameter '" + family[j] + "' for distribution '" +
                                  dist_name + "'");
    }
  }

  // Inputs in the order t, q, t0, family parameters; they are checked in
  // that order so that the first bad one is named.
  const int input_count = 3 + k;
  SEXP raw[kMaxInputs] = {t, q, t0};
  for (int j = 0; j < k; ++j) raw[3 + j] = by_position[j];
  for (int i = 0; i < input_count; ++i) {
    if (!is_numeric_argument(raw[i])) {
      const std::string name = i < 3 ? std::string(i == 0 ? "t" : i == 1 ? "q" : "t0")
                                     : family[i - 3];
      throw std::invalid_argument("'" + name + "' must be numeric");
    }
  }
  const bool as_matrix = read_flag(matrix_result, "matrix");
  // Requested channels: 1 density, 2 CDF, 3 survival, in output order.
  if (TYPEOF(channels) != INTSXP || XLENGTH(channels) < 1 || XLENGTH(channels) > 3) {
    throw std::invalid_argument("'channels' must hold one to three channel numbers");
  }
  // A plain vector result holds one channel; more would be written past it.
  if (!as_matrix && XLENGTH(channels) != 1) {
    throw std::invalid_argument("'channels' must hold one channel number unless 'matrix' is TRUE");
  }
  // pacc and sacc call the flag log.p, as R's distribution functions do.
  const bool probability_only = !as_matrix && INTEGER(channels)[0] != 1;
  const bool take_log = read_flag(log_values, probability_only ? "log.p" : "log");
  const int channel_count = static_cast<int>(XLENGTH(channels));
  std::uint8_t mask = 0;
  for (int c = 0; c < channel_count; ++c) {
    const int ch = INTEGER(channels)[c];
    if (ch < 1 || ch > 3) throw std::invalid_argument("'channels' must be 1, 2 or 3");
    mask |= static_cast<std::uint8_t>(1 << (ch - 1));
  }

  int protected_count = 0;
  Input inputs[kMaxInputs];
  R_xlen_t n = 0;
  bool any_empty = false;
  for (int i = 0; i < input_count; ++i) {
    SEXP x = raw[i];
    if (TYPEOF(x) != REALSXP) {
      x = PROTECT(Rf_coerceVector(x, REALSXP));
      ++protected_count;
    }
    inputs[i].values = REAL(x);
    inputs[i].length = XLENGTH(x);
    if (inputs[i].length == 0) any_empty = true;
    n = std::max(n, inputs[i].length);
  }
  if (any_empty) n = 0;

  if (as_matrix && n > INT_MAX) {
    throw std::invalid_argument("'t' is longer than a matrix column can be");
  }
  SEXP out;
  if (as_matrix) {
    out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(n), channel_count));
    SEXP column_names = PROTECT(Rf_allocVector(STRSXP, channel_count));
    static const char* labels[3] = {"density", "cdf", "survival"};
    for (int c = 0; c < channel_count; ++c) {
      SET_STRING_ELT(column_names, c, Rf_mkChar(labels[INTEGER(channels)[c] - 1]));
    }
    SEXP dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(dimnames, 1, column_names);
    Rf_setAttrib(out, R_DimNamesSymbol, dimnames);
    UNPROTECT(2);
  } else {
    out = PROTECT(Rf_allocVector(REALSXP, n));
  }
  ++protected_count;
  double* out_values = REAL(out);

  bool scalar_missing = false;
  bool scan_column[2 + leaf::kMaxDistParamCount] = {};
  for (int i = 0; i < input_count; ++i) {
    if (inputs[i].length == 1) scalar_missing = scalar_missing || std::isnan(inputs[i].values[0]);
  }
  scan_column[0] = inputs[0].length > 1 || inputs[2].length > 1;
  scan_column[1] = inputs[1].length > 1;
  for (int j = 0; j < k; ++j) scan_column[2 + j] = inputs[3 + j].length > 1;

  // Kept between calls: small calls then allocate nothing here.
  static leaf::PreparedSourceLeafBatch batch;
  static leaf::SourceLaneFill fill;
  for (R_xlen_t start = 0; start < n; start += kChunkLanes) {
    const R_xlen_t count = std::min(kChunkLanes, n - start);
    batch.ensure_lanes(static_cast<std::size_t>(count));
    fill.resize(static_cast<std::size_t>(count), mask);
    double* lane_time = batch.column(0);
    fill_column(lane_time, inputs[0], start, count);
    fill_column(batch.column(1), inputs[1], start, count);
    if (inputs[2].length == 1) {
      const double shift = inputs[2].values[0];
      if (shift != 0.0) {
        for (R_xlen_t i = 0; i < count; ++i) lane_time[i] -= shift;
      }
    } else {
      for (R_xlen_t i = 0; i < count; ++i) lane_time[i] -= input_at(inputs[2], start + i);
    }
    for (int j = 0; j < k; ++j) fill_column(batch.column(2 + j), inputs[3 + j], start, count);
    leaf::evaluate_prepared_source_leaf_batch(kind, batch, fill);
    if (inputs[1].length > 1 || invalid_q(inputs[1].values[0])) {
      clear_invalid_q_lanes(batch.column(1), static_cast<std::size_t>(count), fill);
    }

    const std::vector<double>* values[3] = {&fill.density, &fill.cdf, &fill.survival};
    for (int c = 0; c < channel_count; ++c) {
      double* dest = out_values + static_cast<R_xlen_t>(c) * n + start;
      const double* src = values[INTEGER(channels)[c] - 1]->data();
      if (take_log) {
        log_channel(kind, INTEGER(channels)[c], batch, k, src, dest, count);
      } else {
        std::memcpy(dest, src, count * sizeof(double));
      }
    }

    // A missing time or parameter gives what R's own distribution functions
    // give: the sum of the inputs, NA or NaN. The batch columns carry every
    // input (t - t0 covers both), so one scan in cache finds such lanes;
    // columns of single values were checked once.
    bool any_missing = scalar_missing;
    for (int j = 0; j < 2 + k && !any_missing; ++j) {
      if (!scan_column[j]) continue;
      const double* col = batch.column(j);
      for (R_xlen_t i = 0; i < count; ++i) {
        if (std::isnan(col[i])) {
          any_missing = true;
          break;
        }
      }
    }
    if (!any_missing) continue;
    for (R_xlen_t i = 0; i < count; ++i) {
      const R_xlen_t lane = start + i;
      double sum = 0.0;
      bool missing = false;
      for (int j = 0; j < input_count; ++j) {
        const double v = input_at(inputs[j], lane);
        missing = missing || std::isnan(v);
        sum = j == 0 ? v : sum + v;
      }
      if (!missing) continue;
      for (int c = 0; c < channel_count; ++c) out_values[static_cast<R_xlen_t>(c) * n + lane] = sum;
    }
  }
  UNPROTECT(protected_count);
  return out;
}

}  // namespace interface
}  // namespace tervalen

// Density, CDF and survival of one accumulator at a vector of times, with the
// likelihood side's own recipes.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "compile/prep_names.hpp"
#include "interface/routines.hpp"
#include "leaf/dist_kind.hpp"
#include "leaf/leaf_batch.hpp"

namespace tervalen {
namespace interface {

namespace {

// Lanes per evaluation chunk: the batch and its work array stay in cache.
constexpr R_xlen_t kChunkLanes = 1024;

std::string read_dist(SEXP dist) {
  if (TYPEOF(dist) != STRSXP || XLENGTH(dist) != 1 || STRING_ELT(dist, 0) == NA_STRING) {
    throw std::invalid_argument("'dist' must be a single distribution name");
  }
  return std::string(CHAR(STRING_ELT(dist, 0)));
}

// Accepts an integer or a whole double from 1 to 7; its bits pick density (1), CDF (2) and
// survival (4), so 5 asks for density and survival.
std::uint8_t read_mask(SEXP mask) {
  // Starting at NaN makes every other type, any other length or an NA fail the range test below.
  double value = NAN;
  // Type first: XLENGTH of NULL, a function or an environment raises an R
  // error that would jump over our frames.
  if (TYPEOF(mask) == INTSXP && XLENGTH(mask) == 1 && INTEGER(mask)[0] != NA_INTEGER) {
    value = INTEGER(mask)[0];
  } else if (TYPEOF(mask) == REALSXP && XLENGTH(mask) == 1) {
    value = REAL(mask)[0];
  }
  if (!(value >= 1.0 && value <= 7.0 && value == std::floor(value))) {
    throw std::invalid_argument(
        "'mask' must be one integer from 1 to 7 (1 density, 2 CDF, 4 survival)");
  }
  return static_cast<std::uint8_t>(value);
}

bool is_plain_numeric(SEXP x) {
  // A factor is an integer vector whose codes are not values, so it is refused.
  return (TYPEOF(x) == REALSXP || TYPEOF(x) == INTSXP) && !Rf_isFactor(x);
}

}  // namespace

SEXP leaf_distribution_cpp(SEXP dist, SEXP times, SEXP params, SEXP mask) {
  const std::string dist_name = read_dist(dist);
  const leaf::DistKind kind = compile::dist_kind_from_string(dist_name);
  if (!is_plain_numeric(times)) throw std::invalid_argument("'times' must be a numeric vector");
  if (!is_plain_numeric(params) || !Rf_isMatrix(params)) {
    throw std::invalid_argument("'params' must be a numeric matrix");
  }
  const std::uint8_t channels = read_mask(mask);

  const Rcpp::NumericVector t(times);
  const Rcpp::NumericMatrix p(params);
  const R_xlen_t n = t.size();
  const R_xlen_t rows = p.nrow();
  const int param_count = leaf::dist_param_count(kind);
  // With a two-parameter family the matrix needs at least 4 columns: q, t0, then the two; extra
  // columns are not read.
  const int columns = 2 + param_count;
  if (p.ncol() < columns) {
    throw std::invalid_argument("'params' has " + std::to_string(p.ncol()) +
                                " columns but distribution '" + dist_name + "' needs " +
                                std::to_string(columns) + " (q, t0, then " +
                                std::to_string(param_count) + " family parameters)");
  }
  // One row is used for every time; otherwise row i belongs to time i.
  if (rows != 1 && rows != n) {
    throw std::invalid_argument("'params' has " + std::to_string(rows) +
                                " rows but needs 1 or one per time (" + std::to_string(n) + ")");
  }

  // The result's row count is an int dimension.
  if (n > std::numeric_limits<int>::max()) {
    throw std::invalid_argument("'times' is longer than a matrix column can be");
  }
  Rcpp::NumericMatrix out(static_cast<int>(n), 3);
  out.attr("dimnames") =
      Rcpp::List::create(R_NilValue, Rcpp::CharacterVector::create("density", "cdf", "survival"));
  if (n == 0) return out;
  // The matrix is column-major, so each channel is one contiguous run of n values.
  double* out_channels[3] = {REAL(out), REAL(out) + n, REAL(out) + 2 * n};
  for (int c = 0; c < 3; ++c) {
    // Channels left out of the mask come back as NA, not zero.
    if ((channels & (1 << c)) == 0) std::fill(out_channels[c], out_channels[c] + n, NA_REAL);
  }

  const double* time_in = REAL(t);
  const double* param_in = REAL(p);
  leaf::PreparedSourceLeafBatch batch;
  leaf::SourceLaneFill fill;
  // Sized once for the largest chunk; shorter chunks reuse it.
  fill.resize(static_cast<std::size_t>(std::min(n, kChunkLanes)), channels);
  for (R_xlen_t start = 0; start < n; start += kChunkLanes) {
    const R_xlen_t count = std::min(kChunkLanes, n - start);
    batch.ensure_lanes(static_cast<std::size_t>(count));
    double* lane_time = batch.column(0);
    if (rows == 1) {
      // Batch column 0 holds time since onset (time minus t0), column 1 q, then one column per
      // family parameter.
      const double t0 = param_in[1];
      for (R_xlen_t i = 0; i < count; ++i) lane_time[i] = time_in[start + i] - t0;
      std::fill(batch.column(1), batch.column(1) + count, param_in[0]);
      for (int j = 0; j < param_count; ++j) {
        std::fill(batch.column(2 + j), batch.column(2 + j) + count, param_in[2 + j]);
      }
    } else {
      // Parameter column c of row r sits at c * rows + r, so lane i's t0 is at rows + start + i;
      // e.g. rows 3000 and start 1024 read element 4024 for lane 0.
      const double* t0 = param_in + rows + start;
      for (R_xlen_t i = 0; i < count; ++i) lane_time[i] = time_in[start + i] - t0[i];
      std::memcpy(batch.column(1), param_in + start, count * sizeof(double));
      for (int j = 0; j < param_count; ++j) {
        std::memcpy(batch.column(2 + j), param_in + (2 + j) * rows + start,
                    count * sizeof(double));
      }
    }
    leaf::evaluate_prepared_source_leaf_batch(kind, batch, fill);
    const std::vector<double>* channel_values[3] = {&fill.density, &fill.cdf, &fill.survival};
    for (int c = 0; c < 3; ++c) {
      if ((channels & (1 << c)) != 0) {
        // Only the first count values of each channel belong to this chunk.
        std::memcpy(out_channels[c] + start, channel_values[c]->data(), count * sizeof(double));
      }
    }
  }
  return out;
}

}  // namespace interface
}  // namespace tervalen

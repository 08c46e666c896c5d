#pragma once

// Shared fixtures of the leaf tests: batches built from rows, and a normal
// CDF from the C library's erfc as an independent reference.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "leaf/leaf_batch.hpp"

namespace leaf_test {

// time, q, then up to four family parameters.
using Row = std::array<double, 6>;

inline void load_batch(tervalen::leaf::PreparedSourceLeafBatch& batch, const std::vector<Row>& rows) {
  batch.ensure_lanes(rows.size());
  for (std::size_t j = 0; j < 6; ++j) {
    for (std::size_t i = 0; i < rows.size(); ++i) batch.column(j)[i] = rows[i][j];
  }
}

inline double phi_ref(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }
inline double dnorm_ref(double x) { return std::exp(-0.5 * x * x) / std::sqrt(2.0 * M_PI); }

// |value - ref| <= max(rel * |ref|, abs).
inline bool close_to(double value, double ref, double rel = 1e-9, double abs = 1e-12) {
  return std::fabs(value - ref) <= std::fmax(rel * std::fabs(ref), abs);
}

constexpr double kInf = HUGE_VAL;

inline double bits_double(std::uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// Arguments of every kind: random bit patterns over the whole positive
// range (subnormals included), both sides of 1 down to the last bits, the
// ends of the mantissa reduction around sqrt(2) and sqrt(1/2), the ends of
// the log table's 128 intervals, powers of two, and the values the
// evaluators see (times).
inline std::vector<double> log_arguments(std::size_t random_count) {
  const double root2 = 0x1.6a09ep0;
  const double root_half = 0x1.6a09ep-1;
  std::vector<double> x = {1.0,
                           std::nextafter(1.0, 2.0),
                           std::nextafter(1.0, 0.0),
                           root2,
                           std::nextafter(root2, 0.0),
                           root_half,
                           std::nextafter(root_half, 0.0),
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::min(),
                           std::nextafter(std::numeric_limits<double>::min(), 0.0),
                           std::numeric_limits<double>::denorm_min(),
                           0x1.0201e15ccf152p+0};  // the largest error found
  for (int k = -1074; k <= 1023; ++k) x.push_back(std::ldexp(1.0, k));
  // The table's interval ends (every 2^45 in the bits from sqrt(1/2)'s),
  // their neighbours, and the same mantissas at other exponents.
  for (std::uint64_t j = 0; j <= 128; ++j) {
    const std::uint64_t end = 0x3fe6a09e00000000 + (j << 45);
    for (std::uint64_t bits : {end - 1, end, end + 1}) {
      for (int k : {-1060, -300, -1, 0, 1, 700}) x.push_back(std::ldexp(bits_double(bits), k));
    }
  }
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> body(0.6, 1.6);
  std::uniform_real_distribution<double> times(0.0, 5.0);
  for (std::size_t i = 0; i < random_count; ++i) {
    x.push_back(bits_double(rng() % 0x7ff0000000000000));
    x.push_back(body(rng));
    const double d = std::ldexp(static_cast<double>(rng() >> 11), -53 - static_cast<int>(rng() % 45));
    x.push_back(1.0 + d);
    x.push_back(1.0 - 0.5 * d);
    x.push_back(times(rng));
  }
  for (std::size_t i = 0; i < random_count / 16; ++i) {
    x.push_back(bits_double(rng() % 0x0010000000000000));  // subnormal
    // Within 2^-20 of the reduction's ends.
    const double end = i % 2 == 0 ? root2 : root_half;
    x.push_back(end * (1.0 + std::ldexp(body(rng) - 1.1, -19)));
    // Within 2^31 ulps of a table interval's end.
    const std::uint64_t table_end = 0x3fe6a09e00000000 + ((rng() % 129) << 45);
    x.push_back(bits_double(table_end + (rng() % (std::uint64_t{1} << 32)) - (std::uint64_t{1} << 31)));
  }
  return x;
}

}  // namespace leaf_test

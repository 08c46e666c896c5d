#include "leaf/normal_cdf.hpp"

namespace tervalen {
namespace leaf {

void prepare_normal_lanes(const double* x, std::size_t n, double* ratio, double* expo) {
  for (std::size_t i = 0; i < n; ++i) {
    const double xi = x[i];
    ratio[i] = prepare_normal_cdf(xi);
    expo[i] = normal_exponent(xi);
  }
}

void exp_lanes(const double* in, double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = std::exp(in[i]);
}

void log_lanes(const double* in, double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = std::log(in[i]);
}

void finish_normal_cdf_lanes(std::size_t n, const double* ratio, const double* e, double* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = finish_normal_cdf(ratio[i], e[i]);
}

}  // namespace leaf
}  // namespace tervalen

#pragma once

// Logs of a leaf's CDF and survival taken in log space, for the values that
// underflow double in the lane evaluators (far tails asked for with log.p).

#include "leaf/dist_kind.hpp"

namespace tervalen {
namespace leaf {

// log of the CDF (upper false) or the survival (upper true) at time t with
// q in [0, 1] and the family parameters in table order. Lognormal and gamma
// have both tails, the ex-Gaussian both, LBA and RDM their lower tails; NaN
// for the others and for lanes outside the family's valid range (the
// caller keeps its value).
double log_tail_value(DistKind kind, double t, double q, const double* params, bool upper);

// log of the density at time t > 0 in log space, for densities that
// underflow double: every family in closed form but the LBA (its early tail)
// and the RDM (integrated over the threshold's range); NaN where not
// available.
double log_density_value(DistKind kind, double t, double q, const double* params);

// log(F(t) - F(0)) of the untruncated ex-Gaussian, with relative accuracy
// below its body (the lane evaluator's 1 - S keeps only absolute accuracy).
double exgauss_log_lower_mass(double t, double mu, double sigma, double tau);

}  // namespace leaf
}  // namespace tervalen

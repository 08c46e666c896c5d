#pragma once

#include "leaf/dist_kind.hpp"

namespace tervalen {
namespace leaf {

// Draws one finishing time of a family; parameter j is p[j * stride]. The
// order and number of draws are fixed so simulations reproduce from R's
// seed. A kind outside the five families gives NaN without drawing.
double sample_time(DistKind kind, const double* p, long long stride);

}  // namespace leaf
}  // namespace tervalen

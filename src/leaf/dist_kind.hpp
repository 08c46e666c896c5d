#pragma once

#include <cstdint>

namespace tervalen {
namespace leaf {

// Finishing-time family of a leaf. Values are fixed: they index parameter
// layouts on both the simulation and the likelihood side.
enum class DistKind : std::uint8_t {
  Lognormal = 0,
  Gamma = 1,
  Exgauss = 2,
  Lba = 3,
  Rdm = 4,
};

constexpr int kDistKindCount = 5;

// Number of family parameters (columns after q and t0).
constexpr int dist_param_count(DistKind kind) {
  switch (kind) {
    case DistKind::Lognormal: return 2;
    case DistKind::Gamma: return 2;
    case DistKind::Exgauss: return 3;
    case DistKind::Lba: return 4;
    case DistKind::Rdm: return 4;
  }
  return 0;
}

constexpr int kMaxDistParamCount = 4;

}  // namespace leaf
}  // namespace tervalen

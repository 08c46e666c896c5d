#pragma once

// Containers of lane-batched leaf evaluation and the dispatch from a batch's
// family and channel mask to the family evaluators.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "leaf/dist_kind.hpp"

namespace tervalen {
namespace leaf {

// Channel mask bits.
constexpr std::uint8_t kChannelDensity = 1;
constexpr std::uint8_t kChannelCdf = 2;
constexpr std::uint8_t kChannelSurvival = 4;
constexpr std::uint8_t kChannelAll = 7;

// Columns of the evaluation matrix: time, q, then up to four family parameters.
constexpr std::size_t kLeafBatchColumns = 2 + kMaxDistParamCount;

// One leaf's lanes in a column-major matrix with leading dimension
// lane_count: column 0 time, column 1 q, columns 2.. the family parameters.
// Reused for every leaf and call; buffers only grow.
struct PreparedSourceLeafBatch {
  std::uint64_t lane_count = 0;
  std::uint64_t work_stride = 0;
  std::vector<double> lanes;
  std::vector<double> work;
  // Valid ex-Gaussian lanes, or the two LBA / RDM groups (regular group from
  // the front, the other from the back).
  std::vector<std::uint64_t> lane_list;
  // Times and their logs from the last lognormal evaluation of this batch:
  // leaves with a shared t0 come one after another at the same times.
  std::vector<double> log_times;
  std::vector<double> log_values;
  // LBA normalisers by the exact bits of v and sv; a design has few drifts.
  static constexpr std::size_t kNormalizerMemoSize = 16;
  std::uint64_t normalizer_keys[kNormalizerMemoSize][2] = {};
  double normalizer_values[kNormalizerMemoSize] = {};
  bool normalizer_used[kNormalizerMemoSize] = {};
  // The last four pairs taken from the memo, for the wide lookup; every slot
  // holds the first pair until others come.
  std::uint64_t normalizer_slot_v[4] = {};
  std::uint64_t normalizer_slot_sv[4] = {};
  double normalizer_slot_value[4] = {};
  bool normalizer_slots_filled = false;
  unsigned normalizer_slot_next = 0;

  void ensure_lanes(std::size_t n);
  void ensure_work(std::size_t n, std::size_t k);

  double* column(std::size_t j) { return lanes.data() + j * lane_count; }
  const double* column(std::size_t j) const { return lanes.data() + j * lane_count; }
  double* work_column(std::size_t j) { return work.data() + j * work_stride; }
};

// Requested channels of one leaf over a set of lanes.
struct SourceLaneFill {
  std::uint8_t mask = 0;
  std::vector<double> density;
  std::vector<double> cdf;
  std::vector<double> survival;

  // Requested vectors get n lanes of the values of a leaf that has not
  // finished (density 0, CDF 0, survival 1).
  void assign(std::size_t n, std::uint8_t new_mask);
  // Requested vectors get n lanes, keeping their contents.
  void resize(std::size_t n, std::uint8_t new_mask);
};

// One lane's values.
struct ExactSourceFill {
  double density = 0.0;
  double cdf = 0.0;
  double survival = 1.0;
};

void source_lane_store_fill(SourceLaneFill& fill, std::size_t lane, const ExactSourceFill& value);

// Writes the fill's requested channels for lanes 0 .. lane_count - 1; masks
// 0 and above 7 do nothing. Requested vectors shorter than the batch grow.
template <DistKind kind>
void evaluate_prepared_source_leaf_batch(PreparedSourceLeafBatch& batch, SourceLaneFill& fill);

template <DistKind kind, std::uint8_t mask>
void evaluate_prepared_source_leaf_batch(PreparedSourceLeafBatch& batch, SourceLaneFill& fill);

// The same with the family known only at run time.
void evaluate_prepared_source_leaf_batch(DistKind kind, PreparedSourceLeafBatch& batch,
                                         SourceLaneFill& fill);

extern template void evaluate_prepared_source_leaf_batch<DistKind::Lognormal>(
    PreparedSourceLeafBatch&, SourceLaneFill&);
extern template void evaluate_prepared_source_leaf_batch<DistKind::Gamma>(PreparedSourceLeafBatch&,
                                                                          SourceLaneFill&);
extern template void evaluate_prepared_source_leaf_batch<DistKind::Exgauss>(
    PreparedSourceLeafBatch&, SourceLaneFill&);
extern template void evaluate_prepared_source_leaf_batch<DistKind::Lba>(PreparedSourceLeafBatch&,
                                                                        SourceLaneFill&);
extern template void evaluate_prepared_source_leaf_batch<DistKind::Rdm>(PreparedSourceLeafBatch&,
                                                                        SourceLaneFill&);

}  // namespace leaf
}  // namespace tervalen

#pragma once

// A slow scalar interpreter of a compiled math program for one trial, used
// as an independent reference for the lane runtime. Leaf values come from
// the family evaluators; chained onsets, pools and integral nodes are worked
// out directly with adaptive quadrature and subset enumeration.

#include <cstdint>
#include <vector>

#include "compile/exact_program.hpp"
#include "eval/math/compiled_math_program.hpp"
#include "leaf/leaf_batch.hpp"

namespace tervalen_test {

struct ReferenceLeafParams {
  double q = 0;
  double t0 = 0;
  std::vector<double> params;  // the family's parameters in table order
};

// Assumes every source finishes independently of the others given the
// leaves' parameters (no trigger states, no sequence states, no lane codes):
// selects take their first branch, conditioned nodes pass their child and
// source nodes ignore their scope. The math program must outlive the
// interpreter. Not safe to share between threads.
class MathReferenceInterpreter {
 public:
  MathReferenceInterpreter(const tervalen::runtime::ExactEvaluationProgram& program,
                           const tervalen::eval::detail::CompiledMathProgram& math,
                           std::vector<ReferenceLeafParams> leaves);

  // Slot i holds slot_times[i]; reading a slot beyond the vector throws.
  double root(int root, const std::vector<double>& slot_times) const;
  double node(int node, const std::vector<double>& slot_times) const;

  // Unified source ids: leaf i is i, pool j is leaf_count + j.
  double source_density(int source, double t) const;
  double source_cdf(int source, double t) const;
  double source_survival(int source, double t) const;

 private:
  struct Frame;

  double evaluate(std::int32_t node, Frame& frame) const;
  double integral_value(const tervalen::eval::detail::CompiledMathNode& node,
                        Frame& frame) const;
  double source_value(int source, std::uint8_t channel, double t) const;
  double leaf_value(int leaf, std::uint8_t channel, double leaf_time) const;
  double chained_leaf_value(int leaf, std::uint8_t channel, double t) const;
  double pool_value(int pool, std::uint8_t channel, double t) const;
  void check_source(int source) const;
  void resolve_support(int source, std::vector<std::uint8_t>& state);

  const tervalen::eval::detail::CompiledMathProgram& math_;
  std::vector<tervalen::runtime::ExactLeafRecord> leaf_records_;
  std::vector<ReferenceLeafParams> leaves_;
  int leaf_count_ = 0;
  int pool_count_ = 0;
  std::vector<int> onset_source_;               // per leaf, -1 for none
  std::vector<int> pool_k_;
  std::vector<std::vector<int>> pool_members_;  // unified ids, -1 never finishes
  // Per source: the earliest time it can finish and the times where its
  // values may fail to be smooth (starts of the leaves beneath it).
  std::vector<double> earliest_;
  std::vector<std::vector<double>> kinks_;
  std::vector<double> all_kinks_;

  mutable tervalen::leaf::PreparedSourceLeafBatch batch_;
  mutable tervalen::leaf::SourceLaneFill fill_;
};

}  // namespace tervalen_test

#pragma once

// The immutable, precompiled form of a model for simulation.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "compile/semantic_model.hpp"

namespace tervalen {
namespace simulation {

struct Component {
  std::vector<std::int32_t> sources;   // source slots in dependency order
  std::vector<std::int32_t> nodes;     // expression nodes in dependency order
  std::vector<std::int32_t> outcomes;  // outcomes the component can produce, ascending
  std::int32_t n_outcomes = 1;
  std::int32_t weight_index = -1;
};

// Response guessing of one outcome; empty when the outcome has no guess.
struct Readout {
  std::vector<double> weights;
  std::vector<std::string> labels;
  bool rt_na = false;
};

// The prep's "observation" settings.
struct ObservationSettings {
  std::int32_t n_outcomes = 1;
  std::int32_t global_n_outcomes = 1;
  std::vector<std::pair<std::string, std::int32_t>> component_n_outcomes;
};

struct Program {
  semantic::SemanticModel model;
  std::vector<Component> components;
  std::vector<Readout> readouts;
  std::vector<std::int32_t> trigger_leaf;
  std::uint64_t max_pool_members = 0;
  std::int32_t n_outcomes = 1;
  std::int32_t weight_param_count = 0;
};

// Builds the program from a model as read from a prep list: normalises the
// expressions and lays out every component's evaluation order. Fails on
// models that cannot be simulated (no leaves, no components, a component
// ranking more outcomes than there are rank columns, guesses whose labels
// and weights differ in length).
Program build_program(semantic::SemanticModel model, const ObservationSettings& observation,
                      std::vector<Readout> readouts);

// The most leaf times that expanding one pool into its leaves yields (a leaf
// reachable twice counts twice); saturates instead of overflowing.
std::uint64_t max_core_size(const Program& program);

// Source slot of a reference: leaves first, then pools.
inline std::int32_t source_slot(const semantic::SemanticModel& model,
                                const semantic::SourceRef& ref) {
  return ref.kind == semantic::SourceKind::Leaf
             ? ref.index
             : static_cast<std::int32_t>(model.leaves.size()) + ref.index;
}

}  // namespace simulation
}  // namespace tervalen

#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "eval/math/compiled_math_program.hpp"

namespace tervalen {
namespace eval {
namespace detail {

struct ExactVariantBuildState;

// Memo key of base and kernel source programs: (source, scope, pinned onset
// ancestor, its slot), a scope of -1 stored as 0.
struct CompiledMathSourceProgramKey {
  std::int32_t source = -1;
  std::int32_t scope = 0;
  std::int32_t pin_source = -1;
  std::int32_t pin_slot = -1;
};

inline bool operator==(const CompiledMathSourceProgramKey& a,
                       const CompiledMathSourceProgramKey& b) {
  return a.source == b.source && a.scope == b.scope && a.pin_source == b.pin_source &&
         a.pin_slot == b.pin_slot;
}

struct CompiledMathSourceProgramKeyHash {
  std::size_t operator()(const CompiledMathSourceProgramKey& key) const {
    std::uint64_t h = static_cast<std::uint32_t>(key.source);
    h = compiled_math_hash_combine(h, static_cast<std::uint32_t>(key.scope));
    h = compiled_math_hash_combine(h, static_cast<std::uint32_t>(key.pin_source));
    h = compiled_math_hash_combine(h, static_cast<std::uint32_t>(key.pin_slot));
    return static_cast<std::size_t>(h);
  }
};

// Memo key of channel programs.
struct CompiledMathSourceChannelKey {
  std::int32_t source = -1;
  std::int32_t scope = 0;
  std::int32_t time_slot = 0;
  std::int32_t aux_slot = -1;
  std::int32_t pin_source = -1;
  std::int32_t pin_slot = -1;
};

inline bool operator==(const CompiledMathSourceChannelKey& a,
                       const CompiledMathSourceChannelKey& b) {
  return a.source == b.source && a.scope == b.scope && a.time_slot == b.time_slot &&
         a.aux_slot == b.aux_slot && a.pin_source == b.pin_source && a.pin_slot == b.pin_slot;
}

struct CompiledMathSourceChannelKeyHash {
  std::size_t operator()(const CompiledMathSourceChannelKey& key) const {
    std::uint64_t h = static_cast<std::uint32_t>(key.source);
    h = compiled_math_hash_combine(h, static_cast<std::uint32_t>(key.scope));
    h = compiled_math_hash_combine(h, static_cast<std::uint32_t>(key.time_slot));
    h = compiled_math_hash_combine(h, static_cast<std::uint32_t>(key.aux_slot));
    h = compiled_math_hash_combine(h, static_cast<std::uint32_t>(key.pin_source));
    h = compiled_math_hash_combine(h, static_cast<std::uint32_t>(key.pin_slot));
    return static_cast<std::size_t>(h);
  }
};

// Program index by key.
using CompiledMathSourceProgramCache =
    std::unordered_map<CompiledMathSourceProgramKey, std::int32_t,
                       CompiledMathSourceProgramKeyHash>;
using CompiledMathSourceChannelCache =
    std::unordered_map<CompiledMathSourceChannelKey, std::int32_t,
                       CompiledMathSourceChannelKeyHash>;

// A product term while it is being expanded: the nodes it multiplies.
struct CompiledMathSourceProductTermBuild {
  std::vector<std::int32_t> values;  // source nodes
  std::vector<std::int32_t> gates;
  std::vector<std::int32_t> integrals;
  std::vector<CompiledMathExprUpperFactor> upper_factors;
  double coefficient = 1.0;
};

// The ops of a factor span.
struct CompiledMathSourceProductOpSpan {
  CompiledMathIndexSpan ops;
  std::uint8_t finite_check = 0;
};

// Expansions into more terms than this fail, so the node keeps its schedule.
constexpr std::size_t kCompiledMathMaxSourceProductTerms = 1024;

// Channel mask bit (1 density, 2 CDF, 4 survival) of a source node kind; 0
// for other kinds.
std::uint8_t compiled_math_source_channel_mask(CompiledMathNodeKind kind);

// Relation code of the source under relation template id `scope`, from the
// state's relation table; 0 when either is outside the table.
std::uint8_t source_product_relation_code(const ExactVariantBuildState& state,
                                          std::int32_t source, std::int32_t scope);

// The program that computes the source itself under the template; with a
// pin, conditioned on that onset ancestor finishing at time[pin_slot].
std::int32_t compile_source_product_kernel_program(ExactVariantBuildState* state,
                                                   std::int32_t source, std::int32_t scope,
                                                   std::int32_t pin_source = -1,
                                                   std::int32_t pin_slot = -1);

// The source as seen through the trial's known sequence.
std::int32_t compile_source_product_base_program(ExactVariantBuildState* state,
                                                 std::int32_t source, std::int32_t scope,
                                                 std::int32_t pin_source = -1,
                                                 std::int32_t pin_slot = -1);

// The conditioned source for a channel; also stored in the channel.
std::int32_t compile_source_product_channel_program(ExactVariantBuildState* state,
                                                    CompiledMathSourceProductChannel* channel);

// Groups the value factors from first_factor on into new channels; factors
// of scope 0 or -1 take default_scope.
void compiled_math_compile_source_product_channels(CompiledMathProgram& program,
                                                   std::int32_t default_scope,
                                                   std::int32_t first_factor);

// Expands a node into a sum of products of source values, gates, integrals
// and sequence conditions, scaled by coefficient. False when some node
// cannot be expanded or the terms would exceed the limit. clean is set (never cleared) when the result must be
// cleaned like a clean sum.
bool compiled_math_expand_source_product_terms(const CompiledMathProgram& program,
                                               std::int32_t node, double coefficient,
                                               bool allow_select,
                                               std::vector<CompiledMathSourceProductTermBuild>& terms,
                                               bool& clean);

// Appends one term's factors, gates, integrals and conditions to the pools.
CompiledMathSourceProductTerm compiled_math_store_source_product_term(
    CompiledMathProgram& program, const CompiledMathSourceProductTermBuild& build);

// Expands the node and stores its terms in the pools; the term records are
// appended to terms. False, with nothing stored, when expansion fails.
bool compiled_math_collect_source_product_terms(CompiledMathProgram& program, std::int32_t node,
                                                double coefficient, bool allow_select,
                                                std::vector<CompiledMathSourceProductTerm>& terms,
                                                bool& clean);

// Moves the value factors that every term has into the plan's factor span.
// The terms' factors must be the pool's entries from first_factor on.
void compiled_math_extract_common_source_factors(CompiledMathProgram& program,
                                                 std::vector<CompiledMathSourceProductTerm>& terms,
                                                 std::int32_t first_factor,
                                                 CompiledMathExecutionPlan& plan);

// Ops for a span of grouped value factors: a single stop op when the
// channels' relation codes make the product 0.
CompiledMathSourceProductOpSpan compile_source_product_ops_for_factor_span(
    ExactVariantBuildState* state, CompiledMathIndexSpan span);

// Sets every program's alternatives for frames without lane codes.
void compiled_math_link_source_product_programs(CompiledMathProgram& program);

// Empties the factor spans of every plan and term and frees the value
// factor and channel lists, which only op compilation reads.
void compiled_math_drop_source_product_build_data(CompiledMathProgram& program);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace tervalen {
namespace eval {
namespace detail {

enum class CompiledMathNodeKind : std::uint8_t;

// A run of entries in one of the program's flat pools.
struct CompiledMathIndexSpan {
  std::int32_t offset = 0;
  std::int32_t count = 0;
};

// How a source is computed by a compiled source program.
enum class CompiledMathSourceProgramKind : std::uint8_t {
  never = 0,        // never finishes
  leaf = 1,
  sequence = 2,     // a source as the trial's known sequence leaves it
  conditioned = 3,  // a source conditioned on the trial's known bounds
  onset_leaf = 4,   // a leaf that starts when another source finishes
  pool = 5,
};

// Alternatives of a program whose value is known without evaluating it.
constexpr std::int32_t kCompiledMathSourceNever = -1;
constexpr std::int32_t kCompiledMathSourceFinished = -2;

// One recipe for the values of a source; shared by key and referred to by
// index. Inner, onset and member programs always have smaller indexes.
struct CompiledMathSourceProductProgram {
  CompiledMathSourceProgramKind kind = CompiledMathSourceProgramKind::never;
  std::int32_t source = -1;
  std::int32_t inner = -1;
  std::int32_t onset_program = -1;
  // Onset-chained leaves whose onset source is pinned: the slot holding its
  // finishing time, used in place of onset_program (-1 none).
  std::int32_t onset_slot = -1;
  std::int32_t member_offset = 0;  // into the program's member pool
  std::int32_t member_count = 0;
  std::int32_t leaf = -1;
  std::uint8_t dist = 0;
  double lag = 0.0;
  std::int32_t k = 0;
  // Relation code of the source under the program's template (wrappers).
  std::uint8_t status = 0;
  // Programs for CDF/survival and for density requests in frames without
  // lane codes; kCompiledMathSourceNever or kCompiledMathSourceFinished when
  // the value is known.
  std::int32_t alt_cdf = -1;
  std::int32_t alt_density = -1;
};

// The channels of one source at one time that a plan asks for.
struct CompiledMathSourceProductChannel {
  std::int32_t source = -1;
  std::int32_t scope = 0;  // relation template id; -1 none
  std::int32_t time_slot = 0;
  std::int32_t aux_slot = -1;
  std::uint8_t mask = 0;
  std::int32_t program = -1;
  std::uint8_t status = 0;
  std::int32_t pin_source = -1;  // onset ancestor read from pin_slot
  std::int32_t pin_slot = -1;
};

// A source value used by a product term.
struct CompiledMathSourceValueFactor {
  std::int32_t source = -1;
  std::int32_t scope = 0;
  std::int32_t time_slot = 0;
  std::int32_t aux_slot = -1;
  CompiledMathNodeKind kind{};  // source_density, source_cdf or source_survival
  std::int32_t channel = -1;
  std::int32_t pin_source = -1;
  std::int32_t pin_slot = -1;
};

// One factor of a direct product. Channel 0 marks a product that is 0.
struct CompiledMathSourceProductOp {
  std::int32_t program = -1;
  std::int32_t time_slot = 0;
  std::int32_t aux_slot = -1;
  std::uint8_t channel = 0;
  std::uint8_t request = 0;  // what the program is asked for; may exceed channel
  std::uint8_t cacheable = 0;
};

// A sequence condition of a term.
struct CompiledMathExprUpperFactor {
  std::int32_t node = -1;  // conditioned_density or conditioned_cdf
  std::uint8_t mode = 0;   // 0 not yet completed (divide by the weight), 1 completed
};

constexpr std::uint8_t kCompiledMathUpperPending = 0;
constexpr std::uint8_t kCompiledMathUpperCompleted = 1;

// coefficient * factors * integrals, where the gates hold and the sequence
// conditions allow.
struct CompiledMathSourceProductTerm {
  CompiledMathIndexSpan factors;
  CompiledMathIndexSpan gates;
  CompiledMathIndexSpan integrals;
  CompiledMathIndexSpan upper_factors;
  double coefficient = 1.0;
  CompiledMathIndexSpan ops;
  std::uint8_t finite_check = 0;
};

// How a root or an integrand is evaluated.
enum class CompiledMathPlanKind : std::uint8_t {
  direct_product = 0,        // one product of source factors
  source_product_terms = 1,  // a sum of source-factor products
  schedule = 2,              // node by node over the root's schedule
};

struct CompiledMathExecutionPlan {
  CompiledMathPlanKind kind = CompiledMathPlanKind::schedule;
  // The only term's factors (direct product) or those common to every term.
  CompiledMathIndexSpan factors;
  CompiledMathIndexSpan ops;
  std::uint8_t finite_check = 0;
  CompiledMathIndexSpan terms;
  // Results that are non-finite or within 1e-15 of zero become 0.
  std::uint8_t clean = 0;
};

// Plans are indexed by mode: 0 for frames with lane codes, 1 for frames without.
constexpr int kCompiledMathPlanModeCount = 2;
using CompiledMathExecutionPlans =
    std::array<CompiledMathExecutionPlan, kCompiledMathPlanModeCount>;

// One per integral node: the integrand root and how to evaluate it.
struct CompiledMathIntegralKernel {
  std::int32_t root = -1;
  std::int32_t variable_slot = -1;
  CompiledMathExecutionPlans plans;
  // Sorted and duplicate-free; empty when cumulative integration is not allowed.
  std::vector<std::int32_t> cumulative_leaves;
  // Sorted and duplicate-free.
  std::vector<std::int32_t> support_leaves;
};

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

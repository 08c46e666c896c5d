/*
 * Rewrites compiled math nodes as sums of product terms, and builds the source programs those
 * terms evaluate. expand_node recursively multiplies products of sums out into term builds and
 * fails past kCompiledMathMaxSourceProductTerms. compiled_math_collect_source_product_terms stores
 * the builds into the program's pools. compiled_math_extract_common_source_factors then moves
 * factors that every term shares into the plan's span, and channels merge identical value factors.
 * Op compilation memoizes kernel, base and channel programs in the build state's caches. Each
 * program is appended only after the programs it refers to, so linking can walk programs in index
 * order once they are all built.
 */
#include "eval/math/source_product_program.hpp"

#include <cstddef>
#include <stdexcept>
#include <utility>

#include "eval/exact/exact_build_state.hpp"
#include "eval/exact/exact_supports.hpp"

namespace tervalen {
namespace eval {
namespace detail {

namespace {

using TermBuilds = std::vector<CompiledMathSourceProductTermBuild>;
using ProgramKind = CompiledMathSourceProgramKind;

// Bit flags: a channel's mask is the OR of its factors' bits (see the channel grouping loop), so
// one channel can request density and CDF together.
constexpr std::uint8_t kMaskDensity = 1;
constexpr std::uint8_t kMaskCdf = 2;
constexpr std::uint8_t kMaskSurvival = 4;

// Codes read from the relation table and stored in channel and program status; kStatusAfter is
// tested with >=, so any larger code counts as after.
constexpr std::uint8_t kStatusNone = 0;
constexpr std::uint8_t kStatusFinished = 1;
constexpr std::uint8_t kStatusAt = 2;
constexpr std::uint8_t kStatusAfter = 3;

// Maps scope -1 to 0, so requests with scope -1 and scope 0 share one memo entry.
std::int32_t memo_scope(std::int32_t scope) { return scope == -1 ? 0 : scope; }

// Returns the index of the program just appended; callers store it in caches and in parents'
// inner, onset or member fields.
std::int32_t append_program(CompiledMathProgram& math,
                            const CompiledMathSourceProductProgram& program) {
  math.source_programs.push_back(program);
  return static_cast<std::int32_t>(math.source_programs.size() - 1);
}

// A node's children are a contiguous run of child_pool starting at children.offset; i is not
// range-checked here.
std::int32_t child_at(const CompiledMathProgram& program, const CompiledMathNode& node,
                      std::int32_t i) {
  return program.child_pool[static_cast<std::size_t>(node.children.offset + i)];
}

// Moves terms out of from; from is left holding moved-from entries until the next expand on it
// clears it.
void append_terms(TermBuilds& to, TermBuilds& from) {
  for (CompiledMathSourceProductTermBuild& term : from) to.push_back(std::move(term));
}

template <class T>
void append_all(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Declared ahead because expand and expand_node call each other recursively.
bool expand_node(const CompiledMathProgram& program, std::int32_t index, double coefficient,
                 bool allow_select, TermBuilds& out, bool& clean);

// Products of sums multiply out; past the limit the schedule is both cheaper
// to build and to run.
bool expand(const CompiledMathProgram& program, std::int32_t index, double coefficient,
            bool allow_select, TermBuilds& out, bool& clean) {
  // The limit is checked on every node's final result; expand_node also checks while growing so it
  // can stop early.
  return expand_node(program, index, coefficient, allow_select, out, clean) &&
         out.size() <= kCompiledMathMaxSourceProductTerms;
}

bool expand_node(const CompiledMathProgram& program, std::int32_t index, double coefficient,
                 bool allow_select, TermBuilds& out, bool& clean) {
  // Clearing lets callers reuse one vector across calls; on failure out may still hold partial
  // terms, which callers ignore.
  out.clear();
  // A bad node index fails the expansion instead of throwing.
  if (index < 0 || index >= static_cast<std::int32_t>(program.nodes.size())) return false;
  const CompiledMathNode& node = program.nodes[static_cast<std::size_t>(index)];
  const std::int32_t child_count = node.children.count;

  switch (node.kind) {
    case CompiledMathNodeKind::constant: {
      // A zero value adds no term, since an empty sum already means 0; e.g. coefficient 2 and
      // constant 3 give one factor-free term with coefficient 6.
      const double value = coefficient * node.constant;
      if (value != 0.0) {
        out.emplace_back();
        out.back().coefficient = value;
      }
      return true;
    }
    case CompiledMathNodeKind::source_density:
    case CompiledMathNodeKind::source_cdf:
    case CompiledMathNodeKind::source_survival:
      // One term whose only value is this node's own index; storing the term later reads the
      // node's source, scope and slots.
      out.emplace_back();
      out.back().values.push_back(index);
      out.back().coefficient = coefficient;
      return true;
    case CompiledMathNodeKind::product: {
      // Seeded with one empty term of coefficient 1.0, the identity of the product. Each child's
      // terms are crossed with it, so (a+b)*(c+d) gives 2 terms after the first child and ac, ad,
      // bc, bd after the second.
      out.emplace_back();
      TermBuilds factor_terms;
      TermBuilds next;
      for (std::int32_t c = 0; c < child_count; ++c) {
        // Every child must expand even once the product is known to be 0.
        if (!expand(program, child_at(program, node, c), 1.0, allow_select, factor_terms, clean)) {
          return false;
        }
        // Checked before crossing, so next never grows past the limit; e.g. 40 accumulated terms
        // times 30 child terms is 1200, above 1024, and fails.
        if (out.size() * factor_terms.size() > kCompiledMathMaxSourceProductTerms) return false;
        next.clear();
        for (const CompiledMathSourceProductTermBuild& a : out) {
          for (const CompiledMathSourceProductTermBuild& b : factor_terms) {
            CompiledMathSourceProductTermBuild term = a;
            append_all(term.values, b.values);
            append_all(term.gates, b.gates);
            append_all(term.integrals, b.integrals);
            append_all(term.upper_factors, b.upper_factors);
            term.coefficient = a.coefficient * b.coefficient;
            next.push_back(std::move(term));
          }
        }
        // After the swap, next holds the old terms and is cleared on the next child.
        out.swap(next);
      }
      // If any child expanded to no terms, out is empty here and the product contributes nothing.
      for (CompiledMathSourceProductTermBuild& term : out) term.coefficient *= coefficient;
      return true;
    }
    case CompiledMathNodeKind::sum:
    case CompiledMathNodeKind::clean_sum: {
      // An empty sum fails rather than expanding to 0.
      if (child_count == 0) return false;
      TermBuilds child_terms;
      // Each child is expanded with the sum's coefficient and its terms are appended, with the
      // limit checked after each child.
      for (std::int32_t c = 0; c < child_count; ++c) {
        if (!expand(program, child_at(program, node, c), coefficient, allow_select, child_terms,
                    clean)) {
          return false;
        }
        append_terms(out, child_terms);
        if (out.size() > kCompiledMathMaxSourceProductTerms) return false;
      }
      // clean is only ever set, never cleared, and only after every child has succeeded.
      if (node.kind == CompiledMathNodeKind::clean_sum) clean = true;
      return true;
    }
    case CompiledMathNodeKind::clamp_probability:
      if (child_count != 1) return false;
      // The plan's clean step stands in for the clamp.
      clean = true;
      return expand(program, child_at(program, node, 0), coefficient, allow_select, out, clean);
    // Expands 1 - child: a constant term of coefficient, then the child's terms with the sign
    // flipped. With coefficient 2 and child x this gives 2 - 2x.
    case CompiledMathNodeKind::complement: {
      if (child_count != 1) return false;
      TermBuilds child_terms;
      if (!expand(program, child_at(program, node, 0), -coefficient, allow_select, child_terms,
                  clean)) {
        return false;
      }
      out.emplace_back();
      out.back().coefficient = coefficient;
      append_terms(out, child_terms);
      return true;
    }
    // Negation only flips the coefficient passed down.
    case CompiledMathNodeKind::negate:
      if (child_count != 1) return false;
      return expand(program, child_at(program, node, 0), -coefficient, allow_select, out, clean);
    // Each child term gets a pending upper factor naming this node; the CDF form also adds a
    // separate factor-free term tagged as completed.
    case CompiledMathNodeKind::conditioned_density:
    case CompiledMathNodeKind::conditioned_cdf: {
      if (child_count != 1) return false;
      if (!expand(program, child_at(program, node, 0), coefficient, allow_select, out, clean)) {
        return false;
      }
      for (CompiledMathSourceProductTermBuild& term : out) {
        term.upper_factors.push_back({index, kCompiledMathUpperPending});
      }
      if (node.kind == CompiledMathNodeKind::conditioned_cdf) {
        // Once the expression is known complete, its CDF is 1.
        out.emplace_back();
        out.back().coefficient = coefficient;
        out.back().upper_factors.push_back({index, kCompiledMathUpperCompleted});
      }
      return true;
    }
    case CompiledMathNodeKind::availability_select:
      // Frames without lane codes always take the first branch.
      if (!allow_select || child_count < 1) return false;
      // Only child 0 is expanded; the other branches do not enter the terms.
      return expand(program, child_at(program, node, 0), coefficient, allow_select, out, clean);
    case CompiledMathNodeKind::time_gate:
    case CompiledMathNodeKind::strict_time_gate:
      if (child_count != 1) return false;
      if (!expand(program, child_at(program, node, 0), coefficient, allow_select, out, clean)) {
        return false;
      }
      // The gate's node index is appended to every child term, so each term in the sum carries the
      // gate.
      for (CompiledMathSourceProductTermBuild& term : out) term.gates.push_back(index);
      return true;
    // Integrals stay opaque factors identified by node index; their bodies are not expanded here,
    // and a node without a kernel slot cannot be expanded.
    case CompiledMathNodeKind::cumulative_integral:
    case CompiledMathNodeKind::integral:
      if (node.kernel_slot == -1) return false;
      out.emplace_back();
      out.back().integrals.push_back(index);
      out.back().coefficient = coefficient;
      return true;
  }
  // Any node kind not handled above makes the expansion fail.
  return false;
}

// Compares every identifying field except channel; common-factor extraction uses it to find the
// same value in different terms.
bool same_value(const CompiledMathSourceValueFactor& a, const CompiledMathSourceValueFactor& b) {
  return a.source == b.source && a.scope == b.scope && a.time_slot == b.time_slot &&
         a.aux_slot == b.aux_slot && a.kind == b.kind && a.pin_source == b.pin_source &&
         a.pin_slot == b.pin_slot;
}

// Narrows a pool size to the int32 used by spans; no overflow check is made.
std::int32_t pool_size(std::size_t size) { return static_cast<std::int32_t>(size); }

}  // namespace

// Returns 0 for any non-source kind, so OR-ing such a mask into a channel changes nothing.
std::uint8_t compiled_math_source_channel_mask(CompiledMathNodeKind kind) {
  switch (kind) {
    case CompiledMathNodeKind::source_density:
      return kMaskDensity;
    case CompiledMathNodeKind::source_cdf:
      return kMaskCdf;
    case CompiledMathNodeKind::source_survival:
      return kMaskSurvival;
    default:
      return 0;
  }
}

// The table has one row of width entries per scope, starting at scope 1. For example, width 5,
// scope 2 and source 3 give index 1*5+3 = 8. Scopes below 1 and indices past the table give
// kStatusNone.
std::uint8_t source_product_relation_code(const ExactVariantBuildState& state,
                                          std::int32_t source, std::int32_t scope) {
  const std::int32_t width = state.relation_table_width;
  if (scope < 1 || source < 0 || source >= width) return kStatusNone;
  const std::size_t at = static_cast<std::size_t>(scope - 1) * static_cast<std::size_t>(width) +
                         static_cast<std::size_t>(source);
  return at < state.source_relation_table.size() ? state.source_relation_table[at] : kStatusNone;
}

namespace {

// A pin that starts neither the source nor a member of it says nothing
// about it and is dropped from the key.
CompiledMathSourceProgramKey program_key(const ExactVariantBuildState& state, std::int32_t source,
                                         std::int32_t scope, std::int32_t pin_source,
                                         std::int32_t pin_slot) {
  // When the pin is dropped, both pin fields become -1, so such requests share the unpinned cache
  // entry.
  if (pin_source < 0 || pin_slot < 0 || !exact_source_waits_on_onset(state, pin_source, source)) {
    return CompiledMathSourceProgramKey{source, memo_scope(scope), -1, -1};
  }
  return CompiledMathSourceProgramKey{source, memo_scope(scope), pin_source, pin_slot};
}

}  // namespace

std::int32_t compile_source_product_kernel_program(ExactVariantBuildState* state,
                                                   std::int32_t source, std::int32_t scope,
                                                   std::int32_t pin_source, std::int32_t pin_slot) {
  const CompiledMathSourceProgramKey key = program_key(*state, source, scope, pin_source, pin_slot);
  // The key's pins replace the arguments, so a dropped pin is not passed on to onset or member
  // programs either.
  pin_source = key.pin_source;
  pin_slot = key.pin_slot;
  // A cache hit returns the earlier index, so each key appends at most one kernel program.
  const auto found = state->kernel_program_cache.find(key);
  if (found != state->kernel_program_cache.end()) return found->second;

  // An out-of-range source still appends and caches a default-constructed program with no fields
  // set.
  CompiledMathSourceProductProgram program;
  const bool valid = source >= 0 && source < state->source_count &&
                     source < static_cast<std::int32_t>(state->sources.size());
  if (valid) {
    program.source = source;
    const ExactSourceKernel& kernel = state->sources[static_cast<std::size_t>(source)];
    const bool leaf = kernel.leaf_index >= 0 &&
                      kernel.leaf_index < static_cast<std::int32_t>(state->program.leaves.size());
    if (kernel.kind == kExactSourceLeaf && leaf) {
      program.kind = ProgramKind::leaf;
      program.leaf = kernel.leaf_index;
      program.dist = state->program.leaves[static_cast<std::size_t>(kernel.leaf_index)].dist;
    } else if (kernel.kind == kExactSourceChainedLeaf && leaf) {
      const runtime::ExactLeafRecord& record =
          state->program.leaves[static_cast<std::size_t>(kernel.leaf_index)];
      program.kind = ProgramKind::onset_leaf;
      program.leaf = kernel.leaf_index;
      program.dist = record.dist;
      program.lag = record.onset_lag;
      // When the pinned ancestor is this leaf's own onset source, the onset time is read from the
      // pinned slot. Otherwise a base program for the onset is compiled recursively with the same
      // pin.
      if (pin_source >= 0 && kernel.onset_source == pin_source) {
        program.onset_slot = pin_slot;
      } else {
        program.onset_program =
            compile_source_product_base_program(state, kernel.onset_source, scope, pin_source, pin_slot);
      }
    } else if (kernel.kind == kExactSourcePool) {
      // Members first: they append programs and members of their own.
      std::vector<std::int32_t> members;
      // An out-of-range member entry becomes -1, which compiles to a default kernel program with
      // no sequence wrapper.
      for (std::int32_t m = 0; m < kernel.member_count; ++m) {
        const std::size_t at = static_cast<std::size_t>(kernel.member_begin + m);
        const std::int32_t member =
            at < state->program.pool_member_resolved.size() ? state->program.pool_member_resolved[at]
                                                            : -1;
        members.push_back(
            compile_source_product_base_program(state, member, scope, pin_source, pin_slot));
      }
      program.kind = ProgramKind::pool;
      // Read only after the member loop, so the offset points at this pool's own run at the end of
      // source_program_members.
      program.member_offset = pool_size(state->math.source_program_members.size());
      program.member_count = pool_size(members.size());
      program.k = kernel.k;
      append_all(state->math.source_program_members, members);
    }
  }
  // Cached only after appending, so the cache always maps to an existing index.
  const std::int32_t index = append_program(state->math, program);
  state->kernel_program_cache.emplace(key, index);
  return index;
}

// Wraps the kernel program in a sequence program carrying the source's relation status for the
// scope. It has its own cache under the same key as the kernel program.
std::int32_t compile_source_product_base_program(ExactVariantBuildState* state,
                                                 std::int32_t source, std::int32_t scope,
                                                 std::int32_t pin_source, std::int32_t pin_slot) {
  const CompiledMathSourceProgramKey key = program_key(*state, source, scope, pin_source, pin_slot);
  pin_source = key.pin_source;
  pin_slot = key.pin_slot;
  const auto found = state->base_program_cache.find(key);
  if (found != state->base_program_cache.end()) return found->second;

  const std::int32_t kernel =
      compile_source_product_kernel_program(state, source, scope, pin_source, pin_slot);
  std::int32_t index = kernel;
  // Source -1 gets no wrapper, so its base index is the kernel index itself.
  if (source != -1) {
    CompiledMathSourceProductProgram program;
    program.kind = ProgramKind::sequence;
    program.source = source;
    program.inner = kernel;
    program.status = source_product_relation_code(*state, source, scope);
    index = append_program(state->math, program);
  }
  state->base_program_cache.emplace(key, index);
  return index;
}

// Builds a conditioned program over the channel's kernel program with the channel's status. The
// result is memoized both in the channel and in the state cache, keyed on the channel's
// identifying fields but not on mask or status.
std::int32_t compile_source_product_channel_program(ExactVariantBuildState* state,
                                                    CompiledMathSourceProductChannel* channel) {
  // A program field other than -1 means the channel was already compiled.
  if (channel->program != -1) return channel->program;
  const CompiledMathSourceChannelKey key{channel->source,     memo_scope(channel->scope),
                                         channel->time_slot,  channel->aux_slot,
                                         channel->pin_source, channel->pin_slot};
  const auto found = state->channel_program_cache.find(key);
  if (found != state->channel_program_cache.end()) {
    channel->program = found->second;
    return channel->program;
  }
  CompiledMathSourceProductProgram program;
  program.kind = ProgramKind::conditioned;
  program.source = channel->source;
  program.inner = compile_source_product_kernel_program(state, channel->source, channel->scope,
                                                        channel->pin_source, channel->pin_slot);
  program.status = channel->status;
  channel->program = append_program(state->math, program);
  state->channel_program_cache.emplace(key, channel->program);
  return channel->program;
}

// Merges the value factors from first_factor on into channels created in this call. Each factor's
// channel index is set, and masks are combined; e.g. density and CDF factors of the same source,
// scope, slots and pin share one channel with mask 3.
void compiled_math_compile_source_product_channels(CompiledMathProgram& program,
                                                   std::int32_t default_scope,
                                                   std::int32_t first_factor) {
  // Channels of earlier calls belong to other plans and are not shared.
  const std::size_t first_channel = program.source_product_channels.size();
  for (std::size_t f = static_cast<std::size_t>(first_factor < 0 ? 0 : first_factor);
       f < program.source_value_factors.size(); ++f) {
    CompiledMathSourceValueFactor& factor = program.source_value_factors[f];
    // The channel stores the resolved scope; the factor keeps its own 0 or -1.
    const std::int32_t scope = factor.scope == 0 || factor.scope == -1 ? default_scope : factor.scope;
    const std::uint8_t mask = compiled_math_source_channel_mask(factor.kind);
    // A linear search over this call's channels, so grouping costs grow with factors times
    // channels.
    std::size_t c = first_channel;
    for (; c < program.source_product_channels.size(); ++c) {
      const CompiledMathSourceProductChannel& channel = program.source_product_channels[c];
      if (channel.source == factor.source && channel.scope == scope &&
          channel.time_slot == factor.time_slot && channel.aux_slot == factor.aux_slot &&
          channel.pin_source == factor.pin_source && channel.pin_slot == factor.pin_slot) {
        break;
      }
    }
    // No match: a new channel is appended, and c is already its index.
    if (c == program.source_product_channels.size()) {
      CompiledMathSourceProductChannel channel;
      channel.source = factor.source;
      channel.scope = scope;
      channel.time_slot = factor.time_slot;
      channel.aux_slot = factor.aux_slot;
      channel.pin_source = factor.pin_source;
      channel.pin_slot = factor.pin_slot;
      program.source_product_channels.push_back(channel);
    }
    // Reached for both found and new channels, so every factor's bit reaches its channel.
    program.source_product_channels[c].mask |= mask;
    factor.channel = static_cast<std::int32_t>(c);
  }
}

// Public entry to the recursive expansion; the term limit and the rules on clean are those of
// expand.
bool compiled_math_expand_source_product_terms(const CompiledMathProgram& program,
                                               std::int32_t node, double coefficient,
                                               bool allow_select,
                                               std::vector<CompiledMathSourceProductTermBuild>& terms,
                                               bool& clean) {
  return expand(program, node, coefficient, allow_select, terms, clean);
}

// Every value is checked before anything is appended, so a throw leaves the pools unchanged.
CompiledMathSourceProductTerm compiled_math_store_source_product_term(
    CompiledMathProgram& program, const CompiledMathSourceProductTermBuild& build) {
  for (const std::int32_t value : build.values) {
    const bool source = value >= 0 && value < static_cast<std::int32_t>(program.nodes.size()) &&
                        compiled_math_is_source_kind(program.nodes[static_cast<std::size_t>(value)].kind);
    if (!source) {
      throw std::runtime_error("source-product integral factor is not a planned source value");
    }
  }
  CompiledMathSourceProductTerm term;
  // The term's factors are the run appended now at the end of the pool; consecutive stored terms
  // therefore have adjacent runs.
  term.factors.offset = pool_size(program.source_value_factors.size());
  for (const std::int32_t value : build.values) {
    const CompiledMathNode& node = program.nodes[static_cast<std::size_t>(value)];
    CompiledMathSourceValueFactor factor;
    factor.source = node.operand;
    factor.scope = node.scope;
    factor.time_slot = node.time_slot;
    factor.aux_slot = node.aux_slot;
    factor.kind = node.kind;
    factor.channel = -1;
    // Without a pin on the node, the factor keeps its default pin fields.
    if (node.pin_source != -1) {
      factor.pin_source = node.pin_source;
      factor.pin_slot = node.bound_slot;
    }
    program.source_value_factors.push_back(factor);
  }
  term.factors.count = pool_size(build.values.size());
  term.gates = {pool_size(program.source_product_gates.size()), pool_size(build.gates.size())};
  append_all(program.source_product_gates, build.gates);
  term.integrals = {pool_size(program.source_product_integrals.size()),
                    pool_size(build.integrals.size())};
  append_all(program.source_product_integrals, build.integrals);
  term.upper_factors = {pool_size(program.source_product_upper_factors.size()),
                        pool_size(build.upper_factors.size())};
  append_all(program.source_product_upper_factors, build.upper_factors);
  term.coefficient = build.coefficient;
  // The op span starts at the current end with count 0, to be filled by later op compilation.
  term.ops = {pool_size(program.source_product_ops.size()), 0};
  return term;
}

bool compiled_math_collect_source_product_terms(CompiledMathProgram& program, std::int32_t node,
                                                double coefficient, bool allow_select,
                                                std::vector<CompiledMathSourceProductTerm>& terms,
                                                bool& clean) {
  TermBuilds builds;
  // On failure nothing has been stored yet; terms and the pools are untouched.
  if (!expand(program, node, coefficient, allow_select, builds, clean)) return false;
  if (builds.empty()) {
    // A sum that is identically 0 is still a plan.
    builds.emplace_back();
    builds.back().coefficient = 0.0;
  }
  // Terms are stored in expansion order, so their factor runs follow one another from the pool's
  // old end.
  for (const CompiledMathSourceProductTermBuild& build : builds) {
    terms.push_back(compiled_math_store_source_product_term(program, build));
  }
  return true;
}

void compiled_math_extract_common_source_factors(CompiledMathProgram& program,
                                                 std::vector<CompiledMathSourceProductTerm>& terms,
                                                 std::int32_t first_factor,
                                                 CompiledMathExecutionPlan& plan) {
  // Default: an empty common span. With 0 or 1 terms nothing is taken out, so a single term keeps
  // all its factors.
  plan.factors = {first_factor, 0};
  if (terms.size() < 2) return;
  const std::vector<CompiledMathSourceValueFactor>& pool = program.source_value_factors;
  auto factor_of = [&](const CompiledMathSourceProductTerm& term, std::int32_t i) {
    return pool[static_cast<std::size_t>(term.factors.offset + i)];
  };

  // used[t][i]: factor i of term t is taken out.
  std::vector<std::vector<std::uint8_t>> used(terms.size());
  for (std::size_t t = 0; t < terms.size(); ++t) {
    used[t].assign(static_cast<std::size_t>(terms[t].factors.count), 0);
  }
  std::vector<CompiledMathSourceValueFactor> common;
  std::vector<std::int32_t> match(terms.size(), -1);
  // Each factor of term 0 is a candidate, matched against the first unused equal factor of every
  // other term. Duplicates are extracted as often as all terms hold them; e.g. [a,a,b] and [a,c,a]
  // give common [a,a] and rests [b] and [c].
  for (std::int32_t i = 0; i < terms[0].factors.count; ++i) {
    const CompiledMathSourceValueFactor candidate = factor_of(terms[0], i);
    bool everywhere = true;
    for (std::size_t t = 1; t < terms.size() && everywhere; ++t) {
      // Reset per term; if a term lacks the candidate the search stops, and the stale later
      // entries are never read because everywhere is false.
      match[t] = -1;
      for (std::int32_t j = 0; j < terms[t].factors.count; ++j) {
        if (!used[t][static_cast<std::size_t>(j)] && same_value(factor_of(terms[t], j), candidate)) {
          match[t] = j;
          break;
        }
      }
      everywhere = match[t] != -1;
    }
    if (!everywhere) continue;
    used[0][static_cast<std::size_t>(i)] = 1;
    for (std::size_t t = 1; t < terms.size(); ++t) used[t][static_cast<std::size_t>(match[t])] = 1;
    common.push_back(candidate);
  }
  if (common.empty()) return;

  // Rewrite the terms' run of the pool: common factors, then each term's rest.
  std::vector<CompiledMathSourceValueFactor> rewritten = common;
  std::vector<CompiledMathIndexSpan> spans(terms.size());
  for (std::size_t t = 0; t < terms.size(); ++t) {
    spans[t].offset = first_factor + pool_size(rewritten.size());
    for (std::int32_t j = 0; j < terms[t].factors.count; ++j) {
      if (!used[t][static_cast<std::size_t>(j)]) rewritten.push_back(factor_of(terms[t], j));
    }
    spans[t].count = first_factor + pool_size(rewritten.size()) - spans[t].offset;
  }
  // Truncation discards everything from first_factor on, which is why the terms' factors must be
  // the only entries there.
  program.source_value_factors.resize(static_cast<std::size_t>(first_factor));
  append_all(program.source_value_factors, rewritten);
  for (std::size_t t = 0; t < terms.size(); ++t) terms[t].factors = spans[t];
  plan.factors = {first_factor, pool_size(common.size())};
}

// Emits one op per factor that needs evaluation, or one default op when the relation codes make
// the product 0. Factors whose value is known to be 1 emit nothing.
CompiledMathSourceProductOpSpan compile_source_product_ops_for_factor_span(
    ExactVariantBuildState* state, CompiledMathIndexSpan span) {
  CompiledMathProgram& math = state->math;
  const std::int32_t first_op = pool_size(math.source_product_ops.size());
  CompiledMathSourceProductOpSpan result;
  result.ops = {first_op, 0};
  // More than one density op in the span turns on finite_check for the span.
  int density_ops = 0;
  for (std::int32_t i = span.offset; i < span.offset + span.count; ++i) {
    const CompiledMathSourceValueFactor factor =
        math.source_value_factors[static_cast<std::size_t>(i)];
    const std::uint8_t mask = compiled_math_source_channel_mask(factor.kind);
    // The loose channel lives only for this iteration; the program index written into it is lost,
    // but the state cache still reuses the program.
    CompiledMathSourceProductChannel loose;
    CompiledMathSourceProductChannel* channel = &loose;
    if (factor.channel >= 0 &&
        factor.channel < static_cast<std::int32_t>(math.source_product_channels.size())) {
      channel = &math.source_product_channels[static_cast<std::size_t>(factor.channel)];
    } else {
      // An ungrouped factor stands for a channel of its own.
      loose.source = factor.source;
      loose.scope = factor.scope;
      loose.time_slot = factor.time_slot;
      loose.aux_slot = factor.aux_slot;
      loose.pin_source = factor.pin_source;
      loose.pin_slot = factor.pin_slot;
      loose.mask = mask;
      loose.status = source_product_relation_code(*state, factor.source, factor.scope);
    }
    const std::uint8_t status = channel->status;
    // No known relation, or a density of a source with kStatusAt, must be evaluated.
    if (status == kStatusNone || (status == kStatusAt && mask == kMaskDensity)) {
      CompiledMathSourceProductOp op;
      op.program = compile_source_product_channel_program(state, channel);
      op.time_slot = channel->time_slot;
      op.aux_slot = channel->aux_slot;
      op.channel = mask;
      op.request = mask;
      op.cacheable = 0;
      math.source_product_ops.push_back(op);
      if (mask == kMaskDensity) ++density_ops;
      continue;
    }
    // A CDF of a finished source and a survival of one that cannot finish are 1.
    if ((status == kStatusFinished || status == kStatusAt) && mask == kMaskCdf) continue;
    if (status >= kStatusAfter && mask == kMaskSurvival) continue;
    // Any other status makes the product 0. Ops already emitted for this span are discarded and
    // replaced by one default op, with finite_check cleared.
    math.source_product_ops.resize(static_cast<std::size_t>(first_op));
    math.source_product_ops.push_back(CompiledMathSourceProductOp{});
    result.ops = {first_op, 1};
    result.finite_check = 0;
    return result;
  }
  // Count is what this span appended; 0 when every factor was known to be 1.
  result.ops.count = pool_size(math.source_product_ops.size()) - first_op;
  result.finite_check = density_ops > 1 ? 1 : 0;
  return result;
}

// Programs keep themselves as alternatives, except that never programs point to the never
// sentinel. Sequence and conditioned programs follow their status: none inherits the inner
// program's links, finished points both to finished, at points only the CDF to finished, and any
// other code points both to never. Must run after all programs are appended.
void compiled_math_link_source_product_programs(CompiledMathProgram& program) {
  for (std::size_t i = 0; i < program.source_programs.size(); ++i) {
    CompiledMathSourceProductProgram& p = program.source_programs[i];
    const std::int32_t self = static_cast<std::int32_t>(i);
    p.alt_cdf = self;
    p.alt_density = self;
    if (p.kind == ProgramKind::never) {
      p.alt_cdf = kCompiledMathSourceNever;
      p.alt_density = kCompiledMathSourceNever;
    } else if (p.kind == ProgramKind::sequence || p.kind == ProgramKind::conditioned) {
      if (p.status == kStatusNone) {
        // Inner programs come first, so theirs are already linked.
        const bool inner = p.inner >= 0 && p.inner < self;
        p.alt_cdf = inner ? program.source_programs[static_cast<std::size_t>(p.inner)].alt_cdf
                          : kCompiledMathSourceNever;
        p.alt_density = inner
                            ? program.source_programs[static_cast<std::size_t>(p.inner)].alt_density
                            : kCompiledMathSourceNever;
      } else if (p.status == kStatusFinished) {
        p.alt_cdf = kCompiledMathSourceFinished;
        p.alt_density = kCompiledMathSourceFinished;
      } else if (p.status == kStatusAt) {
        p.alt_cdf = kCompiledMathSourceFinished;
      } else {
        p.alt_cdf = kCompiledMathSourceNever;
        p.alt_density = kCompiledMathSourceNever;
      }
    }
  }
}

// Must run only after op compilation, which is the only reader of the spans and lists cleared
// here.
void compiled_math_drop_source_product_build_data(CompiledMathProgram& program) {
  auto drop = [](CompiledMathExecutionPlans& plans) {
    for (CompiledMathExecutionPlan& plan : plans) plan.factors = {};
  };
  for (CompiledMathIntegralKernel& kernel : program.integral_kernels) drop(kernel.plans);
  for (CompiledMathRoot& root : program.roots) drop(root.plans);
  for (CompiledMathSourceProductTerm& term : program.source_product_terms) term.factors = {};
  // Swapping with an empty vector releases the memory, which clear alone would keep.
  std::vector<CompiledMathSourceValueFactor>().swap(program.source_value_factors);
  std::vector<CompiledMathSourceProductChannel>().swap(program.source_product_channels);
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "eval/math/compiled_math_program.hpp"

namespace tervalen {
namespace eval {
namespace detail {

// Memo key of base and kernel source programs: (source, scope), a scope of -1
// stored as 0.
using CompiledMathSourceProgramKey = std::pair<std::int32_t, std::int32_t>;

struct CompiledMathSourceProgramKeyHash {
  std::size_t operator()(const CompiledMathSourceProgramKey& key) const {
    std::uint64_t h = static_cast<std::uint32_t>(key.first);
    h = compiled_math_hash_combine(h, static_cast<std::uint32_t>(key.second));
    return static_cast<std::size_t>(h);
  }
};

// Memo key of channel programs.
struct CompiledMathSourceChannelKey {
  std::int32_t source = -1;
  std::int32_t scope = 0;
  std::int32_t time_slot = 0;
  std::int32_t aux_slot = -1;
};

inline bool operator==(const CompiledMathSourceChannelKey& a,
                       const CompiledMathSourceChannelKey& b) {
  return a.source == b.source && a.scope == b.scope && a.time_slot == b.time_slot &&
         a.aux_slot == b.aux_slot;
}

struct CompiledMathSourceChannelKeyHash {
  std::size_t operator()(const CompiledMathSourceChannelKey& key) const {
    std::uint64_t h = static_cast<std::uint32_t>(key.source);
    h = compiled_math_hash_combine(h, static_cast<std::uint32_t>(key.scope));
    h = compiled_math_hash_combine(h, static_cast<std::uint32_t>(key.time_slot));
    h = compiled_math_hash_combine(h, static_cast<std::uint32_t>(key.aux_slot));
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

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

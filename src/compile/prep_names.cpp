/*
 * Resolves prep names to indexes, parses the fixed spellings of distribution and expression kinds,
 * and limits how deeply sources are chained. build_name_map and source_ref_from_name turn ids into
 * positions in the leaf and pool vectors. check_source_nesting walks the model once every onset
 * and pool member has been resolved.
 */
#include "compile/prep_names.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tervalen {
namespace compile {

// Each id maps to its position in ids, so for ids {"a", "b", "a"} the map holds a→0 and b→1.
NameMap build_name_map(const std::vector<std::string>& ids) {
  NameMap map;
  map.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    map.emplace(ids[i], static_cast<std::int32_t>(i));  // emplace keeps the first
  }
  return map;
}

leaf::DistKind dist_kind_from_string(std::string_view dist) {
  std::string lower(dist);
  // The byte goes through unsigned char because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "lognormal") return leaf::DistKind::Lognormal;
  if (lower == "gamma") return leaf::DistKind::Gamma;
  if (lower == "exgauss") return leaf::DistKind::Exgauss;
  if (lower == "lba") return leaf::DistKind::Lba;
  if (lower == "rdm") return leaf::DistKind::Rdm;
  throw std::invalid_argument("unknown distribution '" + std::string(dist) + "'");
}

void check_source_nesting(const semantic::SemanticModel& model) {
  const std::size_t leaf_count = model.leaves.size();
  const std::size_t slots = leaf_count + model.pools.size();
  // Leaves take slots 0 to leaf_count - 1 and pools follow them, so with 3 leaves pool 2 is slot
  // 5. A negative or too large index gives -1, which the walk ignores.
  auto slot_of = [&](const semantic::SourceRef& ref) -> std::int64_t {
    if (ref.index < 0) return -1;
    const std::size_t slot =
        ref.kind == semantic::SourceKind::Leaf ? ref.index : leaf_count + ref.index;
    return slot < slots ? static_cast<std::int64_t>(slot) : -1;
  };
  // A leaf depends on its onset source only when the onset is chained; a pool depends on each of
  // its members.
  auto dependencies = [&](std::size_t slot) {
    std::vector<std::int64_t> out;
    if (slot < leaf_count) {
      const semantic::LeafSpec& leaf = model.leaves[slot];
      if (leaf.onset_kind != semantic::kOnsetAbsolute) out.push_back(slot_of(leaf.onset_source));
    } else {
      for (const semantic::SourceRef& member : model.pools[slot - leaf_count].members) {
        out.push_back(slot_of(member));
      }
    }
    return out;
  };

  // Iterative depth-first walk; a slot's depth is one more than its deepest
  // finished dependency (slots on the current path are skipped).
  std::vector<std::uint8_t> state(slots, 0);  // 0 new, 1 on the path, 2 done
  std::vector<int> depth(slots, 0);
  struct Frame {
    std::size_t slot;
    std::vector<std::int64_t> next;
    std::size_t position;
  };
  std::vector<Frame> stack;
  // Every slot serves as a root once, so sources that are not connected to each other are checked
  // too.
  for (std::size_t root = 0; root < slots; ++root) {
    if (state[root] != 0) continue;
    state[root] = 1;
    stack.push_back({root, dependencies(root), 0});
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.position == top.next.size()) {
        // A slot without finished dependencies has depth 1. For leaf A with an absolute onset,
        // pool P holding A, and leaf B after P, the depths are 1, 2 and 3.
        int d = 1;
        for (std::int64_t dep : top.next) {
          if (dep >= 0 && state[dep] == 2) d = std::max(d, depth[dep] + 1);
        }
        if (d > kMaxSourceDepth) {
          throw std::invalid_argument("accumulators and pools are chained more than " +
                                      std::to_string(kMaxSourceDepth) + " levels deep");
        }
        depth[top.slot] = d;
        state[top.slot] = 2;
        stack.pop_back();
        continue;
      }
      // position advances before the push because push_back can move the stack and leave top
      // dangling.
      const std::int64_t dep = top.next[top.position++];
      // A slot still on the path closes a cycle and is not entered again, so a cycle ends the walk
      // without an error.
      if (dep < 0 || state[dep] != 0) continue;
      state[dep] = 1;
      stack.push_back({static_cast<std::size_t>(dep), dependencies(dep), 0});
    }
  }
}

namespace detail {

semantic::ExprKind expr_kind_from_string(std::string_view kind) {
  using semantic::ExprKind;
  // Matching is case-sensitive, unlike dist_kind_from_string.
  if (kind == "event") return ExprKind::Event;
  if (kind == "and") return ExprKind::And;
  if (kind == "or") return ExprKind::Or;
  if (kind == "not") return ExprKind::Not;
  if (kind == "guard") return ExprKind::Guard;
  if (kind == "impossible") return ExprKind::Impossible;
  if (kind == "true") return ExprKind::True;
  throw std::invalid_argument("unsupported expr kind '" + std::string(kind) + "'");
}

semantic::SourceRef source_ref_from_name(std::string_view name, const NameMap& leaf_map,
                                         const NameMap& pool_map) {
  // The maps are keyed by std::string, so the view is copied once for both lookups and the
  // message.
  const std::string key(name);
  auto leaf = leaf_map.find(key);
  if (leaf != leaf_map.end()) return {semantic::SourceKind::Leaf, leaf->second};
  auto pool = pool_map.find(key);
  if (pool != pool_map.end()) return {semantic::SourceKind::Pool, pool->second};
  throw std::invalid_argument("unknown event source '" + key + "'");
}

}  // namespace detail
}  // namespace compile
}  // namespace tervalen

#include "compile/prep_names.hpp"

#include <cctype>
#include <stdexcept>

namespace tervalen {
namespace compile {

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
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "lognormal") return leaf::DistKind::Lognormal;
  if (lower == "gamma") return leaf::DistKind::Gamma;
  if (lower == "exgauss") return leaf::DistKind::Exgauss;
  if (lower == "lba") return leaf::DistKind::Lba;
  if (lower == "rdm") return leaf::DistKind::Rdm;
  throw std::invalid_argument("unknown distribution '" + std::string(dist) + "'");
}

namespace detail {

semantic::ExprKind expr_kind_from_string(std::string_view kind) {
  using semantic::ExprKind;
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

/*
 * Reads an R prep list into a SemanticModel in a fixed order. Leaves and pools are read first and
 * their name maps built, so onsets and pool members, read next, may name any leaf or pool,
 * including one that comes later. check_source_nesting then runs on the resolved sources before
 * triggers, outcome expressions and components are read. Every element goes through the prep_*
 * readers, which accept data only.
 */
#include "compile/prep_reader_r.hpp"

#include "compile/prep_values_r.hpp"

#include <string>

#include <stdexcept>
#include <unordered_map>

namespace tervalen {
namespace compile {

using semantic::ExprKind;
using semantic::ExprNode;
using semantic::SemanticModel;

namespace {

// Rcpp's element lookup: "Object was created without names." or
// "Index out of bounds: [index='<key>'].". Elements are read as data only.
Rcpp::List list_at(const Rcpp::List& list, const char* key) { return prep_list(list[key], key); }

std::string string_at(const Rcpp::List& list, const char* key) {
  return prep_string(list[key], key);
}

double number_at(const Rcpp::List& list, const char* key) { return prep_double(list[key], key); }

bool has_key(const Rcpp::List& list, const char* key) {
  // An empty list answers false before its names are consulted, since it may carry none.
  return list.size() > 0 && list.containsElementNamed(key);
}

// An option key that is absent or NULL.
bool has_option(const Rcpp::List& options, const char* key) {
  if (!has_key(options, key)) return false;
  SEXP value = options[key];
  return !Rf_isNull(value);
}

}  // namespace

std::vector<std::string> as_string_vector(SEXP raw, const std::string& what) {
  std::vector<std::string> out;
  Rcpp::RObject value(prep_data(raw, what));
  if (Rf_isNull(value)) return out;
  Rcpp::CharacterVector strings(Rcpp::r_cast<STRSXP>(value));
  out.reserve(strings.size());
  for (R_xlen_t i = 0; i < strings.size(); ++i) {
    SEXP element = STRING_ELT(strings, i);
    // NA_STRING is one shared R object, so a pointer comparison detects a missing element.
    if (element == NA_STRING) throw std::invalid_argument("model ids must not be missing");
    out.emplace_back(CHAR(element));
  }
  return out;
}

// Names are read by position, so names[i] belongs to list[i]; empty and repeated names are
// returned as they stand.
std::vector<std::string> list_element_names(const Rcpp::List& list) {
  std::vector<std::string> names;
  if (list.size() == 0) return names;
  SEXP raw = Rf_getAttrib(list, R_NamesSymbol);
  if (Rf_isNull(raw)) throw Rcpp::index_out_of_bounds("Object was created without names.");
  names.reserve(list.size());
  for (R_xlen_t i = 0; i < list.size(); ++i) names.emplace_back(CHAR(STRING_ELT(raw, i)));
  return names;
}

namespace detail {

namespace {

// Compiles one node after its operands and appends it last, so every index stored in a node is
// lower than the node's own; the result is the node's index in model->nodes. A subexpression
// written twice in the prep is compiled twice.
std::int32_t compile_expr_at(const Rcpp::RObject& node, SemanticModel* model,
                             const NameMap& leaf_map, const NameMap& pool_map, int depth) {
  if (Rf_isNull(node)) throw std::invalid_argument("expression node must not be NULL");
  // depth is 0 at the root, so a node at depth 1000 is refused and kMaxExprDepth levels are
  // accepted.
  if (depth >= kMaxExprDepth) {
    throw std::invalid_argument("expression nesting exceeds " + std::to_string(kMaxExprDepth) +
                                " levels");
  }
  Rcpp::List list = prep_list(node, "expression");
  ExprNode out;
  out.kind = expr_kind_from_string(string_at(list, "kind"));
  auto operand = [&](SEXP value) {
    return compile_expr_at(Rcpp::RObject(value), model, leaf_map, pool_map, depth + 1);
  };
  switch (out.kind) {
    case ExprKind::Event:
      out.source = source_ref_from_name(string_at(list, "source"), leaf_map, pool_map);
      break;
    case ExprKind::And:
    case ExprKind::Or: {
      // An empty args list gives a node with no operands, which later passes read as True for and
      // and as Impossible for or.
      Rcpp::List args = list_at(list, "args");
      out.args.reserve(args.size());
      for (R_xlen_t i = 0; i < args.size(); ++i) out.args.push_back(operand(args[i]));
      break;
    }
    case ExprKind::Not:
      out.args.push_back(operand(list["arg"]));
      break;
    case ExprKind::Guard:
      // The reference is compiled before the blocker, so its nodes precede the blocker's in
      // model->nodes.
      out.reference = operand(list["reference"]);
      out.blocker = operand(list["blocker"]);
      break;
    case ExprKind::Impossible:
    case ExprKind::True:
      break;
  }
  model->nodes.push_back(std::move(out));
  return static_cast<std::int32_t>(model->nodes.size()) - 1;
}

}  // namespace

std::int32_t compile_expr(const Rcpp::RObject& node, SemanticModel* model,
                          const NameMap& leaf_map, const NameMap& pool_map) {
  return compile_expr_at(node, model, leaf_map, pool_map, 0);
}

// An absolute onset leaves kind at kOnsetAbsolute and source at its default invalid reference. A
// chained one reads source, source_kind and lag. Any other kind or source_kind throws.
OnsetRecord compile_onset(const Rcpp::List& accumulator, const NameMap& leaf_map,
                          const NameMap& pool_map) {
  OnsetRecord record;
  Rcpp::List spec = list_at(accumulator, "onset_spec");
  const std::string kind = string_at(spec, "kind");
  if (kind == "absolute") {
    record.value = number_at(spec, "value");
  } else if (kind == "after") {
    const std::string source = string_at(spec, "source");
    const std::string source_kind = string_at(spec, "source_kind");
    record.lag = number_at(spec, "lag");
    if (source_kind == "accumulator") {
      record.kind = semantic::kOnsetAfterLeaf;
    } else if (source_kind == "pool") {
      record.kind = semantic::kOnsetAfterPool;
    } else {
      throw std::invalid_argument("unsupported onset source_kind '" + source_kind + "'");
    }
    record.source = source_ref_from_name(source, leaf_map, pool_map);
  } else {
    throw std::invalid_argument("unsupported onset kind '" + kind + "'");
  }
  return record;
}

}  // namespace detail

// Each section below reads indexes fixed by the sections before it, so their order matters.
SemanticModel compile_prep(const Rcpp::List& prep) {
  SemanticModel model;
  // Only these two keys are checked here. The list_at calls for pools, shared_triggers and
  // components fail with Rcpp's message when their key is missing, and a NULL value reads as an
  // empty list.
  if (!has_key(prep, "accumulators") || !has_key(prep, "outcomes")) {
    throw std::invalid_argument("prep must contain accumulators and outcomes");
  }

  // Leaves.
  Rcpp::List accumulators = list_at(prep, "accumulators");
  // A leaf's index is its position in the accumulators list.
  const std::vector<std::string> leaf_ids = list_element_names(accumulators);
  std::vector<Rcpp::List> accumulator_lists;
  accumulator_lists.reserve(accumulators.size());
  for (R_xlen_t i = 0; i < accumulators.size(); ++i) {
    // The converted lists are kept because the onset and component passes read them again by leaf
    // index.
    accumulator_lists.push_back(prep_list(accumulators[i], "accumulators$" + leaf_ids[i]));
    semantic::LeafSpec leaf;
    leaf.id = leaf_ids[i];
    leaf.dist = dist_kind_from_string(string_at(accumulator_lists.back(), "dist"));
    model.leaves.push_back(std::move(leaf));
  }
  const NameMap leaf_map = build_name_map(leaf_ids);

  // Pools (members are resolved once every pool name is known).
  Rcpp::List pools = list_at(prep, "pools");
  const std::vector<std::string> pool_ids = list_element_names(pools);
  std::vector<Rcpp::List> pool_lists;
  pool_lists.reserve(pools.size());
  for (R_xlen_t p = 0; p < pools.size(); ++p) {
    pool_lists.push_back(prep_list(pools[p], "pools$" + pool_ids[p]));
    semantic::PoolSpec pool;
    pool.id = pool_ids[p];
    // Only zero is refused here; a negative k is stored as given.
    pool.k = prep_int(pool_lists.back()["k"], "pools$" + pool.id + "$k");
    // A pool that needs no member would finish before anything happens, a
    // meaning the likelihood side cannot give consistently.
    if (pool.k == 0) {
      throw std::invalid_argument("pool '" + pool.id + "' has k = 0; k must be at least 1");
    }
    model.pools.push_back(std::move(pool));
  }
  const NameMap pool_map = build_name_map(pool_ids);

  // Onsets.
  for (std::size_t i = 0; i < model.leaves.size(); ++i) {
    const OnsetRecord onset = detail::compile_onset(accumulator_lists[i], leaf_map, pool_map);
    semantic::LeafSpec& leaf = model.leaves[i];
    leaf.onset_kind = onset.kind;
    leaf.onset_source = onset.source;
    leaf.onset_value = onset.value;
    leaf.onset_lag = onset.lag;
  }

  // Pool members.
  for (std::size_t p = 0; p < model.pools.size(); ++p) {
    // Members may name leaves or pools, including the pool itself; cycles are not refused here.
    for (const std::string& name : as_string_vector(pool_lists[p]["members"])) {
      model.pools[p].members.push_back(detail::source_ref_from_name(name, leaf_map, pool_map));
    }
  }

  // This runs after all onsets and members are set and before any expression is read, so a chain
  // longer than kMaxSourceDepth fails early.
  check_source_nesting(model);

  // Shared triggers; a leaf named by several triggers keeps the last one.
  Rcpp::List triggers = list_at(prep, "shared_triggers");
  const std::vector<std::string> trigger_ids = list_element_names(triggers);
  for (R_xlen_t t = 0; t < triggers.size(); ++t) {
    Rcpp::List trigger_list = prep_list(triggers[t], "shared_triggers$" + trigger_ids[t]);
    semantic::TriggerSpec trigger;
    trigger.id = trigger_ids[t];
    for (const std::string& name : as_string_vector(trigger_list["members"])) {
      // Trigger members are looked up among leaves only; a pool name fails.
      auto found = leaf_map.find(name);
      if (found == leaf_map.end()) {
        throw std::invalid_argument("shared trigger member '" + name + "' is not a known leaf");
      }
      trigger.members.push_back(found->second);
    }
    model.triggers.push_back(std::move(trigger));
  }
  for (std::size_t t = 0; t < model.triggers.size(); ++t) {
    for (std::int32_t member : model.triggers[t].members) {
      model.leaves[member].trigger = static_cast<std::int32_t>(t);
    }
  }

  // Outcomes.
  Rcpp::List outcomes = list_at(prep, "outcomes");
  const std::vector<std::string> labels = list_element_names(outcomes);
  for (R_xlen_t j = 0; j < outcomes.size(); ++j) {
    Rcpp::List outcome_list = prep_list(outcomes[j], "outcomes$" + labels[j]);
    semantic::OutcomeSpec outcome;
    outcome.label = labels[j];
    // The nodes of every outcome go into the one model.nodes vector, and root holds this outcome's
    // top node.
    outcome.root =
        detail::compile_expr(Rcpp::RObject(outcome_list["expr"]), &model, leaf_map, pool_map);
    SEXP options_value = outcome_list["options"];
    // A NULL options value leaves every option at its default.
    if (!Rf_isNull(options_value)) {
      Rcpp::List options = prep_list(options_value, "outcomes$" + labels[j] + "$options");
      if (has_option(options, "component")) {
        outcome.components = as_string_vector(options["component"]);
      }
      // Only the first element counts. NA sets map_to_na, a string sets map_outcome_to, and an
      // empty vector leaves both unset.
      if (has_option(options, "map_outcome_to")) {
        Rcpp::CharacterVector mapped(Rcpp::r_cast<STRSXP>(
            prep_data(options["map_outcome_to"], "outcomes$" + labels[j] + "$options$map_outcome_to")));
        if (mapped.size() > 0) {
          if (STRING_ELT(mapped, 0) == NA_STRING) {
            outcome.map_to_na = true;
          } else {
            outcome.map_outcome_to = CHAR(STRING_ELT(mapped, 0));
          }
        }
      }
    }
    model.outcomes.push_back(std::move(outcome));
  }

  // Components.
  Rcpp::List components = list_at(prep, "components");
  model.component_mode = string_at(components, "mode");
  model.reference_component = string_at(components, "reference");
  const std::vector<std::string> ids = as_string_vector(components["ids"]);
  Rcpp::NumericVector weights = prep_numeric(components["weights"], "components$weights");
  Rcpp::List attrs = list_at(components, "attrs");

  // Groups leaf indexes under each component id that the accumulators list. A leaf listing an id
  // twice appears twice, and a leaf with NULL components joins no named component.
  std::unordered_map<std::string, std::vector<std::int32_t>> leaves_by_component;
  for (std::size_t i = 0; i < accumulator_lists.size(); ++i) {
    for (const std::string& id : as_string_vector(accumulator_lists[i]["components"])) {
      leaves_by_component[id].push_back(static_cast<std::int32_t>(i));
    }
  }
  for (std::size_t j = 0; j < ids.size(); ++j) {
    semantic::ComponentSpec component;
    component.id = ids[j];
    // The id "__default__" takes every leaf in order, whatever the accumulators list.
    if (ids[j] == "__default__") {
      component.leaves.resize(model.leaves.size());
      for (std::size_t i = 0; i < model.leaves.size(); ++i) {
        component.leaves[i] = static_cast<std::int32_t>(i);
      }
    } else {
      // An id that no accumulator names gets an empty leaf list.
      auto found = leaves_by_component.find(ids[j]);
      if (found != leaves_by_component.end()) component.leaves = found->second;
    }
    // weights is matched to ids by position: extra weights are ignored and a missing one throws.
    if (static_cast<R_xlen_t>(j) >= weights.size()) {
      throw std::invalid_argument("component '" + ids[j] +
                                  "' has no weight: \"weights\" needs one element per id");
    }
    component.weight = weights[j];
    // weight_param is set only when attrs has a non-NULL entry for this id that contains the key.
    SEXP attr = attrs[ids[j]];
    if (!Rf_isNull(attr)) {
      Rcpp::List attr_list = prep_list(attr, "components$attrs$" + ids[j]);
      if (has_key(attr_list, "weight_param")) {
        component.weight_param = string_at(attr_list, "weight_param");
      }
    }
    model.components.push_back(std::move(component));
  }
  return model;
}

}  // namespace compile
}  // namespace tervalen

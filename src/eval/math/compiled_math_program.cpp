/*
 * Builds the hash-consed node graph of a compiled math program. Each constructor helper fills a
 * CompiledMathNodeKey and passes it to compiled_math_intern_node, which returns the existing index
 * for an equal key or appends a node whose children all precede it, so node indexes form a
 * topological order. Integral nodes are first rewritten so factors not reading the integration
 * variable move out of the integral, and interning an integral also compiles its kernel. Roots
 * pair a node with a post-order schedule in the shared schedule pool, made once per node and
 * reused; availability selects keep their branches out of that schedule and give each non-constant
 * branch its own root.
 */
#include "eval/math/compiled_math_program.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <utility>

#include "eval/math/compiled_math_integral_kernel.hpp"

namespace tervalen {
namespace eval {
namespace detail {

namespace {

// Converts through int64 so negative values are sign-extended: -1 becomes all 64 bits set.
std::uint64_t widen(std::int32_t value) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

std::int32_t node_count(const CompiledMathProgram& program) {
  return static_cast<std::int32_t>(program.nodes.size());
}

CompiledMathNodeKey unary_key(CompiledMathNodeKind kind, std::int32_t child,
                              CompiledMathValueKind value_kind) {
  CompiledMathNodeKey key;
  key.kind = kind;
  key.value_kind = value_kind;
  key.children.push_back(child);
  return key;
}

std::int32_t gate_node(CompiledMathProgram& program, CompiledMathNodeKind kind,
                       std::int32_t child, std::int32_t time_slot, std::int32_t gate_slot,
                       CompiledMathValueKind value_kind) {
  CompiledMathNodeKey key = unary_key(kind, child, value_kind);
  key.time_slot = time_slot;
  // A gate key stores the gate slot in aux_slot, where the partition and dependency code read it.
  key.aux_slot = gate_slot;
  return compiled_math_intern_node(program, key);
}

std::int32_t intern_integral(CompiledMathProgram& program, CompiledMathNodeKind kind,
                             std::int32_t root, std::int32_t time_slot, std::int32_t scope,
                             std::int32_t variable_slot) {
  CompiledMathNodeKey key;
  key.kind = kind;
  // A cumulative integral yields a CDF-kind value, every other integral kind a plain value.
  key.value_kind = kind == CompiledMathNodeKind::cumulative_integral
                       ? CompiledMathValueKind::cdf
                       : CompiledMathValueKind::value;
  key.operand = root;
  key.time_slot = time_slot;
  key.aux_slot = -1;
  // bound_slot keeps the variable slot as given, -1 included; the kernel then falls back to
  // time_slot.
  key.bound_slot = variable_slot;
  key.scope = scope;
  return compiled_math_intern_node(program, key);
}

}  // namespace

bool operator==(const CompiledMathNodeKey& a, const CompiledMathNodeKey& b) {
  // Every field is compared and children in stored order, so product and sum children are sorted
  // before interning to share nodes.
  return a.kind == b.kind && a.value_kind == b.value_kind && a.operand == b.operand &&
         a.time_slot == b.time_slot && a.aux_slot == b.aux_slot &&
         a.bound_slot == b.bound_slot && a.scope == b.scope && a.children == b.children &&
         a.constant == b.constant && a.pin_source == b.pin_source;
}

std::size_t CompiledMathNodeKeyHash::operator()(const CompiledMathNodeKey& key) const {
  std::uint64_t h = static_cast<std::uint64_t>(key.kind);
  h = compiled_math_hash_combine(h, static_cast<std::uint64_t>(key.value_kind));
  h = compiled_math_hash_combine(h, widen(key.operand));
  h = compiled_math_hash_combine(h, widen(key.time_slot));
  h = compiled_math_hash_combine(h, widen(key.aux_slot));
  h = compiled_math_hash_combine(h, widen(key.bound_slot));
  h = compiled_math_hash_combine(h, widen(key.scope));
  // Equal constants must hash alike, and +0 == -0.
  const std::uint64_t constant_hash =
      key.constant == 0.0 ? 0 : static_cast<std::uint64_t>(std::hash<double>{}(key.constant));
  h = compiled_math_hash_combine(h, constant_hash);
  for (const std::int32_t child : key.children) h = compiled_math_hash_combine(h, widen(child));
  // pin_source is hashed only when set; equality still compares it, so equal keys always hash
  // alike.
  if (key.pin_source != -1) h = compiled_math_hash_combine(h, widen(key.pin_source));
  return static_cast<std::size_t>(h);
}

void compiled_math_drop_build_tables(CompiledMathProgram& program) {
  // Swapping with empty containers releases their storage; afterwards interning finds no earlier
  // key, so a new key no longer reuses an existing node.
  CompiledMathInternMap().swap(program.intern);
  std::vector<std::uint8_t>().swap(program.schedule_marks);
}

std::int32_t compiled_math_intern_node(CompiledMathProgram& program,
                                       const CompiledMathNodeKey& key) {
  // An equal key returns its existing node, so identical subexpressions share one index.
  const auto found = program.intern.find(key);
  if (found != program.intern.end()) return found->second;

  // Children must already exist; this also keeps the graph acyclic.
  const std::int32_t index = node_count(program);
  for (const std::int32_t child : key.children) {
    // index is the count before this node, so a child equal to it would be the node itself and is
    // rejected too.
    if (child < 0 || child >= index) {
      throw std::out_of_range("compiled math node child index out of range");
    }
  }

  CompiledMathNode node;
  node.kind = key.kind;
  node.operand = key.operand;
  node.time_slot = key.time_slot;
  node.aux_slot = key.aux_slot;
  node.bound_slot = key.bound_slot;
  node.scope = key.scope;
  node.children.offset = static_cast<std::int32_t>(program.child_pool.size());
  node.children.count = static_cast<std::int32_t>(key.children.size());
  node.constant = key.constant;
  node.pin_source = key.pin_source;
  // May raise; nothing has been appended yet.
  node.kernel_slot = compiled_math_integral_kernel_slot(program, node);

  // Children are copied into the shared pool, giving the node one contiguous span at its offset.
  program.child_pool.insert(program.child_pool.end(), key.children.begin(), key.children.end());
  program.nodes.push_back(node);
  // Registered last, so a throw earlier leaves the key unregistered.
  program.intern.emplace(key, index);
  return index;
}

std::int32_t compiled_math_constant(CompiledMathProgram& program, double value) {
  CompiledMathNodeKey key;
  key.kind = CompiledMathNodeKind::constant;
  key.constant = value;
  return compiled_math_intern_node(program, key);
}

std::int32_t compiled_math_unary_node(CompiledMathProgram& program, CompiledMathNodeKind kind,
                                      std::int32_t child, CompiledMathValueKind value_kind) {
  return compiled_math_intern_node(program, unary_key(kind, child, value_kind));
}

std::int32_t compiled_math_algebra_node(CompiledMathProgram& program, CompiledMathNodeKind kind,
                                        std::vector<std::int32_t> children,
                                        CompiledMathValueKind value_kind) {
  if (children.empty()) {
    // No children gives the operation's identity: 1 for a product, 0 for any other kind.
    return compiled_math_constant(program, kind == CompiledMathNodeKind::product ? 1.0 : 0.0);
  }
  // One child needs no node: the child itself is returned.
  if (children.size() == 1) return children.front();
  // Only product and sum are reordered; sorting makes {7, 3} and {3, 7} the same key {3, 7}, while
  // other kinds keep their order.
  if (kind == CompiledMathNodeKind::product || kind == CompiledMathNodeKind::sum) {
    // Duplicates stay: x * x is a product of two factors.
    std::sort(children.begin(), children.end());
  }
  CompiledMathNodeKey key;
  key.kind = kind;
  key.value_kind = value_kind;
  key.children = std::move(children);
  return compiled_math_intern_node(program, key);
}

std::int32_t compiled_math_source_node(CompiledMathProgram& program, CompiledMathNodeKind kind,
                                       std::int32_t source, std::int32_t time_slot,
                                       std::int32_t scope, std::int32_t aux_slot,
                                       std::int32_t pin_source, std::int32_t pin_slot) {
  CompiledMathNodeKey key;
  key.kind = kind;
  // value_kind follows the node kind; kinds other than the three source values get a plain value
  // kind.
  switch (kind) {
    case CompiledMathNodeKind::source_density:
      key.value_kind = CompiledMathValueKind::source_density;
      break;
    case CompiledMathNodeKind::source_cdf:
      key.value_kind = CompiledMathValueKind::cdf;
      break;
    case CompiledMathNodeKind::source_survival:
      key.value_kind = CompiledMathValueKind::survival;
      break;
    default:
      key.value_kind = CompiledMathValueKind::value;
      break;
  }
  key.operand = source;
  key.time_slot = time_slot;
  key.aux_slot = aux_slot;
  // A pin needs both fields; with only one set the key is stored unpinned, and the pin slot is
  // kept in bound_slot.
  const bool pinned = pin_source != -1 && pin_slot != -1;
  key.pin_source = pinned ? pin_source : -1;
  key.bound_slot = pinned ? pin_slot : -1;
  key.scope = scope;
  return compiled_math_intern_node(program, key);
}

std::int32_t compiled_math_time_gate_node(CompiledMathProgram& program, std::int32_t child,
                                          std::int32_t time_slot, std::int32_t gate_slot,
                                          CompiledMathValueKind value_kind) {
  return gate_node(program, CompiledMathNodeKind::time_gate, child, time_slot, gate_slot,
                   value_kind);
}

std::int32_t compiled_math_strict_time_gate_node(CompiledMathProgram& program,
                                                 std::int32_t child, std::int32_t time_slot,
                                                 std::int32_t gate_slot,
                                                 CompiledMathValueKind value_kind) {
  return gate_node(program, CompiledMathNodeKind::strict_time_gate, child, time_slot,
                   gate_slot, value_kind);
}

std::int32_t compiled_math_integral_node(CompiledMathProgram& program, CompiledMathNodeKind kind,
                                         std::int32_t integrand_root, std::int32_t time_slot,
                                         std::int32_t scope, std::int32_t variable_slot) {
  // Without a planned integrand there is nothing to split; interning reports
  // an invalid root.
  if (integrand_root < 0 || integrand_root >= static_cast<std::int32_t>(program.roots.size())) {
    return intern_integral(program, kind, integrand_root, time_slot, scope, variable_slot);
  }
  // The variable defaults to the upper time slot, matching the kernel's choice.
  const std::int32_t variable = variable_slot == -1 ? time_slot : variable_slot;
  // A non-zero scope makes scope-0 sources count as inside, since they take this integral's scope.
  const bool scope_flag = scope != 0;
  const std::int32_t integrand = program.roots[integrand_root].node;

  std::vector<std::int32_t> inside;
  std::vector<std::int32_t> outside;
  bool gate_dropped = false;
  if (integrand >= 0 && integrand < node_count(program)) {
    const CompiledMathNode& node = program.nodes[integrand];
    // A lone gate at the upper time on a distinct variable is partitioned so that it can be
    // dropped.
    const bool gate_on_variable = compiled_math_is_gate_kind(node.kind) &&
                                  node.time_slot == time_slot && node.aux_slot == variable &&
                                  time_slot != variable;
    if (gate_on_variable || node.kind == CompiledMathNodeKind::product) {
      if (node.kind == CompiledMathNodeKind::product && node.children.count == 0) {
        inside.push_back(integrand);
      } else {
        compiled_math_partition_integrand(program, integrand, time_slot, variable, inside,
                                          outside, gate_dropped, scope_flag);
      }
    } else if (compiled_math_depends_on_integral_scope(program, integrand, variable,
                                                       scope_flag)) {
      inside.push_back(integrand);
    } else {
      outside.push_back(integrand);
    }
  }

  // Nothing moved out and no gate dropped: the integral is interned unchanged.
  if (outside.empty() && !gate_dropped) {
    return intern_integral(program, kind, integrand_root, time_slot, scope, variable_slot);
  }
  // The remaining factors form a new integrand root; with none left the product is the constant 1.
  const std::int32_t inside_node = compiled_math_algebra_node(
      program, CompiledMathNodeKind::product, std::move(inside), CompiledMathValueKind::value);
  const std::int32_t inside_root = compiled_math_make_root(program, inside_node);
  // Only a gate was dropped: the same integral kind over the stripped integrand.
  if (outside.empty()) {
    return intern_integral(program, kind, inside_root, time_slot, scope, variable_slot);
  }
  // What remains inside is no longer the whole probability, so it is a plain
  // integral; the clamp of a cumulative one goes around the product.
  outside.push_back(intern_integral(program, CompiledMathNodeKind::integral, inside_root,
                                    time_slot, scope, variable_slot));
  // Example: integrand a * g * h where only h reads the variable becomes a * g * integral(h),
  // wrapped in a clamp when the original was cumulative.
  const std::int32_t product = compiled_math_algebra_node(
      program, CompiledMathNodeKind::product, std::move(outside), CompiledMathValueKind::value);
  if (kind != CompiledMathNodeKind::cumulative_integral) return product;
  return compiled_math_unary_node(program, CompiledMathNodeKind::clamp_probability, product,
                                  CompiledMathValueKind::cdf);
}

std::int32_t compiled_math_availability_select_node(CompiledMathProgram& program,
                                                    std::int32_t list_offset,
                                                    std::int32_t list_length,
                                                    std::int32_t first_branch,
                                                    std::int32_t second_branch) {
  CompiledMathNodeKey key;
  key.kind = CompiledMathNodeKind::availability_select;
  key.value_kind = CompiledMathValueKind::value;
  // Select keys reuse operand for the list offset and aux_slot for the list length.
  key.operand = list_offset;
  key.time_slot = 0;
  key.aux_slot = list_length;
  key.bound_slot = -1;
  key.scope = 0;
  key.children = {first_branch, second_branch};
  // Interning may return an existing select; its branch roots are then set again to the same
  // values.
  const std::int32_t index = compiled_math_intern_node(program, key);

  const std::array<std::int32_t, 2> branches{{first_branch, second_branch}};
  for (std::size_t i = 0; i < branches.size(); ++i) {
    // A constant branch is copied at evaluation, so it needs no root.
    const bool constant =
        program.nodes[branches[i]].kind == CompiledMathNodeKind::constant;
    // make_root returns the root already made for the same node, if any.
    const std::int32_t root = constant ? -1 : compiled_math_make_root(program, branches[i]);
    program.nodes[index].branch_roots[i] = root;
  }
  return index;
}

void compiled_math_append_schedule_node(const CompiledMathProgram& program, std::int32_t node,
                                        std::vector<std::uint8_t>& marks,
                                        std::vector<std::int32_t>& schedule) {
  const std::int32_t count = node_count(program);
  if (node < 0 || node >= count) return;
  // marks grows lazily to the node count; a node already marked is in some schedule built with
  // these marks and is skipped.
  if (marks.size() < program.nodes.size()) marks.resize(program.nodes.size(), 0);
  if (marks[node]) return;

  // Iterative post-order: (node, next child to walk).
  std::vector<std::pair<std::int32_t, std::int32_t>> stack;
  marks[node] = 1;
  stack.emplace_back(node, 0);
  while (!stack.empty()) {
    auto& top = stack.back();
    const CompiledMathNode& current = program.nodes[top.first];
    // A select's branches are not scheduled here; they run through their own branch roots.
    const bool walk_children = current.kind != CompiledMathNodeKind::availability_select;
    if (walk_children && top.second < current.children.count) {
      const std::int32_t child = program.child_pool[current.children.offset + top.second];
      ++top.second;
      // Children are marked when pushed, so a shared child is scheduled once: node 5 with children
      // 2 and 3, where 3 also has child 2, yields 2, 3, 5.
      if (child >= 0 && child < count && !marks[child]) {
        marks[child] = 1;
        stack.emplace_back(child, 0);
      }
      continue;
    }
    // All children done: the node follows them, giving children-before-parents order.
    schedule.push_back(top.first);
    stack.pop_back();
  }
}

std::int32_t compiled_math_make_root(CompiledMathProgram& program, std::int32_t node) {
  // -1 is accepted and means a root with no node.
  if (node < -1 || node >= node_count(program)) {
    throw std::out_of_range("compiled math root node index out of range");
  }
  if (node >= 0) {
    if (program.root_of_node.size() < program.nodes.size()) {
      program.root_of_node.resize(program.nodes.size(), -1);
    }
    // A node gets at most one root; later calls return it.
    if (program.root_of_node[node] != -1) return program.root_of_node[node];
  } else {
    // A -1 root is shared too: the first existing empty root is returned.
    for (std::size_t r = 0; r < program.roots.size(); ++r) {
      if (program.roots[r].node == -1) return static_cast<std::int32_t>(r);
    }
  }

  CompiledMathRoot root;
  root.node = node;
  // The schedule is the run of pool entries this walk appends; a -1 node appends none.
  root.schedule.offset = static_cast<std::int32_t>(program.schedule_pool.size());
  compiled_math_append_schedule_node(program, node, program.schedule_marks,
                                     program.schedule_pool);
  root.schedule.count =
      static_cast<std::int32_t>(program.schedule_pool.size()) - root.schedule.offset;
  // Clear only what this walk marked, so the next root starts fresh.
  for (std::int32_t i = root.schedule.offset; i < root.schedule.offset + root.schedule.count;
       ++i) {
    // Each node marked by the walk ended up in this schedule, so resetting these entries returns
    // all marks to zero.
    program.schedule_marks[program.schedule_pool[i]] = 0;
  }

  const std::int32_t index = static_cast<std::int32_t>(program.roots.size());
  program.roots.push_back(root);
  // Recorded so that make_root on the same node returns this index.
  if (node >= 0) program.root_of_node[node] = index;
  return index;
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

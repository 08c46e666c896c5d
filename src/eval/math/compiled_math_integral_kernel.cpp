/*
 * Builds and analyses the integral kernels of a compiled math program. When an integral node is
 * interned, compiled_math_integral_kernel_slot compiles two execution plans for its integrand
 * root, one per plan mode, and those plans append to the program's factor, channel, gate, integral
 * and term pools. Dependency walks decide which nodes read an integration variable, so a caller
 * can split an integrand into factors inside and outside the integral, and which source-program
 * leaves a kernel reads. Later passes, run once source programs exist, fill each kernel's
 * cumulative and support leaves, give cache slots to source programs evaluated twice within one
 * schedule or plan, and check that ops and source nodes name valid programs.
 */
#include "eval/math/compiled_math_integral_kernel.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include "eval/math/source_product_program.hpp"

namespace tervalen {
namespace eval {
namespace detail {

namespace {

// A slot of -1 names no time, so it never matches, even when value is also -1.
bool is_slot(std::int32_t value, std::int32_t slot) { return slot != -1 && value == slot; }

bool valid_node(const CompiledMathProgram& program, std::int32_t node) {
  return node >= 0 && node < static_cast<std::int32_t>(program.nodes.size());
}

// Node of the integrand root of an integral node, or -1.
std::int32_t integrand_node(const CompiledMathProgram& program, const CompiledMathNode& node) {
  // An operand outside the root table, including -1 for an integral with no integrand root, yields
  // -1 so callers treat the integrand as absent.
  if (node.operand < 0 || node.operand >= static_cast<std::int32_t>(program.roots.size())) {
    return -1;
  }
  const std::int32_t inner = program.roots[node.operand].node;
  return valid_node(program, inner) ? inner : -1;
}

// Each child is checked with its own call and its own walked set, so grandchildren shared between
// children may be walked more than once.
bool any_child_depends(const CompiledMathProgram& program, const CompiledMathNode& node,
                       std::int32_t slot, bool scope_flag) {
  for (std::int32_t i = 0; i < node.children.count; ++i) {
    const std::int32_t child = program.child_pool[node.children.offset + i];
    if (compiled_math_depends_on_integral_scope(program, child, slot, scope_flag)) return true;
  }
  return false;
}

}  // namespace

std::int32_t compiled_math_integral_kernel_slot(CompiledMathProgram& program,
                                                const CompiledMathNode& node) {
  // Nodes that are not integrals, and integrals whose operand is -1, get no kernel; any other
  // operand must index an existing root or the node is rejected.
  if (!compiled_math_is_integral_kind(node.kind) || node.operand == -1) return -1;
  if (node.operand < 0 || node.operand >= static_cast<std::int32_t>(program.roots.size())) {
    throw std::runtime_error("compiled integral node references an unplanned integrand root");
  }
  CompiledMathIntegralKernel kernel;
  kernel.root = node.operand;
  // An integral with no bound slot integrates over its own time slot, the same choice
  // compiled_math_integral_node makes for its variable.
  kernel.variable_slot = node.bound_slot != -1 ? node.bound_slot : node.time_slot;
  // Scope -1 is treated as 0 when the integrand's factors are planned.
  const std::int32_t scope = node.scope == -1 ? 0 : node.scope;
  const std::int32_t integrand = program.roots[static_cast<std::size_t>(node.operand)].node;
  // Both modes are compiled from the same integrand; a mode whose expansion fails is left as a
  // schedule plan with the pools restored to their earlier sizes.
  compile_execution_plan(program, integrand, scope, kCompiledMathPlanWithLaneCodes,
                         kernel.plans[kCompiledMathPlanWithLaneCodes]);
  compile_execution_plan(program, integrand, scope, kCompiledMathPlanWithoutLaneCodes,
                         kernel.plans[kCompiledMathPlanWithoutLaneCodes]);
  // The kernel's index is its position in integral_kernels; the caller stores it in the new node's
  // kernel_slot.
  const std::int32_t index = static_cast<std::int32_t>(program.integral_kernels.size());
  program.integral_kernels.push_back(std::move(kernel));
  return index;
}

bool compiled_math_depends_on_integral_scope(const CompiledMathProgram& program,
                                             std::int32_t node, std::int32_t slot,
                                             bool scope_flag) {
  // Depth-first over the DAG; a (node, flag) pair already walked without a
  // hit cannot hit again, so shared subgraphs are walked once.
  std::vector<std::pair<std::int32_t, bool>> stack;
  // Keys pack the node index and the flag: node 5 with the flag set becomes (5 << 1) | 1 = 11, so
  // the same node walked with and without the flag is tracked separately.
  std::unordered_set<std::uint64_t> walked;
  stack.emplace_back(node, scope_flag);
  while (!stack.empty()) {
    std::int32_t index = stack.back().first;
    bool flag = stack.back().second;
    stack.pop_back();
    if (!valid_node(program, index)) continue;
    const std::uint64_t mark =
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(index)) << 1) | (flag ? 1 : 0);
    if (!walked.insert(mark).second) continue;

    const CompiledMathNode* current = &program.nodes[index];
    if (compiled_math_is_integral_kind(current->kind)) {
      // Walk through nested integrals to the first ordinary node; inside an
      // integrand the outer scope no longer applies.
      bool bound_inside = false;
      // An integral whose time slot is the slot reads it directly; one whose bound slot is the
      // slot rebinds it, so nothing beneath can read the outer value and that branch is skipped.
      while (current != nullptr && compiled_math_is_integral_kind(current->kind)) {
        if (is_slot(current->time_slot, slot)) return true;
        if (is_slot(current->bound_slot, slot)) {
          bound_inside = true;
          break;
        }
        const std::int32_t inner = integrand_node(program, *current);
        // A missing integrand ends the chain with current null, and the branch contributes
        // nothing.
        current = inner == -1 ? nullptr : &program.nodes[inner];
        index = inner;
      }
      if (bound_inside || current == nullptr) continue;
      // The ordinary node reached under the integrals is walked with the flag cleared, so scope-0
      // sources beneath count only if they read the slot.
      stack.emplace_back(index, false);
      continue;
    }

    const CompiledMathNodeKind kind = current->kind;
    if (compiled_math_is_source_kind(kind)) {
      // With the flag set, a scope-0 source counts as depending whatever slots it reads; otherwise
      // it depends only if it reads the slot.
      if ((flag && current->scope == 0) || compiled_math_source_reads_slot(*current, slot)) {
        return true;
      }
    } else if (compiled_math_is_conditioned_kind(kind) || compiled_math_is_gate_kind(kind)) {
      // Conditioned and gate nodes read their time and aux slots themselves; when neither matches,
      // their children are still walked below.
      if (is_slot(current->time_slot, slot) || is_slot(current->aux_slot, slot)) return true;
    }
    // Pushed in reverse so children are examined in their stored order.
    for (std::int32_t i = current->children.count - 1; i >= 0; --i) {
      stack.emplace_back(program.child_pool[current->children.offset + i], flag);
    }
  }
  return false;
}

void compiled_math_partition_integrand(const CompiledMathProgram& program, std::int32_t node,
                                       std::int32_t time_slot, std::int32_t variable_slot,
                                       std::vector<std::int32_t>& inside,
                                       std::vector<std::int32_t>& outside, bool& gate_dropped,
                                       bool scope_flag) {
  if (!valid_node(program, node)) return;
  const CompiledMathNode& current = program.nodes[node];
  const CompiledMathNodeKind kind = current.kind;
  // When the upper time and the variable share a slot, no gate is dropped and gates fall through
  // to the general rules below.
  const bool distinct_slots = time_slot != variable_slot;

  // A gate at the integral's upper time: if it compares against the variable it is removed and its
  // children are partitioned in its place.
  if (compiled_math_is_gate_kind(kind) && distinct_slots && current.time_slot == time_slot) {
    if (current.aux_slot == variable_slot) {
      // variable <= upper time holds everywhere inside the integral.
      gate_dropped = true;
      for (std::int32_t i = 0; i < current.children.count; ++i) {
        compiled_math_partition_integrand(program, program.child_pool[current.children.offset + i],
                                          time_slot, variable_slot, inside, outside,
                                          gate_dropped, scope_flag);
      }
      return;
    }
    // Any other gate at the upper time is kept whole, going inside only when some child reads the
    // variable, since its own slots are the upper time and a non-variable aux slot.
    auto& target =
        any_child_depends(program, current, variable_slot, scope_flag) ? inside : outside;
    target.push_back(node);
    return;
  }
  // Products are flattened: each factor, including factors of nested products, is placed on its
  // own.
  if (kind == CompiledMathNodeKind::product) {
    for (std::int32_t i = 0; i < current.children.count; ++i) {
      compiled_math_partition_integrand(program, program.child_pool[current.children.offset + i],
                                        time_slot, variable_slot, inside, outside, gate_dropped,
                                        scope_flag);
    }
    return;
  }
  if (compiled_math_is_integral_kind(kind)) {
    bool depends = false;
    // A nested integral whose upper time is the variable depends on it; one that rebinds the
    // variable as its bound slot cannot, and goes outside; otherwise its integrand is checked with
    // the flag cleared.
    if (is_slot(current.time_slot, variable_slot)) {
      depends = true;
    } else if (!is_slot(current.bound_slot, variable_slot)) {
      depends = compiled_math_depends_on_integral_scope(
          program, integrand_node(program, current), variable_slot, false);
    }
    (depends ? inside : outside).push_back(node);
    return;
  }
  // With scope_flag set, a scope-0 source goes inside whatever slot it reads, since its program
  // takes the integral's scope.
  if (compiled_math_is_source_kind(kind) && scope_flag && current.scope == 0) {
    inside.push_back(node);
    return;
  }
  if ((compiled_math_is_source_kind(kind) && compiled_math_source_reads_slot(current, variable_slot)) ||
      ((compiled_math_is_conditioned_kind(kind) || compiled_math_is_gate_kind(kind)) &&
       (is_slot(current.time_slot, variable_slot) || is_slot(current.aux_slot, variable_slot)))) {
    inside.push_back(node);
    return;
  }
  // Constants and anything else that reads no varying slot stay outside.
  auto& target = any_child_depends(program, current, variable_slot, scope_flag) ? inside : outside;
  // The node itself is pushed, not its children, so a non-product node such as a sum goes inside
  // whole once any child reads the variable.
  target.push_back(node);
}

namespace {

std::int32_t pool_size(std::size_t size) { return static_cast<std::int32_t>(size); }

// Sorts, then erases adjacent repeats, so {4, 2, 4} becomes {2, 4}.
void sort_unique(std::vector<std::int32_t>& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

// Time slots an integrand may read and still be integrated cumulatively:
// none, the origin, and the variables of the integrals around it.
bool readable_slot(std::int32_t slot, const std::vector<std::int32_t>& slots) {
  // Example: with slots {7, 9}, slots -1, 2, 7 and 9 are readable and slot 3 is not.
  return slot == -1 || slot == 2 || std::find(slots.begin(), slots.end(), slot) != slots.end();
}

// Walks an integrand once per (node, slot stack); a node that succeeded
// under a stack succeeds again with the same leaves.
class DependencyWalker {
 public:
  // slots and leaves are the caller's vectors; slots is pushed and popped around each integrand
  // and ends as it started, while leaves only grows.
  DependencyWalker(const CompiledMathProgram& program, std::vector<std::int32_t>& slots,
                   std::vector<std::int32_t>& leaves)
      : program_(program), slots_(slots), leaves_(leaves) {
    // The starting slot stack gets id 0.
    stack_id_ = intern_stack();
  }

  bool walk(std::int32_t index) {
    if (!valid_node(program_, index)) return false;
    // The node index fills the high 32 bits and the stack id the low 32, so node 4 under stack 1
    // becomes (4 << 32) | 1.
    const std::uint64_t mark =
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(index)) << 32) |
        static_cast<std::uint32_t>(stack_id_);
    // Only successes are recorded: a failure returns false straight up the chain and ends the
    // whole walk, so it never needs remembering.
    if (done_.count(mark) != 0) return true;

    const CompiledMathNode& node = program_.nodes[static_cast<std::size_t>(index)];
    if (compiled_math_is_source_kind(node.kind)) {
      // A source may read only readable slots; a pinned source also reads its pin slot, which is
      // stored in bound_slot.
      if (!readable_slot(node.time_slot, slots_) || !readable_slot(node.aux_slot, slots_) ||
          (node.pin_source != -1 && !readable_slot(node.bound_slot, slots_))) {
        return false;
      }
      // Leaves may repeat across sources and stacks; callers sort and deduplicate them.
      compiled_integral_source_leaves(program_, node.source_program, leaves_);
    } else if (compiled_math_is_integral_kind(node.kind)) {
      // The integral's upper time is checked against the current stack before its variable is
      // added for the integrand.
      if (!readable_slot(node.time_slot, slots_)) return false;
      const std::int32_t inner = integrand_node(program_, node);
      if (inner == -1) return false;
      const std::int32_t saved = stack_id_;
      // Same variable choice as the kernel: the bound slot, else the time slot.
      slots_.push_back(node.bound_slot != -1 ? node.bound_slot : node.time_slot);
      // Identical slot stacks share one id, so success marks carry over between integrals with the
      // same nesting.
      stack_id_ = intern_stack();
      const bool ok = walk(inner);
      // Popped even on failure, so slots is always left as the caller passed it.
      slots_.pop_back();
      stack_id_ = saved;
      if (!ok) return false;
    } else if (compiled_math_is_conditioned_kind(node.kind)) {
      // Conditioned values depend on the trial's sequence, not only its leaves.
      return false;
    } else if (compiled_math_is_gate_kind(node.kind)) {
      if (!readable_slot(node.time_slot, slots_) || !readable_slot(node.aux_slot, slots_)) {
        return false;
      }
    }
    for (std::int32_t i = 0; i < node.children.count; ++i) {
      if (!walk(program_.child_pool[static_cast<std::size_t>(node.children.offset + i)])) {
        return false;
      }
    }
    // Recorded only once the node's own checks and every child succeeded under this stack.
    done_.insert(mark);
    return true;
  }

 private:
  // The map key is the whole slot stack and emplace keeps an existing id, so a new stack gets the
  // map's size before insertion: {v} gets 0, then {v, w} gets 1.
  std::int32_t intern_stack() {
    return stack_ids_.emplace(slots_, static_cast<std::int32_t>(stack_ids_.size())).first->second;
  }

  const CompiledMathProgram& program_;
  std::vector<std::int32_t>& slots_;
  std::vector<std::int32_t>& leaves_;
  // Slot stack contents to their ids, shared by every node of one walk.
  std::map<std::vector<std::int32_t>, std::int32_t> stack_ids_;
  std::int32_t stack_id_ = 0;
  // Packed (node, stack id) pairs that succeeded.
  std::unordered_set<std::uint64_t> done_;
};

// The sentinels kCompiledMathSourceNever and kCompiledMathSourceFinished are negative and so fail
// this check.
bool valid_program(const CompiledMathProgram& program, std::int32_t index) {
  return index >= 0 && index < static_cast<std::int32_t>(program.source_programs.size());
}

// The ops of a plan: its own span and, for terms, every term's span.
template <class F>
void for_each_plan_op_span(const CompiledMathProgram& program, const CompiledMathExecutionPlan& plan,
                           F&& f) {
  f(plan.ops);
  // Only term plans carry per-term op spans; every other plan kind visits just its own span.
  if (plan.kind != CompiledMathPlanKind::source_product_terms) return;
  for (std::int32_t t = plan.terms.offset; t < plan.terms.offset + plan.terms.count; ++t) {
    f(program.source_product_terms[static_cast<std::size_t>(t)].ops);
  }
}

}  // namespace

void compile_execution_plan(CompiledMathProgram& program, std::int32_t node, std::int32_t scope,
                            int mode, CompiledMathExecutionPlan& plan) {
  // Pool sizes before expansion, used both as rollback points and as the start of this plan's new
  // factors.
  const std::size_t factors = program.source_value_factors.size();
  const std::size_t channels = program.source_product_channels.size();
  const std::size_t gates = program.source_product_gates.size();
  const std::size_t integrals = program.source_product_integrals.size();
  const std::size_t upper_factors = program.source_product_upper_factors.size();

  std::vector<CompiledMathSourceProductTerm> terms;
  bool clean = false;
  // Reset to a default schedule plan, which is what remains if expansion fails.
  plan = CompiledMathExecutionPlan{};
  if (!compiled_math_collect_source_product_terms(program, node, 1.0,
                                                  mode == kCompiledMathPlanWithoutLaneCodes,
                                                  terms, clean)) {
    // Expansion failed: every pool it may have appended to is truncated back, leaving no orphan
    // entries; the local terms vector is simply discarded.
    program.source_value_factors.resize(factors);
    program.source_product_channels.resize(channels);
    program.source_product_gates.resize(gates);
    program.source_product_integrals.resize(integrals);
    program.source_product_upper_factors.resize(upper_factors);
    return;
  }

  const std::int32_t first_factor = pool_size(factors);
  const CompiledMathSourceProductTerm& first = terms.front();
  // A single term with coefficient 1 and no gates, integrals or sequence conditions is just a
  // product; for example 1 * f(t) * g(t) becomes a direct product of those two factors.
  if (terms.size() == 1 && first.coefficient == 1.0 && first.gates.count == 0 &&
      first.integrals.count == 0 && first.upper_factors.count == 0) {
    plan.kind = CompiledMathPlanKind::direct_product;
    plan.factors = first.factors;
  } else {
    plan.kind = CompiledMathPlanKind::source_product_terms;
    // Factors common to every term, among those added from first_factor on, become plan.factors
    // before the terms are stored.
    compiled_math_extract_common_source_factors(program, terms, first_factor, plan);
    // Terms are appended contiguously, so plan.terms is one span into source_product_terms.
    plan.terms = {pool_size(program.source_product_terms.size()), pool_size(terms.size())};
    program.source_product_terms.insert(program.source_product_terms.end(), terms.begin(),
                                        terms.end());
  }
  plan.clean = clean ? 1 : 0;
  // Channels are compiled for every factor this expansion added, with scope-0 factors taking the
  // given scope.
  compiled_math_compile_source_product_channels(program, scope, first_factor);
}

bool compiled_integral_dependencies(const CompiledMathProgram& program, std::int32_t node,
                                    std::vector<std::int32_t>& slots,
                                    std::vector<std::int32_t>& leaves) {
  // A fresh walker per call, so success marks never carry over between calls.
  DependencyWalker walker(program, slots, leaves);
  return walker.walk(node);
}

void compiled_integral_source_leaves(const CompiledMathProgram& program,
                                     std::int32_t source_program,
                                     std::vector<std::int32_t>& leaves) {
  // seen is local to the call, so each program is visited and its leaf appended at most once per
  // call, though leaves may already be in the vector.
  std::vector<std::uint8_t> seen(program.source_programs.size(), 0);
  std::vector<std::int32_t> stack{source_program};
  while (!stack.empty()) {
    const std::int32_t index = stack.back();
    stack.pop_back();
    // Invalid indexes, including the -1 defaults of inner and onset_program and the negative
    // sentinels, are dropped here rather than before pushing.
    if (!valid_program(program, index) || seen[static_cast<std::size_t>(index)]) continue;
    seen[static_cast<std::size_t>(index)] = 1;
    const CompiledMathSourceProductProgram& p = program.source_programs[static_cast<std::size_t>(index)];
    if (p.leaf >= 0) leaves.push_back(p.leaf);
    // Inner, onset and member programs are all followed, so leaves of every program beneath are
    // collected.
    stack.push_back(p.inner);
    stack.push_back(p.onset_program);
    for (std::int32_t m = 0; m < p.member_count; ++m) {
      stack.push_back(program.source_program_members[static_cast<std::size_t>(p.member_offset + m)]);
    }
  }
}

void compile_cumulative_integral_dependencies(CompiledMathProgram& program) {
  for (CompiledMathIntegralKernel& kernel : program.integral_kernels) {
    // Both lists are cleared first, so running the pass again rebuilds them rather than appending
    // twice.
    kernel.cumulative_leaves.clear();
    kernel.support_leaves.clear();
    const bool planned =
        kernel.root >= 0 && kernel.root < static_cast<std::int32_t>(program.roots.size());
    if (planned) {
      // The walk starts with only the kernel's variable readable beyond -1 and the origin.
      std::vector<std::int32_t> slots{kernel.variable_slot};
      std::vector<std::int32_t> leaves;
      // On failure cumulative_leaves stays empty, which marks cumulative integration as not
      // allowed.
      if (compiled_integral_dependencies(
              program, program.roots[static_cast<std::size_t>(kernel.root)].node, slots, leaves)) {
        sort_unique(leaves);
        kernel.cumulative_leaves = std::move(leaves);
      }
    }

    // Leaves whose factor at the variable must be non-zero for the
    // integrand to be, in frames without lane codes.
    const CompiledMathExecutionPlan& plan = kernel.plans[kCompiledMathPlanWithoutLaneCodes];
    auto add_support = [&](CompiledMathIndexSpan span) {
      for (std::int32_t i = span.offset; i < span.offset + span.count; ++i) {
        const CompiledMathSourceProductOp& op = program.source_product_ops[static_cast<std::size_t>(i)];
        // Only ops at the variable's time with channel 1 or 2 count; channel 1 consults the
        // density alternative, channel 2 the CDF alternative.
        const bool density = op.channel == 1;
        if ((!density && op.channel != 2) || op.time_slot != kernel.variable_slot ||
            !valid_program(program, op.program)) {
          continue;
        }
        const CompiledMathSourceProductProgram& p =
            program.source_programs[static_cast<std::size_t>(op.program)];
        const std::int32_t alternative = density ? p.alt_density : p.alt_cdf;
        // A sentinel or otherwise invalid alternative gives no leaf; only an alternative that is
        // itself a leaf program contributes.
        if (!valid_program(program, alternative)) continue;
        const CompiledMathSourceProductProgram& alt =
            program.source_programs[static_cast<std::size_t>(alternative)];
        if (alt.kind == CompiledMathSourceProgramKind::leaf) kernel.support_leaves.push_back(alt.leaf);
      }
    };
    // The plan's own span always counts; a term's ops count only when it is the sole term, since
    // with several terms one zero factor need not zero the sum.
    add_support(plan.ops);
    if (plan.kind == CompiledMathPlanKind::source_product_terms && plan.terms.count == 1) {
      add_support(program.source_product_terms[static_cast<std::size_t>(plan.terms.offset)].ops);
    }
    sort_unique(kernel.support_leaves);
  }
}

void compile_source_program_cache_slots(CompiledMathProgram& program) {
  const std::size_t program_count = program.source_programs.size();
  // Every slot, node flag and op flag is reset first, so only this pass's marks hold afterwards.
  program.source_program_cache_slots.assign(program_count, -1);
  program.source_program_cache_slot_count = 0;
  for (CompiledMathNode& node : program.nodes) node.cacheable = false;
  for (CompiledMathSourceProductOp& op : program.source_product_ops) op.cacheable = 0;

  // marked records programs that need a slot; uses and channels are scratch counters for one
  // schedule or plan, returned to zero after each.
  std::vector<std::uint8_t> marked(program_count, 0);
  std::vector<std::int32_t> uses(program_count, 0);
  std::vector<std::uint8_t> channels(program_count, 0);

  for (const CompiledMathRoot& root : program.roots) {
    // Only roots whose mode-0 plan is a schedule are counted here, since their source nodes are
    // evaluated node by node.
    if (root.plans[kCompiledMathPlanWithLaneCodes].kind != CompiledMathPlanKind::schedule) continue;
    const std::int32_t* schedule = program.schedule_pool.data() + root.schedule.offset;
    auto source_program_of = [&](std::int32_t i) {
      const CompiledMathNode& node = program.nodes[static_cast<std::size_t>(schedule[i])];
      return compiled_math_is_source_kind(node.kind) && valid_program(program, node.source_program)
                 ? node.source_program
                 : -1;
    };
    // First pass counts, per source program, the source nodes of this schedule that use it.
    for (std::int32_t i = 0; i < root.schedule.count; ++i) {
      const std::int32_t p = source_program_of(i);
      if (p != -1) ++uses[static_cast<std::size_t>(p)];
    }
    // Second pass marks programs used at least twice and every node using them; uses are counted
    // within one schedule, not across schedules.
    for (std::int32_t i = 0; i < root.schedule.count; ++i) {
      const std::int32_t p = source_program_of(i);
      if (p == -1 || uses[static_cast<std::size_t>(p)] < 2) continue;
      marked[static_cast<std::size_t>(p)] = 1;
      program.nodes[static_cast<std::size_t>(schedule[i])].cacheable = true;
    }
    // Third pass zeroes only the counters this schedule touched, keeping uses all zero for the
    // next root without a full clear.
    for (std::int32_t i = 0; i < root.schedule.count; ++i) {
      const std::int32_t p = source_program_of(i);
      if (p != -1) uses[static_cast<std::size_t>(p)] = 0;
    }
  }

  // The same three passes, over every op span of a non-schedule plan.
  auto plan_ops = [&](const CompiledMathExecutionPlan& plan) {
    if (plan.kind == CompiledMathPlanKind::schedule) return;
    auto visit = [&](const auto& f) {
      for_each_plan_op_span(program, plan, [&](CompiledMathIndexSpan span) {
        for (std::int32_t i = span.offset; i < span.offset + span.count; ++i) {
          CompiledMathSourceProductOp& op = program.source_product_ops[static_cast<std::size_t>(i)];
          if (valid_program(program, op.program)) f(op);
        }
      });
    };
    visit([&](CompiledMathSourceProductOp& op) {
      ++uses[static_cast<std::size_t>(op.program)];
      // Channels are OR-ed over every op of the plan that uses the program.
      channels[static_cast<std::size_t>(op.program)] |= op.channel;
    });
    visit([&](CompiledMathSourceProductOp& op) {
      const std::size_t p = static_cast<std::size_t>(op.program);
      if (uses[p] < 2) return;
      marked[p] = 1;
      op.cacheable = 1;
      // Each cached op requests every channel any op of the plan asks of that program, so one
      // evaluation can supply all of them; ops with channels 1 and 2 both request 3.
      op.request |= channels[p];
    });
    visit([&](CompiledMathSourceProductOp& op) {
      uses[static_cast<std::size_t>(op.program)] = 0;
      channels[static_cast<std::size_t>(op.program)] = 0;
    });
  };
  // Kernel plans and root plans are counted one plan at a time; a program's uses are never summed
  // across plans.
  for (const CompiledMathIntegralKernel& kernel : program.integral_kernels) {
    for (const CompiledMathExecutionPlan& plan : kernel.plans) plan_ops(plan);
  }
  for (const CompiledMathRoot& root : program.roots) {
    for (const CompiledMathExecutionPlan& plan : root.plans) plan_ops(plan);
  }

  // Slots are dense and follow program index order: marked programs 1 and 3 get slots 0 and 1, and
  // the count becomes 2.
  for (std::size_t p = 0; p < program_count; ++p) {
    if (marked[p]) program.source_program_cache_slots[p] = program.source_program_cache_slot_count++;
  }
}

void validate_compiled_source_program_references(const CompiledMathProgram& program) {
  for (std::size_t i = 0; i < program.source_product_ops.size(); ++i) {
    const CompiledMathSourceProductOp& op = program.source_product_ops[i];
    // Channel 0 marks a product that is 0 and needs no program; every other op, and every source
    // node below, must name a valid program.
    if (op.channel != 0 && !valid_program(program, op.program)) {
      throw std::runtime_error("source-product op " + std::to_string(i) +
                               " has no compiled source-product program");
    }
  }
  for (std::size_t i = 0; i < program.nodes.size(); ++i) {
    const CompiledMathNode& node = program.nodes[i];
    if (compiled_math_is_source_kind(node.kind) && !valid_program(program, node.source_program)) {
      throw std::runtime_error("source node " + std::to_string(i) +
                               " has no compiled source arithmetic program");
    }
  }
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

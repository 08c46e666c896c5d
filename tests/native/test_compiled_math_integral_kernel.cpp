/*
 * Checks how compiled math programs build integral nodes. An integrand is first made a root; the
 * integral node is interned by its key and gets a kernel with execution plans. Factors that do not
 * vary with the integration variable are pulled out into a product, and gates on the variable are
 * dropped. A dependence test decides which factors vary. Helpers read a node's children from the
 * shared child pool and intern an integral key directly through compiled_math_intern_node. Each
 * test builds a fresh program, so node, root and kernel indices start at zero.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "eval/math/compiled_math_integral_kernel.hpp"
#include "eval/math/compiled_math_program.hpp"

namespace {

using namespace tervalen::eval::detail;
using Kind = CompiledMathNodeKind;
using Value = CompiledMathValueKind;

// Slots used below: 0 the observed time, 3 an integration variable, 4 a latent time.
constexpr std::int32_t kT = 0;
constexpr std::int32_t kX = 3;
constexpr std::int32_t kL = 4;

// Copies the node's children out of the shared child pool through its offset/count span.
std::vector<std::int32_t> children_of(const CompiledMathProgram& p, std::int32_t node) {
  const CompiledMathIndexSpan span = p.nodes[node].children;
  return {p.child_pool.begin() + span.offset, p.child_pool.begin() + span.offset + span.count};
}

// Builds the key the way compiled_math_integral_node must fill it: cumulative integrals carry the
// cdf value kind, other kinds plain value, and the variable goes in bound_slot. Tests compare the
// two results to check those fields.
std::int32_t integral_key_node(CompiledMathProgram& p, Kind kind, std::int32_t root,
                               std::int32_t time_slot, std::int32_t scope,
                               std::int32_t variable_slot) {
  CompiledMathNodeKey key;
  key.kind = kind;
  key.value_kind = kind == Kind::cumulative_integral ? Value::cdf : Value::value;
  key.operand = root;
  key.time_slot = time_slot;
  key.bound_slot = variable_slot;
  key.scope = scope;
  return compiled_math_intern_node(p, key);
}

// Passes only when fn throws std::runtime_error with exactly this message. A normal return fails
// the test, and any other exception type escapes the helper.
void expect_message(const std::function<void()>& fn, const std::string& message) {
  try {
    fn();
    FAIL() << "expected: " << message;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// Both factors read kX, so nothing moves out of the integral. The node keeps the given root and
// the program gains no rewritten root.
TEST(CompiledMathIntegral, DependentIntegrandKeepsItsRoot) {
  CompiledMathProgram p;
  const std::int32_t f = compiled_math_source_node(p, Kind::source_density, 0, kX, 0);
  const std::int32_t g = compiled_math_source_node(p, Kind::source_survival, 1, kX, 0);
  const std::int32_t fg = compiled_math_algebra_node(p, Kind::product, {f, g}, Value::value);
  const std::int32_t root = compiled_math_make_root(p, fg);

  const std::int32_t cumulative =
      compiled_math_integral_node(p, Kind::cumulative_integral, root, kT, 0, kX);
  const CompiledMathNode& node = p.nodes[cumulative];
  EXPECT_EQ(node.kind, Kind::cumulative_integral);
  EXPECT_EQ(node.operand, root);
  EXPECT_EQ(node.time_slot, kT);
  EXPECT_EQ(node.aux_slot, -1);
  EXPECT_EQ(node.bound_slot, kX);
  EXPECT_EQ(node.children.count, 0);
  // Only the root made above exists, which shows that no inner root was created.
  EXPECT_EQ(p.roots.size(), 1u);
  // Value kind 2 is part of its key.
  EXPECT_EQ(integral_key_node(p, Kind::cumulative_integral, root, kT, 0, kX), cumulative);

  // Kernels are appended as integral nodes are interned, so the first one sits in slot 0.
  ASSERT_EQ(node.kernel_slot, 0);
  ASSERT_EQ(p.integral_kernels.size(), 1u);
  const CompiledMathIntegralKernel& kernel = p.integral_kernels[0];
  EXPECT_EQ(kernel.root, root);
  EXPECT_EQ(kernel.variable_slot, kX);
  // The integrand is a product of source values in either kind of frame.
  EXPECT_EQ(kernel.plans[0].kind, CompiledMathPlanKind::direct_product);
  EXPECT_EQ(kernel.plans[1].kind, CompiledMathPlanKind::direct_product);
  // The two factors are the density and the survival source.
  EXPECT_EQ(kernel.plans[0].factors.count, 2);
  EXPECT_TRUE(kernel.cumulative_leaves.empty());
  EXPECT_TRUE(kernel.support_leaves.empty());

  // The same integral again is the same node with the same kernel; the plain
  // kind is a different node with its own kernel.
  EXPECT_EQ(compiled_math_integral_node(p, Kind::cumulative_integral, root, kT, 0, kX),
            cumulative);
  // The kind is part of the key, so the plain integral interns separately and appends a second
  // kernel at slot 1.
  const std::int32_t plain = compiled_math_integral_node(p, Kind::integral, root, kT, 0, kX);
  EXPECT_NE(plain, cumulative);
  EXPECT_EQ(p.nodes[plain].kernel_slot, 1);
  EXPECT_EQ(p.integral_kernels.size(), 2u);
}

// A variable slot of -1 stays -1 in bound_slot, while the kernel integrates over the time slot
// passed in, here kX.
TEST(CompiledMathIntegral, KernelVariableDefaultsToTheTimeSlot) {
  CompiledMathProgram p;
  const std::int32_t f = compiled_math_source_node(p, Kind::source_density, 0, kX, 0);
  const std::int32_t root = compiled_math_make_root(p, f);
  const std::int32_t node = compiled_math_integral_node(p, Kind::integral, root, kX, 0, -1);
  EXPECT_EQ(p.nodes[node].bound_slot, -1);
  EXPECT_EQ(p.nodes[node].operand, root);
  EXPECT_EQ(p.integral_kernels[p.nodes[node].kernel_slot].variable_slot, kX);
}

// Only root 0 exists, so roots 1, -2 and 5 are all rejected. Each throws before anything is added,
// which leaves one node, an empty child pool and no kernels.
TEST(CompiledMathIntegral, UnplannedIntegrandRootIsRejected) {
  CompiledMathProgram p;
  const std::int32_t f = compiled_math_source_node(p, Kind::source_density, 0, kX, 0);
  compiled_math_make_root(p, f);
  const std::string message = "compiled integral node references an unplanned integrand root";
  expect_message([&] { integral_key_node(p, Kind::integral, 1, kT, 0, kX); }, message);
  expect_message([&] { integral_key_node(p, Kind::cumulative_integral, -2, kT, 0, kX); },
                 message);
  expect_message(
      [&] { compiled_math_integral_node(p, Kind::cumulative_integral, 5, kT, 0, kX); },
      message);
  EXPECT_EQ(p.nodes.size(), 1u);
  EXPECT_TRUE(p.child_pool.empty());
  EXPECT_TRUE(p.integral_kernels.empty());

  // An integral without an integrand root gets no kernel.
  const std::int32_t empty = integral_key_node(p, Kind::integral, -1, kT, 0, kX);
  // Root -1 is accepted as "no integrand" and yields kernel_slot -1, unlike -2.
  EXPECT_EQ(p.nodes[empty].kernel_slot, -1);
  EXPECT_TRUE(p.integral_kernels.empty());
}

// The gate compares the variable kX with the upper time kT. Inside the integral it is removed, so
// the integrand becomes a new root whose node is f itself.
TEST(CompiledMathIntegral, GateOnTheVariableIsDropped) {
  CompiledMathProgram p;
  const std::int32_t f = compiled_math_source_node(p, Kind::source_density, 0, kX, 0);
  const std::int32_t gated = compiled_math_time_gate_node(p, f, kT, kX, Value::density);
  const std::int32_t root = compiled_math_make_root(p, gated);

  const std::int32_t node =
      compiled_math_integral_node(p, Kind::cumulative_integral, root, kT, 0, kX);
  // Nothing is outside, so the requested kind stays and nothing is clamped.
  EXPECT_EQ(p.nodes[node].kind, Kind::cumulative_integral);
  const std::int32_t inner_root = p.nodes[node].operand;
  EXPECT_NE(inner_root, root);
  EXPECT_EQ(p.roots[inner_root].node, f);
  // The kernel is built on the rewritten root, not on the gated one passed in.
  EXPECT_EQ(p.integral_kernels[p.nodes[node].kernel_slot].root, inner_root);
}

// For both kinds, h (reading kT) and the constant 2 leave the integral, and the nested product g*h
// is flattened so g stays with f. The strict gate on kX is dropped. The inner integral is always
// of the plain kind.
TEST(CompiledMathIntegral, FactorsWithoutTheVariableMoveOutside) {
  for (Kind kind : {Kind::cumulative_integral, Kind::integral}) {
    SCOPED_TRACE(static_cast<int>(kind));
    CompiledMathProgram p;
    const std::int32_t f = compiled_math_source_node(p, Kind::source_density, 0, kX, 0);
    const std::int32_t g = compiled_math_source_node(p, Kind::source_cdf, 1, kX, 0);
    const std::int32_t h = compiled_math_source_node(p, Kind::source_survival, 2, kT, 0);
    const std::int32_t two = compiled_math_constant(p, 2.0);
    const std::int32_t inner = compiled_math_algebra_node(p, Kind::product, {g, h}, Value::value);
    const std::int32_t body =
        compiled_math_algebra_node(p, Kind::product, {f, inner, two}, Value::value);
    const std::int32_t gated = compiled_math_strict_time_gate_node(p, body, kT, kX, Value::value);
    const std::int32_t root = compiled_math_make_root(p, gated);

    const std::int32_t result = compiled_math_integral_node(p, kind, root, kT, 0, kX);
    std::int32_t product = result;
    // Only the cumulative kind puts a clamp_probability node above the outer product.
    if (kind == Kind::cumulative_integral) {
      ASSERT_EQ(p.nodes[result].kind, Kind::clamp_probability);
      product = children_of(p, result)[0];
    }
    ASSERT_EQ(p.nodes[product].kind, Kind::product);
    const std::vector<std::int32_t> factors = children_of(p, product);
    ASSERT_EQ(factors.size(), 3u);
    // Product children ascend by node index: h is node 2, the constant 2 is node 3, and the new
    // integral comes later.
    EXPECT_EQ(factors[0], h);
    EXPECT_EQ(factors[1], two);
    const CompiledMathNode& integral = p.nodes[factors[2]];
    EXPECT_EQ(integral.kind, Kind::integral);
    EXPECT_EQ(integral.bound_slot, kX);
    const std::int32_t inside = p.roots[integral.operand].node;
    // Interning f*g again returns the inner root's node, so that root holds exactly those two
    // factors.
    EXPECT_EQ(inside, compiled_math_algebra_node(p, Kind::product, {f, g}, Value::value));
  }
}

// Rebuilding the clamp with the cdf value kind, and the product from its own children with the
// plain kind, returns the existing nodes. This pins the value kinds used in their keys.
TEST(CompiledMathIntegral, ClampKeyOfCumulativeResult) {
  CompiledMathProgram p;
  const std::int32_t f = compiled_math_source_node(p, Kind::source_density, 0, kX, 0);
  const std::int32_t h = compiled_math_source_node(p, Kind::source_cdf, 1, kT, 0);
  const std::int32_t body = compiled_math_algebra_node(p, Kind::product, {f, h}, Value::value);
  const std::int32_t root = compiled_math_make_root(p, body);
  const std::int32_t result =
      compiled_math_integral_node(p, Kind::cumulative_integral, root, kT, 0, kX);
  const std::int32_t product = children_of(p, result)[0];
  EXPECT_EQ(compiled_math_unary_node(p, Kind::clamp_probability, product, Value::cdf), result);
  EXPECT_EQ(compiled_math_algebra_node(p, Kind::product, children_of(p, product), Value::value),
            product);
}

// With no factor reading kX, h moves out and what is left is an integral of the constant 1, so the
// result is a two-factor product.
TEST(CompiledMathIntegral, IntegrandWithoutTheVariableIntegratesOne) {
  CompiledMathProgram p;
  const std::int32_t h = compiled_math_source_node(p, Kind::source_cdf, 1, kT, 1);
  const std::int32_t root = compiled_math_make_root(p, h);
  const std::int32_t result = compiled_math_integral_node(p, Kind::integral, root, kT, 0, kX);
  const std::vector<std::int32_t> factors = children_of(p, result);
  ASSERT_EQ(factors.size(), 2u);
  EXPECT_EQ(factors[0], h);
  const CompiledMathNode& integral = p.nodes[factors[1]];
  const CompiledMathNode& one = p.nodes[p.roots[integral.operand].node];
  EXPECT_EQ(one.kind, Kind::constant);
  EXPECT_EQ(one.constant, 1.0);
}

// With scope 3, only the source of scope 3 moves outside. The scope-0 source stays inside with f,
// and the inner integral keeps scope 3.
TEST(CompiledMathIntegral, ScopedIntegralKeepsUnscopedSourcesInside) {
  CompiledMathProgram p;
  const std::int32_t f = compiled_math_source_node(p, Kind::source_density, 0, kX, 0);
  const std::int32_t unscoped = compiled_math_source_node(p, Kind::source_cdf, 1, kT, 0);
  const std::int32_t scoped = compiled_math_source_node(p, Kind::source_cdf, 2, kT, 3);
  const std::int32_t body =
      compiled_math_algebra_node(p, Kind::product, {f, unscoped, scoped}, Value::value);
  const std::int32_t root = compiled_math_make_root(p, body);

  const std::int32_t result = compiled_math_integral_node(p, Kind::integral, root, kT, 3, kX);
  const std::vector<std::int32_t> factors = children_of(p, result);
  ASSERT_EQ(factors.size(), 2u);
  EXPECT_EQ(factors[0], scoped);
  const CompiledMathNode& integral = p.nodes[factors[1]];
  EXPECT_EQ(integral.scope, 3);
  EXPECT_EQ(p.roots[integral.operand].node,
            compiled_math_algebra_node(p, Kind::product, {f, unscoped}, Value::value));

  // Without a scope the unscoped factor moves out as well.
  const std::int32_t plain = compiled_math_integral_node(p, Kind::integral, root, kT, 0, kX);
  // With scope 0, both kT sources move out, giving unscoped, scoped and the integral as three
  // factors.
  EXPECT_EQ(children_of(p, plain).size(), 3u);
}

// One row for compiled_math_depends_on_integral_scope: a builder for the node under test, the slot
// asked about, the flag argument and the expected answer.
struct DependsCase {
  const char* name;
  std::function<std::int32_t(CompiledMathProgram&)> build;
  std::int32_t slot;
  // In these cases a set flag makes scope-0 sources count as dependent whatever slot they read,
  // while scoped sources and constants do not.
  bool flag;
  bool expected;
};

TEST(CompiledMathIntegral, DependenceOnASlot) {
  // A source_cdf with operand 0; aux defaults to -1, meaning no aux slot.
  auto source = [](CompiledMathProgram& p, std::int32_t slot, std::int32_t scope,
                   std::int32_t aux = -1) {
    return compiled_math_source_node(p, Kind::source_cdf, 0, slot, scope, aux);
  };
  // Makes a root of the integrand and interns a plain, scope-0 integral up to time_slot over
  // variable.
  auto integral_over = [](CompiledMathProgram& p, std::int32_t integrand, std::int32_t time_slot,
                          std::int32_t variable) {
    const std::int32_t root = compiled_math_make_root(p, integrand);
    return integral_key_node(p, Kind::integral, root, time_slot, 0, variable);
  };
  // An integral's own time slot counts as a read. A slot bound as its variable hides reads of that
  // slot inside the integrand, and the flag does not carry into integrands.
  const std::vector<DependsCase> cases = {
      {"source at slot", [&](CompiledMathProgram& p) { return source(p, kX, 1); }, kX, false, true},
      {"source aux slot", [&](CompiledMathProgram& p) { return source(p, kT, 1, kX); }, kX, false,
       true},
      {"source elsewhere", [&](CompiledMathProgram& p) { return source(p, kT, 0); }, kX, false,
       false},
      {"unscoped source, flag", [&](CompiledMathProgram& p) { return source(p, kT, 0); }, kX, true,
       true},
      {"scoped source, flag", [&](CompiledMathProgram& p) { return source(p, kT, 2); }, kX, true,
       false},
      {"slot -1 matches nothing", [&](CompiledMathProgram& p) { return source(p, kT, 1); }, -1,
       false, false},
      {"constant", [&](CompiledMathProgram& p) { return compiled_math_constant(p, 1.0); }, kX,
       true, false},
      {"gate slot",
       [&](CompiledMathProgram& p) {
         // The gate's aux slot is kX, so the gate depends on kX even though its child reads kT.
         return compiled_math_time_gate_node(p, source(p, kT, 1), kT, kX, Value::value);
       },
       kX, false, true},
      {"gate child",
       [&](CompiledMathProgram& p) {
         // Neither gate slot is kX; the dependence comes from the child source at kX.
         return compiled_math_time_gate_node(p, source(p, kX, 1), kT, kL, Value::value);
       },
       kX, false, true},
      {"conditioned slot",
       [&](CompiledMathProgram& p) {
         // Built from a raw key with a constant child, so its time slot kX alone must make it
         // dependent.
         CompiledMathNodeKey key;
         key.kind = Kind::conditioned_cdf;
         key.operand = 0;
         key.time_slot = kX;
         key.children = {compiled_math_constant(p, 0.5)};
         return compiled_math_intern_node(p, key);
       },
       kX, false, true},
      {"deep sum",
       [&](CompiledMathProgram& p) {
         const std::int32_t a = source(p, kT, 1);
         const std::int32_t b = source(p, kX, 1);
         // Dependence is found through a clean sum and a negate down to the source at kX.
         const std::int32_t n = compiled_math_unary_node(p, Kind::negate, b, Value::value);
         return compiled_math_algebra_node(p, Kind::clean_sum, {a, n}, Value::value);
       },
       kX, false, true},
      {"integral up to slot",
       [&](CompiledMathProgram& p) { return integral_over(p, source(p, kL, 1), kX, kL); }, kX,
       false, true},
      {"slot bound inside",
       [&](CompiledMathProgram& p) { return integral_over(p, source(p, kX, 1), kT, kX); }, kX,
       false, false},
      {"integrand reads slot",
       [&](CompiledMathProgram& p) {
         const std::int32_t body = compiled_math_algebra_node(
             p, Kind::product, {source(p, kL, 1), source(p, kX, 1)}, Value::value);
         return integral_over(p, body, kT, kL);
       },
       kX, false, true},
      {"nested integrand reads slot",
       [&](CompiledMathProgram& p) {
         // The inner integral runs over slot 5 up to kX, so the outer integral over kL still
         // depends on kX through it.
         const std::int32_t inner = integral_over(p, source(p, kX, 1), kL, 5);
         return integral_over(p, inner, kT, kL);
       },
       kX, false, true},
      {"flag cleared inside integrand",
       [&](CompiledMathProgram& p) { return integral_over(p, source(p, kL, 0), kT, kL); }, kX,
       true, false},
  };
  // A fresh program per case lets each builder rely on root and node indices starting at zero.
  for (const DependsCase& c : cases) {
    SCOPED_TRACE(c.name);
    CompiledMathProgram p;
    const std::int32_t node = c.build(p);
    EXPECT_EQ(compiled_math_depends_on_integral_scope(p, node, c.slot, c.flag), c.expected);
  }
}

// Partitioning flattens nested products and sorts each factor into inside or outside. The dropped
// flag reports whether a gate on the variable was removed.
TEST(CompiledMathIntegral, PartitionSortsFactors) {
  CompiledMathProgram p;
  const std::int32_t fx = compiled_math_source_node(p, Kind::source_density, 0, kX, 1);
  const std::int32_t ht = compiled_math_source_node(p, Kind::source_cdf, 1, kT, 1);
  const std::int32_t hl = compiled_math_source_node(p, Kind::source_cdf, 2, kL, 1);
  const std::int32_t two = compiled_math_constant(p, 2.0);
  // Gate at the upper time on another slot: follows its child.
  const std::int32_t gate_out = compiled_math_time_gate_node(p, ht, kT, kL, Value::value);
  const std::int32_t gate_in = compiled_math_time_gate_node(p, fx, kT, kL, Value::value);
  // Gate comparing the variable elsewhere: inside.
  const std::int32_t gate_var = compiled_math_time_gate_node(p, hl, kL, kX, Value::value);
  // Integrals: up to the variable (inside), over the variable (outside),
  // over another slot with an integrand reading the variable (inside).
  const std::int32_t r_fx = compiled_math_make_root(p, fx);
  const std::int32_t r_hl = compiled_math_make_root(p, hl);
  const std::int32_t int_up = integral_key_node(p, Kind::integral, r_hl, kX, 0, kL);
  const std::int32_t int_over = integral_key_node(p, Kind::integral, r_fx, kT, 0, kX);
  const std::int32_t int_reads = integral_key_node(p, Kind::integral, r_fx, kT, 0, kL);
  const std::int32_t nested = compiled_math_algebra_node(
      p, Kind::product, {gate_out, gate_in, gate_var, int_up}, Value::value);
  const std::int32_t product = compiled_math_algebra_node(
      p, Kind::product, {nested, two, int_over, int_reads}, Value::value);

  std::vector<std::int32_t> inside;
  std::vector<std::int32_t> outside;
  bool dropped = false;
  compiled_math_partition_integrand(p, product, kT, kX, inside, outside, dropped, false);
  // Children are visited in index order: two(3), int_over(8), int_reads(9), then nested(10)
  // expanded as gate_out(4), gate_in(5), gate_var(6), int_up(7). That order gives both expected
  // lists.
  EXPECT_EQ(inside, (std::vector<std::int32_t>{int_reads, gate_in, gate_var, int_up}));
  // int_over binds kX as its variable, so its fx integrand does not tie it to kX.
  EXPECT_EQ(outside, (std::vector<std::int32_t>{two, int_over, gate_out}));
  EXPECT_FALSE(dropped);

  // A gate of the variable below the upper time is dropped and its child split.
  const std::int32_t both = compiled_math_algebra_node(p, Kind::product, {fx, ht}, Value::value);
  // The gate compares kX with the upper time kT and wraps a product of a kX factor and a kT
  // factor.
  const std::int32_t gate = compiled_math_time_gate_node(p, both, kT, kX, Value::value);
  inside.clear();
  outside.clear();
  compiled_math_partition_integrand(p, gate, kT, kX, inside, outside, dropped, false);
  // The flag is set true here, although it was false before the call.
  EXPECT_TRUE(dropped);
  EXPECT_EQ(inside, std::vector<std::int32_t>{fx});
  EXPECT_EQ(outside, std::vector<std::int32_t>{ht});
}

TEST(CompiledMathIntegral, GateOnTheUpperTimeStaysWhenItIsTheVariable) {
  // With the variable in the upper time's own slot, a gate reading that slot
  // varies with the variable and must stay inside.
  CompiledMathProgram p;
  const std::int32_t h = compiled_math_source_node(p, Kind::source_cdf, 1, kL, 1);
  const std::int32_t gate = compiled_math_time_gate_node(p, h, kX, kL, Value::value);
  std::vector<std::int32_t> inside;
  std::vector<std::int32_t> outside;
  bool dropped = false;
  // Here the upper time and the variable are both kX. The gate is kept whole, not dropped, and its
  // child h, reading only kL, is not split out.
  compiled_math_partition_integrand(p, gate, kX, kX, inside, outside, dropped, false);
  EXPECT_EQ(inside, std::vector<std::int32_t>{gate});
  EXPECT_TRUE(outside.empty());
  EXPECT_FALSE(dropped);
}

}  // namespace

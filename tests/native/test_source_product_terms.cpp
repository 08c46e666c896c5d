/*
 * Checks how a compiled math expression is multiplied out into flat terms, each a coefficient
 * times a list of source factors, gates, condition marks or integrals. It also checks how those
 * terms are stored as source value factors, how common factors are pulled out of them, and how
 * compile_execution_plan chooses a direct product, a term plan or a schedule. The small builders
 * intern nodes into a fresh CompiledMathProgram, and expand renders the result as strings for
 * comparison. Because node indices and the factor, gate and channel pools belong to one program,
 * each case builds its own program. Any rendered index, such as u3 or I<n>, depends on the order
 * in which nodes were interned.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "error_support.hpp"
#include "eval/math/compiled_math_integral_kernel.hpp"
#include "eval/math/compiled_math_program.hpp"
#include "eval/math/source_product_program.hpp"
#include "source_product_test_support.hpp"

namespace tervalen_test {
namespace {

using namespace tervalen::eval::detail;
using Kind = CompiledMathNodeKind;
using Value = CompiledMathValueKind;
using Strings = std::vector<std::string>;

constexpr std::int32_t kT = 0;  // the observed time
constexpr std::int32_t kX = 3;  // an integration variable
constexpr std::int32_t kL = 4;  // a latent time

// F, S and f each intern one source node of CDF, survival or density kind for a source at a time
// slot and scope. These render as F<source>(t<slot>), and a nonzero scope adds ";#<scope>", as in
// F2(t4;#5).
std::int32_t F(CompiledMathProgram& p, int source, std::int32_t slot = kT, std::int32_t scope = 0) {
  return compiled_math_source_node(p, Kind::source_cdf, source, slot, scope);
}
std::int32_t S(CompiledMathProgram& p, int source, std::int32_t slot = kT, std::int32_t scope = 0) {
  return compiled_math_source_node(p, Kind::source_survival, source, slot, scope);
}
std::int32_t f(CompiledMathProgram& p, int source, std::int32_t slot = kT, std::int32_t scope = 0) {
  return compiled_math_source_node(p, Kind::source_density, source, slot, scope);
}
// mul and add build product and sum nodes of value kind, while unary wraps a single child as
// complement, negate or clamp_probability.
std::int32_t mul(CompiledMathProgram& p, std::vector<std::int32_t> children) {
  return compiled_math_algebra_node(p, Kind::product, std::move(children), Value::value);
}
std::int32_t add(CompiledMathProgram& p, std::vector<std::int32_t> children) {
  return compiled_math_algebra_node(p, Kind::sum, std::move(children), Value::value);
}
std::int32_t unary(CompiledMathProgram& p, Kind kind, std::int32_t child) {
  return compiled_math_unary_node(p, kind, child, Value::value);
}
// A node interned as given, so malformed shapes can be built.
std::int32_t raw(CompiledMathProgram& p, Kind kind, std::vector<std::int32_t> children,
                 std::int32_t operand = -1) {
  // Fills the key by hand instead of calling the checking constructors, so a sum or gate with no
  // children, or a complement with two, reaches the expander as built.
  CompiledMathNodeKey key;
  key.kind = kind;
  key.operand = operand;
  key.children = std::move(children);
  return compiled_math_intern_node(p, key);
}

// ok is the expander's return value, clean is its output flag, and terms holds one rendered string
// per term: the coefficient, then the factors.
struct Expansion {
  bool ok = false;
  bool clean = false;
  Strings terms;
};

// Always starts from an empty build list and renders it even when expansion fails, so callers must
// look at ok before trusting terms.
Expansion expand(const CompiledMathProgram& p, std::int32_t node, double coefficient = 1.0,
                 bool allow_select = false) {
  Expansion e;
  std::vector<CompiledMathSourceProductTermBuild> builds;
  e.ok = compiled_math_expand_source_product_terms(p, node, coefficient, allow_select, builds,
                                                   e.clean);
  e.terms = render_builds(p, builds);
  return e;
}

// One table row: build makes the root in an empty program, coefficient scales every term, and
// allow_select lets availability selects expand. The last three fields are the expected results.
struct ExpansionCase {
  std::string name;
  std::function<std::int32_t(CompiledMathProgram&)> build;
  double coefficient;
  bool allow_select;
  bool ok;
  bool clean;
  Strings terms;
};

TEST(SourceProductTerms, ExpansionByNodeKind) {
  // Reading the first rows: constant 0.25 under coefficient 4 gives one factorless term rendered
  // "1". A zero constant gives no terms at all. The complement of F0 under 2.5 is 2.5·(1 − F0),
  // which renders as "2.5" and "-2.5 F0(t0)".
  const std::vector<ExpansionCase> cases = {
      {"constant", [](CompiledMathProgram& p) { return compiled_math_constant(p, 0.25); }, 4.0,
       false, true, false, {"1"}},
      {"zero constant", [](CompiledMathProgram& p) { return compiled_math_constant(p, 0.0); },
       1.0, false, true, false, {}},
      {"source", [](CompiledMathProgram& p) { return F(p, 2, kL, 5); }, 1.5, false, true, false,
       {"1.5 F2(t4;#5)"}},
      {"complement", [](CompiledMathProgram& p) { return unary(p, Kind::complement, F(p, 0)); },
       2.5, false, true, false, {"2.5", "-2.5 F0(t0)"}},
      {"negate", [](CompiledMathProgram& p) { return unary(p, Kind::negate, f(p, 1)); }, 1.0,
       false, true, false, {"-1 f1(t0)"}},
      {"clamp cleans",
       [](CompiledMathProgram& p) { return unary(p, Kind::clamp_probability, F(p, 0)); }, 1.0,
       false, true, true, {"1 F0(t0)"}},
      {"sum", [](CompiledMathProgram& p) { return add(p, {F(p, 0), S(p, 1)}); }, -1.0, false,
       true, false, {"-1 F0(t0)", "-1 S1(t0)"}},
      {"clean sum keeps order and cleans",
       [](CompiledMathProgram& p) {
         // The nodes are made in the order a, b but passed as b, a, so the expected S1-before-F0
         // shows that clean_sum keeps its listed order.
         const std::int32_t a = F(p, 0);
         const std::int32_t b = S(p, 1);
         return compiled_math_algebra_node(p, Kind::clean_sum, {b, a}, Value::value);
       },
       1.0, false, true, true, {"1 S1(t0)", "1 F0(t0)"}},
      {"product of sums is distributive, first factor major",
       [](CompiledMathProgram& p) {
         // 2·(F0 + F1)(S2 + S3 + 3) yields six terms. Each term of the first factor pairs with
         // every term of the second before the next one starts, and the constant folds into the
         // coefficient as 2·3 = 6.
         const std::int32_t a = add(p, {F(p, 0), F(p, 1)});
         const std::int32_t b = add(p, {S(p, 2), S(p, 3), compiled_math_constant(p, 3.0)});
         return mul(p, {a, b});
       },
       2.0, false, true, false,
       {"2 F0(t0) S2(t0)", "2 F0(t0) S3(t0)", "6 F0(t0)", "2 F1(t0) S2(t0)", "2 F1(t0) S3(t0)",
        "6 F1(t0)"}},
      {"product with a zero factor is empty",
       [](CompiledMathProgram& p) { return mul(p, {F(p, 0), compiled_math_constant(p, 0.0)}); },
       1.0, false, true, false, {}},
      {"x times x keeps both factors",
       [](CompiledMathProgram& p) {
         // Passing the same node index twice keeps two factors, so repeats are never merged into a
         // power.
         const std::int32_t x = F(p, 0);
         return mul(p, {x, x});
       },
       1.0, false, true, false, {"1 F0(t0) F0(t0)"}},
      {"gate goes to every term",
       [](CompiledMathProgram& p) {
         // Both sources read the latent slot kL, which the gate compares against kT, so every term
         // of the sum carries [t4<=t0].
         const std::int32_t s = add(p, {F(p, 0, kL), S(p, 1, kL)});
         return compiled_math_time_gate_node(p, s, kT, kL, Value::value);
       },
       1.0, false, true, false, {"1 F0(t4) [t4<=t0]", "1 S1(t4) [t4<=t0]"}},
      {"nested gates, inner first",
       [](CompiledMathProgram& p) {
         // A strict gate sits inside a non-strict one, and the term lists the inner condition
         // [t4<t3] before the outer [t3<=t0].
         const std::int32_t inner =
             compiled_math_strict_time_gate_node(p, F(p, 0, kL), kX, kL, Value::value);
         return compiled_math_time_gate_node(p, inner, kT, kX, Value::value);
       },
       1.0, false, true, false, {"1 F0(t4) [t4<t3] [t3<=t0]"}},
      {"conditioned density",
       [](CompiledMathProgram& p) { return raw(p, Kind::conditioned_density, {f(p, 0)}, 7); },
       1.0, false, true, false, {"1 f0(t0) u1:0"}},
      {"conditioned CDF adds the completed term",
       [](CompiledMathProgram& p) {
         // The sum is node 2 and the conditioned node is 3, hence the marks u3. The sum's two
         // terms get u3:0, and one extra term with no source factor and mark u3:1 is appended, all
         // scaled by 3.
         return raw(p, Kind::conditioned_cdf, {add(p, {F(p, 0), F(p, 1)})}, 7);
       },
       3.0, false, true, false, {"3 F0(t0) u3:0", "3 F1(t0) u3:0", "3 u3:1"}},
      {"select without permission",
       [](CompiledMathProgram& p) {
         // The select fails unless allow_select is set; when it is allowed, as in the next row, it
         // contributes only its first branch.
         return compiled_math_availability_select_node(p, 0, 1, F(p, 0), F(p, 1));
       },
       1.0, false, false, false, {}},
      {"select takes its first branch",
       [](CompiledMathProgram& p) {
         return compiled_math_availability_select_node(p, 0, 1, F(p, 0), F(p, 1));
       },
       1.0, true, true, false, {"1 F0(t0)"}},
      {"select inside a product",
       [](CompiledMathProgram& p) {
         // With allow_select false, a select anywhere inside a product fails the whole expansion.
         const std::int32_t s = compiled_math_availability_select_node(p, 0, 1, F(p, 0), F(p, 1));
         return mul(p, {S(p, 2), s});
       },
       1.0, false, false, false, {}},
      {"sum without children",
       [](CompiledMathProgram& p) { return raw(p, Kind::sum, {}); }, 1.0, false, false, false,
       {}},
      {"complement of two children",
       [](CompiledMathProgram& p) { return raw(p, Kind::complement, {F(p, 0), F(p, 1)}); }, 1.0,
       false, false, false, {}},
      {"gate without a child",
       [](CompiledMathProgram& p) { return raw(p, Kind::time_gate, {}); }, 1.0, false, false,
       false, {}},
      {"integral without kernel",
       [](CompiledMathProgram& p) { return raw(p, Kind::integral, {}, -1); }, 1.0, false, false,
       false, {}},
  };
  // clean and terms are compared only for rows expected to succeed, since a failed expansion's
  // outputs are not specified here.
  for (const ExpansionCase& c : cases) {
    CompiledMathProgram p;
    const std::int32_t node = c.build(p);
    const Expansion e = expand(p, node, c.coefficient, c.allow_select);
    EXPECT_EQ(e.ok, c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(e.clean, c.clean) << c.name;
    EXPECT_EQ(e.terms, c.terms) << c.name;
  }
  // Only node 0 exists, so both -1 and 1 lie outside the node arena and must be rejected.
  CompiledMathProgram p;
  F(p, 0);
  EXPECT_FALSE(expand(p, -1).ok);
  EXPECT_FALSE(expand(p, 1).ok);
}

TEST(SourceProductTerms, ExpansionStopsAtTheTermLimit) {
  // A product of n complements multiplies out to 2^n terms.
  for (int n : {10, 11}) {
    // n = 10 gives 1024 terms and n = 11 gives 2048. The expectation is computed from
    // kCompiledMathMaxSourceProductTerms rather than assuming which side of the limit each n falls
    // on.
    CompiledMathProgram p;
    std::vector<std::int32_t> factors;
    for (int i = 0; i < n; ++i) factors.push_back(unary(p, Kind::complement, F(p, i)));
    const std::int32_t product = mul(p, factors);
    std::vector<CompiledMathSourceProductTermBuild> builds;
    bool clean = false;
    const bool ok =
        compiled_math_expand_source_product_terms(p, product, 1.0, false, builds, clean);
    EXPECT_EQ(ok, (std::size_t{1} << n) <= kCompiledMathMaxSourceProductTerms) << n;
    if (ok) EXPECT_EQ(builds.size(), std::size_t{1} << n);
    // A sum of such products is limited the same way.
    const std::int32_t half = mul(p, std::vector<std::int32_t>(factors.begin(), factors.end() - 1));
    EXPECT_EQ(compiled_math_expand_source_product_terms(p, add(p, {half, half}), 1.0, false, builds,
                                                        clean),
              ok)
        << n;
    CompiledMathExecutionPlan plan;
    // When the expansion is rejected, the plan falls back to a schedule instead of failing.
    compile_execution_plan(p, product, 0, 1, plan);
    EXPECT_EQ(plan.kind, ok ? CompiledMathPlanKind::source_product_terms
                            : CompiledMathPlanKind::schedule)
        << n;
  }
}

TEST(SourceProductTerms, IntegralsAreFactorsOfTheirOwn) {
  CompiledMathProgram p;
  // The integrand is made a root before the integral node refers to it. The ASSERT below confirms
  // the integral node was not turned into some other kind.
  const std::int32_t integrand = compiled_math_make_root(p, mul(p, {f(p, 0, kX), S(p, 1, kX)}));
  const std::int32_t integral =
      compiled_math_integral_node(p, Kind::cumulative_integral, integrand, kT, 0, kX);
  ASSERT_EQ(p.nodes[integral].kind, Kind::cumulative_integral);
  const std::int32_t node = unary(p, Kind::complement, mul(p, {S(p, 2), integral}));
  const Expansion e = expand(p, node);
  ASSERT_TRUE(e.ok);
  EXPECT_EQ(e.terms, (Strings{"1", "-1 S2(t0) I" + std::to_string(integral)}));
}

TEST(SourceProductTerms, CollectionStoresFactorsWithoutChannels) {
  CompiledMathProgram p;
  const std::int32_t s = F(p, 2, kL, 5);
  // The survival of source 1 reads kX with kL as aux slot and is gated kX against kT; it renders
  // as S1(t3,t4) [t3<=t0].
  const std::int32_t gated = compiled_math_time_gate_node(
      p, compiled_math_source_node(p, Kind::source_survival, 1, kX, 0, kL), kT, kX, Value::value);
  const std::int32_t node = add(p, {s, gated});
  std::vector<CompiledMathSourceProductTerm> terms;
  bool clean = false;
  // Unlike expansion, collection writes each factor into p.source_value_factors at once. Two
  // single-factor terms give two entries.
  ASSERT_TRUE(compiled_math_collect_source_product_terms(p, node, 1.0, false, terms, clean));
  ASSERT_EQ(terms.size(), 2u);
  ASSERT_EQ(p.source_value_factors.size(), 2u);
  const CompiledMathSourceValueFactor& a = p.source_value_factors[0];
  EXPECT_EQ(a.source, 2);
  EXPECT_EQ(a.scope, 5);
  EXPECT_EQ(a.time_slot, kL);
  // A plain source stores aux_slot -1 and channel -1, since channels are assigned only when a plan
  // is compiled (see the channel tests).
  EXPECT_EQ(a.aux_slot, -1);
  EXPECT_EQ(a.kind, Kind::source_cdf);
  EXPECT_EQ(a.channel, -1);
  EXPECT_EQ(render_term(p, terms[0]), "1 F2(t4;#5)");
  EXPECT_EQ(render_term(p, terms[1]), "1 S1(t3,t4) [t3<=t0]");
  // The gate node is recorded once in source_product_gates, apart from the factors.
  EXPECT_EQ(p.source_product_gates, (std::vector<std::int32_t>{gated}));
  // Terms are returned, not yet pooled.
  EXPECT_TRUE(p.source_product_terms.empty());
}

TEST(SourceProductTerms, ZeroCollectsToOneEmptyTerm) {
  CompiledMathProgram p;
  const std::int32_t zero = mul(p, {F(p, 0), compiled_math_constant(p, 0.0)});
  std::vector<CompiledMathSourceProductTerm> terms;
  bool clean = false;
  // Expanding a zero returns no terms, but collecting it returns one term with coefficient 0 and
  // no factors; plans render this as "terms:  | 0".
  ASSERT_TRUE(compiled_math_collect_source_product_terms(p, zero, 1.0, false, terms, clean));
  ASSERT_EQ(terms.size(), 1u);
  EXPECT_EQ(terms[0].coefficient, 0.0);
  EXPECT_EQ(terms[0].factors.count, 0);
  EXPECT_TRUE(p.source_value_factors.empty());
}

TEST(SourceProductTerms, FailedCollectionStoresNothing) {
  CompiledMathProgram p;
  const std::int32_t select = compiled_math_availability_select_node(p, 0, 1, F(p, 0), F(p, 1));
  const std::int32_t node = add(p, {F(p, 2), select});
  std::vector<CompiledMathSourceProductTerm> terms;
  bool clean = false;
  // F2 is a valid factor met before the select fails, yet the pool stays empty, so a failed
  // collection leaves nothing behind.
  EXPECT_FALSE(compiled_math_collect_source_product_terms(p, node, 1.0, false, terms, clean));
  EXPECT_TRUE(terms.empty());
  EXPECT_TRUE(p.source_value_factors.empty());
}

TEST(SourceProductTerms, OnlySourceNodesAreValueFactors) {
  CompiledMathProgram p;
  CompiledMathSourceProductTermBuild build;
  build.values = {F(p, 0), mul(p, {F(p, 0), F(p, 1)})};
  // The product node trips the check even though the first value, F0, is a source, and F0 is not
  // stored either.
  EXPECT_EQ(thrown_message([&] { compiled_math_store_source_product_term(p, build); }),
            "source-product integral factor is not a planned source value");
  EXPECT_TRUE(p.source_value_factors.empty());
  // An index past the node arena gets the same message as a node that is not a source.
  build.values = {F(p, 0), 99};
  EXPECT_EQ(thrown_message([&] { compiled_math_store_source_product_term(p, build); }),
            "source-product integral factor is not a planned source value");
}

// Terms stored from lists of source nodes, for the common-factor tests.
std::vector<CompiledMathSourceProductTerm> store_terms(
    CompiledMathProgram& p, const std::vector<std::vector<std::int32_t>>& values) {
  // Each inner list becomes one term, whose factors store appends to p.source_value_factors in the
  // given order.
  std::vector<CompiledMathSourceProductTerm> terms;
  for (const auto& v : values) {
    CompiledMathSourceProductTermBuild build;
    build.values = v;
    terms.push_back(compiled_math_store_source_product_term(p, build));
  }
  return terms;
}

TEST(SourceProductTerms, CommonFactorsLeaveEveryTermOnce) {
  CompiledMathProgram p;
  const std::int32_t a = F(p, 0);
  const std::int32_t b = S(p, 1);
  const std::int32_t c = f(p, 2);
  const std::int32_t b_density = f(p, 1);
  const std::int32_t b_scoped = S(p, 1, kT, 4);
  // Something stored before belongs to another plan and stays.
  store_terms(p, {{c}});
  const std::int32_t first = static_cast<std::int32_t>(p.source_value_factors.size());
  // The terms are {S1, F0, f2, F0}, {F0, S1#4, S1, F0, f1} and {F0, F0, S1}. Counted as multisets,
  // S1 is in each once and F0 twice. S1#4 differs by scope and f1 by kind, so neither counts.
  std::vector<CompiledMathSourceProductTerm> terms =
      store_terms(p, {{b, a, c, a}, {a, b_scoped, b, a, b_density}, {a, a, b}});
  CompiledMathExecutionPlan plan;
  compiled_math_extract_common_source_factors(p, terms, first, plan);
  // The common factors come out in first-term order, with F0 taken twice because every term holds
  // it twice.
  EXPECT_EQ(render_factor_span(p, plan.factors), "S1(t0) F0(t0) F0(t0)");
  EXPECT_EQ(plan.factors.offset, first);
  EXPECT_EQ(render_term(p, terms[0]), "1 f2(t0)");
  EXPECT_EQ(render_term(p, terms[1]), "1 S1(t0;#4) f1(t0)");
  EXPECT_EQ(render_term(p, terms[2]), "1");
  // Three common factors plus the leftovers (1 + 2 + 0) give six entries from first, while entry 0
  // is unchanged.
  EXPECT_EQ(p.source_value_factors.size(), static_cast<std::size_t>(first + 6));
  EXPECT_EQ(render_factor(p.source_value_factors[0]), "f2(t0)");
}

TEST(SourceProductTerms, CommonFactorsNeedTwoTermsAndAMatchInEach) {
  CompiledMathProgram p;
  const std::int32_t a = F(p, 0);
  const std::int32_t b = S(p, 1);
  {
    // A single term has nothing to share with, so no factor is extracted and the term stays whole.
    std::vector<CompiledMathSourceProductTerm> terms = store_terms(p, {{a, b}});
    CompiledMathExecutionPlan plan;
    compiled_math_extract_common_source_factors(p, terms, 0, plan);
    EXPECT_EQ(plan.factors.count, 0);
    EXPECT_EQ(render_term(p, terms[0]), "1 F0(t0) S1(t0)");
  }
  {
    const std::int32_t first = static_cast<std::int32_t>(p.source_value_factors.size());
    // S1 is missing from the third term and F0 from the second, so no factor is in every term.
    std::vector<CompiledMathSourceProductTerm> terms = store_terms(p, {{a, b}, {b}, {a}});
    CompiledMathExecutionPlan plan;
    compiled_math_extract_common_source_factors(p, terms, first, plan);
    EXPECT_EQ(plan.factors.count, 0);
    EXPECT_EQ(render_term(p, terms[0]), "1 F0(t0) S1(t0)");
    EXPECT_EQ(render_term(p, terms[1]), "1 S1(t0)");
    EXPECT_EQ(render_term(p, terms[2]), "1 F0(t0)");
  }
}

// mode goes straight to compile_execution_plan. plan is the render_plan string: "direct:
// <factors>", "terms: <common> | <term> | ...", or "schedule".
struct PlanCase {
  std::string name;
  std::function<std::int32_t(CompiledMathProgram&)> build;
  int mode;
  std::string plan;
};

TEST(SourceProductPlans, PlanKindFollowsTheExpansion) {
  // In these rows a direct plan appears only for one term with coefficient 1 and no gate or mark.
  // Scaled, zero, complement, gated and conditioned roots all become term plans. A select
  // schedules in mode 0 but plans its first branch directly in mode 1.
  const std::vector<PlanCase> cases = {
      {"single CDF", [](CompiledMathProgram& p) { return F(p, 0); }, 0, "direct: F0(t0)"},
      {"product",
       [](CompiledMathProgram& p) { return mul(p, {f(p, 0), S(p, 1), S(p, 2)}); }, 0,
       "direct: f0(t0) S1(t0) S2(t0)"},
      {"constant one", [](CompiledMathProgram& p) { return compiled_math_constant(p, 1.0); }, 0,
       "direct: "},
      {"zero", [](CompiledMathProgram& p) { return compiled_math_constant(p, 0.0); }, 0,
       "terms:  | 0"},
      {"scaled", [](CompiledMathProgram& p) { return mul(p, {compiled_math_constant(p, 2.0), F(p, 0)}); },
       0, "terms:  | 2 F0(t0)"},
      {"complement", [](CompiledMathProgram& p) { return unary(p, Kind::complement, F(p, 0)); },
       0, "terms:  | 1 | -1 F0(t0)"},
      {"clamped product",
       [](CompiledMathProgram& p) {
         return unary(p, Kind::clamp_probability, mul(p, {F(p, 0), F(p, 1)}));
       },
       0, "direct: F0(t0) F1(t0) clean"},
      {"common factor",
       [](CompiledMathProgram& p) { return mul(p, {S(p, 2), add(p, {f(p, 0), f(p, 1)})}); }, 1,
       "terms: S2(t0) | 1 f0(t0) | 1 f1(t0)"},
      {"time gate",
       [](CompiledMathProgram& p) {
         return compiled_math_time_gate_node(p, F(p, 0, kL), kT, kL, Value::value);
       },
       0, "terms:  | 1 F0(t4) [t4<=t0]"},
      {"select in mode 0",
       [](CompiledMathProgram& p) {
         return compiled_math_availability_select_node(p, 0, 1, F(p, 0), F(p, 1));
       },
       0, "schedule"},
      {"select in mode 1",
       [](CompiledMathProgram& p) {
         return compiled_math_availability_select_node(p, 0, 1, F(p, 0), F(p, 1));
       },
       1, "direct: F0(t0)"},
      {"conditioned",
       [](CompiledMathProgram& p) { return raw(p, Kind::conditioned_cdf, {F(p, 0)}, 2); }, 0,
       "terms:  | 1 F0(t0) u1:0 | 1 u1:1"},
  };
  for (const PlanCase& c : cases) {
    CompiledMathProgram p;
    const std::int32_t node = c.build(p);
    CompiledMathExecutionPlan plan;
    // kind and finite_check are preset to stale values, so the checks below show that compiling
    // overwrites them.
    plan.kind = CompiledMathPlanKind::direct_product;
    plan.finite_check = 1;
    compile_execution_plan(p, node, 0, c.mode, plan);
    EXPECT_EQ(render_plan(p, plan), c.plan) << c.name;
    EXPECT_EQ(plan.ops.count, 0) << c.name;
    EXPECT_EQ(plan.finite_check, 0) << c.name;
  }
}

TEST(SourceProductPlans, IntegralRootsGetTermPlans) {
  CompiledMathProgram p;
  const std::int32_t integrand = compiled_math_make_root(p, mul(p, {f(p, 0, kX), S(p, 1, kX)}));
  const std::int32_t integral =
      compiled_math_integral_node(p, Kind::cumulative_integral, integrand, kT, 0, kX);
  CompiledMathExecutionPlan plan;
  compile_execution_plan(p, integral, 0, 0, plan);
  // An integral at the root is planned as one term whose only factor is the integral itself.
  EXPECT_EQ(render_plan(p, plan), "terms:  | 1 I" + std::to_string(integral));
}

TEST(SourceProductPlans, UnexpandableNodeLeavesThePoolsAsTheyWere) {
  CompiledMathProgram p;
  const std::int32_t select = compiled_math_availability_select_node(p, 0, 1, F(p, 0), F(p, 1));
  const std::int32_t gated = compiled_math_time_gate_node(p, F(p, 2, kL), kT, kL, Value::value);
  const std::int32_t cond = raw(p, Kind::conditioned_cdf, {F(p, 3)}, 1);
  // Each part expands in mode 1, but in mode 0 the select inside the product fails after the gate
  // and condition may already have been collected.
  const std::int32_t node = add(p, {gated, cond, mul(p, {S(p, 4), select})});
  CompiledMathExecutionPlan before;
  // A prior plan fills the pools first, so the size checks compare against pools that are not
  // empty.
  compile_execution_plan(p, F(p, 5), 0, 0, before);
  const CompiledMathProgram copy = p;

  CompiledMathExecutionPlan plan;
  plan.kind = CompiledMathPlanKind::direct_product;
  plan.clean = 1;
  // Stale fields are set so the checks show that the schedule fallback clears them.
  plan.terms = {3, 4};
  compile_execution_plan(p, node, 0, 0, plan);
  EXPECT_EQ(plan.kind, CompiledMathPlanKind::schedule);
  EXPECT_EQ(plan.factors.count, 0);
  EXPECT_EQ(plan.terms.offset, 0);
  EXPECT_EQ(plan.terms.count, 0);
  EXPECT_EQ(plan.clean, 0);
  // Every pool must be back at its size from before the failed compile.
  EXPECT_EQ(p.source_value_factors.size(), copy.source_value_factors.size());
  EXPECT_EQ(p.source_product_channels.size(), copy.source_product_channels.size());
  EXPECT_EQ(p.source_product_gates.size(), copy.source_product_gates.size());
  EXPECT_EQ(p.source_product_integrals.size(), copy.source_product_integrals.size());
  EXPECT_EQ(p.source_product_upper_factors.size(), copy.source_product_upper_factors.size());
  EXPECT_EQ(p.source_product_terms.size(), copy.source_product_terms.size());

  // Without lane codes the same node expands.
  compile_execution_plan(p, node, 0, 1, plan);
  // The select gives its first branch F0, and the conditioned node gives two terms marked with its
  // own node index.
  EXPECT_EQ(plan.kind, CompiledMathPlanKind::source_product_terms);
  EXPECT_EQ(render_plan(p, plan),
            "terms:  | 1 F2(t4) [t4<=t0] | 1 F3(t0) u" + std::to_string(cond) + ":0 | 1 u" +
                std::to_string(cond) + ":1 | 1 F0(t0) S4(t0)");
}

// Renders the channels from index first as source plus slot suffix, then mask m, program p and
// status s.
std::vector<std::string> render_channels(const CompiledMathProgram& p, std::size_t first = 0) {
  std::vector<std::string> out;
  for (std::size_t c = first; c < p.source_product_channels.size(); ++c) {
    const CompiledMathSourceProductChannel& ch = p.source_product_channels[c];
    out.push_back(std::to_string(ch.source) + render_slot_suffix(ch.time_slot, ch.aux_slot, ch.scope) +
                  " m" + std::to_string(ch.mask) + " p" + std::to_string(ch.program) + " s" +
                  std::to_string(ch.status));
  }
  return out;
}

TEST(SourceProductPlans, ChannelsGroupFactorsOfOnePlan) {
  CompiledMathProgram p;
  // F0 and S0 at t0 share a channel; f0 at t4, S0 at (t0, t4) and the scoped
  // F0 do not.
  const std::int32_t node =
      add(p, {F(p, 0), mul(p, {S(p, 0), f(p, 1)}), f(p, 0, kL),
              compiled_math_source_node(p, Kind::source_survival, 0, kT, 0, kL), F(p, 0, kT, 3),
              f(p, 1)});
  // The seven factors are F0, S0, f1, f0(t4), S0(t0,t4), F0#3 and f1. By the masks shown, density
  // is 1, CDF 2 and survival 4. F0 and S0 at t0 share one channel with 2|4 = 6, and the two f1
  // share one, which makes five channels.
  CompiledMathExecutionPlan plan;
  compile_execution_plan(p, node, 0, 0, plan);
  ASSERT_EQ(plan.kind, CompiledMathPlanKind::source_product_terms);
  EXPECT_EQ(render_channels(p), (Strings{"0(t0) m6 p-1 s0", "1(t0) m1 p-1 s0", "0(t4) m1 p-1 s0",
                                         "0(t0,t4) m4 p-1 s0", "0(t0;#3) m2 p-1 s0"}));
  std::vector<std::int32_t> channels;
  for (const CompiledMathSourceValueFactor& factor : p.source_value_factors) {
    channels.push_back(factor.channel);
  }
  EXPECT_EQ(channels.size(), 7u);

  // A second plan of the same node makes channels of its own; a default
  // scope replaces scope 0 but not scope 3.
  const std::size_t first = p.source_product_channels.size();
  // A second plan with scope 6 appends its own five channels: scope 0 is replaced by 6, but F0#3
  // keeps scope 3.
  compile_execution_plan(p, node, 6, 1, plan);
  EXPECT_EQ(render_channels(p, first),
            (Strings{"0(t0;#6) m6 p-1 s0", "1(t0;#6) m1 p-1 s0", "0(t4;#6) m1 p-1 s0",
                     "0(t0,t4;#6) m4 p-1 s0", "0(t0;#3) m2 p-1 s0"}));
  // The factors from index 7 on belong to the second plan and must point only at channels appended
  // by it.
  for (std::size_t i = 7; i < p.source_value_factors.size(); ++i) {
    EXPECT_GE(p.source_value_factors[i].channel, static_cast<std::int32_t>(first));
  }
  // The factors keep their own scope.
  EXPECT_EQ(p.source_value_factors[7].scope, 0);
}

TEST(SourceProductPlans, KernelsPlanTheirIntegrandUnderTheirScope) {
  CompiledMathProgram p;
  // The select's first branch is S2 at kX, which in mode 1 joins f0 and S1#2 as a direct factor.
  const std::int32_t select = compiled_math_availability_select_node(p, 0, 1, S(p, 2, kX), F(p, 2, kX));
  const std::int32_t integrand = compiled_math_make_root(p, mul(p, {f(p, 0, kX), S(p, 1, kX, 2), select}));
  const std::size_t first = p.source_product_channels.size();
  // Making the integral node compiles its kernel's plans, which append their channels after first.
  const std::int32_t integral =
      compiled_math_integral_node(p, Kind::integral, integrand, kT, 5, kX);
  const CompiledMathIntegralKernel& kernel =
      p.integral_kernels[static_cast<std::size_t>(p.nodes[integral].kernel_slot)];
  // plans[0] is compiled in mode 0, where the select forces a schedule, and plans[1] in mode 1,
  // where the select's first branch leads.
  EXPECT_EQ(render_plan(p, kernel.plans[0]), "schedule");
  EXPECT_EQ(render_plan(p, kernel.plans[1]), "direct: S2(t3) f0(t3) S1(t3;#2)");
  // The kernel scope 5 replaces scope 0 for S2 and f0, while S1 keeps its own scope 2.
  EXPECT_EQ(render_channels(p, first),
            (Strings{"2(t3;#5) m4 p-1 s0", "0(t3;#5) m1 p-1 s0", "1(t3;#2) m4 p-1 s0"}));

  // A scope of -1 plans like scope 0.
  const std::int32_t unscoped = compiled_math_integral_node(p, Kind::integral, integrand, kT, -1, kX);
  const CompiledMathIntegralKernel& other =
      p.integral_kernels[static_cast<std::size_t>(p.nodes[unscoped].kernel_slot)];
  EXPECT_EQ(render_plan(p, other.plans[1]), "direct: S2(t3) f0(t3) S1(t3;#2)");
  // The last three channels come from the unscoped kernel; the first of them, for S2, has scope 0
  // rather than -1.
  EXPECT_EQ(p.source_product_channels[p.source_product_channels.size() - 3].scope, 0);
}

}  // namespace
}  // namespace tervalen_test

/*
 * Tests the region builders of exact expression lowering. Models are written as text, prepared
 * through the shared support, and each builder's region is printed with describe and compared with
 * fixed strings. In the printed form, cells are joined by " | ", each begins with "1:", "" is a
 * region with no cells, "1:" a cell that always holds, and "failed" a builder that returned false.
 * The first group pins structure: collapsibility, latent times taken (seen through next_time),
 * guards, guard sets, symbolic transitions, coincidence and support overlap. The second group
 * evaluates every builder's region on random finishing times and compares it with brute-force
 * readings of the expression, skipping readings that hit a tie.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "error_support.hpp"
#include "eval/exact/exact_expr_regions.hpp"
#include "eval/exact/exact_region_algebra.hpp"
#include "exact_test_support.hpp"
#include "order_region_test_support.hpp"
#include "projection_test_support.hpp"
#include "region_truth_support.hpp"

namespace tervalen {
namespace {

using eval::detail::ExactExprKernel;
using eval::detail::ExactOrderRegionBuilder;
using eval::detail::ExactOrderRegionExpr;
using eval::detail::ExactOrderRegionExprValueFactor;
using eval::detail::ExactSymbolicTransitionScenario;
using eval::detail::ExactSymbolicTransitionTime;
using eval::detail::ExactTransitionGuard;
using eval::detail::ExactTransitionGuardSet;
using eval::detail::ExactTransitionGuardKind;
using eval::detail::ExactVariantBuildState;
using order_region_test::cell_of;
using order_region_test::describe;
using region_truth::ExprTruth;
using region_truth::kNever;
using region_truth::RegionSample;
using semantic::ExprKind;
using testing_support::ModelBuilder;

namespace ex = eval::detail;

// ---------------------------------------------------------------------------
// Models written as text: leaves A-E (sources 0-4), P a pool over D and E
// (source 5), and(...), or(...), guard(reference,blocker), not(x), true, never.

class ExprParser {
 public:
  // The builder is borrowed, not owned, and must outlive the parser.
  ExprParser(ModelBuilder* b, const std::string& text) : b_(b), text_(text) {}

  // Parses the whole text and rejects anything left over after one complete expression.
  int parse() {
    const int node = expr();
    if (pos_ != text_.size()) throw std::runtime_error("trailing text in '" + text_ + "'");
    return node;
  }

 private:
  // Reads a run of letters as the word; a single A-E maps to sources 0-4. Spaces are not skipped,
  // so "and(A, B)" reads an empty word after the comma and throws at the expected '('.
  int expr() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && std::isalpha(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    const std::string word = text_.substr(start, pos_ - start);
    if (word.size() == 1 && word[0] >= 'A' && word[0] <= 'E') return b_->ev(word[0] - 'A');
    if (word == "P") return b_->event(testing_support::pool_ref(0));
    if (word == "true") return b_->yes();
    if (word == "never") return b_->never();
    // Any other word must be followed by a parenthesised argument list. Arity is checked only for
    // not (one) and guard (two), and only after the arguments are parsed.
    const std::vector<std::int32_t> args = arguments();
    if (word == "and") return b_->all(args);
    if (word == "or") return b_->any(args);
    if (word == "not" && args.size() == 1) return b_->negate(args[0]);
    if (word == "guard" && args.size() == 2) return b_->guard(args[0], args[1]);
    throw std::runtime_error("bad expression '" + text_ + "'");
  }

  // At least one argument, separated by commas with no spaces.
  std::vector<std::int32_t> arguments() {
    std::vector<std::int32_t> args;
    expect('(');
    args.push_back(expr());
    while (pos_ < text_.size() && text_[pos_] == ',') {
      ++pos_;
      args.push_back(expr());
    }
    expect(')');
    return args;
  }

  // Consumes c or throws with the whole text in the message.
  void expect(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) {
      throw std::runtime_error("bad expression '" + text_ + "'");
    }
    ++pos_;
  }

  ModelBuilder* b_;
  std::string text_;
  // Cursor into text_; parse() requires it to reach the end.
  std::size_t pos_ = 0;
};

// One outcome per expression over leaves A-E and the pool P = k-of-{D, E}.
struct Prepared {
  // Prepared model state that every builder test reads.
  ExactVariantBuildState state;
  // Tests index this by expression position, so outcome i is expressions[i].
  std::vector<int> roots;  // canonical node of each expression
};

// Every model declares leaves A-E and a pool P that needs pool_k of D and E; each expression
// becomes outcome "o<i>". Parse errors and refusals from prepare_model surface as exceptions,
// which RandomExpressions catches.
Prepared prepare(const std::vector<std::string>& expressions, int pool_k = 1) {
  ModelBuilder b;
  for (const char* id : {"A", "B", "C", "D", "E"}) b.leaf(id);
  b.pool("P", pool_k, {testing_support::leaf_ref(3), testing_support::leaf_ref(4)});
  for (std::size_t i = 0; i < expressions.size(); ++i) {
    b.outcome("o" + std::to_string(i), ExprParser(&b, expressions[i]).parse());
  }
  Prepared out{testing_support::prepare_model(b.model), {}};
  for (std::int32_t root : out.state.program.outcome_roots) out.roots.push_back(root);
  return out;
}

// Node numbers name factor atoms in printed regions as "e<node>".
std::string idx(int node) { return std::to_string(node); }

using Build = std::function<bool(ExactOrderRegionBuilder*, ExactOrderRegionExpr*)>;

// "<region>" or "failed"; `next` receives the builder's next time.
std::string run(const Build& build, int* next = nullptr) {
  ExactOrderRegionBuilder builder;
  ExactOrderRegionExpr region;
  const bool ok = build(&builder, &region);
  if (next) *next = builder.next_time;
  // A failed build prints "failed" so it cannot be confused with an empty region, which prints "".
  return ok ? describe(region) : "failed";
}

// The same for the builders of one subject at one time.
template <typename Param, typename Subject>
std::string shown(bool (*f)(const ExactVariantBuildState&, Param, int, ExactOrderRegionBuilder*,
                            ExactOrderRegionExpr*),
                  const ExactVariantBuildState& s, const Subject& subject, int time = 0,
                  int* next = nullptr) {
  // Adapts any builder shaped (state, subject, time, builder, out) to run.
  return run([&](ExactOrderRegionBuilder* b,
                 ExactOrderRegionExpr* o) { return f(s, subject, time, b, o); },
             next);
}

// Kinds are given as raw numbers so tables stay short; guard_holds below reads 0 as source
// finished by t, 1 as source pending, 2 as expression done, 3 as expression not complete.
ExactTransitionGuard guard(std::uint8_t kind, int index) {
  return ExactTransitionGuard{static_cast<ExactTransitionGuardKind>(kind), index};
}

// Facts are {before, after} source pairs, read that way by the truth checks below.
ExactSymbolicTransitionTime transition(int source, ExactTransitionGuardSet completed = {},
                                       ExactTransitionGuardSet pending = {},
                                       std::vector<ex::ExactSourceOrderFact> facts = {}) {
  ExactSymbolicTransitionTime time;
  time.source = source;
  time.completed = std::move(completed);
  time.pending = std::move(pending);
  time.order_facts = std::move(facts);
  return time;
}

// ---------------------------------------------------------------------------
// Structure fixed by the design

TEST(ExactExprRegions, CollapsibleExpressions) {
  // Plain and/or/guard trees, a bare event, true and never collapse; any not inside the tree
  // prevents it.
  const Prepared p =
      prepare({"and(A,B)", "or(A,guard(B,C))", "guard(A,and(B,C))", "not(A)", "guard(not(A),B)",
               "guard(A,not(B))", "and(A,not(B))", "A", "true", "never"});
  const std::vector<bool> expected = {true,  true,  true, false, false,
                                      false, false, true, true,  true};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(ex::exact_order_region_expr_relation_can_collapse(p.state, p.roots[i]), expected[i])
        << i;
  }
  // Out-of-range nodes return false rather than throwing.
  EXPECT_FALSE(ex::exact_order_region_expr_relation_can_collapse(p.state, -1));
  EXPECT_FALSE(ex::exact_order_region_expr_relation_can_collapse(
      p.state, static_cast<int>(p.state.expr_kernels.size())));
}

// Collapsible and/or/guard expressions stay one factor atom and take no
// latent time.
TEST(ExactExprRegions, CollapsibleLogicalExpressionsAreOneFactor) {
  // Each root is a different kernel, so the atom name follows the node number.
  const Prepared p = prepare({"and(A,B)", "or(A,B)", "guard(A,B)"});
  const ExactVariantBuildState& s = p.state;
  for (int e : p.roots) {
    const std::string x = "e" + idx(e);
    int next = 0;
    // 3 is the first fresh time, so next staying 3 shows that no latent time was taken; compare
    // PlainEvent, where t3 is taken and next becomes 4.
    EXPECT_EQ(shown(ex::exact_order_region_expr_before_or_at, s, e, 0, &next), "1:" + x + "<=0");
    EXPECT_EQ(next, 3);
    EXPECT_EQ(shown(ex::exact_order_region_expr_after, s, e), "1:" + x + ">0");
    EXPECT_EQ(shown(ex::exact_order_region_expr_not_before, s, e, 4), "1:" + x + ">=4");
    // relation_factor takes (state, expr, time, by, inclusive): not-by inclusive gives ">=", by
    // strict gives "<".
    EXPECT_EQ(run([&](auto* b, auto* o) {
                return ex::exact_order_region_expr_relation_factor(s, e, 0, false, true, b, o);
              }),
              "1:" + x + ">=0");
    EXPECT_EQ(run([&](auto* b, auto* o) {
                return ex::exact_order_region_expr_relation_factor(s, e, 5, true, false, b, o);
              }),
              "1:" + x + "<5");
  }
}

// Events are written with source atoms and their single transition.
TEST(ExactExprRegions, PlainEvent) {
  // An event prints as its source atom s0; at_time is the density atom s0@0.
  const Prepared p = prepare({"A"});
  const ExactVariantBuildState& s = p.state;
  const int e = p.roots[0];
  int next = 0;
  EXPECT_EQ(shown(ex::exact_order_region_expr_satisfied_at_time, s, e), "1:s0<=0");
  EXPECT_EQ(shown(ex::exact_order_region_expr_not_satisfied_at_time, s, e), "1:s0>0");
  EXPECT_EQ(shown(ex::exact_order_region_expr_at_time, s, e), "1:s0@0");
  // Before-or-at pins the source at a fresh latent time t3 no later than t0, taking t3 and moving
  // next to 4.
  EXPECT_EQ(shown(ex::exact_order_region_expr_before_or_at, s, e, 0, &next), "1:s0@3 t3<=t0");
  EXPECT_EQ(next, 4);
  // The strict variant changes only the relation between the latent time and t0.
  EXPECT_EQ(run([&](auto* b, auto* o) {
              return ex::exact_order_region_expr_transition_before_or_at(s, e, 0, false, b, o);
            }),
            "1:s0@3 t3<t0");
  EXPECT_EQ(shown(ex::exact_order_region_expr_after, s, e), "1:s0>0");
  EXPECT_EQ(shown(ex::exact_order_region_expr_not_before, s, e), "1:s0>=0");
}

TEST(ExactExprRegions, GuardWithEventBlockerAtTime) {
  const Prepared p = prepare({"guard(A,B)", "guard(and(A,C),B)"});
  // A blocker finishing at the same instant does not block.
  EXPECT_EQ(shown(ex::exact_order_region_expr_at_time, p.state, p.roots[0]), "1:s0@0 s1>=0");
  // The reference's own scenarios, each with the blocker at or after 0.
  EXPECT_EQ(shown(ex::exact_order_region_expr_at_time, p.state, p.roots[1]),
            "1:s0@0 s2<=0 s1>=0 | 1:s2@0 s0<=0 s1>=0");
}

// The guard's own builders lower one kernel directly, looked up by its root node.
TEST(ExactExprRegions, GuardExpressionsTakeOneLatentTime) {
  const Prepared p = prepare({"guard(A,B)"});
  const ExactVariantBuildState& s = p.state;
  const ExactExprKernel& g = s.expr_kernels[static_cast<std::size_t>(p.roots[0])];
  int next = 0;
  // The reference is pinned at t3, with the blocker not before it.
  EXPECT_EQ(shown(ex::exact_order_region_guard_before_or_at, s, g, 0, &next), "1:s0@3 s1>=3 t3<=t0");
  // The blocker's after region took a time of its own for a firing that
  // nothing can stop, and dropped it.
  EXPECT_EQ(next, 5);
  // Not completed: the reference is still pending, or it fired at 3 while
  // blocked (the blocker finished strictly before 3).
  EXPECT_EQ(shown(ex::exact_order_region_guard_after, s, g), "1:s0>0 | 1:s0@3 s1<3 t3<=t0");
  // not_before differs from after only in the strict t3 < t0 of the blocked cell.
  EXPECT_EQ(shown(ex::exact_order_region_guard_not_before, s, g), "1:s0>=0 | 1:s0@3 s1<3 t3<t0");
}

// not(A) and never have no transition scenarios, so every density and by-time region is empty and
// "after" always holds.
TEST(ExactExprRegions, ExpressionsWithoutScenarios) {
  const Prepared p = prepare({"not(A)", "never"});
  const ExactVariantBuildState& s = p.state;
  for (int e : p.roots) {
    EXPECT_EQ(shown(ex::exact_order_region_expr_transition_at_time, s, e), "");
    EXPECT_EQ(shown(ex::exact_order_region_expr_at_time, s, e), "");
    EXPECT_EQ(shown(ex::exact_order_region_expr_before_or_at, s, e), "");
    EXPECT_EQ(shown(ex::exact_order_region_expr_after, s, e), "1:");
  }
  // not(A) holds until A finishes.
  EXPECT_EQ(shown(ex::exact_order_region_expr_satisfied_at_time, s, p.roots[0]), "1:s0>=0");
  // never is never satisfied, so its region has no cells.
  EXPECT_EQ(shown(ex::exact_order_region_expr_satisfied_at_time, s, p.roots[1]), "");
}

// Every builder must return false and leave a pre-filled region untouched for node -1, a node past
// the end, or a negative time.
TEST(ExactExprRegions, InvalidSubjectsFailWithoutWriting) {
  const Prepared p = prepare({"and(A,B)"});
  const ExactVariantBuildState& s = p.state;
  const int past = static_cast<int>(s.expr_kernels.size());
  const int e = p.roots[0];
  using Builder = bool (*)(const ExactVariantBuildState&, int, int, ExactOrderRegionBuilder*,
                           ExactOrderRegionExpr*);
  // Builders with extra flags are wrapped so all share one signature; the flags are fixed at
  // by/inclusive true.
  const std::vector<Builder> builders = {
      ex::exact_order_region_expr_at_time,
      ex::exact_order_region_expr_after,
      ex::exact_order_region_expr_not_before,
      ex::exact_order_region_expr_before_or_at,
      ex::exact_order_region_expr_satisfied_at_time,
      ex::exact_order_region_expr_not_satisfied_at_time,
      ex::exact_order_region_expr_transition_at_time,
      [](const ExactVariantBuildState& st, int x, int t, ExactOrderRegionBuilder* b,
         ExactOrderRegionExpr* o) {
        return ex::exact_order_region_expr_transition_before_or_at(st, x, t, true, b, o);
      },
      [](const ExactVariantBuildState& st, int x, int t, ExactOrderRegionBuilder* b,
         ExactOrderRegionExpr* o) {
        return ex::exact_order_region_expr_transition_not_before_or_after(st, x, t, true, b, o);
      },
      [](const ExactVariantBuildState& st, int x, int t, ExactOrderRegionBuilder* b,
         ExactOrderRegionExpr* o) {
        return ex::exact_order_region_expr_relation_factor(st, x, t, true, true, b, o);
      },
      [](const ExactVariantBuildState& st, int x, int t, ExactOrderRegionBuilder* b,
         ExactOrderRegionExpr* o) {
        // The value factor reads as {expr, time, by, inclusive, density}; here it is a
        // by-inclusive relation.
        return ex::exact_order_region_expand_relation_factor(
            st, ExactOrderRegionExprValueFactor{x, t, 1, 1, 0}, b, o);
      },
  };
  for (std::size_t i = 0; i < builders.size(); ++i) {
    for (const auto& [x, t] : std::vector<std::pair<int, int>>{{-1, 0}, {past, 0}, {e, -1}}) {
      ExactOrderRegionBuilder builder;
      ExactOrderRegionExpr region = order_region_test::region_of({"s4<9"});
      EXPECT_FALSE(builders[i](s, x, t, &builder, &region)) << i << " " << x << " " << t;
      EXPECT_EQ(describe(region), "1:s4<9") << i;
    }
  }
  // A density factor is not a relation to expand.
  ExactOrderRegionBuilder builder;
  ExactOrderRegionExpr region;
  // The same factor with its last field set to 1 is refused even for a valid subject.
  EXPECT_FALSE(ex::exact_order_region_expand_relation_factor(
      s, ExactOrderRegionExprValueFactor{e, 0, 1, 0, 1}, &builder, &region));
}

// Holds and fails regions for each guard kind: source 5 is the pool P, kinds 2 and 3 on a
// collapsible root stay factor atoms, and kinds 2 and 3 on a non-collapsible root expand into
// cells.
TEST(ExactExprRegions, GuardsAtTime) {
  const Prepared p = prepare({"and(A,B)", "and(A,not(B))"});
  const ExactVariantBuildState& s = p.state;
  const std::string x = "e" + idx(p.roots[0]);
  struct Case {
    ExactTransitionGuard guard;
    std::string holds;
    std::string fails;
  };
  // A kind outside 0-3 always holds and its negation is empty; a source index 6 or a node out of
  // range fails both builders.
  const std::vector<Case> cases = {
      {guard(0, 2), "1:s2<=0", "1:s2>0"},
      {guard(1, 2), "1:s2>0", "1:s2<=0"},
      {guard(0, 5), "1:s5<=0", "1:s5>0"},
      {guard(2, p.roots[0]), "1:" + x + "<=0", "1:" + x + ">0"},
      {guard(3, p.roots[0]), "1:" + x + ">=0", "1:" + x + "<0"},
      // Not collapsible: and(A, not(B)) fires when A finishes before B.
      {guard(2, p.roots[1]), "1:s0<=0 s1>=0", "1:s1<0 | 1:s0>0 s1>=0"},
      {guard(3, p.roots[1]), "1:s0>0 | 1:s0@3 s1<3 t3<=t0", "1:s0@3 s1>=3 t3<=t0"},
      {guard(7, 2), "1:", ""},
      {guard(0, -1), "failed", "failed"},
      {guard(1, 6), "failed", "failed"},
      {guard(2, -1), "failed", "failed"},
      {guard(3, static_cast<int>(s.expr_kernels.size())), "failed", "failed"},
  };
  for (const Case& c : cases) {
    // Labels failures with kind:index.
    const std::string where = std::to_string(static_cast<int>(c.guard.kind)) + ":" + std::to_string(c.guard.index);
    EXPECT_EQ(shown(ex::exact_order_region_guard_at_time, s, c.guard), c.holds) << where;
    EXPECT_EQ(shown(ex::exact_order_region_guard_not_at_time, s, c.guard), c.fails) << where;
  }
}

// An empty guard set always holds and its negation has no cells. The negation of a set splits into
// disjoint cells: the first guard fails, or it holds and the second fails. One bad member fails
// the whole set.
TEST(ExactExprRegions, GuardSets) {
  const Prepared p = prepare({"A"});
  const ExactVariantBuildState& s = p.state;
  const ExactTransitionGuardSet none;
  EXPECT_EQ(shown(ex::exact_order_region_truth_at_time, s, none), "1:");
  EXPECT_EQ(shown(ex::exact_order_region_truth_not_at_time, s, none), "");
  const ExactTransitionGuardSet set = {guard(0, 0), guard(1, 1)};
  EXPECT_EQ(shown(ex::exact_order_region_truth_at_time, s, set), "1:s0<=0 s1>0");
  EXPECT_EQ(shown(ex::exact_order_region_truth_not_at_time, s, set), "1:s0>0 | 1:s0<=0 s1<=0");
  const ExactTransitionGuardSet broken = {guard(0, 0), guard(1, -1)};
  EXPECT_EQ(shown(ex::exact_order_region_truth_at_time, s, broken), "failed");
  EXPECT_EQ(shown(ex::exact_order_region_truth_not_at_time, s, broken), "failed");
}

// Each case gives the printed region and the builder's next time. A trigger of -1 fails, and only
// a fact with neither side pinned takes a latent time.
TEST(ExactExprRegions, SymbolicTransitions) {
  const Prepared p = prepare({"A"});
  struct Case {
    const char* name;
    ExactSymbolicTransitionTime time;
    std::string region;
    int next;
  };
  const std::vector<Case> cases = {
      {"no trigger", transition(-1), "failed", 3},
      {"plain", transition(2), "1:s2@0", 3},
      {"guards", transition(2, {guard(0, 0)}, {guard(1, 1)}), "1:s2@0 s0<=0 s1>0", 3},
      // Fact (B before A), one side pinned at the transition.
      {"before pinned", transition(1, {}, {guard(1, 0)}, {{1, 0}}), "1:s1@0 s0>0", 3},
      {"after pinned", transition(0, {guard(0, 1)}, {}, {{1, 0}}), "1:s0@0 s1<=0 s1<0", 3},
      // Neither side pinned: the later source gets one latent time, which
      // the next fact finds pinned.
      {"neither pinned", transition(2, {guard(0, 0), guard(0, 1)}, {}, {{0, 1}}),
       "1:s2@0 s0<=0 s1@3 t3<=t0 s0<3", 4},
      {"then both pinned", transition(2, {guard(0, 0), guard(0, 1)}, {}, {{0, 1}, {1, 2}}),
       "1:s2@0 s0<=0 s1@3 t3<=t0 s0<3 t3<t0", 4},
  };
  // next starts at 0 so a builder that never writes it shows up as a mismatch.
  for (const Case& c : cases) {
    int next = 0;
    EXPECT_EQ(shown(ex::exact_order_region_symbolic_transition_at_time, p.state, c.time, 0, &next),
              c.region)
        << c.name;
    EXPECT_EQ(next, c.next) << c.name;
  }
}

// One cell per completed guard, where that guard is last: pinned at the time, with the others done
// by then.
TEST(ExactExprRegions, ReadinessOfCompletedGuards) {
  const Prepared p = prepare({"A"});
  const ExactVariantBuildState& s = p.state;
  const ExactTransitionGuardSet two = {guard(0, 0), guard(0, 1)};
  EXPECT_EQ(shown(ex::exact_order_region_readiness_transition_at_time, s, two),
            "1:s0@0 s1<=0 | 1:s1@0 s0<=0");
  // At a latent time the same cells, moved there.
  EXPECT_EQ(shown(ex::exact_order_region_readiness_transition_at_time, s, two, 6),
            "1:s0@6 s1<=6 | 1:s1@6 s0<=6");
  const ExactTransitionGuardSet pending = {guard(0, 0), guard(1, 1)};
  // A pending guard in the set fails the build; an empty set gives an empty region.
  EXPECT_EQ(shown(ex::exact_order_region_readiness_transition_at_time, s, pending), "failed");
  EXPECT_EQ(
      shown(ex::exact_order_region_readiness_transition_at_time, s, ExactTransitionGuardSet{}), "");
}

// Scenarios of one expression placed at a latent time: the scenario triggered
// by C pins B at a latent time of its own (fact A before B) while another
// pins B at the transition time. United at that latent time, the algebra
// would rename one pin into the other and lose the C cell.
TEST(ExactExprRegions, TransitionsAtALatentTime) {
  const Prepared p = prepare({"or(and(A,B,C),guard(B,A))"});
  const ExactVariantBuildState& s = p.state;
  const int e = p.roots[0];
  // At time 0 the middle cell keeps its own latent t3 for B while C is pinned at t0.
  const std::string at_zero = shown(ex::exact_order_region_expr_transition_at_time, s, e);
  EXPECT_EQ(at_zero, "1:s1@0 s0<=0 s2<=0 | 1:s1@3 s2@0 s0<3 t3<t0 | 1:s1@0 s0>0");
  int next = 0;
  // At latent time 7 the pins move to t7 while the scenario's own t3 stays distinct; next is 4
  // because t3 was taken.
  EXPECT_EQ(shown(ex::exact_order_region_expr_transition_at_time, s, e, 7, &next),
            "1:s1@7 s0<=7 s2<=7 | 1:s1@3 s2@7 s0<3 t3<t7 | 1:s1@7 s0>7");
  EXPECT_EQ(next, 4);
}

// The transition's own source is pinned at 0, pending guards are negated, and completed guards are
// bounded by the given readiness time.
TEST(ExactExprRegions, CoincidentPrecedence) {
  const Prepared p = prepare({"A"});
  const ExactVariantBuildState& s = p.state;
  const ExactSymbolicTransitionTime time = transition(0, {guard(0, 1)}, {guard(1, 2)});
  // Completed guards at the origin unless a readiness time is given.
  EXPECT_EQ(shown(ex::exact_order_region_transition_coincident_precedence, s, time, -1),
            "1:s0@0 s2>0 s1<=2");
  EXPECT_EQ(shown(ex::exact_order_region_transition_coincident_precedence, s, time, 5),
            "1:s0@0 s2>0 s1<=5");
  // A transition with no trigger fails.
  EXPECT_EQ(shown(ex::exact_order_region_transition_coincident_precedence, s, transition(-1), -1),
            "failed");
}

// Coincidence asks whether two transitions at the same instant can have a non-empty joint cell.
TEST(ExactExprRegions, TransitionsCanCoincide) {
  const Prepared p = prepare({"and(B,C)"});
  const ExactVariantBuildState& s = p.state;
  const int both = p.roots[0];
  EXPECT_TRUE(ex::exact_order_region_transitions_can_coincide(s, transition(0), transition(0)));
  // One needs B finished, the other B pending: the joint cell is null.
  EXPECT_FALSE(ex::exact_order_region_transitions_can_coincide(s, transition(0, {guard(0, 1)}),
                                                               transition(0, {}, {guard(1, 1)})));
  // and(B, C) done by 0 stays a factor until it is materialised against B > 0.
  EXPECT_FALSE(ex::exact_order_region_transitions_can_coincide(s, transition(0, {guard(2, both)}),
                                                               transition(0, {}, {guard(1, 1)})));
  // The same factor against a pending D has no conflict, so the two can coincide.
  EXPECT_TRUE(ex::exact_order_region_transitions_can_coincide(s, transition(0, {guard(2, both)}),
                                                              transition(0, {}, {guard(1, 3)})));
  // Invalid transitions throw with a fixed message instead of returning false.
  for (const auto& [x, y] :
       std::vector<std::pair<ExactSymbolicTransitionTime, ExactSymbolicTransitionTime>>{
           {transition(-1), transition(0)}, {transition(0), transition(0, {guard(0, -1)})}}) {
    EXPECT_EQ(tervalen_test::thrown_message(
                  [&] { ex::exact_order_region_transitions_can_coincide(s, x, y); }),
              "coincident transition lowering failed");
  }
}

// Support overlap asks whether a transition's source or guards share sources with an expression.
// and(A,B) uses sources 0 and 1, C source 2, P source 5 with members D and E.
TEST(ExactExprRegions, SupportOverlaps) {
  const Prepared p = prepare({"and(A,B)", "C", "P", "guard(D,A)"});
  const auto& s = p.state;
  const int ab = p.roots[0];
  const int c = p.roots[1];
  const int pool = p.roots[2];
  // An expression index of -1 counts as overlapping.
  EXPECT_TRUE(ex::exact_order_region_transition_support_overlaps_expr(s, transition(2), -1));
  EXPECT_TRUE(ex::exact_order_region_transition_support_overlaps_expr(s, transition(2), c));
  EXPECT_FALSE(ex::exact_order_region_transition_support_overlaps_expr(s, transition(2), ab));
  EXPECT_TRUE(
      ex::exact_order_region_transition_support_overlaps_expr(s, transition(2, {guard(0, 1)}), ab));
  EXPECT_TRUE(ex::exact_order_region_transition_support_overlaps_expr(
      s, transition(2, {}, {guard(3, p.roots[3])}), ab));
  // The pool overlaps a transition of its member D.
  EXPECT_TRUE(ex::exact_order_region_transition_support_overlaps_expr(s, transition(3), pool));
  // A pending guard on the pool does not touch and(A,B).
  EXPECT_FALSE(ex::exact_order_region_transition_support_overlaps_expr(
      s, transition(2, {}, {guard(1, 5)}), ab));

  // The factor's own atoms are not part of its context.
  const std::string x = "e" + idx(ab);
  EXPECT_FALSE(ex::exact_order_region_factor_context_overlaps_expr(s, cell_of(x + "<=0 s2@0"), ab));
  EXPECT_TRUE(ex::exact_order_region_factor_context_overlaps_expr(s, cell_of(x + "<=0 s1>0"), ab));
  EXPECT_TRUE(ex::exact_order_region_factor_context_overlaps_expr(
      s, cell_of(x + "<=0 e" + idx(p.roots[3]) + ">0"), ab));
  // Cells without the pool's members or source do not overlap the pool; a cell on source 5 does.
  EXPECT_FALSE(ex::exact_order_region_factor_context_overlaps_expr(s, cell_of("s2@0 s0<0"), pool));
  EXPECT_TRUE(ex::exact_order_region_factor_context_overlaps_expr(s, cell_of("s5@0"), pool));
}

// The relation ops table points at these three functions and is one shared instance, the same
// address on each call.
TEST(ExactExprRegions, RelationOps) {
  const ex::ExactProjectionRelationOps& ops = ex::exact_order_region_relation_ops();
  EXPECT_EQ(ops.overlaps_context, &ex::exact_order_region_factor_context_overlaps_expr);
  EXPECT_EQ(ops.can_collapse, &ex::exact_order_region_expr_relation_can_collapse);
  EXPECT_EQ(ops.expand, &ex::exact_order_region_expand_relation_factor);
  EXPECT_EQ(&ops, &ex::exact_order_region_relation_ops());
}

// ---------------------------------------------------------------------------
// Semantics against finishing times

class Random {
 public:
  // Deterministic stream; tests share one instance so the draws follow the order of use.
  explicit Random(std::uint32_t seed) : engine_(seed) {}
  // Integer in [0, n) by modulo of a raw draw.
  int pick(int n) { return static_cast<int>(engine_() % static_cast<std::uint32_t>(n)); }
  // Uniform on [0, 1); built from raw draws so every platform sees the same values.
  double unit() { return static_cast<double>(engine_()) / 4294967296.0; }

 private:
  std::mt19937 engine_;
};

// A random expression over A, B, C and P.
std::string random_expression(Random* r, int depth) {
  const char* events[] = {"A", "B", "C", "P"};
  const int pick = depth == 0 ? 0 : r->pick(7);
  auto sub = [&] { return random_expression(r, depth - 1); };
  switch (pick) {
    case 0:
    case 1:
      return events[r->pick(4)];
    case 2: {
      std::string out = "and(" + sub() + "," + sub();
      if (r->pick(2) == 0) out += "," + sub();
      return out + ")";
    }
    case 3:
      return "or(" + sub() + "," + sub() + ")";
    case 4:
    case 5:
      return "guard(" + sub() + "," + sub() + ")";
    default:
      return "not(" + sub() + ")";
  }
}

// The transition guards as the design reads them at t: an expression counts
// as not complete (kind 3) when it completes at t itself.
bool guard_holds(const ExactVariantBuildState& s, const ExprTruth& truth,
                 const ExactTransitionGuard& g, double t) {
  // Mirrors the design's reading. Kind 2 on a collapsible expression reads completion by t,
  // otherwise satisfied at t. Kind 3 on a collapsible one counts completion exactly at t as not
  // complete. Other kinds always hold, as the kind-7 case above prints.
  switch (static_cast<int>(g.kind)) {
    case 0:
      return truth.source(g.index) <= t;
    case 1:
      return truth.source(g.index) > t;
    case 2:
      return ex::exact_order_region_expr_relation_can_collapse(s, g.index)
                 ? truth.completion(g.index) <= t
                 : truth.satisfied(g.index, t);
    case 3:
      return ex::exact_order_region_expr_relation_can_collapse(s, g.index)
                 ? truth.completion(g.index) >= t
                 : truth.completion(g.index) > t;
  }
  return true;
}

// An empty set holds.
bool all_hold(const ExactVariantBuildState& s, const ExprTruth& truth,
              const ExactTransitionGuardSet& set, double t) {
  for (const ExactTransitionGuard& g : set) {
    if (!guard_holds(s, truth, g, t)) return false;
  }
  return true;
}

// One builder's region and what it should read on finishing times: an
// indicator at a random time 0, or (density) the indicator of firing at time 0
// read at each source's own finishing time.
struct Check {
  std::string name;
  bool density = false;
  Build build;
  std::function<bool(const ExprTruth&, double)> truth;
};

// The closures capture the state by reference, so the returned checks must not outlive it. Each
// builder is paired with its brute-force truth, and every transition scenario adds further checks.
std::vector<Check> checks_for(const ExactVariantBuildState& s, int e) {
  std::vector<Check> out;
  auto completion = [e](const ExprTruth& x) { return x.completion(e); };
  {
    out.push_back({"satisfied", false,
                   [&s, e](auto* b, auto* o) {
                     return ex::exact_order_region_expr_satisfied_at_time(s, e, 0, b, o);
                   },
                   [e](const ExprTruth& x, double t) { return x.satisfied(e, t); }});
  }
  {
    out.push_back({"not satisfied", false,
                   [&s, e](auto* b, auto* o) {
                     return ex::exact_order_region_expr_not_satisfied_at_time(s, e, 0, b, o);
                   },
                   [e](const ExprTruth& x, double t) { return !x.satisfied(e, t); }});
  }
  out.push_back({"before or at", false,
                 [&s, e](auto* b, auto* o) {
                   return ex::exact_order_region_expr_before_or_at(s, e, 0, b, o);
                 },
                 [=](const ExprTruth& x, double t) { return completion(x) <= t; }});
  out.push_back(
      {"after", false,
       [&s, e](auto* b, auto* o) { return ex::exact_order_region_expr_after(s, e, 0, b, o); },
       [=](const ExprTruth& x, double t) { return completion(x) > t; }});
  out.push_back(
      {"not before", false,
       [&s, e](auto* b, auto* o) { return ex::exact_order_region_expr_not_before(s, e, 0, b, o); },
       [=](const ExprTruth& x, double t) { return completion(x) >= t; }});
  for (const bool inclusive : {false, true}) {
    const std::string how = inclusive ? " inclusive" : " strict";
    out.push_back({"transition before or at" + how, false,
                   [&s, e, inclusive](auto* b, auto* o) {
                     return ex::exact_order_region_expr_transition_before_or_at(s, e, 0, inclusive,
                                                                                b, o);
                   },
                   [=](const ExprTruth& x, double t) {
                     return inclusive ? completion(x) <= t : completion(x) < t;
                   }});
    out.push_back({"transition not before or after" + how, false,
                   [&s, e, inclusive](auto* b, auto* o) {
                     return ex::exact_order_region_expr_transition_not_before_or_after(
                         s, e, 0, inclusive, b, o);
                   },
                   [=](const ExprTruth& x, double t) {
                     return inclusive ? completion(x) >= t : completion(x) > t;
                   }});
    for (const bool by : {false, true}) {
      // Fields as {expr, time, by, inclusive, density}; density 0 keeps it a relation to expand.
      const ExactOrderRegionExprValueFactor factor{e, 0, std::uint8_t(by), std::uint8_t(inclusive),
                                                   0};
      out.push_back({std::string("expanded factor") + (by ? " by" : " not by") + how, false,
                     [&s, factor](auto* b, auto* o) {
                       return ex::exact_order_region_expand_relation_factor(s, factor, b, o);
                     },
                     [=](const ExprTruth& x, double t) {
                       const double d = completion(x);
                       return by ? (inclusive ? d <= t : d < t) : (inclusive ? d >= t : d > t);
                     }});
    }
  }
  out.push_back(
      {"at time", true,
       [&s, e](auto* b, auto* o) { return ex::exact_order_region_expr_at_time(s, e, 0, b, o); },
       [=](const ExprTruth& x, double t) { return completion(x) == t; }});
  out.push_back({"transition at time", true,
                 [&s, e](auto* b, auto* o) {
                   return ex::exact_order_region_expr_transition_at_time(s, e, 0, b, o);
                 },
                 [=](const ExprTruth& x, double t) { return completion(x) == t; }});

  // Scenarios come from the design's own lowering, and each is checked both as a transition and
  // through its guard sets.
  const std::vector<ExactSymbolicTransitionScenario> scenarios =
      ex::build_expr_transition_scenarios(s, e);
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    const ExactSymbolicTransitionTime time = ex::exact_transition_time_from_scenario(scenarios[i]);
    const std::string tag = " of scenario " + std::to_string(i);
    out.push_back({"transition" + tag, true,
                   [&s, time](auto* b, auto* o) {
                     return ex::exact_order_region_symbolic_transition_at_time(s, time, 0, b, o);
                   },
                   [&s, time](const ExprTruth& x, double t) {
                     // The trigger must finish exactly at t, every order fact must hold strictly,
                     // and both guard sets must hold.
                     if (x.source(time.source) != t) return false;
                     for (const auto& fact : time.order_facts) {
                       if (!(x.source(fact.before) < x.source(fact.after))) return false;
                     }
                     return all_hold(s, x, time.completed, t) && all_hold(s, x, time.pending, t);
                   }});
    out.push_back(
        {"completed guards hold" + tag, false,
         [&s, time](auto* b, auto* o) {
           return ex::exact_order_region_truth_at_time(s, time.completed, 0, b, o);
         },
         [&s, time](const ExprTruth& x, double t) { return all_hold(s, x, time.completed, t); }});
    out.push_back(
        {"pending guards fail" + tag, false,
         [&s, time](auto* b, auto* o) {
           return ex::exact_order_region_truth_not_at_time(s, time.pending, 0, b, o);
         },
         [&s, time](const ExprTruth& x, double t) { return !all_hold(s, x, time.pending, t); }});
    out.push_back({"requirements fail" + tag, false,
                   [&s, time](auto* b, auto* o) {
                     return ex::exact_order_region_transition_requirements_fail_at_times(
                         s, time, time.pending, 0, 0, b, o);
                   },
                   [&s, time](const ExprTruth& x, double t) {
                     return !all_hold(s, x, time.completed, t) || !all_hold(s, x, time.pending, t);
                   }});
    // Readiness is only checked for non-empty completed sets; an empty set gives an empty region.
    if (!time.completed.empty()) {
      out.push_back(
          {"readiness" + tag, true,
           [&s, time](auto* b, auto* o) {
             return ex::exact_order_region_readiness_transition_at_time(s, time.completed, 0, b, o);
           },
           [&s, time](const ExprTruth& x, double t) {
             bool last = false;
             for (const ExactTransitionGuard& g : time.completed) {
               // Some completed guard must finish exactly at t: its source for SourceBefore,
               // otherwise its expression's completion.
               last = last || (g.kind == ExactTransitionGuardKind::SourceBefore ? x.source(g.index) : x.completion(g.index)) == t;
             }
             return last && all_hold(s, x, time.completed, t);
           }});
      // The same at a latent time, read after moving that time to 0.
      out.push_back({"readiness at a latent time" + tag, true,
                     [&s, time](ExactOrderRegionBuilder* b, ExactOrderRegionExpr* o) {
                       // A fresh latent time is used, then renamed to 0 in every cell so the same
                       // truth applies; out.back().truth reuses the readiness truth just pushed.
                       const int at = b->fresh_time();
                       if (!ex::exact_order_region_readiness_transition_at_time(s, time.completed,
                                                                                at, b, o)) {
                         return false;
                       }
                       for (auto& cell : o->cells)
                         ex::exact_order_region_replace_time(&cell, at, 0);
                       return true;
                     },
                     out.back().truth});
    }
  }
  return out;
}

// Names follow source order A-E then P, so at most six sources are printed.
std::string describe_times(const ExprTruth& truth) {
  std::ostringstream out;
  const char* names[] = {"A", "B", "C", "D", "E", "P"};
  for (std::size_t i = 0; i < truth.sources().size(); ++i) {
    out << (i ? " " : "") << names[i] << "=" << truth.sources()[i];
  }
  return out.str();
}

// Compares every builder of expression `root` with the brute-force reading on
// random finishing times; false after the first mismatch.
bool matches_truth(const ExactVariantBuildState& s, int root, const std::string& text,
                   Random* random, int samples, int* compared, int* ties) {
  // Every region is built once up front; a builder that fails, or a density region with a cell not
  // pinned at time 0, stops the comparison for this expression.
  const std::vector<Check> checks = checks_for(s, root);
  std::vector<ExactOrderRegionExpr> regions(checks.size());
  for (std::size_t c = 0; c < checks.size(); ++c) {
    ExactOrderRegionBuilder builder;
    if (!checks[c].build(&builder, &regions[c])) {
      ADD_FAILURE() << text << ": " << checks[c].name << " failed";
      return false;
    }
    if (!checks[c].density) continue;
    for (const auto& cell : regions[c].cells) {
      if (!region_truth::pins_evaluation_time(cell)) {
        ADD_FAILURE() << text << ": " << checks[c].name
                      << " has a cell without a density at time 0: " << describe(regions[c]);
        return false;
      }
    }
  }
  for (int k = 0; k < samples; ++k) {
    std::vector<double> leaves;
    // Each of the five leaves never finishes with probability 1/7, else finishes uniformly in [0,
    // 1); t runs to 1.1 so some samples lie past every finish.
    for (int i = 0; i < 5; ++i) leaves.push_back(random->pick(7) == 0 ? kNever : random->unit());
    const ExprTruth truth(s, leaves);
    const double t = random->unit() * 1.1;
    for (std::size_t c = 0; c < checks.size(); ++c) {
      std::vector<double> times = {t};
      if (checks[c].density) {
        times.clear();
        for (double x : truth.sources()) {
          if (x < kNever) times.push_back(x);
        }
      }
      for (double at : times) {
        // The tie flag is cleared before each reading; a reading that hit a tie is counted and
        // skipped, not compared.
        truth.clear_tie();
        const bool expected = checks[c].truth(truth, at);
        if (truth.tie()) {
          ++*ties;
          continue;
        }
        ++*compared;
        std::string problem;
        const double value =
            region_truth::region_value(regions[c], RegionSample{&truth, at}, &problem);
        // Regions must read exactly 1 or 0 with no problem reported; the first mismatch prints
        // times, expectation and region, then stops.
        if (value != (expected ? 1.0 : 0.0) || !problem.empty()) {
          ADD_FAILURE() << text << ": " << checks[c].name << "\n " << describe_times(truth)
                        << " at " << at << "\n expected " << expected << ", got " << value << " "
                        << problem << "\n " << describe(regions[c]);
          return false;
        }
      }
    }
  }
  return true;
}

TEST(ExactExprRegionsTruth, ChosenExpressions) {
  const std::vector<std::string> expressions = {"A",
                                                "P",
                                                "and(A,B)",
                                                "or(A,B)",
                                                "and(A,or(A,B))",
                                                "or(and(A,B),and(A,C))",
                                                "and(P,A)",
                                                "or(P,and(A,B))",
                                                "guard(A,B)",
                                                "guard(P,A)",
                                                "guard(A,P)",
                                                "guard(and(A,B),C)",
                                                "guard(A,or(B,C))",
                                                "guard(or(A,B),and(B,C))",
                                                "guard(guard(A,B),C)",
                                                "guard(A,guard(B,C))",
                                                "and(A,not(B))",
                                                "and(A,B,not(C))",
                                                "and(or(A,B),not(C))",
                                                "and(A,not(and(B,C)))",
                                                "guard(and(A,not(B)),C)",
                                                "guard(A,not(B))",
                                                "guard(A,and(B,not(C)))",
                                                "and(A,not(guard(B,C)))",
                                                "or(and(A,B),guard(B,A))",
                                                "or(and(A,B,C),guard(B,A))",
                                                "or(guard(A,B),guard(B,A))",
                                                "not(and(A,B))"};
  // Both pool thresholds are tried, 24 samples per expression; the first mismatch ends the test.
  Random random(20260301u);
  int compared = 0;
  int ties = 0;
  for (int k = 1; k <= 2; ++k) {
    const Prepared p = prepare(expressions, k);
    for (std::size_t i = 0; i < expressions.size(); ++i) {
      const std::string text = expressions[i] + " (P = " + std::to_string(k) + " of D, E)";
      if (!matches_truth(p.state, p.roots[i], text, &random, 24, &compared, &ties)) return;
    }
  }
  // Ties must stay rare, so most readings are real comparisons.
  EXPECT_GT(compared, 10 * ties);
}

TEST(ExactExprRegionsTruth, RandomExpressions) {
  Random random(20260302u);
  int compared = 0;
  int ties = 0;
  int tried = 0;
  // 240 random expressions with pool threshold 1 or 2.
  for (int c = 0; c < 240; ++c) {
    const std::string text = random_expression(&random, 2);
    const int k = 1 + random.pick(2);
    Prepared p;
    // An or over a branch without transitions is refused when scenarios are built.
    try {
      p = prepare({text}, k);
    } catch (const std::runtime_error&) {
      continue;
    }
    // Not-fired regions multiply over scenarios; many of them only cost time.
    if (p.state.outcome_scenarios[0].size() > 5) continue;
    ++tried;
    if (!matches_truth(p.state, p.roots[0], text + " (P = " + std::to_string(k) + " of D, E)",
                       &random, 12, &compared, &ties)) {
      return;
    }
  }
  // Most draws must survive both skips, so the random sweep keeps its coverage.
  EXPECT_GT(tried, 200);
  EXPECT_GT(compared, 10 * ties);
}

}  // namespace
}  // namespace tervalen

/*
 * Tests how exact preparation turns each outcome expression into symbolic transition scenarios,
 * and the helpers it uses: relation templates, guard sets, support checks and completion
 * predicates. A rendered scenario reads: firing source, then "done" and "wait" guard lists as
 * kind:index, then order facts, then the interned template id after '#', then the source:relation
 * template. In these expectations, guard kinds 0 and 1 name sources while kinds 2 and 3 name
 * expression nodes. Kind 2 is ExprComplete and kind 1 is SourceNotBefore. Most tests build a
 * model, call prepare_model, and compare every outcome's rendered scenarios at once.
 */
#include <gtest/gtest.h>

#include "error_support.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "eval/exact/exact_build_state.hpp"
#include "eval/exact/exact_plan_driver.hpp"
#include "eval/exact/exact_transition_scenarios.hpp"
#include "exact_test_support.hpp"
#include "projection_test_support.hpp"

namespace tervalen {
namespace {

using eval::detail::ExactRelation;
using eval::detail::ExactRelationTemplate;
using eval::detail::ExactSymbolicTransitionScenario;
using eval::detail::ExactTransitionGuard;
using eval::detail::ExactTransitionGuardSet;
using eval::detail::ExactVariantBuildState;
using semantic::ExprKind;
using testing_support::leaf_ref;
using testing_support::lower_model;
using testing_support::ModelBuilder;
using testing_support::only_node_of_kind;
using testing_support::pool_ref;
using testing_support::prepare_model;
using testing_support::render_scenarios;
using testing_support::render_template;

using Lines = std::vector<std::string>;

// Passes when f throws and the thrown message equals message exactly.
template <typename F>
void expect_failure(F f, const std::string& message) {
  EXPECT_EQ(tervalen_test::thrown_message(f), message);
}

// Returns one list of rendered scenario lines per outcome, in outcome order. An outcome with no
// possible scenario gives an empty list.
std::vector<Lines> all_outcome_scenarios(const ExactVariantBuildState& state) {
  std::vector<Lines> out;
  for (const auto& scenarios : state.outcome_scenarios) out.push_back(render_scenarios(scenarios));
  return out;
}

// The leaf at position i in ids gets leaf index and source i.
ModelBuilder leaves(std::initializer_list<const char*> ids) {
  ModelBuilder b;
  for (const char* id : ids) b.leaf(id);
  return b;
}

std::string idx(int node) { return std::to_string(node); }

// Guards written as (kind, index) pairs.
using GuardPairs = std::vector<std::pair<int, int>>;
// The first number of each pair is cast to a guard kind and the second is kept as its index. The
// pairs stay in the order given, with no sorting.
ExactTransitionGuardSet guards(const GuardPairs& pairs) {
  ExactTransitionGuardSet out;
  for (const auto& p : pairs) {
    out.push_back({static_cast<eval::detail::ExactTransitionGuardKind>(p.first), p.second});
  }
  return out;
}
eval::detail::ExactTransitionGuard guard_of(int kind, int index) {
  return guards({{kind, index}}).front();
}

// A chained leaf can only fire after its onset, so b's scenario records A as before, and c's
// records both A and B. The three templates differ, so they get ids 1, 2 and 3.
TEST(ExactTransitionScenarios, LeavesAndChainedOnsets) {
  ModelBuilder b;
  b.leaf("A");
  b.leaf_after("B", leaf_ref(0), 0.1);
  b.leaf_after("C", leaf_ref(1), 0.2);
  b.outcome("a", b.ev(0));
  b.outcome("b", b.ev(1));
  b.outcome("c", b.ev(2));
  const ExactVariantBuildState state = prepare_model(b.model);
  EXPECT_EQ(all_outcome_scenarios(state),
            (std::vector<Lines>{
                {"0 | done | wait | facts | #1 | 0:at"},
                {"1 | done | wait | facts | #2 | 0:before 1:at"},
                {"2 | done | wait | facts | #3 | 0:before 1:before 2:at"},
            }));
}

// Sources 0 to 2 are the leaves, and a pool's own source follows the leaves. In the 2 of 3 case
// each of the six orderings is a scenario: the firing member is at, the earlier member is done and
// the later one waits.
TEST(ExactTransitionScenarios, Pools) {
  struct Case {
    const char* name;
    ModelBuilder model;
    std::vector<Lines> expected;
  };
  std::vector<Case> cases;
  {
    ModelBuilder b = leaves({"a", "b", "c"});
    b.pool("P", 2, {leaf_ref(0), leaf_ref(1), leaf_ref(2)});
    b.outcome("p", b.event(pool_ref(0)));
    b.outcome("a", b.ev(0));
    cases.push_back({"2 of 3, a member named elsewhere", b,
                     {{
                          "0 | done 0:1 | wait 1:2 | facts | #1 | 0:at 1:before 2:after",
                          "0 | done 0:2 | wait 1:1 | facts | #2 | 0:at 1:after 2:before",
                          "1 | done 0:0 | wait 1:2 | facts | #3 | 0:before 1:at 2:after",
                          "1 | done 0:2 | wait 1:0 | facts | #4 | 0:after 1:at 2:before",
                          "2 | done 0:0 | wait 1:1 | facts | #5 | 0:before 1:after 2:at",
                          "2 | done 0:1 | wait 1:0 | facts | #6 | 0:after 1:before 2:at",
                      },
                      {"0 | done | wait | facts | #7 | 0:at"}}});
  }
  {
    ModelBuilder b = leaves({"a", "b", "c"});
    b.pool("P", 1, {leaf_ref(0), leaf_ref(1), leaf_ref(2)});
    b.outcome("p", b.event(pool_ref(0)));
    b.outcome("a", b.ev(0));
    cases.push_back({"1 of 3, a member named elsewhere", b,
                     {{
                          "0 | done | wait 1:1 1:2 | facts | #1 | 0:at 1:after 2:after",
                          "1 | done | wait 1:0 1:2 | facts | #2 | 0:after 1:at 2:after",
                          "2 | done | wait 1:0 1:1 | facts | #3 | 0:after 1:after 2:at",
                      },
                      {"0 | done | wait | facts | #4 | 0:at"}}});
  }
  {
    ModelBuilder b = leaves({"a", "b", "c", "d"});
    b.pool("P", 2, {leaf_ref(0), leaf_ref(1), leaf_ref(2)});
    b.outcome("p", b.event(pool_ref(0)));
    b.outcome("d", b.ev(3));
    // An isolated pool fires as its own source 4, so there is one scenario and no member
    // relations.
    cases.push_back({"isolated 2 of 3", b,
                     {{"4 | done | wait | facts | #1 | 4:at"},
                      {"3 | done | wait | facts | #2 | 3:at"}}});
  }
  {
    // The chained member's onset leaf is known to have finished first.
    ModelBuilder b = leaves({"a", "b"});
    b.leaf_after("c", leaf_ref(0), 0.0);
    b.pool("P", 1, {leaf_ref(1), leaf_ref(2)});
    b.outcome("p", b.event(pool_ref(0)));
    b.outcome("a", b.ev(0));
    // c starts after a, so c firing also fixes a (source 0) as before.
    cases.push_back({"1 of 2 with a chained member", b,
                     {{
                          "1 | done | wait 1:2 | facts | #1 | 1:at 2:after",
                          "2 | done | wait 1:1 | facts | #2 | 0:before 1:after 2:at",
                      },
                      {"0 | done | wait | facts | #3 | 0:at"}}});
  }
  {
    // A pool that only starts a leaf is part of that leaf's finishing time;
    // so is a pool further up the chain. Racing the pool itself stays
    // impossible: it always finishes first.
    ModelBuilder b = leaves({"a", "b"});
    b.pool("P", 1, {leaf_ref(0), leaf_ref(1)});
    b.leaf_after("x", pool_ref(0), 0.1);
    b.leaf_after("y", leaf_ref(2), 0.0);
    b.outcome("x", b.ev(2));
    b.outcome("y", b.ev(3));
    b.outcome("x first", b.guard(b.ev(2), b.event(pool_ref(0))));
    // P is source 4, after leaves a, b, x and y. The guard blocked by P gets no scenarios, because
    // P must finish before x.
    cases.push_back({"leaves started by a pool", b,
                     {{"2 | done | wait | facts | #1 | 2:at 4:before"},
                      {"3 | done | wait | facts | #2 | 2:before 3:at 4:before"},
                      {}}});
  }
  {
    ModelBuilder b = leaves({"a", "b"});
    b.pool("P", 3, {leaf_ref(0), leaf_ref(1)});
    b.pool("Q", 0, {leaf_ref(0), leaf_ref(1)});
    b.outcome("p", b.event(pool_ref(0)));
    b.outcome("q", b.event(pool_ref(1)));
    // A threshold above the member count, or a threshold of 0, yields no scenarios for that pool.
    cases.push_back({"k above the member count, k of 0", b, {{}, {}}});
  }
  for (const Case& c : cases) {
    const ExactVariantBuildState state = prepare_model(c.model.model);
    EXPECT_EQ(all_outcome_scenarios(state), c.expected) << c.name;
  }
}

// An or gives one scenario per alternative, with the other alternative waiting. An and gives one
// per operand firing last, with the other done. A plain not gives no scenarios.
TEST(ExactTransitionScenarios, AndOrAndNot) {
  {
    ModelBuilder b = leaves({"A", "B"});
    b.outcome("or", b.any({b.ev(0), b.ev(1)}));
    b.outcome("and", b.all({b.ev(0), b.ev(1)}));
    // Two nodes of one leaf complete at the same instant: merged from each side.
    b.outcome("same", b.all({b.event(leaf_ref(0), 1), b.event(leaf_ref(0), 2)}));
    b.outcome("not", b.negate(b.ev(0)));
    const ExactVariantBuildState state = prepare_model(b.model);
    EXPECT_EQ(all_outcome_scenarios(state),
              (std::vector<Lines>{
                  {"0 | done | wait 1:1 | facts | #1 | 0:at 1:after",
                   "1 | done | wait 1:0 | facts | #2 | 0:after 1:at"},
                  {"0 | done 0:1 | wait | facts | #3 | 0:at 1:before",
                   "1 | done 0:0 | wait | facts | #4 | 0:before 1:at"},
                  {"0 | done | wait | facts | #5 | 0:at", "0 | done | wait | facts | #5 | 0:at"},
                  {},
              }));
  }
  {
    // A not-branch of an and must already hold when the other branch fires.
    ModelBuilder b = leaves({"A", "B"});
    b.outcome("x", b.all({b.ev(0), b.negate(b.ev(1))}));
    const ExactVariantBuildState state = prepare_model(b.model);
    const int negation = only_node_of_kind(state, ExprKind::Not);
    EXPECT_EQ(all_outcome_scenarios(state),
              (std::vector<Lines>{{"0 | done 2:" + idx(negation) + " | wait | facts | #1 | 0:at"}}));
  }
  {
    ModelBuilder b = leaves({"A", "B"});
    // An or with a negated alternative is refused when the model is prepared, not dropped.
    b.outcome("x", b.any({b.ev(0), b.negate(b.ev(1))}));
    expect_failure(
        [&] { prepare_model(b.model); },
        "exact likelihood does not support an outcome with a not among the alternatives of an "
        "or (~ a | !b, say, which happens at time 0 when b never finishes)");
  }
  {
    // An alternative that never completes (C starts after B, so B always
    // blocks it) drops out of the or.
    ModelBuilder b = leaves({"A", "B"});
    b.leaf_after("C", leaf_ref(1), 0.0);
    b.outcome("x", b.any({b.guard(b.ev(2), b.ev(1)), b.ev(0)}));
    const ExactVariantBuildState state = prepare_model(b.model);
    EXPECT_EQ(all_outcome_scenarios(state),
              (std::vector<Lines>{{"0 | done | wait | facts | #1 | 0:at"}}));
  }
}

// A guard's blocker becomes a wait guard: a source (kind 1) for a leaf blocker, or the blocker's
// node (kind 3) for a compound one. "self" and "constant" reduce to a bare A firing and share
// template #2.
TEST(ExactTransitionScenarios, Guards) {
  ModelBuilder b = leaves({"A", "B", "C"});
  b.outcome("plain", b.guard(b.ev(0), b.ev(1)));
  // The blocker finishes at the trigger's own instant: a tie lets the guard
  // finish, as in simulation, so this is A itself.
  b.outcome("self", b.guard(b.ev(0), b.ev(0)));
  b.outcome("compound", b.guard(b.ev(0), b.all({b.ev(1), b.ev(2)})));
  b.outcome("or", b.guard(b.any({b.ev(0), b.ev(1)}), b.ev(2)));
  b.outcome("constant", b.guard(b.ev(0), b.never()));  // never blocks
  const ExactVariantBuildState state = prepare_model(b.model);
  const int conjunction = only_node_of_kind(state, ExprKind::And);
  EXPECT_EQ(all_outcome_scenarios(state),
            (std::vector<Lines>{
                {"0 | done | wait 1:1 | facts | #1 | 0:at 1:after"},
                {"0 | done | wait | facts | #2 | 0:at"},
                {"0 | done | wait 3:" + idx(conjunction) + " | facts | #2 | 0:at"},
                // The first guard numbered B before A, so the or lists B first.
                {"1 | done | wait 1:0 1:2 | facts | #3 | 0:after 1:at 2:after",
                 "0 | done | wait 1:1 1:2 | facts | #4 | 0:at 1:after 2:after"},
                {"0 | done | wait | facts | #2 | 0:at"},
            }));
}

// Outcome y's guard alternative gives the same scenario as x's third one, so the two share
// template #3.
TEST(ExactTransitionScenarios, OrOverGuardOperands) {
  ModelBuilder b = leaves({"A", "B", "C"});
  b.outcome("x", b.any({b.all({b.ev(0), b.ev(1), b.ev(2)}), b.guard(b.ev(0), b.ev(1))}));
  b.outcome("y", b.any({b.ev(1), b.guard(b.ev(0), b.ev(1))}));
  const ExactVariantBuildState state = prepare_model(b.model);
  const int guard = only_node_of_kind(state, ExprKind::Guard);
  EXPECT_EQ(all_outcome_scenarios(state),
            (std::vector<Lines>{
                {
                    // A fires after B: the guard cannot have completed.
                    "0 | done 0:1 0:2 | wait | facts | #1 | 0:at 1:before 2:before",
                    // B fires after A: the guard completed earlier, so the
                    // scenario is dropped. C fires after both: B came first.
                    "2 | done 0:0 0:1 | wait | facts 1<0 | #2 | 0:before 1:before 2:at",
                    // The guard fires while B is pending: the and cannot hold.
                    "0 | done | wait 1:1 | facts | #3 | 0:at 1:after",
                },
                {
                    "1 | done | wait 3:" + idx(guard) + " | facts | #4 | 1:at",
                    "0 | done | wait 1:1 | facts | #3 | 0:at 1:after",
                },
            }));
}

// Leaves a, b, c, d; P = 1 of {a, b} (source 4), not isolated because a is
// named; outcome or(d, P, and(a, c)).
TEST(ExactTransitionScenarios, ScenariosWhoseEventsShareLeavesAreRefused) {
  // d firing with P pending and and(a, c) incomplete can happen, but P and
  // the and share leaf a: dropping the scenario would lose its probability.
  ModelBuilder b = leaves({"a", "b", "c", "d"});
  // P is source 4. Its member a is also an operand of the and, which triggers the refusal below.
  b.pool("P", 1, {leaf_ref(0), leaf_ref(1)});
  b.outcome("x", b.any({b.ev(3), b.event(pool_ref(0)), b.all({b.ev(0), b.ev(2)})}));
  EXPECT_EQ(tervalen_test::thrown_message([&] { prepare_model(b.model); }),
            "exact likelihood does not support an outcome whose events share accumulators "
            "(an event together with a pool that contains it, say)");
}

TEST(ExactTransitionScenarios, SupportedScenarios) {
  // Builds a scenario by hand. Each relation pair adds one source and its relation to the parallel
  // template vectors, and guard pairs use the kind:index form above.
  const auto scenario = [](int source, std::vector<std::pair<int, ExactRelation>> relations,
                           GuardPairs completed, GuardPairs pending) {
    ExactSymbolicTransitionScenario s;
    s.source = source;
    s.completed = guards(completed);
    s.pending = guards(pending);
    for (const auto& r : relations) {
      s.relations.sources.push_back(r.first);
      s.relations.relations.push_back(r.second);
    }
    return s;
  };
  const ExactRelation after = ExactRelation::after;
  const ExactRelation at = ExactRelation::at;

  {
    // P = 1 of {a, b} (source 4) and Q = 1 of {b, c} (source 5), neither isolated.
    ModelBuilder b = leaves({"a", "b", "c", "d"});
    b.pool("P", 1, {leaf_ref(0), leaf_ref(1)});
    b.pool("Q", 1, {leaf_ref(1), leaf_ref(2)});
    b.outcome("p", b.event(pool_ref(0)));
    b.outcome("q", b.event(pool_ref(1)));
    b.outcome("c", b.ev(2));
    const ExactVariantBuildState state = prepare_model(b.model);
    const int c_node = state.program.outcome_roots[2];
    struct Case {
      const char* name;
      ExactSymbolicTransitionScenario s;
      bool supported;
    };
    const std::vector<Case> cases = {
        {"independent events", scenario(3, {{3, at}, {0, after}}, {{0, 1}}, {{1, 0}}), true},
        {"event sources share a leaf", scenario(0, {{0, at}}, {}, {{1, 4}}), false},
        {"a pool in the template", scenario(3, {{3, at}, {4, after}}, {}, {}), true},
        {"two pools in the template share b",
         scenario(3, {{3, at}, {4, after}, {5, after}}, {}, {}), false},
        {"a template pool shares the trigger's leaf", scenario(0, {{0, at}, {4, after}}, {}, {}),
         false},
        {"a template pool beside a disjoint expression guard",
         scenario(3, {{3, at}, {4, after}}, {}, {{3, c_node}}), true},
        {"a template pool beside an overlapping expression guard",
         scenario(3, {{3, at}, {5, after}}, {{2, c_node}}, {}), false},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(eval::detail::scenario_sources_supported(state, c.s), c.supported) << c.name;
    }
  }
  {
    // An isolated pool is one event: expression guards over it are allowed.
    ModelBuilder b = leaves({"a", "b", "c", "d"});
    b.pool("P", 1, {leaf_ref(0), leaf_ref(1)});
    b.outcome("x", b.all({b.event(pool_ref(0)), b.ev(2)}));
    b.outcome("d", b.ev(3));
    const ExactVariantBuildState state = prepare_model(b.model);
    ASSERT_EQ(state.pool_isolated, (std::vector<std::uint8_t>{1}));
    const int x = state.program.outcome_roots[0];
    // P is source 4 and isolated, so a completed guard on x, whose and contains P, is still
    // accepted.
    EXPECT_TRUE(eval::detail::scenario_sources_supported(
        state, scenario(3, {{3, at}, {4, after}}, {{2, x}}, {})));
  }
}

TEST(ExactTransitionScenarios, RelationTemplates) {
  ExactRelationTemplate t;
  t.sources = {3, -1, 1, 3};
  t.relations = {ExactRelation::at, ExactRelation::after, ExactRelation::before,
                 ExactRelation::at};
  // Canonicalizing drops the entry with source -1 and the repeated 3:at, then orders entries by
  // source: {3 at, -1, 1 before, 3 at} becomes "1:before 3:at".
  eval::detail::canonicalize_transition_relation_template(&t);
  EXPECT_EQ(render_template(t), "1:before 3:at");

  ExactRelationTemplate conflict;
  conflict.sources = {2, 1, 2};
  // Source 2 is asked to be both before and after, which cannot be merged, so canonicalizing
  // throws.
  conflict.relations = {ExactRelation::before, ExactRelation::at, ExactRelation::after};
  expect_failure(
      [&] { eval::detail::canonicalize_transition_relation_template(&conflict); },
      "symbolic transition relation template has conflicting source relation");

  // Equal canonical templates share one id across outcomes.
  ModelBuilder b = leaves({"A", "B"});
  b.outcome("x", b.any({b.ev(0), b.ev(1)}));
  b.outcome("y", b.guard(b.ev(0), b.ev(1)));
  // Both outcomes' A-fires-first scenarios have the template "0:at 1:after", so both get id #1.
  ExactVariantBuildState state = eval::detail::make_prepared_exact_variant_build_state(
      lower_model(b.model), 4, nullptr);
  EXPECT_EQ(all_outcome_scenarios(state),
            (std::vector<Lines>{
                {"0 | done | wait 1:1 | facts | #1 | 0:at 1:after",
                 "1 | done | wait 1:0 | facts | #2 | 0:after 1:at"},
                {"0 | done | wait 1:1 | facts | #1 | 0:at 1:after"},
            }));
  Lines templates;
  for (const ExactRelationTemplate& held : state.relation_templates) {
    templates.push_back(render_template(held));
  }
  EXPECT_EQ(templates, (Lines{"0:at 1:after", "0:after 1:at"}));
  // Here the lookup has five entries: codes 1 and 2 map to outcomes 0 and 1, and every other code
  // maps to -1.
  EXPECT_EQ(state.outcome_index_by_code, (std::vector<std::int32_t>{-1, 0, 1, -1, -1}));

  // The empty template interns to id 0 without being stored. An already held template returns its
  // index plus one (index 1 gives 2), and the size check shows nothing was appended.
  EXPECT_EQ(eval::detail::intern_transition_relation_template(&state, ExactRelationTemplate{}),
            0);
  EXPECT_EQ(eval::detail::intern_transition_relation_template(&state, state.relation_templates[1]),
            2);
  EXPECT_EQ(state.relation_templates.size(), 2u);
}

TEST(ExactTransitionScenarios, RelationConflictsDropScenarios) {
  // B starts after A, so A is before t whenever B fires; a guard blocked by A
  // asks for A after t as well, and the scenario is dropped.
  ModelBuilder b;
  b.leaf("A");
  b.leaf_after("B", leaf_ref(0), 0.0);
  b.outcome("x", b.guard(b.ev(1), b.ev(0)));
  const ExactVariantBuildState state = prepare_model(b.model);
  EXPECT_EQ(all_outcome_scenarios(state), (std::vector<Lines>{{}}));
}

TEST(ExactTransitionScenarios, InvalidOutcomeCodesAndExpressionKinds) {
  ModelBuilder b = leaves({"A", "B"});
  b.outcome("a", b.ev(0));
  b.outcome("b", b.ev(1));
  const std::string invalid = "exact program contains invalid outcome code";
  expect_failure(
      [&] {
        // With 1 passed as the count, preparing the program that has two outcomes fails as an
        // invalid outcome code, the same error a negative code gives below.
        eval::detail::make_prepared_exact_variant_build_state(lower_model(b.model), 1, nullptr);
      },
      invalid);
  runtime::ExactEvaluationProgram negative = lower_model(b.model);
  negative.outcome_codes[0] = -1;
  expect_failure(
      [&] {
        eval::detail::make_prepared_exact_variant_build_state(std::move(negative), 2, nullptr);
      },
      invalid);

  ExactVariantBuildState state = prepare_model(b.model);
  const int root = state.program.outcome_roots[0];
  // The root's kernel kind is overwritten with 7, a value the scenario builder rejects. Building
  // from node -1 gives no scenarios at all.
  state.expr_kernels[static_cast<std::size_t>(root)].kind = 7;
  expect_failure([&] { eval::detail::build_expr_transition_scenarios(state, root); },
                 "unsupported exact outcome expression");
  EXPECT_TRUE(eval::detail::build_expr_transition_scenarios(state, -1).empty());
}

// Inserting returns false for a guard already present and leaves the set unchanged. A failed
// search returns the end of the range it was given, which is begin + 1 for the narrowed range.
TEST(ExactTransitionScenarios, GuardSets) {
  using Kind = eval::detail::ExactTransitionGuardKind;
  ExactTransitionGuardSet set;
  EXPECT_TRUE(eval::detail::insert_transition_guard(&set, guard_of(0, 4)));
  EXPECT_TRUE(eval::detail::insert_transition_guard(&set, guard_of(2, 4)));
  EXPECT_FALSE(eval::detail::insert_transition_guard(&set, guard_of(0, 4)));
  EXPECT_EQ(set, guards({{0, 4}, {2, 4}}));
  EXPECT_EQ(eval::detail::find_transition_guard(set.begin(), set.end(), Kind::ExprComplete, 4),
            set.begin() + 1);
  EXPECT_EQ(eval::detail::find_transition_guard(set.begin(), set.begin() + 1, Kind::ExprComplete, 4),
            set.begin() + 1);
  // A guard appended by push_back is not found by this search, which returns end.
  set.push_back(guard_of(1, -1));
  EXPECT_EQ(eval::detail::find_transition_guard(set.begin(), set.end(), Kind::SourceNotBefore, -1),
            set.end());
}

TEST(ExactTransitionScenarios, Predicates) {
  ModelBuilder b = leaves({"A", "B", "C"});
  b.outcome("event", b.ev(0));
  b.outcome("and", b.all({b.ev(0), b.ev(1)}));
  b.outcome("or", b.any({b.ev(0), b.ev(1)}));
  b.outcome("not", b.negate(b.ev(0)));
  b.outcome("and-not", b.all({b.ev(0), b.negate(b.ev(1))}));
  b.outcome("guard", b.guard(b.ev(0), b.ev(1)));
  b.outcome("true", b.yes());
  b.outcome("impossible", b.never());
  const ExactVariantBuildState state = prepare_model(b.model);
  const auto root = [&](int outcome) {
    return state.program.outcome_roots[static_cast<std::size_t>(outcome)];
  };

  // In these expectations events, and, or, true and never are monotone in completion, while not,
  // and-not and guard are not. Indices outside the node array (-1 and one past the end) give
  // false.
  const std::vector<std::pair<int, bool>> monotone = {
      {root(0), true},  {root(1), true}, {root(2), true},  {root(3), false}, {root(4), false},
      {root(5), false}, {root(6), true}, {root(7), true},  {-1, false},
      {static_cast<int>(state.program.node_kinds.size()), false},
  };
  for (const auto& c : monotone) {
    EXPECT_EQ(eval::detail::exact_expr_completion_monotone(state, c.first), c.second)
        << "node " << c.first;
  }

  struct Case {
    const char* name;
    int expr;
    int trigger;
    GuardPairs completed;
    GuardPairs pending;
    std::vector<eval::detail::ExactSourceOrderFact> facts;
    bool expected;
  };
  // A case is true when the scenario's guards or facts rule out completion. A pending event does.
  // An or needs every alternative pending. A not, or true, never does. Impossible always does. A
  // guard is ruled out when its blocker is known to come first or its reference is still pending.
  const std::vector<Case> cases = {
      {"event pending", root(0), 2, {}, {{1, 0}}, {}, true},
      {"event free", root(0), 2, {{0, 0}}, {}, {}, false},
      {"and with one pending operand", root(1), 2, {}, {{1, 1}}, {}, true},
      {"or with one pending operand", root(2), 2, {}, {{1, 0}}, {}, false},
      {"or with both pending", root(2), 2, {}, {{1, 0}, {1, 1}}, {}, true},
      {"not", root(3), 2, {}, {{1, 0}}, {}, false},
      {"true", root(6), 2, {}, {}, {}, false},
      {"impossible", root(7), 2, {}, {}, {}, true},
      {"guard: reference fires after the blocker", root(5), 0, {{0, 1}}, {}, {}, true},
      {"guard: blocker fires, reference pending", root(5), 1, {}, {{1, 0}}, {}, true},
      {"guard: blocker known first", root(5), 2, {}, {}, {{1, 0}}, true},
      {"guard: reference pending", root(5), 2, {}, {{1, 0}}, {}, true},
      {"guard: reference fires alone", root(5), 0, {}, {}, {}, false},
      {"guard: the opposite order", root(5), 2, {}, {}, {{0, 1}}, false},
      {"invalid node", -1, 2, {}, {}, {}, false},
  };
  for (const Case& c : cases) {
    ExactSymbolicTransitionScenario s;
    s.source = c.trigger;
    s.completed = guards(c.completed);
    s.pending = guards(c.pending);
    s.order_facts = c.facts;
    EXPECT_EQ(eval::detail::expr_certainly_not_completed_by_active(state, s, c.expr), c.expected)
        << c.name;
  }
}

}  // namespace
}  // namespace tervalen

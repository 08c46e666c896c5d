/*
 * Tests how a semantic model is built into a simulation program and how single trials run on it.
 * ModelBuilder assembles leaves, pools, expression nodes, outcomes and components; if no component
 * is given it adds one named "c" over every leaf before calling build_program. Params lays out one
 * trial's parameters column-major, six columns by one row per leaf. The random source is scripted:
 * each test queues values for unif, lnorm, norm and exp and compares the log of calls, which pins
 * both the order of the draws and their arguments. Trial::run takes a component, the parameters,
 * the row count and optional onsets, and exposes source states, node states and the outcomes that
 * fired.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "compile/semantic_model.hpp"
#include "simulation/program.hpp"
#include "simulation/sample_time.hpp"
#include "simulation/simulate.hpp"
#include "simulation/trial.hpp"
#include "error_support.hpp"
#include "support_random.hpp"

using namespace tervalen;
using semantic::ExprKind;
using semantic::ExprNode;
using semantic::SemanticModel;
using semantic::SourceKind;
using tervalen_test::random_script;
using tervalen_test::reset_random_script;
using tervalen_test::thrown_message;

namespace {

// A time of kInf marks a source or node that never finishes in the trial.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Hand-built models: lognormal leaves, one "__default__"-like component
// holding every leaf unless told otherwise.
struct ModelBuilder {
  SemanticModel model;

  int leaf(const std::string& id, leaf::DistKind dist = leaf::DistKind::Lognormal) {
    semantic::LeafSpec l;
    l.id = id;
    l.dist = dist;
    model.leaves.push_back(l);
    return static_cast<int>(model.leaves.size()) - 1;
  }
  int pool(const std::string& id, int k, std::vector<semantic::SourceRef> members) {
    semantic::PoolSpec p;
    p.id = id;
    p.k = k;
    p.members = std::move(members);
    model.pools.push_back(p);
    return static_cast<int>(model.pools.size()) - 1;
  }
  int node(ExprNode n) {
    model.nodes.push_back(std::move(n));
    return static_cast<int>(model.nodes.size()) - 1;
  }
  int ev(SourceKind kind, int index) {
    ExprNode n;
    n.kind = ExprKind::Event;
    n.source = {kind, index};
    return node(n);
  }
  int ev(int leaf_index) { return ev(SourceKind::Leaf, leaf_index); }
  int op(ExprKind kind, std::vector<std::int32_t> args) {
    ExprNode n;
    n.kind = kind;
    n.args = std::move(args);
    return node(n);
  }
  int guard(int reference, int blocker) {
    ExprNode n;
    n.kind = ExprKind::Guard;
    n.reference = reference;
    n.blocker = blocker;
    return node(n);
  }
  void outcome(const std::string& label, int root, std::vector<std::string> components = {}) {
    semantic::OutcomeSpec o;
    o.label = label;
    o.root = root;
    o.components = std::move(components);
    model.outcomes.push_back(o);
  }
  void component(const std::string& id, std::vector<std::int32_t> leaves) {
    semantic::ComponentSpec c;
    c.id = id;
    c.leaves = std::move(leaves);
    model.components.push_back(c);
  }
  simulation::Program build(simulation::ObservationSettings obs = {}) {
    if (model.components.empty()) {
      std::vector<std::int32_t> all;
      for (std::size_t i = 0; i < model.leaves.size(); ++i) all.push_back(static_cast<int>(i));
      component("c", all);
    }
    return simulation::build_program(model, obs,
                                     std::vector<simulation::Readout>(model.outcomes.size()));
  }
};

// Column-major parameter block of one trial: q, t0, p1, p2, p3, p4.
struct Params {
  int rows;
  std::vector<double> values;
  // Starts with every value at zero. set writes column c of leaf at c * rows + leaf, so with 3
  // leaves the t0 of leaf 2 lands at index 5.
  explicit Params(int leaves) : rows(leaves), values(6 * leaves, 0.0) {}
  void set(int leaf, std::vector<double> row) {
    for (std::size_t c = 0; c < row.size(); ++c) values[c * rows + leaf] = row[c];
  }
  const double* data() const { return values.data(); }
};

}  // namespace

// Sources are numbered with leaves first in model order, then pools: a 0, c 1, x 2, p 3. Outcome C
// is tied to component "other", so "main" lists only outcome P, while "other" lists both outcomes
// because P names no component. The only pool has two members.
TEST(SimulationProgram, LaysOutSourcesAndNodesInDependencyOrder) {
  ModelBuilder b;
  const int a = b.leaf("a");
  const int c = b.leaf("c");
  const int x = b.leaf("x");
  b.model.leaves[x].onset_kind = semantic::kOnsetAfterLeaf;
  b.model.leaves[x].onset_source = {SourceKind::Leaf, c};
  const int p = b.pool("p", 1, {{SourceKind::Leaf, a}, {SourceKind::Leaf, x}});
  b.outcome("P", b.ev(SourceKind::Pool, p));
  b.outcome("C", b.ev(c), {"other"});
  b.component("main", {a, c, x});
  b.component("other", {a});
  const simulation::Program program = b.build();

  const auto& main = program.components[0];
  EXPECT_EQ(main.sources, (std::vector<std::int32_t>{0, 1, 2, 3}));  // a, c, x, p
  EXPECT_EQ(main.outcomes, (std::vector<std::int32_t>{0}));
  const auto& other = program.components[1];
  // c and x are switched off; the pool is still listed.
  EXPECT_EQ(other.sources, (std::vector<std::int32_t>{0, 3}));
  EXPECT_EQ(other.outcomes, (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(program.max_pool_members, 2u);
}

TEST(SimulationProgram, RejectsModelsThatCannotBeSimulated) {
  struct Case {
    const char* message;
    std::function<void(ModelBuilder&)> setup;
    simulation::ObservationSettings obs;
    std::vector<simulation::Readout> readouts;
  };
  simulation::Readout mismatched;
  mismatched.labels = {"x", "y"};
  mismatched.weights = {1.0};
  // build_program is called directly here, so no default component is added and each broken model
  // reaches its own message. The last case makes pool p a member of q and q a member of p.
  const std::vector<Case> cases = {
      {"the model has no accumulators", [](ModelBuilder& b) { b.component("c", {}); }, {}, {}},
      {"the model has no components", [](ModelBuilder& b) { b.leaf("a"); }, {}, {}},
      {"component 'c' ranks 2 outcomes but the observation has only 1 rank columns",
       [](ModelBuilder& b) {
         b.outcome("A", b.ev(b.leaf("a")));
         b.component("c", {0});
       },
       {1, 2, {}},
       {{}}},
      {"observation n_outcomes (2) exceeds the number of outcomes (1)",
       [](ModelBuilder& b) {
         b.outcome("A", b.ev(b.leaf("a")));
         b.component("c", {0});
       },
       {2, 1, {}},
       {{}}},
      {"guess of outcome 'A' has 2 labels but 1 weights",
       [](ModelBuilder& b) {
         b.outcome("A", b.ev(b.leaf("a")));
         b.component("c", {0});
       },
       {},
       {mismatched}},
      {"pool 'p' depends on itself through its members",
       [](ModelBuilder& b) {
         b.leaf("a");
         b.pool("p", 1, {{SourceKind::Leaf, 0}, {SourceKind::Pool, 1}});
         b.pool("q", 1, {{SourceKind::Pool, 0}});
         b.component("c", {0});
       },
       {},
       {}},
  };
  for (const Case& c : cases) {
    ModelBuilder b;
    c.setup(b);
    EXPECT_EQ(thrown_message([&] { simulation::build_program(b.model, c.obs, c.readouts); }),
              c.message);
  }
}

// Trigger "t" lists leaves 1 and 0 and its representative is leaf 1, the first one listed. A
// trigger with no leaves gets -1.
TEST(SimulationProgram, EmptyTriggerHasNoRepresentative) {
  ModelBuilder b;
  b.leaf("a");
  b.leaf("b");
  b.model.triggers.push_back({"t", {1, 0}});
  b.model.triggers.push_back({"empty", {}});
  const simulation::Program program = b.build();
  EXPECT_EQ(program.trigger_leaf, (std::vector<std::int32_t>{0, -1}));
}

// Leaf a has q = 1. Its uniform 0.5 is below q, so a fails and draws no time. The trigger's
// uniform 0.4 is not below t1's q of 0.3, so both members run: t1 = 0.2 + 1.5 = 1.7 and t2 = 0.2 +
// 2.5 = 2.7. t2's own q of 0.9 would have made them fail, which shows the trigger takes q from t1.
// Only outcome T, the or, fires.
TEST(SimulationTrial, StartDrawsAndSharedTrigger) {
  ModelBuilder b;
  const int a = b.leaf("a");
  const int t1 = b.leaf("t1");
  const int t2 = b.leaf("t2");
  b.model.triggers.push_back({"g", {t1, t2}});
  b.model.leaves[t1].trigger = 0;
  b.model.leaves[t2].trigger = 0;
  b.outcome("A", b.ev(a));
  b.outcome("T", b.op(ExprKind::Or, {b.ev(t1), b.ev(t2)}));
  const simulation::Program program = b.build();
  simulation::Trial trial(program);

  Params params(3);
  params.set(a, {1.0, 0.1, 0.0, 1.0});    // q = 1: fails but still draws
  params.set(t1, {0.3, 0.2, 1.0, 1.0});   // the trigger's q comes from t1
  params.set(t2, {0.9, 0.2, 2.0, 1.0});
  reset_random_script();
  random_script().unif = {0.5, 0.4};
  random_script().lnorm = {1.5, 2.5};
  trial.run(program.components[0], params.data(), 3, nullptr);
  EXPECT_EQ(random_script().log,
            (std::vector<std::string>{"unif(0,1)", "unif(0,1)", "lnorm(1,1)", "lnorm(2,1)"}));
  EXPECT_EQ(trial.source_state()[a].time, kInf);
  EXPECT_DOUBLE_EQ(trial.source_state()[t1].time, 1.7);
  EXPECT_DOUBLE_EQ(trial.source_state()[t2].time, 2.7);
  EXPECT_EQ(trial.fired(), (std::vector<std::int32_t>{1}));

  // U = 0.2 < q(t1) = 0.3: both members fail together.
  reset_random_script();
  // In the second run a fails on U = 0, and the trigger fails on 0.2 < 0.3, so no lognormal is
  // drawn for either member and both stay at kInf.
  random_script().unif = {0.0, 0.2};
  trial.run(program.components[0], params.data(), 3, nullptr);
  EXPECT_EQ(random_script().log, (std::vector<std::string>{"unif(0,1)", "unif(0,1)"}));
  EXPECT_EQ(trial.source_state()[t1].time, kInf);
  EXPECT_EQ(trial.source_state()[t2].time, kInf);
}

TEST(SimulationTrial, OnsetsChainsAndOverrides) {
  ModelBuilder b;
  const int a = b.leaf("a");
  const int x = b.leaf("x");
  const int y = b.leaf("y");
  b.model.leaves[a].onset_value = 0.5;
  b.model.leaves[x].onset_kind = semantic::kOnsetAfterLeaf;
  b.model.leaves[x].onset_source = {SourceKind::Leaf, a};
  b.model.leaves[x].onset_lag = 0.25;
  b.model.leaves[y].onset_kind = semantic::kOnsetAfterLeaf;
  b.model.leaves[y].onset_source = {SourceKind::Leaf, x};
  b.outcome("Y", b.ev(y));
  const simulation::Program program = b.build();
  simulation::Trial trial(program);
  Params params(3);
  for (int i = 0; i < 3; ++i) params.set(i, {0.0, 0.0, 0.0, 1.0});

  // With q = 0 and t0 = 0 no uniform is drawn. a = onset 0.5 + 1.0 = 1.5, x = 1.5 + lag 0.25 + 2.0
  // = 3.75, and y = 3.75 + 3.0 = 6.75.
  reset_random_script();
  random_script().lnorm = {1.0, 2.0, 3.0};
  trial.run(program.components[0], params.data(), 3, nullptr);
  EXPECT_DOUBLE_EQ(trial.source_state()[a].time, 1.5);
  EXPECT_DOUBLE_EQ(trial.source_state()[x].time, 1.5 + 0.25 + 2.0);
  EXPECT_DOUBLE_EQ(trial.source_state()[y].time, 3.75 + 3.0);

  // A given onset replaces an absolute one and adds to a chained one.
  const double onsets[3] = {2.0, 1.0, kNaN};
  reset_random_script();
  random_script().lnorm = {1.0, 2.0, 3.0};
  trial.run(program.components[0], params.data(), 3, onsets);
  // The given onset 2.0 replaces a's 0.5, so a = 2.0 + 1.0 = 3.0. x adds its given 1.0 to a's
  // finish, its lag and its draw: 1.0 + 3.0 + 0.25 + 2.0 = 6.25.
  EXPECT_DOUBLE_EQ(trial.source_state()[a].time, 3.0);
  EXPECT_DOUBLE_EQ(trial.source_state()[x].time, 1.0 + 3.0 + 0.25 + 2.0);

  // A source that never finishes: its chained leaves draw nothing.
  params.set(a, {1.0, 0.0, 0.0, 1.0});
  // With a's q at 1, the only draw is a's uniform: x and y have q = 0, so they draw no uniform,
  // and they start after a source that never finishes, so they draw no time. Nothing fires.
  reset_random_script();
  trial.run(program.components[0], params.data(), 3, nullptr);
  EXPECT_EQ(random_script().log, (std::vector<std::string>{"unif(0,1)"}));
  EXPECT_EQ(trial.source_state()[y].time, kInf);
  EXPECT_TRUE(trial.fired().empty());
}

TEST(SimulationTrial, PoolsAndNodeRules) {
  ModelBuilder b;
  for (const char* id : {"a", "b", "c"}) b.leaf(id);
  const std::vector<semantic::SourceRef> members = {
      {SourceKind::Leaf, 0}, {SourceKind::Leaf, 1}, {SourceKind::Leaf, 2}};
  const int p2 = b.pool("two", 2, members);
  // k = -1 and k = 4 on three members give pools that can never finish, from opposite sides of the
  // valid range.
  const int p0 = b.pool("never_low", -1, members);
  const int p4 = b.pool("never_high", 4, members);
  const int e_p2 = b.ev(SourceKind::Pool, p2);
  const int e_a = b.ev(0), e_b = b.ev(1), e_c = b.ev(2);
  const int or_ab = b.op(ExprKind::Or, {e_a, e_b});
  const int and_ab = b.op(ExprKind::And, {e_a, e_b});
  const int guard_ab = b.guard(e_a, e_b);
  const int not_p4 = b.op(ExprKind::Not, {b.ev(SourceKind::Pool, p4)});
  const int not_c = b.op(ExprKind::Not, {e_c});
  const int empty_and = b.op(ExprKind::And, {});
  const int low = b.ev(SourceKind::Pool, p0);
  for (int root : {e_p2, or_ab, and_ab, guard_ab, not_p4, not_c, empty_and, low}) {
    b.outcome("o" + std::to_string(root), root);
  }
  const simulation::Program program = b.build();
  simulation::Trial trial(program);
  Params params(3);
  for (int i = 0; i < 3; ++i) params.set(i, {0.0, 0.0, 0.0, 1.0});

  // a and b finish together at 2, c at 1.
  reset_random_script();
  // Draws come out in leaf order, so a = 2, b = 2 and c = 1. The 2-of-3 pool finishes at the
  // second-smallest time, 2.
  random_script().lnorm = {2.0, 2.0, 1.0};
  trial.run(program.components[0], params.data(), 3, nullptr);
  // Looks each root up in the program's own model, so node states are indexed by the roots as the
  // program stores them.
  auto root = [&](int j) { return trial.node_state()[program.model.outcomes[j].root]; };
  EXPECT_EQ(root(0).time, 2.0);  // 2-of-3 pool
  // Two members tie at the pool time; the k-th smallest of (c: 1, a: -inf,
  // b: -inf) is -inf.
  EXPECT_EQ(root(0).pre, -kInf);
  EXPECT_EQ(root(1).time, 2.0);
  EXPECT_EQ(root(2).time, 2.0);
  EXPECT_EQ(root(2).pre, -kInf);  // both operands at the node's time, neither has a pre
  EXPECT_EQ(root(3).time, 2.0);   // a tie lets the guard finish
  // The pool with k = 4 never finishes, so its negation holds from time 0. not(c) never finishes
  // because c does, and the outcomes left unfired are exactly 5 and 7.
  EXPECT_EQ(root(4).time, 0.0);   // not of a pool that can never finish
  EXPECT_EQ(root(5).time, kInf);
  EXPECT_EQ(root(6).time, 0.0);   // an empty conjunction is normalised to true
  EXPECT_EQ(root(7).time, kInf);  // k below 1 never finishes
  EXPECT_EQ(trial.fired(), (std::vector<std::int32_t>{0, 1, 2, 3, 4, 6}));

  // b first: the guard is blocked.
  reset_random_script();
  // Now b finishes at 1.5, before a at 2, so the guard is blocked. The or takes 1.5. The pool's
  // second finisher is b at 1.5, and its pre is c's earlier 1.0.
  random_script().lnorm = {2.0, 1.5, 1.0};
  trial.run(program.components[0], params.data(), 3, nullptr);
  EXPECT_EQ(root(3).time, kInf);
  EXPECT_EQ(root(1).time, 1.5);
  EXPECT_EQ(root(0).time, 1.5);
  EXPECT_EQ(root(0).pre, 1.0);
}

TEST(SimulationTrial, OrTieGoesToTheSmallerPre) {
  ModelBuilder b;
  for (const char* id : {"a", "b", "c", "d"}) b.leaf(id);
  // x = and(a, b), y = and(c, d): both finish at 3, x's other operand at 2
  // and y's at 1, so y came first.
  const int x = b.op(ExprKind::And, {b.ev(0), b.ev(1)});
  const int y = b.op(ExprKind::And, {b.ev(2), b.ev(3)});
  b.outcome("X", x);
  b.outcome("Y", y);
  b.outcome("E", b.op(ExprKind::Or, {x, y}));
  const simulation::Program program = b.build();
  simulation::Trial trial(program);
  Params params(4);
  for (int i = 0; i < 4; ++i) params.set(i, {0.0, 0.0, 0.0, 1.0});
  reset_random_script();
  // x = and(a = 2, b = 3) finishes at 3 with pre 2; y = and(c = 3, d = 1) finishes at 3 with pre
  // 1. The or is tied at 3 and takes y's pre of 1.
  random_script().lnorm = {2.0, 3.0, 3.0, 1.0};
  trial.run(program.components[0], params.data(), 4, nullptr);
  auto root = [&](int j) { return trial.node_state()[program.model.outcomes[j].root]; };
  EXPECT_EQ(root(0).pre, 2.0);
  EXPECT_EQ(root(1).pre, 1.0);
  EXPECT_EQ(root(2).time, 3.0);
  EXPECT_EQ(root(2).pre, 1.0);
}

TEST(SampleTime, DrawOrderPerFamily) {
  struct Case {
    leaf::DistKind kind;
    std::vector<double> p;
    std::vector<std::string> log;
  };
  // Gamma's second parameter 4 appears as 0.25 in the call. For Exgauss, the uniform draw comes
  // first, then the exponential with rate 0.5, then the normal with mean 1 and sd 0.1. Rdm with a
  // first parameter of 2 makes one more uniform draw than with 0.
  const std::vector<Case> cases = {
      {leaf::DistKind::Lognormal, {0.5, 2}, {"lnorm(0.5,2)"}},
      {leaf::DistKind::Gamma, {2, 4}, {"gamma(2,0.25)"}},
      // U = 0.5 is below P for a clearly positive mu: exponential, then the normal part.
      {leaf::DistKind::Exgauss, {1, 0.1, 0.5}, {"unif(0,1)", "exp(0.5,0)", "norm(1,0.1)"}},
      {leaf::DistKind::Lba, {1, 1, 0.5, 1}, {"unif(0,1)", "norm(1,1)"}},
      // Negative mean drift: exponential rejection sampling.
      {leaf::DistKind::Lba, {-1, 1, 0.5, 1}, {"unif(0,1)", "exp(0.618034,0)", "unif(0,1)"}},
      {leaf::DistKind::Rdm, {0, 1, 0.5, 1}, {"unif(0,1)", "norm(0,1)"}},
      {leaf::DistKind::Rdm, {2, 1, 0.5, 1}, {"unif(0,1)", "norm(0,1)", "unif(0,1)"}},
  };
  // Every case gets the same queued normal and exponential values, so only the sequence of calls
  // is compared here.
  for (const Case& c : cases) {
    reset_random_script();
    random_script().norm = {0.5};
    random_script().exp = {0.4142135623730951};
    leaf::sample_time(c.kind, c.p.data(), 1);
    EXPECT_EQ(random_script().log, c.log) << static_cast<int>(c.kind);
  }
  // A negative drift scale with a non-positive mean gives NaN at once instead
  // of a rejection loop of about |v / sv| rounds.
  reset_random_script();
  // A negative last parameter returns NaN after the single uniform draw, with no exponential
  // draws.
  const double lba_bad[4] = {-1, 1, 0.5, -2e-8};
  EXPECT_TRUE(std::isnan(leaf::sample_time(leaf::DistKind::Lba, lba_bad, 1)));
  EXPECT_EQ(random_script().log, (std::vector<std::string>{"unif(0,1)"}));

  reset_random_script();
  // An unknown kind returns NaN without drawing anything and without reading the null parameter
  // pointer.
  EXPECT_TRUE(std::isnan(leaf::sample_time(static_cast<leaf::DistKind>(9), nullptr, 1)));
  EXPECT_TRUE(random_script().log.empty());
}

TEST(SampleTime, LbaAndRdmValues) {
  reset_random_script();
  random_script().unif = {0.5};
  random_script().norm = {0.5};  // drift 1 + 0.5 * 1
  const double lba[4] = {1, 1, 0.5, 1};
  // With the scripted uniform 0.5 and drift 1.5, the result is (0.25 + 1) / 1.5, about 0.833.
  EXPECT_DOUBLE_EQ(leaf::sample_time(leaf::DistKind::Lba, lba, 1), (0.5 * 0.5 + 1) / 1.5);

  // Wald with v = 0: b / e with e = y + sqrt(2) sqrt(y) sqrt(y / 2).
  reset_random_script();
  random_script().unif = {0.5};
  random_script().norm = {1.0};
  const double rdm[4] = {0, 1, 0.5, 1};
  // bb = 0.5 * 0.5 + 1 = 1.25 and y = 1 / 2.5 = 0.4. Then e = 0.4 + sqrt(2 * 0.4 * 0.2) = 0.8, so
  // the expected time is 1.25 / 0.8 = 1.5625.
  const double bb = 1.25;
  const double y = 1.0 / (2 * bb);
  const double e = y + std::sqrt(2.0) * std::sqrt(y) * std::sqrt(y / 2);
  EXPECT_DOUBLE_EQ(leaf::sample_time(leaf::DistKind::Rdm, rdm, 1), bb / e);
}

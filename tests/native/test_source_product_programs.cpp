/*
 * Unit tests for the stage that turns source nodes (density, CDF and survival of leaves and pools)
 * into shared source-product programs and the ops that evaluate them. The fixture builds a small
 * model and a relation table with one row per template. The tests then call the compile functions
 * in a fixed order: relation table, kernel and base programs, channel programs, ops for each
 * factor span, linking of alternates, integral dependencies and cache slots. Each step appends to
 * the fixture's ExactVariantBuildState and its math program, so later calls see what earlier calls
 * added. Two standalone tests check reference validation and the lane time-slot count on a bare
 * program.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "error_support.hpp"
#include "eval/exact/exact_build_state.hpp"
#include "eval/exact/exact_plan_finishing.hpp"
#include "eval/math/compiled_math_integral_kernel.hpp"
#include "eval/math/compiled_math_program.hpp"
#include "eval/math/source_product_program.hpp"
#include "exact_test_support.hpp"
#include "projection_test_support.hpp"
#include "source_product_test_support.hpp"

namespace tervalen_test {
namespace {

using namespace tervalen::eval::detail;
using tervalen::testing_support::leaf_ref;
using tervalen::testing_support::ModelBuilder;
using Kind = CompiledMathNodeKind;
using Value = CompiledMathValueKind;
using ProgramKind = CompiledMathSourceProgramKind;
using Strings = std::vector<std::string>;

// Time-slot indices for source, gate and integral nodes. The cases below call slot 0 the observed
// time and render it as t0; slots 3 and 5 serve as integration variables.
constexpr std::int32_t kT = 0;
constexpr std::int32_t kX = 3;
constexpr std::int32_t kY = 5;

// Leaves A (0), B (1, starts 0.3 after A) and C (2), and the pool P (source
// 3) of two of the three. Template 1 says A finished, B finishes at the time
// and C finishes after it; template 2 relates only C, as finished.
class SourceProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ModelBuilder b;
    b.leaf("A");
    b.leaf_after("B", leaf_ref(0), 0.3);
    b.leaf("C", tervalen::leaf::DistKind::Gamma);
    b.pool("P", 2, {leaf_ref(0), leaf_ref(1), leaf_ref(2)});
    b.outcome("a", b.ev(0));
    state = tervalen::testing_support::prepare_model(b.model);
    ExactRelationTemplate first;
    first.sources = {0, 1, 2};
    first.relations = {ExactRelation::before, ExactRelation::at, ExactRelation::after};
    ExactRelationTemplate second;
    // Source 7 lies past the four model sources, so the table has no column for it and only C's
    // code reaches the second row.
    second.sources = {2, 7};
    second.relations = {ExactRelation::before, ExactRelation::before};
    state.relation_templates = {first, second};
    // Table rows are indexed by scope minus one: scope 1 is the first template, scope 2 the
    // second, and scope 0 names no template.
    compile_exact_source_relation_table(&state);
  }

  // at() makes a bad program index from a compile call fail the test with an exception instead of
  // reading out of bounds.
  const CompiledMathSourceProductProgram& program(std::int32_t index) const {
    return state.math.source_programs.at(static_cast<std::size_t>(index));
  }
  // Arguments go in the order kind, source, time slot, scope, aux slot. The defaults are slot kT,
  // scope 0 and aux -1.
  std::int32_t node(Kind kind, int source, std::int32_t slot = kT, std::int32_t scope = 0,
                    std::int32_t aux = -1) {
    return compiled_math_source_node(state.math, kind, source, slot, scope, aux);
  }
  // Interns a product node of plain value kind; add below does the same for sums.
  std::int32_t mul(std::vector<std::int32_t> children) {
    return compiled_math_algebra_node(state.math, Kind::product, std::move(children), Value::value);
  }
  std::int32_t add(std::vector<std::int32_t> children) {
    return compiled_math_algebra_node(state.math, Kind::sum, std::move(children), Value::value);
  }

  // The ops of a span as "p<program>:t<slot>:c<channel>" or "stop".
  std::string render_ops(CompiledMathIndexSpan span) const {
    std::string out;
    for (std::int32_t i = span.offset; i < span.offset + span.count; ++i) {
      const CompiledMathSourceProductOp& op = state.math.source_product_ops[static_cast<std::size_t>(i)];
      out += i == span.offset ? "" : " ";
      // Channel 0 marks a stop, the single op left in place of a term with a zero factor, so all
      // its other fields must stay neutral.
      if (op.channel == 0) {
        out += "stop";
        EXPECT_EQ(op.program, -1);
        EXPECT_EQ(op.time_slot, 0);
        EXPECT_EQ(op.aux_slot, -1);
        EXPECT_EQ(op.request, 0);
        continue;
      }
      out += "p" + std::to_string(op.program) + ":t" + std::to_string(op.time_slot) + ":c" +
             std::to_string(op.channel);
      // Until cache slots are assigned, an op requests only its own channel and is not cacheable;
      // the cache-slot tests show both change afterwards.
      EXPECT_EQ(op.request, op.channel);
      EXPECT_EQ(op.cacheable, 0);
    }
    return out;
  }

  // Grouped factors of one plan, from nodes, and the ops compiled from them.
  CompiledMathSourceProductOpSpan ops_of(const std::vector<std::int32_t>& nodes,
                                         std::int32_t default_scope = 0) {
    // Only factors appended after this index get channels, so factors from earlier calls are not
    // compiled again.
    const std::int32_t first = static_cast<std::int32_t>(state.math.source_value_factors.size());
    CompiledMathSourceProductTermBuild build;
    build.values = nodes;
    const CompiledMathSourceProductTerm term = compiled_math_store_source_product_term(state.math, build);
    compiled_math_compile_source_product_channels(state.math, default_scope, first);
    // Recompiling the table recodes the new channels' statuses from their source and scope. The op
    // compiler reads these statuses to choose between a stop, no op and a real op.
    compile_exact_source_relation_table(&state);
    return compile_source_product_ops_for_factor_span(&state, term.factors);
  }

  // Each TEST_F gets a fresh state from SetUp, shared by all the helpers above.
  ExactVariantBuildState state;
};

TEST_F(SourceProgramTest, RelationTableFromTemplates) {
  // The width is the model's source count: A, B, C and the pool P.
  EXPECT_EQ(state.relation_table_width, 4);
  // Row 1 holds template 1's codes for A, B and C: before=1, at=2, after=3, with 0 for P. Row 2
  // holds 1 for C and zeros elsewhere.
  EXPECT_EQ(state.source_relation_table,
            (std::vector<std::uint8_t>{1, 2, 3, 0, 0, 0, 1, 0}));
  struct Case {
    std::int32_t source, scope;
    int code;
  };
  // Scopes 0, -1 and 3 name no template, and sources 4 and -1 fall outside a row, so each of these
  // reads 0. The case {2, 2, 1} is C in the second template.
  const std::vector<Case> cases = {{0, 1, 1}, {1, 1, 2}, {2, 1, 3}, {3, 1, 0}, {2, 2, 1},
                                   {0, 2, 0}, {0, 0, 0}, {0, -1, 0}, {0, 3, 0}, {4, 1, 0},
                                   {-1, 1, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(source_product_relation_code(state, c.source, c.scope), c.code)
        << c.source << " " << c.scope;
  }
  // A state with no table at all reads 0 rather than failing.
  ExactVariantBuildState empty;
  EXPECT_EQ(source_product_relation_code(empty, 0, 1), 0);
}

TEST_F(SourceProgramTest, RelationTableRecodesRecordedChannels) {
  CompiledMathSourceProductChannel a;
  a.source = 1;
  a.scope = 1;
  a.program = 4;
  CompiledMathSourceProductChannel none = a;
  none.source = -1;
  none.status = 9;
  CompiledMathSourceProductChannel unscoped = a;
  unscoped.scope = 0;
  unscoped.status = 3;
  // Three recorded channels: a scoped one, one with no source and one with scope 0.
  state.math.source_product_channels = {a, none, unscoped};
  compile_exact_source_relation_table(&state);
  const auto& channels = state.math.source_product_channels;
  // The scoped channel takes B's code 2 (at) and drops its program, so the program is compiled
  // again for the new status.
  EXPECT_EQ(channels[0].status, 2);
  EXPECT_EQ(channels[0].program, -1);
  // A channel with source -1 is left untouched, status and program alike.
  EXPECT_EQ(channels[1].status, 9);
  EXPECT_EQ(channels[1].program, 4);
  // Scope 0 resets the status to 0 and clears the program as well.
  EXPECT_EQ(channels[2].status, 0);
  EXPECT_EQ(channels[2].program, -1);
}

TEST_F(SourceProgramTest, KernelProgramsBySourceKind) {
  // A kernel program describes the source itself. The third argument is the scope.
  const std::int32_t leaf = compile_source_product_kernel_program(&state, 2, 0);
  EXPECT_EQ(program(leaf).kind, ProgramKind::leaf);
  EXPECT_EQ(program(leaf).source, 2);
  EXPECT_EQ(program(leaf).leaf, 2);
  EXPECT_EQ(program(leaf).dist, static_cast<std::uint8_t>(tervalen::leaf::DistKind::Gamma));
  EXPECT_EQ(program(leaf).inner, -1);

  // B starts 0.3 after A, so its kernel is an onset_leaf. Its onset is A's base program, which is
  // compiled first and so sits at a lower index.
  const std::int32_t chained = compile_source_product_kernel_program(&state, 1, 0);
  const CompiledMathSourceProductProgram& b = program(chained);
  EXPECT_EQ(b.kind, ProgramKind::onset_leaf);
  EXPECT_EQ(b.leaf, 1);
  EXPECT_EQ(b.lag, 0.3);
  ASSERT_LT(b.onset_program, chained);
  const CompiledMathSourceProductProgram& onset = program(b.onset_program);
  EXPECT_EQ(onset.kind, ProgramKind::sequence);
  EXPECT_EQ(onset.source, 0);
  EXPECT_EQ(onset.status, 0);
  EXPECT_EQ(program(onset.inner).kind, ProgramKind::leaf);
  EXPECT_EQ(program(onset.inner).leaf, 0);
  // The onset is the same program a direct base request for A returns, not a copy.
  EXPECT_EQ(b.onset_program, compile_source_product_base_program(&state, 0, 0));

  // The pool's members are the base programs of A, B and C in model order. Each is a sequence
  // around its source's kernel, and member 1 wraps B's chained kernel from above.
  const std::int32_t pool = compile_source_product_kernel_program(&state, 3, 0);
  const CompiledMathSourceProductProgram& p = program(pool);
  EXPECT_EQ(p.kind, ProgramKind::pool);
  EXPECT_EQ(p.k, 2);
  ASSERT_EQ(p.member_count, 3);
  std::vector<std::int32_t> members(
      state.math.source_program_members.begin() + p.member_offset,
      state.math.source_program_members.begin() + p.member_offset + p.member_count);
  EXPECT_EQ(members, (std::vector<std::int32_t>{compile_source_product_base_program(&state, 0, 0),
                                                compile_source_product_base_program(&state, 1, 0),
                                                compile_source_product_base_program(&state, 2, 0)}));
  for (std::int32_t m : members) {
    EXPECT_LT(m, pool);
    EXPECT_EQ(program(m).kind, ProgramKind::sequence);
  }
  EXPECT_EQ(program(members[1]).inner, chained);

  // Any source outside 0..3 compiles to a never program that records source -1.
  for (const std::int32_t source : {-1, 4, -7}) {
    const std::int32_t never = compile_source_product_kernel_program(&state, source, 0);
    EXPECT_EQ(program(never).kind, ProgramKind::never) << source;
    EXPECT_EQ(program(never).source, -1) << source;
  }
}

TEST_F(SourceProgramTest, ProgramsAreSharedByKey) {
  // Scopes -1 and 0 give the same kernel key. Scope 1 gets its own program, even though it is
  // still a leaf.
  const std::int32_t kernel = compile_source_product_kernel_program(&state, 0, 0);
  EXPECT_EQ(compile_source_product_kernel_program(&state, 0, -1), kernel);
  const std::int32_t scoped = compile_source_product_kernel_program(&state, 0, 1);
  EXPECT_NE(scoped, kernel);
  EXPECT_EQ(program(scoped).kind, ProgramKind::leaf);

  // A base program wraps the kernel of the same source and scope and carries the relation code as
  // its status. For example, A in scope 1 gets 1 (before), C in scope 2 gets 1, and B in scope 2
  // gets 0.
  const std::int32_t base = compile_source_product_base_program(&state, 0, 0);
  EXPECT_EQ(compile_source_product_base_program(&state, 0, -1), base);
  EXPECT_EQ(program(base).inner, kernel);
  const std::int32_t scoped_base = compile_source_product_base_program(&state, 0, 1);
  EXPECT_EQ(program(scoped_base).inner, scoped);
  EXPECT_EQ(program(scoped_base).status, 1);
  EXPECT_EQ(program(compile_source_product_base_program(&state, 2, 2)).status, 1);
  EXPECT_EQ(program(compile_source_product_base_program(&state, 1, 2)).status, 0);
  // No wrapper for no source.
  EXPECT_EQ(compile_source_product_base_program(&state, -1, 0),
            compile_source_product_kernel_program(&state, -1, 0));
  // Pools share their member programs with every other user.
  const std::size_t count = state.math.source_programs.size();
  // A's kernel and base already exist, so the pool adds B's and C's kernels and bases plus itself,
  // five programs in all. Its first member is A's base from above.
  const std::int32_t pool = compile_source_product_kernel_program(&state, 3, 0);
  EXPECT_EQ(state.math.source_program_members[static_cast<std::size_t>(program(pool).member_offset)],
            base);
  // Kernels of B and C, bases of B and C, the pool.
  EXPECT_EQ(state.math.source_programs.size(), count + 5);
}

TEST_F(SourceProgramTest, ChannelProgramsByChannelKey) {
  CompiledMathSourceProductChannel cdf;
  cdf.source = 0;
  cdf.scope = 1;
  cdf.time_slot = kX;
  cdf.mask = 2;
  cdf.status = 1;
  // The program is written back into the channel. It is a conditioned program over the kernel of
  // the channel's source and scope, and it carries the channel's status.
  const std::int32_t first = compile_source_product_channel_program(&state, &cdf);
  EXPECT_EQ(cdf.program, first);
  const CompiledMathSourceProductProgram& p = program(first);
  EXPECT_EQ(p.kind, ProgramKind::conditioned);
  EXPECT_EQ(p.source, 0);
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.inner, compile_source_product_kernel_program(&state, 0, 1));

  CompiledMathSourceProductChannel density = cdf;
  density.program = -1;
  density.mask = 1;
  // The mask is not part of the key, so a density channel with the same source, scope and slot
  // reuses the CDF channel's program.
  EXPECT_EQ(compile_source_product_channel_program(&state, &density), first);
  CompiledMathSourceProductChannel later = density;
  later.program = -1;
  later.time_slot = kY;
  // A different time slot, or a different aux slot, gives a different program.
  EXPECT_NE(compile_source_product_channel_program(&state, &later), first);
  CompiledMathSourceProductChannel aux = density;
  aux.program = -1;
  aux.aux_slot = kT;
  EXPECT_NE(compile_source_product_channel_program(&state, &aux), first);

  // A channel that already has a program keeps it.
  CompiledMathSourceProductChannel set = cdf;
  // Any program other than -1 is returned unchanged, and nothing is appended.
  set.program = 42;
  const std::size_t count = state.math.source_programs.size();
  EXPECT_EQ(compile_source_product_channel_program(&state, &set), 42);
  EXPECT_EQ(state.math.source_programs.size(), count);

  CompiledMathSourceProductChannel nothing;
  nothing.source = -1;
  // With no source, the channel still gets a conditioned program, wrapped around the never kernel.
  const std::int32_t never = compile_source_product_channel_program(&state, &nothing);
  EXPECT_EQ(program(never).kind, ProgramKind::conditioned);
  EXPECT_EQ(program(program(never).inner).kind, ProgramKind::never);
}

TEST_F(SourceProgramTest, OpsFollowTheRelationCodes) {
  struct Case {
    Kind kind;
    int source;
    std::string ops;  // "op", "" (the factor is 1) or "stop"
  };
  // Under template 1: A finished, B at the time, C after it; P unrelated.
  const std::vector<Case> cases = {
      {Kind::source_density, 3, "op"},  {Kind::source_cdf, 3, "op"},
      {Kind::source_survival, 3, "op"}, {Kind::source_density, 0, "stop"},
      {Kind::source_cdf, 0, ""},        {Kind::source_survival, 0, "stop"},
      {Kind::source_density, 1, "op"},  {Kind::source_cdf, 1, ""},
      {Kind::source_survival, 1, "stop"}, {Kind::source_density, 2, "stop"},
      {Kind::source_cdf, 2, "stop"},    {Kind::source_survival, 2, ""},
  };
  // Each case is one factor at kX in scope 1, and the relation code decides the result. A finished
  // before the time, so its CDF is 1 while density and survival are 0. For B, at the time, the CDF
  // is 1, survival is 0 and density needs evaluating. For C, after the time, only survival is 1. P
  // has code 0, so every kind needs an op.
  for (const Case& c : cases) {
    const CompiledMathSourceProductOpSpan span = ops_of({node(c.kind, c.source, kX, 1)});
    std::string got = render_ops(span.ops);
    // A real op is checked field by field, then collapsed to "op" to keep the table short.
    if (got.rfind("p", 0) == 0) {
      const CompiledMathSourceProductOp& op =
          state.math.source_product_ops[static_cast<std::size_t>(span.ops.offset)];
      EXPECT_EQ(op.time_slot, kX);
      // The op's channel is the mask bit of the node's kind.
      EXPECT_EQ(op.channel, compiled_math_source_channel_mask(c.kind));
      EXPECT_EQ(program(op.program).kind, ProgramKind::conditioned);
      EXPECT_EQ(program(op.program).source, c.source);
      got = "op";
    }
    EXPECT_EQ(got, c.ops) << static_cast<int>(c.kind) << " " << c.source;
    // A span with at most one op never sets finite_check.
    EXPECT_EQ(span.finite_check, 0);
  }
}

TEST_F(SourceProgramTest, AZeroFactorDiscardsTheSpansOps) {
  const std::size_t before = state.math.source_product_ops.size();
  // P's CDF and density make ops before A's density (A finished) stops.
  const CompiledMathSourceProductOpSpan span =
      ops_of({node(Kind::source_cdf, 3, kT, 1), node(Kind::source_density, 3, kT, 1),
              node(Kind::source_density, 0, kT, 1), node(Kind::source_cdf, 2, kT)});
  // The ops already appended for P's factors are dropped. The span restarts at its first op and
  // holds one stop, so the table grows by exactly one entry.
  EXPECT_EQ(render_ops(span.ops), "stop");
  EXPECT_EQ(span.ops.offset, static_cast<std::int32_t>(before));
  EXPECT_EQ(state.math.source_product_ops.size(), before + 1);
  EXPECT_EQ(span.finite_check, 0);
}

TEST_F(SourceProgramTest, FiniteCheckNeedsTwoDensityOps) {
  // Three factors each need an op: P's density (scope 0), C's CDF (scope 0) and B's density in
  // scope 1 (at the time). Two of them are densities, which turns finite_check on.
  const CompiledMathSourceProductOpSpan one =
      ops_of({node(Kind::source_density, 3), node(Kind::source_cdf, 2), node(Kind::source_density, 1, kT, 1)});
  EXPECT_EQ(one.ops.count, 3);
  EXPECT_EQ(one.finite_check, 1);  // P and B (at the time) both give densities
  // One density with one survival leaves finite_check at 0.
  const CompiledMathSourceProductOpSpan single =
      ops_of({node(Kind::source_density, 3), node(Kind::source_survival, 2)});
  EXPECT_EQ(single.finite_check, 0);
  // Two factors of one channel share its program.
  const CompiledMathSourceProductOpSpan shared =
      ops_of({node(Kind::source_cdf, 2, kX), node(Kind::source_survival, 2, kX)});
  // C's CDF and survival at kX share one channel key, so the two separate ops point at one
  // program.
  ASSERT_EQ(shared.ops.count, 2);
  const auto& ops = state.math.source_product_ops;
  EXPECT_EQ(ops[static_cast<std::size_t>(shared.ops.offset)].program,
            ops[static_cast<std::size_t>(shared.ops.offset + 1)].program);
  // An empty factor list gives an empty span, and so does a list whose only factor is 1.
  EXPECT_EQ(render_ops(ops_of({}).ops), "");
  EXPECT_EQ(ops_of({}).ops.count, 0);
  // Factors that are all 1 leave no ops.
  EXPECT_EQ(ops_of({node(Kind::source_cdf, 0, kT, 1)}).ops.count, 0);
}

TEST_F(SourceProgramTest, LinkingKnowsWhatNeedsNoEvaluation) {
  auto channel_program = [&](int source, int scope, std::int32_t slot) {
    CompiledMathSourceProductChannel c;
    c.source = source;
    c.scope = scope;
    c.time_slot = slot;
    // The status is taken from the table here, just as ops_of gets it through the table recompile.
    c.status = source_product_relation_code(state, source, scope);
    return compile_source_product_channel_program(&state, &c);
  };
  const std::int32_t unrelated = channel_program(0, 0, kT);
  const std::int32_t finished = channel_program(0, 1, kT);
  const std::int32_t at = channel_program(1, 1, kT);
  const std::int32_t after = channel_program(2, 1, kT);
  const std::int32_t pool = channel_program(3, 1, kT);
  const std::int32_t nothing = channel_program(-1, 0, kT);
  const std::int32_t chained_base = compile_source_product_base_program(&state, 1, 2);
  // Linking fills alt_cdf and alt_density. An index means evaluate that program, -2 marks a source
  // that has finished by the time, and -1 one that has not, as the never program and C after the
  // time show.
  compiled_math_link_source_product_programs(state.math);

  auto alts = [&](std::int32_t i) {
    return std::to_string(program(i).alt_cdf) + "/" + std::to_string(program(i).alt_density);
  };
  const std::int32_t leaf0 = program(unrelated).inner;
  // An unscoped leaf points both alternates at itself, and the unrelated conditioned program
  // copies them.
  EXPECT_EQ(alts(leaf0), std::to_string(leaf0) + "/" + std::to_string(leaf0));
  EXPECT_EQ(alts(unrelated), alts(leaf0));
  EXPECT_EQ(alts(finished), "-2/-2");
  // B at the time has a settled CDF, marked finished, but its density still needs the program
  // itself.
  EXPECT_EQ(alts(at), "-2/" + std::to_string(at));
  EXPECT_EQ(alts(after), "-1/-1");
  const std::int32_t pool_kernel = program(pool).inner;
  // The pool is unrelated in scope 1, so it defers to its kernel.
  EXPECT_EQ(alts(pool), std::to_string(pool_kernel) + "/" + std::to_string(pool_kernel));
  EXPECT_EQ(alts(program(nothing).inner), "-1/-1");
  EXPECT_EQ(alts(nothing), "-1/-1");
  const std::int32_t chained = program(chained_base).inner;
  EXPECT_EQ(program(chained).kind, ProgramKind::onset_leaf);
  // B in scope 2 has code 0, so its base defers to the onset_leaf kernel.
  EXPECT_EQ(alts(chained_base), std::to_string(chained) + "/" + std::to_string(chained));
  // Every inner and onset reference points to a lower index, so the programs can be evaluated in
  // index order.
  for (std::size_t i = 0; i < state.math.source_programs.size(); ++i) {
    const CompiledMathSourceProductProgram& p = state.math.source_programs[i];
    if (p.inner != -1) EXPECT_LT(p.inner, static_cast<std::int32_t>(i));
    if (p.onset_program != -1) EXPECT_LT(p.onset_program, static_cast<std::int32_t>(i));
  }
}

TEST_F(SourceProgramTest, SourceNodesGetProgramsOfTheirOwnScope) {
  const std::int32_t a = node(Kind::source_cdf, 0, kT, 1);
  // a_density is never placed in a root, yet it still gets A's program, because CDF and density
  // share one channel key.
  const std::int32_t a_density = node(Kind::source_density, 0, kT, 1);
  // Scope -1 reads relation code 0, so B's program gets status 0.
  const std::int32_t b = node(Kind::source_survival, 1, kT, -1);
  compiled_math_make_root(state.math, mul({a, b}));
  // Assigns each source node the program of its own source, slot and scope. alt_cdf below shows
  // that the alternates are linked by then.
  compile_exact_source_programs(&state);
  const auto& nodes = state.math.nodes;
  const CompiledMathSourceProductProgram& pa = program(nodes[a].source_program);
  EXPECT_EQ(pa.kind, ProgramKind::conditioned);
  EXPECT_EQ(pa.status, 1);
  EXPECT_EQ(pa.alt_cdf, kCompiledMathSourceFinished);
  EXPECT_EQ(nodes[a_density].source_program, nodes[a].source_program);
  const CompiledMathSourceProductProgram& pb = program(nodes[b].source_program);
  EXPECT_EQ(pb.status, 0);
  EXPECT_EQ(program(pb.inner).kind, ProgramKind::onset_leaf);
  EXPECT_EQ(pb.alt_cdf, pb.inner);
}

TEST_F(SourceProgramTest, CumulativeDependenciesFollowTheSlotsAndPrograms) {
  CompiledMathProgram& m = state.math;
  auto root = [&](std::int32_t n) { return compiled_math_make_root(m, n); };
  // Builds an integral of a rooted integrand over the variable slot, evaluated at time_slot.
  auto integral = [&](std::int32_t integrand, std::int32_t time_slot, std::int32_t variable) {
    return compiled_math_integral_node(m, Kind::integral, root(integrand), time_slot, 0, variable);
  };
  const std::int32_t f0x = node(Kind::source_density, 0, kX);
  // An integral over kY, evaluated at kX, of C's density times B's survival.
  const std::int32_t inner_y = integral(mul({node(Kind::source_density, 2, kY),
                                             node(Kind::source_survival, 1, kY)}),
                                        kX, kY);
  struct Case {
    std::string name;
    std::int32_t integrand;
    bool ok;
    std::vector<std::int32_t> leaves;
  };
  // Two gates: a strict one involving kX and slot 2, and a plain one involving kT and kX. Only the
  // gate reading kT makes its integrand fail below.
  const std::int32_t gated_origin = compiled_math_strict_time_gate_node(
      m, node(Kind::source_cdf, 2, kX), kX, 2, Value::value);
  const std::int32_t gated_t = compiled_math_time_gate_node(
      m, node(Kind::source_cdf, 2, kX), kT, kX, Value::value);
  CompiledMathNodeKey conditioned;
  conditioned.kind = Kind::conditioned_cdf;
  conditioned.operand = 0;
  conditioned.time_slot = kX;
  conditioned.children = {node(Kind::source_cdf, 2, kX)};
  const std::int32_t cond = compiled_math_intern_node(m, conditioned);
  // ok is false when a factor reads kT, as an aux or gate slot, or is a conditioned node. The
  // chained B pulls in A through its onset.
  const std::vector<Case> cases = {
      {"leaf and pool", mul({f0x, node(Kind::source_survival, 3, kX)}), true, {0, 1, 2}},
      {"chained leaf", node(Kind::source_density, 1, kX), true, {0, 1}},
      {"origin slot", node(Kind::source_survival, 2, kX, 0, 2), true, {2}},
      {"observed time", node(Kind::source_survival, 2, kX, 0, kT), false, {}},
      {"nested integral", mul({f0x, inner_y}), true, {0, 1, 2}},
      {"gate on the origin", mul({f0x, gated_origin}), true, {0, 2}},
      {"gate on the observed time", mul({f0x, gated_t}), false, {}},
      {"conditioned", mul({f0x, cond}), false, {}},
      {"constant", compiled_math_constant(m, 2.0), true, {}},
  };
  compile_exact_source_programs(&state);
  for (const Case& c : cases) {
    std::vector<std::int32_t> slots{kX};
    std::vector<std::int32_t> leaves;
    // The slot list comes back unchanged, even after the nested integral over kY.
    EXPECT_EQ(compiled_integral_dependencies(m, c.integrand, slots, leaves), c.ok) << c.name;
    EXPECT_EQ(slots, std::vector<std::int32_t>{kX}) << c.name;
    if (!c.ok) continue;
    // Leaves may come back repeated and unordered, so they are sorted and deduplicated before
    // comparing.
    std::sort(leaves.begin(), leaves.end());
    leaves.erase(std::unique(leaves.begin(), leaves.end()), leaves.end());
    EXPECT_EQ(leaves, c.leaves) << c.name;
  }
  std::vector<std::int32_t> leaves;
  // Node indices -1 and 10000 add no leaves.
  compiled_integral_source_leaves(m, -1, leaves);
  compiled_integral_source_leaves(m, 10000, leaves);
  EXPECT_TRUE(leaves.empty());
}

TEST_F(SourceProgramTest, KernelLeafListsAfterLinking) {
  CompiledMathProgram& m = state.math;
  auto kernel_of = [&](std::int32_t integrand, Kind kind = Kind::cumulative_integral) {
    const std::int32_t r = compiled_math_make_root(m, integrand);
    // A cumulative integral evaluated at kT over variable kX; the lambda returns the node's kernel
    // slot.
    const std::int32_t n = compiled_math_integral_node(m, kind, r, kT, 0, kX);
    return m.nodes[static_cast<std::size_t>(n)].kernel_slot;
  };
  const std::int32_t leaf_and_pool =
      kernel_of(mul({node(Kind::source_density, 0, kX), node(Kind::source_survival, 3, kX)}));
  const std::int32_t chained =
      kernel_of(mul({node(Kind::source_density, 1, kX), node(Kind::source_cdf, 2, kX)}));
  CompiledMathNodeKey conditioned;
  conditioned.kind = Kind::conditioned_density;
  conditioned.operand = 0;
  conditioned.time_slot = kX;
  conditioned.children = {node(Kind::source_density, 2, kX)};
  const std::int32_t cond = kernel_of(compiled_math_intern_node(m, conditioned));
  // Only a plan with one term lends its term's ops.
  const std::int32_t two_terms = kernel_of(add(
      {node(Kind::source_density, 0, kX), mul({node(Kind::source_density, 2, kX), node(Kind::source_cdf, 0, kX)})}));
  const std::int32_t gated = kernel_of(compiled_math_time_gate_node(
      m, mul({node(Kind::source_density, 2, kX), node(Kind::source_cdf, 0, kY)}), kY, kX,
      Value::value));
  // Dependencies are compiled after the source programs, the same order the previous test uses.
  compile_exact_source_programs(&state);
  compile_cumulative_integral_dependencies(m);
  struct Expect {
    std::int32_t kernel;
    std::vector<std::int32_t> cumulative, support;
  };
  // Leaf and pool reach all three leaves with support A alone. The chained case reaches A through
  // B's onset. The gated and conditioned cases have no cumulative leaves but list C as support.
  const std::vector<Expect> expected = {
      {leaf_and_pool, {0, 1, 2}, {0}},
      {chained, {0, 1, 2}, {2}},
      {cond, {}, {2}},
      {two_terms, {0, 2}, {}},
      {gated, {}, {2}},
  };
  for (const Expect& e : expected) {
    const CompiledMathIntegralKernel& k = m.integral_kernels[static_cast<std::size_t>(e.kernel)];
    EXPECT_EQ(k.cumulative_leaves, e.cumulative) << e.kernel;
    EXPECT_EQ(k.support_leaves, e.support) << e.kernel;
  }
}

TEST_F(SourceProgramTest, CacheSlotsForProgramsUsedTwice) {
  CompiledMathProgram& m = state.math;
  const std::int32_t a_cdf = node(Kind::source_cdf, 0);
  const std::int32_t a_survival = node(Kind::source_survival, 0);
  const std::int32_t c_cdf = node(Kind::source_cdf, 2);
  const std::int32_t b_cdf = node(Kind::source_cdf, 1);
  // A select between C's CDF and B's CDF, with arguments 0 and 1.
  const std::int32_t select = compiled_math_availability_select_node(m, 0, 1, c_cdf, b_cdf);
  // Mode 0 cannot expand the select, so the root runs its schedule; mode 1
  // multiplies F0, S0 and the first branch.
  const std::int32_t scheduled = compiled_math_make_root(m, mul({a_cdf, a_survival, select}));
  // P's density alone in its own root reads its program once.
  const std::int32_t once = compiled_math_make_root(m, node(Kind::source_density, 3));
  for (CompiledMathRoot& r : m.roots) {
    // Both modes are compiled for every root, and cache slots count uses within each plan
    // separately.
    for (int mode = 0; mode < 2; ++mode) compile_execution_plan(m, r.node, 0, mode, r.plans[mode]);
  }
  ASSERT_EQ(m.roots[scheduled].plans[0].kind, CompiledMathPlanKind::schedule);
  ASSERT_EQ(m.roots[scheduled].plans[1].kind, CompiledMathPlanKind::direct_product);
  // The order is relation table, then programs, then cache slots, all after the plans exist.
  compile_exact_source_relation_table(&state);
  compile_exact_source_programs(&state);
  compile_source_program_cache_slots(m);

  // A's CDF and survival at t0 in scope 0 share one program. It is the only program read twice in
  // a plan, so it gets slot 0 and every other program gets -1.
  const std::int32_t a_program = m.nodes[a_cdf].source_program;
  EXPECT_EQ(m.nodes[a_survival].source_program, a_program);
  EXPECT_EQ(m.source_program_cache_slot_count, 1);
  ASSERT_EQ(m.source_program_cache_slots.size(), m.source_programs.size());
  for (std::size_t p = 0; p < m.source_programs.size(); ++p) {
    EXPECT_EQ(m.source_program_cache_slots[p], static_cast<std::int32_t>(p) == a_program ? 0 : -1);
  }
  EXPECT_TRUE(m.nodes[a_cdf].cacheable);
  EXPECT_TRUE(m.nodes[a_survival].cacheable);
  // Each branch of the select is read once, so its node stays uncacheable.
  EXPECT_FALSE(m.nodes[c_cdf].cacheable);
  EXPECT_FALSE(m.nodes[b_cdf].cacheable);

  const CompiledMathExecutionPlan& direct = m.roots[scheduled].plans[1];
  ASSERT_EQ(direct.ops.count, 3);
  std::vector<std::string> ops;
  for (std::int32_t i = direct.ops.offset; i < direct.ops.offset + direct.ops.count; ++i) {
    const CompiledMathSourceProductOp& op = m.source_product_ops[static_cast<std::size_t>(i)];
    ops.push_back(std::to_string(op.program == a_program) + ":c" + std::to_string(op.channel) +
                  ":r" + std::to_string(op.request) + ":" + std::to_string(op.cacheable));
  }
  // Ops on A's program request the union of its channels in the plan, CDF 2 | survival 4 = 6, and
  // are cacheable. C's CDF op keeps request 2.
  EXPECT_EQ(ops, (Strings{"1:c2:r6:1", "1:c4:r6:1", "0:c2:r2:0"}));
  const CompiledMathSourceProductOp& single =
      m.source_product_ops[static_cast<std::size_t>(m.roots[once].plans[0].ops.offset)];
  // A program read once keeps a request equal to its own channel, density 1.
  EXPECT_EQ(single.cacheable, 0);
  EXPECT_EQ(single.request, 1);

  // Running again starts from nothing.
  compile_source_program_cache_slots(m);
  // A second run rebuilds the slots rather than adding to them, so the count stays 1.
  EXPECT_EQ(m.source_program_cache_slot_count, 1);
}

TEST_F(SourceProgramTest, CacheSlotsCountUsesWithinOnePlanOnly) {
  CompiledMathProgram& m = state.math;
  // Two roots with one use each of F2: no slot. A sum whose terms both read
  // F2 at t0: its ops share the program.
  const std::int32_t c = node(Kind::source_cdf, 2);
  // The first and second roots each read F2 once.
  const std::int32_t first = compiled_math_make_root(m, mul({c, node(Kind::source_density, 0)}));
  const std::int32_t second = compiled_math_make_root(m, mul({c, node(Kind::source_density, 1)}));
  const std::int32_t both = compiled_math_make_root(
      m, add({mul({c, node(Kind::source_density, 0, kX)}), mul({c, node(Kind::source_density, 1, kX)})}));
  for (CompiledMathRoot& r : m.roots) {
    for (int mode = 0; mode < 2; ++mode) compile_execution_plan(m, r.node, 0, mode, r.plans[mode]);
  }
  compile_exact_source_programs(&state);
  compile_source_program_cache_slots(m);
  // Uses in different roots are not added together, so no slot is made.
  EXPECT_EQ(m.source_program_cache_slot_count, 0);
  (void)first;
  (void)second;
  // The common factor F2 leaves one op: still no slot.
  EXPECT_EQ(render_plan(m, m.roots[both].plans[0]),
            "terms: F2(t0) | 1 f0(t3) | 1 f1(t3)");

  // F2 and S2 at t0 share C's program in two terms of one plan, so that program gets a slot.
  const std::int32_t twice = compiled_math_make_root(
      m, add({mul({c, node(Kind::source_density, 0, kX)}), node(Kind::source_survival, 2)}));
  for (int mode = 0; mode < 2; ++mode) {
    compile_execution_plan(m, m.roots[twice].node, 0, mode, m.roots[twice].plans[mode]);
  }
  compile_exact_source_programs(&state);
  compile_source_program_cache_slots(m);
  EXPECT_EQ(m.source_program_cache_slot_count, 1);
  const std::int32_t program = m.nodes[c].source_program;
  EXPECT_EQ(m.source_program_cache_slots[static_cast<std::size_t>(program)], 0);
  // Both terms' ops of both plans of the new root are cacheable.
  int cacheable = 0;
  for (const CompiledMathSourceProductOp& op : m.source_product_ops) {
    if (op.program != program || op.cacheable == 0) continue;
    // Request 6 is CDF 2 | survival 4.
    EXPECT_EQ(op.request, 6);
    cacheable += op.cacheable;
  }
  // Two plans times two terms give four cacheable ops.
  EXPECT_EQ(cacheable, 4);
}

TEST(SourceProgramValidation, MissingProgramsAreReportedByIndex) {
  CompiledMathProgram p;
  const std::int32_t a = compiled_math_source_node(p, Kind::source_cdf, 0, kT, 0);
  const std::int32_t b = compiled_math_source_node(p, Kind::source_cdf, 1, kT, 0);
  compiled_math_algebra_node(p, Kind::product, {a, b}, Value::value);
  // Two program entries make indices 0 and 1 valid.
  p.source_programs.resize(2);
  p.nodes[a].source_program = 0;
  p.nodes[b].source_program = 1;
  CompiledMathSourceProductOp op;
  op.program = 1;
  op.channel = 2;
  CompiledMathSourceProductOp stop;
  p.source_product_ops = {op, stop, op};
  // The default-constructed op in the middle raises nothing; ops are reported by their position in
  // source_product_ops.
  EXPECT_EQ(thrown_message([&] { validate_compiled_source_program_references(p); }),
            "<no exception>");

  // Op 2 is reported by index both when it points past the end and when it points at -1.
  p.source_product_ops[2].program = 2;
  EXPECT_EQ(thrown_message([&] { validate_compiled_source_program_references(p); }),
            "source-product op 2 has no compiled source-product program");
  p.source_product_ops[2].program = -1;
  EXPECT_EQ(thrown_message([&] { validate_compiled_source_program_references(p); }),
            "source-product op 2 has no compiled source-product program");
  // Once op 2 is a stop, the node check decides. Node b has index 1, and both -1 and an index past
  // the end are reported.
  p.source_product_ops[2].channel = 0;
  p.nodes[b].source_program = -1;
  EXPECT_EQ(thrown_message([&] { validate_compiled_source_program_references(p); }),
            "source node 1 has no compiled source arithmetic program");
  p.nodes[b].source_program = 2;
  EXPECT_EQ(thrown_message([&] { validate_compiled_source_program_references(p); }),
            "source node 1 has no compiled source arithmetic program");
}

TEST(SourceProgramSlots, LaneFrameSlotsCoverEverySlotRead) {
  CompiledMathProgram p;
  // An empty program already counts 3 slots.
  EXPECT_EQ(compiled_math_lane_time_slot_count(p), 3);
  // Slot 1 and aux slot 2 stay below 3.
  compiled_math_source_node(p, Kind::source_cdf, 0, 1, 0, 2);
  EXPECT_EQ(compiled_math_lane_time_slot_count(p), 3);
  const std::int32_t aux = compiled_math_source_node(p, Kind::source_cdf, 0, kT, 0, 6);
  // Aux slot 6 raises the count to 7, one past the highest slot read.
  EXPECT_EQ(compiled_math_lane_time_slot_count(p), 7);
  compiled_math_time_gate_node(p, aux, 4, 8, Value::value);
  // The gate reads slots 4 and 8, so the count becomes 9.
  EXPECT_EQ(compiled_math_lane_time_slot_count(p), 9);
  const std::int32_t r = compiled_math_make_root(p, aux);
  compiled_math_integral_node(p, Kind::integral, r, 2, 0, 11);
  // Integration variable 11 raises the count to 12.
  EXPECT_EQ(compiled_math_lane_time_slot_count(p), 12);
  CompiledMathSourceProductOp op;
  op.channel = 1;
  op.aux_slot = 14;
  p.source_product_ops.push_back(op);
  // An op's aux slot counts as well: 14 gives 15.
  EXPECT_EQ(compiled_math_lane_time_slot_count(p), 15);
  // A conditioned node's operand and a select's list length are no slots.
  CompiledMathNodeKey key;
  key.kind = Kind::availability_select;
  key.aux_slot = 40;
  key.children = {aux, aux};
  compiled_math_intern_node(p, key);
  EXPECT_EQ(compiled_math_lane_time_slot_count(p), 15);
}

}  // namespace
}  // namespace tervalen_test

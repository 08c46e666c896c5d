/*
 * Tests the name lookups used while preparing a model: distribution names match in any letter
 * case, expression kind names match only as written, and an event source name is looked up among
 * leaves before pools. It also tests the source-nesting check, which caps how deep chains of
 * onsets and pool members may go at kMaxSourceDepth levels. Each failure is checked by its exact
 * message text, taken through thrown_message.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "compile/prep_names.hpp"
#include "error_support.hpp"

using namespace tervalen;
using semantic::ExprKind;
using semantic::SourceKind;

using tervalen_test::thrown_message;

// Known names pass in mixed, upper and lower case, so the lookup folds case; "Normal" still fails
// because no distribution of that name exists, and the message quotes the input exactly as given.
TEST(PrepNames, DistributionNamesIgnoreCase) {
  EXPECT_EQ(compile::dist_kind_from_string("Lognormal"), leaf::DistKind::Lognormal);
  EXPECT_EQ(compile::dist_kind_from_string("GAMMA"), leaf::DistKind::Gamma);
  EXPECT_EQ(compile::dist_kind_from_string("ExGauss"), leaf::DistKind::Exgauss);
  EXPECT_EQ(compile::dist_kind_from_string("lba"), leaf::DistKind::Lba);
  EXPECT_EQ(compile::dist_kind_from_string("RDM"), leaf::DistKind::Rdm);
  EXPECT_EQ(thrown_message([] { compile::dist_kind_from_string("Normal"); }),
            "unknown distribution 'Normal'");
}

// Every kind passes in lower case, but "AND" is rejected, so these names are not folded to lower
// case the way distribution names are.
TEST(PrepNames, ExpressionKindsAreCaseSensitive) {
  const std::pair<const char*, ExprKind> kinds[] = {
      {"event", ExprKind::Event}, {"and", ExprKind::And},
      {"or", ExprKind::Or},       {"not", ExprKind::Not},
      {"guard", ExprKind::Guard}, {"impossible", ExprKind::Impossible},
      {"true", ExprKind::True}};
  for (const auto& k : kinds) EXPECT_EQ(compile::detail::expr_kind_from_string(k.first), k.second);
  EXPECT_EQ(thrown_message([] { compile::detail::expr_kind_from_string("AND"); }),
            "unsupported expr kind 'AND'");
}

// The leaf list holds "a" at both 0 and 2, and "a" resolves to 0, so the first entry wins. "x" is
// leaf 1 and also pool 0, and it resolves to the leaf, so leaves shadow pools. "p" is pool 1.
TEST(PrepNames, LeavesShadowPoolsAndFirstDuplicateWins) {
  const compile::NameMap leaves = compile::build_name_map({"a", "x", "a"});
  const compile::NameMap pools = compile::build_name_map({"x", "p"});
  const auto x = compile::detail::source_ref_from_name("x", leaves, pools);
  EXPECT_EQ(x.kind, SourceKind::Leaf);
  EXPECT_EQ(x.index, 1);
  EXPECT_EQ(compile::detail::source_ref_from_name("a", leaves, pools).index, 0);
  const auto p = compile::detail::source_ref_from_name("p", leaves, pools);
  EXPECT_EQ(p.kind, SourceKind::Pool);
  EXPECT_EQ(p.index, 1);
  EXPECT_EQ(thrown_message([&] { compile::detail::source_ref_from_name("q", leaves, pools); }),
            "unknown event source 'q'");
}

TEST(PrepNames, SourceChainsAreBoundedButCyclesAreLeftAlone) {
  // Builds a model of length leaves in which leaf i starts after leaf i - 1, a single onset chain.
  // A chain of exactly kMaxSourceDepth leaves is accepted and one more leaf is refused.
  auto onset_chain = [](int length) {
    semantic::SemanticModel model;
    for (int i = 0; i < length; ++i) {
      semantic::LeafSpec leaf;
      leaf.id = "l" + std::to_string(i);
      if (i > 0) {
        leaf.onset_kind = semantic::kOnsetAfterLeaf;
        leaf.onset_source = {SourceKind::Leaf, i - 1};
      }
      model.leaves.push_back(leaf);
    }
    return model;
  };
  EXPECT_NO_THROW(compile::check_source_nesting(onset_chain(compile::kMaxSourceDepth)));
  EXPECT_EQ(thrown_message([&] { compile::check_source_nesting(onset_chain(compile::kMaxSourceDepth + 1)); }),
            "accumulators and pools are chained more than 1000 levels deep");

  // A chain through pools counts the same; a pool cycle is not this check's business.
  semantic::SemanticModel pools = onset_chain(1);
  // Pool 0 holds leaf 0 and each later pool holds the pool before it, so kMaxSourceDepth pools
  // stack on one leaf; the check counts these links the same way as onset links and refuses the
  // stack.
  for (int p = 0; p < compile::kMaxSourceDepth; ++p) {
    semantic::PoolSpec pool;
    pool.id = "p" + std::to_string(p);
    pool.k = 1;
    pool.members.push_back(p == 0 ? semantic::SourceRef{SourceKind::Leaf, 0}
                                  : semantic::SourceRef{SourceKind::Pool, p - 1});
    pools.pools.push_back(pool);
  }
  EXPECT_EQ(thrown_message([&] { compile::check_source_nesting(pools); }),
            "accumulators and pools are chained more than 1000 levels deep");
  // Keeping two pools and making pool 1 a member of pool 0 closes a cycle between them; the depth
  // check stops on it without throwing.
  pools.pools.resize(2);
  pools.pools[0].members.push_back({SourceKind::Pool, 1});
  EXPECT_NO_THROW(compile::check_source_nesting(pools));
}

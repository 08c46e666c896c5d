#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "compile/prep_names.hpp"

using namespace tervalen;
using semantic::ExprKind;
using semantic::SourceKind;

namespace {

template <class F>
std::string error_of(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(PrepNames, DistributionNamesIgnoreCase) {
  EXPECT_EQ(compile::dist_kind_from_string("Lognormal"), leaf::DistKind::Lognormal);
  EXPECT_EQ(compile::dist_kind_from_string("GAMMA"), leaf::DistKind::Gamma);
  EXPECT_EQ(compile::dist_kind_from_string("ExGauss"), leaf::DistKind::Exgauss);
  EXPECT_EQ(compile::dist_kind_from_string("lba"), leaf::DistKind::Lba);
  EXPECT_EQ(compile::dist_kind_from_string("RDM"), leaf::DistKind::Rdm);
  EXPECT_EQ(error_of([] { compile::dist_kind_from_string("Normal"); }),
            "unknown distribution 'Normal'");
}

TEST(PrepNames, ExpressionKindsAreCaseSensitive) {
  const std::pair<const char*, ExprKind> kinds[] = {
      {"event", ExprKind::Event}, {"and", ExprKind::And},
      {"or", ExprKind::Or},       {"not", ExprKind::Not},
      {"guard", ExprKind::Guard}, {"impossible", ExprKind::Impossible},
      {"true", ExprKind::True}};
  for (const auto& k : kinds) EXPECT_EQ(compile::detail::expr_kind_from_string(k.first), k.second);
  EXPECT_EQ(error_of([] { compile::detail::expr_kind_from_string("AND"); }),
            "unsupported expr kind 'AND'");
}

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
  EXPECT_EQ(error_of([&] { compile::detail::source_ref_from_name("q", leaves, pools); }),
            "unknown event source 'q'");
}

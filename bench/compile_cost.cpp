// Compile cost of the exact plan compiler: for races, k-of-n pools and the
// stop-signal shape, the time make_exact_variant_plan takes and the size of
// what it builds. A table to read, not a timed test.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "compile/exact_program.hpp"
#include "compile/variant_projection.hpp"
#include "eval/exact/exact_plan_driver.hpp"
#include "projection_test_support.hpp"

namespace {

using tervalen::testing_support::leaf_ref;
using tervalen::testing_support::ModelBuilder;
using tervalen::testing_support::pool_ref;

struct Row {
  std::string name;
  int leaves = 0;
  double ms = 0.0;
  tervalen::eval::detail::ExactComplexityMetrics metrics;
};

std::string only;

// Models left out by the argument come back with a negative time.
Row compile(const std::string& name, ModelBuilder b) {
  if (name.find(only) == std::string::npos) return Row{name, 0, -1.0, {}};
  tervalen::semantic::SemanticModel& model = b.model;
  std::vector<std::int32_t> all;
  for (std::size_t i = 0; i < model.leaves.size(); ++i) all.push_back(static_cast<int>(i));
  b.component("c", all);
  std::unordered_map<std::string, std::int32_t> codes;
  for (const auto& o : model.outcomes) codes.emplace(o.label, static_cast<int>(codes.size()) + 1);
  Row row;
  row.name = name;
  row.leaves = static_cast<int>(model.leaves.size());
  // Best of three: the first run also pays for cold caches.
  row.ms = 1e300;
  for (int rep = 0; rep < 3; ++rep) {
    tervalen::compile::detail::VariantProjector projector(model, model.components.front());
    const tervalen::compile::CompiledVariant variant = projector.project();
    auto program = tervalen::compile::lower_exact_evaluation_program(variant, codes);
    tervalen::eval::detail::ExactComplexityMetrics metrics;
    const auto start = std::chrono::steady_clock::now();
    tervalen::eval::detail::make_exact_variant_plan(std::move(program), codes.size(), &metrics);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    row.ms = std::min(row.ms, took.count());
    row.metrics = metrics;
  }
  return row;
}

ModelBuilder race(int n) {
  ModelBuilder b;
  for (int i = 0; i < n; ++i) b.leaf("L" + std::to_string(i));
  for (int i = 0; i < n; ++i) b.outcome("o" + std::to_string(i), b.ev(i));
  return b;
}

// A k-of-n pool against a rival leaf; with `named_member`, member 0 is also
// an outcome of its own, so the pool is expanded over its members.
ModelBuilder pool(int k, int n, bool named_member) {
  ModelBuilder b;
  std::vector<tervalen::semantic::SourceRef> members;
  for (int i = 0; i < n; ++i) members.push_back(leaf_ref(b.leaf("M" + std::to_string(i))));
  const int rival = b.leaf("Z");
  b.pool("P", k, members);
  b.outcome("pool", b.event(pool_ref(0)));
  b.outcome("rival", b.ev(rival));
  if (named_member) b.outcome("member", b.ev(0));
  return b;
}

// An encoding leaf whose finish starts n racing response leaves: every
// cell is conditioned on the encoding time and integrated over it.
ModelBuilder shared_onset(int n) {
  ModelBuilder b;
  const int encode = b.leaf("E");
  for (int i = 0; i < n; ++i) {
    b.outcome("o" + std::to_string(i), b.ev(b.leaf_after("R" + std::to_string(i), leaf_ref(encode), 0.05)));
  }
  return b;
}

// Go leaves in one shared trigger, a stop leaf with its own; responses are
// guarded by the stop process, the stop outcome is mapped to NA.
ModelBuilder stop_signal(int go) {
  ModelBuilder b;
  std::vector<std::int32_t> gos;
  for (int i = 0; i < go; ++i) gos.push_back(b.leaf("go" + std::to_string(i)));
  const int stop = b.leaf("stop");
  b.trigger("go", gos);
  b.trigger("stop", {stop});
  std::vector<std::int32_t> any;
  for (int i = 0; i < go; ++i) {
    b.outcome("r" + std::to_string(i), b.guard(b.ev(gos[i]), b.ev(stop)));
    any.push_back(b.ev(gos[i]));
  }
  b.outcome("stop", b.guard(b.ev(stop), b.any(any))).map_to_na = true;
  return b;
}

}  // namespace

// An argument keeps only the models whose name contains it.
int main(int argc, char** argv) {
  if (argc > 1) only = argv[1];
  std::vector<Row> rows;
  for (int n = 2; n <= 8; ++n) rows.push_back(compile("race of " + std::to_string(n), race(n)));
  for (int n = 2; n <= 8; ++n) {
    std::vector<int> ks = {1, 2, n / 2 + 1, n};
    std::sort(ks.begin(), ks.end());
    ks.erase(std::unique(ks.begin(), ks.end()), ks.end());
    for (int k : ks) {
      if (k > n) continue;
      rows.push_back(compile(std::to_string(k) + "-of-" + std::to_string(n) + " pool vs leaf",
                             pool(k, n, false)));
      rows.push_back(compile(std::to_string(k) + "-of-" + std::to_string(n) + " pool, member named",
                             pool(k, n, true)));
    }
  }
  for (int go = 2; go <= 8; ++go) {
    rows.push_back(compile("stop signal, " + std::to_string(go) + " go leaves", stop_signal(go)));
  }
  for (int n = 2; n <= 8; ++n) {
    rows.push_back(compile("shared onset, " + std::to_string(n) + " responses", shared_onset(n)));
  }
  rows.erase(std::remove_if(rows.begin(), rows.end(), [](const Row& r) { return r.ms < 0; }),
             rows.end());
  std::printf("%-32s %6s %10s %8s %8s %8s %8s %6s\n", "model", "leaves", "compile ms", "nodes",
              "roots", "kernels", "cells", "depth");
  for (const Row& r : rows) {
    std::printf("%-32s %6d %10.2f %8d %8d %8d %8d %6d\n", r.name.c_str(), r.leaves, r.ms,
                r.metrics.compiled_nodes, r.metrics.compiled_roots, r.metrics.integral_kernels,
                r.metrics.symbolic_cells, r.metrics.max_integral_depth);
  }
  return 0;
}

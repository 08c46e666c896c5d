/*
 * Cross-checks the lane executor against the reference interpreter over a set of small models.
 * lane_zoo describes the models. The test compiles each one, draws leaf parameters and times from
 * a fixed seed, and computes every root for each parameter set and time with
 * MathReferenceInterpreter. It then evaluates the same roots with evaluate_compiled_lane_root
 * across lane counts, trial layouts, trigger code modes, integrator tolerances and optional
 * empty-sequence lane codes. combo_of_lane maps each lane to one of sixteen parameter-time
 * combinations, and slot_time gives both sides the same extra slot times.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "eval/lanes/lane_executor.hpp"
#include "eval/lanes/lane_frame.hpp"
#include "lane_test_support.hpp"

namespace tervalen_test {
namespace {

using tervalen::eval::detail::CompiledLaneFrame;
using tervalen::eval::detail::evaluate_compiled_lane_root;
using tervalen::eval::detail::ExactStepLaneWorkspace;
using tervalen::eval::detail::ExactVariantPlan;

// The cases span races, plain and nested guards, and/or/not, k-of-n pools (one pair sharing a
// member), onsets after a leaf or a pool, triggers with an outcome mapped to NA, two outcomes
// mapped to one label, repeated subexpressions, duplicate outcomes and a fixed onset value.
std::vector<LaneVariantCase> lane_zoo() {
  using D = DistKind;
  std::vector<LaneVariantCase> cases;
  cases.push_back({"race of two leaves", [](ModelBuilder& m) {
                     m.leaf("A", D::Lognormal);
                     m.leaf("B", D::Gamma);
                     m.outcome("a", m.ev(0));
                     m.outcome("b", m.ev(1));
                   }});
  cases.push_back({"race of three families", [](ModelBuilder& m) {
                     m.leaf("A", D::Exgauss);
                     m.leaf("B", D::Lba);
                     m.leaf("C", D::Rdm);
                     for (int i = 0; i < 3; ++i) m.outcome("o" + std::to_string(i), m.ev(i));
                   }});
  cases.push_back({"guard against a third leaf", [](ModelBuilder& m) {
                     m.leaf("A", D::Lognormal);
                     m.leaf("B", D::Gamma);
                     m.leaf("C", D::Lognormal);
                     m.outcome("g", m.guard(m.ev(0), m.ev(2)));
                     m.outcome("b", m.ev(1));
                   }});
  cases.push_back({"and(A, B) against C", [](ModelBuilder& m) {
                     m.leaf("A", D::Lognormal);
                     m.leaf("B", D::Lba);
                     m.leaf("C", D::Gamma);
                     m.outcome("ab", m.all({m.ev(0), m.ev(1)}));
                     m.outcome("c", m.ev(2));
                   }});
  cases.push_back({"and(A, not C) against B and C", [](ModelBuilder& m) {
                     m.leaf("A", D::Lognormal);
                     m.leaf("B", D::Lognormal);
                     m.leaf("C", D::Rdm);
                     m.outcome("a", m.all({m.ev(0), m.negate(m.ev(2))}));
                     m.outcome("b", m.ev(1));
                     m.outcome("c", m.ev(2));
                   }});
  cases.push_back({"and(A, B) against B", [](ModelBuilder& m) {
                     m.leaf("A", D::Gamma);
                     m.leaf("B", D::Lognormal);
                     m.outcome("ab", m.all({m.ev(0), m.ev(1)}));
                     m.outcome("b", m.ev(1));
                   }});
  cases.push_back({"2-of-3 against 1-of-2", [](ModelBuilder& m) {
                     m.leaf("A", D::Lognormal);
                     m.leaf("B", D::Gamma);
                     m.leaf("C", D::Exgauss);
                     m.leaf("D", D::Lognormal);
                     m.leaf("E", D::Lba);
                     const int p = m.pool("P", 2, {leaf_ref(0), leaf_ref(1), leaf_ref(2)});
                     const int q = m.pool("Q", 1, {leaf_ref(3), leaf_ref(4)});
                     m.outcome("p", m.event(pool_ref(p)));
                     m.outcome("q", m.event(pool_ref(q)));
                   }});
  cases.push_back({"two 2-of-3 pools sharing a member", [](ModelBuilder& m) {
                     for (int i = 0; i < 5; ++i) m.leaf("L" + std::to_string(i), D::Lognormal);
                     const int p = m.pool("P1", 2, {leaf_ref(0), leaf_ref(1), leaf_ref(2)});
                     const int q = m.pool("P2", 2, {leaf_ref(2), leaf_ref(3), leaf_ref(4)});
                     m.outcome("p1", m.event(pool_ref(p)));
                     m.outcome("p2", m.event(pool_ref(q)));
                   }});
  cases.push_back({"onset chained after a leaf", [](ModelBuilder& m) {
                     m.leaf("A", D::Lognormal);
                     m.leaf("B", D::Gamma);
                     const int x = m.leaf_after("X", leaf_ref(0), 0.15);
                     m.outcome("x", m.ev(x));
                     m.outcome("b", m.ev(1));
                   }});
  cases.push_back({"onset chained after a pool", [](ModelBuilder& m) {
                     m.leaf("D", D::Lognormal);
                     m.leaf("E", D::Lognormal);
                     m.leaf("C", D::Gamma);
                     const int q = m.pool("Q", 1, {leaf_ref(0), leaf_ref(1)});
                     const int y = m.leaf_after("Y", pool_ref(q), 0.15);
                     m.outcome("y", m.ev(y));
                     m.outcome("c", m.ev(2));
                   }});
  cases.push_back({"stop signal with shared triggers", [](ModelBuilder& m) {
                     m.leaf("G1", D::Lognormal);
                     m.leaf("G2", D::Gamma);
                     m.leaf("S", D::Exgauss);
                     // Leaves 0 and 1 share the go trigger, so one code byte in a trigger state
                     // row sets the q of both in under_codes.
                     m.trigger("go", {0, 1});
                     m.trigger("stop", {2});
                     m.outcome("left", m.guard(m.ev(0), m.ev(2)));
                     m.outcome("right", m.guard(m.ev(1), m.ev(2)));
                     m.outcome("stop", m.ev(2)).map_to_na = true;
                   }});
  cases.push_back({"two routes mapped to one label", [](ModelBuilder& m) {
                     for (int i = 0; i < 4; ++i) m.leaf("L" + std::to_string(i), D::Lognormal);
                     m.outcome("x", m.all({m.ev(0), m.ev(1)}));
                     // y and x both need leaf 0, and y's result is reported under x's label.
                     m.outcome("y", m.all({m.ev(0), m.ev(2)})).map_outcome_to = "x";
                     m.outcome("z", m.ev(3));
                   }});
  cases.push_back(
      {"coinciding routes with expression guards", [](ModelBuilder& m) {
         for (int i = 0; i < 4; ++i) m.leaf("L" + std::to_string(i), D::Lognormal);
         // L0 appears both directly and inside an any, so several routes through the expression
         // coincide.
         m.outcome("abc", m.all({m.ev(0), m.any({m.ev(1), m.ev(2)}), m.any({m.ev(0), m.ev(1)})}));
         m.outcome("d", m.ev(3));
       }});
  cases.push_back({"coinciding routes with a negated guard", [](ModelBuilder& m) {
                     for (int i = 0; i < 4; ++i) m.leaf("L" + std::to_string(i), D::Gamma);
                     m.outcome("a", m.all({m.ev(0), m.any({m.ev(0), m.ev(1)}), m.negate(m.ev(2))}));
                     m.outcome("d", m.ev(3));
                   }});
  cases.push_back({"two guards sharing their reference", [](ModelBuilder& m) {
                     for (int i = 0; i < 3; ++i) m.leaf("L" + std::to_string(i), D::Lognormal);
                     m.outcome("ac", m.all({m.ev(0), m.negate(m.ev(2))}));
                     m.outcome("ab", m.all({m.ev(0), m.negate(m.ev(1))}));
                   }});
  cases.push_back({"two equal leaf outcomes and a fixed onset", [](ModelBuilder& m) {
                     m.leaf("A", D::Lognormal);
                     m.leaf("B", D::Rdm);
                     // Sets the onset value on B, the leaf just added.
                     m.model.leaves.back().onset_value = 0.25;
                     m.outcome("a1", m.ev(0));
                     // a1 and a2 are identical single-leaf outcomes, so two roots have the same
                     // value.
                     m.outcome("a2", m.ev(0));
                     m.outcome("b", m.ev(1));
                   }});
  cases.push_back({"guard of a guard against a fourth leaf", [](ModelBuilder& m) {
                     m.leaf("A", D::Lognormal);
                     m.leaf("B", D::Gamma);
                     m.leaf("C", D::Lognormal);
                     m.leaf("D", D::Lognormal);
                     m.outcome("g", m.guard(m.guard(m.ev(0), m.ev(1)), m.ev(2)));
                     m.outcome("d", m.ev(3));
                   }});
  cases.push_back({"guard by an and against a guard", [](ModelBuilder& m) {
                     m.leaf("A", D::Lognormal);
                     m.leaf("B", D::Lognormal);
                     m.leaf("C", D::Gamma);
                     m.leaf("D", D::Lognormal);
                     m.outcome("g", m.guard(m.ev(0), m.all({m.ev(1), m.ev(2)})));
                     m.outcome("h", m.guard(m.ev(3), m.ev(0)));
                   }});
  cases.push_back({"guard blocked by a guard against a fourth leaf", [](ModelBuilder& m) {
                     m.leaf("A", D::Lognormal);
                     m.leaf("B", D::Gamma);
                     m.leaf("C", D::Lognormal);
                     m.leaf("D", D::Lognormal);
                     m.outcome("g", m.guard(m.ev(0), m.guard(m.ev(1), m.ev(2))));
                     m.outcome("d", m.ev(3));
                   }});
  cases.push_back({"or of an and against a guarded pool", [](ModelBuilder& m) {
                     m.leaf("A", D::Lognormal);
                     m.leaf("B", D::Gamma);
                     m.leaf("C", D::Lognormal);
                     m.leaf("D", D::Lognormal);
                     m.leaf("E", D::Lognormal);
                     const int p = m.pool("P", 1, {leaf_ref(3), leaf_ref(4)});
                     m.outcome("o", m.any({m.all({m.ev(0), m.ev(1)}), m.ev(2)}));
                     m.outcome("p", m.guard(m.event(pool_ref(p)), m.ev(0)));
                   }});
  return cases;
}

// Whether some integral's integrand holds another integral over the same
// variable slot (a shadowed integration variable).
bool shadows_a_variable(const ExactVariantPlan& plan) {
  using tervalen::eval::detail::compiled_math_is_integral_kind;
  const auto& math = plan.math;
  // For each kernel, the function walks its integrand root's schedule, the slice [offset, offset +
  // count) of schedule_pool.
  for (const auto& kernel : math.integral_kernels) {
    const auto& root = math.roots[static_cast<std::size_t>(kernel.root)];
    for (std::int32_t k = 0; k < root.schedule.count; ++k) {
      const auto& node = math.nodes[static_cast<std::size_t>(
          math.schedule_pool[static_cast<std::size_t>(root.schedule.offset + k)])];
      // Skips scheduled nodes that are not integrals, or that have no kernel slot to compare.
      if (!compiled_math_is_integral_kind(node.kind) || node.kernel_slot < 0) continue;
      if (math.integral_kernels[static_cast<std::size_t>(node.kernel_slot)].variable_slot ==
          kernel.variable_slot) {
        return true;
      }
    }
  }
  return false;
}

constexpr std::size_t kParamSets = 4;
constexpr std::size_t kTimes = 4;
// The combinations number 4 parameter sets times 4 times, which is 16; the combination index is
// set * kTimes + time.
constexpr std::size_t kCombos = kParamSets * kTimes;

// Slot s of a combination: slot 0 its time, slot 2 the origin, the others
// fixed fractions of the time so that gates and latent slots vary.
double slot_time(std::size_t slot, double t) {
  if (slot == 0) return t;
  if (slot == 2) return 0.0;
  // Slot 1 gets 0.54 t and slot 4 gets fmod(1.23, 1) t, which is 0.23 t. At t = 2, slot 1 is 1.08.
  return t * std::fmod(0.31 + 0.23 * static_cast<double>(slot), 1.0);
}

// Since 5 and 16 are coprime, any 16 consecutive lanes visit each combination once. Lane 0 gets
// combo 3 (set 0, time 3), and lane 1 gets combo 8 (set 2, time 0).
std::size_t combo_of_lane(std::size_t lane) { return (lane * 5 + 3) % kCombos; }

bool has_onset_leaf(const CompiledLaneVariant& v) {
  for (const auto& leaf : v.program.leaves) {
    // Any leaf whose onset_kind is nonzero counts; the test loosens its relative bound to 1e-6 for
    // such variants.
    if (leaf.onset_kind != 0) return true;
  }
  return false;
}

// The integrator stops once its error estimate is within its relative
// tolerance; tightened, integral nodes and onset convolutions must agree
// with the reference as closely as plain arithmetic, t0 and kinks included.
struct ToleranceCase {
  const char* name;
  // The tolerance handed to the executor's integrator.
  double integral_rel_tol;
  // The relative error allowed on roots of variants that have integral kernels; it only raises,
  // never lowers, the bound chosen from onsets.
  double rel_for_integrals;
};
const ToleranceCase kToleranceCases[] = {
    {"tightened integrator", 1e-10, 1e-8},
    {"designed integrator", tervalen::eval::detail::kCompiledIntegralRelTol,
     tervalen::eval::detail::kCompiledIntegralRelTol},
};

// Leaf parameters under a trigger state row (null: none).
std::vector<ReferenceLeafParams> under_codes(const ExactVariantPlan& plan,
                                             std::vector<ReferenceLeafParams> leaves,
                                             const std::uint8_t* codes) {
  // A null row leaves the drawn parameters as they are. leaves is a copy, so the caller's set is
  // unchanged.
  if (codes == nullptr) return leaves;
  for (std::size_t l = 0; l < leaves.size(); ++l) {
    // leaf_triggers[l] is the trigger index of leaf l, and a negative value means the leaf has no
    // trigger.
    const std::int32_t c = plan.leaf_triggers[l];
    if (c < 0) continue;
    // Code 0 forces q to 1 and code 1 forces it to 0; any other code keeps the drawn q.
    if (codes[c] == 0) leaves[l].q = 1.0;
    if (codes[c] == 1) leaves[l].q = 0.0;
  }
  return leaves;
}

struct CodeMode {
  std::string name;
  // Per parameter set, its trigger state row; null for none.
  std::vector<const std::uint8_t*> codes;
  // When true, each trial gets its own row through trial_codes; otherwise codes[0] is shared by
  // all trials.
  bool per_trial = false;
};

std::vector<CodeMode> code_modes(const ExactVariantPlan& plan) {
  std::vector<CodeMode> modes;
  const std::size_t width = static_cast<std::size_t>(plan.trigger_count);
  // trigger_state_bytes holds rows of trigger_count bytes each, so with 2 triggers and 8 bytes
  // there are 4 states. A width of 0 yields 0 states and avoids dividing by zero.
  const std::size_t states = width > 0 ? plan.trigger_state_bytes.size() / width : 0;
  if (states == 0) {
    modes.push_back({"no codes", std::vector<const std::uint8_t*>(kParamSets, nullptr), false});
    return modes;
  }
  // Each state row gets its own mode, applied to all four parameter sets.
  for (std::size_t s = 0; s < states; ++s) {
    modes.push_back(
        {"shared state " + std::to_string(s),
         std::vector<const std::uint8_t*>(kParamSets, plan.trigger_state_bytes.data() + s * width),
         false});
  }
  CodeMode mixed{"per-trial states", {}, true};
  // Parameter set p takes row p % states, so with 2 states the sets use rows 0, 1, 0, 1.
  for (std::size_t p = 0; p < kParamSets; ++p) {
    mixed.codes.push_back(plan.trigger_state_bytes.data() + (p % states) * width);
  }
  modes.push_back(mixed);
  return modes;
}

TEST(LaneRuntime, EveryRootOfEveryVariantMatchesTheReferenceInterpreter) {
  // The fixed seed makes the drawn parameters and times, and therefore any failure, reproducible.
  std::mt19937_64 rng(20261213);
  bool shadowing_seen = false;
  for (const LaneVariantCase& c : lane_zoo()) {
    ModelBuilder builder;
    c.build(builder);
    const auto variant = compile_lane_variant(builder.model);
    const ExactVariantPlan& plan = variant->plan;
    // Records whether any variant nests an integral over its own variable slot; the final check
    // requires it.
    shadowing_seen = shadowing_seen || shadows_a_variable(plan);
    std::vector<std::vector<ReferenceLeafParams>> sets(kParamSets);
    for (auto& set : sets) {
      for (std::size_t l = 0; l < plan.leaves.size(); ++l) {
        // Each leaf's parameters are drawn for its own distribution family, once per parameter
        // set.
        set.push_back(
            random_leaf_params(static_cast<DistKind>(plan.leaves[l].dist), rng));
      }
    }
    std::vector<double> times;
    for (std::size_t k = 0; k < kTimes; ++k) {
      times.push_back(std::uniform_real_distribution<double>(0.1, 2.2)(rng));
    }
    LaneParamMatrix matrix(sets);
    const bool integrals = !plan.math.integral_kernels.empty();
    const bool onsets = has_onset_leaf(*variant);
    const std::size_t slots = static_cast<std::size_t>(plan.math.time_slot_count);
    const std::size_t roots = plan.math.roots.size();

    for (const CodeMode& mode : code_modes(plan)) {
      // Reference values per root and combination.
      std::vector<double> expected(roots * kCombos, 0.0);
      for (std::size_t p = 0; p < kParamSets; ++p) {
        // The reference sees the parameter set with its q values already adjusted by this mode's
        // trigger row.
        MathReferenceInterpreter reference(variant->program, plan.math,
                                           under_codes(plan, sets[p], mode.codes[p]));
        for (std::size_t k = 0; k < kTimes; ++k) {
          std::vector<double> slot_times(slots);
          for (std::size_t s = 0; s < slots; ++s) slot_times[s] = slot_time(s, times[k]);
          for (std::size_t r = 0; r < roots; ++r) {
            expected[r * kCombos + p * kTimes + k] =
                reference.root(static_cast<int>(r), slot_times);
          }
        }
      }
      for (const ToleranceCase& tolerance : kToleranceCases) {
        // The rules are 1e-6 relative with onsets and 1e-8 otherwise, raised to the tolerance
        // case's bound when integrals exist. The absolute floor is 1e-10 with integrals or onsets
        // and 1e-13 otherwise.
        double rel = onsets ? 1e-6 : 1e-8;
        if (integrals) rel = std::max(rel, tolerance.rel_for_integrals);
        const double abs = integrals || onsets ? 1e-10 : 1e-13;
        // Lane codes with empty sequences take the plans compiled for them and
        // must agree: every select takes its first branch, no source is known.
        // (Integral limits are not raised there, so the designed integrator's
        // estimates meet more kinks; the logic is checked tightened.)
        for (int layout = 0; layout < 4; ++layout) {
          // Bit 0 selects mapped trials, where lanes share per-set rows. Bit 1 adds empty-sequence
          // lane codes.
          const bool mapped = (layout & 1) != 0;
          const bool coded = (layout & 2) != 0;
          // Coded layouts run only with the tightened integrator, as the comment above explains.
          if (coded && tolerance.integral_rel_tol > 1e-6) continue;
          // Counts of 1 and 7 test lane runs of uneven size. With 512 lanes each combination
          // repeats 32 times.
          for (std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{512}}) {
            if (coded && n > 64) continue;  // the uncoded layouts cover wide chunks
            // A fresh workspace per run keeps results from one layout or lane count out of the
            // next.
            ExactStepLaneWorkspace step(plan);
            step.executor.integral_rel_tol = tolerance.integral_rel_tol;
            auto& state = step.source_state;
            std::vector<double> lane_times(n);
            std::vector<std::int32_t> lane_trials(n);
            std::vector<std::int32_t> base_rows;
            std::vector<const std::int32_t*> offsets;
            std::vector<const std::uint8_t*> trial_codes;
            for (std::size_t i = 0; i < n; ++i) {
              const std::size_t combo = combo_of_lane(i);
              lane_times[i] = times[combo % kTimes];
              lane_trials[i] = static_cast<std::int32_t>(combo / kTimes);
            }
            if (mapped) {
              // In mapped mode there is one trial entry per parameter set, and lanes name their
              // set through lane_trials.
              base_rows = matrix.first_rows;
              for (std::size_t p = 0; p < kParamSets; ++p) {
                offsets.push_back(matrix.offsets.data());
                trial_codes.push_back(mode.codes[p]);
              }
            } else {
              // In unmapped mode there is one trial entry per lane and no trial array is passed,
              // so lane i uses entry i.
              for (std::size_t i = 0; i < n; ++i) {
                base_rows.push_back(matrix.first_rows[static_cast<std::size_t>(lane_trials[i])]);
                offsets.push_back(matrix.offsets.data());
                trial_codes.push_back(mode.codes[static_cast<std::size_t>(lane_trials[i])]);
              }
            }
            state.params = matrix.values.data();
            state.param_stride = matrix.stride();
            state.base_rows = base_rows.data();
            state.leaf_offsets = offsets.data();
            // The trial count is 4 when mapped and n otherwise.
            state.trial_count = base_rows.size();
            state.shared_codes = mode.per_trial ? nullptr : mode.codes[0];
            state.trial_codes = mode.per_trial ? trial_codes.data() : nullptr;
            // Called once params, rows and codes are all set, and before the frame is prepared
            // from them.
            state.advance_generation();
            CompiledLaneFrame& frame = step.prepare_mapped_times(
                lane_times.data(), mapped ? lane_trials.data() : nullptr, n);
            // Slots 0 and 2 are skipped here; the reference gives them the lane time and 0. Every
            // other slot gets the same slot_time values the reference used.
            for (std::size_t s = 0; s < slots; ++s) {
              if (s == 0 || s == 2) continue;
              for (std::size_t i = 0; i < n; ++i)
                frame.slot(static_cast<std::int32_t>(s))[i] = slot_time(s, lane_times[i]);
              frame.slot_valid[s] = 1;
            }
            // All-zero lane codes, one byte per outcome plan plus one, together with an empty
            // sequence state for every trial.
            const std::vector<std::uint8_t> no_outcomes(plan.outcome_plans.size() + 1, 0);
            const std::vector<const tervalen::eval::detail::ExactSequenceState*> empty_states(
                base_rows.size(), &step.empty_state);
            if (coded) {
              frame.has_lane_codes = true;
              for (std::size_t i = 0; i < n; ++i) frame.lane_codes[i] = no_outcomes.data();
              state.sequence_states = empty_states.data();
            }
            std::vector<double> out;
            for (std::size_t r = 0; r < roots; ++r) {
              evaluate_compiled_lane_root(plan, static_cast<std::int32_t>(r), step.executor, frame,
                                          n, out, 0);
              for (std::size_t i = 0; i < n; ++i) {
                const double want = expected[r * kCombos + combo_of_lane(i)];
                // ASSERT stops at the first mismatch, and the message names the variant, code
                // mode, tolerance, root, lane and layout.
                ASSERT_LE(std::fabs(out[i] - want), rel * std::fabs(want) + abs)
                    << c.name << ", " << mode.name << ", " << tolerance.name << ", root " << r
                    << ", lane " << i << " of " << n << (mapped ? " (mapped)" : "")
                    << (coded ? " (lane codes)" : "") << ": " << out[i] << " vs " << want;
              }
            }
          }
        }
      }
    }
  }
  // Ensures the zoo keeps at least one model that exercises a shadowed integration variable.
  EXPECT_TRUE(shadowing_seen) << "no variant nests an integral over its own variable slot";
}

}  // namespace
}  // namespace tervalen_test

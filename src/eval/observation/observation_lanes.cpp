// The parts of the outcome lanes that need only the parameters: trigger
// weights, the no-response probability and the merging of identical lanes.

#include "eval/observation/observation_lanes.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tervalen {
namespace eval {
namespace detail {

namespace {

// Reads the column-major parameter matrix, where entry (row, col) sits at row + rows * col. For
// example, with 100 rows, row 3 of column 2 is values[203].
double param_at(const ObservationLaneBatchView& view, std::int32_t row, std::size_t col) {
  return view.params->values[static_cast<std::size_t>(row) +
                             static_cast<std::size_t>(view.params->rows) * col];
}

// Gives the raw bits of a double, so that keys can be compared with memcmp and hashed as integers.
// Without the zero step, -0 and +0 would give different keys.
std::uint64_t bits_of(double value) {
  if (value == 0.0) value = 0.0;  // -0 keys as +0
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The test !(onset < kNeverStarts) is true for an infinite onset and also for a NaN onset.
constexpr double kNeverStarts = std::numeric_limits<double>::infinity();

// Number of family parameters for each distribution code; an unknown code gives 0. In a lane key,
// each leaf adds 2 + this count parameter columns, plus one for its onset.
std::size_t family_param_count(std::uint8_t kind) {
  switch (kind) {
    case 0:
    case 1: return 2;
    case 2: return 3;
    case 3:
    case 4: return 4;
    default: return 0;
  }
}

}  // namespace

// The result is laid out state by state, with weights[s * lanes + j] for state s and lane j. Each
// state's weight is the product, over its factors, of 1 - q for a fired factor and q otherwise,
// where q is column 0 of the trigger leaf's row. A state with no factors keeps weight 1. Example:
// a fired factor with q = 0.2 and an unfired one with q = 0.3 give 0.8 * 0.3 = 0.24.
void exact_interval_trigger_weights(const ExactVariantPlan& plan,
                                    const ObservationLaneBatchView& view,
                                    std::vector<double>& weights) {
  const std::size_t lanes = view.count;
  const std::size_t states = plan.trigger_states.size();
  weights.assign(states * lanes, 1.0);
  for (std::size_t s = 0; s < states; ++s) {
    const ExactTriggerState& state = plan.trigger_states[s];
    double* w = weights.data() + s * lanes;
    for (std::int32_t f = 0; f < state.factor_count; ++f) {
      const ExactTriggerFactor& factor =
          plan.trigger_factors[static_cast<std::size_t>(state.first_factor + f)];
      for (std::size_t j = 0; j < lanes; ++j) {
        const double q =
            param_at(view, view_leaf_row(view, static_cast<std::size_t>(factor.trigger_leaf), j), 0);
        w[j] *= factor.fired != 0 ? 1.0 - q : q;
      }
    }
  }
}

void exact_terminal_no_response_probability_lanes(const ExactVariantPlan& plan,
                                                  const ObservationLaneBatchView& view,
                                                  std::vector<double>& out) {
  const std::size_t lanes = view.count;
  out.assign(lanes, 0.0);
  const std::size_t states = plan.trigger_states.size();
  const std::size_t trigger_count = static_cast<std::size_t>(plan.trigger_count);
  // With no trigger states the loop still runs once, with weight 1 and no state bytes.
  for (std::size_t s = 0; s < std::max<std::size_t>(states, 1); ++s) {
    const ExactTriggerState* state = states == 0 ? nullptr : &plan.trigger_states[s];
    const std::uint8_t* bytes =
        state == nullptr || trigger_count == 0
            ? nullptr
            : plan.trigger_state_bytes.data() + static_cast<std::size_t>(state->state_offset);
    for (std::size_t j = 0; j < lanes; ++j) {
      double weight = 1.0;
      if (state != nullptr) {
        for (std::int32_t f = 0; f < state->factor_count; ++f) {
          const ExactTriggerFactor& factor =
              plan.trigger_factors[static_cast<std::size_t>(state->first_factor + f)];
          const double q = param_at(
              view, view_leaf_row(view, static_cast<std::size_t>(factor.trigger_leaf), j), 0);
          weight *= factor.fired != 0 ? 1.0 - q : q;
        }
      }
      double product = 1.0;
      for (std::int32_t leaf : plan.terminal_no_response_terms) {
        const std::int32_t row = view_leaf_row(view, static_cast<std::size_t>(leaf), j);
        // A leaf whose onset is missing on this trial never starts, so it
        // cannot respond whatever its q or trigger.
        if (view.params->onsets != nullptr && !(view.params->onsets[row] < kNeverStarts)) {
          continue;
        }
        const std::int32_t trigger = plan.leaf_triggers[static_cast<std::size_t>(leaf)];
        // A leaf with no trigger, or a pass with no state bytes, takes code 2, which multiplies in
        // the leaf's own q. Code 1 forces the whole product to 0, and code 0 leaves it unchanged.
        // Example: terminal leaves with q = 0.1 (code 2) and q = 0.5 (code 0) give 0.1.
        const std::uint8_t code = trigger < 0 || bytes == nullptr
                                      ? 2
                                      : bytes[static_cast<std::size_t>(trigger)];
        if (code > 1) {
          product *= param_at(view, row, 0);
        } else if (code == 1) {
          product = 0.0;
        }
      }
      out[j] += weight * product;
    }
  }
}

const ObservationLaneBatchView& ProbabilityLaneGroups::prepare(
    ProbabilityLaneGroups& g, const ExactVariantPlan& plan, const ObservationLaneBatchView& batch,
    const double* lower, const double* upper) {
  g.active = false;
  g.view = batch;
  const std::size_t lanes = batch.count;
  // With 0 or 1 lanes nothing can merge, so the batch view is returned as it is and active stays
  // false.
  if (lanes <= 1) return g.view;
  const std::size_t leaves = plan.leaves.size();
  std::size_t slots = 1;
  int slot_bits = 0;
  // Rounds the table size up to a power of two of at least 2 * lanes, which keeps linear probing
  // at most half full. Example: 5 lanes give 16 slots and slot_bits 4.
  while (slots < 2 * lanes) {
    slots <<= 1;
    ++slot_bits;
  }
  if (lower != nullptr || upper != nullptr) {
    // Lanes merge only with equal bounds; bounds that differ from lane to
    // lane (a deadline per trial) end the search before any key is built.
    g.table.assign(slots, -1);
    auto bound_bits = [&](std::size_t j, int side) {
      const double* bound = side == 0 ? lower : upper;
      return bound != nullptr ? bits_of(bound[j]) : 0;
    };
    // Every key includes the bounds, so if no two lanes share a (lower, upper) pair, no lane can
    // merge. This pass stops at the first shared pair and otherwise returns before the wider keys
    // are built.
    bool shared = false;
    for (std::size_t j = 0; j < lanes && !shared; ++j) {
      const std::uint64_t h = ((bound_bits(j, 0) ^ 0xcbf29ce484222325ULL) * 0x100000001b3ULL ^
                               bound_bits(j, 1)) * 0x100000001b3ULL;
      std::size_t slot = static_cast<std::size_t>(h >> (64 - slot_bits));
      for (;;) {
        const std::int32_t other = g.table[slot];
        if (other < 0) {
          g.table[slot] = static_cast<std::int32_t>(j);
          break;
        }
        const std::size_t o = static_cast<std::size_t>(other);
        if (bound_bits(o, 0) == bound_bits(j, 0) && bound_bits(o, 1) == bound_bits(j, 1)) {
          shared = true;
          break;
        }
        // Linear probing; the mask wraps the slot index at the end of the table.
        slot = (slot + 1) & (slots - 1);
      }
    }
    if (!shared) return g.view;
  }
  // Key width: 3 + family count per leaf, plus one per bound present. Example: leaves of codes 0
  // and 2 with both bounds give (3+2) + (3+3) + 2 = 13 words.
  std::size_t width = 0;
  for (const runtime::ExactLeafRecord& leaf : plan.leaves) width += 3 + family_param_count(leaf.dist);
  if (lower != nullptr) ++width;
  if (upper != nullptr) ++width;
  g.key_width = width;
  g.keys.resize(lanes * width);
  g.hashes.resize(lanes);
  for (std::size_t j = 0; j < lanes; ++j) {
    std::uint64_t* key = g.keys.data() + j * width;
    std::size_t k = 0;
    for (std::size_t a = 0; a < leaves; ++a) {
      const std::int32_t row = view_leaf_row(batch, a, j);
      const std::size_t cols = 2 + family_param_count(plan.leaves[a].dist);
      for (std::size_t c = 0; c < cols; ++c) key[k++] = bits_of(param_at(batch, row, c));
      // The onset comes from the per-row onset column when the matrix has one, else from the
      // plan's fixed value for the leaf.
      const double onset = batch.params->onsets != nullptr ? batch.params->onsets[row]
                                                           : plan.leaves[a].onset_value;
      key[k++] = bits_of(onset);
    }
    if (lower != nullptr) key[k++] = bits_of(lower[j]);
    if (upper != nullptr) key[k++] = bits_of(upper[j]);
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < width; ++i) h = (key[i] ^ h) * 0x100000001b3ULL;
    g.hashes[j] = h;
  }
  // The table now maps slots to group indices. The first lane with a given key becomes its group's
  // representative. A later lane joins that group only when its hash and its whole key match the
  // representative's.
  g.table.assign(slots, -1);
  g.representatives.clear();
  g.group_of_lane.resize(lanes);
  for (std::size_t j = 0; j < lanes; ++j) {
    // The top bits: FNV-1a only carries low bits upwards, and parameters and
    // bounds often share all their low mantissa bits (R's runif gives 32).
    std::size_t slot = static_cast<std::size_t>(g.hashes[j] >> (64 - slot_bits));
    const std::uint64_t* key = g.keys.data() + j * width;
    for (;;) {
      const std::int32_t group = g.table[slot];
      if (group < 0) {
        g.table[slot] = static_cast<std::int32_t>(g.representatives.size());
        g.group_of_lane[j] = static_cast<std::int32_t>(g.representatives.size());
        g.representatives.push_back(static_cast<std::int32_t>(j));
        break;
      }
      const std::size_t rep = static_cast<std::size_t>(g.representatives[static_cast<std::size_t>(group)]);
      if (g.hashes[rep] == g.hashes[j] &&
          std::memcmp(g.keys.data() + rep * width, key, width * sizeof(std::uint64_t)) == 0) {
        g.group_of_lane[j] = group;
        break;
      }
      slot = (slot + 1) & (slots - 1);
    }
  }
  const std::size_t groups = g.representatives.size();
  // Every lane is distinct: active stays false, so scatter leaves values untouched.
  if (groups == lanes) return g.view;

  g.active = true;
  // Builds the compact batch from the representatives in first-seen order, keeping their rows,
  // times, offsets and bounds. The caller reads the bounds from g.lower and g.upper.
  ObservationLaneBatch& c = g.compact;
  c.clear();
  g.lower.clear();
  g.upper.clear();
  for (std::int32_t rep : g.representatives) {
    const std::size_t j = static_cast<std::size_t>(rep);
    if (batch.leaf_offsets != nullptr) c.leaf_offsets.push_back(batch.leaf_offsets[j]);
    c.rows.push_back(batch.rows[j]);
    c.times.push_back(batch.times[j]);
    if (lower != nullptr) g.lower.push_back(lower[j]);
    if (upper != nullptr) g.upper.push_back(upper[j]);
  }
  c.stride = groups;
  // Leaf rows are stored leaf-major with stride groups, so view_leaf_row reads them from the table
  // rather than from rows + offsets.
  c.leaf_rows.resize(leaves * groups);
  for (std::size_t a = 0; a < leaves; ++a) {
    for (std::size_t i = 0; i < groups; ++i) {
      c.leaf_rows[a * groups + i] =
          view_leaf_row(batch, a, static_cast<std::size_t>(g.representatives[i]));
    }
  }
  // The returned reference is g.view, which stays valid while g lives and until the next prepare.
  g.view = observation_batch_view(batch.params, c, 0, groups);
  return g.view;
}

// Expects values to hold one result per group first. Those results are copied to scratch because
// the loop overwrites values in place, then values grows to count and each lane takes its group's
// result. Example: group_of_lane {0, 1, 0} with values {a, b} gives {a, b, a}.
void ProbabilityLaneGroups::scatter(std::vector<double>& values, std::size_t count) {
  if (!active) return;
  scratch.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(representatives.size()));
  values.resize(std::max(values.size(), count));
  for (std::size_t j = 0; j < count; ++j) {
    values[j] = scratch[static_cast<std::size_t>(group_of_lane[j])];
  }
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

/*
 * Simulates a block of trials. Each trial picks a component (either given or drawn by weight),
 * runs a Trial on that trial's parameter rows, ranks the fired outcomes by root time, applies
 * guessing and mapping, and writes label codes and times into rank-major arrays. The label codes
 * come from make_label_table, which must be built from the same program. simulate_trials indexes
 * components and parameter columns without checks, so validate_simulation_input has to pass first.
 * Within a trial the random draws come in a fixed order: the component draw (only when none is
 * given and there are several components), then those inside the trial run, then one guess draw
 * per ranked outcome that has guess weights.
 */
#include "simulation/simulate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "simulation/random.hpp"
#include "interrupt_check.hpp"

namespace tervalen {
namespace simulation {

namespace {

// Each distinct text gets the next position in table.labels the first time it is seen, and the
// same code after that. So an outcome label, a mapping target and a guess label with equal text
// all share one code.
class LabelCoder {
 public:
  explicit LabelCoder(LabelTable& table) : table_(table) {}
  std::int32_t code(const std::string& text) {
    auto found = codes_.find(text);
    if (found != codes_.end()) return found->second;
    const auto code = static_cast<std::int32_t>(table_.labels.size());
    table_.labels.push_back(text);
    codes_.emplace(text, code);
    return code;
  }

 private:
  LabelTable& table_;
  std::unordered_map<std::string, std::int32_t> codes_;
};

// Index of the first weight after whose subtraction u drops below zero; the
// last index when it never does.
std::size_t pick_weighted(const double* weights, std::size_t n, double u) {
  // With weights {0.2, 0.5, 0.3} and u = 0.6, the steps are 0.6 - 0.2 = 0.4, then 0.4 - 0.5 =
  // -0.1, so the result is index 1.
  for (std::size_t i = 0; i < n; ++i) {
    u -= weights[i];
    if (u < 0) return i;
  }
  return n - 1;
}

// The weights are summed in index order, the same order in which pick_weighted subtracts them.
double sum_in_order(const double* weights, std::size_t n) {
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) total += weights[i];
  return total;
}

}  // namespace

// Outcome j's entries line up with readouts[j], relying on build_program's rule of one readout per
// outcome. All codes come from a single coder, so they index one shared labels vector.
LabelTable make_label_table(const Program& program) {
  LabelTable table;
  LabelCoder coder(table);
  for (std::size_t j = 0; j < program.model.outcomes.size(); ++j) {
    const semantic::OutcomeSpec& outcome = program.model.outcomes[j];
    table.outcome_label.push_back(coder.code(outcome.label));
    table.outcome_mapped.push_back(
        outcome.map_outcome_to.empty() ? -1 : coder.code(outcome.map_outcome_to));
    std::vector<std::int32_t> guesses;
    for (const std::string& label : program.readouts[j].labels) guesses.push_back(coder.code(label));
    table.guess_labels.push_back(std::move(guesses));
  }
  return table;
}

// The parameter matrix needs q and t0, plus as many columns as the widest distribution, plus the
// weight columns. Leaves with 2 and 4 parameters and one weight parameter need 2 + 4 + 1 = 7
// columns.
void validate_simulation_input(const Program& program, const SimulationInput& input,
                               int param_columns) {
  int widest = 0;
  for (const semantic::LeafSpec& leaf : program.model.leaves) {
    widest = std::max(widest, leaf::dist_param_count(leaf.dist));
  }
  const int needed = 2 + widest + program.weight_param_count;
  if (param_columns < needed) {
    throw std::invalid_argument(
        "params has " + std::to_string(param_columns) + " columns but the model needs " +
        std::to_string(needed) + " (q, t0, " + std::to_string(widest) +
        " distribution parameters and " + std::to_string(program.weight_param_count) +
        " weight columns)");
  }
  if (input.component_index != nullptr) {
    const auto count = static_cast<int>(program.components.size());
    for (int t = 0; t < input.n_trials; ++t) {
      const int c = input.component_index[t];
      // NA means the component is drawn for this trial, so it needs no range check.
      if (c == kNaInteger) continue;
      if (c < 1 || c > count) {
        throw std::invalid_argument("component_index " + std::to_string(c) + " of trial " +
                                    std::to_string(t + 1) + " is outside 1.." +
                                    std::to_string(count));
      }
    }
  }
}

void simulate_trials(const Program& program, const LabelTable& labels,
                     const SimulationInput& input, SimulationOutput& output,
                     TrialObserver* observer) {
  const int n = input.n_trials;
  const int nrows = input.nrows;
  const auto leaf_count = static_cast<std::ptrdiff_t>(program.model.leaves.size());
  const std::size_t component_count = program.components.size();
  const bool sample_mode = program.model.component_mode == "sample";
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

  // A negative program count clamps to zero rank columns.
  output.ranks = std::max(program.n_outcomes, 0);
  // Every cell starts as NA (code -1, time NaN), so ranks a trial does not fill stay NA.
  output.label_codes.assign(static_cast<std::size_t>(output.ranks) * n, -1);
  output.times.assign(static_cast<std::size_t>(output.ranks) * n, kNaN);
  output.components.assign(n, 0);

  // One Trial is reused for all trials. The weight scratch and node-state references point into it
  // and hold the current trial's values after each run.
  Trial trial(program);
  std::vector<double>& weights = trial.component_scratch();
  std::vector<std::int32_t> order;
  order.reserve(program.model.outcomes.size());
  const std::vector<TimePair>& nodes = trial.node_state();

  for (int t = 0; t < n; ++t) {
    // An interrupt check runs once every 256 trials.
    if ((t & 255) == 0) runtime::poll_interrupt();
    // Each trial uses leaf_count consecutive rows. params points at the trial's first row in
    // column 0, and column k is reached by adding k * nrows.
    const std::ptrdiff_t first_row = static_cast<std::ptrdiff_t>(t) * leaf_count;
    const double* params = input.params + first_row;

    // Component.
    int c = 0;
    const int given = input.component_index != nullptr ? input.component_index[t] : kNaInteger;
    if (given != kNaInteger) {
      // component_index is 1-based, so it is converted to the 0-based index used here.
      c = given - 1;
    } else if (component_count > 1) {
      double from_params = 0.0;
      for (std::size_t j = 0; j < component_count; ++j) {
        const int w = program.components[j].weight_index;
        if (w >= 0) {
          // Weight w is read from column leaf_columns + w in the trial's first row.
          weights[j] = params[static_cast<std::ptrdiff_t>(input.leaf_columns + w) * nrows];
          from_params += weights[j];
        }
      }
      for (std::size_t j = 0; j < component_count; ++j) {
        if (program.components[j].weight_index >= 0) continue;
        // In sample mode, each component without a weight parameter gets the weight left over
        // after the parameter weights. With one parameter weight of 0.3, the other component gets
        // 0.7. In other modes it gets the spec's fixed weight.
        weights[j] = sample_mode ? 1.0 - from_params : program.model.components[j].weight;
      }
      // u is drawn from [0, total), so the weights do not need to sum to 1.
      const double total = sum_in_order(weights.data(), component_count);
      c = static_cast<int>(
          pick_weighted(weights.data(), component_count, random::unif(0.0, total)));
    }
    const Component& component = program.components[c];
    output.components[t] = c;

    trial.run(component, params, nrows,
              input.onsets != nullptr ? input.onsets + first_row : nullptr);

    // Ranking: the first m fired outcomes by root time.
    const std::vector<std::int32_t>& fired = trial.fired();
    // Only the first min(fired count, component ranks) outcomes are ranked; a component with zero
    // ranks writes nothing.
    const std::size_t m = std::min<std::size_t>(
        fired.size(), static_cast<std::size_t>(std::max(component.n_outcomes, 0)));
    if (m > 0) {
      // order holds positions into fired, not outcome indices.
      order.assign(fired.size(), 0);
      for (std::size_t i = 0; i < fired.size(); ++i) order[i] = static_cast<std::int32_t>(i);
      const auto& outcomes = program.model.outcomes;
      auto root_of = [&](std::int32_t pos) -> const TimePair& {
        return nodes[outcomes[fired[pos]].root];
      };
      // With a single rank, equal times are broken by the pre field and then by position. Since
      // fired is ascending, position order gives the lower outcome index.
      if (component.n_outcomes == 1) {
        std::partial_sort(order.begin(), order.begin() + m, order.end(),
                          [&](std::int32_t a, std::int32_t b) {
                            const TimePair& x = root_of(a);
                            const TimePair& y = root_of(b);
                            if (x.time != y.time) return x.time < y.time;
                            if (x.pre != y.pre) return x.pre < y.pre;
                            return a < b;
                          });
      } else {
        // fired is in ascending outcome order, so position order is index order.
        std::partial_sort(order.begin(), order.begin() + m, order.end(),
                          [&](std::int32_t a, std::int32_t b) {
                            const double x = root_of(a).time;
                            const double y = root_of(b).time;
                            if (x != y) return x < y;
                            return a < b;
                          });
      }
      for (std::size_t r = 0; r < m; ++r) {
        const std::int32_t j = fired[order[r]];
        std::int32_t label = labels.outcome_label[j];
        double time = root_of(order[r]).time;
        const Readout& readout = program.readouts[j];
        // Guessing replaces the label with one drawn from the guess labels by weight. This uses
        // one uniform draw for each ranked outcome that has guess weights.
        if (!readout.weights.empty()) {
          const double total = sum_in_order(readout.weights.data(), readout.weights.size());
          const std::size_t pick = pick_weighted(readout.weights.data(), readout.weights.size(),
                                                 random::unif(0.0, total));
          label = labels.guess_labels[j][pick];
        }
        if (readout.rt_na) time = kNaN;
        // The guess draw above happens even for a map_to_na outcome, so the random stream does not
        // change. The rank slot is still used up: if rank 1 is mapped to NA, rank 1 stays NA and
        // the next outcome is written to rank 2.
        if (outcomes[j].map_to_na) continue;
        // A mapping overrides both the outcome label and any guessed label.
        if (labels.outcome_mapped[j] >= 0) label = labels.outcome_mapped[j];
        const std::size_t cell = r * static_cast<std::size_t>(n) + t;
        output.label_codes[cell] = label;
        output.times[cell] = time;
      }
    }
    // The observer sees the output after this trial's ranks have been written.
    if (observer != nullptr) observer->on_trial(t, trial, c, output);
  }
}

}  // namespace simulation
}  // namespace tervalen

/*
 * Evaluates compiled math node graphs directly at given slot times. Sources share one index,
 * leaves first and then pools. The constructor validates leaves and pools, maps onsets and members
 * into that index, and recursively resolves each source's earliest start and kink times, rejecting
 * cycles. node and root build a memoised Frame for each call, and evaluate recurses over the
 * children. Leaves are computed through the member buffers batch_ and fill_. Chained leaves are
 * convolved with their onset's density, pools enumerate member subsets, and integral nodes sweep
 * one slot with adaptive quadrature.
 */
#include "math_reference.hpp"

#include <algorithm>
#include <boost/math/quadrature/gauss_kronrod.hpp>
#include <boost/math/quadrature/tanh_sinh.hpp>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "eval/math/compiled_math_values.hpp"
#include "leaf/dist_kind.hpp"
#include "leaf/leaf_families.hpp"

namespace tervalen_test {

namespace {

using tervalen::eval::detail::CompiledMathNode;
using tervalen::eval::detail::CompiledMathNodeKind;
using tervalen::leaf::kChannelCdf;
using tervalen::leaf::kChannelDensity;
using tervalen::leaf::kChannelSurvival;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Gauss-Kronrod's |K - G| estimate is far above the Kronrod value's true
// error on smooth pieces, so a loose target still gives ~1e-13 or better.
constexpr unsigned kMaxDepth = 12;
constexpr double kTolerance = 1e-10;
// Above this the bisection has failed (a singular endpoint) and the double
// exponential rule gets a try.
constexpr double kAcceptRelative = 1e-9;

// Enumerating member subsets stays cheap below this.
constexpr std::size_t kMaxPoolMembers = 20;

double finite_or_zero(double x) { return std::isfinite(x) ? x : 0.0; }

// Runs a 31-point Gauss-Kronrod rule with up to 12 bisection levels, and accepts it when the error
// estimate is at most 1e-9 of the L1 norm; an L1 of 2 allows an error of 2e-9. Otherwise tanh-sinh
// is tried, and it wins only with a finite value and a smaller error estimate. The tanh-sinh
// integrator is static, so its setup is built once and shared by every call.
double integrate_piece(const std::function<double(double)>& f, double a, double b) {
  namespace bq = boost::math::quadrature;
  double error = 0.0;
  double l1 = 0.0;
  const double value =
      bq::gauss_kronrod<double, 31>::integrate(f, a, b, kMaxDepth, kTolerance, &error, &l1);
  if (error <= kAcceptRelative * l1) return value;
  static bq::tanh_sinh<double> tanh_sinh;
  try {
    double ts_error = 0.0;
    double ts_l1 = 0.0;
    const double ts = tanh_sinh.integrate(f, a, b, kTolerance, &ts_error, &ts_l1);
    if (std::isfinite(ts) && ts_error < error) return ts;
  } catch (const std::exception&) {
    // Keep the Kronrod estimate.
  }
  return value;
}

// Integral over [a, b] (b may be +inf), split where the integrand may have
// a kink or a jump so that every piece is smooth inside.
double integrate(const std::function<double(double)>& f, double a, double b,
                 const std::vector<double>& breaks) {
  // Empty or reversed ranges give 0, and so does a NaN bound, because the comparison then fails.
  if (!(b > a)) return 0.0;
  std::vector<double> points{a};
  for (double x : breaks) {
    // Breaks outside the open interval are dropped and duplicates removed, so no piece has zero
    // width. With a = 0, b = 5 and breaks {-1, 2, 2, 5}, the pieces are [0, 2] and [2, 5].
    if (x > a && x < b) points.push_back(x);
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  points.push_back(b);
  double sum = 0.0;
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    sum += integrate_piece(f, points[i], points[i + 1]);
  }
  return sum;
}

// A non-negative resolved index wins. Otherwise kind 0 names a leaf and kind 1 a pool placed after
// all leaves, so with 3 leaves kind 1 index 2 maps to 5. Anything else gives -1.
int unified_source(std::int32_t resolved, std::uint8_t kind, std::int32_t index, int leaf_count,
                   int pool_count) {
  if (resolved >= 0) return resolved;
  if (kind == 0 && index >= 0 && index < leaf_count) return index;
  if (kind == 1 && index >= 0 && index < pool_count) return leaf_count + index;
  return -1;
}

// Non-finite values are dropped first, which keeps the infinite starts of never-starting sources
// out of the break lists.
void sort_unique_finite(std::vector<double>& xs) {
  xs.erase(std::remove_if(xs.begin(), xs.end(), [](double x) { return !std::isfinite(x); }),
           xs.end());
  std::sort(xs.begin(), xs.end());
  xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
}

}  // namespace

// Holds the time and definedness of each slot plus a memo for each node. Memo entries hold only
// for the frame's current slot times, so integral sampling clears done whenever the variable
// moves.
struct MathReferenceInterpreter::Frame {
  std::vector<double> times;
  std::vector<std::uint8_t> defined;
  std::vector<double> memo;
  std::vector<std::uint8_t> done;

  double time(std::int32_t slot) const {
    if (slot < 0 || static_cast<std::size_t>(slot) >= times.size() ||
        defined[static_cast<std::size_t>(slot)] == 0) {
      throw std::out_of_range("time slot " + std::to_string(slot) +
                              " is beyond the given slot times");
    }
    return times[static_cast<std::size_t>(slot)];
  }
};

// Throws when the leaf records or parameter sets don't match leaf_count. It also throws for an
// unknown distribution kind or a wrong parameter count, for an onset or pool member at or beyond
// the source count, for k below 1, for missing pool arrays and for more than 20 members. An onset
// or member mapped to -1 is accepted and later treated as never finishing.
MathReferenceInterpreter::MathReferenceInterpreter(
    const tervalen::runtime::ExactEvaluationProgram& program,
    const tervalen::eval::detail::CompiledMathProgram& math,
    std::vector<ReferenceLeafParams> leaves)
    : math_(math),
      leaf_records_(program.leaves),
      leaves_(std::move(leaves)),
      leaf_count_(program.leaf_count),
      pool_count_(program.pool_count) {
  if (static_cast<int>(leaf_records_.size()) != leaf_count_ ||
      static_cast<int>(leaves_.size()) != leaf_count_) {
    throw std::invalid_argument("reference interpreter needs one parameter set per leaf");
  }
  const int source_count = leaf_count_ + pool_count_;
  onset_source_.assign(static_cast<std::size_t>(leaf_count_), -1);
  for (int i = 0; i < leaf_count_; ++i) {
    const tervalen::runtime::ExactLeafRecord& record = leaf_records_[static_cast<std::size_t>(i)];
    if (record.dist >= tervalen::leaf::kDistKindCount ||
        static_cast<int>(leaves_[static_cast<std::size_t>(i)].params.size()) !=
            tervalen::leaf::dist_param_count(static_cast<tervalen::leaf::DistKind>(record.dist))) {
      throw std::invalid_argument("leaf " + std::to_string(i) +
                                  " has the wrong number of family parameters");
    }
    // A nonzero onset kind ties the leaf's start to another source's finish; kind 0 uses the fixed
    // onset_value instead.
    if (record.onset_kind != 0) {
      const int source = unified_source(record.resolved_onset_source, record.onset_source_kind,
                                        record.onset_source_index, leaf_count_, pool_count_);
      if (source >= source_count) {
        throw std::invalid_argument("leaf " + std::to_string(i) + " has no such onset source");
      }
      onset_source_[static_cast<std::size_t>(i)] = source;
    }
  }
  if (static_cast<int>(program.pool_k.size()) != pool_count_ ||
      static_cast<int>(program.pool_member_offsets.size()) != pool_count_ + 1) {
    throw std::invalid_argument("reference interpreter needs every pool's k and members");
  }
  for (int j = 0; j < pool_count_; ++j) {
    const std::int32_t k = program.pool_k[static_cast<std::size_t>(j)];
    if (k < 1) throw std::invalid_argument("pool " + std::to_string(j) + " has k below 1");
    std::vector<int> members;
    for (std::int32_t m = program.pool_member_offsets[static_cast<std::size_t>(j)];
         m < program.pool_member_offsets[static_cast<std::size_t>(j) + 1]; ++m) {
      const std::size_t at = static_cast<std::size_t>(m);
      // The resolved array may be shorter than the member arrays, and missing entries count as
      // unresolved. Kinds and indices are read with at() and throw when short.
      const std::int32_t resolved =
          at < program.pool_member_resolved.size() ? program.pool_member_resolved[at] : -1;
      const int source = unified_source(resolved, program.pool_member_kinds.at(at),
                                        program.pool_member_indices.at(at), leaf_count_,
                                        pool_count_);
      if (source >= source_count) {
        throw std::invalid_argument("pool " + std::to_string(j) + " has no such member");
      }
      members.push_back(source);
    }
    // pool_value enumerates 2^m subsets per call, about a million at the cap of 20, and the cap
    // also keeps 1UL << m in range.
    if (members.size() > kMaxPoolMembers) {
      throw std::invalid_argument("pool " + std::to_string(j) + " has too many members");
    }
    pool_k_.push_back(k);
    pool_members_.push_back(std::move(members));
  }

  earliest_.assign(static_cast<std::size_t>(source_count), kInf);
  kinks_.assign(static_cast<std::size_t>(source_count), {});
  std::vector<std::uint8_t> state(static_cast<std::size_t>(source_count), 0);
  for (int s = 0; s < source_count; ++s) {
    resolve_support(s, state);
    const std::vector<double>& kinks = kinks_[static_cast<std::size_t>(s)];
    all_kinks_.insert(all_kinks_.end(), kinks.begin(), kinks.end());
  }
  sort_unique_finite(all_kinks_);
}

// Resolves, depth first, a source's earliest start and the times where its values may kink;
// reaching a source that is still on the path throws. A fixed-onset leaf starts at onset_value +
// t0, which is its only kink. A chained leaf takes its onset's start and kinks shifted by
// onset_lag + t0. With no onset source it keeps an infinite start and no kinks. A pool starts at
// its k-th earliest member start.
void MathReferenceInterpreter::resolve_support(int source, std::vector<std::uint8_t>& state) {
  const std::size_t s = static_cast<std::size_t>(source);
  if (state[s] == 2) return;
  if (state[s] == 1) {
    throw std::invalid_argument("source " + std::to_string(source) + " depends on itself");
  }
  state[s] = 1;
  double earliest = kInf;
  std::vector<double> kinks;
  if (source < leaf_count_) {
    const tervalen::runtime::ExactLeafRecord& record = leaf_records_[s];
    const double t0 = leaves_[s].t0;
    if (record.onset_kind == 0) {
      earliest = record.onset_value + t0;
      kinks.push_back(earliest);
    } else if (onset_source_[s] >= 0) {
      const int onset = onset_source_[s];
      resolve_support(onset, state);
      const double shift = record.onset_lag + t0;
      earliest = earliest_[static_cast<std::size_t>(onset)] + shift;
      for (double k : kinks_[static_cast<std::size_t>(onset)]) kinks.push_back(k + shift);
    }
  } else {
    const std::size_t pool = s - static_cast<std::size_t>(leaf_count_);
    std::vector<double> starts;
    for (int member : pool_members_[pool]) {
      if (member < 0) {
        starts.push_back(kInf);
        continue;
      }
      resolve_support(member, state);
      starts.push_back(earliest_[static_cast<std::size_t>(member)]);
      const std::vector<double>& member_kinks = kinks_[static_cast<std::size_t>(member)];
      kinks.insert(kinks.end(), member_kinks.begin(), member_kinks.end());
    }
    const std::size_t k = static_cast<std::size_t>(pool_k_[pool]);
    if (k <= starts.size()) {
      std::sort(starts.begin(), starts.end());
      // Starts {inf, 1, 3} with k = 2 sort to {1, 3, inf} and give 3. A k above the member count
      // leaves the start infinite.
      earliest = starts[k - 1];
    }
  }
  sort_unique_finite(kinks);
  earliest_[s] = earliest;
  kinks_[s] = std::move(kinks);
  state[s] = 2;
}

double MathReferenceInterpreter::root(int root, const std::vector<double>& slot_times) const {
  if (root < 0 || static_cast<std::size_t>(root) >= math_.roots.size()) {
    throw std::out_of_range("root " + std::to_string(root) + " is not in the program");
  }
  return node(math_.roots[static_cast<std::size_t>(root)].node, slot_times);
}

double MathReferenceInterpreter::node(int node, const std::vector<double>& slot_times) const {
  // Each call builds a fresh frame with every given slot defined, so memoised values never carry
  // across calls.
  Frame frame;
  frame.times = slot_times;
  frame.defined.assign(slot_times.size(), 1);
  frame.memo.assign(math_.nodes.size(), 0.0);
  frame.done.assign(math_.nodes.size(), 0);
  return evaluate(node, frame);
}

// Wrong child counts, missing branches and unknown kinds throw. A node whose evaluation threw is
// left un-memoised.
double MathReferenceInterpreter::evaluate(std::int32_t index, Frame& frame) const {
  if (index < 0 || static_cast<std::size_t>(index) >= math_.nodes.size()) {
    throw std::out_of_range("node " + std::to_string(index) + " is not in the program");
  }
  const std::size_t at = static_cast<std::size_t>(index);
  if (frame.done[at] != 0) return frame.memo[at];
  const CompiledMathNode& n = math_.nodes[at];
  const std::int32_t* children = math_.child_pool.data() + n.children.offset;
  const std::int32_t child_count = n.children.count;
  auto only_child = [&]() {
    if (child_count != 1) {
      throw std::invalid_argument("node " + std::to_string(index) + " needs one child");
    }
    return evaluate(children[0], frame);
  };

  double value = 0.0;
  switch (n.kind) {
    case CompiledMathNodeKind::constant:
      value = n.constant;
      break;
    case CompiledMathNodeKind::source_density:
    case CompiledMathNodeKind::source_cdf:
    case CompiledMathNodeKind::source_survival: {
      // With an aux slot set, the source is read at the smaller time: time 4 with aux 2.5 is read
      // at 2.5.
      double t = frame.time(n.time_slot);
      if (n.aux_slot != -1) {
        const double aux = frame.time(n.aux_slot);
        if (aux < t) t = aux;
      }
      const std::uint8_t channel = n.kind == CompiledMathNodeKind::source_density ? kChannelDensity
                                   : n.kind == CompiledMathNodeKind::source_cdf ? kChannelCdf
                                                                                : kChannelSurvival;
      check_source(n.operand);
      value = source_value(n.operand, channel, t);
      break;
    }
    case CompiledMathNodeKind::product:
      value = 1.0;
      // Children after a zero partial product are never evaluated, so their slots are never read.
      // A product with no children is 1.
      for (std::int32_t c = 0; c < child_count && value != 0.0; ++c) {
        // 0 stays 0 whatever follows, since non-finite partials become 0.
        value = finite_or_zero(value * evaluate(children[c], frame));
      }
      break;
    case CompiledMathNodeKind::sum:
    case CompiledMathNodeKind::clean_sum:
      // Plain sums keep non-finite values; only clean_sum passes its total through the clean step.
      for (std::int32_t c = 0; c < child_count; ++c) value += evaluate(children[c], frame);
      if (n.kind == CompiledMathNodeKind::clean_sum) {
        value = tervalen::eval::detail::compiled_math_clean_value(value);
      }
      break;
    case CompiledMathNodeKind::clamp_probability:
      value = tervalen::eval::detail::compiled_math_clamp_probability_value(only_child());
      break;
    case CompiledMathNodeKind::complement:
      value = tervalen::eval::detail::compiled_math_complement_value(only_child());
      break;
    case CompiledMathNodeKind::negate:
      value = tervalen::eval::detail::compiled_math_negate_value(only_child());
      break;
    case CompiledMathNodeKind::cumulative_integral:
    case CompiledMathNodeKind::integral:
      value = integral_value(n, frame);
      break;
    case CompiledMathNodeKind::conditioned_density:
    case CompiledMathNodeKind::conditioned_cdf:
      // Without a sequence state the child passes unchanged.
      value = only_child();
      break;
    case CompiledMathNodeKind::availability_select:
      // Without lane codes every lane takes the first branch.
      if (child_count < 1) {
        throw std::invalid_argument("node " + std::to_string(index) + " has no branches");
      }
      value = evaluate(children[0], frame);
      break;
    case CompiledMathNodeKind::time_gate:
    case CompiledMathNodeKind::strict_time_gate: {
      const double time = frame.time(n.time_slot);
      const double gate = frame.time(n.aux_slot);
      const bool open = n.kind == CompiledMathNodeKind::time_gate ? gate <= time : gate < time;
      // The child is evaluated only when the gate is open, so a closed gate never reads the
      // child's slots.
      value = open ? only_child() : 0.0;
      break;
    }
    default:
      throw std::invalid_argument("node " + std::to_string(index) + " has an unknown kind");
  }
  frame.memo[at] = value;
  frame.done[at] = 1;
  return value;
}

// The operand indexes the roots, not the nodes. The integrand root is integrated over [0, upper]
// in the variable slot. That slot is bound_slot when set, and otherwise the time slot itself,
// whose value has already been read as the upper limit. The inner frame copies the outer times, so
// every other slot keeps its value during the sweep.
double MathReferenceInterpreter::integral_value(const CompiledMathNode& n, Frame& frame) const {
  if (n.operand < 0 || static_cast<std::size_t>(n.operand) >= math_.roots.size()) {
    throw std::out_of_range("integral node references no integrand root");
  }
  const double upper = frame.time(n.time_slot);
  if (!(upper > 0.0)) return 0.0;
  const std::int32_t variable = n.bound_slot != -1 ? n.bound_slot : n.time_slot;
  if (variable < 0) throw std::out_of_range("integral node has no variable slot");
  const std::size_t v = static_cast<std::size_t>(variable);

  Frame inner;
  inner.times = frame.times;
  inner.defined = frame.defined;
  // Slots added between the old end and the variable stay undefined, so reading them throws.
  if (inner.times.size() <= v) {
    inner.times.resize(v + 1, kNaN);
    inner.defined.resize(v + 1, 0);
  }
  inner.defined[v] = 1;
  inner.memo.assign(math_.nodes.size(), 0.0);
  inner.done.assign(math_.nodes.size(), 0);

  // Gates and smaller-of-two-times sources jump or bend at the other slots'
  // times; leaves bend at their starts.
  std::vector<double> breaks = all_kinks_;
  // Take times {4, 1.5}, time slot 0 and bound slot 2. The sweep runs over [0, 4] in slot 2 with a
  // break at 1.5, and the break at 4 lies on the endpoint and is dropped.
  for (std::size_t s = 0; s < frame.times.size(); ++s) {
    if (s != v && frame.defined[s] != 0) breaks.push_back(frame.times[s]);
  }
  const std::int32_t integrand = math_.roots[static_cast<std::size_t>(n.operand)].node;
  // Each sample clears done, so no memoised value from the previous x is reused, and non-finite
  // samples count as 0.
  const std::function<double(double)> f = [&](double x) {
    inner.times[v] = x;
    std::fill(inner.done.begin(), inner.done.end(), 0);
    return finite_or_zero(evaluate(integrand, inner));
  };
  const double h = integrate(f, 0.0, upper, breaks);
  if (n.kind == CompiledMathNodeKind::cumulative_integral) {
    return tervalen::eval::detail::compiled_math_clamp_probability_value(h);
  }
  return finite_or_zero(h);
}

void MathReferenceInterpreter::check_source(int source) const {
  if (source < 0 || source >= leaf_count_ + pool_count_) {
    throw std::out_of_range("source " + std::to_string(source) +
                            " is not a leaf or pool of the program");
  }
}

// The public channel accessors check the source; source_value and the helpers below it do not.
double MathReferenceInterpreter::source_density(int source, double t) const {
  check_source(source);
  return source_value(source, kChannelDensity, t);
}

double MathReferenceInterpreter::source_cdf(int source, double t) const {
  check_source(source);
  return source_value(source, kChannelCdf, t);
}

double MathReferenceInterpreter::source_survival(int source, double t) const {
  check_source(source);
  return source_value(source, kChannelSurvival, t);
}

// Pools sit after the leaves in the source index. A fixed-onset leaf is read at t shifted back by
// onset_value + t0, so onset 1, t0 0.5 and t 3 give leaf time 1.5.
double MathReferenceInterpreter::source_value(int source, std::uint8_t channel, double t) const {
  if (source >= leaf_count_) return pool_value(source - leaf_count_, channel, t);
  const std::size_t s = static_cast<std::size_t>(source);
  if (leaf_records_[s].onset_kind != 0) return chained_leaf_value(source, channel, t);
  return leaf_value(source, channel, t - leaf_records_[s].onset_value - leaves_[s].t0);
}

// Fills a one-lane batch with the leaf time in column 0, q in column 1 and the family parameters
// from column 2. Every column is zeroed first, so values from an earlier leaf with more parameters
// don't linger. batch_ and fill_ are members that every call overwrites.
double MathReferenceInterpreter::leaf_value(int leaf, std::uint8_t channel,
                                            double leaf_time) const {
  const std::size_t s = static_cast<std::size_t>(leaf);
  const ReferenceLeafParams& p = leaves_[s];
  batch_.ensure_lanes(1);
  for (std::size_t j = 0; j < tervalen::leaf::kLeafBatchColumns; ++j) batch_.column(j)[0] = 0.0;
  batch_.column(0)[0] = leaf_time;
  batch_.column(1)[0] = p.q;
  for (std::size_t j = 0; j < p.params.size(); ++j) batch_.column(2 + j)[0] = p.params[j];
  fill_.mask = channel;
  tervalen::leaf::evaluate_prepared_source_leaf_batch(
      static_cast<tervalen::leaf::DistKind>(leaf_records_[s].dist), batch_, fill_);
  if (channel == kChannelDensity) return fill_.density[0];
  if (channel == kChannelCdf) return fill_.cdf[0];
  return fill_.survival[0];
}

double MathReferenceInterpreter::chained_leaf_value(int leaf, std::uint8_t channel,
                                                    double t) const {
  if (channel == kChannelSurvival) return 1.0 - chained_leaf_value(leaf, kChannelCdf, t);
  const std::size_t s = static_cast<std::size_t>(leaf);
  const int onset = onset_source_[s];
  // A leaf whose onset source never finishes never starts.
  if (onset < 0) return 0.0;
  // Convolves the onset's density with the leaf's channel: at onset time x the leaf has run for t
  // - shift - x. With lag 1, t0 0, t 5 and an onset earliest of 2, x runs over [2, 4] and the leaf
  // time runs from 2 down to 0.
  const double shift = leaf_records_[s].onset_lag + leaves_[s].t0;
  const double lower = std::max(0.0, earliest_[static_cast<std::size_t>(onset)]);
  const double upper = t - shift;
  // At or before the earliest onset plus the shift, or with a NaN time, the value is 0.
  if (!(upper > lower)) return 0.0;
  // The onset's density is defective (it integrates to the chance that the
  // onset finishes at all), so a never-finishing onset leaves no mass.
  const std::function<double(double)> f = [&](double x) {
    const double d = source_value(onset, kChannelDensity, x);
    if (d == 0.0) return 0.0;
    return finite_or_zero(d * leaf_value(leaf, channel, upper - x));
  };
  const double h = integrate(f, lower, upper, kinks_[static_cast<std::size_t>(onset)]);
  return channel == kChannelDensity ? tervalen::leaf::finish_density(h)
                                    : tervalen::leaf::finish_cdf(h);
}

// Gives the k-th finish among members whose subset probabilities are products of finished members'
// cdfs and unfinished members' survivals. Members of -1 keep cdf 0, survival 1 and density 0, so
// they never finish. The cdf sums the subsets with at least k finished, and survival those with
// fewer. For m = 2 and k = 1 the cdf is F0·S1 + S0·F1 + F0·F1.
double MathReferenceInterpreter::pool_value(int pool, std::uint8_t channel, double t) const {
  const std::vector<int>& members = pool_members_[static_cast<std::size_t>(pool)];
  const std::size_t m = members.size();
  const std::size_t k = static_cast<std::size_t>(pool_k_[static_cast<std::size_t>(pool)]);
  std::vector<double> cdf(m, 0.0);
  std::vector<double> survival(m, 1.0);
  std::vector<double> density(m, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    if (members[i] < 0) continue;
    cdf[i] = source_value(members[i], kChannelCdf, t);
    survival[i] = source_value(members[i], kChannelSurvival, t);
    if (channel == kChannelDensity) density[i] = source_value(members[i], kChannelDensity, t);
  }
  // Probability that exactly the members in `finished` have finished, over
  // every member but `skip`.
  auto subset = [&](unsigned long finished, std::size_t skip) {
    double p = 1.0;
    for (std::size_t j = 0; j < m; ++j) {
      if (j == skip) continue;
      // Passing m as skip excludes no member, which the cdf and survival sums rely on.
      p *= ((finished >> j) & 1UL) != 0 ? cdf[j] : survival[j];
    }
    return p;
  };
  auto count = [](unsigned long bits) {
    std::size_t c = 0;
    for (; bits != 0; bits &= bits - 1) ++c;
    return c;
  };
  const unsigned long subsets = 1UL << m;
  double sum = 0.0;
  if (channel == kChannelDensity) {
    // The k-th finish happens at t when some member finishes at t while
    // exactly k - 1 of the others already have.
    for (std::size_t i = 0; i < m; ++i) {
      if (density[i] == 0.0) continue;
      double others = 0.0;
      for (unsigned long bits = 0; bits < subsets; ++bits) {
        // bits excludes member i, so it must hold exactly k - 1 members; for k = 2 only
        // single-member subsets of the others count.
        if (((bits >> i) & 1UL) == 0 && count(bits) + 1 == k) others += subset(bits, i);
      }
      sum += density[i] * others;
    }
    return tervalen::leaf::finish_density(sum);
  }
  // Any channel other than density and cdf is treated as survival and sums the subsets with fewer
  // than k finished.
  const bool finished = channel == kChannelCdf;
  for (unsigned long bits = 0; bits < subsets; ++bits) {
    if ((count(bits) >= k) == finished) sum += subset(bits, m);
  }
  return tervalen::leaf::finish_cdf(sum);
}

}  // namespace tervalen_test

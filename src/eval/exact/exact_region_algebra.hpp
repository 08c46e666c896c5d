#pragma once

// Exact algebra on order regions: intersection, union, difference and
// simplification, keeping regions small by merging and fusing cells.

#include <cstdint>
#include <vector>

#include "eval/exact/exact_complexity_metrics.hpp"
#include "eval/exact/exact_order_region.hpp"

namespace tervalen {
namespace eval {
namespace detail {

struct ExactOrderRegionAxis {
  ExactRegionVarKind kind = ExactRegionVarKind::Source;
  int id = -1;
};

bool exact_order_region_axis_less(const ExactOrderRegionAxis& a, const ExactOrderRegionAxis& b);

enum class ExactOrderRegionAxisSegmentShape : std::uint8_t {
  None = 0,
  UpperOnly = 1,        // upper_time
  LowerOnly = 2,        // lower_time
  ExactInInterval = 3,  // exact_time inside the single adjacent interval (lower_time, upper_time)
};

struct ExactOrderRegionAxisSegment {
  ExactOrderRegionAxisSegmentShape shape = ExactOrderRegionAxisSegmentShape::None;
  bool expression_axis = false;
  int subject = -1;
  int exact_time = kExactNoTime;
  int lower_time = kExactNoTime;
  int upper_time = kExactNoTime;
  bool lower_inclusive = false;
  bool upper_inclusive = false;
};

// While a scope lives on this thread, latent times the algebra has to invent
// (to keep two cells' latent times apart) come from its builder, so they never
// meet the builder's own later times. Without a scope they are taken above
// the ids of the cells involved.
class ExactRegionFreshTimeScope {
 public:
  explicit ExactRegionFreshTimeScope(ExactOrderRegionBuilder* builder);
  ~ExactRegionFreshTimeScope();
  ExactRegionFreshTimeScope(const ExactRegionFreshTimeScope&) = delete;
  ExactRegionFreshTimeScope& operator=(const ExactRegionFreshTimeScope&) = delete;

 private:
  ExactOrderRegionBuilder* previous_;
};

ExactRegionCell exact_order_region_intersect_terms(const ExactRegionCell& a,
                                                   const ExactRegionCell& b);
ExactOrderRegionExpr exact_order_region_conjoin(const ExactOrderRegionExpr& a,
                                                const ExactOrderRegionExpr& b);
ExactOrderRegionExpr exact_order_region_union(const ExactOrderRegionExpr& a,
                                              const ExactOrderRegionExpr& b);
ExactOrderRegionExpr exact_order_region_subtract_term(const ExactRegionCell& a,
                                                      const ExactRegionCell& b);
ExactOrderRegionExpr exact_order_region_subtract_region(ExactOrderRegionExpr a,
                                                        const ExactOrderRegionExpr& b);
ExactOrderRegionExpr exact_order_region_simplify(ExactOrderRegionExpr region);
void exact_order_region_minimize_union_cells(std::vector<ExactRegionCell>* cells, bool positive);
ExactOrderRegionExpr exact_order_region_minimize_positive_union(ExactOrderRegionExpr region);
bool exact_order_region_term_subset_of(const ExactRegionCell& a, const ExactRegionCell& b);
bool exact_order_region_same_canonical_constraints(const ExactRegionCell& a,
                                                   const ExactRegionCell& b);
ExactOrderRegionExpr exact_order_region_equality_complement(const ExactRegionCell& cell,
                                                            const ExactRegionEquality& equality);
void exact_order_region_append_expr(ExactOrderRegionExpr* region, ExactOrderRegionExpr more);

// Density bookkeeping of subtraction.
std::vector<ExactRegionAtom> exact_region_missing_density_atoms(const ExactRegionCell& a,
                                                                const ExactRegionCell& b,
                                                                bool* impossible);
bool exact_region_density_subject_present(const ExactRegionCell& cell, const ExactRegionAtom& atom);
bool exact_region_missing_density_atom_has_positive_overlap(const ExactRegionCell& cell,
                                                            const ExactRegionAtom& atom);
ExactOrderRegionExpr exact_order_region_lift_cell_for_density_atom(const ExactRegionCell& cell,
                                                                   const ExactRegionAtom& atom);

// Cell fusion.
bool exact_order_region_try_merge_boolean_partition_side(ExactRegionCell* p, ExactRegionCell* q);
bool exact_order_region_try_merge_axis_partition_step(ExactRegionCell* a, ExactRegionCell* b,
                                                      bool positive);
std::vector<ExactOrderRegionAxis> exact_order_region_pair_axes(const ExactRegionCell& a,
                                                               const ExactRegionCell& b);
bool exact_order_region_simple_source_axis_segment(const ExactRegionCell& cell, int source,
                                                   ExactOrderRegionAxisSegment* segment);
ExactRegionCell exact_order_region_axis_segment_rest(const ExactRegionCell& cell,
                                                     const ExactOrderRegionAxisSegment& segment);
bool exact_order_region_single_adjacent_interval_for_time(const ExactRegionCell& cell, int time,
                                                          int* lower, int* upper);

// Records one compiled region into the symbolic counters; no-op without metrics.
void exact_order_region_record_metrics(ExactComplexityMetrics* metrics,
                                       const ExactOrderRegionExpr& region);

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

// The "likelihood_api" C-callable: a static table of five functions over
// problems (a context with the schedule of one data set) and workspaces.

#include "interface/likelihood_api.hpp"

#include <Rcpp.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "eval/observation/likelihood_context.hpp"
#include "eval/observation/observation_data_r.hpp"
#include "eval/observation/observation_likelihood.hpp"
#include "interface/handles.hpp"

namespace tervalen {
namespace interface {

namespace {

using eval::detail::NativeLikelihoodContext;
using eval::detail::ObservationLikelihoodLaneWorkspace;
using eval::detail::ObservationLikelihoodSchedule;

// One data set bound to a context, built by build_problem: the R handles are held so the native
// context and the data stay alive, rows and cols fix the shape of every values matrix evaluate
// reads, and min_ll is passed to each evaluation.
struct LikelihoodProblem {
  Rcpp::RObject context;  // preserved until the problem is freed
  Rcpp::RObject data;
  // Borrowed from the context handle held above.
  NativeLikelihoodContext* native = nullptr;
  ObservationLikelihoodSchedule schedule;
  std::int32_t rows = 0;
  std::int32_t cols = 0;
  double min_ll = 0.0;
};

// Other packages see only this layout, so the field order here and in kLikelihoodApi's initializer
// must agree.
struct LikelihoodApi {
  LikelihoodProblem* (*create_problem)(SEXP, SEXP, int, int, double);
  void (*free_problem)(LikelihoodProblem*);
  ObservationLikelihoodLaneWorkspace* (*create_workspace)(LikelihoodProblem*);
  void (*free_workspace)(ObservationLikelihoodLaneWorkspace*);
  void (*evaluate)(LikelihoodProblem*, ObservationLikelihoodLaneWorkspace*, const double*,
                   const int*, double*);
};

// Each throw below frees the partly built problem through the unique_ptr; only success hands the
// pointer out.
LikelihoodProblem* build_problem(SEXP context, SEXP data, int rows, int cols, double min_ll) {
  auto problem = std::make_unique<LikelihoodProblem>();
  problem->context = context;
  problem->data = data;
  problem->native = handle_object<NativeLikelihoodContext>(context);
  problem->rows = rows;
  problem->cols = cols;
  problem->min_ll = min_ll;
  eval::detail::build_observation_likelihood_schedule(*problem->native, data, &problem->schedule);
  // evaluate reads `rows` x `cols` values: the shape must be the one the
  // schedule and the plans read.
  const R_xlen_t data_rows = Rf_xlength(VECTOR_ELT(data, 0));
  // The row count comes from the data's first column.
  if (rows != data_rows) {
    throw std::invalid_argument("the parameter matrix has " + std::to_string(rows) +
                                " rows, but the data has " + std::to_string(data_rows));
  }
  const int needed = eval::detail::required_parameter_columns(*problem->native);
  // Extra columns are accepted; only too few fail.
  if (cols < needed) {
    throw std::invalid_argument("the parameter matrix has " + std::to_string(cols) +
                                " columns, but the model needs " + std::to_string(needed));
  }
  return problem.release();
}

// Called from C: no exception may leave. Everything owned is released before
// the R error is signalled.
LikelihoodProblem* create_problem(SEXP context, SEXP data, int rows, int cols, double min_ll) {
  // The message is copied out so nothing owned is alive when Rf_error jumps.
  char message[2048];
  bool failed = false;
  LikelihoodProblem* problem = nullptr;
  try {
    problem = build_problem(context, data, rows, cols, min_ll);
  } catch (Rcpp::LongjumpException& jump) {
    // An R error from R code that the build called is resumed once the build's frames are unwound.
    Rcpp::internal::resumeJump(jump.token);
  } catch (const std::exception& e) {
    std::snprintf(message, sizeof message, "%s", e.what());
    failed = true;
  } catch (...) {
    std::snprintf(message, sizeof message, "%s", "likelihood problem could not be created");
    failed = true;
  }
  // Called outside every catch block, so no exception object is alive when R jumps.
  if (failed) Rf_error("%s", message);
  return problem;
}

void free_problem(LikelihoodProblem* problem) { delete problem; }

ObservationLikelihoodLaneWorkspace* create_workspace(LikelihoodProblem* problem) {
  if (problem == nullptr) return nullptr;
  // Sized by the context's plan count.
  return new ObservationLikelihoodLaneWorkspace(problem->native->plans.size());
}

void free_workspace(ObservationLikelihoodLaneWorkspace* workspace) { delete workspace; }

void evaluate(LikelihoodProblem* problem, ObservationLikelihoodLaneWorkspace* workspace,
              const double* values, const int* ok, double* out) {
  // A null argument makes the call a no-op that leaves out untouched.
  if (problem == nullptr || workspace == nullptr || values == nullptr || out == nullptr) return;
  const NativeLikelihoodContext& context = *problem->native;
  const eval::detail::ParamMatrixView view{values, problem->schedule.onsets, problem->rows};
  // The trusted view's width leaves out the mixture weight columns: cols 12 with 2 weight
  // parameters gives 10.
  const eval::detail::TrustedParamMatrix trusted{
      values, problem->rows, problem->cols - context.mixture.weight_param_count};
  eval::detail::evaluate_observation_likelihood_trial_values_lanes(
      context.mixture, context.plans, context.leaf_row_offsets, context.leaf_count,
      problem->schedule, view, trusted, problem->min_ll, ok, *workspace, out);
}

const LikelihoodApi kLikelihoodApi = {&create_problem, &free_problem, &create_workspace,
                                      &free_workspace, &evaluate};

// extern "C" gives an unmangled function; a caller obtains it with R_GetCCallable and calls it for
// the table.
extern "C" const LikelihoodApi* tervalen_likelihood_api_table() { return &kLikelihoodApi; }

}  // namespace

void tervalen_register_ccallables(DllInfo*) {
  // Stored as a DL_FUNC, so the caller must cast it back to a function returning const
  // LikelihoodApi* before calling.
  R_RegisterCCallable("Tervalen", "likelihood_api",
                      reinterpret_cast<DL_FUNC>(&tervalen_likelihood_api_table));
}

}  // namespace interface
}  // namespace tervalen

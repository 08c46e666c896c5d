/*
 * Turns the complexity records gathered while a likelihood context was built into an R list: a
 * data frame with one row per compiled variant and one integer column per counter, plus a list of
 * per-counter totals. Counters come from a table of name and member pointer, so the column order
 * follows that table.
 */
#include "eval/observation/complexity_metrics_r.hpp"

#include <stdexcept>

namespace tervalen {
namespace eval {
namespace detail {

SEXP complexity_metrics_table(const NativeLikelihoodContext& context) {
  const std::vector<ExactComplexityMetrics>& records = context.complexity_metrics;
  // Plans without records means diagnostics were off. A context with no plans gets a zero-row
  // frame instead.
  if (!context.plans.empty() && records.empty()) {
    throw std::runtime_error(
        "complexity metrics were not collected; create the context with diagnostics = TRUE");
  }
  const auto& counters = exact_complexity_counters();
  const int n = static_cast<int>(records.size());
  Rcpp::List columns(counters.size() + 1);
  Rcpp::CharacterVector column_names(counters.size() + 1);
  Rcpp::IntegerVector index(n);
  for (int i = 0; i < n; ++i) index[i] = i;
  columns[0] = index;
  column_names[0] = "variant_index";
  const ExactComplexityMetrics totals = exact_complexity_totals(records);
  Rcpp::List total(counters.size());
  Rcpp::CharacterVector total_names(counters.size());
  for (std::size_t c = 0; c < counters.size(); ++c) {
    Rcpp::IntegerVector column(n);
    // Reads the counter through its member pointer, so every counter in the table gets a column
    // with no per-counter code.
    for (int i = 0; i < n; ++i) column[i] = records[static_cast<std::size_t>(i)].*counters[c].field;
    columns[c + 1] = column;
    column_names[c + 1] = counters[c].name;
    total[c] = Rcpp::IntegerVector::create(totals.*counters[c].field);
    total_names[c] = counters[c].name;
  }
  columns.attr("names") = column_names;
  // Compact row names c(NA, -n) mark n automatic rows without storing them; for example, n = 3
  // reads in R as rows 1 to 3.
  columns.attr("row.names") = Rcpp::IntegerVector::create(NA_INTEGER, -n);
  columns.attr("class") = "data.frame";
  total.attr("names") = total_names;
  return Rcpp::List::create(Rcpp::Named("variants") = columns, Rcpp::Named("total") = total);
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

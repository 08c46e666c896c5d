/*
 * Parses the short cell notation into order-region atoms and equalities, and prints cells and
 * whole regions back in the same notation, so tests can state inputs and expected results as text.
 * Each whitespace-separated token becomes either an equality append or an atom append through the
 * region library, so whatever the append functions merge or reorder shows up in what describe
 * prints. cell_of and region_of build cells with a coefficient, and canonical_of also runs the
 * library's canonicalization. The PrintTo overloads live in the records' namespace so gtest finds
 * them by argument-dependent lookup.
 */
#pragma once

// Cells written as short text, e.g. "s0<3 s1>=4 t3<t4 e7@5 =0,5,m1,o2":
//   s<src>@<t> exact, s<src><t / <=t upper, s<src>>t / >=t lower,
//   e<x>@<t> density, e<x><t / <=t completed by, e<x>>t / >=t not completed by,
//   t<a><t<b> / t<a><=t<b> time order, =a,b,m<mass>,o<origin> equality.
// Cells are built through the append operations, so text in is a sequence of
// appends and text out (describe) is the stored form.

#include <cctype>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "eval/exact/exact_order_region.hpp"

namespace order_region_test {

using namespace tervalen::eval::detail;

// Reads a run of decimal digits starting at *pos and moves *pos past it; an empty run throws, so
// no sign is accepted and every id is non-negative.
inline int read_int(const std::string& s, std::size_t* pos) {
  std::size_t start = *pos;
  while (*pos < s.size() && std::isdigit(static_cast<unsigned char>(s[*pos]))) ++*pos;
  if (start == *pos) throw std::runtime_error("bad token '" + s + "'");
  return std::stoi(s.substr(start, *pos - start));
}

// Collects the longest run of the four operator characters without checking it, so a run like
// "<>=" comes back whole and only fails the caller's comparisons.
inline std::string read_op(const std::string& s, std::size_t* pos) {
  std::string op;
  while (*pos < s.size() &&
         (s[*pos] == '<' || s[*pos] == '>' || s[*pos] == '=' || s[*pos] == '@')) {
    op += s[(*pos)++];
  }
  return op;
}

// token[0] is read without a check; append_text only passes tokens from stream extraction, and
// those are never empty.
inline ExactRegionAtom parse_atom(const std::string& token) {
  ExactRegionAtom atom;
  std::size_t pos = 1;
  const char head = token[0];
  if (head == 't') {
    atom.kind = ExactRegionAtomKind::TimeOrder;
    atom.lhs = {ExactRegionVarKind::Time, read_int(token, &pos)};
    const std::string op = read_op(token, &pos);
    // The right side must start with 't', e.g. "t3<=t4" reads lhs 3, op "<=" and rhs 4.
    if (token[pos++] != 't') throw std::runtime_error("bad token '" + token + "'");
    atom.rhs = {ExactRegionVarKind::Time, read_int(token, &pos)};
    // "<" sets strict to 1, and any other operator text sets 0; inclusive stays 0 for time orders,
    // so describe_atom prints them from strict alone.
    atom.strict = op == "<" ? 1 : 0;
    atom.inclusive = 0;
    return atom;
  }
  const bool source = head == 's';
  if (!source && head != 'e') throw std::runtime_error("bad token '" + token + "'");
  atom.lhs = {source ? ExactRegionVarKind::Source : ExactRegionVarKind::Expression,
              read_int(token, &pos)};
  const std::string op = read_op(token, &pos);
  atom.rhs = {ExactRegionVarKind::Time, read_int(token, &pos)};
  // Source and expression atoms are always strict; the open or closed bound lives in inclusive
  // instead, e.g. "s0<=3" gives Upper with inclusive 1 and "e7>4" gives ExprAfter with inclusive
  // 0.
  atom.strict = 1;
  // '@' is the density form: Exact for a source and ExprExact for an expression, with inclusive
  // left at its default.
  if (op == "@") {
    atom.kind = source ? ExactRegionAtomKind::Exact : ExactRegionAtomKind::ExprExact;
  } else if (op == "<" || op == "<=") {
    atom.kind = source ? ExactRegionAtomKind::Upper : ExactRegionAtomKind::ExprBy;
    atom.inclusive = op == "<=" ? 1 : 0;
  } else if (op == ">" || op == ">=") {
    atom.kind = source ? ExactRegionAtomKind::Lower : ExactRegionAtomKind::ExprAfter;
    atom.inclusive = op == ">=" ? 1 : 0;
  } else {
    throw std::runtime_error("bad token '" + token + "'");
  }
  return atom;
}

// Applies the appends of `text` to `cell`.
inline void append_text(ExactRegionCell* cell, const std::string& text) {
  std::istringstream in(text);
  std::string token;
  // Tokens are split on whitespace, so their order in the text is the order of the appends.
  while (in >> token) {
    if (token[0] == '=') {
      int a = 0, b = 0, m = 0, o = 0;
      // All four fields are required; "=0,5,m1,o2" appends an equality of times 0 and 5 with mass
      // 1 and origin 2, the integers cast straight to the enum types.
      if (std::sscanf(token.c_str(), "=%d,%d,m%d,o%d", &a, &b, &m, &o) != 4) {
        throw std::runtime_error("bad token '" + token + "'");
      }
      exact_region_append_equality(cell, a, b, static_cast<ExactRegionEqualityMass>(m),
                                   static_cast<ExactRegionEqualityOrigin>(o));
    } else {
      exact_order_region_append_atom(cell, parse_atom(token));
    }
  }
}

inline ExactRegionCell cell_of(const std::string& text, double coefficient = 1.0) {
  ExactRegionCell cell;
  cell.coefficient = coefficient;
  append_text(&cell, text);
  return cell;
}

// Builds the cell through appends and then canonicalizes the whole term in place, so tests can
// compare against the canonical form.
inline ExactRegionCell canonical_of(const std::string& text, double coefficient = 1.0) {
  ExactRegionCell cell = cell_of(text, coefficient);
  exact_order_region_canonicalize_term(&cell);
  return cell;
}

// Inverse of parse_atom for every known kind; any other kind prints as "?".
inline std::string describe_atom(const ExactRegionAtom& atom) {
  std::ostringstream out;
  const int lhs = atom.lhs.id;
  const int rhs = atom.rhs.id;
  switch (atom.kind) {
    case ExactRegionAtomKind::Exact:
      out << 's' << lhs << '@' << rhs;
      break;
    case ExactRegionAtomKind::Lower:
      out << 's' << lhs << (atom.inclusive ? ">=" : ">") << rhs;
      break;
    case ExactRegionAtomKind::Upper:
      out << 's' << lhs << (atom.inclusive ? "<=" : "<") << rhs;
      break;
    case ExactRegionAtomKind::ExprBy:
      out << 'e' << lhs << (atom.inclusive ? "<=" : "<") << rhs;
      break;
    case ExactRegionAtomKind::ExprAfter:
      out << 'e' << lhs << (atom.inclusive ? ">=" : ">") << rhs;
      break;
    case ExactRegionAtomKind::ExprExact:
      out << 'e' << lhs << '@' << rhs;
      break;
    case ExactRegionAtomKind::TimeOrder:
      out << 't' << lhs << (atom.strict ? "<t" : "<=t") << rhs;
      break;
    default:
      out << '?';
      break;
  }
  return out.str();
}

// Atoms come first, then equalities, then "null" for a null cell, all separated by single spaces,
// in the order of the stored vectors rather than the input text.
inline std::string describe(const ExactRegionCell& cell) {
  std::string out;
  auto add = [&](const std::string& part) {
    if (!out.empty()) out += ' ';
    out += part;
  };
  for (const ExactRegionAtom& atom : cell.atoms) add(describe_atom(atom));
  for (const ExactRegionEquality& e : cell.equalities) {
    add("=" + std::to_string(e.a) + "," + std::to_string(e.b) + ",m" +
        std::to_string(static_cast<int>(e.mass)) + ",o" +
        std::to_string(static_cast<int>(e.origin)));
  }
  if (cell.null) add("null");
  return out;
}

// "c:cell | c:cell" with coefficients printed as integers when they are.
inline std::string describe(const ExactOrderRegionExpr& region) {
  std::string out;
  for (const ExactRegionCell& cell : region.cells) {
    if (!out.empty()) out += " | ";
    std::ostringstream coef;
    // Default stream formatting prints 2.0 as "2" and -0.5 as "-0.5", which gives the integer form
    // promised above.
    coef << cell.coefficient;
    out += coef.str() + ":" + describe(cell);
  }
  return out;
}

// Each cell is appended but not canonicalized and gets coefficient 1.
inline ExactOrderRegionExpr region_of(std::initializer_list<std::string> cells) {
  ExactOrderRegionExpr region;
  for (const std::string& text : cells) region.cells.push_back(cell_of(text));
  return region;
}

}  // namespace order_region_test

namespace tervalen {
namespace eval {
namespace detail {

// Readable gtest output for the projection records.
inline void PrintTo(const ExactOrderRegionTimeOrder& o, std::ostream* os) {
  *os << "t" << o.before << (o.strict ? "<t" : "<=t") << o.after;
}
// Flag fields go through int so they print as digits whatever their stored type is.
inline void PrintTo(const ExactOrderRegionSourceTime& s, std::ostream* os) {
  *os << "{s" << s.source << ", t" << s.time << ", inclusive " << int(s.inclusive) << "}";
}
inline void PrintTo(const ExactOrderRegionExprValueFactor& f, std::ostream* os) {
  *os << "{e" << f.expr << ", t" << f.time << ", by " << int(f.by) << ", inclusive "
      << int(f.inclusive) << ", density " << int(f.density) << "}";
}

}  // namespace detail
}  // namespace eval
}  // namespace tervalen

// The expression language of bindings, commands and loops.
//
// Grammar (blanks between tokens are ignored):
//
//   expression := or
//   or         := and { "or" and }
//   and        := not { "and" not }
//   not        := "not" not | comparison
//   comparison := postfix [ ( "==" | "!=" ) postfix ]
//   postfix    := primary { "." NAME | "(" [ expression { "," expression } ] ")"
//                         | "[" expression "]" }
//   primary    := NAME | NUMBER | TEXT | "True" | "False" | "None" | "(" expression ")"
//   NAME       := ( letter | "_" ) { letter | digit | "_" }     (not a keyword)
//   NUMBER     := [ "-" ] digit { digit } [ "." digit { digit } ]
//   TEXT       := "'" { char | "\" char } "'" | '"' { char | "\" char } '"'
//
// Names are read from the context chain; "." reads a record's field or a context's key;
// a call calls a function value with positional arguments; "[...]" takes a list item by
// integer position (negative counts from the end) or a record field by text. "and" and
// "or" short-circuit and give one of their operands; "not", "==" and "!=" give booleans.
// Nothing else is reachable: there is no assignment, no attribute of host objects, no
// access to files, processes or Tcl.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ui/morvish/value.h"

namespace vantrel::morvish {

// A malformed expression: its text and the 1-based column where parsing stopped.
class ExpressionSyntaxError : public std::runtime_error {
 public:
  ExpressionSyntaxError(std::string expression, size_t column, const std::string& reason);
  const std::string& expression() const { return expression_; }
  size_t column() const { return column_; }

 private:
  std::string expression_;
  size_t column_;
};

// A failure while evaluating (unknown name, calling a non-function, wrong index...).
class EvaluationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {
struct Node;
}

// A parsed expression, immutable and shareable. Parsing results are cached by text.
class Expression {
 public:
  // Throws ExpressionSyntaxError.
  static std::shared_ptr<const Expression> parse(std::string_view text);

  // Evaluates with `scope` as the variable scope. Throws EvaluationError (or whatever a
  // called function throws).
  Value eval(Context& scope) const;

  const std::string& text() const { return text_; }
  // The expression is a single name (for the fast path of watchers).
  const std::string* plain_name() const;

  Expression(std::string text, std::shared_ptr<const detail::Node> root);

 private:
  std::string text_;
  std::shared_ptr<const detail::Node> root_;
};

}  // namespace vantrel::morvish

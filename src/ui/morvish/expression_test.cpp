/*
 * Checks the expression language from two sides: Context::eval for values and evaluation failures,
 * Expression::parse for malformed text. The evaluating tests take their variables from one
 * context, built afresh by sample() for each case, and a failing case prints its text. Malformed
 * text must raise ExpressionSyntaxError, while a failure during evaluation must surface as
 * ExpressionError.
 */
#include "ui/morvish/expression.h"

#include <gtest/gtest.h>

#include "ui/morvish/context.h"

namespace vantrel::morvish {
namespace {

ContextPtr sample() {
  Record pattern{{"include", true}, {"pattern", "/home"}, {"comment", "mine"}};
  auto inner = Context::make({{"count", 2}});
  return Context::make({{"name", "ann"},
                        {"n", 3},
                        {"empty", ""},
                        {"pattern", pattern},
                        {"patterns", List{pattern, Record{{"include", false}}}},
                        {"inner", inner},
                        {"add", Function([](const std::vector<Value>& a) -> Value {
                           // at() throws when an argument is missing, which is how add(1) comes to
                           // fail in the evaluation failure test.
                           return *a.at(0).as_int() + *a.at(1).as_int();
                         })},
                        {"upper", Function([](const std::vector<Value>& a) -> Value {
                           std::string s = to_text(a.at(0));
                           for (auto& c : s) c = static_cast<char>(std::toupper(c));
                           return s;
                         })}});
}

// `patterns` holds two records, so positions 1 and -1 both reach the second, whose include is
// false. `name and n` must give 3, the operand itself and not a boolean.
TEST(ExpressionTest, EvaluatesTheLanguage) {
  struct Case {
    const char* text;
    Value expected;
  } cases[] = {
      {"name", "ann"},
      {"  name  ", "ann"},
      {"\"a\\\"b\"", "a\"b"},
      {"42", 42},
      {"2.5", 2.5},
      {"n == 3", true},
      {"n != 3", false},
      {"n == 3.0", true},
      {"name == 'ann'", true},
      {"not empty", true},
      {"not not n", true},
      {"empty or 'x'", "x"},
      {"name and n", 3},
      {"empty and missing", ""},  // short-circuit: `missing` is never read
      {"name or missing", "ann"},
      {"pattern.include", true},
      {"pattern.comment == 'mine'", true},
      {"patterns[1].include", false},
      {"patterns[-1]['include']", false},
      {"inner.count", 2},
      {"add(n, 4)", 7},
      {"upper(pattern.pattern)", "/HOME"},
      {"not (n == 3 and name == 'bob')", true},
      {"True == true", true},
      {"None", Value()},
  };
  for (const auto& c : cases) {
    auto ctx = sample();
    EXPECT_EQ(ctx->eval(c.text), c.expected) << c.text;
  }
}

TEST(ExpressionTest, SyntaxErrorsNameTheTextAndColumn) {
  // Text that ends too early is reported one past its last character: `name ==` has 7 characters,
  // so column 8. The oversized number is reported at its first digit, and `a == b == c` at the
  // second ==, since comparisons do not chain.
  struct Case {
    const char* text;
    size_t column;
  } cases[] = {
      {"", 1},          {"name ==", 8},      {"a b", 3},        {"(a", 3},
      {"f(a,", 5},      {"'open", 6},        {"a.", 3},         {"a == b == c", 8},
      {"and", 1},       {"a[1", 4},          {"a = 1", 3},      {"$x", 1},
      {"99999999999999999999", 1},
  };
  for (const auto& c : cases) {
    try {
      Expression::parse(c.text);
      ADD_FAILURE() << "parsed: " << c.text;
    } catch (const ExpressionSyntaxError& e) {
      EXPECT_EQ(e.column(), c.column) << c.text << ": " << e.what();
      EXPECT_EQ(e.expression(), c.text);
      EXPECT_NE(std::string(e.what()).find(std::string("`") + c.text + "`"), std::string::npos);
    }
  }
}

TEST(ExpressionTest, EvaluationFailuresAreExpressionErrors) {
  for (const char* text : {"missing", "n(1)", "name.x", "patterns[5]", "patterns['a']", "pattern.nofield",
                           "add(1)", "'x'.y"}) {
    auto ctx = sample();
    try {
      ctx->eval(text);
      ADD_FAILURE() << "evaluated: " << text;
    } catch (const ExpressionError& e) {
      // rfind from position 0 can match only at the very start, so 0 means that the message opens
      // with this text; the cause may follow.
      EXPECT_EQ(std::string(e.what()).rfind(std::string("exception occured while evaluating expression `") + text + "`", 0), 0u)
          << e.what();
    }
  }
}

TEST(ExpressionTest, DeepNestingIsRefusedNotACrash) {
  std::string deep(100000, '(');
  EXPECT_THROW(Expression::parse(deep), ExpressionSyntaxError);
  // Unclosed brackets are malformed at any depth, but this chain of "not" is correct grammar, so
  // only a limit on nesting can make it throw.
  std::string nots;
  for (int i = 0; i < 100000; ++i) nots += "not ";
  EXPECT_THROW(Expression::parse(nots + "a"), ExpressionSyntaxError);
}

}  // namespace
}  // namespace vantrel::morvish

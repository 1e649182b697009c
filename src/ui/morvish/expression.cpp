/*
 * Parses template expressions into a tree of nodes and evaluates the tree against a context.
 * `Expression::parse` looks in a shared cache and otherwise runs `Parser`, whose methods call each
 * other from the loosest operator, `or`, down to single names and constants. `evaluate` then walks
 * the tree and reads names with `Context::get`, which is how a watch learns what an expression
 * depends on. Operands skipped by `and` and `or` are not read, so they do not become dependencies.
 * Trees are not changed after parsing, so one can serve many evaluations.
 */
#include "ui/morvish/expression.h"

#include <cctype>
#include <mutex>
#include <unordered_map>

#include "ui/morvish/context.h"

namespace vantrel::morvish {

// The base class is initialised before the members, so the message is built before `expression` is
// moved away.
ExpressionSyntaxError::ExpressionSyntaxError(std::string expression, size_t column,
                                             const std::string& reason)
    : std::runtime_error("invalid expression `" + expression + "` at column " +
                         std::to_string(column) + ": " + reason),
      expression_(std::move(expression)),
      column_(column) {}

namespace detail {

enum class Op { name, constant, member, call, index, eq, ne, not_, and_, or_ };

struct Node {
  Op op;
  std::string name;  // name, member
  Value constant;
  std::vector<std::shared_ptr<const Node>> args;  // operands; for call: callee first
};

}  // namespace detail

using detail::Node;
using detail::Op;
using NodePtr = std::shared_ptr<const Node>;

namespace {

// Bounds the parser's recursion. `parse_or`, `parse_not` and `parse_primary` each count one, so a
// pair of parentheses costs three. A name inside 65 pairs reaches 198 and passes, and one more
// pair reaches 201 and fails.
constexpr size_t MAX_DEPTH = 200;

class Parser {
 public:
  // Keeps a view, so the text must outlive the parser.
  explicit Parser(std::string_view text) : s_(text) {}

  NodePtr parse() {
    auto n = parse_or();
    skip();
    // The whole text must be used up. In `a b` the parser returns after `a` and fails at `b`,
    // column 3.
    if (pos_ != s_.size()) fail("unexpected text");
    return n;
  }

 private:
  [[noreturn]] void fail(const std::string& why) {
    throw ExpressionSyntaxError(std::string(s_), pos_ + 1, why);
  }
  // The character functions need a value in the range of unsigned char, hence the casts here and
  // below.
  void skip() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  static bool name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
  static bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

  // Next token is the keyword `kw` (a whole word).
  bool keyword(std::string_view kw) {
    skip();
    if (s_.compare(pos_, kw.size(), kw) != 0) return false;
    size_t end = pos_ + kw.size();
    // Without this check a name such as `order` would be read as the keyword `or` followed by
    // `der`.
    if (end < s_.size() && name_char(s_[end])) return false;
    pos_ = end;
    return true;
  }
  bool symbol(std::string_view sym) {
    skip();
    if (s_.compare(pos_, sym.size(), sym) != 0) return false;
    pos_ += sym.size();
    return true;
  }
  static NodePtr make(Op op, std::vector<NodePtr> args = {}, std::string name = {}) {
    auto n = std::make_shared<Node>();
    n->op = op;
    n->args = std::move(args);
    n->name = std::move(name);
    return n;
  }
  struct Depth {
    Parser& p;
    explicit Depth(Parser& parser) : p(parser) {
      if (++p.depth_ > MAX_DEPTH) p.fail("expression nested too deeply");
    }
    ~Depth() { --p.depth_; }
  };

  // Repeated operators group to the left: `a or b or c` becomes (a or b) or c. Operands come from
  // `parse_and`, so `and` binds tighter.
  NodePtr parse_or() {
    Depth d(*this);
    auto left = parse_and();
    while (keyword("or")) left = make(Op::or_, {left, parse_and()});
    return left;
  }
  NodePtr parse_and() {
    auto left = parse_not();
    while (keyword("and")) left = make(Op::and_, {left, parse_not()});
    return left;
  }
  NodePtr parse_not() {
    Depth d(*this);
    // Calls itself, so `not not x` works. The operand is a whole comparison, so `not a == b` means
    // not (a == b).
    if (keyword("not")) return make(Op::not_, {parse_not()});
    return parse_comparison();
  }
  // Takes at most one comparison. In `a == b == c` the second `==` is left over and reported as
  // unexpected text.
  NodePtr parse_comparison() {
    auto left = parse_postfix();
    if (symbol("==")) return make(Op::eq, {left, parse_postfix()});
    if (symbol("!=")) return make(Op::ne, {left, parse_postfix()});
    return left;
  }
  // Each suffix wraps what was read so far, so `rows[0].label` becomes the member `label` of the
  // index 0 of `rows`.
  NodePtr parse_postfix() {
    auto n = parse_primary();
    for (;;) {
      if (symbol(".")) {
        skip();
        size_t start = pos_;
        if (pos_ >= s_.size() || !name_start(s_[pos_])) fail("expected a name after `.`");
        while (pos_ < s_.size() && name_char(s_[pos_])) ++pos_;
        n = make(Op::member, {n}, std::string(s_.substr(start, pos_ - start)));
      } else if (symbol("(")) {
        std::vector<NodePtr> args{n};
        // An empty argument list is accepted here. A trailing comma is not, because an expression
        // must follow each comma.
        if (!symbol(")")) {
          do args.push_back(parse_or());
          while (symbol(","));
          if (!symbol(")")) fail("expected `,` or `)`");
        }
        n = make(Op::call, std::move(args));
      } else if (symbol("[")) {
        auto index = parse_or();
        if (!symbol("]")) fail("expected `]`");
        n = make(Op::index, {n, index});
      } else {
        return n;
      }
    }
  }
  NodePtr constant(Value v) {
    auto n = std::make_shared<Node>();
    n->op = Op::constant;
    n->constant = std::move(v);
    return n;
  }
  NodePtr parse_primary() {
    Depth d(*this);
    skip();
    if (pos_ >= s_.size()) fail("unexpected end of expression");
    char c = s_[pos_];
    if (c == '(') {
      ++pos_;
      auto n = parse_or();
      if (!symbol(")")) fail("expected `)`");
      return n;
    }
    if (c == '\'' || c == '"') return parse_text(c);
    // A minus sign belongs to a number when a digit follows it directly. There is no subtraction,
    // so `a -1` fails with unexpected text.
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (c == '-' && pos_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_ + 1]))))
      return parse_number();
    if (name_start(c)) {
      size_t start = pos_;
      while (pos_ < s_.size() && name_char(s_[pos_])) ++pos_;
      std::string word(s_.substr(start, pos_ - start));
      if (word == "True" || word == "true") return constant(Value(true));
      if (word == "False" || word == "false") return constant(Value(false));
      if (word == "None") return constant(Value());
      if (word == "and" || word == "or" || word == "not" || word == "in") {
        // Moves back so that the reported column is the start of the word. `in` is refused as a
        // name as well, although this grammar has no such operator.
        pos_ = start;
        fail("unexpected keyword `" + word + "`");
      }
      return make(Op::name, {}, std::move(word));
    }
    fail(std::string("unexpected character `") + c + "`");
  }
  // An escaped character other than `n` and `t` stands for itself, which is how a quote or a
  // backslash gets into the text. A backslash at the very end leaves the loop and is reported as
  // unterminated text.
  NodePtr parse_text(char quote) {
    ++pos_;
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != quote) {
      char c = s_[pos_++];
      if (c == '\\') {
        if (pos_ >= s_.size()) break;
        char e = s_[pos_++];
        switch (e) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          default: out += e;
        }
      } else {
        out += c;
      }
    }
    if (pos_ >= s_.size()) fail("unterminated text");
    ++pos_;
    return constant(Value(std::move(out)));
  }
  NodePtr parse_number() {
    size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    bool is_float = false;
    // The point counts as part of the number only with a digit after it, so `1.5` is a float. In
    // `1.x` the number ends at 1 and the point starts a member access.
    if (pos_ + 1 < s_.size() && s_[pos_] == '.' && std::isdigit(static_cast<unsigned char>(s_[pos_ + 1]))) {
      is_float = true;
      ++pos_;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    std::string digits(s_.substr(start, pos_ - start));
    if (is_float) return constant(Value(std::stod(digits)));
    // `strtoll` sets `errno` on overflow but does not clear it on success, so an old value must be
    // reset first.
    errno = 0;
    long long v = std::strtoll(digits.c_str(), nullptr, 10);
    if (errno == ERANGE) {
      pos_ = start;
      fail("number out of range");
    }
    return constant(Value(v));
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t depth_ = 0;
};

Value evaluate(const Node& n, Context& scope);

// The callee is checked before the arguments are evaluated, so calling something that is not a
// function has no effects from them. `callee` stays in a local because `f` points into it.
Value call(const Node& n, Context& scope) {
  Value callee = evaluate(*n.args[0], scope);
  const Function* f = callee.as_function();
  if (!f) throw EvaluationError(std::string("a ") + kind_name(callee) + " is not callable");
  std::vector<Value> args;
  args.reserve(n.args.size() - 1);
  for (size_t i = 1; i < n.args.size(); ++i) args.push_back(evaluate(*n.args[i], scope));
  return (*f)(args);
}

Value member(const Value& object, const std::string& name) {
  if (auto r = object.as_record()) {
    auto it = r->find(name);
    if (it == r->end()) throw EvaluationError("record has no field `" + name + "`");
    return it->second;
  }
  // Reading through `get` records the key in the nested context. A watch on one row's field
  // therefore depends on that row and not on its neighbours.
  if (auto c = object.as_context()) return c->get(name);
  throw EvaluationError(std::string("a ") + kind_name(object) + " has no field `" + name + "`");
}

Value evaluate(const Node& n, Context& scope) {
  switch (n.op) {
    case Op::name: return scope.get(n.name);
    case Op::constant: return n.constant;
    case Op::member: return member(evaluate(*n.args[0], scope), n.name);
    case Op::call: return call(n, scope);
    case Op::index: {
      Value object = evaluate(*n.args[0], scope);
      Value index = evaluate(*n.args[1], scope);
      if (auto l = object.as_list()) {
        auto i = index.as_int();
        if (!i) throw EvaluationError("list index must be an integer");
        // Negative indexes count from the end: in a list of three, -1 becomes 2, while -4 becomes
        // -1 and is rejected.
        std::int64_t k = *i < 0 ? *i + static_cast<std::int64_t>(l->size()) : *i;
        if (k < 0 || k >= static_cast<std::int64_t>(l->size()))
          throw EvaluationError("list index out of range: " + std::to_string(*i));
        return (*l)[static_cast<size_t>(k)];
      }
      // Text in brackets works like a member access, so `row['name']` equals `row.name` and also
      // reaches fields that are not valid names.
      if (auto t = index.as_text()) return member(object, *t);
      throw EvaluationError(std::string("cannot index a ") + kind_name(object));
    }
    case Op::eq: return Value(evaluate(*n.args[0], scope) == evaluate(*n.args[1], scope));
    case Op::ne: return Value(!(evaluate(*n.args[0], scope) == evaluate(*n.args[1], scope)));
    case Op::not_: return Value(!truthy(evaluate(*n.args[0], scope)));
    case Op::and_: {
      Value left = evaluate(*n.args[0], scope);
      // The result is an operand and not a boolean: a false left side is returned as it is, and
      // the right side is not evaluated. `or` below does the reverse.
      return truthy(left) ? evaluate(*n.args[1], scope) : left;
    }
    case Op::or_: {
      Value left = evaluate(*n.args[0], scope);
      return truthy(left) ? left : evaluate(*n.args[1], scope);
    }
  }
  throw EvaluationError("bad expression node");
}

}  // namespace

Expression::Expression(std::string text, std::shared_ptr<const detail::Node> root)
    : text_(std::move(text)), root_(std::move(root)) {}

std::shared_ptr<const Expression> Expression::parse(std::string_view text) {
  // Templates re-evaluate the same few expressions many times; keep them parsed.
  static std::mutex mutex;
  static std::unordered_map<std::string, std::shared_ptr<const Expression>> cache;
  std::string key(text);
  {
    std::lock_guard lock(mutex);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  // Parsing happens outside the lock, so two threads may parse the same text at once. `emplace`
  // keeps the first result, and the other caller can still use its own. Text that fails to parse
  // throws here and is not cached.
  auto parsed = std::make_shared<const Expression>(key, Parser(text).parse());
  std::lock_guard lock(mutex);
  // The whole cache is dropped once it holds more than 10000 entries. Expressions still in use
  // survive through their shared pointers.
  if (cache.size() > 10000) cache.clear();
  cache.emplace(key, parsed);
  return parsed;
}

Value Expression::eval(Context& scope) const { return evaluate(*root_, scope); }

// Parentheses leave no node, so `(a)` counts as a plain name too. The pointer leads into the tree
// and is valid while the tree lives.
const std::string* Expression::plain_name() const {
  return root_->op == Op::name ? &root_->name : nullptr;
}

}  // namespace vantrel::morvish

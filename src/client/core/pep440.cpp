#include "client/core/pep440.h"

#include <algorithm>
#include <utility>

namespace vantrel::core {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z'); }
bool is_separator(char c) { return c == '.' || c == '-' || c == '_'; }

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string without_leading_zeros(std::string_view digits) {
  const size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? "0" : std::string(digits.substr(first));
}

bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// Both arguments without leading zeros, so the longer one is the larger.
std::weak_ordering compare_numbers(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

// Reads a lower-cased version text front to back.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool done() const { return pos_ == s_.size(); }
  char peek(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  size_t pos() const { return pos_; }
  void rewind(size_t pos) { pos_ = pos; }

  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  bool take_separator() {
    if (!is_separator(peek())) return false;
    ++pos_;
    return true;
  }
  // The first of the words (longest ones listed first) that the text continues with.
  template <size_t N>
  std::optional<size_t> take_word(const std::string_view (&words)[N]) {
    for (size_t i = 0; i < N; ++i)
      if (s_.substr(pos_).starts_with(words[i])) {
        pos_ += words[i].size();
        return i;
      }
    return std::nullopt;
  }
  // A run of digits and lower-case letters, empty when there is none.
  std::string_view take_alnum() {
    const size_t start = pos_;
    while (is_lower_alnum(peek())) ++pos_;
    return s_.substr(start, pos_ - start);
  }
  // A run of digits, nullopt when there is none.
  std::optional<std::string> take_number() {
    const size_t start = pos_;
    while (is_digit(peek())) ++pos_;
    if (pos_ == start) return std::nullopt;
    return without_leading_zeros(s_.substr(start, pos_ - start));
  }
  // After a pre-, post- or dev-word: an optional separator and number, 0 when absent.
  // A separator not followed by digits is still taken; whatever may come next accepts
  // one of its own anyway.
  std::string take_optional_number() {
    take_separator();
    return take_number().value_or("0");
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

constexpr std::string_view kPreWords[] = {"preview", "alpha", "beta", "pre", "rc", "a", "b", "c"};
constexpr std::string_view kPostWords[] = {"post", "rev", "r"};
constexpr std::string_view kDevWords[] = {"dev"};

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
  const std::string lowered = lower(strip(text));
  Reader in(lowered);
  Version v;

  in.take('v');
  auto number = in.take_number();
  if (!number) return std::nullopt;
  if (in.take('!')) {
    v.epoch_ = std::move(*number);
    number = in.take_number();
    if (!number) return std::nullopt;
  }
  v.release_.push_back(std::move(*number));
  while (in.peek() == '.' && is_digit(in.peek(1))) {
    in.take('.');
    v.release_.push_back(*in.take_number());
  }

  size_t mark = in.pos();
  in.take_separator();
  if (const auto word = in.take_word(kPreWords)) {
    static constexpr PreKind kinds[] = {PreKind::rc, PreKind::a, PreKind::b, PreKind::rc,
                                        PreKind::rc, PreKind::a, PreKind::b, PreKind::rc};
    v.pre_kind_ = kinds[*word];
    v.pre_ = in.take_optional_number();
  } else {
    in.rewind(mark);
  }

  mark = in.pos();
  if (in.peek() == '-' && is_digit(in.peek(1))) {
    in.take('-');
    v.post_ = in.take_number();
  } else {
    in.take_separator();
    if (in.take_word(kPostWords))
      v.post_ = in.take_optional_number();
    else
      in.rewind(mark);
  }

  mark = in.pos();
  in.take_separator();
  if (in.take_word(kDevWords))
    v.dev_ = in.take_optional_number();
  else
    in.rewind(mark);

  if (in.take('+')) {
    do {
      const std::string_view piece = in.take_alnum();
      if (piece.empty()) return std::nullopt;
      v.local_.push_back(all_digits(piece) ? without_leading_zeros(piece) : std::string(piece));
    } while (in.take_separator());
  }

  if (!in.done()) return std::nullopt;
  return v;
}

std::string Version::str() const {
  std::string out;
  if (epoch_ != "0") out += epoch_ + "!";
  for (size_t i = 0; i < release_.size(); ++i) {
    if (i > 0) out += '.';
    out += release_[i];
  }
  switch (pre_kind_) {
    case PreKind::none: break;
    case PreKind::a: out += "a" + pre_; break;
    case PreKind::b: out += "b" + pre_; break;
    case PreKind::rc: out += "rc" + pre_; break;
  }
  if (post_) out += ".post" + *post_;
  if (dev_) out += ".dev" + *dev_;
  for (size_t i = 0; i < local_.size(); ++i) out += (i == 0 ? "+" : ".") + local_[i];
  return out;
}

std::weak_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = compare_numbers(a.epoch_, b.epoch_); c != 0) return c;

  static const std::string zero = "0";
  for (size_t i = 0; i < std::max(a.release_.size(), b.release_.size()); ++i) {
    const std::string& x = i < a.release_.size() ? a.release_[i] : zero;
    const std::string& y = i < b.release_.size() ? b.release_[i] : zero;
    if (auto c = compare_numbers(x, y); c != 0) return c;
  }

  // Where the pre-release segment puts a version among those of the same release: a dev
  // release of the plain release before every pre-release, and none after all of them.
  const auto pre_rank = [](const Version& v) {
    if (v.pre_kind_ != Version::PreKind::none) return 1;
    return !v.post_ && v.dev_ ? 0 : 2;
  };
  if (auto c = pre_rank(a) <=> pre_rank(b); c != 0) return c;
  if (a.pre_kind_ != Version::PreKind::none) {
    if (auto c = a.pre_kind_ <=> b.pre_kind_; c != 0) return c;
    if (auto c = compare_numbers(a.pre_, b.pre_); c != 0) return c;
  }

  // No post-release segment first, no dev segment last.
  if (auto c = a.post_.has_value() <=> b.post_.has_value(); c != 0) return c;
  if (a.post_)
    if (auto c = compare_numbers(*a.post_, *b.post_); c != 0) return c;
  if (auto c = b.dev_.has_value() <=> a.dev_.has_value(); c != 0) return c;
  if (a.dev_)
    if (auto c = compare_numbers(*a.dev_, *b.dev_); c != 0) return c;

  // Local pieces one by one: numbers by value and above words, words alphabetically; a
  // label that runs out first is the smaller, so no label at all is smallest.
  for (size_t i = 0; i < std::min(a.local_.size(), b.local_.size()); ++i) {
    const std::string& x = a.local_[i];
    const std::string& y = b.local_[i];
    const bool x_number = all_digits(x), y_number = all_digits(y);
    if (auto c = x_number <=> y_number; c != 0) return c;
    if (auto c = x_number ? compare_numbers(x, y) : x.compare(y) <=> 0; c != 0) return c;
  }
  return a.local_.size() <=> b.local_.size();
}

}  // namespace vantrel::core

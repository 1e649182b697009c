#define PCRE2_CODE_UNIT_WIDTH 8
#include "engine/utils/byte_regex.h"

#include <pcre2.h>

#include "engine/utils/safe_text.h"

namespace vantrel::engine::utils {

RegexError::RegexError(const std::string& pattern, std::size_t offset, std::string reason)
    : Error("RegexError", "Invalid regular expression '" + to_str(pattern) + "' at offset " + std::to_string(offset) +
                              ": " + reason),
      offset_(offset),
      reason_(std::move(reason)) {}

struct ByteRegex::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_data* match_data = nullptr;  // reused by every match
  bool jit = false;
  ~Impl() {
    if (match_data) pcre2_match_data_free(match_data);
    if (code) pcre2_code_free(code);
  }
};

ByteRegex::ByteRegex(std::string pattern, int flags) : pattern_(std::move(pattern)), flags_(flags), impl_(new Impl) {
  // Bytes only: a pattern cannot switch itself to UTF-8 (file names need not be text).
  uint32_t options = PCRE2_NEVER_UTF | PCRE2_NEVER_UCP;
  if (flags & IGNORECASE) options |= PCRE2_CASELESS;
  if (flags & DOTALL) options |= PCRE2_DOTALL;
  int err = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(), options, &err,
                              &offset, nullptr);
  if (!impl_->code) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    throw RegexError(pattern_, offset, reinterpret_cast<const char*>(msg));
  }
  // Without JIT support (or memory for it) the interpreter does the same work, slower.
  impl_->jit = pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE) == 0;
  impl_->match_data = pcre2_match_data_create(1, nullptr);
}

ByteRegex::~ByteRegex() = default;

bool ByteRegex::run(std::string_view subject, unsigned options) const {
  // An anchored match cannot use the JIT fast path, which wants the options at compile time.
  const auto* data = reinterpret_cast<PCRE2_SPTR>(subject.data());
  int rc = (impl_->jit && options == 0)
               ? pcre2_jit_match(impl_->code, data, subject.size(), 0, 0, impl_->match_data, nullptr)
               : pcre2_match(impl_->code, data, subject.size(), 0, options, impl_->match_data, nullptr);
  // The JIT code's small stack can run out on long subjects; the interpreter keeps its
  // backtracking on the heap.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(impl_->code, data, subject.size(), 0, options | PCRE2_NO_JIT, impl_->match_data, nullptr);
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  // A limit reached is not an answer: saying "no match" would be a wrong one.
  PCRE2_UCHAR msg[256];
  pcre2_get_error_message(rc, msg, sizeof msg);
  throw Error("RegexError", "Matching regular expression '" + to_str(pattern_) + "' failed: " +
                                reinterpret_cast<const char*>(msg));
}

bool ByteRegex::search(std::string_view subject) const { return run(subject, 0); }
bool ByteRegex::match(std::string_view subject) const { return run(subject, PCRE2_ANCHORED); }
bool ByteRegex::fullmatch(std::string_view subject) const { return run(subject, PCRE2_ANCHORED | PCRE2_ENDANCHORED); }

}  // namespace vantrel::engine::utils

#define PCRE2_CODE_UNIT_WIDTH 8
#include "engine/utils/byte_regex.h"

#include <pcre2.h>

#include "engine/utils/error.h"
#include "engine/utils/safe_text.h"

namespace vantrel::engine::utils {

struct ByteRegex::Impl {
  pcre2_code* code = nullptr;
  ~Impl() {
    if (code) pcre2_code_free(code);
  }
};

ByteRegex::ByteRegex(std::string pattern, int flags) : pattern_(std::move(pattern)), flags_(flags), impl_(new Impl) {
  uint32_t options = 0;
  if (flags & IGNORECASE) options |= PCRE2_CASELESS;
  int err = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(), options, &err,
                              &offset, nullptr);
  if (!impl_->code) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    throw Error("RegexError", "Invalid regular expression '" + to_str(pattern_) + "' at offset " +
                                  std::to_string(offset) + ": " + reinterpret_cast<const char*>(msg));
  }
}

ByteRegex::~ByteRegex() = default;

bool ByteRegex::run(std::string_view subject, bool anchored) const {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                             anchored ? PCRE2_ANCHORED : 0, md, nullptr);
  pcre2_match_data_free(md);
  return rc >= 0;
}

bool ByteRegex::search(std::string_view subject) const { return run(subject, false); }
bool ByteRegex::match(std::string_view subject) const { return run(subject, true); }

}  // namespace vantrel::engine::utils

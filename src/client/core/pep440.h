#pragma once
// A release version as the Python packaging rules (PEP 440) write and order them: the
// form in which the update server announces the latest client version.
//
//   [N!]N(.N)*[{a|b|rc}N][.postN][.devN][+local]
//
// Parsing accepts the looser spellings those rules allow and normalises them: blanks
// around the text, any letter case, a leading "v", "alpha"/"beta"/"c"/"pre"/"preview"
// for a/b/rc, "rev"/"r" and a bare "-N" for post, "-", "_" or "." (or nothing) before
// the pre-, post- and dev-segments and before their numbers, a missing number meaning 0,
// and "-" or "_" between the pieces of the local label. Numbers may have any length.

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::core {

class Version {
 public:
  // nullopt when the text is not a version by those rules.
  static std::optional<Version> parse(std::string_view text);

  // The normalised form, e.g. parse("V1.0-Alpha_2.R") gives "1.0a2.post0". Numbers lose
  // leading zeros and a zero epoch is left out, but trailing zero release numbers stay:
  // "1.0.0" remains "1.0.0".
  std::string str() const;

  // True for a pre-release or a dev release (also a dev release of a post-release).
  bool is_prerelease() const { return pre_kind_ != PreKind::none || dev_.has_value(); }

  // Epoch first, then the release numbers (trailing zeros do not count, so 1.0 == 1.0.0),
  // then: dev release of the plain release < pre-release < release < post-release, a
  // .devN before what it is attached to, and last the local label, where none comes
  // first. Versions that differ only in spelling or in trailing zeros are equal, so the
  // order is weak: equal versions may still have different str().
  friend std::weak_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }

 private:
  enum class PreKind { none, a, b, rc };

  Version() = default;

  // Every number is kept as its digits without leading zeros ("0" for zero).
  std::string epoch_ = "0";
  std::vector<std::string> release_;
  PreKind pre_kind_ = PreKind::none;
  std::string pre_;
  std::optional<std::string> post_;
  std::optional<std::string> dev_;
  // Lower case; all-digit pieces also without leading zeros.
  std::vector<std::string> local_;
};

}  // namespace vantrel::core

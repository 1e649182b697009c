/*
 * Fetches the published version's text over HTTP and compares it with the client's own version.
 * get_latest_version() turns transport failures and error statuses into LatestCheckFailed, and
 * is_latest() adds the parsing, the comparison and the text kept for latest_seen().
 */
#include "client/core/latest_check.h"

#include "client/core/http.h"
#include "client/core/pep440.h"
#include "client/platform/i18n.h"
#include "client/platform/platform.h"

namespace vantrel::core {

LatestCheck::LatestCheck(std::string url, std::string current)
    : url_(std::move(url)), current_(current.empty() ? platform::get_vantrel_version() : std::move(current)) {}

std::string LatestCheck::get_latest_version(std::chrono::milliseconds limit) const {
  http::Request request;
  request.url = url_;
  request.follow_redirects = true;
  request.limits.connect = limit;
  request.limits.total = limit;
  try {
    http::Response answer = http::perform(request);
    // Only 4xx and 5xx count as failures, a range in which status_error() always has a text, so
    // the dereference holds. The handler below catches TransportError only and lets this exception
    // through.
    if (answer.status >= 400 && answer.status < 600) throw LatestCheckFailed(*http::status_error(answer));
    return answer.body;
  } catch (const http::TransportError& e) {
    throw LatestCheckFailed(e.what());
  }
}

bool LatestCheck::is_latest() const {
  if (current_ == "DEV") return true;
  auto current = Version::parse(current_);
  if (!current) throw LatestCheckFailed("invalid current_version: " + current_);
  const std::string text = get_latest_version();
  auto latest = Version::parse(text);
  if (!latest) throw LatestCheckFailed("invalid latest_version: " + text);
  const size_t first = text.find_first_not_of(" \t\r\n\f\v");
  // Reached after both versions parsed, so a failed check leaves the earlier value. For " 1.2\n"
  // the bounds are 1 and 3, giving "1.2".
  latest_ = text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
  // Equal versions count as latest, and so does a client newer than the published one.
  return !(*current < *latest);
}

std::string LatestCheck::get_download_url() { return _("https://www.vantrel.org/download/"); }

}  // namespace vantrel::core

/*
 * Reaches a server's web application in two stages. Construction reduces the user's address to its
 * root, probes it without credentials and derives the base from wherever the redirects ended; the
 * later requests all pass through one function that adds the credentials and turns transport
 * failures and error statuses into this module's exceptions. The base is set once in the
 * constructor, so a finished object has a usable one.
 */
#include "client/core/corbisk.h"

#include "client/platform/logging.h"

namespace vantrel::core {

namespace {

// The size test comes first because the unsigned subtraction would wrap for a text shorter than
// the tail.
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string Corbisk::root_of(const std::string& url) {
  const std::string scheme = http::scheme_of(url);
  if (scheme != "http" && scheme != "https") throw HttpBadUrl(url);
  size_t start = url.find("://") + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Credentials written into the address are not ours to send.
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (authority.empty()) throw HttpBadUrl(url);
  return scheme + "://" + authority + "/";
}

Corbisk::Corbisk(const std::string& url, std::string username, std::string password, http::Limits limits)
    : username_(std::move(username)), password_(std::move(password)), limits_(limits) {
  // The parameters have been moved from by now, so the checks must look at the members.
  if (username_.empty()) throw std::invalid_argument("a user name is required");
  if (password_.empty()) throw std::invalid_argument("a password or access token is required");
  http::Request probe;
  probe.url = root_of(url) + "api/";
  probe.follow_redirects = true;
  probe.limits = limits_;
  http::Response answer;
  try {
    answer = http::perform(probe);
  } catch (const http::TransportError& e) {
    throw HttpUnreachable(probe.url + ": " + e.what());
  }
  // The address that answered, without query or fragment.
  std::string final_url = answer.url.substr(0, answer.url.find_first_of("?#"));
  // Only the final address is judged, not the status: a 401 from the API itself still proves the
  // location, and wrong credentials surface at the first later call.
  if (!ends_with(final_url, "/api/"))
    throw HttpUnreachable(probe.url + " ends at " + answer.url + ", not under /api/");
  base_ = final_url.substr(0, final_url.size() - 4);
  log::debug("web application found at " + base_);
}

// The caller's shape supplies the rest of the request, such as form fields; address, redirects,
// credentials and limits are overwritten here. Paths carry no leading slash, since the base ends
// with one.
http::Response Corbisk::call(const std::string& path, const http::Request& shape) const {
  http::Request request = shape;
  request.url = base_ + path;
  // A redirect could lead to another host, which must not receive the password.
  request.follow_redirects = false;
  request.basic = std::make_pair(username_, password_);
  request.limits = limits_;
  http::Response answer;
  try {
    answer = http::perform(request);
  } catch (const http::TransportError& e) {
    throw HttpUnreachable(request.url + ": " + e.what());
  }
  if (auto error = http::status_error(answer)) throw HttpStatusError(*error, answer.status);
  return answer;
}

nlohmann::json Corbisk::get_object(const std::string& path) const {
  http::Response answer = call(path, {});
  // With exceptions turned off, malformed text yields a discarded value, so it ends in the same
  // error as valid JSON of another type, such as an array.
  nlohmann::json value = nlohmann::json::parse(answer.body, nullptr, false);
  if (value.is_discarded() || !value.is_object())
    throw HttpBadAnswer("the answer of " + answer.url + " is not a JSON object");
  return value;
}

// The body is ignored; returning without an exception is the whole result.
void Corbisk::check() const { call("api/", {}); }

nlohmann::json Corbisk::get_current_user() const { return get_object("api/currentuser/"); }

void Corbisk::add_ssh_key(const std::string& title, const std::string& key) const {
  http::Request request;
  request.form = {{{"title", title}, {"key", key}}};
  call("api/currentuser/sshkeys", request);
}

nlohmann::json Corbisk::get_vantrel_info() const { return get_object("api/vantrel/"); }

}  // namespace vantrel::core

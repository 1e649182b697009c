#pragma once
// The client of a Vantrel server's web application: the calls that linking makes.
//
// Making a Corbisk probes the address: a GET of `/api/` at the root of the address the
// user gave, without credentials, following redirects; the address that finally answers
// must end with `/api/`, and what comes before `api/` is the base of every later call.
// Later calls send HTTP Basic credentials and follow no redirect; an answer that is not
// 2xx raises HttpStatusError.

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "client/core/http.h"

namespace vantrel::core {

// An answer whose status is not 2xx. what(): "<code> <class>: <reason> for url: <url>".
class HttpStatusError : public std::runtime_error {
 public:
  HttpStatusError(const std::string& text, long status) : std::runtime_error(text), status_(status) {}
  long status() const { return status_; }

 private:
  long status_;
};

// The server could not be reached, the connection broke, or the probe ended elsewhere
// than under `/api/`. what() says which.
class HttpUnreachable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The address has no scheme, or one other than http and https.
class HttpBadUrl : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An answer that is not the JSON object the call expects.
class HttpBadAnswer : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Corbisk {
 public:
  // Refuses an empty user name or password (std::invalid_argument) before any request,
  // then probes `url`.
  Corbisk(const std::string& url, std::string username, std::string password, http::Limits limits = {});

  // The probed base, ending with "/".
  const std::string& base() const { return base_; }
  const std::string& username() const { return username_; }

  // GET api/: the credentials are accepted.
  void check() const;
  // GET api/currentuser/: the user's object (`repos`: a list of objects with `name`).
  nlohmann::json get_current_user() const;
  // POST api/currentuser/sshkeys with the form fields title and key.
  void add_ssh_key(const std::string& title, const std::string& key) const;
  // GET api/vantrel/: the server's object (`identity`, `remotehost`, `version`).
  nlohmann::json get_vantrel_info() const;

  // The root of `url` ("scheme://host[:port]/"), any path, query or credentials dropped.
  static std::string root_of(const std::string& url);

 private:
  http::Response call(const std::string& path, const http::Request& shape) const;
  nlohmann::json get_object(const std::string& path) const;

  std::string username_;
  std::string password_;
  http::Limits limits_;
  std::string base_;
};

}  // namespace vantrel::core

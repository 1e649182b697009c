#pragma once
// The client's HTTP(S) requests, over libcurl: one call per request, no state kept between
// calls. Every request sends the client's User-Agent, verifies the server's certificate
// against the system's store (the files named by SSL_CERT_FILE and SSL_CERT_DIR count as
// that store when set, as they do for OpenSSL) and is bounded in time, so no call can hang.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::core::http {

// The request never got a complete answer: bad address, refused or broken connection,
// time limit, certificate not trusted. what() is the transfer library's text.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Limits {
  // Time to have the connection (TLS included) set up.
  std::chrono::milliseconds connect{std::chrono::seconds(15)};
  // Time for the whole request, redirects and answer included.
  std::chrono::milliseconds total{std::chrono::seconds(60)};
};

struct Request {
  std::string url;
  // Form fields sent as an application/x-www-form-urlencoded POST; none: a GET.
  std::optional<std::vector<std::pair<std::string, std::string>>> form;
  bool follow_redirects = false;
  // HTTP Basic credentials (user name, password).
  std::optional<std::pair<std::string, std::string>> basic;
  Limits limits{};
};

struct Response {
  long status = 0;
  std::string reason;  // the status line's reason phrase, as UTF-8
  std::string body;
  std::string url;     // the address that answered, after redirects
};

// Performs the request; answers whatever status the server gave.
Response perform(const Request& request);

// The status check of an answer: for a status from 100 to 599 that is not 2xx, the text
// "<code> <class>: <reason> for url: <url>" (class "Informational response", "Redirection",
// "Client Error" or "Server Error"); nothing for 2xx.
std::optional<std::string> status_error(const Response& response);

// The scheme of an address in lower case ("" when it has none).
std::string scheme_of(const std::string& url);

}  // namespace vantrel::core::http
